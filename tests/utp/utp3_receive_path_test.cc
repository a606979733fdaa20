// The engine's receive side: the read threads' write iterators, the exchange
// and the delivery of a batch to sockets or back to the host.
#include "sync/utp/utp3_receive_path.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "sync/util/arena/arena_span.h"
#include "sync/utp/utp3_packet.h"
#include "sync/utp/utp3_socket.h"
#include "tests/utp/utp3_fake_host.h"

namespace {

using Utp3::RecvMsgsFromSocketThreads;

// The factor of 7 and the 1500 bytes are fixed here because the sizes expected in the tests follow
// from them.
Utp3::ContextConfig Config(uint64_t threads, uint64_t per_call) {
    Utp3::ContextConfig config;
    config.socket_threads = threads;
    config.max_recvmmsg_pkts_per_call = per_call;
    config.mmsg_buffer_factor = 7;
    config.max_packet_size_with_headers = 1500;
    return config;
}

TEST(Utp3ReceivePath, HalvesAreSizedFromTheBufferFactorAndTheCallSize) {
    // The size is not simply factor times call size: 1000 gives 7 * 1000, but 100 gives 70. A half
    // may therefore hold fewer entries than one call is allowed to ask for.
    for (const auto& [per_call, entries] : {std::pair<uint64_t, size_t>{1000, 7000}, {100, 70}}) {
        RecvMsgsFromSocketThreads exchange(Config(1, per_call));
        RecvMsgsFromSocketThreads::WriteIterator writer(0, exchange);
        EXPECT_EQ(writer.half(0).entries.size(), entries);
        EXPECT_EQ(writer.half(1).entries.size(), entries);
    }
}

TEST(Utp3ReceivePath, ElevenSocketThreadsAreRefused) {
    try {
        RecvMsgsFromSocketThreads exchange(Config(11, 1000));
        FAIL() << "made";
    } catch (const std::runtime_error& error) {
        // what() returns a C string, so the text is compared with STREQ; plain equality would
        // compare pointers.
        EXPECT_STREQ(error.what(), "RecvMsgsFromSocketThreads buffer overflow");
    }
    // Ten is the largest count accepted, so the two checks together pin the limit from both sides.
    EXPECT_NO_THROW(RecvMsgsFromSocketThreads exchange(Config(10, 1000)));
}

TEST(Utp3ReceivePath, RequestsGrowWhileFullAndFollowTheShareOtherwise) {
    RecvMsgsFromSocketThreads exchange(Config(1, 1000));
    RecvMsgsFromSocketThreads::WriteIterator writer(0, exchange);
    RecvMsgsFromSocketThreads::Range range = writer.GetWriteRange();
    // The range is half open: last points one past the final entry to fill. The first request is
    // 10 entries, long before the limit of 1000 per call.
    EXPECT_EQ(range.last - range.first, 10);
    EXPECT_EQ(writer.requested(), 10u);
    for (auto* entry = range.first; entry != range.last; ++entry) {
        EXPECT_EQ(entry->span.size(), 1500u);
    }
    // A completely filled request doubles the next one, from 10 up to 640; the next doubling would
    // be 1280 and is cut to the 1000 allowed per call, where it stays.
    const uint64_t expected[] = {20, 40, 80, 160, 320, 640, 1000, 1000};
    for (uint64_t want : expected) {
        EXPECT_TRUE(writer.Commit(writer.requested()));
        exchange.slot(0).store(nullptr);  // the receive thread took the half
        writer.GetWriteRange();
        EXPECT_EQ(writer.requested(), want);
    }
    EXPECT_DOUBLE_EQ(writer.fill(), 1.0);
    // Mostly empty reads bring the request back down, never below one entry.
    for (int i = 0; i < 200; ++i) {
        writer.Commit(1);
        exchange.slot(0).store(nullptr);
        writer.GetWriteRange();
    }
    EXPECT_GE(writer.fill(), 0.01);
    EXPECT_EQ(writer.requested(), 10u);
    EXPECT_FALSE(writer.Commit(0));
}

// Follows one writer through both halves. Commit publishes the current half if the thread's slot
// is empty and then switches to the other; if the slot is taken, entries pile up in the current
// half. Its return value says whether something was read, not whether a half was published: the
// commits below return true while the slot is taken, and the last returns false although it
// publishes.
TEST(Utp3ReceivePath, APublishedHalfIsLeftAloneUntilTheReceiveThreadHandsItBack) {
    RecvMsgsFromSocketThreads exchange(Config(2, 100));
    RecvMsgsFromSocketThreads::WriteIterator writer(1, exchange);
    RecvMsgsFromSocketThreads::Range range = writer.GetWriteRange();
    // Shortens the span the way a read of 20 bytes would, before the entry is committed.
    range.first->span.Truncate(20);
    EXPECT_TRUE(writer.Commit(1));
    // Writer 1 uses slot 1 and leaves slot 0 alone, so the threads do not share a slot. Publishing
    // also wakes the receive thread's waiter.
    ASSERT_EQ(exchange.slot(1).load(), &writer.half(0));
    EXPECT_EQ(exchange.slot(0).load(), nullptr);
    EXPECT_EQ(writer.current(), 1);
    EXPECT_EQ(exchange.waiter().state(), Utp3::IdleWaiter::kWoken);

    // The slot is still taken: the next reads append to the current half.
    range = writer.GetWriteRange();
    EXPECT_EQ(range.first, &writer.half(1).entries[0]);
    EXPECT_TRUE(writer.Commit(1));
    range = writer.GetWriteRange();
    EXPECT_EQ(range.first, &writer.half(1).entries[1]);
    EXPECT_TRUE(writer.Commit(1));
    EXPECT_EQ(writer.half(1).filled, 2u);
    EXPECT_EQ(exchange.slot(1).load(), &writer.half(0));
    // The read thread must not wait on its socket while it holds them.
    EXPECT_TRUE(writer.Holding());

    // Handed back while nothing more arrives: what waited goes out anyway.
    exchange.slot(1).store(nullptr);
    EXPECT_FALSE(writer.Commit(0));
    EXPECT_EQ(exchange.slot(1).load(), &writer.half(1));
    EXPECT_EQ(writer.current(), 0);
    // The writer is back on the half it published first, which starts again from 0 because its old
    // entries have been consumed.
    EXPECT_EQ(writer.half(0).filled, 0u);
    EXPECT_FALSE(writer.Holding());
}

TEST(Utp3ReceivePath, AHalfStopsGrowingWhileTheReceiveThreadLags) {
    RecvMsgsFromSocketThreads exchange(Config(1, 10));
    RecvMsgsFromSocketThreads::WriteIterator writer(0, exchange);
    // Stands for a half the receive thread never returns, so nothing the writer commits can be
    // published.
    Utp3::BatchHalf elsewhere;
    exchange.slot(0).store(&elsewhere);  // taken for good
    uint64_t total = 0;
    // Once the half can take no more, the range may be empty, and the remaining rounds then commit
    // 0.
    for (int i = 0; i < 1000; ++i) {
        const RecvMsgsFromSocketThreads::Range range = writer.GetWriteRange();
        const auto got = static_cast<uint64_t>(range.last - range.first);
        total += got;
        writer.Commit(got);
    }
    // The half does take more than one call's 10 entries, yet stops at 40 or fewer. Since filled
    // equals the total handed out, waiting entries are neither overwritten nor dropped.
    EXPECT_GT(total, 10u);
    EXPECT_LE(writer.half(0).entries.size(), 40u);
    EXPECT_EQ(writer.half(0).filled, total);
    // elsewhere is destroyed before exchange, so the slot is emptied first and never points to a
    // dead half.
    exchange.slot(0).store(nullptr);
}

TEST(Utp3ReceivePath, ReadPausesGrowThenGoBackToWaiting) {
    // Pins the exact microseconds for the arguments 0 to 10. The steps widen as well, from 25
    // between the first two values to 377 between the last two.
    const int64_t expected[] = {563, 588, 623, 670, 736, 827, 950, 1117, 1339, 1632, 2009};
    for (uint64_t n = 0; n < std::size(expected); ++n) {
        EXPECT_EQ(Utp3::ReadPauseMicros(n), expected[n]) << n;
    }
}

// Entries of a batch, each a copy of the given bytes from `from`.
class Batch {
public:
    void Add(std::vector<uint8_t> bytes, const Utp3::SockAddr& from) {
        entries_.emplace_back();
        // The reference holds until the next emplace_back, which may move the entries.
        Utp3::RecvEntry& entry = entries_.back();
        std::memcpy(&entry.source, from.get(), from.length());
        entry.span = ArenaSpan::CopyOf(bytes.data(), bytes.size());
    }
    // Leaves source as it was constructed, which the dispatcher treats as a sender it cannot match
    // to a connection.
    void AddWithoutAddress(std::vector<uint8_t> bytes) {
        entries_.emplace_back();
        entries_.back().span = ArenaSpan::CopyOf(bytes.data(), bytes.size());
    }
    // The pointer goes stale with the next Add, so a batch is filled completely before it is
    // processed.
    Utp3::RecvEntry* data() { return entries_.data(); }
    uint64_t size() const { return entries_.size(); }
    Utp3::RecvEntry& operator[](size_t i) { return entries_[i]; }

private:
    std::vector<Utp3::RecvEntry> entries_;
};

// total is the length of the whole datagram and is not checked against len_a and len_b, so a test
// can build one whose header promises more than follows. It must be at least the 16 bytes of the
// header, as Write gets no size. Bytes after the header are zero.
std::vector<uint8_t> Header(uint8_t type, uint16_t conn_id, uint16_t len_a, uint16_t len_b,
                            size_t total) {
    Utp3::PacketHeader header;
    header.type = type;
    header.conn_id = conn_id;
    header.len_a = len_a;
    header.len_b = len_b;
    std::vector<uint8_t> bytes(total);
    header.Write(bytes.data());
    return bytes;
}

// Reading the statistics also resets them, so a second call right after the first shows zeros.
// Take the text once per check.
std::string StatsOf(RecvMsgsFromSocketThreads& exchange) {
    std::ostringstream out;
    exchange.Stats(out);
    return out.str();
}

// Member order matters: dispatcher_ is built from the addresses of host_ and exchange_, so both
// come before it, and sockets_ comes after context_ so that the sockets are destroyed first.
class DispatchTest : public ::testing::Test {
protected:
    DispatchTest() : exchange_(Config(1, 100)), dispatcher_(&host_, &exchange_) {}

