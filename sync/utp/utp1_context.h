// The first-generation stream engine ("uTP"): one context per UDP socket of
// a UDP socket manager, turning that socket into many ordered byte streams.
// The engine never touches the network or a clock itself: it sends
// datagrams, reads the time, draws random numbers and reports events
// through the 16 callbacks its owner installs (see UtpCallbackIndex).
//
// Datagrams are matched to sockets through the context's table; the timeout
// pass, run at most every 500 ms however often it is called, retransmits,
// ages out the records of answered unknown connections and deletes dead
// sockets. Acknowledgements of data wait for IssueDeferredAcks, so a burst
// of datagrams costs one acknowledgement.
//
// Bounds on what peers can make the engine hold: at most 3001 sockets
// (connection requests beyond are dropped unanswered), at most 1001 reset
// records, and per socket a reorder buffer of under 1024 packets.
//
// Threads: single-threaded and lock-free; a context, its sockets and every
// callback belong to the owner's thread (the manager's events loop).
// Callbacks run synchronously inside the call that causes them; only the
// timeout pass and the context's destruction delete sockets, so an owner may
// release a socket from inside any callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sync/utp/utp1_packet.h"
#include "sync/utp/utp_engine.h"
#include "sync/utp/utp_hash_table.h"

namespace Utp1 {

class UTPSocket;

// Context and socket options.
enum UtpOption : int32_t {
    UTP_LOG_NORMAL = 16,
    UTP_LOG_MTU = 17,
    UTP_LOG_DEBUG = 18,
    UTP_SNDBUF = 19,
    UTP_RCVBUF = 20,
    UTP_TARGET_DELAY = 21,
};

// Error codes passed through UTP_ON_ERROR.
enum UtpError : int32_t {
    UTP_ECONNREFUSED = 1,
    UTP_ECONNRESET = 2,
    UTP_ETIMEDOUT = 3,
};

// Categories of the overhead statistics callback. Its record carries the
// direction (1 sent, 0 received) in `value`, the byte count in `length` and
// the category in `flags`.
enum OverheadCategory : uint32_t {
    kOverheadPayload = 0,
    kOverheadConnect = 1,
    kOverheadClose = 2,
    kOverheadAck = 3,
    kOverheadHeader = 4,
    kOverheadRetransmit = 5,
};

// Options 19 to 21 of the context (the defaults of sockets made later) or
// of one socket; -1 for any other option.
template <typename Owner>
int32_t SetBufferOption(Owner& owner, int32_t option, int64_t value) {
    switch (option) {
        case UTP_SNDBUF:
            owner.opt_sndbuf = static_cast<uint32_t>(value);
            return 0;
        case UTP_RCVBUF:
            owner.opt_rcvbuf = static_cast<uint32_t>(value);
            return 0;
        case UTP_TARGET_DELAY:
            owner.target_delay = static_cast<decltype(owner.target_delay)>(value);
            return 0;
        default:
            return -1;
    }
}

template <typename Owner>
int64_t GetBufferOption(const Owner& owner, int32_t option) {
    switch (option) {
        case UTP_SNDBUF:
            return owner.opt_sndbuf;
        case UTP_RCVBUF:
            return owner.opt_rcvbuf;
        case UTP_TARGET_DELAY:
            return owner.target_delay;
        default:
            return -1;
    }
}

class UTPContext : public UtpContext {
public:
    static constexpr size_t kMaxSockets = 3000;
    static constexpr size_t kMaxResetRecords = 1000;
    static constexpr uint64_t kResetRecordMs = 10000;
    static constexpr uint64_t kTimeoutPassMs = 500;
    static constexpr int kSizeClasses = 5;

    static std::unique_ptr<UTPContext> Create();
    UTPContext();
    // Deletes every socket still in the table.
    ~UTPContext() override;
    UTPContext(const UTPContext&) = delete;
    UTPContext& operator=(const UTPContext&) = delete;

