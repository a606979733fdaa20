/*
 * Writes a file's times, owners, groups and permissions to disk, keeps the folder's access-list
 * mode in its settings, and makes the store for named streams. ApplyFileAttributes is the gate:
 * one setting decides whether it goes on to WriteFileAttributes or just reads the times back. A
 * failed step ends the work and comes back as the return value. The one state that changes between
 * calls is the flag that the streams store is ready.
 */
#include "sync/fs/folder_attributes.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "sync/core/work/activity_scope.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/path_queries.h"

namespace {

constexpr char kRootAclName[] = "root_acl_entry";
constexpr char kStreamsFolderName[] = "Streams";

}  // namespace

FolderAttributes::FolderAttributes(std::shared_ptr<TransferSettings> settings,
                                   std::unique_ptr<Host> host,
                                   std::shared_ptr<GeneralSettings> general)
    : settings_(std::move(settings)),
      host_(std::move(host)),
      general_(GeneralSettingsOrProcess(std::move(general))) {}

FolderAttributes::~FolderAttributes() = default;

// ---------------------------------------------------------------------------
// Access lists

bool FolderAttributes::IsAclSyncEnabled() const {
    // A mode below 0 counts as off here, although GetPosixAclMode returns it as stored.
    return host_->SupportsAcl() && settings_->Get<int>(TS_posix_fs_acl_mode) > 0;
}

int32_t FolderAttributes::GetPosixAclMode() const {
    return settings_ && host_->SupportsAcl() ? settings_->Get<int>(TS_posix_fs_acl_mode) : 0;
}

void FolderAttributes::SetPosixAclMode(int32_t mode) {
    // Setting the same mode again must not cost a new read of the root.
    if (settings_->Get<int>(TS_posix_fs_acl_mode) == mode) return;
    settings_->Set<int>(TS_posix_fs_acl_mode, mode);
    // Only the root's own record is read again now; the files' records
    // follow as each file is next looked at.
    if (mode != 0) host_->RescanRootAcl();
}

std::string FolderAttributes::GetRootAclPath() const {
    const std::string prefs = host_->GetPrefsFolderPath();
    return prefs.empty() ? std::string() : prefs + "/" + kRootAclName;
}

// ---------------------------------------------------------------------------
// Attributes on disk

uint32_t FolderAttributes::WriteFileAttributes(SyncFileEntry& entry) {
    // A named stream carries no attributes of its own.
    SyncFileEntry* target = &entry;
    // A stream without a parent has no owning file to turn to and is treated as an ordinary entry.
    if (entry.GetType() == kEntryStream && entry.GetParent() != nullptr) target = entry.GetParent();
    const std::string path = target->GetFullPath();
    FileAttributesActivityScope scope(host_->GetActivityMonitor(), path, "Write");
    // Links skip the times and go straight to owners and permissions.
    if (target->GetType() != kEntrySymlink) {
        std::shared_ptr<SyncHandle> handle;
        const uint32_t error = target->ApplyTimes(handle, path, target->GetMTime(),
                                                  target->GetCTime(), general_.get());
        // When the times fail, owners and permissions are not tried.
        if (error != 0) return error;
    }
    scope.SetWritingAcl();
    return static_cast<uint32_t>(target->ApplyAcls(-1, path));
}

uint32_t FolderAttributes::ApplyFileAttributes(SyncFileEntry& entry) {
    // With the setting off the disk stays untouched: the entry takes the times the file really
    // has, and the result of that read is returned.
    if (!settings_->Get<bool>(TS_fs_write_file_attributes))
        return entry.ReadRealTimes(entry.GetFullPath());
    return WriteFileAttributes(entry);
}

// ---------------------------------------------------------------------------
// Named streams

bool FolderAttributes::InitStreamsStorage() {
    if (streams_storage_ready_) return true;
    const std::string prefs = host_->GetPrefsFolderPath();
    // Without a preferences folder this fails with ENOENT. The flag stays false, so a later call
    // tries again.
    int error = prefs.empty() ? ENOENT : CreateChildFolder(prefs, kStreamsFolderName);
    if (error == EEXIST) {
        // Something of that name was there already: only a folder will do.
        struct stat status {};
        const std::string path = prefs + "/" + kStreamsFolderName;
        // lstat does not follow links, so a link named "Streams" is refused with ENOTDIR even when
        // it points to a folder.
        error = lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
    }
    if (error != 0) {
        LogMessage(LOG_FS, "FC[%O]: Unable to initialize Streams storage, error = %u",
                   &host_->GetLogKey(), static_cast<uint32_t>(error));
        return false;
    }
    streams_storage_ready_ = true;
    return true;
}
