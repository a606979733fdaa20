// One device's request for access to a folder through an invitation, as the
// inviting device records it: who asks (its public identity), through which
// invitation, what the invitation offers and what was decided. Requests that
// need no approval are decided when they are made; the others wait for the
// user. Decided requests are kept with the core state for good, so that the
// same identity asking again through the same invitation meets the earlier
// decision.
//
// Stored form (one dictionary of the core state's "access_requests" list):
// "requested_permissions", "granted_permissions", "req_time", "identity" (the
// identity's stored form), "folder" (the folder id, only while the folder
// exists), "addr" (compact, with port), "invite", "new_request" (0 or 1).
//
// Threads: the core message thread, under the core lock. Held through
// shared pointers by the core's list and by the listeners it tells.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"
#include "sync/util/net/sock_addr.h"

class AccessRequestHost;
class BaseTransfer;
class UserIdentity;

// The access an invitation offers or a decision gives.
enum AccessLevel : int32_t {
    kAccessLevelUndecided = 0,
    kAccessLevelRefused = 1,
    kAccessLevelReadOnly = 2,
    kAccessLevelReadWrite = 3,
    kAccessLevelOwner = 4,
    kAccessLevelEncrypted = 5,
    // Granted only to requesters whose version understands it.
    kAccessLevelV26 = 6,
};

class AccessRequest {
public:
    // ask_for_approval: 0 grants at once, 1 grants at once only an identity
    // the identity database knows, any other value leaves the request to the
    // user.
    AccessRequest(AccessRequestHost& host, BaseTransfer* folder,
                  std::shared_ptr<UserIdentity> identity, int32_t requested_level,
                  int32_t ask_for_approval, const SockAddr& address, std::string invite);
    // From a stored record. A record without a valid identity reads nothing
    // and keeps requested level 0, which the list drops.
    AccessRequest(AccessRequestHost& host, const BencodedDict& stored);
    AccessRequest(const AccessRequest&) = delete;
    AccessRequest& operator=(const AccessRequest&) = delete;

    // False when the identity cannot be written.
    bool Save(BencodedDict& out) const;

    // Same folder, same identity id and same invitation.
    bool IsSameRequest(const AccessRequest& other) const;
    // Records the decision: a grant (level 2 or more) makes the identity
    // known to the identity database; every decision goes to the
    // statistics. The listeners are not told here.
    void SetGrantedPermissions(int32_t level);

    bool IsDecided() const { return granted_permissions_ != kAccessLevelUndecided; }
    bool IsGranted() const { return granted_permissions_ >= kAccessLevelReadOnly; }

    BaseTransfer* GetFolder() const { return folder_; }
    void ClearFolder() { folder_ = nullptr; }
    const std::shared_ptr<UserIdentity>& GetIdentity() const { return identity_; }
    // Empty when the request has no identity.
    const ByteVector& GetIdentityId() const;
    int32_t GetRequestedPermissions() const { return requested_permissions_; }
    int32_t GetGrantedPermissions() const { return granted_permissions_; }
    int64_t GetRequestTime() const { return req_time_; }
    const SockAddr& GetAddress() const { return addr_; }
    const std::string& GetInvite() const { return invite_; }
    bool IsNewRequest() const { return new_request_; }
    void ClearNewRequest() { new_request_ = false; }

private:
    AccessRequestHost& host_;
    BaseTransfer* folder_ = nullptr;
    std::shared_ptr<UserIdentity> identity_;
    int32_t requested_permissions_ = kAccessLevelUndecided;
    int32_t granted_permissions_ = kAccessLevelUndecided;
    int64_t req_time_ = 0;
    SockAddr addr_;
    std::string invite_;
    bool new_request_ = true;
};
