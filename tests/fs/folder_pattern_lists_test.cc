// A folder's pattern lists on their own: which paths they answer for, the
// management server's patterns taken once per text, and the marks they put
// on a tree's entries, a newly ignored file giving up its pieces.
#include "sync/fs/folder_pattern_lists.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/log_lines.h"

namespace {

// Runs pattern texts through the folder's lists and checks the answers for paths, the flags on
// tree entries and the log lines. SetManagementPatterns is given no tree: path questions follow
// the new text at once, while marking entries takes a second step, ApplyIgnoreList or one of the
// reload calls. The root below is shared by the lists, the entries and the trees, because absolute
// paths are matched relative to it.
constexpr char kFolderPatternListsRoot[] = "/data/folder";

class FolderPatternListsTest : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = entrytest::KeyOf(SyncSecret::GenerateA());
        lists_.SetRoot(kFolderPatternListsRoot);
    }

    // Makes an entry that belongs to no tree. Tests either insert it or pass it on its own, as a
    // remote entry or a new child. It needs key_, so SetUp has to run first.
    SyncFileEntry Entry(const std::string& path, int32_t type) {
        return SyncFileEntry(*key_, PathVector(path, '/'), kFolderPatternListsRoot, type);
    }

    std::shared_ptr<FolderKey> key_;
    FolderPatternLists lists_;
};

TEST_F(FolderPatternListsTest, OnlyPathsBelowTheRootAreAskedAndManyAreAskedAtOnce) {
    // The text holds one pattern per line. "build" has no folder part and still matches sub/build,
    // so a plain name counts at a deeper level too.
    EXPECT_TRUE(lists_.SetManagementPatterns("*.tmp\nbuild"));
    struct Case {
        std::string path;
        bool ignored;
    };
    // Paths outside the root carry names that would match: /data/folderx/a.tmp ends in .tmp, so
    // its false answer comes from the root check and not from the patterns.
    const std::vector<Case> cases = {
        {std::string(kFolderPatternListsRoot) + "/a.tmp", true},
        {std::string(kFolderPatternListsRoot) + "/sub/build", true},
        {std::string(kFolderPatternListsRoot) + "/a.txt", false},
        // The root itself, a sibling that shares its prefix, and outside.
        {kFolderPatternListsRoot, false},
        {std::string(kFolderPatternListsRoot) + "/", false},
        {std::string(kFolderPatternListsRoot) + "x/a.tmp", false},
        {"/elsewhere/a.tmp", false},
        // A relative path is the lists' own form.
        {"a.tmp", true},
        {"", false},
    };
    std::vector<std::string> paths;
    for (const Case& c : cases) {
        EXPECT_EQ(lists_.IsPathIgnored(c.path), c.ignored) << c.path;
        paths.push_back(c.path);
    }
    // Filled with 2, which reads as ignored, so a slot that the call leaves unwritten fails the
    // cases that expect false. Results are matched to paths by index.
    std::vector<char> ignored(paths.size(), 2);
    lists_.MatchIgnoredPaths(paths, ignored);
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(ignored[i] != 0, cases[i].ignored) << cases[i].path;

    std::string relative;
    ASSERT_TRUE(lists_.ToListPath(std::string(kFolderPatternListsRoot) + "/x/y", &relative));
    EXPECT_EQ(relative, "x/y");
}

TEST_F(FolderPatternListsTest, TheSameManagementTextTwiceChangesNothing) {
    EXPECT_TRUE(lists_.SetManagementPatterns("a"));
    EXPECT_FALSE(lists_.SetManagementPatterns("a"));
    EXPECT_TRUE(lists_.SetManagementPatterns("b"));
    // New text replaces the old one instead of adding to it, so "a" is no longer ignored.
    EXPECT_FALSE(lists_.IsPathIgnored("a"));
    EXPECT_TRUE(lists_.IsPathIgnored("b"));
}

