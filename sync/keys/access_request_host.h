// What access requests need of the core that keeps them: the identity
// database, the folders by id, the state save, the listeners and the
// statistics. The manager implements it; the requests themselves live in the
// core layer and cannot reach the manager or the device folder directly.
//
// Threads: the core message thread, under the core lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/util/byte_vector.h"

class BaseTransfer;
class CoreListenerList;
class UserIdentity;

class AccessRequestHost {
public:
    virtual ~AccessRequestHost() = default;

    // Whether the identity database knows the id; false without a database.
    virtual bool IsIdentityKnown(const ByteVector& identity_id) = 0;
    // Into the identity database as a known (trusted) identity.
    virtual void AddKnownIdentity(std::shared_ptr<UserIdentity> identity) = 0;
    // The folder of the key's folder id; null when no folder has it.
    virtual BaseTransfer* FindFolderById(const ByteVector& folder_id) = 0;
    // The folder id bytes of the folder's key; empty when it has none.
    virtual ByteVector GetFolderId(const BaseTransfer* folder) = 0;
    // The next tick writes the state.
    virtual void RequestSave() = 0;
    virtual CoreListenerList& GetListeners() = 0;
    // The share-link statistics event: the invitation text and whether the
    // request was granted.
    virtual void SendShareLinkApprovedEvent(const std::string& invite, bool approved) = 0;
};
