#include "sync/util/memory_populator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "sync/util/posix/thread_signal_stack.h"

namespace {

constexpr size_t kStep = 2u << 20;

size_t StepsOf(size_t length) {
    return (length + kStep - 1) / kStep;
}

}  // namespace

MemoryPopulator::MemoryPopulator(Stretches stretches, unsigned threads)
    : stretches_(std::move(stretches)) {
    for (const auto& stretch : stretches_) steps_ += StepsOf(stretch.second);
    threads = static_cast<unsigned>(std::min<size_t>(threads, steps_));
    for (unsigned i = 0; i < threads; ++i) {
        try {
            threads_.push_back(StartThreadWithSignalStack([this] { Run(); }));
        } catch (const std::system_error&) {
            break;
        }
    }
}

MemoryPopulator::~MemoryPopulator() {
    Stop();
}

void MemoryPopulator::Stop() {
    stop_ = true;
    Wait();
}

void MemoryPopulator::Wait() {
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.join();
}

unsigned MemoryPopulator::ThreadsFor(unsigned most) {
    return std::clamp(std::thread::hardware_concurrency() / 2, 1u, std::max(most, 1u));
}

void MemoryPopulator::Run() {
    // Steps are numbered across the stretches, so that the threads together
    // move from the first byte to the last, as the owner fills them.
    size_t stretch = 0;
    size_t stepsBefore = 0;
    for (;;) {
        const size_t step = next_.fetch_add(1);
        if (stop_ || step >= steps_) return;
        while (step >= stepsBefore + StepsOf(stretches_[stretch].second))
            stepsBefore += StepsOf(stretches_[stretch++].second);
        const size_t at = (step - stepsBefore) * kStep;
        const uintptr_t begin = reinterpret_cast<uintptr_t>(stretches_[stretch].first) + at;
        const uintptr_t end = begin + std::min(kStep, stretches_[stretch].second - at);
        // The advice takes whole pages: the ones inside the step.
        const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        const uintptr_t first = (begin + page - 1) & ~(page - 1);
        const uintptr_t last = end & ~(page - 1);
        if (last <= first) continue;
        if (madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) != 0) {
            // Unknown advice (an older kernel) or no memory: the faults come
            // on first touch.
            stop_ = true;
            return;
        }
    }
}
