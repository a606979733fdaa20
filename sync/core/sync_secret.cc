/*
 * Turns the text form of a folder secret into its keys, and makes new read-write secrets. Create
 * tries the formats from v4 down to v1 and keeps the first that declares itself valid; each
 * constructor recognises its format by length and leading letter and simply returns early on a
 * mismatch. Derivation runs one way, from seed to public key to read-only key to share key to
 * share id, and starts at whatever level the text holds. A holder of a lower level therefore
 * cannot work back to a higher one.
 */
#include "sync/core/sync_secret.h"

#include <openssl/evp.h>

#include <algorithm>

#include "sync/crypto/base_hash.h"
#include "sync/crypto/ed25519.h"
#include "sync/logging/pnlog.h"
#include "sync/util/base64.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

namespace {

// An empty result stands for "hash not available", so callers test for emptiness or size before
// relying on a digest.
ByteVector Digest(std::unique_ptr<BaseHash> hash, const ByteVector& bytes) {
    if (!hash || !hash->IsAvailable()) return ByteVector();
    hash->UpdateVector(bytes);
    return hash->Final();
}

ByteVector Sha1Of(const ByteVector& bytes) {
    return Digest(CreateSha1(), bytes);
}
ByteVector Sha256Of(const ByteVector& bytes) {
    return Digest(CreateSha2(), bytes);
}

// FIPS 202 SHA3-256; the system's own Sha3 is Keccak-256, which encrypted
// folders do not use.
ByteVector Fips202Sha3Of(const ByteVector& bytes) {
    ByteVector out(32);
    unsigned int size = 0;
    // The size is checked along with the return code, so callers get either a full 32-byte digest
    // or an empty vector.
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha3_256(), nullptr) != 1 ||
        size != 32)
        return ByteVector();
    return out;
}

bool Sha256Available() {
    std::unique_ptr<BaseHash> hash = CreateSha2();
    return hash && hash->IsAvailable();
}

// The Ed25519 public key of a seed (zero-extended to 32 bytes).
ByteVector PublicKeyOf(const ByteVector& seed) {
    uint8_t publicKey[32];
    uint8_t keyPair[64];
    if (!Ed25519CreateKeyPair(seed.data(), seed.size(), publicKey, keyPair)) return ByteVector();
    // The pair contains the private key. OPENSSL_cleanse is used because a plain memset on a
    // buffer about to go out of scope may be optimised away.
    OPENSSL_cleanse(keyPair, sizeof(keyPair));
    return ByteVector(publicKey, sizeof(publicKey));
}

// Short input is returned whole, not padded, so callers that need an exact length must check the
// size afterwards.
ByteVector Prefix(const ByteVector& bytes, size_t count) {
    return ByteVector(bytes.data(), std::min(count, bytes.size()));
}

}  // namespace

SyncSecret::SyncSecret(const std::string& input) {
    // Splits at the first '@': "KEY@a@b" gives the text "KEY" and the host "a@b". The formats look
    // only at text, so a host never affects their length checks.
    size_t at = input.find('@');
    if (at == std::string::npos) {
        text = input;
    } else {
        text = input.substr(0, at);
        host = input.substr(at + 1);
    }
}

std::string SyncSecret::GetSecretText() const {
    if (host.empty()) return text;
    return Strfmt_String("%s@%s", text.c_str(), host.c_str());
}

// The result is "A" plus 32 Base32 characters for 20 bytes, the read-write form of SyncSecret_v2.
// An empty string means that no random bytes were available.
std::string SyncSecret::GenerateA() {
    ByteVector seed(20);
    if (!FillSecureRandom(seed.data(), seed.size())) return std::string();
    std::string secret = "A";
    secret += Base32Encode(seed);
    return secret;
}

// The order matters because v1 has loose rules, taking text of 41 characters or more without
// looking at a leading letter. Tried first, it could claim the 53-character v4 or 59-character v3
// forms. Returns null when no format fits.
std::shared_ptr<SyncSecret> SyncSecret::Create(const std::string& input) {
    std::shared_ptr<SyncSecret> secret = std::make_shared<SyncSecret_v4>(input);
    if (!secret->IsValid()) secret = std::make_shared<SyncSecret_v3>(input);
    if (!secret->IsValid()) secret = std::make_shared<SyncSecret_v2>(input);
    if (!secret->IsValid()) secret = std::make_shared<SyncSecret_v1>(input);
    if (secret->IsValid()) return secret;
    // Only the first character and the length are logged, never the secret itself.
    std::string magic = input.empty() ? std::string() : input.substr(0, 1);
    LogAlways("Unable to create secret with magic %s of len %d", magic.c_str(),
              static_cast<int>(input.size()));
    return nullptr;
}

SyncSecret_v4::SyncSecret_v4(const std::string& input) : SyncSecret(input) {
    // One letter and 52 Base32 characters: 260 bits, enough for a 32-byte value. 'G' carries the
    // seed, 'H' the read-only key, which is the hash of the public key. Both forms of one folder
    // thus reach the same share id.
    if (!Sha256Available() || text.size() != 53 || (text[0] != 'G' && text[0] != 'H')) return;
    ByteVector decoded = Base32Decode(text.substr(1));
    if (decoded.empty()) return;
    if (text[0] == 'G') {
        seed = decoded;
        publicKey = PublicKeyOf(seed);
        if (publicKey.empty()) return;
        readOnlyKey = Sha256Of(publicKey);
        accessType = ACCESS_READ_WRITE;
    } else {
        readOnlyKey = decoded;
        accessType = ACCESS_READ_ONLY;
    }
    shareKey = readOnlyKey;
    if (shareKey.size() == 32) shareId = Sha256Of(shareKey);
}

