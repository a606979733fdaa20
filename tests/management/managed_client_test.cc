// The management client against a connection the test plays the server of:
// the address it chooses, the states, registration and pinning, the
// authorisation answers, what is held back while the device waits for its
// approval, delivery confirmations and the reconnect schedule, all on an
// injected clock.
#include "sync/management/managed_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/management/agent_reports.h"
#include "sync/management/managed_client_host.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/util/benc_entity.h"
#include "sync/util/benc_json.h"
#include "sync/util/sync_serializer.h"
#include "tests/management/fake_management_link.h"

namespace {

using management_test::FakeConnector;
using minijson::Value;

// Stands on the receiving end of what the client routes. It keeps each policy as JSON text and
// counts the other messages, so a test can tell by a number whether a frame reached its handler or
// was dropped before it.
class RecordingReceiver : public ManagementMessageReceiver {
public:
    // Returning true tells the client that the policy was taken. The text is kept rather than the
    // dictionary, so a test can compare a whole policy with one string, such as {"id":7}.
    bool ApplyPolicy(const BencodedDict& policy) override {
        policies.push_back(BencEntity::ToJsonString(policy));
        return true;
    }
    void HandleAction(const BencodedDict&) override { ++actions; }
    // The receiver fills in the reply and true asks the client to send it. The routing test relies
    // on this: the last message sent there has the type set here.
    bool HandleActionCancel(const BencodedDict&, BencodedDict* reply) override {
        reply->SetText("m", "action_cancel");
        return true;
    }
    void HandleEvent(const BencodedDict&) override { ++events; }
    void HandleJobRequest(const BencodedDict&) override { ++jobs; }

    std::vector<std::string> policies;
    int actions = 0;
    int events = 0;
    int jobs = 0;
};

// Plays the core's side. Its answers are built from the public fields at the time of each call, so
// a test changes a field and the next registration or report shows the new value, with no need to
// make the client again.
class RecordingHost : public NullManagedClientHost {
public:
    ManagedDeviceFacts DescribeDevice() override {
        ManagedDeviceFacts facts;
        facts.peer_id_base32 = "PEERID";
        facts.device_name = name;
        facts.version = "3.1.2";
        facts.ui_version = "3.1.2";
        facts.os = "linux";
        facts.bind_port = 4444;
        facts.macros["%HOME%"] = "/home/a";
        // With no tag text the list stays empty rather than holding a tag with an empty name; the
        // registration then still carries "tags" as an array. With "T" it becomes [{"name":"T"}].
        if (!tags_text.empty()) facts.tags.AppendDict()->SetText("name", tags_text);
        return facts;
    }
    void NotifyClientState(int32_t state, const std::string&) override { states.push_back(state); }
    bool HasSettingsAccessError() override { return settings_error; }
    // Any pointer but null gives "T1", and the pointer is never followed. That is why tests may
    // pass the address of a plain int as a transfer, and why the share meant to match it must be
    // added under the id "T1".
    std::string TransferId(BaseTransfer* transfer) override {
        return transfer != nullptr ? "T1" : std::string();
    }
    // The ids come from the same list that WriteStatus copies from, so the core's list of
    // transfers and its report cannot disagree within a test.
    std::set<std::string> ListTransferIds() override {
        std::set<std::string> ids;
        for (size_t i = 0; i < shares.GetCount(); ++i)
            ids.insert(shares.GetDictAt(i)->GetText("id"));
        return ids;
    }
    // Writes the shares of `shares` (those of `only`), "paused" as set.
    void WriteStatus(const std::set<std::string>* only, BencodedDict* report) override {
        BencodedList* out = report->GetList("shares");
        for (size_t i = 0; i < shares.GetCount(); ++i) {
            // A null `only` means every share; otherwise the shares whose ids are in the set are
            // written. The report gets copies, so later edits of `shares` do not reach into a
            // report already built.
            const BencodedDict* share = shares.GetDictAt(i);
            if (only == nullptr || only->count(share->GetText("id")) > 0)
                out->AppendDict()->CopyFrom(*share);
        }
        // Whatever stood under "paused" goes first, so the report carries the current value alone.
        report->Erase("paused");
        report->SetBool("paused", paused);
    }
    void WriteResources(BencodedDict* report) override { report->SetInt64("free_memory", free); }
    // A share as the core would write it.
    void AddShare(const std::string& id, int64_t speed_up) {
        BencodedDict* share = shares.AppendDict();
        share->SetText("id", id);
        share->SetText("status", "Synced");
        BencodedDict* speed = share->AddDict("speed")->AsDict();
        speed->SetInt64("up", speed_up);
        speed->SetInt64("down", 0);
    }

    // The single source for ListTransferIds and WriteStatus. Tests also edit its entries in place
    // to make a share change between two reports.
    BencodedList shares;
    bool paused = false;
    int64_t free = 100;

    std::string name = "device";
    std::string tags_text;
    std::vector<int32_t> states;
    bool settings_error = false;
};

// Holds one clock, one connector and the services a client is built from. Make hands the service
// pointers over when it runs, so a test that wants another host, uploader or jobs map must replace
// the member before calling Make; changes inside the objects are seen later too.
class ManagedClientTest : public ::testing::Test {
protected:
    // The connector is given the address of `now`, not its value, so it follows the test's clock
    // as it moves.
    ManagedClientTest() : connector(std::make_shared<FakeConnector>(&now)) {}

    // Builds a client on the fixture's services and starts its first connection attempt. `state`
    // is what an earlier run saved, or null for a device that has never run; `host` may be empty,
    // which leaves the address to the saved context.
    std::shared_ptr<ManagedClient> Make(const std::string& host,
                                        const BencodedDict* state = nullptr,
                                        std::string bootstrap = std::string()) {
        ManagedClient::Services services;
        services.host = host_;
        services.connector = connector;
        services.receiver = receiver;
        services.uploader = uploader;
        services.jobs = jobs;
        // The clocks and the random source read the fixture's members at every call, so setting
        // `now` or `random_value` acts on clients that already exist. They also hold the fixture's
        // `this`, so a client must not be used after its test ends.
        services.clock.steady = [this] { return now; };
        // The wall clock stands still, which lets tests compare whole messages as text, their "ts"
        // of 1700000000 included.
        services.clock.wall = [] { return int64_t{1700000000}; };
        services.clock.random = [this] { return random_value; };
        auto client = std::make_shared<ManagedClient>(context_, services);
        auto config = std::make_shared<ManagementServerConfig>();
        config->host = host;
        config->bootstrap_token = std::move(bootstrap);
        client->Init(state, config);
        // Init has to come first, since it supplies the address to connect to. This call then
        // makes the first attempt at once, so a test finds the link right after Make without
        // ticking.
        client->CheckConnection(true);
        return client;
    }

