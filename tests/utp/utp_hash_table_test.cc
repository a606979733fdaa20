/*
 * Checks the peer address as a hash key and then the table keyed by it. Addresses go in through
 * socket structures and are compared, printed and turned back, which shows that an IPv4-mapped
 * IPv6 peer equals its plain IPv4 form. The table tests build on that, pairing an address with an
 * id to cover hashing, growth, lookup, removal and iteration. Each test makes its own table, so
 * none depends on another having run.
 */
#include "sync/utp/utp_hash_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <set>

#include "sync/utp/utp_peer_address.h"

namespace {

struct Key {
    UtpPeerAddress address;
    uint32_t id = 0;
};

struct Data {
    // Add is handed the key and the tests set only the value, yet the iteration test reads the id
    // back from here, so the table itself must fill this field in.
    Key key;
    int value = 0;
};

using Table = utpHashTable<Key, Data>;

UtpPeerAddress V4(const char* text, uint16_t port) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    inet_pton(AF_INET, text, &v4.sin_addr);
    UtpPeerAddress address;
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_TRUE(address.FromSockaddr(reinterpret_cast<const sockaddr*>(&v4), sizeof v4));
    return address;
}

UtpPeerAddress V6(const char* text, uint16_t port) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &v6.sin6_addr);
    UtpPeerAddress address;
    EXPECT_TRUE(address.FromSockaddr(reinterpret_cast<const sockaddr*>(&v6), sizeof v6));
    return address;
}

TEST(UtpPeerAddress, MappedIPv4IsTheSameKeyAsIPv4) {
    EXPECT_EQ(V4("10.0.0.1", 5000), V6("::ffff:10.0.0.1", 5000));
    EXPECT_NE(V4("10.0.0.1", 5000), V4("10.0.0.1", 5001));
    EXPECT_EQ(V4("10.0.0.1", 5000).ToString(), "10.0.0.1:5000");
    EXPECT_EQ(V6("2001:db8::1", 80).ToString(), "[2001:db8::1]:80");

    sockaddr_storage out{};
    EXPECT_EQ(V6("::ffff:10.0.0.1", 5000).ToSockaddr(&out), sizeof(sockaddr_in));
    EXPECT_EQ(out.ss_family, AF_INET);
    EXPECT_EQ(V6("2001:db8::1", 80).ToSockaddr(&out), sizeof(sockaddr_in6));
    EXPECT_EQ(out.ss_family, AF_INET6);
}

TEST(UtpPeerAddress, RefusesWhatIsNoAddress) {
    UtpPeerAddress address;
    EXPECT_FALSE(address.FromSockaddr(nullptr, 16));
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    // Eight bytes is shorter than a sockaddr_in, so the length must be refused although the family
    // is valid.
    EXPECT_FALSE(address.FromSockaddr(reinterpret_cast<const sockaddr*>(&v4), 8));
    sockaddr unix_like{};
    unix_like.sa_family = AF_UNIX;
    EXPECT_FALSE(address.FromSockaddr(&unix_like, sizeof unix_like));
}

TEST(UtpHashTable, HashFoldsAddressWordsPortAndId) {
    Key key{V4("10.0.0.1", 5000), 7};
    // The words of ::ffff:10.0.0.1 read little-endian: 0, 0, 0xFFFF0000,
    // 0x0100000A.
    uint32_t hash = 0;
    // The zero words leave the hash at 0; 0xFFFF0000 rotated left by 13 gives 0xE0001FFF, and the
    // last word takes it to 0x03FEBC20. Port and id are then mixed in without a rotation, giving
    // 0x03FEAFAF.
    for (uint32_t word : {0u, 0u, 0xFFFF0000u, 0x0100000Au}) {
        hash ^= word;
        hash = (hash << 13) | (hash >> 19);
    }
    EXPECT_EQ(Table::compute_hash(key), hash ^ 5000u ^ 7u);
}

TEST(UtpHashTable, AddLookupRemoveAndReuse) {
    Table table;
    const UtpPeerAddress peer = V4("10.0.0.1", 5000);
    // Sixteen entries are one more than the first 15 slots hold, so the last Add forces the growth
    // and the lookups below prove that earlier entries survive it.
    for (uint32_t id = 0; id < 16; ++id) table.Add(Key{peer, id})->value = static_cast<int>(id);
    EXPECT_EQ(table.count(), 16u);
    // 15 entries first, then doubled.
    EXPECT_EQ(table.capacity(), 30u);
    for (uint32_t id = 0; id < 16; ++id) {
        Data* data = table.Lookup(Key{peer, id});
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->value, static_cast<int>(id));
    }
    EXPECT_EQ(table.Lookup(Key{peer, 16}), nullptr);
    EXPECT_EQ(table.Lookup(Key{V4("10.0.0.2", 5000), 3}), nullptr);
    EXPECT_TRUE(table.Remove(Key{peer, 3}));
    EXPECT_FALSE(table.Remove(Key{peer, 3}));
    EXPECT_EQ(table.Lookup(Key{peer, 3}), nullptr);
    table.Add(Key{peer, 100});
    EXPECT_EQ(table.count(), 16u);
    EXPECT_EQ(table.capacity(), 30u);
}

TEST(UtpHashTable, RemovingTheVisitedEntryNeitherSkipsNorRepeats) {
    Table table;
    const UtpPeerAddress peer = V4("10.0.0.1", 5000);
    // Ids 79 apart share a bucket, so chains form too.
    for (uint32_t id = 0; id < 16; ++id) table.Add(Key{peer, id * 79 + (id % 3)});
    std::set<uint32_t> seen;
    Table::Iterator it(table);
    int visited = 0;
    while (Data* data = it.Next()) {
        ++visited;
        EXPECT_TRUE(seen.insert(data->key.id).second);
        // Removes the entry Next has just returned, while the iterator is still in use. It was
        // already counted, so the walk still visits 16 though 15 remain.
        if (visited == 8) table.Remove(data->key);
    }
    EXPECT_EQ(visited, 16);
    EXPECT_EQ(table.count(), 15u);
}

}  // namespace
