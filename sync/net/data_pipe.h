// The layers of a connection. Every connection is a stack of DataPipe layers:
// a socket at the bottom, optional middle layers (encryption, the two halves
// of a thread hop) and the protocol object on top. Data goes down with Write
// and comes up with DataPipeOnData; state goes down with SetState and comes
// up with DataPipeOnState, always with a DataPipeError. A layer owns the one
// below it: closing a layer closes and deletes every layer below.
//
// Threads: a layer runs on one thread (the network thread, the UDP thread or
// the core message thread); the halves of a thread hop are the only layers
// touched from two threads. State and both links are atomic for them, and the
// stack description of each layer (DataPipeInfo) carries its own lock, since
// the stack queries walk down from the top across thread hops while the
// socket layer refreshes its speeds on its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sync/util/arena/arena_span.h"
#include "sync/util/net/sock_addr.h"

// The log category of the pipe layers.
inline constexpr uint32_t kPipeLogCategory = 0x20000001;

// SetOpt: from now on the layers of the stack that queue what is written
// (encryption, the TCP socket) take no more while they hold their bound, and
// tell the layer above OnWritable once they take data again (value 1). For a
// writer that keeps writing as long as Write takes it, such as an upload
// read from a file.
inline constexpr int32_t kPipeOptBoundedWrites = 0x42570001;
// The same bound for a stack that carries bulk data at line rate (a tunnel):
// a thread hop keeps its whole queue, as a smaller one leaves the socket idle
// between two wake-ups of the writer above.
inline constexpr int64_t kBoundedWritesFullHop = 2;
// Lifts every bound, the thread hop's own included, for a writer that closes
// and hands on what it holds: what it queued is bounded already and grows no
// more, and a close must not lose bytes the layers above took.
inline constexpr int64_t kBoundedWritesLifted = 0;

enum TRANSPORT : int32_t {
    TRANSPORT_RELAY = 0,
    TRANSPORT_TCP = 1,
    TRANSPORT_UTP = 2,
    TRANSPORT_UTP2 = 3,
    TRANSPORT_UTP3 = 4,
    TRANSPORT_INPROC = 5,
    TRANSPORT_UNKNOWN = 6,
};

// "RELAY", "TCP", "uTP", "uTP2", "uTP3", "INPROC", else "UNKNOWN".
const char* TransportName(TRANSPORT transport);
// The transport of a name, compared case-sensitively; UNKNOWN for any other
// text.
TRANSPORT TransportFromName(const std::string& name);

// The error a connection layer reports with a state change. `code` is a
// SYNC_ERROR value, 0 while nothing went wrong. Plain value: copies copy all
// three members.
struct DataPipeError {
    int32_t code = 0;
    std::string source;
    std::string message;

    DataPipeError() = default;
    explicit DataPipeError(int32_t error_code) : code(error_code) {}
    // An empty message takes the code's own text, so that a layer that fails
    // with a code alone still says what went wrong.
    DataPipeError(int32_t error_code, std::string error_source, std::string error_message);

    bool IsError() const { return code != 0; }
    // "<SE_ name> <source> error: <message>".
    std::string ToString() const;
    // What a layer takes over from an error it adopts: the code and the
    // message; the layer keeps naming itself as the source.
    void AdoptFrom(const DataPipeError& other) {
        code = other.code;
        message = other.message;
    }
    // Errors are the same when their codes are.
    bool operator==(const DataPipeError& other) const { return code == other.code; }
    bool operator!=(const DataPipeError& other) const { return code != other.code; }
    // `a` when it holds an error, else `b`: the first error that occurred.
    static DataPipeError FirstSet(const DataPipeError& a, const DataPipeError& b) {
        return a.code != 0 ? a : b;
    }
};

// What one layer knows of the whole stack. Safe for concurrent use.
class DataPipeInfo {
public:
    enum Outgoing : int32_t { NOT_KNOWN = 0, INCOMING = 1, OUTGOING = 2 };
    static constexpr uint32_t kUnsetSpeed = 0xFFFFFFFFu;
    static constexpr uint64_t kUnsetSize = ~uint64_t{0};