    // The server's side of the newest connection.
    void Establish(ManagedClient& client) { client.OnLinkEstablished(connector->current); }
    // Speaks on the newest link of the shared connector. A test with several clients must
    // therefore finish with one before it makes the next, or the frame would carry the other
    // client's link.
    void Receive(ManagedClient& client, const std::string& json) {
        client.OnLinkMessage(connector->current, json);
    }
    // `extra` is pasted in before the closing brace and must bring its own leading comma:
    // Auth("error", ",\"error\":42") gives an object whose last member is "error":42.
    static std::string Auth(const std::string& status, const std::string& extra = "") {
        return "{\"m\":\"status\",\"subsystem\":\"auth\",\"status\":\"" + status + "\"" + extra +
               "}";
    }
    // The context as the core would save it, read back.
    static BencodedDict Saved(const ManagedClient& client) {
        // SaveState writes entries into a dictionary that the caller has opened, so the begin and
        // end tokens are added around it here. Reading the bytes back shows what a saved file
        // would give the next run, not what the client holds in memory.
        SyncSerializer out;
        out.AppendToken(SyncSerializer::DictBegin);
        client.SaveState(out);
        out.AppendToken(SyncSerializer::DictEnd);
        ByteVector bytes;
        out.CopyTo(&bytes);
        return BencodedDict(bytes);
    }
    // Moves the clock one second per call, so no timer is skipped: from 1000, five seconds give
    // ticks at 1001 to 1005. A test that wants one long gap moves `now` itself and calls
    // OnSecondsTick once.
    void Tick(ManagedClient& client, int64_t seconds = 1) {
        for (int64_t i = 0; i < seconds; ++i) {
            ++now;
            client.OnSecondsTick(now);
        }
    }

    int64_t now = 1000;
    uint32_t random_value = 500;
    // The client's core: only its general settings are read, a record of
    // the test's own.
    std::shared_ptr<RunContext> context_ = [] {
        auto context = std::make_shared<RunContext>();
        context->general_settings = std::make_shared<GeneralSettings>();
        return context;
    }();
    std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
    std::shared_ptr<RecordingReceiver> receiver = std::make_shared<RecordingReceiver>();
    // Both stay null unless a test sets them. The client must work without them: its status then
    // tells of an empty event queue and FindJob finds nothing.
    std::shared_ptr<ManagementEventsUploader> uploader;
    std::shared_ptr<ManagementJobs> jobs;
    std::shared_ptr<FakeConnector> connector;
};

// Neither the configuration nor a saved context gives an address here. Time alone must not open a
// link, and neither must a send, which does open one for a declined client that has an address.
TEST_F(ManagedClientTest, WithNoAddressAnywhereTheClientNeverConnects) {
    std::shared_ptr<ManagedClient> client = Make("");
    EXPECT_EQ(client->GetState(), ManagedClient::kNotConfigured);
    Tick(*client, 100);
    EXPECT_TRUE(connector->links.empty());
    BencodedDict ping;
    ping.SetText("m", "ping");
    EXPECT_EQ(client->SendMessage(ping, true), "");
    EXPECT_TRUE(connector->links.empty());
}

TEST_F(ManagedClientTest, TheAddressComesFromTheConfigurationElseTheSavedContext) {
    struct Case {
        std::string configured;
        std::string saved;
        std::string expected;
    };
    // The configured address wins over the saved one. Port 8444 is added where none is given, and
    // a bare IPv6 address gets brackets first, since its own colons could otherwise be taken for a
    // port separator.
    const Case cases[] = {
        {"10.0.0.5", "", "10.0.0.5:8444"},
        {"10.0.0.5:9000", "", "10.0.0.5:9000"},
        {"::1", "", "[::1]:8444"},
        {"[2001:db8::1]:77", "", "[2001:db8::1]:77"},
        {"mgmt.example", "", "mgmt.example:8444"},
        {"mgmt.example:99", "other:1", "mgmt.example:99"},
        {"", "saved.example:8444", "saved.example:8444"},
        {"", "saved.example", "saved.example:8444"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured + " / " + c.saved);
        BencodedDict state;
        BencodedDict* context = state.AddDict("context")->AsDict();
        if (!c.saved.empty()) context->SetText("management_server_address", c.saved);
        std::shared_ptr<ManagedClient> client = Make(c.configured, &state);
        EXPECT_EQ(client->GetServerAddress(), c.expected);
        ASSERT_FALSE(connector->links.empty());
        // The last colon is the one before the port, even in an IPv6 address. For "[::1]:8444" the
        // split is at index 5, which leaves "[::1]"; stripping one character at each end gives
        // "::1", the form the connector is to receive.
        const size_t colon = c.expected.rfind(':');
        std::string host = c.expected.substr(0, colon);
        if (host.front() == '[') host = host.substr(1, host.size() - 2);
        EXPECT_EQ(connector->links.back()->request.host, host);
        EXPECT_EQ(std::to_string(connector->links.back()->request.port),
                  c.expected.substr(colon + 1));
    }
}

// Follows a new device from its first link to approval and on to the second link. The list of sent
// messages is checked after each step, because a message that is held back shows only by its
// absence there.
TEST_F(ManagedClientTest, RegistrationIsSentAndOnlyPingsAndItGoOutUntilApproval) {
    std::shared_ptr<ManagedClient> client = Make("127.0.0.1:8444");
    ASSERT_EQ(connector->links.size(), 1u);
    // No pinned certificate yet: the first server is not checked.
    EXPECT_FALSE(connector->links[0]->request.check_certificate);
    EXPECT_EQ(client->GetState(), ManagedClient::kConnecting);
    Establish(*client);
    EXPECT_EQ(client->GetState(), ManagedClient::kPendingApproval);
    // A copy of what was sent so far; `hello` refers into it, so the later sends in this test do
    // not disturb the reference.
    const std::vector<Value> sent = connector->Sent();
    ASSERT_EQ(sent.size(), 1u);
    const Value& hello = sent[0];
    EXPECT_EQ(hello["m"].text, "id");
    for (const char* key : {"peer", "name", "v", "uiv", "os", "os_version", "hostname", "os_user",
                            "cpu_model", "storage", "client_token"})
        EXPECT_EQ(hello[key].kind, Value::kString) << key;
    EXPECT_EQ(hello["bind_port"].integer, 4444);
    EXPECT_EQ(hello["can_restart"].kind, Value::kBool);
    EXPECT_EQ(hello["tags"].kind, Value::kArray);
    EXPECT_EQ(hello["macros"]["%HOME%"].text, "/home/a");
    EXPECT_EQ(hello["ts"].integer, 1700000000);
    // The server has given no token yet, so the client has made one of its own, 52 characters
    // long. A token from the server replaces it later.
    EXPECT_EQ(hello["client_token"].text.size(), 52u);
    EXPECT_FALSE(hello.Has("bootstrap_token"));
    EXPECT_FALSE(hello.Has("confirmId"));

    BencodedDict status;
    status.SetText("m", "status");
    // The empty result says the message was not sent. It is not queued either: after approval the
    // test has to send it again.
    EXPECT_EQ(client->SendMessage(status, false), "");
    client->SendPing();
    EXPECT_EQ(connector->SentTypes(), (std::vector<std::string>{"id", "ping"}));

    // Approval pins the certificate the server showed.
    Receive(*client, Auth("approved"));
    EXPECT_EQ(client->GetState(), ManagedClient::kConnected);
    EXPECT_FALSE(client->IsRegistrationPending());
    ASSERT_NE(client->GetContext().fingerprint, nullptr);
    EXPECT_EQ(*client->GetContext().fingerprint, ByteVector(32, 0xAB));
    // The same message goes out now. The second argument asks for a confirmation, which is what
    // puts a "confirmId" into it.
    EXPECT_NE(client->SendMessage(status, true), "");
    EXPECT_EQ(connector->SentTypes().back(), "status");
    EXPECT_FALSE(connector->Sent().back()["confirmId"].text.empty());

    // The next connection requires that certificate.
    client->OnLinkClosed(connector->current, 1, "gone");
    ASSERT_EQ(connector->links.size(), 2u);
    EXPECT_TRUE(connector->links[1]->request.check_certificate);
    ASSERT_NE(connector->links[1]->request.pinned_fingerprint, nullptr);
    EXPECT_EQ(*connector->links[1]->request.pinned_fingerprint, ByteVector(32, 0xAB));
}

// One saved context is read back twice: by a client with the same address, which must carry on as
// approved, and by one with another address, which must trust nothing learnt from the first
// server.
TEST_F(ManagedClientTest, WhatWasLearntSurvivesARestartAndAnotherAddressForgetsIt) {
    std::shared_ptr<ManagedClient> first = Make("127.0.0.1:8444");
    Establish(*first);
    // A "pending" answer may bring a token, which takes the place of the client's own. It has to
    // survive the approval that follows and be the one that is saved.
    Receive(*first, Auth("pending", ",\"client_token\":\"SERVERTOKEN\""));
    Receive(*first, Auth("approved"));
    const BencodedDict saved = Saved(*first);
    const BencodedDict* context = saved.GetDict("context");
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->GetText("management_server_address"), "127.0.0.1:8444");
    EXPECT_EQ(context->GetText("client_token"), "SERVERTOKEN");
    EXPECT_EQ(context->GetByteVector("fingerprint"), ByteVector(32, 0xAB));
    // An IPv4 endpoint in compact form: four bytes of address and two of port.
    EXPECT_EQ(context->GetByteVector("last_server_addr").size(), 6u);
    first.reset();

