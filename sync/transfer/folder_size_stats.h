// Size counters of one folder or job: how big its tree is, how much of it is
// wanted, on disk, only here, or ever held by another device. The folder
// engine counts its entries into them; the manager adds them up for the
// state file's entry count and the total size of the user's folders.
//
// Threads: owned by one transfer; read and written under the core lock.
#pragma once

#include <cstdint>

class BencodedDict;
class SyncFileEntry;
class SyncSerializer;

class FolderSizeStats {
public:
    class SizeInfo {
    public:
        SizeInfo() = default;
        SizeInfo(uint64_t size, uint32_t files) : size_(size), files_(files) {}
        uint64_t GetSize() const { return size_; }
        uint32_t GetFiles() const { return files_; }
        void Add(uint64_t size, uint32_t files) {
            size_ += size;
            files_ += files;
        }
        void SetSize(uint64_t size) { size_ = size; }
        void SetFiles(uint32_t files) { files_ = files; }
        SizeInfo& operator+=(const SizeInfo& other) {
            Add(other.size_, other.files_);
            return *this;
        }

    private:
        uint64_t size_ = 0;
        uint32_t files_ = 0;
    };

    SizeInfo& GetTreeSize() { return pairs_[0]; }
    SizeInfo& GetTotalFolderSize() { return pairs_[1]; }
    SizeInfo& GetSelectedSizeOnPeer() { return pairs_[2]; }
    SizeInfo& GetCurrentSizeOnDisk() { return pairs_[3]; }
    SizeInfo& GetPayloadSizeOnDisk() { return pairs_[4]; }
    SizeInfo& GetUnsyncedSizeOnPeer() { return pairs_[5]; }
    SizeInfo& GetEverSyncedSizeOnPeer() { return pairs_[6]; }
    const SizeInfo& GetTreeSize() const { return pairs_[0]; }
    const SizeInfo& GetTotalFolderSize() const { return pairs_[1]; }
    const SizeInfo& GetSelectedSizeOnPeer() const { return pairs_[2]; }
    const SizeInfo& GetCurrentSizeOnDisk() const { return pairs_[3]; }
    const SizeInfo& GetPayloadSizeOnDisk() const { return pairs_[4]; }
    const SizeInfo& GetUnsyncedSizeOnPeer() const { return pairs_[5]; }
    const SizeInfo& GetEverSyncedSizeOnPeer() const { return pairs_[6]; }

    // Counts one entry. `skip_selection` leaves the wanted and on-disk pairs
    // alone (entries just received from a peer); `held_by_peer` keeps a
    // complete file out of the ones only this device holds. False when the
    // entry counted in the tree size only (not an existing, unignored file).
    bool AddEntry(const SyncFileEntry& entry, bool skip_selection, bool held_by_peer);
    // The entry's piece count changed from `previous` (kUnknownCount: not
    // known): the on-disk pairs follow. False when the entry does not count.
    static constexpr uint64_t kUnknownCount = ~uint64_t{0};
    bool UpdateHavePieces(const SyncFileEntry& entry, uint64_t previous);

    // The fourteen stored counters, each 0 when missing.
    void Load(const BencodedDict& dict);
    // The fourteen "<pair>_size"/"<pair>_files" keys with their integers, in
    // the pairs' order (the caller opens and closes the dictionary).
    void Save(SyncSerializer& out) const;

    // Field by field.
    FolderSizeStats& operator+=(const FolderSizeStats& other);

private:
    static constexpr int kPairs = 7;
    SizeInfo pairs_[kPairs];
};
