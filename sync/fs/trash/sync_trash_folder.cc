/*
 * Moves deleted or replaced files of a sync folder into a trash directory and remembers them by
 * hash, so their content can be found again. A move picks a free name, relocates the file, stamps
 * it with the present time and adds a record. Records are owned by a tree keyed by path and listed
 * in an index keyed by hash; both change together under mutex_. SaveToDb writes the changes, and
 * FinishSave queues them again if the commit failed. ScanTrash walks the directory and drops the
 * record of a file before deleting it. SetPath has to come first, as it creates the tree.
 */
#include "sync/fs/trash/sync_trash_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sync/core/core_lock.h"
#include "sync/core/sqlite/sqlite.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/handles/entry_location.h"
#include "sync/fs/handles/sync_handle.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/directory_iterator.h"
#include "sync/util/files/file_ops.h"
#include "sync/util/files/folder_root.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/files/scoped_descriptor.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

namespace {

// A delete that found nothing to delete did its job.
bool IsGone(int error) {
    // ENAMETOOLONG belongs here because a name the file system cannot hold cannot exist on it
    // either.
    return error == ENOENT || error == ENAMETOOLONG;
}

bool DeleteItem(const std::string& path, int32_t type, int32_t* error) {
    std::shared_ptr<SyncHandle> handle = CreateSyncHandle(path, type);
    return handle->Delete(false, error);
}

// The text cut to at most `length` bytes without splitting a UTF-8 sequence.
std::string CutUtf8(const std::string& text, size_t length) {
    // Bytes of the form 10xxxxxx continue a sequence, so the cut moves back until it stands before
    // a first byte. "né" is 6E C3 A9: cut to 2 it would split the é, so the result is "n".
    if (text.size() <= length) return text;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    return text.substr(0, length);
}

SYNC_ERROR CodeOfCreateError(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case EROFS:
            return SE_FS_NO_PERMISSIONS;
        case ENOSPC:
        case EDQUOT:
            return SE_FS_NOT_ENOUGH_FREE_SPACE;
        default:
            return SE_FS_NO_FOLDER;
    }
}

}  // namespace

SyncTrashFolder::ItemState SyncTrashFolder::ReadItem(const std::string& path) {
    ItemState state;
    if (IsCloudPath(path.c_str())) {
        const SyncFileInfo info = SyncFileInfo::Create(path, 0);
        // A cloud item that reports no error but does not exist is given ENOENT, the code lstat
        // uses, so callers can treat both kinds of path alike.
        state.error = info.GetError() != 0 ? info.GetError() : (info.Exists() ? 0 : ENOENT);
        state.directory = info.IsDirectory();
        state.size = info.GetSize();
        state.mtime = info.GetModificationTime();
        return state;
    }
    struct stat st {};
    // Describes a symlink itself, not what it points to.
    if (EntryLocation(path).Lstat(&st) != 0) {
        // A failure must not leave 0, which IsPathFree reads as "something is there".
        state.error = errno != 0 ? errno : EIO;
        return state;
    }
    state.directory = S_ISDIR(st.st_mode);
    state.size = static_cast<uint64_t>(st.st_size);
    state.mtime = st.st_mtim.tv_sec;
    return state;
}

// There is no tree yet: until SetTrashPath has run, InsertRecord refuses every record and lookups
// by path find nothing.
SyncTrashFolder::SyncTrashFolder(const std::string& root, bool enabled, int32_t mtime_resolution,
                                 std::shared_ptr<GeneralSettings> general)
    : general_(GeneralSettingsOrProcess(std::move(general))),
      root_(root),
      enabled_(enabled),
      mtimeResolution_(mtime_resolution),
      bridge_(FSBridge::Create(root)) {}

SyncTrashFolder::~SyncTrashFolder() = default;

void SyncTrashFolder::SetErrorHandler(std::weak_ptr<ErrorHandler> handler) {
    reporter_.SetErrorHandler(std::move(handler));
}

void SyncTrashFolder::ReportError(SYNC_ERROR code, const std::string& text) {
    reporter_.ErSetError(kTrashErrorScope, code, false, text);
}

// Starts with an empty tree even if the path is the same as before, so the records have to be
// loaded again afterwards. Deletions still queued for the database are kept.
void SyncTrashFolder::SetTrashPath(const std::string& path) {
    // A directory found for another path says nothing about this one.
    if (path != trashPath_) verified_.store(false);
    // Built before the lock is taken, which then covers just the exchange.
    auto tree = std::make_unique<FilesTree>(bridge_->GetPathSeparator(),
                                            std::make_unique<TrashTreeAllocator>());
    tree->CreateRoot(path);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    trashPath_ = path;
    // The index points into the old tree's records, which go with it.
    index_.Clear();
    tree_ = std::move(tree);
}

// The reservation is not stored, so it does not outlive the process. LoadFromDb takes the path
// from the row and not from "lpath".
void SyncTrashFolder::DeletedFile::Serialize(const std::string& path, BencodedDict* out) const {
    out->SetString("lpath", path.data(), path.size());
    out->SetInt64("size", size);
    out->SetInt64("mtime", mtime);
    // Left out when unset; LoadFromDb then reads it as 0.
    if (addtime > 0) out->SetInt64("addtime", addtime);
}

