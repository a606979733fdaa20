// The preferences window's and the folder pages' actions against a core
// that records what they ask: parameter checks and their messages, device
// settings, the proxy's masked password, advanced settings, the speed
// schedule and the port test; and the update check against a client that
// answers as the test says.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/core/http/http_client.h"
#include "sync/gui/auto_updater.h"
#include "sync/gui/ui_front_end.h"
#include "sync/gui/webui/sync_js_api.h"
#include "sync/gui/webui/ui_core.h"
#include "sync/http/webui_server_settings.h"
#include "sync/mydevices/master_folder_controller.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/platform/platform_services.h"
#include "tests/settings/settings_file_fixture.h"

namespace {

using Source = SyncApiActionSource;

// Stands in for the core behind the page API. Setter calls are kept in order of arrival, so a test
// can check the value and also how often, or whether, a call came through. The fields are public
// because tests read them and also preset them, for example the port in general.
class RecordingCore : public NullUiCore {
public:
    // The settings object must exist before InitDefinitions can fill it with the setting names and
    // default values. The advanced settings test lists and changes this same object.
    RecordingCore() : defaults(std::make_shared<TransferSettings>()) {
        TransferSettings::InitDefinitions(defaults);
    }
    bool IsStateLoaded() override { return true; }
    void SetGlobalDownloadLimit(int64_t limit) override { down.push_back(limit); }
    void SetGlobalUploadLimit(int64_t limit) override { up.push_back(limit); }
    // Rules are kept as JSON text, so a test can compare them directly with the text it sent to
    // the page API.
    void SetScheduleRules(const BencEntity& value) override {
        rules.push_back(BencEntity::ToJsonString(value));
    }
    // A count instead of a flag lets a test tell one call from two.
    void DisableSchedule() override { ++disabled; }
    std::shared_ptr<TransferSettings> GetDefaultFolderSettings() override { return defaults; }
    // Null unless a test assigns updater, so a test of the update check action must do that before
    // it dispatches.
    std::shared_ptr<AutoUpdater> GetAutoUpdater() override { return updater; }
    // Hands out the address of a member, which is valid only as long as this core lives.
    MasterFolderController* GetMasterFolderController() override { return &devices; }
    // Dereferences general without a check, so a test must not reset that pointer.
    GeneralSettings& GetGeneralSettings() override { return *general; }

    std::vector<int64_t> down, up;
    std::vector<std::string> rules;
    int disabled = 0;
    std::shared_ptr<TransferSettings> defaults;
    std::shared_ptr<AutoUpdater> updater;
    // Without a core of its own: no device folder is ever made.
    MasterFolderController devices{std::weak_ptr<RunContext>()};
    // The core's general settings: a record of the test's own.
    std::shared_ptr<GeneralSettings> general = std::make_shared<GeneralSettings>();
};

// Builds the parameters of an action with every value as text, numbers and booleans included, so
// the actions have to parse "3128" or "true" themselves. That is what makes rows such as a port of
// "ten" possible.
BencodedDict PageActionsParams(std::initializer_list<std::pair<const char*, const char*>> items) {
    BencodedDict dict;
    for (const auto& item : items) dict.SetText(item.first, item.second);
    return dict;
}

// Runs each test with loaded settings, a fresh recording core and a page API on top of it. No
// folders are added, so any folder id a test passes is unknown.
class PageActionsTest : public settings_test::SettingsFixture {
protected:
    // This override replaces the base fixture's SetUp, so the base has to be called by hand, and
    // first. The settings are loaded and marked as loaded before the core and the API are created.
    void SetUp() override {
        SettingsFixture::SetUp();
        LoadSettings();
        MarkSettingsLoaded();
        core_ = std::make_shared<RecordingCore>();
        // Set before the API exists, so every action in these tests runs with the first run window
        // already counted as shown.
        core_->general->is_firstrun_window_shown.store(true);
        api_ = CreateSyncJSApi(core_, std::make_shared<HeadlessUiFrontEnd>());
    }
    // Returns the status from Dispatch, 200 for success and 500 for a refusal in these tests,
    // while the answer goes into the caller's dict. Tests that send several requests empty the
    // dict in between, so that an old value cannot pass for a new one.
    unsigned int Call(const std::string& name, const BencodedDict& params, BencodedDict* reply) {
        return api_->Dispatch(name, params, *reply, Source::WebUI);
    }
    // Drops the status, so callers have to judge the action from the reply's text alone.
    std::string Json(const std::string& name, const BencodedDict& params) {
        BencodedDict reply;
        Call(name, params, &reply);
        return BencEntity::ToJsonString(reply);
    }

