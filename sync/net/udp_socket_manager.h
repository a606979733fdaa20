// The owner of the UDP sockets of the peer port for one address family. It
// binds the sockets (several may share the port, one read thread of the
// third-generation engine each), runs one thread of its own, the events loop,
// which drives the two older stream engines, runs posted tasks, one deferred
// call and timers, refills the UDP packet quotas and offers the datagrams the
// third-generation engine did not take to the second and then the first
// generation; and it sends single datagrams for other parts of the system
// under the send quota.
//
// Threads: StartListening, StopListening and Close on the network side, with
// the network lock held; the socket list is theirs (and the events loop's
// and engine threads' while they run, which those calls stop first). Send,
// GetBoundPort, PostTask and CreateUtp3Socket from any thread: Send holds
// `send_mutex_` shared while it uses the sending socket, and a rebind or
// close takes it exclusively before it closes that socket, so no datagram
// goes out on a descriptor closed (or reused) meanwhile; the bound port is
// atomic. SetDeferredCall, CancelDeferredCall, AddTimer and the older
// engines on the events loop only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "sync/net/foreign_datagram_queue.h"
#include "sync/net/udp_quota.h"
#include "sync/net/udp_socket.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/thread_timer.h"
#include "sync/utp/utp3_config.h"
#include "sync/utp/utp3_engine.h"
#include "sync/utp/utp_engines.h"

class BandwidthChannel;
class InMemLog;
class TransferSettings;
class TunnelCheckConnection;
class Utp3CtxEventHandler;
class Utp3Runner;
class UTP3SocketWrapper;
struct DataPipeThreadConfig;
struct GeneralSettings;

// What the managers of one core share: the packet quotas, the names of the
// third-generation sockets and a few switches.
struct UdpShared {
    UdpQuotas quotas;
    // "net.enable_mmsg" as the last settings applied it.
    std::atomic<bool> mmsg_enabled{false};
    // The numbers of the next outgoing ("O") and accepted ("I") socket names.
    std::atomic<uint32_t> next_outgoing{1};
    std::atomic<uint32_t> next_accepted{0};
    // Failed waits for readable sockets, which lengthen the pause after each.
    std::atomic<uint64_t> poll_failures{0};
    // The core's in-memory trace, which the streams record into while it is
    // on; null: no trace. Set before the managers listen.
    std::shared_ptr<InMemLog> trace;
};

class UDPSocketManager {
public:
    // The refill period of the quotas and the step of every stream's timer.
    static constexpr uint64_t kSocketTimerUsec = 50000;
    // The loop's pace while a listening third-generation engine waits for
    // connections, and while data waits to go out; otherwise the loop
    // sleeps until the next time-out or timer is due, or until it is woken.
    static constexpr std::chrono::milliseconds kIdleWait{20};
    static constexpr std::chrono::milliseconds kBusyWait{1};
    // The longest a due time is trusted ahead: a clock that jumps cannot
    // put the loop to sleep for longer.
    static constexpr uint64_t kLongestWaitMs = 60000;

    // `general` is the core's general settings (the second-generation
    // engine's rates and congestion, the local peers' exemption of the
    // streams); null: the process's.
    UDPSocketManager(std::shared_ptr<TransferSettings> settings,
                     std::shared_ptr<UtpEngines> engines, std::shared_ptr<UdpShared> shared,
                     std::shared_ptr<GeneralSettings> general = nullptr);
    virtual ~UDPSocketManager();
    UDPSocketManager(const UDPSocketManager&) = delete;
    UDPSocketManager& operator=(const UDPSocketManager&) = delete;

    // Binds the sockets to `address` anew and starts the events loop: 0, also
    // when the address family cannot be used on this host (no socket, no
    // thread); -1 when the port is taken.
    int StartListening(const SockAddr& address);
    // Stops the loop and closes the sockets.
    void Close();
    // The first socket's bound port, or -1.
    int GetBoundPort() const { return bound_port_.load(std::memory_order_acquire); }
    // Accepts no further incoming streams; returns once the loop has done so
    // (at once when the loop does not run).
    void StopListening();

    // One datagram through the first socket: what the system returns, 0
    // without a socket, -1 (errno EAGAIN) while the send quota is spent.
    int Send(const SockAddr& to, const void* data, int length, unsigned flags);
    // Runs the task on the events loop at its next tick, in posting order.
    void PostTask(std::function<void()> task);
    // Events loop: makes `call` the one call to run at the end of the tick;
    // a pending call of another owner runs first, one of the same owner
    // stays.
    void SetDeferredCall(const void* owner, std::function<void()> call);
    // Events loop: forgets a pending call of `owner`.
    void CancelDeferredCall(const void* owner);
    // Events loop: registers a timer with the loop.
    std::shared_ptr<ThreadTimer> AddTimer(std::shared_ptr<ThreadTimer> timer);

    // The settings layer read from the next StartListening on: the core's
    // layer replaces the root it was made with once the configuration is
    // applied.
    void SetSettings(std::shared_ptr<TransferSettings> settings);

    // A third-generation connection to `remote`, named "O<n>"; null when the
    // engine makes none.
    std::shared_ptr<Utp3::ISocket> CreateUtp3Socket(
        const SockAddr& remote, std::shared_ptr<Utp3::ISocketEventHandler> handler);
    void RemoveUtp3Socket(std::shared_ptr<Utp3::ISocket> socket);

