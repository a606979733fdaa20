#include "sync/cloud/s3/requests/s3_object_requests.h"

#include <utility>

#include "sync/cloud/util/aws_v4.h"
#include "sync/cloud/util/cloud_xml.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/sync_error.h"

using s3_values::HttpTime;
using s3_values::IsoTime;
using s3_values::TrimmedETag;
using s3_values::UnsignedNumber;

// ---- S3ListVersions -----------------------------------------------------------------

S3ListVersions::S3ListVersions() : endpoints_{kDefaultS3Endpoint} {}

bool S3ListVersions::UsesV2(const std::string& endpoint) const {
    std::lock_guard<std::mutex> hold(mutex_);
    return endpoints_.count(endpoint) != 0;
}

void S3ListVersions::SetUsesV2(const std::string& endpoint) {
    std::lock_guard<std::mutex> hold(mutex_);
    endpoints_.insert(endpoint);
}

// ---- S3CopyObjectRequest ------------------------------------------------------------

S3CopyObjectRequest::S3CopyObjectRequest(std::string destination_key, std::string source_key)
    : S3Request(std::move(destination_key)), source_key_(std::move(source_key)) {}

HttpRequest S3CopyObjectRequest::MakeHttpRequest(const S3Credentials& credentials) {
    SetHeader("x-amz-copy-source", credentials.bucket + "/" + PercentEncode(source_key_));
    return BuildHttpRequest(HTTP_PUT, ByteVector(), credentials);
}

bool S3CopyObjectRequest::ParseResponse(HttpClientResponse& raw) {
    response = S3CopyObjectResponse(raw);
    if (response.IsError()) return true;
    try {
        CloudXmlDocument document(raw.GetBody());
        const CloudXmlNode& root = document.Root("CopyObjectResult");
        if (const CloudXmlNode* etag = CloudXmlDocument::Child(root, "ETag"))
            response.etag = TrimmedETag(CloudXmlDocument::Text(*etag));
        if (const CloudXmlNode* modified = CloudXmlDocument::Child(root, "LastModified"))
            response.last_modified = IsoTime(CloudXmlDocument::Text(*modified), true);
    } catch (const CloudXmlError& error) {
        response = S3CopyObjectResponse();
        FailUnreadable(raw, response, error.what());
    }
    return true;
}

// ---- S3DeleteObjectRequest ----------------------------------------------------------

S3DeleteObjectRequest::S3DeleteObjectRequest(std::string key) : S3Request(std::move(key)) {}

HttpRequest S3DeleteObjectRequest::MakeHttpRequest(const S3Credentials& credentials) {
    return BuildHttpRequest(HTTP_DELETE, ByteVector(), credentials);
}

bool S3DeleteObjectRequest::ParseResponse(HttpClientResponse& raw) {
    response = S3DeleteObjectResponse(raw);
    return true;
}

// ---- S3GetObjectRequest -------------------------------------------------------------

S3GetObjectRequest::S3GetObjectRequest(std::string key, uint64_t offset, uint64_t length)
    : S3Request(std::move(key)) {
    range_offset_ = offset;
    range_length_ = length;
}

HttpRequest S3GetObjectRequest::MakeHttpRequest(const S3Credentials& credentials) {
    return BuildHttpRequest(HTTP_GET, ByteVector(), credentials);
}

bool S3GetObjectRequest::ParseResponse(HttpClientResponse& raw) {
    response = S3GetObjectResponse(raw);
    response.data = std::move(raw.body);
    return true;
}

// ---- S3HeadBucketRequest ------------------------------------------------------------

S3HeadBucketRequest::S3HeadBucketRequest(std::string key) : S3Request(std::move(key)) {}

HttpRequest S3HeadBucketRequest::MakeHttpRequest(const S3Credentials& credentials) {
    return BuildHttpRequest(HTTP_HEAD, ByteVector(), credentials);
}

bool S3HeadBucketRequest::ParseResponse(HttpClientResponse& raw) {
    response = S3HeadBucketResponse(raw);
    response.server = raw.GetHeader("Server");
    return true;
}

// ---- S3HeadObjectRequest ------------------------------------------------------------

S3HeadObjectRequest::S3HeadObjectRequest(std::string key) : S3Request(std::move(key)) {}

HttpRequest S3HeadObjectRequest::MakeHttpRequest(const S3Credentials& credentials) {
    return BuildHttpRequest(HTTP_HEAD, ByteVector(), credentials);
}

bool S3HeadObjectRequest::ParseResponse(HttpClientResponse& raw) {
    response = S3HeadObjectResponse(raw);
    // The declared length; -1 when the reply had none.
    response.size = raw.content_length;
    response.etag = TrimmedETag(raw.GetHeader("ETag"));
    response.content_type = raw.GetHeader("Content-Type");
    // A time that cannot be read is reported as none, not taken for a
    // broken service.
    response.modification_time = HttpTime(raw.GetHeader("Last-Modified"));
    return true;
}

// ---- S3ListObjectsRequest -----------------------------------------------------------

