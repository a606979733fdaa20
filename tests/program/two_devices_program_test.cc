// Two real programs keep one folder in step while both run: every kind of
// change made on either side (new, changed, renamed and deleted files and
// folders, empty files, links, many small files) reaches the other, and the
// whole tree on both sides is compared byte for byte after each change.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sync/keys/sync_secret.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/files/file_guard.h"
#include "tests/program/two_devices.h"

namespace {

using program_test::Device;
using program_test::ReadFile;
using program_test::WaitFor;

// What a tree holds, by path inside the folder: "d" for a folder, "f:" and
// the bytes for a file, "l:" and the target for a link. The folder's own
// preferences folder and its probe file are not part of what is synced.
using Tree = std::map<std::string, std::string>;

void AddTree(const std::string& root, const std::string& relative, Tree* tree) {
    DIR* dir = opendir((relative.empty() ? root : root + "/" + relative).c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (dirent* item = readdir(dir)) {
        const std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        // The program's preferences folder, and the test file with which it
        // probes a new folder's file system for a moment at the start, are
        // its own, never synced.
        if (relative.empty() && (name == ".sync" || name == ".fsprobe")) continue;
        names.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : names) {
        const std::string path = relative.empty() ? name : relative + "/" + name;
        const std::string full = root + "/" + path;
        struct stat st {};
        if (lstat(full.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            (*tree)[path] = "d";
            AddTree(root, path, tree);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t length = readlink(full.c_str(), target, sizeof target);
            (*tree)[path] = "l:" + std::string(target, length > 0 ? size_t(length) : 0);
        } else if (S_ISREG(st.st_mode)) {
            (*tree)[path] = "f:" + ReadFile(full);
        } else {
            (*tree)[path] = "?";
        }
    }
}

Tree TwoDevicesSnapshot(const std::string& folder) {
    Tree tree;
    AddTree(folder, "", &tree);
    return tree;
}

// How many entries of `want` a tree holds as wanted.
size_t Matching(const Tree& want, const Tree& have) {
    size_t count = 0;
    for (const auto& [path, content] : want) {
        const auto found = have.find(path);
        if (found != have.end() && found->second == content) ++count;
    }
    return count;
}

// The first few differences, short enough to read in a failure.
std::string Difference(const Tree& want, const Tree& have) {
    std::ostringstream out;
    int shown = 0;
    // Printable, and short: the start in hex and the size.
    auto brief = [](const std::string& value) {
        std::string shown;
        char hex[4];
        for (size_t i = 0; i < value.size() && i < 12; ++i) {
            snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(value[i]));
            shown += hex;
        }
        return shown + " (" + std::to_string(value.size()) + " bytes)";
    };
    for (const auto& [path, value] : want) {
        if (shown >= 8) break;
        const auto found = have.find(path);
        if (found == have.end()) {
            out << "  missing " << path << "\n";
            ++shown;
        } else if (found->second != value) {
            out << "  differs " << path << ": " << brief(found->second) << " instead of "
                << brief(value) << "\n";
            ++shown;
        }
    }
    for (const auto& [path, value] : have) {
        if (shown >= 8) break;
        if (want.count(path) == 0) {
            out << "  extra " << path << " " << brief(value) << "\n";
            ++shown;
        }
    }
    return out.str();
}

using program_test::Bytes;

void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Whether some file below `folder` (any depth) holds exactly `bytes`.
bool SomeFileHolds(const std::string& folder, const std::string& bytes) {
    for (const auto& [path, value] : TwoDevicesSnapshot(folder))
        if (value == "f:" + bytes) return true;
    return false;
}

// Sets a file's modification time to `seconds` (since the epoch).
bool SetMTime(const std::string& path, time_t seconds) {
    const timeval times[2] = {{seconds, 0}, {seconds, 0}};
    return utimes(path.c_str(), times) == 0;
}

// The device's saved record of its one folder (empty when there is none).
BencodedDict SavedFolder(const Device& device) {
    size_t length = 0;
    int error = 0;
    uint8_t* data = ReadGuardedFile((device.dir + "/store/sync.dat").c_str(), &length, &error, 0);
    if (data == nullptr) return BencodedDict();
    BencodedDict state(ByteVector(data, data + length));
    free(data);
    const BencodedList* folders = state.IsDict() ? state.GetList("folders") : nullptr;
    const BencodedDict* folder =
        folders != nullptr && folders->GetCount() == 1 ? folders->GetDictAt(0) : nullptr;
    return folder != nullptr ? *folder : BencodedDict();
}

class TwoDevicesProgramTest : public program_test::TwoDevicesTest {
protected:
    void SetUp() override {
        TwoDevicesTest::SetUp();
        MakeDevices();
        ASSERT_FALSE(HasFatalFailure());
        // A change is announced to the peer at most once per interval: the
        // shortest one keeps each step of these tests to a few seconds.
        for (Device* device : {&a_, &b_}) {
            device->global_extra = "\"state_notify_interval\": 1";
            // The folder's own lines, which some checks read, are debug lines.
            std::ofstream(device->dir + "/store/debug.txt") << "FFFFFFFF\n0\n";
        }
    }

    std::string FolderOf(const Device& device) const { return device.dir + "/folder"; }
    std::string ArchiveOf(const Device& device) const {
        return FolderOf(device) + "/.sync/Archive";
    }

    // Starts both devices, each with its own secret for the folder (the same
    // folder, possibly different rights), each the other's known host.
    void StartBoth(const std::string& secret_a, const std::string& secret_b) {
        a_.Start(secret_a, false, "127.0.0.1:" + std::to_string(b_.port));
        b_.Start(secret_b, false, "127.0.0.1:" + std::to_string(a_.port));
        ASSERT_TRUE(WaitFor([&] { return !a_.PeerId().empty() && !b_.PeerId().empty(); }))
            << a_.Output() << b_.Output();
    }

    // Waits until both folders hold `want`; false with the differences
    // reported when they do not in time.
    // A large tree is waited for as long as it keeps arriving: how fast
    // thousands of files move through two sanitized programs depends on the
    // machine's load, and a stall, not slowness, is the fault to catch.
    bool BothHold(const Tree& want) {
        Tree at_a;
        Tree at_b;
        const bool large = want.size() > 1000;
        size_t best = 0;
        auto last_progress = std::chrono::steady_clock::now();
        const auto cap = last_progress + std::chrono::minutes(6);
        bool same = false;
        while (true) {
            at_a = TwoDevicesSnapshot(FolderOf(a_));
            at_b = TwoDevicesSnapshot(FolderOf(b_));
            same = at_a == want && at_b == want;
            if (same) break;
            const auto now = std::chrono::steady_clock::now();
            const size_t held = Matching(want, at_a) + Matching(want, at_b);
            if (held > best) {
                best = held;
                if (large) last_progress = now;
            }
            if (now - last_progress > program_test::kDeviceLimit || now > cap) break;
            // Reading a large tree twice competes with the programs for the
            // disk and the processors: it is read less often.
            std::this_thread::sleep_for(large ? std::chrono::seconds(2)
                                              : std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(same) << "a:\n" << Difference(want, at_a) << "b:\n" << Difference(want, at_b);
        return same;
    }

    std::string Logs() const { return "a:\n" + a_.Log() + "\nb:\n" + b_.Log(); }

    // Both programs stop cleanly and asserted nothing on the way.
    void StopBoth() {
        const std::string logs = a_.Log() + b_.Log();
        EXPECT_EQ(logs.find("assert failed"), std::string::npos)
            << program_test::AssertContext(logs);
        EXPECT_EQ(b_.Stop(), 0) << b_.Output();
        EXPECT_EQ(a_.Stop(), 0) << a_.Output();
    }
};

// One change made on one side while both run.
struct Change {
    const char* what;
    bool on_a;
    std::function<void(const std::string& folder)> make;
};

TEST_F(TwoDevicesProgramTest, EveryKindOfChangeOnEitherSideArrivesWithTheSameBytes) {
    const std::vector<Change> changes = {
        {"new file", true, [](const std::string& f) { Write(f + "/one.bin", Bytes(5000, 1)); }},
        {"new folders with files", false,
         [](const std::string& f) {
             ASSERT_EQ(mkdir((f + "/docs").c_str(), 0755), 0);
             ASSERT_EQ(mkdir((f + "/docs/sub").c_str(), 0755), 0);
             Write(f + "/docs/readme.txt", "read me first\n");
             Write(f + "/docs/sub/deep.bin", Bytes(70 * 1024 + 3, 2));
         }},
        {"content changed, same size", true,
         [](const std::string& f) { Write(f + "/one.bin", Bytes(5000, 3)); }},
        {"content changed, larger", false,
         [](const std::string& f) { Write(f + "/docs/readme.txt", Bytes(300 * 1024, 4)); }},
        {"content changed, smaller", true,
         [](const std::string& f) { Write(f + "/docs/sub/deep.bin", "short now"); }},
        {"empty file", true, [](const std::string& f) { Write(f + "/empty.txt", ""); }},
        {"empty file filled", false,
         [](const std::string& f) { Write(f + "/empty.txt", "no longer empty"); }},
        {"file emptied", true, [](const std::string& f) { Write(f + "/empty.txt", ""); }},
        {"link", false,
         [](const std::string& f) {
             ASSERT_EQ(symlink("docs/readme.txt", (f + "/link").c_str()), 0);
         }},
        {"empty folder", true,
         [](const std::string& f) { ASSERT_EQ(mkdir((f + "/nothing").c_str(), 0755), 0); }},
        {"file renamed", true,
         [](const std::string& f) {
             ASSERT_EQ(rename((f + "/one.bin").c_str(), (f + "/renamed.bin").c_str()), 0);
         }},
        {"folder renamed", false,
         [](const std::string& f) {
             ASSERT_EQ(rename((f + "/docs").c_str(), (f + "/papers").c_str()), 0);
         }},
        {"file moved into a folder", false,
         [](const std::string& f) {
             ASSERT_EQ(rename((f + "/renamed.bin").c_str(), (f + "/papers/moved.bin").c_str()), 0);
         }},
        {"file deleted", true,
         [](const std::string& f) { ASSERT_EQ(unlink((f + "/papers/moved.bin").c_str()), 0); }},
        {"link deleted", true,
         [](const std::string& f) { ASSERT_EQ(unlink((f + "/link").c_str()), 0); }},
        {"folder deleted with its files", false,
         [](const std::string& f) {
             for (const char* path : {"/papers/sub/deep.bin", "/papers/readme.txt"})
                 ASSERT_EQ(unlink((f + path).c_str()), 0);
             for (const char* path : {"/papers/sub", "/papers", "/nothing"})
                 ASSERT_EQ(rmdir((f + path).c_str()), 0);
         }},
    };
    StartBoth(program_test::DeviceSecret(), program_test::DeviceSecret());
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        const std::string folder = FolderOf(change.on_a ? a_ : b_);
        change.make(folder);
        ASSERT_FALSE(HasFatalFailure());
        // What the changed side holds now is what both must hold.
        const Tree want = TwoDevicesSnapshot(folder);
        ASSERT_TRUE(BothHold(want)) << Logs();
    }
    // What a peer's deletion took went into the folder's archive, not away.
    EXPECT_TRUE(SomeFileHolds(ArchiveOf(b_), Bytes(5000, 3)));
    EXPECT_TRUE(SomeFileHolds(ArchiveOf(a_), "short now"));
    StopBoth();
}

// Many small files at once, as when a folder is first shared: each arrives
// whole and byte-identical.
TEST_F(TwoDevicesProgramTest, TenThousandSmallFilesArriveWithTheSameBytes) {
    const std::string folder = FolderOf(a_);
    for (int d = 0; d < 100; ++d) {
        const std::string sub = folder + "/d" + std::to_string(d);
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        for (int f = 0; f < 100; ++f)
            Write(sub + "/f" + std::to_string(f), Bytes(64 + (d * 100 + f) % 200, d * 100 + f));
    }
    const Tree want = TwoDevicesSnapshot(folder);
    ASSERT_EQ(want.size(), 10100u);
    // A debug line per file and step would be most of the work.
    for (Device* device : {&a_, &b_}) unlink((device->dir + "/store/debug.txt").c_str());
    StartBoth(program_test::DeviceSecret(), program_test::DeviceSecret());
    ASSERT_TRUE(BothHold(want)) << Logs();
    StopBoth();
}

// Both sides change one file while they do not see each other: the version
// with the later time wins on both, and the side whose edit lost keeps it in
// its archive.
TEST_F(TwoDevicesProgramTest, ConcurrentEditsEndWithTheNewerVersionAndTheOtherArchived) {
    const time_t now = time(nullptr);
    Write(FolderOf(a_) + "/both.txt", "the first version");
    ASSERT_TRUE(SetMTime(FolderOf(a_) + "/both.txt", now - 1000));
    StartBoth(program_test::DeviceSecret(), program_test::DeviceSecret());
    ASSERT_TRUE(BothHold(TwoDevicesSnapshot(FolderOf(a_)))) << Logs();
    EXPECT_EQ(b_.Stop(), 0);
    EXPECT_EQ(a_.Stop(), 0);

    const std::string older = "edited on a, earlier";
    const std::string newer = "edited on b, later than a";
    Write(FolderOf(a_) + "/both.txt", older);
    ASSERT_TRUE(SetMTime(FolderOf(a_) + "/both.txt", now - 500));
    Write(FolderOf(b_) + "/both.txt", newer);
    ASSERT_TRUE(SetMTime(FolderOf(b_) + "/both.txt", now - 100));
    StartBoth(program_test::DeviceSecret(), program_test::DeviceSecret());
    ASSERT_TRUE(BothHold(Tree{{"both.txt", "f:" + newer}})) << Logs();
    EXPECT_TRUE(SomeFileHolds(ArchiveOf(a_), older)) << Logs();
    EXPECT_FALSE(SomeFileHolds(ArchiveOf(b_), newer));
    StopBoth();
}

// The side with the read-only secret takes every change of the other, and
// what it changes itself stays with it: its edit of a synced file is marked
// invalid and never sent, its new file never becomes known to the other side.
TEST_F(TwoDevicesProgramTest, AReadOnlySideReceivesEverythingAndSendsNothing) {
    const std::string secret = program_test::DeviceSecret();
    const std::shared_ptr<SyncSecret> parsed = SyncSecret::Create(secret);
    ASSERT_NE(parsed, nullptr);
    const std::string read_only = parsed->GetReadOnlySecretText();
    ASSERT_FALSE(read_only.empty());
    ASSERT_NE(read_only, secret);
    Write(FolderOf(a_) + "/shared.txt", "from the writer");
    StartBoth(secret, read_only);
    ASSERT_TRUE(BothHold(Tree{{"shared.txt", "f:from the writer"}})) << Logs();

    Write(FolderOf(b_) + "/shared.txt", "changed where it may not be");
    Write(FolderOf(b_) + "/mine.txt", "only the reader has it");
    ASSERT_TRUE(WaitFor([&] {
        return b_.Log().find("(R/O): Local file \"shared.txt\" updated, will invalidate") !=
               std::string::npos;
    })) << b_.Log();
    // The writer's changes keep arriving; by the time they have, the two
    // sides compared their trees with the reader's changes in them.
    const std::string later = Bytes(100 * 1024, 9);
    Write(FolderOf(a_) + "/later.bin", later);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(FolderOf(b_) + "/later.bin") == later; })) << Logs();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(TwoDevicesSnapshot(FolderOf(a_)),
              (Tree{{"shared.txt", "f:from the writer"}, {"later.bin", "f:" + later}}));
    EXPECT_EQ(TwoDevicesSnapshot(FolderOf(b_)),
              (Tree{{"shared.txt", "f:changed where it may not be"},
                    {"mine.txt", "f:only the reader has it"},
                    {"later.bin", "f:" + later}}));
    EXPECT_EQ(a_.Log().find("mine.txt"), std::string::npos) << a_.Log();
    StopBoth();
}

