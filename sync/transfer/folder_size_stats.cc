/*
 * Adds up a folder's entries as pairs of bytes and file count. AddEntry counts an entry from
 * scratch, while UpdateHavePieces moves the totals by the change in one entry's pieces and expects
 * its previous share to be in them. Both test for zero pieces before calling Share, which divides
 * by that number. Load and Save go through the same name table, so a stored counter returns to the
 * pair it came from.
 */
#include "sync/transfer/folder_size_stats.h"

#include <string>

#include "sync/fs/sync_file_entry.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"

namespace {

// The order must match the indices of the header's getters: entry 3 names pairs_[3], the current
// size on disk. The names are also the stored keys, so after a rename the counters saved under the
// old name are not found.
const char* const kPairNames[] = {
    "treeSize",          "totalFolderSize",    "selectedSizeOnPeer",  "currentSizeOnDisk",
    "payloadSizeOnDisk", "unsyncedSizeOnPeer", "everSyncedSizeOnPeer"};

// Counts only for a file or stream with content; 0 for every other entry.
uint64_t HaveCount(const SyncFileEntry& entry) {
    const int32_t type = entry.GetType();
    if ((type != kEntryFile && type != kEntryStream) || entry.GetSize() <= 0) return 0;
    return entry.GetHaveCount();
}

uint64_t SizeOf(const SyncFileEntry& entry) {
    return entry.GetSize() > 0 ? static_cast<uint64_t>(entry.GetSize()) : 0;
}

// size × have / total without overflowing the product: piece counts are
// 32-bit, so the remainder's product fits.
uint64_t Share(uint64_t size, uint64_t have, uint64_t total) {
    // For size 10 with 3 of 4 pieces, 10 / 4 * 3 is 6 and 10 % 4 * 3 / 4 is 1, giving 7, the same
    // as 30 / 4 rounded down.
    return size / total * have + size % total * have / total;
}

}  // namespace

bool FolderSizeStats::AddEntry(const SyncFileEntry& entry, bool skip_selection, bool held_by_peer) {
    const uint64_t size = SizeOf(entry);
    GetTreeSize().Add(size, 1);
    const int32_t type = entry.GetType();
    if ((type != kEntryFile && type != kEntryEmptyFile) || !entry.IsCreated(true) ||
        entry.HasFlag(SyncFileEntry::kIgnored))
        return false;
    GetTotalFolderSize().Add(size, 1);
    if (entry.IsSelectedForDownload() && !skip_selection) {
        GetSelectedSizeOnPeer().Add(size, 1);
        if (entry.IsDownloaded(true)) {
            GetCurrentSizeOnDisk().Add(size, 1);
            GetPayloadSizeOnDisk().Add(size, 1);
            if (!held_by_peer && size > 0) GetUnsyncedSizeOnPeer().Add(size, 1);
        } else if (entry.GetTotalPieces() != 0) {
            // A partial file adds bytes but no file: 1000 bytes with 25 of 100 pieces adds 250
            // bytes and a count of 0.
            GetCurrentSizeOnDisk().Add(Share(size, HaveCount(entry), entry.GetTotalPieces()), 0);
        }
    }
    if (entry.HasFlag(SyncFileEntry::kEverHadRemoteCopy)) GetEverSyncedSizeOnPeer().Add(size, 1);
    return true;
}

bool FolderSizeStats::UpdateHavePieces(const SyncFileEntry& entry, uint64_t previous) {
    const uint64_t total = entry.GetTotalPieces();
    if (previous == kUnknownCount || entry.GetType() != kEntryFile || !entry.IsCreated(true) ||
        !entry.IsSelectedForDownload() || total == 0)
        return false;
    const uint64_t size = SizeOf(entry);
    const uint64_t have = HaveCount(entry);
    SizeInfo& current = GetCurrentSizeOnDisk();
    SizeInfo& selected = GetSelectedSizeOnPeer();
    SizeInfo& payload = GetPayloadSizeOnDisk();
    // The entry's old share is taken out and its new one put in: when 1000 bytes go from 25 to 50
    // of 100 pieces, 250 leaves and 500 enters. The clamp to 0 keeps the unsigned subtraction from
    // wrapping when the total is smaller than the old share.
    const uint64_t before = Share(size, previous, total);
    const uint64_t rest = current.GetSize() > before ? current.GetSize() - before : 0;
    current.SetSize(rest + Share(size, have, total));
    if (selected.GetSize() < current.GetSize()) selected.SetSize(rest + size);
    if (selected.GetFiles() == current.GetFiles() && have != total)
        selected.SetFiles(selected.GetFiles() + 1);
    const bool downloaded = entry.IsDownloaded(true);
    // The entry has just become complete, so it now counts as a file and as payload. If the
    // previous count was already the total, it is in both and must not be added twice.
    if (downloaded && total != previous) {
        current.SetFiles(current.GetFiles() + 1);
        payload.Add(size, 1);
        if (selected.GetFiles() < payload.GetFiles()) selected.SetFiles(payload.GetFiles());
        if (selected.GetSize() < payload.GetSize()) selected.SetSize(payload.GetSize());
        return true;
    }
    // The reverse case: an entry that had all its pieces is no longer complete, so its file and
    // payload are taken back, stopping at 0.
    if (!downloaded && total == previous) {
        if (current.GetFiles() > 0) current.SetFiles(current.GetFiles() - 1);
        if (payload.GetFiles() > 0) payload.SetFiles(payload.GetFiles() - 1);
        payload.SetSize(payload.GetSize() > size ? payload.GetSize() - size : 0);
    }
    return true;
}

void FolderSizeStats::Load(const BencodedDict& dict) {
    for (int i = 0; i < kPairs; ++i) {
        const std::string name = kPairNames[i];
        const int64_t size = dict.GetInt64((name + "_size").c_str(), 0);
        const int64_t files = dict.GetInt64((name + "_files").c_str(), 0);
        pairs_[i] = SizeInfo(static_cast<uint64_t>(size), static_cast<uint32_t>(files));
    }
}

void FolderSizeStats::Save(SyncSerializer& out) const {
    for (int i = 0; i < kPairs; ++i) {
        const std::string name = kPairNames[i];
        out.AppendText(name + "_size");
        out.AppendInt64(static_cast<int64_t>(pairs_[i].GetSize()));
        out.AppendText(name + "_files");
        out.AppendInt64(pairs_[i].GetFiles());
    }
}

FolderSizeStats& FolderSizeStats::operator+=(const FolderSizeStats& other) {
    for (int i = 0; i < kPairs; ++i) pairs_[i] += other.pairs_[i];
    return *this;
}
