// Size counters of one folder or job: how big its tree is, how much of it is
// wanted, on disk, only here, or ever held by another device. The folder
// engine counts its entries into them; the manager adds them up for the
// state file's entry count and the total size of the user's folders.
//
// Threads: owned by one transfer; read and written under the core lock.
#pragma once

#include <cstdint>

class BencodedDict;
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
