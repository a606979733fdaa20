/*
 * Drives a NAT-PMP client tick by tick against a fake gateway on loopback and compares the
 * requests the gateway recorded with the state the client reports. A test builds the client with
 * MakeClient, stores a request with SetMapping and advances it with Tick. Replies arrive on the
 * network thread, so results are awaited, not read straight after a tick. Ticks and requests run
 * under the network lock, which is released before a wait so that the thread can handle replies.
 */
#include "sync/net/mapping/nat_pmp.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "net/mapping/fake_nat_pmp_gateway.h"
#include "net/mapping/log_lines.h"
#include "net/network_test_support.h"
#include "sync/net/network_thread.h"
#include "sync/util/net/network_lock.h"

namespace {

using fake_gateway::NatPmpGateway;
using fake_gateway::NatPmpRequest;

constexpr uint32_t kLoopbackGateway = 0x7F000001;  // 127.0.0.1
constexpr uint32_t kClientAddress = 0x7F000002;    // 127.0.0.2, gateway 127.0.0.1 under /8
constexpr uint32_t kLoopbackMask = 0xFF000000;
const char kUnableToMap[] = "NAT-PMP: Unable to map port with NAT-PMP.";

class NatPmpTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gateway_.ok());
        network_.Start();
    }
    void TearDown() override {
        {
            // The client goes first, under the lock, because it was built on network_ and the
            // thread is still running. The block ends before Stop so the lock is not held while
            // the thread winds down.
            NetworkLockHolder lock;
            client_.reset();
        }
        network_.Stop();
    }

    void MakeClient(uint32_t local, uint32_t mask) {
        NatPmpClient::Environment environment;
        environment.primary_ipv4 = [local] { return local; };
        environment.netmask = [mask](uint32_t) { return mask; };
        environment.on_external_address = [this](uint32_t address) {
            external_reports_.push_back(address);
        };
        environment.gateway_port = gateway_.port();
        environment.local_port = 0;
        NetworkLockHolder lock;
        client_ = std::make_unique<NatPmpClient>(network_, std::move(environment));
    }

    void Tick(int count = 1) {
        // One hold of the lock spans the whole count, so a reply that needs the lock is handled
        // after the last tick, not between two.
        NetworkLockHolder lock;
        for (int i = 0; i < count; ++i) client_->MapPort();
    }

    bool WaitForRequests(size_t count) {
        return net_test::WaitUntil([&] { return gateway_.RequestCount() >= count; });
    }

    // Maps 40000 through the two first ticks and waits for the replies.
    void MapAndWait(uint16_t expected_tcp) {
        {
            NetworkLockHolder lock;
            client_->SetMapping(kClientAddress, 40000);
        }
        // Two deletions leave on the first tick, two mapping requests and the address request on
        // the second: five in total.
        Tick(2);
        ASSERT_TRUE(WaitForRequests(5));
        // The address request is the last of the five, so its answer is awaited besides the TCP
        // grant. A failed ASSERT returns from this helper alone; the calling test goes on.
        ASSERT_TRUE(net_test::WaitUntil([&] {
            return client_->mapped_tcp_port() == expected_tcp && client_->external_address() != 0;
        }));
    }

    NatPmpGateway gateway_{kLoopbackGateway, 0};
    NetworkThread network_;
    std::unique_ptr<NatPmpClient> client_;
    std::vector<uint32_t> external_reports_;  // network thread, under the lock
};

TEST(NatPmpGatewayTest, TheGatewayIsTheFirstHostOfTheSubnet) {
    // Network bits kept, last bit set: 0xC0A80114 & 0xFFFFFF00 is 0xC0A80100, which gives
    // 0xC0A80101.
    EXPECT_EQ(NatPmpClient::GatewayFor(0xC0A80114, 0xFFFFFF00), 0xC0A80101u);  // 192.168.1.20/24
    EXPECT_EQ(NatPmpClient::GatewayFor(0x0A010203, 0xFF000000), 0x0A000001u);  // 10.1.2.3/8
}

