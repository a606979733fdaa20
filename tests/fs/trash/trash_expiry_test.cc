// Expiry of the trash on disk: the age limit to the second, folders emptied
// by expiry, names kept by the caller, the filter at every level, and a scan
// cut short by the folder stopping.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sync/fs/trash/sync_trash_folder.h"
#include "tests/fs/trash/trash_test_util.h"

namespace {

using TrashExpiryTest = trashtest::TrashTest;

// Each case builds a fresh folder over an empty trash and ages one file by its modification time.
// The limit is ttl_days * 86400 seconds and only a greater age expires: with 30 days, an age of
// 2592000 stays and 2592001 goes. A limit of 0 turns expiry off, yet the scan still returns true,
// so the result does not say whether anything was removed.
TEST_F(TrashExpiryTest, AFileOneSecondPastItsTimeToLiveGoes) {
    struct Case {
        const char* label;
        int32_t ttl_days;
        int64_t age;
        bool stays;
    };
    const Case cases[] = {
        {"young", 30, 10, true},
        {"exactly at the limit", 30, 30 * 86400, true},
        {"one second past", 30, 30 * 86400 + 1, false},
        {"one day limit, inside", 1, 86399, true},
        {"one day limit, past", 1, 86401, false},
        {"expiry off", 0, 1000 * 86400, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        general_->sync_trash_ttl.store(c.ttl_days);
        std::unique_ptr<SyncTrashFolder> trash = Trash();
        Plant(trash_ + "/f.bin", "12345", kNow - c.age);
        SyncTrashFolder::RemovedList removed;
        EXPECT_TRUE(trash->ScanTrash(&removed));
        EXPECT_EQ(Exists(trash_ + "/f.bin"), c.stays);
        // Both start at 99 so that a GetScanStats that left them untouched could not pass for a
        // count of zero.
        uint32_t count = 99;
        uint64_t bytes = 99;
        trash->GetScanStats(&count, &bytes);
        // Expiry off counts nothing; otherwise only what stayed is counted.
        const bool counted = c.stays && c.ttl_days != 0;
        EXPECT_EQ(count, counted ? 1u : 0u);
        EXPECT_EQ(bytes, counted ? 5u : 0u);
        // Files that stayed are cleared here, so no case finds what an earlier one left.
        std::filesystem::remove_all(trash_);
    }
}

// A trash keeps files for its own core's time to live: two days old is past
// a core's one day, not past another core's thirty.
TEST_F(TrashExpiryTest, TheTimeToLiveIsTheOneOfTheFoldersCore) {
    general_->sync_trash_ttl.store(30);
    auto general = std::make_shared<GeneralSettings>();
    general->sync_trash_ttl.store(1);
    auto own = std::make_unique<SyncTrashFolder>(root_, true, 1, general);
    own->SetPath(prefs_, nullptr);
    SyncTrashFolder::RemovedList removed;
    Plant(trash_ + "/f.bin", "12345", kNow - 2 * 86400);
    // Both folders work on the same trash directory, so the order matters: the thirty-day scan has
    // to run while the file is still there, since the one-day scan deletes it.
    EXPECT_TRUE(Trash()->ScanTrash(&removed));
    EXPECT_TRUE(Exists(trash_ + "/f.bin"));
    EXPECT_TRUE(own->ScanTrash(&removed));
    EXPECT_FALSE(Exists(trash_ + "/f.bin"));
}

// This test sets no limit of its own and relies on the fixture's lying between 60 seconds and 31
// days.
TEST_F(TrashExpiryTest, EmptiedFoldersGoAndFoldersWithYoungFilesStay) {
    std::unique_ptr<SyncTrashFolder> trash = Trash();
    const int64_t old = kNow - 31 * 86400;
    Plant(trash_ + "/gone/deep/a", "a", old);
    Plant(trash_ + "/gone/b", "b", old);
    Plant(trash_ + "/mixed/old", "o", old);
    Plant(trash_ + "/mixed/young", "young", kNow - 60);
    SyncTrashFolder::RemovedList removed;
    EXPECT_TRUE(trash->ScanTrash(&removed));
    // The nested folder has to be emptied and removed before its parent can count as empty, so
    // this also covers removal from the bottom up.
    EXPECT_FALSE(Exists(trash_ + "/gone"));
    EXPECT_FALSE(Exists(trash_ + "/mixed/old"));
    EXPECT_TRUE(Exists(trash_ + "/mixed/young"));
    EXPECT_TRUE(Exists(trash_));
    uint32_t count = 0;
    uint64_t bytes = 0;
    trash->GetScanStats(&count, &bytes);
    // Only the surviving file is counted, with the 5 bytes of its text; the three expired ones add
    // nothing.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(bytes, 5u);
}

// All four files are past the limit, so what stays does so by name or by the filter. Kept names
// are compared with the bare file name, while the filter receives the full path and holds a file
// by returning false.
TEST_F(TrashExpiryTest, KeptNamesStayAndTheFilterIsAskedAtEveryLevel) {
    std::unique_ptr<SyncTrashFolder> trash = Trash();
    const int64_t old = kNow - 40 * 86400;
    const std::string streams = prefs_ + "/Streams";
    Plant(streams + "/keep", "kept!", old);
    Plant(streams + "/drop", "d", old);
    Plant(streams + "/sub/held", "h", old);
    Plant(streams + "/sub/free", "f", old);
    std::vector<std::string> asked;
    uint32_t count = 0;
    uint64_t bytes = 0;
    const bool empty =
        trash->Cleanup(streams, {"keep"}, &count, &bytes, [&](const std::string& path) {
            asked.push_back(path);
            return path != streams + "/sub/held";
        });
    EXPECT_FALSE(empty);
    EXPECT_TRUE(Exists(streams + "/keep"));
    EXPECT_FALSE(Exists(streams + "/drop"));
    EXPECT_TRUE(Exists(streams + "/sub/held"));
    EXPECT_FALSE(Exists(streams + "/sub/free"));
    // The file kept by name is counted with its 5 bytes. The one held by the filter also stays on
    // disk but is left out; counting it would give 2 files and 6 bytes.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(bytes, 5u);
    // Directory listings come in no fixed order, so the paths are sorted before comparing. The
    // kept name is never put to the filter, and neither is the subfolder itself.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{streams + "/drop", streams + "/sub/free",
                                               streams + "/sub/held"}));
}