SyncSecret_v3::SyncSecret_v3(const std::string& input) : SyncSecret(input) {
    char magic = text.empty() ? 0 : text[0];
    // 'D' and 'M' are handled alike. 32 characters after the letter give a 20-byte seed, which
    // PublicKeyOf extends with zeros.
    if ((magic == 'D' || magic == 'M') && text.size() == 33) {
        seed = Base32Decode(text.substr(1));
        if (seed.empty()) return;
        publicKey = PublicKeyOf(seed);
        ByteVector keyPart = Prefix(Fips202Sha3Of(publicKey), 20);
        ByteVector encryptionPart = Prefix(Fips202Sha3Of(seed), 16);
        // The read-only key is 20 bytes from the public key followed by 16 from the seed, 36 in
        // all. That is what the 58 characters of an 'E' secret hold (290 bits), so both forms
        // agree.
        if (keyPart.size() != 20 || encryptionPart.size() != 16) return;
        readOnlyKey = keyPart;
        readOnlyKey.insert(readOnlyKey.end(), encryptionPart.begin(), encryptionPart.end());
        accessType = ACCESS_READ_WRITE;
    } else if (magic == 'E' && text.size() == 59) {
        readOnlyKey = Base32Decode(text.substr(1));
        if (readOnlyKey.empty()) return;
        accessType = ACCESS_READ_ONLY;
    } else if (magic == 'F' && text.size() == 33) {
        encryptedPeerKey = Base32Decode(text.substr(1));
        if (encryptedPeerKey.empty()) return;
        accessType = ACCESS_ENCRYPTED;
    } else {
        return;
    }
    // The first 20 bytes of the read-only key are the encrypted peer's key, the same value an 'F'
    // secret carries directly. All three access levels so arrive at one share id, while the 16
    // encryption bytes stay out of an 'F' secret.
    if (!readOnlyKey.empty()) encryptedPeerKey = Prefix(readOnlyKey, 20);
    shareKey = encryptedPeerKey;
    if (shareKey.size() >= 20) shareId = Prefix(Fips202Sha3Of(shareKey), 20);
}

SyncSecret_v2::SyncSecret_v2(const std::string& input) : SyncSecret(input) {
    if (text.size() != 33) return;
    char magic = text[0];
    if (magic != 'A' && magic != 'B' && magic != 'C') return;
    ByteVector decoded = Base32Decode(text.substr(1));
    if (decoded.empty()) return;
    // 'A' and 'B' meet at the read-only key and so yield the same share id. 'C' fills only the
    // share key and grants an invitation, not read access.
    if (magic == 'A') {
        seed = decoded;
        publicKey = PublicKeyOf(seed);
        if (publicKey.empty()) return;
        readOnlyKey = Sha1Of(publicKey);
        shareKey = readOnlyKey;
        accessType = ACCESS_READ_WRITE;
    } else if (magic == 'B') {
        readOnlyKey = decoded;
        shareKey = readOnlyKey;
        accessType = ACCESS_READ_ONLY;
    } else {
        shareKey = decoded;
        accessType = ACCESS_INVITATION;
    }
    if (shareKey.size() >= 20) shareId = Sha1Of(shareKey);
}

SyncSecret_v1::SyncSecret_v1(const std::string& input) : SyncSecret(input) {
    if (!Sha256Available()) return;
    ByteVector legacy;
    SecretAccessType access = ACCESS_INVALID;
    // These forms are told apart mainly by length: 16 characters decode to 10 bytes, 32 to 20, and
    // 33 with a leading 'R' to 20 after the letter.
    if (text.size() == 16) {
        legacy = Base32Decode(text);
        access = ACCESS_INVITATION;
    } else if (text.size() == 32) {
        legacy = Base32Decode(text);
        access = ACCESS_READ_WRITE;
    } else if (text.size() == 33 && text[0] == 'R') {
        legacy = Base32Decode(text.substr(1));
        access = ACCESS_READ_ONLY;
    } else if (text.size() >= 41) {
        legacy = Base64DecodeToByteVector(text);
        static const char kReadOnlyMark[] = "RONLY";
        // In the Base64 form the access level is inside the decoded bytes: a leading "RONLY" marks
        // read-only and is cut off, so that only the key remains.
        if (legacy.size() >= 5 && std::equal(kReadOnlyMark, kReadOnlyMark + 5, legacy.begin())) {
            legacy.erase(legacy.begin(), legacy.begin() + 5);
            access = ACCESS_READ_ONLY;
        } else {
            access = ACCESS_READ_WRITE;
        }
    }
    // Also catches text of any other length, for which legacy is still empty.
    if (legacy.size() < 10) return;
    if (access == ACCESS_READ_WRITE) {
        ByteVector digest = Sha256Of(legacy);
        if (digest.empty()) return;
        shareKey.resize(legacy.size());
        // Stretches or cuts the 32-byte digest to the length of the secret: a 20-byte secret takes
        // the first 20 bytes, a 40-byte one starts over at byte 32 with digest[0]. The share key
        // of a read-write secret is thus as long as the secret, without revealing it.
        for (size_t i = 0; i < legacy.size(); ++i) shareKey[i] = digest[i % digest.size()];
    } else {
        shareKey = legacy;
    }
    shareId = Sha256Of(shareKey);
    if (shareId.empty()) return;
    // Set last, so a failed digest leaves the access type unassigned here.
    accessType = access;
}
