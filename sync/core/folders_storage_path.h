// Where new folders go by default: the parent folders that folders added from
// links, from transfer jobs and from the user's other devices are proposed
// under. Safe from any thread.
#pragma once

#include <string>

struct GeneralSettings;

// The core's setting folders_storage_path when it is set, else "Vantrel Vudi"
// in the user's home folder; one trailing '/' is dropped.
std::string GetDefaultFoldersStoragePath(const GeneralSettings& general);

// Where received files go: the core's setting downloads_folder_path, or the
// user's Downloads folder when it is empty.
std::string GetDownloadsFolderPath(const GeneralSettings& general);
