// The second-generation stream engine ("uTP2"): one context per UDP socket
// of a UDP socket manager, turning that socket into many ordered byte
// streams. As the first generation, it never touches the network or a clock
// itself: it sends datagrams, reads the time, draws random numbers and
// reports events through the 16 callbacks its owner installs (see
// Utp2CallbackIndex). Unlike the first generation it calls them whatever
// the socket's ownership; the owner finds its object through the socket's
// user data, which it clears when it lets go.
//
// Every call of the timeout pass flushes each socket's send queue and sends
// the acknowledgements that are due; the per-socket timeout steps
// (retransmission, connection time-outs, deletion of dead sockets) run at
// most every 100 ms however often the pass is called.
//
// Bounds on what peers can make the engine hold: at most 3001 sockets
// (connection requests beyond are dropped unanswered); per socket an
// out-of-order store of packets less than 128000 ahead of the last one
// delivered, and at most 500 holes named in one selective acknowledgement.
//
// A connection request costs only a small socket until the peer proves that
// it receives our answer: its first data must acknowledge the sequence
// number the answer carried, which a peer spoofing its source address never
// sees. Only then is the owner told (UTP2_ON_ACCEPT) and builds its stack on
// it. Unproven sockets are few per source address and in all, and expire
// soon; a flood of requests is logged as one line per interval.
//
// Threads: single-threaded and lock-free; a context, its sockets and every
// callback belong to the owner's thread (the manager's events loop).
// Callbacks run synchronously inside the call that causes them; only the
// timeout pass and the context's destruction delete sockets, so an owner may
// release a socket from inside any callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "sync/utp/utp2_packet.h"
#include "sync/utp/utp_engine.h"
#include "sync/utp/utp_hash_table.h"

namespace Utp2 {

class UTP2Socket;

// Context and socket options.
enum Utp2Option : int32_t {
    UTP2_LOG_NORMAL = 16,
    UTP2_LOG_MTU = 17,
    UTP2_LOG_DEBUG = 18,
    UTP2_SNDBUF = 19,
    UTP2_RCVBUF = 20,
    UTP2_MAX_RATE = 21,
    UTP2_INITIAL_RATE = 22,
    UTP2_RTT_CORRECTION = 23,
    UTP2_MIN_RATE = 24,
    UTP2_MAX_LOSS = 25,
    UTP2_LOG_EXTRA = 26,
    UTP2_CONGESTION = 27,
    UTP2_TEST_SEQUENCE = 28,
    UTP2_SEND_QUEUE = 29,
    UTP2_IN_FLIGHT = 30,
    UTP2_OUT_OF_ORDER = 31,
    UTP2_RATE = 32,
    UTP2_LOSS_PERCENT = 33,
    UTP2_SMOOTHED_RTT = 34,
    UTP2_SOCKET_COUNT = 35,
};

// Error codes passed through UTP2_ON_ERROR.
enum Utp2Error : int32_t {
    UTP2_ECONNREFUSED = 1,
    UTP2_ECONNRESET = 2,
    UTP2_ETIMEDOUT = 3,
    // The connection request could not be sent.
    UTP2_ESYNFAILED = 4,
};

// States reported through UTP2_ON_STATE_CHANGE, beside UtpState's.
inline constexpr int32_t UTP2_STATE_ALL_ACKED = 5;

// Congestion types: a constant rate, or the cubic controller (2 and 3).
enum CongestionType : int32_t {
    kCongestionConst = 1,
    kCongestionCubic = 2,
    kCongestionWan = 3,
};

// Categories of the overhead statistics callback, as the first generation
// reports them: direction in `value`, bytes in `length`, category in `flags`.
enum OverheadCategory : uint32_t {
    kOverheadClose = 2,
    kOverheadAck = 3,
    kOverheadHeader = 4,
};

// Options 19 and 20 of the context (the defaults of sockets made later) or
// of one socket: false for any other option.
template <typename Owner>
bool SetBufferOption(Owner& owner, int32_t option, int64_t value) {
    if (option != UTP2_SNDBUF && option != UTP2_RCVBUF) return false;
    (option == UTP2_SNDBUF ? owner.opt_sndbuf : owner.opt_rcvbuf) = static_cast<uint32_t>(value);
    return true;
}

// -1 for an option other than 19 and 20.
template <typename Owner>
int64_t GetBufferOption(const Owner& owner, int32_t option) {
    if (option == UTP2_SNDBUF) return owner.opt_sndbuf;
    if (option == UTP2_RCVBUF) return owner.opt_rcvbuf;
    return -1;
}

class UTP2Context : public UtpContext {
public:
    static constexpr size_t kMaxSockets = 3000;
    static constexpr uint64_t kTimeoutStepMs = 100;
    static constexpr uint32_t kTestInitialSeq = 0xFFFFFC18u;
    // Unproven connections: per source address (any port), in all (a new
    // request beyond this pushes out the oldest, so that a flood from many
    // addresses cannot lock real peers out), and how long one may wait
    // for its proof (a lost first data packet is resent after 3 s and 9 s).
    static constexpr size_t kMaxHalfOpenPerSource = 8;
    static constexpr size_t kMaxHalfOpen = 64;
    static constexpr uint64_t kHalfOpenLifetimeMs = 10000;
    // Unproven requests whose lines are logged one by one in an interval;
    // what comes beyond is summed up in one line at the interval's end.
    static constexpr uint32_t kHalfOpenLinesPerInterval = 10;
    static constexpr uint64_t kFloodIntervalMs = 60000;

