/*
 * Queues history events in memory, writes them as text lines into one file per hour and zips the
 * finished files. HandleEvent fills the queue under the log's mutex; Flush, under the core lock,
 * cuts it into batches by hour. A batch's write context passes from FormatEventsJob on the worker
 * pool to WriteEventsJob on the disk queue, which then queues ArchiveEventsLogJob for finished
 * files. An archive context refers weakly to the write it must wait for, and that write queues the
 * waiting jobs again as it is destroyed. Nothing is written until both the log id and the
 * directory name are set.
 */
#include "sync/management/transfer_events_log.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/disk_io.h"
#include "sync/logging/pnlog.h"
#include "sync/management/events_cache.h"
#include "sync/settings/global_settings.h"
#include "sync/util/files/file_names.h"
#include "sync/util/files/storage_paths.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"
#include "sync/util/wildcard_match.h"
#include "sync/util/zip/zip_archive.h"

namespace {

constexpr uint32_t kLogCategory = 0x8000;
const char kSeparator[] = " | ";

std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The text after the last "." of the last component; empty without one.
std::string ExtensionOf(const std::string& path) {
    const std::string name = NameOf(path);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

bool Exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// A rotated name of the file: the time before the extension. Two rotations
// within one second must not take the same name (the rename would replace
// the first), so the time counts on past names already taken.
std::string RotatedName(const std::string& path, int64_t now) {
    // The dot is looked for in the last component, so one in a folder name is not taken for an
    // extension. For "/e/log.txt" the stem is the first 10 - (7 - 3) = 6 characters, "/e/log"; at
    // time 100 the result is "/e/log_100.txt", or "/e/log_101.txt" if that is taken.
    const std::string name = NameOf(path);
    const size_t dot = name.rfind('.');
    SOFT_ASSERT(dot != std::string::npos);
    const std::string stem =
        dot == std::string::npos ? path : path.substr(0, path.size() - (name.size() - dot));
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    for (int64_t time = now;; ++time) {
        std::string rotated =
            extension.empty() ? Strfmt_String("%s_%Lu", stem.c_str(), time)
                              : Strfmt_String("%s_%Lu.%s", stem.c_str(), time, extension.c_str());
        if (!Exists(rotated)) return rotated;
    }
}

// The time and ".zip" go after the full name, "log.txt" at 100 giving "log.txt.100.zip". Such a
// name does not match "*.txt", so a directory collection does not pick up finished zips.
std::string ArchiveName(const std::string& path, int64_t now) {
    for (int64_t time = now;; ++time) {
        std::string archive = Strfmt_String("%s.%Lu.zip", path.c_str(), time);
        if (!Exists(archive)) return archive;
    }
}

const char* LevelName(int32_t level) {
    switch (level) {
        case 1:
            return "ERR";
        case 2:
            return "WRN";
        case 3:
            return "INF";
        case 4:
            return "TRC";
        case 5:
            return "FEV";
        default:
            SOFT_ASSERT(!"history record of no known level");
            return "";
    }
}

// "%4d-%02d-%02dT%02d:%02d:%02d.%.3d" in UTC; empty for the second 0.
std::string IsoTime(int64_t seconds, int32_t microseconds) {
    if (seconds == 0) return std::string();
    const time_t time = static_cast<time_t>(seconds);
    struct tm parts;
    if (gmtime_r(&time, &parts) == nullptr) return std::string();
    // tm counts years from 1900 and months from 0. Microseconds are cut to milliseconds, not
    // rounded: second 3661 with 45678 microseconds gives "1970-01-01T01:01:01.045".
    return Strfmt_String("%4d-%02d-%02dT%02d:%02d:%02d.%.3d", parts.tm_year + 1900,
                         parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                         microseconds / 1000);
}

}  // namespace

// One batch of records for one file, shared by the log's weak reference and
// the format and write jobs.
struct TransferEventsWriteContext {
    // Runs when the last job or local holding the context lets go. Weak references have expired by
    // then, so a job queued again here finds no write to wait for and goes ahead. The list is
    // swapped out so that queueing happens without the mutex.
    ~TransferEventsWriteContext() {
        // The zips that waited for this write go now.
        std::vector<std::unique_ptr<Worker::Job>> jobs;
        {
            std::lock_guard<std::mutex> hold(waiting_mutex);
            jobs.swap(waiting);
        }
        for (auto& job : jobs)
            if (disk_io) disk_io->QueueDbJob(std::move(job));
    }
    // Keeps the job until this write has ended.
    void Defer(std::unique_ptr<Worker::Job> job) {
        // The caller holds a strong reference while it defers, so the destructor cannot have
        // emptied the list already.
        std::lock_guard<std::mutex> hold(waiting_mutex);
        waiting.push_back(std::move(job));
    }

