// A storage device that holds only a folder's encrypted form (its "F"
// secret) between real programs: it takes every file from a device with the
// key, under encrypted names and with encrypted content, and a second device
// with the key that meets nobody but the storage device gets every file back
// from it in plain form, and sends it its own changes encrypted.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sync/keys/sync_secret.h"
#include "tests/program/two_devices.h"

namespace {

using program_test::Device;
using program_test::ReadFile;
using program_test::WaitFor;

using Files = std::map<std::string, std::string>;

// Every regular file below `folder` (any depth), by path inside it, with its
// bytes; the folder's own preferences folder left out.
void AddFiles(const std::string& folder, const std::string& relative, Files* files) {
    DIR* dir = opendir((relative.empty() ? folder : folder + "/" + relative).c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (dirent* item = readdir(dir)) {
        const std::string name = item->d_name;
        if (name == "." || name == ".." || (relative.empty() && name == ".sync")) continue;
        names.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : names) {
        const std::string path = relative.empty() ? name : relative + "/" + name;
        struct stat status {};
        if (lstat((folder + "/" + path).c_str(), &status) != 0) continue;
        if (S_ISDIR(status.st_mode)) {
            AddFiles(folder, path, files);
        } else if (S_ISREG(status.st_mode)) {
            (*files)[path] = ReadFile(folder + "/" + path);
        }
    }
}

Files FilesBelow(const std::string& folder) {
    Files files;
    AddFiles(folder, "", &files);
    return files;
}

std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', from)) {
        parts.push_back(path.substr(from, slash - from));
        from = slash + 1;
    }
    parts.push_back(path.substr(from));
    return parts;
}

// Nothing `held` on a storage device shows a name or the content of a file
// of `plain`.
bool NothingPlain(const Files& held, const Files& plain) {
    std::set<std::string> names;
    for (const auto& [path, bytes] : plain)
        for (const std::string& part : Components(path)) names.insert(part);
    for (const auto& [path, bytes] : held) {
        for (const std::string& part : Components(path))
            if (names.count(part) != 0) return false;
        for (const auto& [plain_path, plain_bytes] : plain)
            if (plain_bytes.size() >= 16 &&
                bytes.find(plain_bytes.substr(0, 40)) != std::string::npos)
                return false;
    }
    return true;
}

// The storage device holds a whole file for each of `plain` (the cipher
// keeps the size) and nothing half-downloaded.
bool HoldsEncryptedCopies(const Files& held, const Files& plain) {
    std::multiset<size_t> sizes;
    for (const auto& [path, bytes] : held) {
        if (path.find(".!sync") != std::string::npos) return false;
        sizes.insert(bytes.size());
    }
    std::multiset<size_t> plain_sizes;
    for (const auto& [path, bytes] : plain) plain_sizes.insert(bytes.size());
    return sizes == plain_sizes;
}

class EncryptedStorageProgramTest : public program_test::TwoDevicesTest {
protected:
    void SetUp() override {
        TwoDevicesTest::SetUp();
        MakeDevices();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(c_.MakeFolders(dir_, "c"));
        do c_.port = program_test::FreePort();
        while (c_.port == a_.port || c_.port == b_.port);
        ASSERT_GT(c_.port, 0);
        for (Device* device : {&a_, &b_, &c_}) {
            device->global_extra = "\"state_notify_interval\": 1";
            std::ofstream(device->dir + "/store/debug.txt") << "FFFFFFFF\n0\n";
        }
        secret_ = SyncSecret::GenerateD();
        const std::shared_ptr<SyncSecret> parsed = SyncSecret::Create(secret_);
        ASSERT_NE(parsed, nullptr);
        storage_ = parsed->GetEncryptedSecretText();
        ASSERT_FALSE(storage_.empty());
        ASSERT_EQ(storage_[0], 'F');
    }
    void TearDown() override {
        c_.Kill();
        TwoDevicesTest::TearDown();
    }

    static std::string Host(const Device& device) {
        return "127.0.0.1:" + std::to_string(device.port);
    }
    std::string Logs() const {
        return "a:\n" + a_.Log() + "\nb (storage):\n" + b_.Log() + "\nc:\n" + c_.Log();
    }
    static void Write(const Device& device, const Files& files) {
        for (const auto& [path, bytes] : files) {
            const std::string full = device.dir + "/folder/" + path;
            for (size_t slash = full.find('/', device.dir.size() + 8); slash != std::string::npos;
                 slash = full.find('/', slash + 1))
                mkdir(full.substr(0, slash).c_str(), 0755);
            std::ofstream(full, std::ios::binary) << bytes;
        }
    }

    Device c_;
    std::string secret_;
    std::string storage_;
};

