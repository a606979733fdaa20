/*
 * Checks how a list of server address pairs is parsed, sorted, compared, serialized and used to
 * pick one server for a key. The selection tests build a list through ListOf and compare its
 * answer with ReferenceChoice, which works the choice out again from SHA-1 digests made by
 * OpenSSL. The random generators have fixed seeds, so the same keys come up in every run. The last
 * test covers reading a single SockAddr from compact bytes.
 */
#include "sync/util/net/server_address_list.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sync/util/net/sock_addr_parse.h"
#include "sync/util/strfmt.h"
#include "sync/util/sync_serializer.h"

namespace {

// A text that does not parse is recorded as a failure but does not stop the test; the caller then
// gets whatever the parser left.
SockAddr Addr(const std::string& text) {
    SockAddr address;
    EXPECT_TRUE(ParseSockAddr(text, &address)) << text;
    return address;
}

std::string Text(const SockAddr& address) {
    // The longest plain hexadecimal form, 39 characters in brackets plus a colon and five port
    // digits, needs 48 bytes with its terminator, so it fits.
    char buffer[64];
    Strfmt_Snprintf(buffer, sizeof(buffer), "%A", &address);
    return buffer;
}

// Reads the first four digest bytes as a big-endian number: 01 02 03 04 gives 0x01020304. Each
// shifted byte is widened to uint32_t first, because a plain int shifted by 24 could reach its
// sign bit.
uint32_t ReferenceFirst32(const std::vector<uint8_t>& input) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EXPECT_EQ(EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr), 1);
    return uint32_t{digest[0]} << 24 | uint32_t{digest[1]} << 16 | uint32_t{digest[2]} << 8 |
           digest[3];
}

// The choice written out plainly, over the servers in the order given.
SockAddr ReferenceChoice(const std::vector<SockAddr>& servers, const std::vector<uint8_t>& key,
                         bool nearest) {
    std::vector<SockAddr> sorted = servers;
    // Servers with equal IPv4 addresses keep the order the caller gave, so the caller settles
    // which port comes first in a tie.
    std::stable_sort(sorted.begin(), sorted.end(), [](const SockAddr& a, const SockAddr& b) {
        return a.GetIPv4() < b.GetIPv4();
    });
    const SockAddr* best = nullptr;
    // This start value lies above any 32-bit score, so the first server is always taken.
    uint64_t bestScore = UINT64_MAX;
    for (const SockAddr& server : sorted) {
        const uint32_t ip = server.GetIPv4();
        std::vector<uint8_t> ipBytes = {uint8_t(ip >> 24), uint8_t(ip >> 16), uint8_t(ip >> 8),
                                        uint8_t(ip)};
        uint64_t score;
        if (nearest) {
            // The distance is taken in signed 64 bits because the difference of two 32-bit values
            // can be negative; it does not wrap, so 1 and 0xFFFFFFFF are 0xFFFFFFFE apart. The
            // port plays no part here.
            const int64_t d = int64_t{ReferenceFirst32(ipBytes)} - ReferenceFirst32(key);
            score = static_cast<uint64_t>(d < 0 ? -d : d);
        } else {
            // Here key, address and port are hashed together, high bytes first; port 3001 adds
            // 0x0B 0xB9. Two ports on one address therefore get separate scores.
            std::vector<uint8_t> input = key;
            input.insert(input.end(), ipBytes.begin(), ipBytes.end());
            input.push_back(uint8_t(server.port >> 8));
            input.push_back(uint8_t(server.port));
            score = ReferenceFirst32(input);
        }
        // The strict comparison keeps the earlier server when scores are equal.
        if (score < bestScore) {
            bestScore = score;
            best = &server;
        }
    }
    return best ? *best : SockAddr::Any(false);
}

// Gives every server an unspecified IPv6 half, so tests that use this list look at the IPv4 half
// of the result.
ServerAddressList ListOf(const std::vector<SockAddr>& servers) {
    std::vector<ServerAddressList::AddressPair> pairs;
    for (const SockAddr& server : servers) pairs.emplace_back(server, SockAddr::Any(true));
    ServerAddressList list;
    list.SetFromAddresses(pairs);
    return list;
}