    std::shared_ptr<ManagedClient> again = Make("127.0.0.1:8444", &saved);
    EXPECT_FALSE(again->IsRegistrationPending());
    EXPECT_EQ(again->GetContext().client_token, "SERVERTOKEN");
    EXPECT_TRUE(connector->links.back()->request.check_certificate);
    // The saved fingerprint makes the device count as registered, so the client is connected as
    // soon as the link is up, without another "approved". It still sends its registration, with
    // the saved token.
    Establish(*again);
    EXPECT_EQ(again->GetState(), ManagedClient::kConnected);
    EXPECT_EQ(connector->Sent()[0]["client_token"].text, "SERVERTOKEN");

    // The fingerprint and token belong to the server at the old address. With a new address both
    // go, a fresh 52-character token is made, and the first link is again opened without a
    // certificate to compare.
    std::shared_ptr<ManagedClient> moved = Make("127.0.0.2:8444", &saved);
    EXPECT_TRUE(moved->IsRegistrationPending());
    EXPECT_EQ(moved->GetContext().fingerprint, nullptr);
    EXPECT_NE(moved->GetContext().client_token, "SERVERTOKEN");
    EXPECT_EQ(moved->GetContext().client_token.size(), 52u);
    EXPECT_FALSE(connector->links.back()->request.check_certificate);
}

TEST_F(ManagedClientTest, TheContextReadsWhatItsFileHolds) {
    BencodedDict state;
    BencodedDict* context = state.AddDict("context")->AsDict();
    context->SetText("management_server_address", "127.0.0.1:8444");
    // The length is passed explicitly, and it is one byte short of an address. The context must
    // read this as no address, with port 0, rather than take part of it.
    context->SetString("last_server_addr", "\x01\x02\x03\x04\x05", 5);
    // This id lies inside the stored policy. The context has no "policy_id" of its own, so the
    // applied id reads as 0 while the stored policy keeps its 7.
    context->AddDict("policy")->AsDict()->SetInt64("id", 7);
    ManagedClientContext loaded;
    loaded.Load(*context);
    EXPECT_EQ(loaded.applied_policy_id, 0);         // a missing id reads as 0
    EXPECT_EQ(loaded.last_server_address.port, 0);  // 5 bytes are no address
    EXPECT_EQ(loaded.stored_policy.GetInt64("id"), 7);
    EXPECT_EQ(loaded.fingerprint, nullptr);
    // No fingerprint: none is written.
    SyncSerializer out;
    out.AppendToken(SyncSerializer::DictBegin);
    loaded.Save(out);
    out.AppendToken(SyncSerializer::DictEnd);
    ByteVector bytes;
    out.CopyTo(&bytes);
    BencodedDict written(bytes);
    EXPECT_EQ(written.Find("fingerprint"), nullptr);
    // The default of -5 tells a missing key from a stored 0: getting 0 shows that "policy_id" was
    // written, while "fingerprint" was left out.
    EXPECT_EQ(written.GetInt64("policy_id", -5), 0);
    // The saved policy is applied again at start, without its tags.
    context->GetDict("policy")->AddList("tags");
    // The client is not kept, so it is gone when the statement ends. The receiver must have been
    // given the saved policy by then, without a link being established or a tick.
    Make("127.0.0.1:8444", &state);
    ASSERT_EQ(receiver->policies.size(), 1u);
    EXPECT_EQ(receiver->policies[0], "{\"id\":7}");
}

