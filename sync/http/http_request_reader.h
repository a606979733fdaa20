// The built-in web server's reader of HTTP/1.x requests: the request line,
// the header lines the server acts on, the query and the body (with its
// multipart form fields), taken from the bytes of one connection as they
// arrive. It knows nothing of sockets, so the same reader runs on a
// connection and under the fuzzer.
//
// Everything a client sends is bounded: a line, the number of header lines,
// the number of parameters and the body. A request beyond a bound is refused
// with its status (414, 431, 413 or 400) and the connection is closed after
// the answer; memory never grows with what a client sends.
//
// Threads: a reader belongs to its connection (the network thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sync/http/webui_guid.h"
#include "sync/util/benc_entity.h"

// Method codes, shared with the local API's route tables.
enum HttpRequestMethod : int32_t {
    kHttpGet = 0,
    kHttpHead = 1,
    kHttpOptions = 2,
    kHttpDelete = 3,
    kHttpPost = 4,
    kHttpPut = 5,
    kHttpPatch = 6,
};

struct HttpServerRequest {
    HttpServerRequest() = default;
    HttpServerRequest(const HttpServerRequest&) = delete;
    HttpServerRequest& operator=(const HttpServerRequest&) = delete;

    // Value of a parameter of the query or of a multipart form: the element
    // `index` of a repeated name. Null for an absent name or an index past
    // the values.
    const char* GetParam(const char* name, size_t index = 0) const;

    int32_t method = kHttpGet;
    // As sent, query included.
    std::string target;
    // The answer ends the connection ("Connection: close", HTTP/1.0).
    bool close = false;
    // An "Authorization: Basic" header was sent (its credentials may still
    // not have decoded: then user_name is empty).
    bool has_authorization = false;
    std::string user_name;
    std::string password;
    // Media type without parameters, and the multipart boundary.
    std::string content_type;
    std::string boundary;
    bool has_boundary = false;
    std::string body;
    BencodedDict params;
    std::string if_none_match;
    std::string accept;
    std::string accept_encoding;
    std::string user_agent;
    std::string x_requested_with;
    // Where a browser says the request comes from; empty when not sent.
    std::string origin;
    std::string referer;
    // "Sec-Fetch-Site": how the browser relates the page to this server.
    std::string sec_fetch_site;
    std::string host;
    bool has_host = false;
    // "Range: bytes=" bounds, the end exclusive; -1 for an open bound.
    bool has_range = false;
    int64_t range_first = 0;
    int64_t range_end = 0;
    // The session cookie's value; empty when the request has none.
    WebUIGuid session_id;
};

class HttpRequestReader {
public:
    // A request line or one header line, without its line end.
    static constexpr size_t kMaxLineBytes = 8192;
    static constexpr size_t kMaxHeaderLines = 100;
    static constexpr size_t kMaxParams = 1000;
    // The body of a request, unless the route sets its own bound.
    static constexpr uint64_t kDefaultMaxBody = 4 << 20;

    enum class Result {
        // Every byte given was taken; more are needed.
        kNeedMore,
        // A whole request was read; bytes after it were not taken.
        kComplete,
        // A line the server does not accept: the invalid-request answer.
        kInvalid,
        // Beyond a bound or a broken length: answer refused_status() and
        // close.
        kRefused,
    };

    // `cookie_name`: the name of the web UI's session cookie.
    explicit HttpRequestReader(std::string cookie_name, uint64_t max_body = kDefaultMaxBody);

    // Takes bytes from the front of `data`; `taken` tells how many. Once a
    // result other than kNeedMore is given, the reader takes nothing more
    // until Reset.
    Result Feed(const char* data, size_t length, size_t* taken);
    // Ready for the next request on the same connection.
    void Reset();

    const HttpServerRequest& request() const { return request_; }
    HttpServerRequest& request() { return request_; }
    const std::string& cookie_name() const { return cookie_name_; }
    int refused_status() const { return refused_status_; }
    // Why the last request was refused or invalid (no secret in it), for the
    // server's diagnostic log line; empty when nothing was wrong.
    const std::string& problem() const { return problem_; }

private:
    enum class State { kRequestLine, kHeaders, kBody, kDone };

    Result TakeLine(const std::string& line);
    bool ParseRequestLine(const std::string& line);
    bool ParseHeaderLine(const std::string& line);
    Result EndOfHead();
    Result FinishBody();
    bool ParseQuery(const std::string& query);
    bool AddParam(const std::string& name, const char* value, size_t length);
    bool ParseMultipart();
    Result Refuse(int status, const char* why);
    Result Invalid(const char* why);

    std::string cookie_name_;
    uint64_t max_body_;
    State state_ = State::kRequestLine;
    std::string line_;
    size_t header_lines_ = 0;
    size_t param_count_ = 0;
    bool has_content_length_ = false;
    uint64_t content_remaining_ = 0;
    int refused_status_ = 0;
    std::string problem_;
    HttpServerRequest request_;
};
