#include "sync/cloud/gs/requests/gs_requests.h"

#include <utility>

#include "sync/cloud/util/aws_v4.h"
#include "sync/cloud/util/cloud_reply.h"
#include "sync/cloud/util/cloud_values.h"
#include "sync/cloud/util/cloud_xml.h"
#include "sync/logging/pnlog.h"
#include "sync/util/string/string_util.h"

using cloud_values::HttpTime;
using cloud_values::IsoTime;
using cloud_values::TrimmedETag;
using cloud_values::UnsignedNumber;

namespace {

constexpr const char* kStore = "GS";

}  // namespace

// ---- GSComposeObjectsRequest --------------------------------------------------------

GSComposeObjectsRequest::GSComposeObjectsRequest(std::string destination,
                                                 std::vector<std::string> components)
    : GSRequest(std::move(destination)), components_(std::move(components)) {
    HARD_ASSERT(components_.size() <= kMaxComponents);
    AddParam("compose", "");
}

std::string GSComposeObjectsRequest::ComposeDocument() const {
    std::string document = "<ComposeRequest>\n";
    for (const std::string& name : components_) {
        document += "\t<Component>\n\t\t<Name>" + XmlEscape(name) + "</Name>\n\t</Component>\n";
    }
    document += "</ComposeRequest>\n";
    return document;
}

HttpRequest GSComposeObjectsRequest::MakeHttpRequest(const GSCredentials& credentials) {
    const std::string document = ComposeDocument();
    return BuildHttpRequest(HTTP_PUT, ByteVector(document.data(), document.size()), credentials);
}

bool GSComposeObjectsRequest::ParseResponse(HttpClientResponse& raw) {
    response = GSComposeObjectsResponse(raw);
    if (response.IsError()) return true;
    response.etag = raw.GetHeader("ETag");
    uint64_t count = 0;
    if (UnsignedNumber(raw.GetHeader("x-goog-component-count"), &count) && count <= INT32_MAX) {
        response.component_count = static_cast<int32_t>(count);
    }
    return true;
}

// ---- GSCopyObjectRequest ------------------------------------------------------------

GSCopyObjectRequest::GSCopyObjectRequest(std::string destination, std::string source)
    : GSRequest(std::move(destination)), source_(std::move(source)) {}

HttpRequest GSCopyObjectRequest::MakeHttpRequest(const GSCredentials& credentials) {
    header_prefix_ = "x-amz-";
    SetHeader("x-amz-copy-source", "/" + credentials.bucket + "/" + PercentEncode(source_));
    return BuildHttpRequest(HTTP_PUT, ByteVector(), credentials);
}

bool GSCopyObjectRequest::ParseResponse(HttpClientResponse& raw) {
    cloud_reply::ParseXmlReply(raw, response, kStore, [&] {
        CloudXmlDocument document(raw.GetBody());
        const CloudXmlNode& root = document.Root("CopyObjectResult");
        if (const CloudXmlNode* etag = CloudXmlDocument::Child(root, "ETag"))
            response.etag = TrimmedETag(CloudXmlDocument::Text(*etag));
        if (const CloudXmlNode* modified = CloudXmlDocument::Child(root, "LastModified"))
            response.modification_time = IsoTime(CloudXmlDocument::Text(*modified), true);
    });
    return true;
}

// ---- GSDeleteObjectRequest ----------------------------------------------------------

GSDeleteObjectRequest::GSDeleteObjectRequest(std::string object_name)
    : GSRequest(std::move(object_name)) {}

HttpRequest GSDeleteObjectRequest::MakeHttpRequest(const GSCredentials& credentials) {
    return BuildHttpRequest(HTTP_DELETE, ByteVector(), credentials);
}

bool GSDeleteObjectRequest::ParseResponse(HttpClientResponse& raw) {
    response = GSDeleteObjectResponse(raw);
    return true;
}

// ---- GSGetObjectRequest -------------------------------------------------------------

GSGetObjectRequest::GSGetObjectRequest(std::string object_name, uint64_t offset, uint64_t length)
    : GSRequest(std::move(object_name)) {
    range_offset_ = offset;
    range_length_ = length;
}

HttpRequest GSGetObjectRequest::MakeHttpRequest(const GSCredentials& credentials) {
    return BuildHttpRequest(HTTP_GET, ByteVector(), credentials);
}

bool GSGetObjectRequest::ParseResponse(HttpClientResponse& raw) {
    response = GSGetObjectResponse(raw);
    response.data = std::move(raw.body);
    return true;
}

// ---- GSHeadBucketRequest ------------------------------------------------------------

GSHeadBucketRequest::GSHeadBucketRequest(std::string object_name)
    : GSRequest(std::move(object_name)) {}

HttpRequest GSHeadBucketRequest::MakeHttpRequest(const GSCredentials& credentials) {
    return BuildHttpRequest(HTTP_HEAD, ByteVector(), credentials);
}

bool GSHeadBucketRequest::ParseResponse(HttpClientResponse& raw) {
    response = GSHeadBucketResponse(raw);
    response.server = raw.GetHeader("Server");
    return true;
}

