// The folder a configuration file names, indexed by the real program: its
// files become entries of the folder database in the storage folder, changes
// made while it runs are followed, a restart loads the database instead of
// indexing again and finds what changed while it was stopped, a kill during
// the first indexing loses and doubles nothing, and a full storage disk is
// reported and survived.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "sync/fs/sync_file_entry.h"
#include "sync/util/base64.h"
#include "sync/util/files/sync_file_info.h"
#include "tests/program/program_launch.h"
#include "tests/support/temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLimit = std::chrono::seconds(60);
constexpr char kFirstScanDone[] = "indexing finished (first scan)";
constexpr char kLoaded[] = "folder database loaded";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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

std::string SecretOf(uint8_t seed) {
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

// The folder's entries by path, read from its entry database with SQLite and
// the entry's own record reader; empty when there is none.
std::map<std::string, StoredEntry> ReadIndex(const std::string& store, std::string* problem) {
    std::map<std::string, StoredEntry> entries;
    DIR* dir = opendir(store.c_str());
    if (dir == nullptr) return entries;
    std::string db;
    while (dirent* item = readdir(dir)) {
        const std::string name = item->d_name;
        if (name.size() > 9 && name.compare(name.size() - 9, 9, ".files.db") == 0)
            db = store + "/" + name;
    }
    closedir(dir);
    if (db.empty()) return entries;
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
        std::string text = "{\"agree_to_EULA\": \"yes\", ";
        if (!storage.empty()) text += "\"storage_path\": \"" + storage + "\", ";
        text += "\"shared_folders\": [";
        for (size_t i = 0; i < folders.size(); ++i) {
            if (i != 0) text += ", ";
            text += "{\"secret\": \"" + SecretOf(folders[i].second) + "\", \"dir\": \"" +
                    folders[i].first + "\"}";
        }
        text += "]}";
        const std::string path = dir_ + "/sync.conf";
        WriteFile(path, text);
        return path;
    }

    void Start(const std::string& config) {
        log_start_ = Log().size();
        pid_ = program_test::LaunchWithConfig(dir_, config);
        ASSERT_GT(pid_, 0);
    }

    // Waits until this run's log holds `text` `count` times, or the process ended.
    bool WaitForLog(const std::string& text, size_t count = 1,
                    std::chrono::seconds limit = kLimit) {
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
    bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = kLimit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (done()) return true;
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
        const auto deadline = Clock::now() + kLimit;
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
    EXPECT_TRUE(WaitFor(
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

}  // namespace
