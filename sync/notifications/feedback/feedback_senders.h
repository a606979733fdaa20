// The uploads of a problem report: each an HTTP POST to the report's URL
// with its query and the sender's own parameter, on a connection of its
// own. Only the answer's status counts: 200 or 302 is a success; any other
// status, or no answer, a failure, retried at once while attempts remain
// (four in all, counted over the sender's life).
//
// Threads: the core message thread, except a file sender's load, which runs
// on the disk worker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/core/http/pooled_http_connection.h"
#include "sync/util/byte_vector.h"

class BaseFeedback;
class FeedbackHost;

class BaseFeedbackSender : public std::enable_shared_from_this<BaseFeedbackSender> {
public:
    static constexpr int32_t kAttempts = 4;

    BaseFeedbackSender(std::shared_ptr<FeedbackHost> host, std::weak_ptr<BaseFeedback> report,
                       int32_t content_type);
    virtual ~BaseFeedbackSender();
    BaseFeedbackSender(const BaseFeedbackSender&) = delete;
    BaseFeedbackSender& operator=(const BaseFeedbackSender&) = delete;

    // Prepares the body and, unless a job fills it, sends it.
    void Send();
    virtual void Cancel();
    // The send proper, once the body is ready.
    void FinishSend();

    bool IsCancelled() const { return cancelled_; }
    // A request of this sender waits for its answer.
    bool IsInFlight() const { return connection_ != nullptr; }
    int32_t GetAttemptsLeft() const { return attempts_left_; }

protected:
    virtual void PrepareData() = 0;
    virtual std::string BuildUrl() = 0;
    // Gives the request the body of this attempt; the bytes of `data_` by
    // default.
    virtual void FillBody(HttpRequest& request);
    virtual void Cleanup() = 0;
    // The report's part of the URL; empty when the report is gone.
    std::string ReportUrl();
    // The report if it still exists.
    std::shared_ptr<BaseFeedback> GetReport() const { return report_.lock(); }

    std::shared_ptr<FeedbackHost> host_;
    ByteVector data_;
    bool asynchronous_ = false;
    bool cancelled_ = false;

private:
    void OnResponse(PooledHttpConnection* connection);
    void Done(bool failed);

    std::weak_ptr<BaseFeedback> report_;
    int32_t attempts_left_ = kAttempts;
    int32_t content_type_;
    std::shared_ptr<PooledHttpConnection> connection_;
};

// One file, loaded on the disk worker, as "application/octet-stream".
class FeedbackFileSender : public BaseFeedbackSender {
public:
    FeedbackFileSender(std::shared_ptr<FeedbackHost> host, std::weak_ptr<BaseFeedback> report,
                       std::string path, bool delete_afterwards);
    void Cancel() override;
    const std::string& GetPath() const { return path_; }

protected:
    void PrepareData() override;
    std::string BuildUrl() override;
    void Cleanup() override;
    // The file itself, read while it is sent.
    void FillBody(HttpRequest& request) override;

private:
    // On the disk worker: the size of the regular file at the path; 0 for a
    // file that is missing or cannot be read (logged).
    static uint64_t CheckFile(const std::string& path);

    std::string path_;
    uint64_t file_size_ = 0;
    bool delete_afterwards_;
    bool can_load_ = true;
};

// An error message as the JSON dictionary {"msg": ...}.
class FeedbackErrorSender : public BaseFeedbackSender {
public:
    FeedbackErrorSender(std::shared_ptr<FeedbackHost> host, std::weak_ptr<BaseFeedback> report,
                        std::string message);

protected:
    void PrepareData() override;
    std::string BuildUrl() override;
    void Cleanup() override {}

private:
    std::string message_;
};

// The size an upload would have, with an empty body.
class FeedbackEstimatedSizeSender : public BaseFeedbackSender {
public:
    FeedbackEstimatedSizeSender(std::shared_ptr<FeedbackHost> host,
                                std::weak_ptr<BaseFeedback> report, uint64_t size);

protected:
    void PrepareData() override {}
    std::string BuildUrl() override;
    void Cleanup() override {}

private:
    uint64_t size_;
};

// A logs upload's progress ping to the management-given address.
class PingFeedbackSender : public BaseFeedbackSender {
public:
    PingFeedbackSender(std::shared_ptr<FeedbackHost> host, std::string ping_url, std::string token,
                       std::weak_ptr<BaseFeedback> progress_of);

protected:
    void PrepareData() override {}
    std::string BuildUrl() override;
    void Cleanup() override {}

private:
    std::string ping_url_;
    std::string token_;
    std::weak_ptr<BaseFeedback> progress_of_;
};
