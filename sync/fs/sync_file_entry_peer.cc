// The peer form of a file entry: {"main", "sig", "have"}, plain or with names
// and content fields encrypted, its reader, and the entry's info hash.
//
// Encryption is deterministic: every IV is derived from the content, the time
// and the key, so one entry version encrypts to the same bytes on every device
// and a signature survives re-serialisation.
#include <charconv>
#include <cstring>
#include <string_view>

#include "sync/crypto/aes.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_file_entry_cipher.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/util/base64.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/files/file_names.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

namespace {

// Turns an entry into its peer dictionary and back, and computes its info hash. ToPeerDict()
// reaches WriteMainFields() through SerializeMain(), which for the encrypted form splits the
// fields between a clear "main" and the hidden "epart"; AppendPlainMain() writes the plain fields
// straight into memory. ParsePeerDict() runs ParseFields() and leaves the state invalid when a
// check fails. A device that cannot decrypt keeps "epart" as received and sends it on unchanged.
// Keys nobody reads are stored and merged back on writing. Writers and reader mirror each other,
// so a field's conditions must change in all of them together.
const char kMain[] = "main";
const char kSig[] = "sig";
const char kHave[] = "have";

// The keys of "main" and of the encrypted part that this version reads.
enum KnownKey : int {
    kKeyAcl,
    kKeyCTime,
    kKeyEPart,
    kKeyETag,
    kKeyHash,
    kKeyLink,
    kKeyMTime,
    kKeyNPieces,
    kKeyOTime,
    kKeyOwner,
    kKeyPath,
    kKeyPerm,
    kKeySize,
    kKeyState,
    kKeyTime,
    kKeyType,
    kKeyUser,
    kKeyWriteTimes,
    kKeyCount,
};
// Position i holds the name of KnownKey i, so the enum and this list must change together. With 18
// names the highest mask bit is 1u << 17; the 32-bit masks limit the list to 32 names.
constexpr std::string_view kKeyNames[kKeyCount] = {
    "acl",   "ctime", "epart", "etag", "hash",  "link", "mtime", "npieces", "otime",
    "owner", "path",  "perm",  "size", "state", "time", "type",  "user",    "write_times",
};

constexpr uint32_t Bit(KnownKey key) {
    return 1u << key;
}

// For every first byte, the first name that starts with it (kKeyCount: none).
// The names ascend, so those sharing a first byte follow one another.
struct FirstByteTable {
    constexpr FirstByteTable() {
        for (int& first : of) first = kKeyCount;
        // Running from the end lets the lowest index win: for 'p', "perm" stores 11 and then
        // "path" overwrites it with 10, where the lookup has to start.
        for (int i = kKeyCount - 1; i >= 0; --i)
            of[static_cast<unsigned char>(kKeyNames[i][0])] = i;
    }
    int of[256] = {};
};
constexpr FirstByteTable kFirstName;

constexpr bool NamesAscend() {
    for (int i = 1; i < kKeyCount; ++i)
        if (!(kKeyNames[i - 1] < kKeyNames[i])) return false;
    return true;
}
static_assert(NamesAscend(), "the key lookup relies on names sharing a first byte being adjacent");

// The whole key must match, embedded zero bytes included.
int KnownKeyIndex(const std::string& key) {
    if (key.empty()) return -1;
    const unsigned char first = static_cast<unsigned char>(key[0]);
    // The scan stops at the first name with another first byte. For "sig" it starts at "size"
    // (12), tries "state" (13) and ends at "time" (14), giving -1.
    for (int i = kFirstName.of[first]; i < kKeyCount && kKeyNames[i][0] == key[0]; ++i)
        if (key == kKeyNames[i]) return i;
    return -1;
}

// One pass over a dictionary: the value of every known key.
struct KnownValues {
    // The values are borrowed pointers into the dictionary, which must outlive this object and
    // stay unmodified. A null dictionary behaves like an empty one: every lookup gives null.
    explicit KnownValues(const BencodedDict* dict) {
        if (!dict) return;
        for (const auto& [key, value] : *dict) {
            const int index = KnownKeyIndex(key);
            if (index < 0) {
                ++unknown;
                continue;
            }
            values[index] = &value;
            present |= 1u << index;
        }
    }
    const BencEntity* operator[](KnownKey key) const { return values[key]; }
    // Whether some key is unknown or known but not in `used`.
    bool HasKeysBeyond(uint32_t used) const { return unknown != 0 || (present & ~used) != 0; }

