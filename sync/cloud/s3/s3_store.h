// The file layer's classes for S3 buckets: the folder listing, the item
// record and the folder handle of object_store.h over the S3 requests.
#pragma once

#include <memory>
#include <string>

#include "sync/cloud/object_store.h"
#include "sync/cloud/s3/requests/s3_object_requests.h"
#include "sync/core/http/http_client.h"

// Supplies the S3 side of the generic object store templates, which take this struct as their
// parameter and turn listings, item queries and folder operations into S3 requests. It holds no
// state: the static functions either build a request, which the caller has to send, or read a
// field from a reply. Listings differ only in their limit and delimiter.
struct S3Store {
    using Connection = S3Connection;
    using Entry = S3ListEntry;
    static constexpr const char* kLogName = "S3_HANDLE";
    static constexpr bool kItemMissingFails = false;
    static constexpr bool kDeletesPathItself = true;

    static const std::string& Key(const Entry& entry) { return entry.key; }
    static int64_t Time(const Entry& entry) { return entry.modification_time; }
    static int64_t Time(const S3HeadObjectResponse& found) { return found.modification_time; }
    static bool Presented(const Entry&) { return true; }
    // S3 gives listed objects an ETag but gives none to the common prefixes that stand for
    // subfolders.
    static bool IsFolderEntry(const Entry& entry) { return entry.etag.empty(); }
    static bool IsFolderObject(const S3HeadObjectResponse& found) {
        return found.content_type == HttpContentTypeText(HTTP_CONTENT_DIRECTORY);
    }
    static auto ListFolder(const std::string& prefix, const CloudServices& services) {
        // With the delimiter, deeper keys are folded into one prefix each: "a/b/1" and "a/b/2"
        // under "a/" come back as "a/b/".
        return std::make_shared<S3ListObjectsRequest>(prefix, -1, CloudPath::delimiterT,
                                                      services.s3_list_versions);
    }
    static auto ListSubtree(const std::string& prefix, const CloudServices& services) {
        return std::make_shared<S3ListObjectsRequest>(prefix, -1, "", services.s3_list_versions);
    }
    static auto ProbeFolder(const std::string& prefix, const CloudServices& services) {
        // A limit of 1 is enough to learn whether anything lies under the prefix.
        return std::make_shared<S3ListObjectsRequest>(prefix, 1, "", services.s3_list_versions);
    }
    static auto AskRoot() { return std::make_shared<S3HeadBucketRequest>(); }
    // Leaves both outputs untouched, so the caller's initial values stand.
    static void ReadRoot(const S3HeadBucketResponse&, std::string*, int64_t*) {}
    static auto AskObject(const std::string& key) {
        return std::make_shared<S3HeadObjectRequest>(key);
    }
    static auto PutMarker(const std::string& key) {
        return std::make_shared<S3PutObjectRequest>(key, ByteVector());
    }
    static auto DeleteObject(const std::string& key) {
        return std::make_shared<S3DeleteObjectRequest>(key);
    }
};

using S3DirectoryEnumImpl = ObjectStoreDirectoryEnum<S3Store>;
using S3FileInfoImpl = ObjectStoreFileInfo<S3Store>;
using S3FolderHandle = ObjectStoreFolderHandle<S3Store>;
