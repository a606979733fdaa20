/*
 * Owns the engine's sockets and service threads and connects both to the host's event handler. New
 * sockets get their configuration and random numbers here and then enter a shared socket list,
 * which the service threads are given and Tick walks through its own cached view. Removals can be
 * queued and are carried out by Tick or ForceDisconnectSockets, outside the walk over that view.
 * The host is held weakly, so methods that need it first take an owning pointer and fall back when
 * it is gone. Service threads are started, stopped and joined in that order, and the destructor
 * does the last two if threads still run.
 */
#include "sync/utp/utp3_context.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "sync/logging/in_mem_log.h"
#include "sync/utp/utp3_packet.h"
#include "sync/utp/utp3_socket.h"

namespace Utp3 {

namespace {

// Addresses as the accepted-connection check compares them: family, port
// and address, nothing else.
bool SameAddress(const SockAddr& a, const SockAddr& b) {
    if (a.family() != b.family()) return false;
    const auto* x = reinterpret_cast<const uint8_t*>(a.get());
    const auto* y = reinterpret_cast<const uint8_t*>(b.get());
    switch (a.family()) {
        case AF_INET:
            // The 6 bytes after the family are the port (2) and the IPv4 address (4); the padding
            // behind them is not compared.
            return std::memcmp(x + 2, y + 2, 6) == 0;
        case AF_INET6:
            // Compares the port at offset 2 and the 16 address bytes at offset 8. The flow label
            // between them and the scope id after them are skipped, so they cannot make one peer
            // look like two.
            return std::memcmp(x + 2, y + 2, 2) == 0 && std::memcmp(x + 8, y + 8, 16) == 0;
        case 0:
            return true;
        default:
            return false;
    }
}

}  // namespace

Context::Context(const ContextConfig& config, std::shared_ptr<InMemLog> trace)
    : config_(config), recv_from_sockets_(config), trace_(std::move(trace)) {
    // Waiter i belongs to send thread i. The waiters are made here, not with the threads, so
    // WakeAll, GetStats and JoinServiceThreads can walk them even when no send thread was started.
    for (uint64_t i = 0; i < config_.socket_threads; ++i) {
        idle_waiters_.push_back(
            std::make_unique<IdleWaiter>(static_cast<int64_t>(i), config_.expected_send_duration));
    }
    socket_list_.ClaimUser(view_);
}

Context::~Context() {
    // The host joins the threads before it lets go; a context dropped while
    // they run still may not leave them behind.
    bool running = recv_from_sockets_.running();
    for (const auto& thread : socket_read_threads_) running = running || thread->handle() != 0;
    if (running && Handler()) {
        StopServiceThreads();
        JoinServiceThreads();
    }
    socket_read_threads_.clear();
    // The trace is shared and may outlive this context, so the sink set by SetEventHandler is
    // taken off it.
    if (trace_) trace_->SetSink(nullptr);
    socket_list_.ReleaseUser(view_);
}

// The returned pointer keeps the host alive while the caller uses it; null means that no handler
// was set or that it is gone.
std::shared_ptr<ICtxEventHandler> Context::Handler() const {
    std::lock_guard<std::mutex> lock(handler_mutex_);
    return event_handler_.lock();
}

void Context::SetEventHandler(const std::shared_ptr<ICtxEventHandler>& handler) {
    {
        std::lock_guard<std::mutex> lock(handler_mutex_);
        event_handler_ = handler;
    }
    if (trace_) {
        // Capturing the handler weakly keeps the log from prolonging the host's life; lines logged
        // after the host is gone are dropped by this sink.
        std::weak_ptr<ICtxEventHandler> weak = handler;
        trace_->SetSink([weak](const std::string& line) {
            if (auto host = weak.lock()) host->Log(line);
        });
    }
}

int64_t Context::Now() {
    auto handler = Handler();
    return handler ? handler->Now() : 0;
}

// The clock holds a plain pointer, so the handler must outlive every thread that was given this
// clock.
ThreadClock Context::MakeClock(ICtxEventHandler* handler) const {
    return [handler] { return handler->Now(); };
}

// ---------------------------------------------------------------------------
// Sockets

void Context::WakeAll() {
    for (const auto& waiter : idle_waiters_) waiter->Wake();
    recv_from_sockets_.Wake();
    if (auto handler = Handler()) handler->WakeReaders();
}

std::shared_ptr<Socket> Context::MakeSocket(const SocketConfig& config, const SockAddr& peer,
                                            uint16_t conn_id) {
    auto handler = Handler();
    // Becomes the socket's first sequence number, which is 0 when there is no host.
    const uint32_t random = handler ? handler->Random() : 0;
    return std::make_shared<Socket>(config_, peer, conn_id, this,
                                    ConfigForNewSocket(config, config_, random));
}

std::shared_ptr<ISocket> Context::AddSocketShared(const std::shared_ptr<Socket>& socket) {
    socket_list_.Add(socket, [this] { WakeAll(); });
    return socket;
}

bool Context::AddSocket(const std::shared_ptr<Socket>& socket) {
    AddSocketShared(socket);
    return true;
}

// Looks the socket up in a snapshot to get an owning pointer, which keeps the object alive after
// the list lets go of it. A socket no longer listed gives null, so one scheduled for removal twice
// is removed once.
std::shared_ptr<ISocket> Context::RemoveSocket(ISocket* socket) {
    std::shared_ptr<ISocket> removed;
    for (const auto& held : socket_list_.Snapshot()) {
        if (held.get() == socket) removed = held;
    }
    if (!removed) return nullptr;
    socket_list_.Remove(static_cast<Socket*>(socket), [this] { WakeAll(); });
    return removed;
}

std::shared_ptr<ISocket> Context::OpenConnection(
    const std::shared_ptr<ISocketEventHandler>& handler, const SockAddr& peer,
    const SocketConfig& config) {
    auto host = Handler();
    if (!host) return nullptr;
    const std::vector<std::shared_ptr<Socket>> current = socket_list_.Snapshot();
    uint16_t conn_id = 0;
    for (;;) {
        // Draws 16-bit ids until one is free among all listed sockets, whatever their peer.
        // Listening sockets are made with id 0, so 0 is not handed out while one is listed.
        conn_id = static_cast<uint16_t>(host->Random() & 0xFFFF);
        const bool used = std::any_of(current.begin(), current.end(),
                                      [conn_id](const auto& s) { return s->conn_id() == conn_id; });
        if (!used) break;
    }
    std::shared_ptr<Socket> socket = MakeSocket(config, peer, conn_id);
    // Set before the socket enters the list, because from then on the service threads can reach it
    // and may have events to report.
    if (handler) socket->SetEventHandler(handler);
    return AddSocketShared(socket);
}

std::shared_ptr<ISocket> Context::Listen(const std::shared_ptr<ISocketEventHandler>& handler,
                                         const SocketConfig& config) {
    std::shared_ptr<Socket> socket = MakeSocket(config, SockAddr(), 0);
    socket->Listen();
    if (handler) socket->SetEventHandler(handler);
    return AddSocketShared(socket);
}

// Null means that the connection exists already. Id and address must both match, so two peers may
// use the same id. The new socket is not in the list yet; AddSocket puts it there.
std::shared_ptr<Socket> Context::MakeAcceptedSocket(const SockAddr& from, uint16_t conn_id,
                                                    const SocketConfig& config) {
    for (const auto& socket : socket_list_.Snapshot()) {
        if (socket->conn_id() == conn_id && SameAddress(socket->peer(), from)) return nullptr;
    }
    return MakeSocket(config, from, conn_id);
}

void Context::ScheduleRemoveSocket(std::shared_ptr<ISocket> socket) {
    std::lock_guard<std::mutex> lock(removals_mutex_);
    pending_removals_.push_back(std::move(socket));
}

void Context::ApplyRemovals() {
    std::vector<std::shared_ptr<ISocket>> removals;
    {
        std::lock_guard<std::mutex> lock(removals_mutex_);
        // Taking the whole queue in one swap lets RemoveSocket run without the mutex, so a removal
        // scheduled meanwhile does not deadlock and waits for the next round.
        removals.swap(pending_removals_);
    }
    for (const auto& socket : removals) RemoveSocket(socket.get());
}

void Context::RefreshView() {
    if (!socket_list_.IsCurrent(view_, socket_list_.version())) socket_list_.RefreshNow(view_);
}

// Removals come before the refresh, so the view no longer holds sockets that were already
// scheduled to go. The result tells whether the walk met a socket that is not listening, even if
// the closing ApplyRemovals then drops it.
bool Context::Tick(int64_t now, bool now_given) {
    if (!now_given) now = Now();
    ApplyRemovals();
    RefreshView();
    bool connections = false;
    for (Socket* socket : view_.sockets) {
        socket->DeliverData(now);
        socket->ProcessServiceQueue(now);
        socket->ProcessTimers(now);
        socket->CheckWritable();
        if (!socket->listening()) connections = true;
    }
    // Removals scheduled during the walk are applied only now, since the loop goes over plain
    // pointers in the view.
    ApplyRemovals();
    return connections;
}

bool Context::SendReset(const SockAddr& to, uint16_t conn_id) {
    auto handler = Handler();
    if (!handler) return false;
    uint8_t datagram[kHeaderSize];
    PacketHeader::Reset(conn_id).Write(datagram);
    return handler->SendTo(to, datagram, sizeof datagram);
}

void Context::ForceDisconnectSockets() {
    RefreshView();
    for (Socket* socket : view_.sockets) socket->ForceClose();
    // Works only if ForceClose has led to a scheduled removal for each socket; the second refresh
    // shows whether any stayed behind.
    ApplyRemovals();
    RefreshView();
    if (!view_.sockets.empty()) {
        throw std::runtime_error("ForceDisconnectSockets: some sockets were not closed properly");
    }
}

// ---------------------------------------------------------------------------
// Service threads

std::vector<uint64_t> Context::StartServiceThreads(bool receive_only) {
    std::vector<uint64_t> handles;
    // Threads and clock get this plain pointer, so the host must stay alive until
    // JoinServiceThreads has returned.
    ICtxEventHandler* handler = Handler().get();
    if (handler == nullptr) return handles;
    const ThreadClock clock = MakeClock(handler);
    for (uint64_t i = 0; i < config_.socket_threads; ++i) {
        if (!receive_only) {
            send_msgs_threads_.push_back(std::make_shared<SendMsgsThread>(
                &socket_list_, clock, handler, &send_stats_, i, idle_waiters_[i].get()));
        }
        socket_read_threads_.push_back(
            std::make_shared<SocketReadThread>(clock, handler, i, recv_from_sockets_));
    }
    if (!receive_only) {
        std::vector<IdleWaiter*> waiters;
        for (const auto& waiter : idle_waiters_) waiters.push_back(waiter.get());
        ack_and_stats_thread_ = std::make_shared<AckAndStatsThread>(&socket_list_, clock, handler);
        dispatch_msgs_thread_ = std::make_shared<DispatchMsgsThread>(&socket_list_, clock, handler,
                                                                     std::move(waiters), config_);
    }
    // Every registration on the socket list is made before any thread runs,
    // so one refused for too many users leaves no thread behind.
    auto receive =
        std::make_shared<RecvMsgsThread>(&socket_list_, clock, handler, recv_from_sockets_);
    if (!receive_only) {
        // The acknowledgement thread's handle is not among those returned. With 2 socket threads
        // the caller gets 6 handles (1 dispatch, 2 send, 1 receive, 2 read), or 3 when
        // receive_only is set.
        ack_and_stats_thread_->Start();
        handles.push_back(dispatch_msgs_thread_->Start());
        for (const auto& thread : send_msgs_threads_) handles.push_back(thread->Start());
    }
    handles.push_back(recv_from_sockets_.Start(std::move(receive)));
    for (const auto& thread : socket_read_threads_) handles.push_back(thread->Start());
    return handles;
}

void Context::StopServiceThreads() {
    recv_from_sockets_.Stop();
    for (const auto& thread : send_msgs_threads_) thread->Stop();
    for (const auto& thread : socket_read_threads_) thread->Stop();
    if (dispatch_msgs_thread_) dispatch_msgs_thread_->Stop();
    if (ack_and_stats_thread_) ack_and_stats_thread_->Stop();
    socket_list_.Stop();
}

void Context::JoinServiceThreads() {
    recv_from_sockets_.Join();
    if (dispatch_msgs_thread_) dispatch_msgs_thread_->Join();
    for (size_t i = 0; i < idle_waiters_.size(); ++i) {
        // Send thread i may be sleeping on this waiter, so it is woken before the join, which
        // could otherwise wait on a sleeper. After a receive-only start there are no send threads,
        // hence the bound check.
        idle_waiters_[i]->Wake();
        if (i < send_msgs_threads_.size()) send_msgs_threads_[i]->Join();
    }
    if (ack_and_stats_thread_) ack_and_stats_thread_->Join();
    send_msgs_threads_.clear();
    dispatch_msgs_thread_.reset();
    ack_and_stats_thread_.reset();
    recv_from_sockets_.Wake();
    // The read threads stay in their vector after the join; the destructor asks them for their
    // handles before clearing it.
    for (const auto& thread : socket_read_threads_) thread->Join();
}

// ---------------------------------------------------------------------------
// Statistics

std::string Context::GetStats() {
    // Reading with exchange(0) makes each report cover the time since the previous call. The
    // counters are reset even when the result is an empty string.
    const uint64_t cpu_max = cpu_max_.exchange(0);
    const uint64_t cpu_avg = cpu_avg_.exchange(0);
    const uint64_t imm_rejected = send_stats_.imm_rejected.exchange(0);
    const uint64_t imm_peak = send_stats_.imm_peak.exchange(0);
    const uint64_t imm_total = send_stats_.imm_total.exchange(0);
    const uint64_t wait_rejected = send_stats_.wait_rejected.exchange(0);
    const uint64_t wait_peak = send_stats_.wait_peak.exchange(0);
    const uint64_t wait_total = send_stats_.wait_total.exchange(0);

    std::vector<std::shared_ptr<Socket>> sockets = socket_list_.Snapshot();
    if (sockets.empty()) return std::string();
    // Puts connections ahead of listening sockets, so a listening socket at the start of the
    // window below means that the window holds no connection.
    std::stable_partition(sockets.begin(), sockets.end(),
                          [](const auto& socket) { return !socket->listening(); });
    size_t start = 0;
    size_t count = sockets.size();
    if (count > kStatsSockets) {
        const double r = static_cast<double>(std::rand()) / 2147483647.0;
        start = static_cast<size_t>(r * static_cast<double>(count - kStatsSockets));
        // With 3 sockets over the limit, r = 0.5 gives start 1 and r = 1 gives 3, the last start
        // that still leaves a full window. The min keeps rounding or a larger std::rand range from
        // going past it.
        start = std::min(start, count - kStatsSockets);
        count = kStatsSockets;
    }
    if (sockets[start]->listening()) return std::string();

    std::ostringstream out;
    out << "cpu={ max=" << static_cast<double>(cpu_max) / 1000
        << "ms avg=" << static_cast<double>(cpu_avg) / 1000 << "ms } recv={ ";
    recv_from_sockets_.Stats(out);
    out << " } out={ ttl/pc/rj imm={ " << imm_total << "/" << imm_peak << "/" << imm_rejected
        << " } wait={ " << wait_total << "/" << wait_peak << "/" << wait_rejected << " } times=";
    for (size_t i = 0; i < idle_waiters_.size(); ++i) {
        out << i << "={ ";
        idle_waiters_[i]->Stats(out);
        out << " } ";
    }
    out << "\n";
    for (size_t i = start; i < start + count; ++i) {
        if (sockets[i]->Dump(out)) out << "\n\t";
    }
    if (sockets.size() > kStatsSockets) out << "...\n";
    return out.str();
}

// ---------------------------------------------------------------------------

std::shared_ptr<IContext> MakeContext(const ContextConfig& config,
                                      std::shared_ptr<InMemLog> trace) {
    return std::make_shared<Context>(config, std::move(trace));
}

// A null `older` is replaced by an empty implementation, so later calls need no null test.
EnginesWithUtp3::EnginesWithUtp3(std::shared_ptr<UtpEngines> older, std::shared_ptr<InMemLog> trace)
    : older_(older ? std::move(older) : std::make_shared<NullUtpEngines>()),
      trace_(std::move(trace)) {}

std::shared_ptr<IContext> EnginesWithUtp3::MakeUtp3Context(const ContextConfig& config) {
    return MakeContext(config, trace_);
}

}  // namespace Utp3
