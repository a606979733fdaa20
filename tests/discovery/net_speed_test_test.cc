// The speed test between two devices, each side a test of its own over the
// two ends of an in-process tunnel on a message thread the test drives.
#include "sync/discovery/net_speed_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/discovery/discovery_triage.h"
#include "sync/discovery/folder_discovery.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/net/connection_pool.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/net/network_thread.h"
#include "sync/net/sync_discovery.h"
#include "sync/net/udp_socket_managers.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/thread_timer.h"
#include "sync/utp/utp3_context.h"
#include "tests/discovery/in_proc_tunnels.h"
#include "tests/net/message_loop.h"
#include "tests/support/gates.h"

namespace {

using tunneltest::InProcTunnels;
using tunneltest::TestCore;

// One device's test, with what it reported.
struct Side {
    Side(TestCore& core, uint8_t id, int direction) : self(InProcTunnels::MakePeer(id)) {
        test.context = core.context;
        test.config = core.config;
        test.folder_key = FolderKey::CreateFromSecret(secret);
        test.folder_key->SetPeerId(self);
        test.direction = direction;
        test.packet_size = 4096;
        test.buffer_size = 8 * 4096;
        connection = test.status.connect([this](const std::string& text, bool finished) {
            texts.push_back(text);
            if (finished) final_text = text;
        });
    }
    size_t Rates() const {
        size_t count = 0;
        for (const std::string& text : texts) {
            if (text.size() > 2 && text.compare(text.size() - 2, 2, "/s") == 0) ++count;
        }
        return count;
    }
    bool Said(const std::string& text) const {
        for (const std::string& said : texts) {
            if (said == text) return true;
        }
        return false;
    }

    inline static const std::string secret = SyncSecret::GenerateA();
    PeerID self;
    NetSpeedTest test;
    std::vector<std::string> texts;
    std::string final_text = "(running)";
    int opens = 0;
    sigslot::scoped_connection connection;
    std::vector<std::shared_ptr<ThreadTimer>> held_timers;
};

// `a` (device 0x20) and `b` (device 0x30) over the tunnel pair; each opens
// streams on its own end and takes the streams of the other.
class NetSpeedTestPair : public ::testing::Test {
protected:
    // The tests drive the seconds (Run): the sides' own timers are kept and
    // never run, so that a slow pass cannot add a report of its own.
    void HoldTimers(Side& side) {
        auto config = std::make_shared<DataPipeThreadConfig>(*core_.config);
        config->AddTimer = [&side](std::shared_ptr<ThreadTimer> timer) {
            side.held_timers.push_back(std::move(timer));
        };
        side.test.config = config;
    }
    void Wire(Side& a, Side& b) {
        HoldTimers(a);
        HoldTimers(b);
        a.test.SetOpener([this, &a](const PeerID&, const std::shared_ptr<TunnelledSocket>& s) {
            ++a.opens;
            return tunnels_.a->OpenStream(s);
        });
        b.test.SetOpener([this, &b](const PeerID&, const std::shared_ptr<TunnelledSocket>& s) {
            ++b.opens;
            return tunnels_.b->OpenStream(s);
        });
        tunnels_.a->SetIncomingStreamCallback(
            [&a, &b](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& stream) {
                a.test.OnIncomingConnection(b.self, stream);
            });
        tunnels_.b->SetIncomingStreamCallback(
            [&a, &b](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& stream) {
                b.test.OnIncomingConnection(a.self, stream);
            });
    }
    void Found(Side& side, const Side& other) {
        side.test.OnPeerFound(other.self, SockAddr::FromIPv4(0x7F000001, 3838), TRANSPORT_UTP3,
                              0x03010002, ByteVector(), false);
    }
    // Runs passes; with `seconds`, also the tests' second ticks between them.
    void Run(Side& a, Side& b, int seconds) {
        for (int s = 0; s < seconds; ++s) {
            core_.RunUntil([] { return false; }, std::chrono::milliseconds(100));
            a.test.OnSecond();
            b.test.OnSecond();
        }
    }

