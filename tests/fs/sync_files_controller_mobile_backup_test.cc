// The mobile-backup files controllers: a peer's version of a local file never
// reaches the disk, the local entry becomes this device's again with a new
// signature that the folder's key verifies, and a save follows; unknown files,
// paths that are not clean relative ones and batches received while the
// folder is still loading change nothing; an unusable entry ends its batch.
// The Android variant keeps no marker file and reads its ignore list from the
// preferences folder only while that is a real directory.
#include "sync/fs/sync_files_controller_mobile_backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/fs/folder_databases.h"
#include "sync/fs/folder_db_store.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_strategy_keeper.h"
#include "sync/fs/jobs/save_files_job.h"
#include "sync/fs/patterns/sync_ignore_list.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/peer_id.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/controller_folder_test.h"
#include "tests/fs/controller_thread_test.h"
#include "tests/fs/log_lines.h"
#include "tests/fs/opened_databases.h"
#include "tests/fs/storage/fake_error_handler.h"
#include "tests/support/soft_assert.h"

namespace {

// The batch tests tell the outcomes apart by counting these two fragments in the log: this one for
// an entry that has a local counterpart and is taken, the next for one that has none. The line
// logged for a batch that comes before loading contains neither, because other words follow
// "mobile backup" there.
const char kGotNewer[] = "from remote peer for mobile backup, updating local time";
const char kGotUnknown[] = "from remote peer for mobile backup, ignoring";

// Twenty bytes are 160 bits, so Base32 gives 32 characters and the whole secret is 33 long with
// its leading "A". The same fill always gives the same secret, which lets a test build a second
// key for the same folder.
std::string SecretText(char fill) {
    return std::string("A").append(Base32Encode(ByteVector(std::string(20, fill).data(), 20)));
}

// A file that cannot be opened reads as an empty string, so a photo that had vanished would fail
// the comparison with "local bytes" rather than pass unnoticed.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The fill byte tells whose version a digest belongs to: 0x21 is used for local entries and 0x55
// for the peer's.
ByteVector Digest(char fill) {
    return ByteVector(std::string(20, fill).data(), 20);
}

// Copies the signature bytes. An entry is signed again in place, so a kept pointer would show the
// new signature and a before-and-after comparison would always match.
std::vector<uint8_t> SigOf(const SyncFileEntry& entry) {
    return std::vector<uint8_t>(entry.GetSig(), entry.GetSig() + SyncFileEntry::kSigSize);
}

// A peer's version of a file: another owner, other contents.
std::unique_ptr<SyncFileEntry> PeerVersion(const FolderKey& key, const PathVector& path,
                                           const std::string& root, const PeerID& peer) {
    // Size 999, digest 0x55 and a modification time of 1800000000 all differ from the local
    // entries' 11, 0x21 and 1700000000, so any value taken over from the peer shows up in a check.
    // The helper does not sign the entry.
    auto entry = std::make_unique<SyncFileEntry>(key, path, root, kEntryFile);
    entry->SetFileHash(key, Digest('\x55'), 999, 1);
    entry->SetMTime(1800000000);
    entry->SetOwnerId(peer, key);
    return entry;
}

// A bare controller of the kind on `root`: not loaded, nothing started.
template <class Controller>
std::shared_ptr<Controller> BareOn(const std::shared_ptr<TransferSettings>& settings,
                                   const std::shared_ptr<RunContext>& context,
                                   const std::string& root, std::shared_ptr<FolderKey> key) {
    // Set-up runs under the core lock, which is released on return. The check is an EXPECT because
    // an ASSERT cannot be used in a function that returns a value, so a controller whose set-up
    // failed is still handed back.
    auto controller = std::make_shared<Controller>(settings, context);
    CoreLock lock;
    EXPECT_TRUE(controller->SetUpBare(root, std::move(key)));
    return controller;
}

// Runs AddRemoteFiles directly on the test's thread against a loaded folder with no databases
// opened by the test. A test inserts entries that belong to another device, sends a batch, then
// looks at owner, signature, change count and log.
class MobileBackupBatchTest : public ControllerFolderTest<SyncFilesControllerMobileBackup> {
protected:
    // Started as a new folder is, at once on this thread (there is no disk
    // pool): the folder is loaded.
    void SetUp() override {
        ControllerFolderTest::SetUp();
        // This id stands for the local device. An entry taken back by the controller must end up
        // with key_->GetPeerId() as its owner.
        key_->SetPeerId(PeerID::Generate());
        controller_ = std::make_shared<SyncFilesControllerMobileBackup>(settings_, context_);
        CoreLock lock;
        ASSERT_TRUE(controller_->Init(root_, key_, {}, false, nullptr, nullptr, nullptr, {}));
        ASSERT_TRUE(controller_->IsInitialized());
    }
    // A local file entry owned by another device and signed for it.
    SyncFileEntry* AddLocal(const std::string& path) {
        // The entry is built on the stack and the tree returns a pointer that outlives it, so
        // tests must read and compare through the returned pointer. That pointer may be null if
        // the insert failed, hence the callers' own checks.
        SyncFileEntry entry(*key_, PathVector(path, '/'), root_, kEntryFile);
        entry.SetFileHash(*key_, Digest('\x21'), 11, 1);
        entry.SetMTime(1700000000);
        entry.SetOwnerId(other_, *key_);
        // Signing comes last because the signature covers the owner: a SetOwnerId after this line
        // would leave an entry that no longer verifies.
        EXPECT_TRUE(key_->SignFile(entry, false));
        SyncFileEntry* added = controller_->GetTree()->Insert(entry);
        EXPECT_NE(added, nullptr);
        return added;
    }
    // The first NewLogLines call discards what was logged earlier, so lines_seen_ holds just the
    // lines of this batch. The batch is passed by reference because the controller may take
    // entries out of it.
    void Send(std::vector<std::unique_ptr<SyncFileEntry>>& batch) {
        CoreLock lock;
        NewLogLines();
        controller_->AddRemoteFiles(batch, nullptr);
        lines_seen_ = NewLogLines();
    }
    // Untouched: still the other device's, with the signature made for it.
    void ExpectUntouched(const SyncFileEntry& entry, const std::vector<uint8_t>& sig) {
        EXPECT_EQ(entry.GetOwner(), other_);
        // The signature is compared as well as the owner, so an entry that was signed again
        // without changing hands would also be noticed.
        EXPECT_EQ(SigOf(entry), sig);
    }

