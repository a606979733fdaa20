#include "sync/cloud/s3/requests/s3_request.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "sync/cloud/util/aws_v4.h"
#include "sync/core/sync_error.h"
#include "sync/logging/pnlog.h"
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
    LogAlways("S3 reply unreadable: %s", why);
    raw.MarkFailed();
    response.SetStatus(0);
    response.SetError(SE_HTTP_CLIENT_ERROR);
}

void S3Request::EndLoopingListing(CloudResponse& response, const char* why) {
    LogAlways("S3 listing stopped: %s", why);
    response.SetStatus(0);
    response.SetError(SE_HTTP_CLIENT_ERROR);
}

namespace s3_values {

std::string TrimmedETag(const std::string& text) {
    const size_t first = text.find_first_not_of('"');
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of('"');
    return text.substr(first, last - first + 1);
}

std::string UnquotedETag(const std::string& text) {
    if (text.size() >= 3 && text.front() == '"' && text.back() == '"')
        return text.substr(1, text.size() - 2);
    return text;
}

namespace {

// Whether the text matches the shape, where '9' stands for a digit, 'A' for
// an upper-case and 'a' for a lower-case letter and every other character
// for itself.
bool HasShape(const std::string& text, size_t at, const char* shape) {
    for (; *shape != '\0'; ++shape, ++at) {
        if (at >= text.size()) return false;
        const unsigned char c = static_cast<unsigned char>(text[at]);
        const bool fits = *shape == '9'   ? (c >= '0' && c <= '9')
                          : *shape == 'A' ? (c >= 'A' && c <= 'Z')
                          : *shape == 'a' ? (c >= 'a' && c <= 'z')
                                          : c == static_cast<unsigned char>(*shape);
        if (!fits) return false;
    }
    return true;
}

// The time parser counts in nanoseconds, which overflow outside about 1678
// to 2261: a year outside those of a service's stamps is taken for no time.
bool YearInRange(const std::string& digits) {
    const int year = std::atoi(digits.c_str());
    return year >= 1900 && year <= 2200;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z".
bool IsIsoShape(const std::string& text) {
    if (!HasShape(text, 0, "9999-99-99A99:99:99") || text[10] != 'T') return false;
    size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        const size_t digits = text.find_first_not_of("0123456789", at + 1);
        if (digits == at + 1 || digits == std::string::npos || digits - at - 1 > 9) return false;
        at = digits;
    }
    return at + 1 == text.size() && text[at] == 'Z' && YearInRange(text.substr(0, 4));
}

// "Www, DD Mon YYYY HH:MM:SS GMT".
bool IsHttpDateShape(const std::string& text) {
    return text.size() == 29 && HasShape(text, 0, "Aaa, 99 Aaa 9999 99:99:99 GMT") &&
           YearInRange(text.substr(12, 4));
}

}  // namespace

int64_t IsoTime(const std::string& text, bool round_up) {
    if (!IsIsoShape(text)) return -1;
    return Timestamp(text, Timestamp::kIso8601Utc, round_up ? Timestamp::kCeil : Timestamp::kFloor)
        .GetSeconds();
}

int64_t HttpTime(const std::string& text) {
    if (!IsHttpDateShape(text)) return -1;
    return Timestamp(text, Timestamp::kHttpDate, Timestamp::kFloor).GetSeconds();
}

bool UnsignedNumber(const std::string& text, uint64_t* value) {
    // Decimal only: the services never write another base.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    uint64_t parsed = 0;
    if (StrToUInt64(text.c_str(), &parsed) != 0) return false;
    *value = parsed;
    return true;
}

}  // namespace s3_values
