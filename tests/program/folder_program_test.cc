// Shared folders of the configuration file through the real core: added at the
// first start, kept in "sync.dat" across a restart (where the file's entry is
// found to be there already), and removed once the file no longer lists them.
// A name in such a folder never forges a line of the log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/file_guard.h"
#include "sync/util/sync_serializer.h"
#include "tests/program/program_launch.h"
#include "tests/program/started_program_test.h"
#include "tests/support/temp_folder.h"

namespace {

using program_test::ReadFile;
using Clock = std::chrono::steady_clock;
constexpr auto kFolderConfigLimit = std::chrono::seconds(30);
constexpr char kFolderConfigApplied[] = "Config: the shared folders of the file are applied";

std::string FolderConfigSecretOf(uint8_t seed) {
    ByteVector bytes(20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed * 3 + i);
    return std::string("A").append(Base32Encode(bytes));
}

class FolderProgramTest : public program_test::StartedProgramTest {
protected:
    FolderProgramTest() : StartedProgramTest({"/one", "/two"}) {}

    std::string Config(const std::string& name, const std::string& secret,
                       const std::string& folder) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, "
                               "\"folder_defaults.use_tracker\": false, "
                               "\"shared_folders\": [{\"secret\": \""
                            << secret << "\", \"dir\": \"" << folder
                            << "\", \"use_tracker\": false, \"search_lan\": false}]}";
        return path;
    }