// A folder whose directory is gone has nothing to say about its files: the
// other side keeps every one of them.
TEST_F(TwoDevicesProgramTest, AFolderWhosePathVanishedSendsNoDeletions) {
    ASSERT_EQ(mkdir((FolderOf(a_) + "/sub").c_str(), 0755), 0);
    Write(FolderOf(a_) + "/sub/one.txt", "one");
    Write(FolderOf(a_) + "/two.bin", Bytes(40 * 1024, 5));
    StartBoth(program_test::DeviceSecret(), program_test::DeviceSecret());
    const Tree want = TwoDevicesSnapshot(FolderOf(a_));
    ASSERT_TRUE(BothHold(want)) << Logs();

    ASSERT_TRUE(DeleteDirectoryTree(FolderOf(a_)));
    // The loss is noticed, and the two sides go on meeting for a while.
    const size_t seen = b_.Log().size();
    ASSERT_TRUE(WaitFor([&] {
        return a_.Log().find("FixFolderPath: looking for new path") != std::string::npos;
    })) << a_.Log();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(TwoDevicesSnapshot(FolderOf(b_)), want);
    EXPECT_FALSE(SomeFileHolds(ArchiveOf(b_), "one"));
    EXPECT_EQ(b_.Log().find("got file from remote", seen), std::string::npos)
        << b_.Log().substr(seen);
    StopBoth();
}

