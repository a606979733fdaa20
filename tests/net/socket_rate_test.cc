#include "sync/net/socket_rate.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sync/settings/global_settings.h"
#include "tests/net/network_test_support.h"

namespace {

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kUnlimited = SocketRate::kUnlimited;
// "max_ul_rate" 100, in bytes per second.
constexpr uint64_t kLimit = 100 * 1024;

// A channel driven by the test's clock; its statistics thread never runs, the
// test makes each pass.
class ChannelTest : public testing::Test {
protected:
    void Advance(uint64_t ms) { now_ += ms * kMs; }
    void Pass(bool limited, uint64_t after_ms) {
        Advance(after_ms);
        channel_.RunPass(limited);
    }

    uint64_t now_ = 1000 * kMs;
    NetStats counted_;
    BandwidthChannel channel_{&counted_, [this] { return now_; }};
};

TEST_F(ChannelTest, RegisteredQuotasFollowTheLimitsAndTheExemptFlag) {
    struct Case {
        uint64_t upload_limit;
        uint64_t download_limit;
        bool exempt;
        uint64_t upload_quota;
        uint64_t download_quota;
    };
    const Case cases[] = {
        {0, 0, false, kUnlimited, kUnlimited},
        {kLimit, 0, false, 512, kUnlimited},
        {0, kLimit, false, kUnlimited, 512},
        {kLimit, kLimit, false, 512, 512},
        {kLimit, kLimit, true, kUnlimited, kUnlimited},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.upload_limit << "/" << c.download_limit << " exempt " << c.exempt);
        channel_.SetRateLimits(c.upload_limit, c.download_limit);
        SocketRateHandle handle = channel_.Register(c.exempt, true);
        ASSERT_TRUE(handle);
        EXPECT_EQ(handle->upload.quota.load(), c.upload_quota);
        EXPECT_EQ(handle->download.quota.load(), c.download_quota);
        EXPECT_EQ(handle->GetUploadAvailable(100000).has_value(), c.upload_quota != kUnlimited);
        EXPECT_EQ(handle->GetDownloadAvailable().has_value(), c.download_quota != kUnlimited);
        EXPECT_EQ(channel_.IsLimited(), c.upload_limit != 0 || c.download_limit != 0);
    }
    EXPECT_EQ(channel_.Count(), 0u);
}

TEST_F(ChannelTest, OnlyAChangedLimitResetsTheQuotasOfItsDirection) {
    SocketRateHandle limited = channel_.Register(false, true);
    SocketRateHandle exempt = channel_.Register(true, true);
    channel_.SetRateLimits(kLimit, 0);
    EXPECT_EQ(limited->upload.quota.load(), 512u);
    EXPECT_EQ(limited->download.quota.load(), kUnlimited);
    EXPECT_EQ(exempt->upload.quota.load(), kUnlimited);

    // As a refill would leave it.
    limited->upload.quota.store(4000);
    channel_.SetRateLimits(kLimit, 0);
    EXPECT_EQ(limited->upload.quota.load(), 4000u);
    channel_.SetRateLimits(2 * kLimit, 0);
    EXPECT_EQ(limited->upload.quota.load(), 512u);
    EXPECT_EQ(channel_.UploadLimit(), 2 * kLimit);

    channel_.SetRateLimits(0, 0);
    EXPECT_EQ(limited->upload.quota.load(), kUnlimited);
    EXPECT_FALSE(limited->GetUploadAvailable(10).has_value());

    // The per-record form leaves an exempt record alone.
    exempt->SetUploadLimited(true);
    limited->SetDownloadLimited(true);
    EXPECT_EQ(exempt->upload.quota.load(), kUnlimited);
    EXPECT_EQ(limited->download.quota.load(), 512u);
}

TEST_F(ChannelTest, AvailabilityIsQuotaLessPendingAndNeverNegative) {
    channel_.SetRateLimits(kLimit, kLimit);
    SocketRateHandle handle = channel_.Register(false, true);
    EXPECT_EQ(handle->GetUploadAvailable(100), std::optional<uint64_t>(100));
    EXPECT_EQ(handle->GetUploadAvailable(100000), std::optional<uint64_t>(512));
    handle->AddUploadBytes(500);
    EXPECT_EQ(handle->GetUploadAvailable(100000), std::optional<uint64_t>(12));
    // Overdrawn in a race with a refill: 0 until the next one.
    handle->AddUploadBytes(100);
    EXPECT_EQ(handle->GetUploadAvailable(100000), std::optional<uint64_t>(0));
    handle->AddDownloadBytes(512);
    EXPECT_EQ(handle->GetDownloadAvailable(), std::optional<uint64_t>(0));
    handle->AddDownloadQuota(65536);
    EXPECT_EQ(handle->GetDownloadAvailable(), std::optional<uint64_t>(65536));
}