SyncTrashFolder::DeletedFile* SyncTrashFolder::AddEntry(const std::string& relative,
                                                        const ByteVector& hash, int64_t mtime,
                                                        int64_t size) {
    // No time of recording: here expiry goes by the modification time that TrashTime puts on the
    // file.
    return InsertRecord(relative, hash, mtime, 0, size);
}

SyncTrashFolder::DeletedFile* SyncTrashFolder::InsertRecord(const std::string& relative,
                                                            const ByteVector& hash, int64_t mtime,
                                                            int64_t addtime, int64_t size) {
    if (hash.empty()) return nullptr;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // -1 is what LoadFromDb passes for a field missing from the row, so incomplete rows end here.
    if (mtime == -1 || size == -1 || !tree_) return nullptr;
    // One path holds one record. A second one is refused rather than replacing the first, which
    // the index still points to.
    if (FindRecordLocked(relative)) {
        DebugLog(LOG_FS, "Trash: Won't add new entry with path \"%s\" - path is in use",
                 relative.c_str());
        return nullptr;
    }
    DeletedFile* record = tree_->NewPayload(mtime, hash, addtime, size);
    FilesNode* node = tree_->AddNode(PathVector(relative, tree_->GetSeparator()), record);
    if (!node) {
        // Not a path inside the trash.
        tree_->DeletePayload(record);
        return nullptr;
    }
    record->node = node;
    // Indexed last, once the tree has accepted the record and its node is set; the index then
    // holds no record without a node.
    index_.Add(hash, record);
    return record;
}

SyncTrashFolder::DeletedFile* SyncTrashFolder::FindRecordLocked(const std::string& relative) const {
    // GetRelativePath returns an empty string for a path outside the trash, which therefore simply
    // finds nothing.
    if (!tree_ || relative.empty()) return nullptr;
    return tree_->FindNode(relative);
}

const SyncTrashFolder::DeletedFile* SyncTrashFolder::FindRecord(const std::string& relative) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return FindRecordLocked(relative);
}

// The result carries a bare pointer to a record the tree owns. It is good only until that record
// is dropped or the tree replaced, and after the lock is released nothing but a reservation holds
// off expiry.
SyncTrashFolder::FoundFile SyncTrashFolder::MakeFound(DeletedFile* record) const {
    FoundFile found;
    if (!record) return found;
    found.path = record->node->GetDiskPath();
    found.mtime = record->mtime;
    found.size = record->size;
    found.record = record;
    return found;
}

bool SyncTrashFolder::HasFileWithHash(const ByteVector& hash) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return index_.HasFree(hash);
}

SyncTrashFolder::FoundFile SyncTrashFolder::FindFileByHash(const ByteVector& hash) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return MakeFound(index_.FindFree(hash));
}

// Finding and marking happen under one lock, so expiry cannot drop the record in between. From
// then on ExpireRecord refuses it, until ReleaseFile ends the reservation or RemoveFile drops the
// record.
SyncTrashFolder::FoundFile SyncTrashFolder::ReserveFileByHash(const ByteVector& hash) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    DeletedFile* record = index_.FindFree(hash);
    if (record) record->reserved = true;
    return MakeFound(record);
}

void SyncTrashFolder::ReleaseFile(const FoundFile& found) {
    if (!found.record) return;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Written through the pointer without a lookup, so the record must still exist: release it
    // before, not after, a RemoveFile.
    found.record->reserved = false;
}

void SyncTrashFolder::RemoveFile(const ByteVector& hash, const FoundFile& found) {
    if (!found.record) return;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Only a record the index lists under this hash is ours to drop.
    if (!index_.Remove(hash, found.record)) return;
    DropRecordLocked(found.record, true);
}

// The caller holds mutex_ and sees to the index itself. The record is gone when this returns, so
// anything needed from it has to be copied before.
void SyncTrashFolder::DropRecordLocked(DeletedFile* record, bool delete_row) {
    FilesNode* node = record->node;
    if (delete_row) pendingDeletions_.push_front(node->GetPath('/'));
    // A leaf goes as a whole. A node with children is also a folder on the way to other records,
    // so it stays and loses just its own payload.
    if (node->GetChildCount() == 0) {
        tree_->RemoveNode(node);
    } else {
        node->DestroyPayload();
    }
}

SyncTrashFolder::DeletedFile* SyncTrashFolder::LoadRecord(const std::string& relative,
                                                          const ByteVector& hash, int64_t mtime,
                                                          int64_t /*addtime*/, int64_t size) {
    // The stored addtime is not used here, since this kind of trash expires files by their
    // modification time.
    return AddEntry(relative, hash, mtime, size);
}

// The tree must exist by now: without one each record is refused, and a refused record's row is
// deleted at the end.
void SyncTrashFolder::LoadFromDb(SyncDb& db) {
    std::vector<std::string> refused;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (SQLiteQuery q = db.ReadDeletedFiles(); q != SQLiteQuery::End(); q.Next()) {
            std::string path;
            ByteVector hash;
            ByteVector data;
            q.Row() >> path >> hash >> data;
            // A row without data is passed over but not refused, so it stays in the table.
            if (data.empty()) continue;
            const BencodedDict dict(data);
            if (!dict.IsDict()) {
                refused.push_back(path);
                continue;
            }
            DeletedFile* record =
                LoadRecord(path, hash, dict.GetInt64("mtime", -1), dict.GetInt64("addtime", 0),
                           dict.GetInt64("size", -1));
            if (record) {
                // The record equals the row it came from, so the next save has nothing to write
                // for it.
                record->dirty = false;
            } else {
                // Bad values, a path in use or a path outside the trash: the row would fail the
                // same way at each start, so it is removed.
                refused.push_back(path);
            }
        }
    }
    if (refused.empty()) return;
    // Rows are deleted after the query reading them has ended and the lock is released, and all in
    // one transaction.
    SQLiteTransaction transaction(db.GetMainConnection());
    for (const std::string& path : refused) db.RemoveDeletedFile(path);
}