// ---- GSHeadObjectRequest ------------------------------------------------------------

GSHeadObjectRequest::GSHeadObjectRequest(std::string object_name)
    : GSRequest(std::move(object_name)) {}

HttpRequest GSHeadObjectRequest::MakeHttpRequest(const GSCredentials& credentials) {
    return BuildHttpRequest(HTTP_HEAD, ByteVector(), credentials);
}

bool GSHeadObjectRequest::ParseResponse(HttpClientResponse& raw) {
    response = GSHeadObjectResponse(raw);
    response.size = raw.content_length;
    response.etag = TrimmedETag(raw.GetHeader("ETag"));
    response.content_type = raw.GetHeader("Content-Type");
    response.modification_time = HttpTime(raw.GetHeader("Last-Modified"));
    return true;
}

// ---- GSListObjectsRequest -----------------------------------------------------------

GSListObjectsRequest::GSListObjectsRequest(const std::string& prefix, int32_t max_keys,
                                           std::string delimiter)
    : GSRequest(std::string()), max_keys_(max_keys), delimiter_(std::move(delimiter)) {
    HARD_ASSERT(max_keys == -1 || (max_keys >= 1 && max_keys <= 1000));
    if (max_keys >= 1 && max_keys <= 999) AddParam("max-keys", std::to_string(max_keys));
    AddParam("prefix", prefix);
    if (!delimiter_.empty()) AddParam("delimiter", delimiter_);
}

HttpRequest GSListObjectsRequest::MakeHttpRequest(const GSCredentials& credentials) {
    return BuildHttpRequest(HTTP_GET, ByteVector(), credentials);
}

void GSListObjectsRequest::Reset() {
    response = GSListObjectsResponse();
    RemoveParam("marker");
    markers_used_.clear();
}

bool GSListObjectsRequest::ParseResponse(HttpClientResponse& raw) {
    return cloud_reply::ParseListingPage(raw, response, kStore, [&] { return ReadPage(raw); });
}

bool GSListObjectsRequest::ReadPage(HttpClientResponse& raw) {
    CloudXmlDocument document(raw.GetBody());
    const CloudXmlNode& root = document.Root("ListBucketResult");
    const std::string truncated =
        CloudXmlDocument::Text(CloudXmlDocument::Required(root, "IsTruncated"));
    for (const CloudXmlNode* item = CloudXmlDocument::Child(root, "Contents"); item != nullptr;
         item = CloudXmlDocument::Next(*item)) {
        GSListEntry entry;
        entry.name = CloudXmlDocument::Text(CloudXmlDocument::Required(*item, "Key"));
        // Without its tag an object would read as a folder.
        entry.etag = TrimmedETag(CloudXmlDocument::Text(CloudXmlDocument::Required(*item, "ETag")));
        if (const CloudXmlNode* modified = CloudXmlDocument::Child(*item, "LastModified"))
            entry.modification_time = IsoTime(CloudXmlDocument::Text(*modified), false);
        if (const CloudXmlNode* size = CloudXmlDocument::Child(*item, "Size"))
            UnsignedNumber(CloudXmlDocument::Text(*size), &entry.size);
        response.entries.push_back(std::move(entry));
    }
    for (const CloudXmlNode* item = CloudXmlDocument::Child(root, "CommonPrefixes");
         item != nullptr; item = CloudXmlDocument::Next(*item)) {
        GSListEntry entry;
        entry.name = CloudXmlDocument::Text(CloudXmlDocument::Required(*item, "Prefix"));
        if (!delimiter_.empty() && entry.name.size() >= delimiter_.size() &&
            entry.name.compare(entry.name.size() - delimiter_.size(), delimiter_.size(),
                               delimiter_) == 0) {
            entry.name.resize(entry.name.size() - delimiter_.size());
        }
        response.entries.push_back(std::move(entry));
    }
    if (truncated == "false") {
        response.next_marker.clear();
        return true;
    }
    const std::string next = CloudXmlDocument::Text(CloudXmlDocument::Required(root, "NextMarker"));
    if (max_keys_ != -1) {
        response.next_marker = next;
        return true;
    }
    // A marker that is empty or was used before would ask for pages already
    // read, for ever.
    if (next.empty() || !markers_used_.insert(next).second) {
        response = GSListObjectsResponse();
        cloud_reply::EndLoopingListing(response, kStore,
                                       "listing's next-page marker is empty or repeats");
        return true;
    }
    response.next_marker = next;
    AddParam("marker", next);
    return false;
}

// ---- GSPutObjectRequest -------------------------------------------------------------

GSPutObjectRequest::GSPutObjectRequest(std::string object_name, ByteVector data)
    : GSRequest(std::move(object_name)), data_(std::move(data)) {}

HttpRequest GSPutObjectRequest::MakeHttpRequest(const GSCredentials& credentials) {
    return BuildHttpRequest(HTTP_PUT, data_, credentials);
}

bool GSPutObjectRequest::ParseResponse(HttpClientResponse& raw) {
    response = GSPutObjectResponse(raw);
    response.etag = TrimmedETag(raw.GetHeader("ETag"));
    return true;
}
