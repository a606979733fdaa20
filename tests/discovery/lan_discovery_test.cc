// Local-network discovery: which pings a folder takes by its mode, the
// batch that announces the pending folders, and the sockets opened per
// interface.
#include "sync/discovery/lan_discovery.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/net/network_thread.h"
#include "sync/net/sync_packet.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/net/network_lock.h"
#include "tests/net/network_test_support.h"

namespace {

// Exercises LANDiscovery at three levels: the static rule for which destination addresses a
// folder's mode accepts, the batch that turns pending ping requests into one multicast and one
// broadcast packet, and the opening, reopening and stopping of its sockets. Batches are checked by
// parsing the packets back into sets of folder ids. The socket tests replace the interface list
// with fixed loopback addresses, set before the first call that opens anything, so the results
// don't depend on the machine's own interfaces.
const SockAddr kOwnAddress = SockAddr::FromIPv4(0xC0A80102, 0);

// The mode is a pair of bits: 1 admits multicast, 2 admits broadcast, 3 both and 0 neither. A ping
// sent to the device's own address is taken even in mode 0.
TEST(LanDiscoveryTest, AFolderTakesPingsByItsMode) {
    struct Case {
        int mode;
        SockAddr local;
        bool accepted;
    } const cases[] = {
        {3, LANDiscovery::MulticastGroupV4(), true},
        {3, LANDiscovery::BroadcastAddress(), true},
        {2, LANDiscovery::MulticastGroupV4(), false},
        {2, LANDiscovery::MulticastGroupV6(), false},
        {2, LANDiscovery::BroadcastAddress(), true},
        {2, kOwnAddress, true},
        {1, LANDiscovery::MulticastGroupV6(), true},
        {1, LANDiscovery::BroadcastAddress(), false},
        {1, kOwnAddress, true},
        {0, kOwnAddress, true},
        {0, LANDiscovery::MulticastGroupV4(), false},
    };
    for (const Case& c : cases) {
        SockAddr local = c.local;
        local.port = 9;  // the port plays no part
        EXPECT_EQ(LANDiscovery::AcceptsDestination(c.mode, local), c.accepted)
            << "mode " << c.mode << " at " << static_cast<int>(c.local.address[15]);
    }
}

// A context whose settings differ from the defaults only in the discovery mode.
std::shared_ptr<RunContext> Folder(int mode) {
    auto context = std::make_shared<RunContext>();
    context->settings->Set<int>(TS_folder_defaults_lan_discovery_mode, mode);
    return context;
}

ByteVector FolderId(int n) {
    // Zeroed: a ByteVector made with a size alone leaves its bytes unset.
    ByteVector id(32, 0);
    // The number goes into one byte, so ids differ for 0 to 255; the tests here stay below 40.
    id[0] = static_cast<unsigned char>(n);
    return id;
}

// The folder ids a ping names; an empty packet names none.
std::set<ByteVector> Shares(const ByteVector& packet, PeerID* peer = nullptr, int* port = nullptr) {
    std::set<ByteVector> ids;
    // Returns before `peer` and `port` are written, so they keep the caller's values.
    if (packet.empty()) return ids;
    EXPECT_EQ(SyncPacket::GetType(packet.data(), packet.size()), 2);
    BencEntity body;
    EXPECT_TRUE(SyncPacket::ParseBody(packet.data(), packet.size(), body));
    const BencodedDict* dict = body.AsDict();
    EXPECT_EQ(dict->GetText("m"), "ping");
    if (peer != nullptr) *peer = PeerID(dict->Find("peer"));
    if (port != nullptr) *port = dict->GetInt("port");
    const BencodedList* shares = dict->GetList("shares");
    // The set makes the order in the packet irrelevant, and an id listed twice would count once.
    for (size_t i = 0; i < shares->GetCount(); ++i) ids.insert(shares->GetByteVectorAt(i));
    return ids;
}

TEST(LanDiscoveryTest, EachFolderIsAnnouncedByTheModesItChose) {
    LANDiscovery lan;
    lan.RequestPing(FolderId(1), Folder(1));
    lan.RequestPing(FolderId(2), Folder(2));
    lan.RequestPing(FolderId(3), Folder(3));
    lan.RequestPing(FolderId(4), Folder(0));
    lan.RequestPing(FolderId(3), Folder(0));  // already pending: kept as it was
    PeerID self("0102030405060708090a0b0c0d0e0f1011121314");
    // The pair holds the multicast packet first, then the broadcast one.
    const auto [multicast, broadcast] = lan.TakePingBatch(self, 4321);
    PeerID announced;
    int port = 0;
    // Folder 3 is in both packets because its first request, with mode 3, stands; had the later
    // one with mode 0 replaced it, it would be in neither. Folder 4, with mode 0, is in neither
    // packet, yet it too has left the pending list.
    EXPECT_EQ(Shares(multicast, &announced, &port),
              (std::set<ByteVector>{FolderId(1), FolderId(3)}));
    EXPECT_EQ(announced, self);
    EXPECT_EQ(port, 4321);
    EXPECT_EQ(Shares(broadcast), (std::set<ByteVector>{FolderId(2), FolderId(3)}));
    EXPECT_EQ(lan.PendingPings(), 0u);
}

TEST(LanDiscoveryTest, OneBatchAnnouncesAtMost39FoldersAndForgetsTheRest) {
    LANDiscovery lan;
    // One folder more than a batch holds, all multicast only, so the limit shows in a single
    // packet and the broadcast one stays empty. The fortieth is dropped, not kept for the next
    // batch.
    for (int n = 0; n < 40; ++n) lan.RequestPing(FolderId(n), Folder(1));
    const auto [multicast, broadcast] = lan.TakePingBatch(PeerID(), -1);
    EXPECT_EQ(Shares(multicast).size(), 39u);
    EXPECT_TRUE(broadcast.empty());
    EXPECT_EQ(lan.PendingPings(), 0u);
}

TEST(LanDiscoveryTest, NothingIsSentOffALocalNetworkAndThePendingFoldersAreForgotten) {
    LANDiscovery lan;
    lan.RequestPing(FolderId(1), Folder(3));
    // The folder chose both modes, so there would be something to send; only the false for the
    // local network prevents it.
    lan.SendPingBatch(false, PeerID(), -1);
    EXPECT_EQ(lan.PendingPings(), 0u);
    // Sending would have asked for its mode and opened the sockets.
    EXPECT_EQ(lan.modes(), 0);
    EXPECT_TRUE(lan.SendingAddresses().empty());
}

LANDiscovery::Interface Loopback(std::vector<SockAddr> addresses) {
    return {"lo", std::move(addresses)};
}

const uint8_t kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// 2001:0::9, inside the Teredo prefix 2001:0::/32. Its last byte is 9 where the loopback's is 1,
// so Bound shows which of the two was taken.
const uint8_t kTeredo[16] = {0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};

// Describes each sending socket as family/last address byte:port, for example "/1:3838" after the
// family number for 127.0.0.1. Sockets with equal text would merge into one entry.
std::set<std::string> Bound(const LANDiscovery& lan) {
    std::set<std::string> texts;
    for (const SockAddr& address : lan.SendingAddresses())
        texts.insert(std::to_string(address.family) + "/" + std::to_string(address.address[15]) +
                     ":" + std::to_string(address.port));
    return texts;
}

TEST(LanDiscoveryTest, OneSendingSocketPerFamilySkipsLinkLocalAndTeredoAddresses) {
    LANDiscovery lan;
    // The first usable address of each family is taken: the link-local and
    // Teredo addresses in front are passed over.
    lan.SetInterfaceSource([] {
        return std::vector<LANDiscovery::Interface>{
            Loopback({SockAddr::FromIPv4(0xA9FE0101, 0), SockAddr::FromIPv4(0x7F000001, 0),
                      SockAddr::FromIPv6(kTeredo, 0), SockAddr::FromIPv6(kV6Loopback, 0)})};
    });
    // True forces the sockets open now; with false, modes added while they are closed are only
    // recorded.
    lan.AddModes(LANDiscovery::kMulticast, true);
    // The interfaces give port 0; the sockets are bound to 3838.
    EXPECT_EQ(Bound(lan), (std::set<std::string>{std::to_string(AF_INET) + "/1:3838",
                                                 std::to_string(AF_INET6) + "/1:3838"}));
    // Stop forgets the modes as well as closing the sockets, so they have to be added again before
    // the next opening.
    lan.Stop();
    EXPECT_TRUE(lan.SendingAddresses().empty());
    EXPECT_EQ(lan.modes(), 0);
}

TEST(LanDiscoveryTest, DisabledIPv6OpensNoIPv6Socket) {
    auto general = std::make_shared<GeneralSettings>();
    general->net_disable_ipv6.store(true);
    LANDiscovery lan(general);
    lan.SetInterfaceSource([] {
        return std::vector<LANDiscovery::Interface>{
            Loopback({SockAddr::FromIPv4(0x7F000001, 0), SockAddr::FromIPv6(kV6Loopback, 0)})};
    });
    lan.AddModes(LANDiscovery::kBothModes, true);
    // The interface does offer an IPv6 loopback, so its absence here comes from the setting.
    EXPECT_EQ(Bound(lan), (std::set<std::string>{std::to_string(AF_INET) + "/1:3838"}));
    EXPECT_FALSE(lan.HasListener(true));
}

TEST(LanDiscoveryTest, ModesOnlyGrowAndReopenOpenSockets) {
    LANDiscovery lan;
    lan.SetInterfaceSource([] {
        return std::vector<LANDiscovery::Interface>{Loopback({SockAddr::FromIPv4(0x7F000001, 0)})};
    });
    lan.AddModes(LANDiscovery::kBroadcast, false);
    EXPECT_EQ(lan.modes(), LANDiscovery::kBroadcast);
    EXPECT_TRUE(lan.SendingAddresses().empty());  // not forced, not open
    // Opens with the modes recorded above.
    lan.Init();
    EXPECT_EQ(lan.SendingAddresses().size(), 1u);
    lan.AddModes(LANDiscovery::kMulticast, false);  // open: reopened with both
    EXPECT_EQ(lan.modes(), LANDiscovery::kBothModes);
    // Still one: sending sockets go by address family, not by mode, and reopening replaces the old
    // one instead of adding to it.
    EXPECT_EQ(lan.SendingAddresses().size(), 1u);
}

// The listeners live on the network thread's socket list: reopened for a
// new mode and then stopped, they leave nothing of themselves there.
TEST(LanDiscoveryTest, ReopenedListenersLeaveNothingBehindOnTheNetworkThread) {
    auto network = std::make_shared<NetworkThread>(nullptr, nullptr);
    network->Start();
    size_t before = 0;
    // The baseline is read after the start and on the network thread itself, which owns the list.
    ASSERT_TRUE(net_test::RunOnNetwork(*network, [&] { before = network->SocketCount(); }));
    {
        LANDiscovery lan;
        // Attached before any modes are added, so the listeners open on this network thread. The
        // empty callback ignores whatever arrives.
        lan.Attach(network, [](const SockAddr&, const SockAddr&, const uint8_t*, int) {});
        lan.SetInterfaceSource([] {
            return std::vector<LANDiscovery::Interface>{
                Loopback({SockAddr::FromIPv4(0x7F000001, 0)})};
        });
        lan.AddModes(LANDiscovery::kMulticast, true);
        ASSERT_TRUE(lan.HasListener(false));
        // Forces a reopening while the first listener is open; if that one stayed on the list, the
        // count at the end would be higher than the baseline.
        lan.AddModes(LANDiscovery::kBroadcast, true);
        ASSERT_TRUE(lan.HasListener(false));
        lan.Stop();
    }
    size_t after = 0;
    ASSERT_TRUE(net_test::RunOnNetwork(*network, [&] { after = network->SocketCount(); }));
    EXPECT_EQ(after, before);
    network->Stop();
}

// One lock order holds on every path that opens the sockets: the network
// lock first, the discovery's own under it. The local API changes a
// folder's modes holding the network lock; the core's ping batch opens the
// sockets holding neither. The interface list is read under the discovery's
// own lock, halfway through opening: the network lock must be held there
// already, not taken after it.
TEST(LanDiscoveryTest, EveryPathThatOpensTheSocketsTakesTheNetworkLockFirst) {
    auto network = std::make_shared<NetworkThread>(nullptr, nullptr);
    network->Start();
    // Declared outside the block because the interface source writes to it through a reference for
    // as long as `lan` exists.
    std::vector<bool> network_held;
    {
        LANDiscovery lan;
        lan.Attach(network, [](const SockAddr&, const SockAddr&, const uint8_t*, int) {});
        lan.SetInterfaceSource([&network_held] {
            // One sample for each reading of the interface list, taken on the thread that is
            // opening the sockets.
            network_held.push_back(Network_IsLockedByCurrentThread());
            return std::vector<LANDiscovery::Interface>{
                Loopback({SockAddr::FromIPv4(0x7F000001, 0)})};
        });
        struct Path {
            const char* what;
            std::function<void()> open;
        } const paths[] = {
            {"the ping batch",
             [&lan] {
                 // Nothing is open and no modes are set at this point, so the batch has to add the
                 // folder's modes and open the sockets itself.
                 lan.RequestPing(FolderId(1), Folder(LANDiscovery::kBothModes));
                 lan.SendPingBatch(true, PeerID(), 4321);
             }},
            {"a folder's modes changed by the local API",
             [&lan] {
                 // Held across both calls: the first opens the sockets and the second reopens them
                 // with the added mode.
                 NetworkLockHolder api_action;
                 lan.AddModes(LANDiscovery::kMulticast, true);
                 lan.AddModes(LANDiscovery::kBroadcast, true);
             }},
            {"the start after a network change",
             [&lan] {
                 // Only records the modes, as the sockets are closed and not forced; Init then
                 // does the opening.
                 lan.AddModes(LANDiscovery::kBothModes, false);
                 lan.Init();
             }},
        };
        for (const Path& path : paths) {
            SCOPED_TRACE(path.what);
            // Each path is judged by its own samples alone.
            network_held.clear();
            path.open();
            EXPECT_TRUE(lan.HasListener(false));
            EXPECT_EQ(lan.modes(), LANDiscovery::kBothModes);
            // Without a sample the loop below would pass without having checked anything.
            ASSERT_FALSE(network_held.empty());
            for (bool held : network_held) EXPECT_TRUE(held);
            // Closes the sockets and clears the modes, so the next path has to open them again.
            lan.Stop();
            EXPECT_FALSE(lan.HasListener(false));
        }
    }
    network->Stop();
}

}  // namespace
