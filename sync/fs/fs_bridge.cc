#include "sync/fs/fs_bridge.h"

#include <cerrno>

#include "sync/logging/pnlog.h"
#include "sync/util/files/cloud_back_end.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/files/file_names.h"

bool FSBridgeImplBase::CreateDirectories(const std::string& path, int* error) const {
    errno = 0;
    if (CreateDirectoryPath(path)) return true;
    if (error) *error = errno != 0 ? errno : EIO;
    return false;
}

std::string FSBridgeImpl::SanitizeFileName(const std::string& name) const {
    return LimitFileNameLength(name);
}

std::shared_ptr<FSBridgeImplBase> FSBridge::Create(const std::string& root) {
    if (!IsCloudPath(root.c_str())) return std::make_shared<FSBridgeImpl>(root);
    const std::string type = CloudPath(root).type;
    HARD_ASSERT(IsKnownCloudStore(type));
    if (std::shared_ptr<CloudBackEnd> back_end = FindCloudBackEnd(root)) {
        if (std::shared_ptr<FSBridgeImplBase> bridge = back_end->CreateBridge(root)) return bridge;
    }
    if (type == "s3") return std::make_shared<S3FSBridgeImpl>(root);
    if (type == "azure") return std::make_shared<AzFSBridgeImpl>(root);
    if (type == "af") return std::make_shared<AfFSBridgeImpl>(root);
    return std::make_shared<GSFSBridgeImpl>(root);
}
