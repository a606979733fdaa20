/*
 * Each job takes one piece from disk read to hash to callback, and the steps steer this by their
 * return value: PerformDiskStep reads, FinishAsyncStep judges the read, kJobPerform leads on to
 * the hash in PerformStep, and kJobComplete goes straight to Complete. Failures travel in the
 * context's error, not in the return value. Complete tells the callback and either lets the
 * context go, which closes the file, or moves it into a follow-up job with the offset advanced.
 * Open handle, lock, size and callback thus live as long as the chain, while buffer, length and
 * digest belong to a single job.
 */
#include "sync/fs/jobs/read_file_piece_job.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>

#include "sync/fs/disk_io_buffer.h"
#include "sync/fs/handles/sync_handle.h"
#include "sync/fs/jobs/entry_job_queue.h"
#include "sync/fs/jobs/torrent_hash_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/hash_provider.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/util/files/file_io.h"

// ---------------------------------------------------------------------------
// ReadFilePieceJob::Context

ReadFilePieceJob::Context::Context(const std::string& path, uint64_t piece_size, Callback callback)
    : piece_size(piece_size), callback(std::move(callback)) {
    handle = CreateSyncHandle(path, kEntryFile);
}

// The handle is closed before the lock is released, so the file is not held open past its lock.
ReadFilePieceJob::Context::~Context() {
    if (handle) handle->Close();
    if (lock) lock->Release();
}

// No error is set here, so the next PerformDiskStep of the chain finds the handle closed and goes
// through OpenFile again: new lock, new file size, same offset.
void ReadFilePieceJob::Context::OnOppLockBroken() {
    if (handle) handle->Close();
}

// ---------------------------------------------------------------------------
// ReadFilePieceJob

ReadFilePieceJob::ReadFilePieceJob(const std::string& path, uint64_t piece_size, Callback callback,
                                   EntryJobController& controller)
    : TridentJob(controller, path),
      file_path_(path),
      context_(std::make_unique<Context>(path, piece_size, std::move(callback))) {
    const std::shared_ptr<EntryJobServices> services = controller.GetServices();
    context_->general = services && services->general_settings ? services->general_settings
                                                               : ProcessGeneralSettings();
    SetActivity(kJobActivityReadFromDisk, controller.GetActivityMonitor());
}

// Moving the context leaves the finished job without one, so its destructor stays silent and the
// callback does not hear ECANCELED for a piece already reported.
ReadFilePieceJob::ReadFilePieceJob(EntryJobController& controller, ReadFilePieceJob& finished)
    : TridentJob(finished),
      file_path_(finished.file_path_),
      context_(std::move(finished.context_)) {
    SetActivity(kJobActivityReadFromDisk, controller.GetActivityMonitor());
}

ReadFilePieceJob::~ReadFilePieceJob() {
    // A job that never reached Complete must not look like a piece read: an
    // empty result with no error would be taken for success.
    if (context_ && context_->callback) {
        context_->callback(context_->offset, nullptr, ByteVector(), ECANCELED);
    }
}

std::string ReadFilePieceJob::GetDescription() const {
    // The context is gone once Complete has run or handed it on; the description then names the
    // file alone, as it does for the first piece.
    const int64_t offset = context_ ? static_cast<int64_t>(context_->offset) : 0;
    return FormatJobDescription(file_path_, offset != 0 ? &offset : nullptr);
}

const std::string& ReadFilePieceJob::GetName() const {
    static const std::string name = "ReadFilePieceJob";
    return name;
}

int32_t ReadFilePieceJob::SetupStep(EntryJobController&) {
    return kJobPerformDisk;
}

bool ReadFilePieceJob::OpenFile(EntryJobController& controller) {
    Context& context = *context_;
    // The context is registered as the lock's listener before the file is opened, so a broken lock
    // closes the handle through OnOppLockBroken.
    context.lock = OppLock::Create(file_path_, &context);
    if (context.lock->GetResult() != 0) {
        context.error = context.lock->GetResult();
        LogMessage(LOG_FS,
                   "FC[%O]: ReadFilePieceJob: failed to obtain opp lock for file \"%s\" - %u",
                   &controller.GetLogKey(), file_path_.c_str(), context.error);
        return false;
    }
    if (context.lock->NeedsHandleLocking()) context.handle->EnableLocking();
    // The copy is read, never followed: a file that became a link since it
    // was indexed is not read through it.
    if (!context.handle->Open(kOpenRead, context.general->unbuffered_io.load(), O_NOFOLLOW)) {
        context.error = static_cast<uint32_t>(context.handle->GetLastError());
        // An error of 0 would pass for success in Complete, so an open that fails without a reason
        // is given one.
        if (context.error == 0) context.error = EIO;
        LogMessage(LOG_FS, "FC[%O]: Unable to open file \"%s\" - %u", &controller.GetLogKey(),
                   file_path_.c_str(), context.error);
        return false;
    }
    IoStatus status;
    context.file_size = context.handle->GetSize(&status);
    if (status.error != 0) {
        context.error = static_cast<uint32_t>(status.error);
        LogMessage(LOG_FS, "FC[%O]: Unable to open file \"%s\" - %u", &controller.GetLogKey(),
                   file_path_.c_str(), context.error);
        return false;
    }
    return true;
}