TEST_F(ChannelTest, ASpeedUpdateMovesPendingToTotalAndKeepsTheAllowance) {
    channel_.SetRateLimits(0, kLimit);
    SocketRateHandle handle = channel_.Register(false, true);
    Pass(false, 0);
    handle->AddDownloadBytes(300);
    handle->AddUploadBytes(10000);
    // Within the same millisecond nothing moves.
    Pass(false, 0);
    EXPECT_EQ(handle->download.pending.load(), 300u);

    Pass(false, 1000);
    const SocketRate& up = handle->upload;
    EXPECT_EQ(up.pending.load(), 0u);
    EXPECT_EQ(up.total.load(), 10000u);
    // 51/256 of 10,000 B/s; the ceiling 20 % above the rate.
    EXPECT_EQ(up.speed, 1992u);
    EXPECT_EQ(up.ceiling, 12000u);
    EXPECT_EQ(handle->download.total.load(), 300u);
    EXPECT_EQ(handle->GetDownloadAvailable(), std::optional<uint64_t>(212));

    // An idle socket's ceiling sinks by 10 % a pass but never below 600.
    for (int i = 0; i < 40; ++i) Pass(false, 1000);
    EXPECT_EQ(up.ceiling, 600u);
    EXPECT_EQ(handle->download.ceiling, 600u);
    EXPECT_EQ(up.speed, 0u);
}

TEST_F(ChannelTest, OneHungrySocketReceivesTheLimitForTheElapsedTime) {
    channel_.SetRateLimits(kLimit, 0);
    SocketRateHandle handle = channel_.Register(false, true);
    SocketRate& up = handle->upload;
    Pass(true, 0);
    handle->AddUploadBytes(512);
    Pass(true, 50);
    // 102,400 B/s for 50 ms.
    EXPECT_NEAR(static_cast<double>(up.quota.load()), 5120.0, 2.0);
    EXPECT_EQ(handle->GetUploadAvailable(1 << 20), std::optional<uint64_t>(up.quota.load()));

    // A whole idle second would give more than the socket may hold: the
    // quota stops at its ceiling.
    Pass(true, 1000);
    EXPECT_EQ(up.quota.load(), std::max<uint64_t>(up.ceiling, SocketStats::kMinimumBurst));
}

TEST_F(ChannelTest, HungrySocketsShareARefillInProportionToTheirCeilings) {
    channel_.SetRateLimits(12000, 0);
    SocketRateHandle first = channel_.Register(false, true);
    SocketRateHandle second = channel_.Register(false, true);
    Pass(true, 0);
    // After the pass's speed update (idle: 90 % of these) about 9000 and 3000.
    first->upload.ceiling = 10000;
    second->upload.ceiling = 3334;
    first->upload.quota.store(0);
    second->upload.quota.store(0);
    Pass(true, 50);
    const double a = static_cast<double>(first->upload.quota.load());
    const double b = static_cast<double>(second->upload.quota.load());
    EXPECT_NEAR(a + b, 600.0, 2.0);
    const double share = static_cast<double>(first->upload.ceiling) /
                         static_cast<double>(first->upload.ceiling + second->upload.ceiling);
    EXPECT_NEAR(a, 600.0 * share, 2.0);
    EXPECT_NEAR(a / b, 3.0, 0.05);
}

TEST_F(ChannelTest, AFullOrNegativeQuotaIsSetToTheLargerOfCeilingAndBurst) {
    channel_.SetRateLimits(kLimit, 0);
    SocketRateHandle above = channel_.Register(false, true);
    SocketRateHandle small = channel_.Register(false, true);
    SocketRateHandle negative = channel_.Register(false, true);
    Pass(true, 0);
    above->upload.ceiling = 4000;
    above->upload.quota.store(5000);
    small->upload.ceiling = 1000;
    small->upload.quota.store(1400);
    negative->upload.quota.store(100);
    negative->AddUploadBytes(300);
    Pass(true, 50);
    // No refill for a quota at its ceiling; above it, cut down.
    EXPECT_EQ(above->upload.ceiling, 3600u);
    EXPECT_EQ(above->upload.quota.load(), 3600u);
    // A ceiling below one burst still leaves a burst.
    EXPECT_EQ(small->upload.ceiling, 900u);
    EXPECT_EQ(small->upload.quota.load(), SocketStats::kMinimumBurst);
    // Charged 300 on 100 the quota went below zero; the pass raises it.
    EXPECT_EQ(negative->upload.quota.load(),
              std::max(negative->upload.ceiling, SocketStats::kMinimumBurst));
}

