// The user's identity and the identities of other users in the device
// folder, and the making of the device folder itself from a secret.
#include <errno.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/core/core_listener_list.h"
#include "sync/core/run_context.h"
#include "sync/keys/sync_secret.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/mydevices/md_files.h"
#include "sync/mydevices/sync_master_folder.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/files/file_ops.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/util_helpers.h"

namespace {

// These paths are relative to the device folder. The untrusted directory lies inside the one for
// trusted identities, so a listing of the latter can contain it.
const char kIdentityFile[] = "identity.dat";
const char kIdentitiesDir[] = "identities";
const char kUntrustedDir[] = "identities/untrusted";
// How often a device folder that waits for the user's identity looks for it.
constexpr int64_t kIdentityRetrySeconds = 2;

}  // namespace

// Finds a directory name that is free, without creating it. The number starts at `seconds` and
// goes up by one while the name exists: if 1000 and 1001 are taken, 1002 is used. The retired path
// is passed over even when nothing is on disk there.
std::string NewDeviceFolderDirectory(const std::string& storage, uint64_t seconds,
                                     const std::string& retired) {
    // Bounded: past it the name is taken as it is and the directory check
    // that follows decides.
    constexpr int kTries = 1000;
    std::string path;
    for (int tried = 0; tried < kTries; ++tried, ++seconds) {
        path = storage + "/" + SyncMasterFolder::kDirectoryPrefix + std::to_string(seconds);
        if (path != retired && IsPathMissing(path)) break;
    }
    return path;
}

// Makes the directory, then adds the device folder to the core, with a new secret if none was
// given. `error` may be null; the result is null when a step fails.
SyncMasterFolder* CreateMasterFolderTransfer(DeviceFolderCore& core, const std::string& secret,
                                             const std::string& retired, SYNC_ERROR* error) {
    if (error != nullptr) *error = SE_NO_ERROR;
    const std::string path = NewDeviceFolderDirectory(
        core.GetStorageFolder(), static_cast<uint64_t>(GetCachedWallSeconds()), retired);
    // The folder holds the user's keys and folder secrets: owner-only.
    if (!MdEnsureDirectory(path)) {
        // Taken before logging, which may change errno.
        const int code = errno;
        LogMessage(LOG_MYDEVICES, "MD[init]: cannot create the device folder's directory: %d (%s)",
                   code, strerror(code));
        if (error != nullptr) *error = SE_FS_NO_PERMISSIONS;
        return nullptr;
    }
    AddFolderParams params;
    params.path = path;
    params.secret = secret.empty() ? SyncSecret::GenerateM() : secret;
    params.force = true;
    params.folder_type = SyncMasterFolder::kFolderType;
    SYNC_ERROR result = SE_NO_ERROR;
    BaseTransfer* added = core.AddFolder(params, &result);
    if (error != nullptr) *error = result;
    // Also gives null if the core returned no transfer or one of another type.
    return dynamic_cast<SyncMasterFolder*>(added);
}

