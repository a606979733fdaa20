/*
 * Builds the HTTP request of one attempt and signs it with the account's key. SignFor drives the
 * work: it forms the URL, sets headers, body, range and parameters, has AzureStringToSign flatten
 * that request into text, and puts the MAC of the text into "Authorization". The text is read back
 * from the request itself, so whatever the signature covers must be in place before it is
 * computed. Parameters and extra headers gathered on the object are only read, so it can be signed
 * again for another attempt.
 */
#include "sync/cloud/util/azure_shared_key.h"

#include <algorithm>
#include <utility>

#include "sync/util/base64.h"
#include "sync/util/digest/hmac256.h"
#include "sync/util/timestamp.h"
#include "sync/util/util_helpers.h"

namespace {

// The standard headers of the string to sign, in its order.
const char* const kStandardHeaders[] = {
    "Content-Encoding",
    "Content-Language",
    "Content-Length",
    "Content-MD5",
    "Content-Type",
    "Date",
    "If-Modified-Since",
    "If-Match",
    "If-None-Match",
    "If-Unmodified-Since",
    "Range",
};

// The first matching line wins, and a header that is not set gives an empty string:
// "Content-Length: 12" yields "12".
std::string StandardHeaderValue(const HttpRequest& request, const std::string& name) {
    const std::string start = name + ": ";
    for (const std::string& line : request.headers) {
        if (line.compare(0, start.size(), start) == 0) return line.substr(start.size());
    }
    return std::string();
}

std::string AsciiLower(std::string text) {
    // Only A to Z change, whatever the locale; percent signs and bytes above 127 stay as they are.
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

std::string AzureStringToSign(const HttpRequest& request, const std::string& account,
                              bool empty_body) {
    std::string text = request.GetMethodName() + "\n";
    for (const char* name : kStandardHeaders) {
        // A zero length is signed as an empty line.
        if (!(empty_body && std::string(name) == "Content-Length"))
            text += StandardHeaderValue(request, name);
        // The newline is added for absent headers too, since a value is recognised by its position
        // among the lines.
        text += "\n";
    }
    std::vector<std::string> canonical;
    for (const std::string& line : request.headers) {
        if (line.compare(0, 5, "x-ms-") != 0) continue;
        std::string entry = line;
        const size_t colon = entry.find(": ");
        // Only the space after the first colon goes: "x-ms-meta-a: b: c" is signed as
        // "x-ms-meta-a:b: c".
        if (colon != std::string::npos) entry.erase(colon + 1, 1);
        canonical.push_back(std::move(entry));
    }
    std::sort(canonical.begin(), canonical.end());
    for (const std::string& entry : canonical) text += entry + "\n";

    // With a path-style URL the path already begins with the account, so the account stands here
    // twice.
    text += "/" + account + request.url.path;
    std::vector<std::pair<std::string, std::string>> params;
    for (const QueryParam& param : request.url.params) {
        params.emplace_back(UrlPercentDecode(AsciiLower(param.name)),
                            UrlPercentDecode(param.value));
    }
    // Parameters of equal name keep their request order, each on a line of its own.
    std::stable_sort(params.begin(), params.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // The newline comes before each parameter, so the text ends without one.
    for (const auto& [name, value] : params) text += "\n" + name + ":" + value;
    return text;
}

std::string AzureSharedKeySignature(const std::string& key, const std::string& string_to_sign) {
    HMAC256 mac(Base64DecodeToByteVector(key));
    mac.Update(string_to_sign.data(), string_to_sign.size());
    return Base64EncodeToString(mac.Final());
}

AzureSharedKeyRequest::AzureSharedKeyRequest(std::string path) : path_(std::move(path)) {}

AzureSharedKeyRequest::~AzureSharedKeyRequest() = default;

// Names are compared in exact case here, although signing lower-cases them.
void AzureSharedKeyRequest::AddParam(const std::string& name, const std::string& value) {
    for (auto& entry : params_) {
        if (entry.first == name) {
            entry.second = value;
            return;
        }
    }
    params_.emplace_back(name, value);
}

// Removing a name that is not set changes nothing.
void AzureSharedKeyRequest::RemoveParam(const std::string& name) {
    params_.erase(std::remove_if(params_.begin(), params_.end(),
                                 [&name](const auto& entry) { return entry.first == name; }),
                  params_.end());
}

void AzureSharedKeyRequest::SetHeader(const std::string& name, const std::string& value) {
    headers_[name] = value;
}

std::string AzureSharedKeyRequest::MakeUrlFor(const std::string& path, const Target& target) {
    std::string url;
    // The endpoints are compared as whole texts, so a port or another spelling selects path style.
    // The default endpoint must not be null.
    if (target.endpoint == target.default_endpoint) {
        url = target.protocol + "://" + target.account + "." + target.endpoint + "/" +
              target.container + "/";
    } else {
        url = target.protocol + "://" + target.endpoint + "/" + target.account + "/" +
              target.container + "/";
    }
    // The path stays one segment after the container: "a/b" becomes "a%2Fb".
    return url + UrlEncodeUnreserved(path);
}

HttpRequest AzureSharedKeyRequest::SignFor(int32_t method, ByteVector body,
                                           const Target& target) const {
    HttpRequest request(method, MakeUrlFor(path_, target));
    request.SetHeader("x-ms-date", Timestamp(GetCachedWallSeconds()).Format(0));
    request.SetHeader("x-ms-version", target.version);
    request.SetHeader("Content-Length", std::to_string(body.size()));
    for (const auto& [name, value] : headers_) request.SetHeader(name, value);
    // Taken before the body is moved away, because the signing step below still needs it.
    const bool empty_body = body.empty();
    if (!empty_body) request.SetBody(std::move(body), HTTP_CONTENT_OCTET_STREAM);
    // The end is inclusive: offset 100 and length 50 give 100 and 149. A zero length would put the
    // end before the start.
    if (range_length_ != 0) request.SetRange(range_offset_, range_offset_ + range_length_ - 1);
    for (const auto& [name, value] : params_) request.url.AddParam(name, value, true);
    // Headers or parameters added after this point would not be covered by the signature.
    const std::string signature =
        AzureSharedKeySignature(target.key, AzureStringToSign(request, target.account, empty_body));
    request.SetHeader("Authorization", "SharedKey " + target.account + ":" + signature);
    return request;
}
