// A folder over a real files controller hears the controller's reports: the
// events its listeners get (in order, each listener in turn), the tasks it
// wakes, the size figures it keeps current, the warnings it records, what a
// finished download counts, and how the controller's strategy follows this
// device's write access.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/core_listener_list.h"
#include "sync/core/run_context.h"
#include "sync/core/scheduled_task.h"
#include "sync/core/sync_core_listener.h"
#include "sync/folder_status/file_entry_error.h"
#include "sync/folder_status/folder_entry.h"
#include "sync/folder_status/transfer_error.h"
#include "sync/folder_status/transfer_warning.h"
#include "sync/fs/folder_entry_view.h"
#include "sync/fs/folder_strategy_keeper.h"
#include "sync/fs/jobs/torrent_hash_controller.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_ref.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/user_identity.h"
#include "sync/torrent/null_torrent_controller.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/folder_peer_discovery.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/base64.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/controller_thread_test.h"
#include "tests/fs/gated_job.h"
#include "tests/keys/acl_test_support.h"
#include "tests/transfer/test_folder.h"

namespace {

// The "[%04X]" tag a peer's log lines carry.
std::string FormatHex4(uint16_t value) {
    // Room for the longest result: a 16-bit value prints as at most four hex digits plus the
    // terminating zero, and the width of 4 pads shorter ones, so 0x2A gives "002A".
    char text[8];
    snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
    return text;
}

// Makes a peer id that differs from its siblings in the last byte alone. Recorder::Owner prints
// that same byte, so an id made with 153 shows up as "153" in the logged lines.
PeerID FolderFsEventsMakePeer(uint8_t last) {
    PeerID id;
    id.bytes[0] = 0x40;
    id.bytes[PeerID::kSize - 1] = last;
    return id;
}

// Every folder event one listener hears, as text, into a log it shares with
// the other listeners: the order across listeners shows.
class Recorder : public SyncCoreListener {
public:
    // The folder is handed over as a pointer to the fixture's pointer, because the recorders are
    // built together with the fixture, before SetUp has created a folder. The address is read
    // again at each event.
    Recorder(std::string tag, std::vector<std::string>* log, const BaseTransfer** folder)
        : tag_(std::move(tag)), log_(log), folder_(folder) {}

    void OnFolderTreeChanged(BaseTransfer* t) override { Add(t, "tree"); }
    void OnFilesControllerCreated(BaseTransfer* t) override { Add(t, "created"); }
    void OnTransferStatusChanged(BaseTransfer* t) override { Add(t, "status"); }
    void OnFolderSizeChanged(BaseTransfer* t) override { Add(t, "size"); }
    void OnLocalFileAdded(const SyncFileEntry* e, BaseTransfer* t) override {
        Add(t, "local-added " + e->GetPath());
    }
    void OnLocalFileChanged(const SyncFileEntry* e, BaseTransfer* t) override {
        Add(t, "local-changed " + e->GetPath());
    }
    void OnLocalFileRemoved(const SyncFileEntry* e, BaseTransfer* t) override {
        Add(t, "local-removed " + e->GetPath());
    }
    void OnLocalFileUpdated(const SyncFileEntry* e, BaseTransfer* t) override {
        Add(t, "local-updated " + e->GetPath());
    }
    // The earlier entry may be null and is then logged as "?", so that a rename without a known
    // source still gives a line to compare instead of a crash.
    void OnFileRenamed(const SyncFileEntry* e, const SyncFileEntry* previous,
                       BaseTransfer* t) override {
        Add(t, "renamed " + (previous ? previous->GetPath() : std::string("?")) + " > " +
                   e->GetPath());
    }
    // The earlier count is unsigned, so a caller's -1 for an unknown count arrives and is logged
    // as 4294967295.
    void OnFilePiecesChanged(const SyncFileEntry* e, BaseTransfer* t, uint32_t previous) override {
        Add(t, "pieces " + e->GetPath() + " " + std::to_string(previous));
    }
    void OnFileDownloaded(const SyncFileEntry* e, BaseTransfer* t, bool by_download) override {
        Add(t, "downloaded " + e->GetPath() + (by_download ? " by download" : " locally"));
    }
    void OnFileRenamedOnDisk(const SyncFileEntry* e, BaseTransfer* t) override {
        Add(t, "renamed-on-disk " + e->GetPath());
    }
    void OnFileAdded(BaseTransfer* t, const std::string& path, const ByteVector& hash,
                     uint64_t size) override {
        Add(t,
            "file-added " + path + " " + std::to_string(hash.size()) + " " + std::to_string(size));
    }
    void OnFileRemoved(BaseTransfer* t, const ByteVector& hash) override {
        Add(t, "file-removed " + std::to_string(hash.size()));
    }
    void OnIndexingStarted(BaseTransfer* t, bool initial) override {
        Add(t, std::string("indexing-started ") + (initial ? "first" : "later"));
    }
    void OnIndexingFinished(BaseTransfer* t, bool initial) override {
        Add(t, std::string("indexing-finished ") + (initial ? "first" : "later"));
    }
    void OnRemoteFileAdded(const SyncFileEntry* e, BaseTransfer* t, const PeerID& owner) override {
        Add(t, "remote-added " + e->GetPath() + " " + Owner(owner));
    }
    void OnRemoteFileRemoved(const SyncFileEntry* e, BaseTransfer* t,
                             const PeerID& owner) override {
        Add(t, "remote-removed " + e->GetPath() + " " + Owner(owner));
    }
    void OnRemoteFilesApplied(BaseTransfer* t) override { Add(t, "remote-applied"); }
    void OnFileStateChanged(BaseTransfer* t, const SyncFileEntry* e, int32_t previous) override {
        Add(t, "state " + e->GetPath() + " " + std::to_string(previous));
    }
    void OnFileInvalidated(BaseTransfer* t, const SyncFileEntry* e) override {
        Add(t, "invalidated " + e->GetPath());
    }
    // Both the entry and the reason may be null here. They are logged as "?" and -1, which keeps a
    // missing entry or reason visible in the comparison.
    void OnBadHash(BaseTransfer* t, const SyncFileEntry* e,
                   const std::shared_ptr<BaseFileEntryError>& reason) override {
        Add(t, "bad-hash " + (e ? e->GetPath() : std::string("?")) + " " +
                   std::to_string(reason ? reason->GetKind() : -1));
    }

private:
    // The last byte is enough to tell the test's peers apart, as FolderFsEventsMakePeer varies
    // nothing else.
    static std::string Owner(const PeerID& owner) {
        return std::to_string(owner.bytes[PeerID::kSize - 1]);
    }
    // Writes one line as tag, then text, for example "A:size". The tests compare whole lines, so
    // the extra "(other folder) " part makes any comparison with the expected text fail.
    void Add(BaseTransfer* transfer, const std::string& what) {
        // An event about another transfer is a fault of its own.
        log_->push_back(tag_ + (transfer == *folder_ ? "" : "(other folder) ") + what);
    }