int32_t ReadFilePieceJob::PerformDiskStep(EntryJobController& controller) {
    Context& context = *context_;
    // A follow-up job normally inherits the open handle and skips this; an error already in the
    // context also keeps the file from being opened again.
    if (!context.handle->IsOpen() && context.error == 0 && !OpenFile(controller)) {
        SetAsyncDone(true);
        return kJobComplete;
    }
    if (context.error != 0) return kJobComplete;
    // An offset equal to the size passes this test and gives a piece of length 0. With pieces of 4
    // bytes and a file of 8, offset 8 passes and offset 12 ends with EINVAL.
    if (context.offset > context.file_size) {
        // The caller stops at the end of the file; a piece past it has no
        // bytes to give and no length to hash.
        context.error = EINVAL;
        LogMessage(LOG_FS, "FC[%O]: Unable to read from file \"%s\" (%Lu %Lu) - %d",
                   &controller.GetLogKey(), file_path_.c_str(), context.offset, uint64_t{0},
                   static_cast<int>(context.error));
        return kJobComplete;
    }
    const uint64_t left = context.file_size - context.offset;
    // The last piece is cut to what is left: with a size of 10, pieces of 4 and offset 8, length_
    // is 2. The UINT32_MAX bound keeps the cast from losing bits.
    length_ = static_cast<uint32_t>(std::min<uint64_t>({context.piece_size, left, UINT32_MAX}));
    buffer_ = std::make_shared<DiskBuffer>(length_);
    if (!buffer_->IsAllocated()) {
        read_error_ = ENOMEM;
        read_count_ = 0;
        return FinishAsyncStep(controller);
    }
    IoStatus status;
    // The read asks for the buffer's capacity, not for length_. FinishAsyncStep therefore accepts
    // any count from length_ up, and PerformStep hashes just length_ bytes.
    const uint64_t capacity = std::min<uint64_t>(buffer_->GetCapacity(), UINT32_MAX);
    read_count_ = context.handle->ReadAt(buffer_->GetMemory(), static_cast<uint32_t>(capacity),
                                         context.offset, &status);
    read_error_ = status.error;
    return FinishAsyncStep(controller);
}

int32_t ReadFilePieceJob::FinishAsyncStep(EntryJobController& controller) {
    Context& context = *context_;
    if (context.error != 0) return kJobComplete;
    // The count decides, so an error reported beside a full count is ignored. A short read fails
    // even without an error: 60 bytes of a piece of 100 with read_error_ 0 end the chain with 2.
    if (read_count_ >= length_) return kJobPerform;
    context.error = read_error_ != 0 ? static_cast<uint32_t>(read_error_) : 2;
    LogMessage(LOG_FS, "FC[%O]: Unable to read from file \"%s\" (%Lu %Lu) - %d",
               &controller.GetLogKey(), file_path_.c_str(), context.offset, uint64_t{length_},
               static_cast<int>(context.error));
    buffer_.reset();
    return kJobComplete;
}

// Runs after a read that gave the whole piece. Without a folder key there is no hash provider; the
// buffer is then dropped, so that the callback gets the error with null data.
int32_t ReadFilePieceJob::PerformStep(EntryJobController& controller) {
    SetActivityInfo(kJobActivityHashing, GetDescription());
    const FolderKey* key = controller.GetFolderKey();
    if (!key || !buffer_) {
        context_->error = EINVAL;
        buffer_.reset();
        return kJobComplete;
    }
    hash_ = key->GetHashProvider().CreateHash2()->Update(buffer_->GetMemory(), length_).Final();
    return kJobComplete;
}

void ReadFilePieceJob::Complete(EntryJobController& controller) {
    // Taking the context out first means that a chain ending here destroys it on return, which
    // closes the file and releases the lock, and that the destructor finds nothing left to report.
    std::unique_ptr<Context> context = std::move(context_);
    if (!context) return;
    // The pool the read or the hash needed was gone, or a step threw:
    // nothing was hashed, which must not look like a piece read.
    if (context->error == 0 && (IsPoolLost() || !GetError().empty())) {
        context->error = IsPoolLost() ? ECANCELED : EIO;
        buffer_.reset();
        hash_.clear();
    }
    Callback callback = std::move(context->callback);
    std::shared_ptr<DiskBuffer> buffer = std::move(buffer_);
    const bool more = callback && callback(context->offset, buffer, hash_, context->error);
    // This job's share of the buffer goes before the next piece is queued; the memory lives on
    // just where the callback kept its own pointer.
    buffer.reset();
    // An error ends the reading, whatever the callback answers: a follow-up
    // could only report the same error again, without end.
    if (!more || context->error != 0) return;
    context->callback = std::move(callback);
    // The step is a full piece even after a short one: from offset 8 in a file of 10 with pieces
    // of 4 it goes to 12, which PerformDiskStep refuses. The callback has to stop at the end by
    // itself.
    context->offset += context->piece_size;
    // The context must be back in this job before the follow-up is built, as that constructor
    // moves it from here.
    context_ = std::move(context);
    auto next = std::make_unique<ReadFilePieceJob>(controller, *this);
    controller.GetJobQueue().QueueEntryJob(std::move(next));
}
