/*
 * Checks the SockAddr value type: reading it from text, system structures and compact bytes,
 * writing it back, classifying it and ordering it. An IPv4 address and its mapped IPv6 form hold
 * the same sixteen bytes, so the family field alone tells them apart. The tests pin down which
 * inputs turn a mapped address into family IPv4 (text and SetIPv6) and which leave it IPv6 (system
 * structures and the long compact forms).
 */
#include "sync/util/net/sock_addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "sync/util/byte_vector.h"
#include "sync/util/strfmt.h"
#include "tests/support/soft_assert.h"

namespace {

// The value of text that inet_pton reads, family IPv6 as the system reports
// it (a mapped address stays IPv6).
SockAddr V6(const char* text, uint16_t port = 0) {
    uint8_t bytes[16];
    EXPECT_EQ(inet_pton(AF_INET6, text, bytes), 1) << text;
    return SockAddr::FromIPv6(bytes, port);
}

SockAddr V4(const char* text, uint16_t port = 0) {
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, text, &parsed), 1) << text;
    return SockAddr(ntohl(parsed.s_addr), port);
}

TEST(SockAddrTest, TextFormsTable) {
    const struct {
        const char* text;
        bool ok;
        SockAddr expected;
    } cases[] = {
        {"1.2.3.4", true, V4("1.2.3.4")},
        {"1.2.3.4:80", true, V4("1.2.3.4", 80)},
        {"1.2.3.4:", true, V4("1.2.3.4")},
        {"1.2.3.4:abc", true, V4("1.2.3.4")},
        {"1.2.3.4:12abc", true, V4("1.2.3.4", 12)},
        {"1.2.3.4:70000", true, V4("1.2.3.4", 4464)},
        {"[::1]:8888", true, V6("::1", 8888)},
        {"[::1]", true, V6("::1")},
        {"[::1]x", true, V6("::1")},
        {"[::1]x:5", true, V6("::1")},
        {"[::ffff:10.0.0.1]:5", true, V4("10.0.0.1", 5)},
        {"::ffff:10.0.0.1", true, V4("10.0.0.1")},
        {"fe80::1:80", true, V6("fe80::1:80")},
        {"[::1", false, SockAddr()},
        {"[fe80::1%eth0]:1", false, SockAddr()},
        {"fe80::1%eth0", false, SockAddr()},
        {"", false, SockAddr()},
        {"host.example:80", false, SockAddr()},
        {"host.example", false, SockAddr()},
        {"1.2.3", false, SockAddr()},
        {"256.1.1.1", false, SockAddr()},
        {"256.1.1.1:80", false, SockAddr()},
        {"[]:80", false, SockAddr()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from the opposite value catches a Parse that leaves the flag unwritten.
        bool ok = !c.ok;
        const SockAddr parsed = SockAddr::Parse(c.text, &ok);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(parsed, c.expected) << Strfmt_String("%A", &parsed);
        EXPECT_EQ(parsed.family, c.expected.family);
        // Equality ignores the scope, so it needs a check of its own.
        EXPECT_EQ(parsed.scope, 0u);
    }
    bool ok = true;
    EXPECT_EQ(SockAddr::Parse(nullptr, &ok), SockAddr());
    EXPECT_FALSE(ok);
    // Without a flag, bad text still gives the unspecified address.
    EXPECT_EQ(SockAddr::Parse("nonsense"), SockAddr());
    // A text far longer than any address is refused, not copied blindly.
    const std::string long_text = "[" + std::string(300000, '1') + "]:1";
    EXPECT_EQ(SockAddr::Parse(long_text.c_str(), &ok), SockAddr());
    EXPECT_FALSE(ok);
}

TEST(SockAddrTest, DefaultsAndConstructors) {
    const SockAddr any;
    EXPECT_EQ(any.family, AF_INET6);
    EXPECT_EQ(any, SockAddr(true));
    EXPECT_EQ(any.port, 0);
    const SockAddr any4(false);
    EXPECT_EQ(any4.family, AF_INET);
    // The bytes of an IPv4 value carry the mapped prefix, as the check of address[10] shows, yet
    // IsV4Mapped is false: the family counts, not the bytes alone.
    EXPECT_TRUE(any4.IsV4Mapped() == false);
    EXPECT_EQ(Strfmt_String("%A", &any4), "0.0.0.0:0");
    EXPECT_EQ(any4.address[10], 0xFF);

    const SockAddr v4(0x0A000001, 5);
    EXPECT_EQ(v4.family, AF_INET);
    EXPECT_EQ(Strfmt_String("%A", &v4), "10.0.0.1:5");

    // Raw bytes of a mapped address give family IPv4 themselves.
    SockAddr set;
    // A scope set beforehand shows that SetIPv6 clears it, unlike FromCompact, which keeps it.
    set.scope = 9;
    set.SetIPv6(V6("::ffff:10.0.0.1").address, 7);
    EXPECT_EQ(set, SockAddr(0x0A000001, 7));
    EXPECT_EQ(set.scope, 0u);
    // Reusing the object that has just become IPv4 shows that the family is set again from the new
    // bytes.
    set.SetIPv6(V6("2001:db8::1").address, 7);
    EXPECT_EQ(set.family, AF_INET6);

    // The record embeds without gaps.
    EXPECT_EQ(sizeof(SockAddr), 23u);
}

TEST(SockAddrTest, SystemAddressesBothWays) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(4000);
    in.sin_addr.s_addr = htonl(0xC0A80105);
    SockAddr a(reinterpret_cast<const sockaddr*>(&in));
    EXPECT_EQ(a, SockAddr(0xC0A80105, 4000));

    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(443);
    inet_pton(AF_INET6, "::ffff:1.2.3.4", &in6.sin6_addr);
    in6.sin6_scope_id = 3;
    SockAddr mapped;
    mapped.FromSockaddr(&in6);
    // A dual-stack socket's IPv4 peer stays family IPv6 until asked.
    EXPECT_EQ(mapped.family, AF_INET6);
    EXPECT_TRUE(mapped.IsV4Mapped());
    EXPECT_EQ(mapped.scope, 3u);
    EXPECT_EQ(mapped.ToIPv4(), SockAddr(0x01020304, 443));
    // The scope 3 read from the system structure is lost in the conversion, while port 443 is
    // kept.
    EXPECT_EQ(mapped.ToIPv4().scope, 0u);

    for (const SockAddr& value : {SockAddr(0xC0A80105, 4000), V6("fe80::9", 22)}) {
        SockAddr scoped = value;
        // sockaddr_in has no scope field, so a scope on an IPv4 value could not survive the round
        // trip; only the IPv6 value gets one.
        scoped.scope = value.family == AF_INET6 ? 5 : 0;
        sockaddr_storage storage;
        const socklen_t length = scoped.ToSockaddr(&storage);
        // The length is that of the structure for the family, not the size of sockaddr_storage.
        EXPECT_EQ(length, value.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        SockAddr back;
        back.FromSockaddr(&storage);
        EXPECT_EQ(back, scoped);
        EXPECT_EQ(back.scope, scoped.scope);
    }
}

TEST(SockAddrTest, CompactFormsTable) {
    // The family decides how many bytes are written: 4 for IPv4 and 16 for IPv6, plus 2 for a port
    // with its high byte first. A mapped address of family IPv6 therefore takes 16 bytes although
    // its last four would be enough to rebuild it.
    const struct {
        SockAddr value;
        bool with_port;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {SockAddr(0x0A000001, 5), true, {0x0A, 0, 0, 1, 0, 5}},
        {SockAddr(0x0A000001, 5), false, {0x0A, 0, 0, 1}},
        {V6("::ffff:10.0.0.1", 5),
         true,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x0A, 0, 0, 1, 0, 5}},
        {V6("::ffff:10.0.0.1", 5),
         false,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x0A, 0, 0, 1}},
        {V6("2001:db8::1", 0x1234),
         true,
         {0x20, 1, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x12, 0x34}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Strfmt_String("%A", &c.value) + (c.with_port ? " with port" : ""));
        uint8_t out[18];
        const uint8_t length = c.value.ToCompact(out, c.with_port);
        EXPECT_EQ(std::vector<uint8_t>(out, out + length), c.bytes);
        // The two bytes already present show that AppendCompact writes behind existing content;
        // its return value counts the added bytes alone.
        ByteVector appended(2, 0xAA);
        EXPECT_EQ(c.value.AppendCompact(appended, c.with_port), c.bytes.size());
        EXPECT_EQ(std::vector<uint8_t>(appended.begin() + 2, appended.end()), c.bytes);

        // Read back: the family follows the length, a mapped address included.
        bool ok = false;
        const SockAddr back =
            SockAddr::FromCompactBytes(c.bytes.data(), c.bytes.data() + c.bytes.size(), &ok);
        EXPECT_TRUE(ok);
        // Bytes without a port cannot restore the original value, so the expected one is a second
        // read of the same bytes, and the port check below demands 0.
        EXPECT_EQ(back, c.with_port ? c.value : SockAddr::FromCompactBytes(out, out + length));
        EXPECT_EQ(back.family, c.value.family);
        EXPECT_EQ(back.port, c.with_port ? c.value.port : 0);
    }
}

