// The core's entry browser: one per core, owned by the manager. A user
// interface lists the entries under a folder node with their sync state,
// watches one node (its listing is made again, at most once a second, when
// something below it changes), watches single entries (compared once a
// second, the changed ones reported in one batch), finds an entry by its path
// or by its temporary download path across the folders, and renames an entry
// through the folder's files controller. Everything it tells goes through its
// listener; without one the state still follows the events.
//
// The browser registers for no core events itself: its consumer adds it to
// the core's listener list when it wants the events followed.
//
// Threads: core message thread or the core lock. GetEntryByPath,
// GetEntryByTempPath, Shutdown and the full clear of a watched folder take the
// core lock themselves; the rest expect it held. Refreshes are never run
// inside an event: they are posted to the core message thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/sync_core_listener.h"
#include "sync/fs/jobs/rename_file_job.h"

class BaseTransfer;
class SyncFileEntry;
class SyncFilesController;
class SyncNode;

// One listed entry with its sync state, copied freely. The node is not owned:
// a record is only good while its folder's tree holds the node.
struct Entry {
    Entry() = default;
    Entry(BaseTransfer& folder, SyncNode& node);

    SyncNode* node = nullptr;
    uint64_t folder_id = 0;
    // Folder-relative, '/'-separated; empty for the root.
    std::string path;
    std::string full_path;
    int32_t type = 0;
    // Percent.
    int32_t progress = 0;
    bool selected = false;
    // The entry and every ancestor are present here.
    bool downloaded = false;
    uint64_t size = 0;
    int64_t mtime = 0;
    // Present here, or a connected peer has pieces this device lacks.
    bool available = false;
    bool remote = false;
    bool ever_had_remote = false;
    bool select_children = false;
    // No parent entry selects its children for download.
    bool own_selection = false;

    // What decides whether a watched entry is reported as changed; path,
    // type, size and ever_had_remote do not take part.
    bool DiffersFrom(const Entry& other) const;
};

struct SortOrder {
    enum Key : int32_t { kName = 0, kSize = 1, kModified = 2 };
    bool downloaded_first = false;
    // Any value but kName and kSize orders as kModified.
    int32_t key = kName;
    // Reverses the size and time orders only, never the path order.
    bool descending = false;
};

// Implemented by the consumer of the browser's reports.
class EntryListener {
public:
    virtual ~EntryListener() = default;
    // The watched entries that changed in one tick, in watched order.
    virtual void OnEntriesChanged(const std::vector<Entry>& entries) = 0;
    // A new sorted listing of the watched node.
    virtual void OnEntriesListed(const std::vector<Entry>& entries) = 0;
    virtual void OnEntryRenamed(BaseTransfer& folder, const Entry& old_entry,
                                const Entry& new_entry) = 0;
    virtual void OnRenameFailed(BaseTransfer& folder, const std::string& old_path) = 0;
};

// What the browser needs of the core that owns it.
class EntryControllerHost {
public:
    virtual ~EntryControllerHost() = default;
    // The core's folders in their order.
    virtual std::vector<BaseTransfer*> GetFolders() = 0;
    // A folder or a transfer job.
    virtual BaseTransfer* FindTransferById(uint64_t id) = 0;
    virtual BaseTransfer* FindFolderById(uint64_t id) = 0;
    // Runs the callable in a later pass of the core message thread; false
    // when it could not be queued.
    virtual bool PostToCoreThread(std::function<void()> call) = 0;
};

class EntryController : public SyncCoreListener, public RenameFileJobCallback {
public:
    explicit EntryController(std::unique_ptr<EntryControllerHost> host);
    ~EntryController() override;
    EntryController(const EntryController&) = delete;
    EntryController& operator=(const EntryController&) = delete;

