#include "sync/util/files/sync_file_info.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sync/logging/pnlog.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/cloud_back_end.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/directory_iterator.h"
#include "sync/util/files/folder_root.h"
#include "sync/util/files/native_path.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/files/scoped_descriptor.h"
#include "sync/util/files/stream_names.h"
#include "sync/util/posix/util_posix.h"
#include "sync/util/sync_serializer.h"

namespace {

// What one statx call tells about the item itself (a final link not followed).
struct FileStatus {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint32_t mode = 0;
    uint32_t owner = 0;
    uint32_t group = 0;
    uint64_t size = 0;
    int64_t access_time = 0;
    int64_t modification_time = 0;
    // 0 when the file system keeps no birth time.
    int64_t birth_time = 0;
};

void FillStatus(const struct statx& sx, FileStatus* out) {
    out->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    out->inode = sx.stx_ino;
    out->mode = sx.stx_mode;
    out->owner = sx.stx_uid;
    out->group = sx.stx_gid;
    out->size = sx.stx_size;
    out->access_time = sx.stx_atime.tv_sec;
    out->modification_time = sx.stx_mtime.tv_sec;
    out->birth_time = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : 0;
}

int ReadStatus(const std::string& path, FileStatus* out) {
    struct statx sx {};
    if (statx(AT_FDCWD, ToNativePath(path).c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
              STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
        FillStatus(sx, out);
        return 0;
    }
    if (errno != ENOSYS) return -1;
    struct stat st;
    if (LstatPath(path, &st) != 0) return -1;
    out->device = st.st_dev;
    out->inode = st.st_ino;
    out->mode = st.st_mode;
    out->owner = st.st_uid;
    out->group = st.st_gid;
    out->size = static_cast<uint64_t>(st.st_size);
    out->access_time = st.st_atim.tv_sec;
    out->modification_time = st.st_mtim.tv_sec;
    return 0;
}

// The status of an item opened with O_PATH (a link is the link itself).
int ReadStatusOfDescriptor(int fd, FileStatus* out) {
    struct statx sx {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
              STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        return -1;
    }
    FillStatus(sx, out);
    return 0;
}

// getpwuid_r / getgrgid_r into a buffer that doubles while it is too small.
template <typename Record, typename Lookup>
std::string LookUpName(Lookup lookup, uint32_t id, char* Record::*name) {
    std::vector<char> buffer(4096, 0);
    for (;;) {
        Record record{};
        Record* found = nullptr;
        int error = lookup(id, &record, buffer.data(), buffer.size(), &found);
        if (error == ERANGE) {
            buffer.assign(buffer.size() * 2, 0);
            continue;
        }
        return error == 0 && found != nullptr ? std::string(found->*name) : std::string();
    }
}

// The local back end over lstat-style status records.
class FileInfoImpl : public FileInfoImplBase {
public:
    FileInfoImpl() = default;
    FileInfoImpl(const std::string& item_path, uint32_t flags) {
        path = item_path;
        Refresh(flags);
    }
    // Read through the held root: no link among the item's parents is ever
    // followed, and the item itself is read as it is.
    FileInfoImpl(const std::string& item_path, uint32_t flags,
                 std::shared_ptr<const FolderRoot> root, std::string relative)
        : root_(std::move(root)), relative_(std::move(relative)) {
        path = item_path;
        Refresh(flags);
    }

    bool IsFile() const override { return error == 0 && S_ISREG(status_.mode); }
    bool IsDirectory() const override { return error == 0 && S_ISDIR(status_.mode); }
    bool IsSymlink() const override { return error == 0 && S_ISLNK(status_.mode); }
    bool IsExecutable() const override {
        if (error != 0) return false;
        if (status_.mode & (S_IXUSR | S_IXGRP)) return true;
        return (status_.mode & S_IXOTH) != 0;
    }
    uint64_t GetSize() const override { return status_.size; }
    SyncFileInfo::FileID GetFileID() const override {
        return SyncFileInfo::FileID(status_.device, status_.inode);
    }
    int64_t GetModificationTime() const override { return status_.modification_time; }
    int64_t GetCreationTime() const override { return status_.birth_time; }
    int64_t GetAccessTime() const override { return status_.access_time; }
    int64_t GetVolumeId() const override {
        if (path.empty() || error != 0) return -1;
        return static_cast<int64_t>(status_.device);
    }
    uint32_t GetOwnerId() const override { return status_.owner; }
    uint32_t GetGroupId() const override { return status_.group; }
    std::string GetOwnerName() const override {
        return LookUpName<passwd>(getpwuid_r, status_.owner, &passwd::pw_name);
    }
    std::string GetGroupName() const override {
        return LookUpName<group>(getgrgid_r, status_.group, &group::gr_name);
    }
    uint32_t GetPermissions() const override { return status_.mode & 0777; }
    const std::list<std::string>& GetAttributeNames() const override {
        static const std::list<std::string> kNone;
        return kNone;
    }
    const std::string& GetETag() const override {
        static const std::string kNone;
        return kNone;
    }

    // Every refresh starts from nothing, so an item that came back (or went
    // away) since the last one is seen as it is now.
    bool Refresh(uint32_t flags) override {
        error = 0;
        status_ = FileStatus();
        link_target.clear();
        if (root_) return RefreshBeneath(flags);
        if ((flags & SyncFileInfo::kResolveFinalPath) &&
            !PathExistsWithExactName(path, &final_path)) {
            error = ENOENT;
            return false;
        }
        const bool read = ReadStatus(path, &status_) == 0;
        if (!read) {
            error = errno;
            status_ = FileStatus();
        } else if (S_ISLNK(status_.mode)) {
            link_target = ReadSymlink(path, &error);
        }
        if (flags & SyncFileInfo::kStoreFinalPath) final_path = path;
        return read && error == 0;
    }

    bool ReadStreamNames() override {
        streams.clear();
        ScopedDescriptor item(root_ ? root_->OpenFile(relative_, O_PATH, 0) : -1);
        if (root_ && item.Get() < 0) {
            error = errno;
            return false;
        }
        const int fd = item.Get();
        auto list = [&](char* buffer, size_t size) {
            return fd >= 0 ? ListXattrsOfDescriptor(fd, buffer, size)
                           : ListXattrs(path.c_str(), buffer, size);
        };
        auto get = [&](const char* name) {
            return fd >= 0 ? GetXattrOfDescriptor(fd, name, nullptr, 0)
                           : GetXattr(path.c_str(), name, nullptr, 0);
        };
        std::vector<char> names(1024);
        ssize_t length;
        while ((length = list(names.data(), names.size())) < 0) {
            if (errno != ERANGE) {
                error = errno;
                return false;
            }
            names.resize(names.size() + 1024);
        }
        for (ssize_t at = 0; at < length;) {
            const char* name = names.data() + at;
            const size_t name_length = strnlen(name, static_cast<size_t>(length - at));
            ssize_t size = get(name);
            if (size > 0) {
                streams.push_back(
                    StreamName{UserAttributeToStreamName(std::string(name, name_length)),
                               static_cast<uint64_t>(size)});
            }
            at += static_cast<ssize_t>(name_length) + 1;
        }
        return true;
    }

    void MarkUnavailable(const std::string& item_path) {
        path = item_path;
        error = ENOTSUP;
    }

private:
    bool RefreshBeneath(uint32_t flags) {
        ScopedDescriptor item(root_->OpenFile(relative_, O_PATH, 0));
        const bool read = item.Get() >= 0 && ReadStatusOfDescriptor(item.Get(), &status_) == 0;
        if (!read) {
            error = errno;
            status_ = FileStatus();
        } else if (S_ISLNK(status_.mode)) {
            // An empty name reads the link the descriptor itself holds.
            link_target = ReadSymlinkAt(item.Get(), "", &error);
        }
        // The spelling through the root is the spelling on disk.
        if (read && (flags & (SyncFileInfo::kResolveFinalPath | SyncFileInfo::kStoreFinalPath))) {
            final_path = path;
        }
        return read && error == 0;
    }

    FileStatus status_;
    std::shared_ptr<const FolderRoot> root_;
    std::string relative_;
};

std::shared_ptr<FileInfoImplBase> Unavailable(const std::string& path) {
    auto info = std::make_shared<FileInfoImpl>();
    info->MarkUnavailable(path);
    return info;
}

}  // namespace

bool FileInfoImplBase::Exists() const {
    return error != ENOENT && error != ENOTDIR;
}

SyncFileInfo::FileID::FileID(const BencodedDict& dict)
    : id_high(static_cast<uint64_t>(dict.GetInt64("id_high", 0))),
      id_low(static_cast<uint64_t>(dict.GetInt64("id_low", 0))) {}

SyncFileInfo::FileID::FileID(const std::vector<uint64_t>& numbers) {
    if (numbers.size() != 2) {
        SOFT_ASSERT(false);
        return;
    }
    id_high = numbers[0];
    id_low = numbers[1];
}

SyncFileInfo::FileID::FileID(const ByteVector& bytes) {
    if (bytes.size() != sizeof id_high + sizeof id_low) {
        SOFT_ASSERT(false);
        return;
    }
    memcpy(&id_high, bytes.data(), sizeof id_high);
    memcpy(&id_low, bytes.data() + sizeof id_high, sizeof id_low);
}

void SyncFileInfo::FileID::Serialize(SyncSerializer* out) const {
    out->AppendToken(SyncSerializer::DictBegin)
        .AppendString("id_high")
        .AppendInt64(static_cast<int64_t>(id_high))
        .AppendString("id_low")
        .AppendInt64(static_cast<int64_t>(id_low))
        .AppendToken(SyncSerializer::DictEnd);
}

void SyncFileInfo::FileID::AppendBytes(ByteVector* out) const {
    const auto* high = reinterpret_cast<const unsigned char*>(&id_high);
    const auto* low = reinterpret_cast<const unsigned char*>(&id_low);
    out->insert(out->end(), high, high + sizeof id_high);
    out->insert(out->end(), low, low + sizeof id_low);
}

std::string SyncFileInfo::FileID::ToTString() const {
    char text[48];
    std::snprintf(text, sizeof(text), "%" PRIu64 ":%" PRIu64, id_high, id_low);
    return text;
}

SyncFileInfo::SyncFileInfo() : impl_(std::make_shared<FileInfoImpl>()) {}

SyncFileInfo::SyncFileInfo(std::shared_ptr<FileInfoImplBase> back_end)
    : impl_(std::move(back_end)) {}

SyncFileInfo::SyncFileInfo(const std::string& path, uint32_t flags) {
    if (!IsCloudPath(path.c_str())) {
        impl_ = std::make_shared<FileInfoImpl>(path, flags);
        return;
    }
    std::shared_ptr<CloudBackEnd> back_end = FindCloudBackEnd(path);
    impl_ = back_end ? back_end->CreateFileInfo(path, flags) : nullptr;
    if (!impl_) impl_ = Unavailable(path);
}

SyncFileInfo SyncFileInfo::Create(const std::string& path, uint32_t flags) {
    return SyncFileInfo(path, flags);
}

SyncFileInfo SyncFileInfo::CreateBeneath(std::shared_ptr<const FolderRoot> root,
                                         const std::string& relative, const std::string& path,
                                         uint32_t flags) {
    // A store's folder has no held root: its items are read from the store.
    if (!root && IsCloudPath(path.c_str())) return SyncFileInfo(path, flags);
    return SyncFileInfo(std::make_shared<FileInfoImpl>(path, flags, std::move(root), relative));
}

SyncFileInfo SyncFileInfo::CreateForEntry(const std::string& directory,
                                          const DirectoryEnumImplBase& listing) {
    if (!IsCloudPath(directory.c_str())) {
        return SyncFileInfo(JoinPath(directory, listing.GetName()), kResolveFinalPath);
    }
    std::shared_ptr<CloudBackEnd> back_end = FindCloudBackEnd(directory);
    std::shared_ptr<FileInfoImplBase> impl =
        back_end ? back_end->CreateFileInfoForEntry(directory, listing.GetEntry()) : nullptr;
    return SyncFileInfo(impl ? impl : Unavailable(JoinPath(directory, listing.GetName())));
}

const std::string& SyncFileInfo::GetPath() const {
    return impl_->path;
}
bool SyncFileInfo::HasPath() const {
    return !impl_->path.empty();
}
const std::string& SyncFileInfo::GetFinalPath() const {
    return impl_->final_path;
}
void SyncFileInfo::SetFinalPath(const std::string& path) {
    impl_->final_path = path;
}
int SyncFileInfo::GetError() const {
    return impl_->error;
}
void SyncFileInfo::SetError(int error) {
    impl_->error = error;
}
const std::string& SyncFileInfo::GetLinkTarget() const {
    return impl_->link_target;
}
const std::list<SyncFileInfo::StreamName>& SyncFileInfo::GetStreamNames() const {
    return impl_->streams;
}
bool SyncFileInfo::Exists() const {
    return impl_->Exists();
}
bool SyncFileInfo::IsFile() const {
    return impl_->IsFile();
}
bool SyncFileInfo::IsDirectory() const {
    return impl_->IsDirectory();
}
bool SyncFileInfo::IsSymlink() const {
    return impl_->IsSymlink();
}
bool SyncFileInfo::IsExecutable() const {
    return impl_->IsExecutable();
}
uint64_t SyncFileInfo::GetSize() const {
    return impl_->GetSize();
}
SyncFileInfo::FileID SyncFileInfo::GetFileID() const {
    return impl_->GetFileID();
}
int64_t SyncFileInfo::GetModificationTime() const {
    return impl_->GetModificationTime();
}
int64_t SyncFileInfo::GetCreationTime() const {
    return impl_->GetCreationTime();
}
int64_t SyncFileInfo::GetAccessTime() const {
    return impl_->GetAccessTime();
}
int64_t SyncFileInfo::GetVolumeId() const {
    return impl_->GetVolumeId();
}
uint32_t SyncFileInfo::GetOwnerId() const {
    return impl_->GetOwnerId();
}
uint32_t SyncFileInfo::GetGroupId() const {
    return impl_->GetGroupId();
}
std::string SyncFileInfo::GetOwnerName() const {
    return impl_->GetOwnerName();
}
std::string SyncFileInfo::GetGroupName() const {
    return impl_->GetGroupName();
}
uint32_t SyncFileInfo::GetPermissions() const {
    return impl_->GetPermissions();
}
const std::list<std::string>& SyncFileInfo::GetAttributeNames() const {
    return impl_->GetAttributeNames();
}
const std::string& SyncFileInfo::GetETag() const {
    return impl_->GetETag();
}
bool SyncFileInfo::Refresh(uint32_t flags) {
    impl_->streams_read = false;
    return impl_->Refresh(flags);
}
bool SyncFileInfo::ReadStreamNames() {
    impl_->streams_read = impl_->ReadStreamNames();
    return impl_->streams_read;
}
bool SyncFileInfo::AreStreamNamesRead() const {
    return impl_->streams_read;
}
bool SyncFileInfo::MakeAclExplicit() {
    return impl_->MakeAclExplicit();
}

int32_t SyncFileInfo::GetEntryType() const {
    if (GetError() != 0 || !HasPath()) return kEntryNone;
    if (IsFile()) return GetSize() != 0 ? kEntryFile : kEntryEmptyFile;
    if (IsDirectory()) return kEntryFolder;
    if (IsSymlink()) return kEntrySymlink;
    return kEntryNone;
}
