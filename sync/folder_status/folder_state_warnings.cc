// The warnings the folder state files itself, on events of the folder's files
// controller, its peers and its transfer jobs, and the user interface's
// operations on the warning trees.
#include "sync/folder_status/file_entry_error.h"
#include "sync/folder_status/files_tree.h"
#include "sync/folder_status/folder_entry.h"
#include "sync/folder_status/folder_state.h"
#include "sync/folder_status/transfer_warning.h"
#include "sync/folder_status/warning_collectors.h"
#include "sync/logging/pnlog.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/path_vector.h"

namespace {

// The system error number the folder files for a name too long for the disk.
constexpr int32_t kNameTooLongCode = 63;
// The last version that filed files without a source unasked: 2.5.x.
constexpr uint32_t kLastVersionBeforeSources = 0x0205FFFF;

// The warning of the type, or null.
TransferWarning* WarningOfType(const std::shared_ptr<BaseTransferError>& record,
                               int32_t warning_type) {
    // The kind is tested before the cast and the warning type after it, so an error record or a
    // warning of another type gives null. The pointer is borrowed from the record and holds only
    // while something keeps that record alive, which matters to a caller that goes on to erase it.
    if (record->GetType() != BaseError::kWarning) return nullptr;
    auto* warning = dynamic_cast<TransferWarning*>(record.get());
    return warning != nullptr && warning->GetWarningType() == warning_type ? warning : nullptr;
}

// A new file-list warning of one of the file-system error types.
std::shared_ptr<TransferWarningFiles> MakeFileWarning(int32_t warning_type) {
    // The cases match the rows of kRows in AddFileError. A type added there needs a case here too:
    // for any other type this gives null, and UpdateFileWarning then files nothing.
    switch (warning_type) {
        case kWarningFileLocked:
            return std::make_shared<TransferWarningFileLocked>();
        case kWarningFilePermissions:
            return std::make_shared<TransferWarningFilePermissions>();
        case kWarningWriteAcl:
            return std::make_shared<TransferWarningWriteACL>();
        case kWarningReadAcl:
            return std::make_shared<TransferWarningReadACL>();
        case kWarningSetModificationTime:
            return std::make_shared<TransferWarningSetModificationTIme>();
        case kWarningInvalidFileName:
            return std::make_shared<TransferWarningInvalidFileName>();
        default:
            return nullptr;
    }
}

}  // namespace

namespace {

// The page of a tree warning's files, or "error" 22 when the position names
// no warning of its type.
template <class T>
bool WriteWarningTree(const std::shared_ptr<T>& warning, BencodedDict& out, bool expand,
                      const std::string& path, uint64_t first, uint64_t count) {
    if (!warning) {
        out.SetInt("error", SE_NO_WARNING);
        return false;
    }
    return warning->GetTree(out, expand, path, first, count);
}

}  // namespace

// Turns an index into records_ into a typed warning; an index past the end, a record of another
// type or a failed cast gives null. Erasing moves later records down, so an index taken earlier
// may name a different record, and the type check notices that only when the types differ.
template <class T>
std::shared_ptr<T> FolderState::WarningAt(size_t position, int32_t warning_type) const {
    if (position >= records_.size()) return nullptr;
    if (WarningOfType(records_[position], warning_type) == nullptr) return nullptr;
    return std::dynamic_pointer_cast<T>(records_[position]);
}

// Sorts the warnings of one type by IsIgnored(); "active" here means not dismissed and says
// nothing of IsActive(). Both links must be empty on entry, and a side without a record stays
// empty.
template <class T>
void FolderState::FindTreeWarnings(int32_t warning_type, std::shared_ptr<T>* ignored,
                                   std::shared_ptr<T>* active) const {
    for (const auto& record : records_) {
        TransferWarning* warning = WarningOfType(record, warning_type);
        if (warning == nullptr) continue;
        std::shared_ptr<T>& side = warning->IsIgnored() ? *ignored : *active;
        // The operations keep one of each; a second one is taken all the same.
        SOFT_ASSERT(!side);
        side = std::dynamic_pointer_cast<T>(record);
    }
}

