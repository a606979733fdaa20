// The managed agent's page actions over a core and an agent core that the
// test plays: the action table, the management client's state and address,
// the notification switch with its notice on the right side of the switch,
// and the shutting-down refusal.
#include "sync/gui/webui/agent_js_api.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/gui/ui_front_end.h"
#include "sync/gui/webui/ui_core.h"
#include "sync/settings/global_settings.h"
#include "tests/settings/settings_file_fixture.h"

namespace {

// Holds the two things the cases steer or watch: a loaded flag, which a case clears to get the
// "not initialized" answer, and a count of ApplySettings calls, which grows even when a request
// names no known setting.
class AgentTestCore : public NullUiCore {
public:
    bool IsStateLoaded() override { return loaded; }
    void ApplySettings(bool) override { ++applied; }
    bool loaded = true;
    int applied = 0;
};

// Records the order of what the actions asked of it.
class RecordingAgentCore : public AgentCore {
public:
    // Leaves *out untouched when there is no client, so the caller has to go by the result.
    bool GetManagedClientState(AgentClientState* out) override {
        if (!has_client) return false;
        *out = state;
        return true;
    }
    bool HasManagedClient() override { return has_client; }
    // Records before it judges, so a refused address appears in calls too. An empty calls list
    // therefore means that the agent core was never asked.
    bool SetServerAddress(const std::string& address) override {
        calls.push_back("address " + address);
        return !address.empty();
    }
    void ShowSystemNotification(const std::string& title, const std::string& text) override {
        calls.push_back("show " + title + ": " + text);
    }
    void EnableUserNotifications(bool enable) override {
        calls.push_back(enable ? "enable" : "disable");
    }
    std::vector<AgentFileTransfer> GetFileTransfers(const ByteVector&) override { return {}; }

    bool has_client = false;
    AgentClientState state;
    // One list for notices, switches and addresses, so that their order relative to each other can
    // be compared.
    std::vector<std::string> calls;
};

BencodedDict AgentParams(std::initializer_list<std::pair<const char*, const char*>> items) {
    BencodedDict dict;
    for (const auto& item : items) dict.SetText(item.first, item.second);
    return dict;
}

class AgentJSApiTest : public settings_test::SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        LoadSettings();
        MarkSettingsLoaded();
        core_ = std::make_shared<AgentTestCore>();
        agent_ = std::make_shared<RecordingAgentCore>();
        // The API shares core_ and agent_ with the fixture: a case can change their fields after
        // this and the next action meets the new values.
        api_ = CreateAgentJSApi(core_, std::make_shared<HeadlessUiFrontEnd>(), agent_);
    }
    // Goes through Dispatch as a request of the web UI. The reply is not cleared here, which is
    // why cases that reuse one assign a fresh dictionary before they look for an error or a value.
    unsigned int Call(const std::string& name, const BencodedDict& params, BencodedDict* reply) {
        return api_->Dispatch(name, params, *reply, SyncApiActionSource::WebUI);
    }

    std::shared_ptr<AgentTestCore> core_;
    std::shared_ptr<RecordingAgentCore> agent_;
    std::shared_ptr<AgentJSApi> api_;
};

TEST_F(AgentJSApiTest, TheAgentsActionsJoinTheBaseOnes) {
    // Asks only whether the table knows the name; no action runs.
    for (const char* name : {"getactivefiles", "getmanagedclientstate", "setsettings",
                             "getfilesqueue", "setserveraddr", "getsyncfolders", "settings"})
        EXPECT_TRUE(api_->HasAction(name)) << name;
    // The ordinary pages' own actions are not the agent's.
    EXPECT_FALSE(api_->HasAction("addsyncfolder"));
    EXPECT_FALSE(api_->HasAction("addmasterjob"));
}

