// A folder joined through a share link: it waits with the invitation's key
// (no files controller, no discovery of its own) while its invitation asks
// the inviting device for access, and becomes an ordinary folder once the
// real key arrives.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "sync/core/core_lock.h"
#include "sync/core/desktop/stat.h"
#include "sync/core/run_context.h"
#include "sync/core/sync_core_listener.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_link.h"
#include "sync/keys/sync_secret.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/transfer/folder_discovery_link.h"
#include "sync/transfer/slave_invite.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/benc_entity.h"
#include "sync/util/util_helpers.h"

namespace {

// Runs both ends of a folder invitation. On the joining side a SlaveInvite, built from a link or
// from the saved record, asks for access until a key arrives; adopting that key releases the
// invitation and makes the files controller. On the inviting side master_invites_ holds what
// GenerateLink, another device's record or the saved state added, and RemoveExpiredInvites thins
// it out. Both kinds reach the network through the factory from InviteDiscoveryFactory, are
// resumed and stopped with the folder, and are driven by TickInvites. GenerateLink calls AddInvite
// with the core lock held, so that lock has to allow nesting on one thread.
constexpr char kInviteKey[] = "invite";
constexpr char kInvitesKey[] = "invites";
constexpr char kAppLinkPrefix[] = "vtlsync://";
constexpr int32_t kApproveNewDevices = 1;
constexpr int32_t kAppLinkForm = 1;
// OnInviteKeyReceived looks for the revoked-access error in this scope and clears it there; errors
// in other scopes are not touched.
constexpr ErrorScope kInvitesAccessErrorScope = 2;

}  // namespace

SlaveInvite::DiscoveryFactory SyncFolder::InviteDiscoveryFactory() {
    // The folder owns its invitation, so it outlives every call.
    return [this](const std::shared_ptr<FolderKey>& key,
                  SyncDiscoveryCallback* callback) -> std::shared_ptr<FolderPeerDiscovery> {
        // Checked on each call, not when the factory is made: a factory handed out before the
        // folder has its pipe configuration or peer id gives null until then and discoveries
        // afterwards.
        if (!context_ || !key_ || !GetPipeConfig()) return nullptr;
        // The invitation's share speaks for this device as the folder does;
        // the folder's key learns the device's id when the folder joins the
        // network.
        if (!key_->GetPeerId().IsSet()) return nullptr;
        key->SetPeerId(key_->GetPeerId());
        // A copy, so that putting the folder's own settings layer in it does not change the
        // context the folder shares with others.
        auto context = std::make_shared<RunContext>(*context_);
        context->settings = settings_;
        return FolderDiscoveryLink::Create(context, GetPipeConfig(), key, callback, peers_policy_);
    };
}

// Replaces whatever invitation the folder had. The old one is dropped first, so a null or invalid
// newcomer leaves the folder with none.
void SyncFolder::KeepSlaveInvite(std::shared_ptr<SlaveInvite> invite) {
    slave_invite_.reset();
    if (!invite || !invite->IsValid()) return;
    slave_invite_ = std::move(invite);
    // On a stopped folder the invitation is only stored; Start resumes it later.
    if (!GetFolderState().IsStopped()) slave_invite_->Resume();
}

// Nothing is returned to the caller: when the link's fields do not make a valid invitation,
// KeepSlaveInvite discards it and slave_invite_ stays null.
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
    // The keys left in record_ are written back on save, so the stored invitation is taken out
    // even when it is ignored below; otherwise a stale one would live on. As this comes before the
    // read, `record` must not be record_ itself.
    record_.Erase(kInviteKey);
    const BencodedDict* stored = record.GetDict(kInviteKey);
    // An invitation left in the record of a folder that no longer waits for its key is ignored.
    if (stored == nullptr || !IsWaitingForKey()) return;
    KeepSlaveInvite(
        std::make_shared<SlaveInvite>(context_, *stored, InviteDiscoveryFactory(), this));
}

void SyncFolder::SaveSlaveInvite(BencodedDict& record) const {
    // Erased first, so a folder without an invitation saves no such key and one with an invitation
    // starts from a fresh dictionary.
    record.Erase(kInviteKey);
    if (!slave_invite_) return;
    BencEntity* entry = record.AddDict(kInviteKey);
    BencodedDict* stored = entry ? entry->AsDict() : nullptr;
    // An invitation whose identity cannot be written is left out rather
    // than stored in part.
    if (stored != nullptr && !slave_invite_->Serialize(*stored)) record.Erase(kInviteKey);
}

