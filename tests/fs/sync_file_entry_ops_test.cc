// File entry operations: version times and the ranking of versions, state
// through ancestors, selection, placeholders and ignoring, present pieces and
// what is left to download, the disk description, and binding to a node.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/file_kinds.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/fake_file_info.h"
#include "tests/fs/log_lines.h"
#include "tests/fs/recording_entry_torrents.h"
#include "tests/support/soft_assert.h"
#include "tests/support/temp_folder.h"

namespace {

using entrytest::KeyOf;

// Holds the cached clock at a value for one test.
class FixedClock {
public:
    // The cached clock is shared by the whole process, so the destructor puts the real time back.
    // Two of these must not overlap: the first to go would end the fixed time for the other.
    explicit FixedClock(int64_t now) { SetCachedWallSeconds(now); }
    ~FixedClock() { RefreshCachedClocks(); }
};

PathVector Path(std::vector<std::string> names) {
    return PathVector(names, '/');
}

// A detached file of `size` bytes in `pieces` pieces, with a SHA-1 digest.
SyncFileEntry MakeFile(const FolderKey& key, int64_t size, uint32_t pieces) {
    // Path, key and digest are the same for each file made with one key, so two of them differ
    // just in what a test sets afterwards.
    return SyncFileEntry(key, Path({"f"}), "/root", ByteVector(20, 0xAB), pieces, size, kEntryFile);
}

// Piece i is bit i % 8 of byte i / 8, lowest bit first: Bits(4, {0, 2}) starts with the byte 5.
// Each index must be below 8 * bytes.
ByteVector Bits(size_t bytes, std::initializer_list<uint32_t> set) {
    ByteVector bitmap(bytes, 0);
    for (uint32_t i : set) bitmap[i / 8] = static_cast<uint8_t>(bitmap[i / 8] | (1u << (i % 8)));
    return bitmap;
}

// ---- version times -------------------------------------------------------------------------

TEST(EntryVersionTimeTest, FollowsTheClockOrBeatsAPeersFutureVersion) {
    std::shared_ptr<FolderKey> key = KeyOf(SyncSecret::GenerateA());
    const PeerID other = PeerID::Generate();
    FixedClock clock(1000);
    // An own version takes the clock, even when that is earlier than its old time. After a peer's
    // version the result is the later of the clock and the peer's time plus one: 2000 gives 2001,
    // 999 gives 1000. At INT64_MAX there is no later time, so it stays.
    const struct {
        bool own;
        int64_t time;
        int64_t next;
    } cases[] = {
        {true, 2000, 1000},      {false, 2000, 2001},
        {false, 999, 1000},      {false, 1000, 1001},
        {true, 999, 1000},       {false, INT64_MAX, INT64_MAX},
        {true, INT64_MAX, 1000}, {false, INT64_MAX - 1, INT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.own << " " << c.time);
        SyncFileEntry entry = MakeFile(*key, 10, 1);
        // A new entry belongs to the key's own device until another owner is set.
        if (!c.own) entry.SetOwnerId(other, *key);
        entry.SetTime(c.time);
        EXPECT_EQ(entry.GetNextTime(*key), c.next);
    }
}

// A local change after a peer stamped the largest time must not wrap round
// to the smallest one, which would lose against every version.
TEST(EntryVersionTimeTest, ALocalChangeAtTheLargestTimeDoesNotWrap) {
    std::shared_ptr<FolderKey> key = KeyOf(SyncSecret::GenerateA());
    SyncFileEntry entry = MakeFile(*key, 10, 1);
    entry.SetOwnerId(PeerID::Generate(), *key);
    entry.SetTime(INT64_MAX);
    NullEntryTorrents no_transfers;
    entry.SetDeletedLocally(*key, no_transfers);
    // Adding one would overflow, so the time stays where it is. The change of owner still happens.
    EXPECT_EQ(entry.GetTime(), INT64_MAX);
    EXPECT_TRUE(entry.IsOwnedBy(*key));
}

TEST(EntryVersionTimeTest, PeerTimesAreBoundedByTheClockDifferenceLimit) {
    FixedClock clock(1000000);
    // A time passes up to clock plus limit: with 600 that is 1000600, and 1000601 is one too many.
    // Old times such as 5 pass, and a limit of 0 or below turns the bound off.
    const struct {
        int32_t limit;
        int64_t time;
        bool accepted;
    } cases[] = {
        {600, 1000000, true}, {600, 1000600, true}, {600, 1000601, false}, {600, INT64_MAX, false},
        {600, 5, true},       {0, INT64_MAX, true}, {-1, INT64_MAX, true}, {60, 1000061, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.limit << " " << c.time);
        EXPECT_EQ(SyncFileEntry::IsAcceptablePeerTime(c.time, c.limit), c.accepted);
    }
}

// A peer's entry of the folder "d" with the version time.
BencodedDict PeerFolderAt(int64_t time) {
    using entrytest::B;
    using entrytest::Cat;
    using entrytest::I;
    // The version sits in an inner dictionary under "main". Bencoding wants dictionary keys in
    // sorted order, so a new key has to be put in its place.
    return entrytest::Dict(Cat({"d", B("main"), "d", B("path"), "l", B("d"), "e", B("state"), I(1),
                                B("time"), I(time), B("type"), I(2), "e", "e"}));
}

// A peer's version stamped beyond the limit is refused like a missing time,
// until the clock comes near it.
TEST(EntryVersionTimeTest, APeersFarFutureVersionIsRefused) {
    std::shared_ptr<FolderKey> key = KeyOf(SyncSecret::GenerateA());
    GeneralSettings core;
    core.sync_max_time_diff.store(600);
    auto folder = PeerFolderAt;
    {
        FixedClock clock(1000000);
        // The constructor cannot return a failure, so a refused version shows as state 0 and an
        // accepted one as state 1.
        EXPECT_EQ(SyncFileEntry(*key, "/root", folder(1000600), 0, '/', &core).GetState(), 1u);
        EXPECT_EQ(SyncFileEntry(*key, "/root", folder(1000601), 0, '/', &core).GetState(), 0u);
        EXPECT_EQ(SyncFileEntry(*key, "/root", folder(INT64_MAX), 0, '/', &core).GetState(), 0u);
    }
    {
        FixedClock later(1000001);
        // One second later the bound has moved to 1000601, and the version refused above is taken
        // unchanged.
        EXPECT_EQ(SyncFileEntry(*key, "/root", folder(1000601), 0, '/', &core).GetState(), 1u);
    }
}

// The bound is the one of the folder's core: a core that allows 1800
// seconds takes a version 700 seconds ahead that the process's 600 refuses.
TEST(EntryVersionTimeTest, APeersVersionIsBoundedByItsCoresClockDifference) {
    std::shared_ptr<FolderKey> key = KeyOf(SyncSecret::GenerateA());
    // These settings outlive the test, so the old limit is saved here and put back on the last
    // line. The checks between are EXPECTs, which do not return early; an ASSERT among them could
    // skip the restoring.
    GeneralSettings& process = *ProcessGeneralSettings();
    const int32_t saved = process.sync_max_time_diff.load();
    process.sync_max_time_diff.store(600);
    GeneralSettings core;
    core.sync_max_time_diff.store(1800);
    const BencodedDict dict = PeerFolderAt(1000700);
    FixedClock clock(1000000);
    EXPECT_EQ(SyncFileEntry(*key, "/root", dict, 0, '/', &core).GetState(), 1u);
    // Without a settings argument the process's limit applies: 700 seconds ahead is more than 600,
    // but within the core's 1800.
    EXPECT_EQ(SyncFileEntry(*key, "/root", dict, 0, '/').GetState(), 0u);
    process.sync_max_time_diff.store(saved);
}

TEST(EntryVersionTimeTest, CreatingAndDeletingStampTheVersion) {
    std::shared_ptr<FolderKey> key = KeyOf(SyncSecret::GenerateA());
    FixedClock clock(5000);
    SyncFileEntry entry = MakeFile(*key, 3000, 3);
    // The entry gets a peer's future version and one of each kind of local state, so that the
    // checks below can see the deletion drop them all.
    entry.SetOwnerId(PeerID::Generate(), *key);
    entry.SetTime(7000);
    entry.SetHaveCount(2, -1);
    entry.GetOrCreateExtra().piece_bitmap = Bits(4, {0, 1});
    entry.SetPVInfo(SyncFileEntry::PVInfo(kEntryFile, 3000, 4000));
    entry.SetFileID(SyncFileInfo::FileID(ByteVector(16, 1)));
    entry.SetFlag(SyncFileEntry::kPlaceholder | SyncFileEntry::kExistsOnDisk, true);
    entry.SetRMTime(4);
    // Cleared last, because the setters above may set it; the check below must show that the
    // deletion did.
    entry.SetFlag(SyncFileEntry::kChangedSinceSaved, false);
    RecordingEntryTorrents torrents;
    torrents.Load(entry);

    // The time follows the owner before the change: the peer's future one.
    entry.SetDeletedLocally(*key, torrents);
    // The file's running transfer goes with its content.
    EXPECT_EQ(torrents.ReasonsFor(entry), std::vector<std::string>{"file deleted locally"});
    EXPECT_EQ(entry.GetState(), SyncFileEntry::kStateDeleted);
    // The owner was still the peer when the time was chosen, so it is 7000 + 1 and not the clock's
    // 5000. Taking ownership first would give a time that loses against the peer's version.
    EXPECT_EQ(entry.GetTime(), 7001);
    EXPECT_TRUE(entry.IsOwnedBy(*key));
    EXPECT_TRUE(entry.HasFlag(SyncFileEntry::kChangedSinceSaved));
    EXPECT_FALSE(entry.HasFlag(SyncFileEntry::kPlaceholder));
    EXPECT_FALSE(entry.HasFlag(SyncFileEntry::kExistsOnDisk));
    EXPECT_EQ(entry.GetHaveCount(), 0u);
    // Dropping the pieces is stamped with the clock, not with the version time.
    EXPECT_EQ(entry.GetHaveTime(), 5000);
    EXPECT_TRUE(entry.GetExtra()->piece_bitmap.empty());
    EXPECT_EQ(entry.GetPVInfo().type, 0);
    EXPECT_EQ(entry.GetRMTime(), -1);
    EXPECT_FALSE(entry.GetFileId().IsValid());

    // Now its own version: the clock decides.
    entry.SetCreatedLocally(*key);
    EXPECT_EQ(entry.GetState(), SyncFileEntry::kStateCreated);
    // The time goes down from 7001 to 5000: the deletion made this device the owner, and own
    // versions follow the clock alone.
    EXPECT_EQ(entry.GetTime(), 5000);
}

// ---- ranking ---------------------------------------------------------------------------------

class RankingTest : public testing::Test {
protected:
    void SetUp() override { key_ = KeyOf(SyncSecret::GenerateA()); }

