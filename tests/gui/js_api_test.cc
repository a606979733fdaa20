// The user interface's action tables: the dispatch by exact name, the proxy,
// the user-terms gate, the first-run and login actions, parameter checks,
// secrets, and the browser's own actions over a real directory tree.
#include "sync/gui/webui/js_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sync/gui/ui_front_end.h"
#include "sync/gui/webui/sync_js_api.h"
#include "sync/gui/webui/ui_core.h"
#include "sync/gui/webui/webui_actions.h"
#include "sync/gui/webui/webui_credentials.h"
#include "sync/http/webui_config_values.h"
#include "sync/http/webui_server_settings.h"
#include "sync/http/webui_settings.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/directory_root.h"
#include "sync/util/files/file_guard.h"
#include "sync/util/platform/platform_services.h"
#include "sync/util/version.h"
#include "tests/settings/settings_file_fixture.h"
#include "tests/support/soft_assert.h"

namespace {

using Source = SyncApiActionSource;

// The core as a test sees it: places judged by a real directory root, and a
// record of what the actions asked.
class FakeCore : public NullUiCore {
public:
    bool IsStateLoaded() override { return true; }
    // Passes the question to a real DirectoryRoot, so the browser cases meet its actual treatment
    // of links and "..".
    bool IsPathAllowed(const std::string& path, int32_t mode, std::string* canonical) override {
        return root.IsPathAllowed(path, mode, canonical);
    }
    std::string GetDefaultFolderPath() override { return root.GetDefaultFolderPath(false); }
    // Only notes the reason; the process goes on, and a case can count how often it was asked to
    // end.
    void Quit(const std::string& reason) override { quits.push_back(reason); }
    bool IsUiDebugOn() override { return debug_ui; }
    void SetUiDebug(bool on) override { debug_ui = on; }
    void PauseByUser(bool pause) override { pauses.push_back(pause); }
    // Keeps the request and then refuses with null and SE_FS_NO_PERMISSIONS. Cases can thus read
    // what the action built from the page's parameters without any folder being added, and see how
    // a refusal by the core is reported.
    BaseTransfer* AddFolder(const AddFolderParams& params, SYNC_ERROR* error) override {
        added.push_back(params);
        *error = SE_FS_NO_PERMISSIONS;
        return nullptr;
    }

    std::shared_ptr<PlatformServices> GetPlatform() override { return platform; }

    DirectoryRoot root;
    // Cases replace this between calls, and GetPlatform hands out whatever is set at that moment.
    std::shared_ptr<PlatformServices> platform = std::make_shared<NullPlatformServices>();
    std::vector<std::string> quits;
    // Serves both ways: setdebugmode shows its effect here, and while it is true, refusing the
    // user terms does not quit.
    bool debug_ui = false;
    std::vector<bool> pauses;
    std::vector<AddFolderParams> added;
};

// Takes C strings, so a value ends at its first zero byte. The secrets with a zero byte inside are
// set with SetString and a length instead.
BencodedDict Params(std::initializer_list<std::pair<const char*, const char*>> items) {
    BencodedDict dict;
    for (const auto& item : items) dict.SetText(item.first, item.second);
    return dict;
}

class JSApiTest : public settings_test::SettingsFixture {
protected:
    // Gives no consent to the user terms. A case about anything but the first run has to call
    // Agree() first, or the gate answers its calls with 500.
    void SetUp() override {
        SettingsFixture::SetUp();
        LoadSettings();
        MarkSettingsLoaded();
        core_ = std::make_shared<FakeCore>();
        api_ = CreateSyncJSApi(core_, std::make_shared<HeadlessUiFrontEnd>());
    }
    void TearDown() override { SettingsFixture::TearDown(); }
    // The source matters to several actions: setlicenseagreed may ask the browser for a login but
    // not the desktop, setcredentials is refused to the desktop, and sleep is refused to the
    // browser. Calls count as the desktop's unless a case says otherwise.
    unsigned int Call(const std::string& name, const BencodedDict& params, BencodedDict* reply,
                      Source source = Source::Desktop) {
        return api_->Dispatch(name, params, *reply, source);
    }
    // Sets just the flag that the gate reads. The action setlicenseagreed also records the agreed
    // version of the terms, which this shortcut leaves alone.
    void Agree() { core_->GetGeneralSettings().is_firstrun_window_shown.store(true); }

    // The page API's web UI settings: its core's.
    WebuiSettings& webui() { return core_->GetWebuiSettings(); }

