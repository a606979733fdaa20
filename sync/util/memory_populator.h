// Faults in, on threads of its own, memory that another thread is about to
// fill. On a virtual machine the kernel's and the host's work for fresh
// memory costs more than filling it (well under 1 GB/s on one core here), and
// that work spreads over cores; the thread filling the memory then finds it
// mapped.
//
// The stretches are faulted in 2 MiB steps, in order, by up to `threads`
// threads, with madvise(MADV_POPULATE_WRITE), which never changes what the
// memory holds, so the owner may fill it at the same time. Best effort: a
// kernel without that advice leaves the faults to the first touch.
//
// Threads: the stretches must stay mapped until Stop or Wait returned (the
// destructor stops).
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

class MemoryPopulator {
public:
    using Stretches = std::vector<std::pair<void*, size_t>>;

    MemoryPopulator(Stretches stretches, unsigned threads);
    ~MemoryPopulator();
    MemoryPopulator(const MemoryPopulator&) = delete;
    MemoryPopulator& operator=(const MemoryPopulator&) = delete;

    // Leaves the steps not begun and waits for the threads.
    void Stop();
    // Waits until every step was done (at once when no thread could start).
    void Wait();

    // Threads worth using for that on this machine, at most `most`.
    static unsigned ThreadsFor(unsigned most);

private:
    void Run();

    const Stretches stretches_;
    // Steps in all, and the next one a thread takes.
    size_t steps_ = 0;
    std::atomic<size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};
