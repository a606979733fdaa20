// The transfer gate on its own, with a fake folder and registry: what keeps a
// file's transfer from being loaded (each refusal alone), the drive's space
// told to the listener, an old peer asking for a file without metadata, a
// new transfer made for the folder, set up and registered, and what a
// transfer's check of its stored metadata leads to.
#include "sync/fs/folder_transfer_gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/files_controller_listener.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_settings.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/log_lines.h"
#include "tests/support/temp_folder.h"

namespace {

// The code here creates nothing under this path. It is the root text given to the entries, which
// are described in memory alone.
constexpr char kRoot[] = "/data/folder";

struct FolderTransferGateLogKey : StringSerializable {
    std::string ToTString() const override { return "gate"; }
};

// Keeps the byte figure of each report, so a test can check both how often missing space was told
// and how much was asked for.
struct SpaceListener : NullFilesControllerListener {
    std::vector<uint64_t> no_space;
    void OnNoDiskSpace(SyncFileEntry*, uint64_t bytes) override { no_space.push_back(bytes); }
};

struct MadeTransfer : FileTransfer {
    const SyncFileEntry* owner = nullptr;
    std::vector<std::string> steps;
    std::string ToTString() const override { return "transfer"; }
    // Ownership is decided by address: another entry with the same path and contents does not
    // count as the owner.
    bool BelongsTo(const SyncFileEntry& entry) const override { return &entry == owner; }
    int32_t GetKind() const override { return kFileTransferPieces; }
    int32_t GetState() const override { return 0; }
    bool IsDeleted() const override { return false; }
    int32_t GetErrorKind() const override { return 0; }
    TransferLoginRequisites GetLoginRequisites() const override { return {}; }
    void SetShareId(const ByteVector&) override { steps.push_back("share id"); }
    void SetUp() override { steps.push_back("set up"); }
    bool TakeOverEntry(const PeerID&, const SyncFileEntry&) override { return false; }
};

// The registry finds no existing transfer under a path or an entry, so a gate that gets past its
// checks has to ask Make for a new one. Made requests and registered transfers are kept apart, as
// one does not imply the other.
struct Registry : FileTransfers {
    bool space = true;
    int32_t uploads = 0;
    std::vector<FileTransferRequest> made;
    std::vector<std::shared_ptr<FileTransfer>> added;
    std::shared_ptr<FileTransfer> FindByPath(const std::string&) const override { return nullptr; }
    std::shared_ptr<FileTransfer> FindByEntry(const SyncFileEntry&) const override {
        return nullptr;
    }
    void Remove(const SyncFileEntry&, const std::string&) override {}
    // A fixed debt of 7 bytes for whatever drive is asked about. Added to the 100 bytes of the
    // fixture's file it gives the 107 the listener is told.
    uint64_t GetUnwrittenBytes(uint64_t) const override { return 7; }
    bool HasDiskSpace(uint64_t, uint64_t) const override { return space; }
    int32_t GetActiveUploadCount() const override { return uploads; }
    void Add(std::shared_ptr<FileTransfer> transfer) override { added.push_back(transfer); }
    std::shared_ptr<FileTransfer> Make(const FileTransferRequest& request) override {
        // The request is copied, so a test can look at its fields after the gate's own request is
        // gone.
        made.push_back(request);
        auto transfer = std::make_shared<MadeTransfer>();
        transfer->owner = request.entry;
        return transfer;
    }
};

struct FolderTransferGateFakeFolder : FolderTransferGate::Host {
    FolderTransferGateLogKey key_text;
    bool closed = false;
    bool lazy = false;
    std::shared_ptr<TransferSettings> settings = [] {
        auto made = std::make_shared<TransferSettings>();
        TransferSettings::InitDefinitions(made);
        return made;
    }();
    std::shared_ptr<FolderKey> key;
    SpaceListener listener;
    std::map<std::string, SyncFileEntry*> entries;
    std::vector<SyncFileEntry*> forced;
    int completed = 0;

