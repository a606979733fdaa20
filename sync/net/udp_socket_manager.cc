/*
 * Runs three generations of the stream engine over one set of UDP sockets that share a port, with
 * a single events thread. StartListening stops the old thread, rereads the settings, binds the
 * sockets and starts the loop; Close joins the thread before the sockets go. Each tick runs posted
 * tasks, feeds queued foreign datagrams to the second and then the first generation, and drives
 * the engines and timers; the loop then works out how long to sleep. Other threads reach it
 * through PostTask and Wake. The two older engines send through Send, which shares a lock with the
 * release of the sockets.
 */
#include "sync/net/udp_socket_manager.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <stdexcept>

#include "sync/core/profiler.h"
#include "sync/logging/debug_features.h"
#include "sync/logging/pnlog.h"
#include "sync/net/socket.h"
#include "sync/net/tunnel_check_connection.h"
#include "sync/net/udp_stream_socket.h"
#include "sync/net/udp_utp3_host.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/posix/thread_signal_stack.h"
#include "sync/util/util_helpers.h"

namespace {

// Datagram send flag: the datagram must not be fragmented.
constexpr unsigned kDontFragment = 2;
// Entries of the foreign-datagram queue per unit of
// "net.worker_thread_late_factor".
constexpr int64_t kForeignEntriesPerLateFactor = 180;

uint64_t ManagerSteadyMicros() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint64_t SteadyMillis() {
    return ManagerSteadyMicros() / 1000;
}

bool IsIPv6(const sockaddr* address) {
    return address != nullptr && address->sa_family == AF_INET6;
}

// Sets or clears the don't-fragment rule of a descriptor of the family.
void SetDontFragment(int fd, int family, bool on) {
    if (family == AF_INET6) {
        const int value = on ? 1 : 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_DONTFRAG, &value, sizeof value);
    } else {
        // On Linux, DO makes an oversized datagram fail instead of being fragmented, and DONT lets
        // it be fragmented again.
        const int value = on ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
        setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &value, sizeof value);
    }
}

// Runs the pending call of StopListening at most once, also when the task
// that carries it is destroyed unrun.
struct StopSignal {
    std::promise<void> done;
    // The destructor fulfils the promise, so a waiter is freed whether the task ran, threw or was
    // cleared from the queue.
    ~StopSignal() { done.set_value(); }
};

}  // namespace

// The two older engines are made from `engines_`, which therefore has to be initialised before
// them. Null engines and null shared state get defaults; null settings do not, and ApplySettings
// dereferences them.
UDPSocketManager::UDPSocketManager(std::shared_ptr<TransferSettings> settings,
                                   std::shared_ptr<UtpEngines> engines,
                                   std::shared_ptr<UdpShared> shared,
                                   std::shared_ptr<GeneralSettings> general)
    : settings_(std::move(settings)),
      engines_(engines ? std::move(engines) : std::make_shared<NullUtpEngines>()),
      shared_(shared ? std::move(shared) : std::make_shared<UdpShared>()),
      general_(GeneralSettingsOrProcess(std::move(general))),
      foreign_(std::make_unique<ForeignDatagramQueue>(1)),
      utp_(engines_->MakeUtpContext()),
      utp2_(engines_->MakeUtp2Context()) {
    HARD_ASSERT(utp_ != nullptr && utp2_ != nullptr);
    utp_->SetUserData(this);
    utp2_->SetUserData(this);
    InstallEngineCallbacks();
    ApplySettings();
}

void UDPSocketManager::SetSettings(std::shared_ptr<TransferSettings> settings) {
    if (!settings) return;
    std::lock_guard<std::mutex> lock(settings_mutex_);
    settings_ = std::move(settings);
}

std::shared_ptr<TransferSettings> UDPSocketManager::Settings() const {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    return settings_;
}

UDPSocketManager::~UDPSocketManager() {
    // Joins the loop first; from then on no events thread uses the engines, the queue or the
    // sockets.
    StopThreads();
    DropForeignDatagrams();
    utp3_listener_.reset();
    utp3_handler_.reset();
    utp3_context_.reset();
    ReleaseSockets();
}

bool UDPSocketManager::IsEventsThread() const {
    return events_thread_id_.load() == std::this_thread::get_id();
}