    // An otime of 0 stands for a version without an event number, and then the times take part in
    // the ranking.
    SyncFileEntry Version(const PeerID& owner, int64_t time, int64_t otime) {
        SyncFileEntry entry = MakeFile(*key_, 10, 1);
        entry.SetOwnerId(owner, *key_);
        entry.SetTime(time);
        entry.SetOTime(otime);
        return entry;
    }

    std::shared_ptr<FolderKey> key_;
    PeerID a_ = PeerID::Generate();
    PeerID b_ = PeerID::Generate();
};

TEST_F(RankingTest, OneDevicesVersionsGoByEventNumberThenTime) {
    // Both directions are given because "not newer" does not mean "older": with event number 7 on
    // both sides neither wins, though the times are 3 and 9.
    const struct {
        int64_t time1, otime1, time2, otime2;
        bool firstWins, secondWins;
    } cases[] = {
        {3, 7, 9, 5, true, false},  // the event number beats the time
        {3, 0, 9, 5, false, true},  // one without: the times decide
        {9, 0, 3, 0, true, false},
        {3, 7, 9, 7, false, false},  // equal event numbers: neither
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.time1 << "/" << c.otime1 << " " << c.time2 << "/" << c.otime2);
        const SyncFileEntry first = Version(a_, c.time1, c.otime1);
        const SyncFileEntry second = Version(a_, c.time2, c.otime2);
        EXPECT_EQ(first.IsNewerThan(second, *key_, false), c.firstWins);
        EXPECT_EQ(second.IsNewerThan(first, *key_, false), c.secondWins);
    }
}

TEST_F(RankingTest, DifferentDevicesGoByTimeThenDigestLength) {
    SyncFileEntry later = Version(a_, 20, 1);
    // The event number 99 against 1 counts for nothing here: between two devices the times decide,
    // 20 over 10.
    const SyncFileEntry earlier = Version(b_, 10, 99);
    EXPECT_TRUE(later.IsNewerThan(earlier, *key_, false));
    EXPECT_FALSE(earlier.IsNewerThan(later, *key_, false));

    SyncFileEntry sha256 = Version(a_, 10, 0);
    // Times are equal, so the longer digest wins, 32 bytes over 20.
    sha256.SetFileHash(*key_, ByteVector(32, 1), 10, 1);
    const SyncFileEntry sha1 = Version(b_, 10, 0);
    EXPECT_TRUE(sha256.IsNewerThan(sha1, *key_, false));
    EXPECT_FALSE(sha1.IsNewerThan(sha256, *key_, false));
}