TEST_F(ChannelTest, AQuotaOverdrawnToMinusOneStaysLimited) {
    channel_.SetRateLimits(kLimit, kLimit);
    SocketRateHandle handle = channel_.Register(false, true);
    Pass(false, 0);
    handle->upload.quota.store(0);
    handle->AddUploadBytes(1);
    handle->download.quota.store(kUnlimited - 65536);
    handle->AddDownloadQuota(65536);
    // Charging the byte would give all bits set, the unlimited value.
    Pass(false, 1000);
    EXPECT_TRUE(handle->upload.IsLimited());
    EXPECT_EQ(handle->GetUploadAvailable(1 << 20), std::optional<uint64_t>(0));
    EXPECT_TRUE(handle->download.IsLimited());
    EXPECT_EQ(handle->GetDownloadAvailable(), std::optional<uint64_t>(0));
    Pass(true, 50);
    EXPECT_GT(*handle->GetUploadAvailable(1 << 20), 0u);
}

TEST_F(ChannelTest, CountedTrafficReachesTheTotalsOnceASecondAndAtUnregistration) {
    SocketRateHandle counted = channel_.Register(false, true);
    SocketRateHandle uncounted = channel_.Register(false, false);
    Pass(false, 0);
    for (SocketRateHandle* handle : {&counted, &uncounted}) {
        (*handle)->AddUploadBytes(1000);
        (*handle)->AddDownloadBytes(200);
    }
    Pass(false, 500);
    EXPECT_EQ(counted_.GetUploaded(), 0u);
    Pass(false, 600);
    EXPECT_EQ(counted_.GetUploaded(), 1000u);
    EXPECT_EQ(counted_.GetDownloaded(), 200u);

    counted->AddUploadBytes(50);
    uncounted->AddUploadBytes(70);
    Advance(10);
    counted.Reset();
    EXPECT_FALSE(counted);
    EXPECT_EQ(counted_.GetUploaded(), 1050u);
    Advance(10);
    uncounted.Reset();
    EXPECT_EQ(counted_.GetUploaded(), 1050u);
    EXPECT_EQ(counted_.GetDownloaded(), 200u);

    // Gone within the millisecond of the last pass, when the passes skip.
    SocketRateHandle late = channel_.Register(true, true);
    Pass(false, 1000);
    late->AddUploadBytes(25);
    late->AddDownloadBytes(5);
    late.Reset();
    EXPECT_EQ(counted_.GetUploaded(), 1075u);
    EXPECT_EQ(counted_.GetDownloaded(), 205u);
    EXPECT_EQ(channel_.Count(), 0u);
}

TEST_F(ChannelTest, MakeExemptLeavesOneFreshExemptRecord) {
    channel_.SetRateLimits(kLimit, kLimit);
    SocketRateHandle handle = channel_.Register(false, false);
    handle->AddUploadBytes(300);
    handle = handle.MakeExempt();
    ASSERT_TRUE(handle);
    EXPECT_EQ(channel_.Count(), 1u);
    EXPECT_TRUE(handle->exempt);
    EXPECT_FALSE(handle->counted);
    EXPECT_EQ(handle->upload.pending.load(), 0u);
    EXPECT_FALSE(handle->GetUploadAvailable(10).has_value());
    EXPECT_FALSE(handle->GetDownloadAvailable().has_value());
    // A limit change leaves it unlimited.
    channel_.SetRateLimits(2 * kLimit, 2 * kLimit);
    EXPECT_FALSE(handle->GetUploadAvailable(10).has_value());

    SocketRateHandle moved = std::move(handle);
    EXPECT_FALSE(handle);
    EXPECT_FALSE(handle.MakeExempt());
    EXPECT_EQ(channel_.Count(), 1u);
}

// Sockets that always send all they may, with passes at steady or uneven
// intervals as a busy thread makes them: over ten seconds the limited ones
// together move the limit's worth and no more; an exempt one is not held.
struct LimitCase {
    int sockets;
    bool uneven;
};