    const StringSerializable& GetLogKey() const override { return key_text; }
    bool IsClosed() const override { return closed; }
    uint64_t GetDriveId() const override { return 5; }
    const TransferSettings& GetSettings() const override { return *settings; }
    bool IsLazyIndexingEnabled() const override { return lazy; }
    void ForceIndex(SyncFileEntry& entry) override { forced.push_back(&entry); }
    SyncFileEntry* FindEntryByInfoHash(const ByteVector&) const override { return nullptr; }
    // Tree 0 holds the entries listed by the test; for another number the answer is null. That is
    // how asking for a known path in tree 1 fails.
    SyncFileEntry* FindInTree(int32_t which, const std::string& path) const override {
        const auto found = entries.find(path);
        return which == 0 && found != entries.end() ? found->second : nullptr;
    }
    const FolderKey* GetKey() const override { return key.get(); }
    FilesControllerListener& GetListener() override { return listener; }
    void CompleteRequest(FileTransferRequest&) override { ++completed; }
    std::shared_ptr<SyncDb> GetDb() const override { return db; }
    void Reindex(SyncFileEntry& entry) override { reindexed.push_back(&entry); }
    // The work is stored and not run, so a test sees what would be done on the drive, and with
    // which priority, without the database being changed.
    void QueueDiskWork(std::function<void()> work, int32_t priority) override {
        disk_work.emplace_back(priority, std::move(work));
    }
    const FSBridgeImplBase* GetBridge() const override { return nullptr; }
    const SyncFileEntryTree* GetTree() const override { return nullptr; }
    std::shared_ptr<SyncTrashFolder> GetTrash() const override { return nullptr; }
    void SetupPostDownloadJob(SyncFileEntry& entry, std::shared_ptr<FinishedTransfer>) override {
        finished.push_back(&entry);
    }

    // Null unless a test sets it. The metadata check opens a real database, and the last test
    // relies on there being none.
    std::shared_ptr<SyncDb> db;
    std::vector<SyncFileEntry*> reindexed;
    // The work queued for the folder's drive, with its priority.
    std::vector<std::pair<int32_t, std::function<void()>>> disk_work;
    std::vector<SyncFileEntry*> finished;
};

class FolderTransferGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto host = std::make_unique<FolderTransferGateFakeFolder>();
        folder_ = host.get();
        folder_->key = entrytest::KeyOf(SyncSecret::GenerateA());
        gate_ = std::make_unique<FolderTransferGate>(std::move(host), general_);
        registry_ = std::make_shared<Registry>();
        gate_->SetTransfers(registry_);
        file_ = std::make_unique<SyncFileEntry>(*folder_->key, PathVector("f.bin", '/'), kRoot,
                                                kEntryFile);
        // Created, not empty and without flags: the state in which CanLoad accepts the file. Tests
        // that look for a refusal start from here and spoil one thing.
        file_->SetState(SyncFileEntry::kStateCreated);
        file_->SetSize(100);
        folder_->entries["f.bin"] = file_.get();
    }

    std::shared_ptr<GeneralSettings> general_ = std::make_shared<GeneralSettings>();
    FolderTransferGateFakeFolder* folder_ = nullptr;
    std::unique_ptr<FolderTransferGate> gate_;
    std::shared_ptr<Registry> registry_;
    std::unique_ptr<SyncFileEntry> file_;
};

TEST_F(FolderTransferGateTest, EachReasonAloneKeepsTheTransferFromBeingLoaded) {
    // The unspoiled file has to be loadable first. Otherwise the refusals below could all come
    // from one unnoticed reason.
    ASSERT_TRUE(gate_->CanLoad(file_.get(), nullptr));
    // Each function sets its reason when given true and takes it back when given false. A reason
    // that was not fully undone would also block the rows after it, so a new row has to restore
    // exactly what it changed.
    const std::vector<std::pair<const char*, std::function<void(bool)>>> reasons = {
        {"closed folder", [&](bool on) { folder_->closed = on; }},
        {"not created",
         [&](bool on) {
             file_->SetState(on ? 0 : static_cast<int>(SyncFileEntry::kStateCreated));
         }},
        {"empty file", [&](bool on) { file_->SetSize(on ? 0 : 100); }},
        {"ignored", [&](bool on) { file_->SetFlag(SyncFileEntry::kIgnored, on); }},
        {"pending disk operation",
         [&](bool on) { file_->SetFlag(SyncFileEntry::kPendingDiskOperation, on); }},
        {"about to be indexed", [&](bool on) { file_->SetFlag(SyncFileEntry::kForceUpdate, on); }},
        {"no disk space", [&](bool on) { registry_->space = !on; }},
        {"read-only file system",
         [&](bool on) { folder_->settings->Set<bool>(TS_fs_read_only, on); }},
    };
    for (const auto& [name, set] : reasons) {
        set(true);
        EXPECT_FALSE(gate_->CanLoad(file_.get(), nullptr)) << name;
        set(false);
        // Checks that the refusal ended with its reason, which also shows that the next row starts
        // from a loadable file.
        EXPECT_TRUE(gate_->CanLoad(file_.get(), nullptr)) << name;
    }
    // The missing space is told: what the drive still owes and the file's.
    ASSERT_EQ(folder_->listener.no_space.size(), 1u);
    // 7 unwritten bytes plus the file's 100. The row for the empty file has put the size back by
    // then, and no other row may report missing space.
    EXPECT_EQ(folder_->listener.no_space[0], 107u);
    EXPECT_FALSE(gate_->CanLoad(nullptr, nullptr));
}

