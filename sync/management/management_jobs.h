// The folders and jobs a policy made, by the id of the policy entry that
// made each: the status report reports those, and the next policy finds them
// again to reuse, move or remove them. The policy's side fills it.
//
// Threads: the core message thread or a caller holding the core lock.
#pragma once

#include <string>

class BaseTransfer;

class ManagementJobs {
public:
    virtual ~ManagementJobs() = default;
    // The transfer the entry made; null when there is none.
    virtual BaseTransfer* FindJob(const std::string& id) = 0;
    // False when the entry already has a transfer or the map keeps none.
    virtual bool AddJob(const std::string& id, BaseTransfer* transfer) = 0;
    // False when the entry had none.
    virtual bool RemoveJob(const std::string& id) = 0;
    // A transfer that made way for another or went: its entry goes too.
    virtual void ForgetTransfer(BaseTransfer* transfer) = 0;
};

// Keeps nothing: every lookup finds nothing and every change is refused.
class NullManagementJobs : public ManagementJobs {
public:
    BaseTransfer* FindJob(const std::string&) override { return nullptr; }
    bool AddJob(const std::string&, BaseTransfer*) override { return false; }
    bool RemoveJob(const std::string&) override { return false; }
    void ForgetTransfer(BaseTransfer*) override {}
};
