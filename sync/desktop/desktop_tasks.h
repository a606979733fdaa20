// The desktop's own actions outside the pages: share files as a link, share a
// folder, download a placeholder (and open it when it arrives), remove a file
// from this device or from all, stop a download, open a link given to the
// program. An action asked before the core's stored state is loaded is kept
// as a delayed task and answered 402; the tasks run later, in the order they
// were queued, from the core's once-a-second tick and at the end of the load.
//
// One per desktop run, owned by whoever runs the front end; it registers
// itself as a core listener under "SyncDesktopLogic". Everything it needs of
// the core, the jobs and the desktop comes through DesktopTaskHost.
//
// Threads: the actions run on any thread (the front end's main thread, the
// core message thread for the local API); they take the core lock where they
// touch folders. The listener calls run on the core message thread. `mutex_`
// (recursive) guards both task lists; a task's action may take it again.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/core/sync_core_listener.h"

class BaseTransfer;
class SyncFileEntry;
class SyncNotification;

// The result codes of the desktop's actions.
enum DesktopTaskCode : int32_t {
    kDesktopTaskDone = 0,
    kDesktopTaskDenied = 2,
    kDesktopTaskNotOwner = 5,
    kDesktopTaskNotADirectory = 401,
    kDesktopTaskDelayed = 402,
    kDesktopTaskPendingFolder = 403,
    kDesktopTaskNoSyncFolder = 404,
    kDesktopTaskNoSyncPath = 405,
    kDesktopTaskNoOnlineCopies = 406,
    kDesktopTaskFolderDisabled = 407,
    kDesktopTaskFolderPaused = 408,
    kDesktopTaskFolderSyncsAll = 409,
    kDesktopTaskUnknownPlaceholder = 410,
};

// A synced path as the core knows it.
struct DesktopEntryLookup {
    int32_t code = kDesktopTaskNoSyncFolder;
    BaseTransfer* folder = nullptr;
    SyncFileEntry* entry = nullptr;
};

struct DesktopFolderFacts {
    bool has_files_controller = false;
    bool active = false;
    bool paused = false;
    bool selective = false;
    std::string root;
};

// The folder a "share folder" names.
struct DesktopSharedFolder {
    BaseTransfer* transfer = nullptr;
    uint64_t id = 0;
    bool pending = false;
    bool managed = false;
    bool owned = false;
    std::string name;
    std::string secret;
    std::string read_only_secret;
};

// What the transfer that an event names is, copied under the core lock.
struct DesktopTransferFacts {
    bool is_job = false;
    bool is_master = false;
    int32_t job_type = -1;
    int32_t state = 0;
    uint64_t id = 0;
    bool selective = false;
    std::string local_path;
    std::vector<std::string> items;
};

// A share-files job the jobs made for the desktop.
struct DesktopShareJob {
    uint64_t id = 0;
    std::string link;
};

// The share-files jobs as the desktop asks for them. The null form makes
// nothing and answers failure.
class DesktopShareJobs {
public:
    virtual ~DesktopShareJobs() = default;
    // A sending share-files job for the paths, and its link under the job's
    // own name; false with the reason in *code.
    virtual bool CreateShareFilesJob(const std::vector<std::string>& paths, DesktopShareJob* out,
                                     int32_t* code) = 0;
    // The receiving job of a share-files link in `folder` (the one of its key
    // when there is one); false with the reason in *code.
    virtual bool CreateFromLink(const std::string& link, const std::string& folder,
                                int32_t* code) = 0;
};

class NullDesktopShareJobs final : public DesktopShareJobs {
public:
    static constexpr int32_t kUnavailable = 1;
    bool CreateShareFilesJob(const std::vector<std::string>&, DesktopShareJob*,
                             int32_t* code) override {
        *code = kUnavailable;
        return false;
    }
    bool CreateFromLink(const std::string&, const std::string&, int32_t* code) override {
        *code = kUnavailable;
        return false;
    }
};

// The core and the desktop as the tasks reach them. Calls that read folders
// are made with the core lock held.
class DesktopTaskHost {
public:
    virtual ~DesktopTaskHost() = default;

    virtual bool IsStateLoaded() = 0;
    // A global boolean setting ("is_firstrun_window_shown", ...).
    virtual bool GetBoolSetting(const char* key) = 0;
    // The core clock in whole seconds.
    virtual int64_t GetCoreSeconds() = 0;
    virtual std::string GetDownloadsFolder() = 0;
    virtual bool RegisterListener(SyncCoreListener* listener, const char* name) = 0;
    virtual void UnregisterListener(SyncCoreListener* listener) = 0;

