// The handle of one named stream of an item. Named streams are the item's
// extended attributes in the "user." namespace (only that namespace is ever
// read or written: "security.", "system." and "trusted." attributes stay out
// of reach, so a peer can never set one; stream_names.h maps the names). A
// stream is addressed as the item's path, "/", and the stream's name.
//
// Open reads the whole value into memory; reads, writes, seeks and resizes
// work on that buffer; Flush (run by Close and the destructor) stores it back
// when it changed. Opening in mode 2 removes the attribute at once; a stream
// opened empty and closed without writes leaves no attribute. A value is at
// most XATTR_SIZE_MAX bytes: the system stores nothing larger, and growth
// beyond it is refused with E2BIG. Bytes a value gains by SetSize or by a
// write beyond its end read as zeros.
//
// Threads: as every local handle (SyncHandle).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sync/fs/handles/entry_location.h"
#include "sync/fs/handles/sync_handle.h"
#include "sync/util/files/path_vector.h"

class StreamHandle : public SyncHandle {
public:
    // The path's last component is the stream's name, the others the item's.
    explicit StreamHandle(const PathVector& path);
    ~StreamHandle() override;

    bool Seek(uint64_t offset) override;
    // Only in a write mode; otherwise EBADF.
    bool SetSize(uint64_t size, int32_t* error) override;
    // The stream's name.
    std::string GetName() override;
    // Streams keep no time of their own: always -1.
    int64_t GetModificationTime(IoStatus* status) override;
    // Open: the buffered size; closed: the stored value's size.
    uint64_t GetSize(IoStatus* status) override;
    // Modes 1, 2 and 4 open an empty stream when the attribute is missing;
    // the others then fail (ENODATA). Mode 2 removes an existing value; mode 4
    // puts the position at its end.
    bool Open(int32_t mode, bool transfer, int32_t extra_flags = 0, int32_t reserved = 0,
              bool executable = false) override;
    // Stores a changed value, then frees the buffer.
    void Close() override;
    bool ClearLockedFlag() override { return false; }
    bool IsUploading() override { return false; }
    bool BeginUpload(uint64_t, uint64_t, bool, const std::string&, int32_t*) override {
        return true;
    }
    bool AbortUpload(const std::string&, int32_t*) override { return false; }
    uint32_t Read(void* buffer, uint32_t length) override;
    uint32_t ReadAt(void* buffer, uint32_t length, uint64_t offset, IoStatus* status) override;
    uint32_t Write(const void* data, uint32_t length) override;
    uint32_t WriteAt(const void* data, uint32_t length, uint64_t offset, IoStatus* status) override;
    // Stores the buffer as the attribute's value when it changed.
    bool Flush(int32_t* error) override;
    // The whole contents of the source item become the value.
    bool CopyFrom(const std::string& source, int32_t source_type) override;
    // Removes the attribute; the handle need not be open.
    bool Delete(bool recursive, int32_t* error) override;
    bool DeleteStreams() override { return false; }
    // A stream comes into being when a value is stored.
    bool Create(bool) override { return false; }
    bool IsDeletePending() override { return false; }
    bool SetValidDataLength(uint64_t, int32_t*) override { return true; }
    // The times of the item that owns the stream.
    bool SetFileTimes(int64_t modification, int64_t creation, int32_t* error) override;
    int32_t GetEntryType() override { return 5; }

    const std::string& GetStreamName() const { return stream_name_; }
    const std::string& GetFilePath() const { return file_path_; }

private:
    // Copies into the buffer at the offset, growing it; false (E2BIG) when
    // the value would grow beyond what the system stores.
    bool Store(const void* data, uint32_t length, uint64_t offset);
    // What is left of the value from the offset, at most `length`.
    uint32_t Available(uint64_t offset, uint32_t length) const;
    void Release();

    std::string stream_name_;
    std::string file_path_;
    EntryLocation location_;
    std::vector<char> buffer_;
    uint64_t position_ = 0;
    bool dirty_ = false;
};
