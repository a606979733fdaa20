/*
 * Turns local changes into new versions of the folder's entries. A changed path passes
 * ShouldProcessLocalChange and then ProcessLocalEntry, which updates or adds its tree entry and
 * carries the change over to streams and to the children of a replaced folder. Removed files and
 * streams both end in RemoveEntry, which walks the subtree and has DeleteOne mark and sign each
 * entry as deleted. Renames and the user's remove command are handed to the controller. Nothing is
 * invalidated here, so the two methods for invalidated entries have no work to do.
 */
#include "sync/fs/strategy/read_write_strategy.h"

#include <utility>

#include "sync/core/core_lock.h"
#include "sync/fs/strategy/subtree_walk.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"

namespace {

constexpr uint32_t kReadWriteAllFSErrors = 0xFF;

}  // namespace

ReadWriteStrategy::ReadWriteStrategy(StrategyController* controller)
    : FilesControllerStrategy(controller) {
    uint32_t mode = 0;
    // The virtual test comes first, so a controller that is both virtual and a mobile backup gets
    // 2.
    if (controller->IsVirtual())
        mode = 2;
    else if (controller->IsMobileBackup())
        mode = 4;
    controller->SetNamingMode(mode);
}

void ReadWriteStrategy::Init() {
    controller_->EnablePlaceholdersFeed(true);
}

// True sends the path on to indexing. Paths without a created entry, changes of type, differences
// found by CompareWithDisk and entries flagged kForceUpdate all qualify; anything else is
// unchanged, and at most its piece count is repaired.
bool ReadWriteStrategy::ShouldProcessLocalChange(const SyncFileInfo& info, SyncFileEntry* entry) {
    if (!entry || !entry->IsCreated(true)) return true;
    const bool same_type = entry->GetType() == info.GetEntryType();
    // The comparison is made only between items of one type; a change of type is reason enough by
    // itself and is caught on the next line.
    if (same_type && controller_->CompareWithDisk(entry, info)) return true;
    if (!same_type || entry->HasFlag(SyncFileEntry::kForceUpdate)) return true;

    // Unchanged on disk, but the entry counts pieces it lacks while nothing
    // on disk was ever recorded for it: the file is whole, so the count is
    // what is wrong. Indexing it again would publish nothing new.
    const uint32_t total = entry->GetTotalPieces();
    if (IsSized(*entry) && entry->GetHaveCount() != total && entry->GetPVInfo().type == 0) {
        // An entry with 7 of 10 pieces counted, for instance, is set to 10 and selected, with no
        // new version made.
        entry->SetSelectedForDownload(true);
        entry->SetHavePieces(total, nullptr);
        controller_->NotifyPieceCountChanged(entry);
        const auto path = entry->GetPathFmt();
        DebugLog(LOG_FS, "FC[%O]: restored numpieces for entry %O (%u)", key_.get(), path.get(),
                 total);
    }
    return false;
}

// Returns the entry that now holds the disk's version, or null if there is no new entry or the
// tree cannot take it.
SyncFileEntry* ReadWriteStrategy::ProcessLocalEntry(const LocalChange& change) {
    if (!change.new_entry) return nullptr;
    SyncFileEntry* entry = change.entry;
    bool folder_replaced = false;
    bool updated = false;
    if (entry) {
        // Worked out before Assign, which overwrites the old type; afterwards nothing would show
        // that a folder stood here.
        folder_replaced =
            entry->GetType() == kEntryFolder && change.new_entry->GetType() != kEntryFolder;
        // Listeners are told while the entry still has its old values. An entry that exists but is
        // not in the created state, such as a deleted one coming back, skips this and is announced
        // as added at the end.
        if (entry->GetState() == SyncFileEntry::kStateCreated) {
            controller_->NotifyEntryAboutToChange(entry);
            updated = true;
        }
        // The old ID has to go before Assign brings in the new one, or the index would keep an ID
        // that no longer leads to this entry.
        controller_->EraseFileID(entry);
        entry->Assign(*change.new_entry);
    } else {
        entry = controller_->AddEntry(*change.new_entry);
        if (!entry) return nullptr;
    }
    controller_->AssignFileID(entry, entry->GetFileId());
    controller_->SyncEncryptedEntry(entry);

    const auto path = entry->GetPathFmt();
    const ByteVector hash = entry->GetFileHash().ToByteVector();
    DebugLog(LOG_FS | LOG_DETAIL3,
             "FC[%O]: new entry: %O state: size:%Lu mt:%t t:%t type:%s hash:%O", key_.get(),
             path.get(), static_cast<uint64_t>(entry->GetSize()),
             static_cast<uint64_t>(entry->GetMTime()), static_cast<uint64_t>(entry->GetTime()),
             SyncFileEntry::TypeToString(entry->GetType()), &hash);

    if (SyncNode* node = entry->GetNode()) {
        // Removal marks entries but never drops nodes, so the indexes hold.
        for (uint32_t i = 0; i < node->GetChildCount(); ++i) {
            SyncFileEntry* child = node->GetChild(i)->GetEntry();
            if (!child || !child->IsDownloaded(false)) continue;
            if (child->GetType() == kEntryStream) {
                // A stream is part of its file's version: it follows the
                // file's time and owner.
                child->SetOwner(*key_);
                child->SetTime(entry->GetTime());
                // Signed after owner and time have their new values. DeleteOne passes true here to
                // get a new version number; a stream following its file passes false.
                key_->SignFile(*child, false);
                const auto entry_path = entry->GetPathFmt();
                DebugLog(LOG_FS, "FC[%O]: update time for stream \"%s\" of entry %O to %u",
                         key_.get(), child->GetNameOnDisk().c_str(), entry_path.get(),
                         static_cast<uint32_t>(entry->GetTime()));
                controller_->MarkChanged();
            } else if (folder_replaced) {
                // A file or link cannot contain anything, so what was in the folder is deleted
                // with its whole subtree, just as if it had been removed from disk.
                RemoveEntry(child, true);
            }
        }
    }

    controller_->MarkChanged();
    if (updated)
        controller_->NotifyEntryUpdated(entry);
    else
        controller_->NotifyEntryAdded(entry);
    return entry;
}