    const BencEntity* values[kKeyCount] = {};
    uint32_t present = 0;
    size_t unknown = 0;
};

// Only this half of the IV is sent, in front of the ciphertext; the reader rebuilds the rest.
constexpr size_t kIvPrefixSize = 8;
constexpr size_t kPathDepthGuess = 8;
constexpr size_t kOwnerSize = PeerID::kSize;
// The clear "perm" of an encrypted entry is this constant; the real bits go into the hidden part.
constexpr int64_t kEncryptedFormPerm = 0644;

// Writes known keys; when the dictionary started with kept keys, a known key
// replaces one of the same name.
class DictWriter {
public:
    // With replace false the erase is skipped, which suits dictionaries that start empty and get
    // each key once.
    DictWriter(BencodedDict& dict, bool replace) : dict_(dict), replace_(replace) {}
    void Int(const char* key, int64_t value) {
        Prepare(key);
        dict_.SetInt64(key, value);
    }
    void Bytes(const char* key, const void* bytes, size_t length) {
        Prepare(key);
        dict_.SetString(key, bytes, length);
    }
    void Bytes(const char* key, const ByteVector& bytes) { Bytes(key, bytes.data(), bytes.size()); }
    void Bytes(const char* key, const std::string& bytes) {
        Bytes(key, bytes.data(), bytes.size());
    }
    // The returned list belongs to the dictionary, so it is filled in place and not freed by the
    // caller.
    BencodedList* List(const char* key) {
        Prepare(key);
        return dict_.AddList(key)->AsList();
    }

private:
    void Prepare(const char* key) {
        if (replace_) dict_.Erase(key);
    }
    BencodedDict& dict_;
    bool replace_;
};

// The first 8 bytes of SHA-1 over the parts, in order.
ByteVector IvPrefix(std::initializer_list<std::pair<const void*, size_t>> parts) {
    std::unique_ptr<BaseHash> sha1 = CreateSha1();
    for (const auto& [bytes, length] : parts) sha1->Update(bytes, length);
    const ByteVector digest = sha1->Final();
    return ByteVector(digest.begin(), digest.begin() + kIvPrefixSize);
}

// The 16-byte IV of a derived prefix: the prefix, then eight zero bytes.
ByteVector IvOfPrefix(const uint8_t* prefix) {
    // Both sides must extend the prefix in the same way, or the first block would not decrypt to
    // what was encrypted.
    ByteVector iv(prefix, kIvPrefixSize);
    iv.resize(kAesBlockSize, 0);
    return iv;
}

// The IV is shared by all the names of one path. The first call gets it empty, derives it and puts
// the 8-byte prefix before its ciphertext; later calls find it set and add no prefix. The names
// therefore have to be passed in path order with the same variable. A key that is too short gives
// an empty string and leaves the IV empty.
std::string EncryptNameWithKey(std::string_view name, const ByteVector& key, ByteVector& iv) {
    if (key.size() < kAesKeySize) return std::string();
    ByteVector prefix;
    if (iv.empty()) {
        prefix = IvPrefix({{name.data(), name.size()}, {key.data(), kAesKeySize}});
        iv = IvOfPrefix(prefix.data());
    }
    ByteVector data(name.data(), name.size());
    // Padding always adds at least one byte: a 5-byte name becomes 16 bytes, a 16-byte name 32. As
    // the first name of a path, the former gives 8 + 16 = 24 bytes before Base32.
    AesPkcs7Pad(data);
    if (!AesCbcEncryptVector(data, key, iv)) return std::string();
    prefix.insert(prefix.end(), data.begin(), data.end());
    return Base32Encode(prefix);
}

// The name up to its first zero byte; false (and no name) on any failure.
bool DecryptNameWithKey(const std::string& text, const ByteVector& key, ByteVector& iv,
                        std::string* name) {
    ByteVector data = Base32Decode(text);
    if (iv.empty()) {
        // Without an IV this must be the first name of the path, so the prefix has to be there
        // with at least one byte after it. Later names are taken as ciphertext from their first
        // byte.
        if (data.size() <= kIvPrefixSize) return false;
        iv = IvOfPrefix(data.data());
        data.erase(data.begin(), data.begin() + kIvPrefixSize);
    }
    if (data.empty() || data.size() % kAesBlockSize != 0) return false;
    if (!AesCbcDecrypt(data, key, iv) || !AesPkcs7Unpad(data)) return false;
    const void* zero = memchr(data.data(), 0, data.size());
    const size_t length =
        zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - data.data()) : data.size();
    // The output is written only here, after every check, so a failed call leaves the caller's
    // string as it was.
    name->assign(reinterpret_cast<const char*>(data.data()), length);
    return true;
}

// The encrypted part: prefix, then the ciphertext; empty when it cannot be made.
ByteVector EncryptPart(const std::string& plain, int64_t time, const ByteVector& key) {
    if (key.size() < kAesKeySize) return ByteVector();
    const uint32_t time32 = static_cast<uint32_t>(time);
    // The low 32 bits are laid out lowest byte first by shifts, not copied from memory, so the IV
    // does not depend on the machine's byte order: 0x01020304 gives 04 03 02 01.
    const uint8_t timeBytes[4] = {static_cast<uint8_t>(time32), static_cast<uint8_t>(time32 >> 8),
                                  static_cast<uint8_t>(time32 >> 16),
                                  static_cast<uint8_t>(time32 >> 24)};
    ByteVector prefix = IvPrefix(
        {{plain.data(), plain.size()}, {timeBytes, sizeof(timeBytes)}, {key.data(), kAesKeySize}});
    // The IV is a separate vector because the 8-byte prefix is still needed as the start of the
    // result.
    ByteVector iv = IvOfPrefix(prefix.data());
    ByteVector data(plain.data(), plain.size());
    AesPkcs7Pad(data);
    if (!AesCbcEncryptVector(data, key, iv)) return ByteVector();
    prefix.insert(prefix.end(), data.begin(), data.end());
    return prefix;
}

// The decrypted and parsed encrypted part; false when it is no dictionary.
bool DecryptPart(const ByteVector& epart, const ByteVector& key, BencEntity* out) {
    if (epart.size() <= kIvPrefixSize) return false;
    ByteVector iv = IvOfPrefix(epart.data());
    ByteVector data(epart.begin() + kIvPrefixSize, epart.end());
    // What follows the prefix must be whole blocks: a part of 24 bytes leaves 16 and passes, one
    // of 30 leaves 22 and fails.
    if (data.empty() || data.size() % kAesBlockSize != 0) return false;
    if (!AesCbcDecrypt(data, key, iv) || !AesPkcs7Unpad(data) || data.empty()) return false;
    return BencEntity::ParseBytes(data, out) != nullptr && out->IsDict();
}

