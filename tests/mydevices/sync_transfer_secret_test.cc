// The hand-over of a secret between devices of one user: each device's
// transfer runs on a share whose devices are reached over real in-process
// tunnels, one tunnel per pair of devices, driven by the test's message
// thread. The test plays the discovery: it tells a transfer which devices
// it found or lost, and streams a device opens arrive at the other end as
// incoming connections.
#include "sync/mydevices/sync_transfer_secret.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/discovery/tunnel_connection.h"
#include "sync/discovery/tunnelled_socket.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/mydevices/master_folder_controller.h"
#include "sync/net/connection_pool.h"
#include "sync/net/in_proc_pipe.h"
#include "sync/transfer/folder_peer_discovery.h"
#include "sync/transfer/peer_message_connection.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/benc_entity.h"
#include "tests/discovery/tunnel_test_support.h"
#include "tests/fs/log_lines.h"
#include "tests/mydevices/secret_transfer_support.h"
#include "tests/support/soft_assert.h"

namespace {

using mydevicestest::kDeviceSecret;
using mydevicestest::RecordingDelegate;
using tunneltest::TestCore;

constexpr uint32_t kVersion = 0x03010002;

PeerID SyncTransferSecretMakePeer(uint8_t first) {
    PeerID id;
    id.bytes[0] = first;
    id.bytes[PeerID::kSize - 1] = 0x5A;
    return id;
}

SockAddr LinkAddress(uint16_t port) {
    return SockAddr::FromIPv4(0x7F000001, port);
}

// The devices of the temporary secret that one device reaches, each over its
// own tunnel; streams the others open on them go to the transfer.
class TestShare : public FolderPeerDiscovery {
public:
    explicit TestShare(TestCore& core) : core_(core) {}

    std::shared_ptr<TunnelledSocket> MakeStream() override {
        return std::make_shared<TunnelledSocket>(core_.config, core_.context);
    }
    bool OpenTunneledConnection(const PeerID& peer,
                                const std::shared_ptr<TunnelledSocket>& stream) override {
        ++opened;
        for (auto& [id, tunnel] : tunnels)
            if (id == peer) return tunnel->state() == DataPipe::OPEN && tunnel->OpenStream(stream);
        return false;
    }
    void RemovePeer(const PeerID&) override {}
    KnownHostTarget* GetKnownHostTarget() override { return nullptr; }
    uint64_t GetTotalSpeed() const override { return 0; }

    void Add(const PeerID& remote, std::shared_ptr<TunnelConnection> tunnel) {
        tunnel->SetIncomingStreamCallback(
            [this, remote](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& stream) {
                ++incoming;
                if (callback != nullptr) callback->OnIncomingConnection(remote, stream);
            });
        tunnels.emplace_back(remote, std::move(tunnel));
    }

    SyncDiscoveryCallback* callback = nullptr;
    std::vector<std::pair<PeerID, std::shared_ptr<TunnelConnection>>> tunnels;
    // Streams opened towards other devices, and streams they opened here.
    int opened = 0;
    int incoming = 0;

private:
    TestCore& core_;
};

struct Device {
    Device(TestCore& core, uint8_t tag)
        : id(SyncTransferSecretMakePeer(tag)), share(std::make_shared<TestShare>(core)) {}

    // The transfer on this device's share, for the temporary secret.
    void Start(const std::string& temporary) {
        std::shared_ptr<TestShare> on = share;
        transfer = SyncTransferSecret::Create(
            [on](const std::shared_ptr<FolderKey>&, SyncDiscoveryCallback* callback) {
                on->callback = callback;
                return on;
            },
            temporary, &delegate);
        ASSERT_TRUE(transfer);
    }
    // What the discovery tells once the other device's tunnel is up.
    void Find(const Device& other) {
        transfer->OnPeerFound(other.id, LinkAddress(3900), TRANSPORT_TCP, kVersion, ByteVector(),
                              false);
    }

    PeerID id;
    std::shared_ptr<TestShare> share;
    RecordingDelegate delegate;
    std::shared_ptr<SyncTransferSecret> transfer;
};

class SyncTransferSecretTest : public ::testing::Test {
protected:
    void SetUp() override { temporary_ = SyncSecret::GenerateA(); }
    void TearDown() override {
        // The transfers close their connections before the tunnels go.
        for (Device* device : devices_) device->transfer.reset();
        for (auto& tunnel : tunnels_) tunnel->Close();
        tunnels_.clear();
        for (Device* device : devices_) device->share->tunnels.clear();
        EXPECT_TRUE(core_.DrainPool());
    }

