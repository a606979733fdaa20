// Where the system keeps its state: the storage folder and paths of files in
// it. The folder is settled once during core start (SetStoragePath) before
// other threads read it; the getters may then be called from any thread.
#pragma once

#include <string>

// The default storage folder: "$XDG_DATA_HOME/Vantrel Vudi", with XDG_DATA_HOME
// falling back to "$HOME/.local/share" (HOME: the environment, then the password
// database, then "/tmp"). Without the name, only the parent folder.
std::string GetDefaultStoragePath(bool with_name);

// The storage folder's path; "" until it is settled.
const char* GetStoragePath();
void SetStoragePath(const std::string& path);

// The storage folder, "/" and the name; "" while the folder is not settled, so
// a caller never ends up writing at the file-system root.
std::string MakeStoragePath(const char* name);
// A malloc'd canonical path of the named file inside the storage folder (the
// folder resolved through symbolic links when it exists); null while the folder
// is not settled. The caller frees it.
char* GetStorageFilePath(const char* name);
