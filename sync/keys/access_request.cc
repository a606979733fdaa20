/*
 * Holds one peer's request for access to a folder, from its arrival through the decision to its
 * stored record. A new request may be granted while it is constructed; otherwise the level arrives
 * later through SetGrantedPermissions. Save and the dictionary constructor are a pair sharing the
 * same keys, and the host resolves folders and identities for both.
 */
#include "sync/keys/access_request.h"

#include <utility>

#include "sync/keys/access_request_host.h"
#include "sync/keys/user_identity.h"
#include "sync/util/util_helpers.h"

AccessRequest::AccessRequest(AccessRequestHost& host, BaseTransfer* folder,
                             std::shared_ptr<UserIdentity> identity, int32_t requested_level,
                             int32_t ask_for_approval, const SockAddr& address, std::string invite)
    : host_(host),
      folder_(folder),
      identity_(std::move(identity)),
      requested_permissions_(requested_level),
      req_time_(GetCachedWallSeconds()),
      addr_(address),
      invite_(std::move(invite)) {
    bool grant = ask_for_approval == 0;
    // Mode 1 grants only to an identity the host already knows; a missing identity or empty id
    // stays ungranted, as does any mode other than 0 or 1.
    if (ask_for_approval == 1 && identity_ && !identity_->GetId().empty())
        grant = host_.IsIdentityKnown(identity_->GetId());
    if (grant) granted_permissions_ = requested_permissions_;
}

AccessRequest::AccessRequest(AccessRequestHost& host, const BencodedDict& stored) : host_(host) {
    const BencodedDict* identity = stored.GetDict("identity");
    // Without a valid identity loading stops here, leaving the remaining fields at their defaults,
    // so GetIdentityId returns an empty id.
    if (identity == nullptr) return;
    auto loaded = std::make_shared<UserIdentity>(*identity);
    if (!loaded->IsValid()) return;
    identity_ = std::move(loaded);
    ByteVector folder_id = stored.GetByteVector("folder");
    if (!folder_id.empty()) folder_ = host_.FindFolderById(folder_id);
    req_time_ = stored.GetInt64("req_time");
    requested_permissions_ = stored.GetInt("requested_permissions");
    granted_permissions_ = stored.GetInt("granted_permissions");
    ByteVector address = stored.GetByteVector("addr");
    if (!address.empty()) addr_.FromCompact(address.data(), address.size());
    invite_ = stored.GetText("invite");
    new_request_ = stored.GetInt("new_request") != 0;
}

bool AccessRequest::Save(BencodedDict& out) const {
    out.SetInt("requested_permissions", requested_permissions_);
    out.SetInt("granted_permissions", granted_permissions_);
    out.SetInt64("req_time", req_time_);
    BencodedDict identity;
    // A false return leaves the three numbers above already in `out`, so the caller must not store
    // that partial record.
    if (!identity_ || !identity_->Save(identity)) return false;
    out.Insert("identity", identity);
    if (folder_ != nullptr) {
        ByteVector folder_id = host_.GetFolderId(folder_);
        if (!folder_id.empty()) out.SetByteVector("folder", folder_id);
    }
    ByteVector address;
    addr_.AppendCompact(address, true);
    out.SetByteVector("addr", address);
    out.SetString("invite", invite_.data(), invite_.size());
    out.SetInt("new_request", new_request_ ? 1 : 0);
    return true;
}

const ByteVector& AccessRequest::GetIdentityId() const {
    // Static because the method returns a reference, which must outlive the call.
    static const ByteVector kNone;
    return identity_ ? identity_->GetId() : kNone;
}

bool AccessRequest::IsSameRequest(const AccessRequest& other) const {
    // Folders compare by pointer; level, time and address don't count, so a repeat asking for
    // another level still matches.
    return folder_ == other.folder_ && GetIdentityId() == other.GetIdentityId() &&
           invite_ == other.invite_;
}

void AccessRequest::SetGrantedPermissions(int32_t level) {
    granted_permissions_ = level;
    if (level >= kAccessLevelReadOnly && identity_) host_.AddKnownIdentity(identity_);
    // Sent for a refusal too, with false as the flag.
    host_.SendShareLinkApprovedEvent(invite_, level >= kAccessLevelReadOnly);
}
