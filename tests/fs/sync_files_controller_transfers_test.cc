// The files controller's per-file transfers: when a peer's request gets a
// transfer and which one, the refusals and their log lines, the checks of a
// transfer already loaded, the metadata check, what a finished download
// does to its entry, and the small services. The registry and factory of
// transfers is a recording fake; the controller runs on a temporary folder
// without its tasks or threads, the test thread standing in for the
// controller thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/core/sqlite/sqlite.h"
#include "sync/fs/file_transfers.h"
#include "sync/fs/finished_transfer.h"
#include "sync/fs/folder_databases.h"
#include "sync/fs/folder_transfer_gate.h"
#include "sync/fs/folder_upkeep.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/fs_path_context.h"
#include "sync/fs/jobs/new_entry_job.h"
#include "sync/fs/partial_pieces_storage.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/byte_vector.h"
#include "sync/util/files/sync_file_info.h"
#include "tests/fs/controller_folder_test.h"
#include "tests/fs/kept_entry_jobs.h"
#include "tests/fs/log_lines.h"
#include "tests/fs/noted_scan_paths.h"
#include "tests/mocks/files_controller_listener_stub.h"
#include "tests/support/soft_assert.h"

namespace {

// The two versions are neighbours, 0x0205FFFF + 1 = 0x02060000, so a test that uses both pins the
// exact place where the controller's treatment of a peer changes.
constexpr uint32_t kLastOldPeer = 0x0205FFFF;
constexpr uint32_t kFirstNewPeer = 0x02060000;
constexpr int64_t kSize = 100000;
// With pieces of 32768 bytes, 100000 bytes need four: three full ones make 98304 bytes and the
// last holds 1696. Changing either constant shifts the missing-byte numbers written into the
// expected messages.
constexpr uint32_t kPieces = 4;

ByteVector Bytes(const std::string& text) {
    return ByteVector(text.data(), text.size());
}

// A transfer with no behaviour of its own: each answer comes from a public field that a test can
// set before the controller asks, and each call that changes it is written to `steps`, so the
// order of calls can be compared as one list.
class FakeTransfer : public FileTransfer {
public:
    std::string ToTString() const override { return "fake-transfer"; }
    // Ownership is the identity of the entry object, not its path. A transfer filed under an
    // entry's path but owned by another object therefore counts as foreign.
    bool BelongsTo(const SyncFileEntry& entry) const override { return &entry == owner; }
    int32_t GetKind() const override { return kind; }
    int32_t GetState() const override { return state; }
    bool IsDeleted() const override { return deleted; }
    int32_t GetErrorKind() const override { return error; }
    TransferLoginRequisites GetLoginRequisites() const override { return login; }
    void SetShareId(const ByteVector& id) override {
        share_id = id;
        steps.push_back("share id");
    }
    void SetUp() override { steps.push_back("set up"); }
    bool TakeOverEntry(const PeerID&, const SyncFileEntry&) override {
        // Leaves a mark even when the take-over is refused, so a list of steps without it proves
        // that the controller did not ask.
        steps.push_back("take over");
        return takes_over;
    }

    const SyncFileEntry* owner = nullptr;
    bool takes_over = false;
    std::string path;
    int32_t kind = kFileTransferPieces;
    int32_t state = 0;
    bool deleted = false;
    // Zero is the value with which a loaded transfer can be reused; the reuse table sets 5 to make
    // the error check fail.
    int32_t error = 0;
    TransferLoginRequisites login;
    ByteVector share_id;
    std::vector<std::string> steps;
};

// What a request carried, without keeping the controller alive.
struct MadeRequest {
    FileTransferClass type;
    int32_t kind;
    uint32_t peer_version;
    SyncFileEntry* entry;
    SyncFilesController* controller;
    FilesControllerListener* traffic_listener;
    bool has_metadata;
    PartialPiecesStorage* partial_pieces;
};

// Stands in for both the registry and the factory of transfers. Make only builds and notes the
// request, and Add is what files a transfer under its path, so `made` and `added` show separately
// whether the controller created a transfer and whether it went on to register it.
class FakeTransfers : public FileTransfers {
public:
    std::shared_ptr<FileTransfer> FindByPath(const std::string& full_path) const override {
        auto it = by_path.find(full_path);
        // An unknown path gives a null pointer, which is how the controller learns that nothing is
        // loaded for the file.
        return it == by_path.end() ? nullptr : it->second;
    }
    std::shared_ptr<FileTransfer> FindByEntry(const SyncFileEntry& entry) const override {
        for (const auto& [path, transfer] : by_path) {
            // Asks each transfer whether it belongs to the entry and ignores the path key, so a
            // foreign transfer under the entry's own path is not returned here.
            if (transfer->BelongsTo(entry)) return transfer;
        }
        return nullptr;
    }
    int32_t GetActiveUploadCount() const override { return uploads; }
    uint64_t GetUnwrittenBytes(uint64_t drive_id) const override {
        // The drive is noted so that a test can check that the unwritten bytes and the free space
        // were asked about the same one.
        unwritten_asks.push_back(drive_id);
        return unwritten;
    }
    bool HasDiskSpace(uint64_t drive_id, uint64_t required) const override {
        space_asks.emplace_back(drive_id, required);
        // The answer is the one the test set, whatever the size asked for; the size is only
        // recorded, and the test checks the controller's sum from that record.
        return space;
    }
    void Add(std::shared_ptr<FileTransfer> transfer) override {
        // The static cast holds because Make hands out nothing but FakeTransfer objects. A
        // transfer of another class passed in here would be undefined behaviour.
        auto fake = std::static_pointer_cast<FakeTransfer>(transfer);
        fake->steps.push_back("added");
        // Replaces whatever was filed under the same path, so there is at most one transfer per
        // path.
        by_path[fake->path] = fake;
        added.push_back(fake);
    }
    void Remove(const SyncFileEntry& entry, const std::string&) override {
        for (auto it = by_path.begin(); it != by_path.end(); ++it) {
            if (it->second->BelongsTo(entry)) {
                // Erasing invalidates the iterator, so the loop must end here. At most one
                // transfer is removed, and an entry without one leaves the registry as it was.
                by_path.erase(it);
                return;
            }
        }
    }
    std::shared_ptr<FileTransfer> Make(const FileTransferRequest& request) override {
        // The controller and the storage arrive as shared pointers and are kept as raw ones. They
        // serve for comparing addresses; holding the shared ones in `made` would prolong the life
        // of the controller.
        made.push_back({request.type, request.kind, request.peer_version, request.entry,
                        request.controller.get(), request.traffic_listener, request.has_metadata,
                        request.partial_pieces.get()});
        auto transfer = std::make_shared<FakeTransfer>();
        transfer->owner = request.entry;
        transfer->path = request.entry->GetFullPath();
        transfer->kind = request.kind;
        // Its login packet is made from the entry it was opened for.
        transfer->login.info_hash = request.entry->GetInfoHash().ToByteVector();
        // With both hash and signature taken from the entry, a second request carrying the same
        // requisites passes the login check and can join this transfer.
        transfer->login.signature = ByteVector(request.entry->GetSig(), SyncFileEntry::kSigSize);
        return transfer;
    }

    // A transfer loaded for the entry's path.
    std::shared_ptr<FakeTransfer> Load(SyncFileEntry* entry, int32_t kind) {
        auto transfer = std::make_shared<FakeTransfer>();
        transfer->owner = entry;
        transfer->path = entry->GetFullPath();
        transfer->kind = kind;
        // Only the hash is filled in and the signature stays empty. A test that needs the login
        // check to pass must set the whole login itself.
        transfer->login.info_hash = entry->GetInfoHash().ToByteVector();
        // Goes straight into the map, past Add, so a transfer prepared by the test shows up
        // neither in `added` nor as an "added" step.
        by_path[transfer->path] = transfer;
        return transfer;
    }

