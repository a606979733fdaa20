// Streaming bencode writer: the caller writes the structure (markers, keys,
// values) item by item into one growing buffer, with no tree in between. Used
// for large state saves. The serializer neither sorts keys nor checks the
// structure. One owner thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sync/util/byte_vector.h"
#include "sync/util/files/env.h"
#include "sync/util/net/sock_addr.h"

class BencEntity;

class SyncSerializer {
public:
    struct Token {
        const char* text;
    };
    static const Token DictBegin;
    static const Token DictEnd;
    static const Token ListBegin;
    static const Token ListEnd;

    struct ByteSpan {
        const void* data;
        size_t size;
    };

    // Output is limited to 1 GiB; growing beyond it, or a failed allocation,
    // marks the output failed so it is never saved or copied.
    static constexpr int32_t kMaxSize = 1 << 30;
    static constexpr int32_t kFailedTooLarge = -1;

    SyncSerializer();
    ~SyncSerializer();
    SyncSerializer(const SyncSerializer&) = delete;
    SyncSerializer& operator=(const SyncSerializer&) = delete;

    SyncSerializer& AppendRaw(const void* bytes, size_t len);
    SyncSerializer& AppendToken(const Token& token);
    SyncSerializer& AppendString(const char* text);
    SyncSerializer& AppendText(const std::string& text);
    SyncSerializer& AppendBytes(ByteSpan bytes);
    SyncSerializer& AppendByteVector(const ByteVector& bytes);
    // Bytes of a buffer that carries its own failure code: a non-zero code
    // marks this output failed and nothing is written.
    SyncSerializer& AppendVector(ByteSpan bytes, int32_t failure_code);
    // Compact form: 4 (IPv4) or 16 address bytes, then the port big-endian.
    SyncSerializer& AppendSockAddr(const SockAddr& address);
    SyncSerializer& AppendInt(int32_t value);
    SyncSerializer& AppendUInt(uint32_t value);
    SyncSerializer& AppendInt64(int64_t value);
    SyncSerializer& AppendEntity(const BencEntity& entity);
    void SetError(int32_t value) { failed_ = value; }

    // Saves as a guarded file whose content must read back as one dictionary;
    // false (and nothing written) once the output is marked failed.
    bool SaveToFile(const char* path, Env& env = Env::Default()) const;
    void CopyTo(ByteVector* out) const;
    void CopyTo(std::string* out) const;
    // SHA-1 of the written bytes, whatever the failed state.
    void GetSha1(uint8_t digest[20]) const;

    const uint8_t* Data() const { return buffer_; }
    int32_t Length() const { return length_; }
    int32_t Capacity() const { return capacity_; }
    int32_t Failed() const { return failed_; }

private:
    bool Grow(size_t n);
    SyncSerializer& AppendPrefixed(const void* bytes, size_t len);

    uint8_t* buffer_;
    int32_t capacity_;
    int32_t length_ = 0;
    int32_t failed_ = 0;
};