TEST_F(RankingTest, WrittenTimesWinOnlyWhenNothingElseDiffers) {
    // Empty files of equal size without digests: the store that keeps
    // written times wins, whatever the times.
    auto empty = [&](const PeerID& owner, int64_t time, uint32_t write_times) {
        SyncFileEntry entry(*key_, Path({"e"}), "/root", kEntryEmptyFile);
        entry.SetOwnerId(owner, *key_);
        entry.SetTime(time);
        entry.SetOwnerWriteTimes(write_times);
        return entry;
    };
    // The time 10 beats 50 here, since with no digest on either side the value 2 against 1 for
    // written times is what counts.
    const SyncFileEntry keeps = empty(a_, 10, 2);
    const SyncFileEntry loses = empty(b_, 50, 1);
    EXPECT_TRUE(keeps.IsNewerThan(loses, *key_, false));
    EXPECT_FALSE(loses.IsNewerThan(keeps, *key_, false));
    // With digests the times decide again.
    const SyncFileEntry file = Version(a_, 10, 0);
    SyncFileEntry other = Version(b_, 50, 0);
    other.SetOwnerWriteTimes(1);
    EXPECT_TRUE(other.IsNewerThan(file, *key_, false));
}

// A file indexed without its content's hash gets it when a device hashes it
// to serve it, in the same version: the copy with the hash wins both ways,
// whichever entry hash is greater, or the copy without it would replace it.
TEST_F(RankingTest, OneVersionWithItsContentHashBeatsTheSameVersionWithout) {
    struct Stamp {
        int64_t time, otime;
    };
    std::vector<Stamp> versions = {{10, 7}, {10, 0}, {11, 7}, {12, 0}, {13, 3}, {14, 0}};
    // The digests follow the test's random key and device, and each version
    // has the greater one without the hash with one chance in two: with 70 of
    // them, one all but surely has.
    for (int64_t time = 15; time < 15 + 64; ++time) versions.push_back({time, time % 2 ? time : 0});
    bool hashless_digest_greater = false;
    for (const auto& v : versions) {
        SCOPED_TRACE(testing::Message() << v.time << "/" << v.otime);
        const SyncFileEntry hashed = Version(a_, v.time, v.otime);
        // Same path, size, piece count and, below, owner and times as the hashed copy. The missing
        // digest is the one difference the ranking can go by.
        SyncFileEntry bare(*key_, Path({"f"}), "/root", ByteVector(), 1, 10, kEntryFile);
        bare.SetOwnerId(a_, *key_);
        bare.SetTime(v.time);
        bare.SetOTime(v.otime);
        ASSERT_TRUE(bare.GetFileHash().IsEmpty());
        ASSERT_FALSE(hashed.GetFileHash().IsEmpty());
        const ByteVector hh = hashed.CalcEntryHash(key_->GetHashProvider());
        const ByteVector hb = bare.CalcEntryHash(key_->GetHashProvider());
        // Compared byte by byte from the front, the same order the tie-break uses.
        hashless_digest_greater |=
            std::string(hb.begin(), hb.end()) > std::string(hh.begin(), hh.end());
        EXPECT_TRUE(hashed.IsNewerThan(bare, *key_, false));
        EXPECT_FALSE(bare.IsNewerThan(hashed, *key_, false));
        // A later version without the hash still wins over an older one
        // with it.
        SyncFileEntry later = bare;
        later.SetTime(v.time + 1);
        // The event number has to rise with the time: with equal numbers on both sides neither
        // version would win, whatever the times.
        if (v.otime != 0) later.SetOTime(v.otime + 1);
        EXPECT_TRUE(later.IsNewerThan(hashed, *key_, false));
        EXPECT_FALSE(hashed.IsNewerThan(later, *key_, false));
    }
    // The cases include one where the digest alone would have chosen the
    // copy without the hash.
    EXPECT_TRUE(hashless_digest_greater);
}

TEST_F(RankingTest, TiesAreBrokenByTheEntryHashInOneDirectionOnly) {
    const SyncFileEntry same1 = Version(a_, 10, 0);
    const SyncFileEntry same2 = Version(a_, 10, 0);
    // Two equal versions must not beat each other, or each copy would keep replacing the other.
    EXPECT_FALSE(same1.IsNewerThan(same2, *key_, false));
    EXPECT_FALSE(same2.IsNewerThan(same1, *key_, false));

    // The tie-break is run with the plain entry hash and with the encrypted one, which is computed
    // with the key's secret.
    for (bool encrypted : {false, true}) {
        std::shared_ptr<FolderKey> key = encrypted ? KeyOf(SyncSecret::GenerateD()) : key_;
        SyncFileEntry x = MakeFile(*key, 10, 1);
        SyncFileEntry y = MakeFile(*key, 10, 1);
        x.SetOwnerId(a_, *key);
        y.SetOwnerId(b_, *key);
        // Size, digest and now time are equal, and just the owners differ. That leaves the entry
        // hash to decide, and the owner makes the two hashes differ.
        x.SetTime(10);
        y.SetTime(10);
        SCOPED_TRACE(encrypted);
        const ByteVector hx =
            encrypted ? x.CalcEncryptedEntryHash(key->GetSecret().get(), key->GetHashProvider())
                      : x.CalcEntryHash(key->GetHashProvider());
        const ByteVector hy =
            encrypted ? y.CalcEncryptedEntryHash(key->GetSecret().get(), key->GetHashProvider())
                      : y.CalcEntryHash(key->GetHashProvider());
        ASSERT_NE(hx, hy);
        const bool xWins = x.IsNewerThan(y, *key, encrypted);
        // Exactly one side may win. If both or neither did, two devices holding x and y could
        // settle on different versions.
        EXPECT_NE(xWins, y.IsNewerThan(x, *key, encrypted));
        EXPECT_EQ(xWins, std::string(hx.begin(), hx.end()) > std::string(hy.begin(), hy.end()));
    }
}

// The entry hash is the digest of the bencoded plain "main" part.
TEST_F(RankingTest, EntryHashDigestsThePlainMainPart) {
    const SyncFileEntry entry = Version(a_, 10, 3);
    BencodedDict main;
    entry.SerializeMain(main, false, nullptr);
    EXPECT_EQ(entry.CalcEntryHash(key_->GetHashProvider()),
              entrytest::Sha1(main.SerializeToString()));
}

// ---- a small tree ------------------------------------------------------------------------------

