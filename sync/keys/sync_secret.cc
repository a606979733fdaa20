/*
 * Turns a secret text into a folder's keys and ids, and formats weaker texts from it. The base
 * constructor cuts off the host; the family's constructor then decodes the text and derives seed,
 * key pair, readOnlyKey, shareKey and shareId, each from what came before. A weaker text enters
 * this chain further down, so the read-write and read-only texts of one folder end at the same
 * share id. A constructor reports failure only by leaving accessType at ACCESS_INVALID, which
 * sends Create on to the next family. Signing needs the private key; verifying needs the public
 * key, which SetPubKey can add later.
 */
#include "sync/keys/sync_secret.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "sync/crypto/ed25519.h"
#include "sync/logging/pnlog.h"
#include "sync/util/base64.h"
#include "sync/util/digest/sha3.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

namespace {

constexpr size_t kSeedBuffer = 32;
constexpr size_t kSecretPublicKeySize = 32;
constexpr size_t kSignatureSize = 64;
// Bytes behind each form's letter: a form is only taken whole, so that a key
// or an id is never made from a shortened decode.
constexpr size_t kShortFormBytes = 20;          // "A" ... "F", "M", "R"
// The 20-byte key part followed by the 16-byte data key: 20 + 16 = 36.
constexpr size_t kEncryptedReadOnlyBytes = 36;  // "E"
constexpr size_t kNewestFormBytes = 32;         // "G", "H"
constexpr size_t kEncryptionKeyOffset = 20;
constexpr size_t kEncryptionKeySize = 16;
constexpr size_t kLegacyMinimumBytes = 10;
constexpr char kReadOnlyMark[] = "RONLY";
constexpr size_t kReadOnlyMarkSize = 5;

// A missing or unavailable hash gives an empty result and no error, so the constructors check the
// size of what they derived before a secret counts as valid.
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
ByteVector Sha3Of(const ByteVector& bytes) {
    return Digest(std::make_unique<Sha3>(), bytes);
}

bool Sha256Available() {
    std::unique_ptr<BaseHash> hash = CreateSha2();
    return hash && hash->IsAvailable();
}

// A shorter input comes back whole, so an empty digest stays empty and the length checks after it
// still notice.
ByteVector Prefix(const ByteVector& bytes, size_t count) {
    return ByteVector(bytes.data(), std::min(count, bytes.size()));
}

// All or nothing, unlike Prefix: a range that runs past the end gives an empty vector.
ByteVector Slice(const ByteVector& bytes, size_t offset, size_t count) {
    if (bytes.size() < offset + count) return ByteVector();
    return ByteVector(bytes.data() + offset, count);
}

void Wipe(ByteVector& bytes) {
    // OPENSSL_cleanse is not optimised away, as a plain fill before release may be. It must come
    // before clear, which sets the size to zero.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

// The form's bytes behind its letter, or nothing unless exactly `size` came out.
ByteVector DecodeForm(const std::string& text, size_t size) {
    // Callers check the length first, since substr(1) throws on an empty text. Base32 carries 5
    // bits a character: 20 bytes take 32 characters, 32 take 52 and 36 take 58. With the letter,
    // these are the lengths 33, 53 and 59 that the constructors test.
    ByteVector decoded = Base32Decode(text.substr(1));
    if (decoded.size() != size) Wipe(decoded);
    return decoded;
}

std::string Generate(char letter, size_t size) {
    ByteVector bytes(size);
    // Without random bytes the result is an empty text, so no secret is ever made from a buffer
    // that was not filled.
    if (!FillSecureRandom(bytes.data(), bytes.size())) {
        Wipe(bytes);
        return std::string();
    }
    std::string secret(1, letter);
    secret.append(Base32Encode(bytes));
    Wipe(bytes);
    return secret;
}

std::string WithLetter(char letter, const ByteVector& bytes) {
    return std::string(1, letter).append(Base32Encode(bytes));
}

bool ExpectReadWrite(const SyncSecret& secret) {
    if (secret.IsReadWrite()) return true;
    SOFT_ASSERT(!"read-only form of a secret that is not read-write");
    return false;
}

}  // namespace

const char* SecretAccessTypeText(int32_t access_type) {
    switch (access_type) {
        case ACCESS_INVALID:
            return "invalid";
        case ACCESS_READ_WRITE:
            return "read-write";
        case ACCESS_READ_ONLY:
            return "read-only";
        case ACCESS_INVITATION:
            return "invitation";
        case ACCESS_ENCRYPTED:
            return "encrypted";
        default:
            return "unknown";
    }
}

// ---- SyncSecret ---------------------------------------------------------------

SyncSecret::SyncSecret(const std::string& input) {
    // Only the first '@' splits: "X@a@b" gives the text "X" and the host "a@b". The text part
    // therefore holds no '@' itself.
    size_t at = input.find('@');
    if (at == std::string::npos) {
        text = input;
    } else {
        text = input.substr(0, at);
        host = input.substr(at + 1);
    }
}

// Derived destructors run before this one and wipe the key members they own, privateKey and
// encryptedPeerKey.
SyncSecret::~SyncSecret() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    Wipe(seed);
    Wipe(readOnlyKey);
    Wipe(shareKey);
}

