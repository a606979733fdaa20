// Starts the real core in a private HOME and storage folder and drives it the
// way a user or a service manager would: first start, restart, a second
// instance, SIGTERM, configuration refusals and a damaged state file; and
// checks the front end that the start installs and the end removes.
#include "sync/app/wndmain.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "sync/app/sync_manager.h"
#include "sync/core/run_context.h"
#include "sync/desktop/linux_platform.h"
#include "sync/util/base64.h"
#include "sync/util/files/file_guard.h"
#include "tests/program/program_launch.h"
#include "tests/program/started_program_test.h"
#include "tests/support/gates.h"
#include "tests/support/program_core_start.h"
#include "tests/support/temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kWndmainPoll = std::chrono::milliseconds(50);

std::string WndmainReadAll(const std::string& path) {
    return program_test::ReadFile(path);
}

bool WndmainExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

std::string GuardedContent(const std::string& path) {
    size_t len = 0;
    int error = 0;
    uint8_t* data = ReadGuardedFile(path.c_str(), &len, &error, 0);
    if (data == nullptr) return std::string();
    std::string content(reinterpret_cast<char*>(data), len);
    free(data);
    return content;
}

std::string BencText(const std::string& text) {
    return std::to_string(text.size()) + ":" + text;
}

// What tells that a file was rewritten: another inode, another time or other bytes.
struct FileSnapshot {
    ino_t inode = 0;
    long mtime_ns = -1;
    std::string bytes;
    bool operator==(const FileSnapshot& other) const {
        return inode == other.inode && mtime_ns == other.mtime_ns && bytes == other.bytes;
    }
};

std::ostream& operator<<(std::ostream& out, const FileSnapshot& file) {
    return out << "inode " << file.inode << ", " << file.bytes.size() << " bytes";
}

FileSnapshot WndmainSnapshot(const std::string& path) {
    FileSnapshot file;
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return file;
    file.inode = info.st_ino;
    file.mtime_ns = info.st_mtim.tv_nsec;
    file.bytes = WndmainReadAll(path);
    return file;
}

struct Child {
    pid_t pid = -1;
    std::string out_path;
    int status = -1;
    bool exited = false;
};

class CoreProgramTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        home_ = dir_ + "/home";
        storage_ = dir_ + "/store";
        ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(storage_.c_str(), 0700), 0);
    }

    void TearDown() override {
        for (Child& child : children_) {
            if (child.exited) continue;
            kill(child.pid, SIGKILL);
            waitpid(child.pid, nullptr, 0);
        }
        TempFolderTest::TearDown();
    }

    // Starts vudi with its output (both streams) in a file of its own and its
    // standard input from the file input names (none: the test's own).
    size_t Launch(std::vector<std::string> args, const std::string& input = std::string()) {
        Child child;
        child.out_path = dir_ + "/out" + std::to_string(children_.size()) + ".txt";
        args.insert(args.begin(), VUDI_EXECUTABLE);
        // Everything the child needs is made before the fork (see
        // ChildEnvironment).
        program_test::ChildEnvironment env(home_);
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const char* out_path = child.out_path.c_str();
        const char* input_path = input.empty() ? nullptr : input.c_str();
        const char* work_dir = dir_.c_str();
        const int child_umask = child_umask_;
        pid_t pid = fork();
        if (pid == 0) {
            int out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            if (input_path != nullptr) {
                int in = open(input_path, O_RDONLY);
                if (in < 0) _exit(125);
                dup2(in, STDIN_FILENO);
                // Standard input is the program's only descriptor on the file.
                if (in != STDIN_FILENO) close(in);
            }
            if (child_umask >= 0) umask(static_cast<mode_t>(child_umask));
            if (chdir(work_dir) != 0) _exit(126);
            execve(argv[0], argv.data(), env.Get());
            _exit(127);
        }
        child.pid = pid;
        children_.push_back(child);
        return children_.size() - 1;
    }

    std::vector<std::string> StorageArgs() { return {"--storage", storage_}; }

    // Exit code, or -1 when it did not end within the limit (or was killed).
    int WaitExit(size_t index, std::chrono::seconds limit = kStartLimit) {
        Child& child = children_[index];
        auto deadline = Clock::now() + limit;
        while (!child.exited && Clock::now() < deadline) {
            int status = 0;
            if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
                child.exited = true;
                child.status = status;
                break;
            }
            std::this_thread::sleep_for(kWndmainPoll);
        }
        if (!child.exited || !WIFEXITED(child.status)) return -1;
        return WEXITSTATUS(child.status);
    }

    bool WaitForLog(const std::string& text, std::chrono::seconds limit = kStartLimit) {
        return program_test::WaitFor(
            [&] { return WndmainReadAll(storage_ + "/sync.log").find(text) != std::string::npos; },
            limit);
    }

    bool WaitForFile(const std::string& name, std::chrono::seconds limit = kStartLimit) {
        return program_test::WaitFor([&] { return WndmainExists(storage_ + "/" + name); }, limit);
    }

    std::string Output(size_t index) { return WndmainReadAll(children_[index].out_path); }

    // The program at index opened the FIFO itself (its standard input is one
    // descriptor on it already) and its main thread sleeps in a wait for
    // bytes: it is in the read of the configuration, as nothing else in the
    // program waits on that file.
    bool WaitsReadingFifo(size_t index, const std::string& fifo) {
        struct stat target;
        if (stat(fifo.c_str(), &target) != 0) return false;
        const std::string process = "/proc/" + std::to_string(Pid(index));
        int descriptors = 0;
        DIR* listing = opendir((process + "/fd").c_str());
        if (listing == nullptr) return false;
        while (dirent* entry = readdir(listing)) {
            struct stat info;
            if (entry->d_name[0] == '.') continue;
            if (stat((process + "/fd/" + entry->d_name).c_str(), &info) == 0 &&
                info.st_dev == target.st_dev && info.st_ino == target.st_ino)
                ++descriptors;
        }
        closedir(listing);
        if (descriptors < 2) return false;
        std::string wait;
        std::getline(std::ifstream(process + "/wchan"), wait);
        return wait.find("poll") != std::string::npos || wait.find("pipe") != std::string::npos;
    }

    // The start at index ended as a second instance beside the one at running.
    void ExpectRefusedBeside(size_t index, size_t running) {
        EXPECT_EQ(WaitExit(index), 1);
        std::string out = Output(index);
        EXPECT_NE(
            out.find("Can't lock pid file. It seems Vantrel Vudi is already running with pid " +
                     std::to_string(Pid(running)) + "\n"),
            std::string::npos)
            << out;
    }
    std::string LastOutput() { return Output(children_.size() - 1); }
    pid_t Pid(size_t index) { return children_[index].pid; }

    std::string Write(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    // Runs the core until its state is loaded, then stops it with SIGTERM.
    // Without the storage option the core uses its default folder, which
    // storage_ must then name.
    int RunOnce(const std::vector<std::string>& extra = {}, bool storage_option = true) {
        std::vector<std::string> args = storage_option ? StorageArgs() : std::vector<std::string>();
        args.insert(args.end(), extra.begin(), extra.end());
        size_t index = Launch(args);
        size_t logged = WndmainReadAll(storage_ + "/sync.log").size();
        auto deadline = Clock::now() + kStartLimit;
        // The state is loaded once the own peer id was logged by this run.
        while (Clock::now() < deadline &&
               WndmainReadAll(storage_ + "/sync.log").find("PeerID", logged) == std::string::npos)
            std::this_thread::sleep_for(kWndmainPoll);
        kill(Pid(index), SIGTERM);
        return WaitExit(index);
    }

    std::string home_;
    std::string storage_;
    std::vector<Child> children_;
    // The umask the next children start with; -1: the test's own.
    int child_umask_ = -1;
};

