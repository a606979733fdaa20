/*
 * Session traffic is measured against the running totals in Stat: ResetSession stores them as
 * bases, and the session getters subtract those bases from the totals at the time of the call.
 * Start joins the core's listeners before it resets, and Stop leaves them. One recursive mutex
 * guards the flag, bases and highest speeds.
 */
#include "sync/core/session_stat_controller.h"

#include "sync/core/core_listener_list.h"
#include "sync/core/desktop/stat.h"
#include "sync/core/sync_manager.h"

SessionStatController::~SessionStatController() { Stop(); }

void SessionStatController::Stop() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    // A repeated call ends here, so the destructor may follow the owner's own Stop.
    if (!registered_) return;
    SyncManager::RemoveListener(this);
    registered_ = false;
}

void SessionStatController::Start() {
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        if (!registered_)
            registered_ = SyncManager::AddListener(CoreListenerEntry(this, "SessionStatController"));
    }
    ResetSession();
}

void SessionStatController::ResetSession() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    highest_download_ = 0;
    highest_upload_ = 0;
    session_download_base_ = Stat::GetTotalDownloaded();
    session_upload_base_ = Stat::GetTotalUploaded();
}

bool SessionStatController::IsStarted() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return registered_;
}

uint64_t SessionStatController::GetHighestDownloadSpeed() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return highest_download_;
}

uint64_t SessionStatController::GetHighestUploadSpeed() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return highest_upload_;
}

uint64_t SessionStatController::GetSessionDownloaded() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    // With a base of 1000 and a total now of 1500, this gives 500.
    return Stat::GetTotalDownloaded() - session_download_base_;
}

uint64_t SessionStatController::GetSessionUploaded() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return Stat::GetTotalUploaded() - session_upload_base_;
}
