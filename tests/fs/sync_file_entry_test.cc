// The file entry record: defaults, digests, copying, names and paths of
// detached and node-bound entries, and whether an entry counts as present.
#include "sync/fs/sync_file_entry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/fs/tree/sync_node.h"
#include "sync/util/file_kinds.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/entry_test_util.h"

namespace {

using entrytest::KeyOf;

ByteVector Filled(size_t size, uint8_t value) {
    return ByteVector(size, value);
}

// Little-endian bytes of a 64-bit number.
ByteVector LittleEndian(uint64_t value) {
    ByteVector out;
    // Shifting by 8 * i puts the lowest byte first whatever the host's byte order:
    // 0xff1637ab89ae457f gives 7f first and ff last.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return out;
}

TEST(FileHashTest, KindsFollowTheDigestLength) {
    FileHash hash;
    EXPECT_TRUE(hash.IsEmpty());
    EXPECT_EQ(hash.ToByteVector(), ByteVector());
    // Without a digest the two readers differ: ToByteVector gives no bytes, while
    // ToByteVectorOrZero gives twenty zero bytes for callers that need a fixed width.
    EXPECT_EQ(hash.ToByteVectorOrZero(), Filled(20, 0));
    EXPECT_TRUE(hash == ByteVector());

    // `accepted` is what AssignChecked must return and `none` whether the hash is empty
    // afterwards. Lengths 0, 20 and 32 are taken, and 20 or 32 zero bytes count as no digest at
    // all. For refused lengths `none` is not looked at.
    const struct {
        size_t length;
        uint8_t fill;
        bool accepted;
        bool none;
    } cases[] = {
        {20, 7, true, false}, {32, 7, true, false},  {20, 0, true, true},   {32, 0, true, true},
        {0, 0, true, true},   {21, 7, false, false}, {19, 7, false, false}, {64, 7, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        FileHash h;
        // Starting from a digest of nines makes both outcomes visible: a refused length such as 21
        // must leave the nines in place, while an accepted all-zero value must wipe them.
        h.Assign(Filled(20, 9));
        const ByteVector bytes = Filled(c.length, c.fill);
        EXPECT_EQ(h.AssignChecked(bytes), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(h.ToByteVector(), Filled(20, 9));
            continue;
        }
        EXPECT_EQ(h.IsEmpty(), c.none);
        EXPECT_EQ(h.ToByteVector(), c.none ? ByteVector() : bytes);
    }
}

// A digest whose last eight bytes look like a kind marker is still a digest.
TEST(FileHashTest, EverySha256DigestIsRepresentable) {
    for (uint64_t tail : {0xff1637ab89ae457full, 0x7732bfae1965ba50ull}) {
        // 24 bytes of filler plus the 8 marker bytes make 32, so the marker fills the very end of
        // a full-length digest.
        ByteVector digest = Filled(24, 3);
        const ByteVector marker = LittleEndian(tail);
        digest.insert(digest.end(), marker.begin(), marker.end());
        FileHash hash;
        hash.Assign(digest);
        EXPECT_FALSE(hash.IsEmpty());
        EXPECT_EQ(hash.ToByteVector(), digest);
        // The copy is read back on its own, because equality with the source would not show that
        // all 32 bytes survived.
        FileHash copy = hash;
        EXPECT_EQ(copy, hash);
        EXPECT_EQ(copy.ToByteVector(), digest);
    }
}

TEST(FileHashTest, EqualityComparesKindAndBytes) {
    FileHash sha1;
    sha1.Assign(Filled(20, 1));
    FileHash sha256;
    ByteVector longer = Filled(20, 1);
    // The longer value has the same first twenty bytes followed by twelve zeros. Comparing only
    // the leading bytes, or zero-padded storage, would call the two equal, so the length has to
    // take part.
    longer.resize(32, 0);
    sha256.Assign(longer);
    EXPECT_NE(sha1, sha256);
    EXPECT_EQ(sha1, FileHash(sha1));
    EXPECT_EQ(FileHash(), FileHash());
    EXPECT_TRUE(sha1 == Filled(20, 1));
    EXPECT_FALSE(sha1 == longer);
    EXPECT_TRUE(sha256 == longer);
}

TEST(SyncFileEntryTest, DefaultsAreThoseOfAFreshRecord) {
    // The clock is read before and after construction, so the entry's time is checked against a
    // range and the test holds even if the second changes in between.
    const int64_t before = GetCachedWallSeconds();
    SyncFileEntry entry;
    EXPECT_EQ(entry.GetSerial(), -1);
    EXPECT_EQ(entry.GetMTime(), -1);
    EXPECT_EQ(entry.GetRMTime(), -1);
    EXPECT_EQ(entry.GetCTime(), -1);
    EXPECT_EQ(entry.GetRCTime(), -1);
    EXPECT_GE(entry.GetTime(), before);
    EXPECT_LE(entry.GetTime(), GetCachedWallSeconds());
    EXPECT_EQ(entry.GetFlags(), 12u);
    EXPECT_EQ(entry.GetPlaceholderExtension(), ".vtls");
    EXPECT_TRUE(entry.HasDefaultPlaceholderExtension());
    EXPECT_TRUE(entry.GetInfoHash().IsEmpty());
    EXPECT_TRUE(entry.GetFileHash().IsEmpty());
    EXPECT_EQ(entry.GetExtra(), nullptr);
    EXPECT_EQ(entry.GetState(), 0u);
    EXPECT_EQ(entry.GetPVInfo().ToTString(), "pvi[NULL]");
    EXPECT_EQ(entry.GetLinkContent(), "");
}

TEST(SyncFileEntryTest, NewEntriesBelongToTheKeysDevice) {
    std::shared_ptr<FolderKey> key = KeyOf(SyncSecret::GenerateA());
    SyncFileEntry entry(*key, PathVector(std::vector<std::string>{"a", "b.txt"}, '/'), "/root",
                        kEntryFile);
    // An entry built from a key and a path starts in state 1, whereas a default-constructed one
    // starts in state 0.
    EXPECT_EQ(entry.GetState(), 1u);
    EXPECT_TRUE(entry.IsOwnedBy(*key));
    EXPECT_FALSE(entry.HasUser());
    EXPECT_FALSE(entry.GetInfoHash().IsEmpty());
    // A second, newly generated key must be refused, which shows that ownership depends on the key
    // and is not simply true for any caller.
    EXPECT_FALSE(entry.IsOwnedBy(*KeyOf(SyncSecret::GenerateA())));
    EXPECT_EQ(entry.GetFullPath(), "/root/a/b.txt");
    EXPECT_EQ(entry.GetRelativeDiskPath(), "a/b.txt");
}

TEST(SyncFileEntryTest, PlaceholderExtensionIsKeptInline) {
    SyncFileEntry entry;
    // The flag is cleared first so that finding it set below can only come from the new extension.
    // The second round repeats this with the same extension, which must leave the flag off.
    entry.SetFlag(SyncFileEntry::kChangedSinceSaved, false);
    entry.SetPlaceholderExtension(".vtlsc");
    EXPECT_EQ(entry.GetPlaceholderExtension(), ".vtlsc");
    EXPECT_TRUE(entry.HasFlag(SyncFileEntry::kChangedSinceSaved));
    entry.SetFlag(SyncFileEntry::kChangedSinceSaved, false);
    entry.SetPlaceholderExtension(".vtlsc");
    EXPECT_FALSE(entry.HasFlag(SyncFileEntry::kChangedSinceSaved));
    // Seven characters, one more than ".vtlsc", must come back whole and not cut short.
    entry.SetPlaceholderExtension(".abcdef");
    EXPECT_EQ(entry.GetPlaceholderExtension(), ".abcdef");
    EXPECT_TRUE(SyncFileEntry::IsPlaceholderExtension(".vtlsc"));
    // ".vtl" is only the beginning of a known extension, so the check has to match the whole text
    // and not a prefix.
    EXPECT_FALSE(SyncFileEntry::IsPlaceholderExtension(".vtl"));
}

TEST(SyncFileEntryTest, HaveCountKeepsItsTimeUnlessTheCountMoves) {
    SyncFileEntry entry;
    // The return value tells whether the count moved. Here it stays 0, so the result is false, yet
    // the time is still set; -1 stands for the current time.
    EXPECT_FALSE(entry.SetHaveCount(0, -1));
    EXPECT_GE(entry.GetHaveTime(), GetCachedWallSeconds() - 1);
    EXPECT_TRUE(entry.SetHaveCount(5, 100));
    EXPECT_EQ(entry.GetHaveTime(), 100);
    // An unchanged count above zero keeps the time of its last move: 5 was reached at 100, so the
    // later 200 is ignored.
    EXPECT_FALSE(entry.SetHaveCount(5, 200));
    EXPECT_EQ(entry.GetHaveTime(), 100);
    EXPECT_TRUE(entry.SetHaveCount(0, 300));
    // Zero is the exception to that rule: the count is already 0 and the call returns false, but
    // the time still advances from 300 to 400.
    EXPECT_FALSE(entry.SetHaveCount(0, 400));
    EXPECT_EQ(entry.GetHaveTime(), 400);
}

TEST(SyncFileEntryTest, ChangingAnEntryMarksItsNodeAndItsAncestors) {
    std::shared_ptr<FolderKey> key = KeyOf(SyncSecret::GenerateA());
    SyncRootNode root("/root", '/');
    SyncNode* dir = new SyncNode(&root, "dir");
    SyncNode* node = new SyncNode(dir, "f");
    node->SetEntry(new SyncFileEntry(*key, node, kEntryFile));
    // Building the tree may leave marks of its own, so the low eight flag bits are cleared on all
    // three nodes. Whatever is set afterwards comes from SetSize.
    root.ClearFlags(0xff);
    dir->ClearFlags(0xff);
    node->ClearFlags(0xff);
    node->GetEntry()->SetSize(10);
    // The change is marked differently by level: the entry's own node has a stale hash, while each
    // ancestor up to the root only learns that something below it changed.
    EXPECT_EQ(node->GetFlags() & SyncNode::kEntryHashStale, SyncNode::kEntryHashStale);
    EXPECT_EQ(dir->GetFlags() & SyncNode::kDescendantChanged, SyncNode::kDescendantChanged);
    EXPECT_EQ(root.GetFlags() & SyncNode::kDescendantChanged, SyncNode::kDescendantChanged);
    // The same value again changes nothing.
    node->ClearFlags(0xff);
    node->GetEntry()->SetSize(10);
    EXPECT_EQ(node->GetFlags(), 0);
    // Nodes are deleted from the leaf upwards, since each was built with a pointer to its parent;
    // the root on the stack goes last.
    delete node;
    delete dir;
}

TEST(SyncFileEntryTest, AssignmentKeepsTheTargetsLinksAndDownloadingFlag) {
    std::shared_ptr<FolderKey> key = KeyOf(SyncSecret::GenerateA());
    SyncFileEntry source(*key, PathVector(std::vector<std::string>{"a", "b"}, '/'), "/root",
                         kEntryFile);
    // The serial and the downloading flag are set on the source precisely because they must not
    // carry over; the disk flag, size and extension must.
    source.SetSerial(7);
    source.SetFlag(SyncFileEntry::kDownloading, true);
    source.SetFlag(SyncFileEntry::kExistsOnDisk, true);
    source.SetSize(10);
    source.SetPlaceholderExtension(".vtlsc");

    SyncRootNode root("/root", '/');
    SyncNode a(&root, "a");
    SyncNode b(&a, "b");
    // This constructor copies the record but binds it to the node, so path and root now come from
    // the tree and the serial starts again at -1.
    b.SetEntry(new SyncFileEntry(&b, source));
    SyncFileEntry* bound = b.GetEntry();
    EXPECT_EQ(bound->GetSerial(), -1);
    EXPECT_FALSE(bound->HasFlag(SyncFileEntry::kDownloading));
    EXPECT_TRUE(bound->HasFlag(SyncFileEntry::kExistsOnDisk));
    EXPECT_EQ(bound->GetSize(), 10);
    EXPECT_EQ(bound->GetPlaceholderExtension(), ".vtlsc");
    EXPECT_EQ(bound->GetInfoHash(), source.GetInfoHash());
    // Nothing of the extra record is needed once bound.
    EXPECT_EQ(bound->GetExtra(), nullptr);
    EXPECT_EQ(bound->GetPath(), "a/b");
    EXPECT_EQ(bound->GetFullPath(), "/root/a/b");

    bound->SetFlag(SyncFileEntry::kDownloading, true);
    bound->SetSerial(3);
    SyncFileEntry other(source);
    other.SetSize(20);
    // The right-hand side has the flag off and the target has it on, so an assignment that copied
    // all flags would be caught. Only the size moves, from 10 to 20.
    other.SetFlag(SyncFileEntry::kDownloading, false);
    *bound = other;
    EXPECT_TRUE(bound->HasFlag(SyncFileEntry::kDownloading));
    EXPECT_EQ(bound->GetSerial(), 3);
    EXPECT_EQ(bound->GetSize(), 20);

    // Copied out of the tree, an entry carries its path, root and disk names.
    b.SetNameOnDisk("B");
    // The disk name "B" replaces just the last part of the full path, giving "/root/a/B", while
    // the entry's own path stays "a/b".
    SyncFileEntry detached(*bound);
    EXPECT_EQ(detached.GetPath(), "a/b");
    EXPECT_EQ(detached.GetRootPath(), "/root");
    EXPECT_EQ(detached.GetNameOnDisk(), "B");
    EXPECT_EQ(detached.GetFullPath(), "/root/a/B");
    EXPECT_EQ(detached.GetLinkContent(), "");
}

TEST(SyncFileEntryTest, DetachedNamesFollowOwnAndDiskPaths) {
    std::shared_ptr<FolderKey> key = KeyOf(SyncSecret::GenerateA());
    SyncFileEntry entry(*key, PathVector(std::vector<std::string>{"a", "b", "C"}, '/'), "/r",
                        kEntryFile);
    EXPECT_EQ(entry.GetName(), "C");
    EXPECT_EQ(entry.GetNameOnDisk(), "C");
    // A disk name is stored only when it differs from the entry's own name; otherwise the stored
    // name is empty and GetNameOnDisk falls back to the own name. Setting "C" again further down
    // therefore empties it.
    EXPECT_EQ(entry.GetStoredNameOnDisk(), "");
    entry.SetNameOnDisk("c");
    EXPECT_EQ(entry.GetName(), "C");
    EXPECT_EQ(entry.GetNameOnDisk(), "c");
    EXPECT_STREQ(entry.GetNameOnDiskPtr(), "c");
    EXPECT_EQ(entry.GetStoredNameOnDisk(), "c");
    EXPECT_EQ(entry.GetFullPath(), "/r/a/b/c");
    EXPECT_EQ(entry.GetPath(), "a/b/C");
    entry.SetNameOnDisk("C");
    EXPECT_EQ(entry.GetStoredNameOnDisk(), "");

    // Moving the entry keeps its disk spelling and renames its digest.
    entry.SetNameOnDisk("c");
    const FileHash before = entry.GetInfoHash();
    // The own path becomes "x/C" and the stored "c" still replaces its last part, so the full path
    // is "/r/x/c". The digest follows the own path and changes with it.
    entry.SetOwnPath(*key, PathVector(std::vector<std::string>{"x", "C"}, '/'));
    EXPECT_EQ(entry.GetFullPath(), "/r/x/c");
    EXPECT_NE(entry.GetInfoHash(), before);

    // An absolute disk path stands for itself.
    entry.SetNameOnDisk("/elsewhere/file");
    EXPECT_TRUE(entry.HasAbsolutePath());
    EXPECT_EQ(entry.GetFullPath(), "/elsewhere/file");
    // Even the relative form returns the absolute path here, so a caller must ask HasAbsolutePath
    // before putting a root in front of it.
    EXPECT_EQ(entry.GetRelativeDiskPath(), "/elsewhere/file");
    EXPECT_EQ(entry.GetStoredNameOnDisk(), "/elsewhere/file");
}

// A tree of root / dir / file, with the file's stream below it.
class IsDownloadedTest : public testing::Test {
protected:
    // Parents are created before their children because a node takes its parent on construction,
    // and each entry is bound to the node that receives it.
    void SetUp() override {
        key_ = KeyOf(SyncSecret::GenerateA());
        dir_ = new SyncNode(&root_, "dir");
        dir_->SetEntry(new SyncFileEntry(*key_, dir_, kEntryFolder));
        file_ = new SyncNode(dir_, "f");
        file_->SetEntry(new SyncFileEntry(*key_, file_, kEntryFile));
        stream_ = new SyncNode(file_, "s");
        stream_->SetEntry(new SyncFileEntry(*key_, stream_, kEntryStream));
    }
    void TearDown() override {
        delete stream_;
        delete file_;
        delete dir_;
    }
    // These accessors dereference without a check and hold only between SetUp and TearDown.
    SyncFileEntry& Dir() { return *dir_->GetEntry(); }
    SyncFileEntry& File() { return *file_->GetEntry(); }
    SyncFileEntry& Stream() { return *stream_->GetEntry(); }

    std::shared_ptr<FolderKey> key_;
    SyncRootNode root_{"/root", '/'};
    SyncNode* dir_ = nullptr;
    SyncNode* file_ = nullptr;
    SyncNode* stream_ = nullptr;
};

TEST_F(IsDownloadedTest, FilesCountByTheirPiecesAndOthersByTheDisk) {
    // A plain file counts when its piece total is above zero and all pieces are held, selected or
    // not; 0 of 0 does not count. An empty file must be selected, on disk and no placeholder.
    // Being ignored or having a pending disk operation overrules complete pieces.
    const struct {
        const char* name;
        int32_t type;
        int64_t size;
        uint32_t total;
        uint32_t have;
        uint32_t flagsOn;
        uint32_t flagsOff;
        bool downloaded;
    } cases[] = {
        {"selected, all pieces", kEntryFile, 10, 3, 3, 0, 0, true},
        {"selected, no piece count", kEntryFile, 10, 0, 0, 0, 0, false},
        {"selected, missing a piece", kEntryFile, 10, 3, 2, 0, 0, false},
        {"unselected, all pieces", kEntryFile, 10, 3, 3, 0, SyncFileEntry::kSelectedForDl, true},
        {"unselected empty file", kEntryEmptyFile, 0, 0, 0, SyncFileEntry::kExistsOnDisk,
         SyncFileEntry::kSelectedForDl, false},
        {"unselected folder", kEntryFolder, 0, 0, 0, SyncFileEntry::kExistsOnDisk,
         SyncFileEntry::kSelectedForDl, false},
        {"selected empty file on disk", kEntryEmptyFile, 0, 0, 0, SyncFileEntry::kExistsOnDisk, 0,
         true},
        {"selected empty file as placeholder", kEntryEmptyFile, 0, 0, 0,
         SyncFileEntry::kExistsOnDisk | SyncFileEntry::kPlaceholder, 0, false},
        {"selected empty file not on disk", kEntryEmptyFile, 0, 0, 0, 0, 0, false},
        {"ignored", kEntryFile, 10, 3, 3, SyncFileEntry::kIgnored, 0, false},
        {"disk operation pending", kEntryFile, 10, 3, 3, SyncFileEntry::kPendingDiskOperation, 0,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncFileEntry& f = File();
        f.SetType(c.type);
        f.SetSize(c.size);
        f.SetTotalPieces(c.total);
        f.SetHaveCount(c.have, -1);
        // One entry serves all rows, so the five flags used by the table are cleared each time to
        // keep one row from leaking into the next.
        f.SetFlag(SyncFileEntry::kSelectedForDl | SyncFileEntry::kExistsOnDisk |
                      SyncFileEntry::kIgnored | SyncFileEntry::kPendingDiskOperation |
                      SyncFileEntry::kPlaceholder,
                  false);
        // Selection is the starting point for every row. flagsOff is applied last, which lets the
        // "unselected" rows take it away again.
        f.SetFlag(SyncFileEntry::kSelectedForDl, true);
        f.SetFlag(c.flagsOn, true);
        f.SetFlag(c.flagsOff, false);
        EXPECT_EQ(f.IsDownloaded(false), c.downloaded);
    }
}

TEST_F(IsDownloadedTest, AncestorsDecideWhenAsked) {
    File().SetSize(10);
    File().SetTotalPieces(1);
    File().SetHaveCount(1, -1);
    EXPECT_TRUE(File().IsDownloaded(true));
    // Deleting the folder leaves the file's own answer true and changes only the one that asks the
    // ancestors.
    Dir().SetState(SyncFileEntry::kStateDeleted);
    EXPECT_TRUE(File().IsDownloaded(false));
    EXPECT_FALSE(File().IsDownloaded(true));
    // The folder is put back to a good state so that the next refusal can come only from its type.
    Dir().SetState(SyncFileEntry::kStateCreated);
    // A file below a file is misplaced; a stream below its file is not.
    Dir().SetType(kEntryFile);
    EXPECT_FALSE(File().IsDownloaded(true));
    Dir().SetType(kEntryFolder);

    // A stream follows the selection of its file.
    Stream().SetFlag(SyncFileEntry::kExistsOnDisk, true);
    // The stream's own selection is switched off, so the true result below can only come from its
    // file being selected.
    Stream().SetFlag(SyncFileEntry::kSelectedForDl, false);
    EXPECT_TRUE(Stream().IsDownloaded(true));
    // The file still holds its single piece; only its selection changes, and that alone turns the
    // stream's answer to false.
    File().SetFlag(SyncFileEntry::kSelectedForDl, false);
    EXPECT_FALSE(Stream().IsDownloaded(true));
}

}  // namespace
