/*
 * Queues event records in memory and in files until the caller removes them. An EventsCache holds
 * the records of one file and their counters; EventsCacheLists chains such files in two lists,
 * adding at the back, reading and removing at the front. Disk work goes to the submitter as jobs:
 * Run touches only the job's own data, then Complete takes the owner's mutex and calls Finish,
 * which hands the outcome back to the cache. WriteIndex stores the counters of the files, and
 * ReadIndex rebuilds the lists from them without reading the records, which Load fetches later.
 */
#include "sync/management/events_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>

#include "sync/logging/pnlog.h"
#include "sync/util/files/storage_paths.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/strfmt.h"

namespace {

constexpr uint32_t kDiskCategory = 4;

std::string RandomFileName() {
    uint32_t value = 0;
    // Without random bytes the name is made from 0; AddEvent checks new names against those in
    // use. A value of 255 gives "clienthistoryff.dat" in the cache's folder.
    if (GetRandomBytes(&value, sizeof value) != sizeof value) value = 0;
    return Strfmt_String("%s/clienthistory%x.dat", EventsCache::kFolder, value);
}

uint64_t IdOf(const BencodedDict& event) {
    return static_cast<uint64_t>(event.GetInt64("id", 0));
}
// A record without "ts" counts as time 0, so RemoveOlderThan takes it as expired for any positive
// time.
int64_t TimeOf(const BencodedDict& event) {
    return event.GetInt64("ts", 0);
}

// The bytes are a copy made by EventsCache::Save, so Run needs neither the cache nor a lock. The
// weak pointer lets the cache go away while the job is under way.
class SaveEventsJob : public BaseEventsDiskJob {
public:
    // `report`: a failure goes to the log (only the first of a row, as the
    // save is tried again every second while the disk stays full).
    SaveEventsJob(std::weak_ptr<EventsCache> cache, std::string name, std::string bytes,
                  bool report)
        : cache_(std::move(cache)),
          name_(std::move(name)),
          bytes_(std::move(bytes)),
          report_(report) {}
    bool Run() override {
        const std::string folder = StoragePath(EventsCache::kFolder);
        struct stat info;
        if (stat(folder.c_str(), &info) != 0) {
            CreateStorageFolders(folder);
        }
        // Written beside and moved over the file: on a full disk the
        // records it already held stay whole until the new ones are all
        // written.
        const std::string path = StoragePath(name_);
        const std::string fresh = path + ".new";
        // What an interrupted save left behind goes first, so that the open makes a new file
        // instead of reusing the old one.
        unlink(fresh.c_str());
        const int fd =
            open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        // The umask may have taken the owner's own bits from the new file.
        if (fd >= 0) fchmod(fd, 0600);
        if (fd < 0) {
            if (report_)
                LogMessage(kDiskCategory,
                           "MCEvents: Failed to open evets file \"%s\" for writing. Error %d",
                           name_.c_str(), errno);
            // The failure travels in `success_`, which is still false; Finish hands it to OnSaved.
            return true;
        }
        success_ = WriteAllBytes(fd, bytes_);
        const int error = errno;
        close(fd);
        if (success_ && rename(fresh.c_str(), path.c_str()) != 0) success_ = false;
        if (!success_) {
            if (report_)
                LogMessage(kDiskCategory, "MCEvents: Failed to write events file \"%s\". Error %d",
                           name_.c_str(), errno != 0 ? errno : error);
            // Removing the partial file gives a full disk its space back.
            unlink(fresh.c_str());
        }
        return true;
    }
    void Finish() override {
        if (std::shared_ptr<EventsCache> cache = cache_.lock()) cache->OnSaved(success_);
    }
    std::string GetDescription() const override { return name_; }

private:
    std::weak_ptr<EventsCache> cache_;
    std::string name_;
    std::string bytes_;
    bool report_;
    bool success_ = false;
};

// An empty file gives empty bytes and no log line. After a short read the part that was read is
// still returned, and OnLoaded decides by parsing it.
std::string ReadEventsFile(const std::string& path, const std::string& name) {
    int stage = 0, error = 0;
    std::string bytes = ReadRegularFile(path, &stage, &error);
    if (stage == 1)
        LogMessage(kDiskCategory, "MCEvents: Events file \"%s\" doesn't exist", name.c_str());
    else if (stage == 2)
        LogMessage(kDiskCategory,
                   "MCEvents: Failed to open events file \"%s\" for reading. Error %d",
                   name.c_str(), error);
    else if (stage == 3)
        LogMessage(kDiskCategory, "MCEvents: Failed to read events from file file \"%s\". Error %d",
                   name.c_str(), error);
    return bytes;
}

class LoadEventsJob : public BaseEventsDiskJob {
public:
    LoadEventsJob(std::weak_ptr<EventsCache> cache, std::string name)
        : cache_(std::move(cache)), name_(std::move(name)) {}
    bool Run() override {
        bytes_ = ReadEventsFile(StoragePath(name_), name_);
        return true;
    }
    void Finish() override {
        // Called after a failed read too, with empty bytes: OnLoaded clears `loading_`, without
        // which neither Save nor Load would start again.
        if (std::shared_ptr<EventsCache> cache = cache_.lock()) cache->OnLoaded(bytes_);
    }
    std::string GetDescription() const override { return name_; }

private:
    std::weak_ptr<EventsCache> cache_;
    std::string name_;
    std::string bytes_;
};

// Holds the name and no pointer to the cache, so that the cache's destructor can submit it as
// well.
class DeleteJob : public BaseEventsDiskJob {
public:
    explicit DeleteJob(std::string name) : name_(std::move(name)) {}
    bool Run() override {
        // A missing file is no failure: after Discard the destructor calls Delete again, and the
        // second job finds the file gone.
        if (unlink(StoragePath(name_).c_str()) != 0 && errno != ENOENT)
            LogMessage(kDiskCategory, "MCEvents: Failed to delete file \"%s\", error %d",
                       name_.c_str(), errno);
        return true;
    }
    void Finish() override {}
    std::string GetDescription() const override { return name_; }

private:
    std::string name_;
};

class CheckExistenceJob : public BaseEventsDiskJob {
public:
    CheckExistenceJob(std::weak_ptr<EventsCache> cache, std::string name)
        : cache_(std::move(cache)), name_(std::move(name)) {}
    bool Run() override {
        struct stat info;
        // lstat does not follow links, so a link counts as missing here, as it does in
        // ReadRegularFile.
        exists_ = lstat(StoragePath(name_).c_str(), &info) == 0 && S_ISREG(info.st_mode);
        return true;
    }
    void Finish() override {
        if (std::shared_ptr<EventsCache> cache = cache_.lock()) cache->OnChecked(exists_);
    }

private:
    std::weak_ptr<EventsCache> cache_;
    std::string name_;
    bool exists_ = false;
};

}  // namespace