std::shared_ptr<SyncSecret> SyncSecret::Create(const std::string& input) {
    // Family 1 must stay last: it reads a text of 41 or more characters as Base64 whatever its
    // first letter, so it could claim a 53-character "G" or a 59-character "E" text.
    std::shared_ptr<SyncSecret> secret = std::make_shared<SyncSecret_v4>(input);
    if (!secret->IsValid()) secret = std::make_shared<SyncSecret_v3>(input);
    if (!secret->IsValid()) secret = std::make_shared<SyncSecret_v2>(input);
    if (!secret->IsValid()) secret = std::make_shared<SyncSecret_v1>(input);
    if (secret->IsValid()) return secret;
    std::string magic = input.empty() ? std::string() : input.substr(0, 1);
    LogAlways("Unable to create secret with magic %s of len %d", magic.c_str(),
              static_cast<int>(input.size()));
    return nullptr;
}

std::string SyncSecret::GenerateA() {
    return Generate('A', kShortFormBytes);
}
std::string SyncSecret::GenerateC() {
    return Generate('C', kShortFormBytes);
}
std::string SyncSecret::GenerateD() {
    return Generate('D', kShortFormBytes);
}
std::string SyncSecret::GenerateM() {
    return Generate('M', kShortFormBytes);
}
std::string SyncSecret::GenerateG() {
    return Generate('G', kNewestFormBytes);
}

std::string SyncSecret::WithHost(const std::string& form) const {
    // An empty form means that there is none to give; adding the host would turn it into "@host",
    // which looks like a text.
    if (form.empty() || host.empty()) return form;
    // Joined as bytes: a text may hold zero bytes, which a C-string format
    // would cut, naming another folder when read back.
    return std::string(form).append(1, '@').append(host);
}

std::string SyncSecret::GetSecretText() const {
    return WithHost(text);
}

std::string SyncSecret::GetReadOnlySecretText() const {
    return WithHost(FormatReadOnlySecret());
}

// Reached by family 1, which has no key pair; the keyed families override it.
ByteVector SyncSecret::Sign(const ByteVector& data) const {
    (void)data;
    SOFT_ASSERT(!"this secret cannot sign");
    return ByteVector();
}

bool SyncSecret::Verify(const ByteVector& data, const ByteVector& signature) const {
    (void)data;
    (void)signature;
    return false;
}

bool SyncSecret::SetPubKey(const ByteVector& public_key) {
    (void)public_key;
    return false;
}

const ByteVector& SyncSecret::GetPubKey() const {
    // The result is a reference, so the empty vector has to outlive the call.
    static const ByteVector kNone;
    return kNone;
}