// The 40 hex digits logged after "<message>: ", or empty.
std::string LoggedPeerId(const std::string& log, const std::string& message) {
    size_t at = log.find(message + ": ");
    if (at == std::string::npos) return std::string();
    std::string id = log.substr(at + message.size() + 2, 41);
    if (id.size() != 41 || isxdigit(static_cast<unsigned char>(id[40]))) return std::string();
    id.pop_back();
    for (char c : id)
        if (!isxdigit(static_cast<unsigned char>(c))) return std::string();
    return id;
}

TEST_F(CoreProgramTest, FirstStartWritesItsFilesAndARestartKeepsThePeerId) {
    ASSERT_EQ(RunOnce(), 0);
    for (const char* name : {"sync.log", "debug.txt", "sync.pid", "settings.dat", "sync.dat"})
        EXPECT_TRUE(WndmainExists(storage_ + "/" + name)) << name;

    struct stat info;
    ASSERT_EQ(stat((storage_ + "/sync.dat").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The payload is guarded and keeps its keys in write order.
    std::string state = GuardedContent(storage_ + "/sync.dat");
    ASSERT_FALSE(state.empty());
    EXPECT_EQ(state.front(), 'd');
    size_t last = 0;
    for (const char* key : {"version", "volume_id", "device", "next_event_id", "paused", "folders",
                            "transfer_jobs", "total_entries"}) {
        size_t at = state.find(BencText(key), last);
        ASSERT_NE(at, std::string::npos) << key << " in " << state;
        last = at;
    }
    EXPECT_NE(state.find(BencText("version") + BencText("3.1.2")), std::string::npos);

    std::string log = WndmainReadAll(storage_ + "/sync.log");
    std::string first = LoggedPeerId(log, "My new PeerID");
    ASSERT_FALSE(first.empty()) << log;
    EXPECT_NE(log.find("Received shutdown request via signal 15"), std::string::npos);
    EXPECT_NE(log.find("Shutdown. Saving config sync.dat"), std::string::npos);
    // A first start has no file yet to complain about.
    EXPECT_EQ(log.find("Unsupported or empty sync.dat file"), std::string::npos) << log;

    ASSERT_EQ(RunOnce(), 0);
    std::string again = WndmainReadAll(storage_ + "/sync.log").substr(log.size());
    EXPECT_EQ(LoggedPeerId(again, "My PeerID"), first) << again;
    EXPECT_EQ(again.find("My new PeerID"), std::string::npos);
}

// Whatever the umask takes, what the program makes for the user stays the
// user's to read and write: the state files, the databases, the log, the pid
// file and the synced folder.
TEST_F(CoreProgramTest, AStrictUmaskLeavesTheOwnerAllItMade) {
    const std::string synced = dir_ + "/synced";
    const std::string config = Write(
        "sync.conf",
        "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"folder_defaults.use_tracker\": false, "
        "\"storage_path\": \"" +
            storage_ +
            "\", \"shared_folders\": [{\"secret\": "
            "\"AF7FL6TGWJB5RRJPIIQN4ZD7FKTQFTZM7\", \"dir\": \"" +
            synced + "\", \"use_tracker\": false, \"search_lan\": false}]}");
    child_umask_ = 0277;
    const size_t index = Launch({"--config", config});
    ASSERT_TRUE(WaitForFile("storage.db"));
    ASSERT_TRUE(WaitForLog("Config: the shared folders of the file are applied"));
    kill(Pid(index), SIGTERM);
    ASSERT_EQ(WaitExit(index), 0) << Output(index);
    std::vector<std::string> seen;
    for (const std::string& top : {storage_, synced}) {
        for (const auto& item : std::filesystem::recursive_directory_iterator(top)) {
            struct stat info;
            ASSERT_EQ(lstat(item.path().c_str(), &info), 0);
            const mode_t need = S_ISDIR(info.st_mode) ? 0700 : 0600;
            EXPECT_EQ(info.st_mode & need, need)
                << item.path() << " is " << std::oct << (info.st_mode & 07777);
            seen.push_back(item.path().filename());
        }
    }
    for (const char* name : {"sync.dat", "settings.dat", "storage.db", "sync.log", "sync.pid"})
        EXPECT_NE(std::find(seen.begin(), seen.end(), name), seen.end()) << name;
    struct stat root;
    ASSERT_EQ(stat(synced.c_str(), &root), 0);
    EXPECT_EQ(root.st_mode & 0700, 0700u);
}

TEST_F(CoreProgramTest, InterruptEndsTheRunInOrderToo) {
    size_t index = Launch(StorageArgs());
    ASSERT_TRUE(WaitForLog("PeerID"));
    kill(Pid(index), SIGINT);
    EXPECT_EQ(WaitExit(index), 0);
    std::string log = WndmainReadAll(storage_ + "/sync.log");
    EXPECT_NE(log.find("Received shutdown request via signal 2"), std::string::npos) << log;
    EXPECT_NE(log.find("Shutdown. Saving config sync.dat"), std::string::npos) << log;
}

TEST_F(CoreProgramTest, StoredDeviceNameAndUnloadableRecordsSurviveARun) {
    // A folder of a kind this build cannot load and a job of an unknown type.
    const std::string folder = "d11:folder_typei77e4:name6:photose";
    const std::string job = "d4:typei99e3:urli7ee";
    const std::string state = "d6:device11:test-device13:next_event_idi42e7:folders" +
                              std::string("l") + folder + "e13:transfer_jobsl" + job +
                              "e7:version5:3.1.2e";
    ASSERT_TRUE(WriteGuardedFile((storage_ + "/sync.dat").c_str(),
                                 reinterpret_cast<const uint8_t*>(state.data()), state.size()));
    ASSERT_EQ(RunOnce(), 0);
    std::string saved = GuardedContent(storage_ + "/sync.dat");
    EXPECT_NE(saved.find(BencText("device") + BencText("test-device")), std::string::npos) << saved;
    EXPECT_NE(saved.find(BencText("next_event_id") + "i42e"), std::string::npos) << saved;
    EXPECT_NE(saved.find(BencText("folders") + "l" + folder + "e"), std::string::npos) << saved;
    EXPECT_NE(saved.find(BencText("transfer_jobs") + "l" + job + "e"), std::string::npos) << saved;
}

TEST_F(CoreProgramTest, SecondInstanceIsRefusedAndLeavesTheFirstLogAlone) {
    size_t first = Launch(StorageArgs());
    ASSERT_TRUE(WaitForLog("PeerID"));
    // An empty start logs its peer id, then saves the settings and then the
    // state: once the state is there, the settings are no longer changing.
    ASSERT_TRUE(WaitForFile("sync.dat"));
    std::string log_before = WndmainReadAll(storage_ + "/sync.log");
    const FileSnapshot settings_before = WndmainSnapshot(storage_ + "/settings.dat");

    size_t second = Launch(StorageArgs());
    ExpectRefusedBeside(second, first);
    // The refused start wrote no line of its own into the running one's log.
    std::string log_after = WndmainReadAll(storage_ + "/sync.log");
    ASSERT_GE(log_after.size(), log_before.size());
    EXPECT_EQ(log_after.compare(0, log_before.size(), log_before), 0);
    size_t self_tests = 0;
    for (size_t at = log_after.find("test sha1:"); at != std::string::npos;
         at = log_after.find("test sha1:", at + 1))
        ++self_tests;
    EXPECT_EQ(self_tests, 1u);
    // Nor did it rewrite the running one's settings.
    EXPECT_EQ(WndmainSnapshot(storage_ + "/settings.dat"), settings_before);

    kill(Pid(first), SIGTERM);
    EXPECT_EQ(WaitExit(first), 0);
}

TEST_F(CoreProgramTest, ASecondInstanceIsRefusedWhateverItsPidFile) {
    // Each configuration moves the pid file somewhere else; the storage
    // folder stays the one both would write.
    std::string first_config =
        Write("a.conf", "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"pid_file\": \"" +
                            dir_ + "/a.pid\"}");
    std::string second_config =
        Write("b.conf", "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"pid_file\": \"" +
                            dir_ + "/b.pid\"}");
    size_t first = Launch({"--config", first_config, "--storage", storage_});
    ASSERT_TRUE(WaitForLog("PeerID"));
    ASSERT_TRUE(WaitForFile("sync.dat"));
    // The configured file names the running instance too.
    EXPECT_EQ(WndmainReadAll(dir_ + "/a.pid"), std::to_string(Pid(first)) + "\n");

    size_t second = Launch({"--config", second_config, "--storage", storage_});
    ExpectRefusedBeside(second, first);
    kill(Pid(first), SIGTERM);
    EXPECT_EQ(WaitExit(first), 0);
}

TEST_F(CoreProgramTest, AStorageFolderOthersCanReachIsMadeOwnerOnly) {
    const struct {
        mode_t mode;
        const char* said;
    } cases[] = {
        {0777, "could be written by others (mode 0777): made owner-only"},
        // As a folder made by hand (mkdir with the usual umask) is.
        {0755, "could be read by others (mode 0755): made owner-only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        ASSERT_EQ(chmod(storage_.c_str(), c.mode), 0);
        ASSERT_EQ(RunOnce(), 0);
        struct stat info;
        ASSERT_EQ(stat(storage_.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_NE(LastOutput().find(c.said), std::string::npos) << LastOutput();
    }
}

TEST_F(CoreProgramTest, IdleTicksDoNotRewriteTheStateFile) {
    // Every tick may save: only an unchanged state keeps the file as it is.
    std::string config =
        Write("often.conf",
              "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"config_save_interval\": 0}");
    size_t index = Launch({"--config", config, "--storage", storage_});
    ASSERT_TRUE(WaitForLog("PeerID"));
    // Past the first save of the empty start.
    ASSERT_TRUE(WaitForFile("sync.dat"));
    struct stat before;
    ASSERT_EQ(stat((storage_ + "/sync.dat").c_str(), &before), 0);
    std::string content = WndmainReadAll(storage_ + "/sync.dat");
    // Ticks with nothing changed, up to one that shows it ran: every few
    // ticks the core reloads its debug options when their file changed, and
    // logs the mask it set.
    const std::string reloaded = "Debug log mask has been set to";
    const size_t logged = WndmainReadAll(storage_ + "/sync.log").size();
    struct stat debug;
    ASSERT_EQ(stat((storage_ + "/debug.txt").c_str(), &debug), 0);
    const struct timespec touched[2] = {debug.st_atim, {debug.st_mtim.tv_sec + 7, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (storage_ + "/debug.txt").c_str(), touched, 0), 0);
    ASSERT_TRUE(gates::WaitUntil([&] {
        return WndmainReadAll(storage_ + "/sync.log").find(reloaded, logged) != std::string::npos;
    }));
    struct stat after;
    ASSERT_EQ(stat((storage_ + "/sync.dat").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(WndmainReadAll(storage_ + "/sync.dat"), content);
    kill(Pid(index), SIGTERM);
    EXPECT_EQ(WaitExit(index), 0);
}

TEST_F(CoreProgramTest, TermsMustBeAgreedInAConfigurationFile) {
    std::string refused = Write("refused.conf", "{\"device_name\": \"d\"}");
    size_t index = Launch({"--config", refused, "--storage", storage_});
    EXPECT_EQ(WaitExit(index), 1);
    std::string out = Output(index);
    EXPECT_NE(out.find("In order to proceed, you must agree to the terms of the Vudi EULA; see "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("/legal/eula.\nBy setting the parameter \"agree_to_EULA\" to \"yes\", you "
                       "are agreeing to the EULA."),
              std::string::npos)
        << out;
    EXPECT_FALSE(WndmainExists(storage_ + "/sync.dat"));
    // The refusal reaches the log too, not only the console.
    EXPECT_NE(WndmainReadAll(storage_ + "/sync.log").find("you must agree to the terms"),
              std::string::npos);

    std::string agreed = Write("agreed.conf", "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false}");
    EXPECT_EQ(RunOnce({"--config", agreed}), 0);
    EXPECT_TRUE(WndmainExists(storage_ + "/sync.dat"));
}

TEST_F(CoreProgramTest, ConflictingWebUiCredentialsAreRefused) {
    std::string path =
        Write("both.conf",
              "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"webui\": {\"password\": \"a\", "
              "\"password_hash_unified\": \"b\"}}");
    size_t index = Launch({"--config", path, "--storage", storage_});
    EXPECT_EQ(WaitExit(index), 1);
    EXPECT_NE(Output(index).find(
                  "Using 'password' and 'password_hash_unified' at the same time is prohibited!\n"),
              std::string::npos)
        << Output(index);
    EXPECT_FALSE(WndmainExists(storage_ + "/sync.pid"));
}

TEST_F(CoreProgramTest, DamagedStateFileIsKeptAndNotOverwritten) {
    const std::string damaged = "this is not a state file";
    std::ofstream(storage_ + "/sync.dat") << damaged;
    ASSERT_EQ(RunOnce(), 0);
    EXPECT_EQ(WndmainReadAll(storage_ + "/sync.dat"), damaged);
    bool copy_found = false;
    DIR* folder = opendir(storage_.c_str());
    ASSERT_NE(folder, nullptr);
    while (dirent* entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (name.rfind("sync.dat.", 0) == 0 && name.size() > 8 &&
            name.compare(name.size() - 8, 8, ".damaged") == 0)
            copy_found = WndmainReadAll(storage_ + "/" + name) == damaged;
    }
    closedir(folder);
    EXPECT_TRUE(copy_found);
}

// The text after "<key>" in the bencoded settings, as "<length>:<text>".
std::string StoredText(const std::string& settings, const std::string& key) {
    size_t at = settings.find(BencText(key));
    if (at == std::string::npos) return std::string();
    at += BencText(key).size();
    size_t colon = settings.find(':', at);
    if (colon == std::string::npos) return std::string();
    size_t length = std::stoul(settings.substr(at, colon - at));
    return settings.substr(colon + 1, length);
}

TEST_F(CoreProgramTest, FirstStartOnTheDefaultFolderAsksOnceForStartAtLoginAndMakesAClientId) {
    storage_ = home_ + "/data/Vantrel Vudi";
    ASSERT_EQ(RunOnce({}, false), 0);
    EXPECT_NE(LastOutput().find("Start at login asked for"), std::string::npos) << LastOutput();
    std::string id = StoredText(GuardedContent(storage_ + "/settings.dat"), "computer_id");
    ASSERT_EQ(id.size(), 16u) << id;
    EXPECT_EQ(
        id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << id;

    // Not a first start any more: no new request, and the same client id.
    ASSERT_EQ(RunOnce({}, false), 0);
    EXPECT_EQ(LastOutput().find("Start at login"), std::string::npos) << LastOutput();
    EXPECT_EQ(StoredText(GuardedContent(storage_ + "/settings.dat"), "computer_id"), id);
}

TEST_F(CoreProgramTest, NamedStorageFolderNeverAsksForStartAtLogin) {
    ASSERT_EQ(RunOnce(), 0);
    EXPECT_TRUE(WndmainExists(storage_ + "/settings.dat"));
    EXPECT_EQ(LastOutput().find("Start at login"), std::string::npos) << LastOutput();
    EXPECT_EQ(WndmainReadAll(storage_ + "/sync.log").find("Start at login"), std::string::npos);
}

TEST_F(CoreProgramTest, DecryptTakesTheSecretFromStandardInputWithoutShowingIt) {
    const std::string secret = "DWYSECRETFROMSTDIN7Q";
    std::string input = Write("secret.txt", secret + "\r\n");
    std::vector<std::string> rest = {dir_ + "/folder.db", dir_ + "/encrypted", dir_ + "/plain"};
    std::vector<std::string> args = StorageArgs();
    args.insert(args.end(), {"--decrypt", "-"});
    args.insert(args.end(), rest.begin(), rest.end());
    size_t index = Launch(args, input);
    EXPECT_EQ(WaitExit(index), 2);
    std::string out = Output(index);
    EXPECT_NE(out.find("Error: invalid or wrong secret/db. Can't decrypt\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
    EXPECT_EQ(WndmainReadAll(storage_ + "/sync.log").find(secret), std::string::npos);

    // The secret as the value itself still works, and is not logged either.
    const std::string in_argument = "DARGUMENTSECRET5K";
    args = StorageArgs();
    args.insert(args.end(), {"--decrypt", in_argument});
    args.insert(args.end(), rest.begin(), rest.end());
    index = Launch(args);
    EXPECT_EQ(WaitExit(index), 2);
    out = Output(index);
    EXPECT_NE(out.find("Error: invalid or wrong secret/db. Can't decrypt\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find(in_argument), std::string::npos) << out;
    EXPECT_EQ(WndmainReadAll(storage_ + "/sync.log").find(in_argument), std::string::npos);
    // A one-shot command starts no core.
    EXPECT_FALSE(WndmainExists(storage_ + "/sync.dat"));
}

TEST_F(CoreProgramTest, MissingStorageFolderIsRefused) {
    // The default folder cannot be made: it would sit under a plain file.
    std::ofstream(home_ + "/data") << "x";
    size_t index = Launch({});
    EXPECT_EQ(WaitExit(index), 1);
    EXPECT_NE(Output(index).find("Storage folder doesn't exist"), std::string::npos)
        << Output(index);
}

// The names in a folder.
std::vector<std::string> NamesIn(const std::string& folder) {
    std::vector<std::string> names;
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) return names;
    while (dirent* entry = readdir(listing)) names.emplace_back(entry->d_name);
    closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

// The state's files go straight into the storage folder: the root of the
// file system, a folder the whole system shares and a kernel file system
// are refused, named by the configuration file or by the option, before
// anything is written there.
TEST_F(CoreProgramTest, SystemPlacesAreRefusedAsTheStorageFolder) {
    struct Case {
        std::string place;
        bool in_file;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"/", true, "it is the root of the file system"},
        {"/", false, "it is the root of the file system"},
        {"/usr", true, "it is a folder the whole system shares"},
        {"/var/lib/", false, "it is a folder the whole system shares"},
        {"/sys/kernel", true, "it lies on the kernel's sysfs file system"},
        {"/proc", true, "it lies on the kernel's proc file system"},
    };
    const std::vector<std::string> root_before = NamesIn("/");
    const std::vector<std::string> lib_before = NamesIn("/var/lib");
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--storage", c.place};
        if (c.in_file)
            args = {"--config", Write("system.conf",
                                      "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, "
                                      "\"storage_path\": \"" +
                                          c.place + "\"}")};
        const size_t index = Launch(args);
        EXPECT_EQ(WaitExit(index, std::chrono::seconds(20)), 1) << c.place;
        std::string shown = c.place;
        if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
        EXPECT_NE(Output(index).find("Can't use storage folder \"" + shown + "\": " + c.why),
                  std::string::npos)
            << c.place << ": " << Output(index);
    }
    EXPECT_EQ(NamesIn("/"), root_before);
    EXPECT_EQ(NamesIn("/var/lib"), lib_before);
}

// Files of the storage folder whose names begin with prefix and end ".damaged".
std::vector<std::string> DamagedCopies(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> names;
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) return names;
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name.rfind(prefix, 0) == 0 && name.size() > 8 &&
            name.compare(name.size() - 8, 8, ".damaged") == 0)
            names.push_back(folder + "/" + name);
    }
    closedir(listing);
    return names;
}

TEST_F(CoreProgramTest, StateFileOfAnUnloadableVersionKeepsItsFoldersAndTheIdentity) {
    ASSERT_EQ(RunOnce(), 0);
    const std::string id = LoggedPeerId(WndmainReadAll(storage_ + "/sync.log"), "My new PeerID");
    ASSERT_FALSE(id.empty());
    // Both copies hold a folder, written by a version this one cannot load.
    const std::string state =
        "d7:foldersl" + std::string("d11:folder_typei0e4:name6:photose") + "e7:version6:1.0.89e";
    for (const char* name : {"/sync.dat", "/sync.dat.old"})
        ASSERT_TRUE(WriteGuardedFile((storage_ + name).c_str(),
                                     reinterpret_cast<const uint8_t*>(state.data()), state.size()));
    const std::string current = WndmainReadAll(storage_ + "/sync.dat");
    const std::string old = WndmainReadAll(storage_ + "/sync.dat.old");
    size_t logged = WndmainReadAll(storage_ + "/sync.log").size();

    ASSERT_EQ(RunOnce(), 0);
    std::string log = WndmainReadAll(storage_ + "/sync.log").substr(logged);
    EXPECT_NE(log.find("sync.dat is not loaded: its version \"1.0.89\" cannot be read"),
              std::string::npos)
        << log;
    EXPECT_EQ(LoggedPeerId(log, "My PeerID"), id) << log;
    EXPECT_EQ(log.find("My new PeerID"), std::string::npos);
    // Neither file was replaced by an empty state, and a copy is aside.
    EXPECT_EQ(WndmainReadAll(storage_ + "/sync.dat"), current);
    EXPECT_EQ(WndmainReadAll(storage_ + "/sync.dat.old"), old);
    EXPECT_FALSE(DamagedCopies(storage_, "sync.dat.").empty());
}

TEST_F(CoreProgramTest, StateOfAnUnloadableVersionIsNamedAtEveryStartUntilItsCopyGoes) {
    const std::string state =
        "d7:foldersl" + std::string("d11:folder_typei0e4:name6:photose") + "e7:version6:1.0.89e";
    ASSERT_TRUE(WriteGuardedFile((storage_ + "/sync.dat").c_str(),
                                 reinterpret_cast<const uint8_t*>(state.data()), state.size()));
    // A device name from the configuration is a change of the state: the
    // empty start is written as the new state.
    std::string config =
        Write("named.conf",
              "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"device_name\": \"renamed\"}");
    const std::string kept =
        ", a state of version \"1.0.89\", is kept aside: its 1 folders were "
        "not loaded; remove it once they are no longer needed";
    size_t logged = 0;
    auto run = [&] {
        logged = WndmainReadAll(storage_ + "/sync.log").size();
        EXPECT_EQ(RunOnce({"--config", config}), 0);
        return WndmainReadAll(storage_ + "/sync.log").substr(logged);
    };
    std::string log = run();
    std::vector<std::string> copies = DamagedCopies(storage_, "sync.dat.");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_NE(log.find(copies[0] + kept), std::string::npos) << log;
    ASSERT_NE(GuardedContent(storage_ + "/sync.dat").find(BencText("renamed")), std::string::npos);

    log = run();
    EXPECT_NE(log.find(copies[0] + kept), std::string::npos) << log;
    ASSERT_EQ(unlink(copies[0].c_str()), 0);
    log = run();
    EXPECT_EQ(log.find("kept aside"), std::string::npos) << log;
}

TEST_F(CoreProgramTest, StateOfANewerVersionStopsTheStartAndIsLeftAlone) {
    const std::string state =
        "d7:foldersl" + std::string("d11:folder_typei0e4:name6:photose") + "e7:version5:3.2.0e";
    ASSERT_TRUE(WriteGuardedFile((storage_ + "/sync.dat").c_str(),
                                 reinterpret_cast<const uint8_t*>(state.data()), state.size()));
    const FileSnapshot stored = WndmainSnapshot(storage_ + "/sync.dat");
    std::string config =
        Write("named.conf",
              "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"device_name\": \"renamed\"}");
    size_t index = Launch({"--config", config, "--storage", storage_});
    EXPECT_EQ(WaitExit(index), 1);
    std::string out = Output(index);
    EXPECT_NE(out.find("Can't start: " + storage_ +
                       "/sync.dat was written by version 3.2.0, newer than this version 3.1.2"),
              std::string::npos)
        << out;
    // Nothing in the folder was written, copied or made.
    EXPECT_EQ(WndmainSnapshot(storage_ + "/sync.dat"), stored);
    DIR* folder = opendir(storage_.c_str());
    ASSERT_NE(folder, nullptr);
    std::vector<std::string> names;
    while (dirent* entry = readdir(folder))
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(folder);
    EXPECT_EQ(names, std::vector<std::string>{"sync.dat"});
}

TEST_F(CoreProgramTest, ALostStateFileGivesWayToItsOldCopyAndTheIdentityStays) {
    for (const char* lost : {"deleted", "empty dictionary"}) {
        SCOPED_TRACE(lost);
        ASSERT_TRUE(EmptyFolder(storage_));
        const std::string folder =
            "d" + BencText("folder_type") + "i77e" + BencText("name") + BencText("photos") + "e";
        const std::string state = "d" + BencText("device") + BencText("keeper") +
                                  BencText("folders") + "l" + folder + "e" + BencText("version") +
                                  BencText("3.1.2") + "e";
        ASSERT_TRUE(WriteGuardedFile((storage_ + "/sync.dat").c_str(),
                                     reinterpret_cast<const uint8_t*>(state.data()), state.size()));
        ASSERT_EQ(RunOnce(), 0);  // its last save moves the state to ".old"
        ASSERT_EQ(RunOnce(), 0);
        const std::string log = WndmainReadAll(storage_ + "/sync.log");
        const std::string id = LoggedPeerId(log, "My PeerID");
        ASSERT_FALSE(id.empty()) << log;
        const std::string good_old = WndmainReadAll(storage_ + "/sync.dat.old");
        ASSERT_NE(good_old.find(folder), std::string::npos);
        if (std::string(lost) == "deleted") {
            ASSERT_EQ(unlink((storage_ + "/sync.dat").c_str()), 0);
        } else {
            ASSERT_TRUE(WriteGuardedFile((storage_ + "/sync.dat").c_str(),
                                         reinterpret_cast<const uint8_t*>("de"), 2));
        }

        ASSERT_EQ(RunOnce(), 0);
        const std::string again = WndmainReadAll(storage_ + "/sync.log").substr(log.size());
        EXPECT_NE(again.find("Loading the previous state from " + storage_ + "/sync.dat.old"),
                  std::string::npos)
            << again;
        EXPECT_EQ(LoggedPeerId(again, "My PeerID"), id) << again;
        EXPECT_EQ(again.find("My new PeerID"), std::string::npos) << again;
        EXPECT_EQ(WndmainReadAll(storage_ + "/sync.dat.old"), good_old);
        const std::string saved = GuardedContent(storage_ + "/sync.dat");
        EXPECT_NE(saved.find(BencText("device") + BencText("keeper")), std::string::npos) << saved;
        EXPECT_NE(saved.find(folder), std::string::npos) << saved;
    }
}

TEST_F(CoreProgramTest, DamagedSettingsFileGivesWayToItsOldCopyAndTheDeviceStaysTheSame) {
    ASSERT_EQ(RunOnce(), 0);
    ASSERT_EQ(RunOnce(), 0);
    std::string log = WndmainReadAll(storage_ + "/sync.log");
    const std::string id = LoggedPeerId(log, "My new PeerID");
    ASSERT_FALSE(id.empty());
    const std::string client =
        StoredText(GuardedContent(storage_ + "/settings.dat"), "computer_id");
    ASSERT_FALSE(client.empty());
    const std::string good_old = WndmainReadAll(storage_ + "/settings.dat.old");
    ASSERT_EQ(StoredText(GuardedContent(storage_ + "/settings.dat.old"), "computer_id"), client);
    std::ofstream(storage_ + "/settings.dat", std::ios::trunc) << "damaged by a crash";

    ASSERT_EQ(RunOnce(), 0);
    std::string again = WndmainReadAll(storage_ + "/sync.log").substr(log.size());
    // The messages reach the log, not only the console.
    EXPECT_NE(again.find("is damaged, kept as"), std::string::npos) << again;
    EXPECT_NE(again.find("Loading the previous settings"), std::string::npos) << again;
    EXPECT_EQ(LoggedPeerId(again, "My PeerID"), id) << again;
    EXPECT_EQ(StoredText(GuardedContent(storage_ + "/settings.dat"), "computer_id"), client);
    // The good copy was never pushed out, and the damaged one is kept.
    EXPECT_EQ(WndmainReadAll(storage_ + "/settings.dat.old"), good_old);
    std::vector<std::string> copies = DamagedCopies(storage_, "settings.dat.");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(WndmainReadAll(copies[0]), "damaged by a crash");
}

TEST_F(CoreProgramTest, FirstStartReportsNoSettingsFailure) {
    ASSERT_EQ(RunOnce(), 0);
    EXPECT_EQ(LastOutput().find("Can't load/save"), std::string::npos) << LastOutput();
    EXPECT_EQ(WndmainReadAll(storage_ + "/sync.log").find("Can't load/save"), std::string::npos);
}

TEST_F(CoreProgramTest, HelpLeavesARunningInstanceAlone) {
    size_t first = Launch(StorageArgs());
    ASSERT_TRUE(WaitForLog("PeerID"));
    ASSERT_TRUE(WaitForFile("sync.dat"));
    const FileSnapshot settings = WndmainSnapshot(storage_ + "/settings.dat");
    const FileSnapshot old = WndmainSnapshot(storage_ + "/settings.dat.old");

    size_t help = Launch({"--storage", storage_, "--help"});
    EXPECT_EQ(WaitExit(help), 0);
    EXPECT_EQ(WndmainSnapshot(storage_ + "/settings.dat"), settings);
    EXPECT_EQ(WndmainSnapshot(storage_ + "/settings.dat.old"), old);
    kill(Pid(first), SIGTERM);
    EXPECT_EQ(WaitExit(first), 0);
}

TEST_F(CoreProgramTest, ConfigurationFromAPipeIsReadToItsEnd) {
    std::string fifo = dir_ + "/config.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        const std::string config =
            "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"device_name\": \"piped\"}";
        // In two parts: a reader that stops at the first must not take it for
        // all. The second goes once the reader took the first.
        ssize_t n = write(fd, config.data(), 10);
        EXPECT_TRUE(gates::WaitUntil([fd] {
            int waiting = -1;
            return ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0;
        }));
        n += write(fd, config.data() + 10, config.size() - 10);
        (void)n;
        close(fd);
    });
    size_t index = Launch({"--config", "/dev/stdin", "--storage", storage_}, fifo);
    bool started = WaitForLog("PeerID");
    writer.join();
    ASSERT_TRUE(started) << Output(index);
    kill(Pid(index), SIGTERM);
    EXPECT_EQ(WaitExit(index), 0);
    EXPECT_EQ(Output(index).find("you must agree"), std::string::npos) << Output(index);
}

TEST_F(CoreProgramTest, APidFileThatCannotBeOpenedIsNoRunningInstance) {
    std::string plain = Write("plain", "x");
    std::string config =
        Write("pid.conf", "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"pid_file\": \"" +
                              plain + "/sync.pid\"}");
    size_t index = Launch({"--config", config, "--storage", storage_, "--debug"});
    EXPECT_EQ(WaitExit(index), 1);
    std::string out = Output(index);
    EXPECT_NE(out.find("Can't open pid file " + plain + "/sync.pid. Not a directory\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("already running"), std::string::npos) << out;
    EXPECT_EQ(out.find("Another instance"), std::string::npos) << out;
}

TEST_F(CoreProgramTest, AFailedFinalSaveEndsWithAFailure) {
    size_t index = Launch(StorageArgs());
    ASSERT_TRUE(WaitForLog("PeerID"));
    ASSERT_TRUE(WaitForFile("sync.dat"));
    // Something in the way of both new files: neither save can be written.
    ASSERT_EQ(mkdir((storage_ + "/settings.dat.new").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((storage_ + "/sync.dat.new").c_str(), 0700), 0);
    kill(Pid(index), SIGTERM);
    EXPECT_EQ(WaitExit(index), 1);
    std::string log = WndmainReadAll(storage_ + "/sync.log");
    EXPECT_NE(
        log.find("Can't save the settings file " + storage_ + "/settings.dat: Is a directory"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("**** ERROR ****"), std::string::npos) << log;
    // The log may be on the full disk: the console has it too.
    EXPECT_NE(Output(index).find("**** ERROR ****\n**** Can't save"), std::string::npos)
        << Output(index);
}

TEST_F(CoreProgramTest, ANewStorageFolderThatCannotBeSavedIntoSaysSo) {
    // Both new files of the first save blocked, as a full disk blocks them.
    ASSERT_EQ(mkdir((storage_ + "/settings.dat.new").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((storage_ + "/sync.dat.new").c_str(), 0700), 0);
    size_t index = Launch(StorageArgs());
    ASSERT_TRUE(WaitForLog("PeerID"));
    auto deadline = Clock::now() + kStartLimit;
    const std::string said = "Can't save the new state in " + storage_ +
                             " (settings.dat: Is a directory, sync.dat: Is a directory): nothing "
                             "this run does is kept until a save succeeds\n";
    while (Output(index).find(said) == std::string::npos && Clock::now() < deadline)
        std::this_thread::sleep_for(kWndmainPoll);
    EXPECT_NE(Output(index).find(said), std::string::npos) << Output(index);
    kill(Pid(index), SIGTERM);
    EXPECT_EQ(WaitExit(index), 1);
}

// ---- the platform services of the running program ----

// The first check of RunTheProgramCheckingItsPlatform that failed.
enum PlatformCheck : int {
    kEveryCheckHeld = 0,
    kNoFolder = 1,
    kStartFailed = 2,
    kNullPlatformWhileRunning = 3,
    kLoopEndedWithAnotherCode = 4,
    kCoreLeftRunning = 5,
};

// What main runs, the start and then the loop, in a folder of its own and
// with the core's platform services checked between the two. The start ends
// with the core of the process running, so this runs in a process of its own.
int RunTheProgramCheckingItsPlatform() {
    // A loop that never ends ends the process instead of the test run.
    alarm(120);
    ProgramCoreStart program("vudi_front_end");
    const int started = program.Start();
    if (started == ProgramCoreStart::kNoFolder) return kNoFolder;
    if (started != -1) return kStartFailed;
    // A start given no services gets the program's own: the null ones would
    // end nothing on the request below, and the loop would never end.
    PlatformServices& running = *program.run().core()->GetRunContext()->platform;
    if (typeid(running) != typeid(LinuxPlatformServices)) return kNullPlatformWhileRunning;
    // As the core asks when it cannot go on: through the platform services,
    // which record the code and end the loop.
    SyncManager::Quit(7, "ended through the platform");
    if (program.run().RunMainLoop() != 7) return kLoopEndedWithAnotherCode;
    if (SyncManager::ProgramCoreExists()) return kCoreLeftRunning;
    return kEveryCheckHeld;
}

TEST(ProgramPlatformDeathTest, AStartGivenNoServicesEndsTheRunThroughTheProgramsOwn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(RunTheProgramCheckingItsPlatform()), testing::ExitedWithCode(kEveryCheckHeld),
                "");
}

// ---- a stop asked for while the start is still busy ----

// A folder secret of its own for each number.
std::string NumberedSecret(unsigned number) {
    ByteVector bytes(20, 0x5a);
    bytes[0] = static_cast<uint8_t>(number >> 8);
    bytes[1] = static_cast<uint8_t>(number);
    return std::string("A").append(Base32Encode(bytes));
}

// Counts the lines of `log` that hold `text`.
size_t WndmainCountLines(const std::string& log, const std::string& text) {
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
}

class StartStopTest : public CoreProgramTest {
protected:
    // The stop must come and end the run cleanly. The wait only keeps a
    // program that never stops from holding the test: how soon a stop comes
    // is no test's to bound on a shared or slow machine.
    void StopNow(size_t index) {
        kill(Pid(index), SIGTERM);
        EXPECT_EQ(WaitExit(index, kStopLimit), 0) << Output(index);
    }

    static constexpr auto kStopLimit = std::chrono::seconds(300);
};

TEST_F(StartStopTest, AStopEndsAConfigurationReadFromAPipeThatNeverEnds) {
    const std::string fifo = dir_ + "/config.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Held open for writing and never written to: the reader waits for good.
    int writer = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    for (const std::string& config : {std::string("/dev/stdin"), fifo}) {
        SCOPED_TRACE(config);
        size_t index = Launch({"--config", config, "--storage", storage_}, fifo);
        // Stopped either way, so that a failure ends the test instead of
        // leaving the program waiting.
        EXPECT_TRUE(gates::WaitUntil([&] { return WaitsReadingFifo(index, fifo); }))
            << Output(index);
        StopNow(index);
        EXPECT_NE(Output(index).find("Received shutdown request via signal 15"), std::string::npos)
            << Output(index);
        // Nothing was read, so nothing was settled or written.
        EXPECT_FALSE(WndmainExists(storage_ + "/settings.dat"));
    }
    close(writer);
}

TEST_F(StartStopTest, AStopEndsTheAddingOfManyConfiguredFolders) {
    std::string entries;
    for (unsigned i = 0; i < 3000; ++i) {
        if (i != 0) entries += ",";
        entries += "{\"secret\": \"" + NumberedSecret(i) + "\", \"dir\": \"" + dir_ + "/folders/" +
                   std::to_string(i) + "\", \"use_tracker\": false}";
    }
    std::string config = Write(
        "many.conf",
        "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"folder_defaults.use_tracker\": false, "
        "\"shared_folders\": [" +
            entries + "]}");
    size_t index = Launch({"--config", config, "--storage", storage_});
    // The state is loaded; the file's folders are added next.
    ASSERT_TRUE(WaitForLog("PeerID")) << Output(index);
    StopNow(index);
    std::string log = WndmainReadAll(storage_ + "/sync.log");
    EXPECT_NE(log.find("Received shutdown request via signal 15"), std::string::npos) << log;
    // The stop ended the adding instead of waiting for the whole list, and
    // the folders added before it were saved.
    const size_t added = WndmainCountLines(log, "new folder database");
    EXPECT_LT(added, 3000u);
    EXPECT_NE(log.find("Shutdown. Saving config sync.dat"), std::string::npos) << log;
    EXPECT_EQ(log.find("**** ERROR ****"), std::string::npos) << log;
    ASSERT_TRUE(WndmainExists(storage_ + "/sync.dat"));
    // A start on the saved state alone finds each of them again.
    const size_t logged = log.size();
    auto restart_log = [&] {
        const std::string all = WndmainReadAll(storage_ + "/sync.log");
        return all.size() >= logged ? all.substr(logged) : all;
    };
    index = Launch({"--storage", storage_});
    // Its identity line first, as above: only then does it take a stop.
    EXPECT_TRUE(gates::WaitUntil(
        [&] {
            const std::string text = restart_log();
            return text.find("PeerID") != std::string::npos &&
                   WndmainCountLines(text, "folder database loaded") >= added;
        },
        kStopLimit, std::chrono::milliseconds(100)))
        << Output(index);
    StopNow(index);
    log = restart_log();
    EXPECT_EQ(WndmainCountLines(log, "folder database loaded"), added) << log;
    EXPECT_EQ(WndmainCountLines(log, "new folder database"), 0u) << log;
}

// Whether the process catches SIGTERM: its handlers are in place, and the
// start goes on to read its configuration.
bool CatchesTermination(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) != 0) continue;
        const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
        return (caught >> (SIGTERM - 1)) & 1;
    }
    return false;
}

// A file of very many folders takes long to read (each folder's secret is
// made into keys there); a stop during the read ends the start at once
// instead of after it.
TEST_F(StartStopTest, AStopEndsTheReadingOfAHugeConfiguration) {
    std::string text =
        "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"folder_defaults.use_tracker\": false, "
        "\"shared_folders\": "
        "[";
    for (unsigned i = 0; i < 100000; ++i) {
        if (i != 0) text += ",";
        text += "{\"secret\": \"" + NumberedSecret(i % 60000) + "\", \"dir\": \"/nowhere/" +
                std::to_string(i) + "\", \"use_tracker\": false}";
    }
    const std::string config = Write("huge.conf", text + "]}");
    size_t index = Launch({"--config", config, "--storage", storage_});
    ASSERT_TRUE(
        gates::WaitUntil([&] { return CatchesTermination(Pid(index)); }, std::chrono::seconds(30)))
        << Output(index);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    StopNow(index);
    EXPECT_NE(Output(index).find("Received shutdown request via signal 15 during the start"),
              std::string::npos)
        << Output(index);
    // Stopped before anything was settled: no refusal shown, nothing saved.
    EXPECT_EQ(Output(index).find("Error while parsing"), std::string::npos) << Output(index);
    EXPECT_FALSE(WndmainExists(storage_ + "/settings.dat"));
}

}  // namespace