TEST_F(AgentJSApiTest, TheClientsStateIsShownAndItsAddressChangesOnlyToANewOne) {
    BencodedDict reply;
    EXPECT_EQ(Call("getmanagedclientstate", BencodedDict(), &reply), BaseJSApi::kFailed);
    EXPECT_EQ(reply.GetText("error"), "no managed client");
    reply = BencodedDict();
    EXPECT_EQ(Call("setserveraddr", AgentParams({{"address", "a:1"}}), &reply), BaseJSApi::kFailed);
    EXPECT_EQ(reply.GetText("error"), "no managed client");
    // The missing client is noticed first, so the address "a:1" was not passed on.
    EXPECT_TRUE(agent_->calls.empty());

    agent_->has_client = true;
    agent_->state.state = 3;
    agent_->state.address = "mgmt.example:443";
    agent_->state.policy_id = 17;
    agent_->state.server_configured = true;
    reply = BencodedDict();
    ASSERT_EQ(Call("getmanagedclientstate", BencodedDict(), &reply), BaseJSApi::kOk);
    const BencodedDict* value = reply.GetDict("value");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->GetInt64("state"), 3);
    EXPECT_EQ(value->GetText("addr"), "mgmt.example:443");
    EXPECT_EQ(value->GetInt64("policy_id"), 17);
    EXPECT_TRUE(value->GetBool("management_server_config", false));
    // No reason, no "message".
    EXPECT_EQ(value->Find("message"), nullptr);
    agent_->state.message = "declined by the administrator";
    reply = BencodedDict();
    Call("getmanagedclientstate", BencodedDict(), &reply);
    EXPECT_EQ(reply.GetDict("value")->GetText("message"), "declined by the administrator");

    struct {
        const char* address;  // null: none given
        unsigned int status;
        const char* error;
    } cases[] = {
        {nullptr, BaseJSApi::kFailed, "Address is invalid or the same"},
        {"", BaseJSApi::kFailed, "Address is invalid or the same"},
        {"127.0.0.1:9443", BaseJSApi::kOk, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address ? c.address : "(none)");
        reply = BencodedDict();
        // AgentParams would hand a null pointer to SetText, so a case without an address gets a
        // dictionary without the key.
        const BencodedDict params =
            c.address ? AgentParams({{"address", c.address}}) : BencodedDict();
        EXPECT_EQ(Call("setserveraddr", params, &reply), c.status);
        EXPECT_EQ(reply.GetText("error"), c.error);
    }
    // Before the core has its state nothing is pointed anywhere.
    core_->loaded = false;
    // The accepted address was recorded in the loop. With the list emptied, an entry after the
    // next call could come only from that call.
    agent_->calls.clear();
    reply = BencodedDict();
    EXPECT_EQ(Call("setserveraddr", AgentParams({{"address", "b:1"}}), &reply), BaseJSApi::kFailed);
    EXPECT_EQ(reply.GetText("error"), "Core is not initialized yet");
    EXPECT_TRUE(agent_->calls.empty());
}

TEST_F(AgentJSApiTest, TheNotificationNoticeGoesOutWhileNotificationsAreOn) {
    BencodedDict reply;
    ASSERT_EQ(Call("setsettings", AgentParams({{"show_notifications", "false"}}), &reply),
              BaseJSApi::kOk);
    EXPECT_FALSE(core_->GetGeneralSettings().notify_complete.load());
    ASSERT_EQ(Call("setsettings", AgentParams({{"show_notifications", "true"}}), &reply),
              BaseJSApi::kOk);
    EXPECT_TRUE(core_->GetGeneralSettings().notify_complete.load());
    // The notice goes out on the side where notifications are on: before "disable" when they are
    // switched off, after "enable" when they are switched on. In the other order, both notices
    // would be sent while notifications are off.
    const std::vector<std::string> expected = {"show System notifications: Disabled", "disable",
                                               "enable", "show System notifications: Enabled"};
    EXPECT_EQ(agent_->calls, expected);
    // Nothing known: the settings are applied all the same.
    agent_->calls.clear();
    // The two calls above may have raised the count already, so only the step from here is
    // compared.
    const int applied = core_->applied;
    EXPECT_EQ(Call("setsettings", AgentParams({{"other", "1"}}), &reply), BaseJSApi::kOk);
    EXPECT_TRUE(agent_->calls.empty());
    EXPECT_EQ(core_->applied, applied + 1);
}

TEST_F(AgentJSApiTest, ListsNameATransferOrAnswerTheirError) {
    // The test core holds no folder: every id names nothing.
    for (const char* id : {"", "0", "x", "5", "0x5"}) {
        for (const char* action : {"getactivefiles", "getfilesqueue"}) {
            SCOPED_TRACE(std::string(action) + " " + id);
            BencodedDict reply;
            EXPECT_EQ(Call(action, AgentParams({{"id", id}, {"direction", "1"}}), &reply),
                      BaseJSApi::kFailed);
            EXPECT_EQ(reply.GetText("error"), "transfer not found");
        }
    }
}

TEST_F(AgentJSApiTest, EveryActionIsRefusedOnceTheCoreShutsDown) {
    // With a client present, "no managed client" cannot be the reason for a refusal.
    agent_->has_client = true;
    api_->SetShuttingDown();
    for (const char* action : {"getactivefiles", "getmanagedclientstate", "setsettings",
                               "getfilesqueue", "setserveraddr"}) {
        SCOPED_TRACE(action);
        BencodedDict reply;
        // These parameters would make setsettings record a notice and "disable", so the empty list
        // at the end shows that the refusal comes before the action does its work.
        EXPECT_EQ(Call(action, AgentParams({{"show_notifications", "false"}}), &reply),
                  BaseJSApi::kFailed);
        EXPECT_EQ(reply.GetText("error"), "Vudi is shutting down");
    }
    EXPECT_TRUE(agent_->calls.empty());
}

}  // namespace