// A missing secret becomes an empty key, which the encrypting helpers answer with an empty result.
ByteVector EncryptionKeyOf(const SyncSecret* secret) {
    return secret ? secret->GetEncryptionKey() : ByteVector();
}

// Names an entry in a log line by its quoted path.
class EntryLogText : public StringSerializable {
public:
    explicit EntryLogText(const SyncFileEntry& entry) : entry_(entry) {}
    std::string ToTString() const override {
        return std::string("\"").append(entry_.GetPath()).append("\"");
    }

private:
    const SyncFileEntry& entry_;
};

bool IsContentType(int32_t type) {
    return type == kEntryFile || type == kEntryEmptyFile || type == kEntryStream;
}

// The content hash as peers see it: 20 zero bytes stand for no hash.
std::string_view HashBytes(const FileHash& hash) {
    static const char kNoHash[FileHash::kSha1Size] = {};
    // The result is a view: of the static array, or of the hash's own bytes. In the second case it
    // is valid only while that hash lives unchanged.
    if (hash.IsEmpty()) return std::string_view(kNoHash, sizeof kNoHash);
    return std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size());
}

// Returning false lets a reader log and leave in one statement. The message goes through "%s", so
// a percent sign in it is not taken as a format.
bool Rejected(const char* message) {
    LogMessage(LOG_FS, "%s", message);
    return false;
}

}  // namespace

// ---- writing -----------------------------------------------------------------------------

std::string SyncFileEntry::EncryptName(const std::string& name, const SyncSecret& secret,
                                       ByteVector& iv) {
    return EncryptNameWithKey(name, secret.GetEncryptionKey(), iv);
}

PathVector SyncFileEntry::GetEncryptedPathVector(const SyncSecret& secret) const {
    std::vector<std::string_view> names;
    GetPathNames(&names);
    const ByteVector key = secret.GetEncryptionKey();
    // It starts empty so that the first component carries the prefix; the loop must keep the order
    // of the names.
    ByteVector iv;
    std::vector<std::string> encrypted;
    encrypted.reserve(names.size());
    for (std::string_view name : names) encrypted.push_back(EncryptNameWithKey(name, key, iv));
    // The separator comes from the tree when the entry is in one, else from its own path, with '/'
    // as the last resort.
    const char separator = node_    ? node_->GetTreeSeparator()
                           : extra_ ? extra_->own_path.GetSeparator()
                                    : '/';
    return PathVector(encrypted, separator);
}

void SyncFileEntry::ToPeerDict(BencodedDict& dict, bool encrypt, const FolderKey& key) const {
    // Only the three keys written here are removed from a reused dictionary; others that the
    // caller put there survive.
    if (dict.GetCount() != 0)
        for (const char* name : {kMain, kSig, kHave}) dict.Erase(name);
    BencodedDict* main = dict.AddDict(kMain)->AsDict();
    SerializeMainWithKey(*main, encrypt, key);
    if (IsSigned()) dict.SetString(kSig, GetSig(), kSigSize);
    // A zero count is left out, and the reader takes a missing "have" as 0.
    if (havePieces_ != 0) dict.SetInt64(kHave, havePieces_);
}

void SyncFileEntry::SerializeMainWithKey(BencodedDict& main, bool encrypt,
                                         const FolderKey& key) const {
    if (!encrypt) {
        SerializeMain(main, false, nullptr);
        return;
    }
    // The local shared pointer keeps the secret alive while SerializeMain() uses the raw one.
    std::shared_ptr<SyncSecret> secret = key.GetSecret();
    SerializeMain(main, true, secret.get());
}

void SyncFileEntry::SerializeMain(BencodedDict& main, bool encrypt,
                                  const SyncSecret* secret) const {
    // Only the encrypted form has a hidden part; the plain one spares its allocation.
    BencEntity secretPart;
    if (encrypt) secretPart.MakeDict();
    if (extra_ && !extra_->peer_extra_keys.empty()) {
        BencEntity kept;
        // The assignment replaces the whole dictionary, so it must come before the first field is
        // written. In the encrypted form the kept keys go back into the hidden part, where the
        // reader collected them.
        if (BencEntity::ParseBytes(extra_->peer_extra_keys, &kept) && kept.IsDict())
            static_cast<BencEntity&>(encrypt ? secretPart : main) = std::move(kept);
    }
    const ByteVector key = encrypt ? EncryptionKeyOf(secret) : ByteVector();

    // Kept keys are what the dictionaries start with; known keys replace them.
    const bool replace = main.GetCount() != 0 || (encrypt && secretPart.AsDict()->GetCount() != 0);
    DictWriter out(main, replace);
    std::vector<std::string_view> names;
    names.reserve(kPathDepthGuess);
    GetPathNames(&names);
    BencodedList* path = out.List("path");
    path->ListPtr()->reserve(names.size());
    ByteVector iv;
    for (std::string_view name : names) {
        if (!encrypt) {
            path->AppendString(name.data(), name.size());
            continue;
        }
        const std::string encrypted = EncryptNameWithKey(name, key, iv);
        path->AppendString(encrypted.data(), encrypted.size());
    }
    WriteMainFields(main, encrypt ? secretPart.AsDict() : nullptr, replace);
    if (!encrypt) return;
    // The hidden part is encrypted last because the IV is derived from its finished bytes. A field
    // added to it afterwards would be lost.
    const ByteVector epart = EncryptPart(secretPart.SerializeToString(), time_, key);
    // When no key was available the part is empty and "epart" is left out altogether.
    if (!epart.empty()) out.Bytes("epart", epart);
}

