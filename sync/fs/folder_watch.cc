#include "sync/fs/folder_watch.h"

#include <utility>

#include "sync/core/run_context.h"
#include "sync/fs/files_controller_listener.h"
#include "sync/fs/folder_scans.h"
#include "sync/fs/jobs/folder_policy.h"
#include "sync/fs/sync_folder_scanner.h"
#include "sync/logging/pnlog.h"

FolderWatch::FolderWatch(std::shared_ptr<RunContext> context, FolderScans& scans,
                         const FolderPolicy& policy, std::unique_ptr<Host> host)
    : context_(std::move(context)), scans_(scans), policy_(policy), host_(std::move(host)) {}

FolderWatch::~FolderWatch() = default;

// ---------------------------------------------------------------------------
// The registration

bool FolderWatch::Register(bool rescan_disabled) {
    std::shared_ptr<SyncFolderScanner> scanner = context_ ? context_->scanner : nullptr;
    const std::string root = host_->GetHeldRootPath();
    if (!scanner || root.empty()) return false;
    scanner->Register(root, Held(), rescan_disabled);
    registered_ = true;
    return true;
}

void FolderWatch::Unregister() {
    if (!registered_) return;
    if (std::shared_ptr<SyncFolderScanner> scanner = context_ ? context_->scanner : nullptr) {
        scanner->Unregister(Held());
    }
    registered_ = false;
}

std::shared_ptr<FolderScanClient> FolderWatch::Held() {
    // The scanner holds the folder while it is registered; Stop ends the
    // registration.
    return std::shared_ptr<FolderScanClient>(host_->HoldFolder(), this);
}

void FolderWatch::ScanPath(const std::string& path, uint32_t flags) {
    if (registered_ && context_ && context_->scanner) {
        context_->scanner->ScanPath(path, flags != 0);
        return;
    }
    host_->ScanPathNow(path, flags != 0);
}

// ---------------------------------------------------------------------------
// What the folder scanner asks

std::string FolderWatch::GetRootPath() const {
    return host_->GetRootPath();
}

bool FolderWatch::ScanPathNow(const std::string& path, bool notification) {
    return host_->ScanPathNow(path, notification);
}

void FolderWatch::OnRootFolderEvent() {
    LogMessage(LOG_FS, "FC[%O]: got fs event for root folder, maybe it was moved",
               &host_->GetLogKey());
    // Whether the path still names the folder held is asked at once: until
    // it is known, changes in a folder moved away would read as changes here
    // (the checks of this tick's events complete after it and drop theirs).
    // The scheduled check then pauses watching as for any marker error.
    host_->CheckMarkerNow();
    host_->GetListener().OnRootFolderMoved();
}

void FolderWatch::RequestRescan() {
    scans_.RequestRescan();
}

bool FolderWatch::IsPathIgnored(const std::string& path) const {
    return policy_.IsPathIgnored(path);
}

bool FolderWatch::IsMobileBackup() const {
    return host_->IsMobileBackup();
}