    std::shared_ptr<DiskIO> disk_io;
    std::string path;
    std::deque<std::shared_ptr<const HistoryEvent>> records;
    // Filled by the format job and emptied by the write job; the records they come from are
    // released in between.
    std::vector<std::string> lines;
    int64_t last_record_time = 0;
    int64_t size_limit = 0;  // MiB
    // Files that take no more lines: Flush adds the path of an hour that is over, the write job
    // adds the names it rotated to.
    std::vector<std::string> files_to_archive;
    std::shared_ptr<TransferEventsArchiveContext> archive;
    std::function<int64_t()> now;

    std::mutex waiting_mutex;
    std::vector<std::unique_ptr<Worker::Job>> waiting;
};

// What one archive job has to zip, either the listed files or, when a directory is given, the
// files found there as the job runs. It holds copies of the services it calls and no pointer to
// the log, which may be gone by then.
struct TransferEventsArchiveContext {
    uint64_t transfer_id = 0;
    std::string log_id;
    std::vector<std::string> files;
    // When set, finished zips are reported even if the transfer no longer exists.
    bool notify_always = false;
    std::string directory;
    std::string pattern;
    std::string skip_name;
    // Weak, so that a waiting archive does not itself keep the write alive; the write context owns
    // its archive, and a strong pointer back would be a cycle.
    std::weak_ptr<TransferEventsWriteContext> write;
    std::function<int64_t()> now;
    std::function<bool(uint64_t)> transfer_exists;
    std::function<void(const std::string&, const std::string&)> archived;
};

namespace {

// Zips log files and deletes the originals in Run, then reports the zips in Complete. While the
// write it depends on is still alive, the job parks itself in that write instead of running.
class ArchiveEventsLogJob : public Worker::Job {
public:
    explicit ArchiveEventsLogJob(std::shared_ptr<TransferEventsArchiveContext> archive)
        : archive_(std::move(archive)) {}

    bool Run() override {
        if (std::shared_ptr<TransferEventsWriteContext> write = archive_->write.lock()) {
            // The job comes back once the writing of the file has ended
            // (the context queues it again as it goes).
            write->Defer(std::unique_ptr<Worker::Job>(this));
            // Defer has taken ownership of this job, which may be queued again as soon as the
            // write is released, so no member may be touched from here on.
            return false;
        }
        TransferEventsArchiveContext& archive = *archive_;
        if (!archive.directory.empty()) {
            SOFT_ASSERT(archive.files.empty());
            CollectDirectory();
        }
        for (const std::string& file : archive.files) {
            const std::string zip = ArchiveName(file, archive.now());
            DebugLog(kLogCategory, "TransferEventHandler: Archiving \"%s\" to \"%s\"", file.c_str(),
                     zip.c_str());
            // A file that could not be zipped stays where it is with its .txt name, so a later
            // collection of the directory can find it again.
            if (!ZipSingleFile(file, zip)) continue;
            // Owner-only like the log it holds, whatever the umask left.
            chmod(zip.c_str(), 0600);
            made_.push_back(zip);
            if (unlink(file.c_str()) != 0)
                DebugLog(kLogCategory, "TransferEventHandler: Failed to delete \"%s\". Error %d",
                         file.c_str(), errno);
        }
        return true;
    }

    void Complete() override {
        const TransferEventsArchiveContext& archive = *archive_;
        // Without notify_always the transfer must still exist, and a missing transfer_exists
        // counts as no.
        if (!archive.notify_always &&
            !(archive.transfer_exists && archive.transfer_exists(archive.transfer_id)))
            return;
        if (!archive.archived) return;
        for (const std::string& zip : made_) {
            struct stat info;
            // The zip may have been moved or deleted since it was made, so only one that is still
            // a regular file is reported.
            if (stat(zip.c_str(), &info) == 0 && S_ISREG(info.st_mode))
                archive.archived(archive.log_id, zip);
        }
    }