void SyncTrashFolder::SaveToDb(SyncDb& db) {
    // FinishSave takes the same mutex again at the end, which works because it is recursive.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    bool ownTransaction = false;
    {
        SQLiteTransaction transaction(db.GetMainConnection());
        // When this is false, FinishSave is not called here, and the unconfirmed lists stay filled
        // until it is.
        ownTransaction = transaction.IsActive();
        // Rows of records that left go first: a record since added under the
        // same path must keep the row written for it below.
        while (!pendingDeletions_.empty()) {
            // On a failure the path and all behind it stay queued for the next save.
            if (!db.RemoveDeletedFile(pendingDeletions_.front())) break;
            unconfirmedDeletions_.push_back(pendingDeletions_.front());
            pendingDeletions_.pop_front();
        }
        SQLiteStatement holder;
        for (const auto& [hash, records] : index_.GetMap()) {
            for (DeletedFile* record : records) {
                if (!record->dirty) continue;
                const std::string path = record->node->GetPath('/');
                BencodedDict dict;
                record->Serialize(path, &dict);
                // A record that could not be written stays dirty and is tried again next time.
                if (!db.SaveDeletedFile(path, hash, dict, holder)) continue;
                record->dirty = false;
                // Remembered by path and not by pointer, since the record may be dropped before
                // the commit is confirmed.
                unconfirmedWrites_.push_back(path);
            }
        }
    }
    // The inner block has closed the transaction by now, so the error state asked for includes the
    // commit.
    if (ownTransaction) FinishSave(!db.GetMainConnection()->HasError());
}

void SyncTrashFolder::FinishSave(bool committed) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!committed) {
        for (const std::string& path : unconfirmedWrites_) {
            // A record dropped since the save is not found and needs no second write.
            DeletedFile* record = FindRecordLocked(path);
            if (record) record->dirty = true;
        }
        // Older deletions go back ahead of any queued since.
        pendingDeletions_.splice(pendingDeletions_.begin(), unconfirmedDeletions_);
    }
    unconfirmedWrites_.clear();
    unconfirmedDeletions_.clear();
}

void SyncTrashFolder::MoveRecord(const std::string& from, const std::string& to) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    DeletedFile* record = FindRecordLocked(from);
    if (!record) return;
    // Copied because dropping the record destroys it, and the new one is made from its values.
    const DeletedFile copy = *record;
    index_.Remove(record->hash, record);
    DropRecordLocked(record, true);
    // Goes to InsertRecord and not to AddEntry, which a derived class may override to stamp the
    // present time; the move must not make the record younger. If the new path is refused, the
    // file is left without a record.
    DeletedFile* moved = InsertRecord(to, copy.hash, copy.mtime, copy.addtime, copy.size);
    if (moved) moved->reserved = copy.reserved;
}

std::list<std::string> SyncTrashFolder::GetPendingDeletions() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return pendingDeletions_;
}

// Serves as the filter of ScanTrash: true lets the file be deleted, false keeps it. A file without
// a record may go, one reserved for a restore may not.
bool SyncTrashFolder::ExpireRecord(const std::string& path, RemovedList* removed) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    DeletedFile* record = FindRecordLocked(GetRelativePath(path));
    if (!record) return true;
    if (record->reserved) return false;
    // Path and hash are taken before the drop below destroys the record.
    if (removed) removed->emplace_back(record->node->GetPath('/'), record->hash);
    index_.Remove(record->hash, record);
    // The scan's caller deletes the row with the list.
    DropRecordLocked(record, false);
    return true;
}

void SyncTrashFolder::SetPath(const std::string& prefs_path,
                              std::shared_ptr<TransferSettings> settings) {
    const size_t slash = prefs_path.rfind('/');
    // The last component of the path: "/data/f/.sync" gives ".sync", and the trash becomes the
    // "Archive" folder below it.
    prefsName_ = slash == std::string::npos ? prefs_path : prefs_path.substr(slash + 1);
    settings_ = std::move(settings);
    // Without a root the trash path is not set here, and as long as it is empty IsAvailable
    // answers false.
    if (root_.empty()) return;
    SetTrashPath(JoinPath(prefs_path, "Archive"));
    // Disk work stays out of the core lock; the first use makes the directory.
    if (!IsCoreLockHeld()) IsAvailable();
}

