// The handle of one object in an S3 bucket, used by the file layer as it uses
// a local file's handle (see cloud_upload_handle.h for the upload).
//
// Reads are ranged GETs. A write at offset 0 of less than the least part, or
// of a file whose final size was never announced, puts the whole object;
// every other write is one part of an S3 multipart upload, which Flush
// completes. Copies inside the bucket run on the server: one request up to
// 5 GiB, part copies above.
//
// Threads: one thread at a time; every request blocks it, retries included.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/cloud/cloud_upload_handle.h"
#include "sync/cloud/s3/requests/s3_multipart_requests.h"

class S3FileHandle : public CloudUploadHandle {
public:
    // Every part but the last holds at least this much.
    static constexpr uint64_t kMinPartSize = 5242880;
    // The largest object one copy request (and one part copy) may move.
    static constexpr uint64_t kMaxCopySize = 5368709120;

    // One part copy of a multipart server-side copy.
    struct CopyPart {
        uint64_t part_number = 0;
        uint64_t offset = 0;
        uint64_t length = 0;
        bool operator==(const CopyPart& other) const {
            return part_number == other.part_number && offset == other.offset &&
                   length == other.length;
        }
    };
    // How a source of the size is copied: empty when one copy request does,
    // else the part copies in order (5 GiB parts above 5 GiB, 5 MiB parts
    // when forced below it).
    static std::vector<CopyPart> SplitCopy(uint64_t source_size, bool force_parts);

    S3FileHandle(const std::string& path, CloudServices services);
    ~S3FileHandle() override;

    // Abandons the held or recorded upload on the server; ENOENT when there
    // is none.
    bool AbortUpload(const std::string& temp_path, int32_t* error) override;
    bool CopyFrom(const std::string& source, int32_t source_type) override;
    // `force_parts`: part copies even for a source one request could copy.
    bool CopyFrom(const std::string& source, bool force_parts);
    // Abandons a held upload first; a failed abandon deletes nothing.
    bool Delete(bool recursive, int32_t* error) override;
    // An empty object; refused (EBUSY) on an open handle.
    bool Create(bool executable) override;

private:
    bool Connected() const override { return connection_ != nullptr; }
    void Connect() override;
    void Disconnect() override { connection_.reset(); }
    uint64_t MinPartSize() const override { return kMinPartSize; }
    bool IsWholeObjectWrite(uint32_t length) const override {
        return length < kMinPartSize || desired_size_ == 0;
    }
    bool FetchRange(uint64_t offset, uint32_t length, ByteVector* body, int32_t* error) override;
    bool FetchSize(uint64_t* size, int32_t* error) override;
    bool PutWhole(const void* data, uint32_t length, int32_t* error) override;
    bool PutPart(uint64_t number, const void* data, uint32_t length, CloudUploadPart* stored,
                 int32_t* error) override;
    Stored ListStoredParts(int32_t* error) override;
    bool StartUpload(int32_t* error) override;
    bool CompleteUpload(const std::vector<CloudUploadPart>& parts, int32_t* error) override;
    bool AbandonUpload(int32_t* error) override { return AbortUpload(std::string(), error); }

    // The handle's connection, or one made for this call when it is closed.
    std::shared_ptr<S3Connection> Connection();
    bool Complete(S3Connection& connection, const std::string& upload_id,
                  const std::vector<S3PartInfo>& parts, int32_t* error);

    std::shared_ptr<S3Connection> connection_;
};
