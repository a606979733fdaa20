/*
 * Keeps an in-memory index of zipped log archives, from id to hour to a set of paths, and answers
 * queries from it without touching the disk. ScanForEventLogs queues a job that lists the folders
 * and fills an index of its own; OnScanComplete swaps that in, adds the archives queued meanwhile
 * in pending_ and runs the calls held in waiting_. The scan takes both id and time from the file
 * name, so the name rules decide what can be indexed or deleted. Deletions and moves also go out
 * as jobs, which carry copies of what they need and no pointer to the controller.
 */
#include "sync/fs/transfer_events_archive_controller.h"

#include <cstring>
#include <utility>

#include "sync/core/core_lock.h"
#include "sync/core/work/worker.h"
#include "sync/fs/disk_io.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/files/file_ops.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/string/string_parse.h"
#include "sync/util/url_util.h"
#include "sync/util/util_helpers.h"
#include "sync/util/wildcard_match.h"

namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kHour = 3600;

// ASCII only and free of the locale, so an underscore, a dot or a byte of a UTF-8 sequence ends
// the run.
bool IsAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The run of characters from `at` that pass the test; `at` moves past it.
std::string TakeRun(const std::string& text, size_t& at, bool (*test)(char)) {
    const size_t start = at;
    while (at < text.size() && test(text[at])) ++at;
    return text.substr(start, at - start);
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The id after `prefix`: a run of letters and digits followed by `next`;
// `at` ends on that character. Empty when the name does not go so.
std::string IdAfter(const std::string& name, const char* prefix, char next, size_t& at) {
    const size_t length = strlen(prefix);
    // A name shorter than the prefix compares unequal and leaves here, so the run below starts
    // inside the text or right at its end.
    if (name.compare(0, length, prefix) != 0) return std::string();
    at = length;
    std::string id = TakeRun(name, at, &IsAlnum);
    // The end is tested before name[at] is read. With prefix "events_log_" (11 characters),
    // "events_log_ab12_1700000000.zip" gives "ab12" and leaves `at` at 15, on the underscore.
    if (id.empty() || at >= name.size() || name[at] != next) return std::string();
    return id;
}

// Digits as a number; 0 when there are none or they do not fit.
uint64_t Number(const std::string& digits) {
    // Zero doubles as "no time" for the callers, so a name that spells out the time 0 is refused
    // as well.
    uint64_t value = 0;
    if (digits.empty() || StrToUInt64(digits.c_str(), &value) != kStrToIntOk) return 0;
    return value;
}

std::string Join(const std::string& folder, const std::string& name) {
    return folder + "/" + name;
}

// One kind of archive name: its listing wildcard and its two rules.
struct ArchiveKind {
    // A match is only the first filter: ScanFolder still asks the two rules for a time and an id.
    const char* wildcard;
    uint64_t (*time)(const std::string&);
    std::string (*id)(const std::string&);
};

const ArchiveKind kEventsLogs = {"events_log_*.zip",
                                 &TransferEventsArchiveController::EventsLogTime,
                                 &TransferEventsArchiveController::EventsLogId};
const ArchiveKind kLegacyLogs = {"transfer_job_log_*.zip",
                                 &TransferEventsArchiveController::LegacyLogTime,
                                 &TransferEventsArchiveController::LegacyLogId};

// Run fills index_, which belongs to the job, and touches no state of the controller; Complete is
// where the two meet. If the controller is gone by then, the weak pointer does not lock and the
// result is dropped.
class ScanForEventLogsJob : public Worker::Job {
public:
    ScanForEventLogsJob(std::weak_ptr<TransferEventsArchiveController> controller, std::string root,
                        std::shared_ptr<GeneralSettings> general)
        : controller_(std::move(controller)),
          root_(std::move(root)),
          general_(std::move(general)) {}

    bool Run() override {
        std::vector<std::string> names;
        // A root that cannot be listed also ends as a finished run, with index_ left empty.
        if (ListDirectory(&names, root_, true) != 0) return true;
        for (const std::string& name : names) {
            const std::string path = Join(root_, name);
            // Archives lie in sub-folders; a file directly in the root is passed over.
            if (!DirectoryExists(path)) continue;
            ScanFolder(path, kEventsLogs);
            // The legacy folder is read twice, once for each kind. The wildcards start
            // differently, so no file is taken for both.
            if (name == TransferEventsArchiveController::kLegacyFolder) {
                ScanFolder(path, kLegacyLogs);
            }
        }
        return true;
    }
    void Complete() override {
        if (auto controller = controller_.lock()) controller->OnScanComplete(index_);
    }

private:
    void ScanFolder(const std::string& folder, const ArchiveKind& kind) {
        std::vector<std::string> names;
        if (ListDirectory(&names, folder, true) != 0) return;
        for (const std::string& name : names) {
            if (!WildcardMatch(kind.wildcard, name)) continue;
            const uint64_t time = kind.time(name);
            // Zero has to be dropped before the expiry test: taken as a time it would mean 1970,
            // and a file with a foreign name would be deleted.
            if (time == 0) continue;
            const std::string path = Join(folder, name);
            if (TransferEventsArchiveController::IsExpired(static_cast<int64_t>(time), *general_)) {
                DeleteFile(path);
                continue;
            }
            const std::string id = kind.id(name);
            // Archives whose times floor to the same hour share one key and gather in its set.
            if (!id.empty()) index_[id][FloorToHour(static_cast<int64_t>(time))].insert(path);
        }
    }

    std::weak_ptr<TransferEventsArchiveController> controller_;
    std::string root_;
    const std::shared_ptr<GeneralSettings> general_;
    TransferEventsArchiveController::Index index_;
};

class RemoveEventLogsJob : public Worker::Job {
public:
    explicit RemoveEventLogsJob(std::vector<std::string> paths) : paths_(std::move(paths)) {}
    bool Run() override {
        // A file that cannot go is left; the index has let it go already.
        for (const std::string& path : paths_) DeleteFile(path);
        return true;
    }
    void Complete() override {}

private:
    std::vector<std::string> paths_;
};

// Only moves files and reports nothing back to the index. For a moved archive to be indexed by a
// scan, the move has to be done before that scan lists the legacy folder.
class MigrateScriptLogsJob : public Worker::Job {
public:
    MigrateScriptLogsJob(std::map<std::string, std::string> logs, std::string root,
                         std::shared_ptr<GeneralSettings> general)
        : logs_(std::move(logs)), root_(std::move(root)), general_(std::move(general)) {}
    bool Run() override {
        if (logs_.empty()) return true;
        const std::string legacy = Join(root_, TransferEventsArchiveController::kLegacyFolder);
        for (const auto& [ignored_id, path] : logs_) {
            // An archive already moved is no longer at its old path, so running the same map again
            // skips it.
            if (!FileExists(path)) continue;
            const std::string name = PathGetFileName(path.c_str());
            const uint64_t time = TransferEventsArchiveController::LegacyLogTime(name);
            // An expired archive is neither moved nor deleted here; it stays at its old path.
            if (time == 0 ||
                TransferEventsArchiveController::IsExpired(static_cast<int64_t>(time), *general_))
                continue;
            // The name's own id decides; the stored one may be stale.
            if (TransferEventsArchiveController::LegacyLogId(name).empty()) continue;
            // Made when a file is about to move, so a migration that moves nothing leaves no empty
            // folder behind.
            if (!DirectoryExists(legacy)) CreateDirectoriesForPath((legacy + "/").c_str());
            MoveFile(path, Join(legacy, name));
        }
        return true;
    }
    void Complete() override {}

private:
    std::map<std::string, std::string> logs_;
    std::string root_;
    const std::shared_ptr<GeneralSettings> general_;
};

}  // namespace

