#include "sync/utp/trace_signal_switch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/logging/in_mem_log.h"

namespace {

// Waits for the switch's thread to act on a signal; a slow machine only
// makes it wait longer.
void WaitForToggles(const TraceSignalSwitch& usr2, uint64_t count) {
    while (usr2.toggles() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(TraceSignalSwitch, SignalSwitchesTracingOnAndOffWithADump) {
    std::mutex mutex;
    std::vector<std::string> lines;
    auto log = std::make_shared<InMemLog>();
    log->SetSink([&](const std::string& line) {
        std::lock_guard<std::mutex> hold(mutex);
        lines.push_back(line);
    });
    {
        TraceSignalSwitch usr2(log);
        ASSERT_EQ(usr2.error(), "");
        // Only one switch owns the handler.
        TraceSignalSwitch second(log);
        EXPECT_EQ(second.error(), "setting usr2 handler failed");

        ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
        WaitForToggles(usr2, 1);
        EXPECT_TRUE(log->enabled());
        log->Add("netspeed:send", "index", 5, 0, 0, 0);
        ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
        WaitForToggles(usr2, 2);
        EXPECT_FALSE(log->enabled());
    }
    // The switch's thread has ended: nothing writes the lines any more.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "UTP3 inmem logging enabled", "UTP3 inmem logging off",
                         "netspeed:send\tindex\t5\t0\t0\t0", "UTP3 inmem dump complete"}));
    // The handler went with the switch: a new one can be installed.
    TraceSignalSwitch again(log);
    EXPECT_EQ(again.error(), "");
}

}  // namespace
