// The connection ciphers a device enables, from the per-folder setting
// "tunnel_ciphers": OpenSSL cipher names for TLS-PSK, separated by ';', plus
// the pseudo-cipher "VIVU-ROZ" that enables the SRP handler.
//
// Threads: a value type; one owner at a time.
#pragma once

#include <string>

#include "sync/util/files/path_vector.h"

class CipherList : public TokenVector {
public:
    static constexpr const char* kSrpCipher = "VIVU-ROZ";
    // What OpenSSL is given when the list names no TLS cipher at all.
    static constexpr const char* kFallbackCipher = "PSK-AES128-GCM-SHA256";

    explicit CipherList(const std::string& text) : TokenVector(text, ';') {}

    // One token is exactly "VIVU-ROZ" (letter case counts).
    bool HasSrp() const;
    // Every other token, in list order, joined with ':'.
    std::string ToOpenSSLString() const;
};