    std::string GetDescription() const override { return archive_->directory; }

private:
    // The log id's files of the directory (regular files only, never
    // through a link), each first renamed so that a write of the same hour
    // that follows starts a new file.
    void CollectDirectory() {
        TransferEventsArchiveContext& archive = *archive_;
        DIR* dir = opendir(archive.directory.c_str());
        if (dir == nullptr) return;
        // The closing underscore ends the id: with id "A1" the prefix "events_log_A1_" does not
        // match "events_log_A12_7200.txt".
        const std::string prefix = "events_log_" + archive.log_id + "_";
        std::vector<std::string> names;
        while (struct dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (!WildcardMatch(archive.pattern, name)) continue;
            // The log's own files only: two folders of one name share the
            // directory, and an id may be part of another's.
            if (!archive.log_id.empty() && name.compare(0, prefix.size(), prefix) != 0) continue;
            if (name == archive.skip_name) continue;
            names.push_back(name);
        }
        closedir(dir);
        // The renames wait until the listing is closed, since readdir may or may not return
        // entries added while it runs and a renamed file could turn up a second time.
        for (const std::string& name : names) {
            const std::string path = archive.directory + "/" + name;
            struct stat info;
            if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
            // The rotated name keeps both the prefix and the .txt ending, so a file whose zipping
            // fails or is cut short still belongs to this log at the next collection.
            const std::string rotated = RotatedName(path, archive.now());
            if (rename(path.c_str(), rotated.c_str()) == 0) archive.files.push_back(rotated);
        }
    }

    std::shared_ptr<TransferEventsArchiveContext> archive_;
    std::vector<std::string> made_;
};

// With no disk object the job is destroyed without having run.
void QueueOnDisk(const std::shared_ptr<DiskIO>& disk, std::unique_ptr<Worker::Job> job) {
    if (disk) disk->QueueDbJob(std::move(job));
}

// Appends one batch to its hour's file, rotating the file each time it reaches the size limit.
// Complete then queues an archive job for each finished file.
class WriteEventsJob : public Worker::Job {
public:
    explicit WriteEventsJob(std::shared_ptr<TransferEventsWriteContext> write)
        : write_(std::move(write)) {}

