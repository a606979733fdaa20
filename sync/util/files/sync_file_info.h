// What is at a path: existence, kind, size, times, owner, permissions, file
// identity, link target and named streams (extended attributes).
//
// SyncFileInfo is a thin value holding a shared back end chosen from the
// path: FileInfoImpl reads the local file system (statx without following a
// final link, so a symbolic link is reported as a link); "cloud:" locations go
// to the back end their store registered (cloud_back_end.h). The back end is a
// snapshot taken at construction or at the last Refresh; copies of one info
// share it, so a refresh through one copy is seen by all.
//
// Threads: no locks. An info is built and read on one thread at a time;
// infos are cheap, so each thread makes its own. FileID is a plain value.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "sync/util/byte_vector.h"
#include "sync/util/string_serializable.h"

class BencodedDict;
class DirectoryEnumImplBase;
class FileInfoImplBase;
class FolderRoot;
class SyncSerializer;

// Entry type codes, shared with the handles and the directory listing.
enum EntryType : int32_t {
    kEntryNone = 0,  // missing, unreadable, or a socket, device or FIFO
    kEntryFile = 1,
    kEntryFolder = 2,
    kEntrySymlink = 3,
    kEntryEmptyFile = 4,  // a regular file of size 0
    kEntryStream = 5,
};

class SyncFileInfo {
public:
    struct StreamName {
        std::string name;
        uint64_t size = 0;
    };

    // Identity of a file independent of its name: device and inode here.
    struct FileID : public StringSerializable {
        uint64_t id_high = 0;
        uint64_t id_low = 0;

        FileID() = default;
        FileID(uint64_t high, uint64_t low) : id_high(high), id_low(low) {}
        // Keys "id_high" and "id_low"; a missing key reads as 0.
        explicit FileID(const BencodedDict& dict);
        // Exactly two numbers (high, low); any other length is a caller error
        // (soft assertion) and gives the empty identifier.
        explicit FileID(const std::vector<uint64_t>& numbers);
        // Exactly 16 bytes, high half first, each in this machine's byte order;
        // any other length gives the empty identifier (soft assertion).
        explicit FileID(const ByteVector& bytes);

        // The dictionary form, both halves as signed 64-bit integers.
        void Serialize(SyncSerializer* out) const;
        // The 16-byte form.
        void AppendBytes(ByteVector* out) const;
        // "%Lu:%Lu", high half first.
        std::string ToTString() const override;
        bool IsValid() const { return id_high != 0 || id_low != 0; }

        bool operator==(const FileID& other) const {
            return id_high == other.id_high && id_low == other.id_low;
        }
        bool operator!=(const FileID& other) const { return !(*this == other); }
        bool operator<(const FileID& other) const {
            return id_high != other.id_high ? id_high < other.id_high : id_low < other.id_low;
        }
    };

    // Flags of construction and Refresh.
    enum : uint32_t {
        // The item must exist under exactly the given spelling of its last
        // component; the file system's spelling becomes the final path.
        kResolveFinalPath = 1,
        // The path itself becomes the final path.
        kStoreFinalPath = 8,
    };

    // An empty local info: no path, error 0, everything zero.
    SyncFileInfo();
    SyncFileInfo(const std::string& path, uint32_t flags);
    static SyncFileInfo Create(const std::string& path, uint32_t flags = 0);
    // The item at `relative` below the held root, read through it (no link
    // among its parents followed); `path` is its full path, as reported.
    static SyncFileInfo CreateBeneath(std::shared_ptr<const FolderRoot> root,
                                      const std::string& relative, const std::string& path,
                                      uint32_t flags = 0);
    // The item named by the listing's current entry below the directory.
    static SyncFileInfo CreateForEntry(const std::string& directory,
                                       const DirectoryEnumImplBase& listing);
    // Wraps a back end made elsewhere (the cloud stores).
    explicit SyncFileInfo(std::shared_ptr<FileInfoImplBase> back_end);

    const std::string& GetPath() const;
    bool HasPath() const;
    const std::string& GetFinalPath() const;
    void SetFinalPath(const std::string& path);
    int GetError() const;
    void SetError(int error);
    const std::string& GetLinkTarget() const;
    const std::list<StreamName>& GetStreamNames() const;

    bool Exists() const;
    bool IsFile() const;
    bool IsDirectory() const;
    bool IsSymlink() const;
    bool IsExecutable() const;
    uint64_t GetSize() const;
    FileID GetFileID() const;
    int64_t GetModificationTime() const;
    int64_t GetCreationTime() const;
    int64_t GetAccessTime() const;
    // -1 when the path is empty or the item was not read.
    int64_t GetVolumeId() const;
    uint32_t GetOwnerId() const;
    uint32_t GetGroupId() const;
    // Empty when the id has no name.
    std::string GetOwnerName() const;
    std::string GetGroupName() const;
    // mode & 0777.
    uint32_t GetPermissions() const;
    const std::list<std::string>& GetAttributeNames() const;
    // The entity tag a cloud store gives the object; empty for local items.
    const std::string& GetETag() const;
    // Reads the item again: clears the error and the status first.
    bool Refresh(uint32_t flags = 0);
    // Lists the item's extended attributes with non-empty values; a failure
    // stores its errno as the error.
    bool ReadStreamNames();
    // True when GetStreamNames holds a listing read since the item was last
    // read: a reader that already has it need not list the item again.
    bool AreStreamNamesRead() const;
    bool MakeAclExplicit();
    // 0 when the item was not read; 1 or 4 (empty) for a file, 2, 3, else 0.
    int32_t GetEntryType() const;

private:
    std::shared_ptr<FileInfoImplBase> impl_;
};

// The state every back end keeps, and the questions each answers.
class FileInfoImplBase {
public:
    using StreamName = SyncFileInfo::StreamName;

    virtual ~FileInfoImplBase() = default;

    virtual bool IsFile() const = 0;
    virtual bool IsDirectory() const = 0;
    virtual bool IsSymlink() const = 0;
    virtual bool IsExecutable() const = 0;
    virtual uint64_t GetSize() const = 0;
    virtual SyncFileInfo::FileID GetFileID() const = 0;
    virtual int64_t GetModificationTime() const = 0;
    virtual int64_t GetCreationTime() const = 0;
    virtual int64_t GetAccessTime() const = 0;
    virtual int64_t GetVolumeId() const = 0;
    virtual uint32_t GetOwnerId() const = 0;
    virtual uint32_t GetGroupId() const = 0;
    virtual std::string GetOwnerName() const = 0;
    virtual std::string GetGroupName() const = 0;
    virtual uint32_t GetPermissions() const = 0;
    virtual const std::list<std::string>& GetAttributeNames() const = 0;
    virtual const std::string& GetETag() const = 0;
    virtual bool Refresh(uint32_t flags) = 0;
    // The error is neither ENOENT nor ENOTDIR.
    virtual bool Exists() const;
    virtual bool ReadStreamNames() = 0;
    virtual bool MakeAclExplicit() { return true; }

    std::string path;
    // The path as the file system spells it (flag 1), or the path (flag 8).
    std::string final_path;
    std::string link_target;
    // errno of the last query; 0 when the item was read.
    int error = 0;
    std::list<StreamName> streams;
    bool streams_read = false;
};