TEST(ServerAddressList, TextsAreParsedWithTheDefaultPortAndOrderedByIPv4) {
    ServerAddressList list;
    // The pairs are listed out of order, and the default port 3000 applies only where a text names
    // no port of its own.
    list.SetFromStrings({{"10.0.0.3", "[2001:db8::3]:7"},
                         {"10.0.0.1:4000", ""},
                         {"10.0.0.2", "not an address"},
                         {"", "[2001:db8::4]"}},
                        3000);
    ASSERT_EQ(list.Size(), 4u);
    const auto& e = list.Entries();
    // The entry without an IPv4 text holds 0.0.0.0 and sorts first.
    EXPECT_EQ(Text(e[0].ipv4), "0.0.0.0:3000");
    EXPECT_EQ(Text(e[0].ipv6), "[2001:db8::4]:3000");
    EXPECT_EQ(Text(e[1].ipv4), "10.0.0.1:4000");
    // An empty IPv6 text, here, and an unreadable one, in the next entry, both end as [::] with
    // the default port; neither drops the entry.
    EXPECT_EQ(e[1].ipv6.family, AF_INET6);
    EXPECT_EQ(Text(e[1].ipv6), "[::]:3000");
    EXPECT_EQ(Text(e[2].ipv4), "10.0.0.2:3000");
    EXPECT_EQ(Text(e[2].ipv6), "[::]:3000");
    EXPECT_EQ(Text(e[3].ipv4), "10.0.0.3:3000");
    EXPECT_EQ(Text(e[3].ipv6), "[2001:db8::3]:7");
    EXPECT_EQ(e[3].digest.size(), 20u);
}

TEST(ServerAddressList, AnEmptyKeyOrListGivesTheUnspecifiedPair) {
    const uint8_t key[] = {1, 2, 3};
    ServerAddressList empty;
    for (bool nearest : {false, true}) {
        ServerAddressPair pair = empty.Select(key, sizeof(key), nearest);
        EXPECT_EQ(pair.ipv4, SockAddr::Any(false));
        EXPECT_EQ(pair.ipv6, SockAddr::Any(true));
        ServerAddressList two = ListOf({Addr("1.1.1.1:1"), Addr("2.2.2.2:2")});
        EXPECT_EQ(two.Select(key, 0, nearest).ipv4, SockAddr::Any(false));
        // A null key counts as no key even when the length is not zero, and so does a null second
        // part for SelectXor.
        EXPECT_EQ(two.Select(nullptr, 3, nearest).ipv4, SockAddr::Any(false));
        EXPECT_EQ(two.SelectXor(key, nullptr, 3, nearest).ipv4, SockAddr::Any(false));
        // One server serves every key.
        ServerAddressList one = ListOf({Addr("9.9.9.9:9")});
        EXPECT_EQ(one.Select(key, sizeof(key), nearest).ipv4, Addr("9.9.9.9:9"));
    }
}

// Both strategies against the plain reference, on random keys and on the
// servers listed in shuffled orders: every device picks the same server.
TEST(ServerAddressList, SelectionMatchesTheReferenceWhateverTheListingOrder) {
    std::vector<SockAddr> servers = {Addr("10.0.0.7:3000"), Addr("192.168.4.1:3001"),
                                     Addr("172.16.0.9:3000"), Addr("10.0.0.7:3001"),
                                     Addr("8.8.4.4:4000")};
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> key(20);
        for (uint8_t& b : key) b = static_cast<uint8_t>(random());
        std::shuffle(servers.begin(), servers.end(), random);
        ServerAddressList list = ListOf(servers);
        for (bool nearest : {false, true}) {
            const SockAddr chosen = list.Select(key.data(), key.size(), nearest).ipv4;
            // Ties (10.0.0.7 twice) go to the first in IPv4 order, whatever the listing.
            std::vector<SockAddr> canonical = servers;
            // Sorting by port as well gives the reference one fixed order; its own stable sort
            // would otherwise carry the shuffled order into a tie.
            std::sort(canonical.begin(), canonical.end(), [](const SockAddr& a, const SockAddr& b) {
                return a.GetIPv4() != b.GetIPv4() ? a.GetIPv4() < b.GetIPv4() : a.port < b.port;
            });
            const SockAddr expected = ReferenceChoice(canonical, key, nearest);
            if (nearest)
                EXPECT_EQ(chosen.GetIPv4(), expected.GetIPv4()) << round;
            else
                EXPECT_EQ(chosen, expected) << round;
        }
    }
}