ByteVector SyncSecret::GetEncryptionKey() const {
    SOFT_ASSERT(!"secret without an encryption key");
    return ByteVector();
}

bool SyncSecret::MakeReadOnly() {
    return false;
}

bool SyncSecret::AdoptSecret(const std::shared_ptr<SyncSecret>& other) {
    (void)other;
    return false;
}

bool SyncSecret::operator==(const SyncSecret& other) const {
    // Compares the text as it stands now: after MakeReadOnly a secret equals one built from its
    // read-only text and the same host.
    return host == other.host && GetSecretText() == other.GetSecretText();
}

std::string FormatShortKeyId(const SyncSecret& secret) {
    return FormatShortKeyId(secret.GetShareId());
}

std::string FormatShortKeyId(const ByteVector& id) {
    // Guards the two indexes below. An id ending in the bytes 0x0A 0xF3 gives "0AF3".
    if (id.size() < 2) return "0000";
    return Strfmt_String("%02X%02X", static_cast<unsigned>(id[id.size() - 2]),
                         static_cast<unsigned>(id[id.size() - 1]));
}

// ---- Keyed families ----------------------------------------------------------------

KeyedSyncSecret::~KeyedSyncSecret() {
    Wipe(privateKey);
}

bool KeyedSyncSecret::MakeKeyPair() {
    // The seed is 20 bytes in families 2 and 3 and 32 bytes in family 4; its length is passed
    // along, so a short seed is not padded here.
    if (seed.empty() || seed.size() > kSeedBuffer) return false;
    uint8_t pub[kSecretPublicKeySize];
    uint8_t pair[kSeedBuffer + kSecretPublicKeySize];
    bool made = Ed25519CreateKeyPair(seed.data(), seed.size(), pub, pair);
    if (made) {
        publicKey.assign(pub, pub + sizeof(pub));
        privateKey.assign(pair, pair + sizeof(pair));
    }
    // Runs on success and failure alike, because the stack copy holds private key bytes either way
    // once the call has written them.
    OPENSSL_cleanse(pair, sizeof(pair));
    return made;
}

// Sign and Verify both go through here, so they agree on what is covered: the SHA-1 digest for
// families 2 and 3, the data itself for family 4. Changing the choice for a family would make its
// existing signatures fail.
ByteVector KeyedSyncSecret::SignedBytes(const ByteVector& data) const {
    return signsDigest_ ? Sha1Of(data) : data;
}

ByteVector KeyedSyncSecret::Sign(const ByteVector& data) const {
    // The signer gets a bare pointer, so the full 64 bytes (32 + 32) are checked here. A secret
    // that MakeReadOnly has changed already fails the first test.
    if (!IsReadWrite() || privateKey.size() != kSeedBuffer + kSecretPublicKeySize) {
        SOFT_ASSERT(!"only a read-write secret signs");
        return ByteVector();
    }
    ByteVector message = SignedBytes(data);
    ByteVector signature(kSignatureSize);
    // A refusal gives an empty vector, so that the unfilled 64-byte buffer is not taken for a
    // signature.
    if (!signer_->Sign(message.data(), message.size(), privateKey.data(), signature.data()))
        return ByteVector();
    return signature;
}

bool KeyedSyncSecret::Verify(const ByteVector& data, const ByteVector& signature) const {
    // A missing public key is a caller's mistake and asserts; a signature of the wrong length is
    // merely bad input and is refused quietly. Both lengths are checked first because
    // Ed25519Verify receives pointers without them.
    if (publicKey.size() != kSecretPublicKeySize) {
        SOFT_ASSERT(!"verifying without the folder's public key");
        return false;
    }
    if (signature.size() != kSignatureSize) return false;
    ByteVector message = SignedBytes(data);
    return Ed25519Verify(message.data(), message.size(), signature.data(), publicKey.data());
}

const ByteVector& KeyedSyncSecret::GetPubKey() const {
    // The assertion only reports the misuse; the reference returned afterwards is still valid and
    // refers to an empty key.
    if (IsInvitation()) SOFT_ASSERT(!"an invitation secret has no public key");
    return publicKey;
}

