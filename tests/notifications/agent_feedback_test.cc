// The uploads a management server starts on its agent: the logs upload with
// its crash dumps, token and progress pings on the core thread's timer, and
// the events-log upload's choice of files by ranges and hour masks, its
// estimate, its "Files not found" error and its cancel by token.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/notifications/feedback/agent_events_logs_feedback.h"
#include "sync/notifications/feedback/agent_logs_feedback.h"
#include "sync/notifications/feedback/feedback_manager.h"
#include "sync/util/benc_json.h"
#include "sync/util/posix/thrsync_posix.h"
#include "tests/notifications/feedback_test_support.h"
#include "tests/support/temp_folder.h"

namespace {

using feedback_test::SentRequest;
using feedback_test::TestFeedbackHost;

// The temporary stream is closed at the end of the statement, so the whole text is in the file
// when the function returns. An existing file is replaced.
void WriteLogFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Sets the access and the modification time alike, in whole seconds, so that tests can place a
// file exactly on the edge of a range.
void SetModified(const std::string& path, time_t when) {
    utimbuf times{when, when};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Each test gets its own folder, a test host that records requests and holds timers and jobs until
// told to run them, and a manager over that host. Nothing moves on by itself: a test calls
// RunTimersAt, RunOneJob or Pump and then looks at Sent().
class AgentFeedbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(storage_.ok());
        host_ = std::make_shared<TestFeedbackHost>(storage_.path());
        manager_ = std::make_unique<FeedbackManager>(host_);
    }
    const std::vector<SentRequest>& Sent() const { return host_->client->requests; }
    // Runs the timers `seconds` after the test began (and a second more, so
    // that a timer armed since is due with its period).
    void RunTimersAt(uint64_t seconds) {
        // Counted from the fixed start, not from the present moment, so real time spent in a test
        // does not shift the ticks. RunTimersAt(10) runs what is due by 11 s after the start.
        host_->timers.RunDueAt(start_us_ + (seconds + 1) * 1000000);
    }

    // The first member to be initialised, so it is never later than the moment a test arms a
    // timer.
    const uint64_t start_us_ = GetMicroseconds();
    TempFolder storage_{"vudi_agent_feedback"};
    std::shared_ptr<TestFeedbackHost> host_;
    std::unique_ptr<FeedbackManager> manager_;
};

TEST_F(AgentFeedbackTest, DumpsOfTheRangeAreListedAndNothingElse) {
    const std::string dir = storage_.path();
    for (const char* name : {"crash_1.dmp", "crash_2.dmp", "crash_3.dmp", "notes.txt"})
        WriteLogFile(dir + "/" + name, "x");
    // A folder and a symbolic link that both end in .dmp: the name alone must not be enough to get
    // an entry listed.
    ASSERT_EQ(mkdir((dir + "/folder.dmp").c_str(), 0700), 0);
    ASSERT_EQ(symlink((dir + "/crash_1.dmp").c_str(), (dir + "/link.dmp").c_str()), 0);
    SetModified(dir + "/crash_1.dmp", 1000);
    SetModified(dir + "/crash_2.dmp", 2000);
    SetModified(dir + "/crash_3.dmp", 3000);
    struct Case {
        int64_t from, to;
        std::vector<std::string> expected;
    };
    // Both bounds are inclusive, as 1000 to 2000 takes the files stamped exactly 1000 and 2000. An
    // upper bound of 0 leaves the range open: from 1500 on, the files of 2000 and 3000 are listed.
    // The range 2001 to 2999 falls between two files and gives nothing.
    const std::vector<Case> cases = {
        {0, 0, {"crash_1.dmp", "crash_2.dmp", "crash_3.dmp"}},
        {1500, 0, {"crash_2.dmp", "crash_3.dmp"}},
        {1000, 2000, {"crash_1.dmp", "crash_2.dmp"}},
        {2001, 2999, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> listed = AgentLogsFeedback::ListDumps(dir, c.from, c.to);
        // A directory is read in no particular order, so the names are sorted before the
        // comparison.
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, c.expected) << c.from << ".." << c.to;
    }
    EXPECT_TRUE(AgentLogsFeedback::ListDumps(dir + "/missing", 0, 0).empty());
}