// Reads the user's identity from the device folder and hands it to the core if it belongs to
// another user than the current one. Each failure returns before the waiting state is touched, so
// a folder that waits goes on waiting and RetryIdentity can try again.
bool SyncMasterFolder::LoadIdentity() {
    const StringSerializable* name = LogName();
    LogMessage(LOG_MYDEVICES, "MD[%O]: Loading identity", name);
    if (disconnected_) {
        LogMessage(LOG_MYDEVICES, "MD[%O]: [load identity] aborted: MD is disconnected", name);
        return false;
    }
    if (!core_->IsStateLoaded()) {
        LogMessage(LOG_MYDEVICES, "MD[%O]: [load identity] sync manager is not initialized", name);
        return false;
    }
    BencodedDict stored;
    if (!MdLoadBencodeFile(GetFullPath(kIdentityFile), &stored)) {
        LogMessage(LOG_MYDEVICES, "MD[%O]: [load identity] no identity", name);
        return false;
    }
    auto loaded = std::make_shared<UserIdentity>(stored);
    if (!loaded->IsValid()) {
        LogMessage(LOG_MYDEVICES, "MD[%O]: [load identity] identity not valid", name);
        return false;
    }
    const std::shared_ptr<UserIdentity> current = core_->GetIdentity();
    const std::string current_id = current ? current->GetUserId() : std::string("---");
    LogMessage(LOG_MYDEVICES, "MD[%O]: [load identity] %s | %s", name, current_id.c_str(),
               loaded->GetUserId().c_str());
    // Only the user ids are compared. With equal ids the core keeps the object it has, but the
    // steps after this still run.
    if (current && current->GetUserId() == loaded->GetUserId()) {
        LogMessage(LOG_MYDEVICES, "MD[%O]: [load identity] identity not updated", name);
    } else {
        LogMessage(LOG_MYDEVICES, "MD[%O]: [load identity] identity updated", name);
        if (!core_->SetIdentity(loaded)) {
            LogMessage(LOG_MYDEVICES, "MD[%O]: [load identity] identity refused", name);
            return false;
        }
    }
    identity_wait_state_ = 2;
    if (waiting_identity_) {
        // Cleared before the listeners are told, so that one wait leads to one notification, even
        // if a listener comes back here.
        waiting_identity_ = false;
        if (const RunContext* context = GetRunContext(); context != nullptr && context->listeners)
            context->listeners->Notify(&SyncCoreListener::OnMasterFolderIdentityUpdated);
    }
    CleanSelfFolderModes();
    // Reached after each successful load, with a new identity or not, and from SaveIdentity too,
    // so Init must bear repeated calls.
    Init();
    return true;
}

void SyncMasterFolder::LoadIdentityOrWait() {
    // Any failure starts the wait, be it a missing file, an invalid identity or a core that is not
    // loaded yet.
    if (!LoadIdentity()) waiting_identity_ = true;
}

void SyncMasterFolder::RetryIdentity() {
    if (!waiting_identity_ || disconnected_) return;
    const int64_t now = GetCachedWallSeconds();
    // With the last try at 100, a call at 101 returns and one at 102 goes on. The second condition
    // handles a clock set back: at 50 the difference is negative, and without it the retries would
    // stop until the clock caught up.
    if (now - last_identity_try_ < kIdentityRetrySeconds && now >= last_identity_try_) return;
    last_identity_try_ = now;
    // Looking for the file first spares the log the lines that LoadIdentity writes on every failed
    // try.
    if (FileExists(GetFullPath(kIdentityFile))) LoadIdentity();
}

bool SyncMasterFolder::SaveIdentity() {
    const StringSerializable* name = LogName();
    LogMessage(LOG_MYDEVICES, "MD[%O]: Saving identity", name);
    if (!core_->IsStateLoaded()) {
        LogMessage(LOG_MYDEVICES, "MD[%O]: [save identity] sync manager is not initialized", name);
        return false;
    }
    const std::shared_ptr<UserIdentity> identity = core_->GetIdentity();
    if (!identity) {
        LogMessage(LOG_MYDEVICES, "MD[%O]: [save identity] no identity", name);
        return false;
    }
    BencodedDict stored;
    // The steps run in this order and stop at the first failure, so no file is written for an
    // identity that could not be serialized or without its directory.
    const bool ok = identity->Save(stored) && EnsureDirectory(GetFullPath("")) &&
                    SaveRecordFile(GetFullPath(kIdentityFile), stored);
    if (ok)
        LogMessage(LOG_MYDEVICES, "MD[%O]: [save identity] identity saved", name);
    else
        LogMessage(LOG_MYDEVICES, "MD[%O]: [save identity] failed to save identity", name);
    // The identity is already held by the core, so the wait ends even if the file could not be
    // written; the return value tells about the write.
    waiting_identity_ = false;
    identity_wait_state_ = 2;
    Init();
    return ok;
}

