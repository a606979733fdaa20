/*
 * Answers the desktop front end by looking up the running manager in the core slot on each call
 * that needs it, so no manager pointer is kept between calls. While the slot is empty, the queries
 * give a neutral answer and the commands do nothing. Pause, Resume and IsPaused turn their source
 * number into a suspend source through the same helper, so a pause set with one number is queried
 * and lifted under the same source.
 */
#include "sync/app/desktop_status_source.h"

#include <algorithm>

#include "sync/app/core_slot.h"
#include "sync/app/sync_manager.h"
#include "sync/core/core_state.h"
#include "sync/core/run_context.h"
#include "sync/core/suspend_state.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/transfer_stats.h"
#include "sync/util/util_helpers.h"

namespace {

// Every number other than kUISource becomes kAny, so an unknown source is accepted and not
// rejected.
SuspendState::Source SourceOf(int32_t source) {
    return source == CoreStatusSource::kUISource ? SuspendState::kUser : SuspendState::kAny;
}

}  // namespace

bool ManagerStatusSource::HasCore() {
    return core_->Get() != nullptr;
}

bool ManagerStatusSource::IsStateLoaded() {
    SyncManager* manager = core_->Get();
    return manager != nullptr && manager->HasLoadedState();
}

bool ManagerStatusSource::IsDebugLoggingEnabled() {
    SyncManager* manager = core_->Get();
    return manager != nullptr && manager->IsDebugLoggingEnabled();
}

void ManagerStatusSource::SetDebugLogging(bool enabled) {
    if (SyncManager* manager = core_->Get()) manager->SetDebugLogging(enabled);
}

// Pausing counts as allowed while there is no manager, run context or settings to say otherwise;
// only a loaded setting can forbid it.
bool ManagerStatusSource::CanPauseFromUI() {
    SyncManager* manager = core_->Get();
    if (manager == nullptr || !manager->GetRunContext() || !manager->GetRunContext()->settings)
        return true;
    return manager->GetRunContext()->settings->Get<bool>(TS_allow_pause_from_ui);
}

int64_t ManagerStatusSource::NotificationsCount() {
    // The notification list keeps no count yet.
    return 0;
}

bool ManagerStatusSource::IsPaused(int32_t source) {
    SyncManager* manager = core_->Get();
    return manager != nullptr && manager->GetPauseState().IsSet(SourceOf(source));
}

void ManagerStatusSource::Pause(int32_t source) {
    if (SyncManager* manager = core_->Get()) manager->Pause(SourceOf(source), 0);
}

void ManagerStatusSource::Resume(int32_t source) {
    if (SyncManager* manager = core_->Get()) manager->Resume(SourceOf(source));
}

// The bytes left, ETAs and last sync come from the folders' gathered stats, while the two speeds
// are the manager's own figures.
CoreStatusSource::Transfers ManagerStatusSource::GetTransfers() {
    Transfers out;
    SyncManager* manager = core_->Get();
    if (manager == nullptr) return out;
    TransferStats total;
    for (BaseTransfer* transfer : manager->GetFolders())
        if (transfer != nullptr) total.Add(transfer->GetTransferStats());
    out.up_speed = manager->GetUploadSpeed();
    out.down_speed = manager->GetDownloadSpeed();
    out.up_left = total.up_remaining;
    out.down_left = total.down_remaining;
    // A negative ETA becomes 0 before the cast; cast directly, -1 would read as
    // 18446744073709551615 seconds.
    out.up_eta = static_cast<uint64_t>(std::max<int64_t>(total.up_eta, 0));
    out.down_eta = static_cast<uint64_t>(std::max<int64_t>(total.down_eta, 0));
    // Either remaining bytes or a speed is enough: nothing left but a download speed of 5 still
    // counts as active.
    out.active = out.up_left > 0 || out.down_left > 0 || out.up_speed > 0 || out.down_speed > 0;
    out.last_sync = total.last_sync_completed;
    return out;
}

std::vector<CoreErrorRecord> ManagerStatusSource::GetErrors() {
    std::vector<CoreErrorRecord> out;
    SyncManager* manager = core_->Get();
    if (manager == nullptr) return out;
    for (const CoreErrorInfo& info : manager->GetCoreState().GetErrors(false))
        out.push_back({info.type, info.code, info.text});
    return out;
}

int64_t ManagerStatusSource::Now() {
    return GetCachedWallSeconds();
}
