// The chunk codec of the compact records the folder database keeps: a header
// of the characters "1SFE" and a zero byte, then chunks to the end of the
// record, each a type byte, a key byte and a payload (all integers
// little-endian):
//   type 1  a 32-bit length, then that many bytes
//   type 2  1-byte unsigned integer    type 3  2-byte unsigned integer
//   type 4  4-byte unsigned integer    type 5  8-byte integer
// There is no count and no end marker; the record ends where its bytes end.
//
// The writer appends straight to the caller's vector. The reader works in
// place: the getters point into the input until a value is copied out, so the
// input must outlive the reader. A reader never looks past the end it was
// given; a chunk that does not fit, or whose type is not one of the five,
// stops it for good (IsDamaged), so that the record's owner can reject what
// it read so far.
//
// Threads: one object, one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sync/util/byte_vector.h"

class BinarySerializer {
public:
    enum ChunkType : uint8_t {
        kBytes = 1,
        kUInt8 = 2,
        kUInt16 = 3,
        kUInt32 = 4,
        kUInt64 = 5,
    };
    static constexpr size_t kHeaderSize = 5;

    // A reader; Init gives it its input.
    BinarySerializer() = default;
    // A writer on `out` (not owned), which it resizes to the header and fills.
    explicit BinarySerializer(ByteVector* out);

    // ---- writer ----
    // A type-1 chunk. A length above 32 bits is a programming error: a soft
    // assertion, and nothing is written.
    void WriteBytes(uint8_t key, const void* bytes, size_t length);
    void WriteBytes(uint8_t key, const ByteVector& bytes) {
        WriteBytes(key, bytes.data(), bytes.size());
    }
    void WriteBytes(uint8_t key, const std::string& text) {
        WriteBytes(key, text.data(), text.size());
    }
    void WriteBytes(uint8_t key, const char* text);
    void WriteUInt8(uint8_t key, uint8_t value);
    void WriteUInt16(uint8_t key, uint16_t value);
    void WriteUInt32(uint8_t key, uint32_t value);
    void WriteUInt64(uint8_t key, uint64_t value);
    // The two header bytes and the payload exactly as given.
    void WriteRaw(uint8_t type, uint8_t key, const void* bytes, size_t length);

    // Starts a type-1 chunk that holds a whole record of its own (header
    // included), written through this writer's chunk calls; EndRecord fills
    // in the chunk's length once the nested record is complete.
    size_t BeginRecord(uint8_t key);
    void EndRecord(size_t begin);

    // ---- reader ----
    // False for a null pointer, fewer than 6 bytes or a wrong header.
    bool Init(const void* data, size_t length);
    // Steps to the next chunk and hands out its key. False at the end of the
    // record (nothing reported) and for a chunk that does not fit or whose
    // type is unknown (logged, soft assertion, IsDamaged from then on).
    bool ParseNext(uint8_t* key);
    // The record stopped on a chunk that is not whole or not of a known type.
    bool IsDamaged() const { return damaged_; }

    uint8_t GetChunkType() const { return type_; }
    size_t GetLength() const { return length_; }
    const uint8_t* GetValue() const { return value_; }

    // Getters of the current chunk. Each checks the chunk type it reads (and
    // GetBytes the length) with a soft assertion; a mismatch copies nothing
    // and reads no byte: the out forms answer false and leave the target
    // alone, the value forms give 0 or empty.
    bool GetBytes(void* destination, size_t length) const;
    ByteVector GetByteVector() const;
    std::string GetString() const;
    bool GetString(std::string* out) const;
    bool AssignTo(ByteVector* out) const;
    uint8_t GetUInt8() const;
    uint16_t GetUInt16() const;
    uint32_t GetUInt32() const;
    uint64_t GetUInt64() const;
    bool GetUInt8(uint8_t* out) const;
    bool GetUInt16(uint16_t* out) const;
    bool GetUInt32(uint32_t* out) const;
    bool GetUInt64(uint64_t* out) const;

private:
    bool HasOutput() const;
    // Appends `length` bytes at the end of the output; the place to fill.
    uint8_t* Grow(size_t length);
    void WriteInteger(uint8_t type, uint8_t key, uint64_t value, size_t size);
    bool ReadInteger(uint8_t type, uint64_t* out) const;

    ByteVector* out_ = nullptr;

    const uint8_t* pos_ = nullptr;
    const uint8_t* end_ = nullptr;
    const uint8_t* value_ = nullptr;
    size_t length_ = 0;
    uint8_t type_ = 0;
    uint8_t key_ = 0;
    bool damaged_ = false;
};