    Outgoing direction() const;
    void set_direction(Outgoing direction);
    const char* encryption_name() const;
    void set_encryption_name(const char* name);
    uint32_t up_speed() const;
    uint32_t down_speed() const;
    uint64_t send_buffer_size() const;
    void SetStats(uint32_t up, uint32_t down, uint64_t send_buffer);
    // Each address is taken once, and never the unspecified one.
    void SetEndpoints(const SockAddr& local, const SockAddr& remote);
    // Unset addresses read as the unspecified address.
    SockAddr local_address() const;
    SockAddr remote_address() const;
    TRANSPORT transport() const;
    void set_transport(TRANSPORT transport);

private:
    mutable std::mutex mutex_;
    Outgoing direction_ = NOT_KNOWN;
    const char* encryption_name_ = nullptr;
    uint32_t up_speed_ = kUnsetSpeed;
    uint32_t down_speed_ = kUnsetSpeed;
    uint64_t send_buffer_size_ = kUnsetSize;
    SockAddr local_;
    SockAddr remote_;
    TRANSPORT transport_ = TRANSPORT_UNKNOWN;
};

// Whether an address is the unspecified one (no family, or all zero).
bool IsUnspecifiedAddress(const SockAddr& address);

class DataPipe;
class ThreadTimer;
struct DataPipeThreadConfig;

// A layer's inactivity timer.
class DataPipeTimer {
public:
    virtual ~DataPipeTimer() = default;
    virtual void Fire();
    virtual void SetInterval(uint64_t interval_us) = 0;

    DataPipe* pipe = nullptr;
};

// A timer on the core message thread's timer list; the list holds it weakly,
// so dropping this object cancels it. Message thread only.
class DataPipeMsgThreadTimer : public DataPipeTimer {
public:
    explicit DataPipeMsgThreadTimer(std::shared_ptr<DataPipeThreadConfig> config);
    ~DataPipeMsgThreadTimer() override;
    // 0 disarms; otherwise fires once after the interval.
    void SetInterval(uint64_t interval_us) override;

private:
    std::shared_ptr<ThreadTimer> timer_;
    std::shared_ptr<DataPipeThreadConfig> config_;
};

class DataPipe {
public:
    enum State : int32_t { INITIAL = 0, OPEN = 1, FAILED = 2, CLOSED = 3 };

    // The steps of stopping one stack, run last-added first by the
    // connection pool's cleanup thread. A step ends by calling Done; a step
    // that adds steps calls Await first, so that it is replaced by a step
    // that only removes itself and the added ones run before that.
    class Stack {
    public:
        using Step = std::function<void()>;
        void Push(Step step) { steps.push_back(std::move(step)); }
        void Await();
        void Done() {
            steps.pop_back();
            progress = true;
        }
        bool empty() const { return steps.empty(); }

        std::vector<Step> steps;
        bool progress = false;
    };
    using CleanupList = std::vector<std::function<void()>>;

    // A top or middle layer; the configuration binds it to the message thread.
    explicit DataPipe(std::shared_ptr<DataPipeThreadConfig> config = nullptr);
    // A bottom layer: knows its transport, remote address and direction.
    DataPipe(const SockAddr& remote, TRANSPORT transport, bool accepted);
    // Takes over an unlinked pipe: its transport, error, timer and thread
    // configuration; the other pipe is left CLOSED, silently.
    explicit DataPipe(DataPipe* other);
    // Takes over an unlinked pipe's thread configuration (the other keeps
    // none) for a connection to `remote` over `transport`; the other pipe
    // is left CLOSED, silently.
    DataPipe(DataPipe* other, const SockAddr& remote, TRANSPORT transport, bool accepted);
    virtual ~DataPipe();
    DataPipe(const DataPipe&) = delete;
    DataPipe& operator=(const DataPipe&) = delete;

