// The names a peer's entries take on this disk, with the real controller, its
// jobs and its databases on a temporary folder: a path this device ignores
// never reaches the folder, a name longer than the file system holds lands
// under its shortened name and keeps it across a restart, siblings whose
// names shorten alike get names of their own, and a file whose name a local
// folder holds lands under a conflict name while the folder stays as it is.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_transfer_gate.h"
#include "sync/fs/folder_upkeep.h"
#include "sync/fs/received_batches.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/util/base64.h"
#include "sync/util/files/file_names.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/controller_thread_test.h"
#include "tests/fs/temp_file_transfer.h"
#include "tests/mocks/files_controller_listener_stub.h"

namespace {

class PeerOrigin : public EntryOrigin {
public:
    bool IsEncrypted() const override { return false; }
    PeerID GetPeerId() const override {
        PeerID peer;
        peer.bytes[0] = 0x31;
        return peer;
    }
    SockAddr GetAddress() const override { return SockAddr(0x0A000002, 3838); }
};

// What the folder hears of conflicts.
class ConflictListener : public FilesControllerListenerStub {
public:
    void OnFileConflict(SyncFileEntry* entry) override { conflicts.push_back(entry->GetPath()); }
    std::vector<std::string> conflicts;
};

std::string RemoteEntryNamesReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool IsFolder(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool IsFile(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The names in the folder, its preferences folder left out.
std::set<std::string> Listing(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* item = readdir(dir)) {
            const std::string name = item->d_name;
            if (name != "." && name != ".." && name != ".sync") names.insert(name);
        }
        closedir(dir);
    }
    return names;
}

class RemoteEntryNamesTest : public ControllerThreadTest {
protected:
    void SetUp() override {
        ControllerThreadTest::SetUp();
        storage_ = dir_ + "/storage";
        ASSERT_EQ(mkdir(storage_.c_str(), 0700), 0);
        context_->storage_path = storage_;
        settings_ = std::make_shared<TransferSettings>(context_->settings);
        key_ = FolderKey::CreateFromSecret(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x2c').data(), 20))));
        ASSERT_TRUE(key_);
        root_ = dir_ + "/folder";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "/.sync").c_str(), 0755), 0);
        RefreshCachedClocks();
    }
    void TearDown() override {
        StopController(controller_);
        ControllerThreadTest::TearDown();
    }

    // Starts the controller (from the saved state when given) and waits for
    // the first run of its tasks.
    void Start(const BencodedDict* state) {
        controller_ = std::make_shared<SyncFilesController>(settings_, context_);
        ASSERT_TRUE(StartOn(*controller_, root_, key_, state, &listener_));
        ASSERT_TRUE(WaitIdle());
    }
    bool WaitIdle() {
        return WaitUntil([this] {
            if (!controller_->IsInitialized()) return false;
            for (const char* name :
                 {"CheckMutex", "RecheckLockedFiles", "FixFSErrors", "CleanupLocalFiles"}) {
                if (controller_->GetUpkeep().FindTask(name)->IsRequested()) return false;
            }
            // A batch waits for its signature check before its jobs exist.
            return controller_->GetReceivedBatches().Pending().size() == 0 &&
                   controller_->GetReceivedBatches().GetDeferredCount() == 0 &&
                   controller_->GetJobQueue().IsIdle() &&
                   controller_->GetReceivedBatches().GetJobCount() == 0;
        });
    }
    // A peer's entry of the type, signed with the folder key; a file gets
    // `size` bytes of content.
    std::unique_ptr<SyncFileEntry> Signed(const std::string& path, int32_t type, int64_t size = 0) {
        auto entry = std::make_unique<SyncFileEntry>(*key_, PathVector(path, '/'), root_, type);
        entry->SetMTime(1500000000);
        entry->SetPerm(type == kEntryFolder ? 0755 : 0644);
        if (size > 0) {
            entry->SetFileHash(*key_, ByteVector(std::string(20, '\x5a').data(), 20), size, 1);
        }
        PeerID owner;
        owner.bytes[0] = 0x31;
        entry->SetOwnerId(owner, *key_);
        EXPECT_TRUE(key_->SignFile(*entry, false));
        return entry;
    }
    // The peer's entries, applied.
    void Receive(std::vector<std::unique_ptr<SyncFileEntry>> files) {
        RunOnThread([&] {
            controller_->AddRemoteFiles(files, std::make_shared<PeerOrigin>());
            controller_->GetReceivedBatches().Finish();
        });
        ASSERT_TRUE(WaitIdle());
    }
    std::unique_ptr<SyncFileEntry> One(const std::string& path, int32_t type, int64_t size = 0) {
        return Signed(path, type, size);
    }
    // The tree entry's flags and stored name on disk; false without entry.
    bool Describe(const std::string& path, uint32_t* flags, std::string* name_on_disk) {
        bool found = false;
        RunOnThread([&] {
            SyncFileEntry* entry = controller_->Trees().FindEntry(path);
            if (!entry) return;
            found = true;
            if (flags) *flags = entry->GetFlags();
            if (name_on_disk) *name_on_disk = entry->GetStoredNameOnDisk();
        });
        return found;
    }
    BencodedDict SaveAndStop() {
        const BencodedDict state = SaveControllerState(*controller_);
        StopController(controller_);
        return state;
    }
    std::string At(const std::string& name) const { return root_ + "/" + name; }

    std::string storage_;
    std::string root_;
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<FolderKey> key_;
    ConflictListener listener_;
    std::shared_ptr<SyncFilesController> controller_;
};

