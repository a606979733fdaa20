// Problem reports: what a user report gathers and uploads, the query every
// upload carries, how answers are judged and retried, the progress the
// notification list sees, and cancelling.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sync/notifications/feedback/base_feedback.h"
#include "sync/notifications/feedback/feedback_manager.h"
#include "sync/notifications/feedback/feedback_senders.h"
#include "sync/notifications/feedback/sync_feedback.h"
#include "tests/notifications/feedback_test_support.h"
#include "tests/support/shell_output.h"
#include "tests/support/temp_folder.h"

namespace {

using feedback_test::SentRequest;
using feedback_test::TestFeedbackHost;

// The start shared by the upload addresses of user reports. The version number packs the facts set
// in `SetUp`: 3 * 2^24 + 1 * 2^16 + 2 = 50397186. Changing major, minor or build there means
// changing it here and in the token test.
const std::string kQueryStart =
    "https://maker.test/feedback2.php?v=50397186&peerid=" + std::string(40, 'A');

// The stream is a temporary, so it is flushed and closed when the statement ends and the file can
// be read as soon as this returns. Binary mode keeps the bytes as given.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

bool Exists(const std::string& path) {
    struct stat info {};
    // `lstat` does not follow links, so a symbolic link counts as existing even when its target is
    // gone.
    return lstat(path.c_str(), &info) == 0;
}

// The one entry of an archive sent as a body, read back by `unzip`.
std::string Unzip(const TempFolder& folder, const std::string& body, const std::string& entry) {
    // Each call overwrites the same `sent.zip`, so one body is unpacked at a time. `-p` prints the
    // entry's bytes without any messages, and the quotes let an entry name contain spaces, as
    // "notes one.txt" does.
    const std::string path = folder.Path("sent.zip");
    WriteFile(path, body);
    return test_support::Shell("unzip -p '" + path + "' '" + entry + "'");
}

// Drives a `FeedbackManager` over a host whose worker jobs and posted callbacks wait in queues.
// Nothing is uploaded until a test pumps them, which lets tests stop between preparation, file
// load and sending to cancel a report or remove a file.
class FeedbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(storage_.ok());
        host_ = std::make_shared<TestFeedbackHost>(storage_.path());
        // These facts come back in the report text and the query. For example, system name,
        // release, version and machine join into "OS: Linux 6.1.0 #1 SMP x86_64", and `ui_version`
        // fills both the "Version" and the "UI Version" line.
        host_->facts.major = 3;
        host_->facts.minor = 1;
        host_->facts.build = 2;
        host_->facts.system_name = "Linux";
        host_->facts.release = "6.1.0";
        host_->facts.version = "#1 SMP";
        host_->facts.machine = "x86_64";
        host_->facts.os_name = "linux";
        host_->facts.os_version = "12";
        host_->facts.ui_version = "3.1.2";
        host_->facts.computer_name = "desk";
        manager_ = std::make_unique<FeedbackManager>(host_);
    }
    // Refers to the client's live list, so it grows with later pumps and empties when a test
    // clears `requests`.
    const std::vector<SentRequest>& Sent() const { return host_->client->requests; }
    // The records the list heard, as (state, progress) pairs; progress -1
    // when the record had none.
    std::vector<std::pair<int64_t, int64_t>> Progress() const {
        std::vector<std::pair<int64_t, int64_t>> seen;
        for (const BencodedDict& fired : host_->notifications->fired) {
            const BencodedDict* data = fired.GetDict("data");
            // Records without a "data" dictionary carry no state and are left out, so positions in
            // the result can differ from those in `fired`.
            if (data == nullptr) continue;
            seen.emplace_back(data->GetInt64("state", -1), data->GetInt64("progress", -1));
        }
        return seen;
    }

    // Declared first and so destroyed last: the folder outlives the host and the manager that use
    // its path.
    TempFolder storage_{"vudi_feedback"};
    std::shared_ptr<TestFeedbackHost> host_;
    // Held by pointer so that a test can let go of the manager while a report is still pending.
    std::unique_ptr<FeedbackManager> manager_;
};

