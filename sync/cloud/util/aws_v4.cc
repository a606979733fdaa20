/*
 * Computes the text and keyed hashes of AWS Signature Version 4 and percent-encodes object keys.
 * The canonical request is hashed into the string to sign, that string is signed with a key
 * derived from the secret, and the result goes into the authorization value. The date and region
 * passed to the later steps must be the same each time, since they enter the string to sign, the
 * key and the credential scope. No state is kept between calls.
 */
#include "sync/cloud/util/aws_v4.h"

#include <cctype>
#include <cstring>
#include <map>
#include <memory>

#include "sync/core/http/http_client.h"
#include "sync/logging/pnlog.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/digest/hmac256.h"
#include "sync/util/files/cloud_path.h"

namespace {

// strcmp compares bytes as unsigned values, so the order does not depend on locale and upper case
// sorts before lower case: "X" (0x58) precedes "a" (0x61). Signer and server must sort alike or
// the signatures differ.
struct CStringLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return strcmp(a.c_str(), b.c_str()) < 0;
    }
};

std::string LowerHex(const ByteVector& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

ByteVector Hmac(const ByteVector& key, const std::string& message) {
    HMAC256 mac(key);
    mac.Update(message.data(), message.size());
    return mac.Final();
}

bool KeepsItsByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == '_' || c == '~';
}

}  // namespace

std::string PercentEncode(const std::string& text) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Read as unsigned, since a negative char shifted right would index outside kDigits. A space
    // (0x20) becomes "%20", and the two UTF-8 bytes C3 A9 become "%C3%A9".
    for (unsigned char c : text) {
        if (KeepsItsByte(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 0x0F];
        }
    }
    return out;
}

std::string Sha256Hex(const void* bytes, size_t length) {
    std::unique_ptr<BaseHash> hash = CreateSha2();
    hash->Update(bytes, length);
    return LowerHex(hash->Final());
}

std::string AwsV4CanonicalRequest(const HttpRequest& request, const std::string& payload_hash,
                                  std::string* signed_headers) {
    std::string canonical = request.GetMethodName();
    canonical += '\n';
    // Path, parameter names and values are copied as the request holds them, so they must already
    // be in encoded form here.
    canonical += request.url.path;
    canonical += '\n';

    // The first parameter of each name is the one signed.
    std::map<std::string, const QueryParam*, CStringLess> params;
    // emplace leaves an existing entry alone, which is what makes the first parameter win. The map
    // holds pointers into request.url.params, so that list must not change while they are in use.
    for (const QueryParam& param : request.url.params) params.emplace(param.name, &param);
    bool first = true;
    for (const auto& [name, param] : params) {
        if (!first) canonical += '&';
        first = false;
        canonical += name;
        if (!param->no_value) {
            canonical += '=';
            canonical += param->value;
        }
    }
    canonical += '\n';

    // The last header of each name is the one signed.
    std::map<std::string, std::string, CStringLess> headers;
    for (const std::string& line : request.headers) {
        const size_t separator = line.find(": ");
        // Each header line must contain ": ", even when its value is empty.
        HARD_ASSERT(separator != std::string::npos);
        std::string name = line.substr(0, separator);
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        // Assignment overwrites, so the last value wins, also between names that differ only in
        // case, as the name is lowered first.
        headers[name] = line.substr(separator + 2);
    }
    std::string names;
    for (const auto& [name, value] : headers) {
        canonical += name;
        canonical += ':';
        canonical += value;
        canonical += '\n';
        names += name;
        names += ';';
    }
    canonical += '\n';
    // Drops the separator left after the last name: "host;x-amz-date;" becomes "host;x-amz-date".
    names = rtrim(names, ";");
    canonical += names;
    canonical += '\n';
    // Appended, not assigned, so the caller should pass an empty string.
    if (signed_headers != nullptr) *signed_headers += names;
    canonical += payload_hash;
    return canonical;
}

std::string AwsV4StringToSign(const std::string& request_time, const std::string& date,
                              const std::string& canonical_request, const std::string& region) {
    return "AWS4-HMAC-SHA256\n" + request_time + "\n" + date + "/" + region + "/s3/aws4_request\n" +
           Sha256Hex(canonical_request.data(), canonical_request.size());
}

// Returns the finished signature, not the key. Each HMAC result is the key of the next, in the
// fixed order date, region, service, terminator; this order and the texts must match the scope in
// AwsV4StringToSign.
std::string AwsV4SigningKey(const std::string& access_secret, const std::string& string_to_sign,
                            const std::string& date, const std::string& region) {
    const std::string first = "AWS4" + access_secret;
    ByteVector key = Hmac(ByteVector(first.data(), first.size()), date);
    key = Hmac(key, region);
    key = Hmac(key, "s3");
    key = Hmac(key, "aws4_request");
    return LowerHex(Hmac(key, string_to_sign));
}

std::string AwsV4AuthorizationHeader(const std::string& access_id, const std::string& date,
                                     const std::string& signature,
                                     const std::string& signed_headers, const std::string& region) {
    return "AWS4-HMAC-SHA256 Credential=" + access_id + "/" + date + "/" + region +
           "/s3/aws4_request, SignedHeaders=" + signed_headers + ", Signature=" + signature;
}

bool ParamNameLess(const std::pair<std::string, std::string>& a,
                   const std::pair<std::string, std::string>& b) {
    return strcmp(a.first.c_str(), b.first.c_str()) < 0;
}