TransferEventsArchiveController::TransferEventsArchiveController(
    std::shared_ptr<DiskIO> disk_io, std::string events_root,
    std::shared_ptr<GeneralSettings> general)
    : diskIO_(std::move(disk_io)),
      eventsRoot_(std::move(events_root)),
      general_(GeneralSettingsOrProcess(std::move(general))) {}

// ---- name rules -------------------------------------------------------------------------

// events_log_<alnum+>_<digits>[_.]...
uint64_t TransferEventsArchiveController::EventsLogTime(const std::string& name) {
    // "events_log_ab12_1700000000_3.zip": `at` stops at 15, steps over the underscore, and the
    // digits from 16 up to the next underscore give 1700000000.
    size_t at = 0;
    if (IdAfter(name, "events_log_", '_', at).empty()) return 0;
    ++at;
    const std::string digits = TakeRun(name, at, &IsDigit);
    // The digits must be closed by one of the two characters. "events_log_ab12_17x.zip" stops on
    // the x and gives 0, and so does a name that ends with its digits.
    if (at >= name.size() || (name[at] != '_' && name[at] != '.')) return 0;
    return Number(digits);
}

// events_log_<alnum+>_...
std::string TransferEventsArchiveController::EventsLogId(const std::string& name) {
    // The time part is not looked at, so an id alone does not prove a well-formed name; ScanFolder
    // asks for the time first.
    size_t at = 0;
    return IdAfter(name, "events_log_", '_', at);
}