bool SyncTrashFolder::IsAvailable() {
    if (trashPath_.empty() || !enabled_.load()) return false;
    // Once confirmed, the disk is not asked again; SetTrashPath resets this when it gets a
    // different path.
    if (verified_.load()) return true;
    // A store that is not a file system needs no directory of its own for the trash.
    if (!bridge_->IsFileSystem()) {
        verified_.store(true);
        return true;
    }
    const ItemState trash = ReadItem(trashPath_);
    if (trash.Exists() && trash.directory) {
        verified_.store(true);
        ReportError(SE_NO_ERROR, std::string());
        return true;
    }
    std::shared_ptr<SyncHandle> folder = CreateSyncHandle(trashPath_, kEntryFolder);
    if (!folder->Create(false)) {
        const int error = folder->GetLastError();
        LogMessage(LOG_FS, "Unable to create directory \"%s\", error = %u", trashPath_.c_str(),
                   static_cast<uint32_t>(error));
        ReportError(CodeOfCreateError(error),
                    Strfmt_String("Unable to create directory \"%s\", error = %u",
                                  trashPath_.c_str(), static_cast<uint32_t>(error)));
        return false;
    }
    verified_.store(true);
    ReportError(SE_NO_ERROR, std::string());
    return true;
}

std::string SyncTrashFolder::GetVersionName(const std::string& name) {
    return name;
}

bool SyncTrashFolder::DeleteEntry(const SyncFileEntry& entry) {
    return DeleteEntryFile(*bridge_, prefsName_, entry);
}

// Judges the text alone and does not look at the disk. "a/../b" and "/a" are refused, while "a..b"
// passes because just whole components are compared.
bool SyncTrashFolder::IsInsideFolder(const std::string& relative) {
    if (relative.empty() || relative.front() == '/') return false;
    size_t start = 0;
    // `<=` lets the last component be examined too: its end is the size of the text, so start
    // becomes one more than the size and the loop stops.
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        const std::string component = relative.substr(start, end - start);
        if (component == "." || component == "..") return false;
        start = end + 1;
    }
    return true;
}

bool SyncTrashFolder::ToFolderRelative(const std::string& path, std::string* relative) const {
    // Besides the root and a slash there must be at least one more character, so the root itself
    // is not a member of the folder.
    if (root_.empty() || path.size() <= root_.size() + 1) return false;
    // The slash after the root is checked as well: with root "/data/f" the path "/data/fx/a" has
    // the same beginning but lies outside.
    if (path.compare(0, root_.size(), root_) != 0 || path[root_.size()] != '/') return false;
    *relative = path.substr(root_.size() + 1);
    return IsInsideFolder(*relative);
}

// Returns the path as the tree and the index know it, or an empty string for the trash directory
// itself and for paths outside it.
std::string SyncTrashFolder::GetRelativePath(const std::string& path) const {
    if (trashPath_.empty() || path.size() <= trashPath_.size() + 1) return std::string();
    if (path.compare(0, trashPath_.size(), trashPath_) != 0 || path[trashPath_.size()] != '/')
        return std::string();
    return path.substr(trashPath_.size() + 1);
}

void SyncTrashFolder::LogMoveFailure(const std::string& source, int error) {
    LogMessage(LOG_FS, "Failed to move file %s to trash. Error: %d", source.c_str(), error);
}

std::string SyncTrashFolder::MoveToTrash(const std::string& relative, int64_t* trash_time,
                                         bool remove_source) {
    if (!IsInsideFolder(relative)) {
        LogMoveFailure(JoinPath(root_, relative), EINVAL);
        return std::string();
    }
    // Neither this result nor that of PrepareFolders is checked; success is judged by the move
    // itself, and an empty return tells the caller that it failed.
    IsAvailable();
    const std::string source = JoinPath(root_, relative);
    // Comes before the name is chosen, as it may move an older file out of the way of a folder
    // this path needs.
    PrepareFolders(relative);
    const std::string destination = MakeUniqueName(JoinPath(trashPath_, relative));
    if (destination.empty() || !RelocateFile(source, destination, remove_source)) {
        // Both MakeUniqueName and RelocateFile leave their reason in errno, which is passed on
        // before another call can change it.
        LogMoveFailure(source, errno);
        return std::string();
    }
    return TrashTime(destination, trash_time);
}

// The trashed file's modification time becomes the moment it entered the
// trash, as far as the storage allows: expiry counts from it.
std::string SyncTrashFolder::TrashTime(const std::string& destination, int64_t* trash_time) {
    int64_t now = GetCachedWallSeconds();
    if (bridge_->SupportsFileTimes()) {
        std::shared_ptr<SyncHandle> file = CreateSyncHandle(destination, kEntryFile);
        if (!file->SetFileTimes(now, -1, nullptr)) {
            // A rewrite of the first bytes stamps the file where times cannot
            // be set.
            if (file->Open(5, false)) {
                // The same bytes are written back at offset 0, so the content does not change but
                // the storage updates the time. An empty file has no bytes to rewrite and keeps
                // the time it had.
                uint8_t head[4];
                const uint32_t got = file->Read(head, sizeof(head));
                IoStatus status;
                if (got > 0) file->WriteAt(head, got, 0, &status);
                file->Close();
            }
            // Asks what time the file really carries, because the record has to agree with the
            // file, not with the wish.
            now = file->GetModificationTime(nullptr);
        }
    } else {
        // Where times cannot be set at all, the one the storage gave the new item is taken.
        const ItemState info = ReadItem(destination);
        SOFT_ASSERT(info.size != 0);
        now = info.mtime;
    }
    if (trash_time) *trash_time = now;
    return destination;
}

