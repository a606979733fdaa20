// What applying a management policy needs of the core: its folders (named
// by their key's folder id in hexadecimal), the schedule, the agent tags,
// the history and the bind port. The core gives one when it makes the
// management client; the null form answers every request with a failure.
//
// Threads: core message thread or under the core lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/util/benc_entity.h"
#include "sync/util/net/sock_addr.h"

class SpeedScheduler;
class TransferSettings;
struct HistoryEvent;

// A transfer of the core as a policy sees it.
struct PolicyTransfer {
    std::string key_id;  // the key's folder id in hexadecimal
    int32_t kind = 0;    // 0 sync folder, 1 transfer job, 2 job-engine job
    bool service = false;
    bool removal_pending = false;
    int64_t start_id = 0;
    bool writable = false;
    std::string secret;  // never logged
    std::string path;    // the configured path
    std::string name;
};

struct PolicyFolderRequest {
    std::string path;
    std::string secret;  // never logged
    std::string name;
    std::string event_meta;
    bool selective_sync = false;
    bool virtual_mode = false;
    const BencodedDict* settings = nullptr;
};

class PolicyHost {
public:
    virtual ~PolicyHost() = default;
    // The settings file can be neither read nor written (core error 29).
    virtual bool HasSettingsFileError() = 0;
    // Null when the core has none.
    virtual SpeedScheduler* GetScheduler() = 0;
    virtual void RequestSave() = 0;
    virtual void ApplyStorages(const BencodedList& storages) = 0;
    virtual bool IsManagedSelectiveSync() = 0;
    // The per-folder settings new folders inherit; null without a core.
    virtual std::shared_ptr<TransferSettings> GetDefaultFolderSettings() = 0;
    // The global settings by name (the others of their kind back to their
    // defaults), saved when one changed; whether one changed.
    virtual bool ApplyGlobalSettings(const BencodedDict& settings) = 0;
    virtual void SetLogMask(uint32_t mask) = 0;
    // The user's pause is lifted when the settings no longer allow it.
    virtual void ResumeUserPauseIfNotAllowed() = 0;
    // Network-related settings changed: put them into force.
    virtual void ReevaluateNetwork() = 0;
    virtual std::vector<PolicyTransfer> ListTransfers() = 0;
    virtual bool FindFolder(const std::string& key_id, PolicyTransfer* found) = 0;
    virtual bool RemoveTransfer(const std::string& key_id, bool report, bool delete_files) = 0;
    // The client's jobs map: the entry's folder is reported, watched and
    // found for the server's events and live sessions under the entry id.
    virtual void RecordJob(const std::string& id, const std::string& key_id) = 0;
    virtual void ForgetJob(const std::string& id) = 0;
    // A transfer job the policy dropped: marked expired (kept) unless it
    // already is; false when there is no such job or it already was.
    virtual bool ExpireTransferJob(const std::string& key_id) = 0;
    // The core's clean-up of expired transfers (at most once a day).
    virtual void CleanupExpiredTransfers() = 0;
    // 0 and the new folder's key id, or the error code.
    virtual int32_t AddFolder(const PolicyFolderRequest& request, std::string* key_id) = 0;
    // 0, or the code of the error the folder now shows.
    virtual int32_t RelocateFolder(const std::string& key_id, const std::string& path) = 0;
    // Pause (reason 2), priority, per-folder settings, peers, ignore list,
    // selective sync, start id and event meta.
    virtual void ApplyFolderPreferences(const std::string& key_id, const BencodedDict* prefs,
                                        bool selective, int64_t start_id,
                                        const std::string& event_meta) = 0;
    // The error text for a code.
    virtual std::string ErrorText(int32_t code) = 0;
    // False when the tags were refused (the old ones stay).
    virtual bool ApplyTags(const BencodedList& tags) = 0;
    // The agent tags in name order.
    virtual std::vector<std::pair<std::string, std::string>> GetTags() = 0;
    virtual void ReportHistory(const std::shared_ptr<HistoryEvent>& event) = 0;
    // Asked: the policy named a bind port. True when the port in force is
    // not the one set (the core's error then says so); false clears it.
    virtual bool CheckBindPort(bool asked) = 0;
    virtual void SendShareError(const std::string& id, int32_t code,
                                const std::string& description) = 0;
    // Scans the path (relative to the folder's root; empty: all of it) of a
    // sync folder; false when there is none or the path leaves the folder.
    virtual bool ScanFolderPath(const std::string& key_id, const std::string& path) = 0;
    // Asks the transfer job the policy entry made to complete; false when
    // there is no such job.
    virtual bool CompleteTransferJob(const std::string& id) = 0;
    // Resolves "host[:port]" texts in the background; `done` runs on the
    // core thread with 0 or the error and every address found. False (and
    // no call) when no look-up could start.
    using ResolveDone = std::function<void(int32_t error, const std::vector<SockAddr>& found)>;
    virtual bool ResolveHosts(const std::vector<std::string>& hosts, ResolveDone done) = 0;
    enum ConnectivityChange { kUnchanged = 0, kInstalled = 1, kRemoved = 2 };
    // The trackers, relays and push proxies every folder uses; all empty
    // removes the management server's lists.
    virtual ConnectivityChange InstallConnectivity(const std::vector<SockAddr>& trackers,
                                                   const std::vector<SockAddr>& relays,
                                                   const std::vector<SockAddr>& push_proxies) = 0;
};

class NullPolicyHost : public PolicyHost {
public:
    bool HasSettingsFileError() override { return true; }
    SpeedScheduler* GetScheduler() override { return nullptr; }
    void RequestSave() override {}
    void ApplyStorages(const BencodedList&) override {}
    bool IsManagedSelectiveSync() override { return false; }
    std::shared_ptr<TransferSettings> GetDefaultFolderSettings() override { return nullptr; }
    bool ApplyGlobalSettings(const BencodedDict&) override { return false; }
    void SetLogMask(uint32_t) override {}
    void ResumeUserPauseIfNotAllowed() override {}
    void ReevaluateNetwork() override {}
    std::vector<PolicyTransfer> ListTransfers() override { return {}; }
    bool FindFolder(const std::string&, PolicyTransfer*) override { return false; }
    bool RemoveTransfer(const std::string&, bool, bool) override { return false; }
    void RecordJob(const std::string&, const std::string&) override {}
    void ForgetJob(const std::string&) override {}
    bool ExpireTransferJob(const std::string&) override { return false; }
    void CleanupExpiredTransfers() override {}
    int32_t AddFolder(const PolicyFolderRequest&, std::string*) override { return 1; }
    int32_t RelocateFolder(const std::string&, const std::string&) override { return 1; }
    void ApplyFolderPreferences(const std::string&, const BencodedDict*, bool, int64_t,
                                const std::string&) override {}
    std::string ErrorText(int32_t) override { return "no core"; }
    bool ApplyTags(const BencodedList&) override { return false; }
    std::vector<std::pair<std::string, std::string>> GetTags() override { return {}; }
    void ReportHistory(const std::shared_ptr<HistoryEvent>&) override {}
    bool CheckBindPort(bool) override { return false; }
    void SendShareError(const std::string&, int32_t, const std::string&) override {}
    bool ScanFolderPath(const std::string&, const std::string&) override { return false; }
    bool CompleteTransferJob(const std::string&) override { return false; }
    bool ResolveHosts(const std::vector<std::string>&, ResolveDone) override { return false; }
    ConnectivityChange InstallConnectivity(const std::vector<SockAddr>&,
                                           const std::vector<SockAddr>&,
                                           const std::vector<SockAddr>&) override {
        return kUnchanged;
    }
};
