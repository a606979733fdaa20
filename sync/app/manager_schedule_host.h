// The bandwidth schedule's view of the manager: its pauses, the rate
// settings and the local time of the core's cached wall clock.
//
// Threads: under the core lock.
#pragma once

#include "sync/management/speed_scheduler.h"

class SyncManager;

class ManagerScheduleHost : public ScheduleHost {
public:
    explicit ManagerScheduleHost(SyncManager* manager) : manager_(manager) {}

    bool LocalTime(int* weekday, int* hour) override;
    bool IsUploadPaused() override;
    void SetUploadPaused(bool paused) override;
    bool IsDownloadPaused() override;
    void SetDownloadPaused(bool paused) override;
    bool IsSchedulePauseSet() override;
    void SetSchedulePause(bool paused) override;
    int32_t GetDownloadRate() override;
    int32_t GetUploadRate() override;
    void SetRates(int32_t download, int32_t upload) override;

private:
    SyncManager* manager_;
};
