// Single files read out of a ZIP archive on disk without a ZIP library: the
// local file headers are walked once into a list of entries, and one entry is
// read (and inflated) on request. The language archive of the desktop front
// end is read this way. When the archive's modification time changes, the
// next read walks the headers again.
//
// Only plain archives are read: entries that are encrypted, that keep their
// sizes in a trailing descriptor or use a method other than stored or
// deflated make the whole walk fail. The central directory is never read.
//
// Threads: external synchronisation (one owner).
#pragma once

#include <cstddef>
#include <cstdint>

#include "sync/util/raw_array.h"

class ZipFileIndex {
public:
    struct Entry {
        char* name;  // malloc'd, as stored in the archive
        uint32_t data_offset;
        uint32_t compressed_size;
        uint32_t uncompressed_size;
        uint16_t method;  // 0 stored, 8 deflated
        uint8_t utf8_name;
    };

    // Entries of this size or larger (either size) are not read.
    static constexpr uint32_t kMaxEntrySize = 1u << 27;
    static constexpr size_t kMaxNameLength = 1024;

    // Nothing is read yet. `start_offset` is where the first local header is
    // expected (0 for a plain archive).
    ZipFileIndex(const char* path, uint64_t start_offset);
    ~ZipFileIndex();
    ZipFileIndex(const ZipFileIndex&) = delete;
    ZipFileIndex& operator=(const ZipFileIndex&) = delete;

    // Opens the archive and reads its entries; false when it cannot be opened
    // or a header cannot be read.
    bool Load();
    // Walks the local headers of an open archive. On failure the entries read
    // before the failing header stay.
    bool ReadEntries(int fd);

    int64_t GetEntryCount() const { return entries_.count; }
    const Entry& GetEntry(int64_t index) const {
        return *static_cast<const Entry*>(entries_.At(index, sizeof(Entry)));
    }

    // A malloc'd buffer with the entry's contents and a NUL after them, and
    // their size; null when the entry is missing, too large (or larger than
    // the file or its data can hold) or cannot be read.
    // Names compare byte by byte; "/x" that matches no entry finds "x".
    char* ReadFile(const char* name, size_t* out_size);

private:
    const Entry* Find(const char* name) const;
    void FreeEntries();

    char* path_;
    uint64_t start_offset_;
    RawArray entries_;
    int64_t cached_mtime_ = 0;
};