    std::shared_ptr<FakeCore> core_;
    std::shared_ptr<SyncJSApi> api_;
};

// Names a machine no test host has.
class NamedPagePlatform : public NullPlatformServices {
public:
    std::string GetOSName() override { return "testos"; }
    std::string GetSystemLanguage() override { return "de"; }
    std::string GetComputerName() override { return "page-host"; }
};

TEST_F(JSApiTest, TheSystemInfoNamesOnlyTheMachineOfTheCoresPlatformServices) {
    Agree();
    struct MachineCase {
        std::shared_ptr<PlatformServices> platform;
        const char* os;
        const char* language;
        const char* hostname;
    };
    const MachineCase cases[] = {
        {std::make_shared<NullPlatformServices>(), "", "", ""},
        {std::make_shared<NamedPagePlatform>(), "testos", "de", "page-host"},
    };
    for (const MachineCase& c : cases) {
        SCOPED_TRACE(c.os);
        // Swapped while the API exists: the handlers have to ask the core for the platform at the
        // time of the call, or the second case would still describe the first machine.
        core_->platform = c.platform;
        BencodedDict reply;
        ASSERT_EQ(Call("getsysteminfo", BencodedDict(), &reply), 200u);
        ASSERT_NE(reply.GetDict("value"), nullptr);
        EXPECT_EQ(reply.GetDict("value")->GetText("os"), c.os);
        EXPECT_EQ(reply.GetDict("value")->GetText("language"), c.language);
        EXPECT_EQ(reply.GetDict("value")->GetText("hostname"), c.hostname);
        BencodedDict os;
        // The same name by a second action, which puts it into "value" as plain text where
        // getsysteminfo puts a dictionary.
        ASSERT_EQ(Call("ostype", BencodedDict(), &os), 200u);
        EXPECT_EQ(os.GetText("value"), c.os);
    }
}

TEST_F(JSApiTest, NamesAreFoundExactlyAndAnsweredWithTheirStatus) {
    Agree();
    BencodedDict reply;
    EXPECT_EQ(Call("version", BencodedDict(), &reply), 200u);
    const Version version = Version::GetCurrentFull();
    // For example, version 3, 0, 2 with revision 7 reads "3.0.2 (7)".
    EXPECT_EQ(reply.GetText("value"),
              std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                  std::to_string(version.build) + " (" + std::to_string(version.revision) + ")");
    EXPECT_EQ(reply.GetInt("status"), 200);

    // Another case, a trailing blank or a trailing newline makes an unknown name: nothing is
    // folded or trimmed before the lookup.
    for (const char* name : {"Log", "VERSION", "version ", "", "getsyncfolders\n", "nosuch"}) {
        BencodedDict unknown;
        EXPECT_EQ(Call(name, BencodedDict(), &unknown), 400u) << name;
        EXPECT_EQ(unknown.GetText("error"), "Unknown action") << name;
        // The 400 is only the return value; the reply carries the error text without a "status",
        // unlike a successful one.
        EXPECT_EQ(unknown.Find("status"), nullptr) << name;
    }

    // A handler that writes nothing leaves the status alone in the reply.
    BencodedDict quiet;
    EXPECT_EQ(Call("setdebugmode", Params({{"value", "1"}}), &quiet), 200u);
    EXPECT_EQ(BencEntity::ToJsonString(quiet), "{\"status\":200}");
    EXPECT_TRUE(core_->debug_ui);
}

// A proxy whose mode sets the direction. With 1 the API hands calls to HandleAction; with 0 the
// API goes on answering by itself, and the proxy calls in through the handler it was given. The
// other cases here expect 200, 400 or 500, so a 201 shows that the answer came from the proxy.
class ModeProxy : public BaseJSApiProxy {
public:
    explicit ModeProxy(int mode) : mode_(mode) {}
    int GetMode() override { return mode_; }
    unsigned int HandleAction(const std::string& name, const BencodedDict&, BencodedDict& reply,
                              Source) override {
        names.push_back(name);
        reply.SetText("by", "proxy");
        return 201;
    }
    // The handler is kept in a member so that the test can still call it after the API is gone.
    void SetHandler(Handler handler) override { handler_ = std::move(handler); }

