/*
 * Builds and reads the compose request, whose XML body names the source objects, and the listing
 * request, which may need several round trips. A listing's ParseResponse answers false while
 * another page is to be asked for with the marker just set, and entries gather in one response
 * until it answers true. Those entries and markers outlive a page, so Reset must run before a
 * listing starts over.
 */
#include "sync/cloud/gs/requests/gs_requests.h"

#include <utility>

#include "sync/cloud/util/aws_v4.h"
#include "sync/cloud/util/bucket_listing.h"
#include "sync/cloud/util/cloud_reply.h"
#include "sync/cloud/util/cloud_values.h"
#include "sync/cloud/util/cloud_xml.h"
#include "sync/logging/pnlog.h"
#include "sync/util/string/string_util.h"

using cloud_values::UnsignedNumber;

// ---- GSComposeObjectsRequest --------------------------------------------------------

GSComposeObjectsRequest::GSComposeObjectsRequest(std::string destination,
                                                 std::vector<std::string> components)
    : GSRequest(std::move(destination)), components_(std::move(components)) {
    HARD_ASSERT(components_.size() <= kMaxComponents);
    // This parameter, though empty, is what makes the PUT a compose rather than an upload of the
    // XML text.
    AddParam("compose", "");
}

std::string GSComposeObjectsRequest::ComposeDocument() const {
    std::string document = "<ComposeRequest>\n";
    for (const std::string& name : components_) {
        // Object names may hold characters such as "&" or "<", which would break the document
        // unescaped.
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
    // A missing, malformed or too large count leaves component_count at 0 without failing the
    // compose; the limit keeps the cast below in range.
    if (UnsignedNumber(raw.GetHeader("x-goog-component-count"), &count) && count <= INT32_MAX) {
        response.component_count = static_cast<int32_t>(count);
    }
    return true;
}

// ---- GSListObjectsRequest -----------------------------------------------------------

GSListObjectsRequest::GSListObjectsRequest(const std::string& prefix, int32_t max_keys,
                                           std::string delimiter)
    : GSRequest(std::string()), max_keys_(max_keys), delimiter_(std::move(delimiter)) {
    HARD_ASSERT(max_keys == -1 || (max_keys >= 1 && max_keys <= 1000));
    // Both -1 and 1000 leave the page size to the service; max_keys_ still tells them apart when a
    // next page is offered.
    if (max_keys >= 1 && max_keys <= 999) AddParam("max-keys", std::to_string(max_keys));
    AddParam("prefix", prefix);
    if (!delimiter_.empty()) AddParam("delimiter", delimiter_);
}

HttpRequest GSListObjectsRequest::MakeHttpRequest(const GSCredentials& credentials) {
    return BuildHttpRequest(HTTP_GET, ByteVector(), credentials);
}

// Entries kept from an earlier try would appear twice, and its markers would make a fresh listing
// look like a loop.
void GSListObjectsRequest::Reset() {
    response = GSListObjectsResponse();
    RemoveParam("marker");
    markers_used_.clear();
}

bool GSListObjectsRequest::ParseResponse(HttpClientResponse& raw) {
    return cloud_reply::ParseListingPage(raw, response, kStoreName, [&] { return ReadPage(raw); });
}

bool GSListObjectsRequest::ReadPage(HttpClientResponse& raw) {
    CloudXmlDocument document(raw.GetBody());
    const CloudXmlNode& root = document.Root("ListBucketResult");
    if (!ReadBucketListingEntries(root, delimiter_, ListedTimesAndSizes::kOptional,
                                  &GSListEntry::name, &response.entries)) {
        response.next_marker.clear();
        return true;
    }
    const std::string next = CloudXmlDocument::Text(CloudXmlDocument::Required(root, "NextMarker"));
    const NextListingPage page = FollowListingMarker(next, max_keys_, &markers_used_);
    if (page == NextListingPage::kLooping) {
        // Drops the pages already read, so callers that delete or resume from the listing cannot
        // take a partial one for complete.
        response = GSListObjectsResponse();
        cloud_reply::EndLoopingListing(response, kStoreName,
                                       "listing's next-page marker is empty or repeats");
        return true;
    }
    response.next_marker = next;
    // The marker stays in the response, which tells the caller that more pages remain.
    if (page == NextListingPage::kHandOut) return true;
    AddParam("marker", next);
    return false;
}
