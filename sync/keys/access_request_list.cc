/*
 * Keeps access requests in one vector, in order of arrival, and tells the core's listeners when
 * one is added, decided or dropped. Adding first looks for an equal request, then applies the cap
 * on waiting ones, and only then stores and announces. Both removal paths share one helper that
 * touches undecided requests alone.
 */
#include "sync/keys/access_request_list.h"

#include <utility>

#include "sync/core/core_listener_list.h"
#include "sync/core/core_lock.h"
#include "sync/core/sync_core_listener.h"
#include "sync/keys/access_request_host.h"
#include "sync/util/sync_serializer.h"

std::shared_ptr<AccessRequest> AccessRequestList::Add(std::shared_ptr<AccessRequest> request) {
    // Comes before the cap, so a repeated request gets its held object back even when the
    // invitation is full.
    for (const auto& held : requests_)
        if (held->IsSameRequest(*request)) return held;
    if (!request->IsDecided()) {
        size_t waiting = 0;
        for (const auto& held : requests_)
            if (!held->IsDecided() && held->GetInvite() == request->GetInvite()) ++waiting;
        // With the default cap of 100, a request that finds 99 waiting goes in; one that finds 100
        // gets null before the list or the listeners are touched.
        if (waiting >= max_undecided_per_invite_) return nullptr;
    }
    requests_.push_back(request);
    host_.GetListeners().Notify(&SyncCoreListener::OnNewAccessRequest, request);
    host_.RequestSave();
    return request;
}

void AccessRequestList::UpdateRequest(const BaseTransfer* folder, const ByteVector& identity_id,
                                      int32_t level) {
    // A listener may add requests while it hears of one: walk a copy.
    std::vector<std::shared_ptr<AccessRequest>> held = requests_;
    // Several requests can match, since one identity may ask through different invitations. The
    // loop sets nothing on a request itself; the level travels with the notice.
    for (const auto& request : held)
        if (request->GetFolder() == folder && request->GetIdentityId() == identity_id)
            host_.GetListeners().NotifyAccessRequest(request, level);
    host_.RequestSave();
}

template <class Match>
void AccessRequestList::RemoveUndecided(Match match) {
    std::vector<std::shared_ptr<AccessRequest>> removed;
    std::vector<std::shared_ptr<AccessRequest>> kept;
    for (auto& request : requests_) {
        if (match(*request) && !request->IsDecided())
            removed.push_back(std::move(request));
        else
            kept.push_back(std::move(request));
    }
    // The list takes its new form before any listener is called, and the notices walk a local
    // vector, so a listener that changes the list cannot upset the loop.
    requests_ = std::move(kept);
    for (const auto& request : removed)
        host_.GetListeners().Notify(&SyncCoreListener::OnAccessRequestDeleted, request);
}

void AccessRequestList::RemoveForFolder(const BaseTransfer* folder) {
    // Requests whose folder is gone hold null too; without this return, a null argument would
    // match them and drop the undecided ones.
    if (folder == nullptr) return;
    RemoveUndecided(
        [folder](const AccessRequest& request) { return request.GetFolder() == folder; });
    // The request holds a plain pointer that does not own the folder, so it must be cleared before
    // the folder is destroyed.
    for (const auto& request : requests_)
        if (request->GetFolder() == folder) request->ClearFolder();
}

void AccessRequestList::RemoveUndecidedForInvite(const std::string& invite) {
    RemoveUndecided(
        [&invite](const AccessRequest& request) { return request.GetInvite() == invite; });
}

size_t AccessRequestList::CountPending() const {
    CoreLock lock;
    size_t pending = 0;
    for (const auto& request : requests_)
        if (!request->IsDecided()) ++pending;
    return pending;
}

void AccessRequestList::Save(SyncSerializer& out) const {
    BencodedList list;
    for (const auto& request : requests_) {
        BencodedDict stored;
        if (request->Save(stored)) list.Append(stored);
    }
    out.AppendString("access_requests");
    out.AppendEntity(list);
}

// Appends directly instead of through Add, so loading announces nothing, asks for no save and
// applies no cap.
void AccessRequestList::Load(const BencodedDict& state) {
    const BencodedList* list = state.GetList("access_requests");
    if (list == nullptr) return;
    for (size_t i = 0; i < list->GetCount(); ++i) {
        const BencodedDict* stored = list->GetDictAt(i);
        if (stored == nullptr) continue;
        auto request = std::make_shared<AccessRequest>(host_, *stored);
        if (request->GetRequestedPermissions() != kAccessLevelUndecided)
            requests_.push_back(std::move(request));
    }
}
