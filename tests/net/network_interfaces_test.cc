/*
 * Checks how a chain of ifaddrs entries becomes per-interface records, and how bind addresses,
 * netmasks and default routes are chosen from them. Tests with exact expectations build the chain
 * by hand with a fake, so their results do not depend on the machine. A few tests ask the real
 * system instead and rely on little more than a loopback called "lo" at 127.0.0.1. Text parsers
 * for address ranges, sysfs markers and route tables get literal input or a temporary folder. An
 * unspecified SockAddr stands for "no match" throughout.
 */
#include "sync/net/network_interfaces.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "sync/net/local_addresses.h"
#include "sync/settings/global_settings.h"
#include "sync/util/net/bind_ranges.h"
#include "sync/util/strfmt.h"
#include "tests/support/temp_folder.h"

namespace {

// Uses EXPECT because ASSERT needs a function returning void, so after bad text the test goes on
// with whatever Parse gave back. IPv6 text is written in brackets.
SockAddr Addr(const char* text) {
    bool ok = false;
    SockAddr address = SockAddr::Parse(text, &ok);
    EXPECT_TRUE(ok) << text;
    return address;
}

// The set fixes the order, so expected lists are written sorted and not in the order the addresses
// were added. The format prints IPv6 without brackets: "[fe80::1]" comes back as "fe80::1".
std::vector<std::string> Texts(const std::set<SockAddr>& addresses) {
    std::vector<std::string> texts;
    for (const SockAddr& address : addresses) texts.push_back(Strfmt_String("%a", &address));
    return texts;
}

// A getifaddrs list made by hand: the interfaces a test needs, in the order
// it gives them.
class FakeInterfaces {
public:
    // Each call appends one entry, so an interface with three addresses appears as three entries
    // of the same name, as getifaddrs reports it. Without a mask, ifa_netmask stays null.
    FakeInterfaces& Add(const char* name, const char* address, const char* mask = nullptr) {
        ifaddrs& entry = NewEntry(name);
        entry.ifa_addr = Store(address);
        if (mask != nullptr) entry.ifa_netmask = Store(mask);
        return *this;
    }
    // Linux reports a hardware address as a separate AF_PACKET entry under the interface's name.
    // The copy has no bounds check, and sll_addr holds eight bytes, so a longer `mac` must not be
    // passed.
    FakeInterfaces& Link(const char* name, std::vector<uint8_t> mac) {
        ifaddrs& entry = NewEntry(name);
        sockaddr_storage& storage = storage_.emplace_back();
        auto* link = reinterpret_cast<sockaddr_ll*>(&storage);
        link->sll_family = AF_PACKET;
        link->sll_halen = static_cast<unsigned char>(mac.size());
        memcpy(link->sll_addr, mac.data(), mac.size());
        entry.ifa_addr = reinterpret_cast<sockaddr*>(&storage);
        return *this;
    }
    // Leaves ifa_addr null, which getifaddrs also does for an interface without an address, so
    // code that walks the list has to test for it.
    FakeInterfaces& NoAddress(const char* name) {
        NewEntry(name);
        return *this;
    }
    // The head of the chain, or null when nothing was added, like an empty system list. The
    // pointers lead into this object, which must outlive their use.
    const ifaddrs* list() const { return entries_.empty() ? nullptr : &entries_.front(); }

private:
    // The new entry starts zeroed, so its null ifa_next ends the list until the next call links a
    // successor to it.
    ifaddrs& NewEntry(const char* name) {
        ifaddrs& entry = entries_.emplace_back();
        // The pointer is taken from the string inside the deque and not from the argument. It
        // would dangle if the string moved, since short text is stored within the string object
        // itself.
        entry.ifa_name = const_cast<char*>(names_.emplace_back(name).c_str());
        if (entries_.size() > 1) entries_[entries_.size() - 2].ifa_next = &entry;
        return entry;
    }
    sockaddr* Store(const char* text) {
        sockaddr_storage& storage = storage_.emplace_back();
        Addr(text).ToSockaddr(&storage);
        // The system reports IPv6 addresses with their own family only.
        return reinterpret_cast<sockaddr*>(&storage);
    }