    // The page API's web UI settings: its core's.
    WebuiSettings& webui() { return core_->GetWebuiSettings(); }

    std::shared_ptr<RecordingCore> core_;
    std::shared_ptr<SyncJSApi> api_;
};

// Each row sends one action with missing or malformed parameters and expects status 500 together
// with the exact message. Where a row is wrong in two ways, the message also fixes which check
// comes first.
TEST_F(PageActionsTest, BadParametersGetTheirOwnMessageAndChangeNothing) {
    struct Case {
        const char* action;
        BencodedDict params;
        const char* error;
    };
    // Some rows pin down the order of checks. For "queue", id 5 is unknown in both rows that have
    // a bad max, yet the message is about max. For "isportfree" the order is tcp, interface, port.
    // For "setuserpermission", access 0 and 5 are refused as values, while 4 passes that check and
    // fails only at the folder.
    const Case cases[] = {
        {"folderpref", PageActionsParams({{"id", "12"}}), "can't find folder by folderid"},
        {"setfolderpref", PageActionsParams({{"id", "abc"}}), "can't find folder by folderid"},
        {"removefolder", PageActionsParams({{"folderid", "0"}}),
         "'folder' parameter is required and must be valid"},
        {"rescanfolder", PageActionsParams({{"id", "3"}}), "Can't find folder by id"},
        {"setfilemode", PageActionsParams({{"folderid", "x1"}}),
         "'folderid' parameter must be a number"},
        {"setfilemode", PageActionsParams({{"folderid", "7"}}), "No folder with such id"},
        {"getarchivefilepath", PageActionsParams({{"folderid", "7"}}),
         "can't find folder by folderid"},
        {"deletepath", PageActionsParams({}), "'path' parameter is required"},
        {"isportfree", PageActionsParams({{"interface", "127.0.0.1"}, {"port", "1"}}),
         "TCP/UDP is not specified"},
        {"isportfree", PageActionsParams({{"tcp", "true"}, {"port", "1"}}),
         "Interface is not specified"},
        {"isportfree", PageActionsParams({{"tcp", "true"}, {"interface", "127.0.0.1"}}),
         "Port is not specified"},
        {"isportfree",
         PageActionsParams({{"tcp", "true"}, {"interface", "127.0.0.1"}, {"port", "ten"}}),
         "'port' parameter value is invalid"},
        {"updatepath", PageActionsParams({{"folderid", "5"}, {"newpath", "/x"}}),
         "can't find folder by folderid"},
        {"setknownhosts", PageActionsParams({{"id", "5"}}),
         "'folderid', 'hosts' parameters are required"},
        {"queue", PageActionsParams({{"id", "5"}, {"max", "0"}}),
         "'max' must be a positive number"},
        {"queue", PageActionsParams({{"id", "5"}, {"max", "ten"}}),
         "'max' must be a positive number"},
        {"queue", PageActionsParams({{"id", "5"}}), "can't find folder by folderid"},
        {"removepeer", PageActionsParams({{"id", "5"}}), "can't find transfer by id"},
        {"getchartdata", PageActionsParams({{"type", "4"}}), "invalid chart type"},
        {"getdiskchartdata", PageActionsParams({{"type", "5"}, {"id", "1"}}), "invalid chart type"},
        {"getdiskchartdata", PageActionsParams({{"type", "4"}}), "invalid disk id"},
        {"getsynclink", PageActionsParams({{"folderid", "5"}}), "can't find folder by folderid"},
        {"parselink", PageActionsParams({}), "'link' parameter is required"},
        {"parselink", PageActionsParams({{"link", "vtlsync://f=x"}}), "invalid link"},
        {"parselink", PageActionsParams({{"link", "https://link.example/f#x"}}), "invalid link"},
        {"addlink", PageActionsParams({}), "'link' parameter is required"},
        {"onlinkadded", PageActionsParams({{"link", "x"}}),
         "'link' and 'added' parameters are required"},
        {"onlinkadded", PageActionsParams({{"link", "x"}, {"added", "false"}}),
         "'reason' parameter is required if added==false"},
        {"setuseridentity", PageActionsParams({}), "'username' parameter is required"},
        {"setuserpermission", PageActionsParams({{"folderid", "5"}, {"userid", "U"}}),
         "missing required parameter"},
        {"setuserpermission", PageActionsParams({{"userid", "U"}, {"access", "0"}}),
         "'access' has invalid value."},
        {"setuserpermission", PageActionsParams({{"userid", "U"}, {"access", "5"}}),
         "'access' has invalid value."},
        {"setuserpermission", PageActionsParams({{"userid", "U"}, {"access", "4"}}),
         "Folder ID not found."},
        {"setrequeststatus", PageActionsParams({{"folderid", "5"}}),
         "can't find folder by folderid"},
        {"deletenotification", PageActionsParams({}), "Missing required parameter \"id\"."},
        {"setadvancedsettings", PageActionsParams({}), "Failed to set property"},
        {"setadvancedsettings", PageActionsParams({{"check_update", "yes"}}),
         "Failed to set property"},
        {"setadvancedsettings", PageActionsParams({{"folder_defaults.use_tracker", "maybe"}}),
         "Failed to set property"},
    };
    for (const Case& item : cases) {
        // A new reply for each row keeps the previous row's error from satisfying this one.
        BencodedDict reply;
        EXPECT_EQ(Call(item.action, item.params, &reply), 500u) << item.action;
        EXPECT_EQ(reply.GetText("error"), item.error) << item.action;
    }
    // The charts take a disk id of -1 and a "from" that is no number.
    BencodedDict reply;
    // The table shows that type 4 without an id is refused as an invalid disk id. An id of -1
    // passes, so a given -1 is not treated like a missing one.
    EXPECT_EQ(Call("getdiskchartdata", PageActionsParams({{"type", "4"}, {"id", "-1"}}), &reply),
              200u);
    // Type 3 is accepted here while type 4 was refused above, so for this action the type is
    // checked but an unreadable "from" is not an error.
    EXPECT_EQ(Call("getchartdata", PageActionsParams({{"type", "3"}, {"from", "abc"}}), &reply),
              200u);
    EXPECT_TRUE(core_->down.empty());
    // The value "maybe" was refused in the last row and must not have been stored as false; the
    // default of true still stands.
    EXPECT_TRUE(core_->defaults->Get<bool>(TS_folder_defaults_use_tracker));
}

// Settings in one request are applied one after another, with no rollback. Bad rates end the
// request with an error, whereas bad ports are passed over with status 200.
TEST_F(PageActionsTest, DeviceSettingsStopAtABadRateAndKeepWhatCameBefore) {
    BencodedDict reply;
    // Zero is refused as a download rate, while the -1 in the next request is accepted.
    EXPECT_EQ(Call("setsettings", PageActionsParams({{"dlrate", "0"}}), &reply), 500u);
    EXPECT_EQ(reply.GetText("error"), "'dlrate' value is invalid");
    reply = BencodedDict();
    EXPECT_EQ(Call("setsettings", PageActionsParams({{"dlrate", "-1"}, {"ulrate", "x"}}), &reply),
              500u);
    EXPECT_EQ(reply.GetText("error"), "'ulrate' value is invalid");
    // One entry proves two things: the refused 0 never reached the core, and the -1 was applied
    // before the bad upload rate stopped the request.
    EXPECT_EQ(core_->down, std::vector<int64_t>({-1}));
    EXPECT_TRUE(core_->up.empty());

    // A start value that differs from all the candidates makes an unwanted change visible.
    core_->general->bind_port.store(4000);
    // 80, 70000 and "x" each get status 200 but leave the port at 4000. A caller cannot tell from
    // the status that the value was not taken.
    for (const char* port : {"80", "70000", "x"}) {
        reply = BencodedDict();
        EXPECT_EQ(Call("setsettings", PageActionsParams({{"listeningport", port}}), &reply), 200u);
        EXPECT_EQ(core_->general->bind_port.load(), 4000) << port;
    }
    // Zero is the exception among the low ports: it is stored, although 80 was not.
    EXPECT_EQ(Call("setsettings", PageActionsParams({{"listeningport", "0"}}), &reply), 200u);
    EXPECT_EQ(core_->general->bind_port.load(), 0);

    // Without a device folder no default sync level is kept.
    reply = BencodedDict();
    EXPECT_EQ(Call("setsettings", PageActionsParams({{"defaultsynclevel", "2"}}), &reply), 500u);
    EXPECT_EQ(reply.GetText("error"), "'defaultsynclevel' value is invalid");

    // The start address differs from loopback, so the host and the port can be seen to change
    // separately.
    webui().SetListen("0.0.0.0:9000");
    EXPECT_EQ(
        Call("setsettings",
             PageActionsParams({{"webui_localhost", "true"}, {"webui_port", "65535"}}), &reply),
        200u);
    EXPECT_EQ(webui().GetListen(), "127.0.0.1:9000");
    EXPECT_EQ(Call("setsettings", PageActionsParams({{"webui_port", "9100"}}), &reply), 200u);
    EXPECT_EQ(webui().GetListen(), "127.0.0.1:9100");
}

// Follows one set of proxy settings through three writes: a full one, one with values that must
// not be taken, and one with empty texts.
TEST_F(PageActionsTest, TheProxyPasswordIsMaskedAndTheMaskKeepsIt) {
    BencodedDict reply;
    EXPECT_EQ(Call("setproxysettings",
                   PageActionsParams({{"type", "3"},
                                      {"addr", "p.example"},
                                      {"port", "3128"},
                                      {"need_auth", "true"},
                                      {"username", "me"},
                                      {"password", "pass"}}),
                   &reply),
              200u);
    std::string json = Json("proxysettings", BencodedDict());
    // The mask has eight characters for a password of four, so its length does not reveal the real
    // one.
    EXPECT_NE(json.find("\"password\":\"********\""), std::string::npos) << json;
    // The closing quote is part of the search on purpose. The key "password" also contains "pass",
    // but is followed by "word", so only a value ending in the real password would match.
    EXPECT_EQ(json.find("pass\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"need_auth\":true"), std::string::npos) << json;
    // Out of range values and the mask leave the stored ones.
    Call("setproxysettings",
         PageActionsParams({{"type", "5"}, {"port", "0"}, {"password", "********"}}), &reply);
    json = Json("proxysettings", BencodedDict());
    // Type 5 and port 0 were dropped, so the values of the first write, 3 and 3128, are still
    // reported.
    EXPECT_NE(json.find("\"type\":3"), std::string::npos) << json;
    EXPECT_NE(json.find("\"port\":3128"), std::string::npos) << json;
    EXPECT_NE(json.find("\"password\":\"********\""), std::string::npos) << json;
    // Empty text is a real value here, unlike the mask: it clears both the address and the
    // password.
    Call("setproxysettings", PageActionsParams({{"addr", ""}, {"password", ""}}), &reply);
    json = Json("proxysettings", BencodedDict());
    EXPECT_NE(json.find("\"addr\":\"\""), std::string::npos) << json;
    // An empty password is reported as empty and not masked, so the page can tell whether one is
    // set.
    EXPECT_NE(json.find("\"password\":\"\""), std::string::npos) << json;
}

// The list joins general settings such as log_size with the folder defaults, whose names carry the
// prefix "folder_defaults.". Changes are sent back under those same names.
TEST_F(PageActionsTest, AdvancedSettingsListBothGroupsAndChangeTheFolderDefaults) {
    const std::string json = Json("advancedsettings", BencodedDict());
    EXPECT_NE(json.find("\"name\":\"log_size\",\"type\":\"number\""), std::string::npos) << json;
    // The keys of an entry come out in name order, which is why a whole entry can be searched for
    // as one string. Numbers are reported as text, "3", with the type given beside them.
    EXPECT_NE(json.find("{\"default_value\":\"3\",\"name\":\"folder_defaults.lan_discovery_mode\","
                        "\"type\":\"number\",\"value\":\"3\"}"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"name\":\"folder_defaults.use_tracker\",\"type\":\"boolean\""),
              std::string::npos)
        << json;
    // General settings come before the folder defaults. The checks above matter for this one: a
    // missing name gives npos, the largest position, which could satisfy the comparison by itself.
    EXPECT_LT(json.find("\"log_size\""), json.find("folder_defaults.use_tracker"));

    BencodedDict reply;
    EXPECT_EQ(Call("setadvancedsettings",
                   PageActionsParams({{"folder_defaults.use_tracker", "false"}}), &reply),
              200u);
    // Read from the core's own object, which shows that the action changed the shared defaults and
    // not a copy.
    EXPECT_FALSE(core_->defaults->Get<bool>(TS_folder_defaults_use_tracker));
    // A setting the list hides is still taken by its name.
    EXPECT_EQ(Call("setadvancedsettings", PageActionsParams({{"check_update", "false"}}), &reply),
              200u);
}

TEST_F(PageActionsTest, TheScheduleTakesJsonRulesOrIsTurnedOff) {
    BencodedDict reply;
    EXPECT_EQ(Call("setscheduler", PageActionsParams({{"rules", "[[1,2],[3]]"}}), &reply), 200u);
    // The rules went from text to a parsed value and back to the same text, so the nesting of the
    // lists survived.
    EXPECT_EQ(core_->rules, std::vector<std::string>({"[[1,2],[3]]"}));
    EXPECT_EQ(Call("setscheduler", PageActionsParams({{"rules", "[1,"}}), &reply), 200u);
    // The text "[1," is not complete JSON. The action still answers 200, but nothing reaches the
    // core, so the count stays at one.
    EXPECT_EQ(core_->rules.size(), 1u);
    EXPECT_EQ(core_->disabled, 0);
    EXPECT_EQ(
        Call("setscheduler", PageActionsParams({{"rules", "[]"}, {"enabled", "false"}}), &reply),
        200u);
    // Rules alone never turned the schedule off; "enabled" set to false does so, exactly once.
    EXPECT_EQ(core_->disabled, 1);
}

// Tests one port in both states, first held by a socket of the test and then released. Binding is
// enough to hold it; the socket never listens.
TEST_F(PageActionsTest, APortHeldByAnotherSocketIsNotFree) {
    const int held = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    // Zero initialisation leaves sin_port at 0, which asks the system to pick a free port. A fixed
    // number could already be in use on the machine.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    // Reads back the port the system chose, since address still holds 0 after bind.
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The port is in network byte order and has to be converted before printing. The string is
    // kept in a variable because both requests below use its c_str().
    const std::string port = std::to_string(ntohs(address.sin_port));
    BencodedDict reply;
    EXPECT_EQ(Call("isportfree",
                   PageActionsParams(
                       {{"tcp", "true"}, {"interface", "127.0.0.1"}, {"port", port.c_str()}}),
                   &reply),
              200u);
    // The fallback is the opposite of the expected answer, so a reply without "value" fails the
    // check. The other GetBool calls here do the same.
    EXPECT_FALSE(reply.GetBool("value", true));
    // The socket has to be closed before the second request, or the same port would still be held.
    close(held);
    reply = BencodedDict();
    EXPECT_EQ(Call("isportfree",
                   PageActionsParams(
                       {{"tcp", "true"}, {"interface", "127.0.0.1"}, {"port", port.c_str()}}),
                   &reply),
              200u);
    EXPECT_TRUE(reply.GetBool("value", false));
    reply = BencodedDict();
    EXPECT_EQ(
        Call("isportfree",
             PageActionsParams({{"tcp", "false"}, {"interface", "no.address"}, {"port", "1"}}),
             &reply),
        200u);
    // An interface text that is no address is answered as not free, with status 200 and no error.
    EXPECT_FALSE(reply.GetBool("value", true));
}

// The test creates the directory itself, so no action of this run has removed it. The request then
// succeeds as a call but answers false.
TEST_F(PageActionsTest, DeletePathOnlyDeletesWhatThisRunRemoved) {
    const std::string path = folder_.path() + "/kept";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    BencodedDict reply;
    EXPECT_EQ(Call("deletepath", PageActionsParams({{"path", path.c_str()}}), &reply), 200u);
    EXPECT_FALSE(reply.GetBool("value", true));
    struct stat info {};
    // The answer alone is not enough; stat returning 0 proves that the directory is still on disk.
    EXPECT_EQ(stat(path.c_str(), &info), 0);
}

// ---------------------------------------------------------------------------
// The update check

class HeldConnection : public HttpClientConnection {
public:
    void Close() override { closed = true; }
    bool closed = false;
};

// An HTTP client that sends nothing. It keeps the reply handler until the test calls Answer, so a
// test can look at the updater while a check is in flight. It holds a single exchange: a further
// StartRequest would replace the stored handler and connection.
class HeldClient : public HttpClient {
public:
    std::shared_ptr<HttpClientConnection> StartRequest(HttpRequest request,
                                                       HttpReplyHandler on_reply) override {
        // Only the path and query are recorded, so tests cannot see the host from here.
        urls.push_back(request.url.GetPathAndQuery());
        handler = std::move(on_reply);
        // A new connection for each request keeps the status and body of an earlier answer out of
        // the next one.
        connection = std::make_shared<HeldConnection>();
        return connection;
    }
    // Finishes the exchange in flight with a status and a body.
    void Answer(int32_t status, const std::string& body) {
        // The response is filled in before the handler runs, because the handler reads it from the
        // connection it is given. A request must have been started first, otherwise connection is
        // null.
        connection->response.status = status;
        connection->response.body.assign(body.begin(), body.end());
        // The handler is moved out before it is called, so if it starts another request, storing
        // the new handler does not destroy the one still running.
        HttpReplyHandler done = std::move(handler);
        done(connection.get());
    }

