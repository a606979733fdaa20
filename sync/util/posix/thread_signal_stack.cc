#include "sync/util/posix/thread_signal_stack.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>

namespace {

// Enabled once for the process: the crash handler is the process's one.
std::atomic<bool> g_enabled{false};

// The calling thread's own stack: switched off and freed when the thread
// ends, before its memory could be reused while a handler still ran on it.
struct ThreadStack {
    void* memory = nullptr;
    ~ThreadStack() {
        if (memory == nullptr) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        free(memory);
    }
};

thread_local ThreadStack t_stack;

}  // namespace

void EnableThreadSignalStacks() {
    g_enabled.store(true);
}

bool ThreadSignalStacksEnabled() {
    return g_enabled.load();
}

size_t ThreadSignalStackSize() {
    return static_cast<size_t>(SIGSTKSZ) * 4 + 65536;
}

bool EnsureThreadSignalStack() {
    if (!g_enabled.load()) return true;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return true;
    void* memory = malloc(ThreadSignalStackSize());
    if (memory == nullptr) return false;
    stack_t given{};
    given.ss_sp = memory;
    given.ss_size = ThreadSignalStackSize();
    if (sigaltstack(&given, nullptr) != 0) {
        free(memory);
        return false;
    }
    t_stack.memory = memory;
    return true;
}