    bool Run() override {
        TransferEventsWriteContext& write = *write_;
        const std::string& path = write.path;
        // Owner-only folders whatever the umask: the logs name the user's
        // files and peers.
        CreateStorageFolders(ParentOf(path));
        int fd = Open(path);
        if (fd < 0) {
            LogOpenFailure(path, errno, write.lines.size());
            write.lines.clear();
            return true;
        }
        struct stat info;
        // Earlier batches of the same hour may have filled part of the file, so the count starts
        // from its present size.
        int64_t written = fstat(fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
        const int64_t limit = write.size_limit * (int64_t{1} << 20);
        for (size_t i = 0; i < write.lines.size(); ++i) {
            const std::string& line = write.lines[i];
            if (!WriteAllBytes(fd, line)) {
                // Line i itself failed and counts as lost: of 10 lines with i = 3, seven are lost.
                DebugLog(kLogCategory,
                         "TransferEventHandler: Failed to write event to \"%s\". Error code %Lu. "
                         "%Lu events will be lost.",
                         path.c_str(), static_cast<uint64_t>(errno),
                         static_cast<uint64_t>(write.lines.size() - i));
                // A full disk may have taken part of the line: cut it off, so
                // that the next write starts a line of its own.
                if (ftruncate(fd, static_cast<off_t>(written)) != 0)
                    DebugLog(kLogCategory,
                             "TransferEventHandler: Failed to cut \"%s\" back to its last whole "
                             "line. Error code %Lu.",
                             path.c_str(), static_cast<uint64_t>(errno));
                break;
            }
            // Added only after a whole line, so this is also the length to cut back to when a
            // later line fails.
            written += static_cast<int64_t>(line.size());
            // The line that reaches the limit stays in the file. With 2 MiB, or 2097152 bytes, a
            // file of 2097100 bytes takes an 80-byte line, stands at 2097180 and is rotated after
            // it.
            if (written < limit) continue;
            close(fd);
            const std::string rotated = RotatedName(path, write.now());
            if (rename(path.c_str(), rotated.c_str()) != 0) {
                // Line i is already in the file here, so the count leaves it out: of 10 lines with
                // i = 3, six are lost.
                DebugLog(kLogCategory,
                         "TransferEventHandler: Failed to rename \"%s\" to \"%s\". Error code %d. "
                         "%Lu events will be lost.",
                         path.c_str(), rotated.c_str(), errno,
                         static_cast<uint64_t>(write.lines.size() - i - 1));
                write.lines.clear();
                return true;
            }
            write.files_to_archive.push_back(rotated);
            fd = Open(path);
            if (fd < 0) {
                LogOpenFailure(path, errno, write.lines.size() - i - 1);
                write.lines.clear();
                return true;
            }
            written = 0;
        }
        // The file is dated by its last record rather than by the moment of writing. This comes
        // after the writes, which would set the time again.
        struct timeval times[2];
        times[0].tv_sec = static_cast<time_t>(write.last_record_time);
        times[0].tv_usec = 0;
        times[1] = times[0];
        futimes(fd, times);
        write.lines.clear();
        close(fd);
        return true;
    }

    void Complete() override {
        TransferEventsWriteContext& write = *write_;
        if (!write.archive) {
            SOFT_ASSERT(!"events written with no archive to make");
            return;
        }
        for (const std::string& file : write.files_to_archive) {
            std::shared_ptr<TransferEventsArchiveContext> archive = write.archive;
            if (file != write.path) {
                // The shared context still lists the hour's own file, which may be open for more
                // records, so a rotated file gets a copy naming only itself. The copy keeps the
                // weak reference and therefore waits for this write as well.
                archive = std::make_shared<TransferEventsArchiveContext>(*write.archive);
                archive->files = {file};
            }
            QueueOnDisk(write.disk_io, std::make_unique<ArchiveEventsLogJob>(std::move(archive)));
        }
    }

    std::string GetDescription() const override { return write_->path; }

private:
    // Owner-only: the records name the user's files and peers.
    static int Open(const std::string& path) {
        // O_APPEND puts each write at the end of the file, O_NOFOLLOW refuses a link in the last
        // path component, and O_CLOEXEC keeps the descriptor out of programs the process starts.
        const int fd =
            open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        // The mode of a new file is cut by the umask; the owner keeps both.
        if (fd >= 0) fchmod(fd, 0600);
        return fd;
    }
    static void LogOpenFailure(const std::string& path, int error, size_t lost) {
        DebugLog(kLogCategory,
                 "TransferEventHandler: Failed to open handle to \"%s\". Error code %Lu. %Lu "
                 "events will be lost.",
                 path.c_str(), static_cast<uint64_t>(error), static_cast<uint64_t>(lost));
    }

    std::shared_ptr<TransferEventsWriteContext> write_;
};

// Builds the text lines away from the core thread, then passes the same context on to the disk
// queue.
class FormatEventsJob : public Worker::Job {
public:
    explicit FormatEventsJob(std::shared_ptr<TransferEventsWriteContext> write)
        : write_(std::move(write)) {}

    bool Run() override {
        TransferEventsWriteContext& write = *write_;
        SOFT_ASSERT(write.lines.empty());
        write.lines.reserve(write.records.size());
        for (const auto& record : write.records)
            write.lines.push_back(TransferEventsLog::FormatLine(*record));
        // Read before the records are released below; the write job needs it for the file's date.
        if (!write.records.empty()) write.last_record_time = write.records.back()->seconds;
        write.records.clear();
        return true;
    }