// Reads a whole file and tells in `*stage` where it stopped: 0 for no failure, 1 for a path that
// is missing or no regular file, 2 for a failed open, 3 for fewer bytes than the file's size.
// `*error` is set with stages 2 and 3.
std::string ReadRegularFile(const std::string& path, int* stage, int* error) {
    std::string bytes;
    *stage = 0;
    *error = 0;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        *stage = 1;
        return bytes;
    }
    // O_NOFOLLOW keeps the rule of the lstat above if the path became a link in between.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        *stage = 2;
        *error = errno;
        return bytes;
    }
    // The size is asked again of the open file, since the path may have named another one at the
    // time of the lstat.
    if (fstat(fd, &info) == 0 && info.st_size > 0) {
        bytes.resize(static_cast<size_t>(info.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // A read of 0 means the file became shorter than its size said; the loop must end
            // there or it would never finish.
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (done != bytes.size()) {
            *stage = 3;
            *error = errno;
            bytes.resize(done);
        }
    }
    close(fd);
    return bytes;
}

// One write may take only a part: if 4 of 10 bytes go out, the next round offers the other 6. An
// empty string succeeds without a write.
bool WriteAllBytes(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// ---------------------------------------------------------------------------

void BaseEventsDiskJob::Complete() {
    // The shared pointer outlives the lock below, so the owner's mutex cannot be destroyed while
    // it is held. With the owner gone, Finish is not run at all.
    std::shared_ptr<EventsCacheOwner> owner = owner_.lock();
    if (!owner) return;
    std::lock_guard<std::recursive_mutex> hold(owner->GetMutex());
    Finish();
}

// Names already begin with the cache's folder, as RandomFileName makes them, so only the root goes
// in front.
std::string BaseEventsDiskJob::StoragePath(const std::string& name) const {
    return storage_path_ + "/" + name;
}

// ---------------------------------------------------------------------------

EventsCache::EventsCache(EventsJobSubmitter submitter)
    : submitter_(std::move(submitter)), file_name_(RandomFileName()) {}

// Takes over the index's counters while the records stay on disk: `total_` may be 7 with `events_`
// empty until a Load. The file is believed to exist, and ReadIndex submits a check right after. A
// negative total becomes 0 instead of a huge unsigned number.
EventsCache::EventsCache(EventsJobSubmitter submitter, const BencodedDict& item)
    : submitter_(std::move(submitter)),
      file_name_(item.GetText("file_name")),
      first_id_(static_cast<uint64_t>(item.GetInt64("first_id", 0))),
      last_id_(static_cast<uint64_t>(item.GetInt64("last_id", 0))),
      total_(static_cast<uint64_t>(std::max<int64_t>(0, item.GetInt64("total_events", 0)))),
      first_time_(item.GetInt64("first_event_ts", 0)),
      last_time_(item.GetInt64("last_event_ts", 0)),
      on_disk_(true) {
    SOFT_ASSERT(!file_name_.empty());
    SOFT_ASSERT(total_ != 0);
}

EventsCache::~EventsCache() {
    // A cache without records takes its file along; one that still has some leaves the file for
    // the next start. No job submitted from here may use weak_from_this, which has expired by now.
    if (total_ == 0) Delete();
}

// Valid means the records can still be had: on disk, in memory and not yet written, or with a job
// under way. Too many failed loads end it, so that DropInvalidFront can take an unreadable file
// away from the front, where it would hold up those behind it.
bool EventsCache::IsValid() const {
    return total_ > 0 && !file_name_.empty() && failed_loads_ <= kMaxFailedLoads &&
           (on_disk_ || dirty_ || loading_ || saving_);
}

// Derives the counters from memory alone, so it may run only while `events_` holds all the file's
// records. For an unloaded file it would give a total of 0, which makes the cache invalid and lets
// the destructor delete the file.
void EventsCache::Recount() {
    total_ = events_.size();
    if (events_.empty()) {
        first_id_ = last_id_ = 0;
        first_time_ = last_time_ = 0;
        return;
    }
    first_id_ = IdOf(*events_.front());
    first_time_ = TimeOf(*events_.front());
    last_id_ = IdOf(*events_.back());
    last_time_ = TimeOf(*events_.back());
}

void EventsCache::Add(CachedEvent event) {
    if (!event) return;
    events_.push_back(std::move(event));
    // Relies on `events_` holding all the file's records; AddEvent therefore passes over a cache
    // whose records are unloaded.
    total_ = events_.size();
    last_id_ = IdOf(*events_.back());
    last_time_ = TimeOf(*events_.back());
    if (events_.size() == 1) {
        first_id_ = last_id_;
        first_time_ = last_time_;
    }
    // `dirty_` says that memory and disk differ, `grown_` that the disk lacks records. Removing
    // records sets only the first, and WriteIndexItem then need not write the file again.
    dirty_ = true;
    grown_ = true;
}

bool EventsCache::Save() {
    // False means nothing was started: no records in memory, or a job of this file still under
    // way. True means the file is up to date or being written, and `saving_` tells which.
    if (events_.empty() || saving_ || loading_) return false;
    if (!dirty_) return true;
    BencodedList list;
    for (const CachedEvent& event : events_) list.AppendDict()->CopyFrom(*event);
    // Cleared before the job is submitted: an Add during the write sets both again, and OnSaved
    // then sees that the file is already behind.
    dirty_ = false;
    grown_ = false;
    saving_ = true;
    const std::string bytes = list.SerializeToString();
    if (submitter_)
        submitter_(std::make_unique<SaveEventsJob>(weak_from_this(), file_name_, bytes,
                                                   failed_saves_ == 0));
    return true;
}

void EventsCache::OnSaved(bool success) {
    saving_ = false;
    // A file whose save failed is no copy of its records: they stay in
    // memory, to be written again.
    on_disk_ = success;
    failed_saves_ = success ? 0 : failed_saves_ + 1;
    if (!success) dirty_ = grown_ = true;
    // Records added during the save are not in the file, so memory is cleared only if nothing
    // changed since. The wish to unload lapses either way; ManageMemory asks again.
    if (success && unload_wanted_ && !dirty_) events_.clear();
    unload_wanted_ = false;
}

void EventsCache::Load() {
    // Loads only records that are on disk and nowhere else. A save under way has to end first, as
    // both jobs work on the same file.
    if (!IsValid() || IsInMemory() || loading_ || saving_ || !on_disk_) return;
    loading_ = true;
    if (submitter_) submitter_(std::make_unique<LoadEventsJob>(weak_from_this(), file_name_));
}

void EventsCache::OnLoaded(const std::string& bytes) {
    loading_ = false;
    // A missing, an unreadable and an empty file look the same here. Each counts as a failed load,
    // and past kMaxFailedLoads IsValid gives the cache up.
    if (bytes.empty()) {
        ++failed_loads_;
        return;
    }
    BencEntity parsed;
    const BencodedList* list = nullptr;
    const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data());
    if (BencEntity::Parse(begin, &parsed, begin + bytes.size()) != nullptr) list = parsed.AsList();
    if (list == nullptr) {
        LogMessage(kDiskCategory, "MCEvents: Failed to parse events file \"%s\"",
                   file_name_.c_str());
        ++failed_loads_;
        return;
    }
    failed_loads_ = 0;
    std::deque<CachedEvent> fresh;
    // Records removed earlier may still be in the file and are skipped by id: a file with ids 10
    // to 19 and a `first_id_` of 13 gives the seven records 13 to 19.
    for (size_t i = 0; i < list->GetCount(); ++i) {
        const BencodedDict* item = list->GetAt(i)->AsDict();
        if (item == nullptr) {
            SOFT_ASSERT(!"an events file element is no dictionary");
            continue;
        }
        // Confirmed before the file was written again.
        if (IdOf(*item) < first_id_) continue;
        auto event = std::make_shared<BencodedDict>();
        event->CopyFrom(*item);
        fresh.push_back(std::move(event));
    }
    const uint64_t count = fresh.size();
    SOFT_ASSERT(count == total_);
    // The records actually read win over the index's count. If none are left the total is 0 and
    // the cache becomes invalid.
    total_ = count;
    if (!fresh.empty()) {
        const uint64_t first = IdOf(*fresh.front());
        SOFT_ASSERT(first <= first_id_);
        if (first > first_id_) first_id_ = first;
        const uint64_t last = IdOf(*fresh.back());
        SOFT_ASSERT(last == last_id_);
        last_id_ = last;
        first_time_ = TimeOf(*fresh.front());
        last_time_ = TimeOf(*fresh.back());
    } else {
        last_id_ = 0;
        first_time_ = last_time_ = 0;
    }
    events_.swap(fresh);
    // Not dirty, although the file may still hold the records skipped above: `first_id_` leaves
    // them out at the next load too.
    dirty_ = false;
}

bool EventsCache::Unload() {
    // If the disk already holds everything, Save returns true without a job; `saving_` is then
    // false and memory is cleared now instead of in OnSaved.
    if (file_name_.empty() || !Save()) return false;
    // The records leave memory once the disk holds them.
    if (saving_)
        unload_wanted_ = true;
    else
        events_.clear();
    return true;
}

void EventsCache::Delete() {
    first_id_ = last_id_ = total_ = 0;
    first_time_ = last_time_ = 0;
    dirty_ = false;
    events_.clear();
    // A cache that never reached the disk submits no delete. This also keeps a candidate AddEvent
    // rejects for its name from deleting the file that owns that name.
    if (!file_name_.empty() && on_disk_ && submitter_)
        submitter_(std::make_unique<DeleteJob>(file_name_));
}

void EventsCache::Discard() {
    // A save still in flight writes the file after this delete; its
    // completion finds the cache gone, and the next start's sweep of
    // unnamed files takes it.
    on_disk_ = on_disk_ || saving_;
    Delete();
}

void EventsCache::CheckExistence() {
    if (submitter_) submitter_(std::make_unique<CheckExistenceJob>(weak_from_this(), file_name_));
}

// Copies the front records without removing them; RemoveEvents does that later. The bound and the
// result count what `out` already held: with 2 in it and a `max` of 5, up to three are added. A
// `max` of 0 sets no bound.
size_t EventsCache::GetEvents(std::deque<CachedEvent>* out, size_t max) {
    if (total_ == 0) {
        SOFT_ASSERT(!"events asked of an empty file");
        return 0;
    }
    if (!IsValid()) return 0;
    if (!IsInMemory()) {
        // The 0 means "not yet": the load has only been started, and the caller has to ask again
        // later.
        Load();
        return 0;
    }
    for (const CachedEvent& event : events_) {
        if (max != 0 && out->size() >= max) break;
        out->push_back(event);
    }
    return out->size();
}

void EventsCache::RemoveEvents(size_t count) {
    SOFT_ASSERT(total_ != 0);
    const size_t before = events_.size();
    if (count < events_.size())
        events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(count));
    else
        events_.clear();
    // Needs the records in memory, as Recount would take an unloaded file for an emptied one.
    Recount();
    dirty_ = before != total_;
}

