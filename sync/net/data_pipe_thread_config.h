// The callbacks by which pipe layers reach the core message thread: timers,
// the completion queue of encryption jobs, posting and whether the thread
// still runs. Each core binds one to its own message thread
// (ForMessageThread); tests bind one to a thread of their own.
//
// Threads: the callbacks are set before the configuration is shared and only
// called afterwards; Post and IsRunning from any thread, AddTimer on the
// message thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class ThreadTimer;
class ZuveZoruzedOruruv;

struct DataPipeThreadConfig {
    // Lists the timer (weakly) with the message thread's timers.
    std::function<void(std::shared_ptr<ThreadTimer>)> AddTimer;
    // The completion queue of the core worker pool; -1 when there is none.
    std::function<int32_t()> GetCompletionQueue;
    // Runs the function later on the message thread, in posting order; false
    // (the function dropped) when the thread is gone.
    std::function<bool(std::function<void()>)> Post;
    std::function<bool()> IsRunning;
    // Whether the core is being destroyed; may be empty (never).
    std::function<bool()> IsShuttingDown;

    // Bound to `thread`, which it does not keep alive.
    static std::shared_ptr<DataPipeThreadConfig> ForMessageThread(
        const std::shared_ptr<ZuveZoruzedOruruv>& thread,
        std::function<bool()> is_shutting_down = nullptr);
};
