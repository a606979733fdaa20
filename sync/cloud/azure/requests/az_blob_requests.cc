/*
 * Builds the signed calls on Azure blobs and containers and turns each reply into a typed
 * response. Constructors fix the query parameters known up front, MakeHttpRequest signs the
 * request's current state, and ParseResponse then fills the response from headers, body or both. A
 * failed reply still counts as finished; the connection judges from the raw reply whether to send
 * again. Only the listing carries state from one reply to the next: its entries, its marker
 * parameter and the markers it has used, which Reset clears before a new attempt.
 */
#include "sync/cloud/azure/requests/az_blob_requests.h"

#include <utility>

#include "sync/cloud/util/cloud_reply.h"
#include "sync/cloud/util/cloud_values.h"
#include "sync/cloud/util/cloud_xml.h"
#include "sync/logging/pnlog.h"
#include "sync/util/base64.h"

using cloud_values::HttpTime;
using cloud_values::TrimmedETag;
using cloud_values::UnsignedNumber;

namespace {

constexpr const char* kBlobStore = "Azure";

// Indexed by AzBlockListType, so the order must follow the enumerators: kAzBlockListUncommitted is
// 2 and picks "uncommitted".
const char* const kBlockListTypes[] = {"all", "committed", "uncommitted"};

struct IncludeName {
    uint32_t flag;
    const char* name;
};
// The order here is the order of the names in the "include" parameter. A flag without a row is
// ignored by the constructor's loop.
const IncludeName kIncludeNames[] = {
    {kAzIncludeCopy, "copy"},           {kAzIncludeMetadata, "metadata"},
    {kAzIncludeDeleted, "deleted"},     {kAzIncludeUncommittedBlobs, "uncommittedblobs"},
    {kAzIncludeSnapshots, "snapshots"},
};

int64_t LastModified(const HttpClientResponse& raw) {
    return HttpTime(raw.GetHeader("Last-Modified"));
}

std::string ETag(const HttpClientResponse& raw) {
    return TrimmedETag(raw.GetHeader("ETag"));
}

ByteVector ContentMd5(const HttpClientResponse& raw) {
    return Base64DecodeToByteVector(raw.GetHeader("Content-MD5"));
}

// Starts from 0 so that the result is defined even if UnsignedNumber writes nothing.
uint64_t Size(const CloudXmlNode& node) {
    uint64_t size = 0;
    UnsignedNumber(CloudXmlDocument::Text(node), &size);
    return size;
}

// An empty end never matches, so a listing without a delimiter keeps its names whole. The length
// test comes first because the subtraction below it would wrap for a text shorter than the end.
bool EndsWith(const std::string& text, const std::string& end) {
    return !end.empty() && text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// ---- AzCopyBlobRequest --------------------------------------------------------------

AzCopyBlobRequest::AzCopyBlobRequest(std::string path, std::string source_path)
    : AzRequest(std::move(path)), source_path_(std::move(source_path)) {}

HttpRequest AzCopyBlobRequest::MakeHttpRequest(const AzCredentials& credentials) {
    // Set here and not in the constructor, because the source's URL needs the credentials. It must
    // precede Sign: Shared Key covers the "x-ms-" headers, so one added later would not match the
    // signature.
    SetHeader("x-ms-copy-source", MakeUrl(source_path_, credentials));
    return Sign(HTTP_PUT, ByteVector(), credentials);
}

bool AzCopyBlobRequest::ParseResponse(HttpClientResponse& raw) {
    response = AzCopyBlobResponse(raw);
    if (response.IsError()) return true;
    // A copy still pending (or failed) is no copy yet.
    if (raw.GetHeader("x-ms-copy-status") != "success") {
        // This marks only the response as failed. The connection decides on a retry from the raw
        // reply, so the refusal itself causes no new send.
        cloud_reply::RefuseReply(response, kBlobStore, "the copy is not done");
        return true;
    }
    response.etag = ETag(raw);
    response.last_modified = LastModified(raw);
    return true;
}

// ---- AzDeleteBlobRequest ------------------------------------------------------------

AzDeleteBlobRequest::AzDeleteBlobRequest(std::string path) : AzRequest(std::move(path)) {}

HttpRequest AzDeleteBlobRequest::MakeHttpRequest(const AzCredentials& credentials) {
    return Sign(HTTP_DELETE, ByteVector(), credentials);
}

// There is nothing to read beyond the outcome, which the response takes from the raw reply.
bool AzDeleteBlobRequest::ParseResponse(HttpClientResponse& raw) {
    response = AzDeleteBlobResponse(raw);
    return true;
}

// ---- AzGetBlobPropertiesRequest -----------------------------------------------------

AzGetBlobPropertiesRequest::AzGetBlobPropertiesRequest(std::string path)
    : AzRequest(std::move(path)) {}

// A reply to HEAD has no body, so whatever the response holds comes from the headers.
HttpRequest AzGetBlobPropertiesRequest::MakeHttpRequest(const AzCredentials& credentials) {
    return Sign(HTTP_HEAD, ByteVector(), credentials);
}

bool AzGetBlobPropertiesRequest::ParseResponse(HttpClientResponse& raw) {
    response = AzGetBlobPropertiesResponse(raw);
    // Tested before the cast, since a negative length would turn into a huge unsigned one; it
    // becomes 0 instead.
    response.size = raw.content_length > 0 ? static_cast<uint64_t>(raw.content_length) : 0;
    if (response.IsError()) return true;
    response.etag = ETag(raw);
    response.content_md5 = ContentMd5(raw);
    response.last_modified = LastModified(raw);
    return true;
}

// ---- AzGetBlobRequest ---------------------------------------------------------------

AzGetBlobRequest::AzGetBlobRequest(std::string path, uint64_t offset, uint64_t length)
    : AzRequest(std::move(path)) {
    // The range is kept in inherited fields, as Sign takes none. Both values must stay below 2^63
    // to survive the cast to a signed number.
    range_offset_ = static_cast<int64_t>(offset);
    range_length_ = static_cast<int64_t>(length);
}

HttpRequest AzGetBlobRequest::MakeHttpRequest(const AzCredentials& credentials) {
    return Sign(HTTP_GET, ByteVector(), credentials);
}

bool AzGetBlobRequest::ParseResponse(HttpClientResponse& raw) {
    response = AzGetBlobResponse(raw);
    // Moved only after the response was built from raw, which is left without its body from here
    // on. The body of a failed reply lands in data too, so data is the blob's content only if the
    // response is no error.
    response.data = std::move(raw.body);
    return true;
}

// ---- AzGetBlockListRequest ----------------------------------------------------------

AzGetBlockListRequest::AzGetBlockListRequest(std::string path, AzBlockListType type)
    : AzRequest(std::move(path)) {
    // Guards the table lookup below, which would read past the array for a value cast from outside
    // the enum.
    HARD_ASSERT(type >= kAzBlockListAll && type <= kAzBlockListUncommitted);
    AddParam("comp", "blocklist");
    AddParam("blocklisttype", kBlockListTypes[type]);
}

HttpRequest AzGetBlockListRequest::MakeHttpRequest(const AzCredentials& credentials) {
    return Sign(HTTP_GET, ByteVector(), credentials);
}

bool AzGetBlockListRequest::ParseResponse(HttpClientResponse& raw) {
    // The lambda fills the response as it reads and reports bad XML by throwing, which
    // ParseXmlReply turns into a failed reply.
    cloud_reply::ParseXmlReply(raw, response, kBlobStore, [&] {
        CloudXmlDocument document(raw.GetBody());
        const CloudXmlNode& root = document.Root("BlockList");
        // Appends the blocks of one list in document order. A list the reply does not have leaves
        // its vector empty, as when only the other kind was asked for.
        auto read = [](const CloudXmlNode* list, std::vector<AzBlockInfo>* out) {
            if (list == nullptr) return;
            for (const CloudXmlNode* block = CloudXmlDocument::Child(*list, "Block");
                 block != nullptr; block = CloudXmlDocument::Next(*block)) {
                AzBlockInfo info;
                const std::string name =
                    CloudXmlDocument::Text(CloudXmlDocument::Required(*block, "Name"));
                // A negative result means the text is not Base64. The whole reply is given up
                // then, because skipping the block would pass off a shorter list as complete.
                if (Base64DecodeString(name, info.id) < 0)
                    throw CloudXmlError("a block id that is not Base64");
                // A block without a "Size" is kept, with size 0.
                if (const CloudXmlNode* size = CloudXmlDocument::Child(*block, "Size"))
                    info.size = Size(*size);
                out->push_back(std::move(info));
            }
        };
        read(CloudXmlDocument::Child(root, "CommittedBlocks"), &response.committed);
        read(CloudXmlDocument::Child(root, "UncommittedBlocks"), &response.uncommitted);
    });
    return true;
}

// ---- AzGetContainerPropertiesRequest ------------------------------------------------

AzGetContainerPropertiesRequest::AzGetContainerPropertiesRequest(std::string path)
    : AzRequest(std::move(path)) {
    AddParam("restype", "container");
}

HttpRequest AzGetContainerPropertiesRequest::MakeHttpRequest(const AzCredentials& credentials) {
    return Sign(HTTP_HEAD, ByteVector(), credentials);
}

bool AzGetContainerPropertiesRequest::ParseResponse(HttpClientResponse& raw) {
    response = AzGetContainerPropertiesResponse(raw);
    if (response.IsError()) return true;
    response.server = raw.GetHeader("Server");
    response.version = raw.GetHeader("x-ms-version");
    response.etag = ETag(raw);
    response.last_modified = LastModified(raw);
    return true;
}

// ---- AzListBlobsRequest -------------------------------------------------------------

AzListBlobsRequest::AzListBlobsRequest(const std::string& prefix, int32_t max_results,
                                       std::string delimiter, uint32_t include)
    : AzRequest(std::string()), max_results_(max_results), delimiter_(std::move(delimiter)) {
    HARD_ASSERT(max_results == -1 || (max_results >= 1 && max_results <= 1000));
    // Both -1 and 1000 leave the parameter out, so the service's default page size applies; 999 is
    // sent as "999". The two still differ in ReadPage, which goes on to further pages only for -1.
    if (max_results >= 1 && max_results <= 999) AddParam("maxresults", std::to_string(max_results));
    AddParam("prefix", prefix);
    if (!delimiter_.empty()) AddParam("delimiter", delimiter_);
    std::string names;
    // Joins the names of the set flags with commas: 17 (copy 1 and snapshots 16) gives
    // "copy,snapshots". With no known flag set the string stays empty and the parameter is left
    // out.
    for (const IncludeName& entry : kIncludeNames) {
        if ((include & entry.flag) == 0) continue;
        if (!names.empty()) names += ",";
        names += entry.name;
    }
    if (!names.empty()) AddParam("include", names);
    AddParam("restype", "container");
    AddParam("comp", "list");
}

HttpRequest AzListBlobsRequest::MakeHttpRequest(const AzCredentials& credentials) {
    return Sign(HTTP_GET, ByteVector(), credentials);
}

// A retry lists again from the first page, so all three go together. With the marker kept, the
// pages before it would be missing; with the used markers kept, the new attempt would meet them
// again and be taken for a loop.
void AzListBlobsRequest::Reset() {
    response = AzListBlobsResponse();
    RemoveParam("marker");
    markers_used_.clear();
}

bool AzListBlobsRequest::ParseResponse(HttpClientResponse& raw) {
    return cloud_reply::ParseListingPage(raw, response, kBlobStore, [&] { return ReadPage(raw); });
}

// Adds one page to the response and returns true when the listing is finished. False makes the
// blocking Request send again within the same attempt. RequestAsync asserts that ParseResponse
// returned true, so a listing of several pages with max_results -1 must use the blocking way.
bool AzListBlobsRequest::ReadPage(HttpClientResponse& raw) {
    CloudXmlDocument document(raw.GetBody());
    const CloudXmlNode& root = document.Root("EnumerationResults");
    // Required even on the last page, where it is empty. A reply without it is refused, not taken
    // for the end of the listing.
    const std::string next = CloudXmlDocument::Text(CloudXmlDocument::Required(root, "NextMarker"));
    if (const CloudXmlNode* blobs = CloudXmlDocument::Child(root, "Blobs")) {
        for (const CloudXmlNode* blob = CloudXmlDocument::Child(*blobs, "Blob"); blob != nullptr;
             blob = CloudXmlDocument::Next(*blob)) {
            AzListBlobsEntry entry;
            entry.name = CloudXmlDocument::Text(CloudXmlDocument::Required(*blob, "Name"));
            const CloudXmlNode& properties = CloudXmlDocument::Required(*blob, "Properties");
            if (const CloudXmlNode* etag = CloudXmlDocument::Child(properties, "Etag"))
                entry.etag = TrimmedETag(CloudXmlDocument::Text(*etag));
            if (const CloudXmlNode* modified = CloudXmlDocument::Child(properties, "Last-Modified"))
                entry.last_modified = HttpTime(CloudXmlDocument::Text(*modified));
            entry.size = Size(CloudXmlDocument::Required(properties, "Content-Length"));
            response.entries.push_back(std::move(entry));
        }
        for (const CloudXmlNode* prefix = CloudXmlDocument::Child(*blobs, "BlobPrefix");
             prefix != nullptr; prefix = CloudXmlDocument::Next(*prefix)) {
            AzListBlobsEntry entry;
            entry.name = CloudXmlDocument::Text(CloudXmlDocument::Required(*prefix, "Name"));
            // With the delimiter "/" the prefix "photos/" becomes "photos": 7 characters less 1.
            if (EndsWith(entry.name, delimiter_))
                entry.name.resize(entry.name.size() - delimiter_.size());
            // The other fields keep their defaults, as only the name is read for a prefix: size 0,
            // last_modified -1 and no ETag.
            entry.is_prefix = true;
            response.entries.push_back(std::move(entry));
        }
    }
    // Also set for a single page, where a marker that is not empty tells that more entries follow.
    response.next_marker = next;
    if (next.empty() || max_results_ != -1) return true;
    // A marker used before would ask for pages already read, for ever.
    if (!markers_used_.insert(next).second) {
        response = AzListBlobsResponse();
        cloud_reply::EndLoopingListing(response, kBlobStore, "listing's next-page marker repeats");
        return true;
    }
    AddParam("marker", next);
    return false;
}

// ---- AzPutBlobRequest ---------------------------------------------------------------

AzPutBlobRequest::AzPutBlobRequest(std::string path, ByteVector data)
    : AzRequest(std::move(path)), data_(std::move(data)) {
    SetHeader("x-ms-blob-type", "BlockBlob");
}

HttpRequest AzPutBlobRequest::MakeHttpRequest(const AzCredentials& credentials) {
    // Sign takes the body by value, so data_ is copied and stays whole for a retry. Moving it
    // would make the second attempt upload nothing.
    return Sign(HTTP_PUT, data_, credentials);
}

bool AzPutBlobRequest::ParseResponse(HttpClientResponse& raw) {
    response = AzPutBlobResponse(raw);
    if (response.IsError()) return true;
    response.content_md5 = ContentMd5(raw);
    if (response.content_md5.empty()) {
        response = AzPutBlobResponse();
        cloud_reply::RefuseReply(response, kBlobStore, "an upload without its Content-MD5");
        return true;
    }
    response.etag = ETag(raw);
    response.last_modified = LastModified(raw);
    return true;
}

// ---- AzPutBlockListRequest ----------------------------------------------------------

AzPutBlockListRequest::AzPutBlockListRequest(std::string path, std::vector<AzBlockInfo> blocks)
    : AzRequest(std::move(path)), blocks_(std::move(blocks)) {
    AddParam("comp", "blocklist");
}

// Uses only the ids, in the order of blocks_, which becomes the order of the content. An id of the
// bytes "abc" is written as "YWJj", the same encoding AzPutBlockRequest gives its "blockid", so
// the two must change together. Base64 has no characters that XML would need escaped. No blocks
// give an empty list element, which commits an empty blob.
std::string AzPutBlockListRequest::BlockListDocument() const {
    if (blocks_.empty()) return "<BlockList/>\n\n";
    std::string document = "<BlockList>\n";
    for (const AzBlockInfo& block : blocks_) {
        document += "\t<Latest>" + Base64EncodeToString(block.id) + "</Latest>\n";
    }
    document += "</BlockList>\n\n";
    return document;
}

HttpRequest AzPutBlockListRequest::MakeHttpRequest(const AzCredentials& credentials) {
    const std::string document = BlockListDocument();
    return Sign(HTTP_PUT, ByteVector(document.data(), document.size()), credentials);
}

bool AzPutBlockListRequest::ParseResponse(HttpClientResponse& raw) {
    response = AzPutBlockListResponse(raw);
    if (response.IsError()) return true;
    response.etag = ETag(raw);
    response.last_modified = LastModified(raw);
    return true;
}

// ---- AzPutBlockRequest --------------------------------------------------------------

AzPutBlockRequest::AzPutBlockRequest(std::string path, ByteVector block_id, ByteVector data)
    : AzRequest(std::move(path)),
      data_(std::move(data)),
      block_id_(std::move(block_id)),
      size_(data_.size()) {
    // The id is raw bytes up to here; its Base64 text is what the service gets.
    AddParam("blockid", Base64EncodeToString(block_id_));
    AddParam("comp", "block");
}

HttpRequest AzPutBlockRequest::MakeHttpRequest(const AzCredentials& credentials) {
    return Sign(HTTP_PUT, data_, credentials);
}

bool AzPutBlockRequest::ParseResponse(HttpClientResponse& raw) {
    response = AzPutBlockResponse(raw);
    if (response.IsError()) return true;
    // The id and size come from the request, not from the reply, so the response can be matched to
    // its block when several are uploaded.
    response.block_id = block_id_;
    response.size = size_;
    response.content_md5 = ContentMd5(raw);
    return true;
}
