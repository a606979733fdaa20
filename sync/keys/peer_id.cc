/*
 * Turns text, bencoded values, raw bytes or random data into 20-byte identifiers and back into
 * text. Since `bytes` starts zeroed, a constructor that rejects its input simply returns, leaving
 * the unset identifier; FromBytes instead answers false and leaves its output untouched.
 */
#include "sync/keys/peer_id.h"

#include <algorithm>
#include <cstring>

#include "sync/logging/pnlog.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Checks every digit before writing, because on false the caller falls back to Base32 and relies
// on `out` still being zero.
bool ReadHex(const std::string& text, uint8_t* out) {
    if (text.size() != 2 * PeerID::kSize) return false;
    for (char c : text)
        if (HexValue(c) < 0) return false;
    // High digit first: "2f" gives 2 << 4 | 15 = 0x2F.
    for (size_t i = 0; i < PeerID::kSize; ++i)
        out[i] = static_cast<uint8_t>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
    return true;
}

}  // namespace

PeerID::PeerID(const char* text) : PeerID(std::string(text ? text : "")) {}

PeerID::PeerID(const std::string& text) {
    if (ReadHex(text, bytes)) return;
    ByteVector decoded = Base32Decode(text);
    // The cap keeps long text from overrunning `bytes`.
    if (!decoded.empty()) memcpy(bytes, decoded.data(), std::min(decoded.size(), kSize));
}

PeerID::PeerID(const BencEntity* value) {
    if (value == nullptr || !value->IsString()) return;
    size_t length = 0;
    const char* data = value->GetStringBytes(&length);
    if (data != nullptr && length == kSize) memcpy(bytes, data, kSize);
}

PeerID PeerID::Generate() {
    return Generate(FillSecureRandom);
}

PeerID PeerID::Generate(RandomFill fill) {
    PeerID id;
    if (fill == nullptr || !fill(id.bytes, kSize)) {
        SOFT_ASSERT(!"no random bytes for a new peer id");
        // A failed fill may have left partial bytes in `id`, so a fresh zero value is returned.
        return PeerID();
    }
    // Must follow the fill, which overwrites this byte.
    id.bytes[0] = 0x20;
    return id;
}

bool PeerID::FromBytes(const uint8_t* data, size_t size, PeerID* out) {
    if (!data || size != kSize) return false;
    memcpy(out->bytes, data, kSize);
    return true;
}

bool PeerID::IsSet() const {
    return std::any_of(bytes, bytes + kSize, [](uint8_t b) { return b != 0; });
}

std::string PeerID::ToHex() const {
    return Strfmt_String("%H", bytes);
}

std::string PeerID::ToBase32() const {
    return Base32Encode(ToByteVector());
}

bool PeerID::operator==(const PeerID& other) const {
    // Two unset identifiers compare equal.
    return memcmp(bytes, other.bytes, kSize) == 0;
}
