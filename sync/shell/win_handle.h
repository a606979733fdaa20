// The file-handle family of the Windows shell libraries over Win32 handles:
// files, folders, links and NTFS named streams, made by CreateSyncHandle,
// with the open-mode table, reading a whole file and deleting a folder tree.
// Errors are Win32 codes (ERROR_INVALID_HANDLE where a closed handle is
// used, ERROR_NOT_SUPPORTED for what a member cannot do).
//
// Threads: a handle is used by one thread at a time unless EnableLocking was
// called; then every operation holds the handle's critical section.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

namespace shell {

// Open modes: 0 read an existing file, 1 read/write (created when missing),
// 2 read/write truncated, 3 no access (folders too), 4 append, 5 read/write
// an existing file or folder, 6 read/write a new file.
enum OpenMode : int32_t {
    kOpenRead = 0,
    kOpenReadWrite = 1,
    kOpenTruncate = 2,
    kOpenNoAccess = 3,
    kOpenAppend = 4,
    kOpenExisting = 5,
    kOpenCreateNew = 6,
};

// Entry types of CreateSyncHandle and CopyFrom.
enum EntryType : int32_t {
    kEntryFile = 1,
    kEntryFolder = 2,
    kEntrySymlink = 3,
    kEntryFileAlias = 4,
    kEntryStream = 5,
};

bool IsWriteMode(int32_t mode);

struct ReadAtResult {
    uint32_t error = 0;
    uint32_t bytes = 0;
};

HANDLE OpenFileDescriptor(const std::wstring& path, int32_t mode, bool no_buffering,
                          uint32_t extra_flags, uint32_t extra_access);

class SyncHandle {
public:
    explicit SyncHandle(std::wstring path);
    virtual ~SyncHandle();
    SyncHandle(const SyncHandle&) = delete;
    SyncHandle& operator=(const SyncHandle&) = delete;

    void EnableLocking();

    virtual bool Seek(int64_t offset);
    virtual bool SetSize(int64_t size, uint32_t* out_error);
    virtual std::wstring GetPath() const;
    virtual int64_t GetModificationTime(uint32_t* out_error);
    virtual int64_t GetSize(uint32_t* out_error);
    virtual bool Open(int32_t mode, bool no_buffering, uint32_t extra_flags = 0,
                      uint32_t extra_access = 0, bool executable = false);
    virtual void Close();
    virtual bool IsOpen() const;
    virtual bool ClearLockedFlag() { return false; }
    virtual bool IsUploading() const { return false; }
    virtual bool BeginUpload() { return true; }
    virtual bool AbortUpload() { return false; }
    virtual uint32_t Read(void* buffer, uint32_t count);
    virtual uint32_t ReadAt(void* buffer, uint32_t count, int64_t offset, ReadAtResult* out);
    virtual uint32_t Write(const void* buffer, uint32_t count);
    virtual uint32_t WriteAt(const void* buffer, uint32_t count, int64_t offset, ReadAtResult* out);
    virtual bool Flush(uint32_t* out_error);
    virtual bool CopyFrom(const std::wstring& source, int32_t source_type);
    virtual bool Delete(uint32_t* out_error, bool recursive = false);
    virtual bool DeleteStreams();
    virtual bool Create(bool executable = false);
    virtual bool IsDeletePending();
    virtual bool SetValidDataLength(int64_t length, uint32_t* out_error);
    virtual bool SetFileTimes(int64_t modification_time, int64_t creation_time,
                              uint32_t* out_error);
    virtual bool SetAttributes(uint32_t attributes, uint32_t* out_error);
    virtual int32_t GetEntryType() const = 0;
    virtual bool CancelPending();

    const std::wstring& GetFullPath() const { return path_; }
    uint32_t GetLastError() const { return last_error_; }
    int32_t GetOpenMode() const { return mode_; }
    HANDLE GetNativeHandle() const { return handle_; }

protected:
    // Holds the handle's critical section when locking is enabled.
    class Guard {
    public:
        explicit Guard(const SyncHandle& handle);
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        CRITICAL_SECTION* lock_;
    };

    bool StoreFailure(uint32_t error, uint32_t* out_error);
    // One ReadFile (into `read_into`) or WriteFile (from `write_from`).
    uint32_t TransferOnce(void* read_into, const void* write_from, uint32_t count,
                          const int64_t* offset, ReadAtResult* out);
    uint32_t ReadOnce(void* buffer, uint32_t count, const int64_t* offset, ReadAtResult* out);
    uint32_t WriteOnce(const void* buffer, uint32_t count, const int64_t* offset,
                       ReadAtResult* out);
    bool ReadWholeAndWrite(SyncHandle& source);