// The fields after "path": all of them into `main` for the plain form; for
// the encrypted form the clear ones into `main` and the rest into `secret_part`.
void SyncFileEntry::WriteMainFields(BencodedDict& main, BencodedDict* secret_part,
                                    bool replace) const {
    DictWriter out(main, replace);
    const int32_t type = GetType();
    const bool content = IsContentType(type);
    // "hash" and "npieces" go only with a non-zero size. The reader rejects an entry where just
    // one of size and piece count is zero.
    const bool hasSize = content && size_ != 0;
    out.Int("state", bits_.state);
    out.Int("time", time_);
    if (otime_ != 0) out.Int("otime", otime_);
    if (HasUser()) out.Bytes("user", GetUser(), kUserSize);
    if (hasSize) {
        const std::string_view hash = HashBytes(fileHash_);
        out.Bytes("hash", hash.data(), hash.size());
        out.Int("npieces", totalPieces_);
    }

    if (secret_part) {
        // What a storage-only device may see in clear.
        if (otime_ != 0 && owner_.IsSet()) out.Bytes("owner", owner_.bytes, kOwnerSize);
        // In clear, a symlink or an empty file passes as a plain file; the true type is in the
        // hidden part, which a reader with the key prefers.
        out.Int("type", type == kEntryFolder   ? kEntryFolder
                        : type == kEntryStream ? kEntryStream
                                               : kEntryFile);
        if (type != kEntryStream) out.Int("perm", kEncryptedFormPerm);
        // A link shows size 0, in line with its clear type of file. A folder gets no size at all.
        if (content || type == kEntrySymlink) out.Int("size", type == kEntrySymlink ? 0 : size_);

        DictWriter hidden(*secret_part, replace);
        // Empty files have no type of their own on the wire: they go out as files, and the reader
        // turns a file of size 0 back into one.
        hidden.Int("type", type == kEntryEmptyFile ? kEntryFile : type);
        if (type == kEntryFile || type == kEntryEmptyFile) hidden.Int("mtime", mtime_);
        // -1 means that no creation time is known. It is left out, and the reader's default gives
        // -1 again.
        if (ctime_ != -1 && type != kEntryStream) hidden.Int("ctime", ctime_);
        if (bits_.ownerWriteTimes != 0) hidden.Int("write_times", bits_.ownerWriteTimes);
        if (type == kEntrySymlink) hidden.Bytes("link", GetLinkContent());
        if (type != kEntrySymlink) hidden.Int("perm", perm_);
        // The owner is hidden while "otime" is zero and in clear otherwise. The reader looks in
        // the clear part first and then in the hidden one, so it finds either.
        if (otime_ == 0) hidden.Bytes("owner", owner_.bytes, kOwnerSize);
        if (extra_ && !extra_->acls.empty()) {
            BencodedList* acls = hidden.List("acl");
            for (const auto& [kind, acl] : extra_->acls) acl->Serialize(*acls->AppendDict());
        }
        if (!GetETag().empty()) hidden.Bytes("etag", GetETag());
        return;
    }

    // With a stored part the reader set mtime and ctime from the clear "time". They are not the
    // peer's values, so they are left out here; writing them would add keys that the received
    // "main" did not have.
    const bool storedEPart = HasStoredEPart();
    if (owner_.IsSet()) out.Bytes("owner", owner_.bytes, kOwnerSize);
    out.Int("type", type == kEntryEmptyFile ? kEntryFile : type);
    if ((type == kEntryFile || type == kEntryEmptyFile) && !storedEPart) out.Int("mtime", mtime_);
    // The plain form writes the size even when it is 0, while "hash" and "npieces" are then
    // absent.
    if (content) out.Int("size", size_);
    if (ctime_ != -1 && type != kEntryStream && !storedEPart) out.Int("ctime", ctime_);
    if (bits_.ownerWriteTimes != 0) out.Int("write_times", bits_.ownerWriteTimes);
    if (type == kEntrySymlink) out.Bytes("link", GetLinkContent());
    // The reader takes a stream's permission bits only from a decrypted part, so the plain form
    // does not write them.
    if (type != kEntrySymlink && type != kEntryStream) out.Int("perm", perm_);
    if (extra_ && !extra_->acls.empty()) {
        BencodedList* acls = out.List("acl");
        for (const auto& [kind, acl] : extra_->acls) acl->Serialize(*acls->AppendDict());
    }
    if (storedEPart) out.Bytes("epart", extra_->epart);
    if (!GetETag().empty()) out.Bytes("etag", GetETag());
}

// ---- the plain "main" for the entry hash ---------------------------------------------------

namespace {

// Bencoding straight into memory the caller sized for the worst case, for the
// fixed set of keys the plain form writes; the caller gives the keys in
// ascending byte order. Every node of a tree hashes its entry, so this runs
// a million times for a large folder: no capacity check per piece.
class PlainBencoder {
public:
    // Bytes a key, a number or a length prefix can take at most.
    static constexpr size_t kMaxKey = 16;
    // The longest 64-bit number, -9223372036854775808, has 20 characters; with the enclosing 'i'
    // and 'e' that makes 22.
    static constexpr size_t kMaxInt = 22;

