// The core's side of the management client: the device's facts for its
// registration and the core's listeners, read under the core lock.
#pragma once

#include "sync/management/agent_reports.h"
#include "sync/management/managed_client_host.h"

class SyncManager;

// One transfer's traffic as the reports tell it.
TrafficFigures TransferTrafficFigures(BaseTransfer& transfer);

class SyncManagerClientHost : public ManagedClientHost {
public:
    explicit SyncManagerClientHost(SyncManager* manager) : manager_(manager) {}
    ManagedDeviceFacts DescribeDevice() override;
    bool IsShuttingDown() override;
    bool HasSettingsAccessError() override;
    void NotifyClientState(int32_t state, const std::string& reason) override;
    void NotifyConnectionError(int32_t code, const std::string& text) override;
    std::string TransferId(BaseTransfer* transfer) override;
    std::set<std::string> ListTransferIds() override;
    void WriteStatus(const std::set<std::string>* only, BencodedDict* report) override;
    void WriteResources(BencodedDict* report) override;
    bool WriteStats(int64_t seconds, BencodedDict* stats) override;

private:
    SyncManager* manager_;
};