// transfer_job_log_<alnum+>.txt.<digits>.zip
uint64_t TransferEventsArchiveController::LegacyLogTime(const std::string& name) {
    size_t at = 0;
    if (IdAfter(name, "transfer_job_log_", '.', at).empty()) return 0;
    // IdAfter succeeded, so `at` lies inside the name. Equality needs all five characters, which
    // keeps `at` within the text after the step below and compare from throwing.
    if (name.compare(at, 5, ".txt.") != 0) return 0;
    at += 5;
    const std::string digits = TakeRun(name, at, &IsDigit);
    // Compares the whole rest of the name, so "transfer_job_log_ab12.txt.1700000000.zip" passes
    // and the same name with a further ending does not.
    if (name.compare(at, std::string::npos, ".zip") != 0) return 0;
    return Number(digits);
}

// transfer_job_log_<alnum+>....
std::string TransferEventsArchiveController::LegacyLogId(const std::string& name) {
    size_t at = 0;
    return IdAfter(name, "transfer_job_log_", '.', at);
}

bool TransferEventsArchiveController::IsExpired(int64_t time, const GeneralSettings& general) {
    const int64_t now = GetCachedWallSeconds();
    // With a limit of 30 days keep is 30 * 86400 + 3600 = 2595600 seconds: at 1700000000 an
    // archive of 1697404400 is expired, one of a second later is not. The extra hour also makes up
    // for keys floored to their hour, which look up to 3599 seconds older than the name's time.
    const int64_t keep = general.history_time_limit.load() * kDay + kHour;
    return time < now && now - time >= keep;
}

// ---- the index --------------------------------------------------------------------------

void TransferEventsArchiveController::ScanForEventLogs() {
    // The controller must already be owned by a shared pointer. Otherwise weak_from_this gives an
    // empty pointer, and Complete drops the result without a word.
    diskIO_->QueueDbJob(
        std::make_unique<ScanForEventLogsJob>(weak_from_this(), eventsRoot_, general_));
}

void TransferEventsArchiveController::OnScanComplete(Index& index) {
    SOFT_ASSERT(!scanned_ && index_.empty());
    index_.swap(index);
    // Added after the swap; put into index_ earlier they would be swapped out into the job's index
    // and lost.
    for (const PendingArchive& archive : pending_) {
        index_[archive.id][archive.time].insert(archive.path);
    }
    pending_.clear();
    // The scan has just deleted what was expired, so the first check can wait a full day.
    nextExpiryCheck_ = GetCachedSteadySeconds() + kDay;
    // Set before the calls run, so one that asks IsScanned sees true, and one that uses
    // CallWhenScanned is served at once instead of being queued for a scan that is over.
    scanned_ = true;
    std::map<std::string, std::function<void()>> waiting;
    // Taken out of the member first: a call may itself use CallWhenScanned or CancelWhenScanned,
    // and must not change the map being walked. The calls run in the order of their names.
    waiting.swap(waiting_);
    for (auto& [name, call] : waiting) call();
}

void TransferEventsArchiveController::RecordArchive(const std::string& id,
                                                    const std::string& path) {
    SOFT_ASSERT(!id.empty() && !path.empty());
    if (id.empty() || path.empty()) return;
    // The time comes from the file name, the id from the caller; the two ids are not compared.
    const uint64_t time = EventsLogTime(PathGetFileName(path.c_str()));
    SOFT_ASSERT(time != 0);
    if (time == 0) return;
    if (scanned_) {
        index_[id][static_cast<int64_t>(time)].insert(path);
    } else {
        pending_.push_back({id, static_cast<int64_t>(time), path});
    }
}