// Expired invitations go before the loop, so they are not polled once more.
void SyncFolder::TickInvites() {
    RemoveExpiredInvites();
    // Their answers may let an invitation go meanwhile.
    if (std::shared_ptr<SlaveInvite> invite = slave_invite_) {
        invite->AddKnownHosts(known_hosts_);
        invite->CheckExpired();
    }
    // A copy of the list: a tick may call back into the folder and add or drop invitations, which
    // would invalidate iterators over master_invites_. The copied pointers also keep each
    // invitation alive until its own call returns.
    const std::vector<std::shared_ptr<MasterInvite>> invites = master_invites_;
    for (const std::shared_ptr<MasterInvite>& invite : invites) {
        invite->AddKnownHosts(known_hosts_);
        invite->SecondsTick();
    }
}

void SyncFolder::OnAccessGranted(SlaveInvite* /*invite*/, std::shared_ptr<FolderKey> key) {
    OnInviteKeyReceived(std::move(key));
}

// Only the listeners are told. The invitation stays in slave_invite_, and the folder is neither
// removed nor stopped here.
void SyncFolder::OnAccessRejected(SlaveInvite* /*invite*/) {
    GetListeners().Notify(&SyncCoreListener::OnRequestRejected, static_cast<BaseTransfer*>(this));
}

// As with a rejection, the listeners are told and the invitation object is kept.
void SyncFolder::OnInviteExpired(SlaveInvite* /*invite*/) {
    GetListeners().Notify(&SyncCoreListener::OnRequestExpired, static_cast<BaseTransfer*>(this));
}

// A bad key, or one the core already has a folder for, changes nothing. A waiting folder adopts
// the key; for a folder that does not wait, adoption is skipped and only the steps after it run.
void SyncFolder::OnInviteKeyReceived(std::shared_ptr<FolderKey> key) {
    CoreLock lock;
    if (!key || !key->IsValid()) {
        DebugLog(LOG_CORE, "SF[%O]: Received bad key for folder: %s", key_.get(), path_.c_str());
        return;
    }
    DebugLog(LOG_CORE, "SF[%O]: Received key for folder: %s", key_.get(), path_.c_str());
    // A reference into the key, so it may be used only before the key is moved into
    // AdoptInviteKey.
    const ByteVector& id = key->GetId();
    if (context_ && context_->has_folder_with_key &&
        context_->has_folder_with_key(std::string(id.begin(), id.end()))) {
        DebugLog(LOG_CORE,
                 "SF[%O]: Got secret for folder %s, but secret already exists - skipping it",
                 key_.get(), path_.c_str());
        return;
    }
    // When the place refuses the controller, the error is left as it is and no permission change
    // is announced.
    if (IsWaitingForKey() && !AdoptInviteKey(std::move(key))) return;
    // Only the revoked-access code is cleared; another code in the same scope stays.
    if (GetFolderState().GetScopeErrorCode(kInvitesAccessErrorScope) == SE_FS_ACCESS_REVOKED)
        ErSetError(kInvitesAccessErrorScope, SE_NO_ERROR, false, std::string());
    NotifyPermissionChanged();
}

// Turns the waiting folder into an ordinary one. The order matters: the peer id is read from the
// old key before key_ is replaced, and the listeners hear of the approval only once the controller
// exists.
bool SyncFolder::AdoptInviteKey(std::shared_ptr<FolderKey> key) {
    // The device keeps the id it used while waiting, unless the delivered key already carries one.
    if (!key->GetPeerId().IsSet()) key->SetPeerId(key_->GetPeerId());
    // The invitation reports from inside its own call; it goes once that
    // returns.
    std::shared_ptr<SlaveInvite> invite = std::move(slave_invite_);
    slave_invite_.reset();
    // slave_invite_ is already empty here, so code reached from Stop finds no invitation on the
    // folder.
    if (invite) invite->Stop();
    // Has to come before CreateFilesController, which makes no controller for a folder that still
    // waits for its key.
    key_ = std::move(key);
    ListenToAccessList();
    if (!CreateFilesController()) return false;
    RegisterAclIdentities();
    GetListeners().Notify(&SyncCoreListener::OnRequestApproved, static_cast<BaseTransfer*>(this));
    // The folder now has another key: the manager's index of places and keys
    // is rebuilt and the state saved.
    if (context_ && context_->folder_place_changed) context_->folder_place_changed(this);
    return true;
}