    void Complete() override {
        if (write_->lines.empty()) {
            SOFT_ASSERT(!"an events batch with no line");
            return;
        }
        // Copied out first because the next line moves write_ away, and the order in which its
        // arguments are evaluated is not fixed.
        std::shared_ptr<DiskIO> disk = write_->disk_io;
        QueueOnDisk(disk, std::make_unique<WriteEventsJob>(std::move(write_)));
    }

private:
    std::shared_ptr<TransferEventsWriteContext> write_;
};

}  // namespace

// ---------------------------------------------------------------------------

TransferEventsLogs::TransferEventsLogs(TransferEventsLogServices services)
    : services_(std::move(services)), registry_(std::make_shared<Registry>()) {}

std::unique_ptr<TransferEventsLog> TransferEventsLogs::MakeLog(uint64_t transfer_id,
                                                               std::string fallback_name) {
    auto log = std::make_unique<TransferEventsLog>(services_, transfer_id, registry_);
    log->SetFallbackName(std::move(fallback_name));
    return log;
}

void TransferEventsLogs::HandleEvent(const std::shared_ptr<const HistoryEvent>& event,
                                     uint64_t transfer_id) {
    // Held over the whole loop: a log takes the same mutex in its destructor, so another thread
    // cannot destroy one while it is being called.
    std::lock_guard<std::recursive_mutex> hold(registry_->mutex);
    for (TransferEventsLog* log : registry_->logs) log->HandleEvent(event, transfer_id);
}

// ---------------------------------------------------------------------------

TransferEventsLog::TransferEventsLog(TransferEventsLogServices services, uint64_t transfer_id,
                                     std::shared_ptr<TransferEventsLogs::Registry> registry)
    : services_(std::move(services)), registry_(std::move(registry)), transfer_id_(transfer_id) {
    if (!services_.wall_seconds) services_.wall_seconds = [] { return GetCachedWallSeconds(); };
    if (!services_.general_settings) services_.general_settings = ProcessGeneralSettings();
    // Registration comes last, since another thread may hand in events as soon as the log is in
    // the set, and the default services must be in place by then.
    if (registry_) {
        std::lock_guard<std::recursive_mutex> hold(registry_->mutex);
        registry_->logs.insert(this);
    }
}

// Leaves the set but does not flush; Stop has to come first if queued records are to reach the
// file.
TransferEventsLog::~TransferEventsLog() {
    if (registry_) {
        std::lock_guard<std::recursive_mutex> hold(registry_->mutex);
        registry_->logs.erase(this);
    }
}

int64_t TransferEventsLog::Now() const {
    return services_.wall_seconds();
}

std::string TransferEventsLog::MakeDirectoryName(const std::string& name) {
    std::string out = LimitFileNameLength(name);
    // The name becomes a single path component: "a/b" turns into "a_b", and the two names for a
    // directory itself and its parent are replaced. Different names can end up the same, so files
    // are told apart by their log id.
    if (IsValidFileName(out) && out.find('\0') == std::string::npos) return out;
    if (out == ".") return "_";
    if (out == "..") return "__";
    for (char& c : out)
        if (c == '/' || c == '\0') c = '_';
    return out;
}

std::string TransferEventsLog::FormatLine(const HistoryEvent& event) {
    // An event without data leaves the last field blank but keeps its separator, so the order of
    // time, level, source, meta, message and data does not shift.
    const std::string data =
        event.data.GetCount() == 0 ? std::string() : BencEntity::ToJsonString(event.data);
    std::string line = IsoTime(event.seconds, event.microseconds);
    line += kSeparator;
    line += LevelName(event.level);
    line += kSeparator;
    line += event.source;
    line += kSeparator;
    line += event.meta;
    line += kSeparator;
    line += event.message;
    line += kSeparator;
    line += data;
    line += '\n';
    return line;
}

void TransferEventsLog::HandleEvent(const std::shared_ptr<const HistoryEvent>& event,
                                    uint64_t transfer_id) {
    if (!event) return;
    bool appended = false;
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        // Transfer id 0 addresses every log. A higher number is more detail: level_ 3 accepts
        // levels 1 to 3 and leaves out 4 and 5.
        if (enabled_.load() && (transfer_id == 0 || transfer_id == transfer_id_) &&
            event->level <= level_) {
            queue_.push_back(event);
            appended = true;
        }
    }
    // While shutting down, a record is flushed at once instead of waiting for a later call. This
    // is done only on a thread that already has the core lock, so the call does not wait for that
    // lock with the registry mutex held, and after mutex_ is released.
    if (appended && CoreLock::IsHeldByCurrentThread() && services_.shutting_down &&
        services_.shutting_down())
        Flush();
}

void TransferEventsLog::SetIdentity(uint64_t folder_id, const std::string& job_id,
                                    const std::string& name) {
    // The job id wins; otherwise the folder id is written in hexadecimal, 255 giving "ff". With
    // neither the id is empty and flushing stays off.
    const std::string log_id =
        !job_id.empty() ? job_id
                        : (folder_id != 0 ? Strfmt_String("%Lx", folder_id) : std::string());
    if (log_id != log_id_) SetEventsLogName(log_id);
    const std::string& shown = name.empty() ? fallback_name_ : name;
    // The cleaned name is compared, so setting "a/b" again is no change against the stored "a_b"
    // and starts no further directory collection.
    if (MakeDirectoryName(shown) != directory_name_) SetName(shown);
}

void TransferEventsLog::SetEventsLogName(const std::string& log_id) {
    CoreLock lock;
    log_id_ = log_id;
    ArchiveStaleLogs();
}

void TransferEventsLog::SetName(const std::string& name) {
    CoreLock lock;
    const std::string before = directory_name_;
    directory_name_ = MakeDirectoryName(name);
    // A batch under way may still be writing into the old directory, because Flush fixed its path
    // beforehand; the archive therefore waits for it. No file is skipped there, not even the
    // current hour's.
    if (!before.empty() && before != directory_name_ && !log_id_.empty()) {
        // The files left under the old name are finished too: they would
        // otherwise never be zipped, nor collected.
        QueueArchive(MakeDirectoryArchive(services_.events_root + "/" + before, std::string(),
                                          current_write_.lock()));
    }
    ArchiveStaleLogs();
}

void TransferEventsLog::SetLoggingLevel(int32_t level) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    // Levels up to 5 are kept as given; 6 and above are stored as 7.
    level_ = level < 6 ? level : 7;
}

