// Applies the management server's policy: the bandwidth schedule, cloud
// storages, folders (created, reused, moved, recreated and removed by
// difference against what the device holds), tags, and reports one combined
// status as an "Apply policy" history record. Sections this agent does not
// apply yet contribute no status.
//
// Threads: core message thread (the client's receive path and its timers).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/management/management_receivers.h"
#include "sync/management/policy_host.h"

class FolderKey;
struct GeneralSettings;

class PolicyApplier : public ManagementMessageReceiver,
                      public std::enable_shared_from_this<PolicyApplier> {
public:
    enum Status : uint32_t {
        kFailed = 1,
        kApplied = 2,
        kNetworkChanged = 4,
        kReportDeferred = 8,
    };
    // Entries of the types "transfer", "script", "workflowJob" and
    // "workflowTransfer": the type, the entry and the policy's "scripts"
    // (may be null); the entry's status bits.
    using JobEntryHandler = std::function<uint32_t(
        const std::string& type, const BencodedDict& entry, const BencodedDict* scripts)>;

    // `others`: what handles the messages other than policies (null: the
    // null receiver). `general`: the core's general settings (null: the
    // process's).
    PolicyApplier(std::shared_ptr<PolicyHost> host,
                  std::shared_ptr<ManagementMessageReceiver> others = nullptr,
                  std::shared_ptr<GeneralSettings> general = nullptr);

    // What the applier reads and sets of the management client; every
    // member may be empty.
    struct ClientView {
        std::function<std::string()> state_name;
        std::function<int64_t()> applied_id;
        std::function<std::string()> server_address;
        std::function<void(int64_t)> set_ping_interval;
        std::function<void(const std::string&)> set_events_server;
        // A report that waited for its look-ups succeeded.
        std::function<void(int64_t)> set_applied_id;
    };
    void SetClientView(ClientView view) { view_ = std::move(view); }
    void SetJobEntryHandler(JobEntryHandler handler);
    // Where "halvernCpu" requests go; without one, to the other messages'
    // receiver.
    void SetJobRequestHandler(std::function<void(const BencodedDict&)> handler) {
        job_requests_ = std::move(handler);
    }
    // The id of the policy last applied without failure.
    void SetAppliedPolicyId(int64_t id) { applied_id_ = id; }
    int64_t GetAppliedPolicyId() const { return applied_id_; }

    // True when every section applied without failure: the policy's id is
    // then the applied one.
    bool ApplyPolicy(const BencodedDict& policy) override;
    void HandleAction(const BencodedDict& action) override;
    bool HandleActionCancel(const BencodedDict& cancel, BencodedDict* reply) override;
    // "transfer_completed" and "scanTransferPath"; any other is ignored.
    void HandleEvent(const BencodedDict& event) override;
    // Whether the event was known and its object found.
    bool ProcessEvent(const BencodedDict& event);
    void HandleJobRequest(const BencodedDict& request) override;

    // Replaces an entry's "preferences" name with a copy of the named set;
    // stops at the first name not found.
    void ResolveSharedPreferences(BencodedDict& policy);
    uint32_t ApplySchedule(const BencodedList& schedule);
    // 2, or 4 when a network-related setting changed; 1 without a core.
    uint32_t ApplyAdvancedSettings(const BencodedDict& section);
    uint32_t ApplyFolders(const BencodedDict& folders, const BencodedDict* scripts);
    uint32_t ApplyTags(const BencodedList& tags);
    // 8 when look-ups were started (they report the policy when the last
    // ends), else 2 or 4.
    uint32_t ProcessConnectivitySettings(const BencodedDict& section, int64_t id, uint32_t status,
                                         bool bind_port);
    // The first "{MANAGEMENT_HOST}" becomes the management server's host.
    std::string ExpandManagementHost(const std::string& text) const;
    void UpdateTagEnvironment();
    // The combined status of the last application.
    uint32_t GetLastStatus() const { return last_status_; }
    // ("TAG_" + name, value) of the agent tags, in name order.
    const std::vector<std::pair<std::string, std::string>>& GetTagEnvironment() const {
        return tag_environment_;
    }
    // The key id a policy entry's id produced; empty when none.
    std::string FindJob(const std::string& id) const;

private:
    struct Entry {
        std::string type;
        const BencodedDict* dict = nullptr;
        std::shared_ptr<FolderKey> key;
    };
    // The entry's key; null (logged, the secret masked) when not valid.
    std::shared_ptr<FolderKey> MakeFolderKey(const BencodedDict& entry);
    uint32_t ApplySharesList(const std::vector<Entry>& entries, const BencodedDict* scripts);
    uint32_t ApplySyncFolder(const Entry& entry);
    // The path and, when a macro has no value, the error text.
    std::string BuildFolderPath(const BencodedDict& entry, std::string* error);
    const std::string& DefaultFoldersRoot();
    void ReportPolicyApplied(int64_t id, uint32_t status, bool bind_port);
    struct Lookups;
    uint32_t ApplyConnectivitySettings(const Lookups& lookups);
    void ApplyEventsServers(const std::vector<std::string>& servers);
    void ReportFolderFailure(const BencodedDict& entry, int32_t type, int32_t code,
                             const std::string& text);
    std::string Name() const;

    std::shared_ptr<PolicyHost> host_;
    std::shared_ptr<ManagementMessageReceiver> others_;
    const std::shared_ptr<GeneralSettings> general_;
    ClientView view_;
    std::string events_server_;
    JobEntryHandler job_entries_;
    std::function<void(const BencodedDict&)> job_requests_;
    int64_t applied_id_ = -1;
    int64_t current_id_ = -1;
    uint32_t last_status_ = 0;
    uint32_t invalid_keys_ = 0;
    bool default_root_read_ = false;
    std::string default_root_;
    // Policy entry id -> the key id of the folder it produced.
    std::map<std::string, std::string> jobs_;
    std::vector<std::pair<std::string, std::string>> tag_environment_;
    // Secret text -> its key, for the secrets of the last application.
    std::map<std::string, std::shared_ptr<FolderKey>> key_cache_;
    std::map<std::string, std::shared_ptr<FolderKey>> next_key_cache_;
};