    static std::unique_ptr<UTP2Context> Create();
    UTP2Context();
    // Deletes every socket it still holds.
    ~UTP2Context() override;
    UTP2Context(const UTP2Context&) = delete;
    UTP2Context& operator=(const UTP2Context&) = delete;

    // UtpContext.
    void SetCallback(int32_t index, UtpCallback callback) override;
    void SetUserData(void* data) override { user_data_ = data; }
    void* GetUserData() const override { return user_data_; }
    int32_t SetOption(int32_t option, int64_t value) override;
    // `local` is not used.
    int32_t ProcessUdp(const uint8_t* data, size_t length, const sockaddr* from,
                       socklen_t from_length, const sockaddr* local,
                       socklen_t local_length) override;
    uint64_t CheckTimeouts(uint64_t* sent) override;
    uint64_t MillisecondsUntilDue() override;
    // Acknowledgements go out from the timeout pass: nothing is put off.
    void IssueDeferredAcks(uint64_t* count) override;
    UtpSocket* CreateSocket() override;

    int64_t GetOption(int32_t option) const;

    // Calls a callback, or its default for 8 to 12 and 15.
    uint64_t Call(int32_t index, UtpCallbackArgs& args);
    bool HasCallback(int32_t index) const { return static_cast<bool>(callbacks_[index]); }
    uint64_t GetMilliseconds(UTP2Socket* socket);
    uint64_t GetMicroseconds(UTP2Socket* socket);
    uint32_t GetRandom(UTP2Socket* socket);
    // Through UTP2_SENDTO; the bytes sent (0 or less: failed) and in
    // `*result` 0 sent, 1 would block, 2 failed.
    int64_t SendTo(UTP2Socket* socket, const uint8_t* data, size_t length, const UtpPeerAddress& to,
                   int32_t* result);
    // `bytes` plus the IP and UDP headers; nothing without a callback.
    void ReportOverhead(UTP2Socket* socket, int32_t direction, size_t bytes, uint32_t category);
    bool LogEnabled(int32_t level) const;
    // The initial sequence number of a new connection.
    uint32_t InitialSeq(UTP2Socket* socket);

    // The table, for the sockets.
    void AddSocket(UTP2Socket* socket);
    UTP2Socket* Find(const UTP2SocketKey& key);
    size_t SocketCount() const { return table_.count(); }
    size_t HalfOpenCount() const { return half_open_.size(); }
    // A connection request's peer has proven its address: the owner takes
    // the socket (UTP2_ON_ACCEPT). False when nobody takes it any more.
    bool HandOver(UTP2Socket* socket);
    // Sockets made but not yet in the table: the context frees them if
    // they never join it.
    void AddUnattached(UTP2Socket* socket) { unattached_.push_back(socket); }
    void ForgetUnattached(UTP2Socket* socket);

    uint64_t current_ms = 0;
    uint32_t opt_sndbuf = 10485760;
    uint32_t opt_rcvbuf = 10485760;
    int32_t congestion_type = kCongestionCubic;
    uint32_t max_rate = 125829120;
    uint32_t initial_rate = 1048576;
    int32_t rtt_correction = 10000;
    uint32_t min_rate = 262144;
    uint32_t max_loss = 50;

private:
    using Table = ::utpHashTable<UTP2SocketKey, UTP2SocketKeyData>;

    void ProcessSyn(const uint8_t* data, size_t length, const PacketHeader& header,
                    const UtpPeerAddress& from);
    void ProcessReset(const PacketHeader& header, const UtpPeerAddress& from, size_t length);
    // An `ST_RESET` answering `header`: its connection id and ack_nr field
    // copied, a random seq_nr.
    void SendReset(const PacketHeader& header, const UtpPeerAddress& to);
    UTP2Socket* FindForReset(const UtpPeerAddress& from, uint32_t id);
    void DeleteSocket(UTP2Socket* socket);
    // Unproven sockets that expired or ended are marked for deletion, and
    // the flood's summary is logged when its interval is over.
    void ExpireHalfOpen();
    void ForgetHalfOpen(UTP2Socket* socket);
    // A line of the context's own, written whatever the log switches.
    void LogLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Every socket: the table's and the ones never connected.
    std::vector<UTP2Socket*> AllSockets();

    void* user_data_ = nullptr;
    UtpCallback callbacks_[UTP_CALLBACK_COUNT];
    UTP2Socket* last_socket_ = nullptr;
    Table table_;
    // Sockets made but not (yet) in the table.
    std::vector<UTP2Socket*> unattached_;
    uint64_t last_check_ms_ = 0;
    // Unproven sockets, oldest first.
    std::deque<UTP2Socket*> half_open_;
    // Connection requests of the current interval, which starts at the
    // first one after the last summary.
    struct Flood {
        bool open = false;
        uint64_t since_ms = 0;
        uint32_t taken = 0;
        uint32_t refused = 0;
        uint32_t pushed_out = 0;
        uint32_t expired = 0;
        uint32_t quiet = 0;
    } flood_;
    bool log_normal_ = false;
    bool log_mtu_ = false;
    bool log_debug_ = false;
    bool log_extra_ = false;
    bool test_sequence_ = false;
};

}  // namespace Utp2