    // The fixture keeps a reference of its own, so a socket lives on even if the test drops the
    // returned one. The dispatcher does not know it until Rebuild is called.
    std::shared_ptr<Utp3::Socket> Connected(const Utp3::SockAddr& peer, uint16_t conn_id) {
        auto socket = std::make_shared<Utp3::Socket>(Utp3::ContextConfig(), peer, conn_id,
                                                     &context_, Utp3::SocketConfig());
        sockets_.push_back(socket);
        return socket;
    }
    // A listener has no peer: it gets an empty address and the id 0.
    std::shared_ptr<Utp3::Socket> Listener() {
        auto socket = Connected(Utp3::SockAddr(), 0);
        socket->Listen();
        return socket;
    }
    // Call this after the sockets are made and before Process. The raw pointers handed over stay
    // valid because sockets_ owns what they point to.
    void Rebuild() {
        std::vector<Utp3::Socket*> plain;
        for (const auto& socket : sockets_) plain.push_back(socket.get());
        dispatcher_.Rebuild(plain);
    }
    // Counts bytes, not datagrams: a bare header adds 16. The sent count is fetched only because
    // GetCounters fills both.
    static uint64_t Received(Utp3::Socket& socket) {
        uint64_t received = 0;
        uint64_t sent = 0;
        socket.GetCounters(&received, &sent);
        return received;
    }