    std::string tag_;
    // Not owned, and shared by both recorders. The lines are added on the thread that reports the
    // event, which is why the tests clear and copy the log inside RunOnThread.
    std::vector<std::string>* log_;
    const BaseTransfer** folder_;
};

// The folder with the hooks a test looks at.
class EventsFolder : public TestFolder {
public:
    using BaseTransfer::ChangeStrategy;
    // Counts the calls and does nothing else, so a test can take the difference around one report.
    void OnLocalTreeChangedHook() override { ++hook_calls; }

    int hook_calls = 0;
    // What CreateDiscovery hands to the folder. While it is null, the folder gets no discovery
    // from this hook; a test sets it before the step that should start one.
    std::shared_ptr<FolderPeerDiscovery> discovery;
    // The core's services as the folder finds them; none unless set.
    std::shared_ptr<RunContext> context;

protected:
    std::shared_ptr<FolderPeerDiscovery> CreateDiscovery() override { return discovery; }
    // Gives null while no context is set, which is how the tests put the folder outside a core.
    const RunContext* GetRunContext() const override { return context.get(); }
};

// What the torrent controller was asked.
class PriorityRecorder : public NullTorrentController {
public:
    // Keeps the arguments in call order and passes nothing on, so a test can check the number of
    // requests as well as their content.
    void SetSharePriority(int32_t priority, const ByteVector& folder_id) override {
        calls.push_back({priority, folder_id});
    }
    std::vector<std::pair<int32_t, ByteVector>> calls;
};

// Fixture with a real controller, a folder listening to it, two recorders and three peers. The
// folder, its tasks and the log are touched inside RunOnThread, and results are copied into locals
// that the test checks afterwards. An ASSERT inside such a lambda leaves the lambda only, not the
// test body.
class FolderEventsTest : public ScannedFolderTest {
protected:
    // The order matters: the hash controller is in the context before the files controller is
    // built from it, and the folder has its key, settings and controller before the start, since
    // it hears reports from then on. The recorders are added after the first scan, so the events
    // of that scan are not in the log.
    void SetUp() override {
        ScannedFolderTest::SetUp();
        hash_ = std::make_shared<TorrentHashController>(context_);
        context_->hash_controller = hash_;
        // A derived fixture may have put its own key here before calling this SetUp;
        // StrategyChangeTest does so with a managed key. Making a key without this check would
        // replace it.
        if (!key_) {
            // The text is the letter A followed by 20 bytes in Base32. 160 bits at 5 bits a
            // character make exactly 32 characters, so no padding comes in and the whole is 33
            // characters long.
            key_ = FolderKey::CreateFromSecret(std::string("A").append(
                Base32Encode(ByteVector(std::string(20, '\x44').data(), 20))));
        }
        ASSERT_TRUE(key_);
        // 0x99 is 153, so this is the same id that the report table later sets as the file's owner
        // and expects to read back as "153".
        key_->SetPeerId(FolderFsEventsMakePeer(0x99));
        root_ = dir_ + "/folder";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "/sub").c_str(), 0755), 0);
        // The size of 1000 bytes is relied on below: the size figures and the download progress
        // are expected to move by exactly this much.
        Put(root_ + "/own.bin", std::string(1000, 'o'));
        settings_ = PrivateDriveSettings();
        controller_ = std::make_shared<SyncFilesController>(settings_, context_);
        folder_ = std::make_unique<EventsFolder>();
        folder_->key = key_;
        folder_->settings = settings_;
        folder_->SetFilesController(controller_);
        // Set before the recorders are attached, as they compare the transfer of each event with
        // this pointer.
        folder_pointer_ = folder_.get();
        ASSERT_TRUE(StartWithFolder());
        RunOnThread([&] {
            // The two listeners are added in this order, and the expected lines rely on it: where
            // both hear an event, the "A:" line comes before the "B:" line.
            folder_->CreateTasks(*thread_);
            folder_->AddListener(CoreListenerEntry(&first_, "first"));
            folder_->AddListener(CoreListenerEntry(&second_, "second"));
        });
        // Three peers, so the joined task reasons in the tests have three parts, and serving them
        // in reverse order can be told from serving them in order.
        for (uint8_t last : {1, 2, 3}) {
            RunOnThread([&] {
                folder_->OnPeerFound(FolderFsEventsMakePeer(last),
                                     SockAddr::FromIPv4(0x0A000000 + last, 4000), TRANSPORT_TCP,
                                     0x03010002, ByteVector(), false);
            });
        }
        RunOnThread([&] {
            ASSERT_EQ(folder_->GetPeers().size(), 3u);
            for (const auto& peer : folder_->GetPeers()) ASSERT_TRUE(peer->state_sync_task());
        });
        RefreshCachedClocks();
    }
    // Takes things down in the reverse order of use. The controller holds a plain pointer to the
    // folder, so the listener is cleared first, in the same run on the thread that destroys the
    // folder. Otherwise a late report would reach a dead object. The controller is stopped before
    // the hash controller it works with is let go.
    void TearDown() override {
        RunOnThread([&] {
            if (controller_) controller_->SetListener(nullptr);
            folder_.reset();
        });
        StopController(controller_);
        context_->hash_controller.reset();
        hash_.reset();
        ScannedFolderTest::TearDown();
    }
    // The controller reports to the folder from its start; its first scan
    // has indexed the folder once this returns true.
    bool StartWithFolder() {
        if (!StartOn(*controller_, root_, key_, nullptr, folder_.get())) return false;
        // Three conditions together, because each can hold alone too early: the queue may be idle
        // before the controller is initialized, or between the start of a scan and its first job.
        const bool idle = WaitUntil([&] {
            return controller_->IsInitialized() && controller_->GetJobQueue().IsIdle() &&
                   !controller_->IsScanInProgress();
        });
        if (!idle) return false;
        return Rescan("/own.bin");
    }
    // Starts one more scan and waits until the named file is in the tree with as many pieces held
    // as it has in total. It waits for that one path only; a test that adds something else in the
    // same scan has to wait for it separately.
    bool Rescan(const std::string& indexed) {
        RunOnThread([&] { controller_->StartPeriodicScan(false); });
        return WaitUntil([&] {
            const SyncNode* node = controller_->GetTree()->Find(indexed);
            return controller_->GetJobQueue().IsIdle() && !controller_->IsScanInProgress() &&
                   node != nullptr && node->GetEntry() != nullptr &&
                   node->GetEntry()->GetHaveCount() == node->GetEntry()->GetTotalPieces();
        });
    }
    // Paths are looked up with a leading slash, as in "/own.bin", while the events print GetPath()
    // without it. Gives null for a path not in the tree. The entry belongs to the tree, so the
    // pointer is for use inside the current run on the thread.
    SyncFileEntry* Entry(const std::string& path) {
        SyncNode* node = controller_->GetTree()->Find(path);
        return node ? node->GetEntry() : nullptr;
    }
    // Arms every task the events wake with a known reason, so that a
    // changed reason shows a wake-up.
    void ArmTasks() {
        // A task keeps the reason of its last scheduling. One that still says "before" after a
        // report was not woken by it, even if it was due anyway.
        for (ScheduledTask* task : folder_->GetTasks()) task->Schedule("before");
        for (const auto& peer : folder_->GetPeers()) peer->state_sync_task()->Schedule("before");
    }
    // The reason the task (in the folder's order) was last armed with.
    enum Task { kConnect = 0, kStats = 1 };
    // The enum value is used directly as an index into the folder's task list, so a change in the
    // order in which the folder creates its tasks has to be repeated in the enum.
    std::string TaskReason(Task task) { return folder_->GetTasks()[task]->GetReason(); }
    // The reasons of the peers' state tasks, "-" between them.
    std::string PeerReasons() {
        // Joined in the order of GetPeers(). With three untouched peers the result is
        // "before-before-before", so a single peer left out or woken by mistake changes the text.
        std::string all;
        for (const auto& peer : folder_->GetPeers()) {
            if (!all.empty()) all += "-";
            all += peer->state_sync_task()->GetReason();
        }
        return all;
    }
    std::shared_ptr<TorrentHashController> hash_;
    // Left null by this fixture until SetUp, where an empty value means that a key is to be made.
    std::shared_ptr<FolderKey> key_;
    std::string root_;
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<SyncFilesController> controller_;
    std::unique_ptr<EventsFolder> folder_;
    // The folder again, as a base class pointer: the recorders need the address of a variable of
    // exactly this type, which the unique_ptr above cannot give.
    const BaseTransfer* folder_pointer_ = nullptr;
    std::vector<std::string> log_;
    // Members are destroyed in reverse order, so the recorders go before folder_ would. TearDown
    // therefore resets the folder itself, while the listeners it points to still exist.
    Recorder first_{"A:", &log_, &folder_pointer_};
    Recorder second_{"B:", &log_, &folder_pointer_};
};

