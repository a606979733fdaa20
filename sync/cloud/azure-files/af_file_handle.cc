/*
 * Works on one file of a share through blocking requests, with a position and a size kept on this
 * side. Open learns the size from the share or, for a missing file in a creating mode, only sets
 * pending_create_. A write, a size change, new times or attributes, or Close then turns that
 * promise into a create request, while Delete drops it. Calls that need an open handle test
 * connection_, whereas copying, deleting and setting times or attributes can borrow a connection
 * for one call.
 */
#include "sync/cloud/azure-files/af_file_handle.h"

#include <cerrno>
#include <utility>

#include "sync/logging/pnlog.h"
#include "sync/util/files/file_io.h"

// Usable only inside members, since it reads this and path_. The ## before __VA_ARGS__ drops the
// comma when a message has no arguments.
#define AF_LOG(format, ...)                                                                 \
    DebugLog(LOG_FS, "AF_HANDLE[%p][%s]: " format, static_cast<void*>(this), path_.c_str(), \
             ##__VA_ARGS__)

AfFileHandle::AfFileHandle(const std::string& path, CloudServices services)
    : CloudHandle(path), services_(std::move(services)) {
    AF_LOG("create");
}

// The qualified call runs this class's Close, so a file still pending is created even if the owner
// never closed the handle.
AfFileHandle::~AfFileHandle() {
    AfFileHandle::Close();
    AF_LOG("destroy");
}

// A connection made here is not stored in connection_, so a closed handle stays closed after the
// call.
std::shared_ptr<AfConnection> AfFileHandle::Connection() {
    if (connection_) return connection_;
    return services_.Connect<AfConnection>(cloud_path_);
}

bool AfFileHandle::Seek(uint64_t offset) {
    position_ = offset;
    return true;
}

// One properties request decides the outcome. With the file missing, reading modes fail and the
// others succeed with creation pending. With the file present, kOpenNew cuts it to 0 bytes,
// kOpenCreateExclusive fails with EEXIST, and the rest take over its size.
bool AfFileHandle::Open(int32_t mode, bool transfer, int32_t, int32_t, bool) {
    open_mode_ = mode;
    transfer_ = transfer;
    pending_create_ = false;
    position_ = 0;
    size_ = 0;
    Report(0, nullptr);
    connection_ = services_.Connect<AfConnection>(cloud_path_);
    auto properties = std::make_shared<AfGetFilePropertiesRequest>(cloud_path_.path, kEntryFile);
    connection_->Request(properties);
    if (CheckResponseError(properties->response, nullptr)) {
        // CheckResponseError has just stored the reply's code in last_error_. Only ENOENT proves
        // the file is missing; after another failure, a promised create could hit a file that
        // exists.
        if (last_error_ != ENOENT) return false;
        // Modes that need the file as it is.
        if (mode == kOpenRead || mode == kOpenReadOnly || mode == kOpenReadWrite) return false;
        // Clears the ENOENT, because a missing file is a normal start for these modes.
        Report(0, nullptr);
        pending_create_ = true;
        return true;
    }
    if (mode == kOpenNew) return SetSize(0, nullptr);
    if (mode == kOpenCreateExclusive) return Report(EEXIST, nullptr);
    // A length the reply did not give is no length of 0: writes would land
    // over what is there.
    if (properties->response.size < 0) return Report(EIO, nullptr);
    size_ = static_cast<uint64_t>(properties->response.size);
    // Appending starts at the end: for a file of 100 bytes the first Write goes to offset 100.
    if (mode == kOpenAppend) position_ = size_;
    return true;
}

void AfFileHandle::Close() {
    // Must come before the reset of connection_ and size_, as CreatePending sends its request over
    // the one and creates the file at the other.
    if (pending_create_ && connection_ && !CreatePending(nullptr)) {
        AF_LOG("unable to create file on close, error %d", last_error_);
    }
    pending_create_ = false;
    SyncHandle::Close();
    // Wipes the error of a failed create too, so after Close the log is the only trace of it.
    last_error_ = 0;
    position_ = 0;
    size_ = 0;
    connection_.reset();
}

bool AfFileHandle::CreatePending(int32_t* error) {
    // The flag falls before the request is sent, so one promise leads to one create request,
    // whatever its result.
    pending_create_ = false;
    auto create =
        std::make_shared<AfCreateFileRequest>(cloud_path_.path, kEntryFile, size_, -1, -1);
    connection_->Request(create);
    return !CheckResponseError(create->response, error);
}

// The connection is a parameter so that callers on a closed handle can pass a temporary one. The
// kKeep constants and -1 mark what the request leaves alone.
bool AfFileHandle::SetProperties(AfConnection& connection, uint64_t size, int64_t modification,
                                 int64_t creation, uint32_t attributes, int32_t* error) {
    auto change = std::make_shared<AfSetFilePropertiesRequest>(cloud_path_.path, kEntryFile, size,
                                                               modification, creation, attributes);
    connection.Request(change);
    return !CheckResponseError(change->response, error);
}

bool AfFileHandle::ChangeSize(uint64_t size, int32_t* error) {
    // A file not yet made needs no separate resize: it is created at the new size in one request.
    if (pending_create_) {
        size_ = size;
        return CreatePending(error);
    }
    if (!SetProperties(*connection_, size, -1, -1, AfSetFilePropertiesRequest::kKeepAttributes,
                       error)) {
        return false;
    }
    // Set only after the share accepted the change, so a refused resize leaves the known size as
    // it was.
    size_ = size;
    return true;
}

bool AfFileHandle::SetSize(uint64_t size, int32_t* error) {
    if (!connection_) return Report(EBADF, error);
    // The share takes no size its signed length field cannot carry.
    if (size > static_cast<uint64_t>(INT64_MAX)) return Report(EINVAL, error);
    return ChangeSize(size, error) && Report(0, error);
}

bool AfFileHandle::SetValidDataLength(uint64_t length, int32_t* error) {
    return SetSize(length, error);
}

int64_t AfFileHandle::GetModificationTime(IoStatus* status) {
    int32_t* error = status ? &status->error : nullptr;
    if (!connection_) {
        Report(EBADF, error);
        return -1;
    }
    // Asks the share on each call, unlike GetSize, which answers from size_ and so misses a change
    // made by someone else after Open.
    auto properties = std::make_shared<AfGetFilePropertiesRequest>(cloud_path_.path, kEntryFile);
    connection_->Request(properties);
    if (CheckResponseError(properties->response, error)) return -1;
    Report(0, error);
    return properties->response.last_write_time;
}

uint64_t AfFileHandle::GetSize(IoStatus* status) {
    if (status) status->error = 0;
    return size_;
}

bool AfFileHandle::BeginUpload(uint64_t, uint64_t, bool, const std::string&, int32_t* error) {
    // Ranges are written in place: nothing to prepare.
    return Report(0, error);
}

// There is never an upload to abort, since BeginUpload starts none, hence ENOENT.
bool AfFileHandle::AbortUpload(const std::string&, int32_t* error) {
    return Report(ENOENT, error);
}

uint32_t AfFileHandle::Read(void* buffer, uint32_t length) {
    const uint32_t count = ReadAt(buffer, length, position_, nullptr);
    // Moves by the bytes really read; a failed read gives 0 and leaves the position where it was.
    // ReadAt itself never touches position_.
    position_ += count;
    return count;
}

uint32_t AfFileHandle::ReadAt(void* buffer, uint32_t length, uint64_t offset, IoStatus* status) {
    if (!MayReadRange(connection_ != nullptr, length, status)) return 0;
    int32_t* error = status ? &status->error : nullptr;
    auto get = std::make_shared<AfGetFileRequest>(cloud_path_.path, offset, length);
    connection_->Request(get);
    if (CheckResponseError(get->response, error)) return 0;
    return TakeRange(get->response.data, buffer, length, offset, status);
}

uint32_t AfFileHandle::Write(const void* data, uint32_t length) {
    const uint32_t count = WriteAt(data, length, position_, nullptr);
    position_ += count;
    return count;
}

// Makes sure the file exists and reaches the end of the range, then puts the bytes. With a size of
// 100, writing 50 bytes at offset 80 gives an end of 130: the file grows to 130 first, then bytes
// 80 to 129 are sent. The position is left to Write.
uint32_t AfFileHandle::WriteAt(const void* data, uint32_t length, uint64_t offset,
                               IoStatus* status) {
    // A write through a handle opened for reading is the caller's fault.
    SOFT_ASSERT(IsWriteMode());
    if (!MayWriteRange(connection_ != nullptr, status)) return 0;
    int32_t* error = status ? &status->error : nullptr;
    // An offset from an entry's size must not wrap the range's end.
    if (offset > static_cast<uint64_t>(INT64_MAX) - length) {
        Report(EINVAL, error);
        return 0;
    }
    const uint64_t end = offset + length;
    if (pending_create_) {
        // Creating at the range's end spares a resize: a first write of 10 bytes at offset 0
        // creates a file of 10 bytes and then fills it.
        size_ = std::max(size_, end);
        if (!CreatePending(error)) return 0;
    } else if (size_ < end && !ChangeSize(end, error)) {
        return 0;
    }
    // An empty write sends no range, yet it has already created a pending file or grown a shorter
    // one up to its offset.
    if (length != 0) {
        auto put =
            std::make_shared<AfPutRangeRequest>(cloud_path_.path, offset, ByteVector(data, length));
        connection_->Request(put);
        if (CheckResponseError(put->response, error)) return 0;
    }
    Report(0, error);
    if (status) status->count = length;
    return length;
}

bool AfFileHandle::Flush(int32_t* error) {
    return Report(0, error);
}

bool AfFileHandle::CopyFrom(const std::string& source, int32_t source_type) {
    (void)source_type;
    const CloudPath from(source);
    // An empty path means the share's root, which is not a file to copy.
    if (from.path.empty()) return Report(EINVAL, nullptr);
    auto copy = std::make_shared<AfCopyFileRequest>(cloud_path_.path, from.path);
    Connection()->Request(copy);
    return !CheckResponseError(copy->response, nullptr) && Report(0, nullptr);
}

bool AfFileHandle::Delete(bool recursive, int32_t* error) {
    (void)recursive;
    if (pending_create_) {
        // Nothing is on the share yet.
        pending_create_ = false;
        return Report(0, error);
    }
    auto connection = Connection();
    auto gone = std::make_shared<AfDeleteFileRequest>(cloud_path_.path, kEntryFile);
    connection->Request(gone);
    // A 409 can mean a read-only file. If the attribute is set, it is cleared and the delete sent
    // once more; if not, gone still holds the first reply and its error is the one reported below.
    if (gone->response.GetStatus() == 409) {
        auto properties =
            std::make_shared<AfGetFilePropertiesRequest>(cloud_path_.path, kEntryFile);
        connection->Request(properties);
        if (CheckResponseError(properties->response, error)) return false;
        const uint32_t attributes = properties->response.attributes;
        if ((attributes & kAfReadOnly) != 0) {
            if (!SetProperties(*connection, AfSetFilePropertiesRequest::kKeepSize, -1, -1,
                               attributes & ~kAfReadOnly, error)) {
                return false;
            }
            gone = std::make_shared<AfDeleteFileRequest>(cloud_path_.path, kEntryFile);
            connection->Request(gone);
        }
    }
    if (CheckResponseError(gone->response, error)) return false;
    return Report(0, error);
}

bool AfFileHandle::DeleteStreams() {
    return Report(ENOTSUP, nullptr);
}

bool AfFileHandle::Create(bool executable) {
    (void)executable;
    if (connection_) return Report(EBUSY, nullptr);
    auto connection = Connection();
    // The file is made through a borrowed connection, so the handle is still closed afterwards and
    // needs Open before use.
    auto create = std::make_shared<AfCreateFileRequest>(cloud_path_.path, kEntryFile, 0, -1, -1);
    connection->Request(create);
    return !CheckResponseError(create->response, nullptr) && Report(0, nullptr);
}

bool AfFileHandle::SetFileTimes(int64_t modification, int64_t creation, int32_t* error) {
    // Properties can only be set on a file that exists, so a promised one is made first.
    if (pending_create_ && !CreatePending(error)) return false;
    // The temporary pointer from Connection() lives until the whole return expression ends, so the
    // reference passed on stays valid during the request.
    return SetProperties(*Connection(), AfSetFilePropertiesRequest::kKeepSize, modification,
                         creation, AfSetFilePropertiesRequest::kKeepAttributes, error) &&
           Report(0, error);
}

bool AfFileHandle::SetAttributes(uint32_t attributes, int32_t* error) {
    if (pending_create_ && !CreatePending(error)) return false;
    return SetProperties(*Connection(), AfSetFilePropertiesRequest::kKeepSize, -1, -1, attributes,
                         error) &&
           Report(0, error);
}
