/*
 * Settles what depends on where a folder's root lies and writes it out with the rest of the
 * folder's saved dictionary. The root methods all lead to ApplyStoreCapabilities, for a local root
 * after its drive has been noted. Results go two ways: into members read back through getters, and
 * into the transfer settings shared with their other holders. SaveState changes nothing here;
 * before the start completes it writes the kept state, so KeepSavedState has to run before any
 * save that may come that early.
 */
#include "sync/fs/folder_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "sync/fs/folder_databases.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_pattern_lists.h"
#include "sync/fs/folder_policy_answers.h"
#include "sync/fs/folder_scans.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/fs_probes.h"
#include "sync/fs/patterns/sync_ignore_list.h"
#include "sync/fs/sync_mutex_file.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/sync_serializer.h"

namespace {

constexpr char kDefaultPrefsFolder[] = ".sync";
constexpr char kPrefsFolderPrefix[] = ".sync.";

// The preferences folder holds the databases, the marker and the trash, so
// its name must stay one plain component below the root.
bool IsValidPrefsFolderName(const std::string& name) {
    if (name == kDefaultPrefsFolder) return true;
    // The prefix ends in a dot, so ".sync.work" gets past this comparison while ".sync2" does not.
    // A name shorter than the prefix simply compares unequal, which is why plain ".sync" is
    // accepted on its own line above.
    return name.compare(0, strlen(kPrefsFolderPrefix), kPrefsFolderPrefix) == 0 &&
           FolderEntryTrees::IsAcceptableComponent(name);
}

}  // namespace

// Both pointers must be set: the methods use the host and the settings without checking them.
FolderSetup::FolderSetup(std::unique_ptr<Host> host, std::shared_ptr<TransferSettings> settings)
    : host_(std::move(host)), settings_(std::move(settings)) {}

FolderSetup::~FolderSetup() = default;

// ---------------------------------------------------------------------------
// The preferences folder

void FolderSetup::ChoosePrefsFolder(const BencodedDict& state) {
    // Without a root neither the member nor the setting is touched, so the name stays the ".sync"
    // it was initialised with.
    if (host_->GetRootPath().empty()) return;
    // A key that is present wins even when its text is empty; the empty name then fails the check
    // below and becomes ".sync" instead of falling back to the setting.
    std::string name = state.Find("prefs_folder_name")
                           ? state.GetText("prefs_folder_name")
                           : settings_->Get<std::string>(TS_transfer_job_prefs_folder_name);
    if (!IsValidPrefsFolderName(name)) {
        DebugLog(LOG_FS, "FC[%O]: invalid prefs folder name \"%s\", set default value",
                 &host_->GetLogKey(), name.c_str());
        name = kDefaultPrefsFolder;
    }
    // Member and setting are written from the same checked name, so a rejected one survives in
    // neither.
    prefs_folder_name_ = name;
    settings_->Set<std::string>(TS_transfer_job_prefs_folder_name, name);
}

std::string FolderSetup::JoinPrefsPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (name.empty()) return folder;
    // Adds a slash only where one is missing: "/a" and "/a/" joined with "b" both give "/a/b".
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

void FolderSetup::CreateRootAclFile(const std::string& prefs_folder_path) const {
    // Access lists are kept on local disks only.
    const FSBridgeImplBase* bridge = host_->GetBridge();
    // A missing bridge counts as a local disk here, as it does in the root methods below.
    if (host_->GetRootPath().empty() || (bridge && bridge->IsCloud())) return;
    const std::string path = JoinPrefsPath(prefs_folder_path, "root_acl_entry");
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link, and O_TRUNC
    // empties a file left from before. The mode given here applies only to a newly created file;
    // an existing one gets its mode from the fchmod below.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        DebugLog(LOG_FS, "FC[%O]: unable to create \"%s\": %s", &host_->GetLogKey(), path.c_str(),
                 strerror(errno));
        return;
    }
    // Whatever the umask left, the file is its owner's to rewrite.
    fchmod(fd, 0600);
    ::close(fd);
}

// ---------------------------------------------------------------------------
// The root and its store

void FolderSetup::ReadRootDevice(const std::string& root_path) {
    const FSBridgeImplBase* bridge = host_->GetBridge();
    if (!bridge || !bridge->IsCloud()) {
        // UpdateDeviceId applies the store's capabilities itself, hence the return: falling
        // through would apply them twice.
        UpdateDeviceId(SyncFileInfo::Create(root_path));
        return;
    }
    ApplyStoreCapabilities();
}

void FolderSetup::UpdateDeviceId(const SyncFileInfo& info) {
    const FSBridgeImplBase* bridge = host_->GetBridge();
    if (!bridge || !bridge->IsCloud()) {
        const int64_t volume = info.GetVolumeId();
        // A negative volume id is stored as 0, the value for an unknown drive. Cast directly, -1
        // would turn into the largest 64-bit number and pass for a real drive.
        root_device_id_ = volume < 0 ? 0 : static_cast<uint64_t>(volume);
        DebugLog(LOG_FS, "FC[%O]: path: \"%s\", device_id = %Lu", &host_->GetLogKey(),
                 info.GetPath().c_str(), root_device_id_);
    }
    ApplyStoreCapabilities();
}