// Drops the warnings of the type, dismissed or not, whose IsActive() has turned false. EraseAt
// returns the index to go on with, so the record that moves into the gap is looked at next and not
// skipped.
void FolderState::EraseInactiveWarnings(int32_t warning_type) {
    for (size_t i = 0; i < records_.size();) {
        const bool inactive =
            WarningOfType(records_[i], warning_type) != nullptr && !records_[i]->IsActive();
        i = inactive ? EraseAt(i) : i + 1;
    }
}

// ---- file-system errors ----------------------------------------------------

void FolderState::AddFileError(const FolderEntry* entry) {
    if (entry == nullptr) return;
    // An entry error becomes a record of its own and ends the call, so the file lists below
    // neither gain nor lose this path. The owner is needed for the settings; without one the call
    // goes on to the rows.
    if (owner_ != nullptr && entry->HasFSError(FolderEntry::kFsEntryError)) {
        auto file_error = std::make_shared<FileEntryError>(kNameTooLongCode);
        file_error->SetFile(entry->MakeLink(), owner_->GetStateSettings());
        AppendError(std::make_shared<TransferErrorFileEntry>(std::move(file_error)));
        return;
    }
    static constexpr std::pair<int32_t, uint32_t> kRows[] = {
        {kWarningFileLocked, FolderEntry::kFsLocked},
        {kWarningFilePermissions, FolderEntry::kFsPermissions},
        {kWarningWriteAcl, FolderEntry::kFsWriteAcl},
        {kWarningReadAcl, FolderEntry::kFsReadAcl},
        {kWarningSetModificationTime, FolderEntry::kFsModificationTime},
        {kWarningInvalidFileName, FolderEntry::kFsInvalidName},
    };
    // Every row is run, so one call both files new errors and clears old ones. An entry with only
    // kFsLocked set is added to the locked-files warning and taken out of the other five kinds
    // where it was listed.
    for (const auto& [warning_type, bit] : kRows) UpdateFileWarning(*entry, warning_type, bit);
}

// Brings the lists of one warning type in line with one bit of the entry. With the bit clear, the
// path leaves each warning that lists it. With the bit set, it goes to the last warning of the
// type, ignored or not, or to a new one.
void FolderState::UpdateFileWarning(const FolderEntry& entry, int32_t warning_type, uint32_t bit) {
    // These lists are keyed by GetPath(), while the conflict, modified-file and name-clash
    // warnings use GetFullPath(); a path in one form must not be looked up in a list of the other.
    const std::string path = entry.GetPath();
    const bool has_error = entry.HasFSError(bit);
    std::shared_ptr<TransferWarningFiles> target;
    for (size_t i = 0; i < records_.size();) {
        if (WarningOfType(records_[i], warning_type) == nullptr) {
            ++i;
            continue;
        }
        auto warning = std::dynamic_pointer_cast<TransferWarningFiles>(records_[i]);
        if (!warning) {
            ++i;
            continue;
        }
        // This may be left holding a record that is erased just below. That happens only with the
        // bit clear, and then the return after the loop comes before target is used.
        target = warning;
        if (!has_error && warning->HasFile(path)) {
            warning->RemoveFile(path);
            if (!warning->IsActive()) {
                i = EraseAt(i);
                continue;
            }
        }
        ++i;
    }
    if (!has_error) return;
    if (target) {
        target->AddFile(path);
        return;
    }
    // A new record lists its first file before the listeners hear of it.
    std::shared_ptr<TransferWarningFiles> made = MakeFileWarning(warning_type);
    if (!made) return;
    made->AddFile(path);
    AppendError(made);
}

// ---- conflicts and modified files ------------------------------------------