    std::vector<std::string> names;
    Handler handler_;

private:
    int mode_;
};

TEST_F(JSApiTest, AProxyTakesEveryCallOrCallsInUntilTheApiIsGone) {
    Agree();
    auto takes_all = std::make_shared<ModeProxy>(1);
    api_->SetProxy(takes_all);
    BencodedDict reply;
    // Not even an unknown name is looked up first: it reaches the proxy, and Dispatch adds the
    // proxy's own 201 to the reply as "status".
    EXPECT_EQ(Call("nosuchaction", BencodedDict(), &reply), 201u);
    EXPECT_EQ(reply.GetText("by"), "proxy");
    EXPECT_EQ(reply.GetInt("status"), 201);
    EXPECT_EQ(takes_all->names, std::vector<std::string>{"nosuchaction"});
    {
        ExpectSoftAssert twice("js_api.cc");
        // A second proxy while one is set is a soft assertion. The change of proxies below
        // therefore goes through SetProxy(nullptr) first.
        api_->SetProxy(std::make_shared<ModeProxy>(1));
    }
    api_->SetProxy(nullptr);

    auto calls_in = std::make_shared<ModeProxy>(0);
    api_->SetProxy(calls_in);
    ASSERT_TRUE(calls_in->handler_);
    BencodedDict through;
    EXPECT_EQ(calls_in->handler_("version", BencodedDict(), through, Source::Desktop), 200u);
    EXPECT_FALSE(through.GetText("value").empty());
    // The table still serves the callers.
    BencodedDict direct;
    EXPECT_EQ(Call("ostype", BencodedDict(), &direct), 200u);
    // The direct call was answered by the table, so a proxy of mode 0 sees none of it.
    EXPECT_TRUE(calls_in->names.empty());

    // The handler outlives the API and must not keep it alive: if it did, the next call would
    // still answer 200 with the version. It has to notice the loss and answer 500.
    api_.reset();
    BencodedDict late;
    EXPECT_EQ(calls_in->handler_("version", BencodedDict(), late, Source::Desktop), 500u);
    EXPECT_EQ(late.GetText("error"), "API is not available");
}

TEST_F(JSApiTest, BeforeConsentOnlyTheFirstRunActionsRun) {
    for (const char* name :
         {"userlang", "getsysteminfo", "version", "getappinfo", "licenseagreed"}) {
        BencodedDict reply;
        EXPECT_EQ(Call(name, BencodedDict(), &reply, Source::WebUI), 200u) << name;
        EXPECT_EQ(reply.GetInt("status"), 200) << name;
    }
    // The gate stands before the name lookup: "nosuch" gets the consent message with 500, not
    // "Unknown action" with 400. "Version" and "USERLANG" show that the first-run names are
    // compared exactly too.
    for (const char* name : {"getsyncfolders", "settings", "Version", "USERLANG", "nosuch",
                             "addsyncfolder", "getdir", "setpause"}) {
        BencodedDict reply;
        EXPECT_EQ(Call(name, Params({{"value", "1"}, {"path", "/tmp"}}), &reply), 500u) << name;
        EXPECT_EQ(reply.GetText("error"), "Need to agree with the user terms") << name;
        EXPECT_EQ(reply.Find("status"), nullptr) << name;
    }
    // setpause and addsyncfolder were among the refused calls, so a trace of either in the core
    // would mean that the gate came too late.
    EXPECT_TRUE(core_->pauses.empty());
    EXPECT_TRUE(core_->added.empty());

    // The desktop window agrees without a login; the next call runs, and the
    // agreement is in the settings file.
    BencodedDict agreed;
    EXPECT_EQ(Call("setlicenseagreed", Params({{"value", "1"}}), &agreed), 200u);
    // The default of -1 makes a missing "error" fail the check; the 0 has to be in the reply.
    EXPECT_EQ(agreed.GetDict("value")->GetInt("error", -1), 0);
    BencodedDict pause;
    // The capitals do not matter: "TRUE" pauses just as "true" or "1" would be taken for yes.
    EXPECT_EQ(Call("setpause", Params({{"value", "TRUE"}}), &pause), 200u);
    EXPECT_EQ(core_->pauses, std::vector<bool>{true});

    // The memory is reset first and the flag seen to be gone, so that what LoadSettings brings
    // back can only come from the file.
    settings_test::ResetAllSettings();
    EXPECT_FALSE(core_->GetGeneralSettings().is_firstrun_window_shown.load());
    ASSERT_EQ(LoadSettings(), GUARDED_LOAD_OK);
    EXPECT_TRUE(core_->GetGeneralSettings().is_firstrun_window_shown.load());
    EXPECT_EQ(core_->GetGeneralSettings().agreed_userterms_version.load(), 1);
}

TEST_F(JSApiTest, TheBrowserAgreesWithALoginThatThenLogsIn) {
    BencodedDict state;
    Call("licenseagreed", BencodedDict(), &state, Source::WebUI);
    EXPECT_FALSE(state.GetDict("value")->GetBool("usertermsagreed"));
    EXPECT_TRUE(state.GetDict("value")->GetBool("iswebui"));
    // Before the agreement the agreed version is left out rather than given as 0, while the
    // current one is named.
    EXPECT_EQ(state.GetDict("value")->Find("agreedusertermsversion"), nullptr);
    EXPECT_EQ(state.GetDict("value")->GetInt("currentusertermsversion"), 1);

    // Without a login the browser cannot agree while no password is stored
    // and an empty one is not allowed.
    webui().SetAllowEmptyPassword(false);
    BencodedDict refused;
    EXPECT_EQ(Call("setlicenseagreed", Params({{"value", "true"}}), &refused, Source::WebUI), 500u);
    EXPECT_EQ(refused.GetText("error"), "'username' parameter is required");
    EXPECT_FALSE(core_->GetGeneralSettings().is_firstrun_window_shown.load());

    BencodedDict agreed;
    EXPECT_EQ(Call("setlicenseagreed",
                   Params({{"value", "true"},
                           {"username", "admin"},
                           {"newpwd", "s3cret word"},
                           {"cc", "abc"}}),
                   &agreed, Source::WebUI),
              200u);
    ASSERT_NE(agreed.GetDict("value"), nullptr) << BencEntity::ToJsonString(agreed);
    EXPECT_EQ(agreed.GetDict("value")->GetInt("error", -1), 0);
    EXPECT_TRUE(core_->GetGeneralSettings().is_firstrun_window_shown.load());
    EXPECT_TRUE(core_->GetGeneralSettings().is_webui_credentials_set.load());
    // The "cc" text "abc" does not stop the agreement, and campaign_code reads 0 afterwards.
    EXPECT_EQ(core_->GetGeneralSettings().campaign_code.load(), 0);
    EXPECT_TRUE(WebuiPasswordMatches(webui(), "s3cret word"));
    EXPECT_FALSE(WebuiPasswordMatches(webui(), ""));
    EXPECT_EQ(webui().username.Copy(), "admin");
    EXPECT_TRUE(webui().password.Copy().empty()) << "the typed password is never kept";

    BencodedDict again;
    // The agreement is given once. Later changes of the login go through setcredentials, which
    // compares the current password.
    EXPECT_EQ(Call("setlicenseagreed", Params({{"value", "true"}}), &again, Source::WebUI), 500u);
    EXPECT_EQ(again.GetText("error"), "User has already agreed to the user terms");

    // A new password needs the current one.
    BencodedDict wrong;
    // A wrong password is a result of the action: the status is 200 and the code is in "value". A
    // 500 stands for an action or a parameter that is refused as such.
    EXPECT_EQ(Call("setcredentials",
                   Params({{"username", "admin"}, {"oldpwd", "guess"}, {"newpwd", "x"}}), &wrong,
                   Source::WebUI),
              200u);
    EXPECT_EQ(wrong.GetDict("value")->GetInt("error"), SE_WU_PASSWORD_MISMATCH);
    // The failed change must leave the stored password as it was, so the old one still matches.
    EXPECT_TRUE(WebuiPasswordMatches(webui(), "s3cret word"));
    BencodedDict desktop;
    EXPECT_EQ(Call("setcredentials", Params({{"username", "admin"}}), &desktop), 500u);
    EXPECT_EQ(desktop.GetText("error"), "Action is not available");
}

TEST_F(JSApiTest, AnEmptyPasswordOnlyWhereTheWebUiListensOnThisComputer) {
    Agree();
    core_->GetGeneralSettings().is_webui_credentials_set.store(true);
    struct Case {
        const char* listen;
        bool allow;
        int32_t expected;
    } cases[] = {
        {"127.0.0.1:8888", true, SE_NO_ERROR},
        {"0.0.0.0:8888", true, SE_WU_PASSWORD_EMPTY},
        {"192.168.1.5:8888", true, SE_WU_PASSWORD_EMPTY},
        {"127.0.0.1:8888", false, SE_WU_PASSWORD_EMPTY},
    };
    for (const Case& c : cases) {
        // Changed between calls on the same API, so the action has to look at the settings when it
        // is called.
        webui().SetListen(c.listen);
        webui().SetAllowEmptyPassword(c.allow);
        BencodedDict reply;
        EXPECT_EQ(Call("setcredentials", Params({{"username", "admin"}}), &reply, Source::WebUI),
                  200u);
        EXPECT_EQ(reply.GetDict("value")->GetInt("error", -1), c.expected) << c.listen;
    }
    // A password without a name.
    webui().SetListen("127.0.0.1:8888");
    webui().SetAllowEmptyPassword(true);
    BencodedDict nameless;
    Call("setcredentials", Params({{"username", ""}, {"newpwd", "pw"}}), &nameless, Source::WebUI);
    EXPECT_EQ(nameless.GetDict("value")->GetInt("error"), SE_WU_MISSING_USERNAME);
}

// The context comes from the core's own web UI settings, not another's.
TEST_F(JSApiTest, TheWebUiContextIsTheCoresServers) {
    Agree();
    webui().SetContext("from the configuration");
    // A different text in the other record, so an answer taken from the wrong one would show.
    SettingsFileWebui()->SetContext("another record");
    BencodedDict reply;
    EXPECT_EQ(Call("getwebuicontext", BencodedDict(), &reply), 200u);
    EXPECT_EQ(reply.GetText("context"), "from the configuration");
    // This record does not belong to the core that the fixture makes for each case, so the text is
    // taken back by hand.
    SettingsFileWebui()->SetContext("");
}

TEST_F(JSApiTest, APresetCryptHashRefusesEveryPassword) {
    WebuiConfigValues config;
    config.crypt_password_hash = "$6$salt$hash";
    webui().SetConfigValues(config);
    EXPECT_FALSE(WebuiPasswordMatches(webui(), ""));
    // With a crypt hash set no typed text matches, and the stored hash does not work as its own
    // password either.
    EXPECT_FALSE(WebuiPasswordMatches(webui(), "$6$salt$hash"));
    // Starting from fresh values drops the crypt hash, which would refuse "pw" as well.
    config = WebuiConfigValues();
    // SHA-256 of "salt" + "pw".
    config.unified_password_salt = "salt";
    config.unified_password_hash =
        "21BAED949B716C49CBF7D8FE79412F1DC104745650A32081AE0BE0B967AEB7F3";
    webui().SetConfigValues(config);
    EXPECT_TRUE(WebuiPasswordMatches(webui(), "pw"));
    EXPECT_FALSE(WebuiPasswordMatches(webui(), "wrong"));
    // "zz" is not hexadecimal. A hash that cannot be read has to match no password, not to count
    // as no password.
    config.unified_password_hash = "zz";
    webui().SetConfigValues(config);
    EXPECT_FALSE(WebuiPasswordMatches(webui(), "pw"));
}

TEST_F(JSApiTest, RefusingTheTermsQuitsUnlessDebugging) {
    BencodedDict reply;
    // Refusing the terms is a valid answer: the status is 200, the text is in "error", and the
    // core is asked to quit.
    EXPECT_EQ(Call("setlicenseagreed", Params({{"value", "false"}}), &reply), 200u);
    EXPECT_EQ(reply.GetText("error"), "User doesn't agree with the user terms");
    EXPECT_EQ(core_->quits.size(), 1u);
    core_->debug_ui = true;
    BencodedDict debugging;
    Call("setlicenseagreed", Params({{"value", "0"}}), &debugging);
    // Still the one from before: with debug_ui on, the second refusal asked for nothing.
    EXPECT_EQ(core_->quits.size(), 1u);
    BencodedDict missing;
    EXPECT_EQ(Call("setlicenseagreed", BencodedDict(), &missing), 500u);
    EXPECT_EQ(missing.GetText("error"), "'value' parameter is required");
}

TEST_F(JSApiTest, ParametersAreTextsAndBadOnesGetTheirMessage) {
    Agree();
    // An empty parameter list stands for a request that leaves its required parameter out. A
    // number has to fill the whole text, so "1x" is refused and not read as 1, and "order" refuses
    // both 2 and -1. A folder name with ".." and slashes gets the same message as a missing name.
    struct Case {
        const char* action;
        std::vector<std::pair<const char*, const char*>> params;
        const char* error;
    } cases[] = {
        {"setpause", {}, "'value' parameter is required"},
        {"history", {{"start", "abc"}}, "'start' value is invalid"},
        {"history", {{"startid", "1x"}}, "'startid' value is invalid"},
        {"history", {{"length", ""}}, "'length' value is invalid"},
        {"history", {{"order", "2"}}, "'order' value is invalid"},
        {"history", {{"order", "-1"}}, "'order' value is invalid"},
        {"getlockedfiles", {{"id", "12abc"}}, "can't find transfer by id"},
        {"getwarnings", {{"id", "0"}}, "can't find transfer by id"},
        {"getwarninginfo", {{"id", "-1"}}, "can't find transfer by id"},
        {"getfileslist", {{"folderid", "x"}}, "'folderid' parameter must be a number"},
        {"getfileslist", {{"folderid", "7"}}, "No folder with such id"},
        {"sleep", {}, "'time' parameter is required"},
        {"sleep", {{"time", "soon"}}, "'time' parameter value is invalid"},
        {"setlocalstorage", {{"value", ""}}, "'value' parameter is required"},
        {"setusertheme", {{"value", "dark"}}, "Theme must be an integer value"},
        {"addsyncfolder", {}, "'path' parameter is required"},
        {"addsyncfolder",
         {{"path", "/tmp/x"}, {"origin_id", "0"}},
         "Can't find folder by origin_id"},
        {"getsuggestedpath", {}, "'foldername' parameter is required"},
        {"createtempfolder", {}, "'name' parameter is required"},
        {"createtempfolder", {{"name", "../../etc"}}, "'name' parameter is required"},
        {"setfoldersstoragepath", {}, "path is needed"},
        {"secret", {{"secret", ""}}, "Invalid 'secret' parameter"},
        {"secret", {{"type", "2"}}, "'type' parameter must be 0 or 1"},
        {"secret", {{"type", "-1"}}, "'type' parameter must be 0 or 1"},
    };
    for (const Case& c : cases) {
        BencodedDict params;
        for (const auto& p : c.params) params.SetText(p.first, p.second);
        BencodedDict reply;
        EXPECT_EQ(Call(c.action, params, &reply), 500u) << c.action;
        EXPECT_EQ(reply.GetText("error"), c.error) << c.action;
    }
    // A parameter of another type than text counts as missing.
    BencodedDict typed;
    typed.SetInt("value", 1);
    BencodedDict reply;
    EXPECT_EQ(Call("setpause", typed, &reply), 500u);
    // setpause and addsyncfolder were among the failing calls, so these lists show that a bad
    // parameter stops an action before it asks the core for anything.
    EXPECT_TRUE(core_->added.empty());
    EXPECT_TRUE(core_->pauses.empty());
}

TEST_F(JSApiTest, SleepIsRefusedToTheBrowserAndCappedElsewhere) {
    Agree();
    BencodedDict browser;
    // Refused because of its source and not its number: the browser gets the same text that the
    // desktop gets for setcredentials.
    EXPECT_EQ(Call("sleep", Params({{"time", "4294967295"}}), &browser, Source::WebUI), 500u);
    EXPECT_EQ(browser.GetText("error"), "Action is not available");
    BencodedDict desktop;
    EXPECT_EQ(Call("sleep", Params({{"time", "1"}}), &desktop), 200u);
    // The limit is compared as a constant, since a call with a longer time would make the test
    // wait it out.
    EXPECT_LE(BaseJSApi::kMaxSleepMs, 10000u);
}

TEST_F(JSApiTest, SecretsAreMadeAndCheckedButMalformedOnesRefused) {
    Agree();
    BencodedDict fresh;
    ASSERT_EQ(Call("secret", BencodedDict(), &fresh), 200u);
    const BencodedDict* value = fresh.GetDict("value");
    ASSERT_NE(value, nullptr);
    // In the reply 1 marks the read-write secret and 2, further down, the read-only one. The
    // "type" parameter is a different number: there 1 asks for a secret that can encrypt.
    EXPECT_EQ(value->GetInt64("secrettype"), 1);
    EXPECT_FALSE(value->GetText("readonlysecret").empty());
    // Parsed again from the text of the reply, so the text itself has to be a complete secret.
    std::shared_ptr<SyncSecret> made = SyncSecret::Create(value->GetText("secret"));
    ASSERT_TRUE(made && made->IsReadWrite());

    BencodedDict read_only;
    ASSERT_EQ(
        Call("secret", Params({{"secret", value->GetText("readonlysecret").c_str()}}), &read_only),
        200u);
    EXPECT_EQ(read_only.GetDict("value")->GetInt64("secrettype"), 2);
    // The key is left out when the given secret is itself the read-only one.
    EXPECT_EQ(read_only.GetDict("value")->Find("readonlysecret"), nullptr);

    BencodedDict encrypted;
    ASSERT_EQ(Call("secret", Params({{"type", "1"}}), &encrypted), 200u);
    EXPECT_TRUE(encrypted.GetDict("value")->GetBool("canencrypt"));

    const std::string good = value->GetText("secret");
    // Two texts come close to a good secret: one has a single character too many, the other a zero
    // byte at its end. The one with the explicit length has 33 characters, the second of them
    // zero.
    for (const std::string& bad :
         {std::string("A"), std::string("not a secret"), good + "A", std::string("http://x"),
          std::string("A\0BCDEFGHIJKLMNOPQRSTUVWXYZ234567", 33), good + std::string(1, '\0')}) {
        BencodedDict params;
        // Set with its length because of the zero bytes. Cut at the zero, the last text would be
        // the good secret again and the call would succeed.
        params.SetString("secret", bad.data(), bad.size());
        BencodedDict reply;
        EXPECT_EQ(Call("secret", params, &reply), 500u) << bad;
        EXPECT_EQ(reply.GetText("error"), "'Invalid secret key") << bad;
    }
}

TEST_F(JSApiTest, AddingAFolderPassesTheRequestAndReportsTheCoreRefusal) {
    Agree();
    BencodedDict reply;
    EXPECT_EQ(Call("addsyncfolder",
                   Params({{"path", "/data/x"},
                           {"secret", ""},
                           {"encrypted", "true"},
                           {"selectivesync", "1"}}),
                   &reply),
              200u);
    ASSERT_EQ(core_->added.size(), 1u);
    // The secret that reached the core is parsed back: "encrypted" has turned into a key that can
    // encrypt, and not merely into a flag of the request.
    std::shared_ptr<SyncSecret> made = SyncSecret::Create(core_->added[0].secret);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->GetAccessType(), ACCESS_READ_WRITE);
    EXPECT_TRUE(made->CanEncrypt());
    EXPECT_TRUE(core_->added[0].selective_sync);
    const BencodedDict* value = reply.GetDict("value");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->GetText("path"), "/data/x");
    // A refusal by the core does not fail the action. The status is 200, and "value" repeats the
    // path together with the error code and a text for it.
    EXPECT_EQ(value->GetInt("error"), SE_FS_NO_PERMISSIONS);
    EXPECT_FALSE(value->GetText("message").empty());
    EXPECT_TRUE(value->GetBool("canencrypt"));

    BencodedDict link;
    // A secret that begins like a web address is taken for a link: it goes into the request's link
    // field, and the secret stays empty.
    Call("addsyncfolder", Params({{"path", "/d"}, {"secret", "https://link/#f=x"}}), &link);
    BencodedDict managed;
    // With no "secret" parameter at all the request is marked as managed.
    Call("addsyncfolder", Params({{"path", "/d"}}), &managed);
    BencodedDict short_text;
    // "htt" begins like a link but is shorter than the scheme, so it has to be passed on as a
    // secret, just as it is.
    Call("addsyncfolder", Params({{"path", "/d"}, {"secret", "htt"}}), &short_text);
    ASSERT_EQ(core_->added.size(), 4u);
    EXPECT_EQ(core_->added[1].link, "https://link/#f=x");
    EXPECT_TRUE(core_->added[1].secret.empty());
    EXPECT_TRUE(core_->added[2].managed);
    EXPECT_EQ(core_->added[3].secret, "htt");
}