    std::map<std::string, std::shared_ptr<FakeTransfer>> by_path;
    int32_t uploads = 0;
    uint64_t unwritten = 0;
    bool space = true;
    // These two lists are mutable because the questions they record are const methods of the
    // interface.
    mutable std::vector<uint64_t> unwritten_asks;
    mutable std::vector<std::pair<uint64_t, uint64_t>> space_asks;
    std::vector<MadeRequest> made;
    std::vector<std::shared_ptr<FakeTransfer>> added;
};

// Keeps what the controller reports, in order. Entries are kept as plain pointers into the
// controller's tree, so they can be compared with the pointers the tests got from AddFile.
class RecordingListener : public FilesControllerListenerStub {
public:
    void OnNoDiskSpace(SyncFileEntry* entry, uint64_t bytes) override {
        no_space.emplace_back(entry, bytes);
    }
    void OnDownloadFailed(SyncFileEntry* entry) override { failed.push_back(entry); }
    void OnEntryComplete(SyncFileEntry* entry) override {
        complete.push_back(entry);
        // The count is read during the call. Reading it after the test's call returned could not
        // tell whether the entry was complete before or only after the listener was told.
        complete_have.push_back(entry->GetHaveCount());
    }
    void OnPieceCountChanged(SyncFileEntry* entry, uint32_t old_count) override {
        piece_changes.emplace_back(entry, old_count);
    }
    // While this is true the controller passes no traffic listener to the transfers it makes.
    bool IsDeletePending() const override { return delete_pending; }

    std::vector<std::pair<SyncFileEntry*, uint64_t>> no_space;
    std::vector<SyncFileEntry*> failed;
    std::vector<SyncFileEntry*> complete;
    std::vector<uint32_t> complete_have;
    std::vector<std::pair<SyncFileEntry*, uint32_t>> piece_changes;
    bool delete_pending = false;
};

// A store that uploads in parts of at least 1000 bytes.
class PartsBridge : public FSBridgeImpl {
public:
    using FSBridgeImpl::FSBridgeImpl;
    bool UploadsInParts() const override { return true; }
    int64_t GetMinPartSize() const override { return 1000; }
};

// Keeps the jobs the controller would queue instead of running them; the
// re-indexing of a file is only noted, by its entry.
class TransfersJobs : public KeptEntryJobs {
public:
    bool OnJobSetUp(int32_t activity, std::unique_ptr<FilesControllerJob>& job,
                    const EntryJobOptions& options) override {
        // Only the re-indexing job is picked out by its type; any other job goes on to the base
        // class, which keeps it for the test.
        if (auto* indexing = dynamic_cast<NewEntryJob*>(job.get())) {
            // The entry has to be read before the reset below, because the context it comes from
            // belongs to the job.
            reindexed.push_back(indexing->GetContext().entry);
            job.reset();
            return true;
        }
        return KeptEntryJobs::OnJobSetUp(activity, job, options);
    }
    std::vector<SyncFileEntry*> reindexed;
};

// Joins a controller on a temporary folder to the fakes above. Tests put entries into the tree,
// call the gate or the reports as the controller thread would, and then read the fakes and the
// log. The watches belong to the controller, so their raw pointers here must not be used after it
// is gone.
class ControllerTransfersTest : public ControllerFolderTest<SyncFilesController> {
protected:
    void SetUp() override {
        ControllerFolderTest<SyncFilesController>::SetUp();
        auto jobs = std::make_unique<TransfersJobs>();
        // The raw pointer is taken before the move, since the unique pointer is empty afterwards.
        // The scan watch below follows the same order.
        jobs_caught_ = jobs.get();
        controller_->SetJobWatch(std::move(jobs));
        auto scanned = std::make_unique<NotedScanPaths>();
        scanned_ = scanned.get();
        controller_->SetScanWatch(std::move(scanned));
        transfers_ = std::make_shared<FakeTransfers>();
        controller_->GetTransferGate().SetTransfers(transfers_);
        controller_->SetListener(&listener_);
        // Throws away the lines logged during set-up, so that the first NewLogLines of a test
        // returns only what the test itself caused.
        NewLogLines();
    }
    void TearDown() override {
        // The listener is a member of this class and is destroyed before the members of the base
        // fixture, so the controller must let go of it before the base is torn down.
        controller_->SetListener(nullptr);
        ControllerFolderTest<SyncFilesController>::TearDown();
    }
    void SetMarkerError(SYNC_ERROR code) { controller_->GetMarkerFile().SetError(code, "marker"); }
    void SetDb(std::shared_ptr<SyncDb> db) {
        // Both databases are set in one call, so the current synced one is passed back in to leave
        // it unchanged.
        controller_->Databases().SetForTest(std::move(db), controller_->Databases().GetSyncedDb());
    }

    void SetSetting(TransferSettingId id, bool value) {
        // The lock covers just the change of the setting and is released on return, so the
        // controller calls that follow run without it. The assertion below leaves only this helper
        // when it fails; the calling test goes on.
        CoreLock lock;
        ASSERT_TRUE(settings_->Set(id, value));
    }
    // A file of the tree, signed, with `have` of its pieces.
    SyncFileEntry* AddFile(const std::string& name, uint32_t have, bool hashed = true,
                           int32_t type = kEntryFile) {
        // The file hash is the first letter of the name repeated 20 times: "meta" gives twenty
        // 'm'. Files whose names begin with the same letter share a file hash, so a test that
        // tells files apart by hash needs different first letters.
        const ByteVector hash = hashed ? Bytes(std::string(20, name[0])) : ByteVector();
        SyncFileEntry entry(*key_, PathVector(name, '/'), root_, hash, kPieces, kSize, type);
        entry.SetHaveCount(have, -1);
        entry.SetSig(Bytes(std::string(SyncFileEntry::kSigSize, 's')));
        // The returned pointer is the tree's own entry. The local one ends with this function, so
        // tests must change and compare `added`.
        SyncFileEntry* added = controller_->Changes().AddEntry(entry);
        // An ASSERT cannot be used in a function that returns a value, so a failed add is noted
        // here and null goes to the caller.
        EXPECT_NE(added, nullptr);
        return added;
    }
    SyncFileEntry* AddDownloaded(const std::string& name, bool hashed = true) {
        // Having all four pieces makes it a file to upload from; with fewer, the same request
        // would be a download.
        return AddFile(name, kPieces, hashed);
    }
    static TransferLoginRequisites RequisitesOf(const SyncFileEntry& entry) {
        // These are the credentials a peer with exactly this version of the file would present:
        // the info hash and the full signature.
        return {entry.GetInfoHash().ToByteVector(),
                ByteVector(entry.GetSig(), SyncFileEntry::kSigSize)};
    }
    std::string Line(const std::string& text) const {
        // Builds the whole line with the folder's prefix, such as "FC[key]: torrent finished", so
        // a match also proves which folder logged it.
        return std::string("FC[").append(key_->ToTString()).append("]: ").append(text);
    }
    std::string Quoted(const SyncFileEntry& entry) const {
        // Log lines name a file by its full path on disk, not by its name in the tree.
        return std::string("\"").append(entry.GetFullPath()).append("\"");
    }

