// The usage counters as the state file keeps them, and the bounds on what a
// page can make the statistics hold.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/desktop/stat.h"
#include "sync/keys/peer_id.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"

namespace {

// Runs a Stat through its saved form and its event calls, and checks what it keeps, counts and
// reports. Parsed reads a bencoded literal and Saved collects what a Stat writes; RoundTrip joins
// the two, so a test sees what a load followed by a save leaves of a given state. Events are
// judged by the change in GetEventsSent. Tests that need a clock, a folder check or client details
// attach Sources before the calls that use them and detach at the end.
BencodedDict Parsed(const std::string& bencoded) {
    return BencodedDict(ByteVector(bencoded.begin(), bencoded.end()));
}

// The state as `stat` writes it.
BencodedDict Saved(Stat& stat) {
    SyncSerializer out;
    // Stat::Save appends only keys and values, so the enclosing dictionary's "d" and "e" must be
    // added here or the bytes would not parse as a dictionary.
    out.AppendRaw("d", 1);
    stat.Save(out);
    out.AppendRaw("e", 1);
    ByteVector bytes;
    out.CopyTo(&bytes);
    return BencodedDict(bytes);
}

// The state as written after loading `state`.
BencodedDict RoundTrip(Stat& stat, const std::string& state) {
    stat.Load(Parsed(state));
    return Saved(stat);
}

// Only byte 1 carries the number, so 0 to 255 give distinct peers and larger numbers wrap round.
// The folder check in the referred peers test looks at this same byte.
PeerID PeerNumbered(int n) {
    PeerID peer;
    peer.bytes[0] = 0x20;
    peer.bytes[1] = static_cast<uint8_t>(n);
    return peer;
}

TEST(UsageStatistics, CountersTotalsAndOtherKeysSurviveTheStateFile) {
    Stat stat;
    // The keys inside "stat" are deliberately unsorted here, so loading must not rely on
    // bencoding's sorted order. Each length prefix has to match its key, and the keys are matched
    // letter for letter, `totalDownloadDytes` included.
    const BencodedDict saved = RoundTrip(
        stat,
        "d4:statd6:directi7e1:li3e4:ssfdi2e16:totalUploadBytesi10e18:totalDownloadDytesi20e"
        "12:randomNumberi42e19:firstEngagementTimei1700000000ee2:zzi1ee");
    ASSERT_TRUE(saved.IsDict());
    const BencodedDict* stored = saved.GetDict("stat");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->GetInt64("direct"), 7);
    EXPECT_EQ(stored->GetInt64("l"), 3);
    EXPECT_EQ(stored->GetInt64("ssfd"), 2);
    // The loaded state has no "relay", yet it is written as 0; the default of -1 tells a stored
    // zero from a missing key.
    EXPECT_EQ(stored->GetInt64("relay", -1), 0);
    EXPECT_EQ(stored->GetInt64("totalUploadBytes"), 10);
    EXPECT_EQ(stored->GetInt64("totalDownloadDytes"), 20);
    EXPECT_EQ(stored->GetInt64("randomNumber"), 42);
    EXPECT_EQ(stored->GetInt64("firstEngagementTime"), 1700000000);
    // The peer list is written even when the loaded state had none, so readers find an empty list
    // instead of a missing one.
    ASSERT_NE(stored->GetDict("refs"), nullptr);
    EXPECT_NE(stored->GetDict("refs")->GetList("peers"), nullptr);
    // A key of a fuller build is written back as it was.
    EXPECT_EQ(saved.GetInt64("zz"), 1);
    EXPECT_EQ(stat.GetTotalUploaded(), 10u);
    EXPECT_EQ(stat.GetTotalDownloaded(), 20u);
    EXPECT_EQ(stat.GetDirectBytes(), 7u);
    EXPECT_EQ(stat.GetCounter("l"), 3u);
}