// Each block makes a client of its own, but all share one connector, so links are counted from a
// number taken inside the block and not from zero.
TEST_F(ManagedClientTest, TheAuthorisationAnswersGiveTheirStatesAndForgetWhatTheySay) {
    // Declined: token and certificate go; the client idles until it must send.
    {
        std::shared_ptr<ManagedClient> client = Make("127.0.0.1:8444");
        Establish(*client);
        Receive(*client, Auth("approved"));
        Receive(*client, Auth("declined", ",\"message\":\"no\""));
        EXPECT_EQ(client->GetState(), ManagedClient::kDeclined);
        EXPECT_TRUE(connector->links.back()->closed);
        EXPECT_EQ(client->GetContext().fingerprint, nullptr);
        EXPECT_TRUE(client->GetContext().client_token.empty());
        EXPECT_TRUE(client->IsRegistrationPending());
        const size_t opened = connector->links.size();
        // Far longer than the 30 seconds after which a lost link is tried again, so this shows
        // that declining turns the reconnect timer off and does not merely delay it.
        Tick(*client, 200);
        EXPECT_EQ(connector->links.size(), opened);
        // A send opens a connection again; only registration may use it.
        BencodedDict status;
        status.SetText("m", "status");
        EXPECT_EQ(client->SendMessage(status, false), "");
        EXPECT_EQ(connector->links.size(), opened + 1);
        EXPECT_EQ(client->GetState(), ManagedClient::kConnecting);
        EXPECT_TRUE(connector->links.back()->sent.empty());
    }
    // Pending in any state, with the server's token and reason.
    {
        std::shared_ptr<ManagedClient> client = Make("127.0.0.1:8444");
        Establish(*client);
        Receive(*client, Auth("approved"));
        // An approved client can be put back to waiting without its link being dropped. The
        // answer's message becomes the reason of the state and its token replaces the old one.
        Receive(*client, Auth("pending", ",\"message\":\"wait\",\"client_token\":\"T2\""));
        EXPECT_EQ(client->GetState(), ManagedClient::kPendingApproval);
        EXPECT_EQ(client->GetStateReason(), "wait");
        EXPECT_EQ(client->GetContext().client_token, "T2");
    }
    // Error: dropped, context started over, the code kept; an unknown status
    // changes nothing, its token included.
    {
        std::shared_ptr<ManagedClient> client = Make("127.0.0.1:8444");
        Establish(*client);
        Receive(*client, Auth("approved"));
        const std::string token = client->GetContext().client_token;
        // The status is judged before anything else in the answer is used; an unknown one must not
        // let its token through.
        Receive(*client, Auth("maybe", ",\"client_token\":\"NOTTAKEN\""));
        EXPECT_EQ(client->GetContext().client_token, token);
        EXPECT_EQ(client->GetState(), ManagedClient::kConnected);
        const size_t opened = connector->links.size();
        Receive(*client, Auth("error", ",\"error\":42"));
        EXPECT_EQ(client->GetAuthErrorCode(), 42);
        // The error closes the old link and opens another within the same call, so the last link
        // is already the new one. The old one is found by the count taken before the answer: with
        // n links then, it is number n - 1.
        EXPECT_TRUE(connector->links[opened - 1]->closed);
        EXPECT_EQ(client->GetContext().fingerprint, nullptr);
        EXPECT_TRUE(client->GetContext().client_token.empty());
        EXPECT_EQ(client->GetServerAddress(), "127.0.0.1:8444");
        // Within the first two attempts the client connects again at once.
        EXPECT_EQ(connector->links.size(), opened + 1);
        EXPECT_EQ(client->GetState(), ManagedClient::kConnecting);
    }
    // A status of another subsystem changes nothing.
    {
        std::shared_ptr<ManagedClient> client = Make("127.0.0.1:8444");
        Establish(*client);
        Receive(*client, "{\"m\":\"status\",\"subsystem\":\"disk\",\"status\":\"declined\"}");
        EXPECT_EQ(client->GetState(), ManagedClient::kPendingApproval);
    }
}

// Walks the attempts on the test's clock: the first three all happen at 1000, the fourth only at
// 1030. An authorisation error then replaces the fixed wait by a random one.
TEST_F(ManagedClientTest, AfterTwoAttemptsReconnectsWaitForTheTimer) {
    std::shared_ptr<ManagedClient> client = Make("127.0.0.1:8444");
    ASSERT_EQ(connector->links.size(), 1u);
    client->OnLinkClosed(connector->current, 1, "refused");
    EXPECT_EQ(connector->links.size(), 2u);  // the second attempt at once
    client->OnLinkClosed(connector->current, 1, "refused");
    EXPECT_EQ(connector->links.size(), 3u);  // and the third
    const int64_t third_attempt = now;
    client->OnLinkClosed(connector->current, 1, "refused");
    EXPECT_EQ(connector->links.size(), 3u);  // the fourth waits
    EXPECT_EQ(client->GetState(), ManagedClient::kNotConnected);
    EXPECT_EQ(client->GetStateReason(), "refused");
    while (now < third_attempt + 29) Tick(*client);
    EXPECT_EQ(connector->links.size(), 3u);
    Tick(*client);
    EXPECT_EQ(connector->links.size(), 4u);
    // With an authorisation error the wait is random, up to 899 seconds.
    Establish(*client);
    // Must be set before the error arrives, since the wait is drawn from it: 1123 % 900 = 223
    // seconds. The link dropped at 1030 is thus still down at 1252 and opened again at 1253.
    random_value = 1000 + 123;  // 1123 % 900
    Receive(*client, Auth("error"));
    // The answer named no code, so -1 is kept. A code other than 0 is what tells an authorisation
    // error from an ordinary lost link.
    EXPECT_EQ(client->GetAuthErrorCode(), -1);
    // The link had been established, yet that does not give back the immediate attempts: they are
    // used up, so the client waits for the timer.
    EXPECT_EQ(connector->links.size(), 4u);
    const int64_t dropped = now;
    while (now < dropped + 222) Tick(*client);
    EXPECT_EQ(connector->links.size(), 4u);
    Tick(*client);
    EXPECT_EQ(connector->links.size(), 5u);
    // An established connection clears the code.
    Establish(*client);
    EXPECT_EQ(client->GetAuthErrorCode(), 0);
}

// Shows the ways a pending confirmation ends: its answer arrives, 30 seconds pass, or the state
// changes. Each must take it off the pending list and run one callback, never both.
TEST_F(ManagedClientTest, ConfirmationsAnswerTimeOutOrEndWithTheState) {
    std::shared_ptr<ManagedClient> client = Make("127.0.0.1:8444");
    Establish(*client);
    Receive(*client, Auth("approved"));
    int replies = 0;
    int timeouts = 0;
    std::string data;
    BencodedDict events;
    events.SetText("m", "events");
    client->SendWithConfirmation(
        events,
        [&](const BencodedDict* answer) {
            // The answer may be null, when the confirmation carries no "data". It still counts as
            // a reply; only the reading of "n" depends on it.
            ++replies;
            if (answer != nullptr) data = answer->GetText("n");
        },
        [&] { ++timeouts; });
    const std::string id = connector->Sent().back()["confirmId"].text;
    ASSERT_FALSE(id.empty());
    // An id nobody waits for must leave the real one pending, or a stray confirmation could end
    // another message's wait.
    Receive(*client, "{\"m\":\"confirm\",\"id\":\"unknown\"}");
    EXPECT_EQ(client->GetPendingConfirmationCount(), 1u);
    Receive(*client, "{\"m\":\"confirm\",\"id\":\"" + id + "\",\"data\":{\"n\":\"x\"}}");
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(data, "x");
    EXPECT_EQ(timeouts, 0);
    EXPECT_EQ(client->GetPendingConfirmationCount(), 0u);

    // No confirmation within 30 seconds: the tick runs the timeout.
    client->SendWithConfirmation(events, nullptr, [&] { ++timeouts; });
    // The message was sent at 1000, so the last tick here is at 1029 and the next, at 1030, is the
    // one that times out. No reply callback was given, which is allowed.
    Tick(*client, 29);
    EXPECT_EQ(timeouts, 0);
    Tick(*client);
    EXPECT_EQ(timeouts, 1);
    EXPECT_EQ(client->GetPendingConfirmationCount(), 0u);

    // A state change runs it at once.
    client->SendWithConfirmation(events, nullptr, [&] { ++timeouts; });
    // The link is gone, so no answer can come on it; the timeout runs inside this call and nobody
    // waits out the 30 seconds.
    client->OnLinkClosed(connector->current, 1, "gone");
    EXPECT_EQ(timeouts, 2);
    // The events uploader's sender does nothing once the client is gone.
    ManagementConfirmedSender sender = client->GetEventsSenderFunc();
    client.reset();
    sender(events, nullptr, [&] { ++timeouts; });
    EXPECT_EQ(timeouts, 2);
}

