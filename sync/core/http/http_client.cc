/*
 * Builds HTTP request records and classifies finished responses; nothing here touches the network.
 * The request constructor parses the URL and writes the first headers, after which the parameter
 * and body methods keep the matching header lines up to date. Headers are stored as finished text
 * lines, so replacing one means removing the old line and appending a new one. The only client
 * defined here refuses every exchange.
 */
#include "sync/core/http/http_client.h"

#include <strings.h>

#include <set>
#include <stdexcept>

#include "sync/logging/pnlog.h"
#include "sync/settings/sync_error.h"
#include "sync/util/util_helpers.h"

namespace {

bool EqualsIgnoringCase(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// The ": " must follow the name directly, so removing "Content" leaves "Content-Type" alone.
bool LineHasName(const std::string& line, const std::string& name) {
    return line.size() >= name.size() + 2 && line.compare(0, name.size(), name) == 0 &&
           line[name.size()] == ':' && line[name.size() + 1] == ' ';
}

}  // namespace

const char* HttpMethodName(int32_t method) {
    switch (method) {
        case HTTP_GET:
            return "GET";
        case HTTP_HEAD:
            return "HEAD";
        case HTTP_POST:
            return "POST";
        case HTTP_PUT:
            return "PUT";
        case HTTP_LIST:
            return "LIST";
        case HTTP_DELETE:
            return "DELETE";
    }
    return "UNKNOWN";
}

const std::string& HttpContentTypeText(int32_t content_type) {
    static const std::map<int32_t, std::string> kTypes = {
        {HTTP_CONTENT_NONE, std::string()},
        {HTTP_CONTENT_OCTET_STREAM, "application/octet-stream"},
        {HTTP_CONTENT_JSON, "application/json"},
        {HTTP_CONTENT_FORM, "application/x-www-form-urlencoded"},
        {HTTP_CONTENT_DIRECTORY, "application/directory"},
    };
    return kTypes.at(content_type);
}

// ---- HttpRequest ------------------------------------------------------------------

HttpRequest::HttpRequest(int32_t request_method, const std::string& request_url)
    : url(request_url), method(request_method) {
    // An https URL with port 8443 gives "host:8443", one with port 443 just "host".
    const uint16_t default_port = url.https ? 443 : 80;
    std::string host = url.host;
    if (url.port != default_port) {
        host += ':';
        host += std::to_string(url.port);
    }
    SetHeader("Host", host);
    if (url.has_credentials) SetHeader("Authorization", "Basic " + url.authorization);
}

void HttpRequest::SetHeader(const std::string& name, const std::string& value) {
    // A header set again moves to the end of the sending order.
    RemoveHeader(name);
    headers.push_back(name + ": " + value);
}

void HttpRequest::RemoveHeader(const std::string& name) {
    std::erase_if(headers, [&](const std::string& line) { return LineHasName(line, name); });
}

bool HttpRequest::HasHeader(const std::string& name) const {
    for (const std::string& line : headers) {
        if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0)
            return true;
    }
    return false;
}

// From 0 to 499 gives "bytes=0-499"; from 500 with an open end gives "bytes=500-". The order of
// the two bounds is not checked.
std::string HttpRequest::FormatByteRange(int64_t from, int64_t to) {
    if (from == -1) return std::string();
    std::string text = "bytes=" + std::to_string(from) + "-";
    if (to != -1) text += std::to_string(to);
    return text;
}

void HttpRequest::SetRange(int64_t from, int64_t to) {
    // Removed before the test, so that -1 clears an earlier range.
    RemoveHeader("Range");
    if (from != -1) SetHeader("Range", FormatByteRange(from, to));
}

void HttpRequest::AddParam(const std::string& name, const std::string& value) {
    AddParam(name, value.data(), value.size());
}

void HttpRequest::AddParam(const std::string& name, const ByteVector& value) {
    AddParam(name, value.data(), value.size());
}

void HttpRequest::AddParam(const std::string& name, const void* bytes, size_t length) {
    const std::string key = UrlEncodeUnreserved(name);
    const std::string text = UrlEncodeUnreserved(bytes, length);
    // The method is read at each call, so it has to be set before the first parameter is added.
    if (method != HTTP_POST) {
        url.AddParam(key, text, false);
        return;
    }
    // The map sorts by encoded name: adding b=2 and then a=1 gives the body "a=1&b=2".
    form_fields[key] = text;
    std::string form;
    for (const auto& [field, value] : form_fields) {
        if (!form.empty()) form += '&';
        form += field + "=" + value;
    }
    // This replaces whatever body the request had, so a POST cannot combine parameters with a body
    // set by hand. The form holds at least "=", so it is never empty here.
    SetBody(ByteVector(form.data(), form.size()), HTTP_CONTENT_FORM);
}

void HttpRequest::SetBody(ByteVector new_body, int32_t content_type) {
    if (new_body.empty()) {
        // Sending a shorter request than the caller built would be a silent
        // loss; callers never do it.
        HARD_ASSERT(body.empty());
        return;
    }
    // Looked up before anything changes: an unknown code throws and leaves the request as it was.
    const std::string& type = HttpContentTypeText(content_type);
    body = std::move(new_body);
    SetHeader("Content-Length", std::to_string(body.size()));
    if (content_type != HTTP_CONTENT_NONE) SetHeader("Content-Type", type);
}

void HttpRequest::SetBodyFile(const std::string& path, uint64_t size, int32_t content_type) {
    // A request has either bytes in memory or a file. The file is not opened here, so the size is
    // taken on the caller's word.
    HARD_ASSERT(body.empty());
    const std::string& type = HttpContentTypeText(content_type);
    body_path = path;
    body_path_size = size;
    // An empty file still announces a length of 0, whereas SetBody writes no header for an empty
    // body.
    SetHeader("Content-Length", std::to_string(size));
    if (size > 0 && content_type != HTTP_CONTENT_NONE) SetHeader("Content-Type", type);
}

void HttpRequest::SetJsonBody(const std::string& text) {
    SetBody(ByteVector(text.data(), text.size()), HTTP_CONTENT_JSON);
}

std::string HttpRequest::GetMethodName() const {
    return HttpMethodName(method);
}

// ---- HttpClientResponse -------------------------------------------------------------

void HttpClientResponse::MarkFailed() {
    error = SE_NET_REQUEST_RESTART;
}

std::string HttpClientResponse::GetHeader(const char* name) const {
    for (const auto& [header, value] : headers) {
        if (EqualsIgnoringCase(header, name)) return value;
    }
    return std::string();
}

// Redirects count as errors too, as does status 0, when no status line was read.
bool HttpClientResponse::IsError(int32_t status, int32_t error) {
    return error != 0 || status < 200 || status > 299;
}

bool HttpClientResponse::IsRetryable(int32_t status, int32_t error) {
    // An error outranks the status: 404 alone is not retried, but 404 together with an error is,
    // unless the process is shutting down.
    if (error != 0) return error != SE_SHUTTING_DOWN;
    if (status >= 500 && status <= 599) return true;
    static const std::set<int32_t> kRetryable = {400, 408, 423, 429};
    return kRetryable.count(status) != 0;
}

// ---- NullHttpClient -------------------------------------------------------------------

std::shared_ptr<HttpClientConnection> NullHttpClient::StartRequest(HttpRequest request,
                                                                   HttpReplyHandler on_reply) {
    (void)request;
    (void)on_reply;
    // The handler is dropped without being called, so callers learn of the refusal only from the
    // null result.
    return nullptr;
}
