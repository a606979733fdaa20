// The core as the management agent's uploader of history sees it: the
// folders and jobs with their filter settings, the core message thread, the
// device's name and peer id, and the HTTP client.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/management/mc_event_handler.h"

class SyncManager;

class ManagerEventsHost final : public MCEventHost {
public:
    explicit ManagerEventsHost(SyncManager* manager) : manager_(manager) {}

    std::vector<Transfer> ListTransfers() override;
    bool IsCoreLockHeld() override;
    bool Post(std::function<void()> call) override;
    std::string DeviceName() override;
    std::string PeerIdBase32() override;
    std::shared_ptr<PooledHttpConnection> MakeHttpConnection() override;

private:
    SyncManager* manager_;
};
