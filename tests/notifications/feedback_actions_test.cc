// The pages' problem report and mailing-list actions: their parameters and
// messages, against a core that records what they start; and the mailing
// list's request against a client that records it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/gui/ui_front_end.h"
#include "sync/gui/webui/sync_js_api.h"
#include "sync/gui/webui/ui_core.h"
#include "sync/notifications/email_collection.h"
#include "sync/settings/global_settings.h"
#include "tests/notifications/feedback_test_support.h"
#include "tests/settings/settings_file_fixture.h"

namespace {

// The arguments of one accepted report. `SendFeedback` fills it with a braced list, so the field
// order has to match that list: swapping the two switches or two of the texts would still compile
// and quietly mix up the values.
struct Started {
    std::string email, issue, text;
    bool send_logs, anonymous;
};

// Stands in for the core behind the page API. It sends nothing: calls are written into public
// fields, which the tests read and, for `busy`, set beforehand to choose the answer.
class ReportingCore : public NullUiCore {
public:
    bool IsStateLoaded() override { return true; }
    bool SendFeedback(const std::string& email, const std::string& issue, const std::string& text,
                      bool send_logs, bool anonymous) override {
        // Refuses before anything is recorded, so a refused report leaves `started` empty. The
        // false result is what the page action turns into its 500 answer.
        if (busy) return false;
        started.push_back({email, issue, text, send_logs, anonymous});
        return true;
    }
    void SetEmail(const std::string& address, const std::string& target) override {
        emails.emplace_back(address, target);
        // Set even for an empty address; the `setemail` test passes no address and still expects
        // `isemailset` to turn true.
        email_set = true;
    }
    bool IsEmailSet() override { return email_set; }
    GeneralSettings& GetGeneralSettings() override { return *general; }
    bool CancelActiveFeedback() override {
        // Counts the request and reports success whether or not a report is running, so the
        // shutdown test sees just whether a cancel was asked for.
        ++cancels;
        return true;
    }
    void Quit(const std::string&) override { ++quits; }

    int cancels = 0;
    int quits = 0;
    // A user report is being sent already.
    bool busy = false;
    std::vector<Started> started;
    std::vector<std::pair<std::string, std::string>> emails;
    bool email_set = false;
    // The core's general settings: a record of the test's own.
    std::shared_ptr<GeneralSettings> general = std::make_shared<GeneralSettings>();
};

class FeedbackActionsTest : public settings_test::SettingsFixture {
protected:
    // The base fixture is set up before the settings are loaded and marked as loaded, and the core
    // exists before the API that is handed it.
    void SetUp() override {
        SettingsFixture::SetUp();
        LoadSettings();
        MarkSettingsLoaded();
        core_ = std::make_shared<ReportingCore>();
        core_->general->is_firstrun_window_shown.store(true);
        api_ = CreateSyncJSApi(core_, std::make_shared<HeadlessUiFrontEnd>());
    }
    // Runs an action by its name through the same dispatch the web page uses. The answer code is
    // returned and the fields land in `reply`; callers pass a fresh dictionary so that an earlier
    // answer cannot satisfy a check.
    unsigned int Call(const std::string& name, const BencodedDict& params, BencodedDict* reply) {
        return api_->Dispatch(name, params, *reply, SyncApiActionSource::WebUI);
    }

