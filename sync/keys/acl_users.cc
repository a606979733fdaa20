/*
 * Builds a snapshot of who may do what in a folder from its access list, and carries out an
 * owner's change by signing entry changes. The constructor collects one record per access entry
 * and shares the entries with the list, so a revocation made through the list shows at once in the
 * records. SetUserAccessType is gated by IsOwner and then runs a few small steps on the list,
 * chosen by the wanted type. The access type is not stored: GetAccessType works it out from the
 * entry states on each call. Core listeners are told after the last step.
 */
#include "sync/keys/acl_users.h"

#include "sync/core/core_listener_list.h"
#include "sync/crypto/x509_certificate.h"
#include "sync/keys/acl_text.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/util/base64.h"

namespace {

using acl_text::Obj;

// The look-ups hand out raw pointers; going back to the list by id yields an owning one, so a
// record keeps its entry alive even when the list replaces it. T must be the entry's real class,
// since the cast is unchecked.
template <class T>
std::shared_ptr<T> SharedOf(const FolderACL& acl, const BaseACLEntry* entry) {
    return entry != nullptr ? std::static_pointer_cast<T>(acl.GetShared(entry->GetId())) : nullptr;
}

const StringSerializable* KeyText(const std::shared_ptr<ManagedFolderKey>& key) {
    return static_cast<const FolderKey*>(key.get());
}

}  // namespace

int FolderUser::GetAccessType() const {
    // The highest right is tested first, so valid authority makes an owner whatever the write
    // entry says. With valid access and a revoked write entry the result is 2; with access revoked
    // as well it is 1.
    if (!access) return FolderUsersController::kNoUser;
    if (authority && authority->GetState() == BaseACLEntry::kValid)
        return FolderUsersController::kOwner;
    if (write && write->GetState() == BaseACLEntry::kValid)
        return FolderUsersController::kReadWrite;
    if (access->GetState() == BaseACLEntry::kValid) return FolderUsersController::kReadOnly;
    return FolderUsersController::kWithdrawn;
}

FolderUsersController::FolderUsersController(std::shared_ptr<ManagedFolderKey> key,
                                             BaseTransfer* transfer)
    : key_(std::move(key)), transfer_(transfer), ownUser_(std::make_shared<FolderUser>()) {
    // Without a key or list the controller stays empty, but ownUser_ is still an object, so
    // IsOwner answers false and SetUserAccessType stops before it touches the list.
    if (!key_ || !key_->GetFolderACL()) return;
    const FolderACL& acl = *key_->GetFolderACL();
    ownUser_->access = SharedOf<AccessACLEntry>(acl, key_->GetOwnAccessEntry());
    ownUser_->write = SharedOf<WriteACLEntry>(acl, key_->GetOwnWriteEntry());
    ownUser_->authority = SharedOf<AuthorityACLEntry>(acl, key_->GetOwnAuthorityEntry());
    for (const auto& [id, entry] : acl.GetEntrySet().entries()) {
        if (entry->GetType() != BaseACLEntry::kAccess) continue;
        auto user = std::make_shared<FolderUser>();
        user->access = std::static_pointer_cast<AccessACLEntry>(entry);
        // An access entry's id is the user's identity id, which write and authority entries also
        // name. Only valid ones are found here, so a revoked write entry leaves this field null.
        user->write = SharedOf<WriteACLEntry>(acl, acl.FindValidWriteEntry(id));
        user->authority = SharedOf<AuthorityACLEntry>(acl, acl.FindAuthorityEntry(id));
        users_.push_back(std::move(user));
    }
}

bool FolderUsersController::IsOwner() const {
    return ownUser_->access && ownUser_->authority &&
           ownUser_->authority->GetState() == BaseACLEntry::kValid;
}

std::shared_ptr<FolderUser> FolderUsersController::FindUser(const ByteVector& id) const {
    // An access entry without an identity reports an empty id, so an empty query must not reach
    // the comparison.
    if (id.empty()) return nullptr;
    for (const auto& user : users_) {
        if (user->access && user->access->GetId() == id) return user;
    }
    return nullptr;
}

std::shared_ptr<FolderUser> FolderUsersController::FindUserByText(const std::string& text) const {
    return FindUser(Base32Decode(text));
}

