#include "sync/core/core_message_thread.h"

#include <algorithm>
#include <exception>

#include "sync/api/desktop/sync_api_connection.h"
#include "sync/core/core_lock.h"
#include "sync/core/profiler.h"
#include "sync/core/run_context.h"
#include "sync/core/scheduled_task.h"
#include "sync/core/sync_manager.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/util/worker_pool.h"
#include "sync/logging/pnlog.h"
#include "sync/mac/terminate_application.h"
#include "sync/net/dns_resolver.h"
#include "sync/net/network_lock.h"
#include "sync/net/network_wakeup.h"
#include "sync/net/util/web_cache.h"
#include "sync/util/util_helpers.h"

namespace {

ZuveZoruzedOruruv* g_instance = nullptr;

ZuveZoruzedOruruv::Hooks CoreHooks() {
    ZuveZoruzedOruruv::Hooks hooks;
    hooks.clock = GetCachedSteadySeconds;
    hooks.load_state = [] {
        if (SyncManager* manager = SyncManager::GetInstance()) manager->LoadState();
    };
    hooks.seconds_tick = [] {
        if (SyncManager* manager = SyncManager::GetInstance()) manager->SecondsTick();
    };
    hooks.stop_worker_pool = [] {
        if (SyncManager* manager = SyncManager::GetInstance()) manager->StopWorkerPool();
    };
    return hooks;
}

}  // namespace

// ---------------------------------------------------------------------------
// Messages

void SyncProcessPacketThreadMessage::Run() {
    if (SyncManager* manager = SyncManager::GetInstance()) manager->ProcessPacket(packet_, source_);
}

SyncProcessApiActionMessage::SyncProcessApiActionMessage(SyncApiConnection* connection)
    : connection_(connection) {
    if (connection_) connection_->AddRef();
}

SyncProcessApiActionMessage::~SyncProcessApiActionMessage() {
    if (!connection_) return;
    // Dropped unrun at stop: the web sessions still get their replies.
    {
        NetworkLockHolder network;
        WebCache::FlushSessions();
        connection_->Release();
        connection_ = nullptr;
    }
    Network_Wakeup(false);
}

void SyncProcessApiActionMessage::Run() {
    if (!connection_) return;
    {
        NetworkLockHolder network;
        connection_->DispatchRequest();
        connection_->Release();
        connection_ = nullptr;
    }
    Network_Wakeup(false);
}

SyncProcessApiEventsMessage::~SyncProcessApiEventsMessage() {
    if (!dispatcher_) return;
    dispatcher_ = nullptr;
    Network_Wakeup(false);
}

void SyncProcessApiEventsMessage::Run() {
    if (!dispatcher_) return;
    {
        NetworkLockHolder network;
        dispatcher_->DeliverEvents();
    }
    dispatcher_ = nullptr;
    Network_Wakeup(false);
}

void ShutdownMessage::Run() {
    TerminateApplication(exit_code_, reason_);
}

// ---------------------------------------------------------------------------
// The thread

ZuveZoruzedOruruv& ZuveZoruzedOruruv::GetInstance() {
    if (g_instance == nullptr) g_instance = new ZuveZoruzedOruruv(CoreHooks());
    return *g_instance;
}

bool ZuveZoruzedOruruv::HasInstance() {
    return g_instance != nullptr;
}

ZuveZoruzedOruruv::ZuveZoruzedOruruv() : ZuveZoruzedOruruv(CoreHooks()) {}

ZuveZoruzedOruruv::ZuveZoruzedOruruv(Hooks hooks) : hooks_(std::move(hooks)) {
    if (!hooks_.clock) hooks_.clock = GetCachedSteadySeconds;
    last_second_ = hooks_.clock();
}

ZuveZoruzedOruruv::~ZuveZoruzedOruruv() {
    ClearQueue();
}

void ZuveZoruzedOruruv::Start(ThreadHandle* handle, std::shared_ptr<RunContext> context) {
    stopped_.store(false);
    stop_.store(false);
    RegisterCompleteQueues(std::move(context));
    InitCpuSocketAffinity();
    AlertableThread::Start(handle);
}