// Once both hold the same files, the figures from which a folder reads
// "synced" and its completion agree on both sides, as each device saved them:
// every selected byte the peers hold lies complete and current on disk.
TEST_F(TwoDevicesProgramTest, BothSidesSaveTheFiguresOfASyncedFolder) {
    for (Device* device : {&a_, &b_}) device->global_extra += ", \"update_peer_stat_interval\": 1";
    const std::string one = Bytes(30 * 1024 + 1, 11);
    const std::string two = Bytes(200 * 1024, 12);
    Write(FolderOf(a_) + "/one.bin", one);
    Write(FolderOf(b_) + "/two.bin", two);
    StartBoth(program_test::DeviceSecret(), program_test::DeviceSecret());
    ASSERT_TRUE(BothHold(Tree{{"one.bin", "f:" + one}, {"two.bin", "f:" + two}})) << Logs();
    // The figures are taken once a second; a few passes settle them.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    StopBoth();
    const int64_t total = static_cast<int64_t>(one.size() + two.size());
    for (const Device* device : {&a_, &b_}) {
        SCOPED_TRACE(device == &a_ ? "a" : "b");
        const BencodedDict folder = SavedFolder(*device);
        ASSERT_TRUE(folder.IsDict());
        EXPECT_EQ(folder.GetInt64("ever_connected", 0), 1);
        const BencodedDict* sizes = folder.GetDict("size");
        ASSERT_NE(sizes, nullptr);
        EXPECT_EQ(sizes->GetInt64("selectedSizeOnPeer_size", -1), total);
        EXPECT_EQ(sizes->GetInt64("payloadSizeOnDisk_size", -1), total);
        EXPECT_EQ(sizes->GetInt64("payloadSizeOnDisk_files", -1), 2);
        // All of it current on disk as well: the completion is whole.
        EXPECT_EQ(sizes->GetInt64("currentSizeOnDisk_size", -1), total);
    }
}

