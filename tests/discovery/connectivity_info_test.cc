/*
 * Checks the connection log that ConnectivityInfo keeps per socket address: where an address was
 * learned, and the last outcome for each transport and direction. Connections and results are fed
 * in through OnIncoming, OnConnected, SetResult and AddDiscoverySource, then read back from
 * records() or from the dictionary that Serialize fills. The tests fix which records may be
 * dropped, since accepted TCP connections would otherwise add one for each source port.
 */
#include "sync/discovery/connectivity_info.h"

#include <gtest/gtest.h>

#include "sync/settings/sync_error.h"
#include "sync/util/benc_entity.h"

namespace {

// A constant time lets the serialized "t" be compared exactly.
int64_t FixedClock() {
    return 1700000000;
}

TEST(ConnectivityInfoTest, AcceptedTcpConnectionsKeepOneRecordPerHost) {
    ConnectivityInfo info(&FixedClock);
    const SockAddr first = SockAddr::Parse("192.168.1.5:50001");
    const SockAddr second = SockAddr::Parse("192.168.1.5:50002");
    DataPipe one(first, TRANSPORT_TCP, true);
    DataPipe two(second, TRANSPORT_TCP, true);
    info.OnIncoming(one);
    info.OnIncoming(two);
    ASSERT_EQ(info.records().size(), 1u);
    // The newer connection's record replaces the older one, because both come from one host and
    // differ only in port.
    EXPECT_EQ(info.records().begin()->first, second);

    // A record the host also earned otherwise keeps what it has besides.
    const SockAddr lan = SockAddr::Parse("192.168.1.5:3838");
    info.AddDiscoverySource(lan, ConnectivityInfo::kLan);
    info.OnConnected(lan, TRANSPORT_TCP);
    DataPipe three(lan, TRANSPORT_TCP, true);
    // This adds an incoming attempt to a record that already has a discovery source and an
    // outgoing attempt. The next accepted connection takes away only that incoming attempt; the
    // record stays for the rest.
    info.OnIncoming(three);
    DataPipe four(SockAddr::Parse("192.168.1.5:50003"), TRANSPORT_TCP, true);
    info.OnIncoming(four);
    ASSERT_EQ(info.records().count(lan), 1u);
    const ConnectivityInfo::Record& kept = info.records().at(lan);
    EXPECT_EQ(kept.attempts.count({TRANSPORT_TCP, ConnectivityInfo::kOut}), 1u);
    EXPECT_EQ(kept.attempts.count({TRANSPORT_TCP, ConnectivityInfo::kIn}), 0u);
    EXPECT_EQ(info.records().count(second), 0u);

    // Streams over UDP do not change source ports: nothing is pruned.
    DataPipe utp(SockAddr::Parse("192.168.1.5:6000"), TRANSPORT_UTP2, true);
    info.OnIncoming(utp);
    // The three are port 3838, kept for its source and outgoing attempt, port 50003, the latest
    // accepted TCP connection, and the uTP2 one on port 6000.
    EXPECT_EQ(info.records().size(), 3u);
}

TEST(ConnectivityInfoTest, ClearFailureDropsOnlyAFailedOutgoingAttempt) {
    ConnectivityInfo info(&FixedClock);
    const SockAddr ok = SockAddr::Parse("10.0.0.1:3000");
    const SockAddr failed = SockAddr::Parse("10.0.0.2:3000");
    info.OnConnected(ok, TRANSPORT_UTP3);
    info.SetResult(failed, TRANSPORT_UTP3, SE_CONNECTION_THROTTLING, "Throttled");
    info.ClearFailure(ok, TRANSPORT_UTP3);
    info.ClearFailure(failed, TRANSPORT_UTP3);
    // Clearing an address that has no record must not create one: the count below stays at 2. The
    // failed address keeps its record, only without attempts.
    info.ClearFailure(SockAddr::Parse("10.0.0.3:3000"), TRANSPORT_TCP);
    EXPECT_EQ(info.records().at(ok).attempts.size(), 1u);
    EXPECT_TRUE(info.records().at(failed).attempts.empty());
    EXPECT_EQ(info.records().size(), 2u);
}

TEST(ConnectivityInfoTest, SerializedRecordsNameTheirSourcesTransportsAndOutcomes) {
    ConnectivityInfo info(&FixedClock);
    const SockAddr peer = SockAddr::Parse("10.0.0.1:3000");
    const SockAddr known = SockAddr::Parse("10.0.0.9:3000");
    info.SetResult(peer, TRANSPORT_TCP, SE_NET_TCP_ERROR, "TcpSocket error: refused");
    info.OnConnected(peer, TRANSPORT_UTP2);
    info.AddDiscoverySource(known, ConnectivityInfo::kKnownHost | ConnectivityInfo::kTracker);
    // The last argument is false for an outgoing pipe, so its live data belongs under "out" of
    // uTP2, beside the recorded attempt.
    DataPipe active(peer, TRANSPORT_UTP2, false);
    active.SetStats(1000, 2000, 0);

    BencodedDict out;
    ConnectivityInfo::ActiveTransfers transfers;
    // Only downloads are marked as running, so down_speed is written, from the second SetStats
    // value, and up_speed is left out.
    transfers.downloads = true;
    info.Serialize(out, &active, transfers);
    const BencodedDict* record = out.GetDict("10.0.0.1:3000");
    ASSERT_NE(record, nullptr);
    ASSERT_NE(record->GetList("discovery"), nullptr);
    // The list is written even when no source is known, so a reader finds it empty rather than
    // absent.
    EXPECT_EQ(record->GetList("discovery")->GetCount(), 0u);
    const BencodedDict* tcp = record->GetDict("TCP");
    ASSERT_NE(tcp, nullptr);
    ASSERT_NE(tcp->GetDict("out"), nullptr);
    EXPECT_EQ(tcp->GetDict("out")->GetText("error"), "SE_NET_TCP_ERROR");
    EXPECT_EQ(tcp->GetDict("out")->GetText("msg"), "TcpSocket error: refused");
    EXPECT_EQ(tcp->GetDict("out")->GetInt("t"), 1700000000);
    // The same address has a failed TCP attempt, but the active pipe is uTP2, so TCP is not marked
    // active.
    EXPECT_EQ(tcp->GetDict("out")->Find("active"), nullptr);
    const BencodedDict* utp2 =
        record->GetDict("uTP2") ? record->GetDict("uTP2")->GetDict("out") : nullptr;
    ASSERT_NE(utp2, nullptr);
    EXPECT_EQ(utp2->GetText("error"), "SE_NO_ERROR");
    // A success has no message, and the key is then left out instead of being written empty.
    EXPECT_EQ(utp2->Find("msg"), nullptr);
    EXPECT_TRUE(utp2->GetBool("active"));
    EXPECT_EQ(utp2->GetInt("down_speed"), 2000);
    EXPECT_EQ(utp2->Find("up_speed"), nullptr);

    const BencodedDict* other = out.GetDict("10.0.0.9:3000");
    ASSERT_NE(other, nullptr);
    const BencodedList* sources = other->GetList("discovery");
    ASSERT_EQ(sources->GetCount(), 2u);
    // The sources were combined into one bit mask, so their order comes from the serializer and
    // not from the call that added them.
    EXPECT_EQ(sources->GetTextAt(0), "tracker");
    EXPECT_EQ(sources->GetTextAt(1), "known_host");
    // A bit without a name still gives a printable text.
    EXPECT_STREQ(ConnectivityInfo::DiscoverySourceName(16), "unknown");
}

}  // namespace
