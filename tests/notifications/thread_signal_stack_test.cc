// Every thread of the program gets a stack of its own for the crash
// handler, so a stack overflow on any thread is reported.
#include "sync/util/posix/thread_signal_stack.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <thread>

#include "sync/util/posix/util_posix.h"

namespace {

stack_t CurrentSignalStack() {
    stack_t current{};
    sigaltstack(nullptr, &current);
    return current;
}

void* ReportSignalStack(void* out) {
    *static_cast<stack_t*>(out) = CurrentSignalStack();
    return nullptr;
}

TEST(ThreadSignalStack, AThreadGetsItsOwnStackOnceEnabled) {
    EnableThreadSignalStacks();
    ASSERT_TRUE(ThreadSignalStacksEnabled());
    stack_t seen{};
    std::thread([&seen] {
        // Whatever the thread had (a sanitizer gives some), it asks afresh.
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ASSERT_EQ(sigaltstack(&off, nullptr), 0);
        ASSERT_TRUE(EnsureThreadSignalStack());
        seen = CurrentSignalStack();
        // A second ask keeps the stack it has.
        ASSERT_TRUE(EnsureThreadSignalStack());
        EXPECT_EQ(CurrentSignalStack().ss_sp, seen.ss_sp);
    }).join();
    EXPECT_EQ(seen.ss_flags & SS_DISABLE, 0);
    EXPECT_NE(seen.ss_sp, nullptr);
    EXPECT_EQ(seen.ss_size, ThreadSignalStackSize());

    // A thread of the program's own starter has one from its first line.
    pthread_t thread;
    stack_t started{};
    started.ss_flags = SS_DISABLE;
    ASSERT_EQ(CreateThreadWithStack(&thread, ReportSignalStack, &started), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_EQ(started.ss_flags & SS_DISABLE, 0);
    EXPECT_NE(started.ss_sp, nullptr);
}

// The program's std::thread starter hands its arguments on as std::thread
// does (moved, or by reference when wrapped) and runs the body with a stack.
TEST(ThreadSignalStack, TheThreadStarterPassesItsArgumentsAndGivesAStack) {
    EnableThreadSignalStacks();
    std::string joined;
    stack_t seen{};
    seen.ss_flags = SS_DISABLE;
    auto owned = std::make_unique<std::string>("moved");
    StartThreadWithSignalStack(
        [&seen](std::unique_ptr<std::string> text, int count, std::string& out) {
            seen = CurrentSignalStack();
            out = *text + std::to_string(count);
        },
        std::move(owned), 7, std::ref(joined))
        .join();
    EXPECT_EQ(joined, "moved7");
    EXPECT_EQ(owned, nullptr);
    EXPECT_EQ(seen.ss_flags & SS_DISABLE, 0);
    EXPECT_NE(seen.ss_sp, nullptr);
}

}  // namespace
