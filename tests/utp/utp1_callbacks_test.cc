// What the first-generation engine tells its owner besides data: log lines
// under their switches, overhead statistics by category, datagram size
// classes, and the defaults of the callbacks an owner leaves out.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tests/utp/utp1_test_support.h"

namespace {

using namespace utp1_test;

// Records what the engine reports through its log and overhead callbacks, so that a test can drive
// a connection and then inspect the reports in order. Both callbacks capture this and append to
// members, so the fixture has to outlive any call the context makes to them.
class Utp1CallbacksTest : public RawPeerTest {
protected:
    void SetUp() override {
        RawPeerTest::SetUp();
        context_->SetCallback(UTP_LOG, [this](UtpCallbackArgs& args) -> uint64_t {
            // The text is taken with its explicit length, so the copy does not depend on a
            // terminating zero.
            lines_.emplace_back(reinterpret_cast<const char*>(args.data), args.length);
            return 0;
        });
        context_->SetCallback(UTP_ON_OVERHEAD_STATISTICS,
                              [this](UtpCallbackArgs& args) -> uint64_t {
                                  // The generic argument fields carry the report: value is the
                                  // direction, flags the category and length the number of bytes.
                                  overhead_.push_back({args.value, args.flags, args.length});
                                  return 0;
                              });
    }
    // Counts lines, not occurrences: a line holding the text twice still adds one.
    size_t LinesContaining(const std::string& text) const {
        size_t count = 0;
        for (const std::string& line : lines_) {
            if (line.find(text) != std::string::npos) ++count;
        }
        return count;
    }

    // One overhead report. The tests expect direction 1 for what was sent and 0 for what was
    // received.
    struct Overhead {
        int32_t direction;
        uint32_t category;
        size_t bytes;
    };
    std::vector<std::string> lines_;
    std::vector<Overhead> overhead_;
};

TEST_F(Utp1CallbacksTest, LogLinesFollowTheirSwitchesAndNameTheConnection) {
    Connect();
    // The log callback was already registered during the connect, so silence here shows that the
    // switches start off.
    EXPECT_TRUE(lines_.empty());

    context_->SetOption(Utp1::UTP_LOG_NORMAL, 1);
    context_->SetOption(Utp1::UTP_LOG_MTU, 1);
    // This socket connects after the switches are on, so its set-up lines can be captured; the
    // fixture's own socket connected too early for that.
    auto* second = static_cast<UTPSocket*>(context_->CreateSocket());
    const sockaddr_in peer = utp_test::LoopbackAddress(kPeer + 1);
    ASSERT_EQ(second->Connect(reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)), 0);
    ASSERT_EQ(LinesContaining("UTP_Connect conn_seed:"), 1u);
    // "<socket> <peer> <receive id, six digits> <message>"
    char prefix[64];
    // The id is padded with zeros, so 1234 would appear as 001234.
    std::snprintf(prefix, sizeof(prefix), "127.0.0.1:%u %06u UTP_Connect", kPeer + 1,
                  static_cast<unsigned>(second->receive_id));
    EXPECT_EQ(LinesContaining(prefix), 1u);
    EXPECT_EQ(LinesContaining("packet_size:1435 (B) target_delay:100 (ms) delay_history:3 "
                              "delay_base_history:13 (minutes)"),
              1u);
    EXPECT_EQ(LinesContaining("MTU [RESET] floor:576 ceiling:1402"), 1u);