TEST_F(FeedbackTest, AUserReportUploadsItsTextThenItsAttachmentsWithTheQuery) {
    const std::string zipped = storage_.Path("shots.zip");
    // Not a real archive. It must be uploaded byte for byte, which shows that the name's ending,
    // not the content, decides whether a file is packed.
    WriteFile(zipped, "PK-not-really");
    const std::string plain = storage_.Path("notes one.txt");
    WriteFile(plain, "what I saw");
    // One of the three paths does not exist and is dropped before counting: the report text plus
    // two attachments gives `total_files=3`.
    std::shared_ptr<SyncFeedback> report =
        manager_->SendFeedback("me@example.org", "crash", "It stopped.\nTwice.", false, false,
                               {zipped, storage_.Path("missing.txt"), plain});
    host_->Pump();

    ASSERT_EQ(Sent().size(), 3u);
    // `last_query` is 0 until the final upload, which carries 1. The text goes first, in an
    // archive named after the report's id.
    EXPECT_EQ(Sent()[0].url,
              kQueryStart + "&reportid=17&last_query=0&total_files=3&type=1&file_name=17.fbc");
    EXPECT_EQ(Sent()[1].url,
              kQueryStart + "&reportid=17&last_query=0&total_files=3&type=1&file_name=shots.zip");
    // A file that is not a zip is packed under "feedback_" plus its name plus ".zip". The space is
    // percent-encoded in the address but stays a space on disk and inside the archive.
    EXPECT_EQ(Sent()[2].url, kQueryStart +
                                 "&reportid=17&last_query=1&total_files=3&type=1"
                                 "&file_name=feedback_notes%20one.txt.zip");
    EXPECT_EQ(Sent()[1].body, "PK-not-really");
    EXPECT_EQ(Unzip(storage_, Sent()[2].body, "notes one.txt"), "what I saw");
    const std::string text = Unzip(storage_, Sent()[0].body, "feedback.txt");
    // The lines the report writes itself end in CR LF, while the user's text keeps its own line
    // feed. With statistics off, the parameter section holds the single `send_statistics` line.
    EXPECT_EQ(text,
              "Email: me@example.org\r\nVersion: 3.1.2\r\nOS: Linux 6.1.0 #1 SMP x86_64\r\n"
              "Sendlog: No\r\nAnonimous: No\r\nOs Info: linux 12\r\nProduct: sync\r\n"
              "UI Version: 3.1.2\r\nDevice: desk\r\nIssue: crash\r\n\r\nParams:\r\n"
              "\tsend_statistics = false\r\n\r\nFeedback:\r\nIt stopped.\nTwice.");
    for (const SentRequest& sent : Sent()) {
        bool typed = false;
        for (const std::string& header : sent.headers)
            if (header == "Content-Type: application/octet-stream") typed = true;
        EXPECT_TRUE(typed) << sent.url;
    }
    // Temporary archives go once sent; the user's own files stay.
    EXPECT_FALSE(Exists(storage_.Path("17.fbc")));
    EXPECT_FALSE(Exists(storage_.Path("feedback_notes one.txt.zip")));
    EXPECT_TRUE(Exists(zipped));
    EXPECT_TRUE(Exists(plain));
    // The manager has dropped the finished report by now; the test's own pointer keeps it
    // readable.
    EXPECT_EQ(report->GetState(), BaseFeedback::kSucceeded);
    EXPECT_EQ(manager_->GetCount(), 0u);
}

TEST_F(FeedbackTest, AnAnonymousReportWithStatisticsOnListsTheParametersInOrder) {
    host_->send_statistics = true;
    // Given out of order on purpose of the check below, which expects byte order: the capital "Z"
    // comes before "cc", "cid" and "v".
    host_->parameters = {{"v", "1"}, {"cid", "abc"}, {"cc", "0"}, {"Z", "z"}};
    std::shared_ptr<SyncFeedback> report =
        manager_->SendFeedback("me@example.org", "", "hi", true, true, {});
    // The nine characters are "Email: " and the CR LF. The address passed in must not appear in an
    // anonymous report. The text can be read before any queued work has run.
    EXPECT_EQ(report->GetText().substr(0, 9), "Email: \r\n");
    EXPECT_NE(report->GetText().find("Sendlog: Yes\r\nAnonimous: Yes\r\n"), std::string::npos);
    EXPECT_NE(report->GetText().find("Params:\r\nZ = z\r\ncc = 0\r\ncid = abc\r\nv = 1\r\n\r\n"),
              std::string::npos);
    host_->Pump();
}

