/*
 * Runs the UPnP client against a fake router on loopback, from finding the device to listing,
 * adding and deleting port mappings, and checks the outcome on both sides. A typical test sets the
 * fake's behaviour, calls MakeClient and then MapAll, which initialises the client and ticks it
 * until no work is left. What the client did is then read from the device's action log and mapping
 * table, from the core's general settings and from the client itself, the last under the network
 * lock. A few tests at the end cover stopping and the parsing of URLs.
 */
#include "sync/net/mapping/upnp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/mapping/fake_upnp_device.h"
#include "net/mapping/log_lines.h"
#include "net/network_test_support.h"
#include "sync/net/mapping/upnp_fetch.h"
#include "sync/net/network_thread.h"
#include "sync/settings/global_settings.h"
#include "sync/util/net/network_lock.h"

namespace {

using fake_gateway::UpnpAction;
using fake_gateway::UpnpDevice;
using fake_gateway::UpnpMappingEntry;

constexpr uint32_t kDeviceAddress = 0x7F000001;      // 127.0.0.1
constexpr uint32_t kUpnpClientAddress = 0x7F000002;  // 127.0.0.2
constexpr uint32_t kUpnpLoopbackMask = 0xFF000000;
constexpr uint16_t kPort = 40000;
const char kIpType[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
const char kPppType[] = "urn:schemas-upnp-org:service:WANPPPConnection:1";

class UpnpTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(device_.ok());
        network_.Start();
    }
    void TearDown() override {
        {
            NetworkLockHolder lock;
            // The client is shared, so reset drops just this reference; Abort comes first to end
            // work in progress. The pointer is null when SetUp failed or when a case loop has
            // already dropped its client.
            if (client_) client_->Abort();
            client_.reset();
        }
        network_.Stop();
    }

    // A search_port of 0 means the fixture's own device. Tests pass another device's port to use
    // that one, or 9 to search where nobody answers.
    void MakeClient(uint16_t search_port = 0) {
        UpnpClient::Environment environment;
        environment.primary_ipv4 = [] { return kUpnpClientAddress; };
        environment.netmask = [](uint32_t) { return kUpnpLoopbackMask; };
        environment.local_ipv4s = [](std::vector<uint32_t>& out) {
            out.push_back(kUpnpClientAddress);
            return true;
        };
        environment.on_external_address = [this](uint32_t address) {
            external_reports_.push_back(address);
        };
        // The search goes straight to a loopback address and not to a multicast group, so no real
        // router can answer it.
        environment.search_to = SockAddr::FromIPv4(
            kDeviceAddress, search_port != 0 ? search_port : device_.ssdp_port());
        environment.notify_port = 0;
        NetworkLockHolder lock;
        client_ = std::make_shared<UpnpClient>(network_, std::move(environment));
    }