bool KeyedSyncSecret::SetPubKey(const ByteVector& key) {
    if (!TakesPublicKey() || key.size() != kSecretPublicKeySize) {
        SOFT_ASSERT(!"public key offered to a secret that cannot take it");
        return false;
    }
    // Verify relies on whatever publicKey holds, so the proof has to come before the assignment. A
    // failed proof leaves an earlier key in place.
    if (!ProvesPublicKey(key)) return false;
    publicKey = key;
    return true;
}

bool KeyedSyncSecret::TakesPublicKey() const {
    return accessType == ACCESS_READ_ONLY;
}

bool KeyedSyncSecret::ProvesPublicKey(const ByteVector& key) const {
    // Must be the same hash that the constructor used to turn the public key into readOnlyKey;
    // family 4 overrides CreateHash5 with SHA-256 for this. An unavailable hash gives an empty
    // digest, which does not match a read-only secret's key, so the offer is refused.
    return Digest(CreateHash5(), key) == readOnlyKey;
}

std::string KeyedSyncSecret::FormatReadOnlySecret() const {
    if (!ExpectReadWrite(*this)) return std::string();
    return WithLetter(readOnlyLetter_, readOnlyKey);
}

// ---- Family 4 ------------------------------------------------------------------------

SyncSecret_v4::SyncSecret_v4(const std::string& input) : KeyedSyncSecret(input, false, 'H') {
    // "G" carries the seed: seed, key pair, then SHA-256 of the public key as readOnlyKey. "H"
    // carries that readOnlyKey directly and has no key pair.
    if (!Sha256Available() || text.size() != 53 || (text[0] != 'G' && text[0] != 'H')) return;
    ByteVector decoded = DecodeForm(text, kNewestFormBytes);
    if (decoded.empty()) return;
    if (text[0] == 'G') {
        seed = std::move(decoded);
        if (!MakeKeyPair()) return;
        readOnlyKey = Sha256Of(publicKey);
        accessType = ACCESS_READ_WRITE;
    } else {
        readOnlyKey = std::move(decoded);
        accessType = ACCESS_READ_ONLY;
    }
    shareKey = readOnlyKey;
    // An empty digest above leaves shareKey at the wrong size and shareId empty, and the next line
    // then takes back the access type already set.
    if (shareKey.size() == kNewestFormBytes) shareId = Sha256Of(shareKey);
    if (shareId.empty()) accessType = ACCESS_INVALID;
}

// ---- Family 3 ------------------------------------------------------------------------

SyncSecret_v3::SyncSecret_v3(const std::string& input) : KeyedSyncSecret(input, true, 'E') {
    const char magic = text.empty() ? 0 : text[0];
    if ((magic == 'D' || magic == 'M') && text.size() == 33) {
        seed = DecodeForm(text, kShortFormBytes);
        if (seed.empty() || !MakeKeyPair()) return;
        // A read-only key is built from two digests: the first 20 bytes of Sha3 over the public
        // key, then the first 16 bytes of Sha3 over the seed.
        ByteVector keyPart = Prefix(Sha3Of(publicKey), kShortFormBytes);
        // Taken from the seed and not from the public key, because an "F" holder may learn the
        // public key through SetPubKey and could then compute the data key.
        ByteVector dataKey = Prefix(Sha3Of(seed), kEncryptionKeySize);
        readOnlyKey = keyPart;
        readOnlyKey.insert(readOnlyKey.end(), dataKey.begin(), dataKey.end());
        Wipe(dataKey);
        // Catches a digest that came out short or empty, before read-write access is granted.
        if (readOnlyKey.size() != kEncryptedReadOnlyBytes) return;
        accessType = ACCESS_READ_WRITE;
    } else if (magic == 'E' && text.size() == 59) {
        readOnlyKey = DecodeForm(text, kEncryptedReadOnlyBytes);
        if (readOnlyKey.empty()) return;
        accessType = ACCESS_READ_ONLY;
    } else if (magic == 'F' && text.size() == 33) {
        encryptedPeerKey = DecodeForm(text, kShortFormBytes);
        if (encryptedPeerKey.empty()) return;
        accessType = ACCESS_ENCRYPTED;
    } else {
        return;
    }
    // "D", "M" and "E" cut their 36 bytes down to the 20 that "F" carries, so every form of a
    // folder gets the same shareKey and share id. For "F" readOnlyKey is empty and
    // encryptedPeerKey is already set.
    if (!readOnlyKey.empty()) encryptedPeerKey = Prefix(readOnlyKey, kShortFormBytes);
    shareKey = encryptedPeerKey;
    if (shareKey.size() >= kShortFormBytes) shareId = Prefix(Sha3Of(shareKey), kShortFormBytes);
    if (shareId.size() != kShortFormBytes) accessType = ACCESS_INVALID;
}