    // Local entries belong to other_ and the peer's versions to sender_, while the key carries a
    // third id. With three separate ids, the owner alone shows whether an entry was left as it
    // was, overwritten by the peer's or taken back by this device.
    PeerID other_ = PeerID::Generate();
    PeerID sender_ = PeerID::Generate();
    std::vector<std::string> lines_seen_;
};

}  // namespace

TEST(MobileBackupControllerTest, BothKindsStartInTheirNamingModeAndSayTheyAreMobileBackups) {
    auto context = std::make_shared<RunContext>();
    auto settings = std::make_shared<TransferSettings>(context->settings);
    SyncFilesControllerMobileBackup mobile(settings, context);
    SyncFilesControllerAndroidMobileBackup android(settings, context);
    // The casts give both list elements one type, which the range-based loop needs to deduce its
    // list. Neither controller has been initialised here, so the mode and the flags must come from
    // construction alone.
    for (const SyncFilesController* controller :
         {static_cast<const SyncFilesController*>(&mobile),
          static_cast<const SyncFilesController*>(&android)}) {
        EXPECT_EQ(controller->GetStrategyKeeper().GetNamingMode(), 4u);
        EXPECT_TRUE(controller->IsMobileBackup());
        EXPECT_FALSE(controller->IsVirtual());
    }
}