void FolderState::AddConflictWarning(const FolderEntry* entry) {
    if (entry == nullptr) return;
    const std::string path = entry->GetFullPath();
    std::shared_ptr<TransferWarningConflict> target;
    for (const auto& record : records_) {
        TransferWarning* warning = WarningOfType(record, kWarningConflict);
        if (warning == nullptr) continue;
        auto conflict = std::dynamic_pointer_cast<TransferWarningConflict>(record);
        if (!conflict) continue;
        // The first warning that is not ignored takes the file. An ignored one that lists only
        // other files does not stand in the way: the search goes on, and a new record is made if
        // nothing else turns up.
        if (!conflict->IsIgnored()) {
            target = conflict;
            break;
        }
        // The user dismissed this file's conflict already.
        if (conflict->HasFile(path)) return;
    }
    if (target) {
        target->AddFile(path);
        return;
    }
    auto made = std::make_shared<TransferWarningConflict>();
    made->AddFile(path);
    AppendError(made);
}

// Returns true only when the path was newly listed, be it in a new or in an existing warning. A
// null entry, a path already listed and a path the user has dismissed all give false.
bool FolderState::AddFileModifiedWarning(const FolderEntry* entry) {
    if (entry == nullptr) return false;
    const std::string path = entry->GetFullPath();
    std::shared_ptr<TransferWarningFileModified> target;
    for (const auto& record : records_) {
        if (WarningOfType(record, kWarningFileModified) == nullptr) continue;
        auto modified = std::dynamic_pointer_cast<TransferWarningFileModified>(record);
        // An ignored warning counts only if it lists this very path. With a.txt alone in an
        // ignored warning, a change to b.txt passes it by and can make a new record, while a
        // change to a.txt picks it and returns false below.
        if (modified && (!modified->IsIgnored() || modified->HasFile(path))) {
            target = modified;
            break;
        }
    }
    if (target && target->IsIgnored()) return false;
    if (!target) {
        auto made = std::make_shared<TransferWarningFileModified>();
        made->AddFile(path);
        AppendError(made);
        return true;
    }
    if (target->HasFile(path)) return false;
    target->AddFile(path);
    return true;
}

void FolderState::AddConflictFileNameWarning(const FolderEntry* entry,
                                             const std::string& stored_name) {
    if (entry == nullptr || stored_name.empty()) return;
    const std::string path = entry->GetFullPath();
    for (const auto& record : records_) {
        if (WarningOfType(record, kWarningConflictFileName) == nullptr) continue;
        if (auto clash = std::dynamic_pointer_cast<TransferWarningConflictFileName>(record)) {
            // The first record of the type takes the new pair whether or not it is ignored, so a
            // further clash makes no second record.
            clash->SetFile(path, stored_name);
            return;
        }
    }
    auto made = std::make_shared<TransferWarningConflictFileName>();
    made->SetFile(path, stored_name);
    AppendError(made);
}

// ---- peers -----------------------------------------------------------------

void FolderState::UpdatePeerTimeDiffWarning(const PeerID& peer, SYNC_ERROR last_result) {
    for (size_t i = 0; i < records_.size(); ++i) {
        if (WarningOfType(records_[i], kWarningPeerTimeDiff) == nullptr) continue;
        auto* time_diff = dynamic_cast<const TransferWarningPeerTimeDiff*>(records_[i].get());
        if (time_diff == nullptr || time_diff->GetPeerId() != peer) continue;
        // The peer's record stays while the result is still the excessive time difference and goes
        // on any other result. The return that follows keeps a second record from being filed for
        // the same peer and keeps i from being used after the erase.
        if (last_result != SE_MC_EXCESSIVE_TIME_DIFF) EraseAt(i);
        return;
    }
    if (last_result == SE_MC_EXCESSIVE_TIME_DIFF) {
        AppendError(std::make_shared<TransferWarningPeerTimeDiff>(peer));
    }
}

// ---- trackers out of reach ---------------------------------------------------