    // Asks every layer from here down to stop its background work. A layer
    // still INITIAL or OPEN without an upper layer is a caller's fault: it
    // is logged, and the stack is closed before it stops.
    virtual void StopStackWorkers(CleanupList& cleanups, Stack& stack);
    // Closes and deletes every layer below (deepest first), then becomes
    // CLOSED with no error. Reports nothing upward.
    virtual void Close();
    virtual void OnNetworkReset() {}
    // A state change travelling down.
    virtual void SetState(DataPipe* caller, State state, const DataPipeError& error);
    // Data arriving from below.
    virtual void DataPipeOnData(DataPipe* source, ArenaSpan span);
    // A state change travelling up.
    virtual void DataPipeOnState(DataPipe* source, State state, const DataPipeError& error);
    // This layer fails: FAILED goes up (unless already past it) and down.
    virtual void RaiseError(const DataPipeError& error);
    virtual void OnTimeout();
    virtual void OnWritable() {}
    virtual void ConnectionIdle();
    virtual void SetOpt(int32_t option, int64_t value);
    // Takes what it can of the span; false when some of it is left there.
    virtual bool Write(DataPipe* source, ArenaSpan& span);

    void SetLower(DataPipe* lower);
    DataPipe* DetachLower();
    void SetUpperLink(DataPipe* upper) { upper_.store(upper, std::memory_order_release); }
    void SetLowerLink(DataPipe* lower) { lower_.store(lower, std::memory_order_release); }
    DataPipe* upper() const { return upper_.load(std::memory_order_acquire); }
    DataPipe* lower() const { return lower_.load(std::memory_order_acquire); }
    State state() const { return state_.load(std::memory_order_acquire); }
    // Read on the layer's own thread.
    const DataPipeError& error() const { return error_; }

    void SetEndpoints(const SockAddr& local, const SockAddr& remote) {
        info_.SetEndpoints(local, remote);
    }
    void SetStats(uint32_t up, uint32_t down, uint64_t send_buffer) {
        info_.SetStats(up, down, send_buffer);
    }
    void SetOutgoing(bool outgoing) {
        info_.set_direction(outgoing ? DataPipeInfo::OUTGOING : DataPipeInfo::INCOMING);
    }

    // The stack queries: the first layer from here down that knows answers.
    SockAddr GetDstAddr();
    SockAddr GetLocalAddr();
    bool IsOutgoing();
    uint64_t GetSendBufSize();
    uint32_t GetUpSpeed();
    uint32_t GetDownSpeed();
    const char* GetEncryptionProtocolStr();
    TRANSPORT GetTransport();
    const char* GetTransportStr() { return TransportName(GetTransport()); }

    void SetTimer(std::shared_ptr<DataPipeTimer> timer);
    void SetTimeout(uint32_t seconds);
    void FireTimer();
    bool HasTimer() const { return timer_ != nullptr; }

    // The layer's class name for log lines.
    std::string TypeName() const;

protected:
    // Takes the state and the error's code and message; a layer that fails
    // or closes drops its timer.
    void Adopt(State state, const DataPipeError& error);
    // False, after a log line and a soft assertion, for a layer that may not
    // be stopped yet; the stack below is closed then.
    bool CheckStoppable();
    DataPipeInfo& info() { return info_; }
    const std::shared_ptr<DataPipeThreadConfig>& thread_config() const { return config_; }

private:
    enum Cache { kEncryption, kSpeed, kTransport, kAddress, kDirection, kSendBuffer, kCaches };

    // The first layer from here down for which `known` holds, or the last
    // layer when none does; remembered in the cache.
    DataPipe* FindLayer(Cache cache, const std::function<bool(const DataPipeInfo&)>& known);
    void ClearCachesUpward();

    std::atomic<DataPipe*> upper_{nullptr};
    std::atomic<DataPipe*> lower_{nullptr};
    std::atomic<State> state_{INITIAL};
    DataPipeError error_;
    DataPipeInfo info_;
    std::shared_ptr<DataPipeTimer> timer_;
    std::shared_ptr<DataPipeThreadConfig> config_;
    std::atomic<DataPipe*> caches_[kCaches] = {};
};
