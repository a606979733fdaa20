// What a folder does when its access list or a user's rights change, who its
// users and its peers' identities are, and whether a place may hold a folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "sync/core/core_lock.h"
#include "sync/core/run_context.h"
#include "sync/core/scheduled_task.h"
#include "sync/folder_status/transfer_error.h"
#include "sync/keys/acl_users.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/directory_root.h"
#include "sync/settings/sync_error.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/folder_peer_discovery.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/path_macros.h"
#include "sync/util/url_util.h"

namespace {

// The error scope in which OnACLUsersChanged looks for a revoked access and which it resets once
// access is back. Reading and clearing must use the same scope, or the old error would stay on the
// folder.
constexpr ErrorScope kAccessErrorScope = 2;

// The managed key of the transfer; null for another key or none.
std::shared_ptr<ManagedFolderKey> ManagedKeyOf(const BaseTransfer& transfer) {
    // The cast below has no runtime check, so IsManaged() is what makes it valid. The result
    // shares ownership with the folder's key, which therefore outlives any caller's use of it.
    std::shared_ptr<FolderKey> key = transfer.GetSharedFolderKey();
    if (!key || !key->IsManaged()) return nullptr;
    return std::static_pointer_cast<ManagedFolderKey>(key);
}

}  // namespace

// Does nothing while the transfer has no managed key or the key has no list yet. listened_acl_ is
// set only together with the registration, so it names the list that was given this transfer as
// its listener.
void BaseTransfer::ListenToAccessList() {
    const std::shared_ptr<ManagedFolderKey> key = ManagedKeyOf(*this);
    const std::shared_ptr<FolderACL> acl = key ? key->GetFolderACL() : nullptr;
    if (!acl) return;
    acl->SetListener(this);
    listened_acl_ = acl;
}

// Reacts to the list as a whole, while OnACLUsersChanged handles the named users. Revoked peers
// are dropped first, and then the state sync of the folder's peers is scheduled.
void BaseTransfer::OnACLChanged() {
    CoreLock lock;
    const std::shared_ptr<ManagedFolderKey> key = ManagedKeyOf(*this);
    const std::shared_ptr<FolderACL> acl = key ? key->GetFolderACL() : nullptr;
    if (acl && discovery_) {
        for (const std::shared_ptr<SyncPeer>& peer : peers_) {
            // A peer without a user id has no entry to look up, and an offline one is left alone.
            if (!peer->IsOnline() || peer->user_id().empty()) continue;
            const AccessACLEntry* access = acl->FindAccessEntry(peer->user_id());
            // A missing entry is not a revocation: only an entry found in the revoked state drops
            // the peer, so one whose user the list doesn't know stays connected.
            if (access == nullptr || access->GetState() != BaseACLEntry::kRevoked) continue;
            LogMessage(LOG_CORE, "SF[%s] [%04X]: access revoked, peer dropped",
                       TransferLogName().c_str(),
                       static_cast<uint32_t>(peer->peer_id().GetShortId()));
            discovery_->RemovePeer(peer->peer_id());
        }
    }
    // This and the invite cleanup stand outside the check above, so they also run for a folder
    // that has no access list or no discovery.
    for (const std::shared_ptr<SyncPeer>& peer : peers_)
        ScheduleTask(peer->state_sync_task(), "OnACLChanged");
    RemoveExpiredInvites();
}

// Works in two parts: it first passes on the identities of the changed users, then goes on only if
// this device's own user is among them.
void BaseTransfer::OnACLUsersChanged(const ACLIdSet& users) {
    CoreLock lock;
    if (!IsFilesControllerLoaded()) return;
    const std::shared_ptr<ManagedFolderKey> key = ManagedKeyOf(*this);
    const std::shared_ptr<FolderACL> acl = key ? key->GetFolderACL() : nullptr;
    if (!acl) return;
    const RunContext* context = GetRunContext();
    for (const ByteVector& id : users) {
        const AccessACLEntry* access = acl->FindAccessEntry(id);
        // An id may have no entry, or an entry without an identity; either is skipped and the
        // other ids are still handled.
        if (access == nullptr || !access->GetIdentity()) continue;
        if (context != nullptr && context->add_identity)
            context->add_identity(access->GetIdentity());
    }
    const std::shared_ptr<UserIdentity>& own = key->GetIdentity();
    if (!own || users.count(own->GetId()) == 0) return;
    // Scheduled before the access type is known, so the strategy task runs after a loss of rights
    // as well as after a gain.
    ScheduleTask(strategy_task_, "ACL changed");
    const std::shared_ptr<FolderUsersController> controller = GetUsersController();
    const int access = controller && controller->GetOwnUser()
                           ? controller->GetOwnUser()->GetAccessType()
                           : FolderUsersController::kNoUser;
    // A withdrawn entry is still no access: only a usable one comes back.
    const bool has_access = access >= FolderUsersController::kReadOnly;
    if (!has_access) return;
    // The scope is cleared only if it holds exactly the revoked error; another error found there
    // stays. The notification below doesn't depend on this, so it also goes out when there was
    // nothing to clear.
    if (GetFolderState().GetScopeErrorCode(kAccessErrorScope) == SE_FS_ACCESS_REVOKED)
        ErSetError(kAccessErrorScope, SE_NO_ERROR, false, std::string());
    NotifyAccessRegained();
}