    RecordingListener listener_;
    std::shared_ptr<FakeTransfers> transfers_;
    // The controller's watches.
    TransfersJobs* jobs_caught_ = nullptr;
    NotedScanPaths* scanned_ = nullptr;
};

// ---- refusals --------------------------------------------------------------------

TEST_F(ControllerTransfersTest, RefusalsComeInTheirOrderEachWithItsMessage) {
    // Each row breaks its own test and every later one it can: only its own
    // message may appear.
    enum Break : uint32_t {
        // Each cause has its own bit so that a row can combine several with `|`, which is how a
        // row breaks its own check together with the later ones.
        kStop = 1 << 0,
        kMarker = 1 << 1,
        kDeleted = 1 << 2,
        kEmpty = 1 << 3,
        kIgnored = 1 << 4,
        kFSError = 1 << 5,
        kForce = 1 << 6,
        kLoaded = 1 << 7,
        kNoSpace = 1 << 8,
        kUploads = 1 << 9,
        kReadOnly = 1 << 10,
    };
    struct Case {
        const char* label;
        bool downloaded;
        uint32_t breaks;
        // Kept apart from the message because a refusal can be silent: a marker error and a
        // stopping controller refuse without any line in the log.
        bool allowed;
        std::string message;  // empty: no refusal line at all
    };
    // The causes that lie in the entry itself. Rows that must be refused before the entry is
    // looked at use the whole set; further down, each row drops the causes already covered by the
    // rows above it.
    const uint32_t entry_breaks = kDeleted | kEmpty | kIgnored | kFSError | kForce;
    const Case cases[] = {
        {"marker error", false, kMarker | entry_breaks | kNoSpace | kReadOnly, false, ""},
        {"not created", false, entry_breaks | kNoSpace | kReadOnly, false,
         " - file should not exists"},
        {"empty file", false, kEmpty | kIgnored | kFSError | kForce | kNoSpace | kReadOnly, false,
         " - file type can't be downloaded"},
        {"ignored", false, kIgnored | kFSError | kForce | kNoSpace | kReadOnly, false,
         " - file is in ignore list"},
        {"fs error", false, kFSError | kForce | kNoSpace | kReadOnly, false, " - has fs error"},
        {"re-index", false, kForce | kNoSpace | kReadOnly, false,
         " - file is about to be re-indexed"},
        {"loaded", false, kLoaded | kNoSpace | kReadOnly, true, ""},
        {"no space", false, kNoSpace | kReadOnly, false,
         " - no disk space, tf_unwritten = 5000, fe_unwritten = 67232"},
        {"read-only", false, kReadOnly, false, " - it doesn't exists locally on R/O file system"},
        {"uploads", true, kUploads | kReadOnly, false, " - max number of uploads reached (3/3)"},
        {"upload on read-only", true, kReadOnly, true, ""},
        {"download", false, 0, true, ""},
        // Last: a stopped controller stays stopped.
        {"stopping", false, kStop | entry_breaks | kNoSpace | kReadOnly, false, ""},
    };
    // The counter gives each row a file of its own, "f0", "f1" and so on, so flags, state and size
    // set for one row cannot decide the next.
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // One piece of four is there: 100000 - 32768 bytes are missing.
        SyncFileEntry* entry =
            AddFile(std::string("f").append(std::to_string(row++)), c.downloaded ? kPieces : 1);
        ASSERT_NE(entry, nullptr);
        if (c.breaks & kStop) controller_->Stop();
        if (c.breaks & kMarker) SetMarkerError(SE_FS_NO_FOLDER);
        if (c.breaks & kDeleted) entry->SetState(SyncFileEntry::kStateDeleted);
        if (c.breaks & kEmpty) entry->SetSize(0);
        // Masking leaves a number such as 16 rather than 1; what counts for the flag is only
        // whether it is zero.
        entry->SetFlag(SyncFileEntry::kIgnored, c.breaks & kIgnored);
        entry->SetFlag(SyncFileEntry::kPendingDiskOperation, c.breaks & kFSError);
        entry->SetFlag(SyncFileEntry::kForceUpdate, c.breaks & kForce);
        std::shared_ptr<FakeTransfer> loaded;
        // A transfer that is already loaded is let through even though the row also has no disk
        // space and a read-only file system. Those checks concern starting a transfer, not joining
        // one.
        if (c.breaks & kLoaded) loaded = transfers_->Load(entry, kFileTransferPieces);
        transfers_->space = !(c.breaks & kNoSpace);
        transfers_->unwritten = 5000;
        // The limit set below is 3. With 3 uploads active it is reached and the request is
        // refused; with 2 there is room for one more.
        transfers_->uploads = (c.breaks & kUploads) ? 3 : 2;
        context_->general_settings->max_active_uploads.store(3);
        // Settings outlive the row, unlike the entry, so this one is written every time, true or
        // false.
        SetSetting(TS_fs_read_only, c.breaks & kReadOnly);
        listener_.no_space.clear();

        EXPECT_EQ(controller_->GetTransferGate().CanLoad(entry, loaded.get()), c.allowed);

        const std::vector<std::string> lines = NewLogLines();
        // Counts refusals of any wording first. If a second check also logged its message, this
        // would show two, which the exact match below could miss.
        EXPECT_EQ(CountLines(lines, "skipping load torrent"), c.message.empty() ? 0 : 1);
        if (!c.message.empty()) {
            const std::string expected =
                Line("skipping load torrent for file ").append(Quoted(*entry)).append(c.message);
            EXPECT_EQ(CountLines(lines, expected), 1) << expected;
        }
        // Compared as a whole, not as a bit test: many rows lack disk space too but are stopped by
        // an earlier check, and for those the listener must hear nothing.
        if (c.breaks == (kNoSpace | kReadOnly)) {
            ASSERT_EQ(listener_.no_space.size(), 1u);
            EXPECT_EQ(listener_.no_space[0].first, entry);
            // The bytes asked for are what other transfers have yet to write plus what this file
            // still lacks: 5000 + 67232 = 72232.
            EXPECT_EQ(listener_.no_space[0].second, 5000u + 67232u);
            ASSERT_FALSE(transfers_->space_asks.empty());
            EXPECT_EQ(transfers_->space_asks.back().second, 5000u + 67232u);
            EXPECT_EQ(transfers_->space_asks.back().first, transfers_->unwritten_asks.back());
        } else {
            EXPECT_TRUE(listener_.no_space.empty());
        }
        // The marker error belongs to the controller, not the entry. Left in place it would
        // silently refuse all the rows that follow.
        if (c.breaks & kMarker) SetMarkerError(SE_NO_ERROR);
        transfers_->by_path.clear();
    }
}

// The two files differ only in their pieces, none against all four. The refusal therefore depends
// on whether the transfer would have to write, not on the folder alone.
TEST_F(ControllerTransfersTest, AFolderOnAReadOnlyFileSystemNeverStartsADownload) {
    SetSetting(TS_fs_read_only, true);
    SyncFileEntry* missing = AddFile("missing", 0);
    SyncFileEntry* present = AddDownloaded("present");
    EXPECT_EQ(controller_->GetTransferGate().Load(missing, RequisitesOf(*missing),
                                                  kFileTransferPieces, kFirstNewPeer),
              nullptr);
    // Create takes no login requisites, so it skips the checks on the peer, yet it must still
    // refuse to start a download here.
    EXPECT_EQ(controller_->GetTransferGate().Create(missing, kFileTransferPieces, kFirstNewPeer),
              nullptr);
    ASSERT_TRUE(transfers_->made.empty());
    // The refusal has to come before the entry is marked, or the file would look as if it were
    // being downloaded with no transfer behind it.
    EXPECT_FALSE(missing->HasFlag(SyncFileEntry::kDownloading));
    // Uploading what is there goes on.
    EXPECT_NE(controller_->GetTransferGate().Load(present, RequisitesOf(*present),
                                                  kFileTransferPieces, kFirstNewPeer),
              nullptr);
    EXPECT_EQ(transfers_->made.size(), 1u);
}

// ---- old peers and lazy indexing ----------------------------------------------------