TEST_F(RemoteEntryNamesTest, AnIgnoredPathFromAPeerNeverReachesTheFolder) {
    std::ofstream(At(".sync/IgnoreList")) << "*.tmp\nbuild\n";
    Start(nullptr);
    std::vector<std::unique_ptr<SyncFileEntry>> files;
    files.push_back(One("notes.tmp", kEntryFile));
    files.push_back(One("build", kEntryFolder));
    files.push_back(One("keep.txt", kEntryFile));
    files.push_back(One("docs", kEntryFolder));
    Receive(std::move(files));

    EXPECT_EQ(Listing(root_), (std::set<std::string>{"docs", "keep.txt"}));
    for (const char* path : {"notes.tmp", "build"}) {
        SCOPED_TRACE(path);
        uint32_t flags = 0;
        ASSERT_TRUE(Describe(path, &flags, nullptr));
        EXPECT_TRUE(flags & SyncFileEntry::kIgnored);
        // Nothing waits for a retry that would write it after all.
        EXPECT_FALSE(flags & SyncFileEntry::kPendingDiskOperation);
        EXPECT_FALSE(flags & SyncFileEntry::kExistsOnDisk);
    }
    // The retry of failed disk work finds nothing of it to do either.
    RunOnThread([&] { controller_->GetUpkeep().FindTask("FixFSErrors")->RunNow("test"); });
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Listing(root_), (std::set<std::string>{"docs", "keep.txt"}));
}

TEST_F(RemoteEntryNamesTest, ANameTooLongForTheDiskLandsShortenedAndStaysSoAcrossARestart) {
    Start(nullptr);
    const std::string name = std::string(300, 'n') + ".txt";
    const std::string shortened = LimitFileNameLength(name);
    ASSERT_LT(shortened.size(), name.size());
    Receive([&] {
        std::vector<std::unique_ptr<SyncFileEntry>> files;
        files.push_back(One(name, kEntryFile));
        return files;
    }());
    EXPECT_EQ(Listing(root_), std::set<std::string>{shortened});
    uint32_t flags = 0;
    std::string on_disk;
    ASSERT_TRUE(Describe(name, &flags, &on_disk));
    EXPECT_EQ(on_disk, shortened);
    EXPECT_FALSE(flags & SyncFileEntry::kPendingDiskOperation);

    const BencodedDict state = SaveAndStop();
    Start(&state);
    ASSERT_TRUE(Describe(name, nullptr, &on_disk));
    EXPECT_EQ(on_disk, shortened);
    // A whole scan finds the file under the name the entry keeps: no second
    // entry, no removal.
    RunOnThread([&] { controller_->ForceScanPath(""); });
    ASSERT_TRUE(WaitIdle());
    EXPECT_FALSE(Describe(shortened, nullptr, nullptr));
    ASSERT_TRUE(Describe(name, &flags, &on_disk));
    EXPECT_EQ(on_disk, shortened);
    bool created = false;
    RunOnThread([&] { created = controller_->Trees().FindEntry(name)->IsCreated(false); });
    EXPECT_TRUE(created);
    EXPECT_EQ(Listing(root_), std::set<std::string>{shortened});
}