    TestCore core_;
    InProcTunnels tunnels_{core_};
};

TEST_F(NetSpeedTestPair, BothDirectionsOnBothSidesOnlyTheGreaterIdOpensAndBothReportRates) {
    Side a(core_, 0x20, 3);
    Side b(core_, 0x30, 3);
    a.test.SetDuration(3);
    b.test.SetDuration(3);
    Wire(a, b);
    Found(a, b);
    Found(b, a);
    EXPECT_EQ(a.opens, 0);
    EXPECT_EQ(b.opens, 1);
    EXPECT_TRUE(b.Said("opening outgoing tunnel"));
    ASSERT_TRUE(
        core_.RunUntil([&] { return a.test.next_index() > 20 && b.test.next_index() > 20; }));
    EXPECT_TRUE(a.Said("got incoming connection from peer [0000]"));
    // Never more than the buffer's blocks in flight: one more per
    // acknowledgement.
    EXPECT_LE(a.test.outstanding(), 8u);
    EXPECT_LE(b.test.outstanding(), 8u);
    Run(a, b, 3);
    EXPECT_EQ(a.Rates(), 3u);
    EXPECT_EQ(b.Rates(), 3u);
    EXPECT_TRUE(a.test.finished());
    EXPECT_TRUE(b.test.finished());
    EXPECT_EQ(a.final_text, "");
    EXPECT_EQ(b.final_text, "");
}

TEST_F(NetSpeedTestPair, TheUploaderFillsItsBufferAndTheDownloaderReportsEverySecond) {
    Side up(core_, 0x20, 2);
    Side down(core_, 0x30, 1);
    up.test.buffer_size = 300 * 4096;
    Wire(up, down);
    Found(down, up);
    EXPECT_EQ(down.opens, 0);
    Found(up, down);
    EXPECT_EQ(up.opens, 1);
    ASSERT_TRUE(core_.RunUntil([&] { return up.test.next_index() >= 300; }));
    ASSERT_TRUE(core_.RunUntil([&] { return up.test.next_index() > 400; }));
    Run(up, down, 2);
    EXPECT_EQ(down.Rates(), 2u);
    EXPECT_EQ(up.Rates(), 0u);
    EXPECT_FALSE(down.test.finished());
    down.test.OnPeerLost(up.self);
    EXPECT_EQ(down.final_text, "lost peer [0000]");
    EXPECT_TRUE(core_.RunUntil([&] { return up.test.finished(); }));
}

TEST_F(NetSpeedTestPair, ABufferSmallerThanABlockSendsNothing) {
    Side up(core_, 0x20, 2);
    Side down(core_, 0x30, 1);
    up.test.buffer_size = 4095;
    Wire(up, down);
    Found(up, down);
    core_.RunUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(up.opens, 1);
    EXPECT_EQ(up.test.next_index(), 0u);
    EXPECT_EQ(up.test.outstanding(), 0u);
}

// The receiving side of a stream the test writes by hand.
class NetSpeedTestInput : public NetSpeedTestPair {
protected:
    void SetUp() override {
        Wire(side_, other_);
        raw_ = std::make_shared<TunnelledSocket>(core_.config, core_.context);
        ASSERT_TRUE(tunnels_.b->OpenStream(raw_));
    }
    void Send(const std::string& bytes) {
        ArenaSpan span = raw_->AllocateSpan(bytes.size());
        std::memcpy(span.data(), bytes.data(), bytes.size());
        raw_->Send(std::move(span));
    }

    Side side_{core_, 0x20, 2};
    Side other_{core_, 0x30, 1};
    std::shared_ptr<TunnelledSocket> raw_;
};

TEST_F(NetSpeedTestInput, AnUnknownMessageTypeEndsTheTestWithAnError) {
    Send(std::string("\x07\x00\x00\x00\x01", 5));
    ASSERT_TRUE(core_.RunUntil([&] { return side_.test.finished(); }));
    EXPECT_EQ(side_.final_text, "unexpected message type 7");
    raw_->Close();
}

TEST_F(NetSpeedTestInput, AnAcknowledgementOfNoOutstandingBlockEndsTheTestWithAnError) {
    // The stream's first bytes: the uploading side takes the stream and
    // fills its buffer (blocks 0 to 7) before it reads them.
    Send(std::string("\x01\x00\x00\x10\x00", 5));
    ASSERT_TRUE(core_.RunUntil([&] { return side_.test.finished(); }));
    EXPECT_EQ(side_.test.next_index(), 8u);
    EXPECT_EQ(side_.final_text, "unexpected acknowledgement 4096");
    raw_->Close();
}

TEST(NetSpeedTestStart, NoPeerWithinTheTimeLimitFailsTheTest) {
    TestCore core;
    core.context->discovery = std::make_shared<SyncDiscovery>();
    Side side(core, 0x20, 3);
    side.test.connect_timeout = 0;
    side.test.SetDuration(1);
    side.test.Start();
    EXPECT_EQ(side.texts.front(), "starting speed test, direction: upload/download");
    ASSERT_TRUE(core.RunUntil([&] { return side.test.finished(); }));
    EXPECT_EQ(side.final_text, "test failed");
    // Reports after the end only describe.
    side.test.OnPeerLost(InProcTunnels::MakePeer(0x30));
    EXPECT_EQ(side.final_text, "test failed");
}

TEST(NetSpeedTest, DurationZeroMeansTwentySeconds) {
    NetSpeedTest test;
    EXPECT_EQ(test.duration(), 20u);
    test.SetDuration(5);
    EXPECT_EQ(test.duration(), 5u);
    test.SetDuration(0);
    EXPECT_EQ(test.duration(), 20u);
    test.direction = 3;
    EXPECT_TRUE(test.IsDownload());
    EXPECT_TRUE(test.IsUpload());
}

}  // namespace