void EventsCache::RemoveOlderThan(int64_t time) {
    size_t dropped = 0;
    // Stops at the first record that is not older, so the records must be in order of time. One
    // stamped exactly `time` stays.
    while (!events_.empty() && TimeOf(*events_.front()) < time) {
        events_.pop_front();
        ++dropped;
    }
    // Leaving here also spares an unloaded file the Recount, which would set its total to 0.
    if (dropped == 0) return;
    Recount();
    dirty_ = true;
}

// Writes the counters as they stand now, so the index may name a file that is still being written.
// After three of the ids 10 to 19 are removed it tells a first id of 13 and a total of 7, which
// OnLoaded applies to the unchanged file.
bool EventsCache::WriteIndexItem(BencodedDict* item) {
    item->SetText("file_name", file_name_);
    item->SetInt64("first_id", static_cast<int64_t>(first_id_));
    item->SetInt64("last_id", static_cast<int64_t>(last_id_));
    item->SetInt64("total_events", static_cast<int64_t>(total_));
    item->SetInt64("first_event_ts", first_time_);
    item->SetInt64("last_event_ts", last_time_);
    // A file that only lost records at its front need not be written again:
    // its first id in the index tells which of its records are gone.
    if (on_disk_ && !grown_) return true;
    return Save();
}