// A file held whole is served while its core's uploads are below the
// core's limit, whatever another core's limit is.
TEST_F(FolderTransferGateTest, TheUploadLimitIsTheOneOfTheFoldersCore) {
    general_->max_active_uploads.store(2000);
    auto general = std::make_shared<GeneralSettings>();
    general->max_active_uploads.store(3);
    auto host = std::make_unique<FolderTransferGateFakeFolder>();
    host->key = folder_->key;
    // The second gate shares the registry and the key with the fixture's gate, so the two differ
    // in their general settings: a limit of 3 here, 2000 there.
    FolderTransferGate gate(std::move(host), general);
    gate.SetTransfers(registry_);
    SyncFileEntry held(*folder_->key, PathVector("h.bin", '/'), kRoot, ByteVector(20, 1), 1, 100,
                       kEntryFile);
    held.SetState(SyncFileEntry::kStateCreated);
    // One piece held out of one makes the file whole, so the gate would be loading it to serve it.
    // That is the case the upload limit is about.
    held.SetHaveCount(1, -1);
    ASSERT_TRUE(held.IsDownloaded(true));
    registry_->uploads = 3;
    // The count has to be below the limit, not equal to it. 3 uploads against a limit of 3 are
    // refused, the same 3 against 2000 pass, and 2 against 3 pass again.
    EXPECT_FALSE(gate.CanLoad(&held, nullptr));
    EXPECT_TRUE(gate_->CanLoad(&held, nullptr));
    registry_->uploads = 2;
    EXPECT_TRUE(gate.CanLoad(&held, nullptr));
}

TEST_F(FolderTransferGateTest, APathOrRequisitesTheFolderDoesNotKnowGetNothing) {
    TransferLoginRequisites requisites;
    requisites.info_hash = ByteVector(std::string(20, 'x').data(), 20);
    EXPECT_EQ(gate_->LoadForPath("missing", requisites, kFileTransferPieces, 0, ~0u), nullptr);
    // The path is known, but it is asked for in tree 1, where the fake finds nothing.
    EXPECT_EQ(gate_->LoadForPath("f.bin", requisites, kFileTransferPieces, 1, ~0u), nullptr);
    // The entry has no info hash: nothing a peer could prove it knows.
    EXPECT_EQ(gate_->LoadForPath("f.bin", requisites, kFileTransferPieces, 0, ~0u), nullptr);
    EXPECT_EQ(gate_->LoadByInfoHash(requisites, kFileTransferPieces), nullptr);
    // None of the four requests came as far as Make, so they were refused before a transfer
    // existed and not discarded afterwards.
    EXPECT_TRUE(registry_->made.empty());
}

TEST_F(FolderTransferGateTest, AnOldPeerAskingForAFileWithoutMetadataHasItIndexedFirst) {
    // With lazy indexing a file may be known without an info hash, as this one is. The older peer
    // gets no transfer now; the entry is handed to ForceIndex instead.
    folder_->lazy = true;
    EXPECT_EQ(gate_->Load(file_.get(), TransferLoginRequisites(), kFileTransferPieces, 0x02050000),
              nullptr);
    ASSERT_EQ(folder_->forced.size(), 1u);
    EXPECT_EQ(folder_->forced[0], file_.get());
    EXPECT_TRUE(registry_->made.empty());
}

TEST_F(FolderTransferGateTest, ANewTransferIsMadeForTheFolderSetUpAndRegistered) {
    std::shared_ptr<FileTransfer> transfer =
        gate_->Create(file_.get(), kFileTransferPieces, 0x02060000);
    ASSERT_NE(transfer, nullptr);
    ASSERT_EQ(registry_->made.size(), 1u);
    EXPECT_EQ(registry_->made[0].type, FileTransferClass::kPieces);
    EXPECT_EQ(registry_->made[0].entry, file_.get());
    EXPECT_EQ(registry_->made[0].traffic_listener, &folder_->listener);
    // The folder is asked once to complete the request. The fake leaves the request as it is, so
    // the fields checked above were filled in by the gate.
    EXPECT_EQ(folder_->completed, 1);
    // The share id must be given before the transfer is set up, and the record keeps that order.
    // The cast holds because the registry makes nothing but MadeTransfer objects.
    EXPECT_EQ(static_cast<MadeTransfer&>(*transfer).steps,
              (std::vector<std::string>{"share id", "set up"}));
    ASSERT_EQ(registry_->added.size(), 1u);
    EXPECT_EQ(registry_->added[0], transfer);
    // A direct transfer for a new peer speaks the second protocol; an
    // unknown kind gets none.
    ASSERT_NE(gate_->Create(file_.get(), kFileTransferDirect, 0x02060000), nullptr);
    // Create has added a second request, so the last one is read. The type depends on the kind
    // asked for as well as on the peer's version.
    EXPECT_EQ(registry_->made.back().type, FileTransferClass::kDirectV2);
    EXPECT_EQ(gate_->Create(file_.get(), 7, 0x02060000), nullptr);
}

