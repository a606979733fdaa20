/*
 * Splits the work into two stack steps that share one ThreadStep. The step pushed last runs first:
 * it hands the work to the thread or runs it here, and the other then waits for the result.
 */
#include "sync/discovery/pipe_thread_step.h"

#include <atomic>

#include "sync/net/data_pipe_thread_config.h"

namespace {

struct ThreadStep {
    enum { kWaiting = 0, kRunning = 1, kDone = 2 };
    std::atomic<int> state{kWaiting};
    std::function<void()> work;

    // Runs the work unless another thread took it.
    void Claim() {
        int expected = kWaiting;
        // The exchange lets one thread through, so a posted call that comes late finds the step
        // taken and returns.
        if (!state.compare_exchange_strong(expected, kRunning)) return;
        work();
        state.store(kDone);
    }
};

bool IsThreadRunning(const std::shared_ptr<DataPipeThreadConfig>& config) {
    return config && config->IsRunning && config->IsRunning();
}

}  // namespace

void PushMessageThreadStep(DataPipe::Stack& stack,
                           const std::shared_ptr<DataPipeThreadConfig>& config,
                           std::function<void()> work) {
    auto step = std::make_shared<ThreadStep>();
    step->work = std::move(work);
    DataPipe::Stack* steps = &stack;
    steps->Push([steps, config, step] {
        if (step->state.load() != ThreadStep::kDone) {
            // Returning without Done keeps the step pending. If the thread stopped before the
            // posted call ran, the work is claimed here instead.
            if (IsThreadRunning(config)) return;
            step->Claim();
            if (step->state.load() != ThreadStep::kDone) return;
        }
        steps->Done();
    });
    steps->Push([steps, config, step] {
        const bool posted =
            IsThreadRunning(config) && config->Post && config->Post([step] { step->Claim(); });
        if (!posted) step->Claim();
        steps->Done();
    });
}