// Builds a new controller on each call and returns null without a managed key. The const_cast is
// needed because the controller takes a mutable transfer, while this getter is const.
std::shared_ptr<FolderUsersController> BaseTransfer::GetUsersController() const {
    std::shared_ptr<ManagedFolderKey> key = ManagedKeyOf(*this);
    if (!key) return nullptr;
    return std::make_shared<FolderUsersController>(std::move(key), const_cast<BaseTransfer*>(this));
}

bool BaseTransfer::SetUserPermission(FolderUser& user, int type) {
    CoreLock lock;
    const std::shared_ptr<FolderUsersController> controller = GetUsersController();
    if (!controller) return false;
    // Read before the change, since the user object is handed to the controller by reference and
    // the notification needs the old type beside the new one.
    const int before = user.GetAccessType();
    if (!controller->SetUserAccessType(user, type)) return false;
    NotifyUserAccessChanged(user.access ? user.access->GetIdentity() : nullptr, before, type);
    return true;
}

std::shared_ptr<UserIdentity> BaseTransfer::GetPeerIdentity(const PeerID& id) const {
    const std::shared_ptr<ManagedFolderKey> key = ManagedKeyOf(*this);
    // This device's own id is answered from the key, so it works without a run context and without
    // a peer record. For other ids the user id comes from the peer and the context turns it into
    // an identity.
    if (key && key->GetPeerId() == id) return key->GetIdentity();
    const RunContext* context = GetRunContext();
    if (context == nullptr || !context->find_identity) return nullptr;
    const std::shared_ptr<SyncPeer> peer = FindSyncPeer(id);
    if (!peer || peer->user_id().empty()) return nullptr;
    return context->find_identity(peer->user_id());
}

// Checks in order: the context's permission, an existing directory's rights, then creation. A
// successful check can therefore have a side effect, because a missing folder is created on the
// way.
SYNC_ERROR BaseTransfer::CheckStoragePath(const std::string& path, const RunContext* context) {
    CoreLock lock;
    std::string resolved;
    if (context != nullptr && context->is_path_allowed &&
        !context->is_path_allowed(path, DirectoryRoot::kFolder, &resolved))
        return SE_FS_RESTRICTED_AREA;
    // The permission hook may fill in another path to use. Without a hook, or when it leaves this
    // empty, the caller's path stands; if that is empty too, there is no folder to check.
    if (resolved.empty()) resolved = path;
    if (resolved.empty()) return SE_FS_NO_FOLDER;
    struct stat status;
    // A path that doesn't exist and one that names something other than a directory both go on to
    // the steps below.
    if (stat(resolved.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        // The rights the file system grants this process, not its real user's.
        return faccessat(AT_FDCWD, resolved.c_str(), R_OK | W_OK, AT_EACCESS) == 0
                   ? SE_NO_ERROR
                   : SE_FS_NO_PERMISSIONS;
    // With a default place of folders configured, places are made there, not
    // wherever a path points.
    if (context != nullptr && context->default_folder_path &&
        !context->default_folder_path().empty())
        return SE_FS_NO_FOLDER;
    return CreateDirectoryPath(resolved) ? SE_NO_ERROR : SE_FS_NO_PERMISSIONS;
}

// Returns an empty string when expansion fails or gives nothing, so callers must treat empty as
// failure. Without a transfer the macro map is empty, and no values of a particular folder take
// part.
std::string BaseTransfer::ResolveFolderPath(const std::string& path, const BaseTransfer* transfer) {
    std::string expanded;
    // A macro without a value would leave a relative "%NAME%/..." that
    // resolves against whatever the working directory is.
    if (!TryExpandPathMacros(path, transfer ? transfer->path_patterns_ : PathMacroMap(),
                             &expanded) ||
        expanded.empty())
        return std::string();
    // Cloud paths leave before the canonical step, which is meant for paths of the local file
    // system.
    if (IsCloudPath(expanded.c_str())) return expanded;
    return GetCanonicalPathString(expanded);
}
