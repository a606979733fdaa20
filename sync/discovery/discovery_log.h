// What a peer's discovery learned of each of its addresses: which sources
// named the address (incoming, "lan", "tracker", "known_host") and, per
// transport and direction, the last attempt's time, error code and message.
// The management server's connectivity report and the folder's peer details
// read it; it outlives its peer in the folder's expired logs.
//
// Threads: the core message thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "sync/net/data_pipe.h"
#include "sync/util/net/sock_addr.h"

class BencodedDict;
class TunnelConnection;

class DiscoveryLog {
public:
    enum Source : uint32_t { kIncoming = 1, kLan = 2, kTracker = 4, kKnownHost = 8 };
    enum Direction : int32_t { kOut = 0, kIn = 1 };

    struct Attempt {
        int64_t time = 0;
        int32_t code = 0;
        std::string message;
    };
    struct Record {
        uint32_t sources = 0;
        std::map<std::pair<TRANSPORT, Direction>, Attempt> attempts;
    };

    void AddSource(const SockAddr& address, uint32_t bits);
    void SetResult(const SockAddr& address, TRANSPORT transport, int32_t code,
                   const std::string& message);
    void SetSuccess(const SockAddr& address, TRANSPORT transport) {
        SetResult(address, transport, 0, std::string());
    }
    // Drops the outgoing record unless it tells of a success.
    void ClearFailure(const SockAddr& address, TRANSPORT transport);
    void AddIncomingTunnel(TunnelConnection& tunnel);
    // One entry per address, under its text with port.
    void Write(BencodedDict& out, TunnelConnection* best) const;

    const std::map<SockAddr, Record>& records() const { return records_; }
    const Attempt* Find(const SockAddr& address, TRANSPORT transport, Direction direction) const;

private:
    std::map<SockAddr, Record> records_;
};
