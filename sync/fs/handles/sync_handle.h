// The handle of one synced item (file, folder, symbolic link or named
// stream), named by a path. Every read, write, creation, deletion and
// attribute change of a synced item goes through this interface, whether the
// item lives on the local disk or in cloud storage; CreateSyncHandle picks the
// implementation from the path and the entry type.
//
// Results: operations return bool, a byte count or a value, and record the
// errno of a failure as the handle's last error (GetLastError); most also take
// a nullable error out-parameter, and the positional transfers fill an
// IoStatus. Each call reports its own outcome: an operation that records
// errors sets the last error to this call's errno, 0 when it succeeded, so an
// earlier failure never shows again in a later result. A closed handle answers
// EBADF or 0; it never crashes.
//
// Threads: a handle belongs to one thread at a time, unless EnableLocking was
// called before it was shared: from then on every operation of the local
// handles holds the handle's recursive lock for its whole duration.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "sync/util/byte_vector.h"
#include "sync/util/files/sync_file_info.h"

class PathVector;

// Error code and byte count of one positional transfer.
struct IoStatus {
    int32_t error = 0;
    uint32_t count = 0;
};

class SyncHandle {
public:
    SyncHandle() = default;
    explicit SyncHandle(const std::string& path) : path_(path) {}
    virtual ~SyncHandle();
    SyncHandle(const SyncHandle&) = delete;
    SyncHandle& operator=(const SyncHandle&) = delete;

    // Moves the sequential position; false when closed.
    virtual bool Seek(uint64_t offset) = 0;
    // Truncates or extends the open item; the bytes it gains read as zeros.
    virtual bool SetSize(uint64_t size, int32_t* error) = 0;
    // The text after the path's last '/' (the whole path without one).
    virtual std::string GetName();
    virtual int64_t GetModificationTime(IoStatus* status) = 0;
    virtual uint64_t GetSize(IoStatus* status) = 0;
    // Closes first, then opens in the mode (kOpenRead .. kOpenCreateExclusive).
    // `transfer`: the data bypasses the cache where it can, and each transfer
    // is one system call. `executable`: a new item gets 0777 instead of 0666
    // (less the permission mask). True when the item opened.
    virtual bool Open(int32_t mode, bool transfer, int32_t extra_flags = 0, int32_t reserved = 0,
                      bool executable = false) = 0;
    // Open mode and descriptor return to -1.
    virtual void Close();
    virtual bool IsOpen();
    // Removes the user's immutable ("locked") flag.
    virtual bool ClearLockedFlag() = 0;
    // Multipart cloud uploads; local handles do nothing (false, true, false).
    // `temp_path` is the item's temporary download path: the stores that
    // keep an upload's parts as objects of their own put them there.
    virtual bool IsUploading() = 0;
    virtual bool BeginUpload(uint64_t desired_size, uint64_t part_size, bool resume,
                             const std::string& temp_path, int32_t* error) = 0;
    // Abandons the item's pending upload; `temp_path` as above ("" for the
    // one this handle holds).
    virtual bool AbortUpload(const std::string& temp_path, int32_t* error) = 0;
    // Byte counts; fewer than asked means the end of the item or a failure,
    // told apart by the last error (and the IoStatus of the positional forms,
    // which leave the sequential position alone).
    virtual uint32_t Read(void* buffer, uint32_t length) = 0;
    virtual uint32_t ReadAt(void* buffer, uint32_t length, uint64_t offset, IoStatus* status) = 0;
    virtual uint32_t Write(const void* data, uint32_t length) = 0;
    virtual uint32_t WriteAt(const void* data, uint32_t length, uint64_t offset,
                             IoStatus* status) = 0;
    // Pushes written data to the storage.
    virtual bool Flush(int32_t* error) = 0;
    // Makes this handle's item a copy of the source item of the entry type.
    virtual bool CopyFrom(const std::string& source, int32_t source_type) = 0;
    virtual bool Delete(bool recursive, int32_t* error) = 0;
    // Removes every named stream of the item.
    virtual bool DeleteStreams() = 0;
    // Creates the item (an empty file, a folder, a link).
    virtual bool Create(bool executable) = 0;
    virtual bool IsDeletePending() = 0;
    virtual bool SetValidDataLength(uint64_t length, int32_t* error) = 0;
    // Creation time -1: access and modification time both become the
    // modification time; otherwise only the modification time is set (this
    // platform cannot set a birth time). Whole seconds.
    virtual bool SetFileTimes(int64_t modification, int64_t creation, int32_t* error);
    // Provider attributes; only some cloud stores take them (ENOSYS here).
    virtual bool SetAttributes(uint32_t attributes, int32_t* error);
    // Makes the range read as zeros without storage allocated for it, where
    // the file system keeps holes. An item shorter than `size` is first made
    // that long, its new part a hole: `size` reaches past the range and past
    // every write the item may see meanwhile, so that no write is cut off.
    // ENOTSUP where the item cannot (here): the caller writes the zeros.
    virtual bool MakeHole(uint64_t offset, uint64_t length, uint64_t size, int32_t* error);
    virtual int32_t GetEntryType() = 0;
    // Cancels outstanding asynchronous requests; the result of the cancel
    // call, 0 for handles without any.
    virtual int CancelPending() { return 0; }

    // Gives the handle its recursive lock (once; it is never removed). Call
    // it before the handle is shared between threads.
    void EnableLocking();
    // The open mode is one that writes (1, 2, 4, 5, 6).
    bool IsWriteMode() const;
    // Reads exactly the vector's size through Read; the count read. An empty
    // vector reads nothing and is reported as a caller error.
    uint32_t ReadVector(ByteVector* data);

    const std::string& GetPath() const { return path_; }
    int32_t GetLastError() const { return last_error_; }
    int32_t GetOpenMode() const { return open_mode_; }
    bool IsTransfer() const { return transfer_; }

protected:
    // Holds the handle's lock, when it has one, for its scope.
    class Guard {
    public:
        explicit Guard(const SyncHandle& handle) {
            if (handle.lock_) lock_ = std::unique_lock<std::recursive_mutex>(*handle.lock_);
        }

    private:
        std::unique_lock<std::recursive_mutex> lock_;
    };

    // Records this call's outcome: errno (or 0) into the last error and the
    // out-parameter; returns whether it was 0.
    bool Report(int32_t error, int32_t* out);
    // Opens this item in mode 2 and writes the whole contents of the source
    // item into it, then closes it. False when the source is empty, larger
    // than `max_size`, or a step fails.
    bool CopyContentsFrom(const std::string& source, int32_t source_type, uint64_t max_size);

    std::string path_;
    // The open POSIX descriptor, -1 when closed (streams keep 1 while open).
    int64_t descriptor_ = -1;
    int32_t open_mode_ = -1;
    int32_t last_error_ = 0;
    bool transfer_ = false;

private:
    std::unique_ptr<std::recursive_mutex> lock_;
};

// The handle of the item at the path, closed: "cloud:" locations go to their
// store's handles, everything else to the local ones. Entry types 1 and 4
// make a file handle, 2 a folder handle, 3 a link handle (target empty until
// Write sets it), 5 a stream handle; any other type, an unknown cloud store or
// a type a cloud store cannot hold (links, streams) is a programming error and
// stops the process.
std::shared_ptr<SyncHandle> CreateSyncHandle(const std::string& path, int32_t entry_type);
// The info's path with doubled and trailing separators removed, and its type.
std::shared_ptr<SyncHandle> CreateSyncHandle(const SyncFileInfo& info);
std::shared_ptr<SyncHandle> CreateSyncHandle(const PathVector& path, int32_t entry_type);
