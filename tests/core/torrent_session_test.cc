#include "sync/torrent/torrent_session.h"

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <vector>

#include "sync/util/util_helpers.h"

namespace {

// The ticker thread and the test both step the session.
class TickRecorder {
public:
    void Record(uint32_t message) {
        std::lock_guard<std::mutex> hold(mutex_);
        ticks_.push_back(message);
    }
    std::vector<uint32_t> Ticks() {
        std::lock_guard<std::mutex> hold(mutex_);
        return ticks_;
    }

private:
    std::mutex mutex_;
    std::vector<uint32_t> ticks_;
};

TEST(TorrentSessionTest, StepRefreshesTheClocksAndPostsTheMainTickWhileUp) {
    TickRecorder recorder;
    TorrentSession::SetMainTickSink([&](uint32_t message) { recorder.Record(message); });
    ASSERT_TRUE(TorrentSession::IsSessionDown());

    // Stale readings; a step replaces them with the clocks' current ones,
    // also while the session is down (no ticker thread races it here).
    SetCachedSteadySeconds(5);
    SetCachedWallSeconds(6);
    const int64_t wall_before = static_cast<int64_t>(time(nullptr));
    const int64_t steady_before = GetSteadySeconds();
    TorrentSession::Step();
    EXPECT_GE(GetCachedWallSeconds(), wall_before);
    EXPECT_LE(GetCachedWallSeconds(), static_cast<int64_t>(time(nullptr)));
    EXPECT_GE(GetCachedSteadySeconds(), steady_before);
    EXPECT_LE(GetCachedSteadySeconds(), GetSteadySeconds());
    EXPECT_TRUE(recorder.Ticks().empty());  // no tick while the session is down

    TorrentSession::StartNetwork();
    EXPECT_FALSE(TorrentSession::IsSessionDown());
    TorrentSession::Step();
    std::vector<uint32_t> ticks = recorder.Ticks();
    ASSERT_FALSE(ticks.empty());
    EXPECT_EQ(ticks.back(), 0x7FFFu);

    TorrentSession::PnShutdown();
    EXPECT_TRUE(TorrentSession::IsSessionDown());
    const size_t seen = recorder.Ticks().size();
    TorrentSession::Step();
    EXPECT_EQ(recorder.Ticks().size(), seen);
    TorrentSession::SetMainTickSink(nullptr);
}

}  // namespace