// A folder's directory renamed while the program runs is found again where it
// went: the new place is saved and both sides keep exchanging changes.
TEST_F(TwoDevicesProgramTest, AFolderRenamedWhileRunningIsFollowedAndKeepsSyncing) {
    Write(FolderOf(a_) + "/before.txt", "made before the move");
    StartBoth(program_test::DeviceSecret(), program_test::DeviceSecret());
    ASSERT_TRUE(BothHold(TwoDevicesSnapshot(FolderOf(a_)))) << Logs();

    const std::string moved = a_.dir + "/moved";
    ASSERT_EQ(rename(FolderOf(a_).c_str(), moved.c_str()), 0);
    ASSERT_TRUE(WaitFor([&] {
        return a_.Log().find("FixFolderPath: renamed \"" + FolderOf(a_) + "\" to \"" + moved +
                             "\"") != std::string::npos;
    })) << a_.Log();
    Write(FolderOf(b_) + "/from_b.txt", "made on b after the move");
    Write(moved + "/from_a.txt", "made on a after the move");
    const Tree want = {{"before.txt", "f:made before the move"},
                       {"from_a.txt", "f:made on a after the move"},
                       {"from_b.txt", "f:made on b after the move"}};
    Tree at_a;
    Tree at_b;
    EXPECT_TRUE(WaitFor([&] {
        at_a = TwoDevicesSnapshot(moved);
        at_b = TwoDevicesSnapshot(FolderOf(b_));
        return at_a == want && at_b == want;
    })) << "a:\n"
        << Difference(want, at_a) << "b:\n"
        << Difference(want, at_b) << Logs();
    StopBoth();
    struct stat st {};
    EXPECT_NE(lstat(FolderOf(a_).c_str(), &st), 0) << "the old place came back";
    EXPECT_EQ(SavedFolder(a_).GetText("path"), moved);
}