uint64_t UDPSocketManager::UdpMtuFor(const sockaddr* peer) const {
    // Takes off the IP and UDP headers, 40 + 8 bytes for IPv6 and 20 + 8 for IPv4: an MTU of 1500
    // leaves 1452 or 1472. The floor of 0 keeps a tiny MTU from turning into a huge unsigned
    // value.
    return IsIPv6(peer) ? static_cast<uint64_t>(std::max(ipv6_mtu_ - 48, 0))
                        : static_cast<uint64_t>(std::max(ipv4_mtu_ - 28, 0));
}

std::shared_ptr<WrappedUdpSocket> UDPSocketManager::MakeSocket(bool reuse_address) {
    return std::make_shared<WrappedUdpSocket>(reuse_address);
}

void UDPSocketManager::SetIncoming(std::shared_ptr<DataPipeThreadConfig> config,
                                   std::shared_ptr<TunnelCheckConnection> triage,
                                   BandwidthChannel* channel) {
    incoming_config_ = std::move(config);
    triage_ = std::move(triage);
    channel_ = channel;
}

// ---------------------------------------------------------------------------
// Settings and engines

size_t UDPSocketManager::ForeignQueueCapacity(int64_t late_factor) {
    // A factor of 10 gives 10 * 180 + 1 = 1801 entries; 0 or below gives 2.
    return static_cast<size_t>(std::max<int64_t>(late_factor * kForeignEntriesPerLateFactor, 1)) +
           1;
}

void UDPSocketManager::ApplySettings() {
    const std::shared_ptr<TransferSettings> held = Settings();
    const TransferSettings& settings = *held;
    const int64_t late_factor = settings.Get<int>(TS_net_worker_thread_late_factor);
    // StartThreads passes a reference to this queue to the third-generation handler, so it may be
    // replaced only while no handler uses it. StartListening stops the threads first.
    foreign_ = std::make_unique<ForeignDatagramQueue>(ForeignQueueCapacity(late_factor));

    // The engine's lines follow each connection step by step, and its
    // statistics every 100 ms while data flows: lines of each request.
    const bool logging = IsDebugLogEnabled(kUdpLogCategory | LOG_DETAIL3);
    for (int32_t option : {16, 17, 26}) utp2_->SetOption(option, logging ? 1 : 0);
    utp2_->SetOption(18, HasDebugFeature(debug_feature::kUtp2Option18) ? 1 : 0);
    utp2_->SetOption(27, general_->net_utp2_congestion.Copy() == "const" ? 1 : 3);
    utp2_->SetOption(21, general_->net_utp2_max_rate.load());
    utp2_->SetOption(22, general_->net_utp2_initial_rate.load());
    utp2_->SetOption(23, general_->net_utp2_rtt_correction.load());
    utp2_->SetOption(24, general_->net_utp2_min_rate.load());
    utp2_->SetOption(25, general_->net_utp2_max_loss.load());

    ipv4_mtu_ = settings.Get<int>(TS_net_udp_ipv4_mtu);
    ipv6_mtu_ = settings.Get<int>(TS_net_udp_ipv6_mtu);
    // Batched sends and receives are not used here: the engine's threads
    // send and read one datagram per call whatever the setting says.
    const bool mmsg = settings.Get<bool>(TS_net_enable_mmsg);
    if (mmsg && !shared_->mmsg_enabled.load()) {
        LogMessage(kUdpLogCategory,
                   "UDP: net.enable_mmsg is not supported, datagrams are sent and received one "
                   "at a time");
    }
    shared_->mmsg_enabled.store(mmsg);

    Utp3::FillUtp3Configs(settings, &socket_config_, &context_config_);
    const uint64_t threads = context_config_.socket_threads;
    if (threads == 0 || threads > Utp3::ContextConfig::kMaxSocketThreads) {
        // Each socket thread binds a socket: a wild value must not bind
        // sockets without end, and the engine takes at most ten.
        LogMessage(kUdpLogCategory, "UDP: net.utp3.max_socket_threads=%d out of range, using %d",
                   static_cast<int32_t>(threads),
                   static_cast<int32_t>(threads == 0 ? 1 : Utp3::ContextConfig::kMaxSocketThreads));
        context_config_.socket_threads = threads == 0 ? 1 : Utp3::ContextConfig::kMaxSocketThreads;
    }
    socket_config_.send_threads =
        std::min(socket_config_.send_threads, context_config_.socket_threads);

    const int64_t kbps = settings.Get<int>(TS_net_speed_hard_limit_kbps);
    // The smaller MTU gives the higher packet rate: 10000 with MTUs of 1500 and 1280 is 10000000 /
    // 1280 = 7812 packets per second, and 7 per millisecond below.
    const int64_t packet_size = std::min(ipv4_mtu_, ipv6_mtu_);
    shared_->quotas.send.SetLimit(kbps, packet_size);
    shared_->quotas.receive.SetLimit(kbps, packet_size);
    socket_config_.hard_limit_pkts_per_ms = shared_->quotas.send.rate() / 1000;
}