// ---------------------------------------------------------------------------

void EventsCacheLists::AddEvent(size_t list, CachedEvent event) {
    if (list >= kLists) {
        SOFT_ASSERT(!"no such events list");
        return;
    }
    std::deque<std::shared_ptr<EventsCache>>& caches = lists_[list];
    std::shared_ptr<EventsCache> target;
    // The last file takes more only while it is below kEventsPerFile and is either empty or has
    // its records in memory, since Add counts what memory holds. Otherwise a new file is begun
    // behind it.
    if (!caches.empty()) {
        const std::shared_ptr<EventsCache>& last = caches.back();
        if (last->GetTotalEvents() < kEventsPerFile &&
            (last->GetTotalEvents() == 0 || (last->IsValid() && last->IsInMemory())))
            target = last;
    }
    if (!target) {
        // A random name is not checked by the file itself: a clash with a
        // file of the lists would overwrite it.
        const std::vector<std::string> names = GetFileNames();
        const std::set<std::string> taken(names.begin(), names.end());
        // A rejected candidate is destroyed by the next assignment; it has no records and is not
        // on disk, so that leaves no trace.
        for (int attempt = 0; attempt < 16; ++attempt) {
            target = std::make_shared<EventsCache>(submitter_);
            if (taken.count(target->GetFileName()) == 0) break;
        }
        caches.push_back(target);
    }
    target->Add(std::move(event));
}