TEST_F(ControllerTransfersTest, AnOldPeerGetsNoTransferOfAnUnhashedFileWhichIsIndexedNow) {
    // A transfer is withheld and the file indexed only when three things meet: the peer is old,
    // indexing is lazy and the file has no hash. The rows after "last old version" each change one
    // of these. With 0x0205FFFF the peer gets nothing, with 0x02060000 it gets a transfer. When a
    // transfer is already loaded, the peer gets none but the file is not sent to indexing either.
    struct Case {
        const char* label;
        uint32_t version;
        bool lazy;
        bool hashed;
        bool loaded;
        bool gets_transfer;
        bool indexed;
    };
    const Case cases[] = {
        {"old peer", 0x02050000, true, false, false, false, true},
        {"last old version", kLastOldPeer, true, false, false, false, true},
        {"first new version", kFirstNewPeer, true, false, false, true, false},
        {"eager indexing", kLastOldPeer, false, false, false, true, false},
        {"hashed file", kLastOldPeer, true, true, false, true, false},
        {"transfer loaded", kLastOldPeer, true, false, true, false, false},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetSetting(TS_lazy_indexing, c.lazy);
        SyncFileEntry* entry =
            AddDownloaded(std::string("g").append(std::to_string(row++)), c.hashed);
        std::shared_ptr<FakeTransfer> loaded;
        if (c.loaded) loaded = transfers_->Load(entry, kFileTransferPieces);
        // Load above fills the registry without touching `made`, so after this clearing the list
        // holds only what the controller asks for in this row.
        transfers_->made.clear();
        scanned_->paths.clear();

        std::shared_ptr<FileTransfer> got = controller_->GetTransferGate().Load(
            entry, RequisitesOf(*entry), kFileTransferPieces, c.version);

        EXPECT_EQ(got != nullptr, c.gets_transfer);
        EXPECT_EQ(transfers_->made.size(), c.gets_transfer ? 1u : 0u);
        // This is the flag for which CanLoad answers "about to be re-indexed", so later requests
        // are refused while it stays set. The path must be scanned along with it, which the next
        // check shows.
        EXPECT_EQ(entry->HasFlag(SyncFileEntry::kForceUpdate), c.indexed);
        EXPECT_EQ(scanned_->paths, c.indexed ? std::vector<std::string>{entry->GetFullPath()}
                                             : std::vector<std::string>{});
        transfers_->by_path.clear();
    }
}

// ---- the classes made ---------------------------------------------------------------

TEST_F(ControllerTransfersTest, EachKindBuildsItsClassInitialisedSetUpAndRegistered) {
    // The peer's version chooses the class only for the direct kind: kDirect up to 0x0205FFFF,
    // kDirectV2 from 0x02060000. Only the pieces kind is given the partial pieces storage, and the
    // archive kind has no metadata even though its file is hashed.
    struct Case {
        const char* label;
        int32_t kind;
        uint32_t version;
        FileTransferClass type;
        bool partial_pieces;
        bool has_metadata;
    };
    const Case cases[] = {
        {"archive", kFileTransferArchive, kFirstNewPeer, FileTransferClass::kArchive, false, false},
        {"pieces", kFileTransferPieces, kLastOldPeer, FileTransferClass::kPieces, true, true},
        {"direct, old peer", kFileTransferDirect, kLastOldPeer, FileTransferClass::kDirect, false,
         true},
        {"direct, new peer", kFileTransferDirect, kFirstNewPeer, FileTransferClass::kDirectV2,
         false, true},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SyncFileEntry* entry = AddDownloaded(std::string("k").append(std::to_string(row++)));
        transfers_->made.clear();
        transfers_->added.clear();

        std::shared_ptr<FileTransfer> got =
            controller_->GetTransferGate().Load(entry, RequisitesOf(*entry), c.kind, c.version);

        ASSERT_NE(got, nullptr);
        ASSERT_EQ(transfers_->made.size(), 1u);
        const MadeRequest& made = transfers_->made[0];
        EXPECT_EQ(made.type, c.type);
        EXPECT_EQ(made.kind, c.kind);
        EXPECT_EQ(made.peer_version, c.version);
        EXPECT_EQ(made.entry, entry);
        // The request must carry the controller itself, since the transfer reports back to it.
        EXPECT_EQ(made.controller, controller_.get());
        EXPECT_EQ(made.traffic_listener, &listener_);
        EXPECT_EQ(made.has_metadata, c.has_metadata);
        EXPECT_EQ(made.partial_pieces,
                  c.partial_pieces ? controller_->GetPartialPieces().get() : nullptr);
        ASSERT_EQ(transfers_->added.size(), 1u);
        // The caller gets the same object that was registered, so a later request for the path
        // finds the transfer this peer is using.
        EXPECT_EQ(transfers_->added[0], got);
        EXPECT_EQ(transfers_->added[0]->share_id, key_->GetId());
        // The order matters: a transfer found in the registry must already have its share id and
        // be set up. The exact list also rules out a take-over.
        EXPECT_EQ(transfers_->added[0]->steps,
                  (std::vector<std::string>{"share id", "set up", "added"}));
        // A file that is there is uploaded, not downloaded.
        EXPECT_FALSE(entry->HasFlag(SyncFileEntry::kDownloading));
        EXPECT_EQ(CountLines(NewLogLines(),
                             Line("load torrent request, will try to load torrent for file ")
                                 .append(Quoted(*entry))),
                  1);
    }
}

TEST_F(ControllerTransfersTest, ADownloadMarksItsEntryDownloading) {
    SyncFileEntry* entry = AddFile("down", 1);
    ASSERT_NE(controller_->GetTransferGate().Load(entry, RequisitesOf(*entry), kFileTransferPieces,
                                                  kFirstNewPeer),
              nullptr);
    EXPECT_TRUE(entry->HasFlag(SyncFileEntry::kDownloading));
    // The second request for the path joins the same transfer.
    std::shared_ptr<FileTransfer> again = controller_->GetTransferGate().Load(
        entry, RequisitesOf(*entry), kFileTransferPieces, kFirstNewPeer);
    // The object returned is the first one, and `made` stays at one. A second transfer for the
    // same file would have two writers filling it.
    EXPECT_EQ(again, transfers_->added.at(0));
    EXPECT_EQ(transfers_->made.size(), 1u);
}

TEST_F(ControllerTransfersTest, HasMetadataFollowsTheFileHashOrTheHashingOwnerSetting) {
    struct Case {
        const char* label;
        bool hashed;
        bool owner_hashes;
        bool has_metadata;
    };
    // Metadata is expected when the file has a hash or when the setting makes its owner compute
    // one; only the row with neither goes without. Create is used here, so no login check stands
    // in the way.
    const Case cases[] = {
        {"hashed", true, false, true},
        {"unhashed, owner hashes", false, true, true},
        {"unhashed, owner does not hash", false, false, false},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetSetting(TS_transfer_job_force_owner_to_hash_file, c.owner_hashes);
        SyncFileEntry* entry =
            AddDownloaded(std::string("m").append(std::to_string(row++)), c.hashed);
        transfers_->made.clear();
        ASSERT_NE(controller_->GetTransferGate().Create(entry, kFileTransferPieces, kFirstNewPeer),
                  nullptr);
        ASSERT_EQ(transfers_->made.size(), 1u);
        EXPECT_EQ(transfers_->made[0].has_metadata, c.has_metadata);
    }
}

// The transfer is still made while the folder is being removed; just the listener is left out, so
// no traffic is reported for a folder on its way out.
TEST_F(ControllerTransfersTest, AFolderBeingRemovedGivesNoTrafficListener) {
    listener_.delete_pending = true;
    SyncFileEntry* entry = AddDownloaded("removing");
    ASSERT_NE(controller_->GetTransferGate().Create(entry, kFileTransferPieces, kFirstNewPeer),
              nullptr);
    ASSERT_EQ(transfers_->made.size(), 1u);
    EXPECT_EQ(transfers_->made[0].traffic_listener, nullptr);
}

// The value 3 matches none of the kinds in the table of classes above. The request must end before
// the factory is reached, so nothing is built or registered.
TEST_F(ControllerTransfersTest, AnUnknownKindMakesNothing) {
    SyncFileEntry* entry = AddDownloaded("odd");
    EXPECT_EQ(controller_->GetTransferGate().Load(entry, RequisitesOf(*entry), 3, kFirstNewPeer),
              nullptr);
    EXPECT_TRUE(transfers_->made.empty());
    EXPECT_TRUE(transfers_->added.empty());
}

