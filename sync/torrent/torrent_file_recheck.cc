// What a piece transfer already has on disk before it asks peers for
// anything: the check of the local files decides between seeding, a lookup
// elsewhere, resuming from the suffix file and a full rescan. The rescan
// reads a file block by block and hashes each block; in the suffix file a
// block is checked as the piece it stands for, while the original file (the
// older local version) is searched for every piece, at any byte offset when
// the metadata has rolling checksums, and what is found is copied into the
// suffix file. Only verified data is ever written there.
#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "sync/core/work/job_activity_monitor.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/jobs/entry_job_controller.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/hash_provider.h"
#include "sync/logging/pnlog.h"
#include "sync/torrent/torrent_file.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/rolling_checksum.h"

namespace {

// The job activity of a rescan.
constexpr int32_t kRescanActivity = 4;
// Bits of the checksum filter: 2^20 bits (128 KiB) keep false hits rare for
// files of up to a few hundred thousand pieces. A coarse copy of 2^16 bits
// (8 KiB, each bit standing for 16 of the fine one) stays in the first-level
// cache and is tested first.
constexpr uint32_t kFilterBits = 20;
constexpr uint32_t kCoarseShift = 4;
constexpr size_t kFineBytes = size_t{1} << (kFilterBits - 3);
// Window positions whose checksums are computed together.
constexpr size_t kSlideBatch = 4096;

uint32_t FilterSlot(uint32_t checksum) {
    return (checksum * 0x9E3779B1u) >> (32 - kFilterBits);
}

bool TestBit(const uint8_t* bits, uint32_t slot) {
    return (bits[slot >> 3] >> (slot & 7)) & 1;
}

void SetFilterBit(ByteVector& bits, uint32_t slot) {
    bits[slot >> 3] = static_cast<uint8_t>(bits[slot >> 3] | (1u << (slot & 7)));
}

// The filter: the fine bits, then the coarse ones.
bool InCoarseFilter(const uint8_t* filter, uint32_t checksum) {
    return TestBit(filter + kFineBytes, FilterSlot(checksum) >> kCoarseShift);
}

bool InFineFilter(const uint8_t* filter, uint32_t checksum) {
    return TestBit(filter, FilterSlot(checksum));
}

bool GetBitOf(const ByteVector& bits, uint64_t index) {
    const size_t byte = static_cast<size_t>(index / 8);
    return byte < bits.size() && (bits[byte] & (1u << (index % 8))) != 0;
}

// The entry says pieces of it are already here.
bool RecordsHeldPieces(const SyncFileEntry& entry) {
    return IsSizedFile(entry) && entry.GetHaveCount() != 0;
}

}  // namespace

// A search of the original file for pieces that moved to any byte offset:
// every window of piece-size bytes that begins in the previous block and
// ends in the current one. It runs on a worker and reads only what it was
// given (the two blocks, the piece table, which it never changes while a
// scan runs, and a copy of the untouched bits); the completion reads what
// it found once it is over.
struct TorrentFile::RollingSearch {
    std::shared_ptr<DiskBuffer> previous;
    uint32_t previous_checksum = 0;
    std::shared_ptr<DiskBuffer> current;
    // The file offset of the previous block.
    uint64_t base = 0;
    std::shared_ptr<FolderKey> key;
    std::shared_ptr<const ByteVector> filter;
    ByteVector untouched;

    // Shared with the completion.
    uint64_t false_positives = 0;
    std::map<uint64_t, std::shared_ptr<DiskBuffer>> found;
};

// ---------------------------------------------------------------------------
// The check of the local files

void TorrentFile::StartInitialRecheck() {
    SetState(RECHECK);
    HARD_ASSERT(!picker_ || picker_->GetDownloadPieces().empty());
    QueueDiskJob(std::make_unique<InitialRecheckJob>(
        this, GetEntryCopy(), parent_entry_, GetController(),
        [this](const InitialRecheckJob::Result& result) { OnRecheckCompleted(result); }));
}

