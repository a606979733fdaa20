/*
 * Reads one file from start to end and feeds it to a TorrentHasher, either through pool jobs or
 * directly. After Open the caller uses ReadAndHash if CanHashInline allows it, or else ReadNext as
 * long as HasMore; both end in Finish, which compares the bytes read with the expected length.
 * Errors go through failed_, which stops further reading and bars the metadata. Finishing the
 * reading is not the end of the hashing: GetMetadata succeeds only once the queued jobs are
 * through as well.
 */
#include "sync/fs/jobs/torrent_read_job.h"

#include <algorithm>
#include <memory>
#include <new>

#include "sync/core/work/job_activity_monitor.h"
#include "sync/fs/disk_io_buffer.h"
#include "sync/fs/handles/entry_location.h"
#include "sync/fs/handles/sync_handle.h"
#include "sync/fs/jobs/torrent_hash_controller.h"
#include "sync/fs/jobs/torrent_hasher.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/sync_file_info.h"

namespace {

// Keeps small pieces from causing small reads: with pieces of 32 KiB one read brings in 64 of
// them.
constexpr uint64_t kMinChunk = 2097152;

}  // namespace

TorrentReadJob::TorrentReadJob(std::shared_ptr<TransferSettings> settings, const std::string& path,
                               const std::shared_ptr<FolderKey>& key, uint64_t length, bool stream,
                               int64_t drive_id, std::shared_ptr<JobActivityMonitor> monitor,
                               std::shared_ptr<TorrentHashController> controller)
    : path_(path),
      length_(length),
      controller_(std::move(controller)),
      monitor_(std::move(monitor)) {
    // The handle and the hasher stay null, which Open, ReadNext and CanHashInline test before
    // using them.
    if (!controller_) return;
    handle_ = CreateSyncHandle(path, stream ? kEntryStream : kEntryFile);
    // Piece length 0 lets the hasher choose it from the same settings that GetChunkSize reads.
    hasher_ = std::make_shared<TorrentHasher>(settings, key, length, 0);
    hasher_->SetDriveId(drive_id);
    chunk_size_ = GetChunkSize(settings);
    // For cloud paths reads are confined to the bytes still expected, ReadAndHash is not used, and
    // Finish does not test whether the file exists.
    if (IsCloudPath(path.c_str())) read_whole_buffers_ = false;
}

TorrentReadJob::~TorrentReadJob() {
    if (handle_) handle_->Close();
}

void TorrentReadJob::OnOppLockBroken() {
    if (handle_) handle_->Close();
}

uint64_t TorrentReadJob::GetChunkSize(const std::shared_ptr<TransferSettings>& settings) {
    int64_t minimum = 32768;
    int64_t maximum = 2097152;
    if (settings) {
        minimum = settings->Get<int>(TS_torrent_min_piece_size);
        maximum = settings->Get<int>(TS_torrent_max_piece_size);
    }
    // Both settings count, since the minimum may be the larger. Rounding up as the piece length
    // does makes a chunk hold whole pieces: a maximum of 3,000,000 gives 4,194,304 for either.
    const uint64_t largest = static_cast<uint64_t>(std::max<int64_t>({minimum, maximum, 0}));
    uint64_t chunk = 1024;
    while (chunk < largest && chunk < (uint64_t{1} << 40)) chunk *= 2;
    return std::max(chunk, kMinChunk);
}

bool TorrentReadJob::Open() {
    if (!hasher_ || !handle_) return false;
    if (handle_->GetEntryType() == kEntryFile) {
        // The lock is taken before the file is opened, with this job as its listener;
        // OnOppLockBroken may then close the handle between two reads.
        lock_ = OppLock::Create(path_, this);
        if (lock_->GetResult() != 0) {
            LogMessage(
                LOG_FS,
                "TorrentController: (reading) failed to obtain opp lock for file \"%s\" - %u",
                lock_->GetPath().c_str(), lock_->GetResult());
            return false;
        }
        // Locking has to be chosen before the handle is opened below.
        if (lock_->NeedsHandleLocking()) handle_->EnableLocking();
    } else {
        handle_->EnableLocking();
    }
    if (!handle_->Open(kOpenRead, false)) {
        LogMessage(LOG_FS, "TorrentController: (reading) failed to open file \"%s\" - %d",
                   path_.c_str(), handle_->GetLastError());
        return false;
    }
    return true;
}

void TorrentReadJob::Fail() {
    failed_ = true;
    if (handle_) handle_->Close();
}

// The caller must have checked that there is a handle. A broken lock only closes it, so this test
// before each read is where the job learns of it and becomes failed.
bool TorrentReadJob::IsStillOpen() {
    if (handle_->IsOpen()) return true;
    if (lock_) {
        LogMessage(LOG_FS,
                   "TorrentController: (reading) file \"%s\" opplock has been broken, aborting "
                   "torrent creation",
                   path_.c_str());
    }
    failed_ = true;
    return false;
}

// Only before the first read, as the whole file is read from offset 0. The size limit also keeps
// the request within the 32 bits that Read takes.
bool TorrentReadJob::CanHashInline() const {
    return hasher_ && handle_ && !failed_ && more_to_read_ && next_offset_ == 0 &&
           read_whole_buffers_ && length_ <= kInlineHashLimit;
}