TEST_F(ControllerTransfersTest, TheNullRegistryLoadsNothing) {
    // Takes away both the registry and the factory. A request must then end with a null transfer
    // like any other refusal.
    controller_->GetTransferGate().SetTransfers(nullptr);
    SyncFileEntry* entry = AddDownloaded("null");
    EXPECT_EQ(controller_->GetTransferGate().Load(entry, RequisitesOf(*entry), kFileTransferPieces,
                                                  kFirstNewPeer),
              nullptr);
    EXPECT_FALSE(entry->HasFlag(SyncFileEntry::kDownloading));
}

TEST_F(ControllerTransfersTest, AControllerNobodyHoldsCannotMakeATransfer) {
    // Lives on the stack, so no shared pointer owns it. A request needs a shared pointer to its
    // controller, and asking an object without an owner for one throws std::bad_weak_ptr.
    SyncFilesController loose(settings_, context_);
    KeptEntryJobs::On(loose);
    {
        // Held only for the set-up; the inner braces release it before the controller is used.
        CoreLock lock;
        ASSERT_TRUE(loose.SetUpBare(root_, key_));
    }
    loose.GetTransferGate().SetTransfers(transfers_);
    SyncFileEntry entry(*key_, PathVector("loose", '/'), root_, Bytes(std::string(20, 'l')),
                        kPieces, kSize, kEntryFile);
    // The file is complete, so Create treats it as an upload and the pieces cannot be the reason
    // for the failure.
    entry.SetHaveCount(kPieces, -1);
    SyncFileEntry* added = loose.Changes().AddEntry(entry);
    ASSERT_NE(added, nullptr);
    EXPECT_THROW(loose.GetTransferGate().Create(added, kFileTransferPieces, kFirstNewPeer),
                 std::bad_weak_ptr);
    // The exception comes while the request is being put together, before the factory sees it.
    EXPECT_TRUE(transfers_->made.empty());
}

// ---- requisites and what the peer may have ------------------------------------------

TEST_F(ControllerTransfersTest, WrongLoginRequisitesAreRefusedWithTheirMessage) {
    struct Case {
        const char* label;
        bool other_hash;
        bool empty_hash;
        int signature;  // 0 none, 1 the entry's, 2 another, 3 short
        bool allowed;
    };
    // The hash is required and must match, and an empty one does not count as "any version". The
    // signature may be left out, but one that is given must match in full.
    const Case cases[] = {
        {"hash and signature", false, false, 1, true}, {"hash alone", false, false, 0, true},
        {"another hash", true, false, 1, false},       {"no hash", false, true, 0, false},
        {"another signature", false, false, 2, false}, {"short signature", false, false, 3, false},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SyncFileEntry* entry = AddDownloaded(std::string("r").append(std::to_string(row++)));
        TransferLoginRequisites requisites = RequisitesOf(*entry);
        // Inverting every bit of a byte is certain to change it, whatever the hash happens to be.
        if (c.other_hash) requisites.info_hash[0] ^= 0xFF;
        if (c.empty_hash) requisites.info_hash.clear();
        if (c.signature == 0) requisites.signature.clear();
        // The last byte of the signature is changed, so a comparison that stops early would
        // wrongly accept it.
        if (c.signature == 2) requisites.signature[63] ^= 0xFF;
        // What is left is the correct first half. It shows that a matching beginning is not enough
        // and that the length is compared too.
        if (c.signature == 3) requisites.signature.resize(32);

        std::shared_ptr<FileTransfer> got = controller_->GetTransferGate().Load(
            entry, requisites, kFileTransferPieces, kFirstNewPeer);

        EXPECT_EQ(got != nullptr, c.allowed);
        EXPECT_EQ(CountLines(NewLogLines(), Line("won't load torrent for file ")
                                                .append(Quoted(*entry))
                                                .append(", wrong login requisites")),
                  c.allowed ? 0 : 1);
    }
}

// The same file, with one piece of four, goes through three requests: refused while partial
// seeding is off, refused as a direct transfer although it is on, then accepted by pieces. The
// accepted one comes last, because a loaded transfer would send later requests through the reuse
// checks.
TEST_F(ControllerTransfersTest, IncompleteFilesAreSeededOnlyWhenAllowedAndNeverDirect) {
    SyncFileEntry* entry = AddFile("partial", 1);
    SetSetting(TS_seed_partially_completed_files, false);
    EXPECT_EQ(controller_->GetTransferGate().Load(entry, RequisitesOf(*entry), kFileTransferPieces,
                                                  kFirstNewPeer),
              nullptr);
    EXPECT_EQ(CountLines(NewLogLines(), Line("won't load torrent for file ")
                                            .append(Quoted(*entry))
                                            .append(", can't seend incomplete files")),
              1);
    SetSetting(TS_seed_partially_completed_files, true);
    EXPECT_EQ(controller_->GetTransferGate().Load(entry, RequisitesOf(*entry), kFileTransferDirect,
                                                  kFirstNewPeer),
              nullptr);
    EXPECT_EQ(CountLines(NewLogLines(), Line("won't load direct torrent for file ")
                                            .append(Quoted(*entry))
                                            .append(", does not exist locally")),
              1);
    // Both refusals end before the factory, which also shows that the transfer below is a new one.
    EXPECT_TRUE(transfers_->made.empty());
    EXPECT_NE(controller_->GetTransferGate().Load(entry, RequisitesOf(*entry), kFileTransferPieces,
                                                  kFirstNewPeer),
              nullptr);
}

// ---- a transfer already loaded --------------------------------------------------------

TEST_F(ControllerTransfersTest, ALoadedTransferIsReusedOnlyWhenEveryCheckHolds) {
    // Each row fails its own check and every later one.
    struct Case {
        const char* label;
        bool foreign;
        int32_t loaded_kind;
        int32_t requested_kind;
        // What a state means depends on the kind. A direct transfer is joined in state 9 but not
        // in 8, while a transfer by pieces in state 8 is refused as being in post-download work.
        int32_t state;
        bool deleted;
        int32_t error;
        bool bad_login;
        std::string message;  // empty: reused
    };
    // The common start of all refusals to join. Counting it alone shows that exactly one check
    // spoke, since the rows fail several at once.
    const std::string torrent = "won't connect peer to ";
    const Case cases[] = {
        {"another share", true, 0, 0, 0, true, 5, true,
         "torrent fake-transfer, this path is used by another share"},
        {"direct not seeding", false, 0, 0, 8, true, 5, true,
         "non-seeding direct torrent fake-transfer"},
        {"kind", false, 1, 2, 8, true, 5, true, "torrent fake-transfer, type mismatch"},
        {"deleted", false, 1, 1, 8, true, 5, true, "torrent fake-transfer in deleted state"},
        {"post download", false, 1, 1, 8, false, 5, true, "torrent @ in post download work state"},
        {"error", false, 1, 1, 0, false, 5, true, "torrent @ with error 5"},
        {"login", false, 1, 1, 0, false, 0, true, "torrent @, invalid login requisites"},
        {"seeding direct", false, 0, 0, 9, false, 0, false, ""},
        {"pieces", false, 1, 1, 0, false, 0, false, ""},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SyncFileEntry* entry = AddDownloaded(std::string("u").append(std::to_string(row++)));
        std::shared_ptr<FakeTransfer> loaded = transfers_->Load(entry, c.loaded_kind);
        SyncFileEntry other;
        // Any other object will do, because BelongsTo compares addresses only.
        if (c.foreign) loaded->owner = &other;
        loaded->state = c.state;
        loaded->deleted = c.deleted;
        loaded->error = c.error;
        // Load leaves the signature empty, so the full login is set here; otherwise the rows meant
        // to be reused would fail the login check.
        loaded->login = RequisitesOf(*entry);
        // The peer still presents a signature, so clearing the transfer's own makes the two differ
        // while the hash stays equal.
        if (c.bad_login) loaded->login.signature.clear();
        transfers_->made.clear();

        std::shared_ptr<FileTransfer> got = controller_->GetTransferGate().Load(
            entry, RequisitesOf(*entry), c.requested_kind, kFirstNewPeer);

        // A refused peer does not get a replacement either: while a transfer is loaded for the
        // path, no second one is made.
        EXPECT_TRUE(transfers_->made.empty());
        const std::vector<std::string> lines = NewLogLines();
        if (c.message.empty()) {
            EXPECT_EQ(got, loaded);
            EXPECT_EQ(CountLines(lines, torrent), 0);
            continue;
        }
        EXPECT_EQ(got, nullptr);
        std::string message = c.message;
        // Some messages name the transfer and others the file. The `@` marks where the quoted path
        // goes, which is not known until the row has its entry.
        if (const size_t at = message.find('@'); at != std::string::npos)
            message.replace(at, 1, Quoted(*entry));
        EXPECT_EQ(CountLines(lines, torrent), 1);
        EXPECT_EQ(CountLines(lines, Line(torrent).append(message)), 1) << message;
    }
}