    // These must be deques: emplace_back on a deque leaves existing elements where they are, while
    // a growing vector would move them and break the ifa_next, ifa_name and ifa_addr pointers
    // already handed out.
    std::deque<ifaddrs> entries_;
    std::deque<std::string> names_;
    std::deque<sockaddr_storage> storage_;
};

// Given to BuildNetworkInterfaces as the type look-up, so invented names such as "tun0" get a
// fixed answer.
int32_t Wired(const char*) {
    return NetworkInterface::kWired;
}

TEST(NetworkInterfacesTest, TheSystemListsLoopback) {
    const NetworkInterfaceTable table = GetNetworkInterfaces(0);
    auto lo = table.find("lo");
    // Must be an ASSERT, because the lines below dereference the iterator.
    ASSERT_NE(lo, table.end());
    EXPECT_EQ(lo->second.name, "lo");
    EXPECT_NE(lo->second.index, 0u);
    EXPECT_EQ(lo->second.type, NetworkInterface::kWired);
    EXPECT_EQ(lo->second.addresses.count(Addr("127.0.0.1")), 1u);
    EXPECT_EQ(GetInterfaceIndexForAddress(Addr("127.0.0.1")), lo->second.index);
    // Loopback addresses are left out on request.
    const NetworkInterfaceTable outside = GetNetworkInterfaces(kSkipLoopback);
    auto lo_again = outside.find("lo");
    // Either outcome is accepted: the record may be missing, or present without 127.0.0.1.
    if (lo_again != outside.end()) {
        EXPECT_EQ(lo_again->second.addresses.count(Addr("127.0.0.1")), 0u);
    }
    EXPECT_EQ(GetMacAddress(Addr("127.0.0.1")), "00:00:00:00:00:00");
    EXPECT_EQ(GetInterfaceIndexForAddress(Addr("192.0.2.99")), 0u);
}

TEST(NetworkInterfacesTest, RecordsOfAList) {
    FakeInterfaces fake;
    fake.Add("eth0", "10.0.0.5")
        .Link("eth0", {0x02, 0xAB, 0x00, 0x10, 0xFF, 0x01})
        .Add("eth0", "10.0.0.2")
        .Add("eth0", "10.0.0.5")
        .Add("eth0", "[fe80::1]")
        .Add("lo", "127.0.0.1")
        .Add("lo", "[::1]")
        .NoAddress("tun0");
    const NetworkInterfaceTable table = BuildNetworkInterfaces(fake.list(), 0, Wired);
    // Eight entries fold into three records, eth0, lo and tun0, because entries are merged by
    // name.
    ASSERT_EQ(table.size(), 3u);
    const NetworkInterface& eth0 = table.at("eth0");
    // Bytes are printed as two lower-case digits, so 0x02 gives "02" and 0xAB gives "ab".
    EXPECT_EQ(eth0.mac, "02:ab:00:10:ff:01");
    // The first in the system's order, not the lowest.
    EXPECT_EQ(eth0.primary, Addr("10.0.0.5"));
    EXPECT_EQ(Texts(eth0.addresses), (std::vector<std::string>{"10.0.0.2", "10.0.0.5", "fe80::1"}));
    EXPECT_TRUE(table.at("tun0").addresses.empty());
    EXPECT_EQ(table.at("tun0").primary, SockAddr());
    // Without a link entry the text is empty, not the row of zeros that GetMacAddress gives for
    // the real loopback.
    EXPECT_EQ(table.at("lo").mac, "");

    // Filters are bits that add up. kSkipLocal empties both interfaces, so private 10.x,
    // link-local fe80:: and loopback addresses all count as local, and kSkipNotLocal accordingly
    // removes nothing here.
    const struct {
        unsigned filter;
        std::vector<std::string> eth0;
        std::vector<std::string> lo;
    } filters[] = {
        {kSkipLoopback, {"10.0.0.2", "10.0.0.5", "fe80::1"}, {}},
        {kSkipIPv4, {"fe80::1"}, {"::1"}},
        {kSkipIPv6, {"10.0.0.2", "10.0.0.5"}, {"127.0.0.1"}},
        {kSkipLocal, {}, {}},
        {kSkipNotLocal, {"10.0.0.2", "10.0.0.5", "fe80::1"}, {"127.0.0.1", "::1"}},
        {kSkipLoopback | kSkipIPv6, {"10.0.0.2", "10.0.0.5"}, {}},
    };
    for (const auto& c : filters) {
        SCOPED_TRACE(c.filter);
        const NetworkInterfaceTable filtered = BuildNetworkInterfaces(fake.list(), c.filter, Wired);
        // at() throws for a missing key, so this also checks that an interface whose addresses
        // were all filtered out keeps its record.
        EXPECT_EQ(Texts(filtered.at("eth0").addresses), c.eth0);
        EXPECT_EQ(Texts(filtered.at("lo").addresses), c.lo);
    }
    // The primary address follows the filter.
    EXPECT_EQ(BuildNetworkInterfaces(fake.list(), kSkipIPv4, Wired).at("eth0").primary,
              Addr("[fe80::1]"));
}

// Builds a small copy of the sysfs layout. A "wireless" or "phy80211" entry, or a Bluetooth
// DEVTYPE in uevent, makes an interface wireless. The rest count as wired, including one with an
// empty directory and one with none.
TEST(NetworkInterfacesTest, WirelessInterfacesAreToldBySysfs) {
    TempFolder folder;
    const std::string root = folder.path();
    for (const char* name : {"wlan0", "wlp2s0", "bnep0", "eth0", "br0"}) {
        ASSERT_EQ(mkdir((root + "/" + name).c_str(), 0755), 0);
    }
    ASSERT_EQ(mkdir((root + "/wlan0/wireless").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/wlp2s0/phy80211").c_str(), 0755), 0);
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // GetInterfaceType reads it.
    std::ofstream(root + "/bnep0/uevent") << "DEVTYPE=bluetooth\nINTERFACE=bnep0\n";
    std::ofstream(root + "/br0/uevent") << "DEVTYPE=bridge\nINTERFACE=br0\n";
    EXPECT_EQ(GetInterfaceType(root, "wlan0"), NetworkInterface::kWireless);
    EXPECT_EQ(GetInterfaceType(root, "wlp2s0"), NetworkInterface::kWireless);
    EXPECT_EQ(GetInterfaceType(root, "bnep0"), NetworkInterface::kWireless);
    EXPECT_EQ(GetInterfaceType(root, "eth0"), NetworkInterface::kWired);
    EXPECT_EQ(GetInterfaceType(root, "br0"), NetworkInterface::kWired);
    EXPECT_EQ(GetInterfaceType(root, "missing0"), NetworkInterface::kWired);
}

TEST(NetworkInterfacesTest, BindInterfaceChoiceTable) {
    FakeInterfaces fake;
    fake.Add("eth0", "10.0.0.5")
        .Add("eth0", "10.0.0.2")
        .Link("eth0", {0x02, 0xAB, 0, 0, 0, 1})
        .Add("eth1", "192.168.1.9")
        .Add("eth1", "[fd12::1]")
        .Add("eth1", "[fe80::7]")
        .Link("eth1", {0x02, 0xAB, 0, 0, 0, 2})
        .Add("lo", "127.0.0.1");
    const NetworkInterfaceTable table = BuildNetworkInterfaces(fake.list(), 0, Wired);
    const struct {
        const char* text;
        int family;
        const char* expected;  // null: the unspecified address
    } cases[] = {
        {"", AF_INET, nullptr},
        {"", AF_INET6, nullptr},
        {"eth0", AF_INET, "10.0.0.2"},
        {"eth0", AF_INET6, nullptr},
        {"eth1", AF_INET6, "[fd12::1]"},
        {"02:ab:00:00:00:02", AF_INET, "192.168.1.9"},
        {"02:AB:00:00:00:02", AF_INET, nullptr},
        {"192.168.1.0/24, 10.0.0.0/8", AF_INET, "10.0.0.2"},
        {"192.168.1.0/24", AF_INET, "192.168.1.9"},
        {"192.168.1.0/24", AF_INET6, nullptr},
        {"999.1.1.1/8 192.168.0.0/16", AF_INET, "192.168.1.9"},
        {"10.0.0.5/32", AF_INET, "10.0.0.5"},
        {"0.0.0.0/0", AF_INET, "10.0.0.2"},
        {"10.0.0.0/33", AF_INET, nullptr},
        {"[fe80::]/10", AF_INET6, "[fe80::7]"},
        {"[fd00::]/8", AF_INET6, "[fd12::1]"},
        {"[fd00::]/16", AF_INET6, nullptr},
        {"[::]/0", AF_INET6, "[fd12::1]"},
        {"wlan9", AF_INET, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.family == AF_INET ? " v4" : " v6"));
        const SockAddr chosen = SelectBindInterfaceAddress(table, c.text, c.family);
        EXPECT_EQ(chosen, c.expected ? Addr(c.expected) : SockAddr())
            << Strfmt_String("%A", &chosen);
    }
}

// Each core's bind interface is its own: a record that names "lo" binds to
// the loopback while the process's, which names none, still binds to none.
TEST(NetworkInterfacesTest, BindInterfaceSettingOnThisHost) {
    GeneralSettings general;
    EXPECT_EQ(GetBindInterfaceAddress(AF_INET, general), SockAddr());
    EXPECT_EQ(GetBindInterfaceAddress(AF_INET6, general), SockAddr());
    EXPECT_EQ(GetBindAddress(general), SockAddr());
    general.bind_interface.Set("lo");
    EXPECT_EQ(GetBindInterfaceAddress(AF_INET, general), Addr("127.0.0.1"));
    EXPECT_EQ(GetBindAddress(general), Addr("127.0.0.1"));
    EXPECT_EQ(GetPrimaryLocalAddress(AF_INET, general), Addr("127.0.0.1"));
    // The IPv4 value is in host order: 0x7F000001 is 127.0.0.1.
    EXPECT_EQ(GetPrimaryLocalIPv4(general), 0x7F000001u);
    EXPECT_EQ(GetLocalNetmask(0, general), 0xFF000000u);
    EXPECT_EQ(GetGatewayGuess(general), 0x7F000001u);
    const GeneralSettings& process = *ProcessGeneralSettings();
    // A precondition: if the process settings already named an interface, the two checks below
    // would not show that the records are separate.
    ASSERT_EQ(process.bind_interface.Copy(), "");
    EXPECT_EQ(GetBindInterfaceAddress(AF_INET, process), SockAddr());
    EXPECT_EQ(GetBindAddress(process), SockAddr());
    general.bind_interface.Set("127.0.0.0/8");
    EXPECT_EQ(GetBindInterfaceAddress(AF_INET, general), Addr("127.0.0.1"));
}

TEST(BindRangesTest, ParsingAndValidation) {
    const std::vector<IPv4BindRange> v4 =
        ParseIPv4Ranges("192.168.1.0/24, 999.1.1.1/8,x10.0.0.0/8 [::1]/64 1.2.3.4/");
    ASSERT_EQ(v4.size(), 2u);
    EXPECT_EQ(v4[0].address, 0xC0A80100u);
    EXPECT_EQ(v4[0].prefix, 24);
    EXPECT_EQ(v4[1].address, 0x0A000000u);
    EXPECT_EQ(v4[1].prefix, 8);

    const std::vector<IPv6BindRange> v6 =
        ParseIPv6Ranges("[fe80::]/10,[::ffff:10.0.0.1]/128 [fd00::]/8 [gg::]/8 fd00::/8");
    // "[gg::]/8" is not an address and the last entry lacks brackets, which leaves three.
    ASSERT_EQ(v6.size(), 3u);
    EXPECT_EQ(v6[0].address[0], 0xFE);
    EXPECT_EQ(v6[0].prefix, 10);
    // The mapped address ends in the bytes 10, 0, 0, 1, so index 15 holds 1.
    EXPECT_EQ(v6[1].address[15], 1);
    EXPECT_EQ(v6[1].prefix, 128);
    EXPECT_EQ(v6[2].prefix, 8);

    // Only a prefix beyond the family's width, 32 or 128, is refused, with 4. Names and MAC
    // addresses hold no range and pass. One bad range fails the whole list, even after a good one.
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        {"", 0},
        {"en0", 0},
        {"02:ab:00:00:00:01", 0},
        {"10.0.0.0/32", 0},
        {"10.0.0.0/33", 4},
        {"[::]/128", 0},
        {"[::]/129", 4},
        {"10.0.0.0/8,[fd00::]/999", 4},
    };
    for (const auto& c : cases) EXPECT_EQ(ValidateBindInterface(c.text), c.expected) << c.text;
}

TEST(LocalAddressesTest, WiredAddressesAndMasksOfAList) {
    FakeInterfaces fake;
    fake.Add("lo0", "127.0.0.1", "255.0.0.0")
        .Add("utun0", "10.8.0.2", "255.255.255.255")
        .NoAddress("en1")
        .Add("bridge0", "[fd12::3]")
        .Add("en0", "192.168.1.37", "255.255.255.0")
        .Add("bond0", "172.16.0.4", "255.255.0.0");
    // The loopback and the tunnel come earlier but are passed over by name. Among the remaining
    // interfaces the first with an address of the family wins, so en0 comes before bond0.
    EXPECT_EQ(FindWiredAddress(fake.list(), AF_INET), Addr("192.168.1.37"));
    EXPECT_EQ(FindWiredAddress(fake.list(), AF_INET6), Addr("[fd12::3]"));
    EXPECT_EQ(FindNetmask(fake.list(), 0xC0A80125), 0xFFFFFF00u);
    EXPECT_EQ(FindNetmask(fake.list(), 0xAC100004), 0xFFFF0000u);
    EXPECT_EQ(FindNetmask(fake.list(), 0x01020304), 0xFFFFFF00u);

    FakeInterfaces tunnels;
    tunnels.Add("lo0", "127.0.0.1").Add("utun0", "10.8.0.2");
    EXPECT_EQ(FindWiredAddress(tunnels.list(), AF_INET), SockAddr());
}

TEST(LocalAddressesTest, LocalAddressesOfThisHost) {
    std::vector<SockAddr> addresses = {Addr("1.1.1.1")};
    ASSERT_TRUE(GetLocalAddresses(AF_INET, addresses));
    // The function appends to the vector and keeps what was there, which is why the family check
    // below starts at index 1.
    EXPECT_EQ(addresses.front(), Addr("1.1.1.1"));
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), Addr("127.0.0.1")), addresses.end());
    for (size_t i = 1; i < addresses.size(); ++i) EXPECT_EQ(addresses[i].family, AF_INET);
    EXPECT_TRUE(IsIPv6Installed());
    EXPECT_EQ(GetLocalNetmask(0x01020304, GeneralSettings()), 0xFFFFFF00u);
}

}  // namespace

