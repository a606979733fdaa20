// The hand-over of a secret between two cores in one process that meet over
// TCP on loopback through the core's own discovery of the temporary share:
// the sender knows the receiver's address as a known host, as a user's
// device list or a local-network search would tell it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/discovery/known_hosts.h"
#include "sync/keys/peer_id.h"
#include "sync/keys/sync_secret.h"
#include "sync/mydevices/sync_transfer_secret.h"
#include "sync/net/sync_discovery.h"
#include "sync/transfer/folder_peer_discovery.h"
#include "tests/discovery/loopback_device.h"
#include "tests/mydevices/secret_transfer_support.h"
#include "tests/support/gates.h"

namespace {

using mydevicestest::kDeviceSecret;
using Heard = mydevicestest::RecordingDelegate;

PeerID MakePeer(uint8_t first) {
    PeerID id;
    id.bytes[0] = first;
    id.bytes[PeerID::kSize - 1] = 0x3C;
    return id;
}

class SecretDevice : public discoverytest::LoopbackDevice {
public:
    SecretDevice(const std::string& temporary, const PeerID& self) {
        OnLoop([&] {
            transfer = SyncTransferSecret::Create(
                SyncTransferSecret::CoreShareDiscovery(context, loop.config, self), temporary,
                &heard);
        });
    }
    ~SecretDevice() override {
        OnLoop([this] { transfer.reset(); });
    }

    void Tick() {
        OnLoop([this] { context->discovery->TickAll(); });
    }
    Heard Snapshot() {
        Heard copy;
        OnLoop([&] { copy = heard; });
        return copy;
    }

    std::shared_ptr<SyncTransferSecret> transfer;

private:
    // Touched on the device's loop only.
    Heard heard;
};

TEST(SyncTransferSecretPairTest, TwoDevicesMeetingOverLoopbackHandTheSecretOverOnce) {
    const std::string temporary = SyncSecret::GenerateA();
    SecretDevice sender(temporary, MakePeer(0xA));
    SecretDevice receiver(temporary, MakePeer(0xB));
    // A device of another temporary share, known to the sender too.
    SecretDevice stranger(SyncSecret::GenerateA(), MakePeer(0xC));
    for (SecretDevice* device : {&sender, &receiver, &stranger}) {
        ASSERT_TRUE(device->transfer);
        ASSERT_NE(device->transfer->GetDiscovery(), nullptr);
    }
    sender.OnLoop([&] {
        sender.transfer->SendSecret(kDeviceSecret, "ms");
        KnownHostTarget* hosts = sender.transfer->GetDiscovery()->GetKnownHostTarget();
        ASSERT_NE(hosts, nullptr);
        hosts->AddKnownHostAddress(stranger.Address());
        hosts->AddKnownHostAddress(receiver.Address());
    });

    ASSERT_TRUE(gates::WaitUntil([&] {
        for (SecretDevice* device : {&sender, &receiver, &stranger}) device->Tick();
        return !sender.Snapshot().codes.empty() && !receiver.Snapshot().codes.empty();
    }));
    const Heard at_receiver = receiver.Snapshot();
    ASSERT_EQ(at_receiver.secrets.size(), 1u);
    EXPECT_EQ(at_receiver.secrets[0].first, kDeviceSecret);
    EXPECT_EQ(at_receiver.secrets[0].second, "ms");
    EXPECT_EQ(at_receiver.codes, std::vector<int32_t>{SyncTransferSecret::kFinished});
    EXPECT_EQ(sender.Snapshot().codes, std::vector<int32_t>{SyncTransferSecret::kFinished});
    EXPECT_TRUE(sender.Query([&] { return sender.transfer->GetExchangePeer() == MakePeer(0xB); }));
    EXPECT_TRUE(stranger.Snapshot().secrets.empty());
    EXPECT_TRUE(stranger.Snapshot().codes.empty());
}

}  // namespace