    // Ticks the client every 20 ms until `done` holds under the network lock;
    // false when it never does. The client waits three ticks for the device's
    // answer to a search (three seconds in the program): faster ticks leave a
    // loaded machine too little time to answer, and every pass then fails.
    bool TickUntil(const std::function<bool()>& done, int ticks = 1000) {
        // The condition is tested before the tick, so a state already reached costs no tick. The
        // default of 1000 rounds allows at least 20 seconds.
        for (int i = 0; i < ticks; ++i) {
            {
                NetworkLockHolder lock;
                if (done()) return true;
                client_->Tick();
            }
            // The sleep is outside the lock's block; held across it, the lock would keep the
            // network thread from working on replies.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        NetworkLockHolder lock;
        // One more look, because the last tick's work may have completed during the final sleep.
        return done();
    }

    // A pass is over when no flow is running and no request is still open, so both are asked. It
    // takes no lock itself and is meant to be called from TickUntil, which holds it.
    bool Finished() { return !client_->IsActive() && client_->live_requests() == 0; }

    void MapAll(bool tcp_only = false) {
        {
            NetworkLockHolder lock;
            client_->Initialize(kUpnpClientAddress, kPort, tcp_only);
        }
        // A failed ASSERT returns from this helper alone, so the calling test still goes on to its
        // own checks.
        ASSERT_TRUE(TickUntil([&] { return Finished(); }));
    }

    std::vector<UpnpAction> ActionsNamed(const std::string& name) {
        std::vector<UpnpAction> found;
        for (const UpnpAction& action : device_.Actions())
            if (action.name == name) found.push_back(action);
        return found;
    }

    UpnpDevice device_{kDeviceAddress, 0};
    // The general settings of the thread's core, where the client writes
    // what it mapped.
    std::shared_ptr<GeneralSettings> general_ = std::make_shared<GeneralSettings>();
    // Built from general_, so it must stay declared after it; in the other order the thread would
    // get a pointer not yet constructed.
    NetworkThread network_{nullptr, nullptr, general_};
    std::shared_ptr<UpnpClient> client_;
    std::vector<uint32_t> external_reports_;  // under the network lock
};

TEST_F(UpnpTest, MapsTcpAndUdpThroughTheIpServiceAndLearnsTheExternalAddress) {
    net_test::LogLines log;
    const GeneralSettings& process = *ProcessGeneralSettings();
    // The process-wide values are noted before the client runs, to show afterwards that it wrote
    // to general_ and not there.
    const int32_t process_port = process.upnp_external_tcp_port.load();
    const std::string process_ip = process.upnp_external_ip.Copy();
    const std::string process_host = process.upnp_cached_host.Copy();
    MakeClient();
    MapAll();
    std::vector<UpnpMappingEntry> table = device_.Mappings();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].protocol, "TCP");
    EXPECT_EQ(table[1].protocol, "UDP");
    for (const UpnpMappingEntry& entry : table) {
        EXPECT_EQ(entry.external, kPort);
        EXPECT_EQ(entry.internal, kPort);
        EXPECT_EQ(entry.client, "127.0.0.2");
        EXPECT_EQ(entry.description, "Vantrel Vudi (" + entry.protocol + ")");
    }
    for (const UpnpAction& action : device_.Actions()) {
        SCOPED_TRACE(action.name);
        EXPECT_EQ(action.service, kIpType);
        // For AddPortMapping this looks for the element opening with <u:AddPortMapping xmlns:u="
        // and the service type, so the body must name the same service as the header.
        EXPECT_NE(action.body.find(std::string("<u:") + action.name + " xmlns:u=\"" + kIpType),
                  std::string::npos);
    }
    // Two mappings were made, yet the address is asked for once, after both.
    EXPECT_EQ(device_.Count("GetExternalIPAddress"), 1);
    EXPECT_EQ(general_->upnp_external_tcp_port.load(), kPort);
    EXPECT_EQ(general_->upnp_external_udp_port.load(), kPort);
    EXPECT_EQ(general_->upnp_external_ip.Copy(), "203.0.113.7");
    EXPECT_EQ(general_->upnp_cached_host.Copy(), device_.Location());
    // The process's record, another core's, keeps what it had.
    EXPECT_EQ(process.upnp_external_tcp_port.load(), process_port);
    EXPECT_EQ(process.upnp_external_ip.Copy(), process_ip);
    EXPECT_EQ(process.upnp_cached_host.Copy(), process_host);
    // Taken this late because the settings above are read without it; the client's state and
    // external_reports_ need it.
    NetworkLockHolder lock;
    EXPECT_EQ(client_->mapped_tcp_port(), kPort);
    EXPECT_EQ(client_->mapped_udp_port(), kPort);
    // 0xCB, 0x00, 0x71 and 0x07 are 203, 0, 113 and 7.
    EXPECT_EQ(client_->external_address(), 0xCB007107u);
    ASSERT_EQ(external_reports_.size(), 1u);
    EXPECT_EQ(client_->router().friendly_name, "Test Gateway");
    EXPECT_EQ(client_->router().model_number, "7");
    EXPECT_EQ(log.Count("UPnP: Got external IP: 203.0.113.7"), 1) << log.Joined();
    // Count matches part of a line: the text stops before the port, which differs from run to run.
    EXPECT_EQ(log.Count("UPnP: Discovered new device: \"Test Gateway\" http://127.0.0.1:"), 1);
}