// root / dir / file / stream, and root / link / inner.
class EntryTreeTest : public testing::Test {
protected:
    // Parents are added before their children, as each node needs its parent. The file's 3000
    // bytes in three pieces make pieces of 1024, the last holding 952.
    void SetUp() override {
        key_ = KeyOf(SyncSecret::GenerateA());
        dir_ = Add(&root_, "dir", kEntryFolder);
        file_ = Add(dir_, "file", kEntryFile);
        stream_ = Add(file_, "stream", kEntryStream);
        link_ = Add(&root_, "link", kEntrySymlink);
        inner_ = Add(link_, "inner", kEntryFile);
        File().SetSize(3000);
        File().SetTotalPieces(3);
    }
    void TearDown() override {
        // Children go before their parents, and root_, being a member, goes after them all. A node
        // added to the tree by a test must be deleted by that test.
        for (SyncNode* node : {stream_, file_, dir_, inner_, link_}) delete node;
    }
    SyncNode* Add(SyncNode* parent, const char* name, int32_t type) {
        // The node comes first because the entry is constructed for it; SetEntry then links the
        // two the other way.
        SyncNode* node = new SyncNode(parent, name);
        node->SetEntry(new SyncFileEntry(*key_, node, type));
        return node;
    }
    SyncFileEntry& Dir() { return *dir_->GetEntry(); }
    SyncFileEntry& File() { return *file_->GetEntry(); }
    SyncFileEntry& Stream() { return *stream_->GetEntry(); }
    SyncFileEntry& Inner() { return *inner_->GetEntry(); }
    // Clears the marks left by building the tree or by earlier steps, so that a test sees those of
    // the next call.
    static void Clean(SyncNode* node) { node->ClearFlags(0xff); }

    std::shared_ptr<FolderKey> key_;
    SyncRootNode root_{"/root", '/'};
    SyncNode* dir_ = nullptr;
    SyncNode* file_ = nullptr;
    SyncNode* stream_ = nullptr;
    SyncNode* link_ = nullptr;
    SyncNode* inner_ = nullptr;
};

TEST_F(EntryTreeTest, StateFollowsTheAncestorsWhenAsked) {
    // With true the ancestors are asked as well; with false the entry answers for itself alone.
    EXPECT_TRUE(File().IsCreated(true));
    EXPECT_TRUE(Stream().IsCreated(true));
    // Below a symbolic link nothing can exist.
    EXPECT_EQ(Inner().GetState(true), SyncFileEntry::kStateDeleted);
    EXPECT_EQ(Inner().GetState(false), SyncFileEntry::kStateCreated);

    Dir().SetState(SyncFileEntry::kStateDeleted);
    EXPECT_EQ(File().GetState(true), SyncFileEntry::kStateDeleted);
    EXPECT_EQ(Stream().GetState(true), SyncFileEntry::kStateDeleted);
    // The folder's deletion is not written into its children: the file's own state is still
    // created, so restoring the folder restores them.
    EXPECT_TRUE(File().IsCreated(false));

    Dir().SetState(SyncFileEntry::kStateCreated);
    File().SetState(SyncFileEntry::kStateDeleted);
    // A file counts as an ancestor of its stream, just as a folder does for a file.
    EXPECT_EQ(Stream().GetState(true), SyncFileEntry::kStateDeleted);
    // The root counts as 1, so dir is 2 and file is 3. An entry not bound to a node has depth 0.
    EXPECT_EQ(File().GetDepth(), 3);
    EXPECT_EQ(SyncFileEntry(*key_, Path({"x"}), "/r", kEntryFile).GetDepth(), 0);
}

TEST_F(EntryTreeTest, SelectionRules) {
    // Deselecting a folder takes back the selection of its children.
    Dir().SetSelectChildrenForDownload(true);
    EXPECT_TRUE(File().HasSelectChildrenForDownload());
    Dir().SetSelectedForDownload(false);
    EXPECT_FALSE(Dir().HasFlag(SyncFileEntry::kSelectChildrenForDl));
    EXPECT_FALSE(File().HasSelectChildrenForDownload());

    // A stream answers for its file.
    File().SetSelectedForDownload(false);
    EXPECT_FALSE(Stream().IsSelectedForDownload());
    EXPECT_FALSE(Stream().IsSelectedForSync());
    File().SetSelectedForDownload(true);
    EXPECT_TRUE(Stream().IsSelectedForDownload());
    EXPECT_TRUE(Stream().IsSelectedForSync());
    EXPECT_FALSE(Inner().IsSelectedForSync());

    // Selecting a placeholder makes it a file again; selecting clears a
    // pending disk operation.
    File().SetSelectedForDownload(false);
    File().SetPlaceholder(true);
    File().SetFlag(SyncFileEntry::kPendingDiskOperation, true);
    // The marks of the setup are cleared, so the stale availability checked below comes from
    // selecting.
    Clean(file_);
    File().SetSelectedForDownload(true);
    EXPECT_FALSE(File().HasFlag(SyncFileEntry::kPlaceholder));
    EXPECT_FALSE(File().HasFlag(SyncFileEntry::kPendingDiskOperation));
    EXPECT_TRUE(file_->GetFlags() & SyncNode::kAvailabilityStale);
}

TEST_F(EntryTreeTest, APlaceholderIsNeverSelected) {
    EXPECT_TRUE(File().IsSelectedForDownload());
    {
        // The call is allowed to trip the soft assertion in that source file, and it still has to
        // leave a consistent entry: placeholder set, selection gone.
        ExpectSoftAssert expected("sync_file_entry_ops.cc");
        File().SetPlaceholder(true);
    }
    EXPECT_TRUE(File().HasFlag(SyncFileEntry::kPlaceholder));
    EXPECT_FALSE(File().HasFlag(SyncFileEntry::kSelectedForDl));
    // Asked with its ancestors, the stream is a placeholder because its file is; on its own it is
    // not.
    EXPECT_TRUE(Stream().IsPlaceholder(true));
    EXPECT_FALSE(Stream().IsPlaceholder(false));
}

TEST_F(EntryTreeTest, UnignoringRemakesFoldersButNotFiles) {
    for (SyncFileEntry* entry : {&Dir(), &File()}) {
        entry->SetIgnored(true);
        // Ignoring has marked the entry as changed already. Clearing that here ties the next check
        // to the un-ignoring.
        entry->SetFlag(SyncFileEntry::kChangedSinceSaved, false);
        entry->SetIgnored(false);
        EXPECT_TRUE(entry->HasFlag(SyncFileEntry::kChangedSinceSaved));
        // True for the folder and false for the file: just the folder is given work to do on disk.
        EXPECT_EQ(entry->HasFlag(SyncFileEntry::kPendingDiskOperation), entry == &Dir());
    }
    // Ignoring again changes nothing the database must save twice.
    Dir().SetIgnored(true);
    Dir().SetFlag(SyncFileEntry::kChangedSinceSaved, false);
    Dir().SetIgnored(true);
    EXPECT_FALSE(Dir().HasFlag(SyncFileEntry::kChangedSinceSaved));
}

// ---- pieces
// --------------------------------------------------------------------------------------

