/*
 * Drops a folder's pending requests and carries the stored list through the state file. The two
 * lists are separate: Load and Save touch only the stored one, and RemoveForInvite only the
 * pending one.
 */
#include "sync/core/access_request_list.h"

#include <algorithm>

#include "sync/core/core_listener_list.h"
#include "sync/core/sync_core_listener.h"
#include "sync/util/sync_serializer.h"

void AccessRequestList::RemoveForInvite(BaseTransfer* folder) {
    auto first =
        std::remove_if(requests_.begin(), requests_.end(),
                       [folder](const Request& request) { return request.folder == folder; });
    // Nothing matched, so the listeners are not told.
    if (first == requests_.end()) return;
    requests_.erase(first, requests_.end());
    GetCoreListenerList().Notify(&SyncCoreListener::OnAccessRequestDeleted);
}

void AccessRequestList::Save(SyncSerializer& out) const {
    out.AppendString("access_requests");
    out.AppendEntity(stored_);
}

void AccessRequestList::Load(const BencodedDict& state) {
    // Starting from an empty list keeps entries of an earlier Load from surviving a state without
    // the key.
    stored_ = BencodedList();
    if (const BencodedList* list = state.GetList("access_requests")) stored_.CopyFrom(*list);
}
