// The third-generation engine as one object: the registry of its sockets,
// the making of outgoing, listening and accepted sockets, the tick that runs
// the sockets' timers, the service threads, and the statistics line that the
// UDP socket manager logs once a second. It makes no system call of its own:
// time, random numbers, threads, log output and datagrams come from its host
// (ICtxEventHandler), which must be set first and outlive the context.
//
// Threads: Tick, GetStats, Start/Stop/JoinServiceThreads and
// ForceDisconnectSockets on the host's events loop; OpenConnection and
// ScheduleRemoveSocket on the socket owners' threads; the socket states call
// Now, SendReset, MakeAcceptedSocket and AddSocket from the threads that
// drive them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/utp/utp3_config.h"
#include "sync/utp/utp3_engine.h"
#include "sync/utp/utp3_engine_context.h"
#include "sync/utp/utp3_idle_waiter.h"
#include "sync/utp/utp3_receive_path.h"
#include "sync/utp/utp3_service_threads.h"
#include "sync/utp/utp3_shared_socket_list.h"
#include "sync/utp/utp_engines.h"

class InMemLog;

namespace Utp3 {

class Context : public IContext,
                public IEngineContext,
                public std::enable_shared_from_this<Context> {
public:
    // At most this many sockets are described by one statistics text.
    static constexpr size_t kStatsSockets = 5;

    // Throws std::runtime_error for more than ten socket threads. `trace`
    // (may be null) is the in-memory trace the sockets record into.
    Context(const ContextConfig& config, std::shared_ptr<InMemLog> trace);
    ~Context() override;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // IContext.
    void SetEventHandler(const std::shared_ptr<ICtxEventHandler>& handler) override;
    bool Tick(int64_t now, bool now_given) override;
    bool Tick() { return Tick(0, false); }
    std::shared_ptr<ISocket> OpenConnection(const std::shared_ptr<ISocketEventHandler>& handler,
                                            const SockAddr& peer,
                                            const SocketConfig& config) override;
    std::shared_ptr<ISocket> Listen(const std::shared_ptr<ISocketEventHandler>& handler,
                                    const SocketConfig& config) override;
    void ScheduleRemoveSocket(std::shared_ptr<ISocket> socket) override;
    std::vector<uint64_t> StartServiceThreads(bool receive_only) override;
    void StopServiceThreads() override;
    void JoinServiceThreads() override;
    void ForceDisconnectSockets() override;
    std::string GetStats() override;

    // IEngineContext.
    int64_t Now() override;
    bool SendReset(const SockAddr& to, uint16_t conn_id) override;
    std::shared_ptr<Socket> MakeAcceptedSocket(const SockAddr& from, uint16_t conn_id,
                                               const SocketConfig& config) override;
    bool AddSocket(const std::shared_ptr<Socket>& socket) override;
    InMemLog* Trace() override { return trace_.get(); }

    std::shared_ptr<ISocket> AddSocketShared(const std::shared_ptr<Socket>& socket);
    // Takes the socket out of the registry; its last owner then frees it.
    std::shared_ptr<ISocket> RemoveSocket(ISocket* socket);
    std::shared_ptr<Socket> MakeSocket(const SocketConfig& config, const SockAddr& peer,
                                       uint16_t conn_id);

    SendRoundStats& send_stats() { return send_stats_; }
    RecvMsgsFromSocketThreads& receive_exchange() { return recv_from_sockets_; }
    SharedSocketList& socket_list() { return socket_list_; }
    size_t socket_count() const { return socket_list_.size(); }

private:
    std::shared_ptr<ICtxEventHandler> Handler() const;
    void ApplyRemovals();
    void RefreshView();
    // Wakes every service thread so that it looks at the socket list.
    void WakeAll();
    ThreadClock MakeClock(ICtxEventHandler* handler) const;

    // The list first: the threads' registrations point into it.
    SharedSocketList socket_list_;
    SharedSocketList::User view_;
    std::vector<std::unique_ptr<IdleWaiter>> idle_waiters_;
    ContextConfig config_;
    RecvMsgsFromSocketThreads recv_from_sockets_;
    std::shared_ptr<InMemLog> trace_;
    mutable std::mutex handler_mutex_;
    std::weak_ptr<ICtxEventHandler> event_handler_;
    std::atomic<uint64_t> cpu_max_{0};
    std::atomic<uint64_t> cpu_avg_{0};
    SendRoundStats send_stats_;
    std::mutex removals_mutex_;
    std::vector<std::shared_ptr<ISocket>> pending_removals_;
    std::shared_ptr<AckAndStatsThread> ack_and_stats_thread_;
    std::shared_ptr<DispatchMsgsThread> dispatch_msgs_thread_;
    std::vector<std::shared_ptr<SendMsgsThread>> send_msgs_threads_;
    std::vector<std::shared_ptr<SocketReadThread>> socket_read_threads_;
};

// A context for `config`; throws std::runtime_error for more than ten socket
// threads.
std::shared_ptr<IContext> MakeContext(const ContextConfig& config,
                                      std::shared_ptr<InMemLog> trace = nullptr);

// The engines the UDP socket managers run: this engine's contexts, and the
// older generations from `older`.
class EnginesWithUtp3 : public UtpEngines {
public:
    explicit EnginesWithUtp3(std::shared_ptr<UtpEngines> older,
                             std::shared_ptr<InMemLog> trace = nullptr);
    std::unique_ptr<UtpContext> MakeUtpContext() override { return older_->MakeUtpContext(); }
    std::unique_ptr<UtpContext> MakeUtp2Context() override { return older_->MakeUtp2Context(); }
    std::shared_ptr<IContext> MakeUtp3Context(const ContextConfig& config) override;

private:
    std::shared_ptr<UtpEngines> older_;
    std::shared_ptr<InMemLog> trace_;
};

}  // namespace Utp3