// ---- the metadata check ---------------------------------------------------------------

TEST_F(FolderTransferGateTest, TheMetadataCheckGoesOnDropsOrReindexes) {
    ControllerLines lines;
    TempFolder temp;
    // A real database is needed: without one, broken metadata of a missing file queues no work,
    // and the row that expects a drop would fail.
    folder_->db = std::make_shared<SyncDb>(temp.path() + "/folder.db", folder_->key);
    folder_->db->Open(false, *folder_->settings);
    ASSERT_FALSE(folder_->db->HasError());
    constexpr uint32_t kPieces = 4;
    struct Case {
        const char* label;
        bool present;
        bool valid;
        bool downloaded;
        bool hashed;
        bool lazy;
        bool go_on;
        bool reindexed;
        bool drops_metadata;
        std::string message;
    };
    // In every row go_on and reindexed are opposites: either the transfer continues or the file is
    // indexed again. Broken metadata of a missing file is the one case that continues and also
    // drops what was stored.
    const Case cases[] = {
        {"sound", true, true, true, true, true, true, false, false, ""},
        {"broken, here", true, false, true, true, true, false, true, false,
         "looks like meta is broken, will rescan file"},
        {"broken, missing", true, false, false, true, true, true, false, true,
         "looks like meta is broken, will be redownloaded"},
        {"absent, lazily unhashed", false, false, true, false, true, true, false, false, ""},
        {"absent, hashed", false, false, true, true, true, false, true, false,
         "wrong number of pieces 4 for file"},
        {"absent, unhashed eagerly", false, false, true, false, false, false, true, false,
         "wrong number of pieces 4 for file"},
        {"absent, missing", false, false, false, true, true, true, false, false, ""},
    };
    // The result is discarded on purpose. The call takes out what opening the database may have
    // logged, so the first row counts its own lines alone.
    NewLogLines();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        folder_->lazy = c.lazy;
        const ByteVector hash =
            c.hashed ? ByteVector(std::string(20, 'h').data(), 20) : ByteVector();
        SyncFileEntry entry(*folder_->key, PathVector("h.bin", '/'), kRoot, hash, kPieces, 100000,
                            kEntryFile);
        // 4 pieces held of 4 make the file downloaded, and 1 of 4 leaves it missing. This decides
        // whether bad metadata leads to a new index or to a new download.
        entry.SetHaveCount(c.downloaded ? kPieces : 1, -1);
        // The entry is a local of the loop body, so pointers kept from the row before are stale,
        // and a new entry at the same address could even match them. Both lists are emptied before
        // the call.
        folder_->reindexed.clear();
        folder_->disk_work.clear();

        EXPECT_EQ(gate_->OnEntryMetadataLoaded(&entry, c.present, c.valid), c.go_on);

        EXPECT_EQ(folder_->reindexed, c.reindexed ? std::vector<SyncFileEntry*>{&entry}
                                                  : std::vector<SyncFileEntry*>{});
        ASSERT_EQ(folder_->disk_work.size(), c.drops_metadata ? 1u : 0u);
        if (c.drops_metadata) {
            EXPECT_EQ(folder_->disk_work[0].first, 2);
        }
        const std::vector<std::string> logged = NewLogLines();
        // Rows without a message must log nothing under this prefix. The others log one such line,
        // and the check below ties it to the expected text.
        EXPECT_EQ(CountLines(logged, "LoadTorrent:"), c.message.empty() ? 0 : 1);
        if (!c.message.empty()) {
            EXPECT_EQ(CountLines(logged, c.message), 1);
        }
    }
    // A null entry is refused even when the metadata is reported as present and valid.
    EXPECT_FALSE(gate_->OnEntryMetadataLoaded(nullptr, true, true));
}

TEST_F(FolderTransferGateTest, BrokenMetadataIsLeftAloneWithoutADatabase) {
    // Nothing to drop it from: the transfer goes on, and nothing is queued.
    SyncFileEntry missing(*folder_->key, PathVector("m.bin", '/'), kRoot,
                          ByteVector(std::string(20, 'b').data(), 20), 4, 100000, kEntryFile);
    missing.SetHaveCount(1, -1);
    // The same input as the broken, missing row of the table above: 1 piece of 4, metadata present
    // but not valid. The answer is still to go on; what falls away is the queued drop.
    EXPECT_TRUE(gate_->OnEntryMetadataLoaded(&missing, true, false));
    EXPECT_TRUE(folder_->disk_work.empty());
    // Both ways of storing metadata report failure when there is no database, so a caller can tell
    // that nothing was kept.
    EXPECT_FALSE(gate_->PutMetadata(missing, ByteVector("m", 1)));
    EXPECT_FALSE(gate_->PutPartialMetadata(missing, ByteVector("p", 1)));
}

}  // namespace