TEST(SockAddrTest, WrongCompactLengthsAreRefused) {
    const uint8_t bytes[19] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    // Apart from zero and one, these lengths sit right beside the accepted 4, 6, 16 and 18.
    for (size_t length : {0u, 1u, 5u, 7u, 15u, 17u, 19u}) {
        SCOPED_TRACE(length);
        SockAddr value(0x01020304, 99);
        value.scope = 4;
        EXPECT_FALSE(value.FromCompact(bytes, length));
        EXPECT_EQ(value.family, AF_INET);
        EXPECT_EQ(value.port, 0);
        EXPECT_EQ(value.scope, 4u);
        // All sixteen bytes are cleared, including the mapped prefix that an IPv4 value normally
        // holds, although the family stays AF_INET.
        EXPECT_TRUE(
            std::all_of(value.address, value.address + 16, [](uint8_t b) { return b == 0; }));
        bool ok = true;
        // The static form has no earlier value to keep, so a refused length gives the default [::]
        // instead.
        const SockAddr fresh = SockAddr::FromCompactBytes(bytes, bytes + length, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(fresh, SockAddr());
    }
    // A good length keeps the scope the value had.
    SockAddr value;
    value.scope = 4;
    EXPECT_TRUE(value.FromCompact(bytes, 18));
    EXPECT_EQ(value.scope, 4u);
    // Bytes 17 and 18 of the input are 0x11 and 0x12.
    EXPECT_EQ(value.port, 0x1112);
}

TEST(SockAddrTest, ClassificationTable) {
    // The address itself is a public one, so only the family can make this value local.
    SockAddr in_proc = V6("2001:db8::1", 1);
    in_proc.family = SockAddr::kInProcFamily;
    const struct {
        SockAddr value;
        bool loopback;
        bool v4_link_local;
        bool v6_link_local;
        bool local;
    } cases[] = {
        {V4("127.0.0.1"), true, false, false, true},
        {V4("127.0.0.2"), false, false, false, true},
        {V6("::ffff:127.0.0.1"), true, false, false, true},
        {V6("::1"), true, false, false, true},
        {V4("169.254.1.1"), false, true, false, true},
        {V6("::ffff:169.254.1.1"), false, false, false, true},
        {V6("fe80::1"), false, false, true, true},
        {V6("febf::1"), false, false, true, true},
        {V6("fec0::1"), false, false, false, true},
        {V6("fd00::1"), false, false, false, false},
        {V4("8.8.8.8"), false, false, false, false},
        {in_proc, false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Strfmt_String("%a family %d", &c.value, c.value.family));
        EXPECT_EQ(c.value.IsLoopback(), c.loopback);
        EXPECT_EQ(c.value.IsIPv4LinkLocal(), c.v4_link_local);
        EXPECT_EQ(c.value.IsIPv6LinkLocal(), c.v6_link_local);
        EXPECT_EQ(c.value.IsLinkLocal(), c.v4_link_local || c.v6_link_local);
        EXPECT_EQ(c.value.IsLocal(), c.local);
    }
    // GetIPv4 reads the last four bytes whatever the prefix, so callers must know from elsewhere
    // that the value is an IPv4 address.
    EXPECT_EQ(V6("2001:db8::a00:1").GetIPv4(), 0x0A000001u);
}

TEST(SockAddrTest, ToIPv4OfAPlainIPv6AddressIsASoftFailure) {
    SockAddr result;
    {
        // The block ends the expectation before the result is compared, so it covers the
        // conversion alone. The result is the unspecified IPv4 address, with port 80 dropped.
        ExpectSoftAssert failure("sync/util/net/sock_addr.cc");
        result = V6("2001:db8::1", 80).ToIPv4();
    }
    EXPECT_EQ(result, SockAddr(false));
}

TEST(SockAddrTest, EqualityAndOrder) {
    SockAddr a = V6("fe80::1", 80);
    SockAddr b = a;
    // Scope takes no part in equality or in Compare, so two link-local addresses on different
    // interfaces count as the same value.
    b.scope = 7;
    EXPECT_EQ(a, b);
    EXPECT_EQ(SockAddr::Compare(a, b), 0);
    EXPECT_NE(V4("10.0.0.1", 80), V6("::ffff:10.0.0.1", 80));

    SockAddr in_proc = V4("0.0.0.1");
    in_proc.family = SockAddr::kInProcFamily;
    // Sorted: every IPv4 value, then in-process ones, then IPv6; within a
    // family by address bytes, then port.
    const std::vector<SockAddr> sorted = {
        V4("10.0.0.1", 80), V4("10.0.0.1", 81), V4("255.255.255.255"), in_proc,
        V6("::", 1),        V6("::1"),          V6("2001:db8::1")};
    for (size_t i = 0; i < sorted.size(); ++i) {
        for (size_t j = 0; j < sorted.size(); ++j) {
            // Gives 1, 0 or -1 from the positions: i = 2 and j = 5 give 0 - 1 = -1. Comparing
            // every pair both ways also checks that swapped arguments flip the sign.
            const int expected = (i > j) - (i < j);
            EXPECT_EQ(SockAddr::Compare(sorted[i], sorted[j]), expected) << i << " " << j;
        }
    }
    // Built from the reversed list, the set must restore the order by itself; two entries that
    // counted as equivalent would merge and shorten the result.
    std::set<SockAddr> shuffled(sorted.rbegin(), sorted.rend());
    EXPECT_EQ(std::vector<SockAddr>(shuffled.begin(), shuffled.end()), sorted);
    // The address comparison alone ignores family and port.
    EXPECT_EQ(SockAddr::CompareAddress(V4("10.0.0.1", 1), V6("::ffff:10.0.0.1", 2)), 0);
    EXPECT_EQ(SockAddr::CompareAddress(V6("::2"), V6("::1")), 1);
    // Bytes compare as unsigned: the leading 0x80 ranks above 0x00, where a signed comparison
    // would put it below.
    EXPECT_EQ(SockAddr::CompareAddress(V6("::1"), V6("8000::")), -1);
}

}  // namespace