    Device& AddDevice(uint8_t tag) {
        owned_.push_back(std::make_unique<Device>(core_, tag));
        devices_.push_back(owned_.back().get());
        owned_.back()->Start(temporary_);
        return *owned_.back();
    }
    // One tunnel between the two devices, open at both ends.
    void Link(Device& x, Device& y) {
        const uint16_t port = static_cast<uint16_t>(3838 + tunnels_.size());
        std::shared_ptr<TunnelConnection> at_x = MakeEnd(port, x.id, y.id, false);
        std::shared_ptr<TunnelConnection> at_y = MakeEnd(port, y.id, x.id, true);
        ASSERT_TRUE(core_.RunUntil(
            [&] { return at_x->state() == DataPipe::OPEN && at_y->state() == DataPipe::OPEN; }));
        x.share->Add(y.id, at_x);
        y.share->Add(x.id, at_y);
        tunnels_.push_back(at_x);
        tunnels_.push_back(at_y);
    }
    bool RunUntil(const std::function<bool()>& done) { return core_.RunUntil(done); }
    // A few passes more, for what should not happen.
    void Settle() {
        for (int i = 0; i < 200; ++i) core_.Run();
    }

    TestCore core_;
    std::string temporary_;
    int devices_count_ = 0;

private:
    std::shared_ptr<TunnelConnection> MakeEnd(uint16_t port, const PeerID& local,
                                              const PeerID& remote, bool incoming) {
        auto* tunnel = new TunnelConnection(core_.config, core_.context, remote, local, kVersion, 0,
                                            SockAddr());
        tunnel->SetLower(new InProcPipe(core_.context, LinkAddress(port), incoming));
        return core_.context->connection_pool->MakeConnectionInt(tunnel);
    }

