/*
 * Runs the life of the device folder: SetSecret creates or joins one, Disconnect moves it to a
 * detached slot, and DeleteDisconnectedFolder takes it out of the core. Links lead into the same
 * path: ApplyLink either joins through SetSecret or sends this device's own secret, which the
 * receiving side's OnSecretReceived passes to SetSecret. SecondsTick drives everything that
 * depends on time, using the times stored by the other methods. At most one attached and one
 * detached folder are held, and the core must be set and its state loaded before SetSecret can
 * succeed.
 */
#include "sync/mydevices/master_folder_controller.h"

#include <errno.h>

#include <cstdio>

#include "sync/core/core_listener_list.h"
#include "sync/core/core_lock.h"
#include "sync/core/folders_storage_path.h"
#include "sync/core/run_context.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/settings_file.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/util_helpers.h"

namespace {

// The data text that marks the device folder's secret.
const char kDeviceFolderSecretData[] = "ms";
// Must stay an array and not become a pointer: ParseDeviceLink takes its length with sizeof.
const char kLinkScheme[] = "pnsync://";

// Gives 0 to 15 for a digit of either case, or -1 for any other character; 'b' gives 98 - 97 + 10
// = 11.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// False for a "%" not followed by two hexadecimal digits.
bool PercentDecode(const std::string& text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out->push_back(' ');
        } else if (text[i] != '%') {
            out->push_back(text[i]);
        } else {
            // A missing digit at the end of the text counts as -1, so "%4" is refused, while "%41"
            // gives 4 << 4 | 1 = 65, the letter A.
            const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
            if (high < 0 || low < 0) return false;
            out->push_back(static_cast<char>(high << 4 | low));
            // Skips the two digits; the loop itself steps over the percent sign.
            i += 2;
        }
    }
    return true;
}

// A device link: "pnsync://" + secret + "/?" + query. The secret is the
// host part; "t" and "st" come from the query, decoded. False when the text
// is no such URL.
struct DeviceLink {
    std::string secret;
    std::string t;
    std::string st;
};

bool ParseDeviceLink(const std::string& text, DeviceLink* link) {
    // The terminating zero is not part of the prefix, hence the minus one. Text that is only the
    // prefix is refused below.
    const size_t scheme = sizeof kLinkScheme - 1;
    if (text.size() <= scheme || text.compare(0, scheme, kLinkScheme) != 0) return false;
    const std::string rest = text.substr(scheme);
    const size_t end = rest.find_first_of("/?#");
    link->secret = rest.substr(0, end);
    // A host part holds no user, port or blanks.
    if (link->secret.find_first_of("@: \t\r\n%") != std::string::npos) return false;
    if (end == std::string::npos) return true;
    const size_t query = rest.find('?', end);
    if (query == std::string::npos) return true;
    std::string params = rest.substr(query + 1);
    const size_t fragment = params.find('#');
    if (fragment != std::string::npos) params.resize(fragment);
    size_t start = 0;
    // The last pair sets start to size + 1, which ends the loop; with "<" replaced for "<=" an
    // empty last pair would go unread, which changes nothing but the decoding.
    while (start <= params.size()) {
        size_t amp = params.find('&', start);
        if (amp == std::string::npos) amp = params.size();
        const std::string pair = params.substr(start, amp - start);
        const size_t eq = pair.find('=');
        std::string name;
        std::string value;
        // Without "=" the count is npos, so the whole pair becomes the name and the value stays
        // empty.
        if (!PercentDecode(pair.substr(0, eq), &name)) return false;
        if (eq != std::string::npos && !PercentDecode(pair.substr(eq + 1), &value)) return false;
        // The first of a repeated parameter counts.
        if (name == "t" && link->t.empty()) link->t = value;
        if (name == "st" && link->st.empty()) link->st = value;
        start = amp + 1;
    }
    return true;
}

}  // namespace

MasterFolderController::~MasterFolderController() {
    // The hand-over was given this object as its delegate, so it is dropped under the lock, before
    // the members are destroyed.
    CoreLock lock;
    transfer_secret_.reset();
}

