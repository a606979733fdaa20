// The desktop tasks as the program runs them: the manager's folders, entries,
// settings and listeners behind SyncDesktopLogic's host. The pages and
// windows the tasks open are the front end's (DesktopTaskUi); without one
// (headless) they are logged. The share-files jobs are the core's own
// (share-files jobs and their links) unless a caller gives others.
//
// Threads: as SyncDesktopLogic; the folder calls run with the core lock held.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "sync/desktop/desktop_tasks.h"

class SyncManager;

// The desktop's windows, as the desktop hands them over.
using DesktopTaskUi = DesktopTaskWindows;

class ManagerDesktopTasks final : public DesktopTaskHost {
public:
    explicit ManagerDesktopTasks(SyncManager* manager);
    ~ManagerDesktopTasks() override;

    SyncDesktopLogic& logic() { return *logic_; }
    void SetUi(DesktopTaskUi ui);
    void SetShareJobs(std::unique_ptr<DesktopShareJobs> jobs);

    bool IsStateLoaded() override;
    bool GetBoolSetting(const char* key) override;
    int64_t GetCoreSeconds() override;
    std::string GetDownloadsFolder() override;
    bool RegisterListener(SyncCoreListener* listener, const char* name) override;
    void UnregisterListener(SyncCoreListener* listener) override;
    DesktopEntryLookup FindEntryForPath(const std::string& path) override;
    DesktopFolderFacts GetFolderFacts(BaseTransfer* folder) override;
    std::string GetEntryPath(const SyncFileEntry* entry) override;
    std::string GetEntryName(const SyncFileEntry* entry) override;
    bool SelectForDownload(BaseTransfer* folder, SyncFileEntry* entry) override;
    bool AnyConnectedPeerHasEntry(BaseTransfer* folder, const SyncFileEntry* entry) override;
    void RemoveEntry(BaseTransfer* folder, SyncFileEntry* entry, bool all_devices) override;
    void CancelDownloading(BaseTransfer* folder, SyncFileEntry* entry) override;
    void SendFileActionEvent(const char* action) override;
    bool FindFolderByPath(const std::string& path, DesktopSharedFolder* out) override;
    DesktopTransferFacts GetTransferFacts(BaseTransfer* transfer) override;
    bool IsShareFilesLink(const std::string& link) override;
    DesktopShareJobs& ShareJobs() override;
    void NotifyNewShareAdded(BaseTransfer* folder, int32_t code, bool read_only) override;
    void NotifyLinkShareAdded(int32_t code) override;
    void ShowRoute(int32_t code, const std::string& folder, const std::string& file) override;
    void PostFolderPathEvent(const std::string& path) override;
    void ShowShareWindow(uint64_t folder_id) override;
    void OpenLinkInUI(const std::string& link) override;
    void CopyToClipboard(const std::string& text) override;
    void OpenFile(const std::string& path) override;
    void ShowNotification(const std::shared_ptr<SyncNotification>& notification) override;

private:
    SyncManager* manager_;
    DesktopTaskUi ui_;
    std::unique_ptr<DesktopShareJobs> jobs_;
    // Made last: it registers itself with the manager through this host.
    std::unique_ptr<SyncDesktopLogic> logic_;
};