// Adds a real database file in the temporary folder to the fixture, for the tests that follow
// metadata from its pending copy to the stored one. The base must be set up first, since the
// folder, the key and the controller come from it.
class ControllerTransfersDbTest : public ControllerTransfersTest {
protected:
    void SetUp() override {
        ControllerTransfersTest::SetUp();
        db_ = std::make_shared<SyncDb>(dir_ + "/folder.db", key_);
        db_->Open(false, *settings_);
        ASSERT_FALSE(db_->HasError());
        SetDb(db_);
    }
    void TearDown() override {
        // The controller gives up its reference first and the fixture's goes next, so neither
        // holds the database when the base is torn down.
        SetDb(nullptr);
        db_.reset();
        ControllerTransfersTest::TearDown();
    }
    void Flush() {
        {
            // The inner braces end the transaction before FinishMetadataSave is told how it went.
            // Metadata put earlier moves from the pending copies to the stored table here.
            SQLiteTransaction transaction(db_->GetMainConnection());
            ASSERT_TRUE(db_->SaveMetadata());
        }
        db_->FinishMetadataSave(!db_->GetMainConnection()->HasError());
    }

    std::shared_ptr<SyncDb> db_;
};

// ---- the metadata check ---------------------------------------------------------------

TEST_F(ControllerTransfersDbTest, BrokenMetadataOfAMissingFileIsDeletedOnTheDiskThread) {
    // The names start with different letters on purpose. Metadata is keyed by file hash, so with
    // the same first letter the two files would share one record and deleting the broken one would
    // take the sound one with it.
    SyncFileEntry* broken = AddFile("broken", 1);
    SyncFileEntry* sound = AddFile("xsound", 1);
    ASSERT_TRUE(controller_->GetTransferGate().PutMetadata(*broken, Bytes("old broken metadata")));
    ASSERT_TRUE(controller_->GetTransferGate().PutMetadata(*sound, Bytes("good metadata")));
    Flush();
    // Put again after the flush: the pending copy must go too.
    ASSERT_TRUE(
        controller_->GetTransferGate().PutMetadata(*broken, Bytes("pending broken metadata")));

    EXPECT_TRUE(controller_->GetTransferGate().OnEntryMetadataLoaded(broken, true, false));
    // Nothing is deleted on the controller thread.
    EXPECT_EQ(db_->LoadMetadata(broken->GetFileHash().ToByteVector()),
              Bytes("old broken metadata"));
    // So far only a job has been queued. The stored record still reads as the old text, although a
    // newer copy is pending, because LoadMetadata reads what was flushed.
    ASSERT_EQ(jobs_caught_->jobs.size(), 1u);
    // The test thread runs the job in place of the disk thread.
    EXPECT_TRUE(jobs_caught_->jobs[0]->Perform(*controller_));

    // Both copies must go. A pending one left behind would be written by the next save and bring
    // the broken metadata back.
    EXPECT_FALSE(db_->FindPendingMetadata(broken->GetFileHash().ToByteVector()));
    EXPECT_TRUE(db_->LoadMetadata(broken->GetFileHash().ToByteVector()).empty());
    EXPECT_EQ(db_->LoadMetadata(sound->GetFileHash().ToByteVector()), Bytes("good metadata"));
}

TEST_F(ControllerTransfersDbTest, MetadataIsStoredByFileHashAndPartialMetadataByPath) {
    SyncFileEntry* entry = AddFile("meta", 1);
    ASSERT_TRUE(controller_->GetTransferGate().PutMetadata(*entry, Bytes("whole")));
    // Metadata put for an entry is found under the entry's file hash, here twenty times 'm', and
    // the overload below takes such a hash directly. Files with equal content hash thus share
    // their metadata.
    EXPECT_EQ(db_->FindPendingMetadata(entry->GetFileHash().ToByteVector()), Bytes("whole"));
    ASSERT_TRUE(
        controller_->GetTransferGate().PutMetadata(Bytes(std::string(20, 'z')), Bytes("by hash")));
    EXPECT_EQ(db_->FindPendingMetadata(Bytes(std::string(20, 'z'))), Bytes("by hash"));

    ASSERT_TRUE(controller_->GetTransferGate().PutPartialMetadata(*entry, Bytes("part")));
    const ByteVector signature(entry->GetSig(), SyncFileEntry::kSigSize);
    // Partial metadata needs both the path hash and the signature to be found, so it is tied to
    // one version of one file.
    SyncDb::PendingPartial found = db_->FindPendingPartialMetadata(entry->GetPathHash(), signature);
    EXPECT_TRUE(found.pending);
    EXPECT_EQ(found.payload, Bytes("part"));
    // Another version of the entry (another signature) does not read it.
    EXPECT_FALSE(
        db_->FindPendingPartialMetadata(entry->GetPathHash(), Bytes(std::string(64, 'o'))).payload);

    // The third argument leaves the file without a hash, which is the key that whole metadata is
    // stored under.
    SyncFileEntry* unhashed = AddFile("unhashed", 1, false);
    {
        // Neither call has a key to store under: one entry has no file hash, and the other hash is
        // empty. Both must return false, and the guard expects the soft assertion that goes with
        // it.
        ExpectSoftAssert expect("folder_transfer_gate.cc");
        EXPECT_FALSE(controller_->GetTransferGate().PutMetadata(*unhashed, Bytes("nowhere")));
        EXPECT_FALSE(controller_->GetTransferGate().PutMetadata(ByteVector(), Bytes("nowhere")));
    }
}

// ---- finished downloads ------------------------------------------------------------------

TEST_F(ControllerTransfersTest, AFailedPostDownloadTellsTheListenerOnly) {
    SyncFileEntry* entry = AddFile("failed", 1);
    // Taken before the call, because adding the file may itself have counted as a change.
    const uint32_t changes = controller_->Databases().GetChangeCount();
    controller_->Reports().OnPostDownloadFinished(entry, false);
    EXPECT_EQ(listener_.failed, std::vector<SyncFileEntry*>{entry});
    EXPECT_TRUE(listener_.complete.empty());
    // A failed download leaves the entry at its one piece, with no rescan and no change counted
    // for the databases, so the file can still be requested as a download.
    EXPECT_EQ(entry->GetHaveCount(), 1u);
    EXPECT_TRUE(scanned_->paths.empty());
    EXPECT_EQ(controller_->Databases().GetChangeCount(), changes);
    EXPECT_EQ(CountLines(NewLogLines(), Line("Finished post-download-work for entry ")
                                            .append(Quoted(*entry))
                                            .append(", result: 0")),
              1);
}

