// The connection table of the first- and second-generation stream engines: a
// chained hash table with a fixed number of buckets whose entries live in one
// array that starts small and doubles when full; removed entries go onto a
// free list and are reused before the array grows. A key is a peer address
// and a receive id; the data record holds the key and whatever the engine
// stores with it (its socket). The table owns no socket.
//
// The data of an entry stays where it is until the entry is removed or the
// array grows: a caller fills what Add returns at once.
//
// Threads: requires external synchronisation (the engine's one thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sync/utp/utp_peer_address.h"

template <typename Key, typename Data>
class utpHashTable {
public:
    static constexpr uint32_t kBuckets = 79;
    static constexpr size_t kInitialEntries = 15;

    utpHashTable() {
        for (uint32_t& head : buckets_) head = kNone;
    }

    // The hash of the address bytes (4-byte little-endian words folded in
    // with a rotation by 13, the remaining bytes with a rotation by 8), the
    // port and the receive id.
    static uint32_t compute_hash(const Key& key) {
        const uint8_t* bytes = key.address.address.data();
        size_t left = key.address.address.size();
        uint32_t hash = 0;
        while (left >= 4) {
            const uint32_t word =
                static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
            hash = Rotate(hash ^ word, 13);
            bytes += 4;
            left -= 4;
        }
        while (left > 0) {
            hash = Rotate(hash ^ *bytes, 8);
            ++bytes;
            --left;
        }
        return hash ^ key.address.port ^ key.id;
    }

    static bool compare(const Key& a, const Key& b) {
        return a.id == b.id && a.address == b.address;
    }

    Data* Lookup(const Key& key) {
        for (uint32_t at = buckets_[compute_hash(key) % kBuckets]; at != kNone;
             at = entries_[at].next) {
            if (compare(entries_[at].data.key, key)) return &entries_[at].data;
        }
        return nullptr;
    }

    // A new entry for the key, its data cleared but for the key.
    Data* Add(const Key& key) {
        uint32_t at = free_;
        if (at != kNone) {
            free_ = entries_[at].next;
        } else {
            if (entries_.size() == entries_.capacity()) {
                entries_.reserve(entries_.empty() ? kInitialEntries : entries_.capacity() * 2);
            }
            at = static_cast<uint32_t>(entries_.size());
            entries_.emplace_back();
        }
        Entry& entry = entries_[at];
        entry.data = Data();
        entry.data.key = key;
        uint32_t& head = buckets_[compute_hash(key) % kBuckets];
        entry.next = head;
        head = at;
        ++count_;
        return &entry.data;
    }

    bool Remove(const Key& key) {
        uint32_t* link = &buckets_[compute_hash(key) % kBuckets];
        while (*link != kNone) {
            const uint32_t at = *link;
            Entry& entry = entries_[at];
            if (compare(entry.data.key, key)) {
                *link = entry.next;
                entry.next = free_;
                free_ = at;
                --count_;
                return true;
            }
            link = &entry.next;
        }
        return false;
    }

    size_t count() const { return count_; }
    size_t capacity() const { return entries_.capacity(); }

    // Visits every entry bucket by bucket, each chain in order. Removing the
    // entry just returned does not disturb the walk: the next one is found
    // before an entry is handed out.
    class Iterator {
    public:
        explicit Iterator(utpHashTable& table) : table_(table) { Advance(); }
        Data* Next() {
            if (next_ == kNone) return nullptr;
            Data* data = &table_.entries_[next_].data;
            next_ = table_.entries_[next_].next;
            if (next_ == kNone) {
                ++bucket_;
                Advance();
            }
            return data;
        }

    private:
        void Advance() {
            while (bucket_ < kBuckets && table_.buckets_[bucket_] == kNone) ++bucket_;
            next_ = bucket_ < kBuckets ? table_.buckets_[bucket_] : kNone;
        }
        utpHashTable& table_;
        uint32_t bucket_ = 0;
        uint32_t next_ = kNone;
    };

private:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    struct Entry {
        Data data{};
        uint32_t next = kNone;
    };

    static uint32_t Rotate(uint32_t value, int bits) {
        return (value << bits) | (value >> (32 - bits));
    }

    uint32_t buckets_[kBuckets];
    std::vector<Entry> entries_;
    uint32_t free_ = kNone;
    size_t count_ = 0;
};
