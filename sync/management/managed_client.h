// The agent's one client of its management server: it keeps a TLS connection
// to the server (pinned to the certificate learnt at approval), registers the
// device and waits for its approval, frames JSON messages with delivery
// confirmations, routes what the server sends and keeps what it learnt in
// its context, which the core saves with its state.
//
// Threads: the core message thread (the tick, the link's events, the core's
// listener calls) or a caller holding the core lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "sync/core/sync_core_listener.h"
#include "sync/management/managed_client_context.h"
#include "sync/management/management_jobs.h"
#include "sync/management/management_link.h"
#include "sync/management/management_receivers.h"
#include "sync/management/management_server_config.h"

class ManagedClientHost;
class SyncSerializer;
struct RunContext;

// The clocks and the random numbers the client's timers use; a test gives
// its own.
struct ManagementClock {
    std::function<int64_t()> steady;  // seconds
    std::function<int64_t()> wall;    // Unix seconds
    std::function<uint32_t()> random;
    static ManagementClock System();
};

// A last time and an interval; fires when now - last >= interval, unless
// the interval is -1.
struct TimeTrigger {
    int64_t last = 0;
    int64_t interval = 0;
    bool Fires(int64_t now) const { return interval != -1 && now - last >= interval; }
};

class ManagedClient : public SyncCoreListener,
                      public ManagementLinkEvents,
                      public std::enable_shared_from_this<ManagedClient> {
public:
    enum State : int {
        kNotConfigured = 0,
        kNotConnected = 1,
        kConnecting = 2,
        kConnected = 3,
        kPendingApproval = 4,
        kDeclined = 5,
        kStopped = 6,
    };
    static constexpr int kDefaultPort = 8444;
    static constexpr int64_t kConfirmSeconds = 30;

    struct Services {
        std::shared_ptr<ManagedClientHost> host;
        std::shared_ptr<ManagementConnector> connector;
        std::shared_ptr<ManagementMessageReceiver> receiver;
        std::shared_ptr<ManagementEventsUploader> uploader;
        std::shared_ptr<ManagementJobs> jobs;
        ManagementClock clock;
    };

    ManagedClient();
    explicit ManagedClient(std::weak_ptr<RunContext> context);
    ManagedClient(std::weak_ptr<RunContext> context, Services services);
    ~ManagedClient() override;
    ManagedClient(const ManagedClient&) = delete;
    ManagedClient& operator=(const ManagedClient&) = delete;

    // Once, under the core lock, right after construction: the saved core
    // state (may be null) and the configuration's server section.
    void Init(const BencodedDict* state, std::shared_ptr<ManagementServerConfig> config);
    const std::shared_ptr<ManagementServerConfig>& GetConfig() const { return config_; }

    // The periodic check; force: connect now when not connected.
    void CheckConnection(bool force);
    // True when a connection exists or was started.
    bool OpenConnection();
    void Disconnect(const std::string& reason);
    // The core suspends and resumes networking.
    void Stop();
    void Resume();
    // False for an empty address. A new address starts the context over.
    bool SetServerAddress(const std::string& address);
    std::string GetServerAddress() const { return context_.server_address; }
    int GetState() const { return state_; }
    // The steady seconds of the client's clock.
    int64_t GetSteadySeconds() const { return Now(); }
    // The current connection's server showed the pinned certificate or one
    // its chain and name verified.
    bool IsConnectionVerified() const { return connection_ != nullptr && connection_verified_; }
    const std::string& GetStateReason() const { return state_reason_; }
    bool IsRegistrationPending() const { return registration_pending_; }
    int32_t GetAuthErrorCode() const { return auth_error_code_; }
    uint64_t GetConnectionAttempts() const { return connection_attempts_; }
    const ManagedClientContext& GetContext() const { return context_; }
    // "NOT_CONFIGURED" ... "STOPPED"; "UNKNOWN" for any other value.
    static const char* GetStateName(int state);
    // Writes "context" into an open dictionary.
    void SaveState(SyncSerializer& out) const;

    // Adds the envelope and sends. The confirmation id when one was asked
    // for and the message went out, else empty.
    std::string SendMessage(const BencodedDict& message, bool confirm);
    void SendWithConfirmation(const BencodedDict& message,
                              std::function<void(const BencodedDict*)> reply,
                              std::function<void()> timeout);
    // The sender the events uploader is given; it does nothing once the
    // client is gone.
    ManagementConfirmedSender GetEventsSenderFunc();
    void SendHello();
    void SendPing();
    // From the policy's connectivity: the ping interval (the connection's
    // idle limit is three of them; 0 keeps the built-in one), the events
    // server ("" sends the events over this connection), and the id of a
    // policy whose report came after its lookups.
    void SetPingInterval(int64_t seconds);
    void SetEventsServer(const std::string& url);
    void SetAppliedPolicyId(int64_t id) { context_.applied_policy_id = id; }
    // The status report: every transfer when `full`, else the changed ones;
    // sent as its difference against the last one sent.
    void SendStatus(bool full);
    void SendStatusDelta(const BencodedDict& report);
    // A share of a policy could not be applied: its error alone, with the
    // core's errors, while connected. `text` empty: the code's own text.
    void SendShareError(const std::string& folder_id, const std::string& share_id, int32_t code,
                        const std::string& text);
    // The transfer a policy entry made; null when none.
    BaseTransfer* FindJob(const std::string& id) const;
    // The server of the connection showed a verified certificate or the
    // pinned one.
    bool IsServerTrusted() const;
    ManagementJobs& GetJobs() { return *jobs_; }
    void SendResources();
    void SendStats();
    // The agent's statistics over the last `seconds`; false when there are
    // none.
    bool WriteAgentStats(int64_t seconds, BencodedDict* stats);
    // Runs on every tick while connected, with the client's steady seconds.
    void SetConnectedTickHook(std::function<void(int64_t now)> hook) {
        connected_tick_ = std::move(hook);
    }
    // Every live folder-scans session sends now (a rescan the server asked
    // for has been queued).
    void PushScanStats() {
        if (scan_stats_) scan_stats_();
    }
    void SetScanStatsHook(std::function<void()> hook) { scan_stats_ = std::move(hook); }
    void SendTags();
    size_t GetPendingConfirmationCount() const { return pending_.size(); }
    // The Base32 text of 32 random bytes.
    static std::string MakeClientToken();
    // The text sent to the log for a message: every secret's value hidden.
    static std::string MaskSecrets(const std::string& json);

    // The core's listener events.
    void OnSecondsTick(int64_t now) override;
    void OnSyncPaused() override;
    void OnSyncResumed() override;
    void OnDeviceNameChanged(const std::string& name) override;
    void OnAgentTagsChanged() override;
    // The core's errors changed: the server hears of it at once.
    void OnCoreStateChanged() override;
    void OnTransferCompleted(BaseTransfer* transfer) override { MarkTransferChanged(transfer); }
    void OnFolderError(BaseTransfer* transfer, int32_t) override { MarkTransferChanged(transfer); }
    void OnFolderErrorAdded(BaseTransfer* transfer,
                            const std::shared_ptr<BaseTransferError>&) override {
        MarkTransferChanged(transfer);
    }
    void OnFolderErrorUpdated(BaseTransfer* transfer,
                              const std::shared_ptr<BaseTransferError>&) override {
        MarkTransferChanged(transfer);
    }
    void OnFolderErrorRemoved(BaseTransfer* transfer,
                              const std::shared_ptr<BaseTransferError>&) override {
        MarkTransferChanged(transfer);
    }
    void OnTransferSpeedChanged(BaseTransfer* transfer) override { MarkTransferChanged(transfer); }
    void OnPeersStatChanged(BaseTransfer* transfer) override { MarkTransferChanged(transfer); }
    void OnTransferStatusChanged(BaseTransfer* transfer) override { MarkTransferChanged(transfer); }
    void OnTransferPaused(BaseTransfer* transfer) override { MarkTransferChanged(transfer); }
    void OnTransferResumed(BaseTransfer* transfer) override { MarkTransferChanged(transfer); }
    void OnFolderSizeChanged(BaseTransfer* transfer) override {
        if (state_ != kNotConfigured) MarkTransferChanged(transfer);
    }
    void OnFileDownloaded(const SyncFileEntry*, BaseTransfer* transfer, bool) override {
        MarkTransferChanged(transfer);
    }
    void OnFileStateChanged(BaseTransfer* transfer, const SyncFileEntry*, int32_t) override {
        MarkTransferChanged(transfer);
    }
    void OnSyncFolderAdded(BaseTransfer* transfer) override { MarkTransferChanged(transfer); }
    // The map must not keep a transfer that is gone.
    void OnTransferRemoved(BaseTransfer* transfer, bool) override {
        jobs_->ForgetTransfer(transfer);
    }
    void MarkTransferChanged(BaseTransfer* transfer);
    const std::set<std::string>& GetChangedTransfers() const { return changed_; }

    // The link's events.
    void OnLinkEstablished(ManagementLink* link) override;
    void OnLinkMessage(ManagementLink* link, const std::string& payload) override;
    void OnLinkClosed(ManagementLink* link, int32_t code, const std::string& text) override;

private:
    struct PendingConfirmation {
        int64_t deadline = 0;
        std::function<void(const BencodedDict*)> reply;
        std::function<void()> timeout;
    };

    std::string GetConfiguredServerAddress() const;
    void SetState(State state, const std::string& reason);
    void DropConnection();
    bool AwaitingApproval() const;
    // A share the last report told of is still told of.
    bool IsReported(const std::string& id, const std::set<std::string>& listed) const;
    bool ProcessStatusMessage(const BencodedDict& message);
    bool ProcessAuth(const BencodedDict& message);
    void OnAuthApproved();
    void OnAuthPending(const BencodedDict& message);
    void OnAuthDeclined(const BencodedDict& message);
    bool LearnServerFingerprint();
    void OnPolicy(const BencodedDict& policy);
    bool TakeBadFrameLogTurn();
    void OnConfirm(const BencodedDict& message);
    void ReapplyPolicy();
    void OnPolicyApplied();
    void RunDueTimeouts(bool all);
    // Eight random bytes for a confirmation id.
    int64_t NextConfirmRandom();
    int64_t Now() const { return clock_.steady(); }
    const char* Name() const { return GetStateName(state_); }

    std::weak_ptr<RunContext> run_context_;
    std::shared_ptr<ManagedClientHost> host_;
    std::shared_ptr<ManagementConnector> connector_;
    std::shared_ptr<ManagementMessageReceiver> receiver_;
    std::shared_ptr<ManagementEventsUploader> uploader_;
    std::shared_ptr<ManagementJobs> jobs_;
    ManagementClock clock_;
    State state_ = kNotConfigured;
    std::string state_reason_;
    std::unique_ptr<ManagementLink> connection_;
    std::shared_ptr<ManagementServerConfig> config_;
    int32_t auth_error_code_ = 0;
    int64_t last_policy_dump_ = 0;
    int64_t last_policy_application_ = 0;
    static constexpr uint32_t kDefaultPingSeconds = 300;
    uint32_t ping_interval_ = kDefaultPingSeconds;
    std::map<std::string, PendingConfirmation> pending_;
    ManagedClientContext context_;
    uint64_t connection_attempts_ = 0;
    TimeTrigger reconnect_{0, 30};
    TimeTrigger status_timer_{0, 5};
    TimeTrigger full_status_timer_{0, 180};
    TimeTrigger resources_timer_{0, 60};
    TimeTrigger stats_timer_{0, 5};
    std::set<std::string> changed_;
    uint64_t status_reports_ = 0;
    bool registration_pending_ = false;
    // The connection was opened with the server's certificate checked.
    bool connection_checked_ = false;
    bool initialized_ = false;
    bool connection_verified_ = false;
    std::function<void(int64_t)> connected_tick_;
    std::function<void()> scan_stats_;
    uint32_t bad_frames_logged_ = 0;
    // The generator's bytes, drawn for many confirmation ids at once.
    unsigned char confirm_random_[256] = {};
    size_t confirm_random_used_ = sizeof confirm_random_;
};
