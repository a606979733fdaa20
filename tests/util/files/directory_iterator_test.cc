/*
 * Steps through real folders and compares what the listing says about an entry with what a
 * separate file lookup says. A folder that can't be read yields one step carrying an error instead
 * of an immediate end, so a loop has to look at the error before it uses an entry. Copies of an
 * iterator share one listing and its position.
 */
#include "sync/util/files/directory_iterator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <string>

#include "sync/util/files/sync_file_info.h"
#include "tests/support/temp_folder.h"

namespace {

using DirectoryIteratorTest = TempFolderTest;

TEST_F(DirectoryIteratorTest, AnEmptyFolderEndsAtOnce) {
    DirectoryIterator it(dir_);
    EXPECT_TRUE(it.IsEnd());
    // A default-made iterator is the end value, and an empty path also ends at once, with no error
    // step.
    EXPECT_TRUE(it == DirectoryIterator());
    EXPECT_TRUE(DirectoryIterator("").IsEnd());
}

TEST_F(DirectoryIteratorTest, StepsThroughEveryEntry) {
    Put(dir_ + "/a", "1");
    Put(dir_ + "/b", "");
    Put(dir_ + "/.hidden", "1");
    ASSERT_EQ(mkdir((dir_ + "/c").c_str(), 0700), 0);
    ASSERT_EQ(symlink("/etc", (dir_ + "/l").c_str()), 0);

    struct Seen {
        int32_t listed_type;
        int32_t info_type;
    };
    std::map<std::string, Seen> seen;
    for (DirectoryIterator it = DirectoryIterator::Create(dir_); !it.IsEnd(); it.Next()) {
        ASSERT_EQ(it->GetError(), 0);
        ASSERT_NE(it->GetEntry(), nullptr);
        // The entry supplies only a name, so the folder is passed as well to build the full path.
        // The info's type can be finer than the listed one, as the empty file b shows.
        SyncFileInfo info = SyncFileInfo::CreateForEntry(dir_, *it);
        EXPECT_EQ(info.GetPath(), dir_ + "/" + it->GetName());
        seen[it->GetName()] = Seen{it->GetEntryType(), info.GetEntryType()};
    }
    // The five entries include the hidden file and the link, but not the folder's own . and ..
    // names.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen["a"].listed_type, 1);
    EXPECT_EQ(seen["a"].info_type, kEntryFile);
    EXPECT_EQ(seen["b"].listed_type, 1);  // the listing does not tell empty files apart
    EXPECT_EQ(seen["b"].info_type, kEntryEmptyFile);
    EXPECT_EQ(seen["c"].listed_type, 2);
    EXPECT_EQ(seen["l"].listed_type, 3);
    EXPECT_EQ(seen["l"].info_type, kEntrySymlink);
    EXPECT_EQ(seen[".hidden"].listed_type, 1);
}

TEST_F(DirectoryIteratorTest, AFolderThatCannotBeOpenedIsOneErrorStep) {
    DirectoryIterator missing(dir_ + "/missing");
    ASSERT_FALSE(missing.IsEnd());
    EXPECT_EQ(missing->GetError(), ENOENT);
    Put(dir_ + "/file", "x");
    DirectoryIterator file(dir_ + "/file");
    ASSERT_FALSE(file.IsEnd());
    EXPECT_EQ(file->GetError(), ENOTDIR);

    // A cloud store that registered nothing.
    DirectoryIterator cloud("cloud:/s3/acct/bucket");
    ASSERT_FALSE(cloud.IsEnd());
    EXPECT_EQ(cloud->GetError(), ENOTSUP);
}

TEST_F(DirectoryIteratorTest, CopiesShareOneListing) {
    Put(dir_ + "/a", "1");
    Put(dir_ + "/b", "1");
    DirectoryIterator first(dir_);
    DirectoryIterator second = first;
    const std::string name = first->GetName();
    second.Next();
    // Both copies read the same current entry, so moving one replaces what the other sees; the
    // name had to be copied beforehand.
    EXPECT_NE(first->GetName(), name);  // moved for both
    second.Next();
    EXPECT_TRUE(second.IsEnd());
    EXPECT_FALSE(first.IsEnd());  // only the advanced copy ends
    EXPECT_EQ(first->GetError(), 0);
    // The first copy doesn't report the end, yet its entry is gone. Code that shares a listing
    // can't rely on IsEnd alone.
    EXPECT_FALSE(first->IsValid());
}

}  // namespace