using Lines = std::vector<std::string>;

// Goes through a real scan instead of calling the folder directly, so it also covers the way from
// the controller to the folder.
TEST_F(FolderEventsTest, ACountedLocalFileIsFollowedBySizeChangedForEachListenerInTurn) {
    uint32_t files_before = 0;
    RunOnThread([&] {
        files_before = folder_->GetSizeStats().GetCurrentSizeOnDisk().GetFiles();
        log_.clear();
    });
    // The file and the folder are both made before the rescan, so that the same scan can find
    // them.
    Put(root_ + "/new.bin", std::string(3000, 'n'));
    ASSERT_EQ(mkdir((root_ + "/newdir").c_str(), 0755), 0);
    ASSERT_TRUE(Rescan("/new.bin"));
    // Rescan returned on account of the file alone; the folder's entry is waited for here so that
    // its event can be expected in the log.
    ASSERT_TRUE(WaitUntil([&] { return Entry("/newdir") != nullptr; }));
    Lines seen;
    RunOnThread([&] { seen = log_; });
    // Gives the position of a line, or the size of the log when the line is missing. The bounds
    // checks below therefore fail for a missing line too, before anything is read past the end.
    auto at = [&](const std::string& line) {
        return std::find(seen.begin(), seen.end(), line) - seen.begin();
    };
    const auto file = at("A:local-added new.bin");
    // Four lines are read from this position on, the file's pair for A and the pair for B, so the
    // fourth, at file + 3, has to exist.
    ASSERT_LT(file + 3, static_cast<long>(seen.size())) << ::testing::PrintToString(seen);
    // The tree change comes first, then each listener's pair.
    EXPECT_EQ(Lines(seen.begin() + file - 2, seen.begin() + file + 4),
              (Lines{"A:tree", "B:tree", "A:local-added new.bin", "A:size", "B:local-added new.bin",
                     "B:size"}));
    // A folder counts in the tree size only: no size event.
    const auto folder = at("A:local-added newdir");
    ASSERT_LT(folder + 1, static_cast<long>(seen.size())) << ::testing::PrintToString(seen);
    // The line right after A's event is B's event. Had the folder caused a size event, "A:size"
    // would stand between the two.
    EXPECT_EQ(seen[folder + 1], "B:local-added newdir");
    // Up by one and not by two: the new file counts among the files on disk, the new folder does
    // not.
    RunOnThread([&] {
        EXPECT_EQ(folder_->GetSizeStats().GetCurrentSizeOnDisk().GetFiles(), files_before + 1);
    });
}

