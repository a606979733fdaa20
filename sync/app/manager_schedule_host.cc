/*
 * Lets the bandwidth schedule read and change the manager's pauses and rate limits, keeping no
 * state of its own. The schedule's full pause has its own reason in the manager, apart from the
 * upload and download pauses, so ending it does not lift a pause the user set.
 */
#include "sync/app/manager_schedule_host.h"

#include <ctime>

#include "sync/app/sync_manager.h"
#include "sync/settings/global_settings.h"
#include "sync/util/util_helpers.h"

// Gives the weekday, with 0 for Sunday, and the hour from 0 to 23 in the device's time zone. If
// the conversion fails, both outputs stay unwritten, so they may be read only after true.
bool ManagerScheduleHost::LocalTime(int* weekday, int* hour) {
    const time_t now = static_cast<time_t>(GetCachedWallSeconds());
    struct tm local = {};
    if (localtime_r(&now, &local) == nullptr) return false;
    *weekday = local.tm_wday;
    *hour = local.tm_hour;
    return true;
}

bool ManagerScheduleHost::IsUploadPaused() {
    return manager_->IsUploadPaused();
}

void ManagerScheduleHost::SetUploadPaused(bool paused) {
    manager_->SetUploadPaused(paused);
}

bool ManagerScheduleHost::IsDownloadPaused() {
    return manager_->IsDownloadPaused();
}

void ManagerScheduleHost::SetDownloadPaused(bool paused) {
    manager_->SetDownloadPaused(paused);
}

bool ManagerScheduleHost::IsSchedulePauseSet() {
    return manager_->GetPauseState().IsSet(SuspendState::kBandwidthSchedule);
}

void ManagerScheduleHost::SetSchedulePause(bool paused) {
    if (paused)
        manager_->Pause(SuspendState::kBandwidthSchedule, 0);
    else
        manager_->Resume(SuspendState::kBandwidthSchedule);
}

int32_t ManagerScheduleHost::GetDownloadRate() {
    return manager_->GetGeneralSettings().max_dl_rate.load();
}

int32_t ManagerScheduleHost::GetUploadRate() {
    return manager_->GetGeneralSettings().max_ul_rate.load();
}

// The network thread reads these settings once a second and hands them to
// its rate limiter.
void ManagerScheduleHost::SetRates(int32_t download, int32_t upload) {
    manager_->GetGeneralSettings().max_dl_rate.store(download);
    manager_->GetGeneralSettings().max_ul_rate.store(upload);
}