// The ids' random bytes are drawn for many messages at a time: over several
// draws every id is its own, and each confirmation answers its own message.
TEST_F(ManagedClientTest, ManyConfirmedMessagesEachGetTheirOwnIdAndAnswer) {
    std::shared_ptr<ManagedClient> client = Make("127.0.0.1:8444");
    Establish(*client);
    Receive(*client, Auth("approved"));
    constexpr int kConfirmedCount = 200;
    BencodedDict events;
    events.SetText("m", "events");
    std::vector<int> answered(kConfirmedCount, 0);
    int timeouts = 0;
    std::vector<std::string> ids;
    std::set<std::string> distinct;
    for (int i = 0; i < kConfirmedCount; ++i) {
        // The index is captured by value because the callbacks run after this loop has ended; each
        // then counts in its own slot. The timeout counter is shared by all of them.
        client->SendWithConfirmation(
            events, [&answered, i](const BencodedDict*) { ++answered[i]; }, [&] { ++timeouts; });
        ids.push_back(connector->Sent().back()["confirmId"].text);
        ASSERT_FALSE(ids.back().empty());
        distinct.insert(ids.back());
    }
    EXPECT_EQ(distinct.size(), ids.size());
    EXPECT_EQ(client->GetPendingConfirmationCount(), static_cast<size_t>(kConfirmedCount));
    // Answered in reverse order: each reply reaches its own sender.
    for (int i = kConfirmedCount - 1; i >= 0; --i)
        Receive(*client, "{\"m\":\"confirm\",\"id\":\"" + ids[static_cast<size_t>(i)] + "\"}");
    // Counts the slots that hold exactly 1, so a lost answer (0) and one delivered twice (2) both
    // make the total fall short of 200.
    EXPECT_EQ(std::count(answered.begin(), answered.end(), 1), kConfirmedCount);
    EXPECT_EQ(timeouts, 0);
    EXPECT_EQ(client->GetPendingConfirmationCount(), 0u);
}

// The first client takes a policy before any approval, which must pin the server's certificate and
// end the registration in one step. The second has no certificate to pin and must stay as it was.
TEST_F(ManagedClientTest, APolicyIsTakenOnlyWithTheCertificateOfTheServerThatSentIt) {
    // While registering, a policy pins the server as an approval does.
    std::shared_ptr<ManagedClient> client = Make("127.0.0.1:8444");
    Establish(*client);
    Receive(*client, "{\"m\":\"policy\",\"id\":3}");
    EXPECT_EQ(client->GetState(), ManagedClient::kConnected);
    EXPECT_FALSE(client->IsRegistrationPending());
    ASSERT_NE(client->GetContext().fingerprint, nullptr);
    EXPECT_EQ(receiver->policies.size(), 1u);
    EXPECT_EQ(client->GetContext().stored_policy.GetInt64("id"), 3);

    // While the settings cannot be saved, a policy is ignored entirely.
    host_->settings_error = true;
    // Ignored means neither stored nor applied: the stored id stays 3 and the receiver's list does
    // not grow. Storing it alone would apply it at the next start, though it was never taken now.
    Receive(*client, "{\"m\":\"policy\",\"id\":5}");
    EXPECT_EQ(client->GetContext().stored_policy.GetInt64("id"), 3);
    EXPECT_EQ(receiver->policies.size(), 1u);
    host_->settings_error = false;

    // No certificate to pin: the policy is refused.
    connector->server_fingerprint.reset();
    std::shared_ptr<ManagedClient> unpinned = Make("127.0.0.2:8444");
    Establish(*unpinned);
    Receive(*unpinned, "{\"m\":\"policy\",\"id\":4}");
    EXPECT_EQ(unpinned->GetState(), ManagedClient::kPendingApproval);
    EXPECT_EQ(unpinned->GetContext().stored_policy.GetCount(), 0u);
    EXPECT_EQ(receiver->policies.size(), 1u);
    // Nor does "approved" without one.
    Receive(*unpinned, Auth("approved"));
    EXPECT_EQ(unpinned->GetState(), ManagedClient::kPendingApproval);
}

TEST_F(ManagedClientTest, ReceivedFramesAreRoutedOrDroppedAndTheConnectionStays) {
    std::shared_ptr<ManagedClient> client = Make("127.0.0.1:8444");
    Establish(*client);
    Receive(*client, Auth("approved"));
    // Covers text that is no JSON, a root that is no object, "m" missing or not a string, an
    // unknown type, known types without their needed members, an unclosed object, bytes that are
    // not UTF-8, and deep nesting.
    const std::string dropped[] = {
        "",
        "not json",
        "[1,2]",
        "\"m\"",
        "{\"x\":1}",
        "{\"m\":5}",
        "{\"m\":\"unknown\"}",
        "{\"m\":\"confirm\"}",
        "{\"m\":\"ping\"}",
        "{\"m\":\"status\"}",
        "{\"m\":\"policy\"",
        "{\"m\":\"\xff\xfe\"}",
        std::string(200, '['),
    };
    for (const std::string& frame : dropped) {
        SCOPED_TRACE(frame);
        // State and link are checked after every frame, so a frame that breaks the connection is
        // named by its trace and not hidden by the ones after it.
        Receive(*client, frame);
        EXPECT_EQ(client->GetState(), ManagedClient::kConnected);
        EXPECT_FALSE(connector->links.back()->closed);
    }
    // The registration is still the only message sent, so none of the frames above drew an answer.
    // Each valid frame below must then reach its own handler exactly once.
    EXPECT_EQ(connector->SentTypes(), std::vector<std::string>{"id"});  // a ping is not answered
    Receive(*client, "{\"m\":\"action\",\"id\":1}");
    Receive(*client, "{\"m\":\"event\"}");
    Receive(*client, "{\"m\":\"halvernCpu\"}");
    Receive(*client, "{\"m\":\"action_cancel\"}");
    EXPECT_EQ(receiver->actions, 1);
    EXPECT_EQ(receiver->events, 1);
    EXPECT_EQ(receiver->jobs, 1);
    EXPECT_EQ(connector->SentTypes().back(), "action_cancel");
}

