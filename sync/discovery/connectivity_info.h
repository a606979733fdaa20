// What is known of how a peer can be reached: its addresses, how each became
// known (discovery bits) and how the last connection attempt over each
// transport and direction ended, with the JSON-ready form that goes to the
// management server. A discovery peer holds one through a shared pointer.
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

class ConnectivityInfo {
public:
    // Discovery bits.
    static constexpr uint32_t kIncoming = 1;
    static constexpr uint32_t kLan = 2;
    static constexpr uint32_t kTracker = 4;
    static constexpr uint32_t kKnownHost = 8;
    // Attempt directions.
    static constexpr int32_t kIn = 0;
    static constexpr int32_t kOut = 1;

    struct Attempt {
        int64_t time = 0;
        int32_t error = 0;
        std::string message;
    };
    struct Record {
        uint32_t discovery = 0;
        // By (transport, direction).
        std::map<std::pair<int32_t, int32_t>, Attempt> attempts;
    };
    struct Less {
        bool operator()(const SockAddr& a, const SockAddr& b) const {
            return SockAddr::Compare(a, b) < 0;
        }
    };
    // Answers which directions of the active connection carry transfers.
    struct ActiveTransfers {
        bool uploads = false;
        bool downloads = false;
    };

    // The clock is the network loop's cached wall clock unless a test gives
    // its own.
    using Clock = int64_t (*)();
    explicit ConnectivityInfo(Clock clock = nullptr);

    void AddDiscoverySource(const SockAddr& address, uint32_t bits);
    void OnConnected(const SockAddr& address, TRANSPORT transport);
    void SetResult(const SockAddr& address, TRANSPORT transport, int32_t error,
                   const std::string& message);
    // Drops a failed outgoing attempt; a successful one stays.
    void ClearFailure(const SockAddr& address, TRANSPORT transport);
    // An accepted connection; keeps one record per host for TCP, whose
    // source ports change with every connection.
    void OnIncoming(DataPipe& accepted);
    // One dictionary per address under its "%A" text; `active` (may be null)
    // is the connection in use, `transfers` what it carries.
    void Serialize(BencodedDict& out, DataPipe* active, ActiveTransfers transfers) const;
    void Serialize(BencodedDict& out, DataPipe* active) const {
        Serialize(out, active, ActiveTransfers());
    }

    static const char* DiscoverySourceName(uint32_t bit);
    const std::map<SockAddr, Record, Less>& records() const { return records_; }

private:
    void SetAttempt(const SockAddr& address, int32_t transport, int32_t direction, int32_t error,
                    const std::string& message);

    std::map<SockAddr, Record, Less> records_;
    Clock clock_;
};