TEST_F(NatPmpTest, DeletesThenMapsBothProtocolsAndLearnsTheExternalAddress) {
    NatPmpGateway::Behaviour behaviour;
    // A TCP grant other than the 40000 asked for shows that the port is taken from the reply; UDP
    // gets 40000 back.
    behaviour.granted_tcp_port = 40001;
    gateway_.SetBehaviour(behaviour);
    MakeClient(kClientAddress, kLoopbackMask);
    {
        NetworkLockHolder lock;
        client_->SetMapping(kClientAddress, 40000);
        EXPECT_TRUE(client_->IsBusy());
    }
    Tick();
    ASSERT_TRUE(WaitForRequests(2));
    Tick();
    ASSERT_TRUE(WaitForRequests(5));
    std::vector<NatPmpRequest> requests = gateway_.Requests();
    ASSERT_EQ(requests.size(), 5u);
    // Deletions of earlier mappings first: TCP, then UDP.
    const uint8_t ops[] = {2, 1, 2, 1, 0};
    // Op 2 maps TCP, op 1 maps UDP and op 0 asks for the external address; a lifetime of 0 turns a
    // mapping request into a deletion. The loop stops at four because the address request has no
    // ports or lifetime.
    const uint32_t lifetimes[] = {0, 0, 3600, 3600, 0};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].bytes.size(), 12u);
        EXPECT_EQ(requests[i].version(), 0);
        EXPECT_EQ(requests[i].op(), ops[i]);
        EXPECT_EQ(requests[i].internal_port(), 40000);
        EXPECT_EQ(requests[i].external_port(), 40000);
        EXPECT_EQ(requests[i].lifetime(), lifetimes[i]);
    }
    EXPECT_EQ(requests[4].bytes, (std::vector<uint8_t>{0, 0}));
    ASSERT_TRUE(net_test::WaitUntil([&] {
        return client_->mapped_tcp_port() == 40001 && client_->mapped_udp_port() == 40000 &&
               !external_reports_.empty();
    }));
    NetworkLockHolder lock;
    EXPECT_EQ(client_->external_address(), 0xCB007107u);
    EXPECT_EQ(external_reports_.back(), 0xCB007107u);
}

TEST_F(NatPmpTest, RepliesOfTheWrongLengthOrFromAnotherSenderChangeNothing) {
    NatPmpGateway::Behaviour behaviour;
    behaviour.silent = true;
    gateway_.SetBehaviour(behaviour);
    MakeClient(kClientAddress, kLoopbackMask);
    {
        NetworkLockHolder lock;
        client_->SetMapping(kClientAddress, 40000);
    }
    Tick(2);
    ASSERT_TRUE(WaitForRequests(5));
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool from_other_port;
    };
    // A full mapping reply has 16 bytes. The first 12 still hold external port 40001 in bytes 10
    // and 11, so a client that skipped the length check would show it.
    std::vector<uint8_t> twelve = NatPmpGateway::MappingReply(2, 0, 40000, 40001, 3600);
    twelve.resize(12);
    std::vector<uint8_t> oversized = NatPmpGateway::MappingReply(2, 0, 40000, 40001, 3600);
    oversized.resize(3000, 0xEE);
    const Case cases[] = {
        {"a 12-byte TCP mapping reply", twelve, false},
        {"a truncated reply", {0, 130, 0, 0, 0, 0, 3, 232}, false},
        {"an oversized reply", oversized, false},
        {"a 17-byte TCP mapping reply",
         [] {
             auto bytes = NatPmpGateway::MappingReply(2, 0, 40000, 40001, 3600);
             bytes.push_back(0);
             return bytes;
         }(),
         false},
        {"an address reply of 13 bytes",
         [] {
             auto bytes = NatPmpGateway::AddressReply(0, 0x01020304);
             bytes.push_back(0);
             return bytes;
         }(),
         false},
        {"a mapping reply from another port", NatPmpGateway::MappingReply(2, 0, 40000, 40001, 3600),
         true},
        {"an address reply from another port", NatPmpGateway::AddressReply(0, 0x01020304), true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        gateway_.SendToClient(item.bytes, item.from_other_port);
    }
    // A last good reply, sent after all of them, shows they were all read.
    gateway_.SendToClient(NatPmpGateway::MappingReply(1, 0, 40000, 40002, 3600), false);
    // 40002 occurs in none of the cases, and as a UDP grant it leaves the TCP port untouched for
    // the check below.
    ASSERT_TRUE(net_test::WaitUntil([&] { return client_->mapped_udp_port() == 40002; }));
    NetworkLockHolder lock;
    EXPECT_EQ(client_->mapped_tcp_port(), 0);
    EXPECT_EQ(client_->external_address(), 0u);
    EXPECT_TRUE(external_reports_.empty());
}

