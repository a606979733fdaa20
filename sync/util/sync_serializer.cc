/*
 * Builds bencode in one malloc'd buffer, with items appended in the order in which they must
 * appear. The typed appends format their value and end in AppendRaw, which asks Grow for room and
 * copies; AppendEntity reserves its room and writes straight into the buffer. A failure is
 * remembered in failed_ rather than returned, so calls can be chained and the outcome is checked
 * once at the end. SaveToFile and both CopyTo calls refuse a failed output. Dictionary keys and
 * their values are separate appends, so the caller must keep them paired.
 */
#include "sync/util/sync_serializer.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "sync/logging/pnlog.h"
#include "sync/util/benc_entity.h"
#include "sync/util/benc_parser.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/files/file_guard.h"
#include "sync/util/string/utf8.h"

// AppendToken measures these with strlen. Both end markers are the same byte, so the output cannot
// show which of the two the caller meant.
const SyncSerializer::Token SyncSerializer::DictBegin = {"d"};
const SyncSerializer::Token SyncSerializer::DictEnd = {"e"};
const SyncSerializer::Token SyncSerializer::ListBegin = {"l"};
const SyncSerializer::Token SyncSerializer::ListEnd = {"e"};

namespace {
// A power of two: ten doublings lead from 2^20 to exactly kMaxSize, 2^30, so the doubling in Grow
// never passes the limit or the int32_t range.
constexpr int32_t kInitialCapacity = 1 << 20;

// The saved state must read back as one dictionary.
bool IsOneDictionary(const uint8_t* data, size_t len, void*) {
    BencEntity value;
    return BencEntity::Parse(data, &value, data + len) != nullptr && value.IsDict();
}
}  // namespace

SyncSerializer::SyncSerializer()
    : buffer_(static_cast<uint8_t*>(malloc(kInitialCapacity))), capacity_(kInitialCapacity) {
    if (!buffer_) {
        SOFT_ASSERT(!"serializer buffer allocation failed");
        // With capacity 0 the doubling loop in Grow would never end; the failure code and the
        // capacity test there both stop such an object before it.
        capacity_ = 0;
        failed_ = kFailedTooLarge;
    }
}

SyncSerializer::~SyncSerializer() {
    free(buffer_);
}

// Makes room for n more bytes, or marks the output failed and returns false. Only kFailedTooLarge
// stops further writing; after another failure code items are still appended, though the result is
// not saved or copied.
bool SyncSerializer::Grow(size_t n) {
    if (failed_ == kFailedTooLarge) return false;
    // Added in 64 bits, because the sum may exceed the int32_t that length_ is kept in.
    uint64_t needed = static_cast<uint64_t>(length_) + n;
    if (needed <= static_cast<uint64_t>(capacity_)) return true;
    if (needed > static_cast<uint64_t>(kMaxSize) || capacity_ == 0) {
        // Dropping bytes would leave a broken record that could still be
        // saved: mark the whole output unusable instead.
        SOFT_ASSERT(!"serializer output too large");
        failed_ = kFailedTooLarge;
        return false;
    }
    // For example, capacity 1048576 with 3000000 bytes needed doubles to 2097152 and then to
    // 4194304. Doubling keeps the number of reallocations small during a large save.
    uint64_t capacity = static_cast<uint64_t>(capacity_);
    while (capacity < needed) capacity *= 2;
    // The result goes to a separate pointer because a failed realloc leaves the old block
    // allocated; buffer_ must keep it for the destructor to free.
    auto* grown = static_cast<uint8_t*>(realloc(buffer_, capacity));
    if (!grown) {
        SOFT_ASSERT(!"serializer buffer allocation failed");
        failed_ = kFailedTooLarge;
        return false;
    }
    buffer_ = grown;
    capacity_ = static_cast<int32_t>(capacity);
    return true;
}

SyncSerializer& SyncSerializer::AppendRaw(const void* bytes, size_t len) {
    // The test for zero length comes first, so an empty item may come with a null pointer and
    // memcpy never sees it.
    if (len == 0 || !Grow(len)) return *this;
    memcpy(buffer_ + length_, bytes, len);
    length_ += static_cast<int32_t>(len);
    return *this;
}

SyncSerializer& SyncSerializer::AppendToken(const Token& token) {
    return AppendRaw(token.text, strlen(token.text));
}