uint64_t EventsCacheLists::CountEvents(size_t list) const {
    if (list == kBoth) return CountEvents(0) + CountEvents(1);
    if (list >= kLists) {
        SOFT_ASSERT(!"no such events list");
        return 0;
    }
    uint64_t total = 0;
    // Files that can no longer be read do not count, although they stay in the list until they
    // reach the front.
    for (const auto& cache : lists_[list])
        if (cache->IsValid()) total += cache->GetTotalEvents();
    return total;
}

bool EventsCacheLists::HasEvents(size_t list) const {
    if (list == kBoth) return HasEvents(0) || HasEvents(1);
    if (list >= kLists) {
        SOFT_ASSERT(!"no such events list");
        return false;
    }
    for (const auto& cache : lists_[list])
        if (cache->IsValid()) return true;
    return false;
}

int64_t EventsCacheLists::GetOldestEventTime(size_t list) const {
    if (list == kBoth) {
        const int64_t a = GetOldestEventTime(0), b = GetOldestEventTime(1);
        // 0 means that a list has no records and must not win the minimum: 0 and 500 give 500.
        if (a == 0) return b;
        if (b == 0) return a;
        return std::min(a, b);
    }
    if (list >= kLists) {
        SOFT_ASSERT(!"no such events list");
        return 0;
    }
    // Files stand in the order they were begun, so the first valid one holds the oldest record.
    for (const auto& cache : lists_[list])
        if (cache->IsValid()) return cache->GetFirstTime();
    return 0;
}