    std::vector<std::string> urls;
    HttpReplyHandler handler;
    std::shared_ptr<HeldConnection> connection;
};

// Gives the updater its surroundings as callbacks: the held client, a fixed server address, a
// download total and a counter for notices. Sources that are not set here show the updater's own
// fallbacks.
class AutoUpdaterTest : public testing::Test {
protected:
    void SetUp() override {
        AutoUpdater::Sources sources;
        sources.client = [this] { return client_; };
        sources.state_loaded = [] { return true; };
        // The address ends in a slash, and the check address is this text with "cfu.php" added.
        sources.server = [] { return std::string("http://updates.example/base/"); };
        // 5000000000 is above 4294967295, the largest 32-bit value, so a total cut to 32 bits
        // would show up in the query.
        sources.total_downloaded = [] { return uint64_t{5000000000}; };
        sources.notify_new_version = [this] { ++told_; };
        updater_ = std::make_shared<AutoUpdater>(std::move(sources));
    }

    // Declared before updater_, so it is destroyed after it, and the client callback never sees a
    // destroyed member while the updater is being torn down.
    std::shared_ptr<HeldClient> client_ = std::make_shared<HeldClient>();
    std::shared_ptr<AutoUpdater> updater_;
    int told_ = 0;
};

TEST_F(AutoUpdaterTest, EveryNameAndValueIsEncodedInNameOrder) {
    // The names are given out of order and come back as "a x", "b", "c". Spaces become %20 and not
    // a plus sign, & and = inside a value become %26 and %3D so they cannot split the query, and
    // the two UTF-8 bytes of ü are encoded one by one as %C3%BC.
    const std::string query =
        AutoUpdater::BuildQuery({{"b", "a b&c=d"}, {"a x", "1"}, {"c", "ü/?#"}}, true);
    EXPECT_EQ(query, "?a%20x=1&b=a%20b%26c%3Dd&c=%C3%BC%2F%3F%23&forced=1");
    // With no parameters and no forced mark even the question mark is left out.
    EXPECT_EQ(AutoUpdater::BuildQuery({}, false), "");
    EXPECT_EQ(updater_->GetCheckUrl(), "http://updates.example/base/cfu.php");
    const AutoUpdater::Parameters params = updater_->GetUpdateParameters();
    // at() throws for a missing name, so these lines also check that the parameter is present.
    EXPECT_EQ(params.at("tbd"), "5000000000");
    EXPECT_EQ(params.at("tbu"), "0");
    EXPECT_FALSE(params.at("arch").empty());
}

// The system's name, version and language come from the core's platform
// services alone: none (or the null ones) names nothing.
TEST(AutoUpdaterPlatformTest, TheSystemIsNamedByThePlatformServicesOnly) {
    struct NamedUpdaterPlatform : NullPlatformServices {
        std::string GetOSName() override { return "testos"; }
        std::string GetVersionString() override { return "9.8.7"; }
        std::string GetSystemLanguage() override { return "de"; }
    };
    // Captured by reference below, so assigning a new value changes what the updater is given on
    // its next call.
    std::shared_ptr<PlatformServices> platform;
    AutoUpdater::Sources sources;
    sources.platform = [&platform] { return platform; };
    AutoUpdater updater(std::move(sources));
    for (const auto& given :
         {std::shared_ptr<PlatformServices>(),
          std::shared_ptr<PlatformServices>(std::make_shared<NullPlatformServices>())}) {
        platform = given;
        const AutoUpdater::Parameters none = updater.GetUpdateParameters();
        // The names stay in the parameters with empty values; they are not left out when the
        // system is unknown.
        EXPECT_EQ(none.at("pl"), "");
        EXPECT_EQ(none.at("sysver"), "");
        EXPECT_EQ(none.at("lang"), "");
    }
    // The same updater now reports the new names, so it asks the source each time and does not
    // keep the earlier empty ones.
    platform = std::make_shared<NamedUpdaterPlatform>();
    const AutoUpdater::Parameters named = updater.GetUpdateParameters();
    EXPECT_EQ(named.at("pl"), "testos");
    EXPECT_EQ(named.at("sysver"), "9.8.7");
    EXPECT_EQ(named.at("lang"), "de");
}

// The campaign code is the core's, as its source answers it: none is 0.
TEST(AutoUpdaterCampaignTest, TheCampaignCodeIsTheCoresOwn) {
    // With no campaign source set at all the parameter is still present and reads "0".
    EXPECT_EQ(AutoUpdater(AutoUpdater::Sources()).GetUpdateParameters().at("cc"), "0");
    int32_t code = 17;
    AutoUpdater::Sources sources;
    sources.campaign_code = [&code] { return code; };
    AutoUpdater updater(std::move(sources));
    EXPECT_EQ(updater.GetUpdateParameters().at("cc"), "17");
    // Changing the variable after the first call shows that the code is read again each time and
    // not cached.
    code = 4;
    EXPECT_EQ(updater.GetUpdateParameters().at("cc"), "4");
}

// Follows a forced check from the request to the notice. Before any answer the version is 0 and
// the URL falls back to the check address.
TEST_F(AutoUpdaterTest, AWrappedAnswerFillsTheAccessorsAndTellsTheListeners) {
    EXPECT_EQ(updater_->GetVersion(), 0);
    EXPECT_EQ(updater_->GetUrl(), "http://updates.example/base/cfu.php");
    ASSERT_TRUE(updater_->CheckNewVersion(AutoUpdater::kForced));
    ASSERT_EQ(client_->urls.size(), 1u);
    // The forced mark comes after "wsu", although it would sort before it, so it is appended after
    // the sorted parameters.
    EXPECT_NE(client_->urls[0].find("wsu=0&forced=1"), std::string::npos) << client_->urls[0];
    // A second check waits for the first.
    EXPECT_FALSE(updater_->CheckNewVersion(0));
    EXPECT_EQ(client_->urls.size(), 1u);
    client_->Answer(200, "d5:offerde6:updated5:u.msg2:hi5:u.url8:http://x5:u.veri42eee");
    EXPECT_EQ(updater_->GetState(), AutoUpdater::kAnswered);
    EXPECT_EQ(updater_->GetVersion(), 42);
    EXPECT_EQ(updater_->GetMessage(), "hi");
    EXPECT_EQ(updater_->GetUrl(), "http://x");
    EXPECT_EQ(told_, 1);
}

TEST_F(AutoUpdaterTest, BadOrEmptyAnswersOfferNothing) {
    struct Case {
        int32_t status;
        const char* body;
        uint8_t state;
    };
    // An empty dict is a proper answer without an offer. The others fail for different reasons:
    // text that is not bencoded, bytes left over after a good dict, a list where a dict is needed,
    // a good body with status 500, and no body at all.
    const Case cases[] = {
        {200, "de", AutoUpdater::kAnswered},
        {200, "not bencoded", AutoUpdater::kFailed},
        {200, "d5:u.veri7ee trailing", AutoUpdater::kFailed},
        {200, "li1ee", AutoUpdater::kFailed},
        {500, "d5:u.veri7ee", AutoUpdater::kFailed},
        {200, "", AutoUpdater::kFailed},
    };
    for (const Case& item : cases) {
        // Has to succeed for every row, so a failed answer must also end the exchange and leave
        // the updater ready for the next check.
        ASSERT_TRUE(updater_->CheckNewVersion(0)) << item.body;
        client_->Answer(item.status, item.body);
        EXPECT_EQ(updater_->GetState(), item.state) << item.body;
        EXPECT_EQ(updater_->GetVersion(), 0) << item.body;
        EXPECT_EQ(updater_->GetUrl(), "http://updates.example/base/cfu.php") << item.body;
    }
    EXPECT_EQ(told_, 0);
    // A direct answer counts; a plain check tells no one.
    ASSERT_TRUE(updater_->CheckNewVersion(0x400));
    // Here the fields stand at the top level, without the "update" dict around them.
    client_->Answer(200, "d5:u.veri7ee");
    EXPECT_EQ(told_, 0);
    // The same answer as before, but the flags now include 0x2 besides 0x400, and this time the
    // listener is told.
    ASSERT_TRUE(updater_->CheckNewVersion(0x402));
    client_->Answer(200, "d5:u.veri7ee");
    EXPECT_EQ(told_, 1);
    EXPECT_EQ(updater_->GetVersion(), 7);
}

// Puts an updater that already holds an answer behind a page API of its own, then asks twice: once
// with the display setting on, once with it off.
TEST_F(AutoUpdaterTest, CheckNewVersionActionShowsTheOfferOnlyWhenAllowed) {
    ASSERT_TRUE(updater_->CheckNewVersion(0));
    // The "update" dict holds the URL "http:" and version 9 but no message.
    client_->Answer(200, "d6:updated5:u.url5:http:5:u.veri9eee");
    auto core = std::make_shared<RecordingCore>();
    core->updater = updater_;
    auto api = CreateSyncJSApi(core, std::make_shared<HeadlessUiFrontEnd>());
    GeneralSettings& general = core->GetGeneralSettings();
    const bool shown = general.is_firstrun_window_shown.load();
    const bool display = general.display_new_version.load();
    general.is_firstrun_window_shown.store(true);
    general.display_new_version.store(true);
    BencodedDict reply;
    EXPECT_EQ(api->Dispatch("checknewversion", BencodedDict(), reply, Source::WebUI), 200u);
    // The reply has no message entry, since the answer carried none. The URL is the offered one
    // and not the check address.
    EXPECT_EQ(BencEntity::ToJsonString(reply),
              "{\"status\":200,\"version\":{\"url\":\"http:\",\"version\":9}}");
    general.display_new_version.store(false);
    reply = BencodedDict();
    api->Dispatch("checknewversion", BencodedDict(), reply, Source::WebUI);
    // The key must be absent altogether, so a page can test for it; an empty version dict would
    // fail here.
    EXPECT_EQ(reply.Find("version"), nullptr);
    general.display_new_version.store(display);
    general.is_firstrun_window_shown.store(shown);
}

// The core's device controller has no folder, so these rows cover what each device action answers
// in that state, either an error or a neutral value such as level -1 or an empty secret.
TEST_F(PageActionsTest, TheDevicePageAnswersWithoutADeviceFolder) {
    // Answers are compared as pieces of JSON because "error" is a text in some rows and a number
    // in others. The two "renamedevice" rows with one parameter missing show that parameters are
    // checked before the device folder.
    const struct {
        const char* action;
        BencodedDict params;
        const char* answer;
    } cases[] = {
        {"getmfdevices", PageActionsParams({}), "\"error\":\"Master folder not present\""},
        {"getdisconnectedfolders", PageActionsParams({}),
         "\"error\":\"Master folder not present\""},
        {"adddisconnectedfolder", PageActionsParams({{"folderid", "1"}}),
         "\"error\":\"Master folder not present\""},
        {"renamedevice", PageActionsParams({{"peerid", "x"}, {"name", "y"}}),
         "\"error\":\"Master folder not present\""},
        {"renamedevice", PageActionsParams({{"name", "y"}}), "\"error\":\"peerid is needed\""},
        {"renamedevice", PageActionsParams({{"peerid", "x"}}), "\"error\":\"name is needed\""},
        {"applyconnectdevicelink", PageActionsParams({}), "\"error\":\"link is needed\""},
        {"applyconnectdevicelink", PageActionsParams({{"link", "pnsync://x/?t=mf"}}),
         "\"error\":1,\"message\":"},
        {"setdefaultsynclevel", PageActionsParams({}),
         "\"error\":\"'synclevel' parameter is required\""},
        {"setdefaultsynclevel", PageActionsParams({{"synclevel", "3"}}),
         "\"error\":\"'defaultsynclevel' value is invalid\""},
        {"defaultsynclevel", PageActionsParams({}), "\"value\":-1"},
        {"getmasterfolder", PageActionsParams({}), "\"value\":{\"secret\":\"\"}"},
        {"disconnectmf", PageActionsParams({}), "\"error\":100,\"message\":"},
        {"setmfsecret", PageActionsParams({{"secret", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}}),
         "\"error\":201,\"message\":"},
        {"mdcommands", PageActionsParams({}), "\"error\":\"No master folder\""},
        {"setmdlocalstorage", PageActionsParams({{"value", "{}"}}),
         "\"error\":\"No master folder\""},
    };
    // The second call, in the message, runs only when the check fails, so a passing row dispatches
    // its action once.
    for (const auto& c : cases)
        EXPECT_NE(Json(c.action, c.params).find(c.answer), std::string::npos)
            << c.action << " " << Json(c.action, c.params);

    // Without a device folder the link asks the other device for its own,
    // with a new hand-over secret each time.
    BencodedDict reply;
    ASSERT_EQ(Call("connectdevicelink", PageActionsParams({}), &reply), 200u);
    const std::string first = reply.GetText("value");
    BencodedDict again;
    ASSERT_EQ(Call("connectdevicelink", PageActionsParams({}), &again), 200u);
    const std::string second = again.GetText("value");
    // rfind with position 0 can only match at the very start, which makes this a prefix test.
    EXPECT_EQ(first.rfind("pnsync://A", 0), 0u) << first;
    EXPECT_NE(first.find("/?t=mf&st=if&dn="), std::string::npos) << first;
    // Two requests in a row give different links, so a link cannot be compared with one fixed
    // text.
    EXPECT_NE(first, second);
}

}  // namespace
