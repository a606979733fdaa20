// Recognising and decoding the peer packets that arrive as UDP datagrams. A
// packet starts with a five-byte magic ("PSYNC" or "VANSN"), one byte the
// receiver ignores, then one bencoded dictionary. Encoding and the stream
// framing arrive with peer discovery.
//
// Threads: every function is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sync/util/net/sock_addr.h"

class BencEntity;

// Where a received peer packet came from.
struct PacketSource {
    SockAddr from;
    SockAddr local;
    int32_t reserved = 0;
    // Which of the two peer-packet magics the packet starts with: 1 or 2.
    int32_t kind = 0;
};

class SyncPacket {
public:
    static constexpr size_t kMagicSize = 5;
    static constexpr size_t kHeaderSize = 6;

    // 1 when the data starts with either magic, 0 when it does not, 2 while
    // fewer than five bytes are there to tell.
    static int Detect(const uint8_t* data, size_t length);
    // 1 for "PSYNC", 2 for "VANSN", 0 for anything else or too short.
    static int GetType(const uint8_t* data, size_t length);
    // Parses the value after the header into `out`; true when it is a
    // dictionary. Bytes after the value are ignored.
    static bool ParseBody(const uint8_t* data, size_t length, BencEntity& out);
};