// On failure false comes with the reason in errno, which the callers log.
bool SyncTrashFolder::RelocateFile(const std::string& source, const std::string& destination,
                                   bool remove_source) {
    if (source.empty() || destination.empty()) {
        errno = EINVAL;
        return false;
    }
    if (bridge_->CanRename()) {
        const EntryLocation from(source);
        // A rename takes the source away whatever remove_source says; the flag matters to the
        // copying branch below.
        if (from.Rename(EntryLocation(destination)) == 0) return true;
        // Saved because the lock query and the log call may overwrite errno.
        const int error = errno;
        if (error == EPERM && from.IsLocked()) {
            // The user's lock is the user's to lift: the file stays.
            LogMessage(LOG_FS, "Can't move locked file %s to trash", source.c_str());
        }
        errno = error;
        return false;
    }
    std::shared_ptr<SyncHandle> copy = CreateSyncHandle(destination, kEntryFile);
    if (!copy->CopyFrom(source, 1)) {
        // A failure without a code is passed on as EIO, so the caller is not told 0.
        errno = copy->GetLastError() != 0 ? copy->GetLastError() : EIO;
        return false;
    }
    if (remove_source) {
        int32_t error = 0;
        // The source goes after the copy has succeeded, so a failed copy does not cost the
        // content.
        if (!DeleteItem(source, kEntryFile, &error)) {
            errno = error;
            return false;
        }
    }
    return true;
}

bool SyncTrashFolder::PrepareFolders(const std::string& relative) {
    // Other stores have no folders to make.
    if (!bridge_->IsFileSystem()) return true;
    const char separator = bridge_->GetPathSeparator();
    std::string current = JoinPath(trashPath_, "");
    size_t start = 0;
    // Each pass handles a component that has a separator after it: "a/b/c.txt" makes "a" and "a/b"
    // below the trash, and the file name itself is left out.
    for (size_t end = relative.find(separator); end != std::string::npos;
         start = end + 1, end = relative.find(separator, start)) {
        // Doubled separators give an empty component, which names no folder.
        if (end == start) continue;
        current.append(relative, start, end - start);
        const ItemState item = ReadItem(current);
        if (item.Exists() && !item.directory) {
            // A file trashed earlier under the name of what is now a folder.
            const std::string aside = MakeUniqueName(current);
            if (aside.empty() || !RelocateFile(current, aside, true)) {
                LogMessage(LOG_FS, "Unable to move file \"%s\" that conflicts with folder",
                           current.c_str());
                return false;
            }
            // The record follows its file, or a lookup by hash would lead to the path that is
            // about to become a folder.
            MoveRecord(GetRelativePath(current), GetRelativePath(aside));
        }
        std::shared_ptr<SyncHandle> folder = CreateSyncHandle(current, kEntryFolder);
        if (!folder->Create(false)) {
            LogMessage(LOG_FS, "Unable to create directory \"%s\", error = %u", current.c_str(),
                       static_cast<uint32_t>(folder->GetLastError()));
            return false;
        }
        current.push_back(separator);
    }
    return true;
}

SyncTrashFolder::PathState SyncTrashFolder::IsPathFree(const std::string& candidate) {
    // A record takes the path even if its file has vanished, because InsertRecord would refuse a
    // second one there.
    if (FindRecord(GetRelativePath(candidate))) return PathState::kTaken;
    const int error = ReadItem(candidate).error;
    if (error == 0) return PathState::kTaken;
    if (error == ENOENT) return PathState::kFree;
    if (error == ENAMETOOLONG) return PathState::kTooLong;
    LogMessage(LOG_FS, "Unable to query path \"%s\" to check for uniqueness, error = %u",
               candidate.c_str(), static_cast<uint32_t>(error));
    // Set after the log call, which may change errno; MakeUniqueName returns straight after this
    // and leaves the value to its caller.
    errno = error;
    return PathState::kError;
}

// Returns a path that was free when it was checked; nothing is created, so the name is not held.
// An empty result comes with errno set.
std::string SyncTrashFolder::MakeUniqueName(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string directory =
        slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = path.substr(directory.size());
    // The last dot divides the name: "a.tar.gz" is tried as itself, then as "a.tar.1.gz". For
    // ".profile" the stem is empty, and the second try is ".1.profile".
    const size_t dot = name.rfind('.');
    const bool has_ext = dot != std::string::npos;
    std::string stem = has_ext ? name.substr(0, dot) : name;
    std::string ext = has_ext ? name.substr(dot + 1) : std::string();
    const size_t max_name = static_cast<size_t>(bridge_->GetMaxNameLength());

    // The counter is not advanced here but when a name is taken, so a shortened name is tried
    // again with the same number.
    for (uint32_t n = 0; n <= kMaxUniqueNameTries;) {
        // Built anew in each round from the current stem, so whatever a derived class or the
        // counter adds counts towards the length.
        std::string base = GetVersionName(directory + stem);
        if (n > 0) base.append(".").append(std::to_string(n));
        std::string candidate = has_ext ? std::string(base).append(".").append(ext) : base;
        const size_t name_length = candidate.size() - directory.size();
        if (name_length > max_name) {
            // Too long for one name: cut the stem first, then the extension.
            size_t excess = name_length - max_name;
            if (!stem.empty()) {
                // Lengths are in bytes. With a limit of 255, a stem of 296 and ".txt" make 300:
                // the excess is 45, the stem is cut to 251, and 251 + 4 fits.
                const size_t keep = stem.size() > excess ? stem.size() - excess : 0;
                excess -= stem.size() - keep;
                stem = CutUtf8(stem, keep);
            }
            if (excess > 0 && !ext.empty()) {
                ext = CutUtf8(ext, ext.size() > excess ? ext.size() - excess : 0);
                excess = 0;
            }
            // Stem and extension are used up and the rest is still too long, so no cut can help.
            // Otherwise each pass shortens one of them, which brings the loop to an end.
            if (excess > 0) break;
            continue;
        }
        switch (IsPathFree(candidate)) {
            case PathState::kFree:
                return candidate;
            case PathState::kTaken:
                ++n;
                break;
            case PathState::kTooLong:
                // The store takes shorter names than the platform allows.
                if (stem.empty()) {
                    LogMessage(LOG_FS,
                               "Unable to query path \"%s\" to check for uniqueness, error = %u",
                               candidate.c_str(), static_cast<uint32_t>(ENAMETOOLONG));
                    errno = ENAMETOOLONG;
                    return std::string();
                }
                // The store does not say how much it allows, so the stem is halved until a name is
                // accepted or nothing is left of it.
                stem = CutUtf8(stem, stem.size() / 2);
                break;
            case PathState::kError:
                return std::string();
        }
    }
    LogMessage(LOG_FS, "Unable to find a free name in the trash for \"%s\"", path.c_str());
    // Stands for running out of numbers as well as for a name that cannot be cut short enough.
    errno = EEXIST;
    return std::string();
}

