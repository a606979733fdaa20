// The folder scanner shared by all folders: it keeps the roots of the
// registered folders in a tree, tells the change watcher which roots to watch
// (a root inside another registered root is covered by the outer one), drops
// notifications for the system's internal files (except the four whose changes
// matter), and turns every notification into one pending event per path. An
// event waits until its path has been quiet for an interval that doubles from
// 1 up to 10 seconds (or for the path's configured delay), then the tick hands
// it to every folder that contains the path, outermost first. The old path of
// a move rides along with the new one: the folders that hold only the old
// path (a move from one folder into another) look at it with the new one, and
// it gets its own event when a folder does not take the new path.
//
// Threads: the watcher's dispatch thread (notifications, each batch between
// Lock and Unlock, which hold the pending-event mutex); the core message
// thread (registration, the tick, ScanPath, NotifyPathChanged); any thread
// finishing a path check (RepostEvent). Lock order: pending-event mutex, then
// tree mutex; folders are called only from the tick with neither held (except
// GetRootPath and IsPathIgnored, which only read).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/fs/folder_scan_client.h"
#include "sync/fs/notifier/sync_folder_notify.h"
#include "sync/fs/patterns/pattern_list.h"
#include "sync/fs/patterns/stream_lists.h"
#include "sync/fs/patterns/sync_ignore_list.h"

struct RunContext;

class SyncFolderScanner : public SyncFolderNotifyCallback {
public:
    struct PendingEvent {
        int64_t due = 0;
        int64_t taken = 0;
        int64_t first_seen = 0;
        int64_t interval = 0;
        bool done = false;
        bool notification = false;
        std::string complement;

        void Reschedule(int64_t now, uint32_t delay, bool flag);
        bool IsDue(int64_t now) const { return taken == 0 && now >= due; }
        bool IsPurgeable(int64_t now) const { return taken != 0 && done && now - taken >= 10; }
    };

    // The delay list is read from "FileDelayConfig" in the core's storage
    // folder.
    explicit SyncFolderScanner(std::weak_ptr<RunContext> context);
    // With watch false the watcher runs no threads (the owner drives it).
    SyncFolderScanner(const std::string& storage_path, bool watch);
    ~SyncFolderScanner() override;
    SyncFolderScanner(const SyncFolderScanner&) = delete;
    SyncFolderScanner& operator=(const SyncFolderScanner&) = delete;

    void Register(const std::string& path, const std::shared_ptr<FolderScanClient>& client,
                  bool subscribe_recursively);
    void Unregister(const std::shared_ptr<FolderScanClient>& client);

    void OnNotifyFileChange(const std::string& path) override;
    void OnNotifyAttrChange(const std::string& path) override;
    void OnNotifyFileRename(const std::string& old_path, const std::string& new_path) override;
    void OnNotifyRescan(const std::string& root) override;
    void Lock() override { pending_mutex_.lock(); }
    void Unlock() override { pending_mutex_.unlock(); }

    // Under the pending-event mutex (the caller holds it).
    PendingEvent* DispatchEvent(const std::string& path, bool flag);
    void NotifyPathChanged(const std::string& path, bool flag);
    void ScanPath(const std::string& path, bool flag);
    void RepostEvent(const std::string& path, bool processed);
    void OnSecondsTick();

    virtual bool IsIgnoredByAllFolders(const std::string& path);
    bool HasNestedFolder(const std::string& path);
    void ClearPendingEvents();

    SyncFolderNotify& GetWatcher() { return *watcher_; }
    // A copy of the pending event of the path, if there is one.
    bool GetPendingEvent(const std::string& path, PendingEvent* out);

private:
    using Clients = std::vector<std::shared_ptr<FolderScanClient>>;
    struct Node {
        std::map<std::string, std::unique_ptr<Node>> children;
        std::shared_ptr<FolderScanClient> holder;
    };

    void Init(const std::string& storage_path, bool watch);
    bool IsInternalPath(const std::string& path);
    void ProcessEvent(const std::string& path);
    // A folder did not take the path's event: it is done, and the old path of
    // a move gets its own event. `reported` when the path check said so.
    void FinishUntaken(const std::string& path, bool reported);
    // Under the tree mutex.
    Node* FindNode(const std::string& path);
    void CollectHolders(Node* node, std::vector<std::shared_ptr<FolderScanClient>>* out);
    // The folders registered along the path, from the outermost; takes the
    // tree mutex.
    std::vector<std::shared_ptr<FolderScanClient>> HoldersAlong(const std::string& path);
    // The folders whose events the path is, outermost first.
    Clients FoldersContaining(const std::string& path);

    std::vector<std::shared_ptr<FolderScanClient>> moved_roots_;
    std::vector<std::shared_ptr<FolderScanClient>> rescan_roots_;
    Node tree_;
    std::recursive_mutex tree_mutex_;
    std::map<std::string, PendingEvent> pending_;
    std::recursive_mutex pending_mutex_;
    SyncIgnoreList internal_ignore_;
    PatternList exceptions_;
    CustomDelaysList delays_;
    std::unique_ptr<SyncFolderNotify> watcher_;
};