// The browser's own actions over a tree: root/ (the directory root) with
// Alpha, beta, gamma.txt and a link out to outside/.
class BrowserActionsTest : public JSApiTest {
protected:
    void SetUp() override {
        JSApiTest::SetUp();
        base_ = folder_.path();
        for (const char* dir : {"/root", "/root/Alpha", "/root/beta", "/outside"})
            ASSERT_EQ(mkdir((base_ + dir).c_str(), 0755), 0);
        std::ofstream(base_ + "/root/gamma.txt") << "g";
        // The link lies inside the root by its name and outside it by its target, so a check of
        // the text alone would let it through.
        ASSERT_EQ(symlink((base_ + "/outside").c_str(), (base_ + "/root/away").c_str()), 0);
        ASSERT_TRUE(core_->root.SetRoot(base_ + "/root"));
        // The browser's own actions wait for consent too, so it is given here; the gate case takes
        // it back.
        Agree();
    }
    // Expects HandleWebuiAction to recognise the request, which it tells by returning true.
    // Requests that are none have to call it directly, as the end of the adddir case does. The
    // status is handed out only when a case asks for it.
    BencodedDict Browse(std::initializer_list<std::pair<const char*, const char*>> items,
                        unsigned int* status = nullptr) {
        BencodedDict params = Params(items);
        BencodedDict reply;
        unsigned int code = 0;
        EXPECT_TRUE(HandleWebuiAction(params, reply, *api_, *core_, &code));
        if (status) *status = code;
        return reply;
    }
    // A missing key and an empty list both come out as an empty vector; where the difference
    // matters, the cases use Find on the reply.
    std::vector<std::string> List(const BencodedDict& reply, const char* key) {
        std::vector<std::string> out;
        const BencodedList* list = reply.GetList(key);
        for (size_t i = 0; list != nullptr && i < list->GetCount(); ++i)
            out.push_back(list->GetTextAt(i));
        return out;
    }