TEST_F(MobileBackupBatchTest, AnUnknownFileCreatesNothing) {
    // A known entry that the batch does not mention; it must keep its owner and signature while
    // the unknown ones are dropped.
    SyncFileEntry* kept = AddLocal("kept.txt");
    ASSERT_NE(kept, nullptr);
    const std::vector<uint8_t> kept_sig = SigOf(*kept);
    const uint32_t nodes = controller_->GetTree()->GetNodeCount();
    const uint32_t changes = controller_->Databases().GetChangeCount();

    std::vector<std::unique_ptr<SyncFileEntry>> batch;
    // One path lies in a folder that does not exist locally and the other at the top level. The
    // first would show a parent node or directory being created for a file that is then ignored.
    batch.push_back(PeerVersion(*key_, PathVector("new/photo.jpg", '/'), root_, sender_));
    batch.push_back(PeerVersion(*key_, PathVector("other.jpg", '/'), root_, sender_));
    Send(batch);

    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(controller_->GetTree()->GetNodeCount(), nodes);
    EXPECT_EQ(controller_->Trees().FindEntry("other.jpg"), nullptr);
    EXPECT_EQ(controller_->Trees().FindEntry("new"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(root_ + "/other.jpg"));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/new"));
    // Compared with the count read before the batch, so whatever SetUp left in the counter does
    // not matter. An unchanged count means that no save would be prompted by ignored files.
    EXPECT_EQ(controller_->Databases().GetChangeCount(), changes);
    ExpectUntouched(*kept, kept_sig);
    EXPECT_EQ(CountLines(lines_seen_, kGotUnknown), 2);
    EXPECT_EQ(CountLines(lines_seen_, "got unknown file "), 2);
    EXPECT_EQ(CountLines(lines_seen_, kGotNewer), 0);
}

// The batch is a usable a.txt, an invalid b.txt and a usable c.txt. Both usable files exist
// locally, so c.txt staying untouched can only come from the batch ending at b.txt.
TEST_F(MobileBackupBatchTest, AnUnusableEntryEndsTheBatch) {
    SyncFileEntry* first = AddLocal("a.txt");
    SyncFileEntry* last = AddLocal("c.txt");
    ASSERT_TRUE(first && last);
    const std::vector<uint8_t> last_sig = SigOf(*last);
    const uint32_t changes = controller_->Databases().GetChangeCount();

    std::vector<std::unique_ptr<SyncFileEntry>> batch;
    batch.push_back(PeerVersion(*key_, PathVector("a.txt", '/'), root_, sender_));
    batch.push_back(PeerVersion(*key_, PathVector("b.txt", '/'), root_, sender_));
    batch.back()->SetState(SyncFileEntry::kStateInvalid);
    batch.push_back(PeerVersion(*key_, PathVector("c.txt", '/'), root_, sender_));
    {
        // The inner block limits the expected soft assert to this one Send; a soft assert raised
        // by the checks that follow would not be covered.
        ExpectSoftAssert expected("sync_files_controller_mobile_backup.cc");
        Send(batch);
    }

    // What came before the unusable entry was taken, nothing after it.
    EXPECT_EQ(first->GetOwner(), key_->GetPeerId());
    EXPECT_TRUE(key_->VerifyFileSignature(*first));
    ExpectUntouched(*last, last_sig);
    // Only a.txt counts as a change. Had processing gone on past b.txt, c.txt would have made it
    // changes + 2.
    EXPECT_EQ(controller_->Databases().GetChangeCount(), changes + 1);
    EXPECT_EQ(CountLines(lines_seen_, kGotNewer), 1);
    // There is no local b.txt, yet it is not reported as unknown: the invalid state stops the
    // batch before that line would be logged.
    EXPECT_EQ(CountLines(lines_seen_, kGotUnknown), 0);
}

TEST_F(MobileBackupBatchTest, PathsThatAreNotCleanRelativeOnesReachNoEntry) {
    // The two local files are what a careless reading of the paths below would hit. Dropping the
    // slash, "." or ".." gives a.txt, and dropping the empty component or joining "sub/a.txt"
    // gives sub/a.txt.
    SyncFileEntry* top = AddLocal("a.txt");
    SyncFileEntry folder(*key_, PathVector("sub", '/'), root_, kEntryFolder);
    ASSERT_NE(controller_->GetTree()->Insert(folder), nullptr);
    SyncFileEntry* inner = AddLocal("sub/a.txt");
    ASSERT_TRUE(top && inner);
    const std::vector<uint8_t> top_sig = SigOf(*top), inner_sig = SigOf(*inner);

    PathVector absolute("/a.txt", '/');
    ASSERT_TRUE(absolute.IsAbsolute());
    // Most rows pass components that are already split, so that "..", "." or an empty name is a
    // component of its own. The NUL row states its length of 7 because a plain literal would end
    // at the NUL and become the ordinary name a.txt.
    const struct {
        const char* label;
        PathVector path;
    } rows[] = {
        {"absolute", absolute},
        {"dot-dot", PathVector(std::vector<std::string>{"sub", "..", "a.txt"}, '/')},
        {"dot", PathVector(std::vector<std::string>{".", "a.txt"}, '/')},
        {"empty component", PathVector(std::vector<std::string>{"sub", "", "a.txt"}, '/')},
        {"slash inside a name", PathVector(std::vector<std::string>{"sub/a.txt"}, '/')},
        {"NUL inside a name",
         PathVector(std::vector<std::string>{std::string("a.txt\0x", 7)}, '/')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<std::unique_ptr<SyncFileEntry>> batch;
        batch.push_back(PeerVersion(*key_, row.path, root_, sender_));
        // Confirms that building the entry kept the odd path as it was. If the count or the
        // absolute flag had been normalised away, the row would be testing an ordinary path.
        ASSERT_EQ(batch.back()->GetPathVector().GetCount(), row.path.GetCount());
        ASSERT_EQ(batch.back()->GetPathVector().IsAbsolute(), row.path.IsAbsolute());
        Send(batch);
        ExpectUntouched(*top, top_sig);
        ExpectUntouched(*inner, inner_sig);
        EXPECT_EQ(CountLines(lines_seen_, kGotUnknown), 1);
    }
}

TEST_F(MobileBackupBatchTest, ABatchWhileTheFolderIsLoadingChangesNothing) {
    // Replaces the loaded controller from SetUp. This has to come before AddLocal and Send, as
    // both work on whatever controller_ points to.
    controller_ = BareOn<SyncFilesControllerMobileBackup>(settings_, context_, root_, key_);
    ASSERT_FALSE(controller_->IsInitialized());
    SyncFileEntry* local = AddLocal("a.txt");
    ASSERT_NE(local, nullptr);
    const std::vector<uint8_t> sig = SigOf(*local);

    std::vector<std::unique_ptr<SyncFileEntry>> batch;
    // One path is known and one is not, and neither gets a line of its own. The whole batch is
    // turned down in a single line that gives its size, 2.
    batch.push_back(PeerVersion(*key_, PathVector("a.txt", '/'), root_, sender_));
    batch.push_back(PeerVersion(*key_, PathVector("b.txt", '/'), root_, sender_));
    Send(batch);

    ExpectUntouched(*local, sig);
    EXPECT_EQ(controller_->Databases().GetChangeCount(), 0u);
    EXPECT_EQ(CountLines(lines_seen_,
                         "got 2 files from remote peer for mobile backup before "
                         "the folder is loaded, ignoring"),
              1);
    EXPECT_EQ(CountLines(lines_seen_, kGotUnknown), 0);
    EXPECT_EQ(CountLines(lines_seen_, kGotNewer), 0);
}

// ---------------------------------------------------------------------------
// A running folder with its databases

namespace {

// Names the jobs set up while `recording` is on.
class MobileJobNames : public EntryJobWatch {
public:
    // Only watches: the job stays in its pointer and the false result lets it go on, as the save
    // in the test below still has to write the entry. A job is recognised by its dynamic type.
    bool OnJobSetUp(int32_t, std::unique_ptr<FilesControllerJob>& job,
                    const EntryJobOptions&) override {
        if (recording && job) {
            jobs.push_back(dynamic_cast<SaveFilesJob*>(job.get()) ? "save" : "other");
        }
        return false;
    }
    // Off by default, so jobs set up while the folder starts do not appear in the list. Tests
    // switch it on and off on the controller's thread, around the one call they care about.
    bool recording = false;
    std::vector<std::string> jobs;
};

// Runs a real controller on its own thread, so calls into it go through RunOnThread and later
// effects are awaited with WaitUntil.
class MobileBackupRunningTest : public ControllerThreadTest {
protected:
    void SetUp() override {
        ControllerThreadTest::SetUp();
        const std::filesystem::path root(dir_);
        // The storage folder is a sibling of the synced one, for example x-storage next to x, so
        // the databases never appear as files of the folder under test.
        storage_ = (root.parent_path() / (root.filename().string() + "-storage")).string();
        std::filesystem::create_directories(storage_);
        context_->storage_path = storage_;
        settings_ = std::make_shared<TransferSettings>(context_->settings);
        key_ = FolderKey::CreateFromSecret(SecretText('\x0e'));
        ASSERT_TRUE(key_);
        key_->SetPeerId(PeerID::Generate());
    }
    void TearDown() override {
        // Either pointer can still be null here, since not every test creates both controllers.
        // They are stopped before the storage folder is removed because their databases live in
        // it.
        StopController(controller_);
        StopController(android_);
        std::filesystem::remove_all(storage_);
        ControllerThreadTest::TearDown();
    }

    std::string storage_;
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<FakeErrorHandler> handler_ = std::make_shared<FakeErrorHandler>();
    // A mobile-backup controller whose jobs `names_` sees.
    std::shared_ptr<SyncFilesControllerMobileBackup> MakeSavingController() {
        auto controller = std::make_shared<SyncFilesControllerMobileBackup>(settings_, context_);
        auto names = std::make_unique<MobileJobNames>();
        // The controller owns the watch once it is handed over, so names_ is a borrowed pointer
        // that is good only while that controller lives. Calling this helper again redirects it to
        // the newer watch.
        names_ = names.get();
        controller->SetJobWatch(std::move(names));
        return controller;
    }

    std::shared_ptr<SyncFilesControllerMobileBackup> controller_;
    MobileJobNames* names_ = nullptr;
    std::shared_ptr<SyncFilesControllerAndroidMobileBackup> android_;
};

}  // namespace

TEST_F(MobileBackupRunningTest, APeersChangedVersionLeavesTheLocalFileAndIsReassertedAndSaved) {
    controller_ = MakeSavingController();
    ASSERT_TRUE(InitController(*controller_, key_));
    // The read-write strategy of a running folder keeps the mode.
    uint32_t mode = 0;
    // Read on the controller's thread after start-up, when the strategy in use is no longer the
    // one from construction.
    RunOnThread([&] { mode = controller_->GetStrategyKeeper().GetNamingMode(); });
    EXPECT_EQ(mode, 4u);
    RunOnThread([&] {
        OpenControllerDatabases(*controller_, FolderDbStore::MakeDbPath(storage_, *key_, 1),
                                handler_);
    });
    // Every change is saved at once.
    ASSERT_TRUE(settings_->Set<int>(TS_db_save_files_count_limit, 1));

    const std::string file = dir_ + "/photo.jpg";
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the entry is made. "local bytes" is 11 bytes long, the size given to the entry below.
    std::ofstream(file, std::ios::binary) << "local bytes";
    const PeerID other = PeerID::Generate();
    SyncFileEntry* local = nullptr;
    std::vector<uint8_t> old_sig;
    int64_t old_otime = 0;
    RunOnThread([&] {
        SyncFileEntry entry(*key_, PathVector("photo.jpg", '/'), dir_, kEntryFile);
        entry.SetFileHash(*key_, Digest('\x21'), 11, 1);
        entry.SetMTime(1700000000);
        entry.SetOwnerId(other, *key_);
        ASSERT_TRUE(key_->SignFile(entry, true));
        local = controller_->GetTree()->Insert(entry);
        // A failed ASSERT inside the lambda leaves only the lambda, so the pointer is checked
        // again in the test body before it is used.
        ASSERT_NE(local, nullptr);
        old_sig = SigOf(*local);
        // The owner time is kept because the entry is changed in place; the controller must move
        // it forward when it takes the file back, which is checked at the end.
        old_otime = local->GetOTime();
    });
    ASSERT_NE(local, nullptr);
    const uint32_t nodes = controller_->GetTree()->GetNodeCount();

    NewLogLines();
    std::vector<std::unique_ptr<SyncFileEntry>> batch;
    batch.push_back(PeerVersion(*key_, PathVector("photo.jpg", '/'), dir_, PeerID::Generate()));
    RunOnThread([&] {
        // Recording covers exactly this call, and both switches happen on the controller's thread.
        // A job that applied or fetched the peer's file would be listed as "other" beside the
        // save.
        names_->recording = true;
        controller_->AddRemoteFiles(batch, nullptr);
        names_->recording = false;
    });
    EXPECT_TRUE(batch.empty());
    // Nothing of the peer's is applied or fetched: the only job is the save.
    EXPECT_EQ(names_->jobs, std::vector<std::string>{"save"});

    // The save that followed wrote the entry.
    EXPECT_TRUE(WaitUntil([&] {
        // The end of the save alone would not show that this entry was written, so the entry's own
        // changed flag must be clear too.
        return !controller_->Databases().IsSaveRunning() &&
               !local->HasFlag(SyncFileEntry::kChangedSinceSaved);
    }));
    RunOnThread([&] {
        // The local version stands: contents, size, time and digest.
        EXPECT_EQ(local->GetSize(), 11);
        // The peer's version would have shown 1800000000 here, and size 999 and digest 0x55 in the
        // neighbouring checks.
        EXPECT_EQ(local->GetMTime(), 1700000000);
        EXPECT_EQ(local->GetFileHash().ToByteVector(), Digest('\x21'));
        // Owned by this device, signed anew, with a later owner time.
        EXPECT_EQ(local->GetOwner(), key_->GetPeerId());
        EXPECT_NE(SigOf(*local), old_sig);
        EXPECT_GT(local->GetOTime(), old_otime);
        EXPECT_TRUE(key_->VerifyFileSignature(*local));
        // Any holder of the folder's secret accepts it, and the signature
        // covers the owner.
        std::shared_ptr<FolderKey> reader = FolderKey::CreateFromSecret(SecretText('\x0e'));
        // This key is built from the same secret text but is given no peer id, so verification
        // here rests on the folder's secret and not on being the device that signed.
        ASSERT_TRUE(reader);
        EXPECT_TRUE(reader->VerifyFileSignature(*local));
        // A copy with the owner put back to the former device and no new signature. It must fail,
        // otherwise ownership could be altered without the folder's secret.
        SyncFileEntry forged(*local);
        forged.SetOwnerId(other, *key_);
        EXPECT_FALSE(reader->VerifyFileSignature(forged));
        EXPECT_EQ(controller_->GetTree()->GetNodeCount(), nodes);
        // The save brought the counter back to zero. In the batch tests, which open no databases,
        // a taken entry leaves the counter raised.
        EXPECT_EQ(controller_->Databases().GetChangeCount(), 0u);
    });
    EXPECT_EQ(ReadFile(file), "local bytes");
    const std::vector<std::string> lines = NewLogLines();
    EXPECT_EQ(CountLines(lines, kGotNewer), 1);
    EXPECT_EQ(CountLines(lines, "got newer file "), 1);
    // The count above guarantees one matching line, so this loop cannot pass without having
    // checked that the line names the file.
    for (const std::string& line : lines) {
        if (line.find(kGotNewer) != std::string::npos) {
            EXPECT_NE(line.find("photo.jpg"), std::string::npos) << line;
        }
    }
}

TEST_F(MobileBackupRunningTest, TheAndroidVariantKeepsNoMarkerFile) {
    // Both controllers below share these settings, so with the option on for both, the marker
    // file's absence is down to the Android class itself.
    ASSERT_TRUE(settings_->Set<bool>(TS_transfer_job_mutex_lock, true));
    android_ = std::make_shared<SyncFilesControllerAndroidMobileBackup>(settings_, context_);
    ASSERT_TRUE(InitController(*android_, key_));
    bool ready = false;
    // Starts at -1 so that the expected 0 can only have come from the controller.
    int32_t error = -1;
    RunOnThread([&] {
        ready = android_->IsInitialized();
        error = android_->GetFolderError(true);
    });
    EXPECT_TRUE(ready);
    EXPECT_EQ(error, 0);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/.sync/ID"));
    // The Android controller must be done with the folder before a second controller starts on the
    // same directory.
    StopController(android_);

    // The plain mobile-backup controller keeps one.
    controller_ = MakeSavingController();
    ASSERT_TRUE(InitController(*controller_, key_));
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/.sync/ID"));
}

// ---------------------------------------------------------------------------
// The Android variant's ignore list

namespace {

class AndroidListsTest : public ControllerFolderTest<SyncFilesControllerAndroidMobileBackup> {
protected:
    std::string At(const std::string& relative) const { return root_ + "/" + relative; }
    void Write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    bool HasFileFeed() {
        // Looks the feed up by its type, so it tells whether the file-backed feed was added at
        // all, even if it held no patterns.
        return controller_->Lists().Ignore().FindFeed(
                   FeedTypeId<SyncIgnoreList::IgnoreListFeed>()) != nullptr;
    }
    // The prefs folder as the row wants it; the patterns "*.log" wherever an
    // IgnoreList file can be reached.
    void MakePrefs(const std::string& kind) {
        // "missing" matches no branch and creates nothing. For the link, the target holds a valid
        // IgnoreList, so code that followed it would load "*.log" and be caught.
        const std::string prefs = At(".sync");
        if (kind == "directory") {
            ASSERT_EQ(mkdir(prefs.c_str(), 0755), 0);
            Write(prefs + "/IgnoreList", "*.log\n");
        } else if (kind == "regular file") {
            Write(prefs, "*.log\n");
        } else if (kind == "link to a directory") {
            const std::string outside = dir_ + "/outside";
            ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
            Write(outside + "/IgnoreList", "*.log\n");
            ASSERT_EQ(symlink(outside.c_str(), prefs.c_str()), 0);
        }
    }
};

// These strings must match the ones compared in MakePrefs: a misspelt kind would quietly behave
// like "missing".
const char* const kPrefsKinds[] = {"missing", "regular file", "link to a directory", "directory"};

// Saved state whose management patterns ignore "*.secret".
BencodedDict SavedList() {
    // The state is made by saving a real list, so the test does not depend on how the list lays
    // out its data. Only the key file_ignore_list is spelled out, and it is the one LoadIgnoreList
    // has to find.
    SyncIgnoreList saved;
    auto feed = std::make_unique<SyncIgnoreList::ManagementClientFeed>();
    feed->SetText("*.secret");
    saved.AddFeed(std::move(feed));
    BencodedDict state;
    saved.Save(static_cast<BencodedDict*>(state.AddDict("file_ignore_list")));
    return state;
}

}  // namespace

TEST_F(AndroidListsTest, TheListReadsThePreferencesFolderOnlyWhenItIsADirectory) {
    for (const char* kind : kPrefsKinds) {
        SCOPED_TRACE(kind);
        // The eight rounds, four kinds by reset and load, share one root. Leftovers such as a link
        // or its target would make the next mkdir or symlink fail.
        ASSERT_TRUE(EmptyFolder(root_));
        std::filesystem::remove_all(dir_ + "/outside");
        MakePrefs(kind);
        const bool readable = std::string(kind) == "directory";
        for (bool load : {false, true}) {
            SCOPED_TRACE(load ? "load" : "reset");
            CoreLock lock;
            controller_ =
                BareOn<SyncFilesControllerAndroidMobileBackup>(settings_, context_, root_, key_);
            // What the list held before stays when the folder is missing.
            auto earlier = std::make_unique<SyncIgnoreList::ManagementClientFeed>();
            // Each pattern marks one source: "*.tmp" what the list held before, "*.log" the
            // IgnoreList file and "*.secret" the saved state. The checks below read from them
            // which sources took effect.
            earlier->SetText("*.tmp");
            controller_->Lists().Ignore().AddFeed(std::move(earlier));
            controller_->Lists().Ignore().Rebuild(true);
            if (load) {
                controller_->LoadIgnoreList(SavedList());
            } else {
                controller_->ResetIgnoreList();
            }
            EXPECT_EQ(HasFileFeed(), readable);
            EXPECT_EQ(controller_->Policy().IsPathIgnored(At("x.log")), readable);
            // The saved pattern applies only on a load with a real directory. When the folder is
            // unusable, even LoadIgnoreList leaves the saved state out and the earlier "*.tmp"
            // stays.
            EXPECT_EQ(controller_->Policy().IsPathIgnored(At("x.secret")), readable && load);
            if (!readable) {
                EXPECT_TRUE(controller_->Policy().IsPathIgnored(At("x.tmp")));
            }
            // The folder's own files stay ignored whatever happened.
            EXPECT_TRUE(controller_->Policy().IsPathIgnored(At(".sync")));
            // Guards against a policy that ignores everything, which would satisfy the positive
            // checks above.
            EXPECT_FALSE(controller_->Policy().IsPathIgnored(At("x.txt")));
        }
    }
}

// MakePrefs is not called, so no IgnoreList is written. The plain controller still adds its file
// feed, while the Android one makes that depend on the folder.
TEST_F(AndroidListsTest, ThePlainMobileControllerAddsTheFileFeedRegardless) {
    CoreLock lock;
    auto plain = BareOn<SyncFilesControllerMobileBackup>(settings_, context_, root_, key_);
    plain->ResetIgnoreList();
    EXPECT_NE(plain->Lists().Ignore().FindFeed(FeedTypeId<SyncIgnoreList::IgnoreListFeed>()),
              nullptr);
    controller_->ResetIgnoreList();
    EXPECT_FALSE(HasFileFeed());
}