void FolderState::UpdateTrackerWarning(const SockAddr& ipv4, const SockAddr& ipv6,
                                       const std::vector<TrackerAttempt>& attempts) {
    if (owner_ == nullptr) return;
    for (size_t i = 0; i < records_.size(); ++i) {
        if (WarningOfType(records_[i], kWarningTrackerError) == nullptr) continue;
        auto* trackers = dynamic_cast<TransferWarningTrackerError*>(records_[i].get());
        // When SetServer returns false, nothing is erased or announced. Each way out of this block
        // returns, so only the first record of the type is ever looked at.
        if (trackers == nullptr || !trackers->SetServer(ipv4, ipv6, attempts)) return;
        if (!trackers->IsActive()) {
            EraseAt(i);
        } else {
            UpdateError(records_[i]);
        }
        return;
    }
    // An empty list of attempts is passed to an existing record above, but it does not start a new
    // one.
    if (attempts.empty()) return;
    auto made = std::make_shared<TransferWarningTrackerError>();
    made->SetServer(ipv4, ipv6, attempts);
    AppendError(made);
}

void FolderState::ClearTrackerWarning() {
    for (size_t i = 0; i < records_.size(); ++i) {
        if (WarningOfType(records_[i], kWarningTrackerError) != nullptr) {
            // One erase is enough, since UpdateTrackerWarning files a record only when it finds
            // none. Returning at once also avoids using the index after the records have moved.
            EraseAt(i);
            return;
        }
    }
}

// ---- files without a source ------------------------------------------------

void FolderState::BeginNoSourceUpdate(bool enabled) {
    // The recount before did not end; its collector is replaced.
    SOFT_ASSERT(!no_source_collector_);
    // A recount takes three steps: this call opens the collector over the present records,
    // AddNoSourceFile feeds it files, and UpdateNoSourceWarning commits the result. With no
    // collector in place the later two leave the existing warnings alone.
    if (!enabled || (owner_ != nullptr && owner_->IsMasterShareFilesJob())) return;
    std::shared_ptr<TransferWarningNoSource> ignored;
    std::shared_ptr<TransferWarningNoSource> active;
    FindTreeWarnings(kWarningNoSource, &ignored, &active);
    no_source_collector_ = std::make_unique<NoSourceCollector>(ignored, active);
}

void FolderState::AddNoSourceFile(const FolderEntry& entry) {
    if (no_source_collector_) no_source_collector_->Add(entry);
}

void FolderState::UpdateNoSourceWarning() {
    if (!no_source_collector_) {
        // A recount that did not run uses up the upgrade mark as well, so a later one files its
        // warning in the ordinary way.
        upgraded_from_version_ = 0;
        return;
    }
    // The commit has to come first: the IsActive() checks below must see what it left in the two
    // existing records.
    const std::shared_ptr<TransferWarningNoSource> made = no_source_collector_->Commit();
    const std::shared_ptr<TransferWarningNoSource> ignored = no_source_collector_->GetIgnored();
    const std::shared_ptr<TransferWarningNoSource> active = no_source_collector_->GetActive();
    if ((ignored && !ignored->IsActive()) || (active && !active->IsActive())) {
        EraseInactiveWarnings(kWarningNoSource);
    }
    if (made) AppendError(made);
    // Zero stays outside the range, so it stands for no upgrade to deal with. A stored 0x02050003
    // falls inside and 0x02060000 does not.
    if (upgraded_from_version_ >= 1 && upgraded_from_version_ <= kLastVersionBeforeSources) {
        // Files that lack a source right after an upgrade from a version
        // that did not tell of them are filed as already dismissed.
        SOFT_ASSERT(!ignored);
        SOFT_ASSERT(!active);
        const std::shared_ptr<TransferWarningNoSource> target = made ? made : active;
        if (target) {
            target->SetIgnored(true);
            // Dismissing the target beside an existing ignored record would leave two ignored
            // ones, while FindTreeWarnings expects one on each side.
            if (ignored) MergeIgnoredWarningsOfType(kWarningNoSource);
        }
    }
    no_source_collector_.reset();
    upgraded_from_version_ = 0;
}

