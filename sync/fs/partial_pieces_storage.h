// The records of partly downloaded pieces that a folder keeps between
// transfers of the same file: for each file entry, which chunks of which
// pieces had already been written to the entry's partial download when its
// transfer was unloaded. Only chunk indexes are kept, never data: the data
// stays in the partial download, and a later transfer of the unchanged entry
// asks only for the rest. Records live in memory only, so a restart forgets
// them.
//
// A record is tied to the entry version it was made for: once the entry
// changes or goes (its reference no longer resolves) the record is dropped,
// never applied. The folder's periodic sweep also drops records older than
// partial_piece_ttl of its core's general settings.
//
// Threads: core message thread (under the core lock): the folder's transfers
// and its files controller use it, never a disk worker.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "sync/fs/tree/sync_file_entry_ref.h"

class StringSerializable;
struct GeneralSettings;

// The written chunks of one piece, with the chunk size the piece was being
// downloaded with; chunk indexes in chunk order.
struct PartialPiece {
    uint64_t piece = 0;
    uint64_t chunk_size = 0;
    std::vector<uint64_t> chunks;

    bool operator==(const PartialPiece& other) const = default;
};

class PartialPiecesStorage {
public:
    // `general` is the general settings of the folder's core; null: the
    // process's.
    explicit PartialPiecesStorage(std::shared_ptr<GeneralSettings> general = nullptr);

    // Who asks, for the log lines: the folder's key, the transfer and the
    // entry reference the transfer holds.
    struct Owner {
        const StringSerializable* folder_key = nullptr;
        const void* transfer = nullptr;
        const SyncFileEntryRef* entry = nullptr;
    };

    // Keeps the pieces for the owner's entry, in place of an earlier record;
    // without any piece the earlier record stays as it was.
    void Store(const Owner& owner, std::vector<PartialPiece> pieces);
    // The pieces kept for the entry; empty without a record. The record
    // stays.
    const std::vector<PartialPiece>* Find(const SyncFileEntryRef& entry) const;
    // Drops the owner's record when its entry no longer resolves; a record
    // that resolves stays, however old.
    void UnloadOutdated(const Owner& owner);
    // The sweep: drops every record whose entry no longer resolves or that
    // is older than partial_piece_ttl.
    void UnloadOutdated();

    size_t GetRecordCount() const { return records_.size(); }

private:
    struct Record {
        int64_t stored_at = 0;
        SyncFileEntryRef entry_ref;
        std::vector<PartialPiece> pieces;
    };

    std::shared_ptr<GeneralSettings> general_;
    // Keyed by the identity of the entry object the reference was made for.
    std::map<const void*, Record> records_;
};