TEST_F(UpnpTest, APppOnlyDeviceGetsItsServiceTypeInHeaderAndBody) {
    UpnpDevice::Behaviour behaviour;
    // With just the PPP service on offer, a client that always named the IP service would fail the
    // checks in the loop.
    behaviour.service = UpnpDevice::Service::kPpp;
    device_.SetBehaviour(behaviour);
    MakeClient();
    MapAll();
    ASSERT_EQ(device_.Mappings().size(), 2u);
    // Without this, an empty action log would let the loop below pass without checking anything.
    ASSERT_FALSE(device_.Actions().empty());
    for (const UpnpAction& action : device_.Actions()) {
        EXPECT_EQ(action.service, kPppType);
        EXPECT_NE(action.body.find(std::string("xmlns:u=\"") + kPppType + "\""), std::string::npos);
    }
    NetworkLockHolder lock;
    ASSERT_EQ(client_->devices().size(), 1u);
    EXPECT_TRUE(client_->devices()[0].ppp);
}

TEST_F(UpnpTest, APortAlreadyMappedForThisComputerIsNotMappedAgain) {
    net_test::LogLines log;
    // Same port, same protocol and this client's own address, so the listing already shows what
    // the TCP request would create.
    device_.AddMapping({kPort, "TCP", "127.0.0.2", kPort, "earlier"});
    MakeClient();
    MapAll();
    std::vector<UpnpAction> adds = ActionsNamed("AddPortMapping");
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0].arguments["NewProtocol"], "UDP");
    EXPECT_EQ(
        log.Count("UPnP: TCP port 40000 -> 127.0.0.2:40000 is already mapped. Not re-mapping."), 1)
        << log.Joined();
    // Skipping the TCP add does not cut the flow short: the address is still asked for and the
    // existing port is recorded as mapped.
    EXPECT_EQ(device_.Count("GetExternalIPAddress"), 1);
    EXPECT_EQ(general_->upnp_external_tcp_port.load(), kPort);
}

TEST_F(UpnpTest, APortMappedForAnotherComputerIsSteppedPast) {
    struct Case {
        uint16_t port;
        std::vector<uint16_t> taken;
        uint16_t expected;
    };
    // The external port goes up by one for each taken port: 40000 and 40001 taken gives 40002.
    // After 65535 the search resumes at 1025, since adding one in 16 bits would give 0.
    const Case cases[] = {
        {kPort, {kPort}, kPort + 1},
        {kPort, {kPort, kPort + 1}, kPort + 2},
        {65535, {65535}, 1025},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.port);
        // A fresh device for each case keeps earlier mappings out of the table; the fixture's
        // device_ gets no search here.
        UpnpDevice device(kDeviceAddress, 0);
        ASSERT_TRUE(device.ok());
        for (uint16_t taken : item.taken)
            device.AddMapping({taken, "TCP", "127.0.0.9", taken, "other"});
        MakeClient(device.ssdp_port());
        {
            NetworkLockHolder lock;
            client_->Initialize(kUpnpClientAddress, item.port, true);
        }
        ASSERT_TRUE(TickUntil([&] { return Finished(); }));
        bool mapped = false;
        for (const UpnpMappingEntry& entry : device.Mappings()) {
            // The table also holds the entries planted above for 127.0.0.9.
            if (entry.client != "127.0.0.2") continue;
            EXPECT_EQ(entry.external, item.expected);
            // Stepping changes the external port alone; the internal one stays as requested.
            EXPECT_EQ(entry.internal, item.port);
            mapped = true;
        }
        EXPECT_TRUE(mapped);
        EXPECT_EQ(general_->upnp_external_tcp_port.load(), item.expected);
        NetworkLockHolder lock;
        // The client must be gone before the local device it talked to is destroyed at the end of
        // this iteration.
        client_->Abort();
        client_.reset();
    }
}

