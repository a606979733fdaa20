/*
 * Runs the network event loop: one thread waits on a kernel event queue, hands the events to
 * sockets and does the periodic work around them. After the wait, a pass dispatches the batch,
 * flushes, runs posted tasks, sweeps the sockets for time-outs and service, ticks the session and
 * chooses the next wait, all under the network lock. Posted tasks have a mutex of their own, so
 * posting does not wait for a pass. wait_state_ tells posters whether the loop needs waking.
 * Shutdown refuses new tasks, runs the queued ones and then deletes the sockets.
 */
#include "sync/net/network_thread.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sync/core/profiler.h"
#include "sync/logging/pnlog.h"
#include "sync/net/dns_resolver.h"
#include "sync/net/network_config.h"
#include "sync/net/network_state.h"
#include "sync/settings/global_settings.h"
#include "sync/util/net/network_lock.h"
#include "sync/util/util_helpers.h"

namespace {

constexpr int kProfileKindPass = 15;
// Idle chunks go back to the system every this many seconds.
constexpr int kPurgeSeconds = 30;

}  // namespace

bool IsAddressFamilyAllowed(const SockAddr& addr, const GeneralSettings& general) {
    if (addr.IsLocal() && !general.net_allow_lan_connections.load()) return false;
    bool v4 = addr.family == AF_INET || addr.IsV4Mapped();
    if (v4) return !general.net_disable_ipv4.load();
    return !general.net_disable_ipv6.load();
}

NetworkThread::NetworkThread(std::shared_ptr<DnsResolver> resolver,
                             std::shared_ptr<NetworkState> network_state,
                             std::shared_ptr<GeneralSettings> general)
    : resolver_(std::move(resolver)),
      network_state_(std::move(network_state)),
      general_(GeneralSettingsOrProcess(std::move(general))) {
    rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        // Clamped before the cast, since rlim_t is wider than int32_t. With no limit, or when the
        // call fails, descriptor_bound_ keeps its initial value.
        descriptor_bound_ = static_cast<int32_t>(std::min<rlim_t>(limit.rlim_cur, INT32_MAX));
    } else {
        SOFT_ASSERT(false);
    }
    long iov_max = sysconf(_SC_IOV_MAX);
    // At most 128 buffers per vector write: a system limit of 1024 gives 128, a limit of 16 gives
    // 16, and an unknown limit (-1) gives 128.
    vector_write_limit_ = iov_max > 0 ? static_cast<int32_t>(std::min<long>(iov_max, 128)) : 128;
    thread_.Init(nullptr);
}

NetworkThread::~NetworkThread() {
    Stop();
    // Sockets made but never driven by a thread still go with it.
    if (!sockets_.empty()) ReleaseSockets();
    std::lock_guard<std::mutex> hold(task_mutex_);
    // Tasks still queued here are destroyed without being run.
    for (Socket::Task* task : tasks_) delete task;
    tasks_.clear();
}

bool NetworkThread::IsNetworkThread() const {
    // started_ is tested first because thread_id_ is filled in only by Start.
    return started_.load() && pthread_equal(pthread_self(), thread_id_) != 0;
}

bool NetworkThread::HasNoNetwork() const {
    return network_state_ && network_state_->GetType() == NetworkState::NO_NETWORK;
}

void NetworkThread::Start() {
    if (started_.load()) return;
    NetworkLockHolder lock;
    RefreshCachedClocks();
    if (!events_.Open()) {
        perror("kqueue creation failed, terminating");
        _exit(2);
    }
    ApplyRateLimits();
    stats_.Start();
    if (resolver_) {
        // The callback ends a long wait, so that a finished lookup is handed over by the
        // ProcessCompleted call of the pass that follows.
        completion_queue_ = resolver_->RegisterCompletionQueue([this] { Wakeup(false); });
    }
    {
        std::lock_guard<std::mutex> hold(task_mutex_);
        accepting_ = true;
    }
    running_.store(true);
    InitCpuSocketAffinity();
    thread_.Start(&NetworkThread::ThreadMain, this, &thread_id_);
    started_.store(true);
}

