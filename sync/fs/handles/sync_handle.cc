/*
 * Chooses the handle class for a path and entry type, and supplies the behaviour that handle
 * classes share or may override. CreateSyncHandle tests for a cloud path first and only then picks
 * a local class by type. The shared methods rest on descriptor_ and open_mode_, both -1 while
 * closed, and pass their outcome through Report into last_error_. CopyContentsFrom works purely
 * through the handle interface, so source and destination may be of different kinds.
 */
#include "sync/fs/handles/sync_handle.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sync/fs/handles/entry_location.h"
#include "sync/fs/handles/file_handle.h"
#include "sync/fs/handles/stream_handle.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/cloud_back_end.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/file_ops.h"
#include "sync/util/files/path_vector.h"

namespace {

// The handle of an item of a known cloud store that registered no back end:
// every operation fails with ENOTSUP.
class UnavailableCloudHandle : public SyncHandle {
public:
    // The type is kept because the path alone does not tell a folder from a file, and GetEntryType
    // must still answer.
    UnavailableCloudHandle(const std::string& path, int32_t entry_type)
        : SyncHandle(path), entry_type_(entry_type) {}

    bool Seek(uint64_t) override { return false; }
    bool SetSize(uint64_t, int32_t* error) override { return Report(ENOTSUP, error); }
    int64_t GetModificationTime(IoStatus* status) override { return Unavailable(status); }
    uint64_t GetSize(IoStatus* status) override { return Unavailable(status); }
    bool Open(int32_t, bool, int32_t, int32_t, bool) override { return Report(ENOTSUP, nullptr); }
    bool ClearLockedFlag() override { return false; }
    bool IsUploading() override { return false; }
    bool BeginUpload(uint64_t, uint64_t, bool, const std::string&, int32_t* error) override {
        return Report(ENOTSUP, error);
    }
    bool AbortUpload(const std::string&, int32_t* error) override { return Report(ENOTSUP, error); }
    uint32_t Read(void*, uint32_t) override { return Unavailable(nullptr); }
    uint32_t ReadAt(void*, uint32_t, uint64_t, IoStatus* status) override {
        return Unavailable(status);
    }
    uint32_t Write(const void*, uint32_t) override { return Unavailable(nullptr); }
    uint32_t WriteAt(const void*, uint32_t, uint64_t, IoStatus* status) override {
        return Unavailable(status);
    }
    bool Flush(int32_t* error) override { return Report(ENOTSUP, error); }
    bool CopyFrom(const std::string&, int32_t) override { return Report(ENOTSUP, nullptr); }
    bool Delete(bool, int32_t* error) override { return Report(ENOTSUP, error); }
    bool DeleteStreams() override { return false; }
    bool Create(bool) override { return Report(ENOTSUP, nullptr); }
    bool IsDeletePending() override { return false; }
    bool SetValidDataLength(uint64_t, int32_t* error) override { return Report(ENOTSUP, error); }
    bool SetFileTimes(int64_t, int64_t, int32_t* error) override { return Report(ENOTSUP, error); }
    int32_t GetEntryType() override { return entry_type_; }

private:
    // The single 0 serves as byte count, size and time alike, so callers learn of the failure from
    // last_error_ or the status, not from the returned value.
    uint32_t Unavailable(IoStatus* status) {
        Report(ENOTSUP, nullptr);
        if (status) *status = IoStatus{ENOTSUP, 0};
        return 0;
    }

    const int32_t entry_type_;
};

std::shared_ptr<SyncHandle> CreateCloudHandle(const std::string& path, int32_t entry_type) {
    // Callers take the path and the type from an existing folder or entry, so
    // anything else is a broken caller; cloud stores hold no links or streams.
    HARD_ASSERT(IsKnownCloudStore(CloudPath(path).type));
    HARD_ASSERT(entry_type == kEntryFile || entry_type == kEntryEmptyFile ||
                entry_type == kEntryFolder);
    // An empty file is handled as a file from here on, so a back end is asked for just two types,
    // file or folder.
    const int32_t type = entry_type == kEntryFolder ? kEntryFolder : kEntryFile;
    std::shared_ptr<SyncHandle> handle;
    if (std::shared_ptr<CloudBackEnd> back_end = FindCloudBackEnd(path)) {
        handle = back_end->CreateHandle(path, type);
    }
    // Covers both a store without a back end and a back end that returned no handle, so callers
    // always get an object to call.
    if (!handle) handle = std::make_shared<UnavailableCloudHandle>(path, type);
    return handle;
}

}  // namespace

SyncHandle::~SyncHandle() = default;

