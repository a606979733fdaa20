// The tree's changes on their own, with a fake folder: a folder made again
// ranks above what it replaces and keeps the disk's record, a new version's
// availability counts the sender and the owner, a one-off transfer records
// only its own files, a peer's path is refused where this disk cannot place
// it, and a peer's report of a bad signature changes only our own entries
// that really fail.
#include "sync/fs/folder_tree_changes.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/received_batches.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/files/path_vector.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/log_lines.h"
#include "tests/fs/scoped_event_ids.h"
#include "tests/mocks/files_controller_listener_stub.h"

namespace {

constexpr char kFolderTreeChangesRoot[] = "/data/folder";

struct FolderTreeChangesLogKey : StringSerializable {
    std::string ToTString() const override { return "changes"; }
};

struct FolderTreeChangesTreesFolder : FolderEntryTrees::Host {
    FolderTreeChangesLogKey key_text;
    const StringSerializable& GetLogKey() const override { return key_text; }
    bool UsesFileIDs() const override { return false; }
};

// No batch ever arrives: the changes only leave folders to be applied again.
struct BatchesFolder : ReceivedBatches::Host {
    std::vector<std::string> reapplied;
    bool IsStarted() const override { return true; }
    bool IsStopping() const override { return false; }
    SyncFileEntryTree* GetTree() const override { return nullptr; }
    void OnBatchArrived(const ReceivedBatch&, bool) override {}
    void OnBatchDropped(const ReceivedBatch&) override {}
    std::shared_ptr<WorkerPool> GetCheckPool() const override { return nullptr; }
    void QueueCheck(WorkerPool&, const std::shared_ptr<ReceivedBatch>&, size_t, size_t) override {}
    void Apply(std::unique_ptr<SyncFileEntry>, const std::shared_ptr<EntryOrigin>&) override {}
    void RefuseBadSignature(std::unique_ptr<SyncFileEntry>, const ReceivedBatch&) override {}
    void Reapply(SyncFileEntry& folder) override { reapplied.push_back(folder.GetPath()); }
    void OnRemoteWorkDone() override {}
    bool PostFollowUp() override { return true; }
};

// The folder's peers by index, and the entries it hears were removed.
class PeersListener : public FilesControllerListenerStub {
public:
    // The index returned picks the peer's record in the availability table: with peers set to
    // {sender, owner}, the sender is read as FindRecord(0, serial) and the owner as FindRecord(1,
    // serial). A peer that is not listed gives -1.
    int32_t FindPeer(const PeerID& peer) const override {
        for (size_t i = 0; i < peers.size(); ++i) {
            if (peers[i] == peer) return static_cast<int32_t>(i);
        }
        return -1;
    }
    std::vector<PeerID> peers;
};

// Stands in for the folder that FolderTreeChanges works for. The getters read the plain fields on
// every call, so a key or limit that a test changes midway counts from the next call on. What the
// changes tell the folder is kept in `changed`, `committed`, `notices` and `messages`.
struct FolderTreeChangesFakeFolder : FolderTreeChanges::Host {
    FolderTreeChangesLogKey key_text;
    // Held apart from the fixture's key_, though both start as the same key. A test may put a
    // read-only or encrypted key here while the trees and Add go on with the writable one.
    std::shared_ptr<FolderKey> key;
    std::string root = kFolderTreeChangesRoot;
    std::string prefs = ".sync";
    size_t max_name = 255;
    size_t max_path = 1024;
    bool selective = false;
    bool iterative = false;
    PeersListener listener;
    int changed = 0;
    std::vector<std::string> committed;
    std::vector<std::string> notices;
    // Messages queued for the controller thread, run by the test.
    std::vector<std::function<void()>> messages;