// The context is held weakly: once it is gone, or has no listeners, the event is dropped silently.
// The locked pointer keeps the context alive while the listeners run.
void MasterFolderController::Notify(void (SyncCoreListener::*event)()) {
    if (const std::shared_ptr<RunContext> context = context_.lock();
        context != nullptr && context->listeners)
        context->listeners->Notify(event);
}

// Moves the attached folder to the detached slot. With keep_identity set, the folder is not left,
// the core keeps its identity and listeners are not told. With force set, the folder is deleted at
// once instead of after kDetachedSeconds.
SYNC_ERROR MasterFolderController::Disconnect(bool force, bool keep_identity) {
    LogMessage(LOG_MYDEVICES,
               "Master Folder Controller: disconnect master folder, force:%d, keep identity:%d",
               force ? 1 : 0, keep_identity ? 1 : 0);
    CoreLock lock;
    if (!master_folder_) {
        DebugLog(LOG_MYDEVICES, "Master Folder Controller: no master folder");
        return SE_FS_NO_FOLDER;
    }
    // Leaving comes first, so that a failure returns with the folder still attached and the
    // identity untouched.
    if (!keep_identity && !master_folder_->LeaveDeviceFolder()) return SE_UNKNOWN_ERROR;
    // There is room for one detached folder only, so an earlier one is removed before its slot is
    // reused.
    DeleteDisconnectedFolder();
    disconnected_folder_ = std::move(master_folder_);
    master_folder_.reset();
    // Starts the delay that SecondsTick measures.
    disconnect_time_ = GetCachedSteadySeconds();
    if (!keep_identity) {
        core_->SetIdentity(nullptr);
        Notify(&SyncCoreListener::OnMasterFolderDisconnected);
    }
    // A folder still waiting for its identity gets no delay either.
    if (force || disconnected_folder_->IsWaitingIdentity()) DeleteDisconnectedFolder();
    return SE_NO_ERROR;
}

void MasterFolderController::DeleteDisconnectedFolder() {
    CoreLock lock;
    if (!disconnected_folder_) return;
    DebugLog(LOG_MYDEVICES, "Master Folder Controller: delete disconnected folder");
    // The slot is emptied before the calls below, so a nested call returns early and ForgetFolder
    // finds nothing there to reset.
    std::shared_ptr<SyncMasterFolder> folder = std::move(disconnected_folder_);
    disconnected_folder_.reset();
    // Read before the core removes the folder; SetSecret passes it on when it creates the next
    // one.
    retired_directory_ = folder->GetDirectory();
    folder->ShutdownDeviceFolder();
    if (!core_->RemoveServiceFolder(folder.get())) {
        LogMessage(LOG_MYDEVICES, "Master Folder Controller: Can't remove master folder from Vudi");
    }
}