TEST_F(NatPmpTest, AnErrorResultLogsItsTextAndKeepsTheMappedPorts) {
    net_test::LogLines log;
    MakeClient(kClientAddress, kLoopbackMask);
    MapAndWait(40000);
    // Result 2 is a defined code, 9 is not. Both replies carry external port 0, so a client that
    // stored it would lose the 40000 checked at the end.
    gateway_.SendToClient(NatPmpGateway::MappingReply(2, 2, 40000, 0, 0), false);
    gateway_.SendToClient(NatPmpGateway::MappingReply(1, 9, 40000, 0, 0), false);
    ASSERT_TRUE(net_test::WaitUntil([&] {
        return log.Count("NAT-PMP: error: Unknown result code (NAT-PMP protocol violation?)") == 1;
    }));
    EXPECT_EQ(log.Count("NAT-PMP: error: Not Authorized/Refused (e.g. box supports mapping, but "
                        "user has turned feature off)"),
              1)
        << log.Joined();
    NetworkLockHolder lock;
    EXPECT_EQ(client_->mapped_tcp_port(), 40000);
    EXPECT_EQ(client_->mapped_udp_port(), 40000);
}

TEST_F(NatPmpTest, ASilentGatewayIsReportedOncePerRequestElevenTicksAfterTheMapping) {
    NatPmpGateway::Behaviour behaviour;
    behaviour.silent = true;
    gateway_.SetBehaviour(behaviour);
    net_test::LogLines log;
    MakeClient(kClientAddress, kLoopbackMask);
    {
        NetworkLockHolder lock;
        client_->SetMapping(kClientAddress, 40000);
    }
    Tick(2);  // the deletions, then the mapping requests
    // Ticks 3 to 12 pass without a report; the 13th, eleven after the mapping requests of tick 2,
    // gives up and closes the socket.
    Tick(10);
    EXPECT_EQ(log.Count(kUnableToMap), 0);
    {
        NetworkLockHolder lock;
        EXPECT_TRUE(client_->has_socket());
    }
    Tick();
    EXPECT_EQ(log.Count(kUnableToMap), 1);
    {
        NetworkLockHolder lock;
        EXPECT_FALSE(client_->has_socket());
        EXPECT_FALSE(client_->IsBusy());
    }
    // A whole renewal cycle later the requests went out again, unreported.
    Tick(NatPmpClient::kRenewTicks + 12);
    // The count is a running total: five requests from the first round and at least three from the
    // renewal.
    ASSERT_TRUE(WaitForRequests(8));
    EXPECT_EQ(log.Count(kUnableToMap), 1);
    // A new request is reported again.
    {
        NetworkLockHolder lock;
        client_->SetMapping(kClientAddress, 40000);
    }
    Tick(13);
    EXPECT_EQ(log.Count(kUnableToMap), 2);
}

TEST_F(NatPmpTest, NothingIsSentWhenTheDeviceIsTheGateway) {
    net_test::LogLines log;
    // 127.0.0.1 under a /32 mask is its own first host.
    MakeClient(kLoopbackGateway, 0xFFFFFFFF);
    {
        NetworkLockHolder lock;
        client_->SetMapping(kLoopbackGateway, 40000);
    }
    // Thirteen ticks are the span after which a silent gateway is reported, so the failure is
    // logged here too although no request left.
    Tick(13);
    EXPECT_EQ(gateway_.RequestCount(), 0u);
    EXPECT_EQ(log.Count(kUnableToMap), 1);
}

TEST_F(NatPmpTest, PortZeroDeletesEveryMappingOfTheClient) {
    MakeClient(kClientAddress, kLoopbackMask);
    MapAndWait(40000);
    const size_t before = gateway_.RequestCount();
    {
        NetworkLockHolder lock;
        client_->SetMapping(0, 0);
    }
    Tick();
    ASSERT_TRUE(WaitForRequests(before + 2));
    std::vector<NatPmpRequest> requests = gateway_.Requests();
    // Internal port 0 with lifetime 0 asks a NAT-PMP gateway to drop this client's mappings of one
    // protocol, hence two requests.
    for (size_t i = before; i < before + 2; ++i) {
        EXPECT_EQ(requests[i].internal_port(), 0);
        EXPECT_EQ(requests[i].lifetime(), 0u);
    }
    // Twenty more ticks go past the 13 after which a pending request gives up; the count stays the
    // same, so no mapping request follows the deletions.
    Tick(20);
    EXPECT_EQ(gateway_.RequestCount(), before + 2);
    NetworkLockHolder lock;
    EXPECT_EQ(client_->mapped_tcp_port(), 0);
    EXPECT_FALSE(client_->IsBusy());
}

}  // namespace
