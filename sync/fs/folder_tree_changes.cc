/*
 * Applies changes to a folder's entry tree for its jobs and peers, and hands the host whatever
 * reaches beyond the tree: the encrypted tree, the transfer records, the notifications. An entry
 * pointer may be gone after a removal or before a queued message runs, so the path is copied
 * wherever it is needed later. An entry remade in place goes through a fixed order: read what the
 * old version still knows, overwrite it, sign, mirror, count the change, notify. Several methods
 * only forward, so that jobs see a single interface.
 */
#include "sync/fs/folder_tree_changes.h"

#include <utility>

#include "sync/fs/files_controller_listener.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/peer_names.h"
#include "sync/fs/received_batches.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/hash_provider.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/path_vector.h"
#include "sync/util/util_helpers.h"

FolderTreeChanges::FolderTreeChanges(std::unique_ptr<Host> host, FolderEntryTrees& trees,
                                     ReceivedBatches& received)
    : host_(std::move(host)), trees_(trees), received_(received) {}

FolderTreeChanges::~FolderTreeChanges() = default;

// ---------------------------------------------------------------------------
// The tree

SyncFileEntry* FolderTreeChanges::AddEntry(const SyncFileEntry& entry) {
    // The result is the tree's own entry, not the argument; null means that there is no tree or
    // that the tree did not insert it.
    if (!trees_.Tree()) return nullptr;
    SyncFileEntry* added = trees_.Tree()->Insert(entry);
    if (!added) return nullptr;
    // A one-off transfer records what this device committed, so that its
    // next run knows where this one got to.
    FolderKey* key = host_->GetKey();
    // Folders are left out here. They reach the same records through MarkSynced, which makes none
    // of these checks.
    if (host_->IsIterativeTransfer() && added->GetType() != kEntryFolder && key &&
        added->IsOwnedBy(*key)) {
        host_->RecordTransferCommit(*added);
    }
    host_->SyncEncryptedEntry(added);
    return added;
}

void FolderTreeChanges::MarkChanged() {
    host_->MarkChanged();
}

// Treat the entry as gone after this call: OnBadSignature copies its path beforehand for that
// reason.
void FolderTreeChanges::RemoveEntryNode(SyncFileEntry* entry) {
    if (!entry || !trees_.Tree()) return;
    SyncNode* node = entry->GetNode();
    if (!node || node == trees_.Tree()->GetRoot()) return;
    trees_.Tree()->RemoveNode(node);
    MarkChanged();
}

bool FolderTreeChanges::RemakeFolder(SyncFileEntry* entry) {
    FolderKey* key = host_->GetKey();
    // Refused before anything is touched: without a key that can write, the new version could not
    // be signed, and the old entry has to stay as it is.
    if (!entry || !key || !key->CanWrite()) return false;
    // Read now because Assign below overwrites the state, and the choice of the closing
    // notification depends on it.
    const bool was_created = entry->GetState() == SyncFileEntry::kStateCreated;
    if (was_created) host_->NotifyEntryAboutToChange(entry);
    // What the disk holds by the tree's record, for the folder's job to make
    // way: a downloaded entry keeps no description of its own.
    SyncFileEntry::PVInfo on_disk = entry->GetPVInfo();
    // Type 0 means no record. A created, downloaded file of size 0 without one gets a record built
    // from the entry, whose type then turns from kEntryFile to kEntryEmptyFile; a file of 5 bytes
    // stays kEntryFile. This has to precede Assign, after which the entry describes a folder.
    if (on_disk.type == 0 && was_created && entry->IsDownloaded(false)) {
        on_disk = SyncFileEntry::PVInfo(*entry, *key, false);
        if (on_disk.type == kEntryFile && on_disk.size == 0) on_disk.type = kEntryEmptyFile;
    }
    // Above every version the path had, the one it replaces included.
    const int64_t time = entry->GetNextTime(*key);
    const bool selected = entry->IsSelectedForDownload();
    // Done while the entry still describes the item that is being replaced.
    trees_.EraseFileID(entry);
    SyncFileEntry folder(*key, entry->GetPathVector(), host_->GetRootPath(), kEntryFolder);
    // Overwriting in place keeps pointers to this entry good. The time, the selection and the disk
    // record are set only afterwards, since Assign would replace them.
    entry->Assign(folder);
    entry->SetTime(time);
    entry->SetMTime(GetCachedWallSeconds());
    // Outside a selective folder the result is true whatever the entry had; in a selective one the
    // former choice is kept.
    entry->SetSelectedForDownload(selected || !host_->IsSelective());
    entry->SetPVInfo(on_disk);
    // Signed once the fields above have their final values, and mirrored after that, so that the
    // encrypted tree receives the signed version.
    key->SignFile(*entry, true);
    host_->SyncEncryptedEntry(entry);
    MarkChanged();
    // An entry that was not in the created state, a removed one for instance, is announced as new
    // instead of updated.
    if (was_created) {
        host_->NotifyEntryUpdated(entry);
    } else {
        host_->NotifyEntryAdded(entry);
    }
    return true;
}