void SyncFolder::RegisterAclIdentities() {
    // The IsManaged test is what makes the static_cast below valid; other keys have no access list
    // to read.
    if (!key_ || !key_->IsManaged() || !context_ || !context_->add_identity) return;
    const std::shared_ptr<FolderACL>& acl = static_cast<ManagedFolderKey&>(*key_).GetFolderACL();
    if (!acl) return;
    for (const auto& [id, entry] : acl->GetEntrySet().entries()) {
        (void)id;
        // The set can hold entries of other kinds; those, and access entries without an identity,
        // are skipped.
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
    for (const std::shared_ptr<MasterInvite>& invite : master_invites_) invite->Resume();
    BaseTransfer::Start(keep_state);
}

// Goes through Start's steps in reverse: the transfer first, then the invitations. They are
// stopped but kept, so the next Start resumes the same ones.
void SyncFolder::Stop(int32_t keep_state) {
    CoreLock lock;
    BaseTransfer::Stop(keep_state);
    if (slave_invite_) slave_invite_->Stop();
    for (const std::shared_ptr<MasterInvite>& invite : master_invites_) invite->Stop();
}

// False without a key and for a key that is not managed, so such folders are not barred from
// inviting by this test.
bool SyncFolder::LacksAuthority() const {
    return key_ && key_->IsManaged() &&
           !static_cast<const ManagedFolderKey&>(*key_).GetOwnAuthorityCertificate();
}

// A refused invitation leaves the list unchanged and requests no save.
bool SyncFolder::AddInvite(std::shared_ptr<MasterInvite> invite) {
    CoreLock lock;
    if (LacksAuthority() || !invite || !invite->IsValid()) return false;
    if (!GetFolderState().IsStopped()) invite->Resume();
    master_invites_.push_back(std::move(invite));
    if (context_ && context_->request_save) context_->request_save();
    return true;
}

// Reads the same stored form as LoadMasterInvites, but goes through AddInvite, so the authority
// test applies and a save is requested.
bool SyncFolder::AddInviteFromRecord(const BencodedDict& record) {
    auto invite =
        std::make_shared<MasterInvite>(context_, this, record, InviteDiscoveryFactory(), this);
    return invite->IsValid() && AddInvite(std::move(invite));
}

// Without authority every invitation goes, expired or not. No save is requested here; the shorter
// list is written with the next one.
void SyncFolder::RemoveExpiredInvites() {
    const bool all = LacksAuthority();
    std::erase_if(master_invites_, [all](const std::shared_ptr<MasterInvite>& invite) {
        return all || invite->IsExpired();
    });
}

// Appends to master_invites_ without clearing it, so a second load would double the entries.
// Authority is not tested here; the next RemoveExpiredInvites does that.
void SyncFolder::LoadMasterInvites(const BencodedDict& record) {
    record_.Erase(kInvitesKey);
    const BencodedList* stored = record.GetList(kInvitesKey);
    if (stored == nullptr) return;
    for (size_t i = 0; i < stored->GetCount(); ++i) {
        const BencodedDict* entry = stored->GetDictAt(i);
        // An entry that is not a dictionary or does not make a valid invitation is skipped, and
        // the rest still load.
        if (entry == nullptr) continue;
        auto invite =
            std::make_shared<MasterInvite>(context_, this, *entry, InviteDiscoveryFactory(), this);
        if (!invite->IsValid()) continue;
        if (!GetFolderState().IsStopped()) invite->Resume();
        master_invites_.push_back(std::move(invite));
    }
}

// The list is written even when it is empty, in place of the one the record held.
void SyncFolder::SaveMasterInvites(BencodedDict& record) const {
    record.Erase(kInvitesKey);
    BencEntity* entry = record.AddList(kInvitesKey);
    BencodedList* list = entry ? entry->AsList() : nullptr;
    if (list == nullptr) return;
    for (const std::shared_ptr<MasterInvite>& invite : master_invites_)
        if (BencodedDict* stored = list->AppendDict()) invite->Serialize(*stored);
}

void SyncFolder::OnAccessGranted(MasterInvite* /*invite*/,
                                 const std::shared_ptr<UserIdentity>& identity, int32_t /*level*/) {
    if (identity && context_ && context_->add_identity) context_->add_identity(identity);
    // Counted even when the device came without an identity.
    if (context_) context_->stat->SendSyncMFEvent("link");
}

// Adds up the downloaded files only: with files of 100 and 30 bytes here and one of 50 not yet
// downloaded, the result is 130.
uint64_t SyncFolder::GetLocalFilesSize() const {
    const std::shared_ptr<SyncFilesController>& controller = GetFilesController();
    SyncFileEntryTree* tree = controller ? controller->GetTree() : nullptr;
    // While the controller still works, the figure would be a guess.
    if (tree == nullptr || !controller->IsIdle()) return 0;
    uint64_t total = 0;
    // Nodes without an entry pass the filter, which is why the loop tests for null again.
    auto accept = [](const SyncFileEntry* entry) {
        return entry == nullptr ||
               (entry->IsCreated(true) && !entry->HasFlag(SyncFileEntry::kIgnored));
    };
    for (SyncNode::_d_iterator it(tree->GetRoot(), accept); !it.AtEnd(); ++it) {
        const SyncFileEntry* entry = it->GetEntry();
        // The test for a positive size also keeps a negative one from turning into a huge unsigned
        // number in the cast.
        if (entry != nullptr && entry->GetType() == kEntryFile && entry->GetSize() > 0 &&
            entry->IsDownloaded(true))
            total += static_cast<uint64_t>(entry->GetSize());
    }
    return total;
}

// The invitation is made and kept first and the link is written from the same values, so no link
// is given out for an invitation the folder refused. Each failure returns an empty string.
std::string SyncFolder::GenerateLink(int32_t permissions, uint64_t validity, uint32_t approve_count,
                                     int32_t approval_mode, int32_t form, bool use_mobile_proxy,
                                     const std::string& name) {
    CoreLock lock;
    // A waiting folder has only the invitation's key, not the folder's, so it has nothing to share
    // yet.
    if (!key_ || IsWaitingForKey()) return std::string();
    if (approval_mode == kApproveNewDevices &&
        !(context_ && context_->has_device_folder && context_->has_device_folder())) {
        LogMessage(LOG_CORE,
                   "SF[%O]: Failed to create a link of type APPROVE_NEW, because MD is not set",
                   key_.get());
        SOFT_ASSERT(!"a link that approves new devices needs the device folder");
        return std::string();
    }
    MasterInvite::Params params;
    // Each link gets a new secret. The same value goes into the invitation and into the link,
    // which is how the two belong together.
    params.secret = SyncSecret::GenerateC();
    params.valid_for = static_cast<int64_t>(validity);
    params.access_permissions = permissions;
    params.approve_count = static_cast<int32_t>(approve_count);
    params.ask_for_approval = approval_mode;
    params.use_mobile_proxy = use_mobile_proxy;
    auto invite =
        std::make_shared<MasterInvite>(context_, this, params, InviteDiscoveryFactory(), this);
    if (!AddInvite(invite)) return std::string();
    GetListeners().Notify(&SyncCoreListener::OnSyncFolderInviteGenerated,
                          static_cast<BaseTransfer*>(this));

    SyncLink::FolderLinkFields fields;
    fields.name = name;
    // Without a given name the last part of the path is used: "/srv/data/Photos" has its last
    // slash at index 9, so the name is "Photos". A path without a slash is used whole.
    if (fields.name.empty()) {
        const size_t slash = path_.find_last_of('/');
        fields.name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    }
    // The link carries 0 while the files controller is still busy.
    fields.size = GetLocalFilesSize();
    fields.type = key_->IsManaged() ? SyncLink::kManagedFolderLink : SyncLink::kFolderLink;
    fields.share_id = key_->GetId();
    fields.secret = params.secret;
    // The invitation takes a duration, the link a point in time: a validity of 3600 at wall-clock
    // second 1700000000 gives 1700003600. 0 stays 0 and means no expiry.
    fields.expiry = validity != 0 ? static_cast<int64_t>(validity) + GetCachedWallSeconds() : 0;
    fields.access = permissions;
    // Any `form` other than 1 gives the web link.
    std::string link =
        form == kAppLinkForm
            ? SyncLink::FormatFolderLink(kAppLinkPrefix, fields, false)
            : SyncLink::FormatFolderLink(GetGeneralSettings().share_link_server.Copy(), fields);
    GetListeners().Notify(&SyncCoreListener::OnLinkGenerated, static_cast<BaseTransfer*>(this));
    return link;
}

// Works only while the folder still holds its invitation, so it has to run before slave_invite_ is
// let go; once a key was adopted the directory is left alone. A directory that is already gone or
// not empty is passed over silently, with two codes for the latter because systems may report
// either. Other failures are only logged.
void SyncFolder::RemoveWaitingDirectory() {
    if (!slave_invite_ || path_.empty()) return;
    // rmdir takes an empty directory only, and never follows a link.
    if (rmdir(path_.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
        LogMessage(LOG_CORE, "SF[%O]: cannot remove the empty folder \"%s\": %s", key_.get(),
                   path_.c_str(), strerror(errno));
}
