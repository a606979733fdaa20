/*
 * Carries out a file transfer's disk and hashing work as jobs for a worker queue. A job is given
 * its input when built, does the slow part in Run, keeps the outcome in its own members and hands
 * it to a callback in Complete, so Complete has to follow Run. The base class holds a reference on
 * the transfer for the job's lifetime and sorts jobs by transfer and offset. Block reads and
 * writes go through the transfer's storage object, a whole-file read opens its own path, and the
 * recheck compares an entry's record with the disk before a transfer starts.
 */
#include "sync/torrent/torrent_jobs.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "sync/fs/opp_lock.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/base_torrent_file.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/file_ops.h"

namespace {

constexpr TorrentJob::Activity kActivityHash = 6;
constexpr TorrentJob::Activity kActivityRead = 7;
constexpr TorrentJob::Activity kActivityWrite = 8;
constexpr TorrentJob::Activity kActivityRecheck = 4;

// A positional transfer is given at most 4 GiB - 1 bytes at once.
uint32_t TransferLength(uint64_t length) {
    // A plain cast would wrap: 4 GiB + 10 bytes would turn into 10. With the limit, a larger
    // request moves less than was asked, and the callers' check of the byte count reports that as
    // an error.
    return length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
}

// Called after a failure, and the result is never 0, since 0 would read as success: the error
// passed in comes first, then the handle's own last error, then EBADF when neither names a cause.
uint32_t ErrorOf(const std::shared_ptr<SyncHandle>& handle, int32_t error) {
    if (error != 0) return static_cast<uint32_t>(error);
    const int32_t last = handle ? handle->GetLastError() : 0;
    return static_cast<uint32_t>(last != 0 ? last : EBADF);
}

// Zero length is answered first because length - 1 would wrap. For the bytes 0, 0, 5 the compare
// sets (0, 0) against (0, 5) and fails. With one byte memcmp compares nothing, so the test of the
// first byte decides alone.
bool AllZero(const uint8_t* data, uint64_t length) {
    if (length == 0) return false;
    // The first byte zero and every byte equal to the next: all zero.
    return data[0] == 0 && memcmp(data, data + 1, static_cast<size_t>(length - 1)) == 0;
}

// "/a/b" gives "/a". Both "/a" and a name without a slash give an empty string.
std::string ParentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

// Turns a buffer object whose memory could not be had into null, so callers have a single thing to
// test; ReadFileJob reports it as ENOMEM.
std::shared_ptr<DiskBuffer> AllocateDiskBuffer(uint64_t length, std::shared_ptr<MappingPool> pool) {
    auto buffer = std::make_shared<DiskBuffer>(length, std::move(pool));
    if (!buffer->IsAllocated()) return nullptr;
    return buffer;
}

// ---------------------------------------------------------------------------
// TorrentJob

TorrentJob::TorrentJob(BaseTorrentFile* torrent, uint64_t offset, Activity activity,
                       uint32_t operation)
    : torrent_(torrent), offset_(offset), operation_(operation) {
    // Paired with ReleaseFsRef in the destructor. The transfer is held by raw pointer, so a job
    // that is dropped without running must still be destroyed for the count to come back down.
    torrent_->AddFsRef();
    if (const std::shared_ptr<SyncFilesController>& controller = torrent_->GetController()) {
        // Without a controller or a monitor the job simply runs with no activity set.
        if (std::shared_ptr<JobActivityMonitor> monitor = controller->GetActivityMonitor()) {
            SetActivity(activity, monitor);
        }
    }
}

TorrentJob::~TorrentJob() {
    torrent_->ReleaseFsRef();
}

// Keeps one transfer's jobs together and in rising offset, so that its disk access moves forward
// through the file: offset 0 goes before 65536. Between transfers the address decides, which
// groups them but ranks none by importance. Equal offsets give false both ways, as a strict
// ordering needs, and so does a job of another kind.
bool TorrentJob::RunsBefore(const Worker::Job& other) const {
    const auto* job = dynamic_cast<const TorrentJob*>(&other);
    if (!job) return false;
    if (job->torrent_ == torrent_) return offset_ < job->offset_;
    return torrent_ < job->torrent_;
}

std::string TorrentJob::GetDescription() const {
    return Strfmt_String("%s offset: %Ld", torrent_->GetName().c_str(),
                         static_cast<int64_t>(GetRangeEnd()));
}

// Called first in a Run that is pointless once the transfer is gone. When this returns true the
// caller returns at once, having touched no file and set no error.
bool TorrentJob::EndIfRemoved() {
    if (!torrent_->IsRemoved()) return false;
    SetAsyncDone(true);
    return true;
}

// ---------------------------------------------------------------------------
// Reading and writing

ReadJob::ReadJob(BaseTorrentFile* torrent, Callback callback, uint64_t offset,
                 std::shared_ptr<DiskBuffer> buffer, FileStorageFileType type)
    : TorrentJob(torrent, offset, kActivityRead, kOperationRead),
      callback_(std::move(callback)),
      buffer_(std::move(buffer)),
      type_(type) {}

// Fills the buffer from the job's offset. Failure is kept in error_ for Complete; the return value
// is true either way and says nothing about success.
bool ReadJob::Run() {
    if (EndIfRemoved()) return true;
    FileStorage* storage = torrent_->GetFileStorage();
    int32_t open_error = 0;
    std::shared_ptr<SyncHandle> handle =
        storage ? storage->GetHandle(type_, kOpenRead, &open_error) : nullptr;
    if (!handle || !handle->IsOpen()) {
        error_ = ErrorOf(handle, open_error);
        LogMessage(LOG_FS, "ReadJob: unable to get handle to file \"%s\" - %u",
                   storage ? storage->GetPath(type_).c_str() : "", error_);
        SetAsyncDone(true);
        return true;
    }
    IoStatus status;
    // The whole capacity is asked for, which may be more than the size wanted. At the end of a
    // file the extra part cannot be filled, so only a count below GetSize() is a failure: with
    // size 5000 and capacity 8192, a read of 5000 bytes is complete.
    handle->ReadAt(buffer_->GetMemory(), TransferLength(buffer_->GetCapacity()), offset_, &status);
    if (status.count < buffer_->GetSize()) {
        // A file that ends early gives a short count with no error. A nonzero value has to stand
        // in, or the callback would take the partly filled buffer as good.
        error_ = status.error != 0 ? static_cast<uint32_t>(status.error) : 2;
        LogMessage(LOG_FS, "ReadJob: unable to read from file \"%s\" %Lu(%u) - %u",
                   storage->GetPath(kFileStorageOriginal).c_str(), offset_,
                   static_cast<uint32_t>(buffer_->GetSize()), error_);
    }
    return true;
}

void ReadJob::Complete() {
    if (callback_) callback_(error_);
}

WriteJob::WriteJob(BaseTorrentFile* torrent, Callback callback, uint64_t offset,
                   std::shared_ptr<DiskBuffer> buffer, bool piece)
    : TorrentJob(torrent, offset, kActivityWrite, kOperationWrite),
      callback_(std::move(callback)),
      buffer_(std::move(buffer)),
      piece_(piece) {}

// Opens or creates the partial file, then tries to leave a hole for zeros, then writes, then cuts
// off padding. The piece_ flag changes only the wording of the log, not the work done.
bool WriteJob::Run() {
    if (EndIfRemoved()) return true;
    FileStorage* storage = torrent_->GetFileStorage();
    int32_t open_error = 0;
    std::shared_ptr<SyncHandle> handle =
        storage ? storage->OpenFile(kOpenReadWriteCreate, &open_error) : nullptr;
    const std::string path = storage ? storage->GetPath(kFileStorageSuffix) : std::string();
    // Used for the log only: offset 3 MiB with 1 MiB pieces is piece 3. The test keeps a piece
    // size of 0 from dividing by zero.
    const uint64_t piece = torrent_->GetPieceSize() ? offset_ / torrent_->GetPieceSize() : 0;
    if (!handle || !handle->IsOpen()) {
        error_ = ErrorOf(handle, open_error);
        if (piece_) {
            LogMessage(LOG_FS,
                       "Unable to open suffix file \"%s\" to copy piece %Lu from local file - %u",
                       path.c_str(), piece, error_);
        } else {
            LogMessage(LOG_FS, "WriteJob: unable to get handle to file \"%s\" - %u", path.c_str(),
                       error_);
        }
        SetAsyncDone(true);
        return true;
    }
    // Zeros (a sparse file's holes, most often) are not written: where the
    // file system keeps holes the range becomes one, the file sized whole
    // first, so the file takes no more room here than on the device it came
    // from. Elsewhere, or when that fails, they are written like any data.
    const uint64_t file_size = storage->GetFileSize();
    // The range must lie inside the file's final size. It is checked by subtraction because offset
    // plus size could overflow, and the first test keeps the subtraction from wrapping. In a file
    // of 100 bytes, 8 bytes at offset 96 fail (8 > 4) and are written the ordinary way. An empty
    // buffer does not count as zeros, so it falls through as well.
    if (offset_ <= file_size && buffer_->GetSize() <= file_size - offset_ &&
        AllZero(buffer_->GetMemory(), buffer_->GetSize()) &&
        handle->MakeHole(offset_, buffer_->GetSize(), file_size, nullptr))
        return true;
    // An unbuffered handle moves whole pages; the file is cut back after.
    const bool unbuffered = handle->IsTransfer();
    const uint64_t length = unbuffered ? buffer_->GetCapacity() : buffer_->GetSize();
    IoStatus status;
    handle->WriteAt(buffer_->GetMemory(), TransferLength(length), offset_, &status);
    // Measured against the size and not the length requested, since the padding of an unbuffered
    // write carries no data.
    if (status.count < buffer_->GetSize()) {
        // A short write that reports no cause is still a failure.
        error_ = status.error != 0 ? static_cast<uint32_t>(status.error) : EIO;
        if (piece_) {
            LogMessage(
                LOG_FS,
                "Unable to write to suffix file \"%s\" to copy piece %Lu from local file - %u",
                path.c_str(), piece, error_);
        } else {
            LogMessage(LOG_FS, "WriteJob: unable to write to file \"%s\" %Lu(%z) - %u",
                       path.c_str(), offset_, buffer_->GetSize(), error_);
        }
        return true;
    }
    // With size 5000 and capacity 8192 at offset 16384, the write ends at 24576 and the cut brings
    // the file back to 21384. The cut drops everything past this range, so a buffer with padding
    // belongs at the end of the file.
    if (unbuffered && buffer_->GetSize() < buffer_->GetCapacity()) {
        int32_t cut_error = 0;
        if (!handle->SetSize(offset_ + buffer_->GetSize(), &cut_error)) {
            // The data is written by now, but a file left with padding has the wrong size, so a
            // failed cut fails the job too.
            error_ = ErrorOf(handle, cut_error);
            if (piece_) {
                LogMessage(LOG_FS, "WritePieceJob: unable to truncate file \"%s\" - %u",
                           path.c_str(), error_);
            } else {
                LogMessage(LOG_FS, "WriteChunkJob: unable to truncate file \"%s\" - %u",
                           path.c_str(), error_);
            }
        }
    }
    return true;
}

void WriteJob::Complete() {
    if (callback_) callback_(error_);
}

// ---------------------------------------------------------------------------
// Hashing and anonymous work

HashJob::HashJob(BaseTorrentFile* torrent, std::unique_ptr<BaseHash> hasher, uint64_t offset,
                 std::shared_ptr<DiskBuffer> buffer, Callback callback)
    : TorrentJob(torrent, offset, kActivityHash, kOperationHash),
      hasher_(std::move(hasher)),
      buffer_(std::move(buffer)),
      callback_(std::move(callback)) {}

HashJob::~HashJob() = default;

// The hasher may arrive with earlier data already fed to it; the digest then covers that data
// followed by this buffer. An empty or null buffer just closes the digest. The hasher is spent
// after Final and is freed here, before the callback runs.
bool HashJob::Run() {
    if (hasher_) {
        if (buffer_ && buffer_->GetSize() != 0)
            hasher_->Update(buffer_->GetMemory(), buffer_->GetSize());
        digest_ = hasher_->Final();
        hasher_.reset();
    }
    return true;
}

void HashJob::Complete() {
    // The buffer goes along with the digest, so the callback can go on using the very bytes that
    // were hashed without reading them again.
    if (callback_) callback_(digest_, error_, buffer_);
}

// Offset 0 puts this work ahead of the same transfer's jobs at higher offsets in RunsBefore.
// Either function may be empty and is then skipped.
AnonJob::AnonJob(BaseTorrentFile* torrent, std::function<void()> perform,
                 std::function<void()> complete)
    : TorrentJob(torrent, 0, BaseTorrentFile::kTorrentActivity, kOperationOther),
      perform_(std::move(perform)),
      complete_(std::move(complete)) {}

bool AnonJob::Run() {
    if (perform_) perform_();
    return true;
}

void AnonJob::Complete() {
    if (complete_) complete_();
}

std::string AnonJob::GetDescription() const {
    return torrent_->GetName();
}

// ---------------------------------------------------------------------------
// Whole files

ReadFileJob::ReadFileJob(BaseTorrentFile* torrent, std::string path, uint64_t length,
                         Callback callback)
    : TorrentJob(torrent, 0, kActivityRead, kOperationRead),
      path_(std::move(path)),
      length_(length),
      callback_(std::move(callback)) {}

// Reads the first length_ bytes, a length fixed when the job was made. A file that has shrunk
// since then fails the count check; one that has grown is not noticed here.
bool ReadFileJob::Run() {
    if (EndIfRemoved()) return true;
    // The lock is taken before the file is opened and released after the handle is closed, so the
    // whole read happens under it.
    std::shared_ptr<OppLock> lock = OppLock::Create(path_, nullptr);
    if (!lock || lock->GetResult() != 0) {
        error_ = lock ? lock->GetResult() : EIO;
        LogMessage(LOG_FS, "unable to obtain opp lock for file \"%s\" - %u", path_.c_str(), error_);
        SetAsyncDone(true);
        return true;
    }
    std::shared_ptr<SyncHandle> handle = CreateSyncHandle(path_, kEntryFile);
    // The lock decides whether the handle must do locking of its own, and this has to be set
    // before Open.
    if (lock->NeedsHandleLocking()) handle->EnableLocking();
    // The file is sent as it is: a link in its place is never followed out.
    if (!handle->Open(kOpenRead, false, O_NOFOLLOW)) {
        error_ = ErrorOf(handle, 0);
        LogMessage(LOG_FS, "unable to open file \"%s\" - %u", path_.c_str(), error_);
        SetAsyncDone(true);
        return true;
    }
    buffer_ = AllocateDiskBuffer(length_);
    if (!buffer_) {
        // No early return here: the handle and the lock still have to be closed and released
        // below.
        error_ = ENOMEM;
    } else {
        IoStatus status;
        handle->ReadAt(buffer_->GetMemory(), TransferLength(buffer_->GetCapacity()), 0, &status);
        // A short read is not reported once the transfer has been removed, because nobody needs
        // the bytes any more.
        if (!torrent_->IsRemoved() && status.count < length_) {
            error_ = status.error != 0 ? static_cast<uint32_t>(status.error) : 2;
            LogMessage(LOG_FS, "ReadFileJob: unable to read from file \"%s\" - %u", path_.c_str(),
                       error_);
        }
    }
    handle->Close();
    lock->Release();
    return true;
}

void ReadFileJob::Complete() {
    if (callback_) callback_(error_, buffer_);
}

// ---------------------------------------------------------------------------
// The check before a transfer starts

InitialRecheckJob::InitialRecheckJob(BaseTorrentFile* torrent, const SyncFileEntry& entry,
                                     const SyncFileEntry& parent,
                                     std::shared_ptr<SyncFilesController> controller,
                                     Callback callback)
    : TorrentJob(torrent, 0, kActivityRecheck, kOperationHash),
      entry_(entry),
      parent_(parent),
      controller_(std::move(controller)),
      callback_(std::move(callback)) {
    // Must be set before the next line, which builds the partial file's path from it.
    prefs_path_ = torrent->GetPrefsDirectory();
    suffix_path_ = entry_.GetTempPath('/', prefs_path_);
}

std::string InitialRecheckJob::GetDescription() const {
    return torrent_->GetName();
}

void InitialRecheckJob::Log(const std::string& text) const {
    LogMessage(LOG_FS, "%s", text.c_str());
}

// For refusals whose cause is already settled in Run. A changed file takes another path: it sets
// only `modified`, and Complete builds its error.
void InitialRecheckJob::Reject(uint32_t error, int32_t kind) {
    result_.rejected = true;
    result_.error = error;
    result_.file_error = std::make_shared<FileEntryError>(kind, static_cast<int32_t>(error));
}

// The answers of the checks steer only what is looked at next; the outcome itself travels in
// result_. The partial file is examined only after the file in its final place has passed.
bool InitialRecheckJob::Run() {
    FileStorage* storage = torrent_->GetFileStorage();
    if (entry_.GetType() == kEntryStream) {
        CheckStream();
        if (storage) storage->CloseHandle();
        return true;
    }
    const std::string path = entry_.GetFullPath();
    const uint32_t flags = controller_ ? controller_->Store().GetPathFixFlags(0) : 0;
    info_ = SyncFileInfo(path, flags);
    if (CheckFile()) {
        if (CheckSuffix() && storage) storage->CloseHandle();
    } else if (result_.modified && info_.GetFinalPath().empty()) {
        // The comparison did not need the final path, but CheckPathConflict in Complete is given
        // this info_, so it is read again with the path stored. Only a changed file costs this
        // second lookup.
        info_ = SyncFileInfo(path, flags | SyncFileInfo::kStoreFinalPath);
    }
    return true;
}

// True means the transfer may go on to the partial file. False comes with one of three outcomes: a
// plain error, a rejection because of the parent, or `modified`.
bool InitialRecheckJob::CheckFile() {
    const std::string path = entry_.GetFullPath();
    const int error = info_.GetError();
    // A missing file, or a path that runs through something that is not a directory, is no
    // obstacle to a download. Any other error, or a file without a usable time, leaves nothing to
    // compare the record with.
    if ((error != 0 && error != ENOENT && error != ENOTDIR) ||
        (info_.Exists() && info_.GetModificationTime() == -1)) {
        Log(Strfmt_String("unable to obtain file info for file \"%s\" - %d", path.c_str(), error));
        result_.error = static_cast<uint32_t>(error);
        return false;
    }
    const bool checks_parents = controller_ && !controller_->Store().DownloadsInPlace();
    // The parent matters only when the file is missing: its directory may have been deleted or
    // replaced, and the transfer waits until the parent's own record catches up.
    if (!info_.Exists() && controller_ && controller_->Policy().IsContinuousTransfer() &&
        checks_parents) {
        const std::string parent = ParentOf(path);
        const SyncFileInfo parent_info(parent, 0);
        // An entry with a single path element lies directly in the folder and has no parent entry
        // to wait for.
        if (!parent_info.IsDirectory() && entry_.GetPathVector().GetCount() > 1) {
            Log(
                Strfmt_String("parent \"%s\" is modified on disk - rejecting file \"%s\" until "
                              "parent info is updated",
                              parent.c_str(), path.c_str()));
            Reject(1, ERROR_PARENT_CHANGED);
            return false;
        }
    }
    if (!controller_) return true;
    const std::shared_ptr<TransferSettings> settings = controller_->GetSettings();
    const FolderKey* key = controller_->GetFolderKey();
    // When this device cannot write to the folder and the setting is on, local changes give way to
    // the incoming file, so the comparison is skipped.
    if (settings && settings->Get<bool>(TS_overwrite_changes) && key && !key->CanWrite()) {
        return true;
    }
    // An entry that never had a local copy recorded expects nothing on
    // disk; anything found there is the user's and is not written over.
    const bool unrecorded = !entry_.IsDownloaded(true) && entry_.GetPVInfo().type == 0;
    const bool changed =
        unrecorded ? info_.Exists() : controller_->Disk().CompareWithDisk(&entry_, info_);
    if (!changed) return true;
    const SyncFileEntry::PVInfo disk(info_, 0);
    const std::unique_ptr<StringSerializable> recorded = entry_.GetAllFmt();
    Log(
        Strfmt_String("file \"%s\" is modified on disk (%O != %O) - rejecting until file info "
                      "is updated",
                      path.c_str(), recorded.get(), &disk));
    // Only flagged here, because marking a conflict touches the live entry; that is left to
    // Complete.
    result_.modified = true;
    result_.error = 1;
    return false;
}

// Finds out whether the pieces recorded as held have a partial file behind them, and makes an
// empty one where none exists. A false return means the partial file could not be opened or
// created; a missing or short one is an ordinary answer.
bool InitialRecheckJob::CheckSuffix() {
    if (entry_.IsDownloaded(true)) return true;
    const bool holds_pieces =
        (entry_.GetType() == kEntryFile || entry_.GetType() == kEntryStream) &&
        entry_.GetSize() > 0 && entry_.GetHaveCount() != 0;
    if (controller_ && controller_->Store().DownloadsInPlace()) {
        int32_t open_error = 0;
        FileStorage* storage = torrent_->GetFileStorage();
        std::shared_ptr<SyncHandle> handle =
            storage ? storage->OpenFile(kOpenReadWriteCreate, &open_error) : nullptr;
        // ENOENT is let through: having nothing there yet is a normal start, and the result then
        // shows no partial file.
        if (open_error != 0 && open_error != ENOENT) {
            Log(Strfmt_String("unable to create handle for suffix file \"%s\", error %u",
                              suffix_path_.c_str(), static_cast<uint32_t>(open_error)));
            result_.error = static_cast<uint32_t>(open_error);
            return false;
        }
        result_.suffix_in_cloud = IsCloudPath(suffix_path_.c_str());
        if (handle) {
            IoStatus status;
            result_.suffix_size = handle->GetSize(&status);
            // The size query doubles as the test of existence: if it fails, there is nothing to
            // build on.
            result_.suffix_exists = status.error == 0;
            // Held pieces live in the upload, never in an object already at
            // the key (an older version of the file).
            if (holds_pieces && !handle->IsUploading()) result_.suffix_exists = false;
        }
        return true;
    }
    if (holds_pieces && IsCloudPath(suffix_path_.c_str())) {
        // In a bucket the pieces of a transfer are parts of a multipart
        // upload, which no object shows until it is completed: opening the
        // suffix resumes the upload its pending record names.
        result_.suffix_in_cloud = true;
        int32_t open_error = 0;
        FileStorage* storage = torrent_->GetFileStorage();
        std::shared_ptr<SyncHandle> handle =
            storage ? storage->OpenFile(kOpenReadWriteCreate, &open_error) : nullptr;
        if (handle && handle->IsOpen() && handle->IsUploading()) {
            IoStatus status;
            result_.suffix_size = handle->GetSize(&status);
            result_.suffix_exists = true;
            return true;
        }
        // A handle whose resume failed is not written through: the next
        // open begins again.
        if (storage) storage->CloseHandle();
        // A store without uploads keeps its pieces in the suffix itself.
    }
    const SyncFileInfo suffix(suffix_path_, 0);
    // A negative size is taken as 0, as the cast to unsigned would otherwise make it huge.
    const uint64_t size = entry_.GetSize() > 0 ? static_cast<uint64_t>(entry_.GetSize()) : 0;
    const uint32_t total = entry_.GetTotalPieces();
    if (entry_.GetType() == kEntryFile && size != 0 && total != 0 && entry_.GetHaveCount() != 0 &&
        suffix.Exists()) {
        // Becomes the index of the last held piece plus one, or stays 0 if none is found. Gaps
        // below it do not matter, since the file must reach at least that far anyway.
        uint64_t highest = 0;
        for (uint32_t i = total; i > 0; --i) {
            if (entry_.HasPiece(i - 1)) {
                highest = i;
                break;
            }
        }
        // A lower bound, as the division rounds down and a short last piece lowers the average.
        // For 1000 bytes in 3 pieces, size / total is 333; holding piece index 1 gives 2 * 333 =
        // 666, so a partial file of 500 bytes is too short to contain it.
        const uint64_t expected = highest * (size / total);
        if (suffix.GetSize() < expected) {
            Log(Strfmt_String("unexpected suffix file \"%s\" size %Lu, expected %Lu",
                              suffix_path_.c_str(), suffix.GetSize(), expected));
            result_.suffix_exists = false;
            // Still true: the transfer can go on, but without relying on the recorded pieces.
            return true;
        }
    }
    // Bytes past the entry's size belong to no piece: 1200 bytes for an entry of 1000 are cut to
    // 1000. If the cut fails, its error is recorded in the result.
    if (suffix.Exists() && suffix.GetSize() > size) {
        const std::string full = entry_.GetFullPath();
        Log(
            Strfmt_String("unexpected suffix file \"%s\" (\"%s\") size %Lu, expected <= %Lu (too "
                          "large), will truncate",
                          suffix_path_.c_str(), full.c_str(), suffix.GetSize(), size));
        std::shared_ptr<SyncHandle> handle = CreateSyncHandle(suffix_path_, kEntryFile);
        int32_t cut_error = 0;
        // A link in the partial file's place is not cut through.
        if (!handle->Open(kOpenReadWrite, false, O_NOFOLLOW)) {
            Log(Strfmt_String("failed to open file \"%s\" (\"%s\") for truncating - %d",
                              suffix_path_.c_str(), full.c_str(), handle->GetLastError()));
            result_.error = static_cast<uint32_t>(handle->GetLastError());
        } else if (!handle->SetSize(size, &cut_error)) {
            Log(Strfmt_String("failed to truncate \"%s\" (\"%s\") from %Lu to %Lu - %d",
                              suffix_path_.c_str(), full.c_str(), suffix.GetSize(), size,
                              handle->GetLastError()));
            result_.error = static_cast<uint32_t>(handle->GetLastError());
        }
        return true;
    }
    if (suffix.Exists()) {
        Log(Strfmt_String("suffix \"%s\" exists on disk, won't perform recheck",
                          suffix_path_.c_str()));
        // The file is accepted on its size alone; its contents are not read or hashed here.
        result_.suffix_exists = true;
        result_.suffix_size = suffix.GetSize();
        return true;
    }
    std::shared_ptr<SyncHandle> handle = CreateSyncHandle(suffix_path_, kEntryFile);
    // Creating the empty file now brings out a missing directory or permission before any piece
    // has to be stored.
    if (!handle->Open(kOpenNew, false)) {
        Log(Strfmt_String("unable to create empty suffix for file \"%s\", error %u",
                          suffix_path_.c_str(), static_cast<uint32_t>(handle->GetLastError())));
        result_.error = static_cast<uint32_t>(handle->GetLastError());
        return false;
    }
    handle->Close();
    return true;
}

// A stream hangs on an owner file, so the owner is checked first, then the stream itself. From
// here on info_ describes the owner and not the stream.
bool InitialRecheckJob::CheckStream() {
    const std::string path = entry_.GetFullPath();
    const std::string owner_path = ParentOf(path);
    info_ = SyncFileInfo(owner_path, SyncFileInfo::kResolveFinalPath);
    if (!info_.Exists()) {
        Log(Strfmt_String("stream \"%s\" owner does not exists on disk, stream check has failed",
                          path.c_str()));
        Reject(static_cast<uint32_t>(info_.GetError()), ERROR_PARENT_REMOVED);
        return false;
    }
    // A parent entry of type 0 has no record to compare with, so the owner merely has to exist.
    if (parent_.GetType() != 0 && controller_ &&
        controller_->Disk().CompareWithDisk(&parent_, info_)) {
        Log(
            Strfmt_String("Parent \"%s\" is modified on disk - rejecting stream \"%s\" until "
                          "parent info is updated",
                          owner_path.c_str(), path.c_str()));
        Reject(2, ERROR_PARENT_CHANGED);
        return false;
    }
    const std::string store = entry_.GetStreamStorePath('/', prefs_path_);
    if (!entry_.IsDownloaded(true)) {
        const SyncFileInfo leftover(suffix_path_, 0);
        // A partial stream is deleted and not resumed, unlike a file's partial data.
        if (leftover.Exists()) DeleteFile(suffix_path_);
        if (entry_.HasFlag(SyncFileEntry::kStreamAsFile)) {
            Log(Strfmt_String("stream \"%s\" is marked as stored in file, building path \"%s\"",
                              path.c_str(), store.c_str()));
            // The stream will be stored as a file of its own, whose directory may not exist yet.
            CreateDirectoryPath(ParentOf(store));
        }
        return true;
    }
    // A stream already downloaded is looked for where it was put: as a file in the stream storage,
    // or else in the list of streams on its owner. Only its presence is checked, not its contents.
    if (entry_.HasFlag(SyncFileEntry::kStreamAsFile)) {
        if (SyncFileInfo(store, 0).Exists()) return true;
        Log(
            Strfmt_String("stream \"%s\" does not exists in stream storage, stream check has "
                          "failed",
                          path.c_str()));
        Reject(2, ERROR_FILE_REMOVED);
        return false;
    }
    if (!info_.ReadStreamNames()) {
        const uint32_t error = static_cast<uint32_t>(info_.GetError());
        Log(Strfmt_String("stream \"%s\" was not found, list streams failed - %u", path.c_str(),
                          error));
        Reject(error, ERROR_FILE_REMOVED);
        return false;
    }
    // The list holds names as the disk has them, so the entry's on-disk name is compared and not
    // its path.
    const std::string name = entry_.GetNameOnDisk();
    for (const auto& stream : info_.GetStreamNames()) {
        if (stream.name == name) return true;
    }
    Log(Strfmt_String("stream \"%s\" does not exists on disk, stream check has failed",
                      path.c_str()));
    Reject(2, ERROR_FILE_REMOVED);
    return false;
}

void InitialRecheckJob::Complete() {
    // The type test is needed because for a stream info_ describes the owner, whose existence says
    // nothing about the entry.
    result_.file_exists = info_.Exists() && entry_.GetType() == kEntryFile;
    if (result_.modified) {
        // The file found may be another item under the entry's name; the
        // controller marks that before the change is reported.
        SyncFileEntry* live = torrent_->GetEntryRef().Get();
        // The live entry may be gone by now; the conflict mark is then skipped, but the change is
        // still reported.
        if (live && controller_) controller_->Disk().CheckPathConflict(live, info_);
        result_.file_error = std::make_shared<FileEntryError>(ERROR_FILE_CHANGED, 1);
    }
    if (callback_) callback_(result_);
}