    std::vector<std::unique_ptr<Device>> owned_;
    std::vector<Device*> devices_;
    std::vector<std::shared_ptr<TunnelConnection>> tunnels_;
};

TEST_F(SyncTransferSecretTest, TheSecretReachesTheOtherDeviceOnceAndBothEndsReportTheEnd) {
    LogCategoryLines lines(LOG_MYDEVICES | LOG_CORE);
    NewLogLines();
    Device& sender = AddDevice(0x20);
    Device& receiver = AddDevice(0x30);
    Link(sender, receiver);
    EXPECT_EQ(sender.transfer->SendSecret(kDeviceSecret, "ms"), 0);

    sender.Find(receiver);
    // The receiver finds the sender too, and opens nothing.
    receiver.Find(sender);
    ASSERT_TRUE(RunUntil(
        [&] { return !receiver.delegate.codes.empty() && !sender.delegate.codes.empty(); }));

    ASSERT_EQ(receiver.delegate.secrets.size(), 1u);
    EXPECT_EQ(receiver.delegate.secrets[0].first, kDeviceSecret);
    EXPECT_EQ(receiver.delegate.secrets[0].second, "ms");
    EXPECT_EQ(receiver.delegate.codes, std::vector<int32_t>{SyncTransferSecret::kFinished});
    // The sender ended on the receiver's "disconnect", not on a lost peer.
    EXPECT_EQ(sender.delegate.codes, std::vector<int32_t>{SyncTransferSecret::kFinished});
    EXPECT_TRUE(sender.delegate.secrets.empty());
    EXPECT_TRUE(sender.transfer->IsDisconnected());
    EXPECT_TRUE(receiver.transfer->IsDisconnected());
    EXPECT_EQ(receiver.share->opened, 0);
    EXPECT_EQ(sender.share->opened, 1);

    // Found again, or lost afterwards, the device hears and reports nothing.
    sender.Find(receiver);
    sender.transfer->OnPeerLost(receiver.id);
    receiver.transfer->OnPeerLost(sender.id);
    Settle();
    EXPECT_EQ(sender.share->opened, 1);
    EXPECT_EQ(receiver.share->incoming, 1);
    EXPECT_EQ(receiver.delegate.secrets.size(), 1u);
    EXPECT_EQ(sender.delegate.codes.size(), 1u);
    EXPECT_EQ(receiver.delegate.codes.size(), 1u);

    const std::vector<std::string> logged = NewLogLines();
    EXPECT_EQ(CountLines(logged, "Transfer Master Secret: send secret"), 1);
    EXPECT_EQ(CountLines(logged, "Transfer Master Secret: process request 'secret'"), 1);
    EXPECT_EQ(CountLines(logged, "Transfer Master Secret: process request 'disconnect'"), 1);
    EXPECT_EQ(CountLines(logged, kDeviceSecret), 0);
    EXPECT_EQ(CountLines(logged, temporary_), 0);
}

TEST_F(SyncTransferSecretTest, ASecondDeviceFoundGetsNothingAndItsLossEndsNothing) {
    Device& sender = AddDevice(0x20);
    Device& first = AddDevice(0x30);
    Device& second = AddDevice(0x40);
    Link(sender, first);
    Link(sender, second);
    sender.transfer->SendSecret(kDeviceSecret, "ms");

    sender.Find(first);
    sender.Find(second);
    EXPECT_EQ(sender.transfer->GetExchangePeer(), first.id);
    // The other device going away is no reason to end the exchange.
    sender.transfer->OnPeerLost(second.id);
    EXPECT_FALSE(sender.transfer->IsDisconnected());
    ASSERT_TRUE(RunUntil([&] { return !sender.delegate.codes.empty(); }));
    EXPECT_EQ(sender.delegate.codes, std::vector<int32_t>{SyncTransferSecret::kFinished});
    EXPECT_EQ(first.delegate.secrets.size(), 1u);

    // Nor does it get anything once the exchange is over.
    sender.Find(second);
    Settle();
    EXPECT_EQ(second.share->incoming, 0);
    EXPECT_TRUE(second.delegate.secrets.empty());
    EXPECT_TRUE(second.delegate.codes.empty());
    EXPECT_EQ(sender.share->opened, 1);
}

TEST_F(SyncTransferSecretTest, AReceiverTakesUpOneStreamAndClosesTheOthers) {
    Device& receiver = AddDevice(0x30);
    Device& one = AddDevice(0x20);
    Device& other = AddDevice(0x40);
    Link(one, receiver);
    Link(other, receiver);
    one.transfer->SendSecret("first", "ms");
    other.transfer->SendSecret("second", "ms");

    // Both open a stream at once; the first to arrive carries the secret.
    one.Find(receiver);
    other.Find(receiver);
    ASSERT_TRUE(RunUntil([&] {
        return !one.delegate.codes.empty() && receiver.share->incoming == 2 &&
               !other.transfer->HasConnection();
    }));
    ASSERT_EQ(receiver.delegate.secrets.size(), 1u);
    EXPECT_EQ(receiver.delegate.secrets[0].first, "first");
    EXPECT_EQ(receiver.transfer->GetExchangePeer(), one.id);
    // The refused sender heard only the close: no "disconnect", no end.
    EXPECT_TRUE(other.delegate.codes.empty());
    EXPECT_FALSE(other.transfer->IsDisconnected());
}

TEST_F(SyncTransferSecretTest, ATransferWithNothingToSendOpensNoConnection) {
    Device& receiver = AddDevice(0x30);
    Device& other = AddDevice(0x20);
    Link(receiver, other);
    receiver.Find(other);
    Settle();
    EXPECT_FALSE(receiver.transfer->HasConnection());
    EXPECT_EQ(receiver.share->opened, 0);
    EXPECT_EQ(other.share->incoming, 0);
}

TEST_F(SyncTransferSecretTest, APeerLostBeforeTheEndIsReportedOnce) {
    Device& sender = AddDevice(0x20);
    Device& receiver = AddDevice(0x30);
    Link(sender, receiver);
    sender.transfer->SendSecret(kDeviceSecret, "ms");
    sender.Find(receiver);
    sender.transfer->OnPeerLost(receiver.id);
    sender.transfer->OnPeerLost(receiver.id);
    EXPECT_EQ(sender.delegate.codes, std::vector<int32_t>{SyncTransferSecret::kPeerLost});
    EXPECT_TRUE(sender.transfer->IsDisconnected());
    EXPECT_FALSE(sender.transfer->HasConnection());
    // Nothing is sent after the end: the receiver sees at most a closed stream.
    Settle();
    EXPECT_TRUE(receiver.delegate.secrets.empty());

    // A receiver still waiting reports a lost device as well.
    receiver.transfer->OnPeerLost(sender.id);
    EXPECT_EQ(receiver.delegate.codes, std::vector<int32_t>{SyncTransferSecret::kPeerLost});
}

// A device that speaks to the receiver by hand: it opens a stream to it,
// sends one message and records the answers.
class HandPeer : public PeerMessageConnectionCallback {
public:
    void OnPeerMessage(PeerMessageConnection*, const BencodedDict& message) override {
        uint64_t length = 0;
        const char* command = message.GetString("m", &length);
        answers.push_back(command ? std::string(command, length) : std::string("(end)"));
    }
    void OnPeerConnected(PeerMessageConnection* connection) override {
        connection->SendMessage(message);
    }