bool FolderUsersController::SetUserAccessType(FolderUser& user, int type) {
    const ByteVector userId = user.access ? user.access->GetId() : ByteVector();
    DebugLog(LOG_ACL,
             "UsersController[%O]: SetUserAccessType - settings permissions %d for user %O",
             KeyText(key_), type, Obj(userId));
    if (!IsOwner()) {
        LogMessage(LOG_ACL, "UsersController[%O]: SetUserAccessType - not an owner", KeyText(key_));
        return false;
    }
    // Nothing to act on: no such type, no access entry, or the type it has.
    if (type < kWithdrawn || type > kOwner || !user.access || user.GetAccessType() == type)
        return false;
    FolderACL& acl = *key_->GetFolderACL();
    std::shared_ptr<X509SyncCertificate> ownCertificate = key_->GetOwnAuthorityCertificate();
    const AuthorityACLEntry* ownAuthority = ownUser_->authority.get();
    if (!ownCertificate || ownAuthority == nullptr) return false;
    const PeerID& peer = key_->GetPeerId();

    // Refused revocations (already revoked) leave that entry as it was.
    auto revokeAuthority = [&] {
        if (user.authority) acl.RevokeAuthority(*ownAuthority, *user.authority, 0);
    };
    auto revokeWrite = [&] {
        if (user.write) acl.RevokeWrite(*ownAuthority, *user.write, 0);
    };
    auto restoreAccess = [&] {
        // A revoked access entry can become valid again under its id. For revoked write and
        // authority entries ProcessEntries takes no further version from a peer, so the steps
        // below create new entries instead.
        if (user.access->GetState() == BaseACLEntry::kRevoked)
            user.access->SetState(BaseACLEntry::kValid, *ownCertificate, peer, 0);
    };
    auto createWrite = [&] {
        if (user.write && user.write->GetState() == BaseACLEntry::kValid) return;
        std::unique_ptr<WriteACLEntry> write =
            WriteACLEntry::Create(*user.access->GetIdentity(), *ownCertificate, peer);
        if (!write) return;
        // Read before the move, because the list owns the entry afterwards; the look-up by this id
        // then gives the record its shared pointer.
        const ByteVector id = write->GetId();
        acl.AddEntry(std::move(write));
        DebugLog(LOG_ACL, "UsersController[%O]: SetUserAccessType - created new write entry",
                 KeyText(key_));
        user.write = SharedOf<WriteACLEntry>(acl, acl.FindEntry(id));
        user.write->Dump();
    };
    auto createAuthority = [&] {
        if (user.authority && user.authority->GetState() == BaseACLEntry::kValid) return;
        const std::shared_ptr<UserIdentity>& identity = user.access->GetIdentity();
        std::shared_ptr<X509SyncCertificate> certificate = X509SyncCertificate::CreateIssued(
            ownCertificate, identity->GetAuthorityPublicKey(), identity->GetId(), true,
            BaseACLEntry::GenerateEventId());
        if (!certificate) return;
        std::unique_ptr<AuthorityACLEntry> authority =
            AuthorityACLEntry::Create(certificate, *ownCertificate, peer, 0);
        if (!authority) return;
        const ByteVector id = authority->GetId();
        acl.AddEntry(std::move(authority));
        DebugLog(LOG_ACL, "UsersController[%O]: SetUserAccessType - created new authority entry",
                 KeyText(key_));
        user.authority = SharedOf<AuthorityACLEntry>(acl, acl.FindEntry(id));
        user.authority->Dump();
    };

    switch (type) {
        case kWithdrawn:
            revokeAuthority();
            revokeWrite();
            user.access->SetState(BaseACLEntry::kRevoked, *ownCertificate, peer, 0);
            break;
        case kReadOnly:
            revokeAuthority();
            revokeWrite();
            restoreAccess();
            break;
        case kReadWrite:
            // Example: an owner with a valid write entry set to 3 has the authority revoked;
            // access and write are already valid, so the other two steps do nothing and
            // GetAccessType gives 3.
            revokeAuthority();
            restoreAccess();
            createWrite();
            break;
        case kOwner:
            restoreAccess();
            createWrite();
            createAuthority();
            break;
    }
    acl.DumpEntries();
    GetCoreListenerList().Notify(&SyncCoreListener::OnUserAccessChanged, transfer_);
    return true;
}
