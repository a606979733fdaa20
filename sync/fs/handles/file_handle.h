// The local handles of file-system objects: FileHandle over a POSIX
// descriptor, FolderHandle for directories and SymlinkHandle for symbolic
// links. Items below a registered folder root are reached through it
// (entry_location.h), so a synced link never leads a handle out of its folder.
//
// Reads and writes go straight to the descriptor without buffering and are
// counted in the calling thread's disk statistics. The sticky-error, locking
// and closed-handle rules are those of SyncHandle.
#pragma once

#include <cstdint>
#include <string>

#include "sync/fs/handles/entry_location.h"
#include "sync/fs/handles/sync_handle.h"

class FileHandle : public SyncHandle {
public:
    explicit FileHandle(const std::string& path);
    ~FileHandle() override;

    bool Seek(uint64_t offset) override;
    bool SetSize(uint64_t size, int32_t* error) override;
    int64_t GetModificationTime(IoStatus* status) override;
    uint64_t GetSize(IoStatus* status) override;
    bool Open(int32_t mode, bool transfer, int32_t extra_flags = 0, int32_t reserved = 0,
              bool executable = false) override;
    void Close() override;
    bool ClearLockedFlag() override;
    bool IsUploading() override { return false; }
    bool BeginUpload(uint64_t, uint64_t, bool, const std::string&, int32_t*) override {
        return true;
    }
    bool AbortUpload(const std::string&, int32_t*) override { return false; }
    uint32_t Read(void* buffer, uint32_t length) override;
    uint32_t ReadAt(void* buffer, uint32_t length, uint64_t offset, IoStatus* status) override;
    uint32_t Write(const void* data, uint32_t length) override;
    uint32_t WriteAt(const void* data, uint32_t length, uint64_t offset, IoStatus* status) override;
    bool Flush(int32_t* error) override;
    // Type 1: a copy of the file with its permissions and streams; type 5: the
    // stream's value becomes the file's contents.
    bool CopyFrom(const std::string& source, int32_t source_type) override;
    // A file the user locked is reported as locked (EPERM), never unlocked.
    bool Delete(bool recursive, int32_t* error) override;
    bool DeleteStreams() override;
    // Replaces an existing file with a new empty one. Creating through an open
    // handle is a programming error.
    bool Create(bool executable) override;
    bool IsDeletePending() override { return false; }
    // Only checks that the handle is open.
    bool SetValidDataLength(uint64_t length, int32_t* error) override;
    bool MakeHole(uint64_t offset, uint64_t length, uint64_t size, int32_t* error) override;
    int32_t GetEntryType() override { return 1; }

protected:
    const EntryLocation& GetLocation() const { return location_; }
    // What the classes without data answer to a positional transfer.
    static uint32_t NoTransfer(IoStatus* status);
    int GetDescriptor() const { return static_cast<int>(descriptor_); }

private:
    // Size and modification time of the item at the path; 0 or errno.
    int ReadItem(uint64_t* size, int64_t* modification);
    // One sequential or positional transfer; the count moved.
    uint32_t Transfer(void* buffer, uint32_t length, const int64_t* offset, bool writing,
                      IoStatus* status);
    // An offset the system cannot take.
    uint32_t RefuseOffset(int32_t error, IoStatus* status);
    bool CopyFromFile(const std::string& source);

    EntryLocation location_;
};

class FolderHandle : public FileHandle {
public:
    explicit FolderHandle(const std::string& path) : FileHandle(path) {}

    bool Seek(uint64_t) override { return false; }
    bool SetSize(uint64_t, int32_t*) override { return false; }
    uint32_t Read(void*, uint32_t) override { return 0; }
    uint32_t ReadAt(void*, uint32_t, uint64_t, IoStatus* status) override {
        return NoTransfer(status);
    }
    uint32_t Write(const void*, uint32_t) override { return 0; }
    uint32_t WriteAt(const void*, uint32_t, uint64_t, IoStatus* status) override {
        return NoTransfer(status);
    }
    bool CopyFrom(const std::string&, int32_t) override { return false; }
    // Recursive: the whole tree (links inside it removed, never followed).
    bool Delete(bool recursive, int32_t* error) override;
    // An existing folder counts as created; below a registered root a link
    // or file there fails (EEXIST).
    bool Create(bool executable) override;
    int32_t GetEntryType() override { return 2; }
};

class SymlinkHandle : public FileHandle {
public:
    explicit SymlinkHandle(const std::string& path) : FileHandle(path) {}

    bool Seek(uint64_t) override { return false; }
    bool SetSize(uint64_t, int32_t*) override { return false; }
    uint32_t Read(void*, uint32_t) override { return 0; }
    uint32_t ReadAt(void*, uint32_t, uint64_t, IoStatus* status) override {
        return NoTransfer(status);
    }
    // The target becomes the data up to its first zero byte (at most
    // `length` bytes; null data clears it); the target's length.
    uint32_t Write(const void* data, uint32_t length) override;
    uint32_t WriteAt(const void*, uint32_t, uint64_t, IoStatus* status) override {
        return NoTransfer(status);
    }
    bool CopyFrom(const std::string&, int32_t) override { return false; }
    // Replaces a file or link at the path with a link to the target (which is
    // stored as it is and may dangle); a folder there makes it fail (EEXIST).
    bool Create(bool executable) override;
    int32_t GetEntryType() override { return 3; }

    const std::string& GetTarget() const { return target_; }

private:
    std::string target_;
};