TEST(EntryPiecesTest, BitmapsAreKeptInWholeWords) {
    const struct {
        uint32_t pieces;
        size_t bytes;
    } cases[] = {{0, 0},  {1, 4},  {31, 4},  {32, 4},
                 {33, 8}, {64, 8}, {65, 12}, {UINT32_MAX, 536870912}};
    // One bit per piece, rounded up to words of 32 bits: 33 pieces need two words, 8 bytes. The
    // last case guards the rounding, since adding 31 to UINT32_MAX in 32 bits would wrap round and
    // give 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pieces);
        EXPECT_EQ(SyncFileEntry::GetPieceBitmapSize(c.pieces), c.bytes);
    }
}

TEST(EntryPiecesTest, PieceSizesArePowersOfTwoFrom1024) {
    const struct {
        int64_t size;
        uint32_t pieces;
        int64_t piece;
    } cases[] = {{100, 1, 1024},  {1024, 1, 1024}, {1025, 1, 2048},
                 {3172, 4, 1024}, {4097, 4, 2048}, {INT64_C(1) << 40, 1024, INT64_C(1) << 30}};
    // The result is the smallest power of two, from 1024 up, with which the pieces cover the file.
    // For 4097 bytes in 4 pieces, 4 * 1024 = 4096 falls one byte short, so it is 2048.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(SyncFileEntry::CalcPieceSize(c.size, c.pieces), c.piece);
    }
}

TEST_F(EntryTreeTest, PiecesOfAnEntryThatIsNotWantedAreRefused) {
    StartTestLog();
    // Reads away the lines logged so far, so the search below sees just those of the refused call.
    entrytest::NewLogLines();
    File().SetSelectedForDownload(false);
    EXPECT_FALSE(File().SetHavePieces(1, nullptr));
    EXPECT_EQ(File().GetHaveCount(), 0u);
    bool logged = false;
    for (const std::string& line : entrytest::NewLogLines())
        logged = logged || line ==
                               "Won't update pieces to (1) for file \"/root/dir/file\", "
                               "state: 1, selected: 0";
    EXPECT_TRUE(logged);
    // Clearing is always allowed.
    EXPECT_FALSE(File().SetHavePieces(0, nullptr));

    File().SetSelectedForDownload(true);
    Dir().SetState(SyncFileEntry::kStateDeleted);
    // The file itself is selected and created; its deleted folder is enough for the refusal.
    EXPECT_FALSE(File().SetHavePieces(1, nullptr));
}

TEST_F(EntryTreeTest, ABitmapOfTheWrongLengthChangesNothing) {
    const ByteVector good = Bits(4, {1});
    ASSERT_TRUE(File().SetHavePieces(1, &good));
    EXPECT_EQ(File().GetExtra()->piece_bitmap, good);
    // Three pieces need exactly 4 bytes. Shorter and longer bitmaps are refused alike, and count
    // and old bitmap must stay together: a new count with the old bits would claim pieces that are
    // not there.
    for (size_t size : {0, 1, 3, 5, 8}) {
        SCOPED_TRACE(size);
        const ByteVector bad(size, 0xFF);
        EXPECT_FALSE(File().SetHavePieces(2, &bad));
        EXPECT_EQ(File().GetHaveCount(), 1u);
        EXPECT_EQ(File().GetExtra()->piece_bitmap, good);
    }
    // A complete file takes no bitmap, whatever its length.
    const ByteVector ignored(1, 0xFF);
    EXPECT_TRUE(File().SetHavePieces(3, &ignored));
    EXPECT_TRUE(File().GetExtra() == nullptr || File().GetExtra()->piece_bitmap.empty());
}

TEST_F(EntryTreeTest, PieceCountsMarkAvailabilityNotTheTreeHash) {
    // The cast gives the list one element type, as root_ is of a derived class.
    for (SyncNode* node : {&static_cast<SyncNode&>(root_), dir_, file_}) Clean(node);
    const ByteVector bitmap = Bits(4, {0, 2});
    EXPECT_TRUE(File().SetHavePieces(2, &bitmap));
    // Compared for equality and not as a bit test: a stale hash mark beside it would fail the
    // check. The mark also climbs to the root.
    EXPECT_EQ(file_->GetFlags(), SyncNode::kAvailabilityStale);
    EXPECT_EQ(root_.GetFlags(), SyncNode::kAvailabilityStale);
    EXPECT_TRUE(File().HasPiece(0));
    EXPECT_FALSE(File().HasPiece(1));
    EXPECT_TRUE(File().HasPiece(2));
    // Piece 40 lies beyond both the three pieces and the 32 bits of the bitmap; the answer is
    // false, with no read past the end.
    EXPECT_FALSE(File().HasPiece(40));
    EXPECT_TRUE(File().IsPartiallyDownloaded());
    // The same count again: nothing.
    EXPECT_FALSE(File().SetHavePieces(2, &bitmap));

    File().OnDownloadFinished();
    EXPECT_EQ(File().GetHaveCount(), 3u);
    // Piece 1 was the missing one. With all three held, the count answers and the old bitmap no
    // longer matters.
    EXPECT_TRUE(File().HasPiece(1));
    EXPECT_FALSE(File().IsPartiallyDownloaded());
    EXPECT_EQ(File().GetRemainingBytes(), 0);

    // A file that is gone from the disk holds no pieces, so clearing this flag drops the count
    // too.
    File().SetExistsOnDisk(false);
    EXPECT_EQ(File().GetHaveCount(), 0u);
    Dir().SetExistsOnDisk(true);
    EXPECT_TRUE(Dir().HasFlag(SyncFileEntry::kExistsOnDisk));
}