    // Shared with `api_`, so a test can change `busy` or read the records on the very object the
    // actions call.
    std::shared_ptr<ReportingCore> core_;
    std::shared_ptr<SyncJSApi> api_;
};

TEST_F(FeedbackActionsTest, ASecondReportWhileOneIsSentIsRefusedAndSaysWhy) {
    core_->busy = true;
    BencodedDict params;
    // Both required parameters are present, so the 500 can come from the core's refusal and not
    // from the parameter check, which answers with the same code.
    params.SetText("email", "e");
    params.SetText("feedback", "f");
    BencodedDict reply;
    EXPECT_EQ(Call("sendfeedback", params, &reply), 500u);
    EXPECT_EQ(reply.GetText("error"), "A problem report is being sent already");
    EXPECT_TRUE(core_->started.empty());
}

TEST_F(FeedbackActionsTest, SendFeedbackReadsItsParametersAndSwitches) {
    // `error` is null for the cases that start a report, and the two switches are compared in
    // those cases alone.
    struct Case {
        const char* name;
        std::function<void(BencodedDict&)> fill;
        bool started;
        const char* error;
        bool send_logs;
        bool anonymous;
    };
    const std::vector<Case> cases = {
        {"no email", [](BencodedDict& p) { p.SetText("feedback", "f"); }, false,
         "'email' parameter is required", false, false},
        {"no feedback", [](BencodedDict& p) { p.SetText("email", "e"); }, false,
         "'feedback' parameter is required", false, false},
        {"plain",
         [](BencodedDict& p) {
             p.SetText("email", "e");
             p.SetText("feedback", "f");
         },
         true, nullptr, false, false},
        {"texts",
         [](BencodedDict& p) {
             p.SetText("email", "e");
             p.SetText("feedback", "f");
             // The switches are accepted as the text "true" here and as the number 1 in the next
             // case.
             p.SetText("sendlogs", "true");
             p.SetText("anonymous", "true");
         },
         true, nullptr, true, true},
        {"numbers",
         [](BencodedDict& p) {
             p.SetText("email", "e");
             p.SetText("feedback", "f");
             p.SetInt("sendlogs", 1);
             // "anonymousstr" is a second name for the same switch and turns it on when
             // "anonymous" is absent.
             p.SetInt("anonymousstr", 1);
         },
         true, nullptr, true, true},
        // "anonymous" as a text wins over "anonymousstr".
        {"anonymous text first",
         [](BencodedDict& p) {
             p.SetText("email", "e");
             p.SetText("feedback", "f");
             p.SetText("anonymous", "false");
             p.SetInt("anonymousstr", 1);
         },
         true, nullptr, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The core is shared by the cases. Without this, "texts" would find two records, its own
        // and the one left by "plain".
        core_->started.clear();
        BencodedDict params;
        c.fill(params);
        BencodedDict reply;
        const unsigned int code = Call("sendfeedback", params, &reply);
        // Stops the test on a mismatch, because `started[0]` is read below and would be out of
        // range in an empty list.
        ASSERT_EQ(core_->started.size(), c.started ? 1u : 0u);
        if (!c.started) {
            EXPECT_EQ(code, 500u);
            EXPECT_EQ(reply.GetText("error"), c.error);
            continue;
        }
        EXPECT_EQ(code, 200u);
        EXPECT_EQ(core_->started[0].email, "e");
        EXPECT_EQ(core_->started[0].text, "f");
        EXPECT_EQ(core_->started[0].send_logs, c.send_logs);
        EXPECT_EQ(core_->started[0].anonymous, c.anonymous);
    }
}

TEST_F(FeedbackActionsTest, SetEmailAnswersAtOnceAndIsEmailSetTellsIt) {
    BencodedDict reply;
    EXPECT_EQ(Call("isemailset", BencodedDict(), &reply), 200u);
    // The default is the opposite of the expected value, so an answer without "value" fails too.
    // The later check uses false for the same reason.
    EXPECT_FALSE(reply.GetBool("value", true));
    BencodedDict none;
    EXPECT_EQ(Call("setemail", BencodedDict(), &none), 200u);
    ASSERT_EQ(core_->emails.size(), 1u);
    // Missing parameters reach the core as two empty strings instead of being refused.
    EXPECT_EQ(core_->emails[0], std::make_pair(std::string(), std::string()));
    BencodedDict after;
    Call("isemailset", BencodedDict(), &after);
    EXPECT_TRUE(after.GetBool("value", false));
}

// Runs `EmailCollection` on callbacks that read and write this fixture's fields, so a test can
// change a setting or inspect the saved flag without real settings.
class EmailCollectionTest : public ::testing::Test {
protected:
    // The callbacks capture `this` and look the fields up when called. A change made after the
    // collection is built therefore counts for its next request, as with `statistics_` below.
    EmailCollection::Sources Sources() {
        EmailCollection::Sources sources;
        sources.client = [this] { return client_; };
        sources.server = [] { return std::string("https://maker.test/"); };
        // Contains "+" and "/" so that the percent-encoding shows: it must arrive as `c1d%2B%2F`.
        sources.client_id = [] { return std::string("c1d+/"); };
        sources.send_statistics = [this] { return statistics_; };
        sources.is_email_set = [this] { return flag_; };
        sources.mark_email_set = [this] {
            flag_ = true;
            // Counts the saves apart from the flag, since a second save would not show in a flag
            // that is already true.
            ++saves_;
        };
        return sources;
    }
    std::shared_ptr<feedback_test::ScriptedClient> client_ =
        std::make_shared<feedback_test::ScriptedClient>();
    bool statistics_ = false;
    bool flag_ = false;
    int saves_ = 0;
};

TEST_F(EmailCollectionTest, TheAddressGoesAsBase64AndTheFlagStaysWhateverTheAnswer) {
    EmailCollection emails(Sources());
    // Status 0 stands for a request that got no success answer; the flag must hold regardless.
    client_->statuses = {0};
    // The Base64 text's "+" and "/" stay as they are; the page's target
    // cannot add parameters.
    emails.SetEmail("\x3f\x3f>\x3f\x3f\x3f", "page&id=1");
    ASSERT_EQ(client_->requests.size(), 1u);
    EXPECT_EQ(client_->requests[0].url,
              "https://maker.test/subscribe.php?email=Pz8+Pz8/&target=page%26id%3D1");
    EXPECT_TRUE(client_->requests[0].body.empty());
    client_->AnswerOne();
    EXPECT_TRUE(emails.IsEmailSet());
    EXPECT_EQ(saves_, 1);

    // With statistics on, the client id is added as the last parameter; the first request had
    // none. Unlike the Base64 address, it is percent-encoded.
    statistics_ = true;
    // An empty address still makes a request, with an empty `email` value.
    emails.SetEmail("", "t");
    ASSERT_EQ(client_->requests.size(), 2u);
    EXPECT_EQ(client_->requests[1].url,
              "https://maker.test/subscribe.php?email=&target=t&id=c1d%2B%2F");
}

TEST_F(EmailCollectionTest, AClosedClientSendsNothingButTheAddressCountsAsGiven) {
    client_->refuse = true;
    EmailCollection emails(Sources());
    emails.SetEmail("a@b", "t");
    EXPECT_TRUE(client_->requests.empty());
    // The flag does not depend on a request having gone out.
    EXPECT_TRUE(emails.IsEmailSet());
}

TEST_F(FeedbackActionsTest, ShutdownCancelsTheActiveReportUnlessNotForced) {
    struct Case {
        // Null means the parameter is left out, which must act like "true".
        const char* force;
        int cancels;
    } const cases[] = {{nullptr, 1}, {"true", 1}, {"false", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.force != nullptr ? c.force : "no force");
        // Both counters live in the shared core, so they start again at zero for each case.
        core_->cancels = 0;
        core_->quits = 0;
        BencodedDict params;
        if (c.force != nullptr) params.SetText("force", c.force);
        BencodedDict reply;
        Call("shutdown", params, &reply);
        EXPECT_EQ(core_->cancels, c.cancels);
        // The program quits in all three cases; "force" decides just whether the running report is
        // cancelled first.
        EXPECT_EQ(core_->quits, 1);
    }
}

}  // namespace
