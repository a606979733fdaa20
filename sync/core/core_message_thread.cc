#include "sync/core/core_message_thread.h"

#include <time.h>

#include <algorithm>
#include <exception>

#include "sync/core/core_lock.h"
#include "sync/core/profiler.h"
#include "sync/core/scheduled_task.h"
#include "sync/logging/pnlog.h"
#include "sync/util/util_helpers.h"

namespace {

std::atomic<ZuveZoruzedOruruv*> g_instance{nullptr};

// The wait of one loop: at most the thread's longest, and ending as the
// steady clock's second turns, when the once-a-second step falls due; the
// other wake of each second comes half a second after it, so the thread
// still wakes twice a second when nothing happens.
uint32_t CoreWaitUntilNextStep(uint32_t longest) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // One millisecond past the turn, so the step reads the new second.
    const uint32_t left = 1000 - static_cast<uint32_t>(now.tv_nsec / 1000000) + 1;
    const uint32_t wait = left > longest ? left - longest : left;
    return std::min(wait, longest);
}

}  // namespace

// ---------------------------------------------------------------------------
// Messages

void ShutdownMessage::Run() {
    platform_->TerminateApplication(exit_code_, reason_);
}

// ---------------------------------------------------------------------------
// The thread

ZuveZoruzedOruruv& ZuveZoruzedOruruv::GetInstance() {
    // A local static is made once even when two threads come at once.
    static ZuveZoruzedOruruv* instance = [] {
        auto* made = new ZuveZoruzedOruruv();
        g_instance.store(made);
        return made;
    }();
    return *instance;
}

bool ZuveZoruzedOruruv::HasInstance() {
    return g_instance.load() != nullptr;
}

ZuveZoruzedOruruv::ZuveZoruzedOruruv() : ZuveZoruzedOruruv(Hooks()) {}

ZuveZoruzedOruruv::ZuveZoruzedOruruv(Hooks hooks) {
    SetHooks(std::move(hooks));
}

ZuveZoruzedOruruv::~ZuveZoruzedOruruv() {
    ClearQueue();
}

void ZuveZoruzedOruruv::SetHooks(Hooks hooks) {
    hooks_ = std::move(hooks);
    // The core's seconds follow the steady clock itself: the copy the other
    // loops refresh goes stale while the network thread sleeps out its
    // second, and a tick read from it would come half a second early or
    // late. The copy is refreshed too, for the tick's own readers.
    if (!hooks_.clock) {
        hooks_.clock = [] {
            RefreshCachedClocks();
            return GetCachedSteadySeconds();
        };
    }
    last_second_ = hooks_.clock();
}

void ZuveZoruzedOruruv::AddCompleter(Completer completer) {
    if (completer.drain) completers_.push_back(std::move(completer));
}

void ZuveZoruzedOruruv::Start(ThreadHandle* handle) {
    stopped_.store(false);
    stop_.store(false);
    InitCpuSocketAffinity();
    AlertableThread::Start(handle);
}

bool ZuveZoruzedOruruv::Post(std::function<void()> callback) {
    return PostMessage(std::make_unique<GenericCallbackMessageT>(std::move(callback)));
}

void ZuveZoruzedOruruv::RunOrPost(std::function<void()> callback) {
    if (!callback) return;
    if (IsCurrentThread() || IsCoreLockHeld()) {
        callback();
        return;
    }
    Post(std::move(callback));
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
        WaitForEvent(event_, CoreWaitUntilNextStep(kWaitMs));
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
    for (const Completer& completer : completers_) Guarded(completer.name.c_str(), completer.drain);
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
    std::vector<Completer> released;
    {
        CoreLock lock;
        tasks_.clear();
        tasks_have_gaps_ = false;
        released.swap(completers_);
    }
    for (const Completer& completer : released)
        if (completer.release) Guarded(completer.name.c_str(), completer.release);
    DebugLog(0x1, "message thread stop");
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