TEST_F(ManagedClientTest, SecretsOfAMessageNeverReachItsLogText) {
    // Each case looks for one hidden value. The case with both keys of a storage checks only the
    // first, so the next one repeats the second key alone.
    const struct {
        const char* json;
        const char* hidden;
    } cases[] = {
        {"{\"bootstrap_token\":\"B00T\",\"m\":\"id\"}", "B00T"},
        {"{\"client_token\":\"CT\",\"m\":\"id\"}", "CT"},
        {"{\"m\":\"policy\",\"shares\":[{\"secret\":\"S3CR3T\",\"name\":\"a\"}]}", "S3CR3T"},
        {"{\"m\":\"policy\",\"storages\":{\"s\":{\"private_key\":\"PK\",\"access_key\":\"AK\"}}}",
         "PK"},
        {"{\"m\":\"policy\",\"storages\":{\"s\":{\"access_key\":\"AK\"}}}", "AK"},
        {"{\"m\":\"x\",\"password\":\"PW\"}", "PW"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const std::string text = ManagedClient::MaskSecrets(c.json);
        EXPECT_EQ(text.find(c.hidden), std::string::npos) << text;
        // The type must still be readable. Without this check, a mask that blanked the whole
        // message would pass.
        EXPECT_NE(text.find("\"m\""), std::string::npos) << text;
    }
    // The key's name in brackets shows in the text, so a reader of the log can tell that a token
    // was there without seeing it.
    EXPECT_NE(ManagedClient::MaskSecrets("{\"bootstrap_token\":\"B\"}").find("[bootstrap_token]"),
              std::string::npos);
}

TEST_F(ManagedClientTest, ARenameWhileConnectedRegistersAgain) {
    std::shared_ptr<ManagedClient> client = Make("127.0.0.1:8444", nullptr, "BOOT");
    // With a bootstrap token the first server is already checked.
    EXPECT_TRUE(connector->links.back()->request.check_certificate);
    Establish(*client);
    // No "approved" was sent: with a bootstrap token the client counts as connected once the link
    // is up.
    EXPECT_EQ(client->GetState(), ManagedClient::kConnected);
    EXPECT_EQ(connector->Sent()[0]["bootstrap_token"].text, "BOOT");
    // The registration is built from the host's facts, so the host must already give the new name
    // when the client is told of the change.
    host_->name = "renamed";
    client->OnDeviceNameChanged("renamed");
    ASSERT_EQ(connector->Sent().size(), 2u);
    EXPECT_EQ(connector->Sent()[1]["name"].text, "renamed");
    // New agent tags go out as they are.
    host_->tags_text = "T";
    client->OnAgentTagsChanged();
    ASSERT_EQ(connector->Sent().size(), 3u);
    EXPECT_EQ(minijson::ToText(connector->Sent()[2]["tags"]), "[{\"name\":\"T\"}]");
    // Nothing written for longer than the ping interval: a ping.
    Tick(*client);  // the first reports
    const size_t before = connector->Sent().size();
    // One jump to 1302 and one tick, 301 seconds after the last write. Ticking through the gap
    // would not show how the client acts on a single late tick.
    now += 301;
    client->OnSecondsTick(now);
    const std::vector<std::string> types = connector->SentTypes();
    // Guards the index below. The ping has to be the first message of that tick, ahead of any
    // report sent with it.
    ASSERT_GT(types.size(), before);
    EXPECT_EQ(types[before], "ping");
}

TEST_F(ManagedClientTest, StopEndsTheConnectionAndResumeOpensANewOne) {
    std::shared_ptr<ManagedClient> client = Make("127.0.0.1:8444");
    Establish(*client);
    client->Stop();
    EXPECT_EQ(client->GetState(), ManagedClient::kStopped);
    EXPECT_TRUE(connector->links.back()->closed);
    // A stopped client must stay away even past the reconnect wait. Resume then connects in the
    // call itself, not at the next tick.
    Tick(*client, 100);
    EXPECT_EQ(connector->links.size(), 1u);
    client->Resume();
    EXPECT_EQ(connector->links.size(), 2u);
    EXPECT_EQ(client->GetState(), ManagedClient::kConnecting);
}

// Each case gives the last sent copy, the current report, the expected difference and the copy
// afterwards. Dictionaries are compared key by key at each depth, while a changed list, or a value
// of another kind, is told whole.
TEST(ReportDeltaTest, OnlyWhatChangedIsReportedAndTheLastCopyFollows) {
    const struct {
        const char* last;
        const char* current;
        const char* delta;  // "" when nothing is reported
        const char* last_after;
    } cases[] = {
        {"{}", "{\"a\":1,\"b\":{\"c\":2}}", "{\"a\":1,\"b\":{\"c\":2}}",
         "{\"a\":1,\"b\":{\"c\":2}}"},
        {"{\"a\":1}", "{\"a\":1}", "", "{\"a\":1}"},
        {"{\"a\":1,\"b\":{\"c\":2,\"d\":3}}", "{\"a\":1,\"b\":{\"c\":2,\"d\":4}}",
         "{\"b\":{\"d\":4}}", "{\"a\":1,\"b\":{\"c\":2,\"d\":4}}"},
        {"{\"a\":1}", "{\"a\":\"x\"}", "{\"a\":\"x\"}", "{\"a\":\"x\"}"},
        {"{\"a\":[1]}", "{\"a\":[1,2]}", "{\"a\":[1,2]}", "{\"a\":[1,2]}"},
        // A key gone from the report stays in the copy and is not told.
        {"{\"a\":1,\"gone\":2}", "{\"a\":1}", "", "{\"a\":1,\"gone\":2}"},
        {"{\"a\":1}", "{\"a\":1,\"new\":{}}", "{\"new\":{}}", "{\"a\":1,\"new\":{}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.last) + " -> " + c.current);
        BencJson last_json(c.last);
        BencJson current_json(c.current);
        BencodedDict last;
        // The call below changes `last`, so it works on a copy of the parsed dictionary; the
        // current report is read where it was parsed.
        last.CopyFrom(*last_json.GetResultDict());
        BencodedDict out;
        // For b {c:2,d:3} against {c:2,d:4} the difference is b {d:4}: "c" is equal and left out,
        // and the copy's "d" becomes 4. The copy has to follow, or the same change would be told
        // again in the next report.
        const bool told = BuildReportDelta(last, *current_json.GetResultDict(), out, {});
        EXPECT_EQ(told, std::string(c.delta) != "");
        // When nothing is told there is no text to compare, so `out` is looked at only after a
        // true result.
        if (told) {
            EXPECT_EQ(BencEntity::ToJsonString(out), c.delta);
        }
        // Checked in every case, also when nothing was told, since a key that is gone from the
        // report must stay in the copy.
        EXPECT_EQ(BencEntity::ToJsonString(last), c.last_after);
    }
}

// One client goes through many reports in a row, and each step relies on the copies left by the
// steps before it. A message added in the middle would shift the counts and indexes that follow.
TEST_F(ManagedClientTest, StatusReportsAreWholeFirstThenOnlyTheirChanges) {
    host_->AddShare("T1", 10);
    std::shared_ptr<ManagedClient> client = Make("127.0.0.1:8444");
    Establish(*client);
    Tick(*client, 10);
    EXPECT_EQ(connector->SentTypes(), std::vector<std::string>{"id"});  // nothing before approval
    Receive(*client, Auth("approved"));
    Tick(*client);
    std::vector<Value> sent = connector->Sent();
    ASSERT_EQ(connector->SentTypes(), (std::vector<std::string>{"id", "status", "resources"}));
    const Value& first = sent[1];
    // No policy has been received and no context was saved, which the report tells as -1.
    EXPECT_EQ(first["policy_id"].integer, -1);
    EXPECT_EQ(first["paused"].boolean, false);
    ASSERT_EQ(first["shares"].array.size(), 1u);
    EXPECT_EQ(first["shares"].array[0]["status"].text, "Synced");
    EXPECT_EQ(first["events"]["queue"].integer, 0);
    EXPECT_EQ(sent[2]["free_memory"].integer, 100);

    // Nothing changed: nothing is sent.
    Tick(*client, 5);
    EXPECT_EQ(connector->Sent().size(), 3u);

    // A changed speed of a changed transfer: only that.
    BencodedDict* speed = host_->shares.GetDictAt(0)->GetDict("speed");
    // The old value is taken out first so that "up" stands once in the share. The share itself
    // stays the same, which is what makes this a change and not a new folder.
    speed->Erase("up");
    speed->SetInt64("up", 99);
    int marker = 0;
    // The host turns any pointer into "T1", so the address of `marker` is enough to mark that
    // share as changed.
    client->MarkTransferChanged(reinterpret_cast<BaseTransfer*>(&marker));
    EXPECT_EQ(client->GetChangedTransfers().count("T1"), 1u);
    Tick(*client, 5);
    sent = connector->Sent();
    ASSERT_EQ(sent.size(), 4u);
    // The id goes along although it did not change, since without it the server could not tell
    // whose speed this is. "down" and "status" are equal to the copy and left out.
    EXPECT_EQ(minijson::ToText(sent[3]["shares"]), "[{\"id\":\"T1\",\"speed\":{\"up\":99}}]");
    EXPECT_FALSE(sent[3].Has("paused"));
    // Sending the report uses up the marks; the same transfer must be marked again to count as
    // changed.
    EXPECT_TRUE(client->GetChangedTransfers().empty());

    // A new folder is told whole.
    host_->AddShare("T2", 1);
    client->SendStatus(true);
    sent = connector->Sent();
    ASSERT_EQ(sent.size(), 5u);
    // T1 was told before and has not changed since, so only T2 is in the list. It has no last copy
    // to compare with, hence every field of it goes out.
    ASSERT_EQ(sent[4]["shares"].array.size(), 1u);
    EXPECT_EQ(sent[4]["shares"].array[0]["id"].text, "T2");
    EXPECT_EQ(sent[4]["shares"].array[0]["status"].text, "Synced");

    // A pause makes the next tick send a full status, with "paused".
    host_->paused = true;
    // Only makes the next status a full one; nothing goes out in this call, so the test ticks
    // once. OnCoreStateChanged below sends by itself.
    client->OnSyncPaused();
    Tick(*client);
    sent = connector->Sent();
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[5]["paused"].boolean, true);

    // A change of the core's errors is told at once, without a tick.
    host_->paused = false;
    client->OnCoreStateChanged();
    sent = connector->Sent();
    ASSERT_EQ(sent.size(), 7u);
    // Apart from the changed value there are just the type and the time, which each report
    // carries.
    EXPECT_EQ(minijson::ToText(sent[6]), "{\"m\":\"status\",\"paused\":false,\"ts\":1700000000}");
    // Puts the copy back to a paused state, so that after the reconnect below the whole report has
    // to show true.
    host_->paused = true;
    client->OnCoreStateChanged();

    // Resources follow their own interval, as differences.
    host_->free = 50;
    Tick(*client, 60);
    sent = connector->Sent();
    EXPECT_EQ(minijson::ToText(sent.back()),
              "{\"free_memory\":50,\"m\":\"resources\",\"ts\":1700000000}");

    // A new connection starts the copies over: the first reports are whole.
    client->OnLinkClosed(connector->current, 1, "gone");
    // No approval is needed this time: the certificate was pinned on the first link, so the client
    // is connected at once and the next tick reports.
    Establish(*client);
    Tick(*client);
    sent = connector->Sent();
    // The list now holds the new link's messages alone, which is why it starts with "id" again.
    ASSERT_EQ(connector->SentTypes(), (std::vector<std::string>{"id", "status", "resources"}));
    EXPECT_EQ(sent[1]["shares"].array.size(), 2u);
    EXPECT_EQ(sent[1]["paused"].boolean, true);
    EXPECT_EQ(sent[2]["free_memory"].integer, 50);
}

TEST_F(ManagedClientTest, StatisticsFollowTheirSettings) {
    class StatsHost : public RecordingHost {
    public:
        bool WriteStats(int64_t seconds, BencodedDict* stats) override {
            // Writes back the number of seconds asked for, so the message shows which span the
            // client wanted covered.
            stats->SetInt64("over", seconds);
            return true;
        }
    };
    host_ = std::make_shared<StatsHost>();
    // The client shares this settings object through the context. The interval is set before the
    // client exists, and switching the collection off later acts on it while it runs.
    GeneralSettings& general = *context_->general_settings;
    general.agent_stats_update_interval = 3;
    std::shared_ptr<ManagedClient> client = Make("127.0.0.1:8444");
    Establish(*client);
    Receive(*client, Auth("approved"));
    const auto stats_sent = [&] {
        std::vector<Value> found;
        for (const Value& message : connector->Sent())
            if (message["m"].text == "stats") found.push_back(message);
        return found;
    };
    Tick(*client, 9);
    std::vector<Value> sent = stats_sent();
    // Nine ticks at an interval of 3 make three messages, each over the 3 seconds since the one
    // before.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["stats"].text, "{\"over\":3}");  // JSON text inside the message
    // Off: no statistics at all.
    general.collect_stats = false;
    Tick(*client, 9);
    EXPECT_EQ(stats_sent().size(), 3u);
}

// Records that wait for upload, as an uploader would hold them.
class BackloggedUploader : public NullManagementEventsUploader {
public:
    int64_t GetOldestEventTime() const override { return oldest; }
    uint64_t GetCachedEventsCount() const override { return count; }
    // The client allows for this interval: records that wait no longer than the uploader's own
    // pause are not late.
    int64_t GetSendInterval() const override { return 10; }
    int64_t oldest = 0;
    uint64_t count = 0;
};

TEST_F(ManagedClientTest, TheStatusTellsOfHistoryRecordsLeftWaitingTooLong) {
    auto backlog = std::make_shared<BackloggedUploader>();
    // The member hands the object to the client, while `backlog` keeps its own type so that the
    // test can age the records later.
    uploader = backlog;
    // The oldest record has waited 130 seconds; less the send interval of 10, that is told as a
    // delay of 120, along with all 40 records.
    backlog->oldest = 1700000000 - 130;
    backlog->count = 40;
    std::shared_ptr<ManagedClient> client = Make("127.0.0.1:8444");
    Establish(*client);
    Receive(*client, Auth("approved"));
    Tick(*client);
    std::vector<Value> sent = connector->Sent();
    ASSERT_GE(sent.size(), 2u);
    ASSERT_EQ(sent[1]["m"].text, "status");
    EXPECT_EQ(minijson::ToText(sent[1]["events"]), "{\"delay\":120,\"queue\":40}");
    // Uploaded since: the next report says so.
    backlog->oldest = 1700000000 - 15;
    client->SendStatus(false);
    sent = connector->Sent();
    EXPECT_EQ(minijson::ToText(sent.back()["events"]), "{\"delay\":0,\"queue\":0}");
}

TEST_F(ManagedClientTest, AShareErrorIsSentOnlyWhenConnectedWithTheCoreErrors) {
    class ErrorsHost : public RecordingHost {
    public:
        void WriteStatus(const std::set<std::string>* only, BencodedDict* report) override {
            RecordingHost::WriteStatus(only, report);
            // Added after the base has written its part, so the report holds the paused flag as
            // well as an error of the core.
            BencodedDict* error = report->AddList("errors")->AsList()->AppendDict();
            error->SetText("code", "SE_SETTINGS_NO_ACCESS");
            error->SetText("description", "no settings");
        }
    };
    host_ = std::make_shared<ErrorsHost>();
    std::shared_ptr<ManagedClient> client = Make("127.0.0.1:8444");
    Establish(*client);
    // Dropped, not kept for later: after the approval the test finds two messages, the
    // registration and the error sent anew, and no third.
    client->SendShareError("0A0B", "share-1", SE_FS_NO_FOLDER, "the folder is gone");
    EXPECT_EQ(connector->SentTypes(), std::vector<std::string>{"id"});  // not approved yet
    Receive(*client, Auth("approved"));
    client->SendShareError("0A0B", "share-1", SE_FS_NO_FOLDER, "the folder is gone");
    std::vector<Value> sent = connector->Sent();
    ASSERT_EQ(sent.size(), 2u);
    // Of what the host wrote only "errors" goes along; "paused" is left to the ordinary status.
    // The share carries its id and its error and nothing else.
    EXPECT_EQ(minijson::ToText(sent[1]),
              "{\"errors\":[{\"code\":\"SE_SETTINGS_NO_ACCESS\",\"description\":\"no "
              "settings\"}],\"m\":\"status\",\"policy_id\":-1,\"shares\":[{\"errors\":[{\"code\":"
              "\"SE_FS_NO_FOLDER\",\"description\":\"the folder is gone\"}],\"id\":\"share-1\"}],"
              "\"ts\":1700000000}");
    // Without a text the code's own text is told.
    client->SendShareError("0A0B", "share-2", SE_FS_NO_FOLDER, "");
    sent = connector->Sent();
    ASSERT_EQ(sent.size(), 3u);
    ASSERT_EQ(sent[2]["shares"].array.size(), 1u);
    EXPECT_EQ(sent[2]["shares"].array[0]["errors"].array[0]["description"].text,
              SyncErrorToText(SE_FS_NO_FOLDER));
}

// A map that keeps what it is given, as the policy's side would.
class RecordingJobs : public ManagementJobs {
public:
    BaseTransfer* FindJob(const std::string& id) override {
        auto found = map.find(id);
        return found == map.end() ? nullptr : found->second;
    }
    bool AddJob(const std::string& id, BaseTransfer* transfer) override {
        // An id that is already there keeps its first transfer, and the false result says the new
        // one was not stored.
        return map.emplace(id, transfer).second;
    }
    bool RemoveJob(const std::string& id) override { return map.erase(id) > 0; }
    void ForgetTransfer(BaseTransfer* transfer) override {
        // One transfer may stand under several ids, so the whole map is walked. Erasing hands back
        // the next position; stepping on from an erased one would be invalid.
        for (auto it = map.begin(); it != map.end();)
            it = it->second == transfer ? map.erase(it) : std::next(it);
    }
    std::map<std::string, BaseTransfer*> map;
};

// Begins with the jobs map that holds nothing, then uses a recording one to show how the map
// decides which shares the last sent copy remembers.
TEST_F(ManagedClientTest, TheJobsMapFindsWhatAPolicyMadeAndForgetsWhatWent) {
    NullManagementJobs null_jobs;
    int marker = 0;
    // Serves as an identity only: the map compares the pointer and never reads through it.
    auto* transfer = reinterpret_cast<BaseTransfer*>(&marker);
    EXPECT_FALSE(null_jobs.AddJob("P1", transfer));
    EXPECT_EQ(null_jobs.FindJob("P1"), nullptr);
    EXPECT_FALSE(null_jobs.RemoveJob("P1"));

    // Without a map of its own the client finds nothing.
    EXPECT_EQ(Make("")->FindJob("P1"), nullptr);

    auto recording = std::make_shared<RecordingJobs>();
    jobs = recording;
    std::shared_ptr<ManagedClient> client = Make("127.0.0.1:8444");
    ASSERT_TRUE(client->GetJobs().AddJob("P1", transfer));
    EXPECT_EQ(client->FindJob("P1"), transfer);
    // The client passes the removal on to the map, so a policy's job does not keep pointing to a
    // transfer that is gone.
    client->OnTransferRemoved(transfer, false);
    EXPECT_EQ(client->FindJob("P1"), nullptr);

    // A share the map holds stays in the last sent copy, so that only its
    // changes go out, even when the core does not list it.
    ASSERT_TRUE(client->GetJobs().AddJob("J1", transfer));
    Establish(*client);
    Receive(*client, Auth("approved"));
    Tick(*client);
    client->SendShareError("0A", "J1", SE_FS_NO_FOLDER, "first");
    // The same error again, and nothing goes out: "J1" is in the map, so its copy was kept and
    // equals the new report. The host lists no shares, so without the map the copy would have been
    // dropped and the error sent twice.
    client->SendShareError("0A", "J1", SE_FS_NO_FOLDER, "first");
    std::vector<Value> sent = connector->Sent();
    ASSERT_EQ(sent.back()["m"].text, "status");
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                            [](const Value& m) { return m["shares"].array.size() == 1; }),
              1);
    // Gone from the map and the core: the copy forgets it, and the same
    // error is told again in full.
    client->GetJobs().RemoveJob("J1");
    client->SendShareError("0A", "J1", SE_FS_NO_FOLDER, "first");
    sent = connector->Sent();
    EXPECT_EQ(minijson::ToText(sent.back()["shares"]),
              "[{\"errors\":[{\"code\":\"SE_FS_NO_FOLDER\",\"description\":\"first\"}],\"id\":"
              "\"J1\"}]");
}

}  // namespace