    // Where accepted streams go: the message thread of their upper half and
    // the triage of peer discovery. Set before listening.
    // `channel` (may be null) rate-limits them.
    void SetIncoming(std::shared_ptr<DataPipeThreadConfig> config,
                     std::shared_ptr<TunnelCheckConnection> triage,
                     BandwidthChannel* channel = nullptr);
    BandwidthChannel* channel() const { return channel_; }
    const std::shared_ptr<DataPipeThreadConfig>& incoming_config() const {
        return incoming_config_;
    }
    const std::shared_ptr<TunnelCheckConnection>& triage() const { return triage_; }

    bool IsLoopRunning() const { return loop_running_.load(std::memory_order_acquire); }
    bool IsEventsThread() const;
    // Ticks the loop has run since it was made; tests count its wake-ups.
    uint64_t tick_count() const { return ticks_.load(std::memory_order_relaxed); }
    // The ring size of the foreign-datagram queue for a late factor: room
    // for 180 datagrams per unit, plus the slot a ring keeps free.
    static size_t ForeignQueueCapacity(int64_t late_factor);

    UtpContext& utp() { return *utp_; }
    UtpContext& utp2() { return *utp2_; }
    const std::shared_ptr<Utp3::IContext>& utp3() const { return utp3_context_; }
    UdpShared& shared() { return *shared_; }
    const GeneralSettings& general() const { return *general_; }
    const Utp3::SocketConfig& socket_config() const { return socket_config_; }
    const Utp3::ContextConfig& context_config() const { return context_config_; }
    int32_t ipv4_mtu() const { return ipv4_mtu_; }
    int32_t ipv6_mtu() const { return ipv6_mtu_; }
    size_t socket_count() const { return sockets_.size(); }
    const std::vector<std::shared_ptr<WrappedUdpSocket>>& sockets() const { return sockets_; }
    ForeignDatagramQueue& foreign_queue() { return *foreign_; }
    // The largest datagram payload towards `peer`: its family's MTU less the
    // IP and UDP headers.
    uint64_t UdpMtuFor(const sockaddr* peer) const;

protected:
    // A new shared socket; tests make sockets that fail.
    virtual std::shared_ptr<WrappedUdpSocket> MakeSocket(bool reuse_address);

private:
    friend class Utp3Runner;

    void ApplySettings();
    void InstallEngineCallbacks();
    void InstallAcceptCallbacks(bool on);
    void StartThreads();
    void StopThreads();
    void EventsLoop(bool enable_utp3);
    void RunLoop(bool enable_utp3);
    // Makes the loop tick at once, from any thread.
    void Wake();
    // The wait before the next tick: until the soonest due time-out, timer
    // or statistics report; none when nothing is due.
    std::optional<std::chrono::microseconds> WaitUntilDue(uint32_t result);
    uint32_t Tick();
    void RunPostedTasks();
    void DrainForeignDatagrams();
    void DropForeignDatagrams();
    void ReleaseSockets();

    std::shared_ptr<TransferSettings> Settings() const;

    mutable std::mutex settings_mutex_;
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<UtpEngines> engines_;
    std::shared_ptr<UdpShared> shared_;
    std::shared_ptr<GeneralSettings> general_;
    std::shared_ptr<DataPipeThreadConfig> incoming_config_;
    std::shared_ptr<TunnelCheckConnection> triage_;
    BandwidthChannel* channel_ = nullptr;

    std::vector<std::shared_ptr<WrappedUdpSocket>> sockets_;
    // The first socket, for Send; guarded by send_mutex_.
    std::shared_mutex send_mutex_;
    std::shared_ptr<WrappedUdpSocket> send_socket_;
    std::atomic<int> bound_port_{-1};
    std::unique_ptr<ForeignDatagramQueue> foreign_;

    std::mutex wake_mutex_;
    std::condition_variable wake_;
    // Guarded by wake_mutex_: a wake that came while the loop was busy is
    // not lost.
    bool wake_requested_ = false;
    std::atomic<uint64_t> ticks_{0};
    std::atomic<bool> stop_requested_{true};
    std::atomic<bool> loop_running_{false};
    std::thread events_thread_;
    std::atomic<std::thread::id> events_thread_id_{};

    std::mutex tasks_mutex_;
    std::vector<std::function<void()>> posted_tasks_;
    const void* deferred_owner_ = nullptr;
    std::function<void()> deferred_call_;
    ThreadTimerList timers_;
    uint64_t last_stats_us_ = 0;
    // The last statistics text was not empty: the next is due a second on.
    bool stats_pending_ = false;

    int32_t ipv4_mtu_ = 1500;
    int32_t ipv6_mtu_ = 1500;
    std::unique_ptr<UtpContext> utp_;
    std::unique_ptr<UtpContext> utp2_;
    Utp3::SocketConfig socket_config_ = Utp3::SocketConfig::BuiltIn();
    Utp3::ContextConfig context_config_ = Utp3::ContextConfig::BuiltIn();
    std::shared_ptr<Utp3::IContext> utp3_context_;
    std::shared_ptr<Utp3CtxEventHandler> utp3_handler_;
    std::shared_ptr<UTP3SocketWrapper> utp3_listener_;
    std::unique_ptr<Utp3Runner> runner_;
};
