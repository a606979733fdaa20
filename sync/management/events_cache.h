// The history records the agent still owes its management side, kept on
// disk until the server confirms them: numbered files of at most 5000
// records each in "clienthistorycache" of the storage folder, in two lists
// (ordinary records, and errors and warnings, which the server may ask for
// alone). An EventsCache stands for one file: its entry of the index (first
// and last ids and times, the count), its records while they are loaded, and
// the disk jobs that write, read, check and delete it. EventsCacheLists
// decide where a record goes, when a file starts, which files stay in
// memory (the two oldest of a list, next to be sent, and the newest, being
// filled) and when records expire.
//
// File: one bencoded list of the record dictionaries, oldest first, written
// whole (owner-only) and read whole.
//
// Threads: every operation with the owner's mutex held; the disk jobs run
// on the database pool and take the owner's mutex for their completions.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/core/work/worker.h"
#include "sync/util/benc_entity.h"

// The whole of a regular file, never read through a link. `stage` tells how
// far it went: 0 read, 1 no such regular file, 2 the open failed, 3 the read
// ended early (what was read is returned); `error` is errno then.
std::string ReadRegularFile(const std::string& path, int* stage, int* error);
// Writes every byte; false (errno set) when the descriptor took fewer.
bool WriteAllBytes(int fd, const std::string& bytes);

// Whoever owns the caches: its mutex guards them, and a job that completes
// after it went does nothing.
class EventsCacheOwner {
public:
    virtual ~EventsCacheOwner() = default;
    std::recursive_mutex& GetMutex() const { return mutex_; }

private:
    mutable std::recursive_mutex mutex_;
};

class BaseEventsDiskJob : public Worker::Job {
public:
    // Set by the submitter: the owner and the storage folder.
    void SetOwner(std::weak_ptr<EventsCacheOwner> owner, std::string storage_path) {
        owner_ = std::move(owner);
        storage_path_ = std::move(storage_path);
    }
    void Complete() override;
    // The completion, with the owner's mutex held.
    virtual void Finish() = 0;

protected:
    // The storage folder's path of a relative name.
    std::string StoragePath(const std::string& name) const;
    std::weak_ptr<EventsCacheOwner> owner_;
    std::string storage_path_;
};

using EventsJobSubmitter = std::function<void(std::unique_ptr<BaseEventsDiskJob>)>;
using CachedEvent = std::shared_ptr<BencodedDict>;

class EventsCache : public std::enable_shared_from_this<EventsCache> {
public:
    static constexpr const char* kFolder = "clienthistorycache";
    static constexpr uint64_t kMaxFailedLoads = 4;

    // A new file with a random name.
    explicit EventsCache(EventsJobSubmitter submitter);
    // A file the index names (on disk).
    EventsCache(EventsJobSubmitter submitter, const BencodedDict& item);
    ~EventsCache();
    EventsCache(const EventsCache&) = delete;
    EventsCache& operator=(const EventsCache&) = delete;

    void Add(CachedEvent event);
    // False when nothing in memory can be written.
    bool Save();
    void Load();
    bool Unload();
    void Delete();
    void CheckExistence();
    // Appends up to `max` records (0: all) to `out`, oldest first; the
    // number `out` then holds, 0 while the file is not loaded.
    size_t GetEvents(std::deque<CachedEvent>* out, size_t max);
    void RemoveEvents(size_t count);
    void RemoveOlderThan(int64_t time);
    bool WriteIndexItem(BencodedDict* item);
    void OnLoaded(const std::string& bytes);

    uint64_t GetTotalEvents() const { return total_; }
    bool IsValid() const;
    bool IsInMemory() const { return !events_.empty(); }
    bool IsOnDisk() const { return on_disk_; }
    bool IsLoading() const { return loading_; }
    bool IsSaving() const { return saving_; }
    bool IsDirty() const { return dirty_; }
    const std::string& GetFileName() const { return file_name_; }
    uint64_t GetFirstId() const { return first_id_; }
    uint64_t GetLastId() const { return last_id_; }
    int64_t GetFirstTime() const { return first_time_; }
    int64_t GetLastTime() const { return last_time_; }
    uint64_t GetFailedLoads() const { return failed_loads_; }
    // Called by the jobs' completions.
    void OnSaved(bool success);
    void OnChecked(bool exists) { on_disk_ = exists; }
    // A file that expired whole: it goes from the disk too.
    void Discard();

private:
    void Recount();

    EventsJobSubmitter submitter_;
    std::string file_name_;
    std::deque<CachedEvent> events_;
    uint64_t first_id_ = 0;
    uint64_t last_id_ = 0;
    uint64_t total_ = 0;
    int64_t first_time_ = 0;
    int64_t last_time_ = 0;
    bool dirty_ = false;
    bool on_disk_ = false;
    bool loading_ = false;
    bool saving_ = false;
    bool unload_wanted_ = false;
    // Records were added since the last save began.
    bool grown_ = false;
    uint64_t failed_saves_ = 0;
    uint64_t failed_loads_ = 0;
};

class EventsCacheLists {
public:
    static constexpr uint64_t kEventsPerFile = 5000;
    static constexpr size_t kLists = 2;
    // List 0 ("cache"): information, trace and file records; list 1
    // ("cache_ew"): errors and warnings.
    static constexpr const char* kKeys[kLists] = {"cache", "cache_ew"};
    // Any list.
    static constexpr size_t kBoth = 2;

    void SetSubmitter(EventsJobSubmitter submitter) { submitter_ = std::move(submitter); }
    void AddEvent(size_t list, CachedEvent event);
    // kBoth: the sum, the or, the smaller non-zero time.
    uint64_t CountEvents(size_t list) const;
    bool HasEvents(size_t list) const;
    int64_t GetOldestEventTime(size_t list) const;
    size_t GetEvents(size_t list, std::deque<CachedEvent>* out, size_t max);
    void RemoveEvents(size_t list, size_t count);
    // Whole files past the limit go (and their files are deleted); the
    // number of records that expired so.
    uint64_t RemoveOlderThan(int64_t time);
    void ManageMemory();
    void DropInvalidFront();
    void WriteIndex(BencodedDict* out);
    // The greatest last id read.
    uint64_t ReadIndex(const BencodedDict& index);
    // Every file name the lists know.
    std::vector<std::string> GetFileNames() const;
    const std::deque<std::shared_ptr<EventsCache>>& GetList(size_t list) const {
        return lists_[list < kLists ? list : 0];
    }

private:
    EventsJobSubmitter submitter_;
    std::deque<std::shared_ptr<EventsCache>> lists_[kLists];
};