S3ListObjectsRequest::S3ListObjectsRequest(const std::string& prefix, int32_t max_keys,
                                           std::string delimiter,
                                           std::shared_ptr<S3ListVersions> versions)
    : S3Request(std::string()),
      max_keys_(max_keys),
      delimiter_(std::move(delimiter)),
      versions_(versions ? std::move(versions) : std::make_shared<S3ListVersions>()) {
    HARD_ASSERT(max_keys == -1 || (max_keys >= 1 && max_keys <= 1000));
    if (max_keys >= 1 && max_keys <= 999) AddParam("max-keys", std::to_string(max_keys));
    AddParam("prefix", prefix);
    if (!delimiter_.empty()) AddParam("delimiter", delimiter_);
}

HttpRequest S3ListObjectsRequest::MakeHttpRequest(const S3Credentials& credentials) {
    if (versions_->UsesV2(credentials.endpoint)) {
        AddParam("list-type", "2");
        marker_param_ = "continuation-token";
        marker_element_ = "NextContinuationToken";
    }
    endpoint_ = credentials.endpoint;
    return BuildHttpRequest(HTTP_GET, ByteVector(), credentials);
}

void S3ListObjectsRequest::Reset() {
    response = S3ListObjectsResponse();
    RemoveParam(marker_param_);
    markers_used_.clear();
}

bool S3ListObjectsRequest::ParseResponse(HttpClientResponse& raw) {
    return ParseListingPage(raw, response, [&] { return ReadPage(raw); });
}

bool S3ListObjectsRequest::ReadPage(HttpClientResponse& raw) {
    CloudXmlDocument document(raw.GetBody());
    const CloudXmlNode& root = document.Root("ListBucketResult");
    const std::string truncated =
        CloudXmlDocument::Text(CloudXmlDocument::Required(root, "IsTruncated"));
    for (const CloudXmlNode* item = CloudXmlDocument::Child(root, "Contents"); item != nullptr;
         item = CloudXmlDocument::Next(*item)) {
        S3ListEntry entry;
        entry.key = CloudXmlDocument::Text(CloudXmlDocument::Required(*item, "Key"));
        entry.etag = TrimmedETag(CloudXmlDocument::Text(CloudXmlDocument::Required(*item, "ETag")));
        entry.modification_time = IsoTime(
            CloudXmlDocument::Text(CloudXmlDocument::Required(*item, "LastModified")), false);
        UnsignedNumber(CloudXmlDocument::Text(CloudXmlDocument::Required(*item, "Size")),
                       &entry.size);
        response.entries.push_back(std::move(entry));
    }
    for (const CloudXmlNode* item = CloudXmlDocument::Child(root, "CommonPrefixes");
         item != nullptr; item = CloudXmlDocument::Next(*item)) {
        S3ListEntry entry;
        entry.key = CloudXmlDocument::Text(CloudXmlDocument::Required(*item, "Prefix"));
        if (!delimiter_.empty() && entry.key.size() >= delimiter_.size() &&
            entry.key.compare(entry.key.size() - delimiter_.size(), delimiter_.size(),
                              delimiter_) == 0) {
            entry.key.resize(entry.key.size() - delimiter_.size());
        }
        response.entries.push_back(std::move(entry));
    }
    if (truncated == "false") {
        response.next_marker.clear();
        return true;
    }
    const CloudXmlNode* marker = CloudXmlDocument::Child(root, marker_element_.c_str());
    if (marker == nullptr) {
        LogAlways(
            "Looks like endpoint %s does not support list-objects-v1, switch to v2 by default "
            "for the endpoint.",
            endpoint_.c_str());
        versions_->SetUsesV2(endpoint_);
        raw.MarkFailed();
        // Should this be the last attempt, the pages read so far are not
        // handed out as the whole listing.
        response = S3ListObjectsResponse();
        response.SetStatus(0);
        response.SetError(raw.error);
        return true;
    }
    const std::string next = CloudXmlDocument::Text(*marker);
    if (max_keys_ != -1) {
        response.next_marker = next;
        return true;
    }
    // A marker that is empty or was used before would ask for pages already
    // read, for ever.
    if (next.empty() || !markers_used_.insert(next).second) {
        response = S3ListObjectsResponse();
        EndLoopingListing(response, "listing's next-page marker is empty or repeats");
        return true;
    }
    AddParam(marker_param_, next);
    return false;
}

// ---- S3PutObjectRequest -------------------------------------------------------------

S3PutObjectRequest::S3PutObjectRequest(std::string key, ByteVector data)
    : S3Request(std::move(key)), data_(std::move(data)) {}

HttpRequest S3PutObjectRequest::MakeHttpRequest(const S3Credentials& credentials) {
    return BuildHttpRequest(HTTP_PUT, data_, credentials);
}

bool S3PutObjectRequest::ParseResponse(HttpClientResponse& raw) {
    response = S3PutObjectResponse(raw);
    response.etag = TrimmedETag(raw.GetHeader("ETag"));
    return true;
}
