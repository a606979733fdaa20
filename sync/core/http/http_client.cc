#include "sync/core/http/http_client.h"

#include <algorithm>

#include "sync/util/util_helpers.h"

namespace {

constexpr char kFormContentType[] = "Content-Type: application/x-www-form-urlencoded";

}  // namespace

void HttpRequest::AddParam(const std::string& name, const std::string& value) {
    AddParam(name, value.data(), value.size());
}

void HttpRequest::AddParam(const std::string& name, const void* bytes, size_t length) {
    const std::string value(static_cast<const char*>(bytes), length);
    if (method != HTTP_POST) {
        url += url.find('?') == std::string::npos ? '?' : '&';
        url += UrlEncodeUnreserved(name) + "=" + UrlEncodeUnreserved(value.data(), value.size());
        return;
    }
    params[name] = value;
    body.clear();
    for (const auto& [key, text] : params) {
        if (!body.empty()) body += '&';
        body += UrlEncodeUnreserved(key) + "=" + UrlEncodeUnreserved(text.data(), text.size());
    }
    if (std::find(headers.begin(), headers.end(), kFormContentType) == headers.end())
        headers.emplace_back(kFormContentType);
}

std::shared_ptr<HttpClientConnection> NullHttpClient::StartRequest(HttpRequest request,
                                                                   HttpReplyHandler on_reply) {
    (void)request;
    (void)on_reply;
    return nullptr;
}
