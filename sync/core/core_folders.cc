#include "sync/core/core_folders.h"

#include "sync/core/run_context.h"

BaseTransfer* NullCoreFolders::FindFolderById(uint64_t id) {
    (void)id;
    return nullptr;
}

BaseTransfer* NullCoreFolders::FindFolderByShareId(const ByteVector& share_id) {
    (void)share_id;
    return nullptr;
}

BaseTransfer* NullCoreFolders::FindFolderByPath(const std::string& path) {
    (void)path;
    return nullptr;
}

uint64_t NullCoreFolders::GetFolderId(const BaseTransfer* folder) {
    (void)folder;
    // The same 0 that AddFolderParams uses for a folder without an id yet.
    return 0;
}

BaseTransfer* NullCoreFolders::AddFolder(const AddFolderParams& params, SYNC_ERROR* error) {
    (void)params;
    // The error pointer is optional; the null result alone already tells of the failure.
    if (error != nullptr) *error = SE_SM_NOT_INITIALIZED;
    return nullptr;
}

FolderRemoval NullCoreFolders::RemoveFolder(BaseTransfer* folder, bool from_all_devices,
                                            bool delete_files) {
    (void)folder;
    (void)from_all_devices;
    (void)delete_files;
    return FolderRemoval{};
}

void NullCoreFolders::SetFolderPaused(BaseTransfer* folder, bool paused) {
    (void)folder;
    (void)paused;
}

void NullCoreFolders::SetLanDiscovery(BaseTransfer* folder, bool enabled) {
    (void)folder;
    (void)enabled;
}

bool NullCoreFolders::FindDeviceFolderRecord(uint64_t id, DeviceFolderRecord* out) {
    (void)id;
    (void)out;
    return false;
}

BaseTransfer* NullCoreFolders::JoinDeviceFolderRecord(uint64_t id, bool selective,
                                                      const std::string& path, bool force,
                                                      SYNC_ERROR* error) {
    (void)id;
    (void)selective;
    (void)path;
    (void)force;
    if (error != nullptr) *error = SE_SM_NOT_INITIALIZED;
    return nullptr;
}

bool NullCoreFolders::RemoveDeviceFolderRecord(uint64_t id) {
    (void)id;
    return false;
}

std::shared_ptr<CoreFolders> GetCoreFolders(const RunContext& context) {
    // lock() gives the caller a share in the engine, which keeps it alive while the result is
    // held, even if its owner lets go meanwhile.
    if (std::shared_ptr<CoreFolders> folders = context.folders.lock()) return folders;
    // Made anew for each call, so two results must not be compared by pointer.
    return std::make_shared<NullCoreFolders>();
}