TEST_F(RemoteEntryNamesTest, SiblingsWhoseNamesShortenAlikeGetNamesOfTheirOwn) {
    Start(nullptr);
    const std::string first = std::string(300, 'n') + "1.txt";
    const std::string second = std::string(300, 'n') + "2.txt";
    const std::string shortened = LimitFileNameLength(first);
    ASSERT_EQ(shortened, LimitFileNameLength(second));
    Receive([&] {
        std::vector<std::unique_ptr<SyncFileEntry>> files;
        files.push_back(One(first, kEntryFile));
        files.push_back(One(second, kEntryFile));
        return files;
    }());
    std::string first_disk, second_disk;
    ASSERT_TRUE(Describe(first, nullptr, &first_disk));
    ASSERT_TRUE(Describe(second, nullptr, &second_disk));
    EXPECT_NE(first_disk, second_disk);
    EXPECT_EQ((std::set<std::string>{first_disk, second_disk}), Listing(root_));
    for (const std::string& spelled : {first_disk, second_disk}) {
        EXPECT_LE(spelled.size(), 255u);
        EXPECT_EQ(spelled.substr(spelled.size() - 4), ".txt");
    }
    EXPECT_TRUE(first_disk == shortened || second_disk == shortened);
}

TEST_F(RemoteEntryNamesTest, AFileWhoseNameALocalFolderHoldsLandsUnderAConflictName) {
    Start(nullptr);
    ASSERT_EQ(mkdir(At("doc").c_str(), 0755), 0);
    std::ofstream(At("doc/mine.txt")) << "mine";
    ASSERT_EQ(mkdir(At("report").c_str(), 0755), 0);
    std::ofstream(At("report/draft")) << "draft";
    Receive([&] {
        std::vector<std::unique_ptr<SyncFileEntry>> files;
        files.push_back(One("doc", kEntryFile));
        files.push_back(One("report", kEntryFile, 6));
        return files;
    }());
    // The empty file is made at once, under its conflict name.
    EXPECT_TRUE(IsFile(At("doc.Conflict")));
    std::string on_disk;
    ASSERT_TRUE(Describe("report", nullptr, &on_disk));
    EXPECT_EQ(on_disk, "report.Conflict");

    // The file with content arrives through its transfer and lands there too.
    SyncFileEntry* report = nullptr;
    std::string temp;
    RunOnThread([&] {
        report = controller_->Trees().FindEntry("report");
        temp = report->GetTempPath('/', ".sync");
    });
    std::ofstream(temp, std::ios::binary) << "theirs";
    RunOnThread([&] {
        controller_->GetTransferGate().OnTorrentFinished(report,
                                                         std::make_shared<TempFileTransfer>(temp));
    });
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(RemoteEntryNamesReadAll(At("report.Conflict")), "theirs");

    // Nothing of the local folders was touched.
    EXPECT_TRUE(IsFolder(At("doc")));
    EXPECT_EQ(RemoteEntryNamesReadAll(At("doc/mine.txt")), "mine");
    EXPECT_TRUE(IsFolder(At("report")));
    EXPECT_EQ(RemoteEntryNamesReadAll(At("report/draft")), "draft");
    // The user hears of both.
    std::set<std::string> told;
    RunOnThread([&] { told.insert(listener_.conflicts.begin(), listener_.conflicts.end()); });
    EXPECT_EQ(told, (std::set<std::string>{"doc", "report"}));
}

}  // namespace