namespace {

// One device of the speed test over the engine: its own message loop and
// network thread, UDP socket managers with the third-generation engine on,
// listening on loopback, and the triage that takes their streams.
class Utp3Device {
public:
    using Clock = std::chrono::steady_clock;

    Utp3Device(const std::string& secret, uint8_t id, int direction) {
        context->worker_pool = loop.pool();
        context->connection_pool = std::make_shared<ConnectionPool>();
        context->discovery = std::make_shared<SyncDiscovery>();
        context->network_thread = network;
        context->settings->Set<bool>(TS_net_enable_utp3, true);
        network->Start();
        context->udp_managers = std::make_shared<UdpSocketManagers>(
            context->settings, std::make_shared<Utp3::EnginesWithUtp3>(nullptr), false);
        triage = std::make_shared<DiscoveryTriage>(context, loop.config);
        UDPSocketManager* manager = context->udp_managers->ipv4();
        manager->SetIncoming(loop.config, triage);
        EXPECT_EQ(manager->StartListening(SockAddr::FromIPv4(0x7F000001, 0)), 0);
        port = static_cast<uint16_t>(manager->GetBoundPort());
        self.bytes[19] = id;
        test->context = context;
        test->config = loop.config;
        test->folder_key = FolderKey::CreateFromSecret(secret);
        test->folder_key->SetPeerId(self);
        test->direction = direction;
        test->packet_size = 64 << 10;
        test->buffer_size = 16 * (64 << 10);
        connection = test->status.connect([this](const std::string& text, bool finished) {
            std::lock_guard<std::mutex> lock(mutex);
            said.push_back({Clock::now(), text});
            if (finished) {
                final_text = text;
                final_at = said.back().at;
            }
        });
    }
    ~Utp3Device() {
        // The test closes its stream and drops its discovery on its thread.
        OnLoop([this] { test.reset(); });
        OnLoop([this] { context->discovery->CloseAllPending(); });
        EXPECT_TRUE(gates::WaitUntil([this] { return context->connection_pool->CheckReleased(); }));
        context->connection_pool->StopCleanupThread();
        context->udp_managers.reset();
        network->Stop();
    }

    void OnLoop(const std::function<void()>& task) { loop.RunAndWait(task); }
    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> texts;
        for (const Said& entry : said) texts.push_back(entry.text);
        return texts;
    }
    std::string Final() {
        std::lock_guard<std::mutex> lock(mutex);
        return final_text;
    }
    // When the transfer started (the status text `start_text`), when each
    // rate came and when the test finished.
    struct Measurement {
        bool started = false;
        bool finished = false;
        Clock::time_point start;
        std::vector<Clock::time_point> rates;
        Clock::time_point end;
    };
    Measurement Measured(const std::string& start_text) {
        std::lock_guard<std::mutex> lock(mutex);
        Measurement measured;
        for (const Said& entry : said) {
            const std::string& text = entry.text;
            if (!measured.started) {
                measured.started = text == start_text;
                measured.start = entry.at;
            } else if (text.size() > 2 && text.compare(text.size() - 2, 2, "/s") == 0) {
                measured.rates.push_back(entry.at);
            }
        }
        measured.finished = final_text != "(running)";
        measured.end = final_at;
        return measured;
    }
    SockAddr Address() const { return SockAddr::FromIPv4(0x7F000001, port); }

