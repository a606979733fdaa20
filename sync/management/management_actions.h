// What the management server asks the agent to do now: "action" messages,
// looked up by name in a fixed table, each answered with its token, and
// "action_cancel" for the jobs that take long. Jobs that touch the disk run
// one at a time on the client's own disk worker and answer from the core
// message thread; a cancelled job still runs to its end but sends nothing.
//
// Browsing the disk, making directories and uploading files are taken only
// from a server whose certificate was pinned or verified for the current
// connection: a server the device has not approved yet reaches none of them.
//
// Threads: the core message thread (the client's dispatch, the handlers, the
// replies and the jobs' completions); a job's Run on the disk worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sync/core/work/worker.h"
#include "sync/management/management_realtime_sessions.h"
#include "sync/management/management_receivers.h"
#include "sync/util/benc_entity.h"

class DiskIO;
class FolderKey;
class ManagedClient;
class NetSpeedTest;
class SyncFilesController;

// A logs upload the server asked for.
struct ManagedLogsUpload {
    std::string server;
    std::string ping_url;
    std::string token;
    int64_t from = 0;
    int64_t to = 0;
    bool include_dumps = false;
    bool include_file_tree = false;
};

// An events-log upload the server asked for.
struct ManagedEventsLogsUpload {
    std::string server;
    std::string token;
    std::vector<std::string> folders;
    std::shared_ptr<BencodedDict> rules;  // null when none were given
    bool estimate = false;
};

// What the actions need of the core that runs them. The null form answers
// as a core that can do none of it.
class ManagementActionHost {
public:
    virtual ~ManagementActionHost() = default;
    // The device report of "get_detailed_info".
    virtual void WriteDetailedInfo(BencodedDict* report) = 0;
    // The configuration file names the device.
    virtual bool IsDeviceNameFixed() = 0;
    virtual bool SetDeviceName(const std::string& name) = 0;
    // 0: the process restarts once it has exited; kRestartUnderWay of the
    // platform services when one already is; else an errno value.
    virtual uint32_t RestartApplication() = 0;
    virtual std::vector<std::string> GetMountedVolumes() = 0;
    // One entry per connected peer of each running folder, for the live
    // "connections" of the management console.
    virtual void WriteActiveConnections(BencodedList* connections) = 0;
    // The job activity of the transfers the policy made under these ids;
    // false (nothing to send) when one of them is gone.
    virtual bool WriteTransfersActivity(const std::set<std::string>& ids,
                                        BencodedList* activity) = 0;
    // Into the payload's "transfers" (by folder id) and "trackers": how each
    // running folder's peers (only the ids' when there are ids) and each
    // tracker server are reached.
    virtual void WriteConnectivity(const std::set<std::string>& ids, BencodedDict* payload) = 0;
    // The files controller of the sync folder the policy made under the id;
    // null for a job or when there is none.
    virtual std::shared_ptr<SyncFilesController> FindScanFolder(const std::string& id) = 0;
    // The folder's scan records, then the planned next scan when one is.
    virtual void WriteFolderScans(SyncFilesController& folder, BencodedList* scans) = 0;
    // A network speed test for the key, on a settings layer of its own with
    // the preferences (may be null) set; null when the core cannot run one.
    virtual std::shared_ptr<NetSpeedTest> NewSpeedTest(std::shared_ptr<FolderKey> key,
                                                       const BencodedDict* preferences) = 0;
    virtual bool StartLogsUpload(const ManagedLogsUpload& upload) = 0;
    virtual bool StartEventsLogsUpload(const ManagedEventsLogsUpload& upload) = 0;
    // Every events-log upload of the token, waiting or running (all of
    // them for an empty token).
    virtual void CancelEventsLogsUpload(const std::string& token) = 0;
};

class NullManagementActionHost : public ManagementActionHost {
public:
    void WriteDetailedInfo(BencodedDict*) override {}
    bool IsDeviceNameFixed() override { return false; }
    bool SetDeviceName(const std::string&) override { return false; }
    uint32_t RestartApplication() override;
    std::vector<std::string> GetMountedVolumes() override { return {}; }
    void WriteActiveConnections(BencodedList*) override {}
    bool WriteTransfersActivity(const std::set<std::string>&, BencodedList*) override {
        return false;
    }
    void WriteConnectivity(const std::set<std::string>&, BencodedDict*) override {}
    std::shared_ptr<SyncFilesController> FindScanFolder(const std::string&) override {
        return nullptr;
    }
    void WriteFolderScans(SyncFilesController&, BencodedList*) override {}
    std::shared_ptr<NetSpeedTest> NewSpeedTest(std::shared_ptr<FolderKey>,
                                               const BencodedDict*) override {
        return nullptr;
    }
    bool StartLogsUpload(const ManagedLogsUpload&) override { return false; }
    bool StartEventsLogsUpload(const ManagedEventsLogsUpload&) override { return false; }
    void CancelEventsLogsUpload(const std::string&) override {}
};

