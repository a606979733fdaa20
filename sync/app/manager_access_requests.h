// The manager's side of the access requests: the identity database of the
// device folder, the folders by key, the state save and the core's
// listeners, handed to the requests through their host interface.
//
// Threads: the core message thread, under the core lock.
#pragma once

#include <memory>
#include <string>

#include "sync/keys/access_request_host.h"

class SyncManager;

class ManagerAccessRequestHost final : public AccessRequestHost {
public:
    explicit ManagerAccessRequestHost(SyncManager& manager) : manager_(manager) {}

    bool IsIdentityKnown(const ByteVector& identity_id) override;
    void AddKnownIdentity(std::shared_ptr<UserIdentity> identity) override;
    BaseTransfer* FindFolderById(const ByteVector& folder_id) override;
    ByteVector GetFolderId(const BaseTransfer* folder) override;
    void RequestSave() override;
    CoreListenerList& GetListeners() override;
    void SendShareLinkApprovedEvent(const std::string& invite, bool approved) override;

private:
    SyncManager& manager_;
};