TEST_F(TrashExpiryTest, AStoppingFolderEndsTheScanWithoutNumbers) {
    std::unique_ptr<SyncTrashFolder> trash = Trash();
    Plant(trash_ + "/old", "o", kNow - 90 * 86400);
    trash->SetStopping();
    SyncTrashFolder::RemovedList removed;
    // False means the scan did not run to its end; even a file 90 days old is left in place.
    EXPECT_FALSE(trash->ScanTrash(&removed));
    EXPECT_TRUE(Exists(trash_ + "/old"));
    EXPECT_TRUE(trash->IsStopping());
}

TEST_F(TrashExpiryTest, ADisabledOrMissingTrashIsNotScanned) {
    std::unique_ptr<SyncTrashFolder> trash = Trash();
    Plant(trash_ + "/old", "o", kNow - 90 * 86400);
    trash->SetDeleteToTrash(false);
    SyncTrashFolder::RemovedList removed;
    EXPECT_FALSE(trash->ScanTrash(&removed));
    EXPECT_TRUE(Exists(trash_ + "/old"));
    // With the directory gone and the trash enabled again, the second false can only come from the
    // missing directory.
    std::filesystem::remove_all(trash_);
    trash->SetDeleteToTrash(true);
    EXPECT_FALSE(trash->ScanTrash(&removed));
}

}  // namespace
