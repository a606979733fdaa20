// The handle of one object in a Google storage bucket, used by the file layer
// as it uses a local file's handle (see cloud_upload_handle.h for the
// upload).
//
// The service has no multipart upload, so the handle makes one: every part
// is an object of its own under a key prefix that stands for the upload (the
// path of the item's temporary download path, recorded in the pending-upload
// table), and Flush composes the parts into the object, through
// intermediate objects when there are more than one compose takes, then
// deletes the parts and the intermediates. A write at offset 0 of the whole
// file puts the object in one request. Copies inside the bucket run on the
// server in one request whatever the size.
//
// Threads: one thread at a time; every request blocks it, retries included.
// The intermediate composes of one stage, and the deletes after a compose,
// run together on the HTTP client's thread while this one waits.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sync/cloud/cloud_upload_handle.h"
#include "sync/cloud/gs/requests/gs_requests.h"

class GSFileHandle : public CloudUploadHandle {
public:
    static constexpr size_t kMaxComposeSources = GSComposeObjectsRequest::kMaxComponents;

    GSFileHandle(const std::string& path, CloudServices services);
    ~GSFileHandle() override;

    // The object of part `number` of the upload under `prefix`.
    static std::string PartName(const std::string& prefix, uint64_t number);
    // The object an intermediate compose of `sources` makes: named by the
    // SHA-1 of the source names, so a compose tried again makes the same.
    static std::string IntermediateName(const std::string& prefix,
                                        const std::vector<std::string>& sources);

    // Deletes every object under the prefix (the path of `temp_path`, or the
    // held upload's) and drops the prefix from the table; ENOENT when there
    // is neither.
    bool AbortUpload(const std::string& temp_path, int32_t* error) override;
    bool CopyFrom(const std::string& source, int32_t source_type) override;
    // Abandons a held upload first; a failed abandon deletes nothing.
    bool Delete(bool recursive, int32_t* error) override;
    // An empty object; refused (EBUSY) on an open handle.
    bool Create(bool executable) override;

private:
    bool Connected() const override { return connection_ != nullptr; }
    void Connect() override;
    void Disconnect() override { connection_.reset(); }
    uint64_t MinPartSize() const override { return 0; }
    // Parts are plain objects: the service counts none of them.
    uint64_t MaxPartCount() const override { return UINT64_MAX; }
    bool IsWholeObjectWrite(uint32_t length) const override { return length >= desired_size_; }
    bool FetchRange(uint64_t offset, uint32_t length, ByteVector* body, int32_t* error) override;
    bool FetchSize(uint64_t* size, int32_t* error) override;
    bool PutWhole(const void* data, uint32_t length, int32_t* error) override;
    bool PutPart(uint64_t number, const void* data, uint32_t length, CloudUploadPart* stored,
                 int32_t* error) override;
    Stored ListStoredParts(int32_t* error) override;
    bool StartUpload(int32_t* error) override;
    bool CompleteUpload(const std::vector<CloudUploadPart>& parts, int32_t* error) override;
    bool AbandonUpload(int32_t* error) override { return AbortUpload(std::string(), error); }

    std::shared_ptr<GSConnection> Connection();
    // Makes the object from the names in order, in stages of at most
    // kMaxComposeSources; every source and intermediate is deleted once the
    // final compose ran.
    bool Compose(std::vector<std::string> names, int32_t* error);
    void DeleteObjects(const std::set<std::string>& names);
    // Deletes every object under the prefix and "/"; false when the listing
    // or a delete failed.
    bool DeleteUnder(const std::string& prefix, int32_t* error);

    std::shared_ptr<GSConnection> connection_;
};
