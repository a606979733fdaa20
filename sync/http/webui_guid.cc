/*
 * Makes, parses, compares and copies session identifiers held in a fixed buffer of 20 characters
 * and a zero byte. Parse and Generate check or collect all 20 characters before they write any, so
 * a failure leaves the old identifier whole.
 */
#include "sync/http/webui_guid.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>

#include "sync/logging/pnlog.h"
#include "sync/util/util_helpers.h"

namespace {

constexpr size_t kAlphabetSize = sizeof(WebUIGuid::kAlphabet) - 1;
static_assert(kAlphabetSize == 62);
// Random bytes at or above this are drawn again, so every character is
// equally likely.
constexpr unsigned kUnbiasedLimit = 256 - 256 % kAlphabetSize;

bool InAlphabet(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

WebUIGuid::WebUIGuid() {
    std::memset(text_, 0, sizeof(text_));
}

WebUIGuid::WebUIGuid(const WebUIGuid& other) {
    std::memcpy(text_, other.text_, kLength);
    // Written here rather than copied, so the new object ends in a zero byte whatever the source
    // holds.
    text_[kLength] = '\0';
}

WebUIGuid::~WebUIGuid() {
    CheckTerminator();
}

void WebUIGuid::CheckTerminator() const {
    SOFT_ASSERT(text_[kLength] == '\0');
}

// The comparison does not stop at a zero byte, so the caller must supply at least 20 readable
// bytes.
bool WebUIGuid::operator==(const char* other) const {
    CheckTerminator();
    SOFT_ASSERT(other != nullptr);
    if (other == nullptr) return false;
    // A session identifier works as a password: compared in constant time.
    return CRYPTO_memcmp(text_, other, kLength) == 0;
}

WebUIGuid& WebUIGuid::operator=(const WebUIGuid& other) {
    CheckTerminator();
    if (this != &other) std::memcpy(text_, other.text_, kLength);
    return *this;
}

bool WebUIGuid::Parse(const char* text) {
    CheckTerminator();
    if (text == nullptr) return false;
    for (size_t i = 0; i < kLength; ++i) {
        if (!InAlphabet(text[i])) return false;  // the zero byte included
    }
    // Readable, because the loop has found no zero byte in the 20 characters before it.
    if (text[kLength] != '\0' && text[kLength] != ';') return false;
    std::memcpy(text_, text, kLength);
    return true;
}

bool WebUIGuid::Generate() {
    CheckTerminator();
    char fresh[kLength];
    size_t filled = 0;
    uint8_t random[32];
    while (filled < kLength) {
        if (!FillSecureRandom(random, sizeof(random))) return false;
        for (size_t i = 0; i < sizeof(random) && filled < kLength; ++i) {
            // The limit is 248, four times 62: bytes 248 to 255 are skipped, and byte 100 gives
            // index 38, "C".
            if (random[i] < kUnbiasedLimit) fresh[filled++] = kAlphabet[random[i] % kAlphabetSize];
        }
    }
    std::memcpy(text_, fresh, kLength);
    return true;
}

const char* WebUIGuid::c_str() const {
    CheckTerminator();
    return text_;
}