class ManagementActions : public std::enable_shared_from_this<ManagementActions> {
public:
    using ActionHandler = std::function<bool(const std::string& token, const BencodedDict&)>;
    // Jobs that may wait at once; an action past it is refused.
    static constexpr size_t kMaxRunningJobs = 256;

    // What the table keeps of a running job: its cancel flag, and what a
    // cancel must do at once (the job itself may be gone from reach on a
    // worker).
    struct JobControl {
        std::atomic<bool> cancelled{false};
        std::function<void()> on_cancel;
    };

    // A disk job of an action. Entered in the handler's table under its
    // token when made; leaves it when it completes.
    class Job : public Worker::Job {
    public:
        Job(const std::shared_ptr<ManagementActions>& handler, std::string token);
        ~Job() override;
        void Complete() override;
        const std::string& GetToken() const { return token_; }

    protected:
        // "Failed to <action>: <text> (code: <n>)".
        void SetError(const char* action, int error);
        bool IsCancelled() const { return control_->cancelled.load(); }
        // Takes the job out of its handler's table.
        void Leave();

        std::string info_;
        std::string error_;

    private:
        std::weak_ptr<ManagementActions> handler_;
        std::string token_;
        std::shared_ptr<JobControl> control_;
    };

    // `drive_id`: the client's own one-worker pool of the disk I/O pools.
    ManagementActions(std::weak_ptr<DiskIO> disk, int64_t drive_id,
                      std::shared_ptr<ManagementActionHost> host);
    ManagementActions(const ManagementActions&) = delete;
    ManagementActions& operator=(const ManagementActions&) = delete;

    // Once the client exists; the replies go through it, and its tick runs
    // the realtime sessions.
    void SetClient(const std::shared_ptr<ManagedClient>& client);
    const RealtimeSessions& GetRealtimeSessions() const { return sessions_; }
    ManagementActionHost& GetHost() { return *host_; }

    void HandleActionRequest(const BencodedDict& message);
    BencodedDict HandleActionCancel(const BencodedDict& message);
    // One "action" reply: "error" when there is one, else "info" when it is
    // not empty.
    void SendActionReply(const std::string& token, const std::string& info,
                         const std::string& error);

    std::vector<std::string> GetActionNames() const;
    size_t GetRunningJobCount() const { return running_.size(); }
    // The first "{MANAGEMENT_HOST}" of the text becomes the management
    // server's host (its address without the port).
    static std::string ExpandManagementHost(const std::string& text, const std::string& address);

private:
    void InitActionsMap();
    // False (an "error" reply sent) when the connection's server was not
    // pinned or verified.
    bool RequireVerifiedServer(const std::string& token);
    // Queues the job; false (an "error" reply sent) when it cannot run.
    bool QueueJob(std::unique_ptr<Job> job);

    bool ActionUploadLogs(const std::string& token, const BencodedDict& request);
    bool ActionUploadEventsLogs(const std::string& token, const BencodedDict& request);
    bool ActionCancelUploadEventsLogs(const std::string& token, const BencodedDict& request);
    bool ActionGetDetailedInfo(const std::string& token, const BencodedDict& request);
    bool ActionSetDeviceName(const std::string& token, const BencodedDict& request);
    bool ActionRestart(const std::string& token, const BencodedDict& request);
    bool ActionGetFoldersList(const std::string& token, const BencodedDict& request);
    bool ActionCreateDirectory(const std::string& token, const BencodedDict& request);
    bool ActionTestNetSpeed(const std::string& token, const BencodedDict& request);
    bool StartRealtimeSession(RealtimeSession::Kind kind, const BencodedDict& request);

    std::weak_ptr<ManagedClient> client_;
    std::weak_ptr<DiskIO> disk_;
    int64_t drive_id_;
    std::shared_ptr<ManagementActionHost> host_;
    std::map<std::string, ActionHandler> actions_;
    // token -> its running job.
    std::map<std::string, std::shared_ptr<JobControl>> running_;
    RealtimeSessions sessions_;
};

// The client's receiver for actions and their cancels; everything else goes
// on to `next`.
class ManagementActionsReceiver : public ManagementMessageReceiver {
public:
    ManagementActionsReceiver(std::shared_ptr<ManagementActions> actions,
                              std::shared_ptr<ManagementMessageReceiver> next);
    bool ApplyPolicy(const BencodedDict& policy) override { return next_->ApplyPolicy(policy); }
    void HandleAction(const BencodedDict& action) override;
    bool HandleActionCancel(const BencodedDict& cancel, BencodedDict* reply) override;
    void HandleEvent(const BencodedDict& event) override { next_->HandleEvent(event); }
    void HandleJobRequest(const BencodedDict& request) override {
        next_->HandleJobRequest(request);
    }

private:
    std::shared_ptr<ManagementActions> actions_;
    std::shared_ptr<ManagementMessageReceiver> next_;
};