// Refusals come first and change nothing: the state must be loaded, no folder may be attached, a
// new folder needs an identity in the core, and a given secret must be a device folder's. The two
// wait times are used only when joining.
SYNC_ERROR MasterFolderController::SetSecret(const std::string& secret_text, int peer_wait_seconds,
                                             int stable_seconds) {
    DebugLog(LOG_MYDEVICES, "Master Folder Controller: set secret");
    if (!core_->IsStateLoaded()) {
        DebugLog(LOG_MYDEVICES, "Master Folder Controller: Vudi Manager is not initialized");
        return SE_SM_NOT_INITIALIZED;
    }
    if (master_folder_) {
        DebugLog(LOG_MYDEVICES, "Master Folder Controller: master folder exists");
        return SE_MF_ALREADY_EXISTS;
    }
    if (secret_text.empty() && !core_->GetIdentity()) {
        DebugLog(LOG_MYDEVICES, "Master Folder Controller: no identity");
        return SE_SM_NO_IDENTITY;
    }
    // Only a device folder's own secret makes one: any other would turn
    // someone's share into the folder that holds this user's keys.
    if (!secret_text.empty()) {
        const std::shared_ptr<SyncSecret> parsed = SyncSecret::Create(secret_text);
        if (!parsed || !parsed->IsMasterFolderSecret()) {
            DebugLog(LOG_MYDEVICES, "Master Folder Controller: invalid secret");
            return SE_SM_INVALID_SECRET;
        }
    }
    // Runs before the creation so that retired_directory_ already names the directory of the
    // folder just removed.
    DeleteDisconnectedFolder();
    CoreLock lock;
    SYNC_ERROR error = SE_NO_ERROR;
    SyncMasterFolder* folder =
        CreateMasterFolderTransfer(*core_, secret_text, retired_directory_, &error);
    if (folder == nullptr) {
        // A failure without a reason must not reach the caller as SE_NO_ERROR.
        if (error == SE_NO_ERROR) error = SE_UNKNOWN_ERROR;
        LogMessage(LOG_MYDEVICES,
                   "Master Folder Controller: cannot create master folder (error: %d)",
                   static_cast<int>(error));
        return error;
    }
    AttachFolder(folder);
    folder->InitNew();
    // A new folder stores the identity this device already has. A joined one looks for the
    // identity in the folder and may have to wait until it arrives from a peer.
    if (secret_text.empty()) {
        folder->SaveIdentity();
    } else {
        folder->LoadIdentityOrWait();
        // State 0 starts the watch in StepJoinWatch. If the identity was found at once, no watch
        // is needed.
        if (folder->IsWaitingIdentity()) folder->SetIdentityWaitState(0);
        peer_wait_seconds_ = peer_wait_seconds;
        stable_seconds_ = stable_seconds;
        link_time_ = GetCachedSteadySeconds();
        // Starting from zero, the first size above zero counts as a change and restarts the wait.
        last_size_ = 0;
    }
    Notify(&SyncCoreListener::OnMasterFolderSet);
    return SE_NO_ERROR;
}

std::string MasterFolderController::GetLink() {
    CoreLock lock;
    std::string secret;
    if (master_folder_) {
        const FolderKey* key = master_folder_->GetFolderKey();
        const std::shared_ptr<SyncSecret> held = key != nullptr ? key->GetSecret() : nullptr;
        if (held) secret = held->GetSecretText();
    } else {
        transfer_secret_ = SyncTransferSecret::CreateWithNewSecret(share_discovery_, this);
        if (transfer_secret_) secret = transfer_secret_->GetSecretText();
    }
    // The two st values select the branch ApplyLink takes on the other device. The device name is
    // escaped so that characters such as "&" cannot split the query.
    return std::string(kLinkScheme) + secret + "/?t=mf&st=" + (master_folder_ ? "mf" : "if") +
           "&dn=" + UrlEncodeUnreserved(core_->GetDeviceName());
}