void TorrentFile::OnRecheckCompleted(const InitialRecheckJob::Result& result) {
    recheck_result_ = result;
    if (IsRemoved()) return;
    const SyncFileEntry& entry = GetEntryCopy();
    const std::shared_ptr<SyncFilesController>& controller = GetController();
    SyncFileEntry* live = GetEntryRef().Get();
    if (result.error != 0) {
        if (result.file_error) {
            SetFileEntryErrorInternal(result.file_error);
        } else {
            SetFileEntryErrorInternal(std::make_shared<RecheckFileEntryError>(
                static_cast<int32_t>(result.error), result.suffix_exists));
        }
        // The entry's information is refreshed from what is on disk now.
        if (result.modified && live && controller) {
            if (live->HasFlag(SyncFileEntry::kStreamAsFile)) {
                controller->Reports().NotifyEntryChanged(live);
            } else {
                controller->RescanEntry(*live);
            }
        }
        return;
    }
    if (entry.IsDownloaded(true)) {
        EnterState(SEED);
        return;
    }
    if (RecordsHeldPieces(entry) && !result.suffix_exists && result.suffix_in_cloud) {
        // The pieces were parts of an upload that is gone (its record lost
        // to a kill, or the store forgot it): no later check can find them
        // again, so an error here would come back at every start. The file
        // is fetched anew.
        Log("held pieces are no longer in the store, fetching the file anew");
        ForgetHeldPieces();
        EnterState(LOOKUP_LOCAL_COPY);
        return;
    }
    if (RecordsHeldPieces(entry) && !result.suffix_exists) {
        if (live && controller) controller->Reports().NotifyEntryChanged(live);
        Log("missing or broken suffix file");
        SetFileEntryErrorInternal(std::make_shared<RecheckFileEntryError>(2, true));
        return;
    }
    if (!result.suffix_exists) {
        EnterState(LOOKUP_LOCAL_COPY);
        return;
    }
    if (RecordsHeldPieces(entry)) {
        RestorePartialPieces();
        EnterState(DOWNLOAD);
        return;
    }
    EnterState(RECHECK);
}

// ---------------------------------------------------------------------------
// The full rescan

void TorrentFile::EnterRecheck() {
    rescan_ = RescanState();
    rescan_.on_scan_done = [this](State state) { OnRescanDone(state); };
    // A suffix file that no held piece accounts for is scanned first.
    rescan_.scan_original = !(recheck_result_.suffix_exists && !RecordsHeldPieces(GetEntryCopy()));
    ForgetHeldPieces();
    StartFullRescan();
}

void TorrentFile::BeginRescan(bool scan_original, ScanDone done) {
    rescan_ = RescanState();
    rescan_.scan_original = scan_original;
    rescan_.on_scan_done = std::move(done);
    StartFullRescan();
}

void TorrentFile::StartFullRescan() {
    const std::string path = file_storage_->GetPath(kFileStorageOriginal);
    if (rescan_.scan_original) {
        Log("performing full rescan for file \"%s\" (original)", path.c_str());
        if (!recheck_result_.file_exists) {
            // Nothing to read: the scan ends as one that found nothing.
            SOFT_ASSERT(!"rescan of an original file that does not exist");
            rescan_.scan_end = 0;
        } else {
            const int64_t size = GetEntryCopy().GetPVInfo().size;
            rescan_.scan_end = size > 0 ? static_cast<uint64_t>(size) : 0;
        }
    } else {
        Log("performing full rescan for file \"%s\" (suffix)", path.c_str());
        rescan_.scan_end = std::min(file_storage_->GetFileSize(), recheck_result_.suffix_size);
    }
    CheckNextPiece();
}

void TorrentFile::FinishScan(State state) {
    // The function may replace or clear itself while it runs.
    const ScanDone done = rescan_.on_scan_done;
    done(state);
}

