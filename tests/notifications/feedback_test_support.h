// A core for problem reports whose answers the test sets: an HTTP client
// that answers each exchange from a script of statuses, a disk worker and a
// core thread that run only when the test pumps them, and a record of every
// progress change and outcome the reports tell the notification list.
#pragma once

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/api_serializable.h"
#include "sync/core/http/http_client.h"
#include "sync/notifications/event_notification.h"
#include "sync/notifications/feedback/feedback_host.h"
#include "sync/notifications/notification_host.h"
#include "sync/util/benc_entity.h"
#include "sync/util/thread_timer.h"

namespace feedback_test {

struct SentRequest {
    std::string url;
    std::string body;
    std::vector<std::string> headers;
};

// Answers exchanges in order from `statuses` (0: the connection failed
// without an answer); once the script is used up, 200.
class ScriptedClient : public HttpClient {
public:
    class Exchange : public HttpClientConnection {
    public:
        void Close() override { closed = true; }
        bool closed = false;
    };
    std::shared_ptr<HttpClientConnection> StartRequest(HttpRequest request,
                                                       HttpReplyHandler on_reply) override {
        if (refuse) return nullptr;
        SentRequest sent;
        sent.url = request.url.ToString();
        sent.body.assign(request.body.begin(), request.body.end());
        // A body sent from its file: read as the connection would.
        if (!request.body_path.empty()) {
            std::ifstream file(request.body_path, std::ios::binary);
            sent.body.assign(std::istreambuf_iterator<char>(file),
                             std::istreambuf_iterator<char>());
            sent.body.resize(std::min<size_t>(sent.body.size(), request.body_path_size));
        }
        sent.headers = request.headers;
        requests.push_back(sent);
        auto exchange = std::make_shared<Exchange>();
        pending.push_back({exchange, std::move(on_reply)});
        return exchange;
    }
    // Answers the oldest exchange; false when none waits.
    bool AnswerOne() {
        if (pending.empty()) return false;
        Pending next = std::move(pending.front());
        pending.pop_front();
        std::shared_ptr<Exchange> exchange = next.exchange.lock();
        if (!exchange || exchange->closed) return true;
        int32_t status = 200;
        if (!statuses.empty()) {
            status = statuses.front();
            statuses.pop_front();
        }
        exchange->response.status = status;
        if (status == 0) exchange->response.error = 1;
        next.handler(exchange.get());
        return true;
    }

    std::deque<int32_t> statuses;
    std::vector<SentRequest> requests;
    bool refuse = false;

private:
    struct Pending {
        std::weak_ptr<Exchange> exchange;
        HttpReplyHandler handler;
    };
    std::deque<Pending> pending;
};

// Keeps every record told to the listeners in its serialised form.
class RecordingNotificationHost : public NullNotificationHost {
public:
    void Fire(const ApiSerializable& record) override {
        BencodedDict form;
        record.Serialize(form);
        fired.push_back(form);
    }
    bool IsShuttingDown() override { return false; }
    std::vector<BencodedDict> fired;
};

class TestFeedbackHost : public FeedbackHost {
public:
    explicit TestFeedbackHost(std::string storage) : storage_(std::move(storage)) {}

    std::shared_ptr<HttpClient> GetHttpClient() override { return client; }
    uint64_t NewReportId() override { return next_id++; }
    std::string GetPeerIdHex() override { return std::string(40, 'A'); }
    uint32_t GetPackedVersion() override { return 50397186; }
    std::string StorageFile(const std::string& name) override { return storage_ + "/" + name; }
    int64_t NowSeconds() override { return 1700000000; }
    bool RunOnWorker(std::function<void()> work, std::function<void()> completion) override {
        if (workers_stopped) return false;
        jobs.push_back({std::move(work), std::move(completion)});
        return true;
    }
    bool PostToCore(std::function<void()> task) override {
        posted.push_back(std::move(task));
        return true;
    }
    std::shared_ptr<ThreadTimer> AddCoreTimer(std::shared_ptr<ThreadTimer> timer) override {
        return timers.Add(std::move(timer));
    }
    std::shared_ptr<NotificationHost> GetNotificationHost() override { return notifications; }
    bool AddNotification(const std::shared_ptr<EventNotification>& record) override {
        BencodedDict form;
        record->Serialize(form);
        added.push_back(form);
        return true;
    }
    std::string GetUpdateServerUrl() override { return "https://maker.test"; }
    FeedbackDeviceFacts GetDeviceFacts() override { return facts; }
    std::vector<FeedbackTreeReport> CollectTreeReports() override { return trees; }
    bool HasLogFile() override { return has_log; }
    std::vector<std::string> RotateAndListLogs() override {
        ++rotations;
        return archives;
    }
    bool SendsStatistics() override { return send_statistics; }
    std::map<std::string, std::string> GetCommonParameters() override { return parameters; }

    // Runs one queued disk job (its work, then its completion); false when
    // none waits.
    bool RunOneJob() {
        if (jobs.empty()) return false;
        Job job = std::move(jobs.front());
        jobs.pop_front();
        job.work();
        job.completion();
        return true;
    }
    // Runs jobs, posted tasks and answers until nothing is left to do.
    void Pump() {
        for (bool busy = true; busy;) {
            busy = false;
            while (!posted.empty()) {
                std::function<void()> task = std::move(posted.front());
                posted.pop_front();
                task();
                busy = true;
            }
            if (RunOneJob() || client->AnswerOne()) busy = true;
        }
    }

    struct Job {
        std::function<void()> work;
        std::function<void()> completion;
    };
    std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
    std::shared_ptr<RecordingNotificationHost> notifications =
        std::make_shared<RecordingNotificationHost>();
    std::deque<Job> jobs;
    std::deque<std::function<void()>> posted;
    std::vector<BencodedDict> added;
    uint64_t next_id = 17;
    bool workers_stopped = false;
    FeedbackDeviceFacts facts;
    std::vector<FeedbackTreeReport> trees;
    bool has_log = false;
    std::vector<std::string> archives;
    int rotations = 0;
    // The core thread's timers; a test runs them at times of its own.
    ThreadTimerList timers{0};
    bool send_statistics = false;
    std::map<std::string, std::string> parameters;

private:
    std::string storage_;
};

}  // namespace feedback_test
