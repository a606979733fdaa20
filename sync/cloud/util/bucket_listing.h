// The entries of one page of a bucket listing ("ListBucketResult"), as the
// stores signed with Signature Version 4 answer it: each "Contents" an object
// with its key and ETag (without its tag an object would read as a folder),
// its time and size; each "CommonPrefixes" a folder, its prefix without the
// trailing delimiter, with an empty ETag, time -1 and size 0. S3 always sends
// an object's time and size and a reply without them is unreadable; Google
// storage may leave them out, and they stay unknown (time -1, size 0).
//
// A missing element the reply must have throws CloudXmlError, which the
// listing reader turns into an unreadable reply.
//
// Threads: pure functions on the caller's objects.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sync/cloud/util/cloud_values.h"
#include "sync/cloud/util/cloud_xml.h"

enum class ListedTimesAndSizes { kRequired, kOptional };

// Appends the page's objects, then its folders, to `entries`; `key` names the
// entry's key member. True when the page says more pages follow.
template <typename Entry>
bool ReadBucketListingEntries(const CloudXmlNode& root, const std::string& delimiter,
                              ListedTimesAndSizes times_and_sizes, std::string Entry::*key,
                              std::vector<Entry>* entries) {
    const std::string truncated =
        CloudXmlDocument::Text(CloudXmlDocument::Required(root, "IsTruncated"));
    const bool required = times_and_sizes == ListedTimesAndSizes::kRequired;
    for (const CloudXmlNode* item = CloudXmlDocument::Child(root, "Contents"); item != nullptr;
         item = CloudXmlDocument::Next(*item)) {
        Entry entry;
        entry.*key = CloudXmlDocument::Text(CloudXmlDocument::Required(*item, "Key"));
        entry.etag = cloud_values::TrimmedETag(
            CloudXmlDocument::Text(CloudXmlDocument::Required(*item, "ETag")));
        const CloudXmlNode* modified = required ? &CloudXmlDocument::Required(*item, "LastModified")
                                                : CloudXmlDocument::Child(*item, "LastModified");
        if (modified != nullptr)
            entry.modification_time =
                cloud_values::IsoTime(CloudXmlDocument::Text(*modified), false);
        const CloudXmlNode* size = required ? &CloudXmlDocument::Required(*item, "Size")
                                            : CloudXmlDocument::Child(*item, "Size");
        if (size != nullptr)
            cloud_values::UnsignedNumber(CloudXmlDocument::Text(*size), &entry.size);
        entries->push_back(std::move(entry));
    }
    for (const CloudXmlNode* item = CloudXmlDocument::Child(root, "CommonPrefixes");
         item != nullptr; item = CloudXmlDocument::Next(*item)) {
        Entry entry;
        std::string& prefix = entry.*key;
        prefix = CloudXmlDocument::Text(CloudXmlDocument::Required(*item, "Prefix"));
        if (!delimiter.empty() && prefix.size() >= delimiter.size() &&
            prefix.compare(prefix.size() - delimiter.size(), delimiter.size(), delimiter) == 0) {
            prefix.resize(prefix.size() - delimiter.size());
        }
        entries->push_back(std::move(entry));
    }
    return truncated != "false";
}

// What a listing does with a truncated page's next-page marker. A listing of
// one page (`max_keys` not -1) hands the marker out and ends; a listing of
// every page follows it, unless it is empty or `used` already holds it: that
// would ask for pages already read, for ever.
enum class NextListingPage { kHandOut, kFollow, kLooping };
inline NextListingPage FollowListingMarker(const std::string& next, int32_t max_keys,
                                           std::set<std::string>* used) {
    if (max_keys != -1) return NextListingPage::kHandOut;
    if (next.empty() || !used->insert(next).second) return NextListingPage::kLooping;
    return NextListingPage::kFollow;
}
