// The access requests that peers sent for folders shared by invitation and
// that the user has not yet answered. The requests themselves arrive with the
// access-control layer; the list already drops a folder's requests when the
// folder goes, and keeps the stored ones of the state file as they were read
// so that saving loses none.
//
// Threads: under the core lock.
#pragma once

#include <cstdint>
#include <vector>

#include "sync/util/benc_entity.h"

class BaseTransfer;
class SyncSerializer;

class AccessRequestList {
public:
    struct Request {
        BaseTransfer* folder = nullptr;
        int64_t id = 0;
    };

    void Add(const Request& request) { requests_.push_back(request); }
    // Removes the folder's unanswered requests; every core listener hears of
    // it when there were any.
    void RemoveForInvite(BaseTransfer* folder);
    const std::vector<Request>& GetRequests() const { return requests_; }

    // Appends "access_requests" and its list to an open dictionary.
    void Save(SyncSerializer& out) const;
    // Reads "access_requests" of the state dictionary; a missing or malformed
    // value leaves the list empty.
    void Load(const BencodedDict& state);

private:
    std::vector<Request> requests_;
    BencodedList stored_;
};
