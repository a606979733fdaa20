/*
 * Serves one S3 object by building a request, sending it over a connection and passing the reply
 * through CheckResponseError. Ranged reads, size queries, whole writes and the upload steps use
 * connection_ directly, so Connect must have run before them. Abort, copy, delete and create go
 * through Connection() and so also work on a closed handle. The handle's own multipart upload is
 * known by upload_id_ or by the id PendingUpload() returns, while a large server-side copy runs a
 * separate upload whose id stays local to CopyFrom.
 */
#include "sync/cloud/s3/s3_file_handle.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "sync/cloud/s3/requests/s3_object_requests.h"
#include "sync/logging/pnlog.h"

// With force_parts, a source of 12582912 bytes gives parts 1 and 2 of 5242880 bytes at offsets 0
// and 5242880, then part 3 at 10485760 with the remaining 2097152. A source of 5368709121 bytes
// gives one part of 5368709120 and one of 1 byte, whatever force_parts says.
std::vector<S3FileHandle::CopyPart> S3FileHandle::SplitCopy(uint64_t source_size,
                                                            bool force_parts) {
    std::vector<CopyPart> parts;
    // An empty source has no range to copy: one request copies it.
    if (source_size == 0) return parts;
    if (!force_parts && source_size <= kMaxCopySize) return parts;
    // The small length applies only up to kMaxCopySize, where it yields at most 1024 parts; S3
    // accepts no more than 10000 in one upload.
    const uint64_t part_length = source_size > kMaxCopySize ? kMaxCopySize : kMinPartSize;
    for (uint64_t offset = 0; offset < source_size; offset += part_length) {
        CopyPart part;
        // Taken before the push_back, so numbering starts at 1, the lowest part number S3 accepts.
        part.part_number = parts.size() + 1;
        part.offset = offset;
        part.length = std::min(part_length, source_size - offset);
        parts.push_back(part);
    }
    return parts;
}

S3FileHandle::S3FileHandle(const std::string& path, CloudServices services)
    : CloudUploadHandle(path, std::move(services), "S3_HANDLE", "s3") {
    DebugLog(LOG_FS, "S3_HANDLE[%p][%s]: create", static_cast<void*>(this), path_.c_str());
}

S3FileHandle::~S3FileHandle() {
    // Close has to run here: once the base destructor starts, virtual calls no longer reach this
    // class's overrides, such as Disconnect.
    S3FileHandle::Close();
    DebugLog(LOG_FS, "S3_HANDLE[%p][%s]: destroy", static_cast<void*>(this), path_.c_str());
}

void S3FileHandle::Connect() {
    connection_ = services_.Connect<S3Connection>(cloud_path_);
}

// A connection made here is not stored in connection_, so Connected() stays false and the
// connection lasts only as long as the caller holds it.
std::shared_ptr<S3Connection> S3FileHandle::Connection() {
    if (connection_) return connection_;
    return services_.Connect<S3Connection>(cloud_path_);
}

bool S3FileHandle::FetchRange(uint64_t offset, uint32_t length, ByteVector* body, int32_t* error) {
    auto get = std::make_shared<S3GetObjectRequest>(cloud_path_.path, offset, length);
    connection_->Request(get);
    if (CheckResponseError(get->response, error)) return false;
    *body = std::move(get->response.data);
    return true;
}

bool S3FileHandle::FetchSize(uint64_t* size, int32_t* error) {
    auto head = std::make_shared<S3HeadObjectRequest>(cloud_path_.path);
    connection_->Request(head);
    if (CheckResponseError(head->response, error)) return false;
    // A size the reply did not give is no size of 0.
    if (head->response.size < 0) return Report(EIO, error);
    *size = static_cast<uint64_t>(head->response.size);
    return true;
}

bool S3FileHandle::PutWhole(const void* data, uint32_t length, int32_t* error) {
    auto put = std::make_shared<S3PutObjectRequest>(cloud_path_.path, ByteVector(data, length));
    connection_->Request(put);
    return !CheckResponseError(put->response, error);
}

