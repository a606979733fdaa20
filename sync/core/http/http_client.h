// The HTTP client as the rest of the system sees it: the request record, the
// response record, one exchange in flight and the client that starts
// exchanges. The client itself (connections over TCP or TLS, the per-host
// connection pool) is the HTTP subsystem's; each core holds one in its run
// context. A process without it holds the null client, which starts no
// exchange: callers behave as when the client is closed at shutdown.
//
// Outcomes are never exceptions: every transport failure and every HTTP
// status arrives in an HttpClientResponse, with a SYNC_ERROR code in `error`
// for failures. The client neither follows redirects nor retries.
//
// Certificates: an https exchange is only ever made over a connection whose
// server certificate chain verifies against the trusted authorities (the
// system's, and an extra file the settings may name) and names the URL's
// host. A request that could not be verified ends as a failed exchange.
//
// Threads: the records have no lock; a request belongs to its sender until it
// is moved into a connection or the pool, a response to the connection until
// its reply handler reads it. A client starts exchanges and calls their reply
// handlers on the core message thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/util/byte_vector.h"
#include "sync/util/net/parsed_url.h"

enum HttpMethod : int32_t {
    HTTP_GET = 0,
    HTTP_HEAD = 1,
    HTTP_POST = 2,
    HTTP_PUT = 3,
    HTTP_LIST = 4,
    HTTP_DELETE = 5,
};

// The body types SetBody knows, each with its "Content-Type" text (none for
// HTTP_CONTENT_NONE).
enum HttpContentType : int32_t {
    HTTP_CONTENT_NONE = 0,
    HTTP_CONTENT_OCTET_STREAM = 1,
    HTTP_CONTENT_JSON = 2,
    HTTP_CONTENT_FORM = 3,
    HTTP_CONTENT_DIRECTORY = 4,
};

// How the server of an https exchange is checked. One rule: the chain
// against the trusted authorities and the host name against the URL.
enum class TlsServerCheck : int32_t {
    kChainAndHostName = 0,
};

struct HttpRequest {
    HttpRequest() = default;
    // Parses the URL and adds "Host" (with ":port" when the port is not the
    // scheme's default) and, for a URL with credentials, "Authorization".
    // Whether the URL was valid is `url.valid`: a connection writes a request
    // with an invalid URL nowhere.
    HttpRequest(int32_t request_method, const std::string& request_url);
    HttpRequest(const HttpRequest&) = default;
    HttpRequest& operator=(const HttpRequest&) = default;
    HttpRequest(HttpRequest&&) = default;
    HttpRequest& operator=(HttpRequest&&) = default;

    // Removes every line "<name>: ..." (exact, case-sensitive) and appends
    // "<name>: <value>" at the end.
    void SetHeader(const std::string& name, const std::string& value);
    void RemoveHeader(const std::string& name);
    // Whether a header line begins with `name`, in any letter case (a prefix
    // test: "Content" finds "Content-Type").
    bool HasHeader(const std::string& name) const;
    // "Range: bytes=<from>-[<to>]"; from -1 only removes it.
    void SetRange(int64_t from, int64_t to);
    static std::string FormatByteRange(int64_t from, int64_t to);

    // Percent-encodes name and value. A POST keeps the pair in `form_fields`
    // and rebuilds the body as the whole sorted form; any other method puts
    // it into the URL's query. A name given again replaces its value.
    void AddParam(const std::string& name, const std::string& value);
    void AddParam(const std::string& name, const ByteVector& value);
    void AddParam(const std::string& name, const void* bytes, size_t length);

    // A non-empty body with "Content-Length" and, unless the type is
    // HTTP_CONTENT_NONE, "Content-Type". An empty body leaves a request
    // without one unchanged; it may not replace an existing body.
    void SetBody(ByteVector new_body, int32_t content_type);
    void SetJsonBody(const std::string& text);
    // The body is the first `size` bytes of the file at `path`, read while
    // it is sent, so a large upload never sits in memory whole. Sets
    // "Content-Length" and, unless the type is HTTP_CONTENT_NONE or the size
    // 0, "Content-Type". A file that cannot be opened, or ends before `size`
    // bytes, fails the exchange.
    void SetBodyFile(const std::string& path, uint64_t size, int32_t content_type);

