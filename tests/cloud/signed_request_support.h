// What the tests of the signed requests of every store read them with: a
// header as the client will send it, the payload hash of an empty body, and
// a reply as the client hands it over.
#pragma once

#include <cstdint>
#include <string>

#include "sync/core/http/http_client.h"

// SHA-256 of no bytes, in lower-case hexadecimal.
inline constexpr char kEmptyPayloadHash[] =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The value of the first "<name>: " line; "<none>" without one.
inline std::string SentHeader(const HttpRequest& request, const std::string& name) {
    for (const std::string& line : request.headers) {
        if (line.compare(0, name.size() + 2, name + ": ") == 0) return line.substr(name.size() + 2);
    }
    return "<none>";
}

inline HttpClientResponse StoreReply(int32_t status, const std::string& body) {
    HttpClientResponse reply;
    reply.status = status;
    reply.body = ByteVector(body.data(), body.size());
    return reply;
}