    explicit PlainBencoder(char* at) : at_(at) {}
    char* At() const { return at_; }
    // A key given with its length prefix ("5:ctime").
    template <size_t N>
    void Key(const char (&prefixed)[N]) {
        // N counts the literal's terminator, which must not reach the output.
        memcpy(at_, prefixed, N - 1);
        at_ += N - 1;
    }
    template <size_t N>
    void Int(const char (&key)[N], int64_t value) {
        Key(key);
        *at_++ = 'i';
        // to_chars writes no terminator and returns the position after the last digit, where the
        // next byte goes.
        at_ = std::to_chars(at_, at_ + kMaxInt, value).ptr;
        *at_++ = 'e';
    }
    template <size_t N>
    void Bytes(const char (&key)[N], const void* bytes, size_t length) {
        Key(key);
        Bytes(bytes, length);
    }
    void Bytes(const void* bytes, size_t length) {
        // The length comes in decimal before a colon: "abc" is written as 3:abc.
        at_ = std::to_chars(at_, at_ + kMaxInt, length).ptr;
        *at_++ = ':';
        // memcpy must not be given a null pointer even for zero bytes, and an empty value may come
        // with one.
        if (length) memcpy(at_, bytes, length);
        at_ += length;
    }
    void Raw(char c) { *at_++ = c; }

private:
    char* at_;
};

}  // namespace

// False means that nothing was appended and the caller has to use the general writer; both such
// returns come before the buffer is touched. The condition on each key repeats the plain branch of
// WriteMainFields(). If the two drift apart, an entry's bytes would depend on which writer handled
// it.
bool SyncFileEntry::AppendPlainMain(std::string& out) const {
    // Kept keys of other versions and ACLs go through the general writer.
    if (extra_ && (!extra_->peer_extra_keys.empty() || !extra_->acls.empty())) return false;
    const int32_t type = GetType();
    const bool content = IsContentType(type);
    const bool hasSize = content && size_ != 0;
    const bool storedEPart = HasStoredEPart();
    const std::string& etag = GetETag();
    const std::string* link = type == kEntrySymlink ? &GetLinkContent() : nullptr;

    // The path, root side first: the node chain collected backwards.
    const SyncNode* chain[kShallowDepth];
    size_t lengths[kShallowDepth];
    size_t depth = 0;
    size_t pathBytes = 0;
    if (node_) {
        depth = GetNodeChain(chain);
        // A depth of 0 means there is no chain to work with, so the general writer takes over.
        if (depth == 0) return false;
        for (size_t i = 0; i < depth; ++i) {
            // The lengths are kept so that the bound here and the copy below use the same value
            // and strlen runs once per name.
            lengths[i] = strlen(chain[i]->GetName());
            pathBytes += lengths[i] + PlainBencoder::kMaxInt;
        }
    } else if (extra_) {
        for (const std::string& name : extra_->own_path)
            pathBytes += name.size() + PlainBencoder::kMaxInt;
    }

    // Fourteen keys at most, each with a number or a value of known length.
    size_t bound = 16 * (PlainBencoder::kMaxKey + 2 * PlainBencoder::kMaxInt) + kOwnerSize +
                   kUserSize + FileHash::kSha256Size + etag.size() + pathBytes;
    // The fixed share is 16 * (16 + 2 * 22) = 960 bytes. Values of open length have to be added
    // one by one, as here; a new one left out could make the encoder write past the end.
    if (storedEPart) bound += extra_->epart.size();
    if (link) bound += link->size();
    const size_t start = out.size();
    // The encoder keeps a raw pointer into this string, so nothing may resize it between here and
    // the final cut.
    out.resize(start + bound);
    PlainBencoder b(out.data() + start);
    b.Raw('d');
    // From here on, the order of the statements is the order of the keys in the output. A new key
    // has to be placed by byte order, not by topic.
    if (ctime_ != -1 && type != kEntryStream && !storedEPart) b.Int("5:ctime", ctime_);
    if (storedEPart) b.Bytes("5:epart", extra_->epart.data(), extra_->epart.size());
    if (!etag.empty()) b.Bytes("4:etag", etag.data(), etag.size());
    if (hasSize) {
        const std::string_view hash = HashBytes(fileHash_);
        b.Bytes("4:hash", hash.data(), hash.size());
    }
    if (link) b.Bytes("4:link", link->data(), link->size());
    if ((type == kEntryFile || type == kEntryEmptyFile) && !storedEPart) b.Int("5:mtime", mtime_);
    if (hasSize) b.Int("7:npieces", totalPieces_);
    if (otime_ != 0) b.Int("5:otime", otime_);
    if (owner_.IsSet()) b.Bytes("5:owner", owner_.bytes, kOwnerSize);
    // The path is a list of strings between 'l' and 'e': a/bc comes out as 4:pathl1:a2:bce.
    b.Key("4:path");
    b.Raw('l');
    if (node_) {
        // The chain starts at the entry and climbs, so it is walked from its end to write the root
        // side first.
        while (depth) {
            --depth;
            b.Bytes(chain[depth]->GetName(), lengths[depth]);
        }
    } else if (extra_) {
        for (const std::string& name : extra_->own_path) b.Bytes(name.data(), name.size());
    }
    b.Raw('e');
    if (type != kEntrySymlink && type != kEntryStream) b.Int("4:perm", perm_);
    if (content) b.Int("4:size", size_);
    b.Int("5:state", bits_.state);
    b.Int("4:time", time_);
    b.Int("4:type", type == kEntryEmptyFile ? kEntryFile : type);
    if (HasUser()) b.Bytes("4:user", GetUser(), kUserSize);
    if (bits_.ownerWriteTimes != 0) b.Int("11:write_times", bits_.ownerWriteTimes);
    b.Raw('e');
    // Cuts off the unused part of the worst-case space. Text that was in the string before the
    // call stays in front.
    out.resize(static_cast<size_t>(b.At() - out.data()));
    return true;
}

// ---- reading -----------------------------------------------------------------------------

bool DecryptEntryName(const std::string& text, const ByteVector& key, ByteVector& iv,
                      std::string* name) {
    return DecryptNameWithKey(text, key, iv, name);
}

