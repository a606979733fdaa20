// The manager's answers to its problem reports. Once the manager lets go
// (Detach), every answer is the null one: a report's late completion reads
// nothing of a core being taken down.
//
// Threads: as FeedbackHost says.
#pragma once

#include <atomic>
#include <memory>

#include "sync/notifications/feedback/feedback_host.h"

class SyncManager;

class ManagerFeedbackHost : public FeedbackHost {
public:
    explicit ManagerFeedbackHost(SyncManager* manager) : manager_(manager) {}
    void Detach() { manager_.store(nullptr); }

    std::shared_ptr<HttpClient> GetHttpClient() override;
    uint64_t NewReportId() override;
    std::string GetPeerIdHex() override;
    uint32_t GetPackedVersion() override;
    std::string StorageFile(const std::string& name) override;
    int64_t NowSeconds() override;
    bool RunOnWorker(std::function<void()> work, std::function<void()> completion) override;
    bool PostToCore(std::function<void()> task) override;
    std::shared_ptr<ThreadTimer> AddCoreTimer(std::shared_ptr<ThreadTimer> timer) override;
    std::shared_ptr<NotificationHost> GetNotificationHost() override;
    bool AddNotification(const std::shared_ptr<EventNotification>& record) override;
    std::string GetUpdateServerUrl() override;
    FeedbackDeviceFacts GetDeviceFacts() override;
    std::vector<FeedbackTreeReport> CollectTreeReports() override;
    bool HasLogFile() override;
    std::vector<std::string> RotateAndListLogs() override;
    bool SendsStatistics() override;
    std::map<std::string, std::string> GetCommonParameters() override;

private:
    std::atomic<SyncManager*> manager_;
};