    BencodedDict message;
    std::vector<std::string> answers;
};

struct MessageCase {
    const char* label;
    std::string bencoded;
    // What the receiver's delegate and the hand peer see.
    bool secret_handed;
    std::vector<int32_t> codes;
    bool disconnected;
    std::vector<std::string> answers;
    bool soft_assert;
};

TEST_F(SyncTransferSecretTest, EachMessageEndsTheExchangeAsItsCommandSays) {
    const MessageCase cases[] = {
        {"no command: only the close", "d6:secret2:xxe", false, {}, false, {"(end)"}, false},
        {"a command that is no text", "d1:mi7ee", false, {}, false, {"(end)"}, false},
        {"disconnect", "d1:m10:disconnecte", false, {0}, true, {"(end)"}, false},
        {"unknown command", "d1:m5:helloe", false, {0}, false, {"(end)"}, true},
        {"secret without its texts",
         "d1:m6:secrete",
         true,
         {0},
         true,
         {"disconnect", "(end)"},
         false},
    };
    for (const MessageCase& row : cases) {
        SCOPED_TRACE(row.label);
        Device& receiver = AddDevice(static_cast<uint8_t>(0x30 + devices_count_++));
        Device& hand = AddDevice(static_cast<uint8_t>(0x60 + devices_count_));
        Link(hand, receiver);
        HandPeer peer;
        BencodedDict parsed{ByteVector(row.bencoded.data(), row.bencoded.size())};
        ASSERT_TRUE(parsed.IsDict());
        peer.message.CopyFrom(parsed);
        auto record = std::make_shared<SyncPeer>(nullptr, receiver.id, 0, nullptr);
        auto connection = std::make_shared<PeerMessageConnection>(record, &peer, "by hand");
        {
            ExpectSoftAssert expected("sync_transfer_secret.cc", row.soft_assert);
            ASSERT_TRUE(connection->Connect(*hand.share, nullptr));
            ASSERT_TRUE(
                RunUntil([&] { return !peer.answers.empty() && peer.answers.back() == "(end)"; }));
            Settle();
        }
        EXPECT_EQ(receiver.delegate.secrets.size(), row.secret_handed ? 1u : 0u);
        if (row.secret_handed) {
            EXPECT_EQ(receiver.delegate.secrets[0], std::make_pair(std::string(), std::string()));
        }
        EXPECT_EQ(receiver.delegate.codes, row.codes);
        EXPECT_EQ(receiver.transfer->IsDisconnected(), row.disconnected);
        EXPECT_FALSE(receiver.transfer->HasConnection());
        EXPECT_EQ(peer.answers, row.answers);
        connection->Close();
    }
}

TEST_F(SyncTransferSecretTest, ANewTemporarySecretNamesTheTransfersKey) {
    RecordingDelegate delegate;
    std::shared_ptr<SyncTransferSecret> fresh =
        SyncTransferSecret::CreateWithNewSecret(nullptr, &delegate);
    ASSERT_TRUE(fresh);
    const std::string text = fresh->GetSecretText();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text[0], 'A');
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(text);
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->CanWrite());
    EXPECT_NE(SyncTransferSecret::CreateWithNewSecret(nullptr, &delegate)->GetSecretText(), text);

    std::shared_ptr<SyncTransferSecret> again =
        SyncTransferSecret::Create(nullptr, text, &delegate);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->GetSecretText(), text);

    ExpectSoftAssert expected("sync_transfer_secret.cc");
    EXPECT_EQ(SyncTransferSecret::Create(nullptr, "not a secret", &delegate), nullptr);
}

TEST_F(SyncTransferSecretTest, TheDeviceFolderControllerJoinsOnlyWithTheDeviceFolderSecret) {
    LogCategoryLines lines(LOG_MYDEVICES);
    NewLogLines();
    MasterFolderController controller{std::weak_ptr<RunContext>()};
    const std::string device_secret = SyncSecret::GenerateM();
    controller.OnSecretReceived(nullptr, device_secret, "other");
    EXPECT_EQ(CountLines(NewLogLines(), "Master Folder Controller: set secret"), 0);
    // A secret of another kind never makes the folder of the user's keys.
    controller.OnSecretReceived(nullptr, kDeviceSecret, "ms");
    std::vector<std::string> logged = NewLogLines();
    EXPECT_EQ(CountLines(logged, "the secret handed over is refused"), 1);
    EXPECT_EQ(CountLines(logged, "Master Folder Controller: set secret"), 0);
    // Without a core whose state is loaded the join is tried, and refused.
    controller.OnSecretReceived(nullptr, device_secret, "ms");
    logged = NewLogLines();
    EXPECT_EQ(CountLines(logged, "Master Folder Controller: set secret"), 1);
    EXPECT_EQ(CountLines(logged, "Vudi Manager is not initialized"), 1);
    EXPECT_EQ(controller.GetMasterFolder(), nullptr);
    EXPECT_EQ(CountLines(logged, device_secret), 0);

    controller.OnTransferFinished(nullptr, SyncTransferSecret::kFinished);
    ExpectSoftAssert expected("master_folder_controller.cc");
    controller.OnTransferFinished(nullptr, SyncTransferSecret::kPeerLost);
}

}  // namespace