    void SetCallback(int32_t index, UtpCallback callback) override;
    void SetUserData(void* data) override { user_data_ = data; }
    void* GetUserData() const override { return user_data_; }
    int32_t SetOption(int32_t option, int64_t value) override;
    int64_t GetOption(int32_t option) const;
    int32_t ProcessUdp(const uint8_t* data, size_t length, const sockaddr* from,
                       socklen_t from_length, const sockaddr* local,
                       socklen_t local_length) override;
    // 1 when the quoted datagram names a socket of this context.
    int32_t ProcessIcmpFragmentation(const uint8_t* data, size_t length, const sockaddr* to,
                                     socklen_t to_length, uint16_t next_hop_mtu);
    uint64_t CheckTimeouts(uint64_t* sent) override;
    uint64_t MillisecondsUntilDue() override;
    void IssueDeferredAcks(uint64_t* count) override;
    UtpSocket* CreateSocket() override;

    // Calls a callback, or its default for 9 to 13. Callbacks 1 to 8 and 14
    // are skipped for a socket whose callbacks are off.
    uint64_t Call(int32_t index, UtpCallbackArgs& args);
    uint64_t GetMilliseconds(UTPSocket* socket);
    uint64_t GetMicroseconds(UTPSocket* socket);
    uint32_t GetRandom(UTPSocket* socket);
    bool HasCallback(int32_t index) const { return static_cast<bool>(callbacks_[index]); }
    // Sends a datagram for a socket (or none) through UTP_SENDTO.
    void SendTo(UTPSocket* socket, const uint8_t* data, size_t length, const UtpPeerAddress& to,
                uint32_t flags);
    // Counts a datagram in its size class (0 received, 1 sent).
    void CountSize(int direction, size_t length);
    bool LogEnabled(int32_t level) const;
    // Overhead statistics: `bytes` plus the IP and UDP headers, direction 1
    // sent, 0 received; nothing when the owner installed no callback.
    void ReportOverhead(UTPSocket* socket, int32_t direction, size_t bytes, uint32_t category);

    // The table and the deferred-acknowledgement list, for the sockets.
    void AddSocket(UTPSocket* socket);
    void ScheduleAck(UTPSocket* socket);
    void RemoveDeferredAck(UTPSocket* socket);
    // Sockets made but not yet in the table: the context frees them if
    // they never join it.
    void AddUnattached(UTPSocket* socket) { unattached_.push_back(socket); }
    void ForgetUnattached(UTPSocket* socket);

    UTPSocket* Find(const UTPSocketKey& key);
    size_t SocketCount() const { return table_.count(); }
    size_t ResetRecordCount() const { return resets_.size(); }
    size_t DeferredAckCount() const { return deferred_.size(); }
    uint32_t SizeCount(int direction, int size_class) const {
        return size_counts_[direction][size_class];
    }

    uint64_t current_ms = 0;
    uint32_t target_delay = 100000;
    uint32_t opt_sndbuf = 1048576;
    uint32_t opt_rcvbuf = 1048576;

private:
    using Table = ::utpHashTable<UTPSocketKey, UTPSocketKeyData>;

    struct ResetRecord {
        UtpPeerAddress address;
        uint32_t connection_id = 0;
        uint16_t ack_nr = 0;
        uint64_t time_ms = 0;
    };

    void ProcessReset(const PacketHeader& header, const UtpPeerAddress& from, size_t length);
    void ProcessSyn(const uint8_t* data, size_t length, const PacketHeader& header,
                    const UtpPeerAddress& from, const UtpPeerAddress* local);
    void AnswerUnknown(const PacketHeader& header, const UtpPeerAddress& from);
    // The socket an `ST_RESET` (or an ICMP report quoting our datagram)
    // with connection id `id` names.
    UTPSocket* FindForReset(const UtpPeerAddress& from, uint32_t id);
    void DeleteSocket(UTPSocket* socket);

    void* user_data_ = nullptr;
    UtpCallback callbacks_[UTP_CALLBACK_COUNT];
    UTPSocket* last_socket_ = nullptr;
    std::vector<UTPSocket*> deferred_;
    std::vector<ResetRecord> resets_;
    Table table_;
    std::vector<UTPSocket*> unattached_;
    uint64_t last_check_ms_ = 0;
    bool log_normal_ = false;
    bool log_mtu_ = false;
    bool log_debug_ = false;
    uint32_t size_counts_[2][kSizeClasses] = {};
    // The default clock's last reading and its correction, so it never
    // goes backwards.
    uint64_t last_clock_us_ = 0;
    uint64_t clock_correction_us_ = 0;
};

}  // namespace Utp1