class LimitOverTimeTest : public ChannelTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(LimitOverTimeTest, GreedySocketsAverageTheLimit) {
    const LimitCase c = GetParam();
    channel_.SetRateLimits(kLimit, 0);
    std::vector<SocketRateHandle> handles;
    for (int i = 0; i < c.sockets; ++i) handles.push_back(channel_.Register(false, true));
    SocketRateHandle exempt = channel_.Register(true, true);
    std::mt19937 random(7);
    std::uniform_int_distribution<uint64_t> step(20, 150);
    uint64_t sent = 0;
    uint64_t exempt_sent = 0;
    uint64_t elapsed_ms = 0;
    Pass(true, 0);
    while (elapsed_ms < 10000) {
        for (SocketRateHandle& handle : handles) {
            uint64_t allowed = handle->GetUploadAvailable(1 << 30).value_or(1 << 30);
            handle->AddUploadBytes(allowed);
            sent += allowed;
        }
        ASSERT_FALSE(exempt->GetUploadAvailable(1 << 20).has_value());
        exempt->AddUploadBytes(1 << 20);
        exempt_sent += 1 << 20;
        uint64_t ms = c.uneven ? step(random) : BandwidthChannel::kLimitedPeriodMs;
        Pass(true, ms);
        elapsed_ms += ms;
    }
    const double per_second = static_cast<double>(sent) * 1000.0 / static_cast<double>(elapsed_ms);
    // The starting quotas and one pass's refill come on top of the limit.
    EXPECT_LE(per_second, kLimit * 1.03 + 512.0 * c.sockets / 10.0);
    EXPECT_GE(per_second, kLimit * 0.95);
    EXPECT_GT(exempt_sent, 10 * kLimit * 10);
}

INSTANTIATE_TEST_SUITE_P(Sockets, LimitOverTimeTest,
                         testing::Values(LimitCase{1, false}, LimitCase{3, false},
                                         LimitCase{1, true}, LimitCase{4, true}));

TEST(BandwidthChannelThreadTest, TheStatisticsThreadHoldsALiveSenderNearTheLimit) {
    NetStats counted;
    BandwidthChannel channel(&counted);
    channel.SetRateLimits(kLimit, 0);
    channel.Start();
    SocketRateHandle handle = channel.Register(false, true);
    const auto start = std::chrono::steady_clock::now();
    uint64_t sent = 0;
    std::chrono::duration<double> elapsed{};
    // Long enough for several refills, longer on a slow machine.
    while (elapsed.count() < 1.5 || sent <= 512) {
        uint64_t allowed = *handle->GetUploadAvailable(1 << 30);
        handle->AddUploadBytes(allowed);
        sent += allowed;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        elapsed = std::chrono::steady_clock::now() - start;
        ASSERT_LT(elapsed.count(), 30.0);
    }
    channel.Stop();
    // Generous: a late pass refills for the time it slept, never beyond. On
    // top of it, a query racing a pass can overdraw the quota itself, which
    // the next pass sets to the ceiling, up to 1.2 times the speed reached:
    // about one more second of the limit.
    EXPECT_LE(static_cast<double>(sent), kLimit * (elapsed.count() * 1.5 + 1.5) + 20000);
    handle.Reset();
    // The traffic reached the counted totals at unregistration.
    EXPECT_EQ(counted.GetUploaded(), sent);
}

// A TCP connection over loopback: a local peer, exempt unless the setting
// says local peers are limited too; the limit settings reach the socket
// through the network thread, from the thread's own general settings.
class LocalPeerTest : public testing::Test {
protected:
    void SetUp() override {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listen_fd_, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listen_fd_, 4), 0);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        address_ = addr;
    }
    void TearDown() override {
        network_.Stop();
        ::close(listen_fd_);
        if (client_fd_ >= 0) ::close(client_fd_);
    }

    // Connects the test's end and hands the accepted end to an echo socket
    // on the network thread; the socket's record after registration.
    SocketStats* Attach() {
        client_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(::connect(client_fd_, reinterpret_cast<sockaddr*>(&address_), sizeof address_),
                  0);
        int accepted = ::accept(listen_fd_, nullptr, nullptr);
        EXPECT_GE(accepted, 0);
        SocketStats* record = nullptr;
        EXPECT_TRUE(net_test::RunOnNetwork(network_, [&] {
            auto* socket = new net_test::EchoSocket(network_);
            socket->attach(accepted);
            record = socket->rate();
        }));
        return record;
    }

    int listen_fd_ = -1;
    int client_fd_ = -1;
    sockaddr_in address_{};
    std::shared_ptr<GeneralSettings> general_ = std::make_shared<GeneralSettings>();
    NetworkThread network_{nullptr, nullptr, general_};
};

