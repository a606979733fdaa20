/*
 * Checks how a running former application is asked to end before its folder is taken over. That
 * application is played by a forked child which locks sync.pid and writes a pid into it, so locks,
 * signals and process states are real. StopFormerApp is tested for its result,
 * MigrateFromFormerApp for whether the folder has moved. The children are listed in children_, and
 * a pid must leave that list once it is reaped, as the system may give its number to another
 * process.
 */
#include "sync/desktop/upgrade_former_app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/gates.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

class FormerAppTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        former_ = dir_ + "/former";
        fs::create_directory(former_);
        std::ofstream(former_ + "/settings.dat") << "state";
    }
    void TearDown() override {
        // Runs before the base class tears down. SIGKILL is needed because a holder may ignore
        // SIGTERM, and the wait keeps ended children from staying behind as zombies.
        for (pid_t pid : children_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        TempFolderTest::TearDown();
    }

    std::string PidPath() const { return former_ + "/sync.pid"; }

    // A process of this program that holds the pid file, as the former
    // application would, with `recorded` written in it (0: its own pid).
    pid_t StartHolder(bool ignore_term, pid_t recorded = 0) {
        const std::string path = PidPath();
        const pid_t pid = fork();
        if (pid == 0) {
            // Comes before the lock: once the parent sees the lock held, SIGTERM is sure to be
            // ignored already.
            if (ignore_term) signal(SIGTERM, SIG_IGN);
            const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
            // The child leaves through _exit, so it never runs the exit handlers or the remaining
            // tests it inherited from the parent.
            if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(3);
            const std::string text = std::to_string(recorded ? recorded : getpid()) + "\n";
            if (ftruncate(fd, 0) != 0 || write(fd, text.data(), text.size()) < 0) _exit(4);
            // Keeps the descriptor open, and with it the lock, until a signal ends the process.
            for (;;) pause();
        }
        children_.push_back(pid);
        // Until the child holds the lock.
        for (int i = 0; i < 500; ++i) {
            // A flock belongs to one opening of the file, so this separate descriptor conflicts
            // with the child's and can be used to probe it.
            const int fd = open(path.c_str(), O_RDONLY);
            if (fd >= 0) {
                const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
                // The probe won the lock, so the child does not hold it yet; it is given back at
                // once to let the child in.
                if (!held) flock(fd, LOCK_UN);
                close(fd);
                std::ifstream in(path);
                std::string text;
                in >> text;
                // The child locks first and writes afterwards, so the lock alone does not mean
                // that a pid can be read.
                if (held && !text.empty()) break;
            }
            // At most 500 rounds of 10 ms, about 5 seconds. After that the pid is returned even if
            // the lock was never seen.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pid;
    }
    // Reaps the child; true when SIGTERM ended it.
    bool EndedByTerm(pid_t pid) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return false;
        // Already reaped, so TearDown must not signal this number again.
        children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
    }
    // With WNOHANG, 0 means the child is still running. If it has ended, this call reaps it, and
    // it works only for children of this process.
    bool Alive(pid_t pid) const { return waitpid(pid, nullptr, WNOHANG) == 0; }

    std::string former_;
    std::vector<pid_t> children_;
};

TEST_F(FormerAppTest, NothingRunningLocksAtOnce) {
    EXPECT_TRUE(Upgrade::StopFormerApp(former_, 5));
}

TEST_F(FormerAppTest, TheFormerApplicationIsAskedToEndAndTheFolderMoves) {
    const pid_t holder = StartHolder(false);
    const std::string current = dir_ + "/current";
    // The holder has the default reaction to SIGTERM, so it ends, frees the lock and the folder
    // can move.
    Upgrade::MigrateFromFormerApp(former_, current);
    EXPECT_TRUE(EndedByTerm(holder));
    EXPECT_TRUE(fs::exists(current + "/settings.dat"));
    EXPECT_FALSE(fs::exists(former_));
}

TEST_F(FormerAppTest, AProcessThatDoesNotEndKeepsItsFolder) {
    const pid_t holder = StartHolder(true);
    EXPECT_FALSE(Upgrade::StopFormerApp(former_, 1));
    EXPECT_TRUE(Alive(holder));  // asked, never killed
    const std::string current = dir_ + "/current";
    // The lock is still held when the limit runs out, so the migration gives up before it creates
    // the new folder.
    Upgrade::MigrateFromFormerApp(former_, current, 1);
    EXPECT_TRUE(Alive(holder));
    EXPECT_TRUE(fs::exists(former_ + "/settings.dat"));
    EXPECT_FALSE(fs::exists(current));
}

TEST_F(FormerAppTest, PidsThatAreNotTheFormerApplicationAreNeverSignalled) {
    // Another program's process, whose number a stale pid file may name.
    const pid_t other = fork();
    if (other == 0) {
        // Returns only on failure; the child then has to exit here, or it would go on as a second
        // copy of the test.
        execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Listed before the check below, so that TearDown ends it even if that check stops the test.
    children_.push_back(other);
    // Once it runs the other program, it is no copy of this one.
    ASSERT_TRUE(gates::WaitUntil([other] {
        std::ifstream comm("/proc/" + std::to_string(other) + "/comm");
        std::string name;
        return std::getline(comm, name) && name == "sleep";
    }));
    // The holder keeps the lock but the file names somebody else: first the sleeping program, then
    // process 1. The holder and the sleeper must both survive, and since the lock stays taken the
    // result is false.
    for (pid_t recorded : {other, static_cast<pid_t>(1)}) {
        SCOPED_TRACE(recorded);
        const pid_t holder = StartHolder(false, recorded);
        EXPECT_FALSE(Upgrade::StopFormerApp(former_, 1));
        EXPECT_TRUE(Alive(holder));
        EXPECT_TRUE(Alive(other));
        // The next round's child waits for a lock on the same file, so this holder has to be gone
        // first.
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        children_.erase(std::remove(children_.begin(), children_.end(), holder), children_.end());
    }
}

}  // namespace
