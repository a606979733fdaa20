// The core as the managed agent's page actions see it: the manager's
// management client, the user interface's notifications and the core's
// running per-file transfers.
//
// Threads: as AgentCore (the core lock held).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sync/gui/webui/agent_js_api.h"

class SyncManager;

class ManagerAgentCore : public AgentCore {
public:
    explicit ManagerAgentCore(SyncManager* manager) : manager_(manager) {}

    bool GetManagedClientState(AgentClientState* out) override;
    bool HasManagedClient() override;
    bool SetServerAddress(const std::string& address) override;
    void ShowSystemNotification(const std::string& title, const std::string& text) override;
    void EnableUserNotifications(bool enable) override;
    std::vector<AgentFileTransfer> GetFileTransfers(const ByteVector& folder_id) override;

private:
    SyncManager* manager_;
};