// Adds each valid identity of one directory to the database. The trust level comes from the
// directory and not from the file's content.
void SyncMasterFolder::LoadIdentitiesOf(const std::string& directory, bool trusted) {
    std::vector<std::string> names;
    if (!DirectoryExists(directory) || ListDirectory(&names, directory, false) != 0) return;
    for (const std::string& name : names) {
        const std::string path = directory + "/" + name;
        BencodedDict stored;
        // Entries that are not readable bencoded files are passed over silently, among them the
        // "untrusted" subdirectory when the trusted one is listed.
        if (!FileExists(path) || !MdLoadBencodeFile(path, &stored)) continue;
        auto identity = std::make_shared<UserIdentity>(stored);
        if (!identity->IsValid()) {
            LogMessage(LOG_MYDEVICES, "MD[%O]: [load identity DB] skipped invalid identity %s",
                       LogName(), name.c_str());
            continue;
        }
        identity_db_.AddIdentity(std::move(identity), trusted);
    }
}

bool SyncMasterFolder::LoadIdentityDB() {
    const StringSerializable* name = LogName();
    LogMessage(LOG_MYDEVICES, "MD[%O]: Loading identity DB", name);
    if (!CheckReady("load identity DB")) {
        LogMessage(LOG_MYDEVICES, "MD[%O]: Failed to load identity DB", name);
        return false;
    }
    if (GetKindState(MdRecordKind::Identities).loading) {
        LogMessage(LOG_MYDEVICES, "MD[%O]: loading identity DB is already in progress", name);
        return false;
    }
    BeginLoad(MdRecordKind::Identities);
    LoadIdentitiesOf(GetFullPath(kIdentitiesDir), true);
    LoadIdentitiesOf(GetFullPath(kUntrustedDir), false);
    // The user's own identity is added as trusted whatever the directories hold.
    if (std::shared_ptr<UserIdentity> own = core_->GetIdentity())
        identity_db_.AddIdentity(std::move(own), true);
    EndLoad(MdRecordKind::Identities);
    return true;
}

// Writes a file for each known identity that has none yet. The result tells only whether the pass
// ran; failures of single files do not change it.
bool SyncMasterFolder::SaveIdentityDB() {
    const StringSerializable* name = LogName();
    LogMessage(LOG_MYDEVICES, "MD[%O]: Saving identity DB", name);
    if (!CheckReady("save identity DB")) {
        LogMessage(LOG_MYDEVICES, "MD[%O]: Failed to save identity DB", name);
        return false;
    }
    if (GetKindState(MdRecordKind::Identities).loading) {
        LogMessage(LOG_MYDEVICES, "MD[%O]: [save identity DB] loading identity DB is in progress",
                   name);
        return false;
    }
    BeginSave(MdRecordKind::Identities);
    const std::string base = GetFullPath(kIdentitiesDir);
    EnsureDirectory(base);
    EnsureDirectory(GetFullPath(kUntrustedDir));
    const std::shared_ptr<UserIdentity> own = core_->GetIdentity();
    identity_db_.ForEach([&](const IdentityDB::IdentityDbRecord& record) {
        const std::shared_ptr<UserIdentity>& identity = record.GetIdentity();
        // The user's own identity is kept in its own file, written by SaveIdentity.
        if (!identity || identity == own) return;
        const std::string user_id = identity->GetUserId();
        // The user id is the whole file name, without an extension, and may come from another
        // device.
        if (!MdIsSafeFileName(user_id)) return;
        const std::string trusted_file = base + "/" + user_id;
        const std::string untrusted_file = base + "/untrusted/" + user_id;
        std::string target = untrusted_file;
        if (record.IsTrusted()) {
            // An identity that has become trusted must leave the untrusted directory, or the next
            // load would read it from both places.
            if (FileExists(untrusted_file)) {
                DeleteFile(untrusted_file);
                TellScanner(untrusted_file);
            }
            target = trusted_file;
        }
        // An existing file is left as it is, so an identity is written once for each trust level
        // and later passes cause no traffic.
        if (FileExists(target)) return;
        // Other users' identities carry no private keys.
        BencodedDict stored;
        if (identity->SavePublic(stored)) SaveRecordFile(target, stored);
    });
    EndSave(MdRecordKind::Identities);
    return true;
}
