// The folder change watcher: watches every folder below the roots it is given
// (inotify, one watch per folder, new folders followed as they appear,
// removed ones dropped), turns the raw records into three kinds of
// notification (a path changed, a path's attributes changed, an item moved)
// and hands them to its callback in batches, at most one a second.
//
// The two halves of a move are paired by their cookie; a half without its
// partner is reported as a plain change. A watched root that is deleted or
// moved is reported as a rename to an empty path. When events were lost (the
// kernel queue overflowed, or a folder could not be watched because the watch
// limit was reached) the roots concerned are reported for a rescan, so that
// the change is not missed until the next periodic scan.
//
// Threads: a reader thread (inotify records to queued events, and the watches
// of new and moved folders), a dispatch thread (queued events to callbacks,
// always between the callback's Lock and Unlock) and the owner's thread
// (AddPath, RemovePath, the destructor; not from two threads at once). The
// watch tables are guarded by one mutex, the event queue by another; neither
// is held while the callback runs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class SyncFolderNotifyCallback {
public:
    virtual ~SyncFolderNotifyCallback() = default;
    virtual void OnNotifyFileChange(const std::string& path) = 0;
    virtual void OnNotifyAttrChange(const std::string& path) = 0;
    // The new path is empty when the watched root itself went away.
    virtual void OnNotifyFileRename(const std::string& old_path, const std::string& new_path) = 0;
    // Changes below the root may have been lost: it must be scanned again.
    virtual void OnNotifyRescan(const std::string& root) = 0;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
};

class SyncFolderNotify {
public:
    // Event flags: what happened to the item, and its kind.
    enum : uint32_t {
        kMustScanSubDirs = 0x1,
        kUserDropped = 0x2,
        kKernelDropped = 0x4,
        kEventIdsWrapped = 0x8,
        kHistoryDone = 0x10,
        kRootChanged = 0x20,
        kMount = 0x40,
        kUnmount = 0x80,
        kItemCreated = 0x100,
        kItemRemoved = 0x200,
        kItemInodeMetaMod = 0x400,
        kItemRenamed = 0x800,
        kItemModified = 0x1000,
        kItemFinderInfoMod = 0x2000,
        kItemChangeOwner = 0x4000,
        kItemXattrMod = 0x8000,
        kItemIsFile = 0x10000,
        kItemIsDir = 0x20000,
        kItemIsSymlink = 0x40000,
    };

    struct Event {
        std::string path;
        uint32_t flags = 0;
    };

    // One inotify record with its folder's path joined to its name (the
    // folder itself for the records about a watched folder).
    struct RawRecord {
        std::string path;
        uint32_t mask = 0;
        uint32_t cookie = 0;
    };

    // With run_threads false nothing reads inotify or dispatches on its own:
    // the owner feeds records (QueueRecords) and runs passes (DispatchOnce).
    explicit SyncFolderNotify(SyncFolderNotifyCallback* callback, bool run_threads = true);
    virtual ~SyncFolderNotify();
    SyncFolderNotify(const SyncFolderNotify&) = delete;
    SyncFolderNotify& operator=(const SyncFolderNotify&) = delete;

    // Watches the folder and every folder below it; nothing happens for a
    // root already watched.
    void AddPath(const std::string& path);
    void RemovePath(const std::string& path);
    std::vector<std::string> GetWatchedPaths() const;
    // The inotify watches in use.
    size_t GetWatchCount() const;

    // The reader's work on records it read: events queued, folders watched
    // or dropped, lost events noted. A move half left without its partner at
    // the end of the records is reported unpaired.
    void QueueRecords(const std::vector<RawRecord>& records);
    // Queues classified-to-be events as the reader would (and empties the
    // vector).
    void QueueEvents(std::vector<Event>* events);
    // One dispatch pass over the queued events.
    void DispatchOnce();

    // The names of the known flag bits, joined by " | ".
    static std::string DescribeFlags(uint32_t flags);

protected:
    // inotify_add_watch for one folder: the watch, or -1 with errno set.
    virtual int AddWatch(const std::string& path);

private:
    struct PendingMove {
        std::string path;
        uint32_t cookie = 0;
        uint32_t kind = 0;
        bool set = false;
    };

    void ReaderThread();
    void DispatchThread();
    void Classify(const Event& event);
    void ReportChange(const Event& event, bool present);

    // Under state_mutex_.
    void TranslateLocked(const RawRecord& record, std::vector<Event>* out);
    void FlushMoveLocked(std::vector<Event>* out);
    // Watches the folder and its subfolders; with report, queues a created
    // event for every item found (they may have appeared before the watch).
    void WatchTreeLocked(const std::string& path, bool report, std::vector<Event>* out);
    // One watch; false when the folder could not be watched.
    bool WatchFolderLocked(const std::string& folder);
    void UnwatchTreeLocked(const std::string& path, bool keep_other_roots);
    void RenameTreeLocked(const std::string& from, const std::string& to);
    void NoteLostLocked(const std::string& path);
    std::string RootOfLocked(const std::string& path) const;
    bool IsRootLocked(const std::string& path) const;

    SyncFolderNotifyCallback* callback_;
    int inotify_fd_ = -1;
    int wake_fd_ = -1;

    mutable std::mutex state_mutex_;
    std::vector<std::string> roots_;
    std::unordered_map<int, std::string> paths_by_watch_;
    std::map<std::string, int> watches_by_path_;
    PendingMove pending_move_;

    std::mutex queue_mutex_;
    std::condition_variable wake_;
    std::vector<Event> queue_;
    // Where each path's event of the queued batch stands, for the changes
    // merged into it; emptied with the batch and at every rename.
    std::unordered_map<std::string, size_t> merged_;
    std::set<std::string> rescan_roots_;
    bool stop_ = false;

    // The dispatch thread's rename candidate, across batches.
    Event candidate_;

    std::thread reader_;
    std::thread dispatcher_;
};