// With st "mf" the link carries a device folder's secret and this device joins it. With st "if" it
// carries a hand-over secret, and this device sends back the secret of its own folder. Any other
// value is refused.
SYNC_ERROR MasterFolderController::ApplyLink(const std::string& text) {
    LogMessage(LOG_MYDEVICES, "Master Folder Controller: apply link");
    DeviceLink link;
    if (!ParseDeviceLink(text, &link)) {
        DebugLog(LOG_MYDEVICES, "Master Folder Controller: cannot parse link");
        return SE_INVALID_PARAMETER;
    }
    if (link.secret.empty() || link.t != "mf" || link.st.empty()) {
        DebugLog(LOG_MYDEVICES, "Master Folder Controller: invalid link");
        return SE_INVALID_PARAMETER;
    }
    const std::shared_ptr<SyncSecret> secret = SyncSecret::Create(link.secret);
    if (!secret) {
        DebugLog(LOG_MYDEVICES, "Master Folder Controller: invalid secret");
        return SE_INVALID_PARAMETER;
    }
    if (link.st == "mf") {
        CoreLock lock;
        if (master_folder_) {
            DebugLog(LOG_MYDEVICES, "Master Folder Controller: invalid secret");
            return SE_MF_ALREADY_EXISTS;
        }
        // Only a device folder's own secret makes one: any other secret
        // would make a folder of the user's keys out of someone's share.
        if (!secret->IsMasterFolderSecret()) {
            DebugLog(LOG_MYDEVICES, "Master Folder Controller: invalid secret");
            return SE_INVALID_PARAMETER;
        }
        // SetSecret takes the core lock again while it is held here, so the lock has to allow
        // nested use by one thread.
        return SetSecret(link.secret, kJoinWaitSeconds, kJoinWaitSeconds);
    }
    if (link.st != "if") {
        DebugLog(LOG_MYDEVICES, "Master Folder Controller: invalid parameter");
        return SE_INVALID_PARAMETER;
    }
    CoreLock lock;
    if (!master_folder_) {
        // The empty text asks for a new folder, which needs an identity: without one SetSecret
        // refuses with SE_SM_NO_IDENTITY and nothing is sent.
        const SYNC_ERROR made = SetSecret(std::string(), kJoinWaitSeconds, kJoinWaitSeconds);
        if (made != SE_NO_ERROR) {
            DebugLog(LOG_MYDEVICES,
                     "Master Folder Controller: cannot create master folder (error: %d)",
                     static_cast<int>(made));
            return made;
        }
    }
    const FolderKey* key = master_folder_ ? master_folder_->GetFolderKey() : nullptr;
    const std::shared_ptr<SyncSecret> own = key != nullptr ? key->GetSecret() : nullptr;
    if (!own) return SE_UNKNOWN_ERROR;
    // Replaces any hand-over still running, including one started by GetLink.
    transfer_secret_ = SyncTransferSecret::Create(share_discovery_, link.secret, this);
    if (!transfer_secret_) return SE_INVALID_PARAMETER;
    // The data text must match what OnSecretReceived compares against, or the receiver ignores the
    // secret.
    transfer_secret_->SendSecret(own->GetSecretText(), kDeviceFolderSecretData);
    return SE_NO_ERROR;
}

// A folder marked as disconnected goes to the detached slot, any other becomes the attached one.
// The pointer kept here has an empty deleter and never frees the folder, so ForgetFolder or
// ReleaseFolders must clear it before the core destroys the object.
void MasterFolderController::AttachFolder(SyncMasterFolder* folder) {
    if (folder == nullptr) {
        LogMessage(LOG_MYDEVICES, "Master Folder Controller: Can't set NULL as Master Folder");
        return;
    }
    // The core owns the folder and tells ForgetFolder before it goes.
    std::shared_ptr<SyncMasterFolder> held(folder, [](SyncMasterFolder*) {});
    // A device folder this device left waits for its deletion.
    if (folder->IsDisconnected()) {
        SOFT_ASSERT(!disconnected_folder_);
        disconnected_folder_ = std::move(held);
        // The time of leaving is not known here, so the full delay starts from the moment of
        // attaching.
        disconnect_time_ = GetCachedSteadySeconds();
        if (!master_folder_) return;
    } else {
        if (master_folder_) {
            SOFT_ASSERT(!"a second device folder");
            LogMessage(
                LOG_MYDEVICES,
                "Master Folder Controller: set master folder when master folder is not NULL");
        }
        master_folder_ = std::move(held);
    }
    // A detached folder is not kept beside an attached one: whichever of the two arrives second,
    // the detached one goes now.
    if (disconnected_folder_ && master_folder_) DeleteDisconnectedFolder();
}

// Compares addresses as BaseTransfer pointers, the type the core passes. A folder that is neither
// of the two changes nothing.
void MasterFolderController::ForgetFolder(const BaseTransfer* folder) {
    if (master_folder_ && static_cast<const BaseTransfer*>(master_folder_.get()) == folder)
        master_folder_.reset();
    if (disconnected_folder_ &&
        static_cast<const BaseTransfer*>(disconnected_folder_.get()) == folder)
        disconnected_folder_.reset();
}

// Only lets go of the pointers; unlike Shutdown it does not call ShutdownDeviceFolder.
void MasterFolderController::ReleaseFolders() {
    master_folder_.reset();
    disconnected_folder_.reset();
}