// Without the two totals, they are derived as half of the bytes moved, rounded down: 101 gives 50
// each, and 30 direct plus 10 relayed give 20 each. The oldest form has its figures outside
// "stat": its 9 direct bytes are carried over, but the totals stay 0.
TEST(UsageStatistics, AnOlderStateSplitsWhatWasMovedEvenly) {
    struct Case {
        const char* state;
        // Expected for the uploaded and the downloaded total alike.
        uint64_t each;
        uint64_t direct;
    } const cases[] = {
        {"d4:statd4:datai101eee", 50, 0},
        {"d4:statd6:directi30e5:relayi10eee", 20, 30},
        {"d11:directTotali9e10:relayTotali4ee", 0, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        Stat stat;
        const BencodedDict saved = RoundTrip(stat, c.state);
        EXPECT_EQ(stat.GetTotalUploaded(), c.each);
        EXPECT_EQ(stat.GetTotalDownloaded(), c.each);
        EXPECT_EQ(stat.GetDirectBytes(), c.direct);
        // Holds for the last case too, whose input had no "stat" dictionary at all.
        ASSERT_NE(saved.GetDict("stat"), nullptr);
        EXPECT_EQ(saved.GetDict("stat")->GetInt64("direct"), static_cast<int64_t>(c.direct));
    }
}

// The accepted range is 0 to 99, so 123456 is replaced by a number within it, whereas the 42 in
// the first test is kept. The default of -1 makes a missing key fail the lower bound.
TEST(UsageStatistics, AStoredNumberOutOfTheDrawsRangeIsNotTaken) {
    Stat stat;
    const BencodedDict saved = RoundTrip(stat, "d4:statd12:randomNumberi123456eee");
    ASSERT_NE(saved.GetDict("stat"), nullptr);
    const int64_t number = saved.GetDict("stat")->GetInt64("randomNumber", -1);
    EXPECT_GE(number, 0);
    EXPECT_LT(number, 100);
}

TEST(UsageStatistics, NamesAPageGivesAreNeverCountedAndTheProgramsStayFew) {
    Stat stat;
    for (int i = 0; i < 1000; ++i)
        stat.SendPageEvent("page" + std::to_string(i), "x", nullptr, false);
    EXPECT_EQ(stat.GetEventCount("page1", "x"), 0u);
    // Later checks are relative to this count, so they hold whatever the count starts at.
    const uint64_t before = stat.GetEventCount("syncMD", "connect");
    stat.SendEvent("syncMD", "connect");
    EXPECT_EQ(stat.GetEventCount("syncMD", "connect"), before + 1);
    // Even a caller that made up names could not grow the counts past the
    // bound; a name counted already keeps counting.
    for (size_t i = 0; i < 3 * Stat::kMaxCountedNames; ++i) {
        const std::string name = "made" + std::to_string(i);
        stat.SendEvent(name.c_str(), "up");
    }
    EXPECT_EQ(
        stat.GetEventCount(("made" + std::to_string(3 * Stat::kMaxCountedNames - 1)).c_str(), "up"),
        0u);
    stat.SendEvent("syncMD", "connect");
    EXPECT_EQ(stat.GetEventCount("syncMD", "connect"), before + 2);
    stat.CancelPending();
}

// An id of 0 means the link has none. The last character decides: links ending in 6 or 0 get 0,
// while "abc1" gets an id without having any version parameter.
TEST(UsageStatistics, ALinkIsNamedByItsDigestOnlyWhenItsTextEndsInAVersionDigit) {
    struct Case {
        const char* link;
        uint32_t id;
    } const cases[] = {
        {"", 0},
        {"https://example/#f=x&v=2.6", 0},
        {"https://example/#f=x&v=2.0", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(Stat::ComputeLinkId(c.link), c.id) << c.link;
    // "abc1": a digit the table allows; its id is its digest's first bytes.
    const uint32_t id = Stat::ComputeLinkId("abc1");
    // The digest's first four bytes are read with the most significant first, so 9e e0 36 28
    // becomes 0x9ee03628.
    EXPECT_NE(id, 0u);
    EXPECT_EQ(id, Stat::ComputeLinkId("abc1"));
    EXPECT_NE(id, Stat::ComputeLinkId("abd1"));
    // SHA-1("abc1") begins with these bytes (openssl dgst -sha1).
    EXPECT_EQ(id, 0x9ee03628u);
}

// Digits after the second become zeros, with no rounding up: 12345 gives 12000 and 99999 gives
// 99000. Sizes from 1 to 99 are raised to 100, and only 0 stays 0.
TEST(UsageStatistics, ALinksSizeKeepsItsTwoLeadingDigits) {
    const std::pair<uint64_t, uint64_t> cases[] = {
        {0, 0},     {1, 100},   {5, 100},     {100, 100},     {101, 100},
        {150, 150}, {999, 990}, {1234, 1200}, {12345, 12000}, {99999, 99000},
    };
    for (const auto& [size, sent] : cases) EXPECT_EQ(Stat::RoundLinkSize(size), sent) << size;
}

TEST(UsageStatistics, ShareLinkEventsCountTheirLinksAndSendOnlyANamedOne) {
    Stat stat;
    const uint64_t before = stat.GetEventsSent();
    Stat::ShareLink regular;
    // This text ends in 6, so ComputeLinkId gives it 0; that is what keeps the regular event from
    // being sent below.
    regular.link = "https://example/#f=x&v=2.6";
    stat.SendShareLinkEvent(regular);
    // Counted, but a regular link without an id is not reported.
    EXPECT_EQ(stat.GetCounter("l"), 1u);
    EXPECT_EQ(stat.GetEventsSent(), before);
    Stat::ShareLink managed = regular;
    managed.managed = true;
    // The same link without an id is reported once it is marked managed, and the link counter
    // rises either way.
    stat.SendShareLinkEvent(managed);
    EXPECT_EQ(stat.GetCounter("l"), 2u);
    EXPECT_EQ(stat.GetEventsSent(), before + 1);
    // Both outcomes are reported, which brings the total to three, but only the call passing true
    // raises "la".
    stat.SendShareLinkAddedEvent("https://example/#f=x&v=2.5", true, "");
    stat.SendShareLinkAddedEvent("https://example/#f=x&v=2.5", false, "declined");
    EXPECT_EQ(stat.GetCounter("la"), 1u);
    EXPECT_EQ(stat.GetEventsSent(), before + 3);
    // An approval for a link without an id is not reported, so the total stays at three.
    stat.SendShareLinkApprovedEvent("https://example/#f=x&v=2.6", true);
    EXPECT_EQ(stat.GetEventsSent(), before + 3);
}

// The interval is shared by all the action names and runs from the last event sent, not the last
// one asked for. With a send at 1000, the call at 1299 is dropped and the one at 1300 goes out,
// though only a second has passed since the dropped one.
TEST(UsageStatistics, OneFileActionIsSentInFiveMinutes) {
    Stat stat;
    int64_t now = 1000;
    Stat::Sources sources;
    sources.clock = [&now] { return now; };
    stat.Attach(sources);
    const uint64_t before = stat.GetEventsSent();
    stat.SendFileActionEvent("select");
    now += 299;
    stat.SendFileActionEvent("remove");
    EXPECT_EQ(stat.GetEventsSent(), before + 1);
    now += 1;
    stat.SendFileActionEvent("cancel");
    EXPECT_EQ(stat.GetEventsSent(), before + 2);
    // The clock refers to `now`, which is destroyed before `stat` because it is declared later, so
    // the sources are detached while it still exists.
    stat.Detach();
}

TEST(UsageStatistics, ReferredPeersAreBoundedKeptAndNeverAFoldersOwn) {
    Stat stat;
    Stat::Sources sources;
    sources.is_folder_peer = [](const PeerID& peer) { return peer.bytes[1] == 99; };
    stat.Attach(sources);
    stat.AddReferredPeer(PeerNumbered(99));
    EXPECT_EQ(stat.CountReferredPeers(), 0u);
    // One more than the bound of twenty, so adding peer 21 must push out peer 1. Had the repeated
    // 21 been added again, the list would start at 3 instead of 2.
    for (int i = 1; i <= 21; ++i) stat.AddReferredPeer(PeerNumbered(i));
    // Known already: not again.
    stat.AddReferredPeer(PeerNumbered(21));
    EXPECT_EQ(stat.CountReferredPeers(), Stat::kMaxReferredPeers);
    const BencodedDict saved = Saved(stat);
    const BencodedList* peers = saved.GetDict("stat")->GetDict("refs")->GetList("peers");
    ASSERT_NE(peers, nullptr);
    ASSERT_EQ(peers->GetCount(), 20u);
    // The twenty-first pushed out the first.
    EXPECT_EQ(PeerID(peers->GetDictAt(0)->Find("peer_id")), PeerNumbered(2));
    EXPECT_EQ(PeerID(peers->GetDictAt(19)->Find("peer_id")), PeerNumbered(21));
    stat.Detach();

    // Read back in their order; an entry that is no peer id is no peer.
    Stat reader;
    reader.Load(saved);
    EXPECT_EQ(reader.CountReferredPeers(), 20u);
    // The count says nothing of order, so the reader is saved again to see which peer comes first.
    const BencodedDict resaved = Saved(reader);
    const BencodedList* again = resaved.GetDict("stat")->GetDict("refs")->GetList("peers");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(PeerID(again->GetDictAt(0)->Find("peer_id")), PeerNumbered(2));
    Stat damaged;
    damaged.Load(Parsed("d4:statd4:refsd5:peersld7:peer_id3:abceeeee"));
    EXPECT_EQ(damaged.CountReferredPeers(), 0u);
}

// The record needs the load start and end, the window time, page points 0 and 1 and the user
// agent. Point 1 is the last to arrive here, so setting it triggers the send.
TEST(UsageStatistics, ThePerformanceRecordGoesOnceEveryTimeIsKnown) {
    Stat stat;
    stat.SetLoadStart(10);
    stat.SetLoadEnd(11);
    stat.SetWindowShown(12);
    stat.SetPagePoint(0, 13);
    // A page point outside the known ones neither completes the record nor alters its times.
    stat.SetPagePoint(7, 99);
    const uint64_t before = stat.GetEventsSent();
    EXPECT_FALSE(stat.GetPerformance().sent);
    stat.SetUserAgent("agent");
    EXPECT_FALSE(stat.GetPerformance().sent);
    stat.SetPagePoint(1, 14);
    const Stat::Performance record = stat.GetPerformance();
    EXPECT_TRUE(record.sent);
    EXPECT_GT(record.st, 0);
    EXPECT_EQ(record.uilt, 13);
    EXPECT_EQ(record.uifdt, 14);
    EXPECT_EQ(stat.GetEventsSent(), before + 1);
    // Once.
    stat.SetUserAgent("other");
    EXPECT_EQ(stat.GetEventsSent(), before + 1);

    // Nothing for an application started minimized.
    Stat minimized;
    Stat::Sources sources;
    sources.started_minimized = [] { return true; };
    minimized.Attach(sources);
    // The same complete set of times as above, so only the minimized start can be holding the
    // record back.
    minimized.SetLoadStart(10);
    minimized.SetLoadEnd(11);
    minimized.SetWindowShown(12);
    minimized.SetPagePoint(0, 13);
    minimized.SetPagePoint(1, 14);
    minimized.SetUserAgent("agent");
    EXPECT_FALSE(minimized.GetPerformance().sent);
    minimized.Detach();
}

TEST(UsageStatistics, TheCommonParametersAreJoinedInKeyOrder) {
    Stat stat;
    Stat::Sources sources;
    sources.os_version = [] { return std::string("6.1"); };
    sources.campaign_code = [] { return 7; };
    sources.client_id = [] { return std::string("client"); };
    stat.Attach(sources);
    const std::map<std::string, std::string> params = stat.GetCommonParameters();
    std::vector<std::string> keys;
    for (const auto& [key, value] : params) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"b", "cc", "cid", "lang", "pl", "rn", "sysver", "v"}));
    EXPECT_EQ(params.at("cc"), "7");
    EXPECT_EQ(params.at("cid"), "client");
    EXPECT_EQ(params.at("b"), "sync");
    // The number is drawn at random, so it is compared with the getter and not with a constant.
    EXPECT_EQ(params.at("rn"), std::to_string(stat.GetRandomNumber()));
    const std::string query = stat.GetCommonParametersQuery();
    // A result of 0 from rfind means the query starts with this text. It stops at "lang=" because
    // the language value is not set by this test.
    EXPECT_EQ(query.rfind("b=sync&cc=7&cid=client&lang=", 0), 0u) << query;
    EXPECT_NE(query.find("&sysver=6.1&v="), std::string::npos) << query;
    stat.Detach();
}

TEST(UsageStatistics, ResetStartsTheCountersAfreshAndQueuesAgain) {
    Stat stat;
    stat.Load(
        Parsed("d4:statd6:directi7e1:li3e16:totalUploadBytesi10e18:totalDownloadDytesi20eee"));
    // Brings the direct bytes to 12, so the reset has to clear both the loaded and the newly added
    // part.
    stat.AddDirectBytes(5);
    stat.Reset();
    EXPECT_EQ(stat.GetDirectBytes(), 0u);
    EXPECT_EQ(stat.GetTotalUploaded(), 0u);
    EXPECT_EQ(stat.GetCounter("l"), 0u);
    // Not loaded again yet: the tick sends nothing.
    stat.SendStartupEvent();
    EXPECT_EQ(stat.GetEventsSent(), 0u);
}

}  // namespace