    pipetest::MessageLoop loop;
    std::shared_ptr<NetworkThread> network = std::make_shared<NetworkThread>(nullptr, nullptr);
    std::shared_ptr<RunContext> context = std::make_shared<RunContext>();
    std::shared_ptr<DiscoveryTriage> triage;
    uint16_t port = 0;
    PeerID self;
    std::unique_ptr<NetSpeedTest> test = std::make_unique<NetSpeedTest>();
    std::mutex mutex;
    struct Said {
        Clock::time_point at;
        std::string text;
    };
    std::vector<Said> said;
    std::string final_text = "(running)";
    Clock::time_point final_at;
    sigslot::scoped_connection connection;
    std::vector<std::shared_ptr<ThreadTimer>> held_timers;
};

// A rate each second of the side's measurement: none lost, merged or doubled,
// and the measurement ends within a second or so of the last one.
void ExpectARateEachSecond(const Utp3Device::Measurement& measured) {
    ASSERT_TRUE(measured.started);
    ASSERT_TRUE(measured.finished);
    ASSERT_FALSE(measured.rates.empty());
    Utp3Device::Clock::time_point last = measured.start;
    for (size_t i = 0; i < measured.rates.size(); ++i) {
        SCOPED_TRACE("rate " + std::to_string(i + 1));
        EXPECT_GT(measured.rates[i] - last, std::chrono::milliseconds(500));
        EXPECT_LT(measured.rates[i] - last, std::chrono::seconds(2));
        last = measured.rates[i];
    }
    EXPECT_LT(measured.end - last, std::chrono::seconds(2));
}

TEST(NetSpeedTestOverUtp3, TwoDevicesMeasureBothWaysOverAThirdGenerationTunnel) {
    const std::string secret = SyncSecret::GenerateA();
    Utp3Device a(secret, 0x0A, 3);
    Utp3Device b(secret, 0x0B, 3);
    for (Utp3Device* device : {&a, &b}) {
        // The default duration of 20 seconds.
        device->OnLoop([device] { device->test->Start(); });
    }
    a.OnLoop([&] { a.test->discovery()->AddKnownHost(b.Address()); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((a.Final() == "(running)" || b.Final() == "(running)") &&
           std::chrono::steady_clock::now() < deadline) {
        for (Utp3Device* device : {&a, &b}) {
            device->OnLoop([device] {
                if (device->test->discovery() != nullptr) device->test->discovery()->Tick();
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(a.Final(), "");
    EXPECT_EQ(b.Final(), "");
    // The greater id opened the stream.
    const std::vector<std::string> at_a = a.Texts();
    const std::vector<std::string> at_b = b.Texts();
    EXPECT_NE(std::find(at_b.begin(), at_b.end(), "opening outgoing tunnel"), at_b.end());
    EXPECT_EQ(std::find(at_a.begin(), at_a.end(), "opening outgoing tunnel"), at_a.end());
    // Each side counts its seconds from its own start: the opener's when its
    // stream is accepted, the other's when the first block arrives, which a
    // loaded machine may delay by more than a second. The side whose
    // countdown ends first closes the stream and so ends the other's early,
    // by about as much as that one started late.
    const Utp3Device::Measurement at_a_measured =
        a.Measured("got incoming connection from peer [000B]");
    const Utp3Device::Measurement at_b_measured = b.Measured("connected");
    {
        SCOPED_TRACE("device 0x0A");
        ExpectARateEachSecond(at_a_measured);
    }
    {
        SCOPED_TRACE("device 0x0B");
        ExpectARateEachSecond(at_b_measured);
    }
    EXPECT_LE(at_a_measured.rates.size(), NetSpeedTest::kDefaultSeconds);
    EXPECT_LE(at_b_measured.rates.size(), NetSpeedTest::kDefaultSeconds);
    EXPECT_EQ(std::max(at_a_measured.rates.size(), at_b_measured.rates.size()),
              NetSpeedTest::kDefaultSeconds);
    bool over_utp3 = false;
    for (const std::string& text : at_a) {
        if (text.rfind("found peer [000B]", 0) == 0)
            over_utp3 = text.find("transport:uTP3") != std::string::npos;
    }
    EXPECT_TRUE(over_utp3);
}

}  // namespace
