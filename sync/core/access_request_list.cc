#include "sync/core/access_request_list.h"

#include <algorithm>

#include "sync/core/core_listener_list.h"
#include "sync/core/sync_core_listener.h"

void AccessRequestList::RemoveForInvite(BaseTransfer* folder) {
    auto first = std::remove_if(requests_.begin(), requests_.end(),
                                [folder](const Request& request) { return request.folder == folder; });
    if (first == requests_.end()) return;
    requests_.erase(first, requests_.end());
    GetCoreListenerList().Notify(&SyncCoreListener::OnAccessRequestDeleted);
}