TEST_F(UpnpTest, AFailedAddIsDeletedAndTriedOnceMore) {
    UpnpDevice::Behaviour behaviour;
    behaviour.failing_adds = 1;
    device_.SetBehaviour(behaviour);
    net_test::LogLines log;
    MakeClient();
    MapAll(true);
    std::vector<std::string> names;
    for (const UpnpAction& action : device_.Actions()) names.push_back(action.name);
    // One listing request finds the table empty, the first add fails, its mapping is deleted, the
    // second add succeeds and the address query closes the flow.
    EXPECT_EQ(names, (std::vector<std::string>{"GetGenericPortMappingEntry", "AddPortMapping",
                                               "DeletePortMapping", "AddPortMapping",
                                               "GetExternalIPAddress"}));
    EXPECT_EQ(device_.Mappings().size(), 1u);
    EXPECT_EQ(log.Count("UPnP: ERROR mapping TCP port 40000 -> 127.0.0.2:40000. Deleting mapping "
                        "and trying again: (718) The port mapping entry specified conflicts with "
                        "a mapping assigned previously to another client"),
              1)
        << log.Joined();
}

TEST_F(UpnpTest, ASecondFailedAddEndsTheFlowWithoutAskingTheAddress) {
    UpnpDevice::Behaviour behaviour;
    behaviour.failing_adds = 2;
    behaviour.add_error = 501;
    device_.SetBehaviour(behaviour);
    net_test::LogLines log;
    MakeClient();
    MapAll();
    // Both attempts are for TCP. Although UDP was requested as well, it is not tried once TCP has
    // failed twice.
    EXPECT_EQ(device_.Count("AddPortMapping"), 2);
    EXPECT_EQ(device_.Count("GetExternalIPAddress"), 0);
    EXPECT_TRUE(device_.Mappings().empty());
    EXPECT_EQ(
        log.Count("UPnP: ERROR mapping TCP port 40000 -> 127.0.0.2:40000: (501) Action Failed"), 1)
        << log.Joined();
    NetworkLockHolder lock;
    EXPECT_EQ(client_->mapped_tcp_port(), 0);
}

TEST_F(UpnpTest, AListingThatRepeatsItselfIsCutShort) {
    UpnpDevice::Behaviour behaviour;
    behaviour.repeat_listing = true;
    device_.SetBehaviour(behaviour);
    // The entry is for another port, so it does not stand in the way of mapping 40000; it just
    // gives the device something to repeat.
    device_.AddMapping({5000, "TCP", "127.0.0.9", 5000, "other"});
    MakeClient();
    MapAll(true);
    // Index 0, then index 1 repeating it, then index 2 repeating it again.
    EXPECT_EQ(device_.Count("GetGenericPortMappingEntry"), 3);
    EXPECT_EQ(device_.Count("AddPortMapping"), 1);
}

TEST_F(UpnpTest, TcpOnlyMakesNoUdpMapping) {
    MakeClient();
    MapAll(true);
    std::vector<UpnpMappingEntry> table = device_.Mappings();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].protocol, "TCP");
    EXPECT_EQ(general_->upnp_external_udp_port.load(), 0);
    EXPECT_EQ(device_.Count("GetExternalIPAddress"), 1);
}

TEST_F(UpnpTest, TheCachedHostIsAskedFirstEvenWithoutAnAnswerToTheSearch) {
    general_->upnp_cached_host.Set(device_.Location());
    // Searches go where nobody answers.
    net_test::LogLines log;
    // The device can now be reached through the cached location alone, so the two mappings below
    // prove that it was used.
    MakeClient(9);
    MapAll();
    EXPECT_EQ(device_.SearchCount(), 0);
    EXPECT_EQ(device_.Mappings().size(), 2u);
    EXPECT_EQ(log.Count("UPnP: Queueing cached host " + device_.Location()), 1) << log.Joined();
}

TEST_F(UpnpTest, ACachedHostOutsideTheSubnetIsIgnoredAndTheSearchSentAnyway) {
    general_->upnp_cached_host.Set("http://10.9.9.9:5000/rootDesc.xml");
    net_test::LogLines log;
    MakeClient();
    MapAll();
    // A lower bound, because the client may search more than once before it is done.
    EXPECT_GE(device_.SearchCount(), 1);
    EXPECT_EQ(device_.Mappings().size(), 2u);
    EXPECT_EQ(
        log.Count("UPnP: Cached host http://10.9.9.9:5000/rootDesc.xml (10.9.9.9) is not part "
                  "of our subnet 127.0.0.2/255.0.0.0.  Ignoring."),
        1)
        << log.Joined();
}

