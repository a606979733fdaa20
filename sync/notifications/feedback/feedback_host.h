// What problem reports read of the core they belong to: the HTTP client,
// the report ids, the device's facts for the report text and the query, the
// storage folder, a disk worker for their preparation, the core thread for
// their sending, and the user's notification list for their progress. The
// manager answers it; tests answer it with a worker and a client of their
// own. The null form answers as a core that is shutting down: no client, no
// worker, nothing posted.
//
// Threads: the calls marked "any thread" may come from the disk worker;
// every other call comes on the core message thread or under the core lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/notifications/notification_host.h"
#include "sync/util/byte_vector.h"

class EventNotification;
class HttpClient;
class ThreadTimer;

// One folder's file-tree report: where its archive goes and the database
// records of its entries in depth-first order.
struct FeedbackTreeReport {
    std::string path;
    std::vector<ByteVector> records;
};

// The device as the report text describes it.
struct FeedbackDeviceFacts {
    int32_t major = 0;
    int32_t minor = 0;
    int32_t build = 0;
    // The kernel's uname texts, each "unknown" when it fails.
    std::string system_name;
    std::string release;
    std::string version;
    std::string machine;
    std::string os_name;
    std::string os_version;
    std::string ui_version;
    std::string computer_name;
};

class FeedbackHost {
public:
    virtual ~FeedbackHost() = default;

    virtual std::shared_ptr<HttpClient> GetHttpClient() = 0;
    // The core's persistent event counter: unique across reports and runs.
    virtual uint64_t NewReportId() = 0;
    // 40 upper-case hexadecimal digits.
    virtual std::string GetPeerIdHex() = 0;
    // major << 24 | minor << 16 | build.
    virtual uint32_t GetPackedVersion() = 0;
    // A file of the storage folder (any thread).
    virtual std::string StorageFile(const std::string& name) = 0;
    // Seconds since 1970 (any thread).
    virtual int64_t NowSeconds() = 0;
    // Runs `work` on a disk worker and then `completion` on the core thread;
    // false (neither runs) once the workers are stopped.
    virtual bool RunOnWorker(std::function<void()> work, std::function<void()> completion) = 0;
    // Runs `task` on the core thread (any thread); false when dropped.
    virtual bool PostToCore(std::function<void()> task) = 0;
    // Registers the timer with the core thread's list and hands it back;
    // null (the timer never runs) when there is none.
    virtual std::shared_ptr<ThreadTimer> AddCoreTimer(std::shared_ptr<ThreadTimer> timer) = 0;
    // What the progress records tell the core's listeners through.
    virtual std::shared_ptr<NotificationHost> GetNotificationHost() = 0;
    // Into the user's notification list; false when refused.
    virtual bool AddNotification(const std::shared_ptr<EventNotification>& record) = 0;

    // ---- the user's report ----
    // The maker's base address ("update_server" of debug.txt, else the
    // built-in one), no trailing "/".
    virtual std::string GetUpdateServerUrl() = 0;
    virtual FeedbackDeviceFacts GetDeviceFacts() = 0;
    // The folders' file-tree reports, for folders whose tree is loaded.
    virtual std::vector<FeedbackTreeReport> CollectTreeReports() = 0;
    // The process log is written to a file (any thread).
    virtual bool HasLogFile() = 0;
    // Rotates the process log and lists its archives, full paths in
    // ascending order (any thread).
    virtual std::vector<std::string> RotateAndListLogs() = 0;
    // "send_statistics".
    virtual bool SendsStatistics() = 0;
    // The statistics requests' common parameters, "cid" and "cc" included.
    virtual std::map<std::string, std::string> GetCommonParameters() = 0;
};

class NullFeedbackHost : public FeedbackHost {
public:
    std::shared_ptr<HttpClient> GetHttpClient() override { return nullptr; }
    uint64_t NewReportId() override { return 0; }
    std::string GetPeerIdHex() override { return std::string(40, '0'); }
    uint32_t GetPackedVersion() override { return 0; }
    std::string StorageFile(const std::string& name) override { return name; }
    int64_t NowSeconds() override { return 0; }
    bool RunOnWorker(std::function<void()>, std::function<void()>) override { return false; }
    bool PostToCore(std::function<void()>) override { return false; }
    std::shared_ptr<ThreadTimer> AddCoreTimer(std::shared_ptr<ThreadTimer>) override {
        return nullptr;
    }
    std::shared_ptr<NotificationHost> GetNotificationHost() override {
        return std::make_shared<NullNotificationHost>();
    }
    bool AddNotification(const std::shared_ptr<EventNotification>&) override { return false; }
    std::string GetUpdateServerUrl() override { return std::string(); }
    FeedbackDeviceFacts GetDeviceFacts() override { return FeedbackDeviceFacts(); }
    std::vector<FeedbackTreeReport> CollectTreeReports() override { return {}; }
    bool HasLogFile() override { return false; }
    std::vector<std::string> RotateAndListLogs() override { return {}; }
    bool SendsStatistics() override { return false; }
    std::map<std::string, std::string> GetCommonParameters() override { return {}; }
};
