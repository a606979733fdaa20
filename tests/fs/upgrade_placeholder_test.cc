/*
 * Checks how placeholder names with a former extension move to the current one, first for an entry
 * in memory and then for real files in a temporary folder. The fixture writes a file and makes the
 * SyncFileInfo for it. The file cases then compare the result of the call, the path that the info
 * object holds afterwards and the names left in the folder.
 */
#include "sync/fs/upgrade_placeholder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "sync/fs/sync_file_entry.h"
#include "sync/util/files/sync_file_info.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

TEST(UpgradePlaceholderTest, EntriesTakeTheCurrentExtension) {
    // A bare ".pns" stays as it is here, although the file function below renames "b.pns": the two
    // functions differ on it. ".pnsQR" has one letter too many for either.
    const std::pair<const char*, const char*> cases[] = {
        {".pnsQ", ".vtlsQ"}, {".pnsc", ".vtlsc"},  {".vtls", ".vtls"},
        {".pns", ".pns"},    {".pnsQR", ".pnsQR"}, {".xnsQ", ".xnsQ"},
    };
    for (const auto& [before, after] : cases) {
        SyncFileEntry entry;
        entry.SetPlaceholderExtension(before);
        Upgrade::UpgradePlaceholderName(entry);
        EXPECT_EQ(entry.GetPlaceholderExtension(), after) << before;
    }
}

class PlaceholderFileTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        fs::create_directory(dir_ + "/a");
    }

    std::shared_ptr<SyncFileInfo> Make(const std::string& name, const std::string& text = "") {
        const std::string path = dir_ + "/" + name;
        // The stream is a temporary and is closed at the end of this statement, so the contents
        // are written before the info object is made.
        std::ofstream(path) << text;
        return std::make_shared<SyncFileInfo>(SyncFileInfo::Create(path));
    }
    // A set, because the order in which a directory is listed is not defined.
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_ + "/a"))
            names.insert(entry.path().filename());
        return names;
    }
};

TEST_F(PlaceholderFileTest, EmptyFilesOfTheFormerExtensionAreRenamed) {
    const std::pair<const char*, const char*> cases[] = {
        {"a/b.pns", "a/b.vtls"}, {"a/c.pnsQ", "a/c.vtlsQ"}, {"a/d.pnsQR", "a/d.pnsQR"},
        {"a/e.txt", "a/e.txt"},  {"a/noext", "a/noext"},    {"a/f.vtls", "a/f.vtls"},
    };
    for (const auto& [name, renamed] : cases) {
        std::shared_ptr<SyncFileInfo> info = Make(name);
        // True also comes back when there was nothing to rename, so the result alone does not tell
        // that a file moved; the path does.
        EXPECT_TRUE(Upgrade::ChangePlaceholderExtension(info)) << name;
        EXPECT_EQ(info->GetPath(), dir_ + "/" + renamed);
        EXPECT_TRUE(info->Exists()) << renamed;
    }
    // A placeholder is empty: a file with contents keeps its name.
    std::shared_ptr<SyncFileInfo> full = Make("a/g.pns", "data");
    EXPECT_TRUE(Upgrade::ChangePlaceholderExtension(full));
    EXPECT_EQ(full->GetPath(), dir_ + "/a/g.pns");
    EXPECT_EQ(Names(), (std::set<std::string>{"b.vtls", "c.vtlsQ", "d.pnsQR", "e.txt", "noext",
                                              "f.vtls", "g.pns"}));
}

TEST_F(PlaceholderFileTest, AnExistingCurrentPlaceholderWinsAndAFailedRenameIsReported) {
    Make("a/h.vtls");
    std::shared_ptr<SyncFileInfo> old = Make("a/h.pns");
    // With both names present the former one disappears and the info object takes the path of the
    // file that was already there.
    EXPECT_TRUE(Upgrade::ChangePlaceholderExtension(old));
    EXPECT_EQ(old->GetPath(), dir_ + "/a/h.vtls");
    EXPECT_EQ(Names(), std::set<std::string>{"h.vtls"});

    std::shared_ptr<SyncFileInfo> gone = Make("a/i.pns");
    // Removed only after its info object was made, so the failure arises in the call itself. errno
    // is cleared first so that an earlier error cannot pass for this one, and the object keeps its
    // old path.
    fs::remove(dir_ + "/a/i.pns");
    errno = 0;
    EXPECT_FALSE(Upgrade::ChangePlaceholderExtension(gone));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(gone->GetPath(), dir_ + "/a/i.pns");
}

}  // namespace