    std::wstring path_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    int32_t mode_ = -1;
    uint32_t last_error_ = 0;
    bool no_buffering_ = false;
    CRITICAL_SECTION* lock_ = nullptr;
    bool no_statistics_ = true;
};

class FileHandle : public SyncHandle {
public:
    using SyncHandle::SyncHandle;
    int32_t GetEntryType() const override { return kEntryFile; }
};

class FolderHandle : public SyncHandle {
public:
    using SyncHandle::SyncHandle;
    bool Seek(int64_t) override { return false; }
    bool SetSize(int64_t, uint32_t*) override { return false; }
    uint32_t Read(void*, uint32_t) override { return 0; }
    uint32_t ReadAt(void*, uint32_t, int64_t, ReadAtResult* out) override;
    uint32_t Write(const void*, uint32_t) override { return 0; }
    uint32_t WriteAt(const void*, uint32_t, int64_t, ReadAtResult* out) override;
    bool CopyFrom(const std::wstring&, int32_t) override { return false; }
    bool Delete(uint32_t* out_error, bool recursive = false) override;
    bool Create(bool executable = false) override;
    int32_t GetEntryType() const override { return kEntryFolder; }
};

class SymlinkHandle : public SyncHandle {
public:
    using SyncHandle::SyncHandle;
    bool Seek(int64_t) override { return false; }
    bool SetSize(int64_t, uint32_t*) override { return false; }
    uint32_t Read(void*, uint32_t) override { return 0; }
    uint32_t ReadAt(void*, uint32_t, int64_t, ReadAtResult* out) override;
    // Replaces the stored target (null empties it); its length in characters.
    uint32_t Write(const void* text, uint32_t count) override;
    uint32_t WriteAt(const void*, uint32_t, int64_t, ReadAtResult* out) override;
    bool CopyFrom(const std::wstring&, int32_t) override { return false; }
    // These libraries create no links.
    bool Create(bool) override { return true; }
    int32_t GetEntryType() const override { return kEntrySymlink; }
    const std::wstring& GetTarget() const { return target_; }

private:
    std::wstring target_;
};

// A named stream, built from the file path, a backslash and the stream name.
class StreamHandle : public SyncHandle {
public:
    explicit StreamHandle(const std::wstring& stream_path);

    bool SetSize(int64_t size, uint32_t* out_error) override;
    std::wstring GetPath() const override { return stream_name_; }
    int64_t GetModificationTime(uint32_t*) override { return -1; }
    int64_t GetSize(uint32_t* out_error) override;
    bool Open(int32_t mode, bool no_buffering, uint32_t extra_flags = 0, uint32_t extra_access = 0,
              bool executable = false) override;
    bool IsOpen() const override;
    uint32_t Write(const void* buffer, uint32_t count) override;
    uint32_t WriteAt(const void* buffer, uint32_t count, int64_t offset,
                     ReadAtResult* out) override;
    bool Flush(uint32_t* out_error) override;
    bool CopyFrom(const std::wstring& source, int32_t source_type) override;
    bool Delete(uint32_t* out_error, bool recursive = false) override;
    bool DeleteStreams() override { return false; }
    bool Create(bool) override { return false; }
    bool SetValidDataLength(int64_t, uint32_t*) override { return true; }
    bool SetAttributes(uint32_t attributes, uint32_t* out_error) override;
    int32_t GetEntryType() const override { return kEntryStream; }

    const std::wstring& GetStreamName() const { return stream_name_; }
    const std::wstring& GetOwnerPath() const { return owner_path_; }
    // The owning file path, a colon and the stream name.
    const std::wstring& GetWin32Name() const { return win32_name_; }

private:
    std::wstring stream_name_;
    std::wstring owner_path_;
    std::wstring win32_name_;
};

// An unknown entry type is a programming error: a hard assertion.
std::unique_ptr<SyncHandle> CreateSyncHandle(const std::wstring& path, int32_t entry_type);

bool SetFileTimesByPath(const std::wstring& path, int64_t modification_time, int64_t creation_time,
                        uint32_t* out_error);
// The whole file and a 0 after it, on the C heap (free()); null and size 0
// on any failure.
uint8_t* ReadWholeFile(const std::wstring& path, size_t* out_size);
// True when the folder itself was removed. A junction or directory link in
// the tree is removed as a link; its target is never entered.
bool DeleteDirectoryTree(const std::wstring& path);

}  // namespace shell

#endif  // _WIN32
