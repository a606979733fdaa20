/*
 * Carries out a blob handle's reads, writes, copy and delete as Azure Blob requests, each judged
 * by CheckResponseError. For an upload, StartUpload records a random id, PutPart names each block
 * from that id and the part number, and CompleteUpload commits the blocks. ListStoredParts goes
 * the other way and finds the part numbers from the block names. The fetch, put, list and commit
 * methods use connection_ directly and need Connect first; CopyFrom, Delete and Create go through
 * Connection and work on a handle that is not open.
 */
#include "sync/cloud/azure/az_file_handle.h"

#include <cerrno>
#include <utility>

#include "sync/logging/pnlog.h"
#include "sync/util/base64.h"
#include "sync/util/posix/thrsync_posix.h"

// Uses this and path_, so it works only in non-static members; MakeBlockId cannot log.
#define AZ_LOG(format, ...)                                                                 \
    DebugLog(LOG_FS, "AZ_HANDLE[%p][%s]: " format, static_cast<void*>(this), path_.c_str(), \
             ##__VA_ARGS__)

AzFileHandle::AzFileHandle(const std::string& path, CloudServices services)
    : CloudUploadHandle(path, std::move(services), "AZ_HANDLE", "Az") {
    AZ_LOG("create");
}

AzFileHandle::~AzFileHandle() {
    // Must run here, while connection_ and this class's overrides still exist; from the base
    // destructor virtual calls would no longer reach them.
    AzFileHandle::Close();
    AZ_LOG("destroy");
}

// Bytes 0 to 3 hold the magic, 4 is zero, 5 to 8 hold the part number and 9 to 28 the upload id,
// 29 in all. Part 258 (0x102) is stored as 02 01 00 00. The fixed size also meets the service's
// rule that all block ids of a blob have the same length. DecodeBlockId must change along with
// this layout.
ByteVector AzFileHandle::MakeBlockId(uint32_t part_number, const ByteVector& upload_id) {
    ByteVector id;
    id.resize(kBlockIdSize);
    for (int i = 0; i < 4; ++i) {
        id[i] = static_cast<uint8_t>(kBlockIdMagic >> (8 * i));
        id[5 + i] = static_cast<uint8_t>(part_number >> (8 * i));
    }
    id[4] = 0;
    // Stops at the shorter of the two lengths, so a short id is not read past its end and a long
    // one is cut to 20 bytes.
    for (size_t i = 0; i < kUploadIdSize && i < upload_id.size(); ++i) id[9 + i] = upload_id[i];
    return id;
}

// Undoes MakeBlockId. The result is 64 bits wide so that every 32-bit part number stays distinct
// from -1: 0xFFFFFFFF comes back as 4294967295.
int64_t AzFileHandle::DecodeBlockId(const ByteVector& block_id, const ByteVector& upload_id) {
    // Has to come first, as the code below reads up to byte 28 without further checks.
    if (block_id.size() != kBlockIdSize) {
        AZ_LOG("can't decode block id %O, wrong size", &block_id);
        return -1;
    }
    uint32_t magic = 0;
    uint32_t number = 0;
    for (int i = 0; i < 4; ++i) {
        // The cast comes before the shift because a byte would otherwise become a signed int, and
        // 0x80 << 24 does not fit in one.
        magic |= static_cast<uint32_t>(block_id[i]) << (8 * i);
        number |= static_cast<uint32_t>(block_id[5 + i]) << (8 * i);
    }
    if (magic != kBlockIdMagic || block_id[4] != 0) {
        AZ_LOG("can't decode block id %O, wrong magic", &block_id);
        return -1;
    }
    if (ByteVector(block_id.data() + 9, kUploadIdSize) != upload_id) {
        AZ_LOG("can't decode block id %O, wrong upload_id, expected %O", &block_id, &upload_id);
        return -1;
    }
    return number;
}

void AzFileHandle::Connect() {
    connection_ = services_.Connect<AzConnection>(cloud_path_);
}

std::shared_ptr<AzConnection> AzFileHandle::Connection() {
    if (connection_) return connection_;
    // This connection is not stored in connection_, so a single request does not make the handle
    // count as connected.
    return services_.Connect<AzConnection>(cloud_path_);
}

std::string AzFileHandle::PendingUpload() const {
    // A record that is not 20 bytes names no upload of this handle's form.
    const std::string text = CloudUploadHandle::PendingUpload();
    // The block ids have room for exactly 20 bytes of upload id, so a record of another length
    // could never match a listed block.
    return Base64DecodeToByteVector(text).size() == kUploadIdSize ? text : std::string();
}

bool AzFileHandle::FetchRange(uint64_t offset, uint32_t length, ByteVector* body, int32_t* error) {
    auto get = std::make_shared<AzGetBlobRequest>(cloud_path_.path, offset, length);
    connection_->Request(get);
    if (CheckResponseError(get->response, error)) return false;
    *body = std::move(get->response.data);
    return true;
}

bool AzFileHandle::FetchSize(uint64_t* size, int32_t* error) {
    auto properties = std::make_shared<AzGetBlobPropertiesRequest>(cloud_path_.path);
    connection_->Request(properties);
    if (CheckResponseError(properties->response, error)) return false;
    *size = properties->response.size;
    return true;
}

bool AzFileHandle::PutWhole(const void* data, uint32_t length, int32_t* error) {
    auto put = std::make_shared<AzPutBlobRequest>(cloud_path_.path, ByteVector(data, length));
    connection_->Request(put);
    return !CheckResponseError(put->response, error);
}

// The block id has four bytes for the part number, so numbers must stay below 2^32; a larger one
// would be cut and could name another part's block. The upload id is kept as Base64 and decoded
// here to its raw bytes.
bool AzFileHandle::PutPart(uint64_t number, const void* data, uint32_t length,
                           CloudUploadPart* stored, int32_t* error) {
    const ByteVector upload = Base64DecodeToByteVector(upload_id_);
    auto block = std::make_shared<AzPutBlockRequest>(
        cloud_path_.path, MakeBlockId(static_cast<uint32_t>(number), upload),
        ByteVector(data, length));
    connection_->Request(block);
    if (CheckResponseError(block->response, error)) return false;
    stored->block_id = block->response.block_id;
    stored->content_md5 = block->response.content_md5;
    return true;
}

CloudUploadHandle::Stored AzFileHandle::ListStoredParts(int32_t* error) {
    auto list = std::make_shared<AzGetBlockListRequest>(cloud_path_.path, kAzBlockListAll);
    connection_->Request(list);
    const AzGetBlockListResponse& listed = list->response;
    // Tested before the general check, which would turn this case into kFailed. CheckResponseError
    // is still called, so that the error is reported.
    if (listed.GetStatus() == 404 && listed.GetError() == 0) {
        CheckResponseError(listed, error);
        return Stored::kGone;
    }
    if (CheckResponseError(listed, error)) return Stored::kFailed;
    const ByteVector upload = Base64DecodeToByteVector(upload_id_);
    // Committed blocks belong to the blob as it is, not to the upload.
    for (const AzBlockInfo& block : listed.uncommitted) {
        const int64_t number = DecodeBlockId(block.id, upload);
        // The list can hold blocks of other uploads to the same blob; those decode to -1 and are
        // passed over.
        if (number < 0) continue;
        CloudUploadPart& part = parts_[static_cast<uint64_t>(number)];
        part.number = static_cast<uint64_t>(number);
        part.size = block.size;
        part.block_id = block.id;
        // An entry already in parts_ may carry the MD5 of an earlier put, which need not belong to
        // the block now listed.
        part.content_md5.clear();
    }
    return Stored::kListed;
}

// Sends no request, since to the service an upload is no more than uncommitted blocks under their
// ids. Too few random bytes fail with EIO, because two uploads with the same id would take each
// other's blocks for their own.
bool AzFileHandle::StartUpload(int32_t* error) {
    ByteVector upload;
    upload.resize(kUploadIdSize);
    if (GetRandomBytes(upload.data(), upload.size()) != upload.size()) return Report(EIO, error);
    RecordUpload(Base64EncodeToString(upload));
    return true;
}

// The service joins the blocks in the order of this list, so the parts must come in file order.
// Uncommitted blocks that are not listed do not become part of the blob.
bool AzFileHandle::CompleteUpload(const std::vector<CloudUploadPart>& parts, int32_t* error) {
    std::vector<AzBlockInfo> blocks;
    blocks.reserve(parts.size());
    for (const CloudUploadPart& part : parts)
        blocks.push_back({part.block_id, part.content_md5, part.size});
    auto commit = std::make_shared<AzPutBlockListRequest>(cloud_path_.path, std::move(blocks));
    connection_->Request(commit);
    return !CheckResponseError(commit->response, error);
}

bool AzFileHandle::AbandonUpload(int32_t* error) {
    (void)error;
    // Only the record goes. A later upload has a new id, so blocks left from this one no longer
    // decode as its parts.
    ForgetUpload(upload_id_);
    return true;
}

bool AzFileHandle::AbortUpload(const std::string& temp_path, int32_t* error) {
    (void)temp_path;
    return Report(ENOENT, error);
}

bool AzFileHandle::CopyFrom(const std::string& source, int32_t source_type) {
    (void)source_type;
    const CloudPath from(source);
    // The copy runs inside this container: another container's blob of the
    // same name is not the source.
    if (from.type != cloud_path_.type || from.account != cloud_path_.account ||
        from.container != cloud_path_.container || from.path.empty()) {
        // The same errno answers a source that names a container but no blob.
        return Report(EXDEV, nullptr);
    }
    auto copy = std::make_shared<AzCopyBlobRequest>(cloud_path_.path, from.path);
    Connection()->Request(copy);
    // After a failure && skips Report(0), so success is never reported over the error.
    return !CheckResponseError(copy->response, nullptr) && Report(0, nullptr);
}

bool AzFileHandle::Delete(bool recursive, int32_t* error) {
    (void)recursive;
    // recursive has no use here, as the handle stands for one blob with nothing below it.
    auto gone = std::make_shared<AzDeleteBlobRequest>(cloud_path_.path);
    Connection()->Request(gone);
    if (CheckResponseError(gone->response, error)) return false;
    return Report(0, error);
}

bool AzFileHandle::Create(bool executable) {
    (void)executable;
    if (connection_) return Report(EBUSY, nullptr);
    auto put = std::make_shared<AzPutBlobRequest>(cloud_path_.path, ByteVector());
    Connection()->Request(put);
    return !CheckResponseError(put->response, nullptr) && Report(0, nullptr);
}
