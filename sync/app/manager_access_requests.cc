/*
 * Passes the requests' calls on to the manager, turning folder ids from bytes into the strings it
 * looks folders up by, and back. Only the identity lookup takes the core lock itself.
 */
#include "sync/app/manager_access_requests.h"

#include <utility>

#include "sync/app/sync_manager.h"
#include "sync/core/core_lock.h"
#include "sync/core/desktop/stat.h"
#include "sync/core/run_context.h"
#include "sync/mydevices/identity_db.h"
#include "sync/transfer/base_transfer.h"

bool ManagerAccessRequestHost::IsIdentityKnown(const ByteVector& identity_id) {
    CoreLock lock;
    IdentityDB* database = manager_.GetIdentityDB();
    // With no identity database every identity counts as unknown.
    return database != nullptr && database->GetIdentity(identity_id, false) != nullptr;
}

void ManagerAccessRequestHost::AddKnownIdentity(std::shared_ptr<UserIdentity> identity) {
    manager_.AddIdentityToDB(std::move(identity), true);
}

BaseTransfer* ManagerAccessRequestHost::FindFolderById(const ByteVector& folder_id) {
    // The string is built from a range, so zero bytes inside the id are kept.
    return manager_.FindFolderByKey(std::string(folder_id.begin(), folder_id.end()));
}

ByteVector ManagerAccessRequestHost::GetFolderId(const BaseTransfer* folder) {
    // `folder` must not be null. The id stays in a local while its bytes are copied.
    const std::string id = folder->GetKeyId();
    return ByteVector(id.data(), id.size());
}

void ManagerAccessRequestHost::RequestSave() {
    manager_.RequestSave();
}

CoreListenerList& ManagerAccessRequestHost::GetListeners() {
    return manager_.GetListeners();
}

void ManagerAccessRequestHost::SendShareLinkApprovedEvent(const std::string& invite,
                                                          bool approved) {
    manager_.GetRunContext()->stat->SendShareLinkApprovedEvent(invite, approved);
}
