/*
 * Two structures describe the same set of pieces: a hash map finds one by owner and index, and a
 * list orders them by last use, with the map's values pointing into the list. Insert and Erase
 * change both together with the byte total. Lookups move a piece to the front, and eviction walks
 * from the back. Pieces share ownership of their buffers, so dropping one frees memory only when
 * nothing else holds that piece or its buffer.
 */
#include "sync/fs/disk_io_cache.h"

#include "sync/logging/pnlog.h"
#include "sync/util/util_helpers.h"

// One flag stands for each whole block: a piece of 100000 bytes gets three flags for blocks of
// 32768, and its last 1696 bytes have none. A piece under 32768 bytes is a single block of its own
// size.
CachePiece::CachePiece(const void* owner, uint64_t index, uint64_t size,
                       std::shared_ptr<AlignedBuf> buffer, uint64_t offset)
    : buffer_(std::move(buffer)),
      offset_(offset),
      owner_(owner),
      index_(index),
      size_(size),
      block_size_(std::min(size, kMaxBlockSize)),
      blocks_(block_size_ ? static_cast<size_t>(size / block_size_) : 0, 0) {}

uint8_t* CachePiece::AddressOf(uint64_t offset) const {
    uint8_t* memory = buffer_ ? buffer_->GetMemory() : nullptr;
    return memory ? memory + offset_ + offset : nullptr;
}

uint8_t* CachePiece::MarkWritten(uint64_t offset, uint64_t length) {
    if (offset > size_ || length > size_ - offset || block_size_ == 0 ||
        offset % block_size_ != 0) {
        DebugLog(LOG_FS, "CachePiece: refused to mark %Lu bytes at %Lu of a %Lu-byte piece", length,
                 offset, size_);
        return nullptr;
    }
    uint8_t* address = AddressOf(offset);
    if (!address) return nullptr;
    if (length > 0) {
        // For 40000 bytes at 32768, last is 72767 / 32768 = 2, so blocks 1 and 2 are flagged, the
        // second in full. The flags are set before the caller copies, so the copy has to come
        // before the next read of those blocks.
        const uint64_t last = (offset + length - 1) / block_size_;
        for (uint64_t block = offset / block_size_; block <= last && block < blocks_.size();
             ++block) {
            blocks_[static_cast<size_t>(block)] = 1;
        }
    }
    return address;
}

uint8_t* CachePiece::GetIfComplete(uint64_t offset, uint64_t length) const {
    if (offset > size_ || length > size_ - offset) return nullptr;
    if (length > 0) {
        const uint64_t last = (offset + length - 1) / block_size_;
        for (uint64_t block = offset / block_size_; block <= last; ++block) {
            // A tail shorter than a block is not tracked, as in MarkWritten.
            if (block < blocks_.size() && blocks_[static_cast<size_t>(block)] == 0) return nullptr;
        }
    }
    return AddressOf(offset);
}

bool CachePiece::IsComplete() const {
    for (uint8_t flag : blocks_) {
        if (flag == 0) return false;
    }
    return true;
}

DiskIOCache::DiskIOCache(uint64_t limit)
    : limit_(limit), pool_(std::make_shared<MappingPool>(std::min(limit, kPoolLimit))) {
    map_.max_load_factor(1.0f);
}

DiskIOCache::~DiskIOCache() {
    map_.clear();
    lru_.clear();
}

std::shared_ptr<CachePiece> DiskIOCache::Find(const void* owner, uint64_t index) {
    last_use_ = GetCachedSteadySeconds();
    auto it = map_.find(Key{owner, index});
    if (it == map_.end()) return nullptr;
    // Splicing relinks the node in place, so the iterators kept in the map stay valid.
    if (it->second != lru_.begin()) lru_.splice(lru_.begin(), lru_, it->second);
    return *it->second;
}

// The key must not be cached yet: a second insertion would redirect the map entry and leave the
// old piece in the list. GetPiece and AddPieces check this first.
void DiskIOCache::Insert(std::shared_ptr<CachePiece> piece) {
    const Key key{piece->GetOwner(), piece->GetIndex()};
    size_ += static_cast<int64_t>(piece->GetSize());
    lru_.push_front(std::move(piece));
    map_[key] = lru_.begin();
}

void DiskIOCache::Erase(std::unordered_map<Key, LruList::iterator, KeyHash>::iterator it) {
    size_ -= static_cast<int64_t>((*it->second)->GetSize());
    lru_.erase(it->second);
    map_.erase(it);
}