uint64_t TorrentReadJob::ReadAndHash() {
    if (!CanHashInline() || !IsStillOpen()) return 0;
    // One byte beyond the length: a file that grew shows at once.
    const uint64_t request = length_ + 1;
    // Without nothrow a lack of memory would throw past the logging and Fail below.
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[request]);
    if (!data) {
        LogMessage(LOG_FS, "TorrentController: (reading) no memory to read file \"%s\"",
                   path_.c_str());
        Fail();
        return 0;
    }
    if (monitor_) {
        const int64_t offset = 0;
        monitor_->SetJobInfo(kJobActivityReadFromDisk, FormatJobDescription(path_, &offset));
    }
    // For an expected length of 1000 this asks for 1001: a result of 1000 is right, 1001 means the
    // file grew and 999 that it shrank.
    const uint32_t count = handle_->Read(data.get(), static_cast<uint32_t>(request));
    // Cleared before any check, so that no outcome leads to a second read.
    more_to_read_ = false;
    // A short read is the normal case here, so only the handle's error tells a failure from the
    // end of the file.
    if (count < request && handle_->GetLastError() != 0) {
        LogMessage(LOG_FS, "TorrentController: (reading) failed to read from file \"%s\" - %d",
                   path_.c_str(), handle_->GetLastError());
        Fail();
        return count;
    }
    bytes_read_ = count;
    if (count == length_ && !hasher_->HashBuffer(data.get(), count, 0)) {
        LogMessage(LOG_FS, "TorrentController: (reading) failed to hash file \"%s\"",
                   path_.c_str());
        Fail();
        return count;
    }
    next_piece_ = hasher_->GetPieceCount();
    next_offset_ = length_;
    // Another length than expected fails here, unhashed.
    Finish();
    return count;
}

uint64_t TorrentReadJob::ReadNext() {
    if (!hasher_ || !handle_ || failed_ || !more_to_read_) return 0;
    if (!IsStillOpen()) return 0;
    // A file shorter than a chunk gets a buffer of its own length. The memory enters the
    // controller's count only when the chunk is queued.
    std::shared_ptr<DiskBuffer> buffer = controller_->AcquireBuffer(std::min(length_, chunk_size_));
    if (!buffer->IsAllocated()) {
        LogMessage(LOG_FS, "TorrentController: (reading) no memory to read file \"%s\"",
                   path_.c_str());
        Fail();
        return 0;
    }
    uint64_t request = buffer->GetCapacity();
    // next_offset_ moves in whole pieces and can pass the length; the inner min keeps the
    // subtraction from wrapping.
    if (!read_whole_buffers_)
        request = std::min(request, length_ - std::min(length_, next_offset_));
    if (monitor_) {
        const int64_t offset = static_cast<int64_t>(next_offset_);
        monitor_->SetJobInfo(kJobActivityReadFromDisk, FormatJobDescription(path_, &offset));
    }
    const uint32_t count = handle_->Read(
        buffer->GetMemory(), static_cast<uint32_t>(std::min<uint64_t>(request, UINT32_MAX)));
    if (count < request && handle_->GetLastError() != 0) {
        LogMessage(LOG_FS, "TorrentController: (reading) failed to read from file \"%s\" - %d",
                   path_.c_str(), handle_->GetLastError());
        Fail();
        return count;
    }
    // A read at the end that brings nothing needs no job, but an empty file still sends one
    // through the pool. This must come before next_offset_ moves, as the job needs the offset of
    // the chunk just read.
    if (count > 0 || length_ == 0) {
        controller_->QueueHashJob(hasher_, buffer, next_offset_, count, monitor_, path_);
    }

    const uint64_t piece_length = hasher_->GetPieceLength();
    const uint64_t pieces = hasher_->GetPieceCount();
    bytes_read_ += count;
    // A partial piece counts as one: 100,000 bytes in pieces of 32768 advance 4 pieces and 131,072
    // bytes.
    const uint64_t advance = count / piece_length + (count % piece_length != 0 ? 1 : 0);
    next_piece_ += advance;
    next_offset_ += advance * piece_length;
    if (next_piece_ >= pieces) {
        // More pieces than expected are taken back: at piece 5 of 3, the offset drops by two piece
        // lengths.
        next_offset_ -= (next_piece_ - pieces) * piece_length;
        next_piece_ = pieces;
    }

    bool finished;
    // A full read goes on only while bytes are missing; a short one is the end of the file. With
    // reads of 2 MiB, a 5 MiB file takes three, the last one short.
    if (count == request) {
        more_to_read_ = bytes_read_ < length_;
        finished = !more_to_read_;
    } else {
        more_to_read_ = false;
        finished = true;
    }
    if (finished) Finish();
    return count;
}

void TorrentReadJob::Finish() {
    // bytes_read_ counts real bytes, unlike next_offset_, which is rounded to pieces, so any
    // difference in length shows here.
    if (bytes_read_ != length_) {
        LogMessage(LOG_FS,
                   "TorrentController: file \"%s\" size changed during hashing or was aborted",
                   path_.c_str());
        size_changed_ = true;
        Fail();
        return;
    }
    // An open file that was removed can still be read to its end here, yet
    // its metadata would describe nothing on disk.
    if (handle_->GetEntryType() == kEntryFile && read_whole_buffers_ &&
        !EntryLocation(path_).Exists()) {
        LogMessage(LOG_FS, "TorrentController: file \"%s\" disappeared during hashing",
                   path_.c_str());
        Fail();
        return;
    }
    // Set nowhere else, so GetMetadata depends on both checks above.
    finished_ = true;
    // The chunks are in memory by now, so the file need not stay open while the last jobs hash
    // them.
    handle_->Close();
}

int TorrentReadJob::GetHandleError() const {
    return handle_ ? handle_->GetLastError() : 0;
}

uint32_t TorrentReadJob::GetLockError() const {
    return lock_ ? lock_->GetResult() : 0;
}

bool TorrentReadJob::GetMetadata() {
    // Only a file read to its end, with every piece hashed, has metadata.
    if (failed_ || !finished_ || !hasher_ || !hasher_->IsDone()) return false;
    return hasher_->BuildMetadata(&metadata_, &info_hash_);
}
