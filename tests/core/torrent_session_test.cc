#include "sync/torrent/torrent_session.h"

#include <gtest/gtest.h>

#include <vector>

#include "sync/util/util_helpers.h"

namespace {

TEST(TorrentSessionTest, StepRefreshesTheClocksAndPostsTheMainTickWhileUp) {
    std::vector<uint32_t> ticks;
    TorrentSession::SetMainTickSink([&](uint32_t message) { ticks.push_back(message); });
    TorrentSession::StartNetwork();
    EXPECT_FALSE(TorrentSession::IsSessionDown());

    SetCachedSteadySeconds(5);
    SetCachedWallSeconds(6);
    TorrentSession::Step();
    EXPECT_GE(GetCachedSteadySeconds(), GetSteadySeconds() - 1);
    EXPECT_GT(GetCachedWallSeconds(), 1000000000);
    ASSERT_FALSE(ticks.empty());
    EXPECT_EQ(ticks.back(), 0x7FFFu);

    TorrentSession::PnShutdown();
    EXPECT_TRUE(TorrentSession::IsSessionDown());
    size_t seen = ticks.size();
    TorrentSession::Step();
    EXPECT_EQ(ticks.size(), seen);  // no tick while the session is down
    TorrentSession::SetMainTickSink(nullptr);
}

}  // namespace