// Only the front is cleared; an invalid file further back stays until the ones before it are gone.
// Popping runs the cache's destructor, which deletes the file if no records are left.
void EventsCacheLists::DropInvalidFront() {
    for (auto& caches : lists_)
        while (!caches.empty() && !caches.front()->IsValid()) caches.pop_front();
}

size_t EventsCacheLists::GetEvents(size_t list, std::deque<CachedEvent>* out, size_t max) {
    if (list >= kLists) {
        SOFT_ASSERT(!"no such events list");
        return 0;
    }
    DropInvalidFront();
    if (lists_[list].empty()) return 0;
    // A batch comes from the front file alone, even if it is smaller than `max`, so that
    // RemoveEvents can take the same records off one file.
    return lists_[list].front()->GetEvents(out, max);
}

void EventsCacheLists::RemoveEvents(size_t list, size_t count) {
    if (list >= kLists) {
        SOFT_ASSERT(!"no such events list");
        return;
    }
    DropInvalidFront();
    std::deque<std::shared_ptr<EventsCache>>& caches = lists_[list];
    if (caches.empty()) return;
    // `count` speaks of the front as it is now. If RemoveOlderThan ran after the GetEvents that
    // gave the batch, the same count would reach into newer records.
    caches.front()->RemoveEvents(count);
    if (!caches.front()->IsValid()) caches.pop_front();
}

uint64_t EventsCacheLists::RemoveOlderThan(int64_t time) {
    uint64_t expired = 0;
    for (auto& caches : lists_) {
        for (auto it = caches.begin(); it != caches.end();) {
            EventsCache& cache = **it;
            // The last record is the newest, so if it is too old the whole file is.
            if (cache.GetLastTime() < time) {
                // Every record of the file expired: the file goes too, or
                // nothing would ever name it again.
                expired += cache.GetTotalEvents();
                // Discard has to come before the erase: the destructor alone deletes only files
                // whose total is 0.
                cache.Discard();
                it = caches.erase(it);
                continue;
            }
            // A partly expired file that is only on disk is left as it is, since its records can
            // be dropped one by one only in memory.
            if (cache.GetFirstTime() < time && cache.IsInMemory()) cache.RemoveOlderThan(time);
            ++it;
        }
    }
    return expired;
}

