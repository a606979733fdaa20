/*
 * Switches an in-memory trace log on and off and compares the lines that its sink receives. Add
 * puts records into a ring of kRecords places; they reach the sink when tracing is switched off or
 * when the ring is full, in the order they were added and followed by an end line. The sink
 * collects lines under a mutex, and tests read them through Lines, which copies them under the
 * same mutex.
 */
#include "sync/logging/in_mem_log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

class InMemLogTest : public testing::Test {
protected:
    void SetUp() override {
        log_.SetSink([this](const std::string& line) {
            std::lock_guard<std::mutex> hold(mutex_);
            lines_.push_back(line);
        });
    }

    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> hold(mutex_);
        return lines_;
    }

    // Asks enabled first, so nothing is recorded while tracing is off; Add itself is not relied on
    // to check.
    void Trace(uint64_t object, uint64_t a, uint64_t b) {
        if (log_.enabled()) log_.Add("U3:recv", "this;toDeliver;itemSize", object, a, b, 0);
    }

    InMemLog log_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST_F(InMemLogTest, OffRecordsNothingAndSwitchingOnSaysSo) {
    Trace(1, 2, 3);
    log_.Toggle();
    EXPECT_EQ(Lines(), std::vector<std::string>{"UTP3 inmem logging enabled"});
    log_.Toggle();
    EXPECT_EQ(Lines(),
              (std::vector<std::string>{"UTP3 inmem logging enabled", "UTP3 inmem logging off",
                                        "UTP3 inmem dump complete"}));
}

TEST_F(InMemLogTest, SwitchingOffDumpsTheRecordsOnce) {
    log_.Toggle();
    Trace(0x10, 100, 1456);
    Trace(0x10, 0, 1456);
    // Values are printed as unsigned 64-bit numbers, so -1 comes out as 18446744073709551615.
    Trace(0x20, static_cast<uint64_t>(-1), 7);
    log_.Toggle();
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "UTP3 inmem logging enabled", "UTP3 inmem logging off",
                           "U3:recv\tthis;toDeliver;itemSize\t16\t100\t1456\t0",
                           "U3:recv\tthis;toDeliver;itemSize\t16\t0\t1456\t0",
                           "U3:recv\tthis;toDeliver;itemSize\t32\t18446744073709551615\t7\t0",
                           "UTP3 inmem dump complete"}));
    // A second dump before tracing is switched on again writes nothing.
    log_.Dump();
    EXPECT_EQ(Lines().size(), 6u);
    // After the next switch-on a switch-off dumps again (the ring is empty).
    log_.Toggle();
    Trace(1, 1, 1);
    log_.Toggle();
    const std::vector<std::string> lines = Lines();
    // Six lines from before, then the switch-on line, the switch-off line, the record at index 8
    // and the end line.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[8], "U3:recv\tthis;toDeliver;itemSize\t1\t1\t1\t0");
    EXPECT_EQ(lines[9], "UTP3 inmem dump complete");
}

TEST_F(InMemLogTest, FillingTheRingSwitchesOffAndDumpsItOnce) {
    log_.Toggle();
    // Makes 65537 calls. The ring is full after 65536 of them with tracing still on; the last call
    // finds no free place, dumps the ring, switches tracing off and then stores its own record.
    for (uint64_t i = 0; i <= InMemLog::kRecords; ++i) Trace(i, 0, 0);
    EXPECT_FALSE(log_.enabled());
    std::vector<std::string> lines = Lines();
    // The switch-on line, the 65536 first records in order, the end line.
    ASSERT_EQ(lines.size(), InMemLog::kRecords + 2);
    EXPECT_EQ(lines[1], "U3:recv\tthis;toDeliver;itemSize\t0\t0\t0\t0");
    EXPECT_EQ(lines[InMemLog::kRecords], "U3:recv\tthis;toDeliver;itemSize\t65535\t0\t0\t0");
    EXPECT_EQ(lines.back(), "UTP3 inmem dump complete");
    // The 65537th record landed in the emptied first place: switching on and
    // off again shows it alone.
    log_.Toggle();
    log_.Toggle();
    lines = Lines();
    // Adds four lines to the 65538 from before: on at kRecords + 2, off at + 3, the late record at
    // + 4 and the end line at + 5.
    ASSERT_EQ(lines.size(), InMemLog::kRecords + 6);
    EXPECT_EQ(lines[InMemLog::kRecords + 4], "U3:recv\tthis;toDeliver;itemSize\t65536\t0\t0\t0");
}

TEST_F(InMemLogTest, ConcurrentTracePointsLoseNoRecord) {
    log_.Toggle();
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            // Four threads make 4000 records, far below the 65536 places, so no dump comes in
            // between and a lost record would show in the count.
            for (uint64_t i = 0; i < 1000; ++i) Trace(t, i, 0);
        });
    }
    for (std::thread& thread : threads) thread.join();
    log_.Toggle();
    // The two switch lines, 4000 records, the end line.
    EXPECT_EQ(Lines().size(), 4003u);
}

// Sets no sink, so the lines go to standard output, with a line feed after each.
TEST(InMemLogSink, DefaultsToStandardOutput) {
    InMemLog log;
    testing::internal::CaptureStdout();
    log.Toggle();
    log.Add("A:enter", "SlowStart", 0, 0, 0, 0);
    log.Toggle();
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(output,
              "UTP3 inmem logging enabled\nUTP3 inmem logging off\n"
              "A:enter\tSlowStart\t0\t0\t0\t0\nUTP3 inmem dump complete\n");
}

}  // namespace
