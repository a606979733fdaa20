// The trash's index from a file's content hash to the records of trashed
// files with that content, so that a file needed again is found without
// walking the trash. Keys are ordered by unsigned byte comparison (a key that
// is a prefix of a longer one first); each key's records are kept in the
// order they were added, so the oldest free copy is handed out first.
//
// The index does not own its records; the trash's files tree does.
//
// Threads: none of its own; the trash uses it under its mutex.
#pragma once

#include <list>
#include <map>

#include "sync/fs/storage/sync_db.h"
#include "sync/util/byte_vector.h"

// Record: any type with a bool `reserved` field.
template <class Record>
class TrashHashIndex {
public:
    using RecordList = std::list<Record*>;
    // The order the folder database keeps its hash keys in.
    using Map = std::map<ByteVector, RecordList, SyncDb::BytesLess>;

    void Add(const ByteVector& hash, Record* record) { map_[hash].push_back(record); }

    // The first record of the hash that is not reserved; null when none.
    Record* FindFree(const ByteVector& hash) const {
        auto found = map_.find(hash);
        if (found == map_.end()) return nullptr;
        for (Record* record : found->second) {
            if (!record->reserved) return record;
        }
        return nullptr;
    }

    bool HasFree(const ByteVector& hash) const { return FindFree(hash) != nullptr; }

    // Drops the record from the hash's list, and the hash when its list is
    // left empty; false when the record was not listed under the hash.
    bool Remove(const ByteVector& hash, const Record* record) {
        auto found = map_.find(hash);
        if (found == map_.end()) return false;
        RecordList& list = found->second;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it != record) continue;
            list.erase(it);
            if (list.empty()) map_.erase(found);
            return true;
        }
        return false;
    }

    // Removes every record the predicate picks, hash by hash in key order and
    // each hash's records oldest first, erasing hashes left empty. The
    // predicate may destroy the record it picks (it is not touched again).
    template <class Predicate>
    void RemoveIf(Predicate pick) {
        for (auto key = map_.begin(); key != map_.end();) {
            RecordList& list = key->second;
            for (auto it = list.begin(); it != list.end();) {
                if (pick(*it)) {
                    it = list.erase(it);
                } else {
                    ++it;
                }
            }
            key = list.empty() ? map_.erase(key) : std::next(key);
        }
    }

    void Clear() { map_.clear(); }
    bool Empty() const { return map_.empty(); }
    const Map& GetMap() const { return map_; }

private:
    Map map_;
};