// Writes a bencode string, the decimal length, a colon and the bytes: "spam" becomes "4:spam". If
// the prefix fits but the bytes do not, the prefix stays in the buffer, and the failure mark keeps
// that half item from being saved.
SyncSerializer& SyncSerializer::AppendPrefixed(const void* bytes, size_t len) {
    // The longest 64-bit length has 20 digits, which leaves room for the colon.
    char prefix[24];
    auto res = std::to_chars(prefix, prefix + sizeof prefix - 1, len);
    *res.ptr++ = ':';
    AppendRaw(prefix, static_cast<size_t>(res.ptr - prefix));
    return AppendRaw(bytes, len);
}

SyncSerializer& SyncSerializer::AppendString(const char* text) {
    // A null text is written as "0:", so a key already appended still gets a value.
    if (!text) text = "";
    return AppendPrefixed(text, strlen(text));
}

SyncSerializer& SyncSerializer::AppendText(const std::string& text) {
    // Written all the same: dropping it would lose the record's structure.
    SOFT_ASSERT(IsValidUtf8(text.c_str()));
    return AppendString(text.c_str());
}

SyncSerializer& SyncSerializer::AppendBytes(ByteSpan bytes) {
    // The size that comes with a null pointer is ignored, and the item becomes an empty string.
    return AppendPrefixed(bytes.data, bytes.data ? bytes.size : 0);
}

SyncSerializer& SyncSerializer::AppendByteVector(const ByteVector& bytes) {
    return AppendPrefixed(bytes.data(), bytes.size());
}

SyncSerializer& SyncSerializer::AppendVector(ByteSpan bytes, int32_t failure_code) {
    if (failure_code != 0) {
        failed_ = failure_code;
        return *this;
    }
    return AppendBytes(bytes);
}

SyncSerializer& SyncSerializer::AppendSockAddr(const SockAddr& address) {
    // Room for the longest compact form, 16 address bytes and 2 port bytes.
    uint8_t compact[18];
    return AppendPrefixed(compact, address.ToCompact(compact, true));
}

SyncSerializer& SyncSerializer::AppendInt(int32_t value) {
    return AppendInt64(static_cast<int64_t>(value));
}

SyncSerializer& SyncSerializer::AppendUInt(uint32_t value) {
    // Widening an unsigned value keeps it positive: 4294967295 is written as i4294967295e, not as
    // i-1e.
    return AppendInt64(static_cast<int64_t>(value));
}

SyncSerializer& SyncSerializer::AppendInt64(int64_t value) {
    // -42 gives "i-42e". The longest value takes 20 characters with its sign, so 22 with both
    // markers.
    char text[24];
    text[0] = 'i';
    auto res = std::to_chars(text + 1, text + sizeof text - 1, value);
    *res.ptr++ = 'e';
    return AppendRaw(text, static_cast<size_t>(res.ptr - text));
}

SyncSerializer& SyncSerializer::AppendEntity(const BencEntity& entity) {
    // Written in place: no copy of the value's bytes on the way.
    const size_t size = BencodedSize(entity);
    if (size == 0 || !Grow(size)) return *this;
    WriteBencodeAt(buffer_ + length_, entity, size);
    length_ += static_cast<int32_t>(size);
    return *this;
}

bool SyncSerializer::SaveToFile(const char* path, Env& env) const {
    if (failed_ != 0) {
        // Nothing whole to write; the caller reports errno.
        errno = failed_ == kFailedTooLarge ? EFBIG : EINVAL;
        return false;
    }
    return SaveGuardedFile(path, buffer_, static_cast<size_t>(length_), IsOneDictionary, nullptr,
                           env);
}

void SyncSerializer::CopyTo(ByteVector* out) const {
    // The target keeps its previous content on failure, so callers need Failed() to tell that from
    // a copy.
    if (failed_ != 0) return;
    out->assign(buffer_, buffer_ + length_);
}

void SyncSerializer::CopyTo(std::string* out) const {
    if (failed_ != 0) return;
    out->assign(reinterpret_cast<const char*>(buffer_), static_cast<size_t>(length_));
}

void SyncSerializer::GetSha1(uint8_t digest[20]) const {
    // The buffer is null only when the constructor could not allocate; length_ is then 0, and the
    // literal merely provides a non-null pointer.
    std::unique_ptr<BaseHash> hash = CreateSha1();
    ByteVector out = hash->Update(buffer_ ? buffer_ : reinterpret_cast<const uint8_t*>(""),
                                  static_cast<uint64_t>(length_))
                         .Final();
    // Clearing first leaves zeros in the tail should the hash return fewer than 20 bytes.
    memset(digest, 0, 20);
    memcpy(digest, out.data(), std::min<size_t>(out.size(), 20));
}