// Each setting is only ever pushed to one fixed value and never put back, so repeated calls with
// the same bridge do no harm, but a setting turned off here stays off until something else sets
// it.
void FolderSetup::ApplyStoreCapabilities() {
    const FSBridgeImplBase* bridge = host_->GetBridge();
    if (!bridge) return;
    TransferSettings& settings = *settings_;
    // Attributes are given up only when the store keeps neither access lists nor file times;
    // either one alone is reason enough to go on writing them.
    if (!bridge->SupportsAcl() && !bridge->SupportsFileTimes()) {
        settings.Set<bool>(TS_fs_write_file_attributes, false);
    }
    // This test and the opposite one below split the stores: one that uploads in parts loses the
    // seeding of partial files, any other loses the preference for sequential indexing.
    if (bridge->UploadsInParts()) settings.Set<bool>(TS_seed_partially_completed_files, false);
    if (!bridge->SupportsExtendedAttributes())
        settings.Set<bool>(TS_sync_extended_attributes, false);
    if (!bridge->SupportsSymlinks()) settings.Set<bool>(TS_fs_symlinks_supported, false);
    if (!bridge->UploadsInParts()) settings.Set<bool>(TS_fs_prefer_sequential_indexing, false);
    if (bridge->RequiresPreallocation()) settings.Set<bool>(TS_preallocate, true);
    if (bridge->IsCloud()) {
        // The account is derived from the host's root path, so the host must know its root by the
        // time this runs.
        cloud_account_ = CloudPath(host_->GetRootPath()).ToRootString();
        settings.Set<bool>(TS_prefer_net_over_disk_operations, true);
        settings.Set<bool>(TS_enable_file_system_notifications, false);
    }
}

void FolderSetup::ApplyKeySettings(const FolderKey* key) {
    std::shared_ptr<SyncSecret> secret = key ? key->GetSecret() : nullptr;
    // A null key or secret ends here: dynamic_cast of a null pointer gives null, and the access
    // type is then not asked for.
    if (dynamic_cast<const SyncSecret_v3*>(secret.get()) &&
        secret->GetAccessType() == ACCESS_ENCRYPTED) {
        settings_->Set<bool>(TS_sync_extended_attributes, false);
    }
}

bool FolderSetup::ReadRoot(const std::string& root_path, const SyncFileInfo::FileID& recorded) {
    root_file_id_ = recorded;
    const FSBridgeImplBase* bridge = host_->GetBridge();
    bool root_read = false;
    bool moved = false;
    if (!(bridge && bridge->IsCloud()) && !root_path.empty()) {
        const SyncFileInfo info = SyncFileInfo::Create(root_path);
        root_read = info.Exists() && info.GetError() == 0;
        const SyncFileInfo::FileID id = root_read ? info.GetFileID() : SyncFileInfo::FileID();
        // Only a valid identifier replaces the recorded one. When the root is missing or
        // unreadable the recorded one stays, the comparison below finds no difference, and the
        // folder is not reported as moved.
        if (id.IsValid()) root_file_id_ = id;
        moved = root_file_id_ != recorded;
        if (root_read) UpdateDeviceId(info);
    }
    // Nothing was read of the root: what the store's capabilities decide is
    // applied all the same.
    if (!root_read) ApplyStoreCapabilities();
    return moved;
}

// ---------------------------------------------------------------------------
// The saved dictionary

void FolderSetup::SaveState(SyncSerializer* out, const SavedParts& parts) const {
    const bool initialized = host_->IsInitialized();
    DebugLog(LOG_FS, "FC[%O]: save config (%d)", &host_->GetLogKey(), initialized ? 1 : 0);
    out->AppendString("fc").AppendToken(SyncSerializer::DictBegin);
    // The dictionary is already open at this point, so this branch has to close it before
    // returning.
    if (!initialized) {
        // A folder that never finished starting keeps the state it came with.
        for (const auto& [key, value] : saved_state_) out->AppendText(key).AppendEntity(value);
        out->AppendToken(SyncSerializer::DictEnd);
        return;
    }
    out->AppendString("delete_to_trash").AppendInt(parts.delete_to_trash ? 1 : 0);
    // The databases, and further down the marker and the probes, write their own keys straight
    // into the open dictionary, so moving one of these calls changes the order of the stored keys.
    parts.databases.SaveState(out);
    out->AppendString("continuous_file_transfer")
        .AppendInt(parts.policy.IsContinuousTransfer() ? 1 : 0);
    out->AppendString("iterative_file_transfer")
        .AppendInt(parts.policy.IsIterativeTransfer() ? 1 : 0);
    out->AppendString("fs_notifications").AppendInt(parts.fs_notifications ? 1 : 0);
    out->AppendString("initial_periodic").AppendInt(parts.scans.IsInitialPeriodic() ? 1 : 0);
    out->AppendString("scan_ever_started").AppendInt(parts.scans.HasEverStarted() ? 1 : 0);
    out->AppendString("prefs_folder_name").AppendText(prefs_folder_name_);
    out->AppendString("periodic_enabled").AppendInt(parts.scans.IsPeriodicEnabled() ? 1 : 0);
    out->AppendString("id_high").AppendInt64(static_cast<int64_t>(root_file_id_.id_high));
    out->AppendString("id_low").AppendInt64(static_cast<int64_t>(root_file_id_.id_low));
    parts.marker.Save(out);

    // Each pattern list fills a dictionary of its own, which is then nested under one key, so the
    // two lists cannot overwrite each other's keys.
    BencodedDict ignore;
    parts.lists.Ignore().Save(&ignore);
    out->AppendString("file_ignore_list").AppendEntity(ignore);
    BencodedDict streams;
    parts.lists.Streams().Save(&streams);
    out->AppendString("stream_white_list").AppendEntity(streams);

    out->AppendString("scan_history").AppendToken(SyncSerializer::ListBegin);
    for (const ScanHistoryRecord& record : parts.scans.GetHistory()) {
        BencodedDict dict;
        record.Serialize(&dict);
        out->AppendEntity(dict);
    }
    out->AppendToken(SyncSerializer::ListEnd);
    parts.probes.Save(out);
    out->AppendToken(SyncSerializer::DictEnd);
}