TEST(ServerAddressList, SelectXorSelectsWithTheCombinedKey) {
    ServerAddressList list =
        ListOf({Addr("1.2.3.4:3000"), Addr("5.6.7.8:3000"), Addr("9.10.11.12:3001")});
    std::mt19937 random(3);
    for (int round = 0; round < 50; ++round) {
        uint8_t a[20], b[20], x[20];
        for (int i = 0; i < 20; ++i) {
            a[i] = static_cast<uint8_t>(random());
            b[i] = static_cast<uint8_t>(random());
            x[i] = a[i] ^ b[i];
        }
        for (bool nearest : {false, true})
            EXPECT_EQ(list.SelectXor(a, b, 20, nearest).ipv4, list.Select(x, 20, nearest).ipv4);
    }
}

TEST(ServerAddressList, ContainsComparesAddressAndPortWithinTheFamily) {
    ServerAddressList list;
    list.SetFromStrings({{"1.2.3.4", "[2001:db8::1]:443"}}, 3000);
    EXPECT_TRUE(list.Contains(Addr("1.2.3.4:3000")));
    EXPECT_FALSE(list.Contains(Addr("1.2.3.4:3001")));
    EXPECT_TRUE(list.Contains(Addr("[2001:db8::1]:443")));
    EXPECT_FALSE(list.Contains(Addr("[2001:db8::1]:3000")));
    EXPECT_FALSE(list.Contains(SockAddr()));  // no family
}

TEST(ServerAddressList, DiffersIgnoresOrderButNotPortsOrCounts) {
    ServerAddressList a, b;
    a.SetFromStrings({{"1.1.1.1", "[::1]"}, {"2.2.2.2", ""}}, 3000);
    b.SetFromStrings({{"2.2.2.2", ""}, {"1.1.1.1", "[::1]"}}, 3000);
    EXPECT_FALSE(a.Differs(b));
    EXPECT_FALSE(b.Differs(a));
    b.SetFromStrings({{"2.2.2.2:3001", ""}, {"1.1.1.1", "[::1]"}}, 3000);
    EXPECT_TRUE(a.Differs(b));
    // Both entries of a are still in b, so a comparison that only looked up a's entries would miss
    // the added server.
    b.SetFromStrings({{"2.2.2.2", ""}, {"1.1.1.1", "[::1]"}, {"3.3.3.3", ""}}, 3000);
    EXPECT_TRUE(a.Differs(b));
}

TEST(ServerAddressList, SerializesCompactAddressesWithPorts) {
    ServerAddressList list;
    list.SetFromStrings({{"1.2.3.4", "[2001:db8::1]"}}, 3000);
    SyncSerializer out;
    list.Serialize(out);
    std::string bytes;
    out.CopyTo(&bytes);
    // The explicit length is needed because the literal contains zero bytes, where a constructor
    // without it would stop. The last two bytes are port 3000, 0x0BB8, high byte first.
    const std::string v6("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01\x0b\xb8", 18);
    // Bencoded as a list with one dictionary: key "addr" of 4 characters with a 6-byte value, then
    // key "addr6" of 5 characters with an 18-byte value.
    EXPECT_EQ(bytes, std::string("ld4:addr6:\x01\x02\x03\x04\x0b\xb8") + "5:addr618:" + v6 + "ee");
}

TEST(SockAddrCompact, FourSixSixteenAndEighteenBytesReadBack) {
    const uint8_t bytes[19] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0,    0,    0, 0,
                               0,    0,    0,    0,    0, 5, 0x0b, 0xb8, 9};
    struct Case {
        size_t length;
        bool ok;
        const char* text;
    } cases[] = {
        {4, true, "32.1.13.184:0"},
        {6, true, "32.1.13.184:0"},
        {16, true, "[2001:db8::5]:0"},
        {18, true, "[2001:db8::5]:3000"},
        {0, false, ""},
        {5, false, ""},
        {17, false, ""},
        {19, false, ""},
    };
    for (const Case& c : cases) {
        // Starting from a filled address makes leftovers visible in the text after a refused
        // length.
        SockAddr address = Addr("7.7.7.7:7");
        EXPECT_EQ(address.FromCompact(bytes, c.length), c.ok) << c.length;
        // A refused length keeps the family and clears the rest.
        EXPECT_EQ(Text(address), c.ok ? c.text : "0.0.0.0:0") << c.length;
    }
    // The port bytes 0x1F 0x90 are 8080.
    const uint8_t v4[6] = {10, 0, 0, 1, 0x1f, 0x90};
    SockAddr address;
    ASSERT_TRUE(address.FromCompact(v4, sizeof(v4)));
    EXPECT_EQ(address, Addr("10.0.0.1:8080"));
    EXPECT_EQ(address.family, AF_INET);
}

}  // namespace