TEST_F(EncryptedStorageProgramTest, AStorageDeviceTakesEverythingInEncryptedFormOnly) {
    const Files want = {
        {"plain/inside.txt", "words that only a device with the key may read"},
        {"top.bin", program_test::Bytes(300 * 1024 + 11, 5)},
    };
    Write(a_, want);
    a_.Start(secret_, false, Host(b_));
    b_.Start(storage_, false, Host(a_));
    ASSERT_TRUE(WaitFor([&] {
        const Files held = FilesBelow(b_.dir + "/folder");
        return NothingPlain(held, want) && HoldsEncryptedCopies(held, want);
    })) << Logs();
    const std::string logs = a_.Log() + b_.Log();
    EXPECT_EQ(logs.find("but I don't have it"), std::string::npos) << Logs();
    EXPECT_EQ(logs.find("assert failed"), std::string::npos) << Logs();
    EXPECT_EQ(b_.Stop(), 0) << b_.Output();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
}

// The device with the key serves a storage device its blocks encrypted; the
// blocks it cannot encrypt yet (their piece's hash is not known until the
// file is hashed) are refused and asked for again, which at the mask a first
// start writes leaves no line per block.
TEST_F(EncryptedStorageProgramTest, AtTheDefaultMaskServingTheStorageLogsNoLinePerBlock) {
    Files want;
    for (int i = 0; i < 20; ++i)
        want["f" + std::to_string(i) + ".bin"] = program_test::Bytes(200 * 1024 + i, 20 + i);
    Write(a_, want);
    for (Device* device : {&a_, &b_}) unlink((device->dir + "/store/debug.txt").c_str());
    a_.Start(secret_, false, Host(b_));
    b_.Start(storage_, false, Host(a_));
    ASSERT_TRUE(WaitFor([&] {
        const Files held = FilesBelow(b_.dir + "/folder");
        return NothingPlain(held, want) && HoldsEncryptedCopies(held, want);
    })) << Logs();
    EXPECT_EQ(b_.Stop(), 0) << b_.Output();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
    for (const Device* device : {&a_, &b_}) {
        const std::string log = device->Log();
        for (const char* kind : {"Rejecting ", "Failed to encrypt piece", "Got Reject",
                                 "disconnect - reason", "unloading up"})
            EXPECT_EQ(log.find(kind), std::string::npos) << kind << "\n" << log;
        // 20 files of seven blocks each.
        EXPECT_LT(log.size(), 200000u) << log;
    }
}

// The storage device is the only way between two devices with the key: the
// second one, which never meets the first, ends with every file as the first
// wrote it, and what it writes itself reaches the storage device encrypted.
TEST_F(EncryptedStorageProgramTest, ASecondDeviceWithTheKeyTakesEverythingThroughTheStorageAlone) {
    const Files want = {
        {"plain/inside.txt", "words that only a device with the key may read"},
        {"plain/deeper/notes.md", "# notes\nkept two folders down\n"},
        {"top.bin", program_test::Bytes(1024 * 1024 + 300, 5)},
        {"small.bin", program_test::Bytes(70 * 1024 + 3, 9)},
    };
    Write(a_, want);
    b_.more_known_hosts = {Host(c_)};
    a_.Start(secret_, false, Host(b_));
    b_.Start(storage_, false, Host(a_));
    bool plain_on_storage = false;
    auto storage_holds = [&](const Files& plain) {
        const Files held = FilesBelow(b_.dir + "/folder");
        if (!NothingPlain(held, plain)) plain_on_storage = true;
        return HoldsEncryptedCopies(held, plain);
    };
    ASSERT_TRUE(WaitFor([&] { return storage_holds(want); })) << Logs();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();

    c_.Start(secret_, false, Host(b_));
    ASSERT_TRUE(WaitFor([&] {
        storage_holds(want);
        return FilesBelow(c_.dir + "/folder") == want;
    })) << Logs();

    // A change made on the second device goes back to the storage device,
    // encrypted like the rest.
    const Files later = {{"later/new.txt", "written where the storage device is the only peer"}};
    Write(c_, later);
    Files all = want;
    all.insert(later.begin(), later.end());
    ASSERT_TRUE(WaitFor([&] { return storage_holds(all); })) << Logs();
    EXPECT_FALSE(plain_on_storage) << Logs();
    EXPECT_EQ(FilesBelow(c_.dir + "/folder"), all);

    const std::string logs = a_.Log() + b_.Log() + c_.Log();
    EXPECT_EQ(logs.find("but I don't have it"), std::string::npos) << Logs();
    EXPECT_EQ(logs.find("assert failed"), std::string::npos) << Logs();
    EXPECT_EQ(c_.Stop(), 0) << c_.Output();
    EXPECT_EQ(b_.Stop(), 0) << b_.Output();
}

}  // namespace