SyncSecret_v3::~SyncSecret_v3() {
    Wipe(encryptedPeerKey);
}

std::string SyncSecret_v3::GetEncryptedSecretText() const {
    return WithHost(WithLetter('F', encryptedPeerKey));
}

bool SyncSecret_v3::TakesPublicKey() const {
    return accessType == ACCESS_READ_ONLY || accessType == ACCESS_ENCRYPTED;
}

bool SyncSecret_v3::ProvesPublicKey(const ByteVector& key) const {
    // Repeats the derivation of the key part in the constructor; the two must change together.
    return Prefix(Sha3Of(key), kShortFormBytes) == encryptedPeerKey;
}

ByteVector SyncSecret_v3::GetEncryptionKey() const {
    // Bytes 20 to 35 of the read-only key. An "F" secret has an empty readOnlyKey, so it gets an
    // empty key and the assertion.
    ByteVector key = Slice(readOnlyKey, kEncryptionKeyOffset, kEncryptionKeySize);
    if (key.empty()) SOFT_ASSERT(!"secret without an encryption key");
    return key;
}

// ---- Family 2 ------------------------------------------------------------------------

SyncSecret_v2::SyncSecret_v2(const std::string& input) : KeyedSyncSecret(input, true, 'B') {
    if (text.size() != 33) return;
    const char magic = text[0];
    if (magic != 'A' && magic != 'B' && magic != 'C') return;
    ByteVector decoded = DecodeForm(text, kShortFormBytes);
    if (decoded.empty()) return;
    if (magic == 'A') {
        seed = std::move(decoded);
        if (!MakeKeyPair()) return;
        // SHA-1 gives 20 bytes, exactly what a "B" text carries, so both forms continue with the
        // same shareKey.
        readOnlyKey = Sha1Of(publicKey);
        shareKey = readOnlyKey;
        accessType = ACCESS_READ_WRITE;
    } else if (magic == 'B') {
        readOnlyKey = std::move(decoded);
        shareKey = readOnlyKey;
        accessType = ACCESS_READ_ONLY;
    } else {
        // An invitation has neither key pair nor readOnlyKey; its connection key and share id come
        // from its own bytes.
        shareKey = std::move(decoded);
        accessType = ACCESS_INVITATION;
    }
    if (shareKey.size() >= kShortFormBytes) shareId = Sha1Of(shareKey);
    if (shareId.empty()) accessType = ACCESS_INVALID;
}

bool SyncSecret_v2::MakeReadOnly() {
    if (!IsReadWrite()) return false;
    // Must be formatted before accessType changes, since FormatReadOnlySecret returns an empty
    // text for a secret that is not read-write. The public key, shareKey and shareId stay, so the
    // secret still verifies and names the same folder.
    std::string readOnly = FormatReadOnlySecret();
    OPENSSL_cleanse(text.data(), text.size());
    text = readOnly;
    Wipe(seed);
    Wipe(privateKey);
    accessType = ACCESS_READ_ONLY;
    return true;
}

