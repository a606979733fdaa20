#include "sync/core/folder_conflicts.h"

#include "sync/core/directory_root.h"
#include "sync/util/file_kinds.h"

namespace {

constexpr int32_t kKindNoPathRules = 2;
constexpr int32_t kKindNoPathCompare = 3;
constexpr int32_t kKindUnchecked = 4;

std::string Canonical(const std::string& path) {
    std::string resolved = ResolvePathThroughLinks(path);
    return resolved.empty() ? path : resolved;
}

}  // namespace

SYNC_ERROR CheckFolderConflict(const FolderConflictTarget& folder,
                               const FolderConflictRequest& request) {
    if (!request.has_source_folder && request.key_decides && !request.key_id.empty() &&
        request.key_id == folder.key_id)
        return SE_SM_DUPLICATE_FOLDER;
    if (!folder.has_files_controller || folder.controller_kind == kKindNoPathRules ||
        request.kind == kKindNoPathRules)
        return SE_NO_ERROR;
    if (folder.controller_kind == kKindUnchecked || request.kind == kKindUnchecked ||
        request.kind == kKindNoPathCompare)
        return SE_NO_ERROR;

    const std::string existing = Canonical(folder.path);
    const std::string wanted = Canonical(request.path);
    if (existing == wanted) return SE_SM_DUPLICATE_FOLDER;
    const bool nesting_allowed = folder.can_write && request.kind == 0;
    const bool selective = folder.selective_sync || request.selective_sync;
    if (IsAncestorPath(wanted.c_str(), existing.c_str())) {
        if (!nesting_allowed || request.has_link) return SE_SM_SYNC_FOLDER_INSIDE_FOLDER;
        return selective ? SE_SM_CHILD_NESTED_FOLDER : SE_NO_ERROR;
    }
    if (IsAncestorPath(existing.c_str(), wanted.c_str())) {
        if (!nesting_allowed || request.has_link) return SE_SM_FOLDER_INSIDE_SYNC_FOLDER;
        return selective ? SE_SM_PARENT_NESTED_FOLDER : SE_NO_ERROR;
    }
    return SE_NO_ERROR;
}

SYNC_ERROR CheckFolderConflicts(const std::vector<FolderConflictTarget>& folders,
                                const FolderConflictRequest& request) {
    for (const FolderConflictTarget& folder : folders) {
        SYNC_ERROR error = CheckFolderConflict(folder, request);
        if (error != SE_NO_ERROR) return error;
    }
    return SE_NO_ERROR;
}