void TransferEventsArchiveController::RemoveOldArchives() {
    // Paced by the steady clock, so a change of the wall clock does not shift the daily check,
    // although IsExpired itself goes by the wall clock.
    if (!scanned_ || GetCachedSteadySeconds() < nextExpiryCheck_) return;
    nextExpiryCheck_ = GetSteadySeconds() + kDay;
    std::vector<std::string> removal;
    for (auto& [id, times] : index_) {
        for (auto it = times.begin(); it != times.end();) {
            if (!IsExpired(it->first, *general_)) {
                ++it;
                continue;
            }
            // The paths are copied out before the erase destroys their set. An id that loses its
            // last time keeps an empty entry, for which the queries return nothing.
            removal.insert(removal.end(), it->second.begin(), it->second.end());
            it = times.erase(it);
        }
    }
    // The index has forgotten these paths by now, so no query hands out a file that is waiting to
    // be deleted.
    if (!removal.empty()) diskIO_->QueueDbJob(std::make_unique<RemoveEventLogsJob>(removal));
}

void TransferEventsArchiveController::CallWhenScanned(const std::string& name,
                                                      std::function<void()> call) {
    SOFT_ASSERT(!name.empty());
    // When the scan is done the call runs right here, on the caller's thread and with the core
    // lock held.
    CoreLock lock;
    if (scanned_) {
        call();
        return;
    }
    waiting_[name] = std::move(call);
}

void TransferEventsArchiveController::CancelWhenScanned(const std::string& name) {
    // Calls that OnScanComplete has already taken out of waiting_ are no longer reached from here.
    CoreLock lock;
    if (name.empty()) {
        waiting_.clear();
    } else {
        waiting_.erase(name);
    }
}

// ---- queries ----------------------------------------------------------------------------

void TransferEventsArchiveController::AppendPaths(const std::set<std::string>& paths,
                                                  std::vector<std::string>& out) const {
    out.insert(out.end(), paths.begin(), paths.end());
}

std::vector<std::string> TransferEventsArchiveController::GetArchivesInRange(const std::string& id,
                                                                             int64_t from,
                                                                             int64_t to) const {
    std::vector<std::string> out;
    // An empty index counts as misuse too: a query before the scan trips the assertion and gets an
    // empty list.
    const bool sound = !index_.empty() && from != 0 && to != 0 && to >= from && !id.empty();
    SOFT_ASSERT(sound);
    if (!sound) return out;
    const auto found = index_.find(id);
    if (found == index_.end()) return out;
    const auto end = found->second.upper_bound(to);
    // From 7300 to 10800 the walk starts at key 7200 and still includes key 10800, since
    // upper_bound points past it. The floored start is not above `to`, so the start cannot lie
    // behind the end.
    for (auto it = found->second.lower_bound(FloorToHour(from)); it != end; ++it) {
        AppendPaths(it->second, out);
    }
    return out;
}

std::vector<std::string> TransferEventsArchiveController::GetArchivesForHours(const std::string& id,
                                                                              int64_t day,
                                                                              uint32_t mask) const {
    std::vector<std::string> out;
    const bool sound = !index_.empty() && mask != 0 && day != 0 && !id.empty();
    SOFT_ASSERT(sound);
    if (!sound) return out;
    const auto found = index_.find(id);
    if (found == index_.end()) return out;
    const int64_t start = FloorToDay(day);
    for (int hour = 0; hour < 24; ++hour) {
        // Mask 0x5 has bits 0 and 2 set, so the keys looked up are the start of the day and the
        // start plus 7200.
        if (!(mask & (1u << hour))) continue;
        const auto time = found->second.find(start + hour * kHour);
        if (time != found->second.end()) AppendPaths(time->second, out);
    }
    return out;
}

std::vector<std::string> TransferEventsArchiveController::GetAllArchives(
    const std::string& id) const {
    std::vector<std::string> out;
    const bool sound = !index_.empty() && !id.empty();
    SOFT_ASSERT(sound);
    if (!sound) return out;
    const auto found = index_.find(id);
    if (found == index_.end()) return out;
    // The map is ordered by time, so the oldest archives come first; within one key the paths are
    // in string order.
    for (const auto& [time, paths] : found->second) AppendPaths(paths, out);
    return out;
}

void TransferEventsArchiveController::MigrateScriptLogs(
    const std::map<std::string, std::string>& logs) {
    diskIO_->QueueDbJob(std::make_unique<MigrateScriptLogsJob>(logs, eventsRoot_, general_));
}
