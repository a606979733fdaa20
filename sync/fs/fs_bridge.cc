/*
 * Chooses the bridge for a folder root and does the work that differs by store: making a name
 * acceptable and creating folders. Folder creation answers with a bool and, on failure, an
 * optional error code that is never 0, since EIO stands in when no cause was recorded. Cloud
 * bridges create folders through one shared helper, which Azure Files calls once per level.
 */
#include "sync/fs/fs_bridge.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "sync/fs/handles/sync_handle.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/cloud_back_end.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/files/file_names.h"

bool FSBridgeImplBase::CreateDirectories(const std::string& path, int* error) const {
    // Cleared first, so that a value left by an earlier call is not reported as this failure's
    // cause.
    errno = 0;
    if (CreateDirectoryPath(path)) return true;
    if (error) *error = errno != 0 ? errno : EIO;
    return false;
}

std::string FSBridgeImpl::SanitizeFileName(const std::string& name) const {
    return LimitFileNameLength(name);
}

namespace {

// Through the store's folder handle; its error goes to *error.
bool CreateCloudFolder(const std::string& path, int* error) {
    std::shared_ptr<SyncHandle> folder = CreateSyncHandle(path, kEntryFolder);
    if (folder->Create(false)) return true;
    if (error) *error = folder->GetLastError() != 0 ? folder->GetLastError() : EIO;
    return false;
}

std::string WithoutLineBreaks(std::string name) {
    for (char& c : name) {
        if (c == '\r' || c == '\n') c = '_';
    }
    return name;
}

}  // namespace

bool CloudFSBridgeImpl::CreateDirectories(const std::string& path, int* error) const {
    return CreateCloudFolder(path, error);
}

std::string AzFSBridgeImpl::SanitizeFileName(const std::string& name) const {
    std::string sane = name;
    // Different names can meet here: "a." and "a_" both give "a_".
    if (!sane.empty() && (sane.back() == '.' || sane.back() == '/')) sane.back() = '_';
    return WithoutLineBreaks(std::move(sane));
}

std::string GSFSBridgeImpl::SanitizeFileName(const std::string& name) const {
    return WithoutLineBreaks(name);
}

std::string AfFSBridgeImpl::SanitizeFileName(const std::string& name) const {
    std::string sane = name;
    for (char& c : sane) {
        // strchr also matches the terminating NUL of its list, so the second test keeps a NUL
        // inside the name from being replaced.
        if (strchr("\"*/:<>?\\|", c) != nullptr && c != '\0') c = '_';
    }
    return TruncateFileName(sane, static_cast<size_t>(GetMaxNameLength()), 0);
}

bool AfFSBridgeImpl::CreateDirectories(const std::string& path, int* error) const {
    CloudPath location(path);
    // For "a/b/c" the loop creates "a", "a/b", then "a/b/c"; the levels are copied out first
    // because SetPath changes location on each turn. A failure ends the loop and leaves the levels
    // already made.
    const std::vector<std::string> levels = location.components;
    std::string partial;
    for (const std::string& level : levels) {
        partial = partial.empty() ? level : partial + "/" + level;
        location.SetPath(partial);
        if (!CreateCloudFolder(location.ToString(), error)) return false;
    }
    return true;
}

std::shared_ptr<FSBridgeImplBase> FSBridge::Create(const std::string& root) {
    if (!IsCloudPath(root.c_str())) return std::make_shared<FSBridgeImpl>(root);
    const std::string type = CloudPath(root).type;
    HARD_ASSERT(IsKnownCloudStore(type));
    if (std::shared_ptr<CloudBackEnd> back_end = FindCloudBackEnd(root)) {
        // A back end that returns null falls through to the built-in bridges.
        if (std::shared_ptr<FSBridgeImplBase> bridge = back_end->CreateBridge(root)) return bridge;
    }
    if (type == "s3") return std::make_shared<S3FSBridgeImpl>(root);
    if (type == "azure") return std::make_shared<AzFSBridgeImpl>(root);
    if (type == "af") return std::make_shared<AfFSBridgeImpl>(root);
    return std::make_shared<GSFSBridgeImpl>(root);
}
