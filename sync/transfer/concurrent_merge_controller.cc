/*
 * Tracks one folder's merges in an active list, a waiting queue and an exclusive slot, all holding
 * shared pointers to connections. The caller asks CanStart first, then either registers the
 * connection with AddActive or parks its message with Enqueue. Remove keeps things moving: it
 * frees the slot and replays the oldest usable message, whose listener then goes through the same
 * registration again.
 */
#include "sync/transfer/concurrent_merge_controller.h"

#include <algorithm>
#include <vector>

#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/peer_message_connection.h"

namespace {

template <class List>
void RemoveFirstOf(List& list, const PeerMessageConnection* connection) {
    auto found = std::find_if(list.begin(), list.end(), [connection](const auto& request) {
        return request.connection.get() == connection;
    });
    if (found != list.end()) list.erase(found);
}

}  // namespace

ConcurrentMergeController::ConcurrentMergeController(std::shared_ptr<TransferSettings> settings)
    : settings_(std::move(settings)) {}

ConcurrentMergeController::~ConcurrentMergeController() {
    CloseAll();
}

size_t ConcurrentMergeController::Limit() const {
    // Without settings the limit is 5. A zero or negative setting gives 0, and then CanStart stays
    // false and messages only queue up.
    const int32_t limit = settings_ ? settings_->Get<int>(TS_merge_max_concurrent) : 5;
    return limit > 0 ? static_cast<size_t>(limit) : 0;
}

bool ConcurrentMergeController::CanStart() const {
    return !exclusive_ && active_.size() < Limit();
}

// The stored message stays empty because only waiting requests are replayed. The limit is not
// checked here, so the caller must have asked CanStart.
void ConcurrentMergeController::AddActive(
    const std::shared_ptr<PeerMessageConnection>& connection) {
    active_.push_back(MergeRequest{BencodedDict(), connection});
}

void ConcurrentMergeController::Enqueue(const BencodedDict& message,
                                        const std::shared_ptr<PeerMessageConnection>& connection) {
    MergeRequest request{BencodedDict(), connection};
    request.message.CopyFrom(message);
    waiting_.push_back(std::move(request));
}

void ConcurrentMergeController::Remove(const PeerMessageConnection* connection) {
    // The exclusive slot and the active request are freed before CanStart is asked, or the ended
    // merge would still block the next one.
    if (exclusive_.get() == connection) exclusive_.reset();
    RemoveFirstOf(active_, connection);
    RemoveFirstOf(waiting_, connection);
    if (CanStart()) StartNext();
}

void ConcurrentMergeController::StartNext() {
    // A request whose connection closed meanwhile is dropped, and the next
    // one gets the slot: it would otherwise wait for another merge to end.
    while (!waiting_.empty()) {
        // The request leaves the queue before Replay, so whatever the listener then does to the
        // lists cannot meet it again.
        MergeRequest request = std::move(waiting_.front());
        waiting_.pop_front();
        std::shared_ptr<PeerMessageConnection> connection = request.connection;
        if (!connection || !connection->HasListener()) continue;
        // The listener treats it as newly received and registers it again.
        connection->Replay(request.message);
        return;
    }
}

bool ConcurrentMergeController::SetExclusive(
    const std::shared_ptr<PeerMessageConnection>& connection) {
    exclusive_ = connection;
    std::vector<std::shared_ptr<PeerMessageConnection>> closing;
    for (auto it = active_.begin(); it != active_.end();) {
        if (it->connection == connection) {
            ++it;
            continue;
        }
        // Closing waits until the loop is over, since a Close that led back into Remove could
        // invalidate the iterator. exclusive_ is already set, so such a Remove would start no
        // waiting merge.
        closing.push_back(it->connection);
        it = active_.erase(it);
    }
    for (const auto& other : closing)
        if (other) other->Close();
    return true;
}

void ConcurrentMergeController::CheckExpiredRequests() {
    // Every folder asks each second; an idle one holds nothing to look at.
    if (IsIdle()) return;
    // Remove changes both lists, so the check runs over copies, which also keep each connection
    // alive through its own removal.
    std::vector<std::shared_ptr<PeerMessageConnection>> all;
    for (const auto& request : active_) all.push_back(request.connection);
    for (const auto& request : waiting_) all.push_back(request.connection);
    if (exclusive_) all.push_back(exclusive_);
    for (const auto& connection : all) {
        if (!connection || connection->HasListener()) continue;
        DebugLog(LOG_MERGE, "%s - request[%p] is closed", "CheckExpiredRequests",
                 static_cast<const void*>(connection.get()));
        Remove(connection.get());
    }
}

void ConcurrentMergeController::CloseAll() {
    std::vector<std::shared_ptr<PeerMessageConnection>> all;
    for (const auto& request : active_) all.push_back(request.connection);
    for (const auto& request : waiting_) all.push_back(request.connection);
    // The queue is emptied before the first Close, so a Remove that came out of it would have
    // nothing to replay.
    active_.clear();
    waiting_.clear();
    exclusive_.reset();
    for (const auto& connection : all)
        if (connection) connection->Close();
}

bool ConcurrentMergeController::IsIdle() const {
    return !exclusive_ && active_.empty() && waiting_.empty();
}
