/*
 * Drives a report from preparation to its outcome. Start sends PrepareFeedback to a worker, where
 * the Add methods fill the request queue; SendNext then starts the front request, and each
 * OnSenderDone removes it and calls SendNext again until the queue is empty and Finish settles the
 * state. Progress changes reach OnProgress, which posts them to the core thread as notifications.
 * The queue's mutex and the cancelled flag together keep a cancel and a worker that is still
 * adding requests consistent.
 */
#include "sync/notifications/feedback/base_feedback.h"

#include <utility>

#include "sync/logging/pnlog.h"
#include "sync/notifications/feedback/feedback_archives.h"
#include "sync/notifications/feedback/feedback_manager.h"
#include "sync/notifications/feedback/feedback_senders.h"
#include "sync/notifications/notification_kinds.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/file_ops.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

FeedbackEventNotification::FeedbackEventNotification(std::shared_ptr<NotificationHost> host)
    : WrapperEventNotification(std::move(host), "feedback") {}

void FeedbackEventNotification::Update(uint64_t report_id, uint32_t percent, int32_t state) {
    report_id_ = report_id;
    percent_ = percent;
    state_ = state;
}

void FeedbackEventNotification::WriteData(BencodedDict& out) const {
    out.SetInt64("feedbackID", static_cast<int64_t>(report_id_));
    out.SetInt("state", state_);
    // The percentage is written only while work is under way; in other states the record carries
    // just its id and state.
    if (state_ == BaseFeedback::kPreparing || state_ == BaseFeedback::kSending)
        out.SetInt("progress", static_cast<int32_t>(percent_));
}

// ---------------------------------------------------------------------------

BaseFeedback::BaseFeedback(std::shared_ptr<FeedbackHost> host, FeedbackManager* manager,
                           std::string url)
    : host_(std::move(host)),
      manager_(manager),
      notification_(std::make_shared<FeedbackEventNotification>(host_->GetNotificationHost())),
      url_(std::move(url)),
      report_id_(host_->NewReportId()) {}

BaseFeedback::~BaseFeedback() = default;

void BaseFeedback::Start() {
    state_.store(kPreparing);
    // Both callbacks hold the report, so it stays alive through the preparation even if its other
    // owners let go.
    std::shared_ptr<BaseFeedback> self = shared_from_this();
    const bool queued =
        host_->RunOnWorker([self] { self->PrepareFeedback(); }, [self] { self->SendNext(); });
    if (!queued) LogMessage(LOG_CORE, "FEEDBACK: report %Lu was not started", report_id_);
}

void BaseFeedback::PrepareFeedback() {
    // When the cancel came before the worker got here, nothing is gathered, and the SendNext that
    // follows finds no request and finishes.
    if (cancelled_.load()) return;
    state_.store(kPreparing);
    const uint64_t steps = GetStepCount();
    // The callback is stored in progress_, a member of this report, so a strong pointer would keep
    // the report alive through itself.
    std::weak_ptr<BaseFeedback> weak = weak_from_this();
    progress_.Replace(FeedbackProgress(steps, [weak](uint32_t percent) {
        if (std::shared_ptr<BaseFeedback> report = weak.lock()) report->OnProgress(percent);
    }));
    PrepareRequests();
    std::lock_guard<std::recursive_mutex> hold(progress_.Mutex());
    // A kind that advanced fewer steps than it announced still ends its preparation at the full
    // count.
    progress_.Set(steps, steps);
}

void BaseFeedback::OnProgress(uint32_t percent) {
    if (cancelled_.load()) return;
    const int32_t state = state_.load();
    const bool finished = state == kSucceeded || state == kFailed;
    std::shared_ptr<FeedbackEventNotification> notification = notification_;
    std::shared_ptr<FeedbackHost> host = host_;
    const uint64_t id = report_id_;
    // The posted work holds copies instead of the report, which may be gone when it runs. The
    // state was read above, so percentage and state belong to the same moment.
    host_->PostToCore([notification, host, id, percent, state, finished] {
        if (!finished) {
            notification->Update(id, percent, state);
            notification->Fire(true);
            return;
        }
        // The end is told by a new record that is added to the list, not by one more update of the
        // live one.
        host->AddNotification(
            std::make_shared<FeedbackNotification>(host->GetNotificationHost(), id, state));
    });
}

// The address must come without a query, as "?v=" is appended to it. The last of three requests of
// report 7 carries "&reportid=7&last_query=1&total_files=3"; the total is right because SendNext
// sets it before the first Send.
std::string BaseFeedback::BuildUrl(bool last) const {
    std::string url = url_;
    url += Strfmt_String("?v=%u", host_->GetPackedVersion());
    url += "&peerid=" + host_->GetPeerIdHex();
    url += Strfmt_String("&reportid=%Lu", report_id_);
    url += Strfmt_String("&last_query=%d", last ? 1 : 0);
    url += Strfmt_String("&total_files=%Lu", total_requests_);
    url += Strfmt_String("&type=%d", type_);
    // Percent-encoded whole, as the ping sends it: a token with "&" or "#"
    // would otherwise end the parameter or the URL.
    const std::string token = GetToken();
    if (!token.empty()) url += "&token=" + UrlEncodeUnreserved(token);
    return url;
}