bool SyncSecret_v2::AdoptSecret(const std::shared_ptr<SyncSecret>& other) {
    auto* same = dynamic_cast<SyncSecret_v2*>(other.get());
    // A null pointer or another family fails the cast. The share ids must match, which is why
    // shareId is not copied below.
    if (same == nullptr || same == this || same->shareId != shareId) {
        SOFT_ASSERT(!"adopting a secret of another family or folder");
        return false;
    }
    text = same->text;
    seed = same->seed;
    readOnlyKey = same->readOnlyKey;
    shareKey = same->shareKey;
    host = same->host;
    // Access follows the other secret downwards too: adopting a "B" over an "A" replaces the seed
    // and private key with empty ones.
    accessType = same->accessType;
    privateKey = same->privateKey;
    // A read-only secret may not have learned the public key yet. The one held here belongs to the
    // same folder, so it is kept.
    if (!same->publicKey.empty()) publicKey = same->publicKey;
    return true;
}

// ---- Family 1 ------------------------------------------------------------------------

SyncSecret_v1::SyncSecret_v1(const std::string& input) : SyncSecret(input) {
    if (!Sha256Available()) return;
    ByteVector legacy;
    SecretAccessType access = ACCESS_INVALID;
    // Only length and first letter tell the legacy forms apart: 16 characters decode to 10 bytes
    // and 32 to 20. Other lengths leave the buffer empty and end at the minimum check below.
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
        if (legacy.size() >= kReadOnlyMarkSize &&
            std::equal(kReadOnlyMark, kReadOnlyMark + kReadOnlyMarkSize, legacy.begin())) {
            legacy.erase(legacy.begin(), legacy.begin() + kReadOnlyMarkSize);
            access = ACCESS_READ_ONLY;
        } else {
            access = ACCESS_READ_WRITE;
        }
    }
    if (legacy.size() < kLegacyMinimumBytes) {
        Wipe(legacy);
        return;
    }
    if (access == ACCESS_READ_WRITE) {
        ByteVector digest = Sha256Of(legacy);
        if (digest.empty()) return;
        shareKey.resize(legacy.size());
        // The share key is the digest repeated to the secret's own length: 20 bytes take the first
        // 20 of the digest, 40 bytes take all 32 and then its first 8 again. It does not reveal
        // the secret, so it can be handed out as the read-only form.
        for (size_t i = 0; i < legacy.size(); ++i) shareKey[i] = digest[i % digest.size()];
    } else {
        // Read-only texts carry the finished share key, so hashing it again would name a different
        // folder.
        shareKey = legacy;
    }
    Wipe(legacy);
    shareId = Sha256Of(shareKey);
    if (shareId.empty()) return;
    // Set last, so that each early return above leaves the secret invalid.
    accessType = access;
}

// A legacy secret has no key pair: an entry signature can never be proved, so
// none is accepted rather than all of them.
bool SyncSecret_v1::Verify(const ByteVector& data, const ByteVector& signature) const {
    (void)data;
    (void)signature;
    return false;
}

// Nothing to prove and nothing to keep: a peer offering a key to a legacy
// folder is not at fault, so the offer is not refused.
bool SyncSecret_v1::SetPubKey(const ByteVector& key) {
    (void)key;
    return true;
}

std::string SyncSecret_v1::FormatReadOnlySecret() const {
    if (!ExpectReadWrite(*this)) return std::string();
    // Both results must be readable by the constructor. A 20-byte share key gives "R" and 32
    // characters; a 32-byte one becomes 37 bytes with the mark, at least 50 Base64 characters and
    // so above the limit of 41.
    if (shareKey.size() < 32) return WithLetter('R', shareKey);
    ByteVector marked(reinterpret_cast<const uint8_t*>(kReadOnlyMark), kReadOnlyMarkSize);
    marked.insert(marked.end(), shareKey.begin(), shareKey.end());
    std::string readOnly = Base64EncodeToString(marked);
    Wipe(marked);
    return readOnly;
}