// Works from the inside out: files are moved, sub-folders handled by recursion, and the emptied
// folder is deleted last. A failure stops the walk and keeps the folder, but what has moved
// already stays in the trash. The files get no records on this way, so a lookup by hash does not
// find them.
bool SyncTrashFolder::MoveFolderToTrash(const std::string& relative) {
    if (!IsInsideFolder(relative)) return false;
    const std::string full = JoinPath(root_, relative);
    if (enabled_.load()) {
        // A trash that cannot take the files leaves the folder alone.
        if (!IsAvailable()) return false;
        const char separator = bridge_->GetPathSeparator();
        for (DirectoryIterator it = EntryLocation(full).List(); !it.IsEnd(); it.Next()) {
            if (it->GetError() != 0) {
                LogMessage(LOG_FS, "Trash: walk dir failed for folder \"%s\" failed, error = %d",
                           full.c_str(), it->GetError());
                return false;
            }
            const std::string child =
                std::string(relative).append(1, separator).append(it->GetName());
            if (it->GetEntryType() == kEntryFolder) {
                if (!MoveFolderToTrash(child)) return false;
            } else {
                int64_t time = 0;
                if (MoveToTrash(child, &time, true).empty()) return false;
            }
        }
    }
    // With the trash off the walk is skipped and the folder is deleted directly.
    std::shared_ptr<SyncHandle> folder = CreateSyncHandle(full, kEntryFolder);
    return folder->Delete(true, nullptr);
}

void SyncTrashFolder::MovePlaceholderToTrash(const std::string& path) {
    SOFT_ASSERT(HasPlaceholderExtension(path));
    std::string relative;
    if (!ToFolderRelative(path, &relative)) {
        LogMoveFailure(path, EINVAL);
        return;
    }
    const ItemState item = ReadItem(path);
    if (!item.Exists() && item.error != ENOENT) {
        // What cannot be read is never taken for an empty placeholder.
        LogMoveFailure(path, item.error);
        return;
    }
    // A missing placeholder counts as empty and falls through to the delete below, which then
    // finds nothing to do.
    const uint64_t size = item.size;
    if (enabled_.load() && size != 0) {
        if (IsAvailable()) {
            int64_t time = 0;
            MoveToTrash(relative, &time, true);
        }
        // Otherwise the file stays: a trash that is on never deletes content.
        return;
    }
    DeleteItem(path, kEntryFile, nullptr);
}

bool SyncTrashFolder::DeleteEntryFile(const FSBridgeImplBase& bridge, const std::string& prefs_name,
                                      const SyncFileEntry& entry) {
    int32_t error = 0;
    // The side files are cleared once the item itself is gone; after a real failure they stay with
    // it.
    if (!DeleteItem(entry.GetFullPath(), kEntryFile, &error) && !IsGone(error)) return false;
    return DeleteEntrySideFiles(bridge, prefs_name, entry);
}

bool SyncTrashFolder::DeleteEntrySideFiles(const FSBridgeImplBase& bridge,
                                           const std::string& prefs_name,
                                           const SyncFileEntry& entry) {
    int32_t error = 0;
    // With such a store the leftover to clear is an unfinished upload, not a local side file, so
    // this branch returns by itself.
    if (bridge.UploadsInParts()) {
        // The upload is recorded under the path it was written to: the item
        // itself where downloads go in place, else its temporary object.
        const std::string temp = entry.GetTempPath('/', prefs_name);
        std::shared_ptr<SyncHandle> upload =
            CreateSyncHandle(bridge.DownloadsInPlace() ? entry.GetFullPath() : temp, kEntryFile);
        return upload->AbortUpload(temp, &error) || IsGone(error);
    }
    if (!bridge.IsCloud()) {
        if (!DeleteItem(entry.GetPlaceholderPath(), kEntryFile, &error) && !IsGone(error)) {
            return false;
        }
    }
    // Cleared because IsGone reads it again: an ENOENT left from the placeholder could pass for
    // the result of the next delete.
    error = 0;
    return DeleteItem(entry.GetSideFilePath(prefs_name, "").append(".!sync"), kEntryFile, &error) ||
           IsGone(error);
}

