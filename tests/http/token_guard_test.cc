#include "sync/http/token_guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

SockAddr Address(const char* text) {
    bool ok = false;
    SockAddr address = SockAddr::Parse(text, &ok);
    EXPECT_TRUE(ok) << text;
    return address;
}

constexpr time_t kStart = 1700000000;

TEST(TokenGuardTest, TheWaitGrowsWithWrongTokensUpToItsBound) {
    const struct {
        uint32_t failures;
        time_t wait;
    } cases[] = {{0, 0}, {4, 0}, {5, 1}, {6, 2}, {7, 4}, {10, 32}, {11, 60}, {1000, 60}};
    for (const auto& c : cases) EXPECT_EQ(TokenGuard::WaitAfter(c.failures), c.wait) << c.failures;
}

TEST(TokenGuardTest, AFewWrongTokensAreFreeThenChecksFromTheAddressWait) {
    TokenGuard guard;
    const SockAddr peer = Address("127.0.0.1:40000");
    for (uint32_t i = 0; i + 1 < TokenGuard::kFreeFailures; ++i) {
        EXPECT_EQ(guard.WaitSeconds(peer, kStart), 0) << i;
        guard.Record(peer, false, kStart);
    }
    EXPECT_EQ(guard.WaitSeconds(peer, kStart), 0);
    guard.Record(peer, false, kStart);
    EXPECT_EQ(guard.WaitSeconds(peer, kStart), 1);
    EXPECT_EQ(guard.WaitSeconds(peer, kStart + 1), 0);
    guard.Record(peer, false, kStart + 1);
    EXPECT_EQ(guard.WaitSeconds(peer, kStart + 1), 2);
    // A right token does not clear what others at the address guessed.
    guard.Record(peer, true, kStart + 3);
    EXPECT_EQ(guard.failures(peer), TokenGuard::kFreeFailures + 1);
    // Another address is not slowed down.
    EXPECT_EQ(guard.WaitSeconds(Address("10.0.0.7:1"), kStart + 1), 0);
    // Long after the last wrong token the address starts afresh.
    EXPECT_EQ(guard.WaitSeconds(peer, kStart + 1 + TokenGuard::kForgetSeconds), 0);
    guard.Record(peer, false, kStart + 1 + TokenGuard::kForgetSeconds);
    EXPECT_EQ(guard.failures(peer), 1u);
}

TEST(TokenGuardTest, AddressesCountAsTheirSenderControlsThem) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"127.0.0.1:1", "127.0.0.1:2", true},
        {"127.0.0.1:1", "127.45.6.7:1", true},
        {"[::ffff:127.0.0.1]:1", "127.0.0.2:1", true},
        {"10.0.0.1:1", "10.0.0.2:1", false},
        {"[2001:db8:1:2::1]:1", "[2001:db8:1:2:ffff::9]:7", true},
        {"[2001:db8:1:2::1]:1", "[2001:db8:1:3::1]:1", false},
    };
    for (const auto& c : cases) {
        TokenGuard guard;
        for (uint32_t i = 0; i < TokenGuard::kFreeFailures; ++i)
            guard.Record(Address(c.a), false, kStart);
        EXPECT_EQ(guard.WaitSeconds(Address(c.b), kStart) > 0, c.same) << c.a << " " << c.b;
    }
}

TEST(TokenGuardTest, HeldRequestsComeBackOnePerAddressAtATurn) {
    TokenGuard guard;
    const SockAddr peer = Address("127.0.0.1:40000");
    for (uint32_t i = 0; i < TokenGuard::kFreeFailures; ++i) guard.Record(peer, false, kStart);
    std::vector<int> resumed;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(guard.Hold(
            peer, nullptr,
            [&resumed, i](std::shared_ptr<PendingWebRequest>) { resumed.push_back(i); }, kStart));
    // A new request does not overtake the held ones.
    EXPECT_GT(guard.WaitSeconds(peer, kStart + 100), 0);
    EXPECT_TRUE(guard.TakeDue(kStart).empty());
    for (time_t now = kStart + 1; now < kStart + 4; ++now)
        for (TokenGuard::Held& held : guard.TakeDue(now)) held.resume(nullptr);
    EXPECT_EQ(resumed, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(guard.held_count(), 0u);
    // An address keeps only so many.
    for (size_t i = 0; i < TokenGuard::kMaxHeldPerAddress; ++i)
        EXPECT_TRUE(guard.Hold(peer, nullptr, nullptr, kStart));
    EXPECT_FALSE(guard.Hold(peer, nullptr, nullptr, kStart));
    guard.DropHeld();
    EXPECT_EQ(guard.held_count(), 0u);
}

TEST(TokenGuardTest, TheTableStaysBoundedWhateverTheAddresses) {
    TokenGuard guard;
    for (uint32_t i = 0; i < TokenGuard::kMaxAddresses * 3; ++i) {
        const SockAddr peer = SockAddr::FromIPv4(0x0A000000u + i, 1);
        guard.Record(peer, false, kStart + i);
    }
    EXPECT_LE(guard.address_count(), TokenGuard::kMaxAddresses);
    // The newest addresses are the ones kept.
    EXPECT_EQ(
        guard.failures(SockAddr::FromIPv4(0x0A000000u + TokenGuard::kMaxAddresses * 3 - 1, 1)), 1u);
    EXPECT_EQ(guard.failures(SockAddr::FromIPv4(0x0A000000u, 1)), 0u);
}

}  // namespace