TEST_F(LocalPeerTest, ALocalPeerIsExemptUnlessLocalPeersAreLimited) {
    network_.Start();
    network_.Stats().SetRateLimits(kLimit, kLimit);
    for (bool limit_local : {false, true}) {
        SCOPED_TRACE(limit_local);
        net_test::SettingOverride setting(general_->rate_limit_local_peers, limit_local);
        if (client_fd_ >= 0) ::close(client_fd_);
        SocketStats* record = Attach();
        ASSERT_NE(record, nullptr);
        net_test::WaitUntil([&] {
            EXPECT_EQ(record->exempt, !limit_local);
            EXPECT_EQ(record->GetUploadAvailable(1).has_value(), limit_local);
            EXPECT_TRUE(record->counted);
            return true;
        });
    }
}

TEST(NetworkThreadRateTest, TheLimitSettingsReachTheChannelWhileTheThreadRuns) {
    auto general = std::make_shared<GeneralSettings>();
    general->max_ul_rate.store(100);
    general->max_dl_rate.store(0);
    NetworkThread network(nullptr, nullptr, general);
    network.Start();
    // Applied at start, in bytes per second.
    EXPECT_EQ(network.Stats().UploadLimit(), kLimit);
    EXPECT_EQ(network.Stats().DownloadLimit(), 0u);
    // A changed setting within about a second; a negative one means none.
    general->max_ul_rate.store(-5);
    general->max_dl_rate.store(50);
    EXPECT_TRUE(net_test::WaitUntil([&] {
        return network.Stats().UploadLimit() == 0 && network.Stats().DownloadLimit() == 50 * 1024;
    }));
    network.Stop();
}

// Two cores in one process: each network thread limits its channel by its
// own core's settings, and a change to one core's leaves the other's alone.
TEST(NetworkThreadRateTest, EachThreadFollowsTheLimitsOfItsOwnCore) {
    auto first = std::make_shared<GeneralSettings>();
    auto second = std::make_shared<GeneralSettings>();
    first->max_ul_rate.store(100);
    first->max_dl_rate.store(0);
    second->max_ul_rate.store(0);
    second->max_dl_rate.store(100);
    NetworkThread one(nullptr, nullptr, first);
    NetworkThread other(nullptr, nullptr, second);
    one.Start();
    other.Start();
    EXPECT_EQ(one.Stats().UploadLimit(), kLimit);
    EXPECT_EQ(one.Stats().DownloadLimit(), 0u);
    EXPECT_EQ(other.Stats().UploadLimit(), 0u);
    EXPECT_EQ(other.Stats().DownloadLimit(), kLimit);
    first->max_dl_rate.store(50);
    EXPECT_TRUE(net_test::WaitUntil([&] { return one.Stats().DownloadLimit() == 50 * 1024; }));
    EXPECT_EQ(other.Stats().DownloadLimit(), kLimit);
    EXPECT_EQ(other.Stats().UploadLimit(), 0u);
    one.Stop();
    other.Stop();
}

TEST_F(LocalPeerTest, TheUploadLimitSettingHoldsALiveConnection) {
    general_->rate_limit_local_peers.store(true);
    general_->max_ul_rate.store(100);
    network_.Start();
    ASSERT_NE(Attach(), nullptr);
    // The echo sends back what it reads, limited to 100 kB/s; the test reads
    // for at least a second and a half.
    const std::string block(1 << 20, 'x');
    ASSERT_EQ(::write(client_fd_, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    timeval wait{0, 100000};
    setsockopt(client_fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const auto start = std::chrono::steady_clock::now();
    uint64_t received = 0;
    std::vector<char> buffer(1 << 16);
    std::chrono::duration<double> elapsed{};
    while (elapsed.count() < 1.5 || received <= 512) {
        ssize_t n = ::read(client_fd_, buffer.data(), buffer.size());
        if (n > 0) received += static_cast<uint64_t>(n);
        elapsed = std::chrono::steady_clock::now() - start;
        ASSERT_LT(elapsed.count(), 30.0);
    }
    EXPECT_LT(received, block.size());
    EXPECT_LE(static_cast<double>(received), kLimit * elapsed.count() * 1.5 + 20000);
}

}  // namespace