void UDPSocketManager::InstallEngineCallbacks() {
    InstallUtpStreamCallbacks(*utp_, TRANSPORT_UTP);
    InstallUtpStreamCallbacks(*utp2_, TRANSPORT_UTP2);
    InstallAcceptCallbacks(true);

    utp_->SetCallback(UTP_GET_MILLISECONDS, [](UtpCallbackArgs&) { return SteadyMillis(); });
    utp_->SetCallback(UTP_GET_MICROSECONDS, [](UtpCallbackArgs&) { return ManagerSteadyMicros(); });
    utp_->SetCallback(UTP_SENDTO, [this](UtpCallbackArgs& args) -> uint64_t {
        std::shared_ptr<ProfilerMessage> sample = Profiler::BeginMeasure(ProfilerMessage::kUdpSend);
        SockAddr to(args.address);
        const int sent = Send(to, args.data, static_cast<int>(args.length), args.flags);
        Profiler::EndMeasure(sample, args.length);
        return static_cast<uint64_t>(static_cast<int64_t>(sent));
    });

    auto mtu = [this](UtpCallbackArgs& args) { return UdpMtuFor(args.address); };
    utp2_->SetCallback(UTP2_GET_UDP_MTU, mtu);
    utp2_->SetCallback(UTP2_GET_MTU_CEILING, mtu);
    utp2_->SetCallback(UTP2_GET_MILLISECONDS, [](UtpCallbackArgs&) { return SteadyMillis(); });
    utp2_->SetCallback(UTP2_GET_MICROSECONDS,
                       [](UtpCallbackArgs&) { return ManagerSteadyMicros(); });
    utp2_->SetCallback(UTP2_LOG, [](UtpCallbackArgs& args) -> uint64_t {
        const std::string text(reinterpret_cast<const char*>(args.data), args.length);
        LogMessage(kUdpLogCategory, "[UTP2]: %S", text.c_str());
        return 0;
    });
    utp2_->SetCallback(UTP2_SENDTO, [this](UtpCallbackArgs& args) -> uint64_t {
        SockAddr to(args.address);
        const int sent = Send(to, args.data, static_cast<int>(args.length), args.flags);
        // Relies on Send restoring errno. A spent quota arrives as EAGAIN and so becomes 1, like a
        // full socket buffer; other errors become 2.
        args.result = sent > 0 ? 0 : (errno == EAGAIN || errno == EWOULDBLOCK) ? 1 : 2;
        return static_cast<uint64_t>(static_cast<int64_t>(sent));
    });
}

// Nothing here locks the engines: call it on the events thread or while no loop runs.
void UDPSocketManager::InstallAcceptCallbacks(bool on) {
    utp_->SetCallback(UTP_ON_ACCEPT, on ? UtpAcceptCallback(TRANSPORT_UTP) : UtpCallback());
    utp2_->SetCallback(UTP2_ON_ACCEPT, on ? UtpAcceptCallback(TRANSPORT_UTP2) : UtpCallback());
}

// ---------------------------------------------------------------------------
// Binding