bool TorrentFile::HasRollingChecksums() const {
    return GetPieceCount() > 0 && GetPieces().GetChecksum(0) != 0;
}

void TorrentFile::CheckNextPiece() {
    if (GetFileError()) {
        FinishScan(STATE_NONE);
        return;
    }
    if (have_count_ == GetPieceCount() && (metadata_loaded_ || !IsHashRequired())) {
        FinishScan(POST_DOWNLOAD_WORK);
        return;
    }
    // A verification of a finished download (under POST_DOWNLOAD_WORK)
    // reads the suffix file whatever the setting says: skipping it would
    // find nothing and fetch the whole file again.
    if (prefer_net_over_disk_ && GetStateValue() != POST_DOWNLOAD_WORK) {
        Log("skipp full rescan due to prefer_net_over_disk_operations");
        FinishScan(DOWNLOAD);
        return;
    }
    const std::shared_ptr<SyncFilesController>& controller = GetController();
    if (controller && controller->Store().DownloadsInPlace()) {
        Log("skipp full rescan, not supported with inplace downloads");
        FinishScan(DOWNLOAD);
        return;
    }
    if (rescan_.scan_pos >= rescan_.scan_end) {
        CheckRangeConsistency();
        FinishScan(DOWNLOAD);
        return;
    }
    const uint64_t offset = rescan_.scan_pos;
    const uint64_t length = std::min(rescan_.scan_end - offset, GetPieceSize());
    rescan_.scan_pos += length;
    if (controller) {
        if (std::shared_ptr<JobActivityMonitor> monitor = controller->GetActivityMonitor()) {
            monitor->SetJobInfo(
                kRescanActivity,
                FormatJobDescription(kRescanActivity, file_storage_->GetPath(kFileStorageOriginal),
                                     static_cast<int64_t>(rescan_.scan_pos)));
        }
    }
    QueueHashJob(offset, length, nullptr,
                 rescan_.scan_original ? kFileStorageOriginal : kFileStorageSuffix,
                 [this, offset](const ByteVector& hash, uint32_t error,
                                const std::shared_ptr<DiskBuffer>& buffer) {
                     OnDoneChecking(offset, hash, error, buffer);
                 });
}

void TorrentFile::OnDoneChecking(uint64_t offset, const ByteVector& hash, uint32_t error,
                                 const std::shared_ptr<DiskBuffer>& buffer) {
    TouchActivity();
    if (IsRemoved()) return;
    if (error != 0 || !buffer) {
        // A block that cannot be read ends this scan with what was found.
        rescan_.scan_pos = UINT64_MAX;
        CheckNextPiece();
        return;
    }
    HARD_ASSERT(rescan_.pending_copies == 0);
    if (rescan_.scan_original && HasRollingChecksums()) {
        const uint32_t checksum =
            RollingChecksum(buffer->GetMemory(), buffer->GetSize()).GetValue();
        for (uint64_t piece : GetPieces().FindByChecksum(checksum)) {
            if (!IsUntouched(piece) || GetPieces().GetHash(piece) != hash) continue;
            Log("checknextpiece: found piece %z at %Lu", piece, offset);
            CopyFoundPiece(piece, buffer);
        }
        if (rescan_.previous_buffer && rescan_.pending_copies == 0 &&
            rescan_.rolling_false_positives < GetPieceCount()) {
            StartRollingSearch(buffer, offset);
        }
        rescan_.previous_buffer = buffer;
        rescan_.previous_checksum = checksum;
    } else if (rescan_.scan_original) {
        for (uint64_t piece : GetPieces().FindByHash(hash)) {
            if (!IsUntouched(piece)) continue;
            Log("checknextpiece: found piece %z at %Lu", piece, offset);
            CopyFoundPiece(piece, buffer);
        }
    } else {
        const uint64_t piece = offset / GetPieceSize();
        if (piece < GetPieceCount() && IsUntouched(piece) && GetPieces().GetHash(piece) == hash) {
            Log("checknextpiece: valid piece %z", piece);
            MarkPieceHave(piece);
        }
    }
    if (rescan_.pending_copies == 0) CheckNextPiece();
}

