/*
 * Carries one bucket object's reads and writes, and builds a multipart upload out of plain
 * objects. StartUpload clears the temporary prefix and records it, PutPart stores numbered objects
 * below upload_id_, ListStoredParts rebuilds the part table from their names, and CompleteUpload
 * has Compose join them in stages. The fetch, put, list and compose steps use connection_
 * directly, so Connect must have run; CopyFrom, Create and Delete go through Connection() and also
 * work on a handle that is not open. PartName and ReadPartNumber must agree, since a listing
 * recovers part numbers from names alone.
 */
#include "sync/cloud/gs/gs_file_handle.h"

#include <algorithm>
#include <cerrno>
#include <future>
#include <utility>

#include "sync/cloud/gs/gs_store.h"
#include "sync/logging/pnlog.h"
#include "sync/util/digest/sha1.h"

#define GS_LOG(format, ...)                                                                 \
    DebugLog(LOG_FS, "GS_HANDLE[%p][%s]: " format, static_cast<void*>(this), path_.c_str(), \
             ##__VA_ARGS__)

namespace {

const char kPartPrefix[] = "part-";
const char kComposeFolder[] = "compose-tmp";

// Part numbers as this handle writes them: decimal, no sign, no leading zero.
bool ReadPartNumber(const std::string& text, uint64_t* number) {
    // UINT64_MAX has 20 digits, so longer text cannot fit. Refusing a leading zero also refuses
    // "0" itself and keeps "part-7" and "part-07" from both claiming part 7.
    if (text.empty() || text.size() > 20 || text[0] == '0') return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, because unsigned arithmetic would wrap silently. With value
        // 1844674407370955161 a digit of 5 passes and gives exactly UINT64_MAX; a digit of 6
        // lowers the limit to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *number = value;
    return true;
}

}  // namespace

std::string GSFileHandle::PartName(const std::string& prefix, uint64_t number) {
    return prefix + CloudPath::delimiterT + kPartPrefix + std::to_string(number);
}

std::string GSFileHandle::IntermediateName(const std::string& prefix,
                                           const std::vector<std::string>& sources) {
    Sha1 digest;
    const char zero = '\0';
    for (const std::string& name : sources) {
        digest.Update(name.data(), name.size());
        // The zero byte ends each name, so {"ab", "c"} and {"a", "bc"} feed the digest different
        // bytes.
        digest.Update(&zero, 1);
    }
    const ByteVector sum = digest.Final();
    // The extra folder level keeps intermediates out of the "part-" listing in ListStoredParts,
    // while DeleteUnder still reaches them.
    return prefix + CloudPath::delimiterT + kComposeFolder + CloudPath::delimiterT +
           sum.to_hex_string<std::string>();
}

GSFileHandle::GSFileHandle(const std::string& path, CloudServices services)
    : CloudUploadHandle(path, std::move(services), "GS_HANDLE", "gs") {
    GS_LOG("create");
}

GSFileHandle::~GSFileHandle() {
    // Closing happens here because virtual calls made once the base destructor runs no longer
    // reach this class's overrides.
    GSFileHandle::Close();
    GS_LOG("destroy");
}

void GSFileHandle::Connect() {
    connection_ = services_.Connect<GSConnection>(cloud_path_);
}

// A connection made here is handed to the caller and not stored, so Connected() stays false on a
// handle that was never opened.
std::shared_ptr<GSConnection> GSFileHandle::Connection() {
    if (connection_) return connection_;
    return services_.Connect<GSConnection>(cloud_path_);
}

bool GSFileHandle::FetchRange(uint64_t offset, uint32_t length, ByteVector* body, int32_t* error) {
    auto get = std::make_shared<GSGetObjectRequest>(cloud_path_.path, offset, length);
    connection_->Request(get);
    if (CheckResponseError(get->response, error)) return false;
    *body = std::move(get->response.data);
    return true;
}

bool GSFileHandle::FetchSize(uint64_t* size, int32_t* error) {
    auto head = std::make_shared<GSHeadObjectRequest>(cloud_path_.path);
    connection_->Request(head);
    if (CheckResponseError(head->response, error)) return false;
    // A size the reply did not give is no size of 0.
    if (head->response.size < 0) return Report(EIO, error);
    *size = static_cast<uint64_t>(head->response.size);
    return true;
}

bool GSFileHandle::PutWhole(const void* data, uint32_t length, int32_t* error) {
    auto put = std::make_shared<GSPutObjectRequest>(cloud_path_.path, ByteVector(data, length));
    connection_->Request(put);
    return !CheckResponseError(put->response, error);
}

// Sending a number again replaces the object of that name, so a repeated part leaves no second
// copy. Only the etag of `stored` is set; its number and size stay as passed.
bool GSFileHandle::PutPart(uint64_t number, const void* data, uint32_t length,
                           CloudUploadPart* stored, int32_t* error) {
    auto put = std::make_shared<GSPutObjectRequest>(PartName(upload_id_, number),
                                                    ByteVector(data, length));
    connection_->Request(put);
    if (CheckResponseError(put->response, error)) return false;
    stored->etag = put->response.etag;
    return true;
}

CloudUploadHandle::Stored GSFileHandle::ListStoredParts(int32_t* error) {
    const std::string prefix = upload_id_ + CloudPath::delimiterT + kPartPrefix;
    auto list = std::make_shared<GSListObjectsRequest>(prefix, -1, std::string());
    connection_->Request(list);
    if (CheckResponseError(list->response, error)) return Stored::kFailed;
    if (list->response.entries.empty()) {
        GS_LOG("expected existing multipart upload was not found on gs, remove it from storage");
        return Stored::kStartOver;
    }
    for (const GSListEntry& entry : list->response.entries) {
        uint64_t number = 0;
        // The prefix test comes first because substr throws when its start lies past the end of a
        // shorter name.
        if (entry.name.compare(0, prefix.size(), prefix) != 0 ||
            !ReadPartNumber(entry.name.substr(prefix.size()), &number)) {
            GS_LOG("can't parse part name for %s, remove upload from storage", entry.name.c_str());
            return Stored::kStartOver;
        }
        // Stored by number, not by listing position: names sort as text, so "part-10" is listed
        // before "part-2".
        CloudUploadPart& part = parts_[number];
        part.number = number;
        part.size = entry.size;
        part.etag = entry.etag;
    }
    return Stored::kListed;
}

bool GSFileHandle::StartUpload(int32_t* error) {
    // The parts go under the item's temporary path: a prefix no synced item
    // uses. Without one there is nowhere safe to put them.
    const CloudPath temporary(temp_path_);
    // The object's own path is refused too, since the clearing below would then delete the keys
    // under the item itself.
    if (!IsCloudPath(temp_path_.c_str()) || temporary.path.empty() ||
        temporary.path == cloud_path_.path) {
        GS_LOG("no temporary path for the upload's parts: \"%s\"", temp_path_.c_str());
        return Report(EINVAL, error);
    }
    // Objects an earlier attempt left under the prefix without a record
    // would be listed as parts of this upload after a restart and composed
    // into the file: they go first, and a prefix that cannot be listed
    // takes no upload.
    if (!DeleteUnder(temporary.path, error)) return false;
    RecordUpload(temporary.path);
    return true;
}

bool GSFileHandle::DeleteUnder(const std::string& prefix, int32_t* error) {
    CloudPath parts = cloud_path_;
    parts.SetPath(prefix);
    // Every part and intermediate object lies under the prefix and "/".
    GSFolderHandle folder(parts.ToString(), services_);
    // The folder handle keeps its own error, so its code is copied to this handle. A prefix with
    // no keys succeeds, as there is nothing to delete.
    if (!folder.Delete(true, nullptr)) return Report(folder.GetLastError(), error);
    return true;
}

bool GSFileHandle::CompleteUpload(const std::vector<CloudUploadPart>& parts, int32_t* error) {
    std::vector<std::string> names;
    names.reserve(parts.size());
    for (const CloudUploadPart& part : parts) names.push_back(PartName(upload_id_, part.number));
    return Compose(std::move(names), error);
}

// Each stage replaces every run of up to 32 neighbouring names with one, until a single request
// can take the rest. With 1025 parts, the first stage makes 32 intermediates and carries one part
// over, leaving 33 names; the second leaves 2, which the last compose joins into the object.
bool GSFileHandle::Compose(std::vector<std::string> names, int32_t* error) {
    std::set<std::string> made;
    for (;;) {
        // Gathers the names of every stage for the cleanup; being a set, it holds a carried-over
        // name once, so that name gets one delete.
        made.insert(names.begin(), names.end());
        if (names.size() <= kMaxComposeSources) {
            auto compose = std::make_shared<GSComposeObjectsRequest>(cloud_path_.path, names);
            connection_->Request(compose);
            const bool failed = CheckResponseError(compose->response, error);
            DeleteObjects(made);
            return !failed;
        }
        std::vector<std::string> next;
        std::vector<std::future<std::shared_ptr<GSComposeObjectsRequest>>> started;
        for (size_t first = 0; first < names.size(); first += kMaxComposeSources) {
            const size_t end = std::min(names.size(), first + kMaxComposeSources);
            // A group of one is already a single object, so its name moves to the next stage
            // without a request.
            if (end - first == 1) {
                next.push_back(names[first]);
                continue;
            }
            std::vector<std::string> group(names.begin() + static_cast<ptrdiff_t>(first),
                                           names.begin() + static_cast<ptrdiff_t>(end));
            // Must be computed before the group is moved into the request below, which leaves
            // `group` without its names.
            std::string intermediate = IntermediateName(upload_id_, group);
            started.push_back(connection_->RequestAsync(
                std::make_shared<GSComposeObjectsRequest>(intermediate, std::move(group))));
            // Pushed in group order, so the bytes stay in sequence whichever compose finishes
            // first.
            next.push_back(std::move(intermediate));
        }
        // Every compose is awaited before the answer: none is left running
        // against objects a later attempt writes again.
        bool failed = false;
        for (auto& future : started) {
            std::shared_ptr<GSComposeObjectsRequest> done = future.get();
            if (CheckResponseError(done->response, error)) failed = true;
        }
        // No delete has run at this point, so the parts are still stored, and a repeat with the
        // same sources writes the same intermediate names.
        if (failed) return false;
        names = std::move(next);
    }
}

// Starts all deletes before waiting for any. A failed delete is only logged and does not change
// the caller's result.
void GSFileHandle::DeleteObjects(const std::set<std::string>& names) {
    std::vector<std::future<std::shared_ptr<GSDeleteObjectRequest>>> started;
    started.reserve(names.size());
    for (const std::string& name : names) {
        started.push_back(connection_->RequestAsync(std::make_shared<GSDeleteObjectRequest>(name)));
    }
    // The futures were started in the set's order, so this iterator steps along with them and
    // names the right object in the log.
    auto name = names.begin();
    for (auto& future : started) {
        std::shared_ptr<GSDeleteObjectRequest> gone = future.get();
        const CloudResponse& reply = gone->response;
        if (reply.IsError()) {
            GS_LOG("Unable to delete temp object \"%s\", error: %d:%d", name->c_str(),
                   reply.GetError(), reply.GetStatus());
        }
        ++name;
    }
}

bool GSFileHandle::AbortUpload(const std::string& temp_path, int32_t* error) {
    const std::string prefix = temp_path.empty() ? upload_id_ : CloudPath(temp_path).path;
    if (prefix.empty()) return Report(ENOENT, error);
    if (!DeleteUnder(prefix, error)) return false;
    // Dropped only after the objects are gone; if the delete fails, the record still names the
    // prefix for another try.
    if (services_.credentials) services_.credentials->RemovePendingUpload(prefix);
    // `temp_path` may name an upload other than the held one, whose id and parts must then
    // survive.
    if (prefix == upload_id_) {
        upload_id_.clear();
        parts_.clear();
    }
    return Report(0, error);
}

bool GSFileHandle::CopyFrom(const std::string& source, int32_t source_type) {
    (void)source_type;
    const CloudPath from(source);
    // The copy runs inside this bucket: another bucket's key of the same
    // name is not the source.
    if (from.type != cloud_path_.type || from.container != cloud_path_.container ||
        from.path.empty()) {
        return Report(EXDEV, nullptr);
    }
    auto copy = std::make_shared<GSCopyObjectRequest>(cloud_path_.path, from.path);
    Connection()->Request(copy);
    return !CheckResponseError(copy->response, nullptr) && Report(0, nullptr);
}

bool GSFileHandle::Delete(bool recursive, int32_t* error) {
    (void)recursive;
    if (!upload_id_.empty() && !AbortUpload(std::string(), error)) return false;
    auto gone = std::make_shared<GSDeleteObjectRequest>(cloud_path_.path);
    Connection()->Request(gone);
    if (CheckResponseError(gone->response, error)) return false;
    return Report(0, error);
}

bool GSFileHandle::Create(bool executable) {
    (void)executable;
    // An open handle may hold an upload the empty object would cut short.
    if (connection_) return Report(EBUSY, nullptr);
    auto put = std::make_shared<GSPutObjectRequest>(cloud_path_.path, ByteVector());
    Connection()->Request(put);
    return !CheckResponseError(put->response, nullptr) && Report(0, nullptr);
}