void FolderTreeChanges::ReapplyWhenRemoteWorkEnds(SyncFileEntry* folder) {
    received_.ReapplyWhenDone(folder);
}

void FolderTreeChanges::MarkSynced(SyncFileEntry& folder) {
    host_->RecordTransferCommit(folder);
}

void FolderTreeChanges::PostponeJob(std::unique_ptr<FilesControllerJob> job) {
    host_->PostponeJob(std::move(job));
}

// ---------------------------------------------------------------------------
// Local changes

void FolderTreeChanges::ProcessNewEntry(const NewEntryRecord& record) {
    host_->ProcessNewEntry(record);
}

SyncFileEntry* FolderTreeChanges::ProcessRename(const std::string& old_path,
                                                const std::string& new_path,
                                                const FSEventOptions* event) {
    return host_->ProcessRename(old_path, new_path, event);
}

void FolderTreeChanges::ProcessStreams(SyncFileEntry& entry, const SyncFileInfo& info,
                                       const ScanRequest& request) {
    host_->ProcessStreams(entry, info, request);
}

// ---------------------------------------------------------------------------
// Entries the strategy takes off this device

void FolderTreeChanges::OnLocalCopyCleaned(SyncFileEntry* entry) {
    FilesControllerStrategy* strategy = host_->GetStrategy();
    // The strategy is told without the removal mark and the listener is not told at all, unlike in
    // OnEntryRemovedFromDevice.
    if (strategy && entry) strategy->RemoveEntry(entry, false);
}

void FolderTreeChanges::OnEntryRemovedFromDevice(SyncFileEntry* entry, bool mark_removed) {
    // A missing strategy does not keep the news from the listener; where there is one, it acts
    // first.
    if (FilesControllerStrategy* strategy = host_->GetStrategy()) {
        strategy->RemoveEntry(entry, mark_removed);
    }
    host_->GetListener().OnEntryRemoved(entry);
}

// ---------------------------------------------------------------------------
// What peers hold

void FolderTreeChanges::RefreshAvailability(SyncFileEntry& entry, const PeerID& origin,
                                            uint32_t origin_have) {
    // The records are rebuilt from two facts: the origin reports origin_have pieces, and the owner
    // is taken to hold the whole version.
    const int32_t serial = entry.GetSerial();
    const uint32_t total = entry.GetTotalPieces();
    FilesAvailability& availability = trees_.Availability();
    // What peers held was of the version before.
    availability.ResetFile(serial);
    FolderKey* key = host_->GetKey();
    const HashProvider* hashes = key ? &key->GetHashProvider() : nullptr;
    FilesControllerListener& listener = host_->GetListener();
    const int32_t sender = listener.FindPeer(origin);
    // A negative index means the listener knows no such peer, so there is nobody to record pieces
    // for.
    if (sender >= 0) {
        availability.UpdatePeerFile(sender, serial, static_cast<int32_t>(origin_have), nullptr, 0,
                                    total, hashes);
    }
    // The owner's own report stands: going on would overwrite its real count with the full one.
    // With 10 pieces in total, a report of 10 sets both flags and a report of 7 sets neither.
    if (origin == entry.GetOwner()) {
        if (origin_have == total) {
            entry.SetFlag(SyncFileEntry::kHasRemoteCopy | SyncFileEntry::kEverHadRemoteCopy, true);
        }
        return;
    }
    const int32_t owner = listener.FindPeer(entry.GetOwner());
    if (owner < 0) return;
    availability.UpdatePeerFile(owner, serial, static_cast<int32_t>(total), nullptr, 0, total,
                                hashes);
    if (availability.AnyPeerHasFile(serial, total)) {
        entry.SetFlag(SyncFileEntry::kHasRemoteCopy, true);
    }
    // Tests the flag, not the branch above, because it may have been set before this call.
    if (entry.HasFlag(SyncFileEntry::kHasRemoteCopy)) {
        entry.SetFlag(SyncFileEntry::kEverHadRemoteCopy, true);
    }
}

// ---------------------------------------------------------------------------
// Peers' entries