// Calls the folder's listener methods directly, one row per report. For each row the tasks are
// armed anew and the log emptied, then the exact lines, the three kinds of task reason and the
// hook count are compared. A report that should leave something alone is thereby checked as
// strictly as one that should change it.
TEST_F(FolderEventsTest, EachReportReachesTheListenersAndWakesItsTasks) {
    struct Case {
        const char* what;
        // Gets the entry of /own.bin as the file and that of /sub as the folder. The rename row
        // uses the folder entry as the previous one, simply to have two different paths in the
        // line.
        std::function<void(EventsFolder&, SyncFileEntry& file, SyncFileEntry& dir)> call;
        // The complete log of the call, in order. An empty list means that no listener may hear
        // anything.
        Lines events;
        // Reasons after the call: statistics task, connect task, peers' tasks.
        const char* stats;
        const char* connect;
        const char* peers;
    };
    const char* kTree = "OnLocalTreeChanged";
    // One part per peer of the fixture; a change in the number of peers has to be followed here
    // and in kIdle.
    const char* kTreePeers = "OnLocalTreeChanged-OnLocalTreeChanged-OnLocalTreeChanged";
    const char* kIdle = "before-before-before";
    // 20 bytes long, which is the 20 in the expected "file-added" and "file-removed" lines: the
    // recorder logs the length of a hash, not its content.
    const ByteVector hash(std::string(20, 'h').data(), 20);
    const Case cases[] = {
        {"a local file changed",
         [](EventsFolder& f, SyncFileEntry& e, SyncFileEntry&) { f.OnEntryUpdated(&e); },
         {"A:tree", "B:tree", "A:local-changed own.bin", "B:local-changed own.bin"},
         kTree,
         "before",
         kTreePeers},
        {"a transfer stored its copy of a local file",
         [](EventsFolder& f, SyncFileEntry& e, SyncFileEntry&) { f.OnLocalFileUpdated(&e); },
         {"A:tree", "B:tree", "A:local-updated own.bin", "B:local-updated own.bin"},
         kTree,
         "before",
         kTreePeers},
        {"a local file removed",
         [](EventsFolder& f, SyncFileEntry& e, SyncFileEntry&) { f.OnEntryRemoved(&e); },
         {"A:tree", "B:tree", "A:local-removed own.bin", "B:local-removed own.bin"},
         kTree,
         "before",
         kTreePeers},
        {"a local file renamed",
         [](EventsFolder& f, SyncFileEntry& e, SyncFileEntry& d) { f.OnEntryMoved(&d, &e); },
         {"A:tree", "B:tree", "A:renamed sub > own.bin", "B:renamed sub > own.bin"},
         kTree,
         "before",
         kTreePeers},
        {"a version archived",
         [&hash](EventsFolder& f, SyncFileEntry&, SyncFileEntry&) {
             // An archived version lies outside the tree, so the listeners are told but neither
             // the tree event nor a task wake-up is expected.
             f.OnVersionArchived("old/own.bin", hash, 1000);
         },
         {"A:file-added old/own.bin 20 1000", "B:file-added old/own.bin 20 1000"},
         "before",
         "before",
         kIdle},
        {"a kept copy expired",
         [&hash](EventsFolder& f, SyncFileEntry&, SyncFileEntry&) { f.OnFileRemoved(hash); },
         {"A:file-removed 20", "B:file-removed 20"},
         "before",
         "before",
         kIdle},
        {"the first scan started",
         [](EventsFolder& f, SyncFileEntry&, SyncFileEntry&) { f.OnPeriodicScanStarted(true); },
         {"A:indexing-started first", "B:indexing-started first"},
         "before",
         "before",
         kIdle},
        {"a later scan finished",
         [](EventsFolder& f, SyncFileEntry&, SyncFileEntry&) { f.OnPeriodicScanFinished(false); },
         {"A:indexing-finished later", "B:indexing-finished later"},
         "before",
         "before",
         "OnPeriodicScanFinished-OnPeriodicScanFinished-OnPeriodicScanFinished"},
        {"a peer's file added",
         [](EventsFolder& f, SyncFileEntry& e, SyncFileEntry&) { f.OnRemoteEntryAdded(&e); },
         {"A:tree", "B:tree", "A:remote-added own.bin 153", "B:remote-added own.bin 153"},
         kTree,
         "OnGotNewFilesFromRemote",
         kTreePeers},
        {"a peer's file changed",
         [](EventsFolder& f, SyncFileEntry& e, SyncFileEntry&) { f.OnRemoteEntryUpdated(&e); },
         {"A:tree", "B:tree"},
         kTree,
         "OnGotNewFilesFromRemote",
         kTreePeers},
        {"a peer's file removed",
         [](EventsFolder& f, SyncFileEntry& e, SyncFileEntry&) { f.OnRemoteEntryDeleted(&e); },
         {"A:tree", "B:tree", "A:remote-removed own.bin 153", "B:remote-removed own.bin 153"},
         kTree,
         "OnGotNewFilesFromRemote",
         kTreePeers},
        {"a peer's entry taken without a change",
         [](EventsFolder& f, SyncFileEntry& e, SyncFileEntry&) { f.OnGotNewFilesFromRemote(&e); },
         {"A:tree", "B:tree"},
         kTree,
         "OnGotNewFilesFromRemote",
         kTreePeers},
        {"a peer's entries applied",
         [](EventsFolder& f, SyncFileEntry&, SyncFileEntry&) { f.OnRemoteWorkDone(); },
         {"A:remote-applied", "B:remote-applied"},
         "before",
         "before",
         kIdle},
        {"a file no longer invalidated",
         [](EventsFolder& f, SyncFileEntry& e, SyncFileEntry&) {
             // The end of an invalidation reaches the listeners through the same OnFileInvalidated
             // call. The call carries the entry but no new state, so a listener has to read that
             // from the entry.
             f.OnEntryNoLongerInvalidated(&e, 0);
         },
         {"A:invalidated own.bin", "B:invalidated own.bin"},
         "before",
         "before",
         kIdle},
        {"a tree entry changed in place",
         [](EventsFolder& f, SyncFileEntry& e, SyncFileEntry&) { f.OnEntryChanged(&e, 1); },
         {},
         "before",
         "before",
         kIdle},
        {"a selective folder's copy of a file deleted here",
         [](EventsFolder& f, SyncFileEntry& e, SyncFileEntry&) { f.OnLocalCopyRemoved(&e); },
         {"A:tree", "B:tree"},
         kTree,
         "before",
         kTreePeers},
        {"a finished download not put in place",
         [](EventsFolder& f, SyncFileEntry& e, SyncFileEntry&) { f.OnDownloadFailed(&e); },
         {},
         "before",
         "OnDownloadFailed",
         kIdle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lines seen;
        std::string stats, connect, peers;
        // Arming, calling and copying happen in one run on the thread, so no other work of that
        // thread can add a line or wake a task in between.
        RunOnThread([&] {
            SyncFileEntry* file = Entry("/own.bin");
            SyncFileEntry* dir = Entry("/sub");
            ASSERT_TRUE(file && dir);
            // The owner a peer's entry names reaches the listeners.
            file->SetOwnerId(FolderFsEventsMakePeer(153), *key_);
            // Done after the owner is set, so that nothing the preparation may cause is counted as
            // an effect of the report.
            ArmTasks();
            log_.clear();
            // The counter runs on over all rows, so the difference is compared, not the total.
            const int hooks = folder_->hook_calls;
            c.call(*folder_, *file, *dir);
            seen = log_;
            stats = TaskReason(kStats);
            connect = TaskReason(kConnect);
            peers = PeerReasons();
            // The folder kind's hook runs with every change of the tree.
            EXPECT_EQ(folder_->hook_calls - hooks, stats == kTree ? 1 : 0);
        });
        EXPECT_EQ(seen, c.events);
        EXPECT_EQ(stats, c.stats);
        EXPECT_EQ(connect, c.connect);
        EXPECT_EQ(peers, c.peers);
    }
}

// Every merge and notification was refused while the first scan ran, and
// each refusal counted as the peer task's run: only the end of the first
// scan runs them at once; a later scan's end waits for their interval.
TEST_F(FolderEventsTest, OnlyTheEndOfTheFirstScanRunsThePeersStateTasksAtOnce) {
    for (const bool initial : {false, true}) {
        SCOPED_TRACE(initial ? "first scan" : "later scan");
        RunOnThread([&] {
            ASSERT_FALSE(folder_->GetPeers().empty());
            ArmTasks();
            // A precondition for the check below: if an armed task were already due at 0, the due
            // time after the scan could not show that the task was moved forward.
            for (const auto& peer : folder_->GetPeers())
                ASSERT_NE(peer->state_sync_task()->GetDue(), 0);
            folder_->OnPeriodicScanFinished(initial);
            for (const auto& peer : folder_->GetPeers()) {
                // The reason changes after a first and a later scan alike; what tells the two
                // apart is the due time. It is 0, meaning at once, for the first scan and
                // something else for a later one.
                EXPECT_EQ(peer->state_sync_task()->GetReason(), "OnPeriodicScanFinished");
                EXPECT_EQ(peer->state_sync_task()->GetDue() == 0, initial);
            }
        });
    }
}

// Reports the folder's own file as if it had come from a peer. It has already been counted once,
// so the report adds it a second time: one more file in the tree and 1000 more bytes in the total,
// while the three figures for this device stay as they were.
TEST_F(FolderEventsTest, AFileReceivedFromAPeerCountsInTheFolderButNotAsWantedOrHeld) {
    FolderSizeStats before, after;
    RunOnThread([&] {
        // Copied by value, since the folder goes on changing its own figures during the call that
        // follows.
        before = folder_->GetSizeStats();
        folder_->OnRemoteEntryAdded(Entry("/own.bin"));
        after = folder_->GetSizeStats();
    });
    EXPECT_EQ(after.GetTreeSize().GetFiles(), before.GetTreeSize().GetFiles() + 1);
    EXPECT_EQ(after.GetTotalFolderSize().GetSize(), before.GetTotalFolderSize().GetSize() + 1000);
    // What this device wants, holds, or alone holds is left alone.
    EXPECT_EQ(after.GetSelectedSizeOnPeer().GetSize(), before.GetSelectedSizeOnPeer().GetSize());
    EXPECT_EQ(after.GetCurrentSizeOnDisk().GetSize(), before.GetCurrentSizeOnDisk().GetSize());
    EXPECT_EQ(after.GetUnsyncedSizeOnPeer().GetSize(), before.GetUnsyncedSizeOnPeer().GetSize());
}

TEST_F(FolderEventsTest,
       AReadyControllerTellsEachListenerBothEventsAndStartsDiscoveryUnlessStopped) {
    struct Case {
        bool stopped;
        bool discovery;
    };
    for (const Case c : {Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(c.stopped ? "stopped" : "running");
        Lines seen;
        bool started = false;
        // A new object for each case, so that comparing pointers below shows that the folder took
        // this one and not one left from before.
        auto discovery = std::make_shared<NullFolderPeerDiscovery>();
        RunOnThread([&] {
            // Ends a discovery that the start or the previous case may have left, so that the case
            // begins with none running.
            folder_->StopDiscovery();
            folder_->discovery = discovery;
            if (c.stopped) {
                folder_->GetFolderState().SetStopped();
            } else {
                folder_->GetFolderState().ClearStopped();
            }
            log_.clear();
            folder_->OnControllerReady();
            seen = log_;
            started = folder_->GetDiscovery() == discovery.get();
        });
        // Here one listener hears both events before the next listener hears its first. The piece
        // events in the test below go the other way round, one event to both listeners and then
        // the next.
        EXPECT_EQ(seen, (Lines{"A:created", "A:status", "B:created", "B:status"}));
        EXPECT_EQ(started, c.discovery);
    }
}

TEST_F(FolderEventsTest, HavePiecesTellTheListenersThenTheSizeThenTheTree) {
    uint32_t total = 0;
    Lines known, unknown;
    uint64_t on_disk_before = 0, on_disk_after = 0;
    RunOnThread([&] {
        SyncFileEntry* file = Entry("/own.bin");
        total = file->GetTotalPieces();
        // The statistics counted it as held; its pieces arrived from none.
        on_disk_before = folder_->GetSizeStats().GetCurrentSizeOnDisk().GetSize();
        // Takes the file's 1000 bytes off the figure, to make room for the report that follows.
        // With 0 pieces before and all of them held now, the report adds the full 1000 again, so a
        // figure of X goes to X - 1000 and back to X.
        folder_->GetSizeStats().GetCurrentSizeOnDisk().SetSize(on_disk_before - 1000);
        log_.clear();
        folder_->OnPieceCountChanged(file, 0);
        known = log_;
        on_disk_after = folder_->GetSizeStats().GetCurrentSizeOnDisk().GetSize();
        log_.clear();
        // -1 stands for an earlier count that is not known and turns into 4294967295 in the
        // unsigned parameter. No difference can be worked out from it, so the size event is
        // missing from the expected lines.
        folder_->OnEntryPiecesChanged(file, -1);
        unknown = log_;
    });
    // Without pieces the earlier count of 0 would equal the present one, and the report would
    // describe no change at all.
    ASSERT_GT(total, 0u);
    EXPECT_EQ(known, (Lines{"A:pieces own.bin 0", "B:pieces own.bin 0", "A:size", "B:size",
                            "A:tree", "B:tree"}));
    EXPECT_EQ(on_disk_after, on_disk_before);
    // An unknown earlier count changes no figure.
    EXPECT_EQ(unknown, (Lines{"A:pieces own.bin 4294967295", "B:pieces own.bin 4294967295",
                              "A:tree", "B:tree"}));
}

// Two reports for a finished entry are compared, each for a file and for a folder. Which of them
// is called decides whether the download counter moves; whether the entry is a file decides
// whether the listeners get a "downloaded" line.
TEST_F(FolderEventsTest, ADownloadCountsOnlyWhenPeersCompletedItAndOnlyFilesAreTold) {
    struct Case {
        const char* what;
        bool folder_entry;
        bool by_download;
        uint64_t downloaded;
        // The rise in downloaded bytes. It follows the size of the entry and not the report used:
        // 1000 for the file either way, 0 for the folder.
        uint64_t progress;
        Lines events;
    };
    const Case cases[] = {
        {"a file from peers",
         false,
         true,
         1,
         1000,
         {"A:tree", "B:tree", "A:downloaded own.bin by download",
          "B:downloaded own.bin by download"}},
        {"a file a local job completed",
         false,
         false,
         0,
         1000,
         {"A:tree", "B:tree", "A:downloaded own.bin locally", "B:downloaded own.bin locally"}},
        {"a folder from peers", true, true, 1, 0, {"A:tree", "B:tree"}},
        {"a folder a local job completed", true, false, 0, 0, {"A:tree", "B:tree"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lines seen;
        uint64_t downloaded = 0, progress = 0;
        // Starts at a value the test does not accept, so the check for 0 cannot pass if the lambda
        // never filled it in.
        uint32_t bits = 99;
        std::string stats;
        RunOnThread([&] {
            SyncFileEntry* entry = Entry(c.folder_entry ? "/sub" : "/own.bin");
            // Both counters add up over the cases, so each case compares the rise and not the
            // total.
            const uint64_t downloaded_before = folder_->GetFilesDownloaded();
            const uint64_t progress_before = folder_->GetProgressDown();
            ArmTasks();
            log_.clear();
            if (c.by_download) {
                // The report for an entry completed by peers; it raises the number of downloaded
                // files by one, for folders as well.
                folder_->OnEntryComplete(entry);
            } else {
                // The report for an entry completed by a local job; the number of downloaded files
                // stays the same, although the bytes of a file still count as progress.
                folder_->OnEntryDownloaded(entry, 0);
            }
            seen = log_;
            downloaded = folder_->GetFilesDownloaded() - downloaded_before;
            progress = folder_->GetProgressDown() - progress_before;
            bits = entry->GetFSErrorType();
            stats = TaskReason(kStats);
        });
        EXPECT_EQ(seen, c.events);
        EXPECT_EQ(downloaded, c.downloaded);
        EXPECT_EQ(progress, c.progress);
        EXPECT_EQ(stats, "OnLocalTreeChanged");
        // A finished download is no error of the entry's.
        EXPECT_EQ(bits, 0u);
    }
    // FindWarning gives the position of a record, and the number of records when there is none.
    // Equality with the size therefore means absent and a smaller value means present; the tests
    // below use the same comparison.
    RunOnThread([&] {
        EXPECT_EQ(folder_->GetFolderState().FindWarning(kWarningConflictFileName),
                  folder_->GetFolderState().GetRecords().size());
    });
}

TEST_F(FolderEventsTest, ConflictsAndFileErrorsAreRecordedAndToldAsThePartsSay) {
    Lines renamed, clash, state;
    RunOnThread([&] {
        SyncFileEntry* file = Entry("/own.bin");
        FolderState& folder_state = folder_->GetFolderState();
        // The log is emptied before each of the reports, so that the lines of one cannot be taken
        // for those of the next.
        log_.clear();
        folder_->OnFileConflict(file);
        renamed = log_;
        EXPECT_LT(folder_state.FindWarning(kWarningConflict), folder_state.GetRecords().size());
        log_.clear();
        // The clashing name differs from the file's own name in letter case alone.
        folder_->OnPathConflict(file, "OWN.bin");
        clash = log_;
        EXPECT_LT(folder_state.FindWarning(kWarningConflictFileName),
                  folder_state.GetRecords().size());
        log_.clear();
        // The entry gets its new bits before the report, because the call passes only the old
        // ones. The folder reads the present state from the entry and from it adds or removes the
        // warning.
        file->SetFSErrorType(FolderEntry::kFsLocked);
        folder_->OnFSErrorChanged(file, 0);
        state = log_;
        EXPECT_LT(folder_state.FindWarning(kWarningFileLocked), folder_state.GetRecords().size());
        // Cleared again: the warning goes, the listeners hear the old bits.
        file->SetFSErrorType(0);
        log_.clear();
        folder_->OnFSErrorChanged(file, FolderEntry::kFsLocked);
        // The number in the line is the old value that was passed, kFsLocked, which prints as 1.
        // In the report before this one it was 0.
        EXPECT_EQ(log_, (Lines{"A:state own.bin 1", "B:state own.bin 1"}));
        EXPECT_EQ(folder_state.FindWarning(kWarningFileLocked), folder_state.GetRecords().size());
    });
    EXPECT_EQ(renamed, (Lines{"A:renamed-on-disk own.bin", "B:renamed-on-disk own.bin"}));
    // A name clash is recorded only.
    EXPECT_TRUE(clash.empty());
    EXPECT_EQ(state, (Lines{"A:state own.bin 0", "B:state own.bin 0"}));
}

// What the controller reports of a file's errors reaches the folder's
// records: a transfer's file error as an error naming the file, an entry
// stored with a file-system error as its warning again once read back.
TEST_F(FolderEventsTest, FileErrorsTheControllerReportsReachTheFoldersRecords) {
    RunOnThread([&] {
        SyncFileEntry* file = Entry("/own.bin");
        ASSERT_TRUE(file);
        FolderState& folder_state = folder_->GetFolderState();
        // Makes sure that no such error is there yet, so that the one found below must come from
        // this report.
        ASSERT_FALSE(folder_state.FindError(kFileEntryErrorScope, SE_FILE_ENTRY));
        // Still being fetched: the error stands while the file is incomplete.
        file->SetDownloading(true);
        // Goes through the controller's own disk interface and not the folder's method, so the
        // passing on to the folder is tested as well.
        controller_->Disk().ReportTransferFileError(file, EACCES, "permission denied");
        const std::shared_ptr<TransferError> recorded =
            folder_state.FindError(kFileEntryErrorScope, SE_FILE_ENTRY);
        ASSERT_TRUE(recorded);
        EXPECT_NE(recorded->GetDescription().find("own.bin"), std::string::npos)
            << recorded->GetDescription();
        // The controller marks the entry as the error code says.
        EXPECT_NE(file->GetFSErrorType(), 0u);
        // A code of 0 is no error: nothing more is recorded.
        const size_t records = folder_state.GetRecords().size();
        folder_->OnTransferFileError(file, 0, std::string());
        EXPECT_EQ(folder_state.GetRecords().size(), records);
        // Undoes the state set above, so that the second half of the test starts with a file that
        // is complete again.
        file->SetDownloading(false);

        file->SetFSErrorType(FolderEntry::kFsLocked);
        // Setting the bits alone records nothing. The warning found after the next call is
        // therefore the work of OnEntryLoaded.
        ASSERT_EQ(folder_state.FindWarning(kWarningFileLocked), folder_state.GetRecords().size());
        folder_->OnEntryLoaded(file);
        EXPECT_LT(folder_state.FindWarning(kWarningFileLocked), folder_state.GetRecords().size());
    });
}

// A root found replaced at start is saved at once, not at the next timed save.
TEST_F(FolderEventsTest, AStateSaveTheControllerAsksForReachesTheCore) {
    int saves = 0;
    RunOnThread([&] {
        // An empty context with just the save callback. The callback refers to a local variable of
        // the test, so the context is dropped again inside this run, before that variable goes
        // away.
        folder_->context = std::make_shared<RunContext>();
        folder_->context->request_save = [&saves] { ++saves; };
        folder_->RequestStateSave();
        folder_->context.reset();
        // Outside a core there is no one to ask.
        folder_->RequestStateSave();
    });
    // One call with a context and one without: the second returns without an effect, so the count
    // stays at 1.
    EXPECT_EQ(saves, 1);
}

// Shows the order of serving through the log, because the peers leave no other trace: each one's
// queue holds the file, and each logs a line of its own when it is served.
TEST_F(FolderEventsTest, AnEndedTransferServesThePeersFromTheLastAndIsToldWhenNotQuiet) {
    struct Case {
        int32_t kind;
        bool told;
    };
    // Quiet: no error, and the passing failures of whole-file transfers.
    const Case cases[] = {
        {ERROR_NO_ERROR, false},  {8, false}, {9, false}, {10, false}, {ERROR_BAD_FILE_HASH, true},
        {ERROR_FILE_LOCKED, true}};
    // The lines that show the serving are looked for in the log, so the core's messages are
    // switched on in addition to whatever the mask already lets through.
    DebugOptions::Get()->SetLogMask(DebugOptions::Get()->GetLogMask() | LOG_CORE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        Lines seen;
        std::vector<std::string> served;
        std::string connect, peer_reasons;
        size_t left_queued = 0;
        // Each call returns what was logged since the last one. Throwing this result away keeps
        // the lines of the previous case out of the comparison below.
        NewLogLines();
        RunOnThread([&] {
            SyncFileEntry* file = Entry("/own.bin");
            // Each peer has the file queued (held here already: it is passed
            // over), so that serving a peer shows in the log.
            for (const auto& peer : folder_->GetPeers()) {
                peer->wanted_queue().push_back(SyncFileEntryRef(file));
                // The expected text is collected in the order of the peers and names each by its
                // short id in four hex digits, so the lines of different peers cannot be mixed up.
                served.push_back("[" + FormatHex4(peer->peer_id().GetShortId()) +
                                 "]: connect files to peer");
            }
            ArmTasks();
            log_.clear();
            folder_->OnTorrentEnded(SyncFileEntryRef(file),
                                    std::make_shared<FileEntryError>(c.kind, 5));
            seen = log_;
            connect = TaskReason(kConnect);
            peer_reasons = PeerReasons();
            // Summed over all peers: one file left in any queue makes the total differ from 0, so
            // every peer has to be served, not just the first one reached.
            for (const auto& peer : folder_->GetPeers()) left_queued += peer->wanted_queue().size();
        });
        // Served from the last peer to the first.
        std::reverse(served.begin(), served.end());
        std::vector<std::string> order;
        // The order is taken from the log: lines are gone through as written, and each one that
        // holds a peer's text adds that text. A peer served twice would show up twice and fail the
        // comparison.
        for (const std::string& line : NewLogLines()) {
            for (const std::string& text : served)
                if (line.find(text) != std::string::npos) order.push_back(text);
        }
        EXPECT_EQ(order, served);
        EXPECT_EQ(left_queued, 0u);
        EXPECT_EQ(connect, "OnTorrentUnloaded");
        EXPECT_EQ(peer_reasons, "OnLocalTreeChanged-OnLocalTreeChanged-OnLocalTreeChanged");
        // The tree lines are expected for every kind, the quiet ones too; only the bad-hash pair
        // depends on the error.
        Lines expected{"A:tree", "B:tree"};
        if (c.told) {
            expected.push_back("A:bad-hash own.bin " + std::to_string(c.kind));
            expected.push_back("B:bad-hash own.bin " + std::to_string(c.kind));
        }
        EXPECT_EQ(seen, expected);
    }
}

TEST_F(FolderEventsTest, ANewPriorityReachesTheTorrentControllerOnce) {
    auto torrents = std::make_shared<PriorityRecorder>();
    RunOnThread([&] {
        // A copy of the test's context with the torrent controller exchanged, so the other
        // services stay available and the shared original is left unchanged.
        folder_->context = std::make_shared<RunContext>(*context_);
        folder_->context->torrents = torrents;
        // Setting the value that already holds must not lead to a request. Of the three calls only
        // the change to 7 does, and repeating 7 does not, which makes the single recorded call.
        // This needs a starting priority other than 7.
        folder_->SetPriority(folder_->GetPriority());
        folder_->SetPriority(7);
        folder_->SetPriority(7);
        EXPECT_EQ(folder_->GetPriority(), 7);
        folder_->context.reset();
    });
    ASSERT_EQ(torrents->calls.size(), 1u);
    EXPECT_EQ(torrents->calls[0].first, 7);
    EXPECT_EQ(torrents->calls[0].second, key_->GetId());
}

TEST_F(FolderEventsTest, AnEntryChangedInPlaceKeepsTheInvalidatedFilesWarningCurrent) {
    RunOnThread([&] {
        SyncFileEntry* file = Entry("/own.bin");
        FolderState& folder_state = folder_->GetFolderState();
        // The number of records with no such warning present, which is also what FindWarning
        // returns in that case. After the warning is added the size is read again, since the list
        // has grown by then.
        const size_t none = folder_state.GetRecords().size();
        ASSERT_EQ(folder_state.FindWarning(kWarningInvalidatedFiles), none);
        file->SetFlag(SyncFileEntry::kInvalidated, true);
        folder_->OnEntryChanged(file, 0);
        EXPECT_LT(folder_state.FindWarning(kWarningInvalidatedFiles),
                  folder_state.GetRecords().size());
        file->SetFlag(SyncFileEntry::kInvalidated, false);
        folder_->OnEntryChanged(file, 0);
        EXPECT_EQ(folder_state.FindWarning(kWarningInvalidatedFiles),
                  folder_state.GetRecords().size());
    });
}

TEST_F(FolderEventsTest, ArrivedPiecesMendThePieceErrorsThatListedThem) {
    RunOnThread([&] {
        SyncFileEntry* file = Entry("/own.bin");
        // The piece in the error below has to be one that is really held, as the report takes the
        // present state from the entry.
        ASSERT_EQ(file->GetHaveCount(), file->GetTotalPieces());
        const SyncFileEntryView view(*file);
        auto error = std::make_shared<WritePieceFileEntryError>(settings_, view.MakeLink(), 0, 28);
        // The record shares the error object with the test, so the pointer kept here shows what
        // the folder takes out of it.
        folder_->GetFolderState().AppendError(std::make_shared<TransferErrorFileEntry>(error));
        ASSERT_EQ(error->GetPieces().size(), 1u);
        // The piece is held again: the error no longer lists the file.
        folder_->OnPieceCountChanged(file, 0);
        EXPECT_TRUE(error->GetPieces().empty());
    });
}

// The same folder under a managed key, whose write access the test grants
// and takes away.
class StrategyChangeTest : public FolderEventsTest {
protected:
    // The managed key is put into key_ before the base SetUp runs, as that one makes an ordinary
    // key only when it finds none. The controller and the folder are then built with the managed
    // key from the start.
    void SetUp() override {
        list_ = std::shared_ptr<FolderACL>(managed_.NewList());
        managed_key_ = managed_.Key(0, list_);
        ASSERT_TRUE(managed_key_ && list_);
        key_ = managed_key_;
        FolderEventsTest::SetUp();
    }
    int ReadOnly() {
        // -1 is neither of the two answers, so a lambda that did not run cannot pass for a
        // writable strategy, 0, or a read-only one, 1.
        int read_only = -1;
        RunOnThread([&] { read_only = controller_->GetStrategyKeeper().Get()->IsReadOnly(); });
        return read_only;
    }
    // Passes on the folder's answer: true when strategy and write access agree, whether or not a
    // switch was needed, and false when the folder wants to be run again later.
    bool Change() {
        bool done = false;
        RunOnThread([&] { done = folder_->ChangeStrategy(); });
        return done;
    }

    acltest::Folder managed_;
    // The list the key was made with. An entry added here changes the answer of the key's
    // CanWrite, which the test of a future grant depends on.
    std::shared_ptr<FolderACL> list_;
    // The same object as key_, kept under its own type because SetForceReadOnly is needed from it.
    std::shared_ptr<ManagedFolderKey> managed_key_;
};

TEST_F(StrategyChangeTest, TheStrategyWaitsForABusyControllerThenSwitchesOnceEachWay) {
    const std::string tag = "SF[" + key_->ToTString() + "]: ";
    ASSERT_TRUE(managed_key_->CanWrite());
    ASSERT_EQ(ReadOnly(), 0);
    // Nothing changed: done at once, without a line.
    NewLogLines();
    EXPECT_TRUE(Change());
    EXPECT_EQ(CountLines(NewLogLines(), "strategy"), 0);

    // Access is taken away first and then granted, so the second round starts from the read-only
    // strategy that the first one left behind.
    for (const bool read_only : {true, false}) {
        SCOPED_TRACE(read_only ? "taken away" : "granted");
        auto gate = std::make_shared<Gate>();
        // The job waits at the gate and so keeps the controller busy for as long as the test
        // needs, without depending on timing.
        RunOnThread([&] { controller_->QueueEntryJob(std::make_unique<GatedJob>("busy", gate)); });
        // Waits until the job has really reached the gate. Without this, the calls below could
        // find the controller still idle and switch at once.
        ASSERT_TRUE(gate->WaitForWaiters(1));
        managed_key_->SetForceReadOnly(read_only);
        // Each run while the job holds the controller asks to run again.
        for (int second = 0; second < 3; ++second) EXPECT_FALSE(Change());
        // The old strategy is still in place although the key already gives the new answer: 0
        // while access is being taken away, 1 while it is being granted.
        EXPECT_EQ(ReadOnly(), read_only ? 0 : 1);
        EXPECT_EQ(CountLines(NewLogLines(), tag + "Reschedule strategy change, FC is busy"), 3);
        gate->Open();
        ASSERT_TRUE(WaitUntil([&] { return controller_->GetJobQueue().IsIdle(); }));
        // The first of these runs makes the switch. The other two find strategy and key in
        // agreement and return true without doing it again, which the line counts below confirm.
        for (int second = 0; second < 3; ++second) EXPECT_TRUE(Change());
        EXPECT_EQ(ReadOnly(), read_only ? 1 : 0);
        const std::string change = tag + "Change strategy of files controller, old: " +
                                   (read_only ? "0 new: 1" : "1 new: 0");
        const std::vector<std::string> lines = NewLogLines();
        // Checked twice: the exact line with the old and new values appears once, and so does the
        // general text. Together they rule out a further switch in the other direction.
        EXPECT_EQ(CountLines(lines, change), 1);
        EXPECT_EQ(CountLines(lines, "Change strategy of files controller"), 1);
    }
}

TEST_F(StrategyChangeTest, AGrantWhoseTimeHasNotComeIsWaitedForWithoutALine) {
    // The id under which the key's own write entry is found, so that the changed grant concerns
    // this very user.
    const ByteVector user = managed_key_->GetIdentity()->GetId();
    RunOnThread([&] {
        WriteACLEntry* write = list_->FindValidWriteEntry(user);
        ASSERT_NE(write, nullptr);
        // The grant takes effect in 2096.
        list_->AddEntry(acltest::Tampered(
            *write, [](BencodedDict& main) { acltest::Put(main, "time", 4000000000); }));
    });
    // Key and strategy now disagree: no writing for the key, while the strategy is still the
    // writable one. The calls below must not settle this by switching to read-only.
    ASSERT_FALSE(managed_key_->CanWrite());
    NewLogLines();
    for (int second = 0; second < 3; ++second) EXPECT_FALSE(Change());
    EXPECT_EQ(CountLines(NewLogLines(), "strategy"), 0);
    EXPECT_EQ(ReadOnly(), 0);
    // Its time came: writing is allowed, as the strategy already is.
    SetCachedWallSeconds(4000000001);
    // The cached clock now stands one second past the grant's time of 4000000000, so the entry
    // counts. Nothing else was changed since the refused calls.
    EXPECT_TRUE(managed_key_->CanWrite());
    EXPECT_TRUE(Change());
    EXPECT_EQ(ReadOnly(), 0);
    // Puts the cached clocks back to the real time, so that the teardown does not run with a clock
    // set decades ahead.
    RefreshCachedClocks();
}

}  // namespace