int UDPSocketManager::StartListening(const SockAddr& address) {
    // The loop must be down before the queue, the settings and the sockets are replaced under it.
    StopThreads();
    DropForeignDatagrams();
    ApplySettings();
    ReleaseSockets();

    {
        // The probe binds without address reuse, so it fails when another socket holds the port;
        // the sockets below could share it unnoticed. It is closed before they bind, or it would
        // block them itself.
        std::shared_ptr<WrappedUdpSocket> probe = MakeSocket(false);
        const bool bound = probe->Bind(address) == 0;
        const bool made = probe->HasDescriptor();
        probe->Close();
        // A descriptor that could not be made, as for a family the device lacks, is no error: the
        // answer is 0 with no loop started and a bound port of -1. A failed setup or bind gives
        // -1.
        if (!bound) return made ? -1 : 0;
    }

    SockAddr bind_to = address;
    for (uint64_t i = 0; i < context_config_.socket_threads; ++i) {
        std::shared_ptr<WrappedUdpSocket> socket = MakeSocket(true);
        if (socket->Bind(bind_to) != 0) {
            // Only the first socket is essential. If four are wanted and the third fails, `i` is 2
            // and both thread counts become 2, matching the two sockets kept.
            if (i == 0) return socket->HasDescriptor() ? -1 : 0;
            context_config_.socket_threads = i;
            socket_config_.send_threads = i;
            break;
        }
        SetSocketBufferSize(socket->fd(), Settings()->Get<int>(TS_net_max_so_sndbuf), SO_SNDBUF,
                            "SO_SNDBUF");
        SetSocketBufferSize(socket->fd(), Settings()->Get<int>(TS_net_max_so_rcvbuf), SO_RCVBUF,
                            "SO_RCVBUF");
        if (i == 0) {
            // An ephemeral bind: the later sockets share the port it got.
            SockAddr local;
            if (socket->GetLocalAddr(&local)) bind_to.port = local.port;
        }
        sockets_.push_back(std::move(socket));
    }
    {
        // Send reads `send_socket_` on other threads. The list cannot be empty here: ApplySettings
        // keeps the thread count at 1 or more, and a failed first bind has returned.
        std::unique_lock<std::shared_mutex> hold(send_mutex_);
        send_socket_ = sockets_.front();
    }
    SockAddr local;
    bound_port_.store(sockets_.front()->GetLocalAddr(&local) ? local.port : -1,
                      std::memory_order_release);
    // An earlier StopListening may have removed them; they go back in before the loop starts using
    // the engines.
    InstallAcceptCallbacks(true);
    StartThreads();
    return 0;
}

void UDPSocketManager::ReleaseSockets() {
    // The order matters: the port is withdrawn first, then new sends are cut off, and only then
    // are the descriptors closed, as a closed number could be reused in the middle of a send.
    bound_port_.store(-1, std::memory_order_release);
    {
        // Waits for a send in progress on another thread.
        std::unique_lock<std::shared_mutex> hold(send_mutex_);
        send_socket_.reset();
    }
    for (auto& socket : sockets_) socket->Close();
    sockets_.clear();
}

void UDPSocketManager::Close() {
    StopThreads();
    DropForeignDatagrams();
    ReleaseSockets();
}

// ---------------------------------------------------------------------------
// The events loop

void UDPSocketManager::StartThreads() {
    const SockAddr first = sockets_.empty() ? SockAddr() : sockets_.front()->GetBoundAddr();
    socket_config_.packet_size = static_cast<uint64_t>(
        std::max<int64_t>(AddressFamilyOf(first) == AF_INET6 ? ipv6_mtu_ - 48 : ipv4_mtu_ - 28, 0));
    utp3_context_ = engines_->MakeUtp3Context(context_config_);
    // Tick and the statistics use the context without a null check.
    if (!utp3_context_) utp3_context_ = std::make_shared<Utp3::NullUtp3Context>();
    utp3_handler_ = std::make_shared<Utp3CtxEventHandler>(
        sockets_, *foreign_, [this] { Wake(); }, *shared_);
    utp3_context_->SetEventHandler(utp3_handler_);
    // Has to precede the thread, whose loop would otherwise end at once; it also rearms
    // StopThreads.
    stop_requested_.store(false);
    {
        std::lock_guard<std::mutex> lock(tasks_mutex_);
        // Tasks posted while no loop ran belong to an earlier binding.
        posted_tasks_.clear();
    }
    // Running from here on: what is posted once StartListening returned
    // waits for the loop's first tick instead of being refused.
    loop_running_.store(true, std::memory_order_release);
    const bool enable_utp3 = Settings()->Get<bool>(TS_net_enable_utp3);
    events_thread_ = std::thread([this, enable_utp3] {
        EnsureThreadSignalStack();
        EventsLoop(enable_utp3);
    });
}

