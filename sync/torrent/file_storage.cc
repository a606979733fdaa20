/*
 * Holds the two file handles of one transfer, the original file and the suffix file that receives
 * the download, and opens them on demand. Init derives both paths from the entry and creates the
 * handles closed; SetPieceLayout supplies the piece size, which has to be in place before the
 * suffix file is first opened. GetHandle then routes a request to OpenOriginal, which takes an
 * opportunistic lock first for a plain file, or to OpenFile, which also sizes a new file and
 * begins its upload. One recursive mutex guards opening and closing, and a broken lock closes the
 * original handle again.
 */
#include "sync/torrent/file_storage.h"

#include <fcntl.h>

#include <algorithm>

#include "sync/fs/handles/sync_handle.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/base_torrent_file.h"
#include "sync/util/files/file_io.h"
#include "sync/util/util_helpers.h"

namespace {

uint64_t HandleNumber(const SyncHandle* handle) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
}

bool IsOpen(const std::shared_ptr<SyncHandle>& handle) {
    return handle && handle->IsOpen();
}

// Both files lie in the user's folder, where anyone (a peer's synced link
// included) may have put a link in their place: a link there is refused,
// never followed, also where no held root guards the folder.
constexpr int32_t kNoLinkFlags = O_NOFOLLOW;

}  // namespace

FileStorage::FileStorage(BaseTorrentFile* owner)
    : owner_(owner), last_check_(GetCachedSteadySeconds()) {}

FileStorage::~FileStorage() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    CloseOriginalLocked();
    CloseSuffixLocked();
}

// Must run before a handle is requested, since the getters return null until it has created them.
// A negative entry size is stored as 0, so the unsigned size never wraps to a huge value.
void FileStorage::Init(const SyncFileEntry& entry) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    executable_ = (entry.GetPerm() & 0100) != 0;
    file_size_ = entry.GetSize() > 0 ? static_cast<uint64_t>(entry.GetSize()) : 0;
    piece_count_ = entry.GetTotalPieces();
    const std::shared_ptr<SyncFilesController>& controller = owner_->GetController();
    const bool in_place = controller && controller->Store().DownloadsInPlace();
    const std::string prefs = owner_->GetPrefsDirectory();

    kind_ = kEntryFile;
    original_path_ = entry.GetFullPath();
    if (entry.GetType() == kEntryStream) {
        const bool streams_synced =
            controller && controller->GetSettings() &&
            controller->GetSettings()->Get<bool>(TS_sync_extended_attributes) &&
            controller->Store().SyncsStreams();
        // A stream entry is opened as a real stream only in the last branch: not flagged as stored
        // in a file, not an in-place folder with stream syncing off, and already downloaded. The
        // first two branches redirect it to its store path as an ordinary file; a stream that
        // matches none keeps its full path and the file kind.
        if (entry.HasFlag(SyncFileEntry::kStreamAsFile)) {
            original_path_ = entry.GetStreamStorePath('/', prefs);
        } else if (in_place && !streams_synced) {
            original_path_ = entry.GetStreamStorePath('/', prefs);
        } else if (entry.IsDownloaded(true)) {
            kind_ = kEntryStream;
        }
    }
    // With in-place downloads both handles name the same path, and the temp path is handed to the
    // upload as its state instead of being a data file.
    if (in_place) {
        suffix_path_ = original_path_;
        upload_state_ = entry.GetTempPath('/', prefs);
    } else {
        suffix_path_ = entry.GetTempPath('/', prefs);
    }
    // The folder offers no asynchronous I/O switch: both handles are the
    // handle factory's.
    async_ = false;
    original_ = CreateSyncHandle(original_path_, static_cast<int32_t>(kind_));
    suffix_ = CreateSyncHandle(suffix_path_, static_cast<int32_t>(kind_));
}

void FileStorage::SetHandlesForTesting(std::shared_ptr<SyncHandle> original,
                                       std::shared_ptr<SyncHandle> suffix) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    CloseOriginalLocked();
    CloseSuffixLocked();
    original_ = std::move(original);
    suffix_ = std::move(suffix);
}