bool S3FileHandle::PutPart(uint64_t number, const void* data, uint32_t length,
                           CloudUploadPart* stored, int32_t* error) {
    auto part = std::make_shared<S3UploadPartRequest>(cloud_path_.path, number, upload_id_,
                                                      ByteVector(data, length));
    connection_->Request(part);
    if (CheckResponseError(part->response, error)) return false;
    // Only the ETag is filled in; the number and size in *stored are left to the caller. S3 wants
    // this ETag back when the upload is completed.
    stored->etag = part->response.part.etag;
    return true;
}

CloudUploadHandle::Stored S3FileHandle::ListStoredParts(int32_t* error) {
    auto list = std::make_shared<S3ListPartsRequest>(cloud_path_.path, upload_id_);
    connection_->Request(list);
    const S3ListPartsResponse& listed = list->response;
    // A 404 for which GetError() is 0 means the upload no longer exists, which callers can tell
    // from a failed listing. CheckResponseError is called only to record the error here, and its
    // result does not change the answer. Any other 404 goes on to the general check below.
    if (listed.GetStatus() == 404 && listed.GetError() == 0) {
        CheckResponseError(listed, error);
        return Stored::kGone;
    }
    if (CheckResponseError(listed, error)) return Stored::kFailed;
    for (const S3PartInfo& info : listed.parts) {
        // Merges into parts_: an entry with the same number takes the server's size and ETag, and
        // entries the reply does not name stay as they were.
        CloudUploadPart& part = parts_[info.part_number];
        part.number = info.part_number;
        part.size = info.size;
        part.etag = info.etag;
    }
    return Stored::kListed;
}

bool S3FileHandle::StartUpload(int32_t* error) {
    auto init = std::make_shared<S3InitMultipartUploadRequest>(cloud_path_.path);
    connection_->Request(init);
    if (CheckResponseError(init->response, error)) return false;
    // An empty id cannot be accepted, because an empty upload_id_ is what AbortUpload and Delete
    // read as "no upload held".
    if (init->response.upload_id.empty()) return Report(EIO, error);
    RecordUpload(init->response.upload_id);
    return true;
}

// Takes the connection and the id as arguments because it finishes both the handle's own upload
// and the one CopyFrom starts, which is never in upload_id_.
bool S3FileHandle::Complete(S3Connection& connection, const std::string& upload_id,
                            const std::vector<S3PartInfo>& parts, int32_t* error) {
    auto complete =
        std::make_shared<S3CompleteMultipartUploadRequest>(cloud_path_.path, upload_id, parts);
    connection.Request(complete);
    return !CheckResponseError(complete->response, error);
}

bool S3FileHandle::CompleteUpload(const std::vector<CloudUploadPart>& parts, int32_t* error) {
    std::vector<S3PartInfo> infos;
    infos.reserve(parts.size());
    // Keeps the caller's order; S3 requires the parts in ascending number order.
    for (const CloudUploadPart& part : parts) infos.push_back({part.number, part.size, part.etag});
    return Complete(*connection_, upload_id_, infos, error);
}

bool S3FileHandle::AbortUpload(const std::string& temp_path, int32_t* error) {
    // The store keeps the parts itself: the temporary path holds nothing.
    (void)temp_path;
    // The held upload wins over a recorded one. The id is a copy, so it does not alias upload_id_
    // when it is passed to ForgetUpload below.
    const std::string upload_id = upload_id_.empty() ? PendingUpload() : upload_id_;
    if (upload_id.empty()) return Report(ENOENT, error);
    auto abort = std::make_shared<S3AbortMultipartUploadRequest>(cloud_path_.path, upload_id);
    Connection()->Request(abort);
    if (CheckResponseError(abort->response, error)) return false;
    // Reached only after the server accepted the abort, so a failed attempt keeps the id and can
    // be repeated.
    ForgetUpload(upload_id);
    return Report(0, error);
}

