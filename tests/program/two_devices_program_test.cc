// Two real programs keep one folder in step while both run: every kind of
// change made on either side (new, changed, renamed and deleted files and
// folders, empty files, links, many small files) reaches the other, and the
// whole tree on both sides is compared byte for byte after each change.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/program/two_devices.h"

namespace {

using program_test::Device;
using program_test::ReadFile;
using program_test::WaitFor;

// What a tree holds, by path inside the folder: "d" for a folder, "f:" and
// the bytes for a file, "l:" and the target for a link. The folder's own
// preferences folder is not part of what is synced.
using Tree = std::map<std::string, std::string>;

void AddTree(const std::string& root, const std::string& relative, Tree* tree) {
    DIR* dir = opendir((relative.empty() ? root : root + "/" + relative).c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (dirent* item = readdir(dir)) {
        const std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        if (relative.empty() && name == ".sync") continue;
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

Tree Snapshot(const std::string& folder) {
    Tree tree;
    AddTree(folder, "", &tree);
    return tree;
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

std::string Bytes(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<char>(seed >> 16);
    }
    return bytes;
}

void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class TwoDevicesProgramTest : public program_test::TwoDevicesTest {
protected:
    void SetUp() override {
        TwoDevicesTest::SetUp();
        MakeDevices();
        ASSERT_FALSE(HasFatalFailure());
        // A change is announced to the peer at most once per interval: the
        // shortest one keeps each step of these tests to a few seconds.
        for (Device* device : {&a_, &b_}) device->global_extra = "\"state_notify_interval\": 1";
    }

    std::string FolderOf(const Device& device) const { return device.dir + "/folder"; }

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
    bool BothHold(const Tree& want) {
        Tree at_a;
        Tree at_b;
        const bool same = WaitFor([&] {
            at_a = Snapshot(FolderOf(a_));
            at_b = Snapshot(FolderOf(b_));
            return at_a == want && at_b == want;
        });
        EXPECT_TRUE(same) << "a:\n" << Difference(want, at_a) << "b:\n" << Difference(want, at_b);
        return same;
    }

    std::string Logs() const { return "a:\n" + a_.Log() + "\nb:\n" + b_.Log(); }

    // Both programs stop cleanly and asserted nothing on the way.
    void StopBoth() {
        const std::string logs = a_.Log() + b_.Log();
        EXPECT_EQ(logs.find("assert failed"), std::string::npos) << logs;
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
        const Tree want = Snapshot(folder);
        ASSERT_TRUE(BothHold(want)) << Logs();
    }
    StopBoth();
}

}  // namespace
