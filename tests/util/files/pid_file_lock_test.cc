/*
 * Checks PidFile, which holds a lock on a file and stores the holder's pid in it, and
 * StorageInstanceLock, which locks a storage folder's own sync.pid together with a configured pid
 * file. The usual order is Lock, then Write, then Close, and a refused caller learns the running
 * pid from what Write stored. Conflicts are provoked in two ways: by a second object in the same
 * process, and by a forked child that tries path_. Both must be refused while the first holder is
 * alive.
 */
#include "sync/util/files/pid_file_lock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "sync/util/files/storage_paths.h"
#include "tests/support/temp_folder.h"

namespace {

class PidFileTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        path_ = dir_ + "/sync.pid";
    }
    // Whether another process can take the lock at this moment.
    bool OtherProcessCanLock() const {
        // The child opens the file anew, so it competes with the parent's lock as a separate
        // process would. Its exit code carries the answer, and its end gives up whatever it took,
        // so a probe leaves nothing locked.
        pid_t child = fork();
        if (child == 0) {
            PidFile other(path_);
            // _exit skips the exit handlers and the flushing of stdio buffers copied from the
            // parent, which would otherwise print test output twice.
            _exit(other.Lock(nullptr) ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        // A child ended by a signal counts as unable to lock.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::string path_;
};

TEST_F(PidFileTest, HolderWritesItsPidAndKeepsOthersOut) {
    PidFile pid_file(path_);
    std::string error;
    ASSERT_TRUE(pid_file.Lock(&error)) << error;
    EXPECT_TRUE(pid_file.Lock(&error));  // held already: true at once
    ASSERT_TRUE(pid_file.Write());
    EXPECT_EQ(Get(path_), std::to_string(getpid()) + "\n");
    EXPECT_EQ(PidFile::ReadPid(path_), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::owner_write,
              std::filesystem::perms::owner_write);

    EXPECT_FALSE(OtherProcessCanLock());
    pid_file.Close();
    EXPECT_FALSE(pid_file.IsLocked());
    EXPECT_TRUE(OtherProcessCanLock());
}

TEST_F(PidFileTest, SecondLockNamesTheRunningInstance) {
    PidFile first(path_);
    ASSERT_TRUE(first.Lock(nullptr));
    ASSERT_TRUE(first.Write());

    PidFile second(path_, "Vudi Test");
    std::string error;
    // Both objects live in one process, so the refusal shows that the lock belongs to the opened
    // file and not to the process. The pid in the message comes from the file, where first.Write()
    // put it.
    EXPECT_FALSE(second.Lock(&error));
    EXPECT_FALSE(second.IsLocked());
    EXPECT_EQ(error, "Can't lock pid file. It seems Vudi Test is already running with pid " +
                         std::to_string(getpid()));
}

TEST_F(PidFileTest, LockWithoutAStoredPidOmitsIt) {
    PidFile first(path_);
    ASSERT_TRUE(first.Lock(nullptr));
    PidFile second(path_, "Vudi Test");
    std::string error;
    // The first holder locked without calling Write, so the file has no pid to quote and the
    // message stops after "running".
    EXPECT_FALSE(second.Lock(&error));
    EXPECT_EQ(error, "Can't lock pid file. It seems Vudi Test is already running");
}

TEST_F(PidFileTest, ReadingThePidFileDoesNotDropTheLock) {
    PidFile holder(path_);
    ASSERT_TRUE(holder.Lock(nullptr));
    ASSERT_TRUE(holder.Write());
    // Opening and closing the same file elsewhere in the process would drop a
    // per-process lock.
    EXPECT_NE(PidFile::ReadPid(path_), 0u);
    EXPECT_FALSE(OtherProcessCanLock());
}

TEST_F(PidFileTest, TryLockReadsTheHoldersPidWithoutTakingTheLock) {
    PidFile holder(path_);
    ASSERT_TRUE(holder.Lock(nullptr));
    ASSERT_TRUE(holder.Write());
    PidFile former(path_);
    EXPECT_EQ(former.TryLock(), static_cast<uint64_t>(getpid()));
    EXPECT_FALSE(former.IsLocked());
    EXPECT_FALSE(OtherProcessCanLock());
    // With no file there is no holder to report, and 0 stands for that.
    EXPECT_EQ(PidFile(dir_ + "/missing.pid").TryLock(), 0u);
}

TEST_F(PidFileTest, WriteReplacesALongerStaleId) {
    // The stale text is longer than a real pid. Overwriting without truncating would, for pid
    // 1234, leave "1234\n67295\n".
    Put(path_, "4294967295\n");
    PidFile pid_file(path_);
    ASSERT_TRUE(pid_file.Lock(nullptr));
    ASSERT_TRUE(pid_file.Write());
    EXPECT_EQ(Get(path_), std::to_string(getpid()) + "\n");
}

TEST_F(PidFileTest, WriteNeedsTheLock) {
    PidFile pid_file(path_);
    // Write alone neither succeeds nor creates the file, so a process that lacks the lock can't
    // replace the holder's pid.
    EXPECT_FALSE(pid_file.Write());
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(PidFileTest, UnopenablePathExplainsWhy) {
    std::string missing = dir_ + "/no/such/dir/sync.pid";
    PidFile pid_file(missing);
    std::string error;
    EXPECT_FALSE(pid_file.Lock(&error));
    EXPECT_EQ(error, "Can't open pid file " + missing + ". No such file or directory");
}

TEST_F(PidFileTest, ReadPidTable) {
    struct Case {
        const char* contents;
        uint32_t expected;
    };
    // Leading blanks are accepted. The last number exceeds the 32-bit maximum of 4294967295 and
    // must give 0, not a wrapped value that could name an unrelated process.
    const Case cases[] = {
        {"1234\n", 1234}, {"  77", 77}, {"", 0}, {"not a pid", 0}, {"99999999999999", 0},
    };
    for (const Case& c : cases) {
        Put(path_, c.contents);
        EXPECT_EQ(PidFile::ReadPid(path_), c.expected) << '"' << c.contents << '"';
    }
    EXPECT_EQ(PidFile::ReadPid(dir_ + "/missing.pid"), 0u);
}

TEST_F(PidFileTest, DefaultPathLiesInTheStorageFolder) {
    std::string previous = GetStoragePath();
    ASSERT_TRUE(SetStoragePath(dir_));
    PidFile pid_file;
    EXPECT_EQ(pid_file.GetPath(), dir_ + "/sync.pid");
    if (!previous.empty()) SetStoragePath(previous);
    // Settled at the first call: later storage changes do not move it.
    EXPECT_EQ(pid_file.GetPath(), dir_ + "/sync.pid");
    EXPECT_EQ(PidFile("/run/custom.pid").GetPath(), "/run/custom.pid");
}

TEST_F(PidFileTest, AStorageFolderIsLockedWhateverThePidFileSays) {
    StorageInstanceLock first(dir_, dir_ + "/first.pid", "Vudi Test");
    std::string error;
    ASSERT_TRUE(first.Lock(&error)) << error;
    ASSERT_TRUE(first.Write());
    EXPECT_EQ(Get(path_), std::to_string(getpid()) + "\n");
    EXPECT_EQ(Get(dir_ + "/first.pid"), std::to_string(getpid()) + "\n");

    StorageInstanceLock second(dir_, dir_ + "/second.pid", "Vudi Test");
    bool held_by_other = false;
    EXPECT_FALSE(second.Lock(&error, &held_by_other));
    EXPECT_TRUE(held_by_other);
    EXPECT_EQ(error, "Can't lock pid file. It seems Vudi Test is already running with pid " +
                         std::to_string(getpid()));
    EXPECT_EQ(second.TryLock(), static_cast<uint64_t>(getpid()));
    // The second pid file was never created, which shows that the folder's lock is tried first and
    // that its refusal ends the attempt.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/second.pid"));
    EXPECT_FALSE(OtherProcessCanLock());
    first.Close();
    EXPECT_TRUE(OtherProcessCanLock());
}

TEST_F(PidFileTest, APidFileElsewhereIsLockedTooAndBothOrNeitherAreHeld) {
    const std::string shared = dir_ + "/shared.pid";
    PidFile other(shared);
    ASSERT_TRUE(other.Lock(nullptr));
    ASSERT_TRUE(other.Write());
    ASSERT_TRUE(std::filesystem::create_directory(dir_ + "/store"));
    // The new folder is free, so only the shared pid file, held by other, can cause the refusal.
    StorageInstanceLock lock(dir_ + "/store", shared, "Vudi Test");
    std::string error;
    EXPECT_FALSE(lock.Lock(&error));
    EXPECT_FALSE(lock.IsLocked());
    EXPECT_EQ(lock.TryLock(), static_cast<uint64_t>(getpid()));
    // The storage folder's own lock was let go again.
    path_ = dir_ + "/store/sync.pid";
    EXPECT_TRUE(OtherProcessCanLock());
}

TEST_F(PidFileTest, ThePidFileMayBeTheFoldersOwnUnderAnotherName) {
    std::filesystem::create_directory_symlink(dir_, dir_ + "/link");
    // Each spelling leads to the folder's own sync.pid. Locking that file a second time through
    // another open would be refused by the lock just taken, so the class has to notice that both
    // are one file. Each pass also relies on the former lock being released when its object goes
    // out of scope.
    for (const std::string& configured : {std::string(), path_, dir_ + "/link/sync.pid"}) {
        SCOPED_TRACE(configured);
        StorageInstanceLock lock(dir_, configured, "Vudi Test");
        std::string error;
        EXPECT_TRUE(lock.Lock(&error)) << error;
        EXPECT_TRUE(lock.Write());
        EXPECT_EQ(Get(path_), std::to_string(getpid()) + "\n");
    }
}

}  // namespace