    // A released socket's lines go nowhere.
    second->Release();
    // Only the normal lines are switched off; the MTU switch stays on for the probe lines checked
    // below.
    context_->SetOption(Utp1::UTP_LOG_NORMAL, 0);
    // A wide window lets the full-size packet leave at once and serve as the MTU probe.
    socket_->max_window = 100000;
    const std::string data(socket_->PayloadSize(), 'x');
    ASSERT_GT(socket_->Write(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0);
    EXPECT_EQ(LinesContaining("MTU [PROBE] floor:576 ceiling:1402 current:1402"), 1u);
    Pass(1100);
    // The lost probe of 1402 bytes puts the ceiling at 1401, and the next size is the midpoint:
    // (576 + 1401) / 2 = 988, rounded down.
    EXPECT_EQ(LinesContaining("MTU [PROBE-TIMEOUT] floor:576 ceiling:1401 current:988"), 1u);
    EXPECT_EQ(LinesContaining("Packet timeout. Resend."), 0u);
}

TEST_F(Utp1CallbacksTest, OverheadIsReportedByCategoryWithTheUdpHeaders) {
    Connect();
    // The request went out as connection set-up, whole datagram plus 28.
    ASSERT_FALSE(overhead_.empty());
    // The first report belongs to the request and the last to the peer's answer, so the order in
    // which reports are appended matters here.
    EXPECT_EQ(overhead_[0].direction, 1);
    EXPECT_EQ(overhead_[0].category, Utp1::kOverheadConnect);
    EXPECT_EQ(overhead_[0].bytes, Utp1::kHeaderSize + 28);
    // The answer was counted as received header overhead.
    EXPECT_EQ(overhead_.back().direction, 0);
    EXPECT_EQ(overhead_.back().category, Utp1::kOverheadHeader);
    EXPECT_EQ(overhead_.back().bytes, Utp1::kHeaderSize + 28);

    // Dropping the set-up reports lets the size check below prove that one write makes exactly one
    // report.
    overhead_.clear();
    socket_->max_window = 100000;
    ASSERT_EQ(socket_->Write(reinterpret_cast<const uint8_t*>("12345"), 5), 5);
    // Payload counts only its header.
    ASSERT_EQ(overhead_.size(), 1u);
    EXPECT_EQ(overhead_[0].category, Utp1::kOverheadPayload);
    EXPECT_EQ(overhead_[0].bytes, Utp1::kHeaderSize + 28);
    Pass(1100);
    EXPECT_EQ(overhead_.back().category, Utp1::kOverheadRetransmit);
    // A resend counts in full, payload included: 20 + 5 + 28 = 53 bytes, against 48 for the first
    // transmission.
    EXPECT_EQ(overhead_.back().bytes, Utp1::kHeaderSize + 5 + 28);

    // Datagrams by size class: 20 bytes (up to 23), 25 bytes (24 to 373).
    EXPECT_GE(context_->SizeCount(1, 0), 1u);
    // Two at least, because the 25-byte datagram was sent once and then resent.
    EXPECT_GE(context_->SizeCount(1, 1), 2u);
    EXPECT_GE(context_->SizeCount(0, 0), 1u);
}

// Uses a bare context instead of the fixture, since the fixture registers callbacks of its own and
// would hide the defaults.
TEST(Utp1DefaultsTest, CallbacksLeftOutHaveDefaults) {
    auto context = UTPContext::Create();
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(1);
    v6.sin6_addr.s6_addr[15] = 1;
    const sockaddr_in v4 = utp_test::LoopbackAddress(1);
    struct Case {
        const char* label;
        int32_t index;
        const sockaddr* address;
        socklen_t length;
        uint64_t expected;
    };
    // The address family selects the default, so each callback is tried with both families. The
    // IPv4 overhead of 28 is a 20-byte IP header plus 8 bytes of UDP.
    const Case cases[] = {
        {"MTU, IPv4", UTP_GET_UDP_MTU, reinterpret_cast<const sockaddr*>(&v4), sizeof(v4), 1402},
        {"MTU, IPv6", UTP_GET_UDP_MTU, reinterpret_cast<const sockaddr*>(&v6), sizeof(v6), 1232},
        {"overhead, IPv4", UTP_GET_UDP_OVERHEAD, reinterpret_cast<const sockaddr*>(&v4), sizeof(v4),
         28},
        {"overhead, IPv6", UTP_GET_UDP_OVERHEAD, reinterpret_cast<const sockaddr*>(&v6), sizeof(v6),
         76},
    };
    for (const Case& c : cases) {
        UtpCallbackArgs args;
        args.address = c.address;
        args.address_length = c.length;
        // The label names the failing row, and the remaining rows still run.
        EXPECT_EQ(context->Call(c.index, args), c.expected) << c.label;
    }
    // The default clock never goes backwards.
    uint64_t last = context->GetMicroseconds(nullptr);
    for (int i = 0; i < 1000; ++i) {
        const uint64_t now = context->GetMicroseconds(nullptr);
        // Equal readings are allowed, as two calls may fall within the same microsecond.
        EXPECT_GE(now, last);
        last = now;
    }
    EXPECT_LE(context->GetMilliseconds(nullptr), context->GetMicroseconds(nullptr) / 1000);
}

}  // namespace
