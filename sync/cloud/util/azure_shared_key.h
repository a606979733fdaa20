// What the requests of both Azure storage services share: the path, a byte
// range, query parameters in the order first added and extra headers, the two
// URL forms, and the Shared Key signature over the finished HTTP request.
//
// URL forms: the service's own endpoint domain is addressed with the account
// as the first label of the host ("<protocol>://<account>.<endpoint>/<container>/");
// any other endpoint (the local emulator, a private host with a port) in path
// style ("<protocol>://<endpoint>/<account>/<container>/"). The path follows,
// every byte but letters, digits and "-._~" percent-encoded, its "/" too.
//
// Where the string to sign departs from the published scheme (none of it
// changes the string for the requests of this system): a standard header's
// value is that of the line "<name>: ", exact case; canonical "x-ms-" names
// are not lower-cased nor their values trimmed, and the lines sort as whole
// texts; parameter names are lower-cased before they are decoded.
//
// Threads: a request belongs to one thread at a time; the functions are pure.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/http/http_client.h"
#include "sync/util/byte_vector.h"

// The string that Shared Key signs for the request of the account; the body
// was empty when `empty_body`.
std::string AzureStringToSign(const HttpRequest& request, const std::string& account,
                              bool empty_body);
// Base64 of HMAC-SHA256 of the string under the Base64-decoded key (a key
// that is not Base64 signs as the empty key).
std::string AzureSharedKeySignature(const std::string& key, const std::string& string_to_sign);

class AzureSharedKeyRequest {
public:
    struct Target {
        std::string protocol;
        std::string account;
        std::string key;
        std::string endpoint;
        std::string container;
        // The service's own endpoint domain, which selects the host form.
        const char* default_endpoint;
        // The service version sent as "x-ms-version".
        const char* version;
    };

    explicit AzureSharedKeyRequest(std::string path);
    virtual ~AzureSharedKeyRequest();
    AzureSharedKeyRequest(const AzureSharedKeyRequest&) = delete;
    AzureSharedKeyRequest& operator=(const AzureSharedKeyRequest&) = delete;

    // A parameter of that name takes the new value in its place; a new name
    // goes at the end.
    void AddParam(const std::string& name, const std::string& value);
    void RemoveParam(const std::string& name);
    // Sets an extra header, replacing an earlier value.
    void SetHeader(const std::string& name, const std::string& value);

    const std::string& GetPath() const { return path_; }
    const std::vector<std::pair<std::string, std::string>>& GetParams() const { return params_; }
    const std::map<std::string, std::string>& GetHeaders() const { return headers_; }

    static std::string MakeUrlFor(const std::string& path, const Target& target);
    // The complete signed request; reads the request, changes nothing.
    HttpRequest SignFor(int32_t method, ByteVector body, const Target& target) const;

protected:
    int64_t range_offset_ = 0;
    // 0: no "Range" header.
    int64_t range_length_ = 0;
    std::string path_;
    std::vector<std::pair<std::string, std::string>> params_;
    std::map<std::string, std::string> headers_;
};
