// The file layer's classes for Azure Blob containers: the folder listing, the
// item record and the folder handle of object_store.h over the Azure Blob
// requests. A blob at the exact path is always a file; a folder whose only
// blob is still uncommitted (an upload under way) still counts as one, and
// the listing leaves out blobs without a time (not yet committed) and marker
// blobs.
#pragma once

#include <memory>
#include <string>

#include "sync/cloud/azure/requests/az_blob_requests.h"
#include "sync/cloud/object_store.h"

struct AzStore {
    using Connection = AzConnection;
    using Entry = AzListBlobsEntry;
    static constexpr const char* kLogName = "AZ_HANDLE";
    static constexpr bool kItemMissingFails = true;
    static constexpr bool kDeletesPathItself = false;

    static const std::string& Key(const Entry& entry) { return entry.name; }
    static int64_t Time(const Entry& entry) { return entry.last_modified; }
    static int64_t Time(const AzGetBlobPropertiesResponse& found) { return found.last_modified; }
    static bool Presented(const Entry& entry) {
        if (entry.is_prefix) return true;
        return entry.last_modified != -1 && entry.name.back() != '/';
    }
    static bool IsFolderEntry(const Entry& entry) { return entry.is_prefix; }
    static bool IsFolderObject(const AzGetBlobPropertiesResponse&) { return false; }
    static auto ListFolder(const std::string& prefix, const CloudServices&) {
        return std::make_shared<AzListBlobsRequest>(prefix, -1, CloudPath::delimiterT, 0);
    }
    static auto ListSubtree(const std::string& prefix, const CloudServices&) {
        return std::make_shared<AzListBlobsRequest>(prefix, -1, "", kAzIncludeUncommittedBlobs);
    }
    static auto ProbeFolder(const std::string& prefix, const CloudServices&) {
        return std::make_shared<AzListBlobsRequest>(prefix, 1, "", kAzIncludeUncommittedBlobs);
    }
    static auto AskRoot() { return std::make_shared<AzGetContainerPropertiesRequest>(); }
    static void ReadRoot(const AzGetContainerPropertiesResponse& found, std::string* etag,
                         int64_t* time) {
        *etag = found.etag;
        *time = found.last_modified;
    }
    static auto AskObject(const std::string& name) {
        return std::make_shared<AzGetBlobPropertiesRequest>(name);
    }
    static auto PutMarker(const std::string& name) {
        return std::make_shared<AzPutBlobRequest>(name, ByteVector());
    }
    static auto DeleteObject(const std::string& name) {
        return std::make_shared<AzDeleteBlobRequest>(name);
    }
};

using AzDirectoryEnumImpl = ObjectStoreDirectoryEnum<AzStore>;
using AzFileInfoImpl = ObjectStoreFileInfo<AzStore>;
using AzFolderHandle = ObjectStoreFolderHandle<AzStore>;