void EventsCacheLists::ManageMemory() {
    for (auto& caches : lists_) {
        const size_t n = caches.size();
        for (size_t i = 0; i < n; ++i) {
            EventsCache& cache = *caches[i];
            const bool newest = i + 1 == n;
            // The first two files are kept loaded, so the second is ready when the front one is
            // used up. The newest stays in memory because AddEvent still adds to it, and the rest
            // are unloaded. Of five files, 0 and 1 are loaded, 2 and 3 unloaded, and 4 is left
            // alone.
            if (i < 2) {
                if (cache.IsValid() && cache.IsInMemory()) {
                    if (!newest && !cache.IsOnDisk()) cache.Save();
                } else {
                    cache.Load();
                }
            } else if (!newest) {
                if (cache.IsValid() && cache.IsInMemory()) cache.Unload();
            }
        }
    }
}

void EventsCacheLists::WriteIndex(BencodedDict* out) {
    DropInvalidFront();
    for (size_t list = 0; list < kLists; ++list) {
        // A list without files gets no key, and ReadIndex passes over a missing one.
        if (lists_[list].empty()) continue;
        BencodedList* items = out->AddList(kKeys[list])->AsList();
        for (const auto& cache : lists_[list]) cache->WriteIndexItem(items->AppendDict());
    }
}

uint64_t EventsCacheLists::ReadIndex(const BencodedDict& index) {
    uint64_t greatest = 0;
    for (size_t list = 0; list < kLists; ++list) {
        const BencodedList* items = index.GetList(kKeys[list]);
        if (items == nullptr) continue;
        for (size_t i = 0; i < items->GetCount(); ++i) {
            const BencodedDict* item = items->GetAt(i)->AsDict();
            if (item == nullptr) continue;
            // The last test allows no further slash in the file's own name. It starts at 19, the
            // 18 letters of "clienthistorycache" and the literal's closing zero, which is where
            // the name begins behind a folder so called and its slash. There "clienthistoryff.dat"
            // passes and "a/b.dat" does not.
            const bool usable =
                item->GetInt64("total_events", 0) > 0 && !item->GetText("file_name").empty() &&
                // A name from the index is a path under the storage
                // folder: it must be one of the cache's own files.
                item->GetText("file_name").rfind(std::string(EventsCache::kFolder) + "/", 0) == 0 &&
                item->GetText("file_name").find("..") == std::string::npos &&
                item->GetText("file_name").find('/', sizeof("clienthistorycache")) ==
                    std::string::npos;
            if (!usable) {
                LogMessage(kDiskCategory, "MCEvents: Found invalid cache item: %s",
                           item->GetText("file_name").c_str());
                continue;
            }
            auto cache = std::make_shared<EventsCache>(submitter_, *item);
            cache->CheckExistence();
            lists_[list].push_back(std::move(cache));
        }
        // Looking at the last file is enough because ids grow along a list.
        if (!lists_[list].empty()) greatest = std::max(greatest, lists_[list].back()->GetLastId());
    }
    // Records standing in the index itself, without a file, go into a new cache behind the files
    // of list 0. Add marks it as grown, so the next WriteIndex saves it to a file of its own.
    if (const BencodedList* events = index.GetList("events")) {
        auto cache = std::make_shared<EventsCache>(submitter_);
        for (size_t i = 0; i < events->GetCount(); ++i) {
            const BencodedDict* item = events->GetAt(i)->AsDict();
            if (item == nullptr) continue;
            auto event = std::make_shared<BencodedDict>();
            event->CopyFrom(*item);
            cache->Add(std::move(event));
        }
        // With no usable record the cache is not valid and is dropped here; it has no file to
        // delete.
        if (cache->IsValid()) {
            greatest = std::max(greatest, cache->GetLastId());
            lists_[0].push_back(std::move(cache));
        }
    }
    return greatest;
}

std::vector<std::string> EventsCacheLists::GetFileNames() const {
    // Invalid files are named too: they may still be on disk, and AddEvent must not give their
    // names to new ones.
    std::vector<std::string> names;
    for (const auto& caches : lists_)
        for (const auto& cache : caches) names.push_back(cache->GetFileName());
    return names;
}