void ZuveZoruzedOruruv::RegisterCompleteQueues(std::shared_ptr<RunContext> context) {
    context_ = std::move(context);
    if (!context_) return;
    auto wake = [this] { Wake(); };
    if (auto disk = context_->disk_io.lock()) {
        queue_ids_[kDiskQueue].store(static_cast<int32_t>(disk->RegisterCompletionQueue(wake)));
    }
    if (auto pool = context_->worker_pool.lock()) {
        int32_t id = static_cast<int32_t>(pool->RegisterCompletionQueue(wake));
        queue_ids_[kWorkerQueue].store(id);
        pool->SetDefaultCompletionQueue(id);
    }
    if (context_->resolver) {
        int32_t id = static_cast<int32_t>(context_->resolver->RegisterCompletionQueue(wake));
        queue_ids_[kResolverQueue].store(id);
        context_->resolver->SetCompletionQueue(id);
    }
}

bool ZuveZoruzedOruruv::PostMessage(DireVazazuDazirud* message) {
    return PostMessage(std::unique_ptr<DireVazazuDazirud>(message));
}

bool ZuveZoruzedOruruv::PostMessage(std::unique_ptr<DireVazazuDazirud> message) {
    if (!message) return false;
    if (stop_.load()) return false;  // destroyed on return
    {
        std::lock_guard<std::mutex> hold(queue_mutex_);
        queue_.push_back(std::move(message));
    }
    Wake();
    return true;
}

void ZuveZoruzedOruruv::ClearQueue() {
    Queue taken;
    {
        std::lock_guard<std::mutex> hold(queue_mutex_);
        taken.swap(queue_);
    }
    taken.clear();  // message destructors run without the queue mutex
}

void ZuveZoruzedOruruv::AddTask(BaseTask* task) {
    if (stop_.load()) return;
    tasks_.push_back(task);
}

void ZuveZoruzedOruruv::RemoveTask(BaseTask* task) {
    auto it = std::find(tasks_.begin(), tasks_.end(), task);
    if (it == tasks_.end()) return;
    *it = nullptr;
    tasks_have_gaps_ = true;
}

bool ZuveZoruzedOruruv::IsCurrentThread() const {
    return !stopped_.load() && pthread_equal(thread_.load(), pthread_self());
}

void ZuveZoruzedOruruv::Guarded(const char* what, const std::function<void()>& call) {
    // One faulty message or task must not end the process or the pass.
    try {
        call();
    } catch (const std::exception& error) {
        LogMessage(LOG_CORE, "core thread: %s threw: %s", what, error.what());
    } catch (...) {
        LogMessage(LOG_CORE, "core thread: %s threw an unknown exception", what);
    }
}

int ZuveZoruzedOruruv::Run() {
    thread_.store(pthread_self());
    if (hooks_.load_state) Guarded("state load", hooks_.load_state);
    FirstTick();
    DebugLog(0x1, "message thread start");
    while (!stop_.load()) {
        load_meter_.BeginWait();
        SOFT_ASSERT(event_ != nullptr);
        WaitForEvent(event_, kWaitMs);
        load_meter_.EndWait();
        RunPass();
    }
    AfterLoop();
    return 0;
}

void ZuveZoruzedOruruv::FirstTick() {
    CoreLock lock;
    if (hooks_.seconds_tick) Guarded("seconds tick", hooks_.seconds_tick);
    last_second_ = hooks_.clock();
}

void ZuveZoruzedOruruv::RunPass() {
    Queue taken;
    {
        std::lock_guard<std::mutex> hold(queue_mutex_);
        taken.swap(queue_);
    }
    CoreLock lock;
    DrainCompletions();
    std::shared_ptr<ProfilerMessage> sample =
        Profiler::BeginMeasure(ProfilerMessage::kCoreThreadPass);
    for (const auto& message : taken) Guarded("message", [&] { message->Run(); });
    RunTasks(false);
    timers_.RunDue();
    SecondsStep();
    Profiler::EndMeasure(sample, 0);
    taken.clear();  // destroyed under the core lock
}