void FileStorage::SetPieceLayout(uint32_t count, uint32_t size) {
    piece_count_ = count;
    piece_size_ = size;
}

// The last piece takes what the full pieces leave: with a 10-byte file, 4-byte pieces and a count
// of 3, piece 2 has 10 - 2 * 4 = 2 bytes. The subtraction is unsigned, so count and size must
// match the file size.
uint64_t FileStorage::GetPieceSize(uint64_t piece) const {
    if (piece + 1 == piece_count_) return file_size_ - piece * piece_size_;
    return piece_size_;
}

std::string FileStorage::GetPath(int32_t type) const {
    return type == kFileStorageOriginal ? original_path_ : suffix_path_;
}

// A non-null result does not mean success: on failure the closed handle is returned, so callers
// check IsOpen or the error. The error is left untouched when the open succeeds.
std::shared_ptr<SyncHandle> FileStorage::OpenOriginal(int32_t mode, int32_t* error) {
    HARD_ASSERT(mode == -1 || mode == kOpenRead || mode == kOpenReadOnly);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!original_) return nullptr;
    if (original_->IsOpen()) {
        // The handle's lost-lock query answers no on this platform: the
        // check only keeps its pace.
        const int64_t now = GetCachedSteadySeconds();
        if (now - last_check_ > 1) last_check_ = now;
        return original_;
    }
    if (kind_ == kEntryFile) {
        // The lock comes before the open and names this object as its listener, so a break reaches
        // OnOppLockBroken.
        std::shared_ptr<OppLock> lock = OppLock::Create(original_path_, this);
        if (!lock || lock->GetResult() != 0) {
            if (error) *error = 300;
            LogMessage(LOG_FS, "FSTORAGE: Error obtaining opp lock for \"%s\": %u",
                       original_path_.c_str(), lock ? lock->GetResult() : 0u);
            return original_;
        }
        if (lock->NeedsHandleLocking()) original_->EnableLocking();
        opp_lock_ = std::move(lock);
    } else {
        original_->EnableLocking();
    }
    // A mode of -1 means the caller has no preference and gets kOpenRead.
    const int32_t open_mode = mode == -1 ? kOpenRead : mode;
    if (!original_->Open(open_mode, owner_->GetGeneralSettings().unbuffered_io.load(), kNoLinkFlags,
                         0, executable_)) {
        if (error) *error = original_->GetLastError();
        LogMessage(LOG_FS, "FSTORAGE: Error opening \"%s\": %d", original_path_.c_str(),
                   original_->GetLastError());
        // A failed open gives the lock back, so none stays held without an open handle.
        if (opp_lock_) opp_lock_->Release();
        opp_lock_.reset();
        return original_;
    }
    DebugLog(LOG_FS | LOG_DETAIL3, "FSTORAGE: Opened handle %Lu - \"%s\"",
             HandleNumber(original_.get()), original_path_.c_str());
    return original_;
}

// An already open handle is returned whatever mode is asked for; the preparation runs just after a
// fresh open.
std::shared_ptr<SyncHandle> FileStorage::OpenFile(int32_t mode, int32_t* error) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!suffix_ || suffix_->IsOpen()) return suffix_;
    if (!suffix_->Open(mode, owner_->GetGeneralSettings().unbuffered_io.load(), kNoLinkFlags, 0,
                       executable_)) {
        if (error) *error = suffix_->GetLastError();
        LogMessage(LOG_FS, "FSTORAGE: Error opening \"%s\": %d", suffix_path_.c_str(),
                   suffix_->GetLastError());
        return suffix_;
    }
    DebugLog(LOG_FS | LOG_DETAIL3, "FSTORAGE: Opened handle %Lu - \"%s\"",
             HandleNumber(suffix_.get()), suffix_path_.c_str());
    PrepareSuffix(error);
    return suffix_;
}