TEST_F(FolderPatternListsTest, TheTreeIsMarkedAndANewlyIgnoredFileGivesUpItsPieces) {
    SyncFileEntryTree tree(&key_->GetHashProvider(), nullptr, '/');
    tree.CreateRoot(kFolderPatternListsRoot);
    SyncFileEntry* kept = tree.Insert(Entry("kept.txt", kEntryFile));
    SyncFileEntry* junk = tree.Insert(Entry("junk.tmp", kEntryFile));
    ASSERT_TRUE(kept && junk);
    // The file is given a size, one piece, the created state and a selection, so that it has a
    // piece to lose when it becomes ignored.
    junk->SetSize(10);
    junk->SetTotalPieces(1);
    junk->SetState(SyncFileEntry::kStateCreated);
    junk->SetSelectedForDownload(true);
    ASSERT_TRUE(junk->SetHavePieces(1, nullptr));
    ASSERT_EQ(junk->GetHaveCount(), 1u);

    std::vector<std::pair<std::string, uint32_t>> dropped;
    // The callback gets the count from before the drop: it records 1 for junk.tmp, although
    // GetHaveCount is 0 once ApplyIgnoreList returns.
    const FolderPatternLists::PiecesDropped told = [&](SyncFileEntry& entry, uint32_t had) {
        dropped.emplace_back(entry.GetName(), had);
    };
    lists_.SetManagementPatterns("*.tmp");
    lists_.ApplyIgnoreList(tree, told);
    EXPECT_TRUE(junk->HasFlag(SyncFileEntry::kIgnored));
    EXPECT_FALSE(kept->HasFlag(SyncFileEntry::kIgnored));
    EXPECT_EQ(junk->GetHaveCount(), 0u);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0], std::make_pair(std::string("junk.tmp"), 1u));
    EXPECT_TRUE(lists_.ShouldIgnoreEntry(nullptr, *junk));
    // The remote name "other" matches no pattern, so the answer comes from the local entry, junk,
    // which is ignored.
    EXPECT_TRUE(lists_.IsRemoteEntryIgnored(junk, Entry("other", kEntryFile)));

    // The pattern goes: the mark goes, the pieces do not come back.
    lists_.SetManagementPatterns("nothing");
    lists_.ApplyIgnoreList(tree, told);
    EXPECT_FALSE(junk->HasFlag(SyncFileEntry::kIgnored));
    EXPECT_EQ(junk->GetHaveCount(), 0u);
    EXPECT_EQ(dropped.size(), 1u);
    // Below an ignored parent, and a placeholder name, are ignored too.
    kept->SetIgnored(true);
    // The only pattern left is "nothing", which does not match kept.txt/x, so the parent's mark
    // alone decides. junk has lost its mark, and its child is therefore not ignored.
    EXPECT_TRUE(lists_.ShouldIgnoreEntry(kept, Entry("kept.txt/x", kEntryFile)));
    EXPECT_FALSE(lists_.ShouldIgnoreEntry(junk, Entry("junk.tmp/x", kEntryFile)));
}

TEST_F(FolderPatternListsTest, AReloadLogsTheNewPatternsAndMarksTheTreeWhenThereIsOne) {
    StartTestLog();
    const FolderKey::LogStub log_key;
    lists_.SetManagementPatterns("*.bak");
    // Reads off the lines logged so far, so that the counts below cover the reload alone.
    NewLogLines();
    // Without a tree the reload still logs the patterns, and there is nothing to mark.
    lists_.ReloadIgnoreList(nullptr, log_key, nullptr);
    std::vector<std::string> lines = NewLogLines();
    EXPECT_EQ(CountLines(lines, "FC[0000:0000]: ignore list contents changed"), 1);
    EXPECT_EQ(CountLines(lines, "FC[0000:0000]: \"*.bak\""), 1);
    EXPECT_EQ(CountLines(lines, "FC[0000:0000]: updated ignore list"), 1);

    SyncFileEntryTree tree(&key_->GetHashProvider(), nullptr, '/');
    tree.CreateRoot(kFolderPatternListsRoot);
    SyncFileEntry* copy = tree.Insert(Entry("copy.bak", kEntryFile));
    SyncFileEntry* file = tree.Insert(Entry("file", kEntryFile));
    SyncFileEntry* stream = tree.Insert(Entry("file/stream", kEntryStream));
    ASSERT_TRUE(copy && file && stream);
    // The patterns are the same as at the first reload, but this tree has not been marked yet, so
    // copy.bak gets its flag here.
    lists_.ReloadIgnoreList(&tree, log_key, nullptr);
    EXPECT_TRUE(copy->HasFlag(SyncFileEntry::kIgnored));
    EXPECT_FALSE(file->HasFlag(SyncFileEntry::kIgnored));
    // The streams list knows no name yet: every named stream is left out.
    lists_.ReloadStreamsList(&tree, log_key, nullptr);
    EXPECT_TRUE(stream->HasFlag(SyncFileEntry::kIgnored));
    lines = NewLogLines();
    EXPECT_EQ(CountLines(lines, "FC[0000:0000]: stream white list contents changed"), 1);
    EXPECT_EQ(CountLines(lines, "FC[0000:0000]: updated stream white list"), 1);

    // This list works the other way round from the ignore list: a stream is left out unless a feed
    // lets it in. Adding the feed does not touch the tree, so both lists are reloaded before the
    // marks are expected to go.
    lists_.Streams().AddFeed(std::make_unique<StreamWhiteList::AllFeed>());
    lists_.SetManagementPatterns("*.tmp");
    lists_.ReloadIgnoreList(&tree, log_key, nullptr);
    lists_.ReloadStreamsList(&tree, log_key, nullptr);
    EXPECT_FALSE(copy->HasFlag(SyncFileEntry::kIgnored));
    EXPECT_FALSE(stream->HasFlag(SyncFileEntry::kIgnored));
}

}  // namespace