    const StringSerializable& GetLogKey() const override { return key_text; }
    FolderKey* GetKey() const override { return key.get(); }
    const std::string& GetRootPath() const override { return root; }
    const std::string& GetPrefsFolderName() const override { return prefs; }
    size_t GetMaxNameLength() const override { return max_name; }
    size_t GetMaxPathLength() const override { return max_path; }
    bool IsSelective() const override { return selective; }
    bool IsIterativeTransfer() const override { return iterative; }
    FilesControllerStrategy* GetStrategy() const override { return nullptr; }
    FilesControllerListener& GetListener() override { return listener; }
    void MarkChanged() override { ++changed; }
    void RecordTransferCommit(const SyncFileEntry& entry) override {
        committed.push_back(entry.GetPath());
    }
    void SyncEncryptedEntry(SyncFileEntry*) override {}
    void NotifyEntryAboutToChange(SyncFileEntry* entry) override {
        notices.push_back("about to change " + entry->GetPath());
    }
    void NotifyEntryAdded(SyncFileEntry* entry) override {
        notices.push_back("added " + entry->GetPath());
    }
    void NotifyEntryUpdated(SyncFileEntry* entry) override {
        notices.push_back("updated " + entry->GetPath());
    }
    void PostponeJob(std::unique_ptr<FilesControllerJob>) override {}
    void QueueMessage(std::function<void()> body, int32_t) override {
        messages.push_back(std::move(body));
    }
    void ProcessNewEntry(const NewEntryRecord&) override {}
    SyncFileEntry* ProcessRename(const std::string&, const std::string&,
                                 const FSEventOptions*) override {
        return nullptr;
    }
    void ProcessStreams(SyncFileEntry&, const SyncFileInfo&, const ScanRequest&) override {}
};

PathVector Path(const std::vector<std::string>& names) {
    return PathVector(names, '/');
}

// Bytes 18 and 19 are the ones that show in the log tag: PeerOf(0x0C) ends in AB 0C and is logged
// as "[AB0C]". The argument is the only byte set differently from one peer to the next.
PeerID PeerOf(uint8_t last) {
    PeerID peer;
    peer.bytes[0] = 0x20;
    peer.bytes[18] = 0xAB;
    peer.bytes[19] = last;
    return peer;
}

class FolderTreeChangesTest : public ::testing::Test {
protected:
    // The trees and batches are made first because FolderTreeChanges is handed references to both
    // and does not own them. A failed check on the key is fatal, and a fatal failure in SetUp
    // keeps the test body from running with half-built members.
    void SetUp() override {
        key_ = entrytest::KeyOf(SyncSecret::GenerateA());
        ASSERT_TRUE(key_);
        trees_ =
            std::make_unique<FolderEntryTrees>(std::make_unique<FolderTreeChangesTreesFolder>());
        auto settings = std::make_shared<TransferSettings>();
        TransferSettings::InitDefinitions(settings);
        trees_->Create(*key_, settings, '/', kFolderTreeChangesRoot);
        auto batches_host = std::make_unique<BatchesFolder>();
        // The raw pointer is taken before the move. Moving the unique_ptr hands over ownership
        // without moving the object, so the pointer stays good for as long as batches_ lives. The
        // same holds for folder_ and changes_ below.
        batches_folder_ = batches_host.get();
        batches_ = std::make_unique<ReceivedBatches>(std::move(batches_host));
        auto host = std::make_unique<FolderTreeChangesFakeFolder>();
        folder_ = host.get();
        folder_->key = key_;
        changes_ = std::make_unique<FolderTreeChanges>(std::move(host), *trees_, *batches_);
        RefreshCachedClocks();
    }

    // Adds an entry in the created state, with no owner set and no signature made. The local entry
    // dies on return, so the pointer given back is the tree's own entry and is good until that
    // node is removed. The one-off transfer test counts such an entry as this device's own.
    SyncFileEntry* Add(const std::string& path, int32_t type) {
        SyncFileEntry entry(*key_, PathVector(path, '/'), kFolderTreeChangesRoot, type);
        entry.SetState(SyncFileEntry::kStateCreated);
        return changes_->AddEntry(entry);
    }

