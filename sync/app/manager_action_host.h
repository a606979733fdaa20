// The core's side of the management actions: the device report, the device
// name, the restart, the volumes and the log uploads, reached under the core
// lock.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "sync/management/management_actions.h"

class SyncManager;
class TransferEventsArchiveController;

class ManagerActionHost : public ManagementActionHost {
public:
    // Starts the scan of the events-log archives in the storage folder.
    explicit ManagerActionHost(SyncManager* manager);
    void WriteDetailedInfo(BencodedDict* report) override;
    bool IsDeviceNameFixed() override;
    bool SetDeviceName(const std::string& name) override;
    uint32_t RestartApplication() override;
    std::vector<std::string> GetMountedVolumes() override;
    void WriteActiveConnections(BencodedList* connections) override;
    bool WriteTransfersActivity(const std::set<std::string>& ids, BencodedList* activity) override;
    void WriteConnectivity(const std::set<std::string>& ids, BencodedDict* payload) override;
    std::shared_ptr<SyncFilesController> FindScanFolder(const std::string& id) override;
    void WriteFolderScans(SyncFilesController& folder, BencodedList* scans) override;
    std::shared_ptr<NetSpeedTest> NewSpeedTest(std::shared_ptr<FolderKey> key,
                                               const BencodedDict* preferences) override;
    bool StartLogsUpload(const ManagedLogsUpload& upload) override;
    // Starts once the archives are scanned.
    bool StartEventsLogsUpload(const ManagedEventsLogsUpload& upload) override;
    void CancelEventsLogsUpload(const std::string& token) override;

private:
    void StartEventsLogsUploadNow(const ManagedEventsLogsUpload& upload);

    SyncManager* manager_;
    std::string events_root_;
    std::shared_ptr<TransferEventsArchiveController> archives_;
};
