// A folder joined through a share link: it waits with the invitation's key
// (no files controller, no discovery of its own) while its invitation asks
// the inviting device for access, and becomes an ordinary folder once the
// real key arrives.
#include "sync/core/core_lock.h"
#include "sync/core/folder_acl.h"
#include "sync/core/folder_key.h"
#include "sync/core/run_context.h"
#include "sync/core/sync_link.h"
#include "sync/core/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/transfer/folder_discovery_link.h"
#include "sync/transfer/slave_invite.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/benc_entity.h"

namespace {

constexpr char kInviteKey[] = "invite";
constexpr ErrorScope kAccessErrorScope = 2;

}  // namespace

SlaveInvite::DiscoveryFactory SyncFolder::InviteDiscoveryFactory() {
    // The folder owns its invitation, so it outlives every call.
    return [this](const std::shared_ptr<FolderKey>& key,
                  SyncDiscoveryCallback* callback) -> std::shared_ptr<FolderPeerDiscovery> {
        if (!context_ || !key_ || !GetPipeConfig()) return nullptr;
        // The invitation's share speaks for this device as the folder does;
        // the folder's key learns the device's id when the folder joins the
        // network.
        if (!key_->GetPeerId().IsSet()) return nullptr;
        key->SetPeerId(key_->GetPeerId());
        auto context = std::make_shared<RunContext>(*context_);
        context->settings = settings_;
        return FolderDiscoveryLink::Create(context, GetPipeConfig(), key, callback, peers_policy_);
    };
}

void SyncFolder::KeepSlaveInvite(std::shared_ptr<SlaveInvite> invite) {
    slave_invite_.reset();
    if (!invite || !invite->IsValid()) return;
    slave_invite_ = std::move(invite);
    if (!GetFolderState().IsStopped()) slave_invite_->Resume();
}

void SyncFolder::StartSlaveInvite(const SyncLink& link, std::shared_ptr<UserIdentity> identity) {
    SlaveInvite::Params params;
    params.secret = link.secret;
    params.identity = std::move(identity);
    params.share_id = link.share_id;
    params.valid_till = link.expiry;
    params.master_peer = link.peer_id;
    params.master_version = link.version;
    KeepSlaveInvite(
        std::make_shared<SlaveInvite>(context_, params, InviteDiscoveryFactory(), this));
}

void SyncFolder::LoadSlaveInvite(const BencodedDict& record) {
    record_.Erase(kInviteKey);
    const BencodedDict* stored = record.GetDict(kInviteKey);
    if (stored == nullptr || !IsWaitingForKey()) return;
    KeepSlaveInvite(
        std::make_shared<SlaveInvite>(context_, *stored, InviteDiscoveryFactory(), this));
}

void SyncFolder::SaveSlaveInvite(BencodedDict& record) const {
    record.Erase(kInviteKey);
    if (!slave_invite_) return;
    BencEntity* entry = record.AddDict(kInviteKey);
    BencodedDict* stored = entry ? entry->AsDict() : nullptr;
    // An invitation whose identity cannot be written is left out rather
    // than stored in part.
    if (stored != nullptr && !slave_invite_->Serialize(*stored)) record.Erase(kInviteKey);
}

void SyncFolder::TickSlaveInvite() {
    // Its answers may let the invitation go meanwhile.
    std::shared_ptr<SlaveInvite> invite = slave_invite_;
    if (!invite) return;
    invite->AddKnownHosts(known_hosts_);
    invite->CheckExpired();
}

void SyncFolder::OnAccessGranted(SlaveInvite* /*invite*/, std::shared_ptr<FolderKey> key) {
    OnInviteKeyReceived(std::move(key));
}

void SyncFolder::OnAccessRejected(SlaveInvite* /*invite*/) {
    GetListeners().Notify(&SyncCoreListener::OnRequestRejected, static_cast<BaseTransfer*>(this));
}

void SyncFolder::OnInviteExpired(SlaveInvite* /*invite*/) {
    GetListeners().Notify(&SyncCoreListener::OnRequestExpired, static_cast<BaseTransfer*>(this));
}

void SyncFolder::OnInviteKeyReceived(std::shared_ptr<FolderKey> key) {
    CoreLock lock;
    if (!key || !key->IsValid()) {
        DebugLog(LOG_CORE, "SF[%O]: Received bad key for folder: %s", key_.get(), path_.c_str());
        return;
    }
    DebugLog(LOG_CORE, "SF[%O]: Received key for folder: %s", key_.get(), path_.c_str());
    const ByteVector& id = key->GetId();
    if (context_ && context_->has_folder_with_key &&
        context_->has_folder_with_key(std::string(id.begin(), id.end()))) {
        DebugLog(LOG_CORE,
                 "SF[%O]: Got secret for folder %s, but secret already exists - skipping it",
                 key_.get(), path_.c_str());
        return;
    }
    if (IsWaitingForKey() && !AdoptInviteKey(std::move(key))) return;
    if (GetFolderState().GetScopeErrorCode(kAccessErrorScope) == SE_FS_ACCESS_REVOKED)
        ErSetError(kAccessErrorScope, SE_NO_ERROR, false, std::string());
    NotifyPermissionChanged();
}

bool SyncFolder::AdoptInviteKey(std::shared_ptr<FolderKey> key) {
    if (!key->GetPeerId().IsSet()) key->SetPeerId(key_->GetPeerId());
    // The invitation reports from inside its own call; it goes once that
    // returns.
    std::shared_ptr<SlaveInvite> invite = std::move(slave_invite_);
    slave_invite_.reset();
    if (invite) invite->Stop();
    key_ = std::move(key);
    if (!CreateFilesController(true)) return false;
    RegisterAclIdentities();
    GetListeners().Notify(&SyncCoreListener::OnRequestApproved, static_cast<BaseTransfer*>(this));
    // The folder now has another key: the manager's index of places and keys
    // is rebuilt and the state saved.
    if (context_ && context_->folder_place_changed) context_->folder_place_changed(this);
    return true;
}

void SyncFolder::RegisterAclIdentities() {
    if (!key_ || !key_->IsManaged() || !context_ || !context_->add_identity) return;
    const std::shared_ptr<FolderACL>& acl = static_cast<ManagedFolderKey&>(*key_).GetFolderACL();
    if (!acl) return;
    for (const auto& [id, entry] : acl->GetEntrySet().entries()) {
        (void)id;
        const auto* access = dynamic_cast<const AccessACLEntry*>(entry.get());
        if (access != nullptr && access->GetIdentity())
            context_->add_identity(access->GetIdentity());
    }
}

void SyncFolder::Start(int32_t keep_state) {
    CoreLock lock;
    // A waiting folder whose invitation was let go (unusable) starts without
    // one: it keeps waiting until the user removes it.
    if (slave_invite_) slave_invite_->Resume();
    BaseTransfer::Start(keep_state);
}

void SyncFolder::Stop(int32_t keep_state) {
    CoreLock lock;
    BaseTransfer::Stop(keep_state);
    if (slave_invite_) slave_invite_->Stop();
}
