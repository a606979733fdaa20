// File information of the Windows shell libraries: attributes, times, size,
// file index, owner, group and permissions (SDDL texts) and named streams of
// one path, read by FindFirstFileExW when that is enough and through a
// handle opened with no access otherwise.
//
// Threads: an information object belongs to one thread at a time.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace shell {

struct StreamInfo {
    std::wstring name;
    int64_t size = 0;
};

class FileInfoImplBase {
public:
    explicit FileInfoImplBase(std::wstring path) : path_(std::move(path)) {}
    virtual ~FileInfoImplBase() = default;

    const std::wstring& GetPath() const { return path_; }
    const std::wstring& GetFinalPath() const { return final_path_; }
    uint32_t GetError() const { return error_; }
    const std::vector<StreamInfo>& GetStreams() const { return streams_; }
    bool HasStreams() const { return !streams_.empty(); }

protected:
    std::wstring path_;
    std::wstring final_path_;
    std::wstring link_target_;  // never filled on Windows
    uint32_t error_ = 0;
    std::vector<StreamInfo> streams_;
};

struct SyncFileInfo {
    // Refresh flag bits.
    enum : uint32_t {
        kCheckCase = 1,     // the last component must be spelled as on disk
        kReadSecurity = 2,  // owner, group and permissions
        kThroughHandle = 4,
        kFinalPath = 8,
        kKeepInherited = 16,  // inherited entries stay in the permissions text
    };

    struct FileID {
        uint64_t id_high = 0;
        uint64_t id_low = 0;
        bool IsValid() const { return id_high != 0 || id_low != 0; }
        // "%Lu:%Lu" of the two halves.
        std::wstring ToTString() const;
    };

    static std::unique_ptr<class FileInfoImpl> Create(const std::wstring& path, uint32_t flags);
};

class FileInfoImpl : public FileInfoImplBase {
public:
    explicit FileInfoImpl(std::wstring path) : FileInfoImplBase(std::move(path)) {}

    bool IsFile() const;
    bool IsDirectory() const;
    bool IsSymlink() const;
    bool IsExecutable() const;
    int64_t GetSize() const;
    SyncFileInfo::FileID GetFileID() const;
    int64_t GetModificationTime() const;
    int64_t GetCreationTime() const;
    int64_t GetAccessTime() const;
    int64_t GetVolumeId() const;
    std::wstring GetOwnerId() const { return owner_; }
    std::wstring GetOwnerName() const { return owner_; }
    std::wstring GetGroupId() const { return group_; }
    std::wstring GetGroupName() const { return group_; }
    const std::wstring& GetPermissions() const { return permissions_; }
    const std::vector<std::wstring>& GetAttributeNames() const;
    uint32_t GetAttributes() const { return attributes_; }
    uint32_t GetLinkCount() const { return links_; }

    bool Refresh(uint32_t flags);
    bool Exists() const;
    bool ReadStreamNames();
    bool FlattenInheritedAces(std::wstring& permissions);

private:
    void TakeCommon(DWORD attributes, const FILETIME& created, const FILETIME& accessed,
                    const FILETIME& written, DWORD size_high, DWORD size_low);
    void TakeFindData(const WIN32_FIND_DATAW& data);
    bool RefreshThroughHandle(uint32_t flags);

    uint32_t attributes_ = 0;
    uint64_t creation_time_ = 0;
    uint64_t access_time_ = 0;
    uint64_t write_time_ = 0;
    uint32_t volume_serial_ = 0;
    uint32_t size_high_ = 0;
    uint32_t size_low_ = 0;
    uint32_t links_ = 0;
    uint32_t index_high_ = 0;
    uint32_t index_low_ = 0;
    std::wstring permissions_;
    std::wstring owner_;
    std::wstring group_;
};

// The named data streams of a FileStreamInformation buffer: not the unnamed
// one, not empty ones, not names of 260 characters or more.
void ParseStreamRecords(const uint8_t* buffer, size_t size, std::vector<StreamInfo>* out);
// The path as the file system spells it ("\\?\" form); empty on failure.
std::wstring GetPathOnDiskByHandle(HANDLE handle);
// The UNC name of a path on a mapped network drive; the path otherwise.
std::wstring GetUniversalName(const std::wstring& path);
// Seconds since 1970 of a FILETIME value; 0 when it has no 32-bit value.
int64_t FileTimeToUnixSeconds(uint64_t file_time);

}  // namespace shell

#endif  // _WIN32