void UDPSocketManager::StopThreads() {
    // After a stop, further calls do nothing until StartThreads clears the flag. Not for the
    // events thread, which would join itself.
    if (stop_requested_.load()) return;
    if (!sockets_.empty()) {
        const SockAddr address = sockets_.front()->GetBoundAddr();
        LogMessage(kUdpLogCategory, "UDP: Stopping UDP threads for %A", &address);
    }
    stop_requested_.store(true);
    Wake();
    if (events_thread_.joinable()) events_thread_.join();
    {
        std::lock_guard<std::mutex> lock(tasks_mutex_);
        SOFT_ASSERT(posted_tasks_.empty());
    }
    utp3_handler_.reset();
    utp3_context_.reset();
}

// A standard exception from a task or callback ends the loop with a log line; uncaught on this
// thread it would end the process.
void UDPSocketManager::EventsLoop(bool enable_utp3) {
    events_thread_id_.store(std::this_thread::get_id());
    try {
        RunLoop(enable_utp3);
    } catch (const std::exception& error) {
        LogMessage(kUdpLogCategory, "UDP: UDPSocketManagerEventsLoop terminated, %S", error.what());
    }
    // Whatever ended the loop, nobody may wait for it any longer.
    loop_running_.store(false, std::memory_order_release);
    events_thread_id_.store(std::thread::id());
}

void UDPSocketManager::RunLoop(bool enable_utp3) {
    SeedRandom();
    const SockAddr first = sockets_.empty() ? SockAddr() : sockets_.front()->GetBoundAddr();
    Utp3Runner runner(*this, enable_utp3 && !sockets_.empty(), first);
    std::optional<std::chrono::microseconds> wait = kIdleWait;
    while (!stop_requested_.load()) {
        {
            std::unique_lock<std::mutex> lock(wake_mutex_);
            const auto woken = [this] { return wake_requested_ || stop_requested_.load(); };
            if (wait) {
                wake_.wait_for(lock, *wait, woken);
            } else {
                wake_.wait(lock, woken);
            }
            // Cleared under the lock before the work: a Wake during the tick sets it again, and
            // the next wait returns at once.
            wake_requested_ = false;
        }
        runner.ResumeRefills();
        // A stop that arrives during the wait still gets this one tick, so tasks posted before it
        // run.
        const uint32_t result = Tick();
        const uint64_t now = GetMicroseconds();
        // At most one report a second. `stats_pending_` keeps the loop coming back until a report
        // is empty, after which it may sleep on.
        if (now - last_stats_us_ > 1000000) {
            const std::string stats = utp3_context_->GetStats();
            if (!stats.empty()) LogMessage(kUdpLogCategory, "UDP: [UTP3]: %S", stats.c_str());
            stats_pending_ = !stats.empty();
            last_stats_us_ = now;
        }
        wait = WaitUntilDue(result);
        ticks_.fetch_add(1, std::memory_order_relaxed);
    }
    loop_running_.store(false, std::memory_order_release);
}

// The flag changes under the mutex that guards the wait's condition, so a wake cannot fall between
// the loop's check and its sleep. StopThreads sets its own flag first and relies on this.
void UDPSocketManager::Wake() {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    wake_requested_ = true;
    wake_.notify_one();
}

// Collects the earliest deadline of its sources; no value means sleep until Wake. Bit 1 of the
// result, an active third generation, settles it at once. Whoever creates work from another thread
// has to call Wake, as PostTask and CreateUtp3Socket do.
std::optional<std::chrono::microseconds> UDPSocketManager::WaitUntilDue(uint32_t result) {
    using std::chrono::microseconds;
    // The third generation keeps its own timers in its sockets and is
    // polled while it holds a connection.
    if ((result & 1) != 0) return kBusyWait;
    std::optional<microseconds> wait;
    const auto sooner = [&wait](microseconds due) {
        if (!wait || due < *wait) wait = due;
    };
    for (UtpContext* engine : {utp2_.get(), utp_.get()}) {
        // The cap below is applied before the multiplication by 1000, so a large answer cannot
        // overflow.
        const uint64_t ms = engine->MillisecondsUntilDue();
        if (ms == UtpContext::kNothingDue) continue;
        // Data waiting to go is flushed at the busy pace, as the engines'
        // pacing expects.
        sooner(ms == 0 ? microseconds(kBusyWait)
                       : microseconds(std::min<uint64_t>(ms, kLongestWaitMs) * 1000));
    }
    if (const uint64_t next = timers_.NextRunAt()) {
        // An overdue timer gives 0, where a plain subtraction would wrap. Tick passes RunDueAt the
        // same clock.
        const uint64_t now = GetMicroseconds();
        sooner(
            microseconds(next > now ? std::min<uint64_t>(next - now, kLongestWaitMs * 1000) : 0));
    }
    if (stats_pending_) {
        // One more than the loop's limit, whose test is a strict `>`: statistics logged at 5000000
        // are next due at 6000001.
        const uint64_t next = last_stats_us_ + 1000001;
        const uint64_t now = GetMicroseconds();
        sooner(microseconds(next > now ? next - now : 0));
    }
    // A listening third-generation engine takes new connections only in
    // its tick: it keeps the idle pace.
    if (utp3_listener_) sooner(microseconds(kIdleWait));
    return wait;
}