// Must be called from another thread: it joins the loop's thread, and Wakeup does nothing on that
// one. A second call returns at once.
void NetworkThread::Stop() {
    if (!started_.load()) return;
    // Cleared before the wake-up; the other way round the loop could wake, still see the flag set
    // and wait again. The wake-up is forced because an ordinary one is skipped while a pass seems
    // to be running.
    thread_.keepRunning.store(false);
    Wakeup(true);
    thread_.Join();
    started_.store(false);
    if (resolver_ && completion_queue_ >= 0) {
        // Only after the join, because each pass uses this queue number until the thread has
        // ended.
        resolver_->UnregisterCompletionQueue(static_cast<uint32_t>(completion_queue_));
        completion_queue_ = -1;
    }
    stats_.Stop();
    wait_state_.store(0);
}

void* NetworkThread::ThreadMain(void* argument) {
    static_cast<NetworkThread*>(argument)->Run();
    return nullptr;
}

void NetworkThread::Run() {
    pthread_setname_np(pthread_self(), kThreadName);
    // Writes to a peer that is gone must give EPIPE, not end the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // All three clocks start at the present, so the first second and the first 50 ms are counted
    // from here.
    last50_ = last_second_ = last_pass_ = GetTickCount64();
    second_count_ = 0;
    wait_state_.store(kPassDone);
    while (thread_.keepRunning.load()) Pass();
    // Closing the queue before the last RunTasks means that a task accepted earlier still runs,
    // while one posted later is deleted by PostTask.
    SetTasksAccepted(false);
    {
        NetworkLockHolder lock;
        RunTasks();
    }
    ReleaseSockets();
    {
        NetworkLockHolder lock;
        // Swapping with an empty vector also gives back the list's memory, which clear() would
        // keep.
        std::vector<Socket*>().swap(sockets_);
    }
    running_.store(false);
}

void NetworkThread::Pass() {
    // Until the wait returns the state stays kPassDone, so a task posted from
    // now on wakes the wait. One posted while the last pass ran (which woke
    // nothing) is waiting already: the wait then only polls. A socket the
    // sweep left wanting service (input it could not yet take) is served
    // again at once the same way.
    bool poll = service_pending_;
    if (!poll) {
        std::lock_guard<std::mutex> hold(task_mutex_);
        poll = !tasks_.empty();
    }
    load_meter_.BeginWait();
    int count = events_.Wait(poll ? 0 : next_wait_ms_);
    load_meter_.EndWait();
    // From here to the end of the pass, posters see kWaitMs and skip the trigger.
    wait_state_.store(kWaitMs);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) count = 0;
    RefreshCachedClocks();

    uint64_t now = GetTickCount64();
    int64_t since_pass = static_cast<int64_t>(now - last_pass_);
    if (since_pass < 0) since_pass = 0;
    bool second_elapsed = now - last_second_ >= 1000;
    if (second_elapsed) {
        // After a long stall the counter starts again from now instead of
        // firing once for every second missed.
        last_second_ = now - last_second_ >= 3000 ? now : last_second_ + 1000;
    }

    NetworkLockHolder lock;
    std::shared_ptr<ProfilerMessage> measure = Profiler::BeginMeasure(kProfileKindPass);
    if (count > 0 && Dispatch(events_.Collect(batch_))) last_busy_ = now;
    last_pass_ = now;
    if (now - last50_ >= 50) {
        RefreshCachedClocks();
        last50_ = now;
        FlushAndResume();
    }
    RunTasks();
    // A changed setting reaches the sockets within a second; an unchanged
    // one costs nothing.
    if (second_elapsed) ApplyRateLimits();
    // The counter moves only when second_elapsed is true, so the purge comes on every thirtieth
    // such pass.
    if (second_elapsed && ++second_count_ >= kPurgeSeconds) {
        second_count_ = 0;
        pool_.purge();
        read_spans_.Purge();
    }
    Sweep(second_elapsed);
    if (session_tick_) session_tick_(second_elapsed, since_pass);
    for (size_t i = 0; i < sockets_.size(); ++i) sockets_[i]->OnLoopPass();
    if (resolver_ && completion_queue_ >= 0)
        resolver_->ProcessCompleted(static_cast<uint32_t>(completion_queue_));
    next_wait_ms_ = WaitBeforeNextPass(now);
    Profiler::EndMeasure(measure, 1);
    passes_.fetch_add(1, std::memory_order_relaxed);
    wait_state_.store(kPassDone);
}