TEST_F(FeedbackTest, LogsAndTreeReportsFollowTheTextOnlyWhenTheUserAgrees) {
    host_->has_log = true;
    const std::string log = storage_.Path("sync.log.1500.zip");
    WriteFile(log, "log bytes");
    host_->archives = {log};
    // Each tree report is a target path with its data in pieces. The pieces are joined in order
    // into one entry, so "ab" and "c" give "abc", and a report without pieces still sends an
    // archive with an empty entry.
    host_->trees = {
        {storage_.Path("5.1700000000.report"), {ByteVector("ab", 2), ByteVector("c", 1)}},
        {storage_.Path("6.1700000000.report"), {}}};
    // Both passes share the host and the manager. The first report has to be pumped to its end,
    // since the manager refuses a second one while another runs, and the records are cleared so
    // that counts and indexes start afresh.
    for (bool send_logs : {false, true}) {
        SCOPED_TRACE(send_logs);
        host_->client->requests.clear();
        host_->notifications->fired.clear();
        manager_->SendFeedback("", "", "x", send_logs, false, {});
        host_->Pump();
        if (!send_logs) {
            ASSERT_EQ(Sent().size(), 1u);
            // Two tree steps and the log step are counted, yet nothing was
            // done for them: the preparation goes from 0 to 100 at its end.
            ASSERT_FALSE(Progress().empty());
            EXPECT_EQ(Progress()[0], (std::pair<int64_t, int64_t>(1, 100)));
            continue;
        }
        // The text, one log archive and two tree reports, in that order.
        ASSERT_EQ(Sent().size(), 4u);
        EXPECT_NE(Sent()[1].url.find("&file_name=sync.log.1500.zip"), std::string::npos);
        EXPECT_EQ(Sent()[1].body, "log bytes");
        EXPECT_NE(Sent()[2].url.find("&file_name=5.1700000000.report"), std::string::npos);
        EXPECT_EQ(Unzip(storage_, Sent()[2].body, "files.bin"), "abc");
        EXPECT_EQ(Unzip(storage_, Sent()[3].body, "files.bin"), "");
        EXPECT_NE(Sent()[3].url.find("last_query=1"), std::string::npos);
        // The log archive existed before the report and stays, while the tree report's archive was
        // made for the upload and goes.
        EXPECT_TRUE(Exists(log));
        EXPECT_FALSE(Exists(storage_.Path("5.1700000000.report")));
    }
    // One rotation over both passes: the log is rotated for the report that may send logs and left
    // alone for the other.
    EXPECT_EQ(host_->rotations, 1);
}

