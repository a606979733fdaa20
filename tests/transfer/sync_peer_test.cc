/*
 * Checks a peer's record of one remote device by driving it through its public calls and reading
 * its state back, with no network and no folder behind it. Peers are built over fresh folder
 * settings, then changed by connection updates, resets, chokes and download bookkeeping. The
 * stored form is tested by a full loop: serialize, parse as a dictionary, construct a second peer
 * from it and compare the two. Tests about elapsed time move the cached steady clock by hand, so
 * limits such as 60 seconds are hit exactly and without waiting.
 */
#include "sync/transfer/sync_peer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "sync/core/run_context.h"
#include "sync/fs/file_hash.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/log_lines.h"
#include "tests/support/soft_assert.h"

namespace {

// Sets just the two end bytes, which is enough to keep the peers of one test apart. The last byte
// also shows up in the peer's log tag: MakeId(0x20, 8) logs as SP[0008].
PeerID MakeId(uint8_t first, uint8_t last) {
    PeerID id;
    id.bytes[0] = first;
    id.bytes[PeerID::kSize - 1] = last;
    return id;
}

// Each call makes a new settings object, so the queue limit test can change the factor for one
// case's peer at a time.
std::shared_ptr<TransferSettings> FolderSettings() {
    return std::make_shared<TransferSettings>(RunContext().settings);
}

// The stored record read back as a dictionary.
BencEntity Stored(const SyncPeer& peer) {
    SyncSerializer out;
    peer.Serialize(out);
    BencEntity parsed;
    const uint8_t* begin = out.Data();
    // Parse gets the end of the data as its bound and returns null on failure. These are EXPECT
    // and not ASSERT because a fatal gtest assertion needs a function returning void, and this one
    // returns the parsed value.
    EXPECT_NE(BencEntity::Parse(begin, &parsed, begin + out.Length()), nullptr);
    EXPECT_TRUE(parsed.IsDict());
    return parsed;
}

// The steady clock the peer reads, set by the test and put back after.
class SteadyClock {
public:
    // The cached seconds are global to the process, so the value found at the start is put back on
    // scope exit, even when an ASSERT leaves the test early. Without that, a later test would
    // start at a made-up time such as 5060.
    SteadyClock() : saved_(GetCachedSteadySeconds()) {}
    ~SteadyClock() { SetCachedSteadySeconds(saved_); }
    void Set(int64_t seconds) { SetCachedSteadySeconds(seconds); }

private:
    int64_t saved_;
};

// The serial is what a peer's downloading list is keyed by, so two entries made with the same
// serial compete for one slot there.
SyncFileEntry MakeFile(int32_t serial) {
    SyncFileEntry entry;
    entry.SetType(kEntryFile);
    entry.SetState(SyncFileEntry::kStateCreated);
    entry.SetSerial(serial);
    return entry;
}

// The three cases separate being online from having a known address. The last one matters most: a
// reset takes the peer offline, yet the address it was found at must still be written.
TEST(SyncPeerTest, StoredRecordRoundTripsWithAndWithoutAnAddress) {
    const SockAddr online = SockAddr::FromIPv4(0xC0A80105, 4000);
    const struct {
        const char* name;
        bool found;
        bool reset;
        const SockAddr* expected;
    } cases[] = {
        {"never online", false, false, nullptr},
        {"online now", true, false, &online},
        {"offline after being online", true, true, &online},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The index here is 3 while the restored peer is given 7, which shows that the index comes
        // from the constructor's argument and not from the record.
        SyncPeer peer(FolderSettings(), MakeId(0x20, 0x34), 3, nullptr);
        if (c.found) peer.UpdateConnectionInfo(online, 1, 0x02060000, ByteVector("u1", 2), false);
        if (c.reset) peer.ResetConnectionState();
        peer.set_last_sync_completed(1700000000);
        BencEntity stored = Stored(peer);
        const BencodedDict& dict = *stored.AsDict();
        EXPECT_EQ(dict.Find("last_addr") != nullptr, c.expected != nullptr);
        // Nothing of an empty name and an unset last-seen time is written.
        EXPECT_EQ(dict.Find("name"), nullptr);
        EXPECT_EQ(dict.Find("last_seen"), nullptr);
        // Fatal on purpose: the constructor below is meant for records that passed this check.
        ASSERT_TRUE(SyncPeer::IsStoredRecordUsable(dict));

        SyncPeer back(FolderSettings(), dict, 7, nullptr);
        EXPECT_EQ(back.peer_id(), peer.peer_id());
        EXPECT_EQ(back.index(), 7);
        EXPECT_EQ(back.last_sync_completed(), 1700000000);
        EXPECT_EQ(back.user_id(), peer.user_id());
        EXPECT_FALSE(back.IsOnline()) << "a stored peer is offline until found";
        if (c.expected != nullptr) {
            EXPECT_EQ(back.last_address(), *c.expected);
        }
        // Port 0 is how a peer without a known address reads, so the "never online" case expects 0
        // and the other two expect 4000.
        EXPECT_EQ(back.last_address().port, c.expected != nullptr ? 4000 : 0);
        EXPECT_TRUE(back.name().empty());
        EXPECT_EQ(back.last_seen(), 0);
    }
}

// Covers the fields the previous test leaves empty: the name, the three wall clock times and an
// address in the longer IPv6 form, here 2001:db8::9 with port 5555.
TEST(SyncPeerTest, StoredRecordKeepsNameTimesAndIpv6Address) {
    SyncPeer peer(FolderSettings(), MakeId(0x20, 0x01), 0, nullptr);
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    peer.UpdateConnectionInfo(SockAddr::FromIPv6(v6, 5555), 2, 0x02070000, ByteVector(), true);
    peer.set_name("laptop");
    peer.UpdateLastSeen();
    peer.UpdateLastDataSent();
    peer.UpdateLastDataReceived();
    BencEntity stored = Stored(peer);
    SyncPeer back(FolderSettings(), *stored.AsDict(), 0, nullptr);
    EXPECT_EQ(back.name(), "laptop");
    EXPECT_EQ(back.last_seen(), peer.last_seen());
    EXPECT_EQ(back.last_data_sent(), peer.last_data_sent());
    EXPECT_EQ(back.last_data_received(), peer.last_data_received());
    EXPECT_EQ(back.last_address(), SockAddr::FromIPv6(v6, 5555));
    EXPECT_EQ(back.GetDisplayName(), "laptop");
}

TEST(SyncPeerTest, BadStoredRecordsAreSkippedOrKeepThePeerWithoutAddress) {
    // An id that is missing, short or not a string names no peer.
    const char* unusable[] = {"d4:namei1ee", "d2:id3:abce", "d2:idi5ee", "le"};
    for (const char* text : unusable) {
        SCOPED_TRACE(text);
        BencEntity value;
        const uint8_t* begin = reinterpret_cast<const uint8_t*>(text);
        ASSERT_NE(BencEntity::Parse(begin, &value, begin + strlen(text)), nullptr);
        const BencodedDict* dict = value.AsDict();
        // The null check comes first because the list case has no dictionary to hand to
        // IsStoredRecordUsable.
        EXPECT_FALSE(dict != nullptr && SyncPeer::IsStoredRecordUsable(*dict));
    }
    // A last address of a length no compact form has: the peer stays, with
    // no address.
    BencodedDict record;
    record.SetString("id", std::string(20, 'p').data(), 20);
    // Five bytes is one short of the compact IPv4 form, which takes four for the address and two
    // for the port. The usability check looks past this, since only the id decides whether a
    // record names a peer.
    record.SetString("last_addr", "12345", 5);
    ASSERT_TRUE(SyncPeer::IsStoredRecordUsable(record));
    // Has to be in place before the peer is built, because the constructor is what raises the soft
    // assert on the bad address.
    ExpectSoftAssert expected("sync_peer.cc");
    SyncPeer peer(FolderSettings(), record, 0, nullptr);
    EXPECT_EQ(peer.peer_id().bytes[0], 'p');
    EXPECT_EQ(peer.last_address().port, 0);
}

// With no name set, the display name is built from the current address and not the last known one.
// That is why it falls to "[::]:0" after a reset, although the reset keeps last_address().
TEST(SyncPeerTest, DisplayNameFallsBackToTheAddressWithPort) {
    SyncPeer peer(FolderSettings(), MakeId(0x20, 2), 0, nullptr);
    peer.UpdateConnectionInfo(SockAddr::FromIPv4(0x0A000001, 3000), 1, 0, ByteVector(), false);
    EXPECT_EQ(peer.GetDisplayName(), "10.0.0.1:3000");
    peer.ResetConnectionState();
    EXPECT_EQ(peer.GetDisplayName(), "[::]:0");
}

TEST(SyncPeerTest, LocalAddressRaisesThePriorityForGood) {
    SyncPeer peer(FolderSettings(), MakeId(0x20, 3), 0, nullptr);
    peer.UpdateConnectionInfo(SockAddr::FromIPv4(0x08080808, 1), 1, 0, ByteVector(), false);
    EXPECT_EQ(peer.GetPriority(), 0);
    peer.UpdateConnectionInfo(SockAddr::FromIPv4(0xC0A80001, 1), 1, 0, ByteVector(), false);
    EXPECT_EQ(peer.GetPriority(), SyncPeer::kLocalPriority);
    peer.UpdateConnectionInfo(SockAddr::FromIPv4(0x08080808, 1), 1, 0, ByteVector(), false);
    EXPECT_EQ(peer.GetPriority(), SyncPeer::kLocalPriority);
}

// Choke returns whether the peer is choked afterwards, so false means refused. With the unchoke at
// 1000, a choke at 1060 is exactly 60 seconds later and still refused; 1061 is the first second
// that passes.
TEST(SyncPeerTest, ChokeRefusesWithinSixtySecondsOfUnchokeAndActsAfter) {
    SteadyClock clock;
    SyncPeer peer(FolderSettings(), MakeId(0x20, 4), 0, nullptr);
    SyncFileEntry entry = MakeFile(9);
    clock.Set(1000);
    peer.Choke();
    EXPECT_TRUE(peer.choked()) << "a peer is choked once it has never been unchoked";
    peer.Unchoke();
    EXPECT_FALSE(peer.choked());
    EXPECT_EQ(peer.unchoke_time(), 1000);
    peer.AddToDownloading(&entry);

    clock.Set(1060);
    EXPECT_FALSE(peer.Choke());
    EXPECT_FALSE(peer.choked());
    EXPECT_TRUE(peer.IsDownloading(&entry)) << "a refused choke changes nothing";

    clock.Set(1061);
    EXPECT_TRUE(peer.Choke());
    EXPECT_TRUE(peer.choked());
    // Zero stands for "not unchoked", so an accepted choke clears the time along with the
    // downloading list.
    EXPECT_EQ(peer.unchoke_time(), 0);
    EXPECT_FALSE(peer.IsDownloading(&entry));

    // Already choked: true, and the lists are left alone.
    peer.AddToDownloading(&entry);
    EXPECT_TRUE(peer.Choke());
    EXPECT_TRUE(peer.IsDownloading(&entry));
}

// The limit is speed times factor, with the factor held to 0.1 to 20 and the product then held to
// the minimum and maximum. For 50.0 and 1000000000 the factor becomes 20, the product 20000000000,
// and the maximum 268435456 is the result.
TEST(SyncPeerTest, QueueLimitFollowsSpeedFactorAndBounds) {
    const struct {
        double factor;
        uint64_t speed;
        uint64_t expected;
    } cases[] = {
        {2.0, 100000, 1048576},          // the minimum wins over 200000
        {2.0, 1000000, 2000000},         // in range
        {50.0, 1000000000, 268435456},   // factor counts as 20; the maximum wins
        {0.01, 100000000, 10000000},     // factor counts as 0.1
        {2.0, ~uint64_t{0}, 268435456},  // no overflow on the way
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        std::shared_ptr<TransferSettings> settings = FolderSettings();
        // The setting itself accepts 50.0 and 0.01; they are bounded only when the limit is worked
        // out.
        ASSERT_TRUE(settings->Set<double>(TS_peer_queue_factor, c.factor));
        SyncPeer peer(settings, MakeId(0x20, 5), 0, nullptr);
        // The return value is the speed as a double, not the new limit, which is read separately
        // below.
        EXPECT_EQ(peer.UpdateQueueLimit(c.speed), static_cast<double>(c.speed));
        EXPECT_EQ(peer.queue_limit(), c.expected);
    }
}

TEST(SyncPeerTest, CanTakeMoreFilesStopsAtTheQueueLimit) {
    SyncPeer peer(FolderSettings(), MakeId(0x20, 6), 0, nullptr);
    EXPECT_TRUE(peer.CanTakeMoreFiles());
    // Reaching the limit already counts as full, so the comparison is strict: there is room only
    // while the queued bytes are below it.
    peer.set_queued_bytes(peer.queue_limit());
    EXPECT_FALSE(peer.CanTakeMoreFiles()) << "even with nothing downloading";
}

// A peer reads its own core's limits: another core's record, set apart from
// the process's, bounds its queue and chokes it from the start.
TEST(SyncPeerTest, APeerFollowsTheGeneralSettingsOfItsCore) {
    auto general = std::make_shared<GeneralSettings>();
    general->peer_min_queue.store(4096);
    general->peer_max_queue.store(8192);
    general->choke_peers.store(true);
    // The contrast below needs a process record that does not choke. It is only read here, so
    // other tests keep their defaults.
    ASSERT_FALSE(ProcessGeneralSettings()->choke_peers.load());
    SyncPeer own(FolderSettings(), MakeId(0x20, 11), 0, nullptr, general);
    SyncPeer process(FolderSettings(), MakeId(0x20, 12), 0, nullptr);
    EXPECT_TRUE(own.choked());
    EXPECT_FALSE(process.choked());
    EXPECT_EQ(own.queue_limit(), 4096u);
    EXPECT_EQ(process.queue_limit(), 1048576u);
    own.UpdateQueueLimit(1000000);
    process.UpdateQueueLimit(1000000);
    // Both peers get the same speed and a product of 2000000. The first is cut to its own maximum
    // of 8192, while the second lies within the process's bounds and keeps the full value.
    EXPECT_EQ(own.queue_limit(), 8192u);
    EXPECT_EQ(process.queue_limit(), 2000000u);
}

// Both entries carry serial 12, so the second add finds the slot taken and must not replace the
// reference already held. Removing the index twice shows that a missing index is ignored.
TEST(SyncPeerTest, DownloadingKeepsTheFirstReferencePerIndex) {
    SyncPeer peer(FolderSettings(), MakeId(0x20, 7), 0, nullptr);
    SyncFileEntry first = MakeFile(12);
    SyncFileEntry second = MakeFile(12);
    peer.AddToDownloading(&first);
    peer.AddToDownloading(&second);
    ASSERT_EQ(peer.downloading().size(), 1u);
    EXPECT_EQ(peer.downloading().at(12).Get(), &first);
    peer.RemoveFromDownloading(12);
    peer.RemoveFromDownloading(12);
    EXPECT_FALSE(peer.IsDownloading(&first));
}

TEST(SyncPeerTest, ThirdFailureBlocksTheFileAndExpiryForgetsOldFailures) {
    SteadyClock clock;
    SyncPeer peer(FolderSettings(), MakeId(0x20, 8), 0, nullptr);
    SyncFileEntry entry = MakeFile(21);
    SyncFileEntry other = MakeFile(22);
    clock.Set(5000);
    peer.RecordFailedDownload(&entry, "hash mismatch");
    peer.RecordFailedDownload(&entry, "hash mismatch");
    EXPECT_FALSE(peer.IsDownloadBlocked(&entry)) << "the second failure does not block";
    {
        LogCategoryLines lines(LOG_FS);
        // Reads off the lines logged so far, so that the count below covers the third failure
        // alone.
        NewLogLines();
        peer.RecordFailedDownload(&entry, "hash mismatch");
        EXPECT_EQ(CountLines(NewLogLines(), "SP[0008] Blocked downloading file"), 1);
    }
    EXPECT_TRUE(peer.IsDownloadBlocked(&entry));
    ASSERT_NE(peer.FindFailedDownload(&entry), nullptr);
    EXPECT_EQ(peer.FindFailedDownload(&entry)->failures, 3);
    EXPECT_EQ(peer.FindFailedDownload(&other), nullptr);

    clock.Set(5001);
    peer.RecordFailedDownload(&other, "timeout");
    // Ages are now 60 for the entry last failed at 5000 and 59 for the one at 5001. The call
    // returns whether it dropped something, hence true here and false when repeated at the same
    // time.
    clock.Set(5060);
    EXPECT_TRUE(peer.ExpireFailedDownloads(60)) << "exactly 60 seconds old goes";
    EXPECT_EQ(peer.FindFailedDownload(&entry), nullptr);
    EXPECT_NE(peer.FindFailedDownload(&other), nullptr) << "59 seconds old stays";
    EXPECT_FALSE(peer.ExpireFailedDownloads(60));
}

// A peer that refuses a version it no longer holds is not asked for the
// next version only after the failures of the old one expire.
TEST(SyncPeerTest, FailuresCountPerVersionOfTheFile) {
    SteadyClock clock;
    // The clock stays at 7000 for the whole test, so expiry cannot be what lifts the block.
    clock.Set(7000);
    SyncPeer peer(FolderSettings(), MakeId(0x20, 10), 0, nullptr);
    SyncFileEntry entry = MakeFile(40);
    for (int i = 0; i < 3; ++i) peer.RecordFailedDownload(&entry, "closed virtual socket");
    ASSERT_TRUE(peer.IsDownloadBlocked(&entry)) << "the unhashed version was refused three times";

    FileHash hashed;
    hashed.Assign(ByteVector(FileHash::kSha1Size, 0x5A));
    // Same entry object and same serial, but a new hash. Failures are looked up by the version the
    // entry has at that moment, so the three recorded before no longer match.
    entry.SetFileHash(hashed);
    EXPECT_FALSE(peer.IsDownloadBlocked(&entry)) << "the hashed version was never asked for";
    peer.RecordFailedDownload(&entry, "closed virtual socket");
    ASSERT_NE(peer.FindFailedDownload(&entry), nullptr);
    EXPECT_EQ(peer.FindFailedDownload(&entry)->failures, 1) << "its count starts anew";
    peer.RecordFailedDownload(&entry, "closed virtual socket");
    EXPECT_FALSE(peer.IsDownloadBlocked(&entry));
    peer.RecordFailedDownload(&entry, "closed virtual socket");
    EXPECT_TRUE(peer.IsDownloadBlocked(&entry)) << "and its third failure blocks it in turn";
}

// Fills the downloading list, the wanted queue and the failures first, so that each empty check
// after the reset proves something was cleared. The last known address is the one thing expected
// to survive, as the stored record needs it.
TEST(SyncPeerTest, ResetForgetsAddressTransportAndFileWork) {
    SyncPeer peer(FolderSettings(), MakeId(0x20, 9), 0, nullptr);
    SyncFileEntry entry = MakeFile(30);
    peer.UpdateConnectionInfo(SockAddr::FromIPv4(0x7F000001, 9), 2, 0x02060000, ByteVector(),
                              false);
    peer.AddToDownloading(&entry);
    peer.wanted_queue().push_back(SyncFileEntryRef(&entry));
    peer.RecordFailedDownload(&entry, "x");
    peer.ResetConnectionState();
    EXPECT_FALSE(peer.IsOnline());
    EXPECT_EQ(peer.transport(), SyncPeer::kUnknownTransport);
    EXPECT_TRUE(peer.downloading().empty());
    EXPECT_TRUE(peer.wanted_queue().empty());
    EXPECT_TRUE(peer.failed_downloads().empty());
    EXPECT_EQ(peer.last_address(), SockAddr::FromIPv4(0x7F000001, 9));
}

TEST(SyncPeerTest, UserIdIsShownInBase32WithoutPadding) {
    SyncPeer peer(FolderSettings(), MakeId(0x20, 10), 0, nullptr);
    // Only the user id matters here, so the address is left empty. Six bytes are 48 bits, which
    // take ten base32 characters of 5 bits; standard encoding would then add six "=" signs, and
    // the display form leaves them out.
    peer.UpdateConnectionInfo(SockAddr(), 1, 0, ByteVector("foobar", 6), false);
    EXPECT_EQ(peer.GetUserIdString(), "MZXW6YTBOI");
}

}  // namespace
