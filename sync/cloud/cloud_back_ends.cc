/*
 * Plugs the four cloud stores into the file layer through one class template. Each store names its
 * own listing, record, entry and handle types, and registration puts an instance under the store's
 * type name, from where the file layer calls its Create methods.
 */
#include "sync/cloud/cloud_back_ends.h"

#include <memory>
#include <string>

#include "sync/cloud/azure-files/af_file_handle.h"
#include "sync/cloud/azure-files/af_store.h"
#include "sync/cloud/azure/az_file_handle.h"
#include "sync/cloud/azure/az_store.h"
#include "sync/cloud/gs/gs_file_handle.h"
#include "sync/cloud/gs/gs_store.h"
#include "sync/cloud/s3/s3_file_handle.h"
#include "sync/cloud/s3/s3_store.h"
#include "sync/util/files/cloud_back_end.h"

namespace {

// The parameters are matched by position, so a registration must name its types in this order and
// from one store.
template <typename Listing, typename Record, typename Entry, typename FolderHandle,
          typename FileHandle>
class StoreBackEnd : public CloudBackEnd {
public:
    explicit StoreBackEnd(CloudServices services) : services_(std::move(services)) {}

    std::shared_ptr<FileInfoImplBase> CreateFileInfo(const std::string& path,
                                                     uint32_t flags) override {
        return std::make_shared<Record>(path, flags, services_);
    }
    std::shared_ptr<FileInfoImplBase> CreateFileInfoForEntry(const std::string& directory,
                                                             const void* entry) override {
        // The cast is unchecked: entry must point to this store's own Entry type, for "azure" an
        // AzListBlobsEntry. The record is built from the entry alone, without the services.
        return std::make_shared<Record>(directory, *static_cast<const Entry*>(entry));
    }
    std::shared_ptr<DirectoryEnumImplBase> CreateDirectoryEnum(const std::string& path) override {
        return std::make_shared<Listing>(path, services_);
    }
    std::shared_ptr<SyncHandle> CreateHandle(const std::string& path, int32_t entry_type) override {
        // Any type other than kEntryFolder gets a file handle.
        if (entry_type == kEntryFolder) return std::make_shared<FolderHandle>(path, services_);
        return std::make_shared<FileHandle>(path, services_);
    }
    std::shared_ptr<FSBridgeImplBase> CreateBridge(const std::string&) override { return nullptr; }

private:
    // A copy, so the back end does not depend on the lifetime of the caller's object.
    const CloudServices services_;
};

}  // namespace

void RegisterCloudStores(const CloudServices& services) {
    RegisterCloudBackEnd(
        "s3", std::make_shared<StoreBackEnd<S3DirectoryEnumImpl, S3FileInfoImpl, S3ListEntry,
                                            S3FolderHandle, S3FileHandle>>(services));
    RegisterCloudBackEnd(
        "gs", std::make_shared<StoreBackEnd<GSDirectoryEnumImpl, GSFileInfoImpl, GSListEntry,
                                            GSFolderHandle, GSFileHandle>>(services));
    RegisterCloudBackEnd(
        "azure",
        std::make_shared<StoreBackEnd<AzDirectoryEnumImpl, AzFileInfoImpl, AzListBlobsEntry,
                                      AzFolderHandle, AzFileHandle>>(services));
    RegisterCloudBackEnd(
        "af", std::make_shared<StoreBackEnd<AfDirectoryEnumImpl, AfFileInfoImpl, AfDirectoryEntry,
                                            AfFolderHandle, AfFileHandle>>(services));
}

void UnregisterCloudStores() {
    // Registering null takes a back end away. The names must match those in RegisterCloudStores,
    // or a store added there would stay registered after shutdown.
    for (const char* type : {"s3", "gs", "azure", "af"}) RegisterCloudBackEnd(type, nullptr);
}
