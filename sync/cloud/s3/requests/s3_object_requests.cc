/*
 * Lists a bucket's objects page by page, in whichever listing version the endpoint needs.
 * MakeHttpRequest looks the endpoint up in S3ListVersions and sets the marker names to match;
 * ReadPage gathers entries and then finishes, hands the marker out or adds it as a parameter for
 * another page. A truncated page without a marker puts the endpoint into that set and fails the
 * reply, so the next attempt uses version two. The set may be shared by many requests, so a mutex
 * guards it.
 */
#include "sync/cloud/s3/requests/s3_object_requests.h"

#include <utility>

#include "sync/cloud/util/aws_v4.h"
#include "sync/cloud/util/bucket_listing.h"
#include "sync/cloud/util/cloud_reply.h"
#include "sync/cloud/util/cloud_xml.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/sync_error.h"

// ---- S3ListVersions -----------------------------------------------------------------

S3ListVersions::S3ListVersions() : endpoints_{kDefaultS3Endpoint} {}

bool S3ListVersions::UsesV2(const std::string& endpoint) const {
    std::lock_guard<std::mutex> hold(mutex_);
    return endpoints_.count(endpoint) != 0;
}

// Recording an endpoint twice changes nothing, and none is ever taken out, so a switch lasts as
// long as the set.
void S3ListVersions::SetUsesV2(const std::string& endpoint) {
    std::lock_guard<std::mutex> hold(mutex_);
    endpoints_.insert(endpoint);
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
    // 1000 sends no parameter, just like -1; the two differ only once a page has been read, when
    // FollowListingMarker is given max_keys_.
    if (max_keys >= 1 && max_keys <= 999) AddParam("max-keys", std::to_string(max_keys));
    AddParam("prefix", prefix);
    if (!delimiter_.empty()) AddParam("delimiter", delimiter_);
}

HttpRequest S3ListObjectsRequest::MakeHttpRequest(const S3Credentials& credentials) {
    // Asked on every build, not once in the constructor, so that an attempt following ReadPage's
    // discovery switches version.
    if (versions_->UsesV2(credentials.endpoint)) {
        AddParam("list-type", "2");
        marker_param_ = "continuation-token";
        marker_element_ = "NextContinuationToken";
    }
    // Kept for ReadPage, which sees only the reply but has to record the endpoint.
    endpoint_ = credentials.endpoint;
    return BuildHttpRequest(HTTP_GET, ByteVector(), credentials);
}

void S3ListObjectsRequest::Reset() {
    response = S3ListObjectsResponse();
    // Has to run before the next MakeHttpRequest, which may change marker_param_ and so lose the
    // name the old marker was added under.
    RemoveParam(marker_param_);
    markers_used_.clear();
}

bool S3ListObjectsRequest::ParseResponse(HttpClientResponse& raw) {
    return ParseListingPage(raw, response, [&] { return ReadPage(raw); });
}

bool S3ListObjectsRequest::ReadPage(HttpClientResponse& raw) {
    CloudXmlDocument document(raw.GetBody());
    const CloudXmlNode& root = document.Root("ListBucketResult");
    if (!ReadBucketListingEntries(root, delimiter_, ListedTimesAndSizes::kRequired,
                                  &S3ListEntry::key, &response.entries)) {
        response.next_marker.clear();
        return true;
    }
    const CloudXmlNode* marker = CloudXmlDocument::Child(root, marker_element_.c_str());
    if (marker == nullptr) {
        LogAlways(
            "Looks like endpoint %s does not support list-objects-v1, switch to v2 by default "
            "for the endpoint.",
            endpoint_.c_str());
        // Recorded before the reply is marked failed, so that the retry already finds the endpoint
        // in the set.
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
    switch (FollowListingMarker(next, max_keys_, &markers_used_)) {
        case NextListingPage::kHandOut:
            response.next_marker = next;
            return true;
        case NextListingPage::kLooping:
            response = S3ListObjectsResponse();
            EndLoopingListing(response, "listing's next-page marker is empty or repeats");
            return true;
        case NextListingPage::kFollow:
            break;
    }
    // Parameter and element change as a pair: "marker" is fed from NextMarker,
    // "continuation-token" from NextContinuationToken.
    AddParam(marker_param_, next);
    return false;
}