// Returns milliseconds for the next wait: the short kWaitMs while a socket asks for it or work was
// recent, else the time left until the next once-a-second turn. With last_second_ at 10000 and now
// at 10400 that is 600.
int32_t NetworkThread::WaitBeforeNextPass(uint64_t now) {
    for (const Socket* socket : sockets_) {
        if (socket->WantsShortPasses()) {
            last_busy_ = now;
            return kWaitMs;
        }
    }
    // Traffic comes in bursts: the short pace lasts a while after a socket's
    // last event or work, so that a transfer keeps the pace it had.
    if (now - last_busy_ < kBusyHoldMs) return kWaitMs;
    // Nothing to flush, serve or resume: only the once-a-second work is due
    // (time-outs, the session's tick, rate limits); a post, a completion or
    // a kernel event wakes the wait before that.
    const uint64_t due = last_second_ + 1000;
    // Both values are unsigned, so an overdue turn must be caught before the subtraction, which
    // would wrap to a huge number.
    if (due <= now) return 0;
    return static_cast<int32_t>(std::min<uint64_t>(due - now, 1000));
}

bool NetworkThread::Dispatch(int count) {
    bool dispatched = false;
    // The batch position is kept in members so that ForgetLaterEvents, called from within a
    // handler, can reach the entries not yet handled.
    batch_count_ = count;
    for (int i = 0; i < batch_count_; ++i) {
        KernelEvent& event = batch_[i];
        if (event.ident == EventQueue::kWakeupIdent || event.ident == -1) continue;
        if ((event.flags & EventQueue::kError) != 0 && event.data == ENOENT) continue;
        auto* socket = static_cast<Socket*>(event.udata);
        // A null udata is the mark ForgetLaterEvents leaves; a negative index means the socket is
        // off the list.
        if (socket == nullptr || socket->list_index() < 0) continue;
        socket->mark_fired(event.filter == EventQueue::kFilterRead ? socket->read_record()
                                                                   : socket->write_record(),
                           true);
        if ((event.flags & EventQueue::kEof) != 0) {
            // A later entry of the same socket carries the end of stream.
            for (int j = i + 1; j < batch_count_; ++j) {
                // If entry 0 is a read with end of stream and entry 2 belongs to the same socket,
                // entry 0 is handled as a plain read and entry 2 takes over the flag and entry 0's
                // data value. The socket thus sees its other events before the end.
                if (batch_[j].udata == socket) {
                    batch_[j].flags |= EventQueue::kEof;
                    batch_[j].data = event.data;
                    event.flags &= static_cast<uint16_t>(~EventQueue::kEof);
                    break;
                }
            }
            socket->mark_fired(socket->read_record(), true);
            socket->mark_fired(socket->write_record(), true);
        }
        batch_index_ = i;
        // The handler may remove the socket, so nothing after this call touches it.
        ProcessEvent(socket, event);
        dispatched = true;
    }
    batch_count_ = 0;
    batch_index_ = 0;
    return dispatched;
}