TEST_F(AgentFeedbackTest, ALogsUploadSendsWithItsTokenAndPingsUntilItEnds) {
    WriteLogFile(storage_.Path("crash_9.dmp"), "dump");
    WriteLogFile(storage_.Path("sync.log.1600000000.zip"), "archive one");
    host_->has_log = true;
    host_->archives = {storage_.Path("sync.log.1600000000.zip")};
    // The ampersand in the token shows whether it is escaped: it has to arrive as tok%261, since a
    // bare one would end the parameter after "tok".
    std::shared_ptr<BaseFeedback> report = manager_->StartLogsUpload(
        "https://server.test/up", "https://server.test/ping", "tok&1", false, {0, 0}, true);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->GetType(), BaseFeedback::kLogsUpload);
    auto* logs = static_cast<AgentLogsFeedback*>(report.get());
    EXPECT_TRUE(logs->IsPinging());
    // While it prepares, each tick pings once, never while a ping waits for
    // its answer.
    EXPECT_EQ(report->GetState(), BaseFeedback::kPreparing);
    // Collects from every request so far, so the counts below are cumulative and a repeated 1
    // means that no further ping went out.
    const auto pings = [&] {
        std::vector<std::string> urls;
        for (const SentRequest& sent : Sent())
            if (Has(sent.url, "/ping?")) urls.push_back(sent.url);
        return urls;
    };
    RunTimersAt(10);
    ASSERT_EQ(pings().size(), 1u);
    EXPECT_TRUE(Has(pings()[0], "https://server.test/ping?token=tok%261&progress=")) << pings()[0];
    // The first ping has had no answer, as nothing has pumped the host since. This tick therefore
    // adds none.
    RunTimersAt(20);
    EXPECT_EQ(pings().size(), 1u);
    // One job does the preparation, after which the list of dumps is filled. Pump then carries the
    // uploads through to the end.
    ASSERT_TRUE(host_->RunOneJob());
    EXPECT_EQ(logs->GetDumps(), (std::vector<std::string>{"crash_9.dmp"}));
    host_->Pump();
    EXPECT_EQ(report->GetState(), BaseFeedback::kSucceeded);
    size_t uploads = 0;
    for (const SentRequest& sent : Sent())
        if (Has(sent.url, "/up?")) {
            ++uploads;
            EXPECT_TRUE(Has(sent.url, "&token=tok%261")) << sent.url;
        }
    // The log archive and the dump.
    EXPECT_EQ(uploads, 2u);
    // The report has finished, so two more ticks must leave the count of pings at 1.
    RunTimersAt(40);
    RunTimersAt(50);
    EXPECT_EQ(pings().size(), 1u);
    EXPECT_FALSE(logs->IsPinging());
}

TEST_F(AgentFeedbackTest, ALogsUploadWithoutAPingAddressPingsNever) {
    std::shared_ptr<BaseFeedback> report =
        manager_->StartLogsUpload("https://server.test/up", "", "t", false, {0, 0}, false);
    EXPECT_FALSE(static_cast<AgentLogsFeedback*>(report.get())->IsPinging());
    // Without an address no timer is armed at all, rather than one that ticks and does nothing.
    EXPECT_EQ(host_->timers.GetEntryCount(), 0u);
    // The preparation the host holds keeps the report and the host alive.
    host_->Pump();
}

// A source whose archives are named for what chose them.
EventsLogSource NamedSource(bool job_exists) {
    EventsLogSource source;
    // The names repeat the arguments, so an expected list shows which lookup ran and with what:
    // "J:range:1-1699999200" is job J asked for the range 1 to 1699999200.
    source.archives_in_range = [](const std::string& id, int64_t from, int64_t to) {
        return std::vector<std::string>{id + ":range:" + std::to_string(from) + "-" +
                                        std::to_string(to)};
    };
    source.archives_for_day = [](const std::string& id, int64_t day, uint32_t mask) {
        return std::vector<std::string>{id + ":day:" + std::to_string(day) + "/" +
                                        std::to_string(mask)};
    };
    source.all_archives = [](const std::string& id) {
        return std::vector<std::string>{id + ":all"};
    };
    // The flag is captured by value because the source outlives this call. An empty path means
    // there is no current log, and the selection must then hold no entry for it.
    source.current_log = [job_exists](const std::string& id) {
        return job_exists ? id + ":current" : std::string();
    };
    return source;
}

