#include "sync/cloud/gs/requests/gs_request.h"

#include <algorithm>
#include <utility>

#include "sync/cloud/util/aws_v4.h"
#include "sync/util/timestamp.h"
#include "sync/util/util_helpers.h"

GSRequest::GSRequest(std::string object_name) : object_name_(std::move(object_name)) {}

GSRequest::~GSRequest() = default;

void GSRequest::AddParam(const std::string& name, const std::string& value) {
    std::pair<std::string, std::string> entry(name, value);
    auto at = std::lower_bound(params_.begin(), params_.end(), entry, ParamNameLess);
    if (at != params_.end() && at->first == name) {
        at->second = value;
        return;
    }
    params_.insert(at, std::move(entry));
}

void GSRequest::RemoveParam(const std::string& name) {
    params_.erase(std::remove_if(params_.begin(), params_.end(),
                                 [&name](const auto& entry) { return entry.first == name; }),
                  params_.end());
}

void GSRequest::SetHeader(const std::string& name, const std::string& value) {
    headers_[name] = value;
}

HttpRequest GSRequest::BuildHttpRequest(int32_t method, ByteVector body,
                                        const GSCredentials& credentials) {
    const std::string url = credentials.protocol + "://" + credentials.bucket + "." +
                            credentials.endpoint + "/" + PercentEncode(object_name_);
    const Timestamp now(GetCachedWallSeconds());
    const std::string request_time = now.Format(3);
    const std::string date = now.Format(2);
    const std::string payload_hash = Sha256Hex(body.data(), body.size());

    HttpRequest request(method, url);
    request.SetHeader(header_prefix_ + "date", request_time);
    if (header_prefix_ == "x-goog-") request.SetHeader("x-goog-project-id", credentials.project);
    request.SetHeader(header_prefix_ + "content-sha256", payload_hash);
    for (const auto& [name, value] : headers_) request.SetHeader(name, value);
    request.SetHeader("Content-Length", std::to_string(body.size()));
    for (const auto& [name, value] : params_) request.url.AddParam(name, value, true);
    if (!body.empty()) request.SetBody(std::move(body), HTTP_CONTENT_OCTET_STREAM);
    if (range_length_ != 0) {
        request.SetRange(static_cast<int64_t>(range_offset_),
                         static_cast<int64_t>(range_offset_ + range_length_ - 1));
    }

    std::string signed_headers;
    const std::string canonical = AwsV4CanonicalRequest(request, payload_hash, &signed_headers);
    const std::string to_sign = AwsV4StringToSign(request_time, date, canonical, kRegion);
    const std::string signature =
        AwsV4SigningKey(credentials.access_secret, to_sign, date, kRegion);
    request.SetHeader(
        "Authorization",
        AwsV4AuthorizationHeader(credentials.access_id, date, signature, signed_headers, kRegion));
    return request;
}