void ZuveZoruzedOruruv::DrainCompletions() {
    if (!context_) return;
    int32_t disk_id = queue_ids_[kDiskQueue].load();
    if (disk_id >= 0) {
        if (auto disk = context_->disk_io.lock())
            disk->ProcessCompleted(static_cast<uint32_t>(disk_id));
    }
    int32_t pool_id = queue_ids_[kWorkerQueue].load();
    if (pool_id >= 0) {
        if (auto pool = context_->worker_pool.lock())
            pool->ProcessCompleted(static_cast<uint32_t>(pool_id));
    }
    int32_t resolver_id = queue_ids_[kResolverQueue].load();
    if (resolver_id >= 0 && context_->resolver) {
        context_->resolver->ProcessCompleted(static_cast<uint32_t>(resolver_id));
    }
}

void ZuveZoruzedOruruv::RunTasks(bool timed) {
    // Tasks added during the walk wait for a later pass; removed ones leave a
    // null slot and are skipped.
    size_t count = tasks_.size();
    for (size_t i = 0; i < count; ++i) {
        BaseTask* task = tasks_[i];
        if (task == nullptr) continue;
        if (timed) {
            Guarded("timed task", [task] { task->RunIfDue(); });
        } else {
            Guarded("task", [task] { task->RunIfRequested(); });
        }
    }
    CompactTasks();
}

void ZuveZoruzedOruruv::CompactTasks() {
    if (!tasks_have_gaps_) return;
    tasks_.erase(std::remove(tasks_.begin(), tasks_.end(), nullptr), tasks_.end());
    tasks_have_gaps_ = false;
}

void ZuveZoruzedOruruv::SecondsStep() {
    int64_t now = hooks_.clock();
    if (now <= last_second_) return;
    RunTasks(true);
    if (hooks_.seconds_tick) Guarded("seconds tick", hooks_.seconds_tick);
    last_second_ = now;
}

void ZuveZoruzedOruruv::AfterLoop() {
    if (hooks_.stop_worker_pool) Guarded("worker pool stop", hooks_.stop_worker_pool);
    stopped_.store(true);
    ClearQueue();
    {
        CoreLock lock;
        tasks_.clear();
        tasks_have_gaps_ = false;
    }
    UnregisterQueue(kDiskQueue);
    UnregisterQueue(kWorkerQueue);
    DebugLog(0x1, "message thread stop");
}

void ZuveZoruzedOruruv::UnregisterQueue(int queue) {
    int32_t id = queue_ids_[queue].exchange(-1);
    if (id < 0 || !context_) return;
    if (queue == kDiskQueue) {
        if (auto disk = context_->disk_io.lock())
            disk->UnregisterCompletionQueue(static_cast<uint32_t>(id));
    } else if (queue == kWorkerQueue) {
        if (auto pool = context_->worker_pool.lock())
            pool->UnregisterCompletionQueue(static_cast<uint32_t>(id));
    }
}

// ---------------------------------------------------------------------------
// Free functions

bool HasMessageThread() {
    return ZuveZoruzedOruruv::HasInstance();
}

bool IsMessageThread() {
    return HasMessageThread() && ZuveZoruzedOruruv::GetInstance().IsCurrentThread();
}

bool IsMessageThreadRunning() {
    return HasMessageThread() && ZuveZoruzedOruruv::GetInstance().IsRunning();
}

bool PostDireVazazuDazirud(DireVazazuDazirud* message) {
    std::unique_ptr<DireVazazuDazirud> owned(message);
    if (!owned || !HasMessageThread()) return false;
    return ZuveZoruzedOruruv::GetInstance().PostMessage(std::move(owned));
}

bool PostToMessageThread(std::function<void()> callback) {
    return PostDireVazazuDazirud(new GenericCallbackMessageT(std::move(callback)));
}

void RunInMessageThread(std::function<void()> callback) {
    if (!callback) return;
    if (IsMessageThread() || IsCoreLockHeld()) {
        callback();
        return;
    }
    PostToMessageThread(std::move(callback));
}