// A folder's directory moved into the desktop's trash is not followed there:
// the folder stays lost, and the other side keeps its files.
TEST_F(TwoDevicesProgramTest, AFolderMovedIntoTheTrashIsNotFollowed) {
    Write(FolderOf(a_) + "/before.txt", "made before the move");
    StartBoth(program_test::DeviceSecret(), program_test::DeviceSecret());
    const Tree want = TwoDevicesSnapshot(FolderOf(a_));
    ASSERT_TRUE(BothHold(want)) << Logs();

    // The program's data folder is "<home>/data" (see program_launch.h).
    const std::string trash = a_.dir + "/home/data/Trash/files";
    for (const std::string& path : {a_.dir + "/home/data", a_.dir + "/home/data/Trash", trash})
        ASSERT_TRUE(mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) << path;
    const size_t seen = b_.Log().size();
    ASSERT_EQ(rename(FolderOf(a_).c_str(), (trash + "/folder").c_str()), 0);
    ASSERT_TRUE(WaitFor([&] {
        return a_.Log().find("FixFolderPath: moved to trash") != std::string::npos;
    })) << a_.Log();
    Write(FolderOf(b_) + "/from_b.txt", "made on b after the move");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(TwoDevicesSnapshot(trash + "/folder"), want);
    Tree at_b = want;
    at_b["from_b.txt"] = "f:made on b after the move";
    EXPECT_EQ(TwoDevicesSnapshot(FolderOf(b_)), at_b);
    EXPECT_EQ(b_.Log().find("got file from remote", seen), std::string::npos)
        << b_.Log().substr(seen);
    StopBoth();
    EXPECT_EQ(SavedFolder(a_).GetText("path"), FolderOf(a_));
}

