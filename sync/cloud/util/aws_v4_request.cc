/*
 * Keeps the key, parameters, extra headers and byte range of one request and turns them into a
 * signed HTTP request. SignFor is const and builds a new request on each call, with a fresh time
 * and signature, so the same object can be signed again. Parameters and headers have to be set
 * before it is called.
 */
#include "sync/cloud/util/aws_v4_request.h"

#include <algorithm>
#include <utility>

#include "sync/cloud/util/aws_v4.h"
#include "sync/util/timestamp.h"
#include "sync/util/util_helpers.h"

AwsV4Request::AwsV4Request(std::string key) : key_(std::move(key)) {}

AwsV4Request::~AwsV4Request() = default;

void AwsV4Request::AddParam(const std::string& name, const std::string& value) {
    std::pair<std::string, std::string> entry(name, value);
    // params_ stays sorted by name with one entry per name, which this binary search relies on.
    // Setting a name again replaces its value.
    auto at = std::lower_bound(params_.begin(), params_.end(), entry, ParamNameLess);
    if (at != params_.end() && at->first == name) {
        at->second = value;
        return;
    }
    params_.insert(at, std::move(entry));
}

void AwsV4Request::RemoveParam(const std::string& name) {
    params_.erase(std::remove_if(params_.begin(), params_.end(),
                                 [&name](const auto& entry) { return entry.first == name; }),
                  params_.end());
}

// An absent parameter and one with an empty value give the same result.
std::string AwsV4Request::GetParam(const std::string& name) const {
    for (const auto& [param, value] : params_) {
        if (param == name) return value;
    }
    return std::string();
}

void AwsV4Request::SetHeader(const std::string& name, const std::string& value) {
    headers_[name] = value;
}

HttpRequest AwsV4Request::SignFor(int32_t method, ByteVector body, const Target& target) const {
    // One reading supplies both texts, so the date in the scope cannot fall on a different day
    // from the request time, even around midnight.
    const Timestamp now(GetCachedWallSeconds());
    const std::string request_time = now.Format(3);
    const std::string date = now.Format(2);
    const std::string payload_hash = Sha256Hex(body.data(), body.size());
    const std::string prefix = target.header_prefix;

    HttpRequest request(method, target.url);
    request.SetHeader(prefix + "date", request_time);
    if (target.project) request.SetHeader("x-goog-project-id", *target.project);
    request.SetHeader(prefix + "content-sha256", payload_hash);
    request.SetHeader("Content-Length", std::to_string(body.size()));
    for (const auto& [name, value] : headers_) request.SetHeader(name, value);
    for (const auto& [name, value] : params_) request.url.AddParam(name, value, true);
    // The hash and the Content-Length were taken from body above, because this move empties it.
    if (!body.empty()) request.SetBody(std::move(body), HTTP_CONTENT_OCTET_STREAM);
    // The end of a range is inclusive: offset 100 with length 50 asks for bytes 100 to 149. Length
    // 0 sends no range, and the subtraction would wrap at offset 0.
    if (range_length_ != 0) {
        request.SetRange(static_cast<int64_t>(range_offset_),
                         static_cast<int64_t>(range_offset_ + range_length_ - 1));
    }

    std::string signed_headers;
    // Everything set on the request so far is covered by the signature. A header or parameter
    // changed after this point would no longer match it; only Authorization, which carries the
    // signature, is added later.
    const std::string canonical = AwsV4CanonicalRequest(request, payload_hash, &signed_headers);
    const std::string to_sign = AwsV4StringToSign(request_time, date, canonical, target.region);
    const std::string signature =
        AwsV4SigningKey(target.access_secret, to_sign, date, target.region);
    request.SetHeader("Authorization", AwsV4AuthorizationHeader(target.access_id, date, signature,
                                                                signed_headers, target.region));
    return request;
}
