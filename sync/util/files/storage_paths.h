// Where the system keeps its state: the storage folder and paths of files in
// it. The folder is settled once during core start (SetStoragePath) before
// other threads read it; the getters may then be called from any thread.
#pragma once

#include <cstddef>
#include <string>

// The state files directly inside the storage folder.
extern const char kSettingsFileName[];   // "settings.dat"
extern const char kSyncStateFileName[];  // "sync.dat"

// The storage path, terminating zero included, fits this many bytes.
constexpr size_t kStoragePathCapacity = 1024;

// The user's home folder: HOME, else the password database's entry of the
// running user, else "/tmp".
std::string GetHomeFolder();

// The default storage folder: "$XDG_DATA_HOME/Vantrel Vudi", with XDG_DATA_HOME
// falling back to "$HOME/.local/share" (HOME as GetHomeFolder finds it).
// Without the name, only the parent folder.
std::string GetDefaultStoragePath(bool with_name);

// The default storage folder; with create, every missing folder along it is
// made (0700). A failure is logged and the path returned all the same, so the
// later save reports the folder as unusable.
std::string CreateStoragePath(bool create);
// Makes every missing folder along path with the storage folder's mode (0700,
// whatever the umask): another user must never be able to replace the files
// that hold this device's keys. 0, or the errno of the first failure.
int CreateStorageFolders(const std::string& path);
// Makes one folder (its parent must exist) owner-only, 0700 whatever the
// umask, and checks that it is so: 0, EEXIST when something is already there
// (left as it is), or the errno of the failure.
int CreateOwnerOnlyFolder(const std::string& path);
// An existing storage folder that others can write lets them replace the
// files that hold this device's keys. One of this user's own is made
// owner-only (0700, logged); one that is not, or a shared place (sticky, as
// /tmp), is refused. One that others may only read is made owner-only too
// when it is this user's own, else left as it is. Empty when the folder may
// be used, else the message that refuses it.
std::string SecureStorageFolder(const std::string& path);

// The storage folder's path; "" until it is settled. The pointer stays valid
// for the whole run.
const char* GetStoragePath();
// Trailing "/" are dropped. A path that would not fit kStoragePathCapacity is
// refused with a logged message (false) and the folder stays as it was: a cut
// path would name a different folder.
bool SetStoragePath(const std::string& path);

// Makes the storage folder itself (one level, 0700) when it does not exist.
// True when it exists afterwards.
bool CreateStorageFolder();

// The storage folder, "/" and the name; "" while the folder is not settled, so
// a caller never ends up writing at the file-system root.
std::string MakeStoragePath(const char* name);
// The same inside any folder: "" when the folder is empty or the name null.
std::string JoinStoragePath(const std::string& folder, const char* name);
// A malloc'd canonical path of the named file inside the storage folder (the
// folder resolved through symbolic links when it exists); null while the folder
// is not settled. The caller frees it.
char* GetStorageFilePath(const char* name);