bool DecryptEntryPart(const ByteVector& epart, const ByteVector& key, BencEntity* out) {
    return DecryptPart(epart, key, out);
}

// A failed parse can leave fields half replaced, so the state is what tells the caller whether the
// entry may be used. Without a settings argument the process-wide settings give the allowed time
// difference.
void SyncFileEntry::ParsePeerDict(const FolderKey& key, const BencodedDict& dict, int32_t acl_mode,
                                  char separator, const GeneralSettings* general) {
    bits_.state = kStateInvalid;
    const GeneralSettings& read = general != nullptr ? *general : *ProcessGeneralSettings();
    if (!ParseFields(key, dict, acl_mode, separator, read)) bits_.state = kStateInvalid;
}

bool SyncFileEntry::ParseFields(const FolderKey& key, const BencodedDict& dict, int32_t acl_mode,
                                char separator, const GeneralSettings& general) {
    const BencodedDict* main = dict.GetDict(kMain);
    if (!main) return Rejected("SyncFileEntry: got dictionary without main part");
    const KnownValues clear(main);
    const BencodedList* pathList = clear[kKeyPath] ? clear[kKeyPath]->AsList() : nullptr;
    if (!pathList) return Rejected("SyncFileEntry: got dictionary without path list");
    // Keys read so far, of the clear part and of the decrypted part.
    uint32_t clearUsed = Bit(kKeyPath);
    uint32_t hiddenUsed = 0;

    ExtraInfo& extra = GetOrCreateExtra();
    // A reused entry must not carry an encrypted part or kept keys over from an earlier parse, as
    // both would be written out again.
    extra.epart.clear();
    extra.peer_extra_keys.clear();
    ByteVector encryptedPart;
    bool decrypt = false;
    if (const BencEntity* epart = clear[kKeyEPart]) {
        size_t length = 0;
        const char* bytes = epart->GetStringBytes(&length);
        if (!bytes || length <= kIvPrefixSize)
            return Rejected("SyncFileEntry: got dictionary with bad encrypted part");
        // With a key that can encrypt, the part is opened below; otherwise its bytes are stored
        // untouched for passing on. A "main" without "epart" is read as plain whatever the key is.
        decrypt = key.CanEncrypt();
        (decrypt ? encryptedPart : extra.epart).assign(bytes, bytes + length);
        clearUsed |= Bit(kKeyEPart);
    }
    ByteVector cryptKey;
    if (decrypt) {
        std::shared_ptr<SyncSecret> secret = key.GetSecret();
        cryptKey = EncryptionKeyOf(secret.get());
    }

    // The path: every component a valid, non-empty name.
    extra.own_path = PathVector(std::vector<std::string>(), separator ? separator : '/');
    extra.disk_path = PathVector();
    // The first component sets this IV and the later ones rely on it, so the components must be
    // decrypted in list order.
    ByteVector iv;
    const size_t count = pathList->GetCount();
    extra.own_path.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        std::string name = pathList->GetTextAt(i);
        if (decrypt) {
            std::string text = std::move(name);
            // The string was just moved from, so after a failure its content is unspecified.
            // Clearing it makes the check below reject the entry.
            if (!DecryptNameWithKey(text, cryptKey, iv, &name)) name.clear();
        }
        if (name.empty() || !IsValidFileName(name)) {
            LogMessage(LOG_FS, "SyncFileEntry: Got file with bad path component: %s", name.c_str());
            return false;
        }
        extra.own_path.push_back(std::move(name));
    }
    // Where '\' separates components, a last name containing it cannot be used on disk as it is:
    // "a\b" gets the disk name "a_b". The path itself keeps the original, so hashes still agree
    // with other devices.
    if (separator == '\\' && !extra.own_path.empty()) {
        std::string last = extra.own_path.back();
        bool changed = false;
        for (char& c : last)
            if (c == '\\') c = '_', changed = true;
        if (changed) SetNameOnDisk(last);
    }

    const int64_t time = clear[kKeyTime] ? clear[kKeyTime]->GetInt64(-1) : -1;
    clearUsed |= Bit(kKeyTime);
    time_ = time;

    BencEntity hiddenPart;
    // A part that cannot be opened fails the whole entry; there is no falling back to the clear
    // fields.
    if (decrypt && !DecryptPart(encryptedPart, cryptKey, &hiddenPart))
        return Rejected("SyncFileEntry: failed to decrypt encrypted entry");
    // Without decryption this holds no values, so lookups in it are harmless and give null.
    const KnownValues hidden(decrypt ? hiddenPart.AsDict() : nullptr);
    // The fields that tell about the content come from the decrypted part
    // when there is one; every key read is used up in both parts.
    const KnownValues& source = decrypt ? hidden : clear;
    // A key read from one part counts as read in the other too. A duplicate in the hidden part is
    // then not mistaken for an unknown field and kept.
    auto use = [&](KnownKey k) {
        clearUsed |= Bit(k);
        hiddenUsed |= Bit(k);
    };
    auto sourceInt = [&](KnownKey k, int64_t def) {
        use(k);
        return source[k] ? source[k]->GetInt64(def) : def;
    };
    auto clearInt = [&](KnownKey k, int64_t def) {
        use(k);
        return clear[k] ? clear[k]->GetInt64(def) : def;
    };

    int64_t type = sourceInt(kKeyType, 0);
    if (type < 0 || type > kEntryStream) {
        LogMessage(LOG_FS, "SyncFileEntry: got dictionary with bad type %Ld", type);
        return false;
    }
    otime_ = clearInt(kKeyOTime, 0);
    const BencEntity* owner = clear[kKeyOwner] ? clear[kKeyOwner] : hidden[kKeyOwner];
    use(kKeyOwner);
    if (otime_ != 0 && !owner) return Rejected("SyncFileEntry: got dictionary without file owner");
    owner_ = PeerID();
    if (owner) {
        size_t length = 0;
        const char* bytes = owner->GetStringBytes(&length);
        // Longer values are accepted and only their first kOwnerSize bytes used; shorter ones are
        // refused because the copy would read past their end.
        if (!bytes || length < kOwnerSize)
            return Rejected("SyncFileEntry: got dictionary with bad file owner");
        PeerID::FromBytes(reinterpret_cast<const uint8_t*>(bytes), kOwnerSize, &owner_);
    }

    const bool storedEPart = !extra.epart.empty();
    int64_t mtime = -1;
    ctime_ = -1;
    if (storedEPart) {
        // The real times are inside the part this device cannot read, so the clear time stands in
        // for both.
        mtime = ctime_ = time;
    } else if (type == kEntryFile || type == kEntryEmptyFile) {
        mtime = sourceInt(kKeyMTime, -1);
    } else if (type != kEntryStream) {
        // The writers send no mtime for folders and links, so the current time is used. A stream
        // keeps -1, which the check below allows for that type alone.
        mtime = GetCachedWallSeconds();
    }
    // A version stamped further ahead than a peer's clock may be would
    // outrank every change made after it, and its time+1 successors would
    // run into the largest time: it waits until this device's clock is near.
    if (time == -1 || !IsAcceptablePeerTime(time, general.sync_max_time_diff.load()) ||
        (type != kEntryStream && mtime == -1)) {
        LogMessage(LOG_FS, "SyncFileEntry: got dictionary with bad time %d %d",
                   static_cast<int32_t>(time), static_cast<int32_t>(mtime));
        return false;
    }
    mtime_ = mtime;
    if (type != kEntryStream && !storedEPart) ctime_ = sourceInt(kKeyCTime, -1);

    // Clears a user left by an earlier parse, as the key is optional and may be missing this time.
    if (cold_) memset(cold_->user, 0, kUserSize);
    if (const BencEntity* user = clear[kKeyUser]) {
        size_t length = 0;
        const char* bytes = user->GetStringBytes(&length);
        if (!bytes || length < kUserSize)
            return Rejected("SyncFileEntry: got dictionary with bad user");
        memcpy(Cold().user, bytes, kUserSize);
    }
    use(kKeyUser);
    if (const BencEntity* etag = source[kKeyETag]) {
        size_t length = 0;
        const char* bytes = etag->GetStringBytes(&length);
        // Only a non-empty string counts as read. Anything else stays unmarked and is kept with
        // the unread keys.
        if (bytes && length != 0) {
            extra.etag.assign(bytes, length);
            use(kKeyETag);
        }
    }
    // The field holds two bits, so higher ones are dropped: 6 becomes 2.
    bits_.ownerWriteTimes = static_cast<uint32_t>(sourceInt(kKeyWriteTimes, 0)) & 3;
    // The state waits in a local variable until everything has passed; storing it now would make a
    // half-read entry look valid.
    const uint32_t state = static_cast<uint32_t>(clearInt(kKeyState, 0)) & 15;

    size_ = 0;
    totalPieces_ = 0;
    if (type == kEntryFile || type == kEntryStream) {
        // Size, piece count and hash come from the clear part even when a decrypted one exists,
        // since that is where the writer puts them.
        size_ = clearInt(kKeySize, 0);
        totalPieces_ = static_cast<uint32_t>(clearInt(kKeyNPieces, 0));
        // A stream's permission bits travel only inside the encrypted part.
        if (type == kEntryFile || decrypt) perm_ = static_cast<int32_t>(sourceInt(kKeyPerm, 0));
        // Content needs a hash of an accepted length; a missing one arrives as length 0. For size
        // 0 the hash is not read at all.
        if (size_ != 0) {
            size_t length = 0;
            const char* bytes =
                clear[kKeyHash] ? clear[kKeyHash]->GetStringBytes(&length) : nullptr;
            use(kKeyHash);
            if (!fileHash_.AssignChecked(reinterpret_cast<const uint8_t*>(bytes),
                                         bytes ? length : 0))
                return Rejected("SyncFileEntry: got dictionary with bad hash value");
        } else if (type == kEntryFile) {
            // Undoes the writer's mapping of empty files to files. A stream of size 0 stays a
            // stream.
            type = kEntryEmptyFile;
        }
    } else if (type == kEntryFolder) {
        perm_ = static_cast<int32_t>(sourceInt(kKeyPerm, 0));
    } else if (type == kEntrySymlink) {
        if (const BencEntity* link = source[kKeyLink]) {
            size_t length = 0;
            const char* bytes = link->GetStringBytes(&length);
            if (bytes) extra.link_content.assign(bytes, length);
        }
        use(kKeyLink);
        // These say nothing about a link, so in clear they count as read and are not kept as
        // foreign keys.
        clearUsed |= Bit(kKeyPerm) | Bit(kKeySize);
    }
    bits_.type = static_cast<uint32_t>(type);
    // Both must be zero or both non-zero: size 5 with 0 pieces fails, 0 with 0 passes. For folders
    // and links both were reset above.
    if ((size_ == 0) != (totalPieces_ == 0)) {
        LogMessage(LOG_FS, "SyncFileEntry: failed to parse size=%Lu and npieces=%d", size_,
                   static_cast<int32_t>(totalPieces_));
        return false;
    }

    if (const BencodedList* acls = source[kKeyAcl] ? source[kKeyAcl]->AsList() : nullptr) {
        use(kKeyAcl);
        for (size_t i = 0; i < acls->GetCount(); ++i) {
            const BencodedDict* element = acls->GetDictAt(i);
            std::unique_ptr<FSAclBase> acl = element ? FSAcl::Create(*element, acl_mode) : nullptr;
            // One unusable ACL rejects the entire entry, so an entry is not taken over with part
            // of its access rules missing.
            if (!acl || !acl->IsComplete()) {
                LogMessage(LOG_FS, "SyncFileEntry: failed to parse acl dict: %s",
                           BencEntity::ToJsonString(*acls->GetAt(i)).c_str());
                return false;
            }
            const int32_t kind = acl->GetType();
            // The first ACL of a kind wins; a later one of the same kind is dropped without an
            // error.
            if (extra.acls.find(kind) == extra.acls.end()) extra.acls.emplace(kind, std::move(acl));
        }
    }

    uint64_t sigLength = 0;
    const char* sig = dict.GetString(kSig, &sigLength);
    // A signature of any other length is not copied, yet it does not fail the parse.
    if (sig && sigLength == kSigSize) memcpy(sig_, sig, kSigSize);
    havePieces_ = static_cast<uint32_t>(dict.GetInt64(kHave, 0));

    // This reads the path, type, size, content hash, link target and stored part, so it must come
    // after all of them are set.
    CalcInfoHash(key);

    // Keys nobody read go back to peers unchanged; of an encrypted entry only
    // those of the decrypted part, which the signature covers through "epart".
    const BencodedDict* leftFrom = decrypt ? hiddenPart.AsDict() : main;
    const uint32_t used = decrypt ? hiddenUsed : clearUsed;
    // The masks tell cheaply whether anything is left over, which spares the second pass for
    // entries with only expected keys.
    if ((decrypt ? hidden : clear).HasKeysBeyond(used)) {
        BencodedDict kept;
        for (const auto& [name, value] : *leftFrom) {
            const int index = KnownKeyIndex(name);
            // Known names can be kept as well: "link" on a folder is never marked as read, so it
            // is passed on like a foreign key.
            if (index >= 0 && (used & Bit(static_cast<KnownKey>(index)))) continue;
            kept.InsertCopy(name.c_str(), value);
        }
        // SerializeMain() parses these bytes again and starts its dictionary with them.
        extra.peer_extra_keys = BencEntity::SerializeToByteVector(kept);
        // A newer peer's fields: worth seeing in the log.
        SOFT_ASSERT(kept.GetCount() == 0);
    }
    bits_.state = state;
    return true;
}

