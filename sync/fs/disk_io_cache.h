// The process-wide memory cache of file pieces. The transfers of files
// assemble downloaded pieces here, read pieces back, and reserve runs of
// pieces for read-ahead. A piece is keyed by the object it belongs to (an
// opaque pointer, compared and never followed) and its index.
//
// Pieces live in page-aligned buffers (AlignedBuf); a read-ahead run shares
// one buffer, which stays pinned until the run is invalidated. Past its limit
// the cache evicts least recently used pieces down to 90 % of the limit, so
// that an insertion at the limit does not evict on every call; pinned pieces
// are never evicted and may keep the cache above its limit.
//
// A piece whose buffer could not be allocated is never handed out: GetPiece
// answers empty and AddPieces false, so no caller writes through null.
//
// A cache nobody used for kIdleSeconds gives back every piece it may
// (ReleaseIdle, from the core's seconds tick): the transfers that filled it
// ended or wait, and a piece read again later comes from the disk.
//
// The mappings of piece buffers that went are kept in the cache's pool, up
// to kPoolLimit (never past the cache's limit), for the next pieces: a
// transfer replaces its pieces as fast as they are verified, and a fresh
// mapping faults on every page. The pool is emptied with the idle release.
//
// Threads: the cache takes no lock; its users serialise every call on it.
// A CachePiece handed out stays usable after the cache dropped it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "sync/fs/disk_io_buffer.h"

class CachePiece {
public:
    static constexpr uint64_t kMaxBlockSize = 32768;

    CachePiece(const void* owner, uint64_t index, uint64_t size, std::shared_ptr<AlignedBuf> buffer,
               uint64_t offset);

    // Marks the blocks the range covers as holding data and returns where the
    // caller copies it. Null (marking nothing) for a range past the piece, an
    // offset off a block boundary, or a piece without memory.
    uint8_t* MarkWritten(uint64_t offset, uint64_t length);
    // Where the range starts when every block it covers holds data, else null.
    // A zero length checks no block.
    uint8_t* GetIfComplete(uint64_t offset, uint64_t length) const;
    bool IsComplete() const;

    const void* GetOwner() const { return owner_; }
    uint64_t GetIndex() const { return index_; }
    uint64_t GetSize() const { return size_; }
    uint64_t GetBlockSize() const { return block_size_; }
    size_t GetBlockCount() const { return blocks_.size(); }
    bool IsPinned() const { return buffer_->IsPinned(); }
    const std::shared_ptr<AlignedBuf>& GetBuffer() const { return buffer_; }

private:
    uint8_t* AddressOf(uint64_t offset) const;

    std::shared_ptr<AlignedBuf> buffer_;
    const uint64_t offset_;
    const void* const owner_;
    const uint64_t index_;
    const uint64_t size_;
    const uint64_t block_size_;
    std::vector<uint8_t> blocks_;
};

class DiskIOCache {
public:
    static constexpr uint64_t kMiB = 1048576;
    static constexpr uint64_t kDefaultLimit = 524288000;  // 500 MiB
    static constexpr uint64_t kFloor = 52428800;          // 50 MiB
    static constexpr int64_t kIdleSeconds = 30;
    static constexpr uint64_t kPoolLimit = 16 * kMiB;

    DiskIOCache() : DiskIOCache(kDefaultLimit) {}
    explicit DiskIOCache(uint64_t limit);
    ~DiskIOCache();
    DiskIOCache(const DiskIOCache&) = delete;
    DiskIOCache& operator=(const DiskIOCache&) = delete;

    // min(configured MiB, max(20 % of the physical memory, 50 MiB)); a
    // configured 0 gives 0 (only pinned pieces stay).
    static uint64_t LimitFor(uint64_t configured_mi_b, uint64_t physical_memory) {
        const uint64_t configured = configured_mi_b * kMiB;
        const uint64_t share = static_cast<uint64_t>(0.2 * static_cast<double>(physical_memory));
        return std::min(configured, std::max(share, kFloor));
    }

    // The cached piece, now most recently used; empty when absent.
    std::shared_ptr<CachePiece> Find(const void* owner, uint64_t index);
    // The cached piece, or a new empty one; empty when its memory could not
    // be allocated.
    std::shared_ptr<CachePiece> GetPiece(const void* owner, uint64_t index, uint64_t piece_size);
    // Reserves pieces first .. last - 1 in one pinned buffer. Pieces of the
    // run that are cached already keep their data and place; the others take
    // their slot of the run. False (nothing reserved) when the buffer could not
    // be allocated or the run is empty.
    bool AddPieces(const void* owner, uint64_t first, uint64_t last, uint64_t piece_size);
    // Unpins the buffer that holds the piece: its whole run becomes evictable.
    void Invalidate(const void* owner, uint64_t index);
    void Remove(const void* owner, uint64_t index);
    void RemoveOwner(const void* owner);
    // Drops every unpinned piece and the pool's kept mappings when the cache
    // was last used kIdleSeconds or more before `now` (steady seconds); the
    // bytes dropped.
    uint64_t ReleaseIdle(int64_t now);
    // Where the buffers of pieces, and of reads that pass pieces on, take
    // their mappings from.
    const std::shared_ptr<MappingPool>& GetBufferPool() const { return pool_; }

    int64_t GetSize() const { return size_; }
    uint64_t GetLimit() const { return limit_; }
    size_t GetCount() const { return map_.size(); }
    // Least recently used first; for checks of the eviction order.
    std::vector<std::shared_ptr<CachePiece>> GetLruOrder() const;

private:
    struct Key {
        const void* owner;
        uint64_t index;
        bool operator==(const Key& other) const {
            return owner == other.owner && index == other.index;
        }
    };
    struct KeyHash {
        size_t operator()(const Key& key) const {
            return static_cast<size_t>(reinterpret_cast<uintptr_t>(key.owner) ^ key.index);
        }
    };
    // Most recently used at the front.
    using LruList = std::list<std::shared_ptr<CachePiece>>;

    void Insert(std::shared_ptr<CachePiece> piece);
    void Erase(std::unordered_map<Key, LruList::iterator, KeyHash>::iterator it);
    void Evict();

    int64_t size_ = 0;
    const uint64_t limit_;
    const std::shared_ptr<MappingPool> pool_;
    int64_t last_use_ = 0;
    LruList lru_;
    std::unordered_map<Key, LruList::iterator, KeyHash> map_;
};
