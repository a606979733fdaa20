/*
 * Posts a report's files, error messages, size estimates and pings over HTTP. Send lets the
 * subclass prepare its body and goes on to FinishSend, unless a disk job is going to call that
 * later. FinishSend opens a connection, and OnResponse either ends the sender through Done or
 * calls Send again. Done cleans up and tells the report, which is held weakly, so a sender can
 * outlive it. Senders must be owned by a shared_ptr, since these steps call shared_from_this.
 */
#include "sync/notifications/feedback/feedback_senders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "sync/logging/pnlog.h"
#include "sync/notifications/feedback/base_feedback.h"
#include "sync/notifications/feedback/feedback_host.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/file_ops.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

BaseFeedbackSender::BaseFeedbackSender(std::shared_ptr<FeedbackHost> host,
                                       std::weak_ptr<BaseFeedback> report, int32_t content_type)
    : host_(std::move(host)), report_(std::move(report)), content_type_(content_type) {}

BaseFeedbackSender::~BaseFeedbackSender() {
    if (connection_) connection_->Close();
}

void BaseFeedbackSender::Send() {
    PrepareData();
    // Read only after PrepareData, which may change it: a file sender clears it when no disk job
    // was queued.
    if (!asynchronous_) FinishSend();
}

void BaseFeedbackSender::Cancel() {
    // The connection is not closed here. An answer that still arrives reaches OnResponse, where
    // this flag rules out a retry, though a 200 or 302 still counts as success.
    cancelled_ = true;
    Cleanup();
}

std::string BaseFeedbackSender::ReportUrl() {
    std::shared_ptr<BaseFeedback> report = report_.lock();
    if (!report) return std::string();
    return report->BuildUrl(report->GetQueueLength() <= 1);
}

void BaseFeedbackSender::Done(bool failed) {
    Cleanup();
    if (std::shared_ptr<BaseFeedback> report = report_.lock()) report->OnSenderDone(failed);
}

void BaseFeedbackSender::FinishSend() {
    // Keeps the sender alive to the end of the call even if the report lets go of it in
    // OnSenderDone; data_ is still touched after Done.
    std::shared_ptr<BaseFeedbackSender> self = shared_from_this();
    if (cancelled_) {
        Done(true);
        data_ = ByteVector();
        return;
    }
    connection_ = CreateHttpClientConnection(host_->GetHttpClient());
    if (!connection_) return;
    HttpRequest request(HTTP_POST, BuildUrl());
    FillBody(request);
    // The sender owns the connection, so a strong pointer in the callback would form a cycle for
    // as long as the connection keeps it.
    std::weak_ptr<BaseFeedbackSender> weak = self;
    if (!connection_->Send(std::move(request), [weak](PooledHttpConnection* done) {
            if (std::shared_ptr<BaseFeedbackSender> sender = weak.lock()) sender->OnResponse(done);
        }))
        connection_.reset();
}

void BaseFeedbackSender::FillBody(HttpRequest& request) {
    // The body stays here for a retry; the request takes a copy.
    request.SetBody(data_, content_type_);
}

void BaseFeedbackSender::OnResponse(PooledHttpConnection* connection) {
    std::shared_ptr<BaseFeedbackSender> self = shared_from_this();
    const int32_t status = connection->GetStatus();
    // Dropped after this handler returns: the connection is still running it.
    std::shared_ptr<PooledHttpConnection> finished = std::move(connection_);
    if (status == 200 || status == 302) {
        Done(false);
        return;
    }
    LogMessage(LOG_CORE, "FEEDBACK: failure - error: %d", status);
    // Starting from 4, failures bring the count to 3, 2, 1 and 0, so the fourth one ends the
    // sender. A cancelled sender stops at its first failure.
    if (cancelled_ || --attempts_left_ <= 0) {
        Done(true);
        return;
    }
    // Goes through PrepareData again, so a file's size is taken anew for each attempt.
    Send();
}

// ---------------------------------------------------------------------------

FeedbackFileSender::FeedbackFileSender(std::shared_ptr<FeedbackHost> host,
                                       std::weak_ptr<BaseFeedback> report, std::string path,
                                       bool delete_afterwards)
    : BaseFeedbackSender(std::move(host), std::move(report), HTTP_CONTENT_OCTET_STREAM),
      path_(std::move(path)),
      delete_afterwards_(delete_afterwards) {
    asynchronous_ = true;
}

void FeedbackFileSender::Cancel() {
    BaseFeedbackSender::Cancel();
    // Keeps a later PrepareData from queueing a disk job.
    can_load_ = false;
}