int32_t TransferEventsLog::GetLevel() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return level_;
}

std::string TransferEventsLog::GetLogFilePath(int64_t seconds) const {
    // The name carries the start of the hour, so second 7265 belongs to "events_log_A_7200.txt"
    // for id "A". An empty result tells callers that the log has no identity yet.
    if (log_id_.empty() || directory_name_.empty()) return std::string();
    return services_.events_root + Strfmt_String("/%s/events_log_%s_%Lu.txt",
                                                 directory_name_.c_str(), log_id_.c_str(),
                                                 static_cast<uint64_t>(FloorToHour(seconds)));
}

std::string TransferEventsLog::GetCurrentLogFilePath() const {
    return GetLogFilePath(Now());
}

std::shared_ptr<TransferEventsArchiveContext> TransferEventsLog::MakeArchive(
    bool notify_always) const {
    auto archive = std::make_shared<TransferEventsArchiveContext>();
    archive->transfer_id = transfer_id_;
    archive->log_id = log_id_;
    archive->notify_always = notify_always;
    archive->now = services_.wall_seconds;
    archive->transfer_exists = services_.transfer_exists;
    archive->archived = services_.archived;
    return archive;
}

std::shared_ptr<TransferEventsArchiveContext> TransferEventsLog::MakeDirectoryArchive(
    const std::string& directory, const std::string& skip,
    const std::shared_ptr<TransferEventsWriteContext>& wait) const {
    // The file list stays empty until the job lists the directory. A null wait lets the job start
    // at once.
    std::shared_ptr<TransferEventsArchiveContext> archive = MakeArchive(false);
    archive->directory = directory;
    archive->pattern = "*.txt";
    archive->skip_name = skip;
    archive->write = wait;
    return archive;
}

void TransferEventsLog::QueueArchive(std::shared_ptr<TransferEventsArchiveContext> archive) {
    QueueOnDisk(services_.disk_io.lock(),
                std::make_unique<ArchiveEventsLogJob>(std::move(archive)));
}