TEST_F(ControllerTransfersTest, AFinishedDownloadCompletesTheEntryAndRescansIt) {
    SyncFileEntry* entry = AddFile("done", 1);
    // A record is put in place first so that the check for type 0 below proves it was cleared, not
    // merely never set.
    entry->SetPVInfo(SyncFileEntry::PVInfo(kEntryFile, kSize, 1234));
    const uint32_t changes = controller_->Databases().GetChangeCount();

    controller_->Reports().OnPostDownloadFinished(entry, true);

    EXPECT_TRUE(listener_.failed.empty());
    EXPECT_EQ(listener_.complete, std::vector<SyncFileEntry*>{entry});
    // Complete already when the listener hears of it.
    EXPECT_EQ(listener_.complete_have, std::vector<uint32_t>{kPieces});
    EXPECT_TRUE(entry->IsDownloaded(true));
    EXPECT_EQ(entry->GetPVInfo().type, 0);
    EXPECT_EQ(scanned_->paths, std::vector<std::string>{entry->GetFullPath()});
    // Exactly one more: finishing the download counts as a single change although several fields
    // of the entry move.
    EXPECT_EQ(controller_->Databases().GetChangeCount(), changes + 1);
    ASSERT_EQ(listener_.piece_changes.size(), 1u);
    // The listener is given the old count, 1; the new one, 4, is already in the entry.
    EXPECT_EQ(listener_.piece_changes[0], std::make_pair(entry, 1u));
    EXPECT_EQ(CountLines(NewLogLines(),
                         std::string("entry ").append(Quoted(*entry)).append(", result: 1")),
              1);
}

TEST_F(ControllerTransfersTest, PieceCountChangesAreToldOnlyWhenTheCountMoved) {
    // All pieces counted already: nothing moved.
    SyncFileEntry* full = AddFile("full", kPieces);
    controller_->Reports().OnPostDownloadFinished(full, true);
    // The count stays at 4, so there is no change to tell, but the completion is still reported.
    EXPECT_TRUE(listener_.piece_changes.empty());
    EXPECT_EQ(listener_.complete, std::vector<SyncFileEntry*>{full});
}

TEST_F(ControllerTransfersTest, AFinishedDownloadKeepsADiskNameThatDiffers) {
    SyncFileEntry* renamed = AddFile("named", 1);
    // Differs from the tree's name "named" only in the case of one letter. That is enough for the
    // disk name to be kept, while an equal name, as for the other file, is dropped as saying
    // nothing new.
    renamed->SetNameOnDisk("Named");
    SyncFileEntry* same = AddFile("same", 1);
    same->SetNameOnDisk("same");
    controller_->Reports().OnPostDownloadFinished(renamed, true);
    controller_->Reports().OnPostDownloadFinished(same, true);
    EXPECT_EQ(renamed->GetStoredNameOnDisk(), "Named");
    EXPECT_FALSE(same->HasNameOnDisk());
}

// A finished transfer reduced to what the choice of the job depends on: whether its data lies in
// memory or in a temporary file. It also counts how often it is held.
class MemoryTransfer : public FinishedTransfer {
public:
    explicit MemoryTransfer(bool in_memory) : in_memory_(in_memory) {}
    // The path and the memory data exclude each other: a transfer in memory has an empty path, and
    // one on disk has null data.
    std::string GetTempPath() const override { return in_memory_ ? "" : "/nowhere/temp"; }
    const ByteVector* GetMemoryData() const override { return in_memory_ ? &data_ : nullptr; }
    void HoldForPostDownload() override { ++holds; }
    void ReleaseFromPostDownload() override {}
    bool HasFileError() const override { return false; }
    void SetFileError(int32_t, int32_t) override {}
    void SetLastErrorCode(int32_t) override {}
    const SyncFileEntry* GetEntry() const override { return nullptr; }
    bool HasOpenHandle() const override { return false; }
    std::shared_ptr<SyncHandle> OpenStoredFile(int32_t*) override { return nullptr; }
    void CloseStoredHandle() override {}
    int holds = 0;

private:
    bool in_memory_;
    ByteVector data_ = Bytes("data");
};

