// Two real programs share one folder and know each other as a known host
// on loopback: the device with the greater id merges with the other until
// both trees are equal, and each folder database then holds the entries the
// other device made (the files themselves are not fetched by the merge),
// and the master holds the other's availability records.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/program/two_devices.h"

namespace {

using program_test::Device;
using program_test::WaitFor;

// The paths of the folder database in the storage folder.
std::set<std::string> StoredPaths(const std::string& store) {
    std::set<std::string> paths;
    DIR* dir = opendir(store.c_str());
    if (dir == nullptr) return paths;
    std::string db;
    while (dirent* item = readdir(dir)) {
        const std::string name = item->d_name;
        if (name.size() > 9 && name.compare(name.size() - 9, 9, ".files.db") == 0)
            db = store + "/" + name;
    }
    closedir(dir);
    sqlite3* handle = nullptr;
    if (db.empty() ||
        sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(handle);
        return paths;
    }
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(handle, "SELECT path FROM files", -1, &query, nullptr) == SQLITE_OK) {
        while (sqlite3_step(query) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(query, 0);
            if (text != nullptr) paths.insert(reinterpret_cast<const char*>(text));
        }
    }
    sqlite3_finalize(query);
    sqlite3_close(handle);
    return paths;
}

bool MergeHolds(const std::set<std::string>& paths, const std::string& name) {
    for (const std::string& path : paths)
        if (path.size() >= name.size() &&
            path.compare(path.size() - name.size(), name.size(), name) == 0)
            return true;
    return false;
}

// The master's log shows a root message whose hash equals its own.
bool SawEqualRoots(const std::string& log) {
    const std::string marker = "processing root message, my hash: ";
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find(marker);
        if (at == std::string::npos) continue;
        const size_t mine = at + marker.size();
        const size_t comma = line.find(", remote hash ", mine);
        if (comma == std::string::npos) continue;
        const std::string own = line.substr(mine, comma - mine);
        const size_t theirs = comma + 14;
        if (!own.empty() && line.compare(theirs, own.size(), own) == 0) return true;
    }
    return false;
}

class MergeProgramTest : public program_test::TwoDevicesTest {
protected:
    void SetUp() override {
        TwoDevicesTest::SetUp();
        MakeDevices();
        if (HasFatalFailure()) return;
        // The merge's own lines are debug lines.
        for (Device* device : {&a_, &b_})
            std::ofstream(device->dir + "/store/debug.txt") << "FFFFFFFF\n0\n";
    }
};

TEST_F(MergeProgramTest, EntriesMadeOnEachSideReachTheOthersFolderDatabase) {
    ASSERT_EQ(mkdir((a_.dir + "/folder/from_a").c_str(), 0755), 0);
    std::ofstream(a_.dir + "/folder/from_a/one.txt") << "one from a";
    std::ofstream(a_.dir + "/folder/a_top.txt") << "top of a";
    std::ofstream(b_.dir + "/folder/b_top.txt") << "top of b";
    const std::string secret = program_test::DeviceSecret();
    a_.Start(secret, false, "127.0.0.1:" + std::to_string(b_.port));
    b_.Start(secret, false, "127.0.0.1:" + std::to_string(a_.port));
    ASSERT_TRUE(WaitFor([&] { return !a_.PeerId().empty() && !b_.PeerId().empty(); }))
        << a_.Output() << b_.Output();
    // The greater id merges.
    Device& master = a_.PeerId() > b_.PeerId() ? a_ : b_;
    Device& other = &master == &a_ ? b_ : a_;
    ASSERT_TRUE(WaitFor([&] { return SawEqualRoots(master.Log()); }))
        << "master:\n"
        << master.Log() << "\nother:\n"
        << other.Log();
    // With equal trees the master takes the other's availability records.
    ASSERT_TRUE(WaitFor([&] {
        return master.Log().find("]: Last pieces hash is ") != std::string::npos;
    })) << master.Log();
    const std::string logs = a_.Log() + b_.Log();
    EXPECT_NE(logs.find("files from remote"), std::string::npos);
    // The other device only notifies: it never starts a merge.
    EXPECT_EQ(other.Log().find("Going to sync state with peer"), std::string::npos);
    EXPECT_EQ(logs.find("assert failed"), std::string::npos) << program_test::AssertContext(logs);
    EXPECT_EQ(b_.Stop(), 0) << b_.Output();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();

    const std::set<std::string> at_a = StoredPaths(a_.dir + "/store");
    const std::set<std::string> at_b = StoredPaths(b_.dir + "/store");
    EXPECT_TRUE(MergeHolds(at_a, "b_top.txt"));
    EXPECT_TRUE(MergeHolds(at_b, "a_top.txt"));
    EXPECT_TRUE(MergeHolds(at_b, "from_a/one.txt"));
    EXPECT_TRUE(MergeHolds(at_b, "from_a"));
}

}  // namespace

namespace {

using program_test::ReadFile;

using program_test::Bytes;

// Makes a small file on `a_` and a large one on `b_`, starts both with the
// same folder and the other as known host, and waits for each file on the
// other side, byte-identical.
void ExchangeFiles(Device& a, Device& b) {
    const std::string small = Bytes(20 * 1024, 1);
    const std::string large = Bytes(3 * 1048576 + 7, 2);
    std::ofstream(a.dir + "/folder/small.bin", std::ios::binary) << small;
    std::ofstream(b.dir + "/folder/large.bin", std::ios::binary) << large;
    const std::string secret = program_test::DeviceSecret();
    a.Start(secret, false, "127.0.0.1:" + std::to_string(b.port));
    b.Start(secret, false, "127.0.0.1:" + std::to_string(a.port));
    EXPECT_TRUE(WaitFor([&] { return ReadFile(b.dir + "/folder/small.bin") == small; }))
        << "a:\n"
        << a.Log() << "\nb:\n"
        << b.Log();
    EXPECT_TRUE(WaitFor([&] { return ReadFile(a.dir + "/folder/large.bin") == large; }))
        << "a:\n"
        << a.Log() << "\nb:\n"
        << b.Log();
    const std::string logs = a.Log() + b.Log();
    EXPECT_EQ(logs.find("assert failed"), std::string::npos) << program_test::AssertContext(logs);
    EXPECT_EQ(b.Stop(), 0) << b.Output();
    EXPECT_EQ(a.Stop(), 0) << a.Output();
}

TEST_F(MergeProgramTest, FilesMadeOnOneDeviceArriveOnTheOtherByteIdentical) {
    // Files are hashed as they are indexed, so that each side names its
    // versions by their content from the start.
    for (Device* device : {&a_, &b_}) device->global_extra = "\"lazy_indexing\": false";
    ExchangeFiles(a_, b_);
}

// As a first start has it, files are indexed without their hashes: each
// transfer learns the file's entry from its peer on the way, and the file
// still reaches its place.
TEST_F(MergeProgramTest, FilesIndexedLazilyArriveByteIdenticalToo) {
    ExchangeFiles(a_, b_);
}

}  // namespace