void ReadWriteStrategy::OnLocalFileRemoved(const SyncFileInfo&, SyncFileEntry* entry) {
    if (!entry) return;
    const auto path = entry->GetPathFmt();
    DebugLog(LOG_FS, "FC[%O]: processing removal for %O, exists = %d, placeholder = %d", key_.get(),
             path.get(), static_cast<int32_t>(entry->IsDownloaded(true)),
             static_cast<int32_t>(entry->IsPlaceholder(false)));
    RemoveEntry(entry, true);
}

// The stream must not be null, unlike the entry in OnLocalFileRemoved. Its file may be missing,
// and is used only for the log line.
void ReadWriteStrategy::OnStreamRemoved(SyncFileEntry* stream) {
    SyncFileEntry* file = stream->GetParent();
    const auto file_path = file ? file->GetPathFmt() : stream->GetPathFmt();
    DebugLog(LOG_FS, "FC[%O]: stream \"%s\" was not found in file %O, removing", key_.get(),
             stream->GetNameOnDisk().c_str(), file_path.get());
    RemoveEntry(stream, true);
}

// Only the two paths and the event are passed on; the entries the caller found are not used. The
// core lock is held for the whole rename.
void ReadWriteStrategy::OnLocalRename(const SyncFileInfo& old_info, const SyncFileInfo& new_info,
                                      SyncFileEntry*, SyncFileEntry*, const FSEventOptions* event) {
    CoreLock lock;
    controller_->ProcessRename(old_info.GetPath(), new_info.GetPath(), event);
}

// Changes no entry itself: the queued job does the work, and `from_all_devices` goes along with
// it.
void ReadWriteStrategy::RequestRemoval(SyncFileEntry* entry, bool from_all_devices) {
    controller_->QueueRemovePathJob(entry, from_all_devices);
}

// With `remove` set, the subtree is deleted as a new version for the other devices; without it,
// the base class only deselects it.
void ReadWriteStrategy::RemoveEntry(SyncFileEntry* entry, bool remove) {
    if (!remove) {
        FilesControllerStrategy::RemoveEntry(entry, false);
        return;
    }
    // Children go first, so a folder is marked deleted only after everything in it.
    strategy_walk::ChildrenFirst(entry, [this](SyncFileEntry* at) { DeleteOne(at); });
}

// A created entry becomes a signed deletion; one that is already deleted just loses a leftover
// disk record. The order matters in the first case: what is needed from the entry is read before
// SetDeletedLocally changes it.
void ReadWriteStrategy::DeleteOne(SyncFileEntry* entry) {
    controller_->SetFSError(entry, kReadWriteAllFSErrors, false);
    const char* type = SyncFileEntry::TypeToString(entry->GetType());
    if (entry->GetState() == SyncFileEntry::kStateCreated) {
        const auto path = entry->GetPathFmt();
        DebugLog(LOG_FS, "FC[%O]: processing entry removal %O, type = %s", key_.get(), path.get(),
                 type);
        // Kept aside so that the index can drop this ID once the entry has been marked deleted.
        const SyncFileInfo::FileID id = entry->GetFileId();
        // Taken before the deletion, which drops the entry's pieces and its
        // transfer: afterwards nothing would tell that the disk still holds
        // data to clean up.
        const bool stopped = StopTransfer(entry, "ReadWriteStrategy::RemoveEntry");
        const bool held_pieces = IsSized(*entry) && entry->GetHaveCount() != 0;
        entry->SetDeletedLocally(*key_, *controller_->GetEntryTorrents());
        entry->ResetPVInfo();
        // Without a stopped transfer or counted pieces there is no partial data left, and no
        // clean-up is queued.
        if (stopped || held_pieces) {
            controller_->NotifyEntryChanged(entry);
            controller_->QueueFixFSError(entry);
        }
        if (id.IsValid()) controller_->ForgetFileID(id);
        // A new version number: without it a peer's copy of the entry from
        // before the deletion ranks equal and comes back over it.
        key_->SignFile(*entry, true);
        controller_->MarkChanged();
        controller_->NotifyEntryRemoved(entry);
        return;
    }
    // No signature and no notification here: the deletion is already recorded, and repeating it
    // must not create another version.
    if (entry->GetPVInfo().type != 0) {
        const auto path = entry->GetPathFmt();
        DebugLog(LOG_FS, "FC[%O]: reset pvinfo for removed entry %O, type = %s", key_.get(),
                 path.get(), type);
        entry->ResetPVInfo();
        controller_->MarkChanged();
    }
}

// The caller's list comes back as it was passed, and the limit is not used.
std::vector<SyncFileEntry*> ReadWriteStrategy::GetInvalidatedEntries(
    std::vector<SyncFileEntry*> entries, uint32_t) {
    return entries;
}

uint32_t ReadWriteStrategy::RecreateInvalidatedEntries(SyncFileEntry*) {
    return 0;
}

// Each rename is accepted and goes on to OnLocalRename, so an entry can keep its content instead
// of being removed and added again.
bool ReadWriteStrategy::CanHandleRename(const SyncFileInfo&, const SyncFileInfo&, SyncFileEntry*,
                                        const FSEventOptions*) {
    return true;
}