// 3172 bytes in four pieces of 1024: the last piece holds 100 bytes.
TEST_F(EntryTreeTest, RemainingBytesCountTheMissingPieces) {
    File().SetSize(3172);
    File().SetTotalPieces(4);
    // Without a bitmap the held pieces are taken to be the first ones. For the middle two, pieces
    // 0 and 3 are missing, 1024 + 100 bytes. With just the last held, 3172 - 100 = 3072 remain.
    const struct {
        const char* name;
        uint32_t have;
        std::vector<uint32_t> pieces;
        bool withBitmap;
        int64_t remaining;
    } cases[] = {
        {"nothing", 0, {}, false, 3172},
        {"the front, no bitmap", 2, {}, false, 3172 - 2048},
        {"the middle two", 2, {1, 2}, true, 1024 + 100},
        {"first and last", 2, {0, 3}, true, 2048},
        {"only the last", 1, {3}, true, 3072},
        {"all but the last", 3, {0, 1, 2}, true, 100},
        {"all", 4, {}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from no pieces. The call returns false when the count is 0 already, as
        // in the first round, hence the second condition.
        ASSERT_TRUE(File().SetHavePieces(0, nullptr) || File().GetHaveCount() == 0);
        ByteVector bitmap(4, 0);
        for (uint32_t i : c.pieces) bitmap[0] = static_cast<uint8_t>(bitmap[0] | (1u << i));
        File().SetHavePieces(c.have, c.withBitmap ? &bitmap : nullptr);
        EXPECT_EQ(File().GetRemainingBytes(), c.remaining);
    }
    // Nothing remains of what is not wanted.
    File().SetHavePieces(0, nullptr);
    File().SetState(SyncFileEntry::kStateDeleted);
    EXPECT_EQ(File().GetRemainingBytes(), 0);
    // The file's own state is put back, so that the last check depends on the deleted folder
    // alone.
    File().SetState(SyncFileEntry::kStateCreated);
    Dir().SetState(SyncFileEntry::kStateDeleted);
    EXPECT_EQ(File().GetRemainingBytes(), 0);
}

TEST_F(EntryTreeTest, InvalidatingAFileDropsItsPiecesAndDescription) {
    // Complete and described, with a transfer loaded below, so the file has all that invalidating
    // must take away.
    File().SetHavePieces(3, nullptr);
    File().SetPVInfo(SyncFileEntry::PVInfo(kEntryFile, 3000, 77));
    RecordingEntryTorrents torrents;
    torrents.Load(File());
    File().SetInvalidated(true, torrents);
    EXPECT_TRUE(File().HasFlag(SyncFileEntry::kInvalidated));
    EXPECT_EQ(File().GetHaveCount(), 0u);
    EXPECT_EQ(File().GetPVInfo().type, 0);
    EXPECT_EQ(torrents.ReasonsFor(File()), std::vector<std::string>{"file invalidated"});
    // Clearing the flag leaves a transfer loaded meanwhile alone.
    torrents.Load(File());
    File().SetInvalidated(false, torrents);
    EXPECT_FALSE(File().HasFlag(SyncFileEntry::kInvalidated));
    EXPECT_TRUE(File().HasTorrentFile(torrents));
    // Still the one removal from before: clearing the flag asked for no other.
    EXPECT_EQ(torrents.removed.size(), 1u);
}

TEST_F(EntryTreeTest, DownloadReadinessFollowsTheParent) {
    TransferSettings settings;
    // Defined as off in this test's own settings object, so the outcome does not hang on settings
    // kept elsewhere.
    settings.Define<bool>(TS_prefer_net_over_disk_operations, "prefer_net_over_disk_operations",
                          false, 0);
    // The digest is given first, as a version without one may have to wait for hashing, which the
    // second half tests.
    File().SetFileHash(*key_, ByteVector(20, 3), 3000, 3);
    // The folder is not on disk yet.
    EXPECT_FALSE(File().IsReadyForDownload(settings));
    Dir().SetExistsOnDisk(true);
    EXPECT_TRUE(File().IsReadyForDownload(settings));
    EXPECT_TRUE(File().NeedsDownload(settings));
    File().SetHavePieces(3, nullptr);
    // All three pieces are held, so nothing is left to fetch although the file is still wanted.
    EXPECT_FALSE(File().NeedsDownload(settings));

    // Without a digest a file seen on disk waits for its hashing.
    File().SetFileHash(*key_, ByteVector(), 3000, 3);
    File().SetHavePieces(0, nullptr);
    // No disk description has been set, so there is no file on disk whose hashing could be waited
    // for.
    EXPECT_FALSE(File().IsFileHashPending(settings));
    File().SetPVInfo(SyncFileEntry::PVInfo(kEntryFile, 3000, 5));
    // The described size equals the version's 3000, so hashing the file on disk may yet supply the
    // digest. Meanwhile the file still needs a download but is not ready for one.
    EXPECT_TRUE(File().IsFileHashPending(settings));
    EXPECT_TRUE(File().NeedsDownload(settings));
    EXPECT_FALSE(File().IsReadyForDownload(settings));
    // A file of another size on disk cannot be this version: only a transfer
    // brings it, so nothing is waited for.
    for (const int64_t size : {int64_t(2999), int64_t(3001), int64_t(0)}) {
        File().SetPVInfo(SyncFileEntry::PVInfo(kEntryFile, size, 5));
        EXPECT_FALSE(File().IsFileHashPending(settings)) << size;
        EXPECT_TRUE(File().IsReadyForDownload(settings)) << size;
        EXPECT_TRUE(File().NeedsDownload(settings)) << size;
    }
    // Something else at the path still waits, as before.
    File().SetPVInfo(SyncFileEntry::PVInfo(kEntryFolder, 0, 5));
    EXPECT_TRUE(File().IsFileHashPending(settings));
}

// ---- small setters ---------------------------------------------------------------------------

TEST(EntrySettersTest, ErrorsMapToFileSystemErrorKinds) {
    // EACCES and EPERM give kind 2 whatever the fallback. The other system errors listed keep the
    // fallback, so EIO with 16 stays 16, while 300 gives 1 in place of its fallback 7.
    const struct {
        int error;
        uint32_t fallback;
        uint32_t kind;
    } cases[] = {
        {EACCES, 7, 2},
        // What an immutable or otherwise protected file answers on Linux.
        {EPERM, 7, 2},
        {EPERM, 16, 2},
        {300, 7, 1},
        {EIO, 16, 16},
        {ENOENT, 0, 0},
        {ENOSPC, 1, 1},
        {EROFS, 16, 16},
        {0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SyncFileEntry::ErrorToFSErrorType(c.error, c.fallback), c.kind)
            << c.error << " with " << c.fallback;
    }
    EXPECT_STREQ(SyncFileEntry::StateToString(2), "deleted");
    // Numbers outside the known range still give a string, never null, so they can go straight
    // into a log line.
    EXPECT_STREQ(SyncFileEntry::StateToString(9), "unknown");
    EXPECT_STREQ(SyncFileEntry::TypeToString(4), "empty");
    EXPECT_STREQ(SyncFileEntry::TypeToString(0), "unknown");
}

TEST(EntrySettersTest, StoredButUnhashedFieldsLeaveTheNodeAlone) {
    std::shared_ptr<FolderKey> key = KeyOf(SyncSecret::GenerateA());
    SyncRootNode root("/root", '/');
    SyncNode* node = new SyncNode(&root, "s");
    node->SetEntry(new SyncFileEntry(*key, node, kEntryStream));
    SyncFileEntry& entry = *node->GetEntry();
    // Setting up the node marks it. Without this the check for no flags would see those marks and
    // not what the setters do.
    node->ClearFlags(0xff);
    entry.SetFlag(SyncFileEntry::kChangedSinceSaved, false);
    entry.SetFileID(SyncFileInfo::FileID(ByteVector(16, 2)));
    entry.SetFSErrorType(2);
    entry.SetStreamStoredAsFile(true);
    EXPECT_TRUE(entry.HasFlag(SyncFileEntry::kChangedSinceSaved));
    // The entry must be saved, but these fields are not part of the hash, so the node stays clean
    // and no tree hash is computed again for them.
    EXPECT_EQ(node->GetFlags(), 0);
    // A stream keeps its file id.
    entry.ResetFileID();
    EXPECT_TRUE(entry.GetFileId().IsValid());
    entry.SetFlag(SyncFileEntry::kChangedSinceSaved, false);
    // The same value again is no change, and the two download flags below are not marked for
    // saving at all.
    entry.SetFSErrorType(2);
    entry.SetDownloading(true);
    entry.SetDownloadFailed(true);
    EXPECT_FALSE(entry.HasFlag(SyncFileEntry::kChangedSinceSaved));
    EXPECT_EQ(entry.GetUserKey(), ByteVector(32, 0));
    // Deleted by hand while the root still exists, as in the fixture's TearDown.
    delete node;
}

// ---- disk description
// ----------------------------------------------------------------------------

class EntryDiskTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        key_ = KeyOf(SyncSecret::GenerateA());
    }
    // Rooted at the temporary folder, so the entry's full path leads to a real file of that name.
    SyncFileEntry Detached(const std::string& name, int32_t type) {
        return SyncFileEntry(*key_, Path({name}), dir_, type);
    }
    std::shared_ptr<FolderKey> key_;
};

