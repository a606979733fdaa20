// The HTTP client's message thread sleeps until its next timer is due or a
// task comes: idle, it does not wake at all.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "sync/http/http_connection_pool.h"
#include "sync/util/thread_timer.h"

namespace {

// How often the thread has gone to sleep and been woken, from the kernel's
// count of its voluntary context switches.
uint64_t Wakeups(pid_t thread) {
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoull(line.substr(24));
    }
    return 0;
}

pid_t ThreadId(HttpMessageThread& thread) {
    std::promise<pid_t> id;
    thread.Post([&id] { id.set_value(static_cast<pid_t>(syscall(SYS_gettid))); });
    return id.get_future().get();
}

TEST(HttpMessageThreadTest, AnIdleThreadSleepsAndATaskOrATimerWakesIt) {
    HttpMessageThread thread(nullptr);
    const pid_t id = ThreadId(thread);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t before = Wakeups(id);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_LE(Wakeups(id) - before, 1u);

    // A timer added on the thread fires when due, not before.
    std::promise<void> fired;
    std::shared_ptr<ThreadTimer> timer;
    const auto added = std::chrono::steady_clock::now();
    thread.Post([&] {
        timer = std::make_shared<ThreadTimer>([&fired] { fired.set_value(); }, 200000, 0);
        thread.timers.Add(timer);
    });
    auto done = fired.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - added, std::chrono::milliseconds(200));
    std::promise<void> dropped;
    thread.Post([&] {
        timer.reset();
        dropped.set_value();
    });
    dropped.get_future().wait();
    thread.Stop();
}

}  // namespace
