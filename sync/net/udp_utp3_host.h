// The UDP socket manager as host of the third-generation engine: the handler
// through which the engine's threads send and receive on the manager's
// sockets (under the packet quotas), read the clock, log, draw random
// numbers, start and join threads and hand over datagrams that are not
// theirs; and the runner that starts the engine's threads around one run of
// the manager's events loop and stops them again.
//
// Threads: the handler is called from the engine's threads. Record i's
// receiving side belongs to the read thread of socket i, the sending side to
// the send threads; the foreign-datagram producer to the dispatching thread.
// StartThread and JoinThread come from the events loop. The runner lives on
// the events loop.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sync/net/udp_socket.h"
#include "sync/utp/utp3_engine.h"

class ForeignDatagramQueue;
class ThreadTimer;
class UDPSocketManager;
struct QuotaConsumer;
struct UdpShared;

class Utp3CtxEventHandler : public Utp3::ICtxEventHandler {
public:
    // The pause after the n-th failed wait for a readable socket, in
    // microseconds: from 1 s growing towards 120 s.
    static int64_t PollBackoffMicros(uint64_t failures);

    Utp3CtxEventHandler(const std::vector<std::shared_ptr<WrappedUdpSocket>>& sockets,
                        ForeignDatagramQueue& queue, std::function<void()> wake, UdpShared& shared);
    ~Utp3CtxEventHandler() override;

    size_t SendBatch(size_t socket_index, const Utp3::SockAddr& peer,
                     const Utp3::SendMessage* messages, size_t count) override;
    bool SendTo(const Utp3::SockAddr& to, const uint8_t* data, size_t length) override;
    int64_t Now() override;
    void Log(const std::string& text) override;
    uint32_t Random() override;
    uint64_t StartThread(std::function<void()> function) override;
    void JoinThread(uint64_t handle) override;
    Utp3::ReceiveResult ReceiveBatch(size_t socket_index, Utp3::RecvEntry* first,
                                     Utp3::RecvEntry* last, int64_t now) override;
    bool WaitReadable(size_t socket_index) override;
    void OnForeignDatagram(Utp3::RecvEntry& entry) override;
    void OnForeignBatchEnd() override;
    void WakeReaders() override;

    // Packets read beyond the receive budget that socket i still owes.
    uint64_t debt(size_t socket_index) const;
    QuotaConsumer* receive_consumer(size_t socket_index) const;
    QuotaConsumer* send_consumer(size_t socket_index) const;

private:
    struct alignas(64) Record {
        std::shared_ptr<WrappedUdpSocket> socket;
        int fd = -1;
        uint16_t port = 0;
        QuotaConsumer* send = nullptr;
        QuotaConsumer* receive = nullptr;
        std::atomic<uint64_t> debt{0};
        pollfd poll_set[2] = {};
        int wake_pipe[2] = {-1, -1};
    };
    struct Thread {
        uint64_t id = 0;
        std::thread thread;
    };

    // Pays what the receive budget allows of the record's debt; true when
    // nothing is owed afterwards.
    bool PayDebt(Record& record);

    std::unique_ptr<Record[]> records_;
    size_t record_count_ = 0;
    ForeignDatagramQueue& queue_;
    std::function<void()> wake_;
    UdpShared& shared_;
    bool producing_ = false;
    std::mutex threads_mutex_;
    std::list<Thread> threads_;
    uint64_t next_thread_ = 1;
};

// One run of the engine around one run of the events loop: made when the
// loop starts, destroyed when it ends (also while an exception passes).
class Utp3Runner {
public:
    Utp3Runner(UDPSocketManager& manager, bool enable_utp3, const SockAddr& address);
    ~Utp3Runner();
    Utp3Runner(const Utp3Runner&) = delete;
    Utp3Runner& operator=(const Utp3Runner&) = delete;

    bool owns_refill_timer() const { return refill_timer_ != nullptr; }
    // On the events loop before each tick: refills that paused for want of
    // spending start again once somebody spends.
    void ResumeRefills();

private:
    UDPSocketManager& manager_;
    std::shared_ptr<ThreadTimer> refill_timer_;
};