// Counts the starts a policy gives it.
class StartCountingUploader : public NullManagementEventsUploader {
public:
    void Start() override { ++starts; }
    int starts = 0;
};

// A policy must start the uploader and clear the last sent copies. Resources show the second
// effect, because their values stay the same throughout the test.
TEST_F(ManagedClientTest, APolicyStartsTheUploaderAndMakesTheNextReportsWhole) {
    auto counting = std::make_shared<StartCountingUploader>();
    uploader = counting;
    std::shared_ptr<ManagedClient> client = Make("127.0.0.1:8444");
    Establish(*client);
    Receive(*client, Auth("approved"));
    client->SendResources();
    const size_t before = connector->Sent().size();
    // Sent to prove that the copy is in use: with no change to tell, the message count stays where
    // it was.
    client->SendResources();  // unchanged: nothing goes
    EXPECT_EQ(connector->Sent().size(), before);
    Receive(*client, R"({"m":"policy","id":3})");
    EXPECT_EQ(counting->starts, 1);
    client->SendResources();
    std::vector<Value> sent = connector->Sent();
    // Free memory is still 100, so without the policy this report would have been empty and not
    // sent, as the one before it was.
    ASSERT_GT(sent.size(), before);
    EXPECT_EQ(sent.back()["m"].text, "resources");
    EXPECT_EQ(sent.back()["free_memory"].integer, 100);
}
