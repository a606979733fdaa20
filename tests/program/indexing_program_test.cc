// The folder a configuration file names, indexed by the real program: its
// files become entries of the folder database in the storage folder, changes
// made while it runs are followed, a restart loads the database instead of
// indexing again and finds what changed while it was stopped, a kill during
// the first indexing loses and doubles nothing, and a full storage disk is
// reported and survived.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "sync/fs/sync_file_entry.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/file_guard.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/sync_serializer.h"
#include "tests/program/program_launch.h"
#include "tests/program/started_program_test.h"
#include "tests/support/temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kIndexingLimit = std::chrono::seconds(60);
constexpr char kFirstScanDone[] = "indexing finished (first scan)";
constexpr char kLoaded[] = "folder database loaded";

using program_test::ReadFile;

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Bytes that differ from file to file and from offset to offset.
std::string Pattern(size_t size, uint32_t seed) {
    std::string data(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

std::string IndexingSecretOf(uint8_t seed) {
    ByteVector bytes(20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed * 7 + i);
    return std::string("A").append(Base32Encode(bytes));
}

struct StoredEntry {
    int32_t type = 0;
    uint32_t state = 0;
    int64_t size = -1;
    std::string hash;
};

// The entry databases of the storage folder, one per folder.
std::vector<std::string> EntryDatabases(const std::string& store) {
    std::vector<std::string> found;
    DIR* dir = opendir(store.c_str());
    if (dir == nullptr) return found;
    while (dirent* item = readdir(dir)) {
        const std::string name = item->d_name;
        if (name.size() > 9 && name.compare(name.size() - 9, 9, ".files.db") == 0)
            found.push_back(store + "/" + name);
    }
    closedir(dir);
    return found;
}

// A folder's entries by path, read from its entry database with SQLite and
// the entry's own record reader.
std::map<std::string, StoredEntry> ReadDatabase(const std::string& db, std::string* problem) {
    std::map<std::string, StoredEntry> entries;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        if (problem) *problem = "cannot open " + db;
        sqlite3_close(handle);
        return entries;
    }
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(handle, "SELECT path, data FROM files", -1, &query, nullptr) ==
        SQLITE_OK) {
        int step;
        while ((step = sqlite3_step(query)) == SQLITE_ROW) {
            const std::string path(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)));
            const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(query, 1));
            const size_t length = static_cast<size_t>(sqlite3_column_bytes(query, 1));
            SyncFileEntry entry;
            StoredEntry& stored = entries[path];
            if (!entry.Construct(data, length, 0, nullptr, nullptr)) {
                if (problem) *problem = "unreadable record for " + path;
                continue;
            }
            stored.type = entry.GetType();
            stored.state = entry.GetState();
            stored.size = entry.GetSize();
            stored.hash = entry.GetFileHashString(':');
        }
        if (step != SQLITE_DONE && problem) *problem = sqlite3_errmsg(handle);
    } else if (problem) {
        *problem = sqlite3_errmsg(handle);
    }
    sqlite3_finalize(query);
    sqlite3_close(handle);
    return entries;
}

// The entries of the folder of a storage folder that holds one; empty when
// there is none.
std::map<std::string, StoredEntry> ReadIndex(const std::string& store, std::string* problem) {
    const std::vector<std::string> found = EntryDatabases(store);
    if (found.empty()) return {};
    return ReadDatabase(found.back(), problem);
}

// Entries that stand for something on disk (a removal is kept as an entry in
// the deleted state).
std::map<std::string, StoredEntry> Present(const std::map<std::string, StoredEntry>& all) {
    std::map<std::string, StoredEntry> present;
    for (const auto& [path, entry] : all)
        if (entry.state == SyncFileEntry::kStateCreated) present.emplace(path, entry);
    return present;
}

class IndexingProgramTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        for (const char* name : {"/home", "/store", "/folder"})
            ASSERT_EQ(mkdir((dir_ + name).c_str(), 0700), 0);
        folder_ = dir_ + "/folder";
        store_ = dir_ + "/store";
        // Every line of the files layer is wanted, whatever the build's default.
        WriteFile(store_ + "/debug.txt", "FFFFFFFF\n0\n");
    }
    void TearDown() override {
        Kill();
        TempFolderTest::TearDown();
    }

    std::string Log() { return ReadFile(store_ + "/sync.log"); }

    // A configuration with the given folder entries (path, secret seed).
    std::string Config(const std::vector<std::pair<std::string, uint8_t>>& folders,
                       const std::string& storage = std::string()) {
        std::string text =
            "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"folder_defaults.use_tracker\": "
            "false, ";
        if (!storage.empty()) text += "\"storage_path\": \"" + storage + "\", ";
        text += "\"shared_folders\": [";
        for (size_t i = 0; i < folders.size(); ++i) {
            if (i != 0) text += ", ";
            text += "{\"secret\": \"" + IndexingSecretOf(folders[i].second) + "\", \"dir\": \"" +
                    folders[i].first + "\", \"use_tracker\": false, \"search_lan\": false}";
        }
        text += "]}";
        const std::string path = dir_ + "/sync.conf";
        WriteFile(path, text);
        return path;
    }

    // With `user` set the program runs as that user.
    void Start(const std::string& config, int user = -1) {
        log_start_ = Log().size();
        pid_ = program_test::LaunchWithConfig(dir_, config, user);
        ASSERT_GT(pid_, 0);
    }

    // Waits until this run's log holds `text` `count` times, or the process ended.
    bool WaitForLog(const std::string& text, size_t count = 1,
                    std::chrono::seconds limit = kIndexingLimit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (Count(RunLog(), text) >= count) return true;
            if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return Count(RunLog(), text) >= count;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    std::string RunLog() {
        const std::string all = Log();
        return log_start_ <= all.size() ? all.substr(log_start_) : all;
    }

    // SIGTERM and the exit code; -1 when it did not end by itself in time.
    int Stop() {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = Clock::now() + kIndexingLimit;
        pid_t done = 0;
        while (Clock::now() < deadline && (done = waitpid(pid_, &status, WNOHANG)) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (done != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::map<std::string, StoredEntry> Index() {
        std::string problem;
        auto entries = ReadIndex(store_, &problem);
        EXPECT_EQ(problem, "");
        return entries;
    }
    // Each folder's entries, by its database.
    std::map<std::string, std::map<std::string, StoredEntry>> IndexesByDatabase() {
        std::map<std::string, std::map<std::string, StoredEntry>> all;
        for (const std::string& db : EntryDatabases(store_)) {
            std::string problem;
            all[db] = ReadDatabase(db, &problem);
            EXPECT_EQ(problem, "") << db;
        }
        return all;
    }

    std::string folder_;
    std::string store_;
    pid_t pid_ = -1;
    size_t log_start_ = 0;
};

TEST_F(IndexingProgramTest, FolderIsIndexedFollowedAndLoadedAgainAfterARestart) {
    WriteFile(folder_ + "/big", Pattern(300000, 1));
    WriteFile(folder_ + "/small", "abc");
    WriteFile(folder_ + "/empty", "");
    ASSERT_EQ(mkdir((folder_ + "/sub").c_str(), 0700), 0);
    WriteFile(folder_ + "/sub/inner", Pattern(1024, 2));
    WriteFile(folder_ + "/renamed-away", "moves");
    WriteFile(folder_ + "/goes", "removed while running");
    WriteFile(folder_ + "/edited", "first");
    const std::string config = Config({{folder_, 1}});

    Start(config);
    ASSERT_TRUE(WaitForLog(kFirstScanDone)) << RunLog();
    EXPECT_NE(RunLog().find("new folder database, indexing \"" + folder_ + "\""), std::string::npos)
        << RunLog();

    // Changes while it runs reach the tree within the watcher's delays.
    WriteFile(folder_ + "/created", Pattern(5000, 3));
    WriteFile(folder_ + "/edited", "second version, longer");
    ASSERT_EQ(rename((folder_ + "/renamed-away").c_str(), (folder_ + "/renamed").c_str()), 0);
    ASSERT_EQ(unlink((folder_ + "/goes").c_str()), 0);
    EXPECT_TRUE(WaitForLog("added \"created\"", 1, std::chrono::seconds(15))) << RunLog();
    EXPECT_TRUE(WaitForLog("updated \"edited\"", 1, std::chrono::seconds(15))) << RunLog();
    EXPECT_TRUE(program_test::WaitFor(
        [&] {
            const std::string log = RunLog();
            return log.find("added \"renamed\"") != std::string::npos ||
                   log.find("moved \"renamed-away\" to \"renamed\"") != std::string::npos;
        },
        std::chrono::seconds(15)))
        << RunLog();
    EXPECT_TRUE(WaitForLog("removed \"goes\"", 1, std::chrono::seconds(15))) << RunLog();
    ASSERT_EQ(Stop(), 0) << RunLog();

    std::map<std::string, StoredEntry> all = Index();
    std::map<std::string, StoredEntry> present = Present(all);
    std::vector<std::string> paths;
    for (const auto& item : present) paths.push_back(item.first);
    EXPECT_EQ(paths, (std::vector<std::string>{"big", "created", "edited", "empty", "renamed",
                                               "small", "sub", "sub/inner"}));
    EXPECT_EQ(present["big"].size, 300000);
    EXPECT_EQ(present["small"].size, 3);
    EXPECT_EQ(present["empty"].size, 0);
    EXPECT_EQ(present["sub/inner"].size, 1024);
    EXPECT_EQ(present["created"].size, 5000);
    EXPECT_EQ(present["edited"].size, 22);
    EXPECT_EQ(present["sub"].type, kEntryFolder);
    EXPECT_EQ(present["big"].type, kEntryFile);
    // A removal is kept as a removed entry, never as a present one.
    ASSERT_TRUE(all.count("goes"));
    EXPECT_EQ(all["goes"].state, SyncFileEntry::kStateDeleted);
    if (all.count("renamed-away")) {
        EXPECT_EQ(all["renamed-away"].state, SyncFileEntry::kStateDeleted);
    }
    // A file changed in an indexed folder is hashed again.
    EXPECT_NE(present["edited"].hash, "");

    // Changed while stopped: found by the first scan of the next run, and
    // nothing else is indexed again.
    WriteFile(folder_ + "/while-stopped", "new");
    WriteFile(folder_ + "/small", "abcdef");
    ASSERT_EQ(unlink((folder_ + "/empty").c_str()), 0);
    Start(config);
    ASSERT_TRUE(WaitForLog("indexing finished")) << RunLog();
    const std::string second = RunLog();
    EXPECT_NE(second.find(kLoaded), std::string::npos) << second;
    EXPECT_EQ(second.find("new folder database"), std::string::npos) << second;
    EXPECT_NE(second.find("added \"while-stopped\""), std::string::npos) << second;
    EXPECT_NE(second.find("updated \"small\""), std::string::npos) << second;
    EXPECT_NE(second.find("removed \"empty\""), std::string::npos) << second;
    for (const char* unchanged : {"big", "sub/inner", "created", "edited", "renamed"}) {
        EXPECT_EQ(second.find("added \"" + std::string(unchanged) + "\""), std::string::npos)
            << unchanged;
        EXPECT_EQ(second.find("updated \"" + std::string(unchanged) + "\""), std::string::npos)
            << unchanged;
    }
    ASSERT_EQ(Stop(), 0) << RunLog();
    present = Present(Index());
    EXPECT_EQ(present.count("empty"), 0u);
    EXPECT_EQ(present["while-stopped"].size, 3);
    EXPECT_EQ(present["small"].size, 6);
}

TEST_F(IndexingProgramTest, AKillDuringTheFirstIndexingLosesAndDoublesNothing) {
    constexpr int kFolders = 20, kFiles = 10000;
    for (int d = 0; d < kFolders; ++d)
        ASSERT_EQ(mkdir((folder_ + "/d" + std::to_string(d)).c_str(), 0700), 0);
    for (int i = 0; i < kFiles; ++i)
        WriteFile(folder_ + "/d" + std::to_string(i % kFolders) + "/f" + std::to_string(i),
                  std::string(static_cast<size_t>(i % 200), 'x'));
    const std::string config = Config({{folder_, 2}});

    Start(config);
    ASSERT_TRUE(WaitForLog("added \"d", 300)) << RunLog();
    if (RunLog().find(kFirstScanDone) != std::string::npos)
        GTEST_LOG_(INFO) << "the first indexing ended before the kill";
    Kill();

    Start(config);
    ASSERT_TRUE(WaitForLog("indexing finished")) << RunLog();
    const std::string second = RunLog();
    for (const char* bad : {"unable to open database", "damaged database", "folder error"})
        EXPECT_EQ(second.find(bad), std::string::npos) << bad << "\n" << second;
    ASSERT_EQ(Stop(), 0) << RunLog();

    std::map<std::string, StoredEntry> all = Index();
    EXPECT_EQ(all.size(), static_cast<size_t>(kFiles + kFolders));
    size_t files = 0;
    for (const auto& [path, entry] : all) {
        EXPECT_EQ(entry.state, SyncFileEntry::kStateCreated) << path;
        if (entry.type == kEntryFolder) continue;
        ++files;
        const int i = std::stoi(path.substr(path.rfind("/f") + 2));
        // A file of no bytes has a type of its own.
        EXPECT_EQ(entry.type, i % 200 == 0 ? kEntryEmptyFile : kEntryFile) << path;
        EXPECT_EQ(path, "d" + std::to_string(i % kFolders) + "/f" + std::to_string(i));
        EXPECT_EQ(entry.size, i % 200) << path;
    }
    EXPECT_EQ(files, static_cast<size_t>(kFiles));
}

// A damaged folder database is kept aside, shown as the folder's error and
// never replaced by an empty index; nothing in the folder is touched.
TEST_F(IndexingProgramTest, ADamagedDatabaseIsKeptAsideShownAndNeverReplaced) {
    WriteFile(folder_ + "/kept", "user data");
    const std::string config = Config({{folder_, 3}});
    Start(config);
    ASSERT_TRUE(WaitForLog(kFirstScanDone)) << RunLog();
    ASSERT_EQ(Stop(), 0) << RunLog();

    std::string files_db;
    DIR* dir = opendir(store_.c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* item = readdir(dir)) {
        const std::string name = item->d_name;
        if (name.size() > 9 && name.compare(name.size() - 9, 9, ".files.db") == 0)
            files_db = store_ + "/" + name;
    }
    closedir(dir);
    ASSERT_FALSE(files_db.empty());
    std::string damaged = ReadFile(files_db);
    ASSERT_GT(damaged.size(), 8192u);
    for (size_t at = 4096; at < damaged.size(); ++at) damaged[at] = static_cast<char>(at * 131);
    WriteFile(files_db, damaged);

    Start(config);
    ASSERT_TRUE(WaitForLog("folder database not loaded")) << RunLog();
    // The folder records the error after its controller's line.
    EXPECT_TRUE(WaitForLog("folder error 110")) << RunLog();
    const std::string run = RunLog();
    EXPECT_NE(run.find("damaged database kept as"), std::string::npos) << run;
    EXPECT_EQ(run.find("folder database loaded"), std::string::npos) << run;
    ASSERT_EQ(Stop(), 0) << RunLog();
    // The damaged file is where it was, as it was, and a copy lies beside it.
    EXPECT_EQ(ReadFile(files_db), damaged);
    EXPECT_EQ(ReadFile(folder_ + "/kept"), "user data");
}

// A folder found empty in the place of the indexed one (a drive that did not
// mount, a folder moved away and another made) lacks the marker the program
// left: it is the folder's error, and nothing of the index is taken as
// removed, as peers would remove their copies too. The real folder put back
// is taken up again as it was.
TEST_F(IndexingProgramTest, AnEmptyFolderInPlaceOfTheIndexedOneRemovesNothing) {
    const std::vector<std::string> kept = {"a", "b", "sub", "sub/c"};
    WriteFile(folder_ + "/a", "one");
    WriteFile(folder_ + "/b", "two");
    ASSERT_EQ(mkdir((folder_ + "/sub").c_str(), 0700), 0);
    WriteFile(folder_ + "/sub/c", "three");
    const std::string config = Config({{folder_, 4}});
    Start(config);
    ASSERT_TRUE(WaitForLog(kFirstScanDone)) << RunLog();
    ASSERT_EQ(Stop(), 0) << RunLog();
    ASSERT_EQ(Present(Index()).size(), kept.size());

    const std::string away = dir_ + "/away";
    ASSERT_EQ(rename(folder_.c_str(), away.c_str()), 0);
    ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
    Start(config);
    ASSERT_TRUE(WaitForLog("indexing finished")) << RunLog();
    // The periodic marker check runs at start too; give it its turn.
    EXPECT_TRUE(WaitForLog("CHECK_MUTEX_JOB: check failed with error : 32796")) << RunLog();
    std::string run = RunLog();
    EXPECT_NE(run.find("folder error 32796"), std::string::npos) << run;
    EXPECT_EQ(run.find("removed \""), std::string::npos) << run;
    ASSERT_EQ(Stop(), 0) << RunLog();
    std::map<std::string, StoredEntry> all = Index();
    for (const std::string& path : kept) {
        ASSERT_TRUE(all.count(path)) << path;
        EXPECT_EQ(all[path].state, SyncFileEntry::kStateCreated) << path;
    }
    // Nothing was made in the empty folder but the program's own marker folder.
    DIR* dir = opendir(folder_.c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* item = readdir(dir)) {
        const std::string name = item->d_name;
        EXPECT_TRUE(name == "." || name == ".." || name == ".sync") << name;
    }
    closedir(dir);

    ASSERT_TRUE(DeleteDirectoryTree(folder_));
    ASSERT_EQ(rename(away.c_str(), folder_.c_str()), 0);
    Start(config);
    ASSERT_TRUE(WaitForLog("indexing finished")) << RunLog();
    run = RunLog();
    EXPECT_EQ(run.find("folder error"), std::string::npos) << run;
    EXPECT_EQ(run.find("removed \""), std::string::npos) << run;
    ASSERT_EQ(Stop(), 0) << RunLog();
    const std::map<std::string, StoredEntry> present = Present(Index());
    EXPECT_EQ(present.size(), kept.size());
    EXPECT_EQ(ReadFile(folder_ + "/sub/c"), "three");
}

// A small file system of its own for the storage folder, gone with the test.
class MountedStore {
public:
    MountedStore(const std::string& at, const char* options) : at_(at) {
        mounted_ = mount("tmpfs", at.c_str(), "tmpfs", 0, options) == 0;
        error_ = errno;
    }
    ~MountedStore() {
        if (mounted_) umount2(at_.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return mounted_; }
    int Error() const { return error_; }

private:
    std::string at_;
    bool mounted_ = false;
    int error_ = 0;
};

// Writes until the file system is full; the bytes written.
size_t Fill(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 0;
    const std::string block(4096, 'z');
    size_t written = 0;
    for (;;) {
        const ssize_t n = write(fd, block.data(), block.size());
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    fsync(fd);
    close(fd);
    return written;
}

// Sets values of the core's own settings layer in the saved state.
bool SetCoreSettings(const std::string& store, const std::map<std::string, int>& values) {
    const std::string path = store + "/sync.dat";
    size_t len = 0;
    int error = 0;
    uint8_t* data = ReadGuardedFile(path.c_str(), &len, &error, 0);
    if (data == nullptr) return false;
    BencodedDict state(ByteVector(data, data + len));
    free(data);
    if (!state.IsDict()) return false;
    BencodedDict settings;
    if (const BencodedDict* own = state.GetDict("sett")) settings.CopyFrom(*own);
    for (const auto& [key, value] : values) settings.SetInt(key.c_str(), value);
    state.Erase("sett");
    state.InsertCopy("sett", settings);
    SyncSerializer out;
    out.AppendEntity(state);
    return WriteGuardedFile(path.c_str(), out.Data(), static_cast<size_t>(out.Length()));
}

TEST_F(IndexingProgramTest, AFullStorageDiskIsReportedSurvivedAndCaughtUpOnceFreed) {
    MountedStore mounted(store_, "size=32m,mode=0700");
    if (!mounted.Mounted())
        GTEST_SKIP() << "cannot mount a small file system here: " << strerror(mounted.Error());
    // The log lives beside it, so that the lines about the full disk can be written.
    const std::string log = dir_ + "/sync.log";
    WriteFile(log, "");
    ASSERT_EQ(symlink(log.c_str(), (store_ + "/sync.log").c_str()), 0);
    WriteFile(store_ + "/debug.txt", "FFFFFFFF\n0\n");
    WriteFile(folder_ + "/before", "indexed before the disk filled");
    const std::string config = Config({{folder_, 3}});
    Start(config);
    ASSERT_TRUE(WaitForLog(kFirstScanDone)) << RunLog();
    ASSERT_EQ(Stop(), 0) << RunLog();
    // Saves after a few changes and, once one failed, a second later.
    ASSERT_TRUE(
        SetCoreSettings(store_, {{"db_save_files_count_limit", 20}, {"db_save_interval", 1}}));

    Start(config);
    ASSERT_TRUE(WaitForLog("indexing finished")) << RunLog();
    const std::string filler = store_ + "/filler";
    ASSERT_GT(Fill(filler), 0u);
    constexpr int kFiles = 400;
    for (int i = 0; i < kFiles; ++i)
        WriteFile(folder_ + "/late" + std::to_string(i), std::string(100, 'y'));
    // The save fails on the full disk: the folder shows the error and goes on.
    ASSERT_TRUE(WaitForLog("folder error", 1, std::chrono::seconds(30))) << RunLog();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_EQ(kill(pid_, 0), 0) << "the program ended on a full disk";

    // Space comes back: the folder tries again (the drives are looked at once
    // a minute), saves, and scans for what it could not follow meanwhile.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    WriteFile(folder_ + "/after", "written once there was space");
    EXPECT_TRUE(WaitForLog("cleared", 1, std::chrono::seconds(90))) << RunLog();
    // Every file is in the tree again once the folder's scan after the clear
    // ran (the second of this start). Its line's count may also hold an item
    // seen on its way in while the machine is loaded; what the index keeps is
    // checked below.
    EXPECT_TRUE(WaitForLog("indexing finished, ", 2, std::chrono::seconds(30))) << RunLog();
    ASSERT_EQ(Stop(), 0) << RunLog();
    std::map<std::string, StoredEntry> present = Present(Index());
    EXPECT_EQ(present.count("before"), 1u);
    EXPECT_EQ(present.count("after"), 1u);
    size_t late = 0;
    for (const auto& item : present)
        if (item.first.rfind("late", 0) == 0) ++late;
    EXPECT_EQ(late, static_cast<size_t>(kFiles));
}

// Places a folder cannot have are refused with a line naming the place and
// why, one by one; the other folders of the file are indexed all the same.
TEST_F(IndexingProgramTest, BadPlacesAreRefusedOneByOneAndTheOthersAreIndexed) {
    WriteFile(dir_ + "/a-file", "not a folder");
    WriteFile(folder_ + "/kept", "indexed");
    struct Case {
        const char* what;
        std::string dir;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"a file", dir_ + "/a-file", "Can't open the destination folder."},
        {"missing below a file", dir_ + "/a-file/below",
         "Don't have permissions to write to the selected folder."},
        {"inside the storage folder", store_ + "/inner",
         "Access to destination folder not permitted"},
        {"holding the storage folder", dir_, "Access to destination folder not permitted"},
        {"the storage folder through a link", dir_ + "/store-link",
         "Access to destination folder not permitted"},
        {"the same folder twice", folder_, "Selected folder is already added"},
        {"the kernel's process files", "/proc", "Access to destination folder not permitted"},
        {"the kernel's objects", "/sys/kernel", "Access to destination folder not permitted"},
        {"the device nodes", "/dev", "Access to destination folder not permitted"},
        {"a new folder among the kernel's files", "/proc/vudi-new",
         "Access to destination folder not permitted"},
    };
    // What the log says of each kernel or device place.
    const std::vector<std::pair<std::string, std::string>> kernel_places = {
        {"/proc", "the kernel's proc file system"},
        {"/sys/kernel", "the kernel's sysfs file system"},
        {"/dev", "the devices' file system"},
        {"/proc/vudi-new", "the kernel's proc file system"},
    };
    ASSERT_EQ(symlink(store_.c_str(), (dir_ + "/store-link").c_str()), 0);
    std::vector<std::pair<std::string, uint8_t>> folders = {{folder_, 10}};
    for (size_t i = 0; i < cases.size(); ++i)
        folders.emplace_back(cases[i].dir, static_cast<uint8_t>(11 + i));
    Start(Config(folders));
    ASSERT_TRUE(WaitForLog(kFirstScanDone)) << RunLog();
    ASSERT_TRUE(WaitForLog("Config: the shared folders of the file are applied")) << RunLog();
    const std::string log = RunLog();
    for (const Case& c : cases) {
        const std::string line = "Error while adding folder " + c.dir + ": " + c.reason;
        EXPECT_NE(log.find(line), std::string::npos) << c.what << "\n" << log;
    }
    for (const auto& [place, what] : kernel_places) {
        const std::string line =
            "Folder \"" + place + "\" is refused: it lies on " + what + ", which holds no files";
        EXPECT_NE(log.find(line), std::string::npos) << place << "\n" << log;
    }
    EXPECT_EQ(Count(log, "new folder database"), 1u) << log;
    ASSERT_EQ(Stop(), 0) << RunLog();
    EXPECT_EQ(Present(Index()).count("kept"), 1u);
    struct stat info;
    EXPECT_EQ(stat((dir_ + "/a-file").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_NE(stat((store_ + "/inner").c_str(), &info), 0) << "nothing is made in the store";
    EXPECT_NE(stat("/dev/.sync", &info), 0) << "nothing is made among the device nodes";
}

// Names and kinds of files a folder may hold that are no plain files: each is
// passed over or indexed as what it is, nothing is deleted, nothing crashes.
TEST_F(IndexingProgramTest, OddNamesAndKindsAreIndexedOrPassedOverAndKept) {
    const std::string odd_name = std::string("bad\xff\xfe") + "name";
    const std::string long_name(255, 'n');
    struct Case {
        const char* what;
        std::string name;
        std::function<bool(const std::string& path)> make;
    };
    const std::vector<Case> cases = {
        {"a name that is not UTF-8", odd_name,
         [](const std::string& path) { return (WriteFile(path, "b"), true); }},
        {"a name of 255 bytes", long_name,
         [](const std::string& path) { return (WriteFile(path, "l"), true); }},
        {"a FIFO", "fifo", [](const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; }},
        {"a link loop", "loop-a",
         [this](const std::string& path) {
             return symlink((folder_ + "/loop-b").c_str(), path.c_str()) == 0 &&
                    symlink(path.c_str(), (folder_ + "/loop-b").c_str()) == 0;
         }},
        {"a link to its own folder", "self",
         [](const std::string& path) { return symlink(".", path.c_str()) == 0; }},
        {"a subtree it may not read", "locked",
         [](const std::string& path) {
             return mkdir(path.c_str(), 0700) == 0 && (WriteFile(path + "/inside", "x"), true) &&
                    chmod(path.c_str(), 0) == 0;
         }},
    };
    for (const Case& c : cases) ASSERT_TRUE(c.make(folder_ + "/" + c.name)) << c.what;
    WriteFile(folder_ + "/plain", "plain");
    Start(Config({{folder_, 20}}));
    ASSERT_TRUE(WaitForLog(kFirstScanDone)) << RunLog();
    ASSERT_EQ(kill(pid_, 0), 0);
    ASSERT_EQ(Stop(), 0) << RunLog();
    std::map<std::string, StoredEntry> present = Present(Index());
    EXPECT_EQ(present.count("plain"), 1u);
    EXPECT_EQ(present[long_name].size, 1) << "a long name is indexed";
    EXPECT_NE(present.count("fifo") ? present["fifo"].type : 0, kEntryFile) << "a FIFO is no file";
    for (const Case& c : cases) {
        struct stat info;
        EXPECT_EQ(lstat((folder_ + "/" + c.name).c_str(), &info), 0) << c.what << " was removed";
    }
    chmod((folder_ + "/locked").c_str(), 0700);
    EXPECT_EQ(ReadFile(folder_ + "/locked/inside"), "x");
}

// Everything below the folder becomes the user's, links themselves not
// followed.
bool GiveTree(const std::string& top, int user) {
    static int owner = -1;
    owner = user;
    return nftw(
               top.c_str(),
               [](const char* path, const struct stat*, int, struct FTW*) {
                   return lchown(path, static_cast<uid_t>(owner), static_cast<gid_t>(owner));
               },
               16, FTW_PHYS) == 0;
}

// A subfolder the program may not list stays as it was indexed, is reported
// once, and is listed again on its own, less often each time: the folder as
// a whole is not scanned again (it was, once a second, for as long as the
// subfolder stayed unlistable). Once it lists, what it holds is taken up.
TEST_F(IndexingProgramTest, AnUnlistableSubfolderIsRetriedAloneAndLosesNothing) {
    const std::string locked = folder_ + "/locked";
    WriteFile(folder_ + "/plain", "plain");
    ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
    WriteFile(locked + "/inside", "x");
    const std::string config = Config({{folder_, 30}});
    // Root lists every folder: the program runs as a user of its own.
    const int user = geteuid() == 0 ? 65534 : -1;
    if (user >= 0) {
        ASSERT_TRUE(GiveTree(dir_, user));
    }
    Start(config, user);
    ASSERT_TRUE(WaitForLog(kFirstScanDone)) << RunLog();
    ASSERT_EQ(Stop(), 0) << RunLog();
    ASSERT_EQ(Present(Index()).count("locked/inside"), 1u);

    WriteFile(locked + "/later", "y");
    if (user >= 0) {
        ASSERT_TRUE(GiveTree(locked, user));
    }
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    Start(config, user);
    ASSERT_TRUE(WaitForLog("indexing finished")) << RunLog();
    // Each failed listing names the next wait, doubled each time: 5 s after
    // the pass of the start, 10 s after the second failure (the pass at once
    // that the watch the subfolder cannot have asks for, or the first retry),
    // 20 s after the next. Between the last two, only the subfolder was
    // listed again: no pass of the whole folder started.
    const std::string failed =
        "listing \"" + locked + "\" failed (Permission denied), next try in ";
    ASSERT_TRUE(WaitForLog(failed + "10 s", 1, std::chrono::seconds(60))) << RunLog();
    const size_t passes = Count(RunLog(), "indexing started");
    EXPECT_LE(passes, 2u) << RunLog();
    ASSERT_TRUE(WaitForLog(failed + "20 s", 1, std::chrono::seconds(60))) << RunLog();
    std::string run = RunLog();
    EXPECT_EQ(Count(run, "indexing started"), passes) << run;
    EXPECT_EQ(Count(run, failed), 3u) << run;
    EXPECT_EQ(Count(run, "cannot list the folder (Permission denied)"), 1u) << run;
    EXPECT_NE(run.find("\"" + locked + "\": " + std::to_string(EACCES)), std::string::npos) << run;
    EXPECT_EQ(run.find("removed \""), std::string::npos) << run;

    ASSERT_EQ(chmod(locked.c_str(), 0700), 0);
    EXPECT_TRUE(WaitForLog("added \"locked/later\"", 1, std::chrono::seconds(45))) << RunLog();
    EXPECT_TRUE(WaitForLog("\"" + locked + "\" can be listed again")) << RunLog();
    ASSERT_EQ(Stop(), 0) << RunLog();
    const std::map<std::string, StoredEntry> present = Present(Index());
    EXPECT_EQ(present.count("locked/inside"), 1u);
    EXPECT_EQ(present.count("locked/later"), 1u);
    EXPECT_EQ(present.count("plain"), 1u);
}

// The folder moved away and another made in its place while the program
// runs: at once it is the folder's error, and nothing of either folder is
// indexed or taken as removed meanwhile, although the watcher still follows
// the moved one. Put back, the folder is taken up again with what changed in
// it while it was away.
TEST_F(IndexingProgramTest, AFolderReplacedWhileRunningIsAnErrorAndLosesNothing) {
    const std::vector<std::string> kept = {"a", "sub", "sub/c"};
    WriteFile(folder_ + "/a", "one");
    ASSERT_EQ(mkdir((folder_ + "/sub").c_str(), 0700), 0);
    WriteFile(folder_ + "/sub/c", "three");
    Start(Config({{folder_, 31}}));
    ASSERT_TRUE(WaitForLog(kFirstScanDone)) << RunLog();

    const std::string away = dir_ + "/away";
    const size_t indexed = RunLog().size();
    ASSERT_EQ(rename(folder_.c_str(), away.c_str()), 0);
    ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
    WriteFile(folder_ + "/in-the-new-one", "n");
    WriteFile(away + "/in-the-moved-one", "m");
    ASSERT_EQ(unlink((away + "/a").c_str()), 0);
    ASSERT_TRUE(WaitForLog("folder error 103", 1, std::chrono::seconds(20))) << RunLog();
    // Late events of either folder would show by now.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    std::string run = RunLog().substr(indexed);
    EXPECT_EQ(run.find("added \""), std::string::npos) << run;
    EXPECT_EQ(run.find("removed \""), std::string::npos) << run;

    ASSERT_TRUE(DeleteDirectoryTree(folder_));
    ASSERT_EQ(rename(away.c_str(), folder_.c_str()), 0);
    EXPECT_TRUE(WaitForLog("added \"in-the-moved-one\"", 1, std::chrono::seconds(45))) << RunLog();
    EXPECT_TRUE(WaitForLog("removed \"a\"")) << RunLog();
    run = RunLog();
    EXPECT_NE(run.find("folder error 103 (scope 5) cleared"), std::string::npos) << run;
    EXPECT_EQ(run.find("in-the-new-one"), std::string::npos) << run;
    ASSERT_EQ(Stop(), 0) << RunLog();
    const std::map<std::string, StoredEntry> present = Present(Index());
    for (const char* path : {"sub", "sub/c", "in-the-moved-one"})
        EXPECT_EQ(present.count(path), 1u) << path;
    EXPECT_EQ(present.count("a"), 0u);
}

// A file and a folder moved from one shared folder into another leave the
// first at once: it records them as removed, as the second records them as
// added, not only at its next pass over the whole folder.
TEST_F(IndexingProgramTest, AMoveIntoAnotherFolderRemovesTheItemsFromTheFirst) {
    const std::string second = dir_ + "/second";
    ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
    WriteFile(folder_ + "/file", "moves");
    ASSERT_EQ(mkdir((folder_ + "/dir").c_str(), 0700), 0);
    for (int i = 0; i < 20; ++i) WriteFile(folder_ + "/dir/f" + std::to_string(i), "x");
    WriteFile(folder_ + "/stays", "stays");
    Start(Config({{folder_, 32}, {second, 33}}));
    ASSERT_TRUE(WaitForLog(kFirstScanDone, 2)) << RunLog();
    const size_t indexed = RunLog().size();

    ASSERT_EQ(rename((folder_ + "/file").c_str(), (second + "/file").c_str()), 0);
    ASSERT_EQ(rename((folder_ + "/dir").c_str(), (second + "/dir").c_str()), 0);
    // The second folder takes up the folder's files in no set order.
    std::vector<std::string> expected = {"removed \"file\"", "removed \"dir\"", "added \"file\""};
    for (int i = 0; i < 20; ++i) expected.push_back("added \"dir/f" + std::to_string(i) + "\"");
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (const std::string& line : expected) {
        while (RunLog().find(line, indexed) == std::string::npos && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_NE(RunLog().find(line, indexed), std::string::npos) << line << "\n" << RunLog();
    }
    // Saved as it goes: what a stop finds is what the databases keep.
    ASSERT_EQ(Stop(), 0) << RunLog();
    EXPECT_EQ(Count(RunLog(), "indexing started"), 2u) << "no second pass was needed";
    std::map<std::string, std::map<std::string, StoredEntry>> by_db = IndexesByDatabase();
    ASSERT_EQ(by_db.size(), 2u);
    size_t holding_stays = 0;
    for (const auto& [db, entries] : by_db) {
        const std::map<std::string, StoredEntry> present = Present(entries);
        if (present.count("stays") != 0) {
            ++holding_stays;
            EXPECT_EQ(present.size(), 1u) << db;
        } else {
            EXPECT_EQ(present.count("file"), 1u) << db;
            EXPECT_EQ(present.count("dir/f0"), 1u) << db;
            EXPECT_EQ(present.size(), 22u) << db;
        }
    }
    EXPECT_EQ(holding_stays, 1u);
}

}  // namespace