void TorrentFile::CopyFoundPiece(uint64_t piece, std::shared_ptr<DiskBuffer> buffer) {
    picker_->TakeUntouched(piece);
    ++rescan_.pending_copies;
    QueueDiskJob(std::make_unique<WritePieceJob>(
        this, piece * GetPieceSize(), std::move(buffer),
        [this, piece](uint32_t error) { OnPieceCopied(piece, error); }));
}

void TorrentFile::OnPieceCopied(uint64_t piece, uint32_t error) {
    TouchActivity();
    --rescan_.pending_copies;
    if (IsRemoved()) return;
    if (error != 0) {
        // The file error stops the transfer; the scan does not go on.
        SetFileEntryErrorInternal(MakePieceError(true, piece, error));
        return;
    }
    MarkPieceHave(piece);
    if (rescan_.pending_copies == 0) CheckNextPiece();
}

void TorrentFile::OnRescanDone(State state) {
    if (state == DOWNLOAD && !rescan_.scan_original && recheck_result_.file_exists) {
        // What the suffix file holds stays held; the original file may
        // give the rest.
        rescan_ = RescanState();
        rescan_.on_scan_done = [this](State next) { OnRescanDone(next); };
        rescan_.scan_original = true;
        StartFullRescan();
        return;
    }
    // Reset before the next state starts its work, which may begin a scan
    // of its own.
    rescan_ = RescanState();
    if (state != STATE_NONE) EnterState(state);
}

void TorrentFile::CheckRangeConsistency() {
    const uint64_t count = GetPieceCount();
    if (range_span_ <= 1 || have_count_ == 0 || have_count_ == count) return;
    int32_t removed = 0;
    for (uint64_t start = 0; start < count; start += range_span_) {
        const uint64_t end = std::min(start + range_span_, count);
        bool whole = true;
        for (uint64_t i = start; i < end && whole; ++i) whole = HasPiece(i);
        if (whole) continue;
        for (uint64_t i = start; i < end; ++i) {
            if (!HasPiece(i)) continue;
            Log("CheckRangeConsistency - removing %d/%d", static_cast<int32_t>(start),
                static_cast<int32_t>(i));
            MarkPieceLost(i);
            ++removed;
        }
    }
    Log("CheckRangeConsistency - removed %d, current have %d", removed,
        static_cast<int32_t>(have_count_));
}

// ---------------------------------------------------------------------------
// The search for pieces at any byte offset

void TorrentFile::StartRollingSearch(std::shared_ptr<DiskBuffer> current, uint64_t offset) {
    if (!rescan_.checksum_filter) {
        auto filter = std::make_shared<ByteVector>(kFineBytes + (kFineBytes >> kCoarseShift), 0);
        for (uint64_t piece = 0; piece < GetPieceCount(); ++piece) {
            const uint32_t checksum = GetPieces().GetChecksum(piece);
            if (checksum == 0) continue;
            const uint32_t slot = FilterSlot(checksum);
            SetFilterBit(*filter, slot);
            SetFilterBit(*filter,
                         static_cast<uint32_t>((kFineBytes << 3) + (slot >> kCoarseShift)));
        }
        rescan_.checksum_filter = std::move(filter);
    }
    auto search = std::make_shared<RollingSearch>();
    search->previous = rescan_.previous_buffer;
    search->previous_checksum = rescan_.previous_checksum;
    search->current = std::move(current);
    search->base = offset - search->previous->GetSize();
    search->key = GetFolderKeyPtr();
    search->filter = rescan_.checksum_filter;
    search->untouched = ByteVector(static_cast<size_t>((GetPieceCount() + 7) / 8), 0);
    for (uint64_t piece = 0; piece < GetPieceCount(); ++piece) {
        if (IsUntouched(piece))
            search->untouched[piece / 8] |= static_cast<uint8_t>(1u << (piece % 8));
    }
    search->false_positives = rescan_.rolling_false_positives;
    AddFsRef();
    ++rescan_.pending_copies;
    auto work = [this, search] { RunRollingSearch(*search); };
    auto done = [this, search] { OnRollingSearchDone(*search); };
    if (!RunOnFolderWorker(std::move(work), std::move(done))) {
        --rescan_.pending_copies;
        ReleaseFsRef();
    }
}