void MasterFolderController::SecondsTick() {
    if (transfer_secret_ && transfer_secret_->IsDisconnected()) transfer_secret_.reset();
    // The comparison is strict: a folder detached at second 100 is still kept at 130 and deleted
    // at the first tick from 131 on.
    if (disconnected_folder_ && GetCachedSteadySeconds() - disconnect_time_ > kDetachedSeconds)
        DeleteDisconnectedFolder();
    if (!master_folder_) return;
    master_folder_->RetryIdentity();
    // The pointer is tested again because RetryIdentity runs in between and the folder may no
    // longer be attached after it.
    if (master_folder_ && master_folder_->IsWaitingIdentity()) StepJoinWatch();
}

// A small state machine kept in the folder. State 0 waits for a peer and goes to 1 when one
// connects or to 3 when time runs out; state 1 watches the size and goes to 4 when it stops
// changing. In 3 and 4 nothing more happens here. The caller makes sure that a folder is attached
// and still waits for its identity.
void MasterFolderController::StepJoinWatch() {
    SyncMasterFolder& folder = *master_folder_;
    const int64_t now = GetCachedSteadySeconds();
    switch (folder.GetIdentityWaitState()) {
        case 0: {
            // With a start at second 100 and a wait of 60, the limit is reached at 160. It is
            // tested before the peers, so one first seen in that tick comes too late.
            if (now >= link_time_ + peer_wait_seconds_) {
                LogMessage(LOG_MYDEVICES,
                           "Master Folder Controller: no device of the user came within %d "
                           "seconds",
                           static_cast<int>(peer_wait_seconds_));
                folder.Stop(0);
                folder.SetIdentityWaitState(3);
                Notify(&SyncCoreListener::OnMasterFolderStatusChanged);
                return;
            }
            for (const std::shared_ptr<SyncPeer>& peer : folder.GetPeers()) {
                // One peer with a sync connection or any open connection is enough.
                if (peer && (peer->sync_connection() || !peer->open_connections().empty())) {
                    folder.SetIdentityWaitState(1);
                    // The same field now serves as the start of the size watch, so it has to be
                    // reset on entering state 1.
                    link_time_ = now;
                    break;
                }
            }
            return;
        }
        case 1: {
            const int64_t size =
                static_cast<int64_t>(folder.GetSizeStats().GetCurrentSizeOnDisk().GetSize());
            // Any change restarts the wait, growth or shrinkage. With a wait of 60 and the last
            // change seen at second 200, the folder is stopped at 260 if the identity is still
            // missing.
            if (size != last_size_) {
                link_time_ = now;
                last_size_ = size;
            } else if (now >= link_time_ + stable_seconds_) {
                LogMessage(LOG_MYDEVICES,
                           "Master Folder Controller: the device folder stopped loading");
                folder.Stop(0);
                // Set before the listeners are told, so they read the new state.
                folder.SetIdentityWaitState(4);
                Notify(&SyncCoreListener::OnMasterFolderStatusChanged);
            }
            return;
        }
        default:
            return;
    }
}

void MasterFolderController::PrepareShutdown() {
    CoreLock lock;
    transfer_secret_.reset();
    // A join that never got its identity is not carried over. Disconnect deletes such a folder at
    // once, without the usual delay, and clears the core's identity.
    if (master_folder_ && master_folder_->IsWaitingIdentity()) Disconnect(false, false);
}

void MasterFolderController::Shutdown() {
    // Both folders are shut down while the pointers are still held; only then are the pointers
    // released.
    if (master_folder_) master_folder_->ShutdownDeviceFolder();
    if (disconnected_folder_) disconnected_folder_->ShutdownDeviceFolder();
    master_folder_.reset();
    disconnected_folder_.reset();
}

