// The core's single list of access requests, in the order they came: at most
// one per folder, identity id and invitation. The user decides the waiting
// ones; decided ones stay, also when their folder goes, so that the same
// identity asking again meets its decision. Every change reaches the core's
// listeners and asks for the state to be saved.
//
// Threads: the core message thread, under the core lock (CountPending takes
// the lock itself).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sync/keys/access_request.h"
#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"

class AccessRequestHost;
class BaseTransfer;
class SyncSerializer;

class AccessRequestList {
public:
    // Waiting requests one invitation may hold. Anyone with the link can make
    // new identities at will, and each waiting request is kept, shown and
    // saved until the user decides it.
    static constexpr size_t kMaxUndecidedPerInvite = 100;

    explicit AccessRequestList(AccessRequestHost& host,
                               size_t max_undecided_per_invite = kMaxUndecidedPerInvite)
        : host_(host), max_undecided_per_invite_(max_undecided_per_invite) {}
    AccessRequestList(const AccessRequestList&) = delete;
    AccessRequestList& operator=(const AccessRequestList&) = delete;

    AccessRequestHost& GetHost() const { return host_; }

    // The request of the list that is the same request, unchanged and with
    // nobody told; else the given one, appended and announced; null, and
    // nothing kept, for an undecided one whose invitation already has as
    // many waiting as it may.
    std::shared_ptr<AccessRequest> Add(std::shared_ptr<AccessRequest> request);
    // The user's decision for every request of the folder and identity.
    void UpdateRequest(const BaseTransfer* folder, const ByteVector& identity_id, int32_t level);
    // The folder goes: its undecided requests leave the list, its decided
    // ones stay without a folder.
    void RemoveForFolder(const BaseTransfer* folder);
    // The invitation's approvals ran out: its undecided requests leave.
    void RemoveUndecidedForInvite(const std::string& invite);
    size_t CountPending() const;
    const std::vector<std::shared_ptr<AccessRequest>>& GetRequests() const { return requests_; }

    // Appends "access_requests" and its list to an open dictionary.
    void Save(SyncSerializer& out) const;
    // Appends the requests of the state's "access_requests"; records that
    // are not dictionaries or name no valid identity are skipped.
    void Load(const BencodedDict& state);

private:
    // Takes out the undecided requests that `match` picks and tells the
    // listeners of each, in list order.
    template <class Match>
    void RemoveUndecided(Match match);

    AccessRequestHost& host_;
    const size_t max_undecided_per_invite_;
    std::vector<std::shared_ptr<AccessRequest>> requests_;
};
