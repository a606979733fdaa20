// A fresh, empty temporary folder that goes away with everything in it when
// its owner does: TempFolder for a scope, TempFolderTest for a test that wants
// one of its own. The folder is made with mkdtemp under TMPDIR (or /tmp when
// that is unset or empty) and removed with the file layer's tree removal,
// which never follows a link out of it; no shell is started. A test that left
// a directory without write or search permission does not leave it behind:
// the tree is opened up and removed once more.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sync/util/files/directory_ops.h"

// Removes everything inside the folder, hidden entries too, and keeps the
// folder; true when it is empty afterwards.
inline bool EmptyFolder(const std::string& path) {
    std::vector<std::string> names;
    if (ListDirectory(&names, path, true) != 0) return false;
    bool removed = true;
    for (const std::string& name : names)
        removed = DeleteDirectoryTree(path + "/" + name) && removed;
    return removed;
}

class TempFolder {
public:
    // `prefix` names the folder (prefix.XXXXXX) so that one left by a killed
    // test shows whose it was; `base` is where it is made when the test needs
    // a given file system (e.g. /dev/shm).
    explicit TempFolder(const std::string& prefix = "vudi_test", const std::string& base = "") {
        std::string pattern = base;
        if (pattern.empty()) {
            const char* tmpdir = getenv("TMPDIR");
            pattern = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
        }
        pattern += "/" + prefix + ".XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempFolder() { Remove(); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Empty when the folder could not be made.
    const std::string& path() const { return path_; }
    bool ok() const { return !path_.empty(); }
    // The path of `name` inside the folder.
    std::string Path(const std::string& name) const { return path_ + "/" + name; }

    // Removes the folder now; true when nothing is left of it.
    bool Remove() {
        if (path_.empty()) return true;
        bool removed = DeleteDirectoryTree(path_);
        // A directory the walk could not read is opened up only when reached:
        // each pass goes one such level deeper.
        for (int pass = 0; !removed && pass < 8; ++pass) {
            nftw(path_.c_str(), &OpenUp, 16, FTW_PHYS);
            removed = DeleteDirectoryTree(path_);
        }
        path_.clear();
        return removed;
    }

private:
    static int OpenUp(const char* path, const struct stat* info, int type, struct FTW*) {
        if (type == FTW_D || type == FTW_DNR || type == FTW_DP)
            chmod(path, info->st_mode | S_IRWXU);
        return 0;
    }

    std::string path_;
};

// A test with a temporary folder of its own in `dir_`, removed after the test,
// and whole-file helpers that bypass the code under test.
class TempFolderTest : public testing::Test {
protected:
    void SetUp() override {
        temp_folder_ = std::make_unique<TempFolder>();
        ASSERT_TRUE(temp_folder_->ok()) << "cannot make a temporary folder";
        dir_ = temp_folder_->path();
    }
    void TearDown() override {
        if (temp_folder_) {
            EXPECT_TRUE(temp_folder_->Remove()) << dir_;
        }
        temp_folder_.reset();
    }

    static void Put(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string Get(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Sets or clears the file's immutable flag (the user's lock); false when
    // this system or user cannot.
    static bool SetImmutable(const std::string& path, bool on) {
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        close(fd);
        return ok;
    }

    std::unique_ptr<TempFolder> temp_folder_;
    std::string dir_;
};
