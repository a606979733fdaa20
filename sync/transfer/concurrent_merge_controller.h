// A folder's limit on merges that run at once: merges register as active
// while a slot is free, merge messages that find none wait oldest first and
// are replayed one per ended merge, and a merge that changes the folder runs
// alone (the others are closed and new ones wait until it ends). The limit
// is the folder setting "merge_max_concurrent", read at each use.
//
// Threads: the core message thread (under the core lock).
#pragma once

#include <list>
#include <memory>

#include "sync/util/benc_entity.h"

class PeerMessageConnection;
class TransferSettings;

class ConcurrentMergeController {
public:
    explicit ConcurrentMergeController(std::shared_ptr<TransferSettings> settings);
    ~ConcurrentMergeController();
    ConcurrentMergeController(const ConcurrentMergeController&) = delete;
    ConcurrentMergeController& operator=(const ConcurrentMergeController&) = delete;

    // False while a merge runs alone or every slot is taken.
    bool CanStart() const;
    void AddActive(const std::shared_ptr<PeerMessageConnection>& connection);
    // Parks a copy of the message until a slot is free.
    void Enqueue(const BencodedDict& message,
                 const std::shared_ptr<PeerMessageConnection>& connection);
    // The connection's merge ended (or never started): its requests go, and
    // the oldest waiting message is replayed when a slot is now free.
    void Remove(const PeerMessageConnection* connection);
    // The connection's merge runs alone: every other active merge is closed.
    bool SetExclusive(const std::shared_ptr<PeerMessageConnection>& connection);
    // Drops the requests of connections that were closed meanwhile.
    void CheckExpiredRequests();
    // Closes every connection and forgets every request.
    void CloseAll();
    bool IsIdle() const;

    size_t active_count() const { return active_.size(); }
    size_t waiting_count() const { return waiting_.size(); }
    const std::shared_ptr<PeerMessageConnection>& exclusive() const { return exclusive_; }

private:
    struct MergeRequest {
        BencodedDict message;
        std::shared_ptr<PeerMessageConnection> connection;
    };

    size_t Limit() const;
    void StartNext();

    std::shared_ptr<TransferSettings> settings_;
    std::list<MergeRequest> active_;
    std::list<MergeRequest> waiting_;
    std::shared_ptr<PeerMessageConnection> exclusive_;
};