void TransferEventsLog::Flush() {
    CoreLock lock;
    // Records that arrive before the identity is known stay queued for a later flush.
    if (log_id_.empty() || directory_name_.empty()) return;
    std::deque<std::shared_ptr<const HistoryEvent>> taken;
    {
        // The swap keeps event threads waiting only briefly; the batch is then worked on without
        // this mutex.
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        taken.swap(queue_);
    }
    std::shared_ptr<DiskIO> disk = services_.disk_io.lock();
    std::shared_ptr<WorkerPool> pool = services_.worker_pool.lock();
    const int64_t now_hour = FloorToHour(Now());
    // Zips the file left open by earlier flushes, waiting for the write still in current_write_ if
    // there is one. Zero in open_hour_ means that no file is open.
    auto archive_open_hour = [&] {
        std::shared_ptr<TransferEventsArchiveContext> archive = MakeArchive(false);
        archive->files.push_back(GetLogFilePath(open_hour_));
        archive->write = current_write_;
        QueueArchive(std::move(archive));
        open_hour_ = 0;
    };
    // With nothing new to write, the open file is closed only once its hour has passed.
    if (taken.empty()) {
        if (open_hour_ != 0 && FloorToHour(open_hour_) < now_hour) archive_open_hour();
        return;
    }
    // One pass handles one file. At time 10900, records of 7100, 7300 and 10850 give three
    // batches: the files of hours 3600 and 7200 are finished at once, and that of 10800 stays open
    // with open_hour_ at 10850.
    while (!taken.empty()) {
        const int64_t open_hour = FloorToHour(open_hour_);
        const int64_t first_hour = FloorToHour(taken.front()->seconds);
        const int64_t last_hour = FloorToHour(taken.back()->seconds);
        // The open file belongs to an hour before the new records, so it gets no more of them and
        // is archived first.
        if (open_hour != 0 && open_hour < first_hour) archive_open_hour();
        auto write = std::make_shared<TransferEventsWriteContext>();
        write->disk_io = disk;
        write->size_limit = services_.general_settings->history_log_size.load();
        write->path = GetLogFilePath(first_hour);
        write->now = services_.wall_seconds;
        write->archive = MakeArchive(true);
        write->archive->files.push_back(write->path);
        write->archive->write = write;
        if (first_hour < last_hour) {
            // The test also takes records older than the first, as after a clock set back. The
            // first record always passes it, so each pass shortens the queue.
            while (!taken.empty() && FloorToHour(taken.front()->seconds) <= first_hour) {
                write->records.push_back(std::move(taken.front()));
                taken.pop_front();
            }
            write->files_to_archive.push_back(write->path);
            open_hour_ = 0;
        } else {
            write->records.swap(taken);
            taken.clear();
            // The current hour may get more records and stays open; a past hour is finished with
            // this batch, and its write job will queue the zip.
            if (first_hour >= now_hour) {
                open_hour_ = write->records.back()->seconds;
            } else {
                write->files_to_archive.push_back(write->path);
                open_hour_ = 0;
            }
        }
        // Stored before the move below empties the pointer. It is weak, so it expires by itself
        // when the write has ended, and archives made until then know what to wait for.
        if (first_hour == now_hour) current_write_ = write;
        if (pool) pool->QueueJob(std::make_unique<FormatEventsJob>(std::move(write)));
    }
}

void TransferEventsLog::CloseIfIdle() {
    if (!enabled_.load()) return;
    // A write or a stale collection still under way postpones the flush to a later call.
    if (!current_write_.expired() || !pending_archive_.expired()) return;
    Flush();
}

void TransferEventsLog::Stop() {
    // The exchange lets only the call that turned the log off flush. HandleEvent tests the flag
    // under the mutex that Flush takes for its swap, so a record accepted just before is still in
    // the queue Flush takes.
    if (enabled_.exchange(false)) Flush();
}

void TransferEventsLog::ArchiveStaleLogs() {
    const std::string path = GetCurrentLogFilePath();
    if (path.empty()) return;
    if (ExtensionOf(path).empty()) {
        SOFT_ASSERT(!"events log without extension");
        return;
    }
    // The current hour's file is skipped by name because it may still be written to.
    std::shared_ptr<TransferEventsArchiveContext> archive =
        MakeDirectoryArchive(ParentOf(path), NameOf(path), nullptr);
    // Expires when the job has been destroyed, which is how CloseIfIdle learns that the collection
    // is over.
    pending_archive_ = archive;
    QueueArchive(std::move(archive));
}

void TransferEventsLog::ArchiveAll() {
    CoreLock lock;
    const std::string path = GetCurrentLogFilePath();
    // A collection of stale files still under way does not stop this one:
    // both run in turn on the one database worker, and a job that ends
    // right after its start would otherwise leave its files unzipped.
    if (path.empty()) return;
    if (ExtensionOf(path).empty()) {
        SOFT_ASSERT(!"events log without extension");
        return;
    }
    // Flushing first puts the queued records on their way, and the archive then waits for the
    // current write. With no name to skip, the current hour's file is taken too; it is renamed
    // first, so later records of that hour start a new one.
    Flush();
    QueueArchive(MakeDirectoryArchive(ParentOf(path), std::string(), current_write_.lock()));
}
