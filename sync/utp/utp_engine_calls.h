// How the first- and second-generation engines call their owner's
// callbacks: each passes its own callback indexes and context, the shape of
// the call is the same. Every callback receives one argument record
// (utp_engine.h).
//
// Threads: the engine's thread, as the callbacks themselves.
#pragma once

#include <sys/socket.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "sync/utp/utp_engine.h"
#include "sync/utp/utp_peer_address.h"

namespace utp_calls {

// The host's monotonic clock in microseconds, the engines' time callback.
uint64_t HostMicroseconds();

// A question about a socket (or none) answered by a number: clocks,
// random numbers.
template <typename Context>
uint64_t Ask(Context& context, int32_t index, UtpSocket* socket) {
    UtpCallbackArgs args;
    args.socket = socket;
    return context.Call(index, args);
}

// An event about one socket: an error code or a state.
template <typename Context>
void Report(Context& context, int32_t index, UtpSocket* socket, int32_t value) {
    UtpCallbackArgs args;
    args.socket = socket;
    args.value = value;
    context.Call(index, args);
}

// A record naming the peer; `system` holds its socket address.
inline UtpCallbackArgs PeerArgs(UtpSocket* socket, const UtpPeerAddress& peer,
                                sockaddr_storage* system) {
    UtpCallbackArgs args;
    args.socket = socket;
    args.address = reinterpret_cast<const sockaddr*>(system);
    args.address_length = peer.ToSockaddr(system);
    return args;
}

// Overhead statistics: `bytes` plus the IP and UDP headers the overhead
// callback names for the peer; direction 1 sent, 0 received.
template <typename Context>
void ReportOverhead(Context& context, int32_t overhead_index, int32_t statistics_index,
                    UtpSocket* socket, const UtpPeerAddress& peer, int32_t direction, size_t bytes,
                    uint32_t category) {
    sockaddr_storage system;
    UtpCallbackArgs question = PeerArgs(socket, peer, &system);
    UtpCallbackArgs args;
    args.socket = socket;
    args.value = direction;
    args.length = bytes + context.Call(overhead_index, question);
    args.flags = category;
    context.Call(statistics_index, args);
}

// "<socket> <peer> <receive id, six digits> <message>", at most 4095 bytes.
std::string FormatLogLine(const void* socket, const UtpPeerAddress& peer, uint32_t receive_id,
                          const char* format, va_list list) __attribute__((format(printf, 4, 0)));

// Hands a log line to the log callback.
template <typename Context>
void Log(Context& context, int32_t index, UtpSocket* socket, const std::string& line) {
    UtpCallbackArgs args;
    args.socket = socket;
    args.data = reinterpret_cast<const uint8_t*>(line.data());
    args.length = line.size();
    context.Call(index, args);
}

}  // namespace utp_calls