// ---- info hash ---------------------------------------------------------------------------

void SyncFileEntry::CalcInfoHash(const FolderKey& key) {
    std::vector<std::string_view> names;
    names.reserve(kPathDepthGuess);
    GetPathNames(&names);
    CalcInfoHash(key, names);
}

// Hashes the folder id, the names and then the content hash, or the link target and type, or the
// type alone. The names must come root side first. When the names would need encrypting and the
// key cannot do it, the method returns early and the old info hash stays in place.
void SyncFileEntry::CalcInfoHash(const FolderKey& key, const std::vector<std::string_view>& names) {
    const bool storedEPart = HasStoredEPart();
    const bool encryptedFolder = key.IsEncryptedFolder();
    if (!key.IsManaged() && encryptedFolder && !key.CanEncrypt() && !storedEPart) {
        EntryLogText entry(*this);
        LogMessage(LOG_FS, "Won't try to calc info hash for entry %O: secret can't encrypt",
                   &entry);
        return;
    }
    // With a stored part the names are already the encrypted text that was received, and
    // encrypting them again would change the hash. Devices holding plain names encrypt them here
    // to arrive at the same text.
    const bool encryptNames = encryptedFolder && !storedEPart;
    ByteVector cryptKey;
    if (encryptNames) {
        std::shared_ptr<SyncSecret> secret = key.GetSecret();
        cryptKey = EncryptionKeyOf(secret.get());
    }
    // The digest's input gathered first: one update instead of one per part,
    // into a buffer kept per thread (a folder's load hashes every entry).
    thread_local std::string input;
    // clear() keeps the capacity, so later entries on the same thread reuse the memory. Without it
    // the previous entry's bytes would enter this hash.
    input.clear();
    const ByteVector& id = key.GetId();
    // Starting with the folder id gives the same path in two folders different hashes.
    input.append(reinterpret_cast<const char*>(id.data()), id.size());
    ByteVector iv;
    for (size_t i = 0; i < names.size(); ++i) {
        // The zero byte stands between names, not after the last: "a", "b" is hashed as a, 0, b.
        // GetPathHash() also ends the last name with a byte, so the two inputs are not
        // interchangeable.
        if (i != 0) input.push_back('\0');
        if (!encryptNames) {
            input.append(names[i]);
            continue;
        }
        input.append(EncryptNameWithKey(names[i], cryptKey, iv));
    }
    const int32_t type = GetType();
    const char typeByte = static_cast<char>(type);
    // Content is identified by its hash without a type byte. Folders, empty files and streams of
    // size 0 have no content hash, so the type byte tells them apart under the same path.
    if ((type == kEntryFile || type == kEntryStream) && size_ != 0) {
        input.append(HashBytes(fileHash_));
    } else if (type == kEntrySymlink) {
        input.append(GetLinkContent());
        input.push_back(typeByte);
    } else {
        input.push_back(typeByte);
    }
    // The folder key chooses the digest, so info hashes are comparable only between devices whose
    // keys choose the same one.
    std::unique_ptr<BaseHash> digest = key.GetHashProvider().CreateHash4();
    digest->Update(input.data(), input.size());
    infoHash_.Assign(digest->Final());
}
