// A problem report: a batch of uploads to the maker's collecting server. It
// is prepared on a disk worker (its kind gathers, zips and lists files and
// queues one request per upload) and then sent from the core thread, one
// request after another, each started when the previous one has ended. Its
// live progress is a notification of the user's list; its outcome a
// "feedback" record that stays there.
//
// States: 0 created, 1 preparing, 2 sending, 3 finished (every request
// succeeded), 4 finished (one failed).
//
// Threads: PrepareRequests runs on the disk worker, without the core lock;
// everything else on the core message thread. The queue has its own lock:
// a cancel may meet a worker still filling it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "sync/notifications/event_notification.h"
#include "sync/notifications/feedback/feedback_host.h"
#include "sync/notifications/feedback/feedback_progress.h"

class BaseFeedbackSender;
class FeedbackManager;

// The report's live record: its id, state and percentage, told to the
// listeners on each change.
class FeedbackEventNotification : public WrapperEventNotification {
public:
    explicit FeedbackEventNotification(std::shared_ptr<NotificationHost> host);
    void Update(uint64_t report_id, uint32_t percent, int32_t state);
    uint64_t GetReportId() const { return report_id_; }
    uint32_t GetPercent() const { return percent_; }
    int32_t GetState() const { return state_; }

protected:
    void WriteData(BencodedDict& out) const override;

private:
    uint64_t report_id_ = 0;
    uint32_t percent_ = 0;
    int32_t state_ = 0;
};

class BaseFeedback : public std::enable_shared_from_this<BaseFeedback> {
public:
    enum State : int32_t {
        kCreated = 0,
        kPreparing = 1,
        kSending = 2,
        kSucceeded = 3,
        kFailed = 4,
    };
    enum Type : int32_t {
        kNoType = 0,
        kUserReport = 1,
        kLogsUpload = 2,
        kEventsLogUpload = 3,
    };

    BaseFeedback(std::shared_ptr<FeedbackHost> host, FeedbackManager* manager, std::string url);
    virtual ~BaseFeedback();
    BaseFeedback(const BaseFeedback&) = delete;
    BaseFeedback& operator=(const BaseFeedback&) = delete;

    // Queues the preparation; throws std::bad_weak_ptr for a report no
    // shared pointer owns.
    void Start();
    // Stops the report: queued requests are cancelled (their temporary
    // archives deleted); a late completion finishes it. Posts no outcome.
    void Cancel();

    // The report's part of every request URL: its address and the common
    // query. `last` says whether the request is the queue's last.
    virtual std::string BuildUrl(bool last) const;
    // Called by the front request once it has ended for good.
    void OnSenderDone(bool failed);

    uint64_t GetReportId() const { return report_id_; }
    int32_t GetType() const { return type_; }
    int32_t GetState() const { return state_.load(); }
    bool IsCancelled() const { return cancelled_.load(); }
    bool IsFailed() const { return failed_; }
    uint64_t GetTotalRequests() const { return total_requests_; }
    size_t GetQueueLength() const;
    const std::string& GetUrl() const { return url_; }
    const std::shared_ptr<FeedbackEventNotification>& GetNotification() const {
        return notification_;
    }
    const FeedbackProgress& GetProgress() const { return progress_; }
    const std::shared_ptr<FeedbackHost>& GetHost() const { return host_; }

    // Queued requests, to the back of the queue. Throw std::bad_weak_ptr for
    // a report no shared pointer owns.
    void AddFileSender(const std::string& path, bool delete_afterwards);
    // Zips the source into the storage folder under the archive name and
    // queues that (deleted afterwards); nothing when zipping fails.
    void AddZippedFileSender(const std::string& source_path, const std::string& archive_name);
    // A storage-folder file as "<name>.<now>.zip".
    void AddZippedStorageFile(const std::string& name);
    void AddEstimatedSizeSender(uint64_t bytes);
    void AddErrorSender(const std::string& message);
    // The manager is going: a late completion removes the report from no
    // list.
    void DetachManager() { manager_ = nullptr; }

protected:
    virtual uint64_t GetStepCount() const { return 0; }
    // The upload token of the managed kinds; empty for the others.
    virtual std::string GetToken() const { return std::string(); }
    // The preparation phase on the disk worker.
    virtual void PrepareFeedback();
    // The kind's own gathering; the kinds advance the progress per step.
    virtual void PrepareRequests() {}
    void AdvanceProgress() { progress_.Advance(1); }
    // The report ends failed whatever its requests answer (the preparation
    // found nothing it was asked for).
    void SetFailed() { failed_ = true; }
    void SetType(int32_t type) { type_ = type; }

private:
    void Enqueue(std::shared_ptr<BaseFeedbackSender> sender);
    void SendNext();
    void Finish();
    void OnProgress(uint32_t percent);

    std::shared_ptr<FeedbackHost> host_;
    FeedbackManager* manager_;
    std::shared_ptr<FeedbackEventNotification> notification_;
    std::string url_;
    uint64_t report_id_ = 0;
    int32_t type_ = kNoType;
    FeedbackProgress progress_;
    bool failed_ = false;
    std::atomic<int32_t> state_{kCreated};
    std::atomic<bool> cancelled_{false};
    mutable std::mutex queue_mutex_;
    std::deque<std::shared_ptr<BaseFeedbackSender>> requests_;
    uint64_t total_requests_ = 0;
};