void NetworkThread::ProcessEvent(Socket* socket, const KernelEvent& event) {
    if (socket->fd() < 0) return;
    uint32_t flags = 0;
    int error = 0;
    bool eof = (event.flags & EventQueue::kEof) != 0;
    if (event.filter == EventQueue::kFilterRead) flags |= Socket::kEventReadable;
    if (event.filter == EventQueue::kFilterWrite) {
        flags |= Socket::kEventWritable;
        if (eof) flags |= Socket::kEventHangup;
    }
    if ((event.flags & EventQueue::kError) != 0) {
        error = static_cast<int>(event.data);
        if (eof) flags |= Socket::kEventHangup;
    } else if (eof) {
        // On a read event, a non-zero data value means bytes are still unread: the socket is told
        // to read them and not yet that the peer has hung up.
        flags |= event.data != 0 ? Socket::kEventReadable : Socket::kEventHangup;
    }
    if ((socket->options() & Socket::kConnectInProgress) != 0) {
        // The first event after a connect settles it, so the flag goes before the outcome is
        // examined. A failed attempt ends in this block without reaching OnEvent; a busy address
        // is first tried again from another port.
        socket->set_options(socket->options() & ~Socket::kConnectInProgress);
        int outcome = socket->get_socket_error();
        if (outcome != 0 || (event.flags & EventQueue::kError) != 0) {
            if (outcome == EADDRINUSE && socket->RetryFromNextPort()) return;
            if (outcome != 0) socket->set_error(outcome, nullptr);
            return;
        }
        // A connection that was made and at once closed by the peer is still
        // reported as made; its end of stream follows as a hang-up.
        flags |= Socket::kEventConnected;
    }
    if (error != 0 && (flags & Socket::kEventHangup) != 0) flags |= Socket::kEventReadable;
    socket->OnEvent(flags);
}

void NetworkThread::FlushAndResume() {
    // All sockets are flushed before any throttled one resumes reading. Loops by index stay valid
    // if a call makes the vector grow, where an iterator would dangle.
    for (size_t i = 0; i < sockets_.size(); ++i) sockets_[i]->FlushPending();
    int64_t threshold = Network_GetConfig().read_resume_threshold;
    for (size_t i = 0; i < sockets_.size(); ++i) {
        Socket* socket = sockets_[i];
        if (socket->has_flags(Socket::kStream | Socket::kReadThrottled))
            socket->ResumeReading(threshold);
    }
}

void NetworkThread::RunTasks() {
    std::list<Socket::Task*> tasks;
    {
        std::lock_guard<std::mutex> hold(task_mutex_);
        // The list is taken under the mutex and run without it, so a task may itself post without
        // deadlock. What it posts lands in the emptied list and runs in the next pass, which then
        // polls instead of waiting.
        tasks.swap(tasks_);
    }
    for (Socket::Task* task : tasks) {
        task->Run();
        delete task;
    }
}

void NetworkThread::Sweep(bool second_elapsed) {
    service_pending_ = false;
    for (size_t i = 0; i < sockets_.size();) {
        Socket* socket = sockets_[i];
        if (second_elapsed && socket->timeout_seconds() != 0) {
            // Counts whole seconds down, with 0 meaning no time-out: a value of 3 fires on the
            // third elapsed second.
            socket->set_timeout_seconds(socket->timeout_seconds() - 1);
            if (socket->timeout_seconds() == 0) socket->OnTimeout();
        }
        // The list may have changed under the timeout's hands.
        if (i >= sockets_.size()) break;
        socket = sockets_[i];
        if (socket->has_flags(Socket::kNeedsService)) {
            // A true result leaves i in place, so the socket now in that slot, such as one
            // RemoveSocket moved there from the end, is looked at next.
            if (socket->Service()) continue;
            if (socket->has_flags(Socket::kNeedsService)) service_pending_ = true;
        }
        ++i;
    }
}