    std::string base_;
};

TEST_F(BrowserActionsTest, GetDirListsOnlyAllowedPlacesSortedWithoutCase) {
    const std::string root = base_ + "/root";
    BencodedDict reply = Browse({{"action", "getdir"}, {"dir", root.c_str()}, {"files", ""}});
    // The link "away" is in the folder on disk but not in the list, because its target lies
    // outside the root.
    EXPECT_EQ(List(reply, "folders"), (std::vector<std::string>{root + "/Alpha", root + "/beta"}));
    EXPECT_EQ(List(reply, "files"), std::vector<std::string>{root + "/gamma.txt"});
    EXPECT_EQ(reply.Find("error"), nullptr);

    // Above the root only the way down to it shows; no files there.
    reply = Browse({{"action", "getdir"}, {"dir", base_.c_str()}, {"files", ""}});
    EXPECT_EQ(List(reply, "folders"), std::vector<std::string>{base_ + "/root"});
    EXPECT_TRUE(List(reply, "files").empty());

    // Four ways out: a plain path, the link itself, "..", and a name behind the link that does not
    // exist. The last one must answer "restricted" and not "no folder", so the place is judged
    // before its existence; a missing name inside the root does get SE_FS_NO_FOLDER.
    for (const std::string& refused :
         {base_ + "/outside", root + "/away", root + "/../outside", root + "/away/inner"}) {
        BencodedDict out = Browse({{"action", "getdir"}, {"dir", refused.c_str()}});
        EXPECT_EQ(out.GetInt("error"), SE_FS_RESTRICTED_AREA) << refused;
        EXPECT_EQ(out.Find("folders"), nullptr) << refused;
    }
    BencodedDict missing = Browse({{"action", "getdir"}, {"dir", (root + "/nothing").c_str()}});
    EXPECT_EQ(missing.GetInt("error"), SE_FS_NO_FOLDER);
}

