// The file layer's classes for Google storage buckets: the folder listing,
// the item record and the folder handle of object_store.h over the Google
// storage requests.
#pragma once

#include <memory>
#include <string>

#include "sync/cloud/gs/requests/gs_requests.h"
#include "sync/cloud/object_store.h"
#include "sync/core/http/http_client.h"

// Compile-time policy for the object_store.h templates, which call these static members instead of
// virtual methods. The functions only build requests or read replies; the templates send them.
struct GSStore {
    using Connection = GSConnection;
    using Entry = GSListEntry;
    static constexpr const char* kLogName = "GS_HANDLE";
    // A 404 while deleting a subtree is skipped, so a key that vanished after the listing does not
    // stop the rest.
    static constexpr bool kItemMissingFails = false;
    static constexpr bool kDeletesPathItself = false;

    static const std::string& Key(const Entry& entry) { return entry.name; }
    static int64_t Time(const Entry& entry) { return entry.modification_time; }
    static int64_t Time(const GSHeadObjectResponse& found) { return found.modification_time; }
    static bool Presented(const Entry&) { return true; }
    // Common prefixes are listed with an empty ETag, which is the only mark that sets them apart
    // from objects.
    static bool IsFolderEntry(const Entry& entry) { return entry.etag.empty(); }
    static bool IsFolderObject(const GSHeadObjectResponse& found) {
        return found.content_type == HttpContentTypeText(HTTP_CONTENT_DIRECTORY);
    }
    static auto ListFolder(const std::string& prefix, const CloudServices&) {
        // The delimiter folds deeper keys together: under "a/", the keys "a/b/1" and "a/b/2" come
        // back as one entry for "a/b".
        return std::make_shared<GSListObjectsRequest>(prefix, -1, CloudPath::delimiterT);
    }
    static auto ListSubtree(const std::string& prefix, const CloudServices&) {
        // No delimiter here, so keys at every depth are returned and a recursive delete reaches
        // them all.
        return std::make_shared<GSListObjectsRequest>(prefix, -1, "");
    }
    static auto ProbeFolder(const std::string& prefix, const CloudServices&) {
        // One key is enough to prove that the folder exists.
        return std::make_shared<GSListObjectsRequest>(prefix, 1, "");
    }
    static auto AskRoot() { return std::make_shared<GSHeadBucketRequest>(); }
    static void ReadRoot(const GSHeadBucketResponse&, std::string*, int64_t*) {}
    static auto AskObject(const std::string& name) {
        return std::make_shared<GSHeadObjectRequest>(name);
    }
    static auto PutMarker(const std::string& name) {
        return std::make_shared<GSPutObjectRequest>(name, ByteVector());
    }
    static auto DeleteObject(const std::string& name) {
        return std::make_shared<GSDeleteObjectRequest>(name);
    }
};

using GSDirectoryEnumImpl = ObjectStoreDirectoryEnum<GSStore>;
using GSFileInfoImpl = ObjectStoreFileInfo<GSStore>;
using GSFolderHandle = ObjectStoreFolderHandle<GSStore>;