std::shared_ptr<CachePiece> DiskIOCache::GetPiece(const void* owner, uint64_t index,
                                                  uint64_t piece_size) {
    if (std::shared_ptr<CachePiece> found = Find(owner, index)) return found;
    auto buffer = std::make_shared<AlignedBuf>(piece_size, false, pool_);
    if (!buffer->GetMemory()) {
        LogMessage(LOG_FS, "DiskIOCache: no memory for a piece of %Lu bytes", piece_size);
        return nullptr;
    }
    auto piece = std::make_shared<CachePiece>(owner, index, piece_size, std::move(buffer), 0);
    Insert(piece);
    // The local reference keeps the new piece usable even when Evict drops it at once, as can
    // happen with a limit of 0.
    Evict();
    return piece;
}

bool DiskIOCache::AddPieces(const void* owner, uint64_t first, uint64_t last, uint64_t piece_size) {
    last_use_ = GetCachedSteadySeconds();
    if (last <= first || piece_size == 0) return false;
    const uint64_t count = last - first;
    // Dividing keeps the product below from wrapping: with pieces of 4 MiB a run may hold at most
    // 2^26 of them.
    if (count > (uint64_t{1} << 48) / piece_size) return false;
    auto buffer = std::make_shared<AlignedBuf>(count * piece_size, true, pool_);
    if (!buffer->GetMemory()) {
        LogMessage(LOG_FS, "DiskIOCache: no memory for %Lu pieces of %Lu bytes", count, piece_size);
        return false;
    }
    for (uint64_t i = first; i < last; ++i) {
        // A piece cached already keeps its data; the run's slot stays unused.
        if (map_.count(Key{owner, i})) continue;
        Insert(
            std::make_shared<CachePiece>(owner, i, piece_size, buffer, (i - first) * piece_size));
    }
    Evict();
    return true;
}

void DiskIOCache::Evict() {
    if (size_ <= static_cast<int64_t>(limit_)) return;
    // At the default limit 125 pieces of 4 MiB fit exactly. The 126th, if none is pinned, brings
    // the cache down to 112 pieces, the first count at or below 471859200 bytes.
    const double target = 0.9 * static_cast<double>(limit_);
    // From the least recently used end; `it` is the entry after the one
    // looked at, which erasing that one leaves valid.
    auto it = lru_.end();
    while (it != lru_.begin() && static_cast<double>(size_) > target) {
        auto current = std::prev(it);
        if ((*current)->IsPinned()) {
            it = current;
            continue;
        }
        Erase(map_.find(Key{(*current)->GetOwner(), (*current)->GetIndex()}));
    }
}

void DiskIOCache::Invalidate(const void* owner, uint64_t index) {
    // This needs a piece that is still cached and lies in the run's own buffer. Nothing is evicted
    // here, and going through Find makes the piece most recently used and restarts the idle time.
    if (std::shared_ptr<CachePiece> piece = Find(owner, index))
        piece->GetBuffer()->SetPinned(false);
}

// Drops the piece even when it is pinned, as RemoveOwner does, and leaves the idle time alone.
void DiskIOCache::Remove(const void* owner, uint64_t index) {
    auto it = map_.find(Key{owner, index});
    if (it != map_.end()) Erase(it);
}

void DiskIOCache::RemoveOwner(const void* owner) {
    for (auto it = map_.begin(); it != map_.end();) {
        if (it->first.owner != owner) {
            ++it;
            continue;
        }
        auto next = std::next(it);
        Erase(it);
        it = next;
    }
}

uint64_t DiskIOCache::ReleaseIdle(int64_t now) {
    if (now - last_use_ < kIdleSeconds) return 0;
    const uint64_t pooled = pool_->Release();
    if (map_.empty()) return pooled;
    const int64_t before = size_;
    size_t count = 0;
    for (auto it = map_.begin(); it != map_.end();) {
        if ((*it->second)->IsPinned()) {
            ++it;
            continue;
        }
        auto next = std::next(it);
        Erase(it);
        it = next;
        ++count;
    }
    // What the pieces dropped just now held went to the pool: it goes too.
    const uint64_t released = static_cast<uint64_t>(before - size_);
    // The result is ignored because these bytes are already counted in `released`; adding it would
    // count them twice.
    pool_->Release();
    if (count != 0)
        DebugLog(LOG_FS, "DiskIOCache: released %Lu bytes of %z pieces unused for %Ld s", released,
                 count, now - last_use_);
    return released + pooled;
}

std::vector<std::shared_ptr<CachePiece>> DiskIOCache::GetLruOrder() const {
    return std::vector<std::shared_ptr<CachePiece>>(lru_.rbegin(), lru_.rend());
}