TEST_F(BrowserActionsTest, AddDirMakesOnlyNewFoldersInsideTheRoot) {
    const std::string root = base_ + "/root";
    // "new/deeper" needs two levels, so the missing parent is made as well. A plain file in the
    // way gives the same code as an existing folder.
    struct Case {
        std::string dir;
        int32_t error;  // 0: made
    } cases[] = {
        {root + "/new/deeper", 0},
        {root + "/Alpha", SE_FS_FOLDER_EXISTS},
        {root + "/gamma.txt", SE_FS_FOLDER_EXISTS},
        {base_ + "/outside/new", SE_FS_RESTRICTED_AREA},
        {root + "/away/new", SE_FS_RESTRICTED_AREA},
        {root + "/../escape", SE_FS_RESTRICTED_AREA},
    };
    for (const Case& c : cases) {
        BencodedDict reply = Browse({{"action", "adddir"}, {"dir", c.dir.c_str()}});
        EXPECT_EQ(reply.GetInt("error"), c.error) << c.dir;
        struct stat info {};
        if (c.error == 0) {
            EXPECT_TRUE(stat(c.dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) << c.dir;
        }
    }
    struct stat info {};
    // A refusal could still have left a folder behind, so the disk is looked at too. This one path
    // covers two cases, since "away/new" leads to "outside/new"; "../escape" would have ended
    // beside the root.
    EXPECT_NE(stat((base_ + "/outside/new").c_str(), &info), 0);
    EXPECT_NE(stat((base_ + "/escape").c_str(), &info), 0);

    // Without "dir" the request is none.
    BencodedDict params = Params({{"action", "adddir"}});
    BencodedDict reply;
    unsigned int status = 0;
    EXPECT_FALSE(HandleWebuiAction(params, reply, *api_, *core_, &status));
    BencodedDict none;
    EXPECT_FALSE(HandleWebuiAction(BencodedDict(), none, *api_, *core_, &status));
}

TEST_F(BrowserActionsTest, BrowserActionsWaitForConsentAndOthersGoThroughTheGate) {
    // The fixture's SetUp has already agreed, so the consent is taken back first.
    core_->GetGeneralSettings().is_firstrun_window_shown.store(false);
    unsigned int status = 0;
    BencodedDict reply = Browse({{"action", "getdir"}, {"dir", base_.c_str()}}, &status);
    EXPECT_EQ(status, 500u);
    EXPECT_EQ(reply.GetText("error"), "Need to agree with the user terms");
    // Not one of the browser's own actions: it goes on to the API, whose gate lets it through as
    // one of the first-run actions.
    reply = Browse({{"action", "getsysteminfo"}}, &status);
    EXPECT_EQ(status, 200u);
    Agree();
    reply = Browse({{"action", "foo"}}, &status);
    EXPECT_EQ(status, 400u);
    // The whole reply is compared, which also shows that an unknown action gets no "status" here.
    EXPECT_EQ(BencEntity::ToJsonString(reply), "{\"error\":\"Unknown action\"}");
    reply = Browse({{"action", "getfoldersettings"}}, &status);
    EXPECT_EQ(reply.GetDict("folders")->GetText("default"), base_ + "/root");
    LogAlways("a line for the page's log");
    reply = Browse({{"action", "getlog"}}, &status);
    // Other code writes to the log as well, so the line is searched for among the others rather
    // than expected at a fixed place.
    bool found = false;
    for (const std::string& line : List(reply, "lines"))
        found = found || line.find("a line for the page's log") != std::string::npos;
    // The log can be long, so a failure prints just its first 2000 characters.
    EXPECT_TRUE(found) << BencEntity::ToJsonString(reply).substr(0, 2000);
}

TEST(WebuiLogMasking, SecretsPasswordsTokensAndLinksLeaveNoTrace) {
    BencodedDict params;
    params.SetText("secret", "AF6CS4VCTVK9UXQSCNPT1CG0TQDTKGSD4");
    params.SetText("newpwd", "hunter2");
    params.SetText("oldpwd", "hunter1");
    params.SetText("token", "tok");
    params.SetText("path", "/data/x");
    // Secrets one level down, in a dictionary inside a list: masking the outer keys alone would
    // leave them readable.
    BencodedList* folders = params.AddList("folders")->AsList();
    BencodedDict* folder = folders->AppendDict();
    folder->SetText("readonlysecret", "BXYZ");
    folder->SetText("link", "https://link.example/#f=abc");
    // The key says nothing of a secret here, so the link has to be found in the text of the value.
    folder->SetText("note", "see vtlsync://AF7F?x");
    const std::string json = BencEntity::ToJsonString(MaskSecretsForLog(params));
    // Parts of the values are searched for, so that a remainder would show too: "hunter" stands
    // for both passwords. The quote in "tok\"" makes it match the end of the value and not the key
    // "token".
    for (const char* secret : {"AF7FL6", "hunter", "tok\"", "BXYZ", "link.example", "AF7F?x"})
        EXPECT_EQ(json.find(secret), std::string::npos) << secret << " in " << json;
    // An ordinary value has to survive, or a masked log would be of no use.
    EXPECT_NE(json.find("/data/x"), std::string::npos) << json;
    EXPECT_NE(json.find("[secret]"), std::string::npos) << json;
    EXPECT_NE(json.find("[password]"), std::string::npos) << json;

    std::string url = "a=1&secret=S1&folder=F1";
    MaskSecretsInUrl(&url);
    // Works in place and writes "&" after each pair, also after the last, so "password=pw" below
    // ends in one as well. A parameter that is no secret, such as a=1, keeps its value.
    EXPECT_EQ(url, "a=1&secret=[secret]&folder=[folder]&");
    url = "password=pw";
    MaskSecretsInUrl(&url);
    EXPECT_EQ(url, "password=[password]&");
}

}  // namespace