TEST_F(UpnpTest, WithoutADeviceTheClientGivesUpAfterFourPasses) {
    net_test::LogLines log;
    MakeClient(9);
    MapAll();
    // Passes one to three each announce a retry; the fourth logs the final failure instead, so
    // four passes give three of these lines.
    EXPECT_EQ(log.Count("UPnP: Could not map UPnP Port on this pass, retrying."), 3)
        << log.Joined();
    EXPECT_EQ(log.Count("UPnP: Unable to map port 127.0.0.2:40000 with UPnP."), 1);
    // Later ticks stay idle until the client is initialised again.
    ASSERT_FALSE(TickUntil([] { return false; }, 50));
    EXPECT_EQ(log.Count("UPnP: Unable to map port"), 1);
}

TEST_F(UpnpTest, LocationsAndControlPointsOutsideTheSubnetAreNotFollowed) {
    struct Case {
        const char* name;
        std::string location;
        std::string control_url;
    };
    UpnpDevice stray(0x7F000005, 0);  // stands for a host elsewhere
    ASSERT_TRUE(stray.ok());
    // Two cases put the bad address in the location and two in the control URL, so the client has
    // to check the address at both steps.
    const Case cases[] = {
        {"a location at a host name", "http://router.example:80/rootDesc.xml", ""},
        {"a location outside the subnet", "http://192.0.2.1:80/rootDesc.xml", ""},
        {"a control point outside the subnet", "",
         "http://192.0.2.1:" + std::to_string(stray.http_port()) + "/ctl"},
        {"a control point at a host name", "", "http://router.example/ctl"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        UpnpDevice::Behaviour behaviour;
        behaviour.location = item.location;
        behaviour.control_url = item.control_url;
        device_.SetBehaviour(behaviour);
        MakeClient();
        // MapAll still succeeds here: a client that finds no usable device gives up and counts as
        // finished.
        MapAll();
        EXPECT_TRUE(device_.Mappings().empty());
        EXPECT_EQ(device_.Count("AddPortMapping"), 0);
        EXPECT_TRUE(stray.Actions().empty());
        NetworkLockHolder lock;
        EXPECT_EQ(client_->mapped_tcp_port(), 0);
        client_->Abort();
        client_.reset();
    }
}

TEST_F(UpnpTest, BadRepliesEndThatDevicesRequestWithAnError) {
    struct Case {
        const char* name;
        std::string reply;
    };
    const std::string junk(100000, 'x');
    // Each reply breaks one bound or rule of HTTP or of the markup. In the fourth, for example,
    // 500 bytes are announced but <root/> supplies 7 before the stream ends.
    const Case cases[] = {
        {"a head without end", "HTTP/1.1 200 OK\r\nX-Pad: " + junk},
        {"a body far beyond its bound", "HTTP/1.1 200 OK\r\n\r\n<root>" + junk},
        {"a negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n<root/>"},
        {"a length past the end", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n<root/>"},
        {"garbled tags", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n<<</>><serviceType></"},
        {"a head cut off by the end of the stream", "HTTP/1.1 200 OK\r\n"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // Created anew for each case, so an error logged for an earlier reply cannot satisfy the
        // count below.
        net_test::LogLines log;
        UpnpDevice::Behaviour behaviour;
        behaviour.raw_reply = item.reply;
        device_.SetBehaviour(behaviour);
        MakeClient();
        MapAll();
        // The device may be tried again on a later pass, so the error can appear more than once.
        EXPECT_GE(log.Count("UPnP: Device error \"" + device_.Location() + "\""), 1)
            << log.Joined();
        NetworkLockHolder lock;
        EXPECT_EQ(client_->mapped_tcp_port(), 0);
        client_->Abort();
        client_.reset();
    }
}

TEST_F(UpnpTest, ADeviceWithoutAWanServiceIsNoRouter) {
    UpnpDevice::Behaviour behaviour;
    behaviour.service = UpnpDevice::Service::kNone;
    device_.SetBehaviour(behaviour);
    // The same device is entered as the cached host, so the last check can see whether the entry
    // was cleared.
    general_->upnp_cached_host.Set(device_.Location());
    net_test::LogLines log;
    MakeClient();
    MapAll();
    EXPECT_TRUE(device_.Actions().empty());
    EXPECT_GE(
        log.Count("UPnP: The device \"Test Gateway\" is not a UPnP router (http://127.0.0.1:"), 1)
        << log.Joined();
    // A cached host that fails is forgotten.
    EXPECT_EQ(general_->upnp_cached_host.Copy(), "");
}

TEST_F(UpnpTest, StopRemovesTheMappingsAndThenReportsOnce) {
    MakeClient();
    MapAll();
    ASSERT_EQ(device_.Mappings().size(), 2u);
    // The callback holds its own reference, so the counter stays valid even if the callback runs
    // after this test has returned.
    auto stopped = std::make_shared<std::atomic<int>>(0);
    {
        NetworkLockHolder lock;
        client_->Stop([stopped] { stopped->fetch_add(1); });
    }
    // Waits with the lock released, because the deletions have to be carried out on the network
    // thread first.
    ASSERT_TRUE(net_test::WaitUntil([&] { return stopped->load() == 1; }));
    // Read without a further wait: the report comes after the deletions, so the table must already
    // be empty.
    EXPECT_TRUE(device_.Mappings().empty());
    std::vector<UpnpAction> deletes = ActionsNamed("DeletePortMapping");
    ASSERT_EQ(deletes.size(), 2u);
    EXPECT_EQ(deletes[0].arguments["NewProtocol"], "TCP");
    EXPECT_EQ(deletes[1].arguments["NewProtocol"], "UDP");
    NetworkLockHolder lock;
    // The client stays in the stopping state after it has reported.
    EXPECT_TRUE(client_->IsStopping());
    EXPECT_EQ(client_->live_requests(), 0u);
}

TEST_F(UpnpTest, StopWithoutMappingsReportsAtOnce) {
    // Initialize is not called, so there is nothing to delete and Stop can report without sending
    // an action.
    MakeClient();
    auto stopped = std::make_shared<std::atomic<int>>(0);
    {
        NetworkLockHolder lock;
        client_->Stop([stopped] { stopped->fetch_add(1); });
    }
    ASSERT_TRUE(net_test::WaitUntil([&] { return stopped->load() == 1; }));
    EXPECT_TRUE(device_.Actions().empty());
}

TEST(UpnpUrlTest, OnlyHttpUrlsWithAnIPv4HostParse) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t host;
        uint16_t port;
        const char* path;
    };
    // A missing port becomes 80, a missing path becomes "/", and the scheme may be in capitals.
    // Port 0, 70000 (above 65535) and "8o" with a letter make the whole URL fail, as do a host
    // name and https.
    const Case cases[] = {
        {"http://192.168.1.1:5000/rootDesc.xml", true, 0xC0A80101, 5000, "/rootDesc.xml"},
        {"HTTP://10.0.0.1", true, 0x0A000001, 80, "/"},
        {"http://10.0.0.1:80", true, 0x0A000001, 80, "/"},
        {"http://router.local/desc.xml", false, 0, 0, ""},
        {"https://10.0.0.1/desc.xml", false, 0, 0, ""},
        {"http://10.0.0.1:0/", false, 0, 0, ""},
        {"http://10.0.0.1:70000/", false, 0, 0, ""},
        {"http://10.0.0.1:8o/", false, 0, 0, ""},
        {"http://", false, 0, 0, ""},
        {"", false, 0, 0, ""},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.text);
        UpnpUrl url;
        ASSERT_EQ(UpnpUrl::Parse(item.text, &url), item.ok);
        // The fields are compared for accepted URLs alone; what a failed Parse leaves in url is
        // not laid down here.
        if (!item.ok) continue;
        EXPECT_EQ(url.host, item.host);
        EXPECT_EQ(url.port, item.port);
        EXPECT_EQ(url.path, item.path);
    }
}

}  // namespace