const char* FolderTreeChanges::WhyRefusePeerPath(const PathVector& path) const {
    // The first reason found is returned, as a string literal that the caller must not free.
    // Refusing an empty path here also makes path[0] below valid.
    if (path.empty()) return "it has no path";
    const size_t max_name = host_->GetMaxNameLength();
    const size_t max_path = host_->GetMaxPathLength();
    // A device that keeps an encrypted folder without its key holds the
    // names as their ciphertext, longer than the names themselves: their
    // length is the readers' to judge.
    const FolderKey* key = host_->GetKey();
    // Without a key this is false, so the length limits apply.
    const bool ciphertext = key && key->IsEncryptedFolder() && !key->CanEncrypt();
    // Measured as the item's path on this disk would be.
    size_t length = host_->GetRootPath().size();
    for (const std::string& name : path) {
        if (!IsPlainPeerName(name)) return "a component of its path is no name";
        if (!ciphertext && name.size() > max_name) return "a name is longer than the disk takes";
        // The 1 is the separator. A root of 10 bytes with the path "a/bc" gives 10 + 2 + 3 = 15,
        // which a limit of 15 still accepts.
        length += 1 + name.size();
    }
    if (!ciphertext && length > max_path) return "its path is longer than the disk takes";
    // Only the first component counts: the same name deeper in the tree is an ordinary one.
    if (path[0] == host_->GetPrefsFolderName()) return "it lies in the folder's own state folder";
    return nullptr;
}

void FolderTreeChanges::OnBadSignature(const PeerID& peer, const std::string& path) {
    const int tag = peer.GetShortId();
    const StringSerializable& log_key = host_->GetLogKey();
    // The path comes from the peer: FindEntry refuses any that is not a
    // clean relative path.
    SyncFileEntry* entry = path.empty() ? nullptr : trees_.FindEntry(path);
    if (!entry) {
        LogMessage(LOG_FS,
                   "FC[%O]: [%04X] got bad signature for file \"%s\" - ignore, path not found",
                   &log_key, tag, path.c_str());
        return;
    }
    const auto all = entry->GetAllFmt();
    LogMessage(LOG_FS, "FC[%O]: [%04X] got bad signature for file %O", &log_key, tag, all.get());
    FolderKey* key = host_->GetKey();
    if (!key || !entry->IsOwnedBy(*key)) {
        LogMessage(LOG_FS,
                   "FC[%O]: [%04X] got bad signature for file %O - ignore, I'm not an owner",
                   &log_key, tag, all.get());
        return;
    }
    // The peer's report alone changes nothing: the signature is checked here, and a valid one
    // leaves the entry untouched.
    if (key->VerifyFileSignature(*entry)) {
        LogMessage(LOG_FS,
                   "FC[%O]: [%04X] got bad signature for file %O - ignore, signature is valid",
                   &log_key, tag, all.get());
        return;
    }
    if (entry->IsCreated(false) && !entry->IsDownloaded(false)) {
        // Nothing of it is on this device: the entry goes, and the local
        // files tree forgets it too.
        const PathVector components = entry->GetPathVector();
        RemoveEntryNode(entry);
        if (SyncFileEntryTree* local = trees_.LocalTree()) {
            // Looked up by the copied path, since the entry may have gone with its node. The local
            // files tree need not hold it.
            if (auto* node = local->LookupNode(components)) local->RemoveNode(node);
        }
        return;
    }
    // Signed again, with a fresh version time.
    key->SignFile(*entry, true);
    // The first mark is on the entry itself, the second tells the folder that it has one more
    // entry to save.
    entry->MarkChanged();
    MarkChanged();
}

// ---------------------------------------------------------------------------
// The user's choices

bool FolderTreeChanges::SetAutoSelectChildrenForDownload(SyncFileEntry* entry, bool value) {
    if (entry == nullptr || entry->GetType() != kEntryFolder) return false;
    // The entry may go before the message runs: it is found again by path.
    const PathVector path = entry->GetPathVector();
    host_->QueueMessage(
        [this, path, value] {
            SyncFileEntry* folder = trees_.FindEntryByPathVector(path);
            // By now the path may lead nowhere or to something other than a folder; the request is
            // then dropped, although the caller was told true.
            if (folder == nullptr || folder->GetType() != kEntryFolder) return;
            const auto printed = folder->GetPathFmt();
            DebugLog(LOG_FS, "FC[%O]: Entry %O select_children_for_dl flag has been set to %d",
                     &host_->GetLogKey(), printed.get(), value ? 1 : 0);
            folder->SetSelectChildrenForDownload(value);
            folder->SetFlag(SyncFileEntry::kChangedSinceSaved, true);
            MarkChanged();
        },
        2);
    return true;
}