void NetworkThread::ApplyRateLimits() {
    auto bytes = [](int32_t kilobytes) {
        // Negative settings become 0, and widening before the multiplication avoids overflow:
        // 4194304 kilobytes give 4294967296 bytes, too many for 32 bits.
        return static_cast<uint64_t>(std::max(kilobytes, 0)) * 1024;
    };
    stats_.SetRateLimits(bytes(general_->max_ul_rate.load()), bytes(general_->max_dl_rate.load()));
}

void NetworkThread::Wakeup(bool force) {
    // The network thread need not wake itself: it looks at tasks_ before its next wait.
    if (IsNetworkThread()) return;
    int32_t state = wait_state_.load();
    if (!force && (state == kWaitMs || state == 0)) return;
    // Stored before the trigger, so further posts see kWaitMs and a burst of them normally costs
    // one trigger.
    wait_state_.store(kWaitMs);
    events_.Trigger();
}

// Takes ownership of the task: RunTasks deletes it after running it, and a refused one is deleted
// here unrun. Test and insertion share one lock, so nothing joins the list once
// SetTasksAccepted(false) has returned.
void NetworkThread::PostTask(Socket::Task* task) {
    {
        std::lock_guard<std::mutex> hold(task_mutex_);
        if (!accepting_) {
            delete task;
            return;
        }
        tasks_.push_back(task);
    }
    Wakeup(false);
}

void NetworkThread::Post(std::function<void()> function) {
    PostTask(new GenericNetworkTask(std::move(function)));
}

void NetworkThread::SetTasksAccepted(bool accepted) {
    std::lock_guard<std::mutex> hold(task_mutex_);
    accepting_ = accepted;
}

void NetworkThread::AddSocket(Socket* socket) {
    if (sockets_.size() == sockets_.capacity()) sockets_.reserve(sockets_.size() + kListGrowth);
    socket->set_list_index(static_cast<int64_t>(sockets_.size()));
    sockets_.push_back(socket);
}

// Takes the socket off the list without deleting it. The last socket fills the gap, so removal
// needs no shifting but changes the order: removing B from A, B, C, D leaves A, D, C.
void NetworkThread::RemoveSocket(Socket* socket) {
    int64_t index = socket->list_index();
    if (index < 0 || static_cast<size_t>(index) >= sockets_.size() || sockets_[index] != socket) {
        SOFT_ASSERT(false);
        return;
    }
    Socket* last = sockets_.back();
    sockets_.pop_back();
    socket->set_list_index(-1);
    if (last != socket) {
        sockets_[index] = last;
        last->set_list_index(index);
        last->update_events();
    }
}

// Keeps the running batch from reaching a socket that is going away: while entry 2 of 5 is
// handled, entries 3 and 4 are cleared if they name it. Outside Dispatch both counters are 0 and
// the loop does nothing.
void NetworkThread::ForgetLaterEvents(Socket* socket) {
    for (int i = batch_index_ + 1; i < batch_count_; ++i)
        if (batch_[i].udata == socket) batch_[i].udata = nullptr;
}

void NetworkThread::ReleaseSockets() {
    stats_.Stop();
    NetworkLockHolder lock;
    // Streams are closed first, while the other sockets still exist. They are closed again below,
    // so close(false) has to bear being repeated.
    for (size_t i = 0; i < sockets_.size(); ++i)
        if (sockets_[i]->has_flags(Socket::kStream)) sockets_[i]->close(false);
    while (!sockets_.empty()) {
        Socket* socket = sockets_.front();
        LogMessage(LOG_NET, "%S: deleting %S", "Network_ReleaseSockets",
                   socket->class_name().c_str());
        socket->close(false);
        // Must come before the delete, since it reads and writes the socket's index. It also
        // shortens the list, which is what ends the loop.
        RemoveSocket(socket);
        delete socket;
    }
    LogMessage(LOG_NET, "%S: all sockets have been released", "Network_ReleaseSockets");
}