TEST_F(AgentFeedbackTest, RulesChooseArchivesAndTheCurrentLogByHour) {
    // 2023-11-14 22:13:20 UTC: today starts at 1699920000, the hour at
    // 1699999200, hour 22.
    const int64_t now = 1700000000;
    const int64_t today = 1699920000;
    const int64_t hour = 1699999200;
    // Bit n of a mask stands for hour n of the day. 1700000000 - 1699920000 = 80000 s, and 80000 /
    // 3600 is 22 whole hours, so this is the bit of the running hour.
    const uint32_t bit22 = 1u << 22;
    struct Case {
        const char* name;
        std::string rules;  // JSON; empty: none
        bool job;
        std::vector<std::string> current;
        std::vector<std::string> archived;
    };
    // The current log covers the running hour. A range takes it when its end reaches the start of
    // that hour: 1699999200 does, 1699999199 does not. A mask takes it only if its day is exactly
    // today's start and the bit of this hour is set, so today + 60 and mask 1 (hour 0) both leave
    // it out, though the archives are still looked up with those values. Rules without a valid
    // entry count as no rules.
    const std::vector<Case> cases = {
        {"no rules", "", true, {"J:current"}, {"J:all"}},
        {"no rules, no job", "", false, {}, {"J:all"}},
        {"only invalid entries",
         R"({"ranges":[{"start":0,"end":5}],"masks":[{"day":5,"mask":0}]})",
         true,
         {"J:current"},
         {"J:all"}},
        {"a range over this hour",
         R"({"ranges":[{"start":1,"end":)" + std::to_string(hour) + "}]}",
         true,
         {"J:current"},
         {"J:range:1-" + std::to_string(hour)}},
        {"a range ending before this hour",
         R"({"ranges":[{"start":1,"end":)" + std::to_string(hour - 1) + "}]}",
         true,
         {},
         {"J:range:1-" + std::to_string(hour - 1)}},
        {"today's mask with this hour",
         R"({"masks":[{"day":)" + std::to_string(today) + R"(,"mask":)" + std::to_string(bit22) +
             "}]}",
         true,
         {"J:current"},
         {"J:day:" + std::to_string(today) + "/" + std::to_string(bit22)}},
        {"a day inside today, not its start",
         R"({"masks":[{"day":)" + std::to_string(today + 60) + R"(,"mask":)" +
             std::to_string(bit22) + "}]}",
         true,
         {},
         {"J:day:" + std::to_string(today + 60) + "/" + std::to_string(bit22)}},
        {"today's mask without this hour",
         R"({"masks":[{"day":)" + std::to_string(today) + R"(,"mask":1}]})",
         true,
         {},
         {"J:day:" + std::to_string(today) + "/1"}},
        {"overlapping ranges send twice",
         R"({"ranges":[{"start":1,"end":)" + std::to_string(now) + R"(},{"start":2,"end":)" +
             std::to_string(now) + "}]}",
         true,
         {"J:current", "J:current"},
         {"J:range:1-" + std::to_string(now), "J:range:2-" + std::to_string(now)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BencodedDict rules;
        if (!c.rules.empty()) {
            // The parser lives only in this block, so its result is copied into rules, which the
            // selection below reads. The ASSERT comes before the result is dereferenced.
            BencJson parsed(c.rules.c_str(), c.rules.size());
            ASSERT_TRUE(parsed.Succeeded());
            rules.CopyFrom(*parsed.GetResultDict());
        }
        // Having no rules is passed as a null pointer, not as an empty dictionary.
        const EventsLogSelection chosen =
            SelectEventsLogs({"J"}, c.rules.empty() ? nullptr : &rules, now, NamedSource(c.job));
        // Compared as plain vectors, so order and repeats count: two ranges that both reach the
        // present must give "J:current" twice.
        EXPECT_EQ(std::vector<std::string>(chosen.current.begin(), chosen.current.end()),
                  c.current);
        EXPECT_EQ(std::vector<std::string>(chosen.archived.begin(), chosen.archived.end()),
                  c.archived);
    }
}

TEST_F(AgentFeedbackTest, EventsLogUploadsEstimateSendOrSayNothingWasFound) {
    const std::string current = storage_.Path("events_log_J_1699999200.txt");
    const std::string archive = storage_.Path("events_log_J_1699995600.txt.1.zip");
    const std::string empty_current = storage_.Path("empty.txt");
    const std::string empty_archive = storage_.Path("empty.zip");
    WriteLogFile(current, std::string(1000, 'c'));
    WriteLogFile(archive, std::string(500, 'a'));
    WriteLogFile(empty_current, "");
    WriteLogFile(empty_archive, "");
    struct Case {
        const char* name;
        std::vector<std::string> current;
        std::vector<std::string> archived;
        size_t jobs;
        bool estimate;
        std::vector<std::string> url_parts;  // one per request, in order
        int32_t state;
    };
    // An estimate sends a single request, with the size or with an error. For 1000 bytes of
    // current log and 500 of archive it reports 600, not the 1500 on disk, and a total of nothing
    // is a failure. With zero jobs the report succeeds without any request, while one job whose
    // files are missing fails and says so.
    const std::vector<Case> cases = {
        {"estimate", {current}, {archive}, 1, true, {"size=600"}, BaseFeedback::kSucceeded},
        {"estimate of empty files",
         {empty_current},
         {empty_archive},
         1,
         true,
         {"error=1"},
         BaseFeedback::kFailed},
        {"missing files",
         {storage_.Path("gone.txt")},
         {storage_.Path("gone.zip")},
         1,
         false,
         {"error=1"},
         BaseFeedback::kFailed},
        {"no jobs", {}, {}, 0, false, {}, BaseFeedback::kSucceeded},
        {"upload", {current}, {archive}, 1, false, {"type=3", "type=3"}, BaseFeedback::kSucceeded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one host, so the requests of the previous case have to go before the new
        // ones are counted.
        host_->client->requests.clear();
        EventsLogSelection selection;
        selection.current.assign(c.current.begin(), c.current.end());
        selection.archived.assign(c.archived.begin(), c.archived.end());
        std::shared_ptr<BaseFeedback> report = manager_->StartEventsLogsUpload(
            "https://server.test/events", "T", c.jobs, selection, c.estimate);
        host_->Pump();
        EXPECT_EQ(report->GetState(), c.state);
        // An ASSERT, because the loop and the checks after it index both lists by position.
        ASSERT_EQ(Sent().size(), c.url_parts.size());
        for (size_t i = 0; i < Sent().size(); ++i) {
            EXPECT_TRUE(Has(Sent()[i].url, c.url_parts[i])) << Sent()[i].url;
            EXPECT_TRUE(Has(Sent()[i].url, "&token=T")) << Sent()[i].url;
        }
        if (std::string(c.name) == "missing files") {
            EXPECT_TRUE(Has(Sent()[0].body, "Files not found")) << Sent()[0].body;
        }
        if (std::string(c.name) == "upload") {
            // The current log went zipped, the archive as it is, kept.
            EXPECT_EQ(Sent()[1].body, std::string(500, 'a'));
            EXPECT_NE(Sent()[0].body, std::string(1000, 'c'));
            struct stat info {};
            // The archive must still exist after its upload; only a copy of its content has left.
            EXPECT_EQ(stat(archive.c_str(), &info), 0);
        }
    }
}

TEST_F(AgentFeedbackTest, ACancelStopsTheEventsLogUploadsOfItsTokenOnly) {
    const std::string archive = storage_.Path("a.zip");
    WriteLogFile(archive, "a");
    EventsLogSelection selection;
    selection.archived = {archive};
    std::shared_ptr<BaseFeedback> mine =
        manager_->StartEventsLogsUpload("https://server.test/e", "mine", 1, selection, false);
    std::shared_ptr<BaseFeedback> other =
        manager_->StartEventsLogsUpload("https://server.test/e", "other", 1, selection, false);
    // Has the same token as the first report but is of another kind, so it shows that the cancel
    // looks at the kind as well as the token.
    std::shared_ptr<BaseFeedback> logs =
        manager_->StartLogsUpload("https://server.test/up", "", "mine", false, {0, 0}, false);
    manager_->CancelUpload("mine");
    EXPECT_TRUE(mine->IsCancelled());
    EXPECT_FALSE(other->IsCancelled());
    EXPECT_FALSE(logs->IsCancelled());
    // An empty token matches every events-log upload, which now stops the second one too. The logs
    // upload still goes on.
    manager_->CancelUpload("");
    EXPECT_TRUE(other->IsCancelled());
    EXPECT_FALSE(logs->IsCancelled());
    // Runs whatever is still pending after the cancels. The logs upload may send to /up, but
    // neither cancelled report may reach /e any more.
    host_->Pump();
    for (const SentRequest& sent : Sent()) EXPECT_FALSE(Has(sent.url, "/e?")) << sent.url;
}

}  // namespace
