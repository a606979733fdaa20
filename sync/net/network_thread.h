// The network thread: it owns every descriptor-backed socket of its core,
// waits on one event queue, turns readiness into calls on the sockets, runs
// the tasks other threads hand to it, drives per-socket timeouts and the
// release of rate-throttled sockets, and completes the name resolutions it
// started. One instance per core, owned by the manager through the run
// context and started and stopped by it; tests make their own.
//
// Threads: Start and Stop from the owner's thread. Wakeup, PostTask and
// SetTasksAccepted from any thread. Everything that touches the socket list,
// a socket or the batch being dispatched runs on the network thread or under
// the network lock, which the thread holds for each pass except its wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/net/byte_chunk_queue.h"
#include "sync/net/event_queue.h"
#include "sync/net/socket.h"
#include "sync/net/socket_rate.h"
#include "sync/util/arena/arena_span.h"
#include "sync/util/load_meter.h"
#include "sync/util/net/sock_addr.h"
#include "sync/util/posix/thrsync_posix.h"

class DnsResolver;
class NetworkState;
struct GeneralSettings;

// The admission test of peer discovery and the tracker client: refuses a
// local-network address while the core's settings turn LAN connections off,
// and a family that they disable.
bool IsAddressFamilyAllowed(const SockAddr& addr, const GeneralSettings& general);

class NetworkThread {
public:
    // How long one wait in the kernel lasts at most while a socket has work
    // waiting (see Socket::WantsShortPasses), in milliseconds; with none, the
    // wait lasts until the next second's work is due.
    static constexpr int32_t kWaitMs = 25;
    // How long the short pace outlasts the last sign of traffic.
    static constexpr uint64_t kBusyHoldMs = 500;
    // The wait state once a pass has run its completions, and through the
    // next wait: a task posted then wakes the loop. While a pass runs the
    // state is kWaitMs and a post wakes nothing; the next pass finds the
    // task before it waits.
    static constexpr int32_t kPassDone = 1000;
    static constexpr size_t kListGrowth = 512;
    // The thread's name in the process's thread list.
    static constexpr char kThreadName[] = "vudi-network";

    // The resolver (may be null) completes the thread's name resolutions on
    // its own queue; the network state (may be null) says whether there is a
    // network at all. `general` is the core's general settings (the rate
    // limits, and what its sockets read: the address family switches, the
    // bind interface, the local peers' exemption); null: the process's. The
    // thread holds them, and its sockets, which it outlives, read them here.
    explicit NetworkThread(std::shared_ptr<DnsResolver> resolver = nullptr,
                           std::shared_ptr<NetworkState> network_state = nullptr,
                           std::shared_ptr<GeneralSettings> general = nullptr);
    NetworkThread(const NetworkThread&) = delete;
    NetworkThread& operator=(const NetworkThread&) = delete;
    // Stops the thread when it still runs.
    ~NetworkThread();

    // Sets up the event queue and starts the thread. A failure to make the
    // event queue ends the process, as the system cannot work without it.
    void Start();
    // Asks the loop to end, wakes it and waits until it has released every
    // socket. Safe when the thread never started.
    void Stop();
    bool IsRunning() const { return running_.load(); }
    bool IsNetworkThread() const;

    void Wakeup(bool force);
    // Ownership passes to the queue; a task posted once the thread has ended
    // is deleted without running.
    void PostTask(Socket::Task* task);
    void Post(std::function<void()> function);
    void SetTasksAccepted(bool accepted);

    // The socket list.
    void AddSocket(Socket* socket);
    void RemoveSocket(Socket* socket);
    size_t SocketCount() const { return sockets_.size(); }
    Socket* SocketAt(size_t index) const { return sockets_[index]; }
    // Closes and deletes every socket.
    void ReleaseSockets();
    // Clears the later entries of the batch being dispatched that point at
    // the socket.
    void ForgetLaterEvents(Socket* socket);

    EventQueue& Events() { return events_; }
    ChunkPool& Pool() { return pool_; }
    // The memory that received bytes go up the connection stacks in.
    SpanPool& ReadSpans() { return read_spans_; }
    // The rate registry of the thread's sockets.
    BandwidthChannel& Stats() { return stats_; }
    int32_t DescriptorBound() const { return descriptor_bound_; }
    int32_t VectorWriteLimit() const { return vector_write_limit_; }
    // The thread's completion queue in the resolver; -1 without one.
    int64_t CompletionQueue() const { return completion_queue_; }
    DnsResolver* Resolver() const { return resolver_.get(); }
    GeneralSettings& General() const { return *general_; }
    // No network at all (the network state's "no network" kind).
    bool HasNoNetwork() const;
    // The bind interface's local address as the settings last applied it.
    SockAddr InterfaceAddress() const { return interface_address_; }
    void SetInterfaceAddress(const SockAddr& addr) { interface_address_ = addr; }
    // The session's tick, once per pass with whether a second has elapsed
    // and the milliseconds since the previous pass. Set before Start.
    void SetSessionTick(std::function<void(bool, int64_t)> tick) {
        session_tick_ = std::move(tick);
    }
    int32_t WaitState() const { return wait_state_.load(); }
    // Passes the loop has run; tests count its wake-ups.
    uint64_t pass_count() const { return passes_.load(std::memory_order_relaxed); }
    // The busy share of the thread over about the last second, 0 to 1.
    double GetLoad() const { return load_meter_.GetLoad(); }

private:
    static void* ThreadMain(void* argument);
    void Run();
    void Pass();
    // Whether any socket's event was processed.
    bool Dispatch(int count);
    void ProcessEvent(Socket* socket, const KernelEvent& event);
    void FlushAndResume();
    void RunTasks();
    void Sweep(bool second_elapsed);
    // The wait in the kernel before the next pass: short while a socket has
    // work waiting, otherwise until the next second is due.
    int32_t WaitBeforeNextPass(uint64_t now);
    // The upload and download limits of the settings, in bytes per second.
    void ApplyRateLimits();

    std::shared_ptr<DnsResolver> resolver_;
    std::shared_ptr<NetworkState> network_state_;
    std::shared_ptr<GeneralSettings> general_;
    EventQueue events_;
    ChunkPool pool_;
    SpanPool read_spans_;
    BandwidthChannel stats_;
    ThreadHandle thread_;
    pthread_t thread_id_{};
    std::atomic<bool> running_{false};
    std::atomic<bool> started_{false};
    std::atomic<int32_t> wait_state_{0};
    int32_t descriptor_bound_ = 1024;
    int32_t vector_write_limit_ = 128;
    int64_t completion_queue_ = -1;
    SockAddr interface_address_;
    std::function<void(bool, int64_t)> session_tick_;

    std::vector<Socket*> sockets_;
    KernelEvent batch_[EventQueue::kMaxEvents];
    int batch_count_ = 0;
    int batch_index_ = 0;

    std::mutex task_mutex_;
    std::list<Socket::Task*> tasks_;
    bool accepting_ = true;

    // The loop's clocks.
    uint64_t last50_ = 0;
    uint64_t last_second_ = 0;
    uint64_t last_pass_ = 0;
    int second_count_ = 0;
    // The last sweep left a socket wanting service.
    bool service_pending_ = false;
    // The wait after the pass that ended last, in milliseconds.
    int32_t next_wait_ms_ = kWaitMs;
    // When a pass last processed a socket's event or found one with work.
    uint64_t last_busy_ = 0;
    std::atomic<uint64_t> passes_{0};
    ThreadLoadMeter load_meter_;
};
