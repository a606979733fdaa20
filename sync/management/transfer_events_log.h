// Each folder's and job's own events log: the history records of its
// transfer, and those of no transfer, written as text lines into one file per
// hour under the storage folder's "events" folder:
//
//   events/<folder name>/events_log_<log id>_<hour>.txt
//
// A file that grows past "history_log_size" MiB is renamed with the time of
// the rotation (events_log_<id>_<hour>_<now>.txt) and a fresh one of the same
// hour started; every finished file is zipped next to itself
// (<file>.<now>.zip) and removed once the archive is written. The management
// agent collects the archives.
//
// The core message thread never touches a file: records are formatted on the
// worker pool, written and zipped on the database disk pool; completions come
// back to the core message thread. A zip waits until the last write of its
// file has ended.
//
// Threads: HandleEvent from any thread (under the log's own mutex); the rest
// on the core message thread or under the core lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "sync/core/transfer_event_handler.h"
#include "sync/management/history_reporter.h"

class DiskIO;
class WorkerPool;
struct TransferEventsWriteContext;
struct TransferEventsArchiveContext;
struct GeneralSettings;

// What the logs need of the core; a test gives its own.
struct TransferEventsLogServices {
    std::weak_ptr<DiskIO> disk_io;
    std::weak_ptr<WorkerPool> worker_pool;
    // The storage folder's "events" folder.
    std::string events_root;
    // The core's cached wall clock (Unix seconds).
    std::function<int64_t()> wall_seconds;
    // The core is shutting down: records are written at once.
    std::function<bool()> shutting_down;
    // Whether a transfer of that id still exists.
    std::function<bool(uint64_t transfer_id)> transfer_exists;
    // An archive was written (log id, archive path); core message thread.
    std::function<void(const std::string& log_id, const std::string& archive)> archived;
    // The core's general settings (history_log_size); null: the process's.
    std::shared_ptr<GeneralSettings> general_settings;
};

class TransferEventsLog;

// The one history handler of all the logs: the reporter takes handlers only
// until the core has started, while folders come and go all the time.
class TransferEventsLogs final : public HistoryEventHandler {
public:
    explicit TransferEventsLogs(TransferEventsLogServices services);
    TransferEventsLogs(const TransferEventsLogs&) = delete;
    TransferEventsLogs& operator=(const TransferEventsLogs&) = delete;

    // A log for the transfer, fed with every record from now on until it
    // goes. It may outlive this object (it then hears nothing more).
    // `fallback_name` names the directory while the transfer has no name of
    // its own (a folder added by its path alone).
    std::unique_ptr<TransferEventsLog> MakeLog(uint64_t transfer_id,
                                               std::string fallback_name = std::string());
    void HandleEvent(const std::shared_ptr<const HistoryEvent>& event,
                     uint64_t transfer_id) override;

    struct Registry {
        std::recursive_mutex mutex;
        std::set<TransferEventsLog*> logs;
    };

private:
    TransferEventsLogServices services_;
    std::shared_ptr<Registry> registry_;
};

class TransferEventsLog final : public TransferEventHandler {
public:
    TransferEventsLog(TransferEventsLogServices services, uint64_t transfer_id,
                      std::shared_ptr<TransferEventsLogs::Registry> registry = nullptr);
    ~TransferEventsLog() override;
    TransferEventsLog(const TransferEventsLog&) = delete;
    TransferEventsLog& operator=(const TransferEventsLog&) = delete;

    // A record of `transfer_id` (0: of no transfer) at the log's level or
    // below joins the queue; the next flush writes it.
    void HandleEvent(const std::shared_ptr<const HistoryEvent>& event, uint64_t transfer_id);

    // The core's interface: the log id is the job id, or the folder id in
    // hexadecimal for a folder that is no job; the name names the directory.
    void SetIdentity(uint64_t folder_id, const std::string& job_id,
                     const std::string& name) override;
    void SetLoggingLevel(int32_t level) override;
    std::string GetCurrentLogFilePath() const override;
    void CloseIfIdle() override;
    void Stop() override;
    void ArchiveAll() override;

    void SetTransferId(uint64_t id) { transfer_id_ = id; }
    void SetFallbackName(std::string name) { fallback_name_ = std::move(name); }
    void SetEventsLogName(const std::string& log_id);
    void SetName(const std::string& name);
    // Moves the queued records into write jobs and archives finished hours.
    void Flush();
    // Archives the log id's files of the directory but the current one.
    void ArchiveStaleLogs();
    std::string GetLogFilePath(int64_t seconds) const;
    int32_t GetLevel() const;
    const std::string& GetLogId() const { return log_id_; }
    const std::string& GetDirectoryName() const { return directory_name_; }
    // The time of the last record written into the open hour's file; 0
    // when no file of an unfinished hour is open.
    int64_t GetOpenHour() const { return open_hour_; }

    // The name as one safe path component: "." and ".." are spelt "_" and
    // "__", every "/" becomes "_".
    static std::string MakeDirectoryName(const std::string& name);
    // "<time> | <level> | <source> | <meta> | <message> | <data>\n".
    static std::string FormatLine(const HistoryEvent& event);

private:
    void QueueArchive(std::shared_ptr<TransferEventsArchiveContext> archive);
    std::shared_ptr<TransferEventsArchiveContext> MakeArchive(bool notify_always) const;
    // The directory archive of every file of the log id in `directory`
    // but `skip`, after `wait` has been written.
    std::shared_ptr<TransferEventsArchiveContext> MakeDirectoryArchive(
        const std::string& directory, const std::string& skip,
        const std::shared_ptr<TransferEventsWriteContext>& wait) const;
    int64_t Now() const;

    TransferEventsLogServices services_;
    std::shared_ptr<TransferEventsLogs::Registry> registry_;
    std::atomic<bool> enabled_{true};
    int32_t level_ = 7;
    uint64_t transfer_id_;
    std::string log_id_;
    std::string directory_name_;
    std::string fallback_name_;
    std::weak_ptr<TransferEventsWriteContext> current_write_;
    std::weak_ptr<TransferEventsArchiveContext> pending_archive_;
    mutable std::recursive_mutex mutex_;
    std::deque<std::shared_ptr<const HistoryEvent>> queue_;
    int64_t open_hour_ = 0;
};
