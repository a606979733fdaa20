/*
 * Turns the steps of a multipart upload into signed requests and their replies into typed fields.
 * Constructors set the query parameters, MakeHttpRequest picks the method and body, and
 * ParseResponse rebuilds `response` from the raw reply before reading further. The upload id from
 * the initiating reply goes into the later requests, and the parts filled in by upload and copy
 * replies have the type the completing request takes. The two listings carry state from page to
 * page: ReadPage adds the next marker as a parameter and returns false to have the same object
 * asked again, and Reset clears that state.
 */
#include "sync/cloud/s3/requests/s3_multipart_requests.h"

#include <iterator>
#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>
#include <utility>

#include "sync/cloud/util/aws_v4.h"
#include "sync/cloud/util/cloud_xml.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/sync_error.h"

using s3_values::TrimmedETag;
using s3_values::UnquotedETag;
using s3_values::UnsignedNumber;

namespace {

// Goes through Required, so a missing element ends in a CloudXmlError, which makes the whole reply
// unreadable. Elements that may be absent are looked up with Child instead.
std::string Text(const CloudXmlNode& parent, const char* name) {
    return CloudXmlDocument::Text(CloudXmlDocument::Required(parent, name));
}

// The leading decimal digits as a number; 0 when there are none.
uint64_t LeadingNumber(const std::string& text) {
    uint64_t value = 0;
    for (char c : text) {
        // Stops at the first character that is no digit, a sign or space included: "12a" gives 1,
        // then 1 * 10 + 2 = 12, while "a12" gives 0.
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

// ---- S3InitMultipartUploadRequest ---------------------------------------------------

S3InitMultipartUploadRequest::S3InitMultipartUploadRequest(std::string key)
    : S3Request(std::move(key)) {
    // S3 tells operations apart by method and parameter: `uploads` with POST starts an upload,
    // with GET it lists the unfinished ones, as S3ListMultipartUploadsRequest does.
    AddParam("uploads", "");
}

HttpRequest S3InitMultipartUploadRequest::MakeHttpRequest(const S3Credentials& credentials) {
    return BuildHttpRequest(HTTP_POST, ByteVector(), credentials);
}

// Returns true on success and failure alike, since one reply finishes this request; only the
// listings below return false, to ask for another page.
bool S3InitMultipartUploadRequest::ParseResponse(HttpClientResponse& raw) {
    response = S3InitMultipartUploadResponse(raw);
    if (response.IsError()) return true;
    try {
        CloudXmlDocument document(raw.GetBody());
        response.upload_id = Text(document.Root("InitiateMultipartUploadResult"), "UploadId");
    } catch (const CloudXmlError& error) {
        // Starts from a fresh response, so that nothing taken from the raw reply stays beside the
        // failure.
        response = S3InitMultipartUploadResponse();
        FailUnreadable(raw, response, error.what());
    }
    return true;
}

// ---- S3UploadPartRequest ------------------------------------------------------------

S3UploadPartRequest::S3UploadPartRequest(std::string key, uint64_t part_number,
                                         const std::string& upload_id, ByteVector data)
    : S3Request(std::move(key)), data_(std::move(data)), part_number_(part_number) {
    AddParam("partNumber", std::to_string(static_cast<int32_t>(part_number)));
    AddParam("uploadId", upload_id);
}

HttpRequest S3UploadPartRequest::MakeHttpRequest(const S3Credentials& credentials) {
    // data_ is passed without a move: a further attempt builds the request again from it, and
    // ParseResponse still needs its size.
    return BuildHttpRequest(HTTP_PUT, data_, credentials);
}

bool S3UploadPartRequest::ParseResponse(HttpClientResponse& raw) {
    response = S3UploadPartResponse(raw);
    if (response.IsError()) return true;
    // Number and size are those of the request; only the ETag is taken from the reply, and from
    // its header, so no XML is parsed here.
    response.part.part_number = part_number_;
    response.part.size = data_.size();
    response.part.etag = UnquotedETag(raw.GetHeader("ETag"));
    return true;
}

// ---- S3UploadPartCopyRequest --------------------------------------------------------

S3UploadPartCopyRequest::S3UploadPartCopyRequest(std::string key, uint64_t part_number,
                                                 const std::string& upload_id,
                                                 std::string source_key, uint64_t offset,
                                                 uint64_t length)
    : S3Request(std::move(key)),
      part_number_(part_number),
      length_(length),
      source_key_(std::move(source_key)) {
    // An empty range is no part: a caller's fault.
    HARD_ASSERT(length > 0);
    AddParam("partNumber", std::to_string(static_cast<int32_t>(part_number)));
    AddParam("uploadId", upload_id);
    // The range names its last byte inclusively: offset 100 and length 50 give 100 to 149. A
    // length of 0 would put the end before the start, hence the assertion above.
    SetHeader("x-amz-copy-source-range",
              HttpRequest::FormatByteRange(static_cast<int64_t>(offset),
                                           static_cast<int64_t>(offset + length - 1)));
}

HttpRequest S3UploadPartCopyRequest::MakeHttpRequest(const S3Credentials& credentials) {
    // Set here and not in the constructor because the source's bucket comes from the credentials.
    // It must come before BuildHttpRequest, which signs the request with its headers.
    SetCopySource(credentials, source_key_);
    return BuildHttpRequest(HTTP_PUT, ByteVector(), credentials);
}

bool S3UploadPartCopyRequest::ParseResponse(HttpClientResponse& raw) {
    response = S3UploadPartCopyResponse(raw);
    if (response.IsError()) return true;
    try {
        CloudXmlDocument document(raw.GetBody());
        const CloudXmlNode& root = document.Root("CopyPartResult");
        response.part.part_number = part_number_;
        response.part.size = length_;
        // A missing ETag does not fail the copy: the part then keeps its number and size with an
        // empty etag.
        if (const CloudXmlNode* etag = CloudXmlDocument::Child(root, "ETag"))
            response.part.etag = TrimmedETag(CloudXmlDocument::Text(*etag));
    } catch (const CloudXmlError& error) {
        response = S3UploadPartCopyResponse();
        FailUnreadable(raw, response, error.what());
    }
    return true;
}

// ---- S3CompleteMultipartUploadRequest -----------------------------------------------

S3CompleteMultipartUploadRequest::S3CompleteMultipartUploadRequest(std::string key,
                                                                   const std::string& upload_id,
                                                                   std::vector<S3PartInfo> parts)
    : S3Request(std::move(key)), parts_(std::move(parts)) {
    AddParam("uploadId", upload_id);
}

// Writes the parts as given, without sorting them or looking for duplicates. S3 expects ascending
// part numbers, so the caller has to pass them in that order.
std::string S3CompleteMultipartUploadRequest::BuildBody(const std::vector<S3PartInfo>& parts) {
    rapidxml::xml_document<char> document;
    rapidxml::xml_node<char>* root =
        document.allocate_node(rapidxml::node_element, "CompleteMultipartUpload");
    document.append_node(root);
    for (const S3PartInfo& part : parts) {
        rapidxml::xml_node<char>* element = document.allocate_node(rapidxml::node_element, "Part");
        root->append_node(element);
        const std::string number = std::to_string(part.part_number);
        // rapidxml nodes keep pointers, not copies, and `number` is gone after this pass, so the
        // text is copied into the document's own pool, which lasts until the print. For "12",
        // three bytes are copied with the terminator, but the value's length is given as 2.
        element->append_node(document.allocate_node(
            rapidxml::node_element, "PartNumber",
            document.allocate_string(number.c_str(), number.size() + 1), 0, number.size()));
        element->append_node(document.allocate_node(
            rapidxml::node_element, "ETag",
            document.allocate_string(part.etag.c_str(), part.etag.size() + 1), 0,
            part.etag.size()));
    }
    std::string body;
    // Printing escapes markup characters, quotes among them, so an ETag that still carries its
    // quotes stays well-formed XML.
    rapidxml::print(std::back_inserter(body), document);
    return body;
}

HttpRequest S3CompleteMultipartUploadRequest::MakeHttpRequest(const S3Credentials& credentials) {
    const std::string body = BuildBody(parts_);
    return BuildHttpRequest(HTTP_POST, ByteVector(body.data(), body.size()), credentials);
}

bool S3CompleteMultipartUploadRequest::ParseResponse(HttpClientResponse& raw) {
    response = S3CompleteMultipartUploadResponse(raw);
    if (response.IsError()) return true;
    try {
        CloudXmlDocument document(raw.GetBody());
        // An error document has another root element, so asking for this name is what sends such a
        // reply to the catch below.
        const CloudXmlNode& root = document.Root("CompleteMultipartUploadResult");
        response.key = Text(root, "Key");
        response.etag = Text(root, "ETag");
    } catch (const CloudXmlError& error) {
        // The service may also fail a completion inside a 200 reply, with an
        // error document in place of the result: that is no success either.
        response = S3CompleteMultipartUploadResponse();
        // Also marks the raw reply failed, so the completion is tried again with a body built
        // afresh from parts_.
        FailUnreadable(raw, response, error.what());
    }
    return true;
}

// ---- S3AbortMultipartUploadRequest --------------------------------------------------

S3AbortMultipartUploadRequest::S3AbortMultipartUploadRequest(std::string key,
                                                             const std::string& upload_id)
    : S3Request(std::move(key)) {
    AddParam("uploadId", upload_id);
}

HttpRequest S3AbortMultipartUploadRequest::MakeHttpRequest(const S3Credentials& credentials) {
    return BuildHttpRequest(HTTP_DELETE, ByteVector(), credentials);
}

bool S3AbortMultipartUploadRequest::ParseResponse(HttpClientResponse& raw) {
    // The status says all there is to know about an abort, so the body is not read.
    response = S3AbortMultipartUploadResponse(raw);
    return true;
}

// ---- S3ListPartsRequest -------------------------------------------------------------

S3ListPartsRequest::S3ListPartsRequest(std::string key, const std::string& upload_id)
    : S3Request(std::move(key)) {
    AddParam("uploadId", upload_id);
}

HttpRequest S3ListPartsRequest::MakeHttpRequest(const S3Credentials& credentials) {
    return BuildHttpRequest(HTTP_GET, ByteVector(), credentials);
}

// Takes the listing back to its first page. With the marker parameter left in place a new attempt
// would start in the middle; with the used markers kept, the first marker met again would look
// like a loop.
void S3ListPartsRequest::Reset() {
    response = S3ListPartsResponse();
    RemoveParam("part-number-marker");
    markers_used_.clear();
}

bool S3ListPartsRequest::ParseResponse(HttpClientResponse& raw) {
    return ParseListingPage(raw, response, [&] { return ReadPage(raw); });
}

// Adds one page's parts to those already gathered. Returns true when the listing is over, be it
// complete or failed, and false when the next page has to be asked for.
bool S3ListPartsRequest::ReadPage(HttpClientResponse& raw) {
    CloudXmlDocument document(raw.GetBody());
    const CloudXmlNode& root = document.Root("ListPartsResult");
    const std::string truncated = Text(root, "IsTruncated");
    for (const CloudXmlNode* item = CloudXmlDocument::Child(root, "Part"); item != nullptr;
         item = CloudXmlDocument::Next(*item)) {
        S3PartInfo part;
        part.etag = Text(*item, "ETag");
        part.part_number = LeadingNumber(Text(*item, "PartNumber"));
        UnsignedNumber(Text(*item, "Size"), &part.size);
        response.parts.push_back(std::move(part));
    }
    // Anything but exactly "false" counts as more to come, and then the marker element is
    // required.
    if (truncated == "false") return true;
    const std::string next = Text(root, "NextPartNumberMarker");
    // insert reports false for a marker already in the set: after 1000 and 2000, a second 2000
    // ends the listing.
    if (next.empty() || !markers_used_.insert(next).second) {
        // Drops the parts gathered so far, so that a partial list is not taken for the whole.
        response = S3ListPartsResponse();
        EndLoopingListing(response, "part listing's next-page marker is empty or repeats");
        return true;
    }
    // The next build of this request carries the marker, while `response` keeps its parts for the
    // next page to add to.
    AddParam("part-number-marker", next);
    return false;
}

// ---- S3ListMultipartUploadsRequest --------------------------------------------------

S3ListMultipartUploadsRequest::S3ListMultipartUploadsRequest(const std::string& prefix)
    : S3Request(std::string()) {
    AddParam("uploads", "");
    AddParam("prefix", prefix);
}

HttpRequest S3ListMultipartUploadsRequest::MakeHttpRequest(const S3Credentials& credentials) {
    return BuildHttpRequest(HTTP_GET, ByteVector(), credentials);
}

// Both marker parameters have to go together, as the two form one position in the listing.
void S3ListMultipartUploadsRequest::Reset() {
    response = S3ListMultipartUploadsResponse();
    RemoveParam("key-marker");
    RemoveParam("upload-id-marker");
    markers_used_.clear();
}

bool S3ListMultipartUploadsRequest::ParseResponse(HttpClientResponse& raw) {
    return ParseListingPage(raw, response, [&] { return ReadPage(raw); });
}

// Works like the part listing's ReadPage, but its position is a key and an upload id, since one
// key can have several unfinished uploads.
bool S3ListMultipartUploadsRequest::ReadPage(HttpClientResponse& raw) {
    CloudXmlDocument document(raw.GetBody());
    const CloudXmlNode& root = document.Root("ListMultipartUploadsResult");
    const std::string truncated = Text(root, "IsTruncated");
    for (const CloudXmlNode* item = CloudXmlDocument::Child(root, "Upload"); item != nullptr;
         item = CloudXmlDocument::Next(*item)) {
        S3UploadInfo upload;
        upload.key = Text(*item, "Key");
        upload.upload_id = Text(*item, "UploadId");
        upload.initiated = Text(*item, "Initiated");
        response.uploads.push_back(std::move(upload));
    }
    if (truncated == "false") return true;
    const std::string key_marker = Text(root, "NextKeyMarker");
    const std::string upload_marker = Text(root, "NextUploadIdMarker");
    // Both markers together name the next page; the same pair twice, or none
    // at all, would read the same pages for ever.
    const std::string pair = key_marker + '\n' + upload_marker;
    // One empty marker is accepted if the other is not. The pair is compared as a whole: key "a"
    // with id "1" and then "a" with "2" is progress, while "a" with "2" again is a loop.
    if ((key_marker.empty() && upload_marker.empty()) || !markers_used_.insert(pair).second) {
        response = S3ListMultipartUploadsResponse();
        EndLoopingListing(response, "upload listing's next-page markers are empty or repeat");
        return true;
    }
    AddParam("key-marker", key_marker);
    AddParam("upload-id-marker", upload_marker);
    return false;
}
