// The HTTP client as the core's single exchanges use it: a request record,
// the reply, one exchange in flight and the client that starts exchanges. The
// client itself (connections, TLS, the connection pool) is the HTTP
// subsystem's; each core holds one in its run context. Until the HTTP
// subsystem brings its own that is the null client, which starts no exchange:
// callers behave as when the pool is closed at shutdown.
//
// Certificates: an https exchange is only ever made over a connection whose
// server certificate chain verifies against the system's trusted authorities
// (/etc/ssl/certs) and names the URL's host. There is no way to ask for less;
// a request that could not be verified ends as a failed exchange (error set,
// status 0). The request records the rule so that every client honours it.
//
// Threads: a client starts exchanges and calls their reply handlers on the
// core message thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

enum HttpMethod : int32_t {
    HTTP_GET = 0,
    HTTP_HEAD = 1,
    HTTP_POST = 2,
    HTTP_PUT = 3,
    HTTP_LIST = 4,
    HTTP_DELETE = 5,
};

// How the server of an https exchange is checked. One rule for now: the
// chain against the system store and the host name against the URL.
enum class TlsServerCheck : int32_t {
    kChainAndHostName = 0,
};

struct HttpRequest {
    HttpRequest(int32_t request_method, std::string request_url)
        : method(request_method), url(std::move(request_url)) {}

    // A form parameter. A POST keeps it in `params` and rebuilds `body`
    // ("name=value" pairs joined by "&" in name order, both URL-encoded, with
    // the form's content type); any other method appends it to the URL's
    // query. A name added again replaces its value.
    void AddParam(const std::string& name, const std::string& value);
    void AddParam(const std::string& name, const void* bytes, size_t length);

    int32_t method;
    // The whole URL; the client sends the "Host" header from its host.
    std::string url;
    // Header lines "Name: value" beyond those the client adds itself.
    std::vector<std::string> headers;
    TlsServerCheck serverCheck = TlsServerCheck::kChainAndHostName;
    // The form parameters of a POST, as given (not encoded).
    std::map<std::string, std::string> params;
    // What a POST sends after its headers.
    std::string body;
};

struct HttpClientResponse {
    // A result code of the transport (0 when the exchange did not fail).
    int32_t error = 0;
    // The status of the response's status line; 0 when none was read.
    int32_t status = 0;
    std::string body;

    const std::string& GetBody() const { return body; }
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
    // no more exchanges (the connection pool closes at shutdown).
    virtual std::shared_ptr<HttpClientConnection> StartRequest(HttpRequest request,
                                                               HttpReplyHandler on_reply) = 0;
};

// The client of a process without the HTTP subsystem: it starts no exchange,
// which callers already read as a closed connection pool (the request is
// dropped, never taken as answered).
class NullHttpClient final : public HttpClient {
public:
    std::shared_ptr<HttpClientConnection> StartRequest(HttpRequest request,
                                                       HttpReplyHandler on_reply) override;
};
