// The management client; only its disconnect at shutdown and the stored form
// of its (still empty) context exist so far.
#pragma once

#include <memory>
#include <string>

class SyncConfig;
class SyncSerializer;
struct RunContext;

class ManagedClient {
public:
    ManagedClient() = default;
    explicit ManagedClient(std::weak_ptr<RunContext> context) : context_(std::move(context)) {}
    virtual ~ManagedClient() = default;
    // Takes the management settings of the configuration.
    virtual void Init(std::shared_ptr<SyncConfig> config) { config_ = std::move(config); }
    // Connects to the server when it is not connected (force: try now).
    virtual void CheckConnection(bool force) { (void)force; }
    const std::shared_ptr<SyncConfig>& GetConfig() const { return config_; }
    virtual void Disconnect(const std::string& reason) { (void)reason; }
    // Closes the server connection while the network reloads; Resume goes on.
    virtual void Stop() {}
    virtual void Resume() {}
    // The link's states, as GetStateName names them.
    enum State : int {
        kNotConfigured = 0,
        kNotConnected = 1,
        kConnecting = 2,
        kConnected = 3,
        kPendingApproval = 4,
        kDeclined = 5,
        kStopped = 6,
    };
    // The management server's address; empty while none is configured.
    virtual std::string GetServerAddress() const { return std::string(); }
    // No server is configured until the client learns of one.
    virtual int GetState() const { return kNotConfigured; }
    // "NOT_CONFIGURED" ... "STOPPED"; "UNKNOWN" for any other value.
    static const char* GetStateName(int state);
    // Writes "context" into an open dictionary.
    virtual void SaveState(SyncSerializer& out) const;

private:
    std::weak_ptr<RunContext> context_;
    std::shared_ptr<SyncConfig> config_;
};