    ControllerLines lines_;
    // Entries signed again as this device's get a fresh owner time.
    ScopedEventIds event_ids_;
    std::shared_ptr<FolderKey> key_;
    std::unique_ptr<FolderEntryTrees> trees_;
    BatchesFolder* batches_folder_ = nullptr;
    std::unique_ptr<ReceivedBatches> batches_;
    FolderTreeChangesFakeFolder* folder_ = nullptr;
    std::unique_ptr<FolderTreeChanges> changes_;
};

// The entry is remade in place: `file` stays the same object throughout, and its type, time, owner
// and signature change under it. That is why the old time is copied out before the call.
TEST_F(FolderTreeChangesTest, AFolderMadeAgainRanksAboveWhatItReplacesAndKeepsTheDisksRecord) {
    // A downloaded file of another device whose path must become a folder.
    SyncFileEntry peer_file(*key_, PathVector("d", '/'), kFolderTreeChangesRoot, kEntryFile);
    peer_file.SetState(SyncFileEntry::kStateCreated);
    peer_file.SetOwnerId(PeerOf(0x01), *key_);
    peer_file.SetFlag(SyncFileEntry::kExistsOnDisk, true);
    peer_file.SetFlag(SyncFileEntry::kSelectedForDl, true);
    // A size of zero is what makes the disk's record an empty file, the type expected of GetPVInfo
    // after the entry itself has become a folder.
    peer_file.SetSize(0);
    // Signing comes after the owner and size are set, because a signed field changed later no
    // longer matches; the bad-signature test below breaks an entry in just that way with SetMTime.
    ASSERT_TRUE(key_->SignFile(peer_file, false));
    SyncFileEntry* file = changes_->AddEntry(peer_file);
    ASSERT_NE(file, nullptr);
    const int64_t replaced = file->GetTime();
    const int changed = folder_->changed;

    ASSERT_TRUE(changes_->RemakeFolder(file));
    EXPECT_EQ(file->GetType(), kEntryFolder);
    EXPECT_GT(file->GetTime(), replaced);
    EXPECT_TRUE(file->IsOwnedBy(*key_));
    EXPECT_TRUE(key_->VerifyFileSignature(*file));
    // The disk still holds the empty file, for the job to make way.
    EXPECT_EQ(file->GetPVInfo().type, kEntryEmptyFile);
    EXPECT_EQ(folder_->changed, changed + 1);
    EXPECT_EQ(folder_->notices, (std::vector<std::string>{"about to change d", "updated d"}));

    // An entry never created here is told as new.
    folder_->notices.clear();
    SyncFileEntry* deleted = Add("gone", kEntryFile);
    ASSERT_NE(deleted, nullptr);
    // The state is set on the tree's entry after it was added. It is this state that leads to a
    // single "added" notice with no "about to change" before it, where the created file above gave
    // the pair.
    deleted->SetState(SyncFileEntry::kStateDeleted);
    ASSERT_TRUE(changes_->RemakeFolder(deleted));
    EXPECT_EQ(folder_->notices, (std::vector<std::string>{"added gone"}));

    // A device that makes no versions of its own remakes nothing.
    folder_->key =
        entrytest::KeyOf(SyncSecret::Create(SyncSecret::GenerateA())->GetReadOnlySecretText());
    ASSERT_TRUE(folder_->key);
    ASSERT_FALSE(folder_->key->CanWrite());
    SyncFileEntry* other = Add("other", kEntryFile);
    EXPECT_FALSE(changes_->RemakeFolder(other));
    EXPECT_EQ(other->GetType(), kEntryFile);
    EXPECT_FALSE(changes_->RemakeFolder(nullptr));
}

// Sender and owner are credited by different rules: the sender with the count it reports, the
// owner with the whole file, unless the owner is itself the sender. The first refresh gives 1 and
// 4, the second 0 and 2.
TEST_F(FolderTreeChangesTest, ANewVersionsAvailabilityCountsTheSenderAndTheOwner) {
    const PeerID sender = PeerOf(0x01);
    const PeerID owner = PeerOf(0x02);
    folder_->listener.peers = {sender, owner};
    SyncFileEntry detached(*key_, PathVector("f", '/'), kFolderTreeChangesRoot, kEntryFile);
    // The size of 4 * 65536 = 262144 bytes goes with a count of 4. That count is what the owner is
    // credited with after the first refresh, although the call passes only the sender and 1.
    detached.SetFileHash(*key_, ByteVector(20, 0x33), 4 * 65536, 4);
    detached.SetOwnerId(owner, *key_);
    SyncFileEntry* file = changes_->AddEntry(detached);
    ASSERT_NE(file, nullptr);
    const int32_t serial = file->GetSerial();
    ASSERT_GE(serial, 0);
    changes_->RefreshAvailability(*file, sender, 1);
    const FilesAvailability& availability = trees_->Availability();
    ASSERT_NE(availability.FindRecord(0, serial), nullptr);
    EXPECT_EQ(availability.FindRecord(0, serial)->have, 1);
    EXPECT_EQ(availability.FindRecord(1, serial)->have, 4);
    EXPECT_TRUE(file->HasFlag(SyncFileEntry::kHasRemoteCopy));
    EXPECT_TRUE(file->HasFlag(SyncFileEntry::kEverHadRemoteCopy));

    // The owner sending a partial copy itself: no remote copy yet, and what
    // peers held of the earlier version is forgotten.
    file->SetFlag(SyncFileEntry::kHasRemoteCopy | SyncFileEntry::kEverHadRemoteCopy, false);
    changes_->RefreshAvailability(*file, owner, 2);
    EXPECT_EQ(availability.FindRecord(0, serial)->have, 0);
    EXPECT_EQ(availability.FindRecord(1, serial)->have, 2);
    EXPECT_FALSE(file->HasFlag(SyncFileEntry::kHasRemoteCopy));
}

TEST_F(FolderTreeChangesTest, AOneOffTransferRecordsOnlyItsOwnFilesAndTheRootNodeStays) {
    // Set before the first Add, because the transfer records an entry at the moment AddEntry takes
    // it in.
    folder_->iterative = true;
    ASSERT_NE(Add("dir", kEntryFolder), nullptr);
    ASSERT_NE(Add("dir/own", kEntryFile), nullptr);
    SyncFileEntry peers(*key_, PathVector("dir/peers", '/'), kFolderTreeChangesRoot, kEntryFile);
    peers.SetOwnerId(PeerOf(0x07), *key_);
    ASSERT_NE(changes_->AddEntry(peers), nullptr);
    // Three entries were added and one is recorded: "dir" is a folder, which waits for MarkSynced,
    // and "dir/peers" belongs to another device.
    EXPECT_EQ(folder_->committed, (std::vector<std::string>{"dir/own"}));
    // A folder fully added is recorded on its own.
    changes_->MarkSynced(*trees_->FindEntry("dir"));
    EXPECT_EQ(folder_->committed, (std::vector<std::string>{"dir/own", "dir"}));

    const int changed = folder_->changed;
    // Removing a folder's node takes everything below it along, so pointers to entries under "dir"
    // are no good afterwards. The whole subtree counts as one change.
    changes_->RemoveEntryNode(trees_->FindEntry("dir"));
    EXPECT_EQ(trees_->FindEntry("dir/own"), nullptr);
    EXPECT_EQ(folder_->changed, changed + 1);
    SyncNode* root = trees_->Tree()->GetRoot();
    ASSERT_NE(root, nullptr);
    if (SyncFileEntry* root_entry = root->GetEntry()) changes_->RemoveEntryNode(root_entry);
    EXPECT_EQ(trees_->Tree()->GetRoot(), root);
    changes_->RemoveEntryNode(nullptr);

    // A folder that waits for the remote work is applied again at its end.
    SyncFileEntry* waiting = Add("waiting", kEntryFolder);
    changes_->ReapplyWhenRemoteWorkEnds(waiting);
    // Ends the remote work by hand, with no batch outstanding. ReceivedBatches then hands the
    // folder back through BatchesFolder::Reapply, which is where the path in `reapplied` comes
    // from.
    batches_->CheckDone(false);
    EXPECT_EQ(batches_folder_->reapplied, (std::vector<std::string>{"waiting"}));
}

TEST_F(FolderTreeChangesTest, APeersPathIsRefusedWhereThisDiskCannotPlaceIt) {
    folder_->max_name = 16;
    // "/data/folder" and three components of 16 bytes each end at 63.
    folder_->max_path = 63;
    const std::string name16(16, 'n');
    struct Case {
        const char* label;
        std::vector<std::string> path;
        const char* why;  // null: taken
    };
    // Each limit is tried at its edge and just beyond. A name of 16 bytes is taken and one of 17
    // is refused; a path ending at 12 + 3 * 17 = 63 is taken, and a further "/x" brings it to 65.
    // The state folder is refused as the first component, while "a/.sync" passes.
    const Case cases[] = {
        {"plain", {"a", "b"}, nullptr},
        {"no path", {}, "it has no path"},
        {"dot dot", {"a", ".."}, "a component of its path is no name"},
        {"slash in a name", {"a/b"}, "a component of its path is no name"},
        {"name at the limit", {name16}, nullptr},
        {"long name", {name16 + "x"}, "a name is longer than the disk takes"},
        {"path at the limit", {name16, name16, name16}, nullptr},
        {"long path", {name16, name16, name16, "x"}, "its path is longer than the disk takes"},
        {"state folder", {".sync", "ID"}, "it lies in the folder's own state folder"},
        {"state folder below", {"a", ".sync"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const char* why = changes_->WhyRefusePeerPath(PathVector(c.path, '/'));
        if (c.why == nullptr) {
            EXPECT_EQ(why, nullptr) << why;
        } else {
            ASSERT_NE(why, nullptr);
            EXPECT_STREQ(why, c.why);
        }
    }
    // A device that holds the names as ciphertext leaves their length to
    // the readers; a name that is no name is still refused.
    folder_->key =
        entrytest::KeyOf(SyncSecret::Create(SyncSecret::GenerateD())->GetEncryptedSecretText());
    ASSERT_TRUE(folder_->key);
    ASSERT_TRUE(folder_->key->IsEncryptedFolder());
    ASSERT_FALSE(folder_->key->CanEncrypt());
    // The limits of 16 and 63 are still in force. This path breaks both, with a first name of 17
    // bytes and an end at 12 + 18 + 17 + 17 + 2 = 66, and is taken all the same.
    EXPECT_EQ(changes_->WhyRefusePeerPath(Path({name16 + "x", name16, name16, "x"})), nullptr);
    EXPECT_STREQ(changes_->WhyRefusePeerPath(Path({"a", ".."})),
                 "a component of its path is no name");
}

TEST_F(FolderTreeChangesTest, APeersReportOfABadSignatureChangesOnlyOurOwnEntriesThatReallyFail) {
    enum class Outcome { kUnchanged, kRemoved, kResigned };
    struct Case {
        const char* label;
        std::string report;  // the path the peer names
        bool ours;
        bool tampered;
        bool downloaded;
        const char* ignored;  // the end of the line that says why nothing changed
        // A path that is not found is refused in the same line that reports it. Once the entry is
        // found, the report has a line of its own and the reason for ignoring it comes as a
        // second, hence 2.
        int lines;            // lines of the report, for the peer's tag
        Outcome outcome;
    };
    // The cases that must change nothing each lack one condition. The first three name no entry,
    // yet "e" is ours and tampered; the fourth is tampered but another device's; the fifth is ours
    // but its signature holds. When all conditions are met, whether the file was downloaded
    // decides between removing it and signing it again.
    const Case cases[] = {
        {"empty path", "", true, true, false, "\"\" - ignore, path not found", 1,
         Outcome::kUnchanged},
        {"unknown path", "elsewhere", true, true, false, "- ignore, path not found", 1,
         Outcome::kUnchanged},
        {"path out of the folder", "../e", true, true, false, "- ignore, path not found", 1,
         Outcome::kUnchanged},
        {"another device's entry", "e", false, true, false, "- ignore, I'm not an owner", 2,
         Outcome::kUnchanged},
        {"signature still valid", "e", true, false, false, "- ignore, signature is valid", 2,
         Outcome::kUnchanged},
        {"never downloaded", "e", true, true, false, nullptr, 1, Outcome::kRemoved},
        {"downloaded", "e", true, true, true, nullptr, 1, Outcome::kResigned},
    };
    const PeerID own = PeerOf(0x42);
    key_->SetPeerId(own);
    SyncFileEntryTree* local = trees_->LocalTree();
    ASSERT_NE(local, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SyncFileEntry entry(*key_, PathVector("e", '/'), kFolderTreeChangesRoot, kEntryFile);
        entry.SetState(SyncFileEntry::kStateCreated);
        entry.SetSize(c.downloaded ? 0 : 100);
        entry.SetFlag(SyncFileEntry::kSelectedForDl, true);
        entry.SetFlag(SyncFileEntry::kExistsOnDisk, c.downloaded);
        entry.SetOwnerId(c.ours ? own : PeerOf(0x99), *key_);
        ASSERT_TRUE(key_->SignFile(entry, false));
        // Changing the time after signing leaves the signature over the old value, so verification
        // fails; AddEntry takes the entry in regardless.
        if (c.tampered) entry.SetMTime(1234);
        SyncFileEntry* added = changes_->AddEntry(entry);
        ASSERT_NE(added, nullptr);
        const int64_t otime = added->GetOTime();
        // A node without an entry, at the same path in the local files tree. A removal has to take
        // it away too, while signing again has to leave it.
        local->AddNode(PathVector("e", '/'), nullptr);
        const int changed = folder_->changed;
        NewLogLines();
        changes_->OnBadSignature(PeerOf(0x0C), c.report);
        const std::vector<std::string> lines = NewLogLines();
        EXPECT_EQ(CountLines(lines, "[AB0C] got bad signature for file "), c.lines);
        EXPECT_EQ(CountLines(lines, " - ignore, "), c.ignored ? 1 : 0);
        if (c.ignored) {
            EXPECT_EQ(CountLines(lines, c.ignored), 1);
        }
        // Looked up again by path, because after a removal `added` no longer points to a live
        // entry.
        SyncFileEntry* found = trees_->FindEntry("e");
        const bool cached = local->LookupNode(PathVector("e", '/')) != nullptr;
        switch (c.outcome) {
            case Outcome::kUnchanged:
                ASSERT_NE(found, nullptr);
                EXPECT_EQ(key_->VerifyFileSignature(*found), !c.tampered);
                EXPECT_EQ(found->GetOTime(), otime);
                EXPECT_TRUE(cached);
                EXPECT_EQ(folder_->changed, changed);
                break;
            case Outcome::kRemoved:
                EXPECT_EQ(found, nullptr);
                EXPECT_FALSE(cached);
                EXPECT_EQ(folder_->changed, changed + 1);
                break;
            case Outcome::kResigned:
                ASSERT_NE(found, nullptr);
                EXPECT_TRUE(key_->VerifyFileSignature(*found));
                EXPECT_NE(found->GetOTime(), otime);
                EXPECT_TRUE(cached);
                EXPECT_EQ(folder_->changed, changed + 1);
                break;
        }
        // The next case starts from an empty folder.
        if (found) changes_->RemoveEntryNode(found);
        if (auto* node = local->LookupNode(PathVector("e", '/'))) local->RemoveNode(node);
    }
}

}  // namespace

// The request only queues a message, and the selection is set when that message runs. A true
// result therefore means queued, not done.
TEST_F(FolderTreeChangesTest, TheChildrenSelectionOfAFolderIsSetAtItsTurnOnlyWhileItIsThere) {
    SyncFileEntry* file = Add("f", kEntryFile);
    SyncFileEntry* kept = Add("kept", kEntryFolder);
    SyncFileEntry* gone = Add("gone", kEntryFolder);
    ASSERT_TRUE(file && kept && gone);
    EXPECT_FALSE(changes_->SetAutoSelectChildrenForDownload(file, true));
    EXPECT_FALSE(changes_->SetAutoSelectChildrenForDownload(nullptr, true));
    EXPECT_TRUE(folder_->messages.empty());

    EXPECT_TRUE(changes_->SetAutoSelectChildrenForDownload(kept, true));
    EXPECT_TRUE(changes_->SetAutoSelectChildrenForDownload(gone, true));
    // Nothing changes before the messages' turn.
    EXPECT_FALSE(kept->HasSelectChildrenForDownload());
    // The folder goes before its message runs: the message finds nothing.
    changes_->RemoveEntryNode(gone);
    // Read after the removal, which marks the folder changed itself.
    const int changed_before = folder_->changed;
    ASSERT_EQ(folder_->messages.size(), 2u);
    // Runs both bodies in the order they were queued. The one for "gone" outlives its entry, so a
    // body must find the folder anew at its turn and not rely on the pointer it was asked with.
    for (const auto& message : folder_->messages) message();
    EXPECT_TRUE(kept->HasSelectChildrenForDownload());
    EXPECT_TRUE(kept->HasFlag(SyncFileEntry::kChangedSinceSaved));
    // One more and not two: the message whose folder is gone marks nothing.
    EXPECT_EQ(folder_->changed, changed_before + 1);
}