bool FolderState::BuildNoSourceWarningTree(size_t position) {
    auto warning = WarningAt<TransferWarningNoSource>(position, kWarningNoSource);
    if (!warning) return false;
    // The mark is set before the early pass is asked for, so that the pass can find it. The true
    // returned below says that the position named a warning of this type, not that its tree is
    // ready.
    warning->SetTreePending(true);
    if (owner_ != nullptr) owner_->ScheduleUpdatePeersStat("folderstate");
    return true;
}

bool FolderState::GetNoSourceWarningTree(BencodedDict& out, size_t position, bool expand,
                                         const std::string& path, uint64_t first,
                                         uint64_t count) const {
    return WriteWarningTree(WarningAt<TransferWarningNoSource>(position, kWarningNoSource), out,
                            expand, path, first, count);
}

// ---- invalidated files -----------------------------------------------------

void FolderState::UpdateInvalidatedFilesWarning(const FolderEntry& entry) {
    std::shared_ptr<TransferWarningInvalidatedFiles> ignored;
    std::shared_ptr<TransferWarningInvalidatedFiles> active;
    FindTreeWarnings(kWarningInvalidatedFiles, &ignored, &active);
    InvalidatedFilesCollector collector(ignored, active);
    // A recount for a single entry, done in one call: the collector gets one update and is
    // committed at once. Records are erased only after the commit, when IsActive() shows what the
    // update left in them.
    collector.Update(entry);
    const std::shared_ptr<TransferWarningInvalidatedFiles> made = collector.Commit();
    if ((ignored && !ignored->IsActive()) || (active && !active->IsActive())) {
        EraseInactiveWarnings(kWarningInvalidatedFiles);
    }
    if (made) AppendError(made);
}

bool FolderState::GetInvalidatedFilesWarningTree(BencodedDict& out, size_t position, bool expand,
                                                 const std::string& path, uint64_t first,
                                                 uint64_t count) const {
    return WriteWarningTree(
        WarningAt<TransferWarningInvalidatedFiles>(position, kWarningInvalidatedFiles), out, expand,
        path, first, count);
}

bool FolderState::IgnoreInvalidatedFiles(size_t position, const std::string& path) {
    // Only a device that may not write the folder keeps invalidated files
    // aside; one that may write sends its own versions instead.
    if (owner_ == nullptr || owner_->CanWrite()) return false;
    auto chosen = WarningAt<TransferWarningInvalidatedFiles>(position, kWarningInvalidatedFiles);
    if (!chosen) return false;
    std::shared_ptr<FilesTree> extracted =
        chosen->ExtractPath(PathVector(path, owner_->GetPathSeparator()));
    if (!extracted) return false;
    // The files have left the chosen record and now live in the extracted tree alone, so each way
    // out from here has to put them into an ignored record.
    bool chosen_emptied = !chosen->IsActive();
    std::shared_ptr<TransferWarningInvalidatedFiles> ignored;
    // One pass erases the emptied record and finds the ignored one, in either order. For chosen
    // then ignored, the erase moves the ignored record to index 0, where it is found next. For
    // ignored then chosen, index 0 is remembered and the loop runs on to erase index 1.
    for (size_t i = 0; i < records_.size();) {
        if (chosen_emptied && records_[i] == chosen) {
            // The emptied record goes; it cannot take the files back even
            // when it was the ignored one.
            i = EraseAt(i);
            chosen_emptied = false;
            if (ignored) break;
            continue;
        }
        TransferWarning* warning = WarningOfType(records_[i], kWarningInvalidatedFiles);
        if (warning != nullptr && warning->IsIgnored()) {
            SOFT_ASSERT(!ignored);
            ignored = std::dynamic_pointer_cast<TransferWarningInvalidatedFiles>(records_[i]);
            if (!chosen_emptied) break;
        }
        ++i;
    }
    if (ignored) {
        // If the chosen record is itself the ignored one and still lists other files, this puts
        // the extracted files back into it.
        ignored->AddTree(extracted);
        return true;
    }
    auto made = std::make_shared<TransferWarningInvalidatedFiles>(extracted);
    made->SetIgnored(true);
    AppendError(made);
    return true;
}
