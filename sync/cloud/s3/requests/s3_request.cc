#include "sync/cloud/s3/requests/s3_request.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "sync/cloud/util/aws_v4.h"
#include "sync/cloud/util/cloud_reply.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/sync_error.h"
#include "sync/util/string/string_parse.h"
#include "sync/util/timestamp.h"
#include "sync/util/util_helpers.h"

S3Request::S3Request(std::string key) : key_(std::move(key)) {}

S3Request::~S3Request() = default;

void S3Request::AddParam(const std::string& name, const std::string& value) {
    std::pair<std::string, std::string> entry(name, value);
    auto at = std::lower_bound(params_.begin(), params_.end(), entry, ParamNameLess);
    if (at != params_.end() && at->first == name) {
        at->second = value;
        return;
    }
    params_.insert(at, std::move(entry));
}

void S3Request::RemoveParam(const std::string& name) {
    params_.erase(std::remove_if(params_.begin(), params_.end(),
                                 [&name](const auto& entry) { return entry.first == name; }),
                  params_.end());
}

std::string S3Request::GetParam(const std::string& name) const {
    for (const auto& [param, value] : params_) {
        if (param == name) return value;
    }
    return std::string();
}

void S3Request::SetHeader(const std::string& name, const std::string& value) {
    headers_[name] = value;
}

HttpRequest S3Request::BuildHttpRequest(int32_t method, ByteVector body,
                                        const S3Credentials& credentials) {
    const std::string encoded_key = PercentEncode(key_);
    std::string url;
    if (credentials.endpoint != kDefaultS3Endpoint) {
        url = credentials.protocol + "://" + credentials.endpoint + "/" + credentials.bucket + "/" +
              encoded_key;
    } else if (credentials.region != "us-east-1") {
        url = credentials.protocol + "://" + credentials.bucket + ".s3-" + credentials.region +
              "." + kDefaultS3Domain + "/" + encoded_key;
    } else {
        url = credentials.protocol + "://" + credentials.bucket + "." + kDefaultS3Endpoint + "/" +
              encoded_key;
    }

    const Timestamp now(GetCachedWallSeconds());
    const std::string request_time = now.Format(3);
    const std::string date = now.Format(2);
    const std::string payload_hash = Sha256Hex(body.data(), body.size());

    HttpRequest request(method, url);
    request.SetHeader("x-amz-date", request_time);
    request.SetHeader("x-amz-content-sha256", payload_hash);
    request.SetHeader("Content-Length", std::to_string(body.size()));
    for (const auto& [name, value] : headers_) request.SetHeader(name, value);
    for (const auto& [name, value] : params_) request.url.AddParam(name, value, true);
    if (!body.empty()) request.SetBody(std::move(body), HTTP_CONTENT_OCTET_STREAM);
    if (range_length_ != 0) {
        request.SetRange(static_cast<int64_t>(range_offset_),
                         static_cast<int64_t>(range_offset_ + range_length_ - 1));
    }

    std::string signed_headers;
    const std::string canonical = AwsV4CanonicalRequest(request, payload_hash, &signed_headers);
    const std::string to_sign =
        AwsV4StringToSign(request_time, date, canonical, credentials.region);
    const std::string signature =
        AwsV4SigningKey(credentials.access_secret, to_sign, date, credentials.region);
    request.SetHeader("Authorization",
                      AwsV4AuthorizationHeader(credentials.access_id, date, signature,
                                               signed_headers, credentials.region));
    return request;
}

void S3Request::FailUnreadable(HttpClientResponse& raw, CloudResponse& response, const char* why) {
    cloud_reply::FailUnreadable(raw, response, "S3", why);
}

void S3Request::EndLoopingListing(CloudResponse& response, const char* why) {
    cloud_reply::EndLoopingListing(response, "S3", why);
}