// Data other than the device folder's mark is ignored without a log line. The secret comes from
// another device, so its kind is checked before it is used. If a folder has been attached
// meanwhile, SetSecret refuses and that folder stays.
void MasterFolderController::OnSecretReceived(SyncTransferSecret* transfer,
                                              const std::string& secret, const std::string& data) {
    SOFT_ASSERT(transfer == transfer_secret_.get());
    if (data != kDeviceFolderSecretData) return;
    // Only a device folder's own secret makes one.
    const std::shared_ptr<SyncSecret> parsed = SyncSecret::Create(secret);
    if (!parsed || !parsed->IsMasterFolderSecret()) {
        LogMessage(LOG_MYDEVICES, "Master Folder Controller: the secret handed over is refused");
        return;
    }
    SetSecret(secret, kJoinWaitSeconds, kJoinWaitSeconds);
}

void MasterFolderController::OnTransferFinished(SyncTransferSecret* transfer, int32_t code) {
    (void)transfer;
    SOFT_ASSERT(code == 0);
}

// ---- where new folders go, and at which level ----

std::shared_ptr<GeneralSettings> MasterFolderController::GeneralSettingsOfCore() const {
    // The context may already be gone, in which case the settings of the process are used.
    const std::shared_ptr<RunContext> context = context_.lock();
    return context ? context->general_settings : ProcessGeneralSettings();
}

void MasterFolderController::SetFoldersStoragePath(const std::string& path) {
    const std::shared_ptr<GeneralSettings> general = GeneralSettingsOfCore();
    // An empty path or the current one causes neither a save nor any work on disk.
    if (path.empty() || path == general->folders_storage_path.Copy()) return;
    general->folders_storage_path.Set(path);
    // The path is stored and saved before the directory is made, so it stays in force even when
    // that fails; the failure is only logged.
    SaveSettings();
    if (!CreateDirectoriesForPath((path + "/").c_str())) {
        // Copied at once, because later calls such as the logging may overwrite errno.
        const int error = errno;
        LogMessage(LOG_MYDEVICES,
                   "Master Folder Controller: MasterFolderController: failed to create folder "
                   "\"%s\" - %d",
                   (path + "/").c_str(), error);
    }
}

bool MasterFolderController::GetAod() const {
    return GeneralSettingsOfCore()->is_aod.load();
}

// Updates the setting and passes the value to the attached folder. It does not save:
// SetDefaultSyncLevel does that after its changes.
void MasterFolderController::SetAod(bool value) {
    const std::shared_ptr<GeneralSettings> general = GeneralSettingsOfCore();
    if (value == general->is_aod.load()) return;
    CoreLock lock;
    general->is_aod.store(value);
    if (master_folder_) master_folder_->SetAod(value);
}

bool MasterFolderController::GetAutoAddFolders() const {
    return GeneralSettingsOfCore()->md_auto_add_folders.load();
}

void MasterFolderController::SetAutoAddFolders(bool value) {
    const std::shared_ptr<GeneralSettings> general = GeneralSettingsOfCore();
    if (value == general->md_auto_add_folders.load()) return;
    // Stored before the folder is asked to update its default mode.
    general->md_auto_add_folders.store(value);
    if (master_folder_) master_folder_->UpdateSelfDefaultMode();
}

// Derives the level from two flags: 0 when folders are not added automatically, whatever the other
// flag says, otherwise 2 with GetAod set and 1 without.
int32_t MasterFolderController::GetDefaultSyncLevel() const {
    if (!master_folder_ || !master_folder_->IsConnectModeInitialized()) return -1;
    if (!GetAutoAddFolders()) return 0;
    return GetAod() ? 2 : 1;
}

bool MasterFolderController::SetDefaultSyncLevel(int32_t level) {
    if (level == GetDefaultSyncLevel()) return true;
    if (level < 0 || level > 2) {
        SOFT_ASSERT(!"a default sync level other than 0, 1 and 2");
        SaveSettings();
        return false;
    }
    // The reverse of GetDefaultSyncLevel: level 0 clears both flags, 1 sets only the automatic
    // adding, 2 sets both.
    SetAod(level == 2);
    SetAutoAddFolders(level != 0);
    // Until this is set, GetDefaultSyncLevel answers -1 even though the flags are stored.
    if (master_folder_) master_folder_->SetConnectModeInitialized(true);
    SaveSettings();
    return true;
}
