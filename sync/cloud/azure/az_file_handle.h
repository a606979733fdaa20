// The handle of one block blob in an Azure Blob container, used by the file
// layer as it uses a local file's handle (see cloud_upload_handle.h for the
// upload).
//
// Reads are ranged GETs. A write at offset 0 of a file whose final size was
// never announced puts the whole blob; every other write is one block, named
// by the upload and its part number, and Flush commits the block list. The
// upload is 20 random bytes, recorded in Base64; a handle made after a
// restart takes back the uncommitted blocks of its upload from the blob's
// block list. Blocks the service holds uncommitted are dropped by the
// service itself after a while, so there is nothing to abandon:
// AbortUpload answers ENOENT.
//
// Threads: one thread at a time; every request blocks it, retries included.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/cloud/azure/requests/az_blob_requests.h"
#include "sync/cloud/cloud_upload_handle.h"

class AzFileHandle : public CloudUploadHandle {
public:
    static constexpr size_t kUploadIdSize = 20;
    static constexpr size_t kBlockIdSize = 29;
    static constexpr uint32_t kBlockIdMagic = 0x124625F3;

    AzFileHandle(const std::string& path, CloudServices services);
    ~AzFileHandle() override;

    // The block id of the part: the magic, a zero byte, the part number (both
    // little-endian) and the upload's 20 bytes.
    static ByteVector MakeBlockId(uint32_t part_number, const ByteVector& upload_id);
    // The part number of a listed block of the upload; -1 for a block of
    // another upload or of another form.
    int64_t DecodeBlockId(const ByteVector& block_id, const ByteVector& upload_id);

    bool AbortUpload(const std::string& temp_path, int32_t* error) override;
    bool CopyFrom(const std::string& source, int32_t source_type) override;
    bool Delete(bool recursive, int32_t* error) override;
    // An empty blob; refused (EBUSY) on an open handle.
    bool Create(bool executable) override;

private:
    bool Connected() const override { return connection_ != nullptr; }
    void Connect() override;
    void Disconnect() override { connection_.reset(); }
    uint64_t MinPartSize() const override { return 0; }
    bool IsWholeObjectWrite(uint32_t) const override { return desired_size_ == 0; }
    bool FetchRange(uint64_t offset, uint32_t length, ByteVector* body, int32_t* error) override;
    bool FetchSize(uint64_t* size, int32_t* error) override;
    bool PutWhole(const void* data, uint32_t length, int32_t* error) override;
    bool PutPart(uint64_t number, const void* data, uint32_t length, CloudUploadPart* stored,
                 int32_t* error) override;
    Stored ListStoredParts(int32_t* error) override;
    bool StartUpload(int32_t* error) override;
    bool CompleteUpload(const std::vector<CloudUploadPart>& parts, int32_t* error) override;
    bool AbandonUpload(int32_t* error) override;
    std::string PendingUpload() const override;

    std::shared_ptr<AzConnection> Connection();

    std::shared_ptr<AzConnection> connection_;
};