namespace {

TEST(LocalAddressesTest, TheDefaultRouteNamesThePrimaryInterfaceWhenNoneLooksWired) {
    // The kernel prints these addresses as hex words in the machine's byte order: on a
    // little-endian host 000200C0 is 192.0.2.0. Only eth0's line has destination and mask 0, the
    // default route.
    const std::string v4 =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth1\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
    EXPECT_EQ(FindDefaultRouteInterface(v4, AF_INET), "eth0");
    // Flags 0002 lack the "up" bit, 0001, so this default route does not count.
    const std::string v4_down =
        "Iface\tDestination\tGateway \tFlags\n"
        "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n";
    EXPECT_EQ(FindDefaultRouteInterface(v4_down, AF_INET), "");
    // The first route has a 64-bit prefix (hex 40), so it is no default. The second is ::/0 on lo,
    // but its flags lack the "up" bit. The third is ::/0 with flags 3, up and through a gateway.
    const std::string v6 =
        "fd000000000000000000000000000000 40 00000000000000000000000000000000 00 "
        "00000000000000000000000000000000 00000100 00000001 00000000 00000001     wlan0\n"
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
        "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n"
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
        "fe800000000000000000000000000001 00000400 00000001 00000000 00000003    wlan0\n";
    EXPECT_EQ(FindDefaultRouteInterface(v6, AF_INET6), "wlan0");
    EXPECT_EQ(FindDefaultRouteInterface("garbage\n\n1 2 3\n", AF_INET), "");

    FakeInterfaces fake;
    fake.Add("lo", "127.0.0.1", "255.0.0.0")
        .Add("eth0", "[fd00::2]")
        .Add("eth0", "192.0.2.2", "255.255.255.0");
    // "eth0" is not among the names taken as wired, so this look-up finds nothing and the
    // interface has to be named, as the next checks do.
    EXPECT_EQ(FindWiredAddress(fake.list(), AF_INET), SockAddr());
    EXPECT_EQ(FindInterfaceAddress(fake.list(), AF_INET, "eth0"), Addr("192.0.2.2"));
    EXPECT_EQ(FindInterfaceAddress(fake.list(), AF_INET6, "eth0"), Addr("[fd00::2]"));
    EXPECT_EQ(FindInterfaceAddress(fake.list(), AF_INET, "wlan0"), SockAddr());
}

}  // namespace
