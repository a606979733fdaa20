// The core's side of the job engine: the dispatcher and the response cache
// the managed client's "halvernCpu" messages reach, the policy's job-engine
// entries ("workflowJob", "workflowTransfer"), the map of what each policy
// entry made, and what the jobs need of the core (replies to the server,
// folders, scripts).
//
// Threads: the core message thread or a caller holding the core lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "sync/jobs/job_engine_dispatcher.h"
#include "sync/management/management_jobs.h"

class ManagedClient;
class ManagerPolicyHost;
class PolicyApplier;
class SyncManager;

namespace HalvernCpu {
class ICache;
}

// Policy entry id -> the transfer it made. A transfer the core no longer
// holds (removed by the policy, the user or the API) is never handed out.
class PolicyJobsMap : public ManagementJobs {
public:
    explicit PolicyJobsMap(std::function<bool(BaseTransfer*)> held) : held_(std::move(held)) {}
    BaseTransfer* FindJob(const std::string& id) override;
    bool AddJob(const std::string& id, BaseTransfer* transfer) override;
    bool RemoveJob(const std::string& id) override;
    void ForgetTransfer(BaseTransfer* transfer) override;

private:
    std::function<bool(BaseTransfer*)> held_;
    std::map<std::string, BaseTransfer*> jobs_;
};

class ManagerJobEngine : public HalvernCpu::IServerMsgCallback,
                         public std::enable_shared_from_this<ManagerJobEngine> {
public:
    explicit ManagerJobEngine(SyncManager* manager);
    ~ManagerJobEngine() override;

    void SetClient(std::weak_ptr<ManagedClient> client) { client_ = std::move(client); }
    const std::shared_ptr<PolicyJobsMap>& GetJobsMap() const { return jobs_; }
    HalvernCpu::DispatcherImpl& GetDispatcher();

    // One "halvernCpu" message of the server.
    void ProcessRequest(const BencodedDict& request);
    // A "transfer", "script", "workflowJob" or "workflowTransfer" entry;
    // the entry's status bits (1 failed, 2 applied).
    uint32_t ApplyEntry(const std::string& type, const BencodedDict& entry,
                        const BencodedDict* scripts);
    // The transfer job the entry made completes; false when there is none.
    bool CompleteTransferJob(const std::string& id);

    void SendResponse(BencodedDict& reply) override;
    BaseTransfer* CreateJobFolder(const std::shared_ptr<FolderKey>& key,
                                  const BencodedDict& transfer) override;
    BaseTransfer* FindFolder(const FolderKey& key, const std::string& path) override;
    BaseTransfer* FindFolderBySecret(const std::string& secret) override;
    void RemoveFolder(BaseTransfer* folder) override;
    void LaunchScript(std::unique_ptr<ExecuteScriptJob>& job) override;
    HalvernCpu::ICache* GetResponseCache() override;

private:
    // The transfer of the entry's id in the jobs map, unless it is gone for
    // a larger "startId"; null when none is left. A transfer of another kind
    // fails the entry.
    BaseTransfer* FindPolicyJob(const BencodedDict& entry, int32_t kind, bool* failed);
    uint32_t ApplyWorkflowJob(const BencodedDict& entry);
    uint32_t ApplyTransfer(const std::string& type, const BencodedDict& entry,
                           const BencodedDict* scripts);

    SyncManager* manager_;
    std::weak_ptr<ManagedClient> client_;
    std::shared_ptr<PolicyJobsMap> jobs_;
    std::shared_ptr<HalvernCpu::DispatcherImpl> dispatcher_;
    // Made at the first request or reply.
    std::shared_ptr<HalvernCpu::ICache> cache_;
};

// The applier's job entries and "halvernCpu" requests go to the engine; the
// engine's replies go to the client. Neither keeps the client alive.
void ConnectJobEngine(PolicyApplier& applier, ManagerPolicyHost& host,
                      const std::shared_ptr<ManagerJobEngine>& engine,
                      const std::shared_ptr<ManagedClient>& client);