bool S3FileHandle::CopyFrom(const std::string& source, int32_t source_type) {
    (void)source_type;
    // The literal false matches the bool overload exactly; an int argument would call this same
    // function again.
    return CopyFrom(source, false);
}

bool S3FileHandle::CopyFrom(const std::string& source, bool force_parts) {
    const CloudPath from(source);
    // The copy runs inside this bucket: another bucket's key of the same
    // name is not the source.
    if (from.type != cloud_path_.type || from.container != cloud_path_.container ||
        from.path.empty()) {
        return Report(EXDEV, nullptr);
    }
    // One connection serves the whole copy, from the size query to the completion or abort, even
    // when the handle is closed.
    auto connection = Connection();
    auto head = std::make_shared<S3HeadObjectRequest>(from.path);
    connection->Request(head);
    if (CheckResponseError(head->response, nullptr)) return false;
    if (head->response.size < 0) return Report(EIO, nullptr);
    // The size from the HEAD reply fixes every range before the first byte is copied.
    const std::vector<CopyPart> ranges =
        SplitCopy(static_cast<uint64_t>(head->response.size), force_parts);
    if (ranges.empty()) {
        auto copy = std::make_shared<S3CopyObjectRequest>(cloud_path_.path, from.path);
        connection->Request(copy);
        return !CheckResponseError(copy->response, nullptr) && Report(0, nullptr);
    }
    // The copy's own upload: never held by the handle nor recorded.
    auto init = std::make_shared<S3InitMultipartUploadRequest>(cloud_path_.path);
    connection->Request(init);
    if (CheckResponseError(init->response, nullptr)) return false;
    const std::string upload_id = init->response.upload_id;
    if (upload_id.empty()) return Report(EIO, nullptr);
    std::vector<S3PartInfo> parts;
    bool copied = true;
    // Parts are copied one after another and the first failure ends the loop. The results are
    // therefore collected in ascending part order, as Complete needs them.
    for (const CopyPart& range : ranges) {
        auto copy = std::make_shared<S3UploadPartCopyRequest>(
            cloud_path_.path, range.part_number, upload_id, from.path, range.offset, range.length);
        connection->Request(copy);
        if (CheckResponseError(copy->response, nullptr)) {
            copied = false;
            break;
        }
        parts.push_back(copy->response.part);
    }
    if (copied && Complete(*connection, upload_id, parts, nullptr)) return Report(0, nullptr);
    // Saved before the abort is sent, so the caller gets the reason the copy failed. The abort's
    // own reply is not examined; the request is there so that the parts already copied do not stay
    // stored on the server.
    const int32_t code = last_error_;
    auto abort = std::make_shared<S3AbortMultipartUploadRequest>(cloud_path_.path, upload_id);
    connection->Request(abort);
    return Report(code, nullptr);
}

bool S3FileHandle::Delete(bool recursive, int32_t* error) {
    (void)recursive;
    // Looks at upload_id_ alone: an upload that is merely recorded does not make Delete abandon
    // it. With an id held, the ENOENT branch of AbortUpload cannot be taken.
    if (!upload_id_.empty() && !AbortUpload(std::string(), error)) return false;
    auto gone = std::make_shared<S3DeleteObjectRequest>(cloud_path_.path);
    Connection()->Request(gone);
    if (CheckResponseError(gone->response, error)) return false;
    return Report(0, error);
}

bool S3FileHandle::Create(bool executable) {
    (void)executable;
    // An open handle may hold an upload the empty object would cut short.
    if (connection_) return Report(EBUSY, nullptr);
    // No check for an existing object is made first, so one already stored under this key is
    // replaced by the empty one.
    auto put = std::make_shared<S3PutObjectRequest>(cloud_path_.path, ByteVector());
    Connection()->Request(put);
    return !CheckResponseError(put->response, nullptr) && Report(0, nullptr);
}