// Called with the mutex held and the suffix handle open. Failures are logged and reported through
// the error while the handle stays open; an upload error replaces an earlier sizing error.
void FileStorage::PrepareSuffix(int32_t* error) {
    // Pieces already written must keep their bytes: their file is never
    // resized.
    const bool holds_pieces = owner_->GetHeldPieceCount() != 0;
    if (!holds_pieces) {
        int32_t result = 0;
        const std::shared_ptr<TransferSettings>& settings = owner_->GetSettings();
        // The global advanced setting wins over the folder's own preallocation setting; with
        // neither, the file is not sized here.
        if (owner_->GetGeneralSettings().advanced_preallocate.load()) {
            if (!suffix_->SetValidDataLength(file_size_, &result)) {
                LogMessage(LOG_FS,
                           "FSTORAGE: unable to truncate (adv) suffix for file \"%s\", error %u",
                           suffix_path_.c_str(), static_cast<uint32_t>(result));
                if (error) *error = result;
            }
        } else if (settings && settings->Get<bool>(TS_preallocate)) {
            if (!suffix_->SetSize(file_size_, &result)) {
                LogMessage(LOG_FS, "FSTORAGE: unable to truncate suffix for file \"%s\", error %u",
                           suffix_path_.c_str(), static_cast<uint32_t>(result));
                if (error) *error = result;
            }
        }
    }
    // An aggregation of 0 counts as 1, so the part size is at least one piece; 4 pieces of 1 MiB
    // give parts of 4 MiB.
    const uint64_t parts = std::max<uint64_t>(owner_->GetWriteAggregation(), 1);
    int32_t upload_error = 0;
    if (!suffix_->BeginUpload(file_size_, parts * piece_size_, holds_pieces, upload_state_,
                              &upload_error)) {
        LogMessage(LOG_FS,
                   "FSTORAGE: unable to initiate multipart upload for file \"%s\", error %u",
                   suffix_path_.c_str(), static_cast<uint32_t>(upload_error));
        if (error) *error = upload_error;
    }
}

std::shared_ptr<SyncHandle> FileStorage::GetHandle(int32_t type, int32_t mode, int32_t* error) {
    if (type == kFileStorageOriginal) return OpenOriginal(mode, error);
    // Read requests are widened to read-write because the open handle is shared: a later writer
    // would get this same handle, whatever mode it asked for.
    const int32_t suffix_mode =
        (mode == kOpenRead || mode == kOpenReadOnly) ? kOpenReadWrite : mode;
    return OpenFile(suffix_mode, error);
}

void FileStorage::CloseOriginalLocked() {
    if (IsOpen(original_)) {
        DebugLog(LOG_FS | LOG_DETAIL3, "FSTORAGE: Closed handle %Lu - \"%s\"",
                 HandleNumber(original_.get()), original_path_.c_str());
        original_->Close();
    }
    // Runs even when the handle is already closed, and after the close, so the file is no longer
    // open when its lock goes.
    if (opp_lock_) opp_lock_->Release();
    opp_lock_.reset();
}

void FileStorage::CloseSuffixLocked() {
    if (!IsOpen(suffix_)) return;
    DebugLog(LOG_FS | LOG_DETAIL3, "FSTORAGE: Closed handle %Lu - \"%s\"",
             HandleNumber(suffix_.get()), suffix_path_.c_str());
    suffix_->Close();
}

void FileStorage::CloseOriginal() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    CloseOriginalLocked();
}

void FileStorage::CloseHandle() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    CloseOriginalLocked();
    CloseSuffixLocked();
}

bool FileStorage::HasOpenHandle() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return IsOpen(original_) || IsOpen(suffix_);
}

// The suffix handle stays open, so writing can continue. The mutex is recursive, so a call on a
// thread already inside another method here does not deadlock.
void FileStorage::OnOppLockBroken() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    LogMessage(LOG_FS,
               "FSTORAGE: file \"%s\" opplock has been broken, will close handle to original file",
               original_path_.c_str());
    CloseOriginalLocked();
}