// Both devices stopped: one deletes a folder and renames another, the other
// adds a file inside each. The files the deleting side knew go, the new ones
// stay on both sides, each in a folder made again around it.
TEST_F(TwoDevicesProgramTest, AFileAddedInAFolderThePeerDeletedOrRenamedSurvivesOnBoth) {
    for (const char* name : {"/gone", "/moved"}) {
        ASSERT_EQ(mkdir((FolderOf(a_) + name).c_str(), 0755), 0);
        Write(FolderOf(a_) + name + "/known.txt", std::string("known to both in ") + name);
    }
    StartBoth(program_test::DeviceSecret(), program_test::DeviceSecret());
    ASSERT_TRUE(BothHold(TwoDevicesSnapshot(FolderOf(a_)))) << Logs();
    EXPECT_EQ(b_.Stop(), 0);
    EXPECT_EQ(a_.Stop(), 0);

    ASSERT_TRUE(DeleteDirectoryTree(FolderOf(a_) + "/gone"));
    ASSERT_EQ(rename((FolderOf(a_) + "/moved").c_str(), (FolderOf(a_) + "/elsewhere").c_str()), 0);
    Write(FolderOf(b_) + "/gone/new.txt", "added while the folder was deleted");
    Write(FolderOf(b_) + "/moved/new.txt", "added while the folder was renamed");
    StartBoth(program_test::DeviceSecret(), program_test::DeviceSecret());
    ASSERT_TRUE(BothHold(Tree{{"gone", "d"},
                              {"gone/new.txt", "f:added while the folder was deleted"},
                              {"moved", "d"},
                              {"moved/new.txt", "f:added while the folder was renamed"},
                              {"elsewhere", "d"},
                              {"elsewhere/known.txt", "f:known to both in /moved"}}))
        << Logs();
    StopBoth();
}

