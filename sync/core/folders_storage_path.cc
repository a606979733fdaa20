/*
 * Picks the parent for new folders and the place for received files, each from its setting or a
 * fallback.
 */
#include "sync/core/folders_storage_path.h"

#include "sync/settings/global_settings.h"
#include "sync/util/files/storage_paths.h"
#include "sync/util/platform/user_dirs.h"

namespace {

constexpr char kFoldersFolderName[] = "Vantrel Vudi";

}  // namespace

std::string GetDefaultFoldersStoragePath(const GeneralSettings& general) {
    std::string path = general.folders_storage_path.Copy();
    if (path.empty()) path = GetHomeFolder() + "/" + kFoldersFolderName;
    // The size test keeps "/" whole. Only one slash goes: "/srv//" becomes "/srv/".
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string GetDownloadsFolderPath(const GeneralSettings& general) {
    std::string path = general.downloads_folder_path.Copy();
    return path.empty() ? GetUserDownloadsFolder() : path;
}
