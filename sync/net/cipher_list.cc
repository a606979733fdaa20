/*
 * Answers whether the SRP token is listed and builds the string for OpenSSL without it:
 * "VIVU-ROZ;A;;B" gives "A:B", "VIVU-ROZ" alone the fallback.
 */
#include "sync/net/cipher_list.h"

bool CipherList::HasSrp() const {
    for (const std::string& token : *this) {
        if (token == kSrpCipher) return true;
    }
    return false;
}

std::string CipherList::ToOpenSSLString() const {
    std::string joined;
    for (const std::string& token : *this) {
        if (token == kSrpCipher || token.empty()) continue;
        if (!joined.empty()) joined += ':';
        joined += token;
    }
    return joined.empty() ? std::string(kFallbackCipher) : joined;
}
