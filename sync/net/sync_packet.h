// The peer packet: a UDP datagram (or the first bytes of a stream) that
// starts with a five-byte magic ("PSYNC" for type 1, "VANSN" for type 2),
// one byte the receiver ignores (written as zero), then one bencoded
// dictionary. The packet carries no length of its own: it ends where the
// datagram ends. The type is the sender's protocol generation; this device
// sends type 2.
//
// Threads: every function is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sync/util/net/sock_addr.h"

class BencEntity;
class BencodedDict;
class ByteVector;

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

    // Appends the magic of type 1 or 2 and one zero byte; any other type is
    // a programming error and ends the program.
    static void WriteHeader(int type, ByteVector& out);
    // The header of the type followed by the bencoded dictionary.
    static ByteVector Encode(const BencodedDict& body, int type);
    // The type-2 header, made once: the encryption layer puts it in front of
    // its handshake messages.
    static const ByteVector& HeaderTemplate();

    // 1 when the data starts with either magic, 0 when it does not, 2 while
    // fewer than five bytes are there to tell.
    static int Detect(const uint8_t* data, size_t length);
    // 1 for "PSYNC", 2 for "VANSN", 0 for anything else or too short.
    static int GetType(const uint8_t* data, size_t length);
    // Parses the value after the header into `out`; true when it is a
    // dictionary. Bytes after the value are ignored.
    static bool ParseBody(const uint8_t* data, size_t length, BencEntity& out);
};