    std::string GetMethodName() const;
    // The URL's path alone (no scheme, host or query).
    std::string GetUrl() const { return url.path; }

    ParsedUrl url;
    int32_t method = HTTP_GET;
    // Complete lines "Name: value" in sending order.
    std::vector<std::string> headers;
    // The form of a POST, names and values already percent-encoded.
    std::map<std::string, std::string> form_fields;
    ByteVector body;
    // SetBodyFile's file, instead of `body`.
    std::string body_path;
    uint64_t body_path_size = 0;
    TlsServerCheck serverCheck = TlsServerCheck::kChainAndHostName;
};

// "GET", "HEAD", "POST", "PUT", "LIST", "DELETE"; "UNKNOWN" for other codes.
const char* HttpMethodName(int32_t method);
// The "Content-Type" text of a body type; throws std::out_of_range for a code
// outside the table (a caller's fault).
const std::string& HttpContentTypeText(int32_t content_type);

struct HttpClientResponse {
    HttpClientResponse() = default;
    // A response that carries only an error.
    explicit HttpClientResponse(int32_t error_code) : error(error_code) {}
    HttpClientResponse(HttpClientResponse&&) = default;
    HttpClientResponse& operator=(HttpClientResponse&&) = default;
    HttpClientResponse(const HttpClientResponse&) = default;
    HttpClientResponse& operator=(const HttpClientResponse&) = default;

    // Turns the response into a failure that asks for a retry.
    void MarkFailed();
    std::string GetBody() const { return std::string(body.begin(), body.end()); }
    // The first header of that name in any letter case; "" when none.
    std::string GetHeader(const char* name) const;
    // Not a success: an error, or a status outside 200..299.
    static bool IsError(int32_t status, int32_t error);
    bool IsError() const { return IsError(status, error); }
    // Worth another try: any error but shutting down, a 5xx, or 400, 408, 423,
    // 429.
    static bool IsRetryable(int32_t status, int32_t error);
    bool IsRetryable() const { return IsRetryable(status, error); }

    // A SYNC_ERROR code; 0 while the exchange has not failed.
    int32_t error = 0;
    std::string error_text;
    // 0 when no status line was read.
    int32_t status = 0;
    std::string status_text;
    // Without chunked framing, and inflated when the server sent gzip.
    ByteVector body;
    // -1 once a status line came without "Content-Length"; 0 before one.
    int64_t content_length = 0;
    // As received: the server's letter case, repeats kept.
    std::vector<std::pair<std::string, std::string>> headers;
};

// One exchange. The client holds it until its reply handler has returned,
// so the handler may drop the last reference of the caller.
class HttpClientConnection {
public:
    virtual ~HttpClientConnection() = default;
    HttpClientConnection(const HttpClientConnection&) = delete;
    HttpClientConnection& operator=(const HttpClientConnection&) = delete;

    // Drops the pending reply handler and closes the connection: the handler
    // is never called afterwards.
    virtual void Close() = 0;

    // Filled by the client before it calls the reply handler.
    HttpClientResponse response;

protected:
    HttpClientConnection() = default;
};

// Called once per exchange, with the finished (or failed) exchange.
using HttpReplyHandler = std::function<void(HttpClientConnection*)>;

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Starts one exchange without keep-alive. Empty when the client accepts
    // no more exchanges (the process is shutting down).
    virtual std::shared_ptr<HttpClientConnection> StartRequest(HttpRequest request,
                                                               HttpReplyHandler on_reply) = 0;
};

// The client of a process without the HTTP subsystem: it starts no exchange,
// which callers already read as a closed client (the request is dropped,
// never taken as answered).
class NullHttpClient final : public HttpClient {
public:
    std::shared_ptr<HttpClientConnection> StartRequest(HttpRequest request,
                                                       HttpReplyHandler on_reply) override;
};