    Utp3::NullEngineContext context_;
    utp3_test::FakeHost host_;
    RecvMsgsFromSocketThreads exchange_;
    Utp3::ReceiveDispatcher dispatcher_;
    std::vector<std::shared_ptr<Utp3::Socket>> sockets_;
    const Utp3::SockAddr peer_ = Utp3::SockAddr::FromIPv4(0xC0A80002, 4000);
};

TEST_F(DispatchTest, ForeignAndMalformedDatagramsGoBackToTheHost) {
    // One entry per reason to refuse. 15 bytes are one short of a header; 190 and 201 come with a
    // full header and no lengths, so the type alone decides. The last three are each one byte
    // shorter than the header announces, such as 4 + 4 = 8 bytes promised and 7 present.
    Batch batch;
    batch.Add(std::vector<uint8_t>(15, 192), peer_);
    batch.Add(Header(190, 1, 0, 0, 16), peer_);
    batch.Add(Header(201, 1, 0, 0, 16), peer_);
    batch.Add(Header(194, 1, 4, 4, 16 + 7), peer_);
    batch.Add(Header(191, 1, 10, 0, 16 + 9), peer_);
    batch.Add(Header(195, 1, 0, 8, 16 + 7), peer_);
    dispatcher_.Process(batch.data(), batch.size(), 1000);
    EXPECT_EQ(host_.foreign.size(), 6u);
    EXPECT_EQ(host_.foreign[0].size(), 15u);
    // The end of the batch is signalled once, not once per datagram.
    EXPECT_EQ(host_.batch_ends.load(), 1);
    EXPECT_EQ(StatsOf(exchange_), " u3pkts=0 misfit=0 unknown=6");
    // The dispatcher moves the buffers out of the entries, so none is left behind, even for
    // datagrams that no socket wanted.
    for (uint64_t i = 0; i < batch.size(); ++i) EXPECT_TRUE(batch[i].span.empty()) << i;
}

TEST_F(DispatchTest, AnEngineDatagramWithNoSocketCountsAsOursAndUnknown) {
    Batch batch;
    batch.Add(Header(192, 7, 0, 0, 16), peer_);  // exactly a header: ours
    dispatcher_.Process(batch.data(), batch.size(), 1000);
    // No Rebuild was done, so there is no socket to find. The datagram still goes to the host and
    // is counted twice, as an engine packet and as unknown.
    EXPECT_EQ(host_.foreign.size(), 1u);
    EXPECT_EQ(StatsOf(exchange_), " u3pkts=1 misfit=0 unknown=1");
    EXPECT_EQ(StatsOf(exchange_), " u3pkts=0 misfit=0 unknown=0");
}

TEST_F(DispatchTest, ConnectionsOfOnePeerAddressGetTheirOwnDatagrams) {
    // Two sockets share the address and differ in id, while the third shares an id and differs in
    // address, so a match on just one of the two would deliver wrongly. The mixed order gives
    // second 2 * 16 = 32 bytes.
    auto first = Connected(peer_, 0x1111);
    auto second = Connected(peer_, 0x2222);
    auto other = Connected(Utp3::SockAddr::FromIPv4(0xC0A80001, 4000), 0x2222);
    Rebuild();
    Batch batch;
    batch.Add(Header(194, 0x2222, 0, 0, 16), peer_);
    batch.Add(Header(194, 0x1111, 0, 0, 16), peer_);
    batch.Add(Header(194, 0x2222, 0, 0, 16), peer_);
    dispatcher_.Process(batch.data(), batch.size(), 1000);
    EXPECT_EQ(Received(*first), 16u);
    EXPECT_EQ(Received(*second), 32u);
    EXPECT_EQ(Received(*other), 0u);
    EXPECT_TRUE(host_.foreign.empty());
    EXPECT_EQ(StatsOf(exchange_), " u3pkts=3 misfit=0 unknown=0");
}

TEST_F(DispatchTest, StatisticsCountRefusedAndForeignDatagrams) {
    auto connected = Connected(peer_, 0x1234);
    auto listener = Listener();
    Rebuild();
    Batch batch;
    batch.Add(Header(194, 0x1234, 0, 0, 16), peer_);
    // Not for the connection: the listener takes the stray and refuses it.
    batch.Add(Header(194, 0x9999, 0, 0, 16), Utp3::SockAddr::FromIPv4(0x0A000009, 9));
    batch.Add({1, 2, 3, 4}, peer_);
    dispatcher_.Process(batch.data(), batch.size(), 1000);
    // Both well-formed headers count as engine packets, also the one the listener refuses, which
    // is the misfit. The four bytes are too short for a header and count as unknown.
    EXPECT_EQ(StatsOf(exchange_), " u3pkts=2 misfit=1 unknown=1");
    EXPECT_EQ(StatsOf(exchange_), " u3pkts=0 misfit=0 unknown=0");
    EXPECT_EQ(Received(*connected), 16u);
}

TEST_F(DispatchTest, ADatagramWithoutAddressOnlyReachesTheListener) {
    auto connected = Connected(peer_, 5);
    auto listener = Listener();
    Rebuild();
    Batch batch;
    // The id matches the connection, yet without an address that is not enough and the listener
    // gets the datagram. This type is queued for service, unlike the 194 that the listener refuses
    // in the statistics test.
    batch.AddWithoutAddress(Header(195, 5, 0, 0, 16));
    dispatcher_.Process(batch.data(), batch.size(), 1000);
    EXPECT_EQ(Received(*connected), 0u);
    EXPECT_EQ(Received(*listener), 16u);
    EXPECT_EQ(listener->service_queue_size(), 1u);
}

TEST(Utp3ReceivePath, AddressOrderIsTotalAndMatchesEquality) {
    const Utp3::SockAddr a = Utp3::SockAddr::FromIPv4(0x0A000001, 80);
    const Utp3::SockAddr b = Utp3::SockAddr::FromIPv4(0x0A000002, 80);
    // Has a lower address but a higher port than b, so it sorts after b only if the port is
    // compared first. The IPv6 address below has the lowest port and still comes last.
    const Utp3::SockAddr c = Utp3::SockAddr::FromIPv4(0x09000001, 81);
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(1);
    const Utp3::SockAddr d(reinterpret_cast<const sockaddr*>(&six), sizeof six);
    EXPECT_LT(Utp3::CompareAddresses(a, b), 0);
    EXPECT_LT(Utp3::CompareAddresses(b, c), 0);  // port before address
    EXPECT_LT(Utp3::CompareAddresses(c, d), 0);  // family first
    EXPECT_EQ(Utp3::CompareAddresses(a, Utp3::SockAddr::FromIPv4(0x0A000001, 80)), 0);
    // d was built before this change, so d and e differ in the flow field alone. The order must
    // tell them apart just as operator== does, or a lookup by order could find the wrong peer.
    six.sin6_flowinfo = 5;
    const Utp3::SockAddr e(reinterpret_cast<const sockaddr*>(&six), sizeof six);
    EXPECT_NE(Utp3::CompareAddresses(d, e), 0);
    EXPECT_EQ(Utp3::CompareAddresses(d, e) == 0, d == e);
}

}  // namespace
