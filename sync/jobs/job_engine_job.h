// A job of the job engine: takes in the requests addressed to it, answers
// repeats from the response cache, skips a repeat of a request still
// running, makes the command the request's "cmd" names and starts it; keeps
// the commands running and those waiting for their folder's policy
// transfer, and the policy transfers of its folders.
//
// Threads: the core message thread or a caller holding the core lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/jobs/job_engine_request.h"

class FolderKey;

namespace HalvernCpu {

// What the job needs of the management client and the core. The null form
// sends nothing and makes no folder.
class IServerMsgCallback {
public:
    virtual ~IServerMsgCallback() = default;
    // Sends the reply as a "halvernCpu" message.
    virtual void SendResponse(BencodedDict& reply) = 0;
    // Applies the policy transfer as a "sync" share entry; the folder it
    // made, or null.
    virtual BaseTransfer* CreateJobFolder(const std::shared_ptr<FolderKey>& key,
                                          const BencodedDict& transfer) = 0;
    // The core's folder of that key at exactly that path; null when none.
    virtual BaseTransfer* FindFolder(const FolderKey& key, const std::string& path) = 0;
    virtual BaseTransfer* FindFolderBySecret(const std::string& secret) = 0;
    // Stops the folder now and removes it from the core later, never inside
    // the caller's call chain.
    virtual void RemoveFolder(BaseTransfer* folder) = 0;
    virtual void LaunchScript(std::unique_ptr<ExecuteScriptJob>& job) = 0;
    virtual ICache* GetResponseCache() = 0;
};

class NullServerMsgCallback : public IServerMsgCallback {
public:
    void SendResponse(BencodedDict&) override {}
    BaseTransfer* CreateJobFolder(const std::shared_ptr<FolderKey>&, const BencodedDict&) override {
        return nullptr;
    }
    BaseTransfer* FindFolder(const FolderKey&, const std::string&) override { return nullptr; }
    BaseTransfer* FindFolderBySecret(const std::string&) override { return nullptr; }
    void RemoveFolder(BaseTransfer*) override {}
    // Left in place: the caller destroys it unrun.
    void LaunchScript(std::unique_ptr<ExecuteScriptJob>&) override {}
    ICache* GetResponseCache() override { return nullptr; }
};

class IJobImpl {
public:
    virtual ~IJobImpl() = default;
    virtual bool CancelAllRequests() = 0;
    virtual void AddTransfer(const std::shared_ptr<FolderKey>& key,
                             const BencodedDict& transfer) = 0;
    virtual void ProcessRequest(const BencodedDict& request) = 0;
    virtual std::string GetJobId() const = 0;
};

using CommandFactory =
    std::function<std::shared_ptr<AbstractRequest>(const BencodedDict&, ITaskCallback*)>;

template <typename T>
std::shared_ptr<AbstractRequest> CtorCall(const BencodedDict& request, ITaskCallback* callback) {
    return std::make_shared<T>(request, callback);
}

// The commands by "cmd", in the order they are looked for.
const std::vector<std::pair<std::string, CommandFactory>>& CommandTable();

class JobImpl : public IJobImpl, public ITaskCallback {
public:
    // `general` is the general settings of the job's core (null: the
    // process's).
    JobImpl(std::string job_id, IServerMsgCallback* server,
            std::shared_ptr<GeneralSettings> general = nullptr);
    ~JobImpl() override;

    bool CancelAllRequests() override;
    void AddTransfer(const std::shared_ptr<FolderKey>& key, const BencodedDict& transfer) override;
    void ProcessRequest(const BencodedDict& request) override;
    std::string GetJobId() const override { return job_id_; }

    void OnRequestCompleted(const std::shared_ptr<AbstractRequest>& request,
                            const BencodedDict& reply) override;
    void RemoveRequest(const std::shared_ptr<AbstractRequest>& request) override;
    BaseTransfer* GetOrCreateFolder(const std::string& secret, const std::string& location,
                                    const std::function<void(BencodedDict&)>& customise,
                                    int* error) override;
    BaseTransfer* FindFolderBySecret(const std::string& secret) override;
    void RemoveFolder(BaseTransfer* folder) override;
    void LaunchScript(std::unique_ptr<ExecuteScriptJob>& job) override;
    ICache* GetResponseCache() override { return server_->GetResponseCache(); }
    std::shared_ptr<const void> GetLifetime() const override { return lifetime_; }
    const GeneralSettings& GetGeneralSettings() const override { return *general_; }

    const RunningRequests& GetRunning() const { return running_; }
    size_t GetWaitingCount() const { return waiting_.size(); }

private:
    void StartRequest(const std::shared_ptr<AbstractRequest>& request);

    RunningRequests running_;
    std::string job_id_;
    struct Waiting {
        std::shared_ptr<FolderKey> key;
        std::shared_ptr<AbstractRequest> request;
    };
    std::vector<Waiting> waiting_;
    IServerMsgCallback* server_;
    const std::shared_ptr<GeneralSettings> general_;
    // By the folder id in hexadecimal.
    std::map<std::string, BencodedDict> transfers_;
    std::shared_ptr<const void> lifetime_ = std::make_shared<int>(0);
};

}  // namespace HalvernCpu
