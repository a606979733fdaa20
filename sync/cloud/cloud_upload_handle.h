// The common part of the file handles of the object stores that take a large
// file in parts (S3 multipart uploads, Azure block lists): what the file
// layer sees of an upload is the same in each.
//
// The transfer announces the file's final size and its part size with
// BeginUpload, then writes one part per WriteAt at offsets that are whole
// multiples of the part size (only the final part may be shorter), and Flush
// joins the parts once every one is stored. The upload's identifier is kept
// in the credentials store's pending-upload table under the handle's path
// until it is joined or abandoned, so that a handle made after a restart
// resumes it with the parts the store still holds (BeginUpload with
// `resume`), or finds it gone and starts afresh. A part refused as not found
// means the store lost the upload: the handle drops it and its record and
// answers ESTALE, so that the transfer starts the file again rather than
// wait for a missing file to come back.
//
// Sizes follow a peer's entry: part sizes, offsets and counts the store would
// refuse are answered with EINVAL, never sent and never fatal. Operations
// that keep no meaning here (times of the object) answer ENOTSUP.
//
// Each store adds its requests through the hooks below.
//
// Threads: one thread at a time; every request blocks it, retries included.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sync/cloud/cloud_handle.h"
#include "sync/cloud/cloud_services.h"
#include "sync/util/byte_vector.h"

// One part known to be stored. The S3 parts carry their ETag, the Azure
// blocks their id and digest.
struct CloudUploadPart {
    uint64_t number = 0;
    uint64_t size = 0;
    std::string etag;
    ByteVector block_id;
    ByteVector content_md5;
};

class CloudUploadHandle : public CloudHandle {
public:
    static constexpr uint64_t kMaxPartCount = 10000;

    // `log_name` starts every log line ("S3_HANDLE", "AZ_HANDLE"); the store
    // is named as `store_name` ("s3", "Az").
    CloudUploadHandle(const std::string& path, CloudServices services, const char* log_name,
                      const char* store_name);

    bool Seek(uint64_t offset) override;
    bool SetSize(uint64_t size, int32_t* error) override;
    bool SetValidDataLength(uint64_t length, int32_t* error) override;
    int64_t GetModificationTime(IoStatus* status) override;
    bool SetFileTimes(int64_t modification, int64_t creation, int32_t* error) override;
    // While uploading: the end of the highest part stored; else the object's
    // size.
    uint64_t GetSize(IoStatus* status) override;
    bool Open(int32_t mode, bool transfer, int32_t extra_flags, int32_t reserved,
              bool executable) override;
    // Forgets the upload without abandoning it: it stays in the store and the
    // table for a later handle.
    void Close() override;
    bool IsOpen() override { return Connected(); }
    bool IsUploading() override { return !upload_id_.empty(); }
    bool BeginUpload(uint64_t desired_size, uint64_t part_size, bool resume,
                     const std::string& temp_path, int32_t* error) override;
    uint32_t Read(void* buffer, uint32_t length) override;
    uint32_t ReadAt(void* buffer, uint32_t length, uint64_t offset, IoStatus* status) override;
    uint32_t Write(const void* data, uint32_t length) override;
    uint32_t WriteAt(const void* data, uint32_t length, uint64_t offset, IoStatus* status) override;
    // Joins the parts once parts × part size reach the final size; until then
    // true with nothing sent.
    bool Flush(int32_t* error) override;
    int32_t GetEntryType() override { return kEntryFile; }

    const std::map<uint64_t, CloudUploadPart>& GetParts() const { return parts_; }
    // The identifier the table keeps for the upload; "" when none is held.
    const std::string& GetUploadId() const { return upload_id_; }

protected:
    // What the store holds of the recorded upload. kGone: the store no
    // longer knows it (a resume fails); kStartOver: the record is of no use
    // and a new upload starts whatever the resume flag (the hook logged why).
    enum class Stored { kListed, kGone, kStartOver, kFailed };

    virtual bool Connected() const = 0;
    virtual void Connect() = 0;
    virtual void Disconnect() = 0;
    // The least size of a part other than the final one (0: none).
    virtual uint64_t MinPartSize() const = 0;
    // The most parts an upload may have.
    virtual uint64_t MaxPartCount() const { return kMaxPartCount; }
    // The write at offset 0 is the whole object rather than part 1.
    virtual bool IsWholeObjectWrite(uint32_t length) const = 0;
    // The requests; each failure's code goes to *error and the last error.
    virtual bool FetchRange(uint64_t offset, uint32_t length, ByteVector* body, int32_t* error) = 0;
    virtual bool FetchSize(uint64_t* size, int32_t* error) = 0;
    virtual bool PutWhole(const void* data, uint32_t length, int32_t* error) = 0;
    virtual bool PutPart(uint64_t number, const void* data, uint32_t length,
                         CloudUploadPart* stored, int32_t* error) = 0;
    // Fills parts_ with the parts the store holds of upload_id_.
    virtual Stored ListStoredParts(int32_t* error) = 0;
    // Starts a new upload: upload_id_ set and recorded.
    virtual bool StartUpload(int32_t* error) = 0;
    // Joins the parts (ascending numbers) into the object.
    virtual bool CompleteUpload(const std::vector<CloudUploadPart>& parts, int32_t* error) = 0;
    // Gives up the held upload before a new one or a whole-object write.
    virtual bool AbandonUpload(int32_t* error) = 0;

    // Records the new upload's identifier in the table.
    void RecordUpload(const std::string& upload_id);
    // Drops every table entry of the identifier and the handle's upload.
    void ForgetUpload(const std::string& upload_id);
    // The identifier the table keeps for the path; "" when none is usable.
    virtual std::string PendingUpload() const;
    const char* LogName() const { return log_name_; }

    const CloudServices services_;
    std::map<uint64_t, CloudUploadPart> parts_;
    uint64_t part_size_ = 0;
    uint64_t desired_size_ = 0;
    std::string upload_id_;
    // The temporary path BeginUpload was given.
    std::string temp_path_;

private:
    // The error code of a part the upload cannot take; 0 when it may be sent.
    int32_t CheckPart(uint64_t length, uint64_t offset);
    // The parts listed for the recorded upload fit the announced layout and
    // the resume flag.
    bool StoredPartsFit(bool resume);

    const char* log_name_;
    const char* store_name_;
    uint64_t position_ = 0;
};