    // Core start; nothing to do.
    void Init() {}
    // Appends the entries under `node` (its children, or with `recursive`
    // every node below it) to `out` and sorts the whole of `out`. Deleted
    // entries, links, streams, ignored entries and, with `files_only`,
    // folders are left out. With `watch` the node becomes the watched one.
    void GetEntries(BaseTransfer* folder, std::vector<Entry>& out, SyncNode* node, bool files_only,
                    bool recursive, bool watch);
    // `path` is rooted: "/" (or empty) is the folder's root.
    bool WatchNode(BaseTransfer* folder, const std::string& path, bool recursive);
    // Replaces the watched entries: (node, folder or transfer-job id) pairs.
    void SetWatchedEntries(const std::vector<std::pair<SyncNode*, uint64_t>>& entries);
    // The first folder in the core's order (service folders skipped) that
    // holds the folder-relative path; null when none does.
    std::unique_ptr<Entry> GetEntryByPath(const std::string& path);
    // The first file whose temporary download path contains `text`.
    std::unique_ptr<Entry> GetEntryByTempPath(const std::string& text);
    bool IsWatchedNode(const SyncNode* node) const;
    bool IsWatchedNode(const BaseTransfer* folder, const SyncNode* node) const;
    bool IsWatchedPath(const BaseTransfer* folder, const std::string& rooted_path) const;
    void SetSortOrder(const SortOrder& order) { order_ = order; }
    const SortOrder& GetSortOrder() const { return order_; }
    std::function<bool(const Entry&, const Entry&)> CreateComparator() const;
    // Folder-relative paths; the outcome reaches the listener.
    void RenameEntry(BaseTransfer* folder, const std::string& old_path,
                     const std::string& new_path);
    // The watched node's listing: now, or posted at most once a second.
    void UpdateNode(bool now);
    void SecondsTick();
    // Drops every watch; the sort order, the listener and the clock stay.
    void Shutdown();
    void SetListener(EntryListener* listener) { listener_ = listener; }

    // For the consumer's display and the tests.
    bool HasWatchedNode() const { return watched_node_.node != nullptr; }
    size_t GetWatchedEntryCount() const { return watched_entries_.size(); }
    bool IsRefreshPending() const { return pending_; }

    // SyncCoreListener.
    void OnTransferRemoved(BaseTransfer* transfer, bool from_all_devices) override;
    void OnSyncFolderPathChanged(BaseTransfer* transfer) override;
    void OnFileDownloaded(const SyncFileEntry* entry, BaseTransfer* transfer, bool flag) override;
    void OnRemoteFileAdded(const SyncFileEntry* entry, BaseTransfer* transfer,
                           const PeerID& owner) override;
    void OnLocalFileAdded(const SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnFileRenamed(const SyncFileEntry* entry, const SyncFileEntry* previous,
                       BaseTransfer* transfer) override;
    void OnRemoteFileRemoved(const SyncFileEntry* entry, BaseTransfer* transfer,
                             const PeerID& owner) override;
    void OnLocalFileRemoved(const SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnLocalFileChanged(const SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnLocalFileUpdated(const SyncFileEntry* entry, BaseTransfer* transfer) override;

    // RenameFileJobCallback.
    void OnRenameFailed(uint64_t folder_id, const std::string& source) override;
    void OnRenameDone(uint64_t folder_id, SyncFileEntry* old_entry,
                      SyncFileEntry* new_entry) override;

private:
    struct WatchedNode {
        SyncNode* node = nullptr;
        BaseTransfer* folder = nullptr;
        // The controller whose tree holds the node: a listing is only made
        // while the folder still has it.
        std::weak_ptr<SyncFilesController> files;
    };
    struct WatchedEntry {
        SyncNode* node = nullptr;
        BaseTransfer* folder = nullptr;
        Entry last;
        bool changed = true;
        std::weak_ptr<SyncFilesController> files;
    };

    void RefreshWatchedNode();
    // `node` is the watched node or, watching recursively, lies below it.
    bool IsAtOrBelowWatched(const SyncNode* node) const;
    bool IsWatchedParent(const BaseTransfer* folder, const SyncNode* node) const;
    // An entry changed: a new listing when its parent is watched, else the
    // watched folders that hold it are marked.
    void OnEntryEvent(const SyncFileEntry* entry, BaseTransfer* transfer, bool mark);
    void MarkAffectedFolders(const std::string& path);
    void ForgetTransfer(BaseTransfer* transfer);
    void ClearWatches();
    // A watched entry whose change may reorder the listing.
    bool ChangesListingOrder(const WatchedEntry& watched, const Entry& fresh) const;

    std::unique_ptr<EntryControllerHost> host_;
    WatchedNode watched_node_;
    std::vector<WatchedEntry> watched_entries_;
    SortOrder order_;
    int64_t last_update_ = 0;
    bool pending_ = false;
    bool recursive_ = false;
    bool files_only_ = false;
    EntryListener* listener_ = nullptr;
    // Posted refreshes hold it weakly: one that runs after the browser went
    // does nothing.
    std::shared_ptr<EntryController*> self_;
};