bool SyncTrashFolder::MoveFileToTrash(const std::string& relative, const ByteVector& hash,
                                      int64_t size, std::string* trash_path, bool remove_source) {
    if (enabled_.load()) {
        // A trash that is on but cannot take the file keeps it where it is.
        if (!IsAvailable()) return false;
        int64_t time = 0;
        const std::string moved = MoveToTrash(relative, &time, remove_source);
        if (trash_path) *trash_path = moved;
        // A file of unknown size (-1) or without a hash is moved all the same, but gets no record
        // and cannot be found by its content.
        if (size != -1 && !moved.empty() && !hash.empty()) {
            AddEntry(GetRelativePath(moved), hash, time, size);
        }
        return !moved.empty();
    }
    // MoveToTrash makes this check for itself; the direct delete has to make its own.
    if (!IsInsideFolder(relative)) return false;
    return DeleteItem(JoinPath(root_, relative), kEntryFile, nullptr);
}

namespace {

// The folder holding the item, opened beneath its registered root (an O_PATH
// descriptor), with the item's name in *name; outside every root AT_FDCWD
// and the path itself. -1 with errno.
int OpenLinkSide(const std::string& path, std::string* name) {
    const EntryLocation location(path);
    if (!location.IsBelowRoot()) {
        *name = path;
        return AT_FDCWD;
    }
    // A path below a root is resolved from that root's descriptor, so the link is made in the
    // folder opened here and not by walking the full path again.
    return location.GetRoot()->OpenParent(location.GetRelative(), name);
}

}  // namespace

// Adds a second name for the file in the trash and leaves the first in place, so the caller can go
// on to replace it. Both names must lie on one file system, as hard links do not reach across.
// Nothing is recorded yet; that is left to RecordLinked.
std::string SyncTrashFolder::LinkIntoTrash(const std::string& relative) {
    if (!IsInsideFolder(relative)) {
        errno = EINVAL;
        return std::string();
    }
    if (!bridge_->IsFileSystem() || !IsAvailable()) {
        errno = ENOTSUP;
        return std::string();
    }
    PrepareFolders(relative);
    const std::string destination = MakeUniqueName(JoinPath(trashPath_, relative));
    if (destination.empty()) return std::string();
    std::string from_name, to_name;
    const ScopedDescriptor from(OpenLinkSide(JoinPath(root_, relative), &from_name));
    // Compared with -1 exactly: AT_FDCWD is negative as well and is a valid start for linkat.
    if (from.Get() == -1) return std::string();
    const ScopedDescriptor to(OpenLinkSide(destination, &to_name));
    if (to.Get() == -1) return std::string();
    // No AT_SYMLINK_FOLLOW: the name itself is linked, never what it points to.
    if (linkat(from.Get(), from_name.c_str(), to.Get(), to_name.c_str(), 0) != 0) {
        return std::string();
    }
    return destination;
}

void SyncTrashFolder::RecordLinked(const std::string& trash_path, const ByteVector& hash,
                                   int64_t size) {
    int64_t time = 0;
    // The time belongs to the file and not to the name. As long as the source name is still a link
    // to it, the new time shows there too, so the source should be replaced first.
    TrashTime(trash_path, &time);
    if (size != -1 && !hash.empty()) AddEntry(GetRelativePath(trash_path), hash, time, size);
}

void SyncTrashFolder::MoveEntryToTrash(const SyncFileEntry& entry) {
    DebugLog(LOG_FS, "Trash: moving entry %s to trash", entry.ToDebugDict().c_str());
    // Comes before the switch, since a placeholder is handled by its own path, whatever the
    // entry's type.
    if (entry.IsPlaceholder(false)) {
        MovePlaceholderToTrash(entry.GetPlaceholderPath());
        return;
    }
    const std::string path = entry.GetFullPath();
    switch (entry.GetType()) {
        case kEntryFile: {
            std::string relative;
            if (enabled_.load() && ReadItem(path).Exists()) {
                // A file the trash cannot take stays: outside the folder, or
                // with the trash unavailable (that error is reported).
                if (!ToFolderRelative(path, &relative)) {
                    LogMoveFailure(path, EINVAL);
                    return;
                }
                if (!IsAvailable()) return;
                int64_t time = 0;
                const std::string moved = MoveToTrash(relative, &time, true);
                if (!moved.empty()) {
                    // The record keeps the hash the entry was known by; the content is not hashed
                    // again here.
                    AddEntry(GetRelativePath(moved), entry.GetFileHash().ToByteVector(), time,
                             entry.GetSize());
                }
                return;
            }
            // Reached with the trash off or with no file found at the path; apart from the item,
            // its side files still need clearing.
            DeleteEntry(entry);
            return;
        }
        // Folders are left alone here; MoveFolderToTrash takes them with their content.
        case kEntryFolder:
            return;
        case kEntrySymlink:
            // Without settings, or with symlinks not supported, the link stays. Otherwise the link
            // itself is removed and does not go to the trash.
            if (settings_ && settings_->Get<bool>(TS_fs_symlinks_supported)) {
                EntryLocation(path).Unlink();
            }
            return;
        case kEntryEmptyFile:
            DeleteItem(path, kEntryFile, nullptr);
            return;
        case kEntryStream:
            DeleteItem(entry.GetTempPath(bridge_->GetPathSeparator(), prefsName_), kEntryFile,
                       nullptr);
            return;
        default:
            return;
    }
}