size_t BaseFeedback::GetQueueLength() const {
    std::lock_guard<std::mutex> hold(queue_mutex_);
    return requests_.size();
}

void BaseFeedback::Enqueue(std::shared_ptr<BaseFeedbackSender> sender) {
    {
        std::lock_guard<std::mutex> hold(queue_mutex_);
        // Checked under the lock because Cancel sets the flag before it takes the same lock to
        // empty the queue. A request is thus either queued in time for Cancel to find it, or
        // refused here.
        if (!cancelled_.load()) {
            requests_.push_back(std::move(sender));
            return;
        }
    }
    // A worker still gathering after a cancel: the request never goes out,
    // and its temporary archive goes with it.
    sender->Cancel();
}

void BaseFeedback::AddFileSender(const std::string& path, bool delete_afterwards) {
    Enqueue(
        std::make_shared<FeedbackFileSender>(host_, shared_from_this(), path, delete_afterwards));
}

void BaseFeedback::AddZippedFileSender(const std::string& source_path,
                                       const std::string& archive_name) {
    const std::string archive = host_->StorageFile(archive_name);
    if (!ZipFileInSlices(source_path, archive)) return;
    AddFileSender(archive, true);
}

void BaseFeedback::AddZippedStorageFile(const std::string& name) {
    // "a.dmp" at second 1700000000 becomes "a.dmp.1700000000.zip", so archives made in different
    // seconds keep apart.
    AddZippedFileSender(
        host_->StorageFile(name),
        Strfmt_String("%s.%Lu.zip", name.c_str(), static_cast<uint64_t>(host_->NowSeconds())));
}

void BaseFeedback::AddEstimatedSizeSender(uint64_t bytes) {
    Enqueue(std::make_shared<FeedbackEstimatedSizeSender>(host_, shared_from_this(), bytes));
}

void BaseFeedback::AddErrorSender(const std::string& message) {
    Enqueue(std::make_shared<FeedbackErrorSender>(host_, shared_from_this(), message));
}

void BaseFeedback::SendNext() {
    std::shared_ptr<BaseFeedbackSender> front;
    size_t length = 0;
    {
        std::lock_guard<std::mutex> hold(queue_mutex_);
        if (!cancelled_.load() && !requests_.empty()) {
            // The request stays at the front while it is being sent; OnSenderDone takes it off.
            front = requests_.front();
            length = requests_.size();
        }
    }
    if (!front) {
        Finish();
        return;
    }
    // The total is fixed at the first send, when the queue is complete. With 5 requests in all and
    // 3 left, progress stands at 2 of 5.
    if (total_requests_ == 0) total_requests_ = length;
    state_.store(kSending);
    progress_.Set(total_requests_ - length, total_requests_);
    // Sent with the lock released: OnSenderDone takes the same mutex, which is not recursive.
    front->Send();
}

void BaseFeedback::OnSenderDone(bool failed) {
    std::shared_ptr<BaseFeedback> hold_self = shared_from_this();
    // One failure marks the whole report, but the remaining requests are still sent.
    failed_ |= failed;
    {
        std::lock_guard<std::mutex> hold(queue_mutex_);
        // Cancel may have emptied the queue while this request was under way.
        if (!requests_.empty()) requests_.pop_front();
    }
    SendNext();
}

void BaseFeedback::Finish() {
    // Removal from the manager may drop the last other owner, so this keeps the object alive until
    // the method returns.
    std::shared_ptr<BaseFeedback> hold_self = shared_from_this();
    // Stored before the progress is set, because OnProgress reads the state to tell an outcome
    // from a mere update. failed_ may also stem from SetFailed during the preparation.
    state_.store(failed_ ? kFailed : kSucceeded);
    {
        std::lock_guard<std::recursive_mutex> hold(progress_.Mutex());
        const uint64_t total = total_requests_;
        progress_.Set(total, total);
    }
    if (manager_ != nullptr) manager_->Remove(this);
}

void BaseFeedback::Cancel() {
    cancelled_.store(true);
    // The requests are swapped out first, so that their Cancel runs without the queue's lock held.
    std::deque<std::shared_ptr<BaseFeedbackSender>> requests;
    {
        std::lock_guard<std::mutex> hold(queue_mutex_);
        requests.swap(requests_);
    }
    for (const std::shared_ptr<BaseFeedbackSender>& request : requests) request->Cancel();
}
