// How the engine reads its datagrams: one read thread per shared UDP socket
// reads batches straight into arena spans (no allocation per datagram) and
// publishes them through the exchange, ten slots of batch halves, to the one
// receive thread. That thread tells this engine's datagrams from the others,
// finds the socket that owns each by source address and connection
// identifier, and delivers it; everything else goes back to the host for the
// older transports.
//
// A read thread fills one half while the receive thread works on the other;
// when its slot is still taken it keeps appending to its current half, so no
// datagram waits for the receive thread. The number of entries asked for per
// read adapts: it doubles while reads come back full and otherwise follows
// the share that arrived.
//
// Threads: a WriteIterator belongs to its read thread; a slot is written by
// its read thread while null and cleared by the receive thread once the half
// is processed. The dispatcher belongs to the receive thread. The counters
// are read and cleared by the statistics text on another thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "sync/util/arena/utp3_arena.h"
#include "sync/utp/utp3_config.h"
#include "sync/utp/utp3_engine.h"
#include "sync/utp/utp3_idle_waiter.h"
#include "sync/utp/utp3_service_threads.h"

namespace Utp3 {

// Entries read by one read thread, the first `filled` of them published or
// being filled.
struct BatchHalf {
    std::vector<RecvEntry> entries;
    uint64_t filled = 0;
};

// A fixed total order of addresses: family, port, address, then the rest of
// the bytes; 0 exactly when the addresses are equal.
int CompareAddresses(const SockAddr& a, const SockAddr& b);

// The pause after the n-th empty read in a row, in microseconds: 563 growing
// to 1632 after ten; past 2000 the thread goes back to waiting for input.
int64_t ReadPauseMicros(uint64_t empty_rounds);

class RecvMsgsThread;

class RecvMsgsFromSocketThreads {
public:
    struct Range {
        RecvEntry* first = nullptr;
        RecvEntry* last = nullptr;
    };

    // The write side of one read thread.
    class WriteIterator {
    public:
        WriteIterator(size_t socket_index, RecvMsgsFromSocketThreads& exchange);
        ~WriteIterator();
        WriteIterator(const WriteIterator&) = delete;
        WriteIterator& operator=(const WriteIterator&) = delete;

        // Entries to read into next, each with an empty buffer of the largest
        // datagram size; empty while the half being filled is at its bound.
        Range GetWriteRange();
        // `received` entries of the last range were filled; true when there
        // were any.
        bool Commit(uint64_t received);
        // Datagrams were read while the receive thread still held the
        // previous half: they go out only at a later Commit.
        bool Holding() const { return halves_[current_].filled != 0; }

        uint64_t requested() const { return requested_; }
        double fill() const { return fill_; }
        int current() const { return current_; }
        const BatchHalf& half(int which) const { return halves_[which]; }

    private:
        void Publish();

        std::atomic<BatchHalf*>* slot_;
        RecvMsgsFromSocketThreads* exchange_;
        int current_ = 0;
        std::array<BatchHalf, 2> halves_;
        uint64_t per_call_;
        uint64_t initial_entries_;
        SpanAlloc spans_;
        uint64_t requested_ = 0;
        double fill_ = 0.01;
    };

    // Throws std::runtime_error for more than ten socket threads.
    explicit RecvMsgsFromSocketThreads(const ContextConfig& config);
    ~RecvMsgsFromSocketThreads();
    RecvMsgsFromSocketThreads(const RecvMsgsFromSocketThreads&) = delete;
    RecvMsgsFromSocketThreads& operator=(const RecvMsgsFromSocketThreads&) = delete;

    // The receive thread's control.
    uint64_t Start(std::shared_ptr<RecvMsgsThread> thread);
    void Stop();
    void Wake() { waiter_.Wake(); }
    void Join();
    // " u3pkts=", " misfit=", " unknown=" with their counts; clears them.
    void Stats(std::ostream& out);

    const ContextConfig& config() const { return config_; }
    IdleWaiter& waiter() { return waiter_; }
    std::atomic<BatchHalf*>& slot(size_t index) { return slots_[index]; }
    bool running() const { return running_.load(std::memory_order_acquire); }

    std::atomic<uint64_t> u3pkts{0};
    std::atomic<uint64_t> misfit{0};
    std::atomic<uint64_t> unknown{0};

private:
    std::array<std::atomic<BatchHalf*>, ContextConfig::kMaxSocketThreads> slots_{};
    ContextConfig config_;
    IdleWaiter waiter_;
    std::shared_ptr<RecvMsgsThread> recv_thread_;
    std::atomic<bool> running_{false};
};

// Delivers the datagrams of a batch to their sockets. The sockets are looked
// up in an index rebuilt from the receive thread's copy of the socket list:
// connected sockets sorted by peer address, then the listeners.
class ReceiveDispatcher {
public:
    ReceiveDispatcher(ICtxEventHandler* handler, RecvMsgsFromSocketThreads* counters);

    void Rebuild(const std::vector<Socket*>& sockets);
    void Process(RecvEntry* entries, uint64_t count, int64_t now);

private:
    // The socket for a datagram; `listener` tells whether it is the
    // fallback listener.
    Socket* Lookup(const std::optional<SockAddr>& source, uint16_t conn_id, bool* listener) const;

    ICtxEventHandler* handler_;
    RecvMsgsFromSocketThreads* counters_;
    std::vector<Socket*> connected_;
    std::vector<Socket*> listening_;
};

class SocketReadThread : public ServiceThread {
public:
    SocketReadThread(ThreadClock clock, ICtxEventHandler* handler, size_t index,
                     RecvMsgsFromSocketThreads& exchange);

protected:
    void Run() override;

private:
    size_t index_;
    RecvMsgsFromSocketThreads::WriteIterator writer_;
};

class RecvMsgsThread : public ServiceThread {
public:
    RecvMsgsThread(SharedSocketList* list, ThreadClock clock, ICtxEventHandler* handler,
                   RecvMsgsFromSocketThreads& exchange);

protected:
    void Run() override;

private:
    RecvMsgsFromSocketThreads& exchange_;
    ReceiveDispatcher dispatcher_;
};

}  // namespace Utp3