// "a/b" gives "b", a path without a slash is returned whole, and one ending in a slash gives an
// empty name.
std::string SyncHandle::GetName() {
    Guard guard(*this);
    const size_t slash = path_.rfind('/');
    return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

// Resets the state only. A class that holds a buffer or other resource has to release it in its
// own override, as StreamHandle does.
void SyncHandle::Close() {
    Guard guard(*this);
    open_mode_ = -1;
    descriptor_ = -1;
}

bool SyncHandle::IsOpen() {
    Guard guard(*this);
    return descriptor_ != -1;
}

bool SyncHandle::SetFileTimes(int64_t modification, int64_t creation, int32_t* error) {
    Guard guard(*this);
    // Cleared so that a value left by an earlier call is not reported as the cause of this one.
    errno = 0;
    bool done;
    if (IsOpen()) {
        done =
            SetFileTimesByDescriptor(static_cast<int>(descriptor_), path_, modification, creation);
    } else {
        done = EntryLocation(path_).SetTimes(modification, creation) == 0;
    }
    // A failure that left errno at 0 becomes EIO; passing 0 on would make Report return true.
    return Report(done ? 0 : (errno != 0 ? errno : EIO), error);
}

// Fallback for handle classes that do not override it: nothing is changed and the caller gets
// ENOSYS.
bool SyncHandle::SetAttributes(uint32_t /*attributes*/, int32_t* error) {
    Guard guard(*this);
    return Report(ENOSYS, error);
}

bool SyncHandle::MakeHole(uint64_t /*offset*/, uint64_t /*length*/, uint64_t /*size*/,
                          int32_t* error) {
    Guard guard(*this);
    return Report(ENOTSUP, error);
}

void SyncHandle::EnableLocking() {
    // Creating the mutex is itself unguarded, so this must run before threads share the handle. It
    // has to be recursive because locked methods call one another: SetFileTimes calls IsOpen, and
    // a plain mutex would deadlock there. A repeated call keeps the existing mutex.
    if (!lock_) lock_ = std::make_unique<std::recursive_mutex>();
}

// A closed handle has mode -1 and lands in the default branch. Takes no lock itself; StreamHandle
// calls it with its guard already held.
bool SyncHandle::IsWriteMode() const {
    switch (open_mode_) {
        case kOpenReadWriteCreate:
        case kOpenNew:
        case kOpenAppend:
        case kOpenReadWrite:
        case kOpenCreateExclusive:
            return true;
        default:
            return false;
    }
}

// The vector's current size is the number of bytes asked for, so the caller sizes it beforehand.
// It is not trimmed after a short read; only the returned count tells how much is valid.
uint32_t SyncHandle::ReadVector(ByteVector* data) {
    if (data == nullptr || data->empty()) {
        SOFT_ASSERT(false);
        return 0;
    }
    return Read(data->data(), static_cast<uint32_t>(data->size()));
}

bool SyncHandle::CopyContentsFrom(const std::string& source, int32_t source_type,
                                  uint64_t max_size) {
    if (!Open(kOpenNew, false)) return false;
    std::shared_ptr<SyncHandle> from = CreateSyncHandle(source, source_type);
    from->Open(kOpenRead, false);
    const uint64_t size = from->GetSize(nullptr);
    // Read and Write take 32-bit lengths and the copy is done in one call, hence the second limit,
    // which applies even when max_size is larger.
    if (size == 0 || size > max_size || size > UINT32_MAX) {
        // Closing may itself call Report, as a stream's Flush does, so the real cause is recorded
        // afterwards.
        Close();
        return Report(size == 0 ? ENODATA : E2BIG, nullptr);
    }
    std::vector<char> contents(static_cast<size_t>(size));
    const uint32_t length = static_cast<uint32_t>(size);
    bool ok = from->Read(contents.data(), length) == length;
    // Flushed explicitly because Close returns nothing: a value that could not be stored would
    // otherwise count as copied.
    if (ok) ok = Write(contents.data(), length) == length && Flush(nullptr);
    Close();
    return ok;
}

// Returns true exactly when the error is 0, which lets a method record its outcome and return it
// in one statement. Success also clears the previous last_error_.
bool SyncHandle::Report(int32_t error, int32_t* out) {
    last_error_ = error;
    if (out) *out = error;
    return error == 0;
}

std::shared_ptr<SyncHandle> CreateSyncHandle(const std::string& path, int32_t entry_type) {
    // Has to come before the switch, or a cloud path of type file or folder would get a local
    // handle.
    if (IsCloudPath(path.c_str())) return CreateCloudHandle(path, entry_type);
    switch (entry_type) {
        case kEntryFile:
        case kEntryEmptyFile:
            return std::make_shared<FileHandle>(path);
        case kEntryFolder:
            return std::make_shared<FolderHandle>(path);
        case kEntrySymlink:
            return std::make_shared<SymlinkHandle>(path);
        case kEntryStream:
            return std::make_shared<StreamHandle>(PathVector(path));
        default:
            // Callers take the type from an existing item or entry.
            HARD_ASSERT(false);
            return nullptr;
    }
}

std::shared_ptr<SyncHandle> CreateSyncHandle(const SyncFileInfo& info) {
    // Going through PathVector gives the path the same spelling as the overload below.
    return CreateSyncHandle(PathVector(info.GetPath()).ToString(), info.GetEntryType());
}

std::shared_ptr<SyncHandle> CreateSyncHandle(const PathVector& path, int32_t entry_type) {
    return CreateSyncHandle(path.ToString(), entry_type);
}