// Both devices stopped: one replaces a folder by a file of the same name, the
// other adds a file inside the folder. The type change is resolved one way on
// both sides: the folder stays around the file the replacing side never saw,
// and the replacing side's file goes into its archive.
TEST_F(TwoDevicesProgramTest, AFolderReplacedByAFileWhileThePeerAddedToItEndsEqualLosingNothing) {
    ASSERT_EQ(mkdir((FolderOf(a_) + "/d").c_str(), 0755), 0);
    Write(FolderOf(a_) + "/d/f1.txt", "known to both");
    StartBoth(program_test::DeviceSecret(), program_test::DeviceSecret());
    ASSERT_TRUE(BothHold(TwoDevicesSnapshot(FolderOf(a_)))) << Logs();
    EXPECT_EQ(b_.Stop(), 0);
    EXPECT_EQ(a_.Stop(), 0);

    ASSERT_TRUE(DeleteDirectoryTree(FolderOf(a_) + "/d"));
    Write(FolderOf(a_) + "/d", "a file where the folder was");
    Write(FolderOf(b_) + "/d/new.txt", "added inside the folder");
    StartBoth(program_test::DeviceSecret(), program_test::DeviceSecret());
    ASSERT_TRUE(BothHold(Tree{{"d", "d"}, {"d/new.txt", "f:added inside the folder"}})) << Logs();
    EXPECT_TRUE(SomeFileHolds(ArchiveOf(a_), "a file where the folder was")) << Logs();
    StopBoth();
}

// A folder replaced by a file while the peer changed nothing: the file
// replaces the folder on the peer too, and what the folder held goes into
// the peer's archive.
TEST_F(TwoDevicesProgramTest, AFolderReplacedByAFileBecomesThatFileOnThePeer) {
    ASSERT_EQ(mkdir((FolderOf(a_) + "/d").c_str(), 0755), 0);
    Write(FolderOf(a_) + "/d/f1.txt", "known to both");
    StartBoth(program_test::DeviceSecret(), program_test::DeviceSecret());
    ASSERT_TRUE(BothHold(TwoDevicesSnapshot(FolderOf(a_)))) << Logs();

    ASSERT_TRUE(DeleteDirectoryTree(FolderOf(a_) + "/d"));
    Write(FolderOf(a_) + "/d", "a file where the folder was");
    ASSERT_TRUE(BothHold(Tree{{"d", "f:a file where the folder was"}})) << Logs();
    EXPECT_TRUE(SomeFileHolds(ArchiveOf(b_), "known to both")) << Logs();
    StopBoth();
}

// Links on one side replaced on the other by a file and by a folder of the
// same names: the replaced links go into the archive, as a replaced file
// does, instead of going without a trace.
TEST_F(TwoDevicesProgramTest, ALinkReplacedByThePeersFileOrFolderGoesIntoTheArchive) {
    Write(FolderOf(a_) + "/target.txt", "the links' target");
    for (const char* name : {"/item", "/place"})
        ASSERT_EQ(symlink("target.txt", (FolderOf(a_) + name).c_str()), 0);
    StartBoth(program_test::DeviceSecret(), program_test::DeviceSecret());
    ASSERT_TRUE(BothHold(TwoDevicesSnapshot(FolderOf(a_)))) << Logs();

    for (const char* name : {"/item", "/place"})
        ASSERT_EQ(unlink((FolderOf(b_) + name).c_str()), 0);
    Write(FolderOf(b_) + "/item", "a file now");
    ASSERT_EQ(mkdir((FolderOf(b_) + "/place").c_str(), 0755), 0);
    ASSERT_TRUE(BothHold(TwoDevicesSnapshot(FolderOf(b_)))) << Logs();

    // Each link is in a's archive, under its name (and perhaps a suffix).
    const Tree archived = TwoDevicesSnapshot(ArchiveOf(a_));
    for (const std::string name : {"item", "place"}) {
        bool found = false;
        for (const auto& [path, value] : archived)
            found = found || (path.rfind(name, 0) == 0 && value == "l:target.txt");
        EXPECT_TRUE(found) << name << "\n" << Difference(Tree(), archived) << Logs();
    }
    StopBoth();
}

}  // namespace
