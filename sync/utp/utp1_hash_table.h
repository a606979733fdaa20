// The socket table of the older stream engines: a chained hash table with a
// fixed number of buckets whose entries live in one growable array. A
// removed entry goes onto a free list and is reused before the array grows.
// The table owns nothing its data points to.
//
// `Key` needs Hash() and ==; `Data` needs a `key` member, which Add fills.
//
// Threads: none of its own; its engine's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Utp1 {

template <typename Key, typename Data>
class utpHashTable {
public:
    static constexpr uint32_t kBuckets = 79;
    static constexpr size_t kInitialCapacity = 15;

    utpHashTable() {
        for (uint32_t& head : buckets_) head = kNone;
    }
    utpHashTable(const utpHashTable&) = delete;
    utpHashTable& operator=(const utpHashTable&) = delete;

    static uint32_t compute_hash(const Key& key) { return key.Hash(); }
    static bool compare(const Key& a, const Key& b) { return a == b; }

    Data* Lookup(const Key& key) {
        for (uint32_t index = buckets_[compute_hash(key) % kBuckets]; index != kNone;
             index = entries_[index].next) {
            if (compare(entries_[index].data.key, key)) return &entries_[index].data;
        }
        return nullptr;
    }

    // A new entry for `key` at the head of its chain; the caller fills in
    // the rest of the data.
    Data* Add(const Key& key) {
        uint32_t index;
        if (free_ != kNone) {
            index = free_;
            free_ = entries_[index].next;
        } else {
            if (entries_.size() == entries_.capacity()) {
                entries_.reserve(entries_.empty() ? kInitialCapacity : entries_.capacity() * 2);
            }
            index = static_cast<uint32_t>(entries_.size());
            entries_.emplace_back();
        }
        Entry& entry = entries_[index];
        entry.data = Data();
        entry.data.key = key;
        uint32_t& head = buckets_[compute_hash(key) % kBuckets];
        entry.next = head;
        head = index;
        ++count_;
        return &entry.data;
    }

    // False when no entry has the key.
    bool Remove(const Key& key) {
        uint32_t* link = &buckets_[compute_hash(key) % kBuckets];
        while (*link != kNone) {
            const uint32_t index = *link;
            if (compare(entries_[index].data.key, key)) {
                *link = entries_[index].next;
                entries_[index].next = free_;
                entries_[index].data = Data();
                free_ = index;
                --count_;
                return true;
            }
            link = &entries_[index].next;
        }
        return false;
    }

    size_t Count() const { return count_; }
    // Room in the entry array before it grows again.
    size_t Capacity() const { return entries_.capacity(); }

    // Visits every entry bucket by bucket, each chain in order. `visit` may
    // remove the entry it was given.
    template <typename Visit>
    void ForEach(Visit&& visit) {
        for (uint32_t bucket = 0; bucket < kBuckets; ++bucket) {
            uint32_t index = buckets_[bucket];
            while (index != kNone) {
                const uint32_t next = entries_[index].next;
                visit(entries_[index].data);
                index = next;
            }
        }
    }

private:
    static constexpr uint32_t kNone = UINT32_MAX;

    struct Entry {
        Data data;
        uint32_t next = kNone;
    };

    uint32_t buckets_[kBuckets];
    std::vector<Entry> entries_;
    uint32_t free_ = kNone;
    size_t count_ = 0;
};

}  // namespace Utp1
