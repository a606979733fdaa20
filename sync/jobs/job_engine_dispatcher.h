// The job engine's dispatcher and the job folder.
//
// Every "halvernCpu" message of the management server reaches the
// dispatcher, which hands it to the job its request id names, or holds it in
// arrival order until that job is registered (when the policy defining it is
// applied). The job folder is how a job exists in the core: a transfer with
// no files and no peers that carries the job's object.
//
// Threads: the core message thread or a caller holding the core lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "sync/jobs/job_engine_job.h"
#include "sync/transfer/base_transfer.h"

namespace HalvernCpu {

class IRequestDispatcher;

// A job of the job engine in the core.
class Job : public BaseTransfer {
public:
    // The dispatcher is told when the job leaves the core or ends. `general`
    // is the general settings of the job's core (null: the process's).
    Job(const std::string& run_id, std::shared_ptr<IServerMsgCallback> server,
        std::weak_ptr<IRequestDispatcher> dispatcher,
        std::shared_ptr<GeneralSettings> general = nullptr);
    ~Job() override;

    void ProcessRequest(const BencodedDict& request) { impl_->ProcessRequest(request); }
    void AddTransfer(const std::shared_ptr<FolderKey>& key, const BencodedDict& transfer) {
        impl_->AddTransfer(key, transfer);
    }
    std::string GetJobId() const { return impl_->GetJobId(); }
    IJobImpl& GetImpl() { return *impl_; }
    // The key of the policy entry that made the job.
    void SetKey(std::shared_ptr<FolderKey> key) { key_ = std::move(key); }
    const FolderKey* GetFolderKey() const override { return key_.get(); }
    std::shared_ptr<FolderKey> GetSharedFolderKey() const override { return key_; }

    bool CanUnload() override { return true; }
    // Cancels the running commands (their folders go), then leaves.
    bool RemoveSelf(bool keep_files, bool keep_copies) override;
    // Policies make jobs again: nothing of a job is stored.
    bool Serialize(SyncSerializer&) const override { return true; }
    int32_t GetTransferKind() const override { return 2; }
    // The folders storage path: a job has no folder of its own.
    std::string GetPath() const override;

private:
    std::shared_ptr<IServerMsgCallback> server_;
    const std::shared_ptr<GeneralSettings> general_;
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<IJobImpl> impl_;
    std::weak_ptr<IRequestDispatcher> dispatcher_;
};

class IRequestDispatcher {
public:
    virtual ~IRequestDispatcher() = default;
    // True when the policy transfer reached its job.
    virtual bool AddTransferFromPolicy(const std::shared_ptr<FolderKey>& key,
                                       const BencodedDict& transfer) = 0;
    virtual void ProcessRequest(const BencodedDict& request) = 0;
    virtual void RegisterJob(Job* job) = 0;
    virtual void UnregisterJob(BaseTransfer* job) = 0;
    // The job object ends (the core shuts down): it is forgotten, and the
    // replies kept for it stay.
    virtual void ForgetJob(BaseTransfer* job) = 0;
};

class DispatcherImpl : public IRequestDispatcher, public SyncCoreListener {
public:
    struct Hooks {
        // The job of the current policy with that id; null when none.
        std::function<Job*(const std::string&)> find_job;
        // The jobs still registered, when one goes: the cache keeps theirs.
        std::function<void(const std::set<std::string>&)> keep_jobs;
        // Wall seconds; time() when empty.
        std::function<time_t()> now;
    };
    explicit DispatcherImpl(Hooks hooks);
    ~DispatcherImpl() override;

    bool AddTransferFromPolicy(const std::shared_ptr<FolderKey>& key,
                               const BencodedDict& transfer) override;
    void ProcessRequest(const BencodedDict& request) override;
    void RegisterJob(Job* job) override;
    void UnregisterJob(BaseTransfer* job) override;
    void ForgetJob(BaseTransfer* job) override;

    void OnTransferRemoved(BaseTransfer* transfer, bool) override { UnregisterJob(transfer); }

    // Held requests are bounded, by count and by bytes: a server that sends
    // many for a job it never defines would otherwise grow them without end.
    // The oldest go first.
    static constexpr size_t kMaxPending = 10000;
    static constexpr uint64_t kMaxPendingBytes = uint64_t{64} << 20;
    size_t GetPendingCount() const { return pending_.size(); }
    uint64_t GetPendingBytes() const { return pending_bytes_; }
    Job* FindRegistered(const std::string& id) const;

private:
    time_t Now() const;

    std::map<std::string, Job*> jobs_;
    struct Pending {
        std::string job;
        time_t time = 0;
        BencodedDict request;
        uint64_t bytes = 0;
    };
    std::list<Pending>::iterator ErasePending(std::list<Pending>::iterator it);
    std::list<Pending> pending_;
    uint64_t pending_bytes_ = 0;
    bool dropped_logged_ = false;
    Hooks hooks_;
};

}  // namespace HalvernCpu