// True means the scan ran through to the end and the statistics are fresh. In the other cases the
// earlier figures stay, though `removed` may already hold records dropped before a stop.
bool SyncTrashFolder::ScanTrash(RemovedList* removed) {
    const ItemState trash = ReadItem(trashPath_);
    if (!trash.Exists() || !trash.directory) {
        DebugLog(LOG_FS, "Trash: scan for folder \"%s\" skipped, trash is missing",
                 trashPath_.c_str());
        return false;
    }
    if (!enabled_.load()) {
        DebugLog(LOG_FS, "Trash: scan for folder \"%s\" skipped, trash is disabled",
                 trashPath_.c_str());
        return false;
    }
    DebugLog(LOG_FS, "Trash: scan for folder \"%s\" started, max file age = %d days",
             trashPath_.c_str(), general_->sync_trash_ttl.load());
    uint32_t count = 0;
    uint64_t bytes = 0;
    // The result is not needed, because the trash directory itself stays even when it has become
    // empty. Expiry of each file goes through ExpireRecord, which fills the list.
    Cleanup(trashPath_, std::set<std::string>(), &count, &bytes,
            [this, removed](const std::string& path) { return ExpireRecord(path, removed); });
    if (stopping_.load()) {
        DebugLog(LOG_FS, "Trash: scan for folder \"%s\" aborted due to shutdown",
                 trashPath_.c_str());
        return false;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        lastScanCount_ = count;
        lastScanBytes_ = bytes;
    }
    DebugLog(LOG_FS, "Trash: scan for folder \"%s\" finished", trashPath_.c_str());
    return true;
}

void SyncTrashFolder::GetScanStats(uint32_t* count, uint64_t* bytes) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    *count = lastScanCount_;
    *bytes = lastScanBytes_;
}

// True means that nothing is left in the directory, upon which CleanupElement removes it; a
// directory that was empty from the start qualifies too. An early stop or a failed listing gives
// false, so a folder not fully seen is kept.
bool SyncTrashFolder::Cleanup(const std::string& directory, const std::set<std::string>& keep,
                              uint32_t* count, uint64_t* bytes, const CleanupFilter& filter) {
    // A limit of 0 days turns expiry off altogether.
    if (general_->sync_trash_ttl.load() == 0) return false;
    bool all_removed = true;
    for (DirectoryIterator it = EntryLocation(directory).List(); !it.IsEnd(); it.Next()) {
        if (stopping_.load()) return false;
        if (it->GetError() != 0) {
            LogMessage(LOG_FS, "Trash: walk dir failed for folder \"%s\" failed, error = %d",
                       directory.c_str(), it->GetError());
            return false;
        }
        CleanupElement(directory, it->GetName(), it->GetEntryType(), keep, count, bytes, filter,
                       &all_removed);
    }
    return all_removed;
}

// The return value is true on every path; what the caller learns comes through all_removed and the
// two counters, which add up what stays.
bool SyncTrashFolder::CleanupElement(const std::string& directory, const std::string& name,
                                     int32_t type, const std::set<std::string>& keep,
                                     uint32_t* count, uint64_t* bytes, const CleanupFilter& filter,
                                     bool* all_removed) {
    const std::string path = JoinPath(directory, name);
    // Compared by bare name, so a kept name is spared at each level of the trash.
    if (type == kEntryFile && keep.count(name) != 0) {
        *count += 1;
        *bytes += ReadItem(path).size;
        *all_removed = false;
        return true;
    }
    if (type == kEntryFolder) {
        // The filter governs every level, so records below the top stay in
        // step with the files.
        if (Cleanup(path, keep, count, bytes, filter)) {
            CreateSyncHandle(path, kEntryFolder)->Delete(false, nullptr);
            DebugLog(LOG_FS, "Trash: removing folder %s from sync trash", path.c_str());
        } else {
            *all_removed = false;
        }
        return true;
    }
    const ItemState info = ReadItem(path);
    if (!info.Exists() && info.error != ENOENT) {
        // Unreadable is not expired: the file stays, and so does its folder.
        *all_removed = false;
        return true;
    }
    const int64_t max_age = static_cast<int64_t>(general_->sync_trash_ttl.load()) * 86400;
    const int64_t age = GetCachedWallSeconds() - info.mtime;
    // A file aged exactly the limit stays: with 30 days, 2592000 seconds is kept and 2592001 goes.
    if (age <= max_age) {
        *count += 1;
        *bytes += info.size;
        *all_removed = false;
        return true;
    }
    // Asked last because agreeing has an effect: ExpireRecord drops the record, so the file must
    // be one that is about to be deleted.
    if (filter && !filter(path)) {
        // Still there: the folder holding it is not empty.
        *all_removed = false;
        return true;
    }
    DebugLog(LOG_FS, "Trash:Removing file %s from sync trash", path.c_str());
    DeleteItem(path, kEntryFile, nullptr);
    return true;
}
