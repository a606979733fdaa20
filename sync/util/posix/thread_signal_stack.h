// Alternate signal stacks for the program's threads. A signal handler that
// asks for one (SA_ONSTACK) runs on the stack of the thread the signal hit,
// which after a stack overflow has no room left: each thread needs a stack
// of its own for the handler, and the system gives only the thread that
// asks. Once enabled, every thread started through CreateThreadWithStack
// gets one, and so does every std::thread started through
// StartThreadWithSignalStack; any other thread may ask for one at its start.
//
// Threads: any; each thread's stack is its own, freed when it ends.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <type_traits>
#include <utility>

// From now on threads started through CreateThreadWithStack get a stack.
void EnableThreadSignalStacks();
bool ThreadSignalStacksEnabled();
// Gives the calling thread an alternate signal stack unless it has one (its
// own or one set elsewhere); false when none could be set. Does nothing
// (and answers true) while stacks are not enabled.
bool EnsureThreadSignalStack();
// The size of the stacks given.
size_t ThreadSignalStackSize();

// std::thread(function, args...) whose body first takes its alternate
// signal stack (when stacks are enabled). Throws as std::thread does.
template <typename Function, typename... Args>
std::thread StartThreadWithSignalStack(Function&& function, Args&&... args) {
    return std::thread(
        [](std::decay_t<Function> body, std::decay_t<Args>... values) {
            EnsureThreadSignalStack();
            std::invoke(std::move(body), std::move(values)...);
        },
        std::forward<Function>(function), std::forward<Args>(args)...);
}
