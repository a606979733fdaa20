/*
 * Encodes and decodes flat records of typed, keyed chunks. On the write side a call reserves room
 * for its chunk with Grow and fills it through the returned pointer, so the output vector itself
 * is the only writer state. On the read side Init checks the header and places the cursor,
 * ParseNext measures one chunk and publishes its type and payload range, and the getters copy out
 * of that range. A getter is therefore useful only after ParseNext has returned true. A nested
 * record comes back as a plain byte chunk, whose payload can be given to a second reader.
 */
#include "sync/util/files/binary_serializer.h"

#include <cstring>
#include <limits>

#include "sync/logging/pnlog.h"

namespace {

constexpr uint8_t kMagic[BinarySerializer::kHeaderSize] = {'1', 'S', 'F', 'E', 0};

// Payload sizes of the integer chunk types 2 to 5.
constexpr size_t kIntegerSize[] = {0, 0, 1, 2, 4, 8};

// Shifting keeps the stored order independent of the host: 0x1234 with size 2 becomes 0x34, 0x12.
// Bits above `size` bytes are dropped.
void PutLittleEndian(uint8_t* at, uint64_t value, size_t size) {
    for (size_t i = 0; i < size; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t TakeLittleEndian(const uint8_t* at, size_t size) {
    uint64_t value = 0;
    // The cast must come before the shift: a promoted byte is only an int, too narrow for the
    // upper four bytes of an 8-byte value.
    for (size_t i = 0; i < size; ++i) value |= static_cast<uint64_t>(at[i]) << (8 * i);
    return value;
}

}  // namespace

BinarySerializer::BinarySerializer(ByteVector* out) : out_(out) {
    if (!HasOutput()) return;
    out_->assign(kMagic, kMagic + kHeaderSize);
}

// ---- writer ----------------------------------------------------------------------------

bool BinarySerializer::HasOutput() const {
    // A default-constructed reader has no output, so a writer call on it asserts and then does
    // nothing.
    SOFT_ASSERT(out_ != nullptr);
    return out_ != nullptr;
}

// The pointer holds only until the next growth, which may move the vector's storage; callers fill
// their chunk before growing again.
uint8_t* BinarySerializer::Grow(size_t length) {
    const size_t at = out_->size();
    out_->resize(at + length);
    return out_->data() + at;
}

void BinarySerializer::WriteBytes(uint8_t key, const void* bytes, size_t length) {
    if (!HasOutput()) return;
    SOFT_ASSERT(length <= std::numeric_limits<uint32_t>::max());
    // The length field has four bytes; a longer length would be cut, and a reader would then look
    // for the next chunk in the wrong place.
    if (length > std::numeric_limits<uint32_t>::max()) return;
    // Six bytes precede the payload: type, key and four of length. "abc" under key 7 becomes 1, 7,
    // 3, 0, 0, 0, 'a', 'b', 'c'.
    uint8_t* at = Grow(6 + length);
    at[0] = kBytes;
    at[1] = key;
    PutLittleEndian(at + 2, length, 4);
    if (length) memcpy(at + 6, bytes, length);
}

// Null text is written as an empty chunk, so a reader cannot tell it from "".
void BinarySerializer::WriteBytes(uint8_t key, const char* text) {
    WriteBytes(key, text, text ? strlen(text) : 0);
}

// Integer chunks store no length; `size` has to agree with kIntegerSize for the type, because the
// reader takes the payload size from there.
void BinarySerializer::WriteInteger(uint8_t type, uint8_t key, uint64_t value, size_t size) {
    if (!HasOutput()) return;
    uint8_t* at = Grow(2 + size);
    at[0] = type;
    at[1] = key;
    PutLittleEndian(at + 2, value, size);
}

void BinarySerializer::WriteUInt8(uint8_t key, uint8_t value) {
    WriteInteger(kUInt8, key, value, 1);
}

void BinarySerializer::WriteUInt16(uint8_t key, uint16_t value) {
    WriteInteger(kUInt16, key, value, 2);
}

void BinarySerializer::WriteUInt32(uint8_t key, uint32_t value) {
    WriteInteger(kUInt32, key, value, 4);
}

void BinarySerializer::WriteUInt64(uint8_t key, uint64_t value) {
    WriteInteger(kUInt64, key, value, 8);
}

// Nothing is added for type 1 here: its four length bytes have to be part of the caller's bytes.
void BinarySerializer::WriteRaw(uint8_t type, uint8_t key, const void* bytes, size_t length) {
    if (!HasOutput()) return;
    uint8_t* at = Grow(2 + length);
    at[0] = type;
    at[1] = key;
    if (length) memcpy(at + 2, bytes, length);
}

size_t BinarySerializer::BeginRecord(uint8_t key) {
    if (!HasOutput()) return 0;
    uint8_t* at = Grow(6 + kHeaderSize);
    at[0] = kBytes;
    at[1] = key;
    memcpy(at + 6, kMagic, kHeaderSize);
    // An offset, unlike a pointer, survives later growth. In a fresh writer the output grows from
    // 5 to 16 bytes and the result is 11, where the nested header starts; the length field at 7 to
    // 10 waits for EndRecord.
    return out_->size() - kHeaderSize;
}

void BinarySerializer::EndRecord(size_t begin) {
    // BeginRecord gives 0 when there is no output, and no real offset is below 6, so the
    // subtraction of 4 further down stays inside the vector.
    if (!HasOutput() || begin < 6 || begin > out_->size()) return;
    // The record runs to the current end of the output, so it must be ended before a sibling chunk
    // is written, and inner records before outer ones.
    const size_t length = out_->size() - begin;
    SOFT_ASSERT(length <= std::numeric_limits<uint32_t>::max());
    PutLittleEndian(out_->data() + begin - 4, length, 4);
}

// ---- reader ----------------------------------------------------------------------------

bool BinarySerializer::Init(const void* data, size_t length) {
    // Resetting first lets one reader be reused. After a failed Init both pointers are null and
    // equal, so ParseNext reports a plain end, not damage.
    pos_ = end_ = value_ = nullptr;
    length_ = 0;
    type_ = key_ = 0;
    damaged_ = false;
    // A header without a chunk is refused too, hence the one extra byte.
    if (data == nullptr || length < kHeaderSize + 1) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (memcmp(bytes, kMagic, kHeaderSize) != 0) return false;
    pos_ = bytes + kHeaderSize;
    end_ = bytes + length;
    return true;
}

bool BinarySerializer::ParseNext(uint8_t* key) {
    // At the end of the record this returns before the value is cleared, so the getters still see
    // the last chunk; after damage they see none.
    if (damaged_ || pos_ == end_) return false;
    value_ = nullptr;
    length_ = 0;
    if (end_ - pos_ < 2) {
        // A type byte without its key: the record was cut.
        LogMessage(LOG_FS, "BinarySerializer::%S() unable to read chunk key", "ParseNext");
        damaged_ = true;
        return false;
    }
    type_ = pos_[0];
    key_ = pos_[1];
    // The key is handed out before the payload is checked; it counts only if the call returns
    // true.
    if (key) *key = key_;
    pos_ += 2;
    size_t length;
    if (type_ == kBytes) {
        if (end_ - pos_ < 4) {
            SOFT_ASSERT(false);
            LogMessage(LOG_FS, "BinarySerializer::%S() unable to read chunk size", "ParseNext");
            damaged_ = true;
            return false;
        }
        length = static_cast<size_t>(TakeLittleEndian(pos_, 4));
        pos_ += 4;
    } else if (type_ >= kUInt8 && type_ <= kUInt64) {
        length = kIntegerSize[type_];
    } else {
        // Without a known type the chunk's length is unknown too, and so is
        // where the next chunk would begin.
        SOFT_ASSERT(false);
        LogMessage(LOG_FS, "BinarySerializer::%S() unexpected chunk type %u for key %u",
                   "ParseNext", static_cast<uint32_t>(type_), static_cast<uint32_t>(key_));
        damaged_ = true;
        return false;
    }
    // Comparing with the bytes left avoids forming a pointer beyond the input from a huge stored
    // length. With 10 bytes left, a length of 10 passes and 11 fails.
    if (static_cast<size_t>(end_ - pos_) < length) {
        SOFT_ASSERT(false);
        LogMessage(LOG_FS, "BinarySerializer::%S() unable to read int value", "ParseNext");
        damaged_ = true;
        return false;
    }
    value_ = pos_;
    length_ = length;
    // The cursor passes the payload whether or not a getter is called, so a caller can skip keys
    // it does not know.
    pos_ += length;
    return true;
}

bool BinarySerializer::GetBytes(void* destination, size_t length) const {
    SOFT_ASSERT(type_ == kBytes && value_ != nullptr);
    SOFT_ASSERT(length == length_);
    if (type_ != kBytes || value_ == nullptr || length != length_) return false;
    if (length) memcpy(destination, value_, length);
    return true;
}

ByteVector BinarySerializer::GetByteVector() const {
    ByteVector out;
    AssignTo(&out);
    return out;
}

std::string BinarySerializer::GetString() const {
    std::string out;
    GetString(&out);
    return out;
}

bool BinarySerializer::GetString(std::string* out) const {
    // An empty chunk has length 0 but a non-null value_; null means there is no current chunk.
    SOFT_ASSERT(type_ == kBytes && value_ != nullptr);
    if (type_ != kBytes || value_ == nullptr) return false;
    out->assign(reinterpret_cast<const char*>(value_), length_);
    return true;
}

bool BinarySerializer::AssignTo(ByteVector* out) const {
    SOFT_ASSERT(type_ == kBytes && value_ != nullptr);
    if (type_ != kBytes || value_ == nullptr) return false;
    out->assign(value_, value_ + length_);
    return true;
}

bool BinarySerializer::ReadInteger(uint8_t type, uint64_t* out) const {
    // The type must match exactly, with no widening: a value written by WriteUInt8 cannot be read
    // by GetUInt32.
    SOFT_ASSERT(type_ == type && value_ != nullptr);
    if (type_ != type || value_ == nullptr) return false;
    *out = TakeLittleEndian(value_, kIntegerSize[type]);
    return true;
}

bool BinarySerializer::GetUInt8(uint8_t* out) const {
    uint64_t value;
    if (!ReadInteger(kUInt8, &value)) return false;
    *out = static_cast<uint8_t>(value);
    return true;
}

bool BinarySerializer::GetUInt16(uint16_t* out) const {
    uint64_t value;
    if (!ReadInteger(kUInt16, &value)) return false;
    *out = static_cast<uint16_t>(value);
    return true;
}

bool BinarySerializer::GetUInt32(uint32_t* out) const {
    uint64_t value;
    if (!ReadInteger(kUInt32, &value)) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

bool BinarySerializer::GetUInt64(uint64_t* out) const {
    return ReadInteger(kUInt64, out);
}

// The initial 0 is what a mismatch returns, so a caller that must tell it from a stored 0 needs
// the bool form.
uint8_t BinarySerializer::GetUInt8() const {
    uint8_t value = 0;
    GetUInt8(&value);
    return value;
}

uint16_t BinarySerializer::GetUInt16() const {
    uint16_t value = 0;
    GetUInt16(&value);
    return value;
}

uint32_t BinarySerializer::GetUInt32() const {
    uint32_t value = 0;
    GetUInt32(&value);
    return value;
}

uint64_t BinarySerializer::GetUInt64() const {
    uint64_t value = 0;
    GetUInt64(&value);
    return value;
}
