// The access requests that peers sent for folders shared by invitation and
// that the user has not yet answered. The requests themselves arrive with the
// access-control layer; the list already drops a folder's requests when the
// folder goes.
//
// Threads: under the core lock.
#pragma once

#include <cstdint>
#include <vector>

class BaseTransfer;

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

private:
    std::vector<Request> requests_;
};