void TorrentFile::RunRollingSearch(RollingSearch& search) const {
    const uint64_t piece_count = GetPieceCount();
    const uint64_t window = search.previous->GetSize();
    if (window != GetPieceSize() || !search.key || search.false_positives >= piece_count) return;
    const uint8_t* prev = search.previous->GetMemory();
    const uint8_t* cur = search.current->GetMemory();
    const size_t cur_length = static_cast<size_t>(search.current->GetSize());
    const uint8_t* filter = search.filter->data();
    const PieceHashTable& table = GetPieces();
    // The previous block's checksum was taken when it was read.
    RollingChecksum sum = RollingChecksum::FromValue(search.previous_checksum, window);
    uint32_t values[kSlideBatch];
    uint32_t hits[kSlideBatch];
    for (size_t i = 0; i < cur_length;) {
        const size_t batch = std::min(kSlideBatch, cur_length - i);
        sum.Slide(prev + i, cur + i, batch, values);
        // The filter is tested for the whole batch first, without branches,
        // so that its reads overlap; the few positions it lets through are
        // looked at after.
        size_t hit_count = 0;
        for (size_t j = 0; j < batch; ++j) {
            hits[hit_count] = static_cast<uint32_t>(j);
            hit_count += InCoarseFilter(filter, values[j]) ? 1 : 0;
        }
        for (size_t h = 0; h < hit_count; ++h) {
            const size_t j = hits[h];
            if (!InFineFilter(filter, values[j])) continue;
            // The window is prev[pos + 1 ...] followed by cur[0 ... pos].
            const size_t pos = i + j;
            const uint64_t start = search.base + pos + 1;
            const size_t head = static_cast<size_t>(window) - pos - 1;
            ByteVector hash;
            std::shared_ptr<DiskBuffer> copy;
            for (uint64_t piece : table.FindByChecksum(values[j])) {
                if (!GetBitOf(search.untouched, piece) || search.found.count(piece)) continue;
                if (hash.empty()) {
                    std::unique_ptr<BaseHash> hasher = search.key->GetHashProvider().CreateHash2();
                    hasher->Update(prev + pos + 1, head);
                    hasher->Update(cur, pos + 1);
                    hash = hasher->Final();
                }
                if (hash != table.GetHash(piece)) {
                    Log("checknextpiece: found rollsum fp for piece %z at %Lu", piece, start);
                    if (++search.false_positives >= piece_count) {
                        Log("checknextpiece: reached maximum fp rate for rolling hash");
                        return;
                    }
                    continue;
                }
                Log("checknextpiece: found piece %z at %Lu", piece, start);
                if (!copy) {
                    copy = AllocateDiskBuffer(window);
                    // Without memory the piece is simply not taken here.
                    if (!copy) continue;
                    memcpy(copy->GetMemory(), prev + pos + 1, head);
                    memcpy(copy->GetMemory() + head, cur, pos + 1);
                }
                search.found[piece] = copy;
            }
        }
        i += batch;
    }
}

void TorrentFile::OnRollingSearchDone(RollingSearch& search) {
    ReleaseFsRef();
    --rescan_.pending_copies;
    if (IsRemoved()) return;
    for (auto& [piece, buffer] : search.found) {
        if (IsUntouched(piece)) CopyFoundPiece(piece, std::move(buffer));
    }
    rescan_.rolling_false_positives = search.false_positives;
    if (rescan_.pending_copies == 0) CheckNextPiece();
}