    // Runs the core with the configuration until this run logged `text` (and
    // the file's folders were applied: a stop that comes sooner ends that
    // step), then stops it with SIGTERM; the exit code, or -1. `logged` gets
    // the run's log.
    int Run(const std::string& config, const std::string& text, std::string* logged) {
        size_t before = Log().size();
        pid_ = program_test::LaunchWithConfig(dir_, config);
        auto deadline = Clock::now() + kFolderConfigLimit;
        const bool folders = ReadFile(config).find("shared_folders") != std::string::npos;
        while (Clock::now() < deadline &&
               (Log().find(text, before) == std::string::npos ||
                (folders && Log().find(kFolderConfigApplied, before) == std::string::npos)))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(pid_, SIGTERM);
        int status = 0;
        while (Clock::now() < deadline && waitpid(pid_, &status, WNOHANG) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bool ended = waitpid(pid_, &status, WNOHANG) == -1 || WIFEXITED(status);
        pid_ = -1;
        *logged = Log().substr(before);
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Path and secret of each folder record of the saved state.
    std::vector<std::pair<std::string, std::string>> SavedFolders() {
        size_t len = 0;
        int error = 0;
        uint8_t* data = ReadGuardedFile((dir_ + "/store/sync.dat").c_str(), &len, &error, 0);
        std::vector<std::pair<std::string, std::string>> folders;
        if (data == nullptr) return folders;
        BencodedDict state(ByteVector(data, data + len));
        free(data);
        const BencodedList* list = state.IsDict() ? state.GetList("folders") : nullptr;
        for (size_t i = 0; list != nullptr && i < list->GetCount(); ++i) {
            const BencodedDict* record = list->GetDictAt(i);
            if (record != nullptr)
                folders.emplace_back(record->GetText("path"), record->GetText("secret"));
        }
        return folders;
    }

    // The folder root's file identity the saved state records ("id_high",
    // "id_low" of the first folder's "fc"); 0, 0 when there is none.
    std::pair<int64_t, int64_t> SavedRootId() {
        size_t len = 0;
        int error = 0;
        uint8_t* data = ReadGuardedFile((dir_ + "/store/sync.dat").c_str(), &len, &error, 0);
        if (data == nullptr) return {0, 0};
        BencodedDict state(ByteVector(data, data + len));
        free(data);
        const BencodedList* list = state.IsDict() ? state.GetList("folders") : nullptr;
        const BencodedDict* record = list != nullptr ? list->GetDictAt(0) : nullptr;
        const BencodedDict* fc = record != nullptr ? record->GetDict("fc") : nullptr;
        if (fc == nullptr) return {0, 0};
        return {fc->GetInt64("id_high"), fc->GetInt64("id_low")};
    }

    std::string SavedDevice() {
        size_t len = 0;
        int error = 0;
        uint8_t* data = ReadGuardedFile((dir_ + "/store/sync.dat").c_str(), &len, &error, 0);
        if (data == nullptr) return std::string();
        BencodedDict state(ByteVector(data, data + len));
        free(data);
        return state.IsDict() ? state.GetText("device") : std::string();
    }
};

TEST_F(FolderProgramTest, TheFilesDeviceNameBecomesTheDevicesName) {
    std::string path = dir_ + "/named.conf";
    std::ofstream(path)
        << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"device_name\": \"from-the-file\"}";
    std::string log;
    ASSERT_EQ(Run(path, "My new PeerID", &log), 0) << log;
    EXPECT_EQ(SavedDevice(), "from-the-file");
}

TEST_F(FolderProgramTest, ConfiguredFolderIsAddedKeptAcrossARestartAndRemovedWhenUnlisted) {
    using Folders = std::vector<std::pair<std::string, std::string>>;
    const std::string one = dir_ + "/one", two = dir_ + "/two";
    const std::string first_secret = FolderConfigSecretOf(1),
                      second_secret = FolderConfigSecretOf(2);
    const std::string first = Config("first.conf", first_secret, one);
    std::string log;

    ASSERT_EQ(Run(first, "My new PeerID", &log), 0) << log;
    EXPECT_EQ(SavedFolders(), (Folders{{one, first_secret}}));
    EXPECT_EQ(log.find("Error while adding folder"), std::string::npos) << log;

    // The restart loads the folder; the file's entry names that very folder,
    // which is no error.
    const std::string known = "Config: known folder " + one + " kept";
    ASSERT_EQ(Run(first, known, &log), 0);
    EXPECT_NE(log.find(known), std::string::npos) << log;
    EXPECT_EQ(log.find("Error while adding folder"), std::string::npos) << log;
    EXPECT_EQ(SavedFolders(), (Folders{{one, first_secret}}));

    // The same share at another place is a real clash: refused, and said so.
    const std::string moved = Config("moved.conf", first_secret, two);
    const std::string clash =
        "Error while adding folder " + two + ": Selected folder is already added to Vantrel Vudi.";
    ASSERT_EQ(Run(moved, clash, &log), 0);
    EXPECT_NE(log.find(clash), std::string::npos) << log;
    EXPECT_EQ(SavedFolders(), (Folders{{one, first_secret}}));

    // Another folder in its place: the unlisted one goes, its files stay.
    const std::string second = Config("second.conf", second_secret, two);
    ASSERT_EQ(Run(second, "My PeerID", &log), 0) << log;
    EXPECT_EQ(SavedFolders(), (Folders{{two, second_secret}}));
    struct stat info;
    EXPECT_EQ(stat(one.c_str(), &info), 0);

    // Secrets never reach the log.
    std::string all = Log();
    EXPECT_EQ(all.find(first_secret), std::string::npos);
    EXPECT_EQ(all.find(second_secret), std::string::npos);
}

// A file name can hold any byte but '/' and NUL. One that holds a line
// break followed by a line of the log's own would read as that line to
// anyone who follows the log; it is written as one line, escaped, and the
// log stays valid UTF-8.
TEST_F(FolderProgramTest, ANameInTheFolderCannotForgeALineOfTheLog) {
    const std::string one = dir_ + "/one";
    const std::string forged = "[20240101 12:00:00.000] SF[0000:0000]: removed \"precious\"";
    const std::string names[] = {"a\n" + forged, "b\r\tc", "latin1-\xE9t\xE9"};
    for (const std::string& name : names) std::ofstream(one + "/" + name) << "x";
    // Every line of the files layer is wanted.
    std::ofstream(dir_ + "/store/debug.txt") << "FFFFFFFF\n0\n";
    std::string log;
    ASSERT_EQ(Run(Config("names.conf", FolderConfigSecretOf(3), one),
                  "indexing finished (first scan)", &log),
              0)
        << log;
    EXPECT_NE(log.find("added \"a\\x0A" + forged + "\""), std::string::npos) << log;
    EXPECT_NE(log.find("added \"b\\x0D\tc\""), std::string::npos) << log;
    EXPECT_NE(log.find("added \"latin1-\\xE9t\\xE9\""), std::string::npos) << log;
    // No line of its own for the forged text, no raw carriage return, and
    // no byte that is not UTF-8; a tab, which cannot start a line, stays.
    EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
    EXPECT_EQ(log.find("b\r"), std::string::npos) << log;
    EXPECT_EQ(log.find('\xE9'), std::string::npos) << log;
}

// A folder whose removal with its files could not finish is kept in the
// state as delete-pending; the next start proves the directory the folder's
// by its marker and takes it into the user's trash, a link in it going as a
// link, and keeps no record of it.
TEST_F(FolderProgramTest, AFolderLeftDeletePendingGoesAtTheNextStart) {
    const std::string one = dir_ + "/one", outside = dir_ + "/two";
    std::ofstream(one + "/keep.txt") << "the user's";
    std::ofstream(outside + "/precious.txt") << "not the folder's";
    ASSERT_EQ(symlink(outside.c_str(), (one + "/to-outside").c_str()), 0);
    std::string log;
    ASSERT_EQ(Run(Config("first.conf", FolderConfigSecretOf(4), one),
                  "indexing finished (first scan)", &log),
              0)
        << log;
    struct stat status;
    ASSERT_EQ(lstat((one + "/.sync/ID").c_str(), &status), 0) << log;

    // The saved record marked as a removal that did not finish.
    const std::string state_path = dir_ + "/store/sync.dat";
    size_t len = 0;
    int error = 0;
    uint8_t* data = ReadGuardedFile(state_path.c_str(), &len, &error, 0);
    ASSERT_NE(data, nullptr);
    BencodedDict state(ByteVector(data, data + len));
    free(data);
    ASSERT_TRUE(state.IsDict());
    BencEntity* folders = state.Find("folders");
    ASSERT_NE(folders, nullptr);
    ASSERT_NE(folders->AsList(), nullptr);
    BencodedDict* record = folders->AsList()->GetDictAt(0);
    ASSERT_NE(record, nullptr);
    record->SetInt("delete_pending", 1);
    SyncSerializer out;
    out.AppendEntity(state);
    ASSERT_TRUE(WriteGuardedFile(state_path.c_str(), out.Data(), out.Length()));

    const std::string plain = dir_ + "/plain.conf";
    std::ofstream(plain) << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false}";
    const std::string trashed = "moved folder \"" + one + "\" with its files to the trash";
    ASSERT_EQ(Run(plain, trashed, &log), 0);
    EXPECT_NE(log.find(trashed), std::string::npos) << log;
    EXPECT_NE(lstat(one.c_str(), &status), 0);
    EXPECT_EQ(ReadFile(dir_ + "/home/data/Trash/files/one/keep.txt"), "the user's");
    EXPECT_EQ(ReadFile(outside + "/precious.txt"), "not the folder's");
    EXPECT_TRUE(SavedFolders().empty());
}

// A root put back as another directory while the program was stopped (a
// restore, a copy) is recorded at once: a crash soon after the start does
// not leave the state naming the directory that is gone.
TEST_F(FolderProgramTest, ARootReplacedWhileStoppedIsSavedSoonAfterTheStart) {
    const std::string one = dir_ + "/one";
    std::ofstream(one + "/keep.txt") << "the user's";
    const std::string config = Config("first.conf", FolderConfigSecretOf(5), one);
    std::string log;
    ASSERT_EQ(Run(config, "indexing finished (first scan)", &log), 0) << log;
    struct stat status;
    ASSERT_EQ(stat(one.c_str(), &status), 0);
    ASSERT_EQ(SavedRootId(), std::make_pair(static_cast<int64_t>(status.st_dev),
                                            static_cast<int64_t>(status.st_ino)));

    // The same files, the folder's marker with them, in a new directory.
    ASSERT_EQ(rename(one.c_str(), (one + ".old").c_str()), 0);
    ASSERT_EQ(system(("cp -a '" + one + ".old' '" + one + "'").c_str()), 0);
    ASSERT_EQ(stat(one.c_str(), &status), 0);
    const std::pair<int64_t, int64_t> replaced(static_cast<int64_t>(status.st_dev),
                                               static_cast<int64_t>(status.st_ino));

    // Far sooner than the timed save (every ten minutes).
    const size_t before = Log().size();
    pid_ = program_test::LaunchWithConfig(dir_, config);
    const auto deadline = Clock::now() + kFolderConfigLimit;
    while (Clock::now() < deadline && SavedRootId() != replaced)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    EXPECT_EQ(SavedRootId(), replaced) << Log().substr(before);
    EXPECT_EQ(ReadFile(one + "/keep.txt"), "the user's");
}

}  // namespace