// Posted tasks come first so that their changes count in this tick, and received datagrams reach
// the engines before timeouts are checked, so that an acknowledgement already queued is seen. The
// result has bit 1 for the third generation, 4 for the second and 2 for the first.
uint32_t UDPSocketManager::Tick() {
    const uint64_t now = ManagerSteadyMicros();
    RunPostedTasks();
    DrainForeignDatagrams();
    uint32_t result = utp3_context_->Tick(static_cast<int64_t>(now), true) ? 1 : 0;
    uint64_t sent = 0;
    if (utp2_->CheckTimeouts(&sent) != 0) result |= 4;
    if (utp_->CheckTimeouts(&sent) != 0) {
        uint64_t acks = 0;
        utp_->IssueDeferredAcks(&acks);
        result |= 2;
    }
    // Timers count on the process's own monotonic clock.
    timers_.RunDueAt(GetMicroseconds());
    if (deferred_owner_ != nullptr) {
        // The slot is emptied before the call, so that the call may set a new one for the next
        // tick.
        std::function<void()> call = std::move(deferred_call_);
        deferred_owner_ = nullptr;
        deferred_call_ = nullptr;
        if (call) call();
    }
    return result;
}

void UDPSocketManager::RunPostedTasks() {
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> lock(tasks_mutex_);
        // The tasks run without the lock, so a task may post another; that one waits for the next
        // tick.
        tasks.swap(posted_tasks_);
    }
    for (auto& task : tasks) task();
}

void UDPSocketManager::DrainForeignDatagrams() {
    foreign_->Drain([this](Utp3::RecvEntry& entry) {
        SockAddr source_value(reinterpret_cast<const sockaddr*>(&entry.source));
        SockAddr local_value(reinterpret_cast<const sockaddr*>(&entry.local));
        sockaddr_storage source{};
        sockaddr_storage local{};
        const socklen_t source_length = source_value.ToSockaddr(&source);
        const socklen_t local_length = local_value.ToSockaddr(&local);
        const uint8_t* data = entry.span.data();
        const size_t length = entry.span.size();
        // 0 means the second generation did not take the datagram, and the first one gets it, with
        // the local address as well. If that one refuses it too, it is dropped.
        if (utp2_->ProcessUdp(data, length, reinterpret_cast<const sockaddr*>(&source),
                              source_length, nullptr, 0) == 0) {
            utp_->ProcessUdp(data, length, reinterpret_cast<const sockaddr*>(&source),
                             source_length, reinterpret_cast<const sockaddr*>(&local),
                             local_length);
        }
    });
}

void UDPSocketManager::DropForeignDatagrams() {
    foreign_->DropAll();
}

// ---------------------------------------------------------------------------
// Work for the loop

void UDPSocketManager::PostTask(std::function<void()> task) {
    // Without a loop the task would stay queued until StartThreads clears it unrun.
    SOFT_ASSERT(IsLoopRunning());
    {
        std::lock_guard<std::mutex> lock(tasks_mutex_);
        posted_tasks_.push_back(std::move(task));
    }
    Wake();
}

