#include "sync/util/net/address_list.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Family IPv4 for dotted text, family IPv6 (mapped addresses included) for
// any other.
SockAddr HostAddr(const char* text) {
    in_addr v4{};
    if (inet_pton(AF_INET, text, &v4) == 1) return SockAddr(ntohl(v4.s_addr), 0);
    uint8_t bytes[16];
    EXPECT_EQ(inet_pton(AF_INET6, text, bytes), 1) << text;
    return SockAddr::FromIPv6(bytes, 0);
}

TEST(AddressListTest, LocalNetworkAddressesTable) {
    const struct {
        const char* address;
        bool local;
    } cases[] = {
        {"10.0.0.1", true},
        {"10.255.255.255", true},
        {"11.0.0.1", false},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"172.32.0.1", false},
        {"172.15.255.255", false},
        {"192.168.0.1", true},
        {"192.169.0.1", false},
        {"169.254.10.1", true},
        {"127.1.2.3", true},
        {"100.64.0.1", false},
        {"8.8.8.8", false},
        {"fe80::1", true},
        {"fec0::1", true},
        {"ff00::1", false},
        {"fe00::1", false},
        {"::1", true},
        {"::2", false},
        {"::ffff:192.168.1.5", true},
        {"::ffff:8.8.8.8", false},
        {"fc00::1", false},
        {"2001:db8::1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsLocalNetworkAddress(HostAddr(c.address)), c.local) << c.address;
    }
    SockAddr in_proc = HostAddr("10.0.0.1");
    in_proc.family = SockAddr::kInProcFamily;
    EXPECT_FALSE(IsLocalNetworkAddress(in_proc));
}

TEST(AddressListTest, ListMatchingTable) {
    const struct {
        const char* address;
        const char* list;
        bool in;
    } cases[] = {
        {"8.8.8.8", "", true},
        {"2001:db8::1", "", true},
        {"192.168.1.77", "192.168.1.0/24", true},
        {"192.168.2.1", "192.168.1.0/24", false},
        {"192.168.1.77", "192.168.1.0/255.255.255.0", true},
        {"192.168.2.1", "192.168.1.0/255.255.255.0", false},
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.4", "10.1.2.3", false},
        {"10.0.0.0", "10.0.0.0/32", false},
        {"10.0.0.1", "10.0.0.0/31", true},
        {"10.0.0.2", "10.0.0.0/31", false},
        {"10.0.0.0", "10.0.0.0/255.255.255.255", true},
        {"127.0.0.1", "1.0.0.0/1", true},
        {"200.0.0.1", "1.0.0.0/1", false},
        {"8.8.8.8", "0.0.0.0/0", false},
        {"0.0.0.0", "0.0.0.0", false},
        {"10.1.1.1", "10.0.0.0/128.0.0.0", false},
        {"10.1.1.1", "10.0.0.0/0.0.0.0", false},
        {"10.1.1.1", "10.0.0.0/255.0.255.0", false},
        {"10.1.1.1", "10.0.0.0/x", false},
        {"10.1.1.1", "10.0.0.0/8x", true},
        {"10.0.0.1", "bad,10.0.0.1", true},
        {"10.0.0.1", ",,10.0.0.1,", true},
        {"10.0.0.1", "10.0.0.2,,bad", false},
        {"::1", "::1", true},
        {"127.0.0.1", "::1", false},
        {"fe80::", "fe80::/64", true},
        {"fe80::1", "fe80::/64", false},
        {"::1", "127.0.0.1", false},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1", true},
        {"10.0.0.1", "::ffff:10.0.0.1", false},
        // A dual-stack socket's IPv4 peer is matched as IPv4.
        {"::ffff:192.168.1.9", "192.168.1.0/24", true},
        {"::ffff:192.168.2.9", "192.168.1.0/24", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsAddressInList(HostAddr(c.address), c.list), c.in)
            << c.address << " in " << c.list;
    }
}

TEST(AddressListTest, NetmasksAndSubnets) {
    const struct {
        uint32_t mask;
        bool valid;
    } masks[] = {
        {0xFFFFFFFF, true},  {0xFFFFFFFE, true},  {0xC0000000, true},
        {0xFFFFFF00, true},  {0x80000000, false}, {0x00000000, false},
        {0xFF00FF00, false}, {0x7FFFFFFF, false}, {0xFFFFFFFD, false},
    };
    for (const auto& c : masks) EXPECT_EQ(IsValidNetmask(c.mask), c.valid) << std::hex << c.mask;
    EXPECT_TRUE(IsSameSubnet(0xC0A80125, 0xC0A801FE, 0xFFFFFF00));
    EXPECT_FALSE(IsSameSubnet(0xC0A80125, 0xC0A80225, 0xFFFFFF00));
    EXPECT_TRUE(IsSameSubnet(0x01020304, 0xF0F0F0F0, 0));
}

}  // namespace