TEST_F(ControllerTransfersTest, AFinishedTransferQueuesThePostDownloadJobOfItsKind) {
    SyncFileEntry* file = AddFile("file", kPieces);
    SyncFileEntry* stream = AddFile("stream", kPieces, true, kEntryStream);
    // Two things choose the job. The entry's type separates streams from files, and for a file,
    // data held in memory leads to the direct job and a temporary file to the suffix job.
    struct Case {
        const char* label;
        SyncFileEntry* entry;
        bool in_memory;
        std::string job;
    };
    const Case cases[] = {
        {"file", file, false, "FixSuffixOnFileJob"},
        {"direct", file, true, "DirectPostDownloadJob"},
        {"stream", stream, false, "FixSuffixOnStreamJob"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Jobs pile up in the watch and are not run, so both lists are emptied before each row.
        jobs_caught_->jobs.clear();
        jobs_caught_->activities.clear();
        auto transfer = std::make_shared<MemoryTransfer>(c.in_memory);
        controller_->GetTransferGate().OnTorrentFinished(c.entry, transfer);
        ASSERT_EQ(jobs_caught_->jobs.size(), 1u);
        EXPECT_EQ(jobs_caught_->jobs[0]->GetName(), c.job);
        EXPECT_EQ(jobs_caught_->activities, std::vector<int32_t>{12});
        // The transfer must be held by the time the job is queued, and only once, since the job
        // still needs its data after the network side has finished with it.
        EXPECT_EQ(transfer->holds, 1);
        EXPECT_EQ(CountLines(NewLogLines(), Line("torrent finished ").append(Quoted(*c.entry))), 1);
    }
}

// ---- services --------------------------------------------------------------------------

TEST_F(ControllerTransfersTest, LoadingByPathOrInfoHashFindsTheEntryFirst) {
    SyncFileEntry* entry = AddDownloaded("dir-less");
    const TransferLoginRequisites requisites = RequisitesOf(*entry);
    // The fourth argument chooses the tree: 0 the folder's own files, 1 the local files. An empty
    // path is refused like an unknown one.
    EXPECT_EQ(controller_->GetTransferGate().LoadForPath("", requisites, 1, 0, kFirstNewPeer),
              nullptr);
    EXPECT_EQ(
        controller_->GetTransferGate().LoadForPath("elsewhere", requisites, 1, 0, kFirstNewPeer),
        nullptr);
    // The last part names a real file, but a path that climbs out of the folder must not be
    // resolved to it.
    EXPECT_EQ(
        controller_->GetTransferGate().LoadForPath("../dir-less", requisites, 1, 0, kFirstNewPeer),
        nullptr);
    // The local files tree holds no such file.
    EXPECT_EQ(
        controller_->GetTransferGate().LoadForPath("dir-less", requisites, 1, 1, kFirstNewPeer),
        nullptr);
    {
        // There is no tree with the number 2. That is a caller's mistake and not a peer's, so it
        // trips a soft assertion besides returning null.
        ExpectSoftAssert expect("sync_files_controller_transfers.cc");
        EXPECT_EQ(
            controller_->GetTransferGate().LoadForPath("dir-less", requisites, 1, 2, kFirstNewPeer),
            nullptr);
    }
    EXPECT_TRUE(transfers_->made.empty());
    ASSERT_NE(
        controller_->GetTransferGate().LoadForPath("dir-less", requisites, 1, 0, kFirstNewPeer),
        nullptr);
    ASSERT_EQ(transfers_->made.size(), 1u);
    EXPECT_EQ(transfers_->made[0].entry, entry);
    EXPECT_EQ(transfers_->made[0].peer_version, kFirstNewPeer);

    // The transfer by pieces just loaded has to go, or the archive request below would be refused
    // for a type mismatch instead of making a new transfer.
    transfers_->by_path.clear();
    transfers_->made.clear();
    ASSERT_NE(controller_->GetTransferGate().LoadByInfoHash(requisites, kFileTransferArchive),
              nullptr);
    ASSERT_EQ(transfers_->made.size(), 1u);
    EXPECT_EQ(transfers_->made[0].entry, entry);
    // A lookup by info hash has no peer version to pass on, so the request carries 0.
    EXPECT_EQ(transfers_->made[0].peer_version, 0u);
    EXPECT_EQ(transfers_->made[0].type, FileTransferClass::kArchive);
    TransferLoginRequisites unknown = requisites;
    // One changed byte leaves a hash that no entry has, so the lookup finds no file to load.
    unknown.info_hash[0] ^= 0xFF;
    EXPECT_EQ(controller_->GetTransferGate().LoadByInfoHash(unknown, kFileTransferArchive),
              nullptr);
}

// In a login by path the hash field may hold the file hash instead of the info hash. The signature
// follows the same rule as before: it may be absent, but one that is given must be the entry's.
TEST_F(ControllerTransfersTest, ALoginByPathMayNameTheVersionByItsFileHash) {
    SyncFileEntry* entry = AddDownloaded("named");
    const ByteVector hash = entry->GetFileHash().ToByteVector();
    const ByteVector sig(entry->GetSig(), SyncFileEntry::kSigSize);
    ByteVector other_sig = sig;
    other_sig[0] ^= 0xFF;
    ByteVector other_hash = hash;
    other_hash[0] ^= 0xFF;
    struct Case {
        const char* label;
        TransferLoginRequisites requisites;
        bool loads;
    };
    const Case cases[] = {
        {"file hash and signature", {hash, sig}, true},
        {"file hash alone", {hash, ByteVector()}, true},
        {"file hash, another signature", {hash, other_sig}, false},
        {"another file hash", {other_hash, sig}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Without this, a row would meet the transfer of the row before and test the joining
        // checks instead of the lookup.
        transfers_->by_path.clear();
        transfers_->made.clear();
        std::shared_ptr<FileTransfer> loaded = controller_->GetTransferGate().LoadForPath(
            "named", c.requisites, kFileTransferDirect, 0, kFirstNewPeer);
        EXPECT_EQ(loaded != nullptr, c.loads);
        EXPECT_EQ(transfers_->made.size(), c.loads ? 1u : 0u);
    }
}

// The default store sets no condition on parts, so it is the control for the store with a minimum
// part size below.
TEST_F(ControllerTransfersTest, AFileOfAFolderOnDiskMayTransferInParts) {
    SyncFileEntry* file = AddDownloaded("parts");
    EXPECT_TRUE(controller_->GetTransferGate().CanTransferInParts(*file));
}

// The same folder in a store that uploads in parts of at least 1000 bytes.
class PartsStoreTransfersTest : public ControllerTransfersTest {
protected:
    std::shared_ptr<FSBridgeImplBase> MakeStore() override {
        return std::make_shared<PartsBridge>(root_);
    }
};

TEST_F(PartsStoreTransfersTest, PartsAreForEverythingButSmallOrSinglePieceFilesOfPartStores) {
    SyncFileEntry* file = AddDownloaded("parts");
    SyncFileEntry* stream = AddFile("part-stream", kPieces, true, kEntryStream);
    // The entry is a stream with four pieces, large enough that neither limit applies.
    EXPECT_TRUE(controller_->GetTransferGate().CanTransferInParts(*stream));
    EXPECT_TRUE(controller_->GetTransferGate().CanTransferInParts(*file));
    // One piece is enough to refuse, even though the size is still 100000 bytes, far above the
    // minimum.
    file->SetTotalPieces(1);
    EXPECT_FALSE(controller_->GetTransferGate().CanTransferInParts(*file));
    // Two pieces lift the first limit again, so from here only the size decides: 999 is refused
    // and 1000 accepted, which makes the minimum inclusive.
    file->SetTotalPieces(2);
    file->SetSize(999);
    EXPECT_FALSE(controller_->GetTransferGate().CanTransferInParts(*file));
    file->SetSize(1000);
    EXPECT_TRUE(controller_->GetTransferGate().CanTransferInParts(*file));
}

TEST_F(ControllerTransfersTest, StatisticsCountPendingAndLocalFiles) {
    AddDownloaded("a");
    AddDownloaded("b");
    AddFile("c", 1);
    SyncFileEntry* gone = AddFile("d", 0);
    // Deleted and without pieces, "d" must not be taken for a pending download. The stream "e" is
    // complete but is not counted among the local files either.
    gone->SetState(SyncFileEntry::kStateDeleted);
    AddFile("e", kPieces, true, kEntryStream);
    // Starting at 9 shows that the results are overwritten and not added to what the caller had
    // there, including the two zeros at the end.
    uint64_t count = 9, bytes = 9;
    controller_->GetTransferGate().GetPendingDownloadStats(&count, &bytes);
    EXPECT_EQ(count, 1u);
    // A pending file counts with its whole size, 100000, not with the 67232 bytes it still lacks.
    EXPECT_EQ(bytes, static_cast<uint64_t>(kSize));
    controller_->GetTransferGate().GetLocalFilesStats(&count, &bytes);
    EXPECT_EQ(count, 2u);
    // Only "a" and "b" count, which gives 200000 bytes.
    EXPECT_EQ(bytes, 2u * kSize);
    controller_->GetTransferGate().GetArchiveStats(&count, &bytes);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(bytes, 0u);
}

TEST_F(ControllerTransfersTest, CopyingAnEntryTakesThisDevicesViewOfIt) {
    SyncFileEntry* source = AddDownloaded("source");
    source->SetFSErrorType(2);
    source->SetSerial(77);
    source->SetNameOnDisk("Source");
    source->SetFileId(SyncFileInfo::FileID{5, 6});
    source->SetFlag(SyncFileEntry::kInvalidated, true);
    source->SetPlaceholderExtension(".part");
    // The target has another path, no hash and no pieces, so any value it shares with the source
    // afterwards must have been copied.
    SyncFileEntry target(*key_, PathVector("target", '/'), root_, ByteVector(), 0, 0, kEntryFile);
    // Set on the target but not on the source, so the copy has to clear it too and not just add
    // the source's flags.
    target.SetFlag(SyncFileEntry::kWaitingFullIndexFromRemote, true);

    controller_->GetTransferGate().CopyEntryWithPVInfo(*source, target);

    EXPECT_EQ(target.GetFSErrorType(), 2u);
    EXPECT_EQ(target.GetSerial(), 77);
    EXPECT_EQ(target.GetStoredNameOnDisk(), "Source");
    EXPECT_EQ(target.GetFileId(), (SyncFileInfo::FileID{5, 6}));
    EXPECT_TRUE(target.HasFlag(SyncFileEntry::kInvalidated));
    EXPECT_EQ(target.GetPlaceholderExtension(), ".part");
    EXPECT_FALSE(target.HasFlag(SyncFileEntry::kWaitingFullIndexFromRemote));

    // A file that is neither here nor described leaves no record behind.
    SyncFileEntry* missing = AddFile("missing", 0);
    // An old record is placed in the target so that the next check can tell a cleared record from
    // one that was never there.
    target.SetPVInfo(SyncFileEntry::PVInfo(kEntryFile, kSize, 99));
    controller_->GetTransferGate().CopyEntryWithPVInfo(*missing, target);
    EXPECT_EQ(target.GetPVInfo().type, 0);
    // A created file keeps its stored record.
    missing->SetPVInfo(SyncFileEntry::PVInfo(kEntryFile, kSize, 4321));
    controller_->GetTransferGate().CopyEntryWithPVInfo(*missing, target);
    // The time comes from the source's record, 4321, and not from the 99 the target had been given
    // earlier.
    EXPECT_EQ(target.GetPVInfo().mtime, 4321);
}

TEST_F(ControllerTransfersTest, CleanDownloadedFilesIsAlwaysQueued) {
    // Nothing was prepared for the clean-up, and the call still reports that it was queued.
    EXPECT_TRUE(controller_->GetUpkeep().QueueCleanDownloadedFiles());
    ASSERT_EQ(jobs_caught_->jobs.size(), 1u);
    EXPECT_EQ(jobs_caught_->jobs[0]->GetName(), "CleanDownloadedFilesJob");
    controller_->GetUpkeep().QueueCleanTempFiles();
    // The second job is added behind the first, so the two clean-ups are separate jobs and neither
    // replaces the other.
    ASSERT_EQ(jobs_caught_->jobs.size(), 2u);
    EXPECT_EQ(jobs_caught_->jobs[1]->GetName(), "CleanTempFilesJob");
}

}  // namespace