uint64_t FeedbackFileSender::CheckFile(const std::string& path) {
    // Only a regular file is sent; a link is not followed, so a name planted
    // in the storage folder cannot send another file.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        LogMessage(LOG_CORE, "FEEDBACK: uploading of \"%s\" -  file does not exist", path.c_str());
        return 0;
    }
    struct stat info {};
    const bool regular = fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    // errno is taken before close can change it. A directory opens for reading without error but
    // is not a regular file, so it is logged as EINVAL.
    const int error = fd < 0 ? errno : (regular ? 0 : EINVAL);
    if (fd >= 0) close(fd);
    if (!regular) {
        LogMessage(LOG_CORE, "FEEDBACK: uploading of \"%s\" -  failed to load file, error = %d",
                   path.c_str(), error);
        return 0;
    }
    return static_cast<uint64_t>(info.st_size);
}

void FeedbackFileSender::PrepareData() {
    // After a cancellation Send goes straight on to FinishSend, which reports the failure. A job
    // queued earlier ends there too, through its completion.
    if (!can_load_) {
        asynchronous_ = false;
        return;
    }
    asynchronous_ = true;
    std::shared_ptr<BaseFeedbackSender> self = shared_from_this();
    auto* sender = this;
    const std::string path = path_;
    // The job works on its own copy of the path and this shared number, not on the sender.
    // file_size_ is written only in the completion, on the core thread, so it needs no lock; self
    // keeps the sender alive until then.
    auto size = std::make_shared<uint64_t>(0);
    const bool queued = host_->RunOnWorker([path, size] { *size = CheckFile(path); },
                                           [self, sender, size] {
                                               sender->file_size_ = *size;
                                               sender->FinishSend();
                                           });
    // Workers stopped: the body stays as it is and the send goes on here.
    if (!queued) {
        // file_size_ keeps the value of an earlier attempt; on the first it is 0, which sends an
        // empty body.
        asynchronous_ = false;
    }
}

void FeedbackFileSender::FillBody(HttpRequest& request) {
    // An empty or missing file goes as an empty body, with neither header.
    if (file_size_ > 0) request.SetBodyFile(path_, file_size_, HTTP_CONTENT_OCTET_STREAM);
}

std::string FeedbackFileSender::BuildUrl() {
    const size_t slash = path_.rfind('/');
    const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    // The parameter begins with "&", so the report's URL must already carry a query. For
    // "/data/a.log" the name sent is "a.log".
    return ReportUrl() + Strfmt_String("&file_name=%U", name.c_str());
}

void FeedbackFileSender::Cleanup() {
    // Runs from Cancel and from Done, so possibly twice, but not between attempts, when the file
    // is still needed.
    if (delete_afterwards_) DeleteFile(path_);
}

// ---------------------------------------------------------------------------

FeedbackErrorSender::FeedbackErrorSender(std::shared_ptr<FeedbackHost> host,
                                         std::weak_ptr<BaseFeedback> report, std::string message)
    : BaseFeedbackSender(std::move(host), std::move(report), HTTP_CONTENT_JSON),
      message_(std::move(message)) {}

// Leaves asynchronous_ false, so Send posts the text at once; a retry builds the same body again
// from message_.
void FeedbackErrorSender::PrepareData() {
    BencodedDict body;
    body.SetText("msg", message_);
    const std::string text = BencEntity::ToJsonString(body);
    data_ = ByteVector(text.data(), text.size());
}

std::string FeedbackErrorSender::BuildUrl() {
    return ReportUrl() + "&error=1";
}

// ---------------------------------------------------------------------------

FeedbackEstimatedSizeSender::FeedbackEstimatedSizeSender(std::shared_ptr<FeedbackHost> host,
                                                         std::weak_ptr<BaseFeedback> report,
                                                         uint64_t size)
    : BaseFeedbackSender(std::move(host), std::move(report), HTTP_CONTENT_OCTET_STREAM),
      size_(size) {}

std::string FeedbackEstimatedSizeSender::BuildUrl() {
    // data_ is never filled, so the number travels in the URL alone: 1048576 bytes gives
    // "&size=1048576".
    return ReportUrl() + Strfmt_String("&size=%Lu", size_);
}

// ---------------------------------------------------------------------------

PingFeedbackSender::PingFeedbackSender(std::shared_ptr<FeedbackHost> host, std::string ping_url,
                                       std::string token, std::weak_ptr<BaseFeedback> progress_of)
    : BaseFeedbackSender(std::move(host), std::weak_ptr<BaseFeedback>(), HTTP_CONTENT_OCTET_STREAM),
      ping_url_(std::move(ping_url)),
      token_(std::move(token)),
      progress_of_(std::move(progress_of)) {}

// The base class gets an empty report pointer, so the outcome of a ping reaches no report;
// progress_of_ serves only to read the percentage.
std::string PingFeedbackSender::BuildUrl() {
    std::string url = ping_url_ + "?token=" + UrlEncodeUnreserved(token_);
    // Read for each attempt, so a retry carries the current percentage; once the report is gone
    // the ping goes without one.
    if (std::shared_ptr<BaseFeedback> report = progress_of_.lock())
        url += Strfmt_String("&progress=%u", report->GetProgress().GetPercent());
    return url;
}