void UDPSocketManager::SetDeferredCall(const void* owner, std::function<void()> call) {
    // One slot serves all owners: a repeat by the same owner keeps the first call, and another
    // owner's request runs the pending one now. The slot has no lock, so this belongs on the
    // events thread.
    if (owner == deferred_owner_) return;
    if (deferred_owner_ != nullptr) {
        std::function<void()> pending = std::move(deferred_call_);
        deferred_owner_ = nullptr;
        if (pending) pending();
    }
    deferred_owner_ = owner;
    deferred_call_ = std::move(call);
}

void UDPSocketManager::CancelDeferredCall(const void* owner) {
    // An owner that goes away before the tick ends has to cancel, or the call would run without
    // it. Another owner's call stays.
    if (owner == nullptr || owner != deferred_owner_) return;
    deferred_owner_ = nullptr;
    deferred_call_ = nullptr;
}

std::shared_ptr<ThreadTimer> UDPSocketManager::AddTimer(std::shared_ptr<ThreadTimer> timer) {
    return timers_.Add(std::move(timer));
}

void UDPSocketManager::StopListening() {
    if (!IsLoopRunning()) return;
    auto signal = std::make_shared<StopSignal>();
    std::future<void> done = signal->done.get_future();
    auto stop = [this, signal]() mutable {
        InstallAcceptCallbacks(false);
        utp3_listener_.reset();
        signal.reset();
    };
    // On the loop's own thread the wait below would never end.
    if (IsEventsThread()) {
        stop();
        return;
    }
    PostTask(std::move(stop));
    // Leaves the task holding the last share, so that destroying it unrun also ends the wait
    // below.
    signal.reset();
    done.wait();
}

// ---------------------------------------------------------------------------
// Sending

int UDPSocketManager::Send(const SockAddr& to, const void* data, int length, unsigned flags) {
    // Shared, so sends can overlap, while ReleaseSockets waits for them before it closes the
    // descriptor.
    std::shared_lock<std::shared_mutex> hold(send_mutex_);
    const std::shared_ptr<WrappedUdpSocket>& socket = send_socket_;
    if (!socket) return 0;
    QuotaConsumer& own = *shared_->quotas.send.own();
    // Comes before the budget check: with the refills paused, an empty budget would stay empty.
    shared_->quotas.Spending();
    if (UdpQuota::Budget(own) == 0) {
        errno = EAGAIN;
        return -1;
    }
    const int family = AddressFamilyOf(socket->GetBoundAddr());
    const bool dont_fragment = (flags & kDontFragment) != 0;
    if (dont_fragment) SetDontFragment(socket->fd(), family, true);
    const ssize_t sent = socket->SendTo(to, data, static_cast<size_t>(std::max(length, 0)), 0);
    // The option call below may change errno, which the callers read.
    const int error = errno;
    if (dont_fragment) SetDontFragment(socket->fd(), family, false);
    if (sent != -1) UdpQuota::Charge(own, 1);
    errno = error;
    return static_cast<int>(sent);
}

// ---------------------------------------------------------------------------
// Third-generation sockets

std::shared_ptr<Utp3::ISocket> UDPSocketManager::CreateUtp3Socket(
    const SockAddr& remote, std::shared_ptr<Utp3::ISocketEventHandler> handler) {
    // The local share keeps the context alive during the call. It is null after a stop, and so is
    // the answer then.
    std::shared_ptr<Utp3::IContext> context = utp3_context_;
    if (!context) return nullptr;
    sockaddr_storage system{};
    const socklen_t length = remote.ToSockaddr(&system);
    std::shared_ptr<Utp3::ISocket> socket = context->OpenConnection(
        handler, Utp3::SockAddr(reinterpret_cast<const sockaddr*>(&system), length),
        socket_config_);
    if (!socket) return nullptr;
    // Numbered after success, so failures leave no gap; number 7 gives the name O7.
    const uint32_t number = shared_->next_outgoing.fetch_add(1);
    std::string name(1, 'O');
    name.append(std::to_string(number));
    socket->SetName(name);
    // The loop may be asleep with nothing due; the new connection is due.
    Wake();
    return socket;
}

void UDPSocketManager::RemoveUtp3Socket(std::shared_ptr<Utp3::ISocket> socket) {
    if (!socket) return;
    // Closed before the pointer is moved away. Without a context the share is just released.
    socket->Close();
    if (utp3_context_) utp3_context_->ScheduleRemoveSocket(std::move(socket));
    Wake();
}