    // Folders and entries (core lock held). `path` is normalised, without a
    // placeholder extension.
    virtual DesktopEntryLookup FindEntryForPath(const std::string& path) = 0;
    virtual DesktopFolderFacts GetFolderFacts(BaseTransfer* folder) = 0;
    virtual std::string GetEntryPath(const SyncFileEntry* entry) = 0;
    virtual std::string GetEntryName(const SyncFileEntry* entry) = 0;
    virtual bool SelectForDownload(BaseTransfer* folder, SyncFileEntry* entry) = 0;
    virtual bool AnyConnectedPeerHasEntry(BaseTransfer* folder, const SyncFileEntry* entry) = 0;
    virtual void RemoveEntry(BaseTransfer* folder, SyncFileEntry* entry, bool all_devices) = 0;
    virtual void CancelDownloading(BaseTransfer* folder, SyncFileEntry* entry) = 0;
    // The usage statistics hear of a file action done here ("select",
    // "remove", "remove all", "cancel").
    virtual void SendFileActionEvent(const char* action) = 0;
    // False when no synced folder has that root.
    virtual bool FindFolderByPath(const std::string& path, DesktopSharedFolder* out) = 0;
    virtual DesktopTransferFacts GetTransferFacts(BaseTransfer* transfer) = 0;
    // True for a link of the share-files kind.
    virtual bool IsShareFilesLink(const std::string& link) = 0;
    virtual DesktopShareJobs& ShareJobs() = 0;

    // The other core listeners hear of a share begun here.
    virtual void NotifyNewShareAdded(BaseTransfer* folder, int32_t code, bool read_only) = 0;
    virtual void NotifyLinkShareAdded(int32_t code) = 0;

    // The desktop.
    virtual void ShowRoute(int32_t code, const std::string& folder, const std::string& file) = 0;
    virtual void PostFolderPathEvent(const std::string& path) = 0;
    virtual void ShowShareWindow(uint64_t folder_id) = 0;
    virtual void OpenLinkInUI(const std::string& link) = 0;
    virtual void CopyToClipboard(const std::string& text) = 0;
    virtual void OpenFile(const std::string& path) = 0;
    virtual void ShowNotification(const std::shared_ptr<SyncNotification>& notification) = 0;
};

// What the tasks open and copy on the desktop: any thread may call these, the
// work moves to the desktop's main thread. An empty hook: nothing is shown.
struct DesktopTaskWindows {
    std::function<void(int32_t code, const std::string& folder, const std::string& file)>
        show_route;
    std::function<void(const std::string& path)> post_folder_path;
    std::function<void(uint64_t folder_id)> show_share_window;
    std::function<void(const std::string& link)> open_link;
    std::function<void(const std::string& text)> copy_to_clipboard;
};

class SyncDesktopLogic : public SyncCoreListener {
public:
    // How long after its selection a placeholder that arrives is opened;
    // later, it is announced instead.
    static constexpr int64_t kOpenWithinSeconds = 60;

    explicit SyncDesktopLogic(DesktopTaskHost& host);
    ~SyncDesktopLogic() override;
    SyncDesktopLogic(const SyncDesktopLogic&) = delete;
    SyncDesktopLogic& operator=(const SyncDesktopLogic&) = delete;

    void ShareFiles(const std::vector<std::string>& paths, int32_t* result);
    void ShareFolder(const std::string& path, int32_t* result, bool copy_key, bool read_only);
    int32_t SelectiveSyncPath(const std::string& path, bool open, const std::string& event);
    int32_t RemoveSyncFile(const std::string& path, bool all_devices);
    int32_t StopDownloadingFile(const std::string& path);
    // True when the link went to the pages or was queued, false when it was
    // handled here.
    bool OpenURL(const std::string& link, int32_t* result);
    // True when nothing ran or the last task answered 0.
    bool RunDelayedTasks();

    void OnSecondsTick(int64_t now) override;
    void OnTransferAdded(BaseTransfer* transfer) override;
    void OnTransferCompleted(BaseTransfer* transfer) override;
    void OnFileDownloaded(const SyncFileEntry* entry, BaseTransfer* transfer, bool flag) override;

    // For tests.
    size_t delayed_task_count() const;
    size_t downloaded_task_count() const;

    class DelayedTask {
    public:
        virtual ~DelayedTask() = default;
        virtual int32_t Run(SyncDesktopLogic& logic) = 0;
    };
    class FileEntryDownloadedTaskBase : public DelayedTask {
    public:
        explicit FileEntryDownloadedTaskBase(const SyncFileEntry* entry) : entry_(entry) {}
        const SyncFileEntry* entry() const { return entry_; }

    private:
        // Only compared with, except by the open task.
        const SyncFileEntry* entry_;
    };

private:
    DesktopEntryLookup FindEntry(const std::string& path);
    void Queue(std::unique_ptr<DelayedTask> task);
    void Notify(std::shared_ptr<SyncNotification> notification);

    DesktopTaskHost& host_;
    bool registered_ = false;
    mutable std::recursive_mutex mutex_;
    std::list<std::unique_ptr<DelayedTask>> delayed_;
    std::list<std::unique_ptr<FileEntryDownloadedTaskBase>> downloaded_;
};

// The placeholder task's open-or-announce step, for the tests of its clock.
std::shared_ptr<SyncNotification> MakePlaceholderArrivedNotification(const std::string& name,
                                                                     const std::string& path);
