// Amazon's Signature Version 4 ("AWS4-HMAC-SHA256") over a fully built HTTP
// request, single chunk, the payload hash in a header, service "s3"; and the
// encoder of object keys. The S3 and Google storage request builders call the
// four steps in order: canonical request, string to sign, signature, then the
// "Authorization" value, which is set after signing.
//
// Where it departs from the published algorithm: header values are signed as
// held (not trimmed, inner spaces not merged); of several parameters of one
// name the first is signed, of several headers of one name the last; a
// parameter held without any value is written as its bare name. Requests
// built through the client's setters hold each name once.
//
// Threads: pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

struct HttpRequest;

// Letters, digits and "-", ".", "/", "_", "~" stay; every other byte becomes
// "%XX" (upper-case hex). "/" stays so that a key keeps its hierarchy.
std::string PercentEncode(const std::string& text);

// The canonical request; the signed-header list (lower-case names joined by
// ";") is appended to *signed_headers.
std::string AwsV4CanonicalRequest(const HttpRequest& request, const std::string& payload_hash,
                                  std::string* signed_headers);
// "AWS4-HMAC-SHA256\n<time>\n<date>/<region>/s3/aws4_request\n<hex sha256>".
std::string AwsV4StringToSign(const std::string& request_time, const std::string& date,
                              const std::string& canonical_request, const std::string& region);
// Derives the signing key from the secret, date and region and signs the
// string: 64 lower-case hexadecimal digits.
std::string AwsV4SigningKey(const std::string& access_secret, const std::string& string_to_sign,
                            const std::string& date, const std::string& region);
std::string AwsV4AuthorizationHeader(const std::string& access_id, const std::string& date,
                                     const std::string& signature,
                                     const std::string& signed_headers, const std::string& region);

// Orders query parameters by name, byte-wise.
bool ParamNameLess(const std::pair<std::string, std::string>& a,
                   const std::pair<std::string, std::string>& b);

// Lower-case hexadecimal of SHA-256 over the bytes.
std::string Sha256Hex(const void* bytes, size_t length);