TEST(FeedbackArchivesTest, ATimeRangeSendsItsArchivesAndTheFirstOneAfterIt) {
    struct Case {
        // Start and end time, with an end of 0 meaning no upper limit. For 1000 to 2000, the
        // archive at 900 is too early and 1500 is inside. Of 2500 and 2100, both past the end, the
        // nearer one is also taken, although it is listed last.
        std::pair<int64_t, int64_t> range;
        std::vector<std::string> archives;
        // Expected in listing order, not sorted by time.
        std::vector<std::string> sent;
    };
    const std::vector<Case> cases = {
        {{0, 0},
         {"/l/sync.log.900.zip", "/l/sync.log.2500.zip"},
         {"/l/sync.log.900.zip", "/l/sync.log.2500.zip"}},
        {{1000, 2000},
         {"/l/sync.log.900.zip", "/l/sync.log.1500.zip", "/l/sync.log.2500.zip",
          "/l/sync.log.2100.zip"},
         {"/l/sync.log.1500.zip", "/l/sync.log.2100.zip"}},
        // The same distance past the end: the first in listing order.
        {{0, 2000}, {"/l/sync.log.2100.zip", "/l/x/sync.log.2100.zip"}, {"/l/sync.log.2100.zip"}},
        // Names that are not archives, or whose time does not fit 32 bits.
        {{0, 0},
         {"/l/sync.log", "/l/sync.log.abc.zip", "/l/sync.log.99999999999.zip",
          "/l/sync.log.7.zip.bak", "/l/sync.log.7.zip"},
         {"/l/sync.log.7.zip"}},
        {{3000, 0}, {"/l/sync.log.2999.zip", "/l/sync.log.3000.zip"}, {"/l/sync.log.3000.zip"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AllLogsFeedback::SelectArchives(c.archives, c.range), c.sent)
            << c.range.first << "-" << c.range.second;
}

// 200 and 302 end the attempts with success. Other answers, including 201, 204 and a status of 0,
// lead to another attempt until four have been made.
TEST_F(FeedbackTest, AnswersAreRetriedUpToFourAttempts) {
    struct Case {
        // One status is used up per attempt. In `{0, 0, 0, 0, 200}` the fourth 0 ends the upload
        // as failed, so the 200 is not reached.
        std::deque<int32_t> statuses;
        size_t attempts;
        int32_t state;
    };
    const std::vector<Case> cases = {
        {{200}, 1, BaseFeedback::kSucceeded},
        {{302}, 1, BaseFeedback::kSucceeded},
        {{201, 200}, 2, BaseFeedback::kSucceeded},
        {{500, 0, 404, 200}, 4, BaseFeedback::kSucceeded},
        {{500, 500, 500, 500}, 4, BaseFeedback::kFailed},
        {{0, 0, 0, 0, 200}, 4, BaseFeedback::kFailed},
        {{301, 307, 201, 204}, 4, BaseFeedback::kFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            ::testing::PrintToString(std::vector<int32_t>(c.statuses.begin(), c.statuses.end())));
        host_->client->requests.clear();
        // Replaces the whole queue, so a status left unused by the previous case cannot answer
        // this one.
        host_->client->statuses = c.statuses;
        host_->added.clear();
        std::shared_ptr<SyncFeedback> report =
            manager_->SendFeedback("", "", "t", false, false, {});
        host_->Pump();
        // Without attachments or logs the report has a single upload, so the number of requests
        // equals the number of attempts.
        EXPECT_EQ(Sent().size(), c.attempts);
        // Every attempt reads the file again and posts the whole body.
        for (const SentRequest& sent : Sent()) EXPECT_EQ(sent.body, Sent()[0].body);
        EXPECT_EQ(report->GetState(), c.state);
        ASSERT_EQ(host_->added.size(), 1u);
        // The stored outcome has to agree with the state of the report object.
        EXPECT_EQ(host_->added[0].GetDict("data")->GetInt64("state"), c.state);
    }
}

TEST_F(FeedbackTest, AFailedRequestFailsTheReportButTheOthersStillGo) {
    const std::string a = storage_.Path("a.zip");
    const std::string b = storage_.Path("b.zip");
    WriteFile(a, "a");
    WriteFile(b, "b");
    // The first 200 answers the report text, the four 500s use up the attempts for `a.zip`, and
    // the last 200 answers `b.zip`: six requests for three uploads.
    host_->client->statuses = {200, 500, 500, 500, 500, 200};
    std::shared_ptr<SyncFeedback> report =
        manager_->SendFeedback("", "", "t", false, false, {a, b});
    host_->Pump();
    ASSERT_EQ(Sent().size(), 6u);
    EXPECT_NE(Sent()[5].url.find("file_name=b.zip"), std::string::npos);
    // A later success does not clear the failure: one lost upload is enough to fail the whole
    // report.
    EXPECT_TRUE(report->IsFailed());
    EXPECT_EQ(report->GetState(), BaseFeedback::kFailed);
}

TEST_F(FeedbackTest, SendingShowsEachRequestsShareThenTheOutcome) {
    const std::string a = storage_.Path("a.zip");
    const std::string b = storage_.Path("b.zip");
    WriteFile(a, "a");
    WriteFile(b, "b");
    manager_->SendFeedback("", "", "t", false, false, {a, b});
    host_->Pump();
    // Nothing to prepare step by step: no record while preparing.
    const std::vector<std::pair<int64_t, int64_t>> expected = {{2, 0}, {2, 33}, {2, 66}};
    EXPECT_EQ(Progress(), expected);
    ASSERT_EQ(host_->added.size(), 1u);
    EXPECT_EQ(host_->added[0].GetText("type"), "feedback");
    EXPECT_EQ(host_->added[0].GetDict("data")->GetInt64("feedbackID"), 17);
    EXPECT_EQ(host_->added[0].GetDict("data")->GetInt64("state"), BaseFeedback::kSucceeded);
    // The live record carries the report's id and its progress only while
    // it runs.
    EXPECT_EQ(host_->notifications->fired.back().GetDict("data")->GetInt64("feedbackID"), 17);
}

TEST_F(FeedbackTest, AVanishedFileIsPostedEmptyAndCounts) {
    const std::string a = storage_.Path("a.zip");
    WriteFile(a, "a");
    manager_->SendFeedback("", "", "t", false, false, {a});
    // Prepared: the attachment is queued; it goes before its upload reads it.
    ASSERT_TRUE(host_->RunOneJob());
    // The file was found during preparation and so is already counted; removing it now makes just
    // the later read come up empty.
    ASSERT_EQ(unlink(a.c_str()), 0);
    host_->Pump();
    ASSERT_EQ(Sent().size(), 2u);
    EXPECT_NE(Sent()[1].url.find("&file_name=a.zip"), std::string::npos);
    EXPECT_EQ(Sent()[1].body, "");
    for (const std::string& header : Sent()[1].headers) {
        // `rfind` with position 0 matches only at the start of the header, so a result other than
        // 0 means the header does not begin with that name. An empty body must go without either
        // header.
        EXPECT_NE(header.rfind("Content-Length", 0), 0u);
        EXPECT_NE(header.rfind("Content-Type", 0), 0u);
    }
    ASSERT_EQ(host_->added.size(), 1u);
    // The empty upload was answered with success, so the missing file does not fail the report.
    EXPECT_EQ(host_->added[0].GetDict("data")->GetInt64("state"), BaseFeedback::kSucceeded);
}

TEST_F(FeedbackTest, ACancelDuringAFileLoadSendsNothingAndDeletesTheArchive) {
    std::shared_ptr<SyncFeedback> report = manager_->SendFeedback("", "", "t", false, false, {});
    ASSERT_TRUE(host_->RunOneJob());  // preparation: the text archive is queued
    // Runs the posted callbacks but not the worker jobs, which leaves the file load pending. The
    // entry is removed after its call, so callbacks it posts meanwhile queue up behind it.
    while (!host_->posted.empty()) {
        host_->posted.front()();
        host_->posted.pop_front();
    }
    ASSERT_EQ(host_->jobs.size(), 1u);  // its load waits on the worker
    ASSERT_TRUE(Exists(storage_.Path("17.fbc")));
    EXPECT_EQ(manager_->GetActiveFeedback(), report);
    // The effects are immediate: the report stops being the active one and its archive is deleted
    // before any queue runs again.
    report->Cancel();
    EXPECT_EQ(manager_->GetActiveFeedback(), nullptr);
    EXPECT_FALSE(Exists(storage_.Path("17.fbc")));
    // Drops the records from before the cancel, so the last check covers what happens after it.
    host_->notifications->fired.clear();
    // The load that was already queued still gets its turn and must find the report cancelled.
    host_->Pump();
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(report->GetState(), BaseFeedback::kFailed);
    EXPECT_TRUE(host_->added.empty());
    EXPECT_TRUE(host_->notifications->fired.empty());
    EXPECT_EQ(manager_->GetCount(), 0u);
}

TEST_F(FeedbackTest, ACancelWhilePreparingQueuesNothing) {
    std::shared_ptr<SyncFeedback> report = manager_->SendFeedback("", "", "t", false, false, {});
    // No job has run yet, so preparation itself starts on a cancelled report.
    report->Cancel();
    host_->Pump();
    EXPECT_TRUE(Sent().empty());
    // Nothing was queued, so nothing could fail and the state ends as succeeded. A cancel during
    // the file load, with an upload already queued, ends as failed.
    EXPECT_EQ(report->GetState(), BaseFeedback::kSucceeded);
    EXPECT_FALSE(Exists(storage_.Path("17.fbc")));
    EXPECT_EQ(manager_->GetCount(), 0u);
}

TEST_F(FeedbackTest, ReportsThatQueueNothingFinishWithoutAnOutcomeRecord) {
    // Built without the manager and with no archives on the host, so preparation finds nothing to
    // upload.
    auto report = std::make_shared<AllLogsFeedback>(host_, nullptr, "https://m.test/x", false,
                                                    std::make_pair<int64_t, int64_t>(0, 0));
    report->Start();
    host_->Pump();
    EXPECT_EQ(report->GetState(), BaseFeedback::kSucceeded);
    EXPECT_TRUE(Sent().empty());
    // The outcome record belongs to reports that uploaded something; an empty one ends silently.
    EXPECT_TRUE(host_->added.empty());
}

TEST_F(FeedbackTest, AClosedClientSendsNothingAndLeavesTheReportWaiting) {
    host_->client->refuse = true;
    std::shared_ptr<SyncFeedback> report = manager_->SendFeedback("", "", "t", false, false, {});
    host_->Pump();
    EXPECT_TRUE(Sent().empty());
    // A client that takes no requests is not treated as a failed attempt: there is no retry and no
    // outcome, and the report stays in its sending state.
    EXPECT_EQ(report->GetState(), BaseFeedback::kSending);
    EXPECT_TRUE(host_->added.empty());
}

TEST_F(FeedbackTest, OneUserReportRunsAtATimeAndEachHasItsOwnId) {
    // Not pumped, so this report stays unfinished and blocks the others until it is cancelled.
    std::shared_ptr<SyncFeedback> first = manager_->SendFeedback("", "", "a", false, false, {});
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(manager_->GetActiveFeedback(), first);
    // A second one while the first runs is refused, however often asked.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(manager_->SendFeedback("", "", "b", false, false, {}), nullptr);
    EXPECT_EQ(manager_->GetCount(), 1u);
    // Frees the place at once; the second report is accepted without pumping in between.
    first->Cancel();
    std::shared_ptr<SyncFeedback> second = manager_->SendFeedback("", "", "b", false, false, {});
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first->GetReportId(), second->GetReportId());
    EXPECT_EQ(manager_->GetActiveFeedback(), second);
    host_->Pump();
    EXPECT_EQ(manager_->GetActiveFeedback(), nullptr);
    // Finished: the next one goes.
    EXPECT_NE(manager_->SendFeedback("", "", "c", false, false, {}), nullptr);
    host_->Pump();
    EXPECT_EQ(manager_->GetActiveFeedback(), nullptr);
}

// A managed upload's token, to see how report requests carry it.
class TokenFeedback : public AllLogsFeedback {
public:
    TokenFeedback(std::shared_ptr<FeedbackHost> host, std::string token)
        : AllLogsFeedback(std::move(host), nullptr, "https://m.test/up", false, {0, 0}),
          token_(std::move(token)) {
        // Shows up as `type=2` in the query, where user reports have `type=1`.
        SetType(kLogsUpload);
    }

protected:
    std::string GetToken() const override { return token_; }
    // Replaces the gathering of logs with a single error message. Its quotes check that the
    // message is escaped in the JSON body.
    void PrepareRequests() override { AddErrorSender("no \"logs\""); }

private:
    std::string token_;
};

TEST_F(FeedbackTest, TokensArePercentEncodedOnReportsAndPings) {
    // The token holds "=", "&", a space and "/", which would otherwise break up the query. They
    // must arrive as `%3D`, `%26`, `%20` and `%2F`.
    auto report = std::make_shared<TokenFeedback>(host_, "a=b&c d/");
    report->Start();
    host_->Pump();
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0].url, "https://m.test/up?v=50397186&peerid=" + std::string(40, 'A') +
                                 "&reportid=17&last_query=1&total_files=1&type=2"
                                 "&token=a%3Db%26c%20d%2F&error=1");
    // An error goes as a JSON body with `error=1` in the query, and it counts as the report's one
    // file.
    EXPECT_EQ(Sent()[0].body, "{\"msg\":\"no \\\"logs\\\"\"}");
    bool json = false;
    for (const std::string& header : Sent()[0].headers)
        if (header == "Content-Type: application/json") json = true;
    EXPECT_TRUE(json);

    // The ping refers to the report weakly, so `report` has to stay alive here. It has already
    // finished, which gives `progress=100`. The ping's address carries the token and progress but
    // not the version, peer or report id.
    auto ping = std::make_shared<PingFeedbackSender>(host_, "https://m.test/ping", "x=y&z",
                                                     std::weak_ptr<BaseFeedback>(report));
    ping->Send();
    host_->Pump();
    ASSERT_EQ(Sent().size(), 2u);
    EXPECT_EQ(Sent()[1].url, "https://m.test/ping?token=x%3Dy%26z&progress=100");
}

TEST_F(FeedbackTest, LettingGoOfTheManagerCancelsItsReports) {
    std::shared_ptr<SyncFeedback> report = manager_->SendFeedback("", "", "t", false, false, {});
    // Destroys the manager while preparation is still queued. The report itself lives on through
    // the test's pointer, so its cancelled state can be checked.
    manager_.reset();
    EXPECT_TRUE(report->IsCancelled());
    // The queued work runs after the manager is gone and must neither need it nor send anything.
    host_->Pump();
    EXPECT_TRUE(Sent().empty());
}

}  // namespace
