// The management policy's view of the manager: its folders by key id, the
// schedule, the tags, the history and the bind port's error.
//
// Threads: under the core lock (taken inside).
#pragma once

#include <functional>
#include <memory>

#include "sync/management/policy_host.h"

class BaseTransfer;
class FolderConfig;
class ManagedClient;
class PolicyApplier;
class SyncManager;

class ManagerPolicyHost : public PolicyHost {
public:
    explicit ManagerPolicyHost(SyncManager* manager) : manager_(manager) {}
    // Where share errors go (the management client's report).
    void SetShareErrorSender(
        std::function<void(const std::string&, int32_t, const std::string&)> sender) {
        share_error_sender_ = std::move(sender);
    }

    bool HasSettingsFileError() override;
    SpeedScheduler* GetScheduler() override;
    void RequestSave() override;
    void ApplyStorages(const BencodedList& storages) override;
    bool IsManagedSelectiveSync() override;
    std::shared_ptr<TransferSettings> GetDefaultFolderSettings() override;
    bool ApplyGlobalSettings(const BencodedDict& settings) override;
    void SetLogMask(uint32_t mask) override;
    void ResumeUserPauseIfNotAllowed() override;
    void ReevaluateNetwork() override;
    std::vector<PolicyTransfer> ListTransfers() override;
    bool FindFolder(const std::string& key_id, PolicyTransfer* found) override;
    bool RemoveTransfer(const std::string& key_id, bool report, bool delete_files) override;
    void RecordJob(const std::string& id, const std::string& key_id) override;
    void ForgetJob(const std::string& id) override;
    bool ExpireTransferJob(const std::string& key_id) override;
    void CleanupExpiredTransfers() override;
    int32_t AddFolder(const PolicyFolderRequest& request, std::string* key_id) override;
    int32_t RelocateFolder(const std::string& key_id, const std::string& path) override;
    void ApplyFolderPreferences(const std::string& key_id, const BencodedDict* prefs,
                                bool selective, int64_t start_id,
                                const std::string& event_meta) override;
    std::string ErrorText(int32_t code) override;
    bool ApplyTags(const BencodedList& tags) override;
    std::vector<std::pair<std::string, std::string>> GetTags() override;
    void ReportHistory(const std::shared_ptr<HistoryEvent>& event) override;
    bool CheckBindPort(bool asked) override;
    void SendShareError(const std::string& id, int32_t code,
                        const std::string& description) override;

    bool ScanFolderPath(const std::string& key_id, const std::string& path) override;
    bool CompleteTransferJob(const std::string& id) override;
    bool ResolveHosts(const std::vector<std::string>& hosts, ResolveDone done) override;
    ConnectivityChange InstallConnectivity(const std::vector<SockAddr>& trackers,
                                           const std::vector<SockAddr>& relays,
                                           const std::vector<SockAddr>& push_proxies) override;
    // Where "transfer_completed" goes; without one no job completes.
    void SetJobCompleter(std::function<bool(const std::string&)> completer) {
        job_completer_ = std::move(completer);
    }

private:
    BaseTransfer* Find(const std::string& key_id);

    SyncManager* manager_;
    std::function<void(const std::string&, int32_t, const std::string&)> share_error_sender_;
    std::function<bool(const std::string&)> job_completer_;
    // The lists this client installed; null while none is.
    std::shared_ptr<FolderConfig> connectivity_;
};

// Lets the applier read the client's state and applied policy id, and its
// share errors reach the client's server; neither keeps the client alive.
void ConnectPolicyApplier(PolicyApplier& applier, ManagerPolicyHost& host,
                          const std::shared_ptr<ManagedClient>& client);