TEST_F(EntryDiskTest, PermissionsComeFromTheKindAndTheExecutableBit) {
    Put(dir_ + "/plain", "x");
    Put(dir_ + "/tool", "x");
    // Mode 0700 gives execution to the owner alone, and that is enough for 0755. The disk's mode
    // is not copied: the folder below also has 0700 and gets 0755, a plain file 0644.
    ASSERT_EQ(chmod((dir_ + "/tool").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
    const struct {
        const char* name;
        int32_t type;
        int32_t perm;
    } cases[] = {
        {"plain", kEntryFile, 0644}, {"tool", kEntryFile, 0755}, {"sub", kEntryFolder, 0755}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncFileEntry entry = Detached(c.name, c.type);
        const SyncFileInfo info(entry.GetFullPath(), 0);
        EXPECT_TRUE(entry.UpdateFromFileInfo(info, 0, true));
        EXPECT_EQ(entry.GetPerm(), c.perm);
        EXPECT_EQ(entry.GetMTime(), info.GetModificationTime());
        EXPECT_EQ(entry.GetFileId(), info.GetFileID());
        EXPECT_EQ(entry.GetOwnerWriteTimes(), 2u);
    }
}

TEST_F(EntryDiskTest, AStoresEtagIsTakenAndAnEmptyOneKeepsTheLast) {
    const std::string etag = "9b2cf535f27731c974343645a3985328";
    SyncFileEntry entry = Detached("object", kEntryFile);
    // A fake stands in for the disk, as the next check shows that local files carry no etag. It
    // describes 5 bytes, a modification time and the etag.
    const SyncFileInfo tagged(std::make_shared<FakeFileInfo>(5, 1600000000, etag));
    EXPECT_TRUE(entry.UpdateFromFileInfo(tagged, 0, false));
    EXPECT_EQ(entry.GetETag(), etag);
    EXPECT_TRUE(entry.HasEtag());
    EXPECT_EQ(entry.GetMTime(), 1600000000);
    EXPECT_EQ(SyncFileEntry::PVInfo(entry, *key_, true).etag, etag);

    const SyncFileInfo untagged(std::make_shared<FakeFileInfo>(5, 1600000000));
    // The update succeeds, yet a description without an etag does not erase the one already known.
    EXPECT_TRUE(entry.UpdateFromFileInfo(untagged, 0, false));
    EXPECT_EQ(entry.GetETag(), etag);

    // A local file has none, and its entry gets none.
    Put(dir_ + "/local", "hello");
    SyncFileEntry local = Detached("local", kEntryFile);
    EXPECT_TRUE(local.UpdateFromFileInfo(SyncFileInfo(local.GetFullPath(), 0), 0, true));
    EXPECT_FALSE(local.HasEtag());
}

TEST_F(EntryDiskTest, TheDescriptionTellsWhenTheDiskChanged) {
    Put(dir_ + "/f", "hello");
    SyncFileEntry entry = Detached("f", kEntryFile);
    entry.SetSize(5);
    const SyncFileEntry::DiskCompareOptions options;
    SyncFileInfo info(entry.GetFullPath(), 0);
    entry.SetPVInfo(SyncFileEntry::PVInfo(info, 0));
    // Set after the description, so the check below can show that giving the same description
    // again does not reset it.
    entry.SetRMTime(3);
    // The same description again changes nothing.
    entry.SetFlag(SyncFileEntry::kChangedSinceSaved, false);
    entry.SetPVInfo(SyncFileEntry::PVInfo(info, 0));
    EXPECT_FALSE(entry.HasFlag(SyncFileEntry::kChangedSinceSaved));
    EXPECT_EQ(entry.GetRMTime(), 3);
    EXPECT_FALSE(entry.CheckUpdatedOnDisk(info, *key_, options));

    StartTestLog();
    entrytest::NewLogLines();
    // Five bytes become twelve, so the change shows in the size even if both writes fall into the
    // same second.
    Put(dir_ + "/f", "hello, world");
    // The description is read again because the old object was made for the five-byte file.
    info = SyncFileInfo(entry.GetFullPath(), 0);
    EXPECT_TRUE(entry.CheckUpdatedOnDisk(info, *key_, options));
    bool logged = false;
    for (const std::string& line : entrytest::NewLogLines())
        logged = logged || line.rfind("Entry \"" + entry.GetFullPath() + "\" was updated", 0) == 0;
    EXPECT_TRUE(logged);

    // An invalidated file is not compared; streams never are; a forced
    // update always counts.
    NullEntryTorrents no_transfers;
    // The disk still differs from what the entry knew, but while the file is invalidated the
    // difference is not reported.
    entry.SetInvalidated(true, no_transfers);
    EXPECT_FALSE(entry.CheckUpdatedOnDisk(info, *key_, options));
    entry.SetInvalidated(false, no_transfers);
    entry.SetFlag(SyncFileEntry::kForceUpdate, true);
    EXPECT_TRUE(entry.CheckUpdatedOnDisk(info, *key_, options));

    entry.ResetPVInfo();
    // Type 0 with size -1 stands for no description. A size of 0 would not do, as an empty file
    // has it too.
    EXPECT_EQ(entry.GetPVInfo().type, 0);
    EXPECT_EQ(entry.GetPVInfo().size, -1);
}

TEST_F(EntryDiskTest, APlaceholderFileCountsOnlyWhenItIsGone) {
    Put(dir_ + "/doc.vtls", "");
    SyncFileEntry entry = Detached("doc", kEntryFile);
    entry.SetFlag(SyncFileEntry::kPlaceholder, true);
    const SyncFileEntry::DiskCompareOptions options;
    // The placeholder exists on disk and the entry has no description of it, yet this is no
    // change. Just the missing file below counts.
    EXPECT_FALSE(
        entry.CheckUpdatedOnDisk(SyncFileInfo(entry.GetPlaceholderPath(), 0), *key_, options));
    EXPECT_TRUE(entry.CheckUpdatedOnDisk(SyncFileInfo(dir_ + "/gone.vtls", 0), *key_, options));
}

TEST_F(EntryDiskTest, TimesWrittenToTheDiskAreNoLongerKeptApart) {
    Put(dir_ + "/f", "x");
    SyncFileEntry entry = Detached("f", kEntryFile);
    entry.SetRMTime(5);
    entry.SetRCTime(6);
    // Passed in empty: ApplyTimes opens the file and hands the handle back, so the caller can go
    // on using it.
    std::shared_ptr<SyncHandle> handle;
    EXPECT_EQ(entry.ApplyTimes(handle, entry.GetFullPath(), 1600000000, 1600000000), 0u);
    EXPECT_NE(handle, nullptr);
    // -1 means that no separate disk time is kept: the disk now has the time that was asked for.
    EXPECT_EQ(entry.GetRMTime(), -1);
    EXPECT_EQ(SyncFileInfo(entry.GetFullPath(), 0).GetModificationTime(), 1600000000);

    // The opposite direction: the times are read from the disk and kept in the entry. Success is
    // 0, and a missing file gives a nonzero result.
    EXPECT_EQ(entry.ReadRealTimes(entry.GetFullPath()), 0u);
    EXPECT_EQ(entry.GetRMTime(), 1600000000);
    EXPECT_EQ(entry.ReadRealTimes(dir_ + "/missing"), 2u);
}

// A peer's file written here keeps the creation time this disk gave it,
// which cannot be set. Its entry must not then find the file changed: the
// next event on it would make it a local version, newer than the peer's own
// next edit, and that edit would be replaced by the older bytes.
TEST_F(EntryDiskTest, APeersFileGivenItsTimesIsNotTakenForALocalChange) {
    Put(dir_ + "/got", "hello");
    SyncFileEntry entry(*key_, Path({"got"}), dir_, ByteVector(20, 0xAB), 1, 5, kEntryFile);
    // One piece of one makes the file complete. The scenario needs that: it is about a finished
    // download, not a partial one.
    ASSERT_TRUE(entry.SetHavePieces(1, nullptr));
    ASSERT_TRUE(entry.IsDownloaded(true));
    entry.SetMTime(1600000000);
    entry.SetCTime(1500000000);  // the peer's, long before this file was made
    std::shared_ptr<SyncHandle> handle;
    ASSERT_EQ(entry.ApplyTimes(handle, entry.GetFullPath(), 1600000000, 1500000000), 0u);
    const SyncFileEntry::DiskCompareOptions options;
    const SyncFileInfo info(entry.GetFullPath(), 0);
    EXPECT_EQ(info.GetModificationTime(), 1600000000);
    // Size and modification time match the version, and the creation time, which differs, must not
    // count as an edit.
    EXPECT_FALSE(entry.CheckUpdatedOnDisk(info, *key_, options));
    // The version still carries the peer's time; only the disk's is kept apart.
    EXPECT_EQ(entry.GetCTime(), 1500000000);
    EXPECT_EQ(entry.GetRealCTime(), info.GetCreationTime());

    // A real edit is still one.
    Put(dir_ + "/got", "hello, world");
    EXPECT_TRUE(entry.CheckUpdatedOnDisk(SyncFileInfo(entry.GetFullPath(), 0), *key_, options));
}

TEST_F(EntryDiskTest, BindingHandsTheDiskSpellingToTheNode) {
    SyncFileEntry* entry = new SyncFileEntry(*key_, Path({"Name"}), "/root", kEntryFile);
    entry->SetNameOnDisk("name");
    ASSERT_TRUE(entry->HasNameOnDisk());
    SyncRootNode root("/root", '/');
    SyncNode* node = new SyncNode(&root, "Name");
    // The entry is put into the node first and bound second. Binding moves the spelling out of the
    // entry.
    node->SetEntry(entry);
    entry->BindToNode(node);
    EXPECT_STREQ(node->GetNameOnDisk(), "name");
    // The path uses the disk's spelling "name", while the node is still called "Name".
    EXPECT_EQ(entry->GetFullPath(), "/root/name");
    // The spelling was all the extra part held, so nothing of it remains after the move.
    EXPECT_EQ(entry->GetExtra(), nullptr);
    EXPECT_EQ(entry->GetDepth(), 2);
    // Binding marks the node stale, as the tree above it now has new content to hash.
    // MarkNodeChanged below does so for the plain and the encrypted hash.
    EXPECT_TRUE(entry->IsHashStale());
    node->ClearFlags(0xff);
    EXPECT_FALSE(entry->IsHashStale());
    entry->MarkNodeChanged();
    EXPECT_TRUE(entry->IsHashStale());
    EXPECT_TRUE(entry->IsEncryptedHashStale());
    delete node;
}

TEST_F(EntryDiskTest, LocalStateMovesToAnotherObjectOfTheEntry) {
    // The source gets a description, one piece of three, two flags, an error kind and a disk time,
    // the local facts a fresh object of the same version lacks.
    SyncFileEntry from = MakeFile(*key_, 3000, 3);
    from.SetPVInfo(SyncFileEntry::PVInfo(kEntryFile, 3000, 9));
    const ByteVector bitmap = Bits(4, {0});
    ASSERT_TRUE(from.SetHavePieces(1, &bitmap));
    from.SetFlag(SyncFileEntry::kHasRemoteCopy | SyncFileEntry::kIgnored, true);
    from.SetFSErrorType(1);
    from.SetRMTime(11);

    SyncFileEntry to = MakeFile(*key_, 3000, 3);
    // Set on the target and not on the source, to show that copying replaces this flag instead of
    // adding the source's flags to it.
    to.SetFlag(SyncFileEntry::kForceUpdate, true);
    to.CopyLocalState(from);
    EXPECT_EQ(to.GetPVInfo(), from.GetPVInfo());
    EXPECT_EQ(to.GetHaveCount(), 1u);
    EXPECT_EQ(to.GetExtra()->piece_bitmap, bitmap);
    EXPECT_TRUE(to.HasFlag(SyncFileEntry::kHasRemoteCopy));
    EXPECT_TRUE(to.HasFlag(SyncFileEntry::kIgnored));
    EXPECT_FALSE(to.HasFlag(SyncFileEntry::kForceUpdate));
    EXPECT_EQ(to.GetFSErrorType(), 1u);
    EXPECT_EQ(to.GetRMTime(), 11);
}

}  // namespace
