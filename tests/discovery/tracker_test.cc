// The tracker client against the project's test tracker over real TCP on
// loopback, with a message thread whose clock the test drives: requests and
// their repeats, answers routed by folder id, the keep-alive, a tracker that
// stops answering or closes, bad messages, the two tracker modes and the
// status table. The choice among a tracker's four connections is shown with
// stacks the test opens and closes itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/discovery/tracker_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/net/connection_pool.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/net/network_thread.h"
#include "sync/settings/folder_config.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/net/sock_addr_parse.h"
#include "sync/util/thread_timer.h"
#include "tests/discovery/discovery_test_support.h"
#include "tests/discovery/driven_core.h"
#include "tests/support/test_tracker.h"

namespace {

using Tracker::Server;

// Parses an address literal. A bad one is reported with its text but does not stop the test, since
// a fatal gtest assertion cannot be used in a function that returns a value.
SockAddr Addr(const std::string& text) {
    SockAddr address;
    EXPECT_TRUE(ParseSockAddr(text, &address)) << text;
    return address;
}

// The IPv6 half of a tracker listed without one: the unspecified address
// with the default port.
SockAddr NoIPv6() {
    // The port has to be the one UseTrackers passes as the default, because this address becomes
    // half of the key that FindServer looks up.
    SockAddr address = SockAddr::Any(true);
    address.port = FolderConfig::kDefaultPort;
    return address;
}

class Listener : public Tracker::IMessageListener {
public:
    void OnTrackerError(const Tracker::ServerKey& server, const Tracker::ErrorMap& map) override {
        error_servers.push_back(server);
        errors.push_back(map);
    }
    void OnTrackerMessage(const Tracker::ServerKey&, const BencodedDict& message) override {
        // The folder id is all the tests need of a message: it tells which folder the answer was
        // routed to.
        messages.push_back(message.GetByteVector("share"));
    }

    // Filled together with errors: entry i of both comes from the same call.
    std::vector<Tracker::ServerKey> error_servers;
    std::vector<Tracker::ErrorMap> errors;
    std::vector<ByteVector> messages;
};

// The bottom of a tracker connection that the test opens and closes.
class HeldPipe : public DataPipe {
public:
    // What the test knows of one pipe. The test and the pipe share it, so the bytes written and
    // the closed flag can still be read after the pool has deleted the pipe.
    struct Record {
        SockAddr address;
        TRANSPORT transport = TRANSPORT_UNKNOWN;
        // The connection pool deletes the pipe on its cleanup thread.
        std::atomic<HeldPipe*> pipe{nullptr};
        std::string written;
        // Set once and not cleared. It is separate from the pointer because a closed pipe can
        // exist for a while before it is deleted.
        std::atomic<bool> closed{false};
    };

    explicit HeldPipe(std::shared_ptr<Record> record) : record_(std::move(record)) {
        record_->pipe = this;
    }
    // A null pointer in the record tells the test that there is no pipe left to report a state
    // through.
    ~HeldPipe() override { record_->pipe = nullptr; }
    // Takes the whole span at once and sends it nowhere. The bytes are copied before Reset, which
    // gives the span up and so marks them as consumed.
    bool Write(DataPipe*, ArenaSpan& span) override {
        record_->written.append(reinterpret_cast<const char*>(span.data()), span.size());
        span.Reset();
        return true;
    }
    // Catches a shutdown that comes from the stack above. The comparison takes in FAILED and the
    // states ordered after it, so it depends on the order of the State values.
    void SetState(DataPipe* caller, State state, const DataPipeError& error) override {
        if (state >= FAILED) record_->closed = true;
        DataPipe::SetState(caller, state, error);
    }

private:
    std::shared_ptr<Record> record_;
};

// Joins a controller, one folder and a real tracker on loopback. The clock is the variable now,
// which stands still until a test moves it; Passes and RunUntil then give the message thread its
// turns to act on the new time. A test names its trackers first, then makes the controller, then
// asks for peers.
class TrackerTest : public ::testing::Test, protected discoverytest::DrivenCore {
protected:
    TrackerTest() {
        // With TCP as the only protocol the connection starts at once. Tests about the choice
        // between uTP and TCP set "utp;tcp" themselves before their first request.
        context->settings->Set<std::string>(TS_tracker_protocols, "tcp");
        key = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
        PeerID self;
        self.bytes[0] = 0x20;
        self.bytes[19] = 7;
        key->SetPeerId(self);
        EXPECT_TRUE(tracker.Start());
    }
    ~TrackerTest() override {
        // The controller lets go of its connections first, and only then can the pool report that
        // all are released. The pointer is null when a test ended before it made a controller. The
        // folder configuration belongs to the process, so it is reset for the next test.
        if (controller) controller->Clear();
        controller.reset();
        EXPECT_TRUE(RunUntil([this] { return pool->CheckReleased(); }));
        FolderConfig::ResetAll();
    }

    // Without hooks the controller opens real connections; MakeHeldController passes one that
    // builds the test's own pipes instead.
    void MakeController(Tracker::Controller::Hooks hooks = {}) {
        controller = std::make_shared<Tracker::Controller>(context, config, std::move(hooks));
    }
    // Each pair is the IPv4 and the IPv6 text of one tracker, and an empty second text means it
    // has no IPv6 address. The list becomes the process's default configuration, from which the
    // controller learns the folder's trackers.
    void UseTrackers(const std::vector<std::pair<std::string, std::string>>& texts) {
        auto file = std::make_shared<FolderConfig>(FolderConfig::kSourceConfigFile);
        ServerAddressList trackers;
        trackers.SetFromStrings(texts, FolderConfig::kDefaultPort);
        file->SetLists(trackers, ServerAddressList(), ServerAddressList());
        ASSERT_TRUE(FolderConfig::SetDefaultConfig(file));
    }
    std::string Local(const testserver::TcpServer& server) const {
        return "127.0.0.1:" + std::to_string(server.port());
    }
    Tracker::ServerKey KeyOf(const testserver::TcpServer& server) const {
        return {Addr(Local(server)), NoIPv6()};
    }
    // Asks for peers and waits until the folder heard the first answer.
    std::shared_ptr<Server> Connect() {
        // The labels are given out of order on purpose, so that a later request can show them
        // sorted.
        controller->RequestPeers(key, &listener, {"b", "a"});
        // The wait is a non-fatal check, so the function returns even if no answer came. Callers
        // therefore test the returned pointer before they use it.
        EXPECT_TRUE(RunUntil([this] { return !listener.messages.empty(); }));
        return controller->FindServer(KeyOf(tracker));
    }

    std::shared_ptr<FolderKey> key;
    testserver::TestTracker tracker;
    Listener listener;
    std::shared_ptr<Tracker::Controller> controller;
};

TEST_F(TrackerTest, AFolderAsksOverTcpAndHearsTheAnswer) {
    UseTrackers({{Local(tracker), ""}});
    MakeController();
    EXPECT_TRUE(controller->IsDisconnected());
    EXPECT_FALSE(controller->IsInUse());

    controller->RequestPeers(key, &listener, {"b", "a"});
    // The server exists as soon as the request is made, before the message thread has had a turn,
    // so its first states can be checked here.
    std::shared_ptr<Server> server = controller->FindServer(KeyOf(tracker));
    ASSERT_TRUE(server);
    // With "tcp" alone neither uTP slot can be tried: TCP is under way at
    // once instead of after the next upgrade round.
    EXPECT_EQ(server->connection(Tracker::UTP_V4).state, Server::FAILED);
    // FAILED with code 0 marks a slot that was ruled out rather than one whose connection broke.
    // The same state serves for IPv6 below, as the tracker is listed without such an address.
    EXPECT_EQ(server->connection(Tracker::UTP_V4).error_code, 0);
    EXPECT_EQ(server->connection(Tracker::TCP_V6).state, Server::FAILED);
    EXPECT_TRUE(server->has_socket(Tracker::TCP_V4));
    EXPECT_EQ(server->state(), Server::CONNECTING);

    ASSERT_TRUE(RunUntil([this] { return !listener.messages.empty(); }));
    EXPECT_EQ(listener.messages[0], key->GetId());
    EXPECT_EQ(server->state(), Server::CONNECTED);
    EXPECT_EQ(server->current_index(), Tracker::TCP_V4);
    EXPECT_EQ(server->GetTransport(), TRANSPORT_TCP);
    EXPECT_EQ(server->GetAddressFamily(), 2);
    EXPECT_FALSE(controller->IsDisconnected());
    EXPECT_TRUE(controller->IsInUse());

    ASSERT_EQ(tracker.RequestCount(), 1u);
    const minibenc::Value request = tracker.Requests()[0].message;
    EXPECT_EQ(request.StrOf("m"), "get_peers");
    EXPECT_EQ(request.IntOf("pv"), 2);
    // The id is binary and may contain zero bytes, so the string is built with its length.
    EXPECT_EQ(request.StrOf("peer"),
              std::string(reinterpret_cast<const char*>(key->GetPeerId().bytes), 20));
    EXPECT_EQ(request.StrOf("share"), std::string(key->GetId().begin(), key->GetId().end()));
    // The request that follows a new connection carries no labels, and a
    // device without mapped ports and with "external_port" 0 names none.
    EXPECT_EQ(request.Get("labels"), nullptr);
    EXPECT_EQ(request.Get("lp"), nullptr);
    EXPECT_EQ(request.Get("up"), nullptr);
    // The local addresses depend on the machine, so the key may be absent. When it is there, its
    // value is a string that holds a bencoded list of its own and has to be decoded a second time.
    if (const minibenc::Value* la_list = request.Get("la_list")) {
        minibenc::Value inner;
        ASSERT_TRUE(minibenc::Decode(la_list->text, &inner));
        ASSERT_EQ(inner.kind, minibenc::Value::kList);
        // An address is packed with its two-byte port: 4 + 2 bytes for IPv4, 16 + 2 for IPv6.
        for (const minibenc::Value& address : inner.list)
            EXPECT_TRUE(address.text.size() == 6 || address.text.size() == 18);
    }

    BencodedDict status;
    controller->GetStatus(status);
    // One entry, not two: the unspecified IPv6 half gets no row.
    ASSERT_EQ(status.GetCount(), 1u);
    const BencodedDict* entry = status.GetDict(Local(tracker).c_str());
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(entry->GetDict("TCP"), nullptr);
    ASSERT_NE(entry->GetDict("uTP"), nullptr);
    EXPECT_EQ(entry->GetDict("TCP")->GetText("error"), "SE_NO_ERROR");
    EXPECT_EQ(entry->GetDict("TCP")->Find("msg"), nullptr);
    EXPECT_NE(entry->GetDict("TCP")->GetInt("t"), 0);
}

TEST_F(TrackerTest, ARequestIsRepeatedOnlyAfterThreeHundredSeconds) {
    UseTrackers({{Local(tracker), ""}});
    MakeController();
    ASSERT_TRUE(Connect());
    ASSERT_EQ(tracker.RequestCount(), 1u);

    // This lands on the limit itself; the step further down makes it 301 seconds, which is past
    // it.
    now += 300;
    controller->RequestPeers(key, &listener, {"b", "a"});
    Passes(20);
    now += 1;
    controller->RequestPeers(key, &listener, {"b", "a"});
    ASSERT_TRUE(RunUntil([this] { return tracker.RequestCount() >= 2; }));
    // More turns after the second request, so that a surplus one would push the count to 3.
    Passes(20);
    ASSERT_EQ(tracker.RequestCount(), 2u);
    // The second request is the one made after more than 300 seconds: it
    // carries the labels, in byte order.
    const minibenc::Value second = tracker.Requests()[1].message;
    const minibenc::Value* labels = second.Get("labels");
    ASSERT_NE(labels, nullptr);
    ASSERT_EQ(labels->list.size(), 2u);
    EXPECT_EQ(labels->list[0].text, "a");
    EXPECT_EQ(labels->list[1].text, "b");
}

TEST_F(TrackerTest, ATrackerThatStopsAnsweringIsDroppedAndTheNextRequestReconnects) {
    UseTrackers({{Local(tracker), ""}});
    MakeController();
    std::shared_ptr<Server> server = Connect();
    ASSERT_TRUE(server);
    // The tracker goes on reading and counting requests but sends no replies, so the connection
    // stays up with a request outstanding.
    tracker.SetAnswering(false);
    // The repeat interval has to be over, or this call would send nothing and there would be no
    // missing answer to time out.
    now += 301;
    controller->RequestPeers(key, &listener, {});
    ASSERT_TRUE(RunUntil([this] { return tracker.RequestCount() == 2; }));

    // Thirty seconds without an answer are allowed; meanwhile the
    // connection is kept alive with empty frames.
    now += 30;
    ASSERT_TRUE(RunUntil([this] { return tracker.KeepAlives() >= 1; }));
    EXPECT_EQ(server->state(), Server::CONNECTED);
    EXPECT_TRUE(listener.errors.empty());

    // The 31st second without an answer is the one too many.
    now += 1;
    ASSERT_TRUE(RunUntil([&] { return server->state() == Server::FAILED; }));
    ASSERT_EQ(listener.errors.size(), 1u);
    EXPECT_EQ(listener.error_servers[0], KeyOf(tracker));
    // The map names just the slot that had an error. The uTP and IPv6 slots are FAILED as well,
    // but with code 0, and are left out.
    const Tracker::ErrorMap expected = {
        {Tracker::TCP_V4, {SE_TRACKER_NOT_RESPONDING, "Tracker not responding"}}};
    EXPECT_EQ(listener.errors[0], expected);
    EXPECT_TRUE(controller->IsDisconnected());
    // The tracker's own thread notices the close in its own time, so this has to be waited for.
    EXPECT_TRUE(RunUntil([this] { return tracker.open_connections() == 0; }));

    tracker.SetAnswering(true);
    // Asked again within the pause after the failure, the tracker waits.
    controller->RequestPeers(key, &listener, {});
    Passes(3);
    EXPECT_EQ(server->state(), Server::FAILED);
    EXPECT_EQ(server->retry_pause(), Server::kRetryDelaySeconds);
    // The clock has stood still since the failure, so this step is exactly the pause and the
    // request falls on the first moment a retry is allowed.
    now += Server::kRetryDelaySeconds;
    controller->RequestPeers(key, &listener, {});
    ASSERT_TRUE(RunUntil([&] { return server->state() == Server::CONNECTED; }));
    EXPECT_EQ(server->retry_pause(), 0);
    // The client is connected once the handshake is done, which can be before
    // the tracker's thread has taken the connection; its answer shows that it
    // has.
    EXPECT_TRUE(RunUntil([this] { return listener.messages.size() == 2; }));
    EXPECT_EQ(tracker.accepted(), 2u);
}

TEST_F(TrackerTest, ATrackerThatClosesFailsTheServerWithItsReason) {
    UseTrackers({{Local(tracker), ""}});
    MakeController();
    std::shared_ptr<Server> server = Connect();
    ASSERT_TRUE(server);
    tracker.DropAll();
    ASSERT_TRUE(RunUntil([&] { return server->state() == Server::FAILED; }));
    ASSERT_EQ(listener.errors.size(), 1u);
    ASSERT_EQ(listener.errors[0].count(Tracker::TCP_V4), 1u);
    // Which code a close from the other end gives is left open here; it just has to be an error
    // with a text.
    EXPECT_NE(listener.errors[0].at(Tracker::TCP_V4).first, 0);
    EXPECT_FALSE(listener.errors[0].at(Tracker::TCP_V4).second.empty());

    BencodedDict status;
    controller->GetStatus(status);
    const BencodedDict* entry = status.GetDict(Local(tracker).c_str());
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(entry->GetDict("TCP"), nullptr);
    EXPECT_NE(entry->GetDict("TCP")->GetText("error"), "SE_NO_ERROR");
    // Searching backwards from position 0 can match at the start alone, so this tests for a
    // prefix.
    EXPECT_EQ(entry->GetDict("TCP")->GetText("msg").rfind("error: ", 0), 0u);
}

// Each usable address of a tracker lists its TCP and uTP connection with the
// time of its last change and, once one has failed, the failure's name and
// text. Nothing listens on the IPv6 loopback's port, so that connection fails
// while the IPv4 one carries the requests; "tcp" alone refuses both uTP ones
// without an error of their own.
TEST_F(TrackerTest, TheStatusTableShowsEachConnectionUnderItsAddress) {
    const std::string ipv6 = "[::1]:" + std::to_string(tracker.port());
    UseTrackers({{Local(tracker), ipv6}});
    MakeController();
    controller->RequestPeers(key, &listener, {});
    std::shared_ptr<Server> server = controller->FindServer({Addr(Local(tracker)), Addr(ipv6)});
    ASSERT_TRUE(server);
    // The two connections end independently, so the test waits for both results instead of relying
    // on their order.
    ASSERT_TRUE(RunUntil([&] {
        return server->state() == Server::CONNECTED &&
               server->connection(Tracker::TCP_V6).state == Server::FAILED;
    }));
    EXPECT_EQ(server->current_index(), Tracker::TCP_V4);

    BencodedDict status;
    controller->GetStatus(status);
    ASSERT_EQ(status.GetCount(), 2u);
    const BencodedDict* by_ipv4 = status.GetDict(Local(tracker).c_str());
    const BencodedDict* by_ipv6 = status.GetDict(ipv6.c_str());
    ASSERT_NE(by_ipv4, nullptr);
    ASSERT_NE(by_ipv6, nullptr);
    EXPECT_EQ(by_ipv4->GetCount(), 2u);
    EXPECT_EQ(by_ipv6->GetCount(), 2u);

    const struct {
        const BencodedDict* address;
        const char* transport;
        int32_t index;
        // True for a slot with an error of its own. The uTP slots were refused with code 0, so the
        // table shows them as SE_NO_ERROR without a text.
        bool failed;
    } rows[] = {
        {by_ipv4, "TCP", Tracker::TCP_V4, false},
        {by_ipv4, "uTP", Tracker::UTP_V4, false},
        {by_ipv6, "TCP", Tracker::TCP_V6, true},
        {by_ipv6, "uTP", Tracker::UTP_V6, false},
    };
    for (const auto& row : rows) {
        // Names the slot in the output when a check inside the loop fails.
        SCOPED_TRACE(row.index);
        const BencodedDict* entry = row.address->GetDict(row.transport);
        ASSERT_NE(entry, nullptr);
        const Server::Connection& record = server->connection(row.index);
        EXPECT_NE(record.last_change, 0);
        EXPECT_EQ(entry->GetInt("t"), record.last_change);
        if (row.failed) {
            // Checked first, so that the comparison with the table below cannot succeed on an
            // empty record.
            ASSERT_NE(record.error_code, 0);
            ASSERT_FALSE(record.error_text.empty());
            EXPECT_NE(entry->GetText("error"), "SE_NO_ERROR");
            EXPECT_EQ(entry->GetText("error"),
                      SyncErrorToName(static_cast<SYNC_ERROR>(record.error_code)));
            EXPECT_EQ(entry->GetText("msg"), "error: " + record.error_text);
        } else {
            EXPECT_EQ(entry->GetText("error"), "SE_NO_ERROR");
            EXPECT_EQ(entry->Find("msg"), nullptr);
        }
    }
}

TEST_F(TrackerTest, BadOrForeignMessagesReachNoFolderAndKeepTheConnection) {
    UseTrackers({{Local(tracker), ""}});
    std::vector<int64_t> times;
    Tracker::Controller::Hooks hooks;
    // Collects the times that trackers send, so the test can see that a message for no folder was
    // still read.
    hooks.tracker_time = [&times](int64_t time) { times.push_back(time); };
    MakeController(std::move(hooks));
    std::shared_ptr<Server> server = Connect();
    ASSERT_TRUE(server);

    // Four messages no folder may hear: text that is not bencode, a list where a dictionary is
    // expected, a time without a folder id, and the id "abc", which belongs to no folder.
    tracker.SendToAll("not bencode at all");
    tracker.SendToAll("li1ei2ee");
    tracker.SendToAll("d4:time" + minibenc::Encode(minibenc::Value::Int(1700000000)) + "e");
    tracker.SendToAll("d5:share3:abce");
    const std::string id(key->GetId().begin(), key->GetId().end());
    // A proper answer with an empty peer list. It is sent last on the same TCP stream, so once it
    // arrives the four before it have been dealt with. The id's length is computed because the id
    // is binary.
    tracker.SendToAll("d5:peersle5:share" + std::to_string(id.size()) + ":" + id + "e");
    ASSERT_TRUE(RunUntil([this] { return listener.messages.size() == 2; }));
    Passes(20);
    EXPECT_EQ(listener.messages.size(), 2u);
    EXPECT_EQ(listener.messages[1], key->GetId());
    EXPECT_EQ(times, std::vector<int64_t>{1700000000});
    EXPECT_EQ(server->state(), Server::CONNECTED);
    EXPECT_EQ(tracker.open_connections(), 1u);
    // A second accepted connection would mean that a bad message had cost the first one.
    EXPECT_EQ(tracker.accepted(), 1u);
}

TEST_F(TrackerTest, HighAvailabilityAsksEveryTrackerAndLoadBalancingOne) {
    testserver::TestTracker second;
    ASSERT_TRUE(second.Start());
    UseTrackers({{Local(tracker), ""}, {Local(second), ""}});

    GeneralSettings& general = *context->general_settings;
    general.tracker_mode.Set("ha");
    MakeController();
    controller->RequestPeers(key, &listener, {});
    EXPECT_TRUE(
        RunUntil([&] { return tracker.RequestCount() == 1 && second.RequestCount() == 1; }));
    // One folder, two answers: each tracker's reply reaches the same listener.
    EXPECT_TRUE(RunUntil([this] { return listener.messages.size() == 2; }));
    controller->Clear();
    controller.reset();
    general.tracker_mode.Set("lb");

    MakeController();
    // The folder's secret is new in each run, so the test cannot know which tracker the folder
    // gets. It asks the configuration for the choice and then expects the controller to make the
    // same one.
    const ServerAddressPair chosen = FolderConfig::GetForKey(key)->MakeTrackerEntry(key);
    controller->RequestPeers(key, &listener, {});
    testserver::TestTracker& picked = chosen.ipv4 == Addr(Local(tracker)) ? tracker : second;
    testserver::TestTracker& other = &picked == &tracker ? second : tracker;
    // One request from the "ha" part and one from this. The new controller sends at once although
    // the clock has not moved, because the repeat interval was kept by the old one.
    EXPECT_TRUE(RunUntil([&] { return picked.RequestCount() == 2; }));
    EXPECT_EQ(other.RequestCount(), 1u);
    EXPECT_EQ(controller->FindServer(KeyOf(other)), nullptr);
    // The second tracker is local to this test, so its connection is given up before it stops
    // instead of in the fixture's destructor.
    controller->Clear();
    second.Stop();
}

TEST_F(TrackerTest, RemovingTheListenerReleasesTheServerAndItsConnection) {
    UseTrackers({{Local(tracker), ""}});
    MakeController();
    // A weak pointer, because a shared one would itself keep the server alive. That it has expired
    // right after RemoveListener shows that nothing else held it.
    std::weak_ptr<Server> server = Connect();
    ASSERT_FALSE(server.expired());
    controller->RemoveListener(&listener);
    EXPECT_TRUE(server.expired());
    EXPECT_EQ(controller->SubscriptionCount(), 0u);
    EXPECT_TRUE(controller->IsDisconnected());
    EXPECT_TRUE(RunUntil([this] { return tracker.open_connections() == 0; }));
}

// The four slots with stacks the test opens: which are tried, in which
// order, and which one is kept.
class TrackerSlotsTest : public TrackerTest {
protected:
    // Makes a controller whose connections are HeldPipes. The hook runs once for each attempt and
    // appends its record, so the list shows what was tried, where and in which order; nothing is
    // dialled.
    void MakeHeldController() {
        Tracker::Controller::Hooks hooks;
        hooks.build_stack = [this](const SockAddr& address, TRANSPORT transport) {
            auto record = std::make_shared<HeldPipe::Record>();
            record->address = address;
            record->transport = transport;
            built.push_back(record);
            return std::unique_ptr<DataPipe>(new HeldPipe(record));
        };
        MakeController(std::move(hooks));
    }
    // Finds the first attempt over a transport, or null if there was none. Later attempts over the
    // same transport have to be taken from the list itself.
    std::shared_ptr<HeldPipe::Record> Built(TRANSPORT transport) const {
        for (const auto& record : built)
            if (record->transport == transport) return record;
        return nullptr;
    }
    // Reports OPEN from the bottom, as a real connection would once it is established; the stack
    // above then reacts within this call.
    static void Open(const std::shared_ptr<HeldPipe::Record>& record) {
        ASSERT_NE(record->pipe, nullptr);
        record->pipe.load()->DataPipeOnState(nullptr, DataPipe::OPEN, DataPipeError());
    }

    // A folder's request over TCP alone, its connection open.
    void ConnectTcp(std::shared_ptr<HeldPipe::Record>* tcp, std::shared_ptr<Server>* server) {
        // Leaves the fixture's "tcp" setting in place, so the TCP pipe is built during the
        // request. A fatal check in here ends just this helper, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        UseTrackers({{"10.1.2.3:4000", ""}});
        MakeHeldController();
        controller->RequestPeers(key, &listener, {});
        *tcp = Built(TRANSPORT_TCP);
        ASSERT_TRUE(*tcp);
        Open(*tcp);
        *server = controller->FindServer({Addr("10.1.2.3:4000"), NoIPv6()});
        ASSERT_TRUE(*server);
    }

    // The tests clear the controller as their last step, while this list still exists: it belongs
    // to the derived fixture and is gone when the base destructor runs, yet the hook writes to it.
    std::vector<std::shared_ptr<HeldPipe::Record>> built;
};

TEST_F(TrackerSlotsTest, WithIPv6OffOnlyTheIPv4SlotsConnectAndTcpFollowsAfterTwoSeconds) {
    context->settings->Set<std::string>(TS_tracker_protocols, "utp;tcp");
    discoverytest::ScopedSetting<bool> no_ipv6(context->general_settings->net_disable_ipv6, true);
    UseTrackers({{"10.1.2.3:4000", "[2001:db8::5]:4000"}});
    MakeHeldController();
    controller->RequestPeers(key, &listener, {});
    const Tracker::ServerKey pair = {Addr("10.1.2.3:4000"), Addr("[2001:db8::5]:4000")};
    std::shared_ptr<Server> server = controller->FindServer(pair);
    ASSERT_TRUE(server);
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0]->transport, TRANSPORT_UTP);
    EXPECT_EQ(built[0]->address, pair.ipv4);

    // At one second uTP is still alone; at two the TCP attempt joins it without replacing it.
    now += 1;
    Passes(3);
    EXPECT_EQ(built.size(), 1u);
    now += 1;
    Passes(3);
    ASSERT_EQ(built.size(), 2u);
    EXPECT_EQ(built[1]->transport, TRANSPORT_TCP);
    EXPECT_EQ(built[1]->address, pair.ipv4);
    for (int32_t index : {Tracker::UTP_V6, Tracker::TCP_V6}) {
        EXPECT_EQ(server->connection(index).state, Server::FAILED) << index;
        EXPECT_EQ(server->connection(index).error_code, 0) << index;
    }
    EXPECT_TRUE(server->has_socket(Tracker::UTP_V4));
    EXPECT_TRUE(server->has_socket(Tracker::TCP_V4));
    controller->Clear();
}

// Folders ask every second; a uTP attempt that fails each time must not
// keep pushing TCP back.
TEST_F(TrackerSlotsTest, RequestsEverySecondDoNotHoldBackTcpAfterUtpFails) {
    context->settings->Set<std::string>(TS_tracker_protocols, "utp;tcp");
    UseTrackers({{"10.1.2.3:4000", ""}});
    MakeHeldController();
    // Each round asks, fails the uTP pipe and moves the clock by a second. Three rounds are enough
    // to pass the two seconds after which TCP is due, and the loop ends as soon as TCP has been
    // tried.
    for (int second = 0; second < 3 && !Built(TRANSPORT_TCP); ++second) {
        controller->RequestPeers(key, &listener, {});
        for (const auto& record : built) {
            HeldPipe* pipe = record->pipe.load();
            if (record->transport != TRANSPORT_UTP || pipe == nullptr || record->closed) continue;
            pipe->DataPipeOnState(nullptr, DataPipe::FAILED,
                                  DataPipeError(SE_NET_TIMEOUT, "test", "no answer"));
        }
        now += 1;
        Passes(3);
    }
    EXPECT_TRUE(Built(TRANSPORT_TCP));
    controller->Clear();
}

// A tracker out of reach while folders ask every second: after the first
// attempt (uTP alone) failed, each round tries every connection after a
// pause that doubles from two seconds up to the upgrade round's 300; the
// upgrade rounds in between change no pause; a connection that opens ends
// the pauses.
TEST_F(TrackerSlotsTest, AnUnreachableTrackerIsDialledAgainAfterGrowingPauses) {
    context->settings->Set<std::string>(TS_tracker_protocols, "utp;tcp");
    UseTrackers({{"10.1.2.3:4000", ""}});
    MakeHeldController();
    // Fails every pipe that is still in use; those already closed or deleted are passed over.
    auto fail_all = [this] {
        for (const auto& record : built) {
            HeldPipe* pipe = record->pipe.load();
            if (pipe == nullptr || record->closed) continue;
            pipe->DataPipeOnState(nullptr, DataPipe::FAILED,
                                  DataPipeError(SE_NET_TIMEOUT, "test", "no answer"));
        }
    };
    std::shared_ptr<Server> server;
    std::vector<int64_t> pauses;
    int64_t last_at = 0;
    // The bound just stops a test that goes wrong. The tenth pause begins after 2 + 4 + ... + 256
    // + 300 = 810 seconds.
    for (int second = 0; second < 1000 && pauses.size() < 10; ++second) {
        controller->RequestPeers(key, &listener, {});
        if (!server) server = controller->FindServer({Addr("10.1.2.3:4000"), NoIPv6()});
        ASSERT_TRUE(server);
        // The first turns let due attempts start, so that there is something to fail; the turns
        // after fail_all let the server settle its next pause.
        Passes(2);
        fail_all();
        Passes(2);
        // A pause lasts many rounds of this loop, so it is counted when its end time changes. The
        // length alone would not do: the two pauses of 300 at the end would look like one.
        if (server->retry_pause() != 0 && server->retry_at() != last_at) {
            pauses.push_back(server->retry_pause());
            last_at = server->retry_at();
        }
        now += 1;
    }
    EXPECT_EQ(pauses, (std::vector<int64_t>{2, 4, 8, 16, 32, 64, 128, 256, 300, 300}));
    // The first round's uTP alone; then uTP and TCP in each of nine rounds
    // and of the two upgrade rounds (at 300 and 600 seconds).
    EXPECT_EQ(built.size(), 1u + 2 * 9 + 2 * 2);

    // Jumps to the moment the last pause ends. That round tries uTP and then TCP, so the newest
    // record is the TCP one.
    now = server->retry_at();
    controller->RequestPeers(key, &listener, {});
    Passes(2);
    std::shared_ptr<HeldPipe::Record> tcp = built.back();
    ASSERT_EQ(tcp->transport, TRANSPORT_TCP);
    Open(tcp);
    EXPECT_EQ(server->state(), Server::CONNECTED);
    EXPECT_EQ(server->retry_pause(), 0);
    controller->Clear();
}

TEST_F(TrackerSlotsTest, UtpTakesOverFromTcpAndTheRequestIsSentAgain) {
    context->settings->Set<std::string>(TS_tracker_protocols, "utp;tcp");
    UseTrackers({{"10.1.2.3:4000", ""}});
    MakeHeldController();
    controller->RequestPeers(key, &listener, {"x"});
    // Two seconds bring the TCP attempt while uTP is still under way, so both can be opened in the
    // order the test wants.
    now += 2;
    Passes(3);
    std::shared_ptr<HeldPipe::Record> utp = Built(TRANSPORT_UTP);
    std::shared_ptr<HeldPipe::Record> tcp = Built(TRANSPORT_TCP);
    ASSERT_TRUE(utp && tcp);
    std::shared_ptr<Server> server = controller->FindServer({Addr("10.1.2.3:4000"), NoIPv6()});
    ASSERT_TRUE(server);

    Open(tcp);
    EXPECT_EQ(server->current_index(), Tracker::TCP_V4);
    EXPECT_EQ(server->state(), Server::CONNECTED);
    // Bencoded strings carry their length in front, so the search finds the whole word "get_peers"
    // and not a part of a longer string.
    EXPECT_NE(tcp->written.find("9:get_peers"), std::string::npos);
    EXPECT_EQ(tcp->written.find("6:labels"), std::string::npos);

    Open(utp);
    EXPECT_EQ(server->current_index(), Tracker::UTP_V4);
    EXPECT_EQ(server->GetTransport(), TRANSPORT_UTP);
    // TCP was working when it was given up, so its slot returns to IDLE and not to FAILED.
    EXPECT_TRUE(tcp->closed);
    EXPECT_FALSE(server->has_socket(Tracker::TCP_V4));
    EXPECT_EQ(server->connection(Tracker::TCP_V4).state, Server::IDLE);
    // The better connection carries the folder's request again, unlabelled.
    EXPECT_NE(utp->written.find("9:get_peers"), std::string::npos);
    EXPECT_EQ(utp->written.find("6:labels"), std::string::npos);
    controller->Clear();
}

TEST_F(TrackerSlotsTest, ATcpConnectionStillUnderWayIsClosedOnceUtpIsCurrent) {
    context->settings->Set<std::string>(TS_tracker_protocols, "utp;tcp");
    UseTrackers({{"10.1.2.3:4000", ""}});
    MakeHeldController();
    controller->RequestPeers(key, &listener, {});
    now += 2;
    Passes(3);
    std::shared_ptr<HeldPipe::Record> utp = Built(TRANSPORT_UTP);
    std::shared_ptr<HeldPipe::Record> tcp = Built(TRANSPORT_TCP);
    ASSERT_TRUE(utp && tcp);
    // Here uTP opens first, so TCP is cut off before it has ever carried a request.
    Open(utp);
    EXPECT_TRUE(tcp->closed);
    std::shared_ptr<Server> server = controller->FindServer({Addr("10.1.2.3:4000"), NoIPv6()});
    ASSERT_TRUE(server);
    EXPECT_EQ(server->connection(Tracker::TCP_V4).state, Server::IDLE);
    EXPECT_EQ(server->current_index(), Tracker::UTP_V4);
    // Nothing worse is tried again while uTP holds: the upgrade round only
    // looks at better slots.
    now += Server::kUpgradeSeconds;
    Passes(3);
    EXPECT_EQ(built.size(), 2u);
    controller->Clear();
}

TEST_F(TrackerSlotsTest, AKeepAliveGoesOutAfterTwentySecondsWithoutSending) {
    std::shared_ptr<HeldPipe::Record> tcp;
    std::shared_ptr<Server> server;
    ASSERT_NO_FATAL_FAILURE(ConnectTcp(&tcp, &server));
    // The request sent on opening is the starting point; whatever is added to it later must be the
    // keep-alive.
    const std::string sent = tcp->written;
    now += 20;
    Passes(3);
    EXPECT_EQ(tcp->written, sent);
    // 21 seconds are past the keep-alive's 20 but within the 30 allowed for the unanswered
    // request, so the connection is not dropped.
    now += 1;
    Passes(3);
    EXPECT_EQ(tcp->written, sent + std::string(4, '\0'));
    controller->Clear();
}

TEST_F(TrackerSlotsTest, OnlyANonEmptyAnswerClearsTheOutstandingRequest) {
    std::shared_ptr<HeldPipe::Record> tcp;
    std::shared_ptr<Server> server;
    ASSERT_NO_FATAL_FAILURE(ConnectTcp(&tcp, &server));
    ASSERT_NE(server->connection(Tracker::TCP_V4).request_time, 0);
    // Passes a framed payload to the pipe above as if it had come from the network.
    auto deliver = [&](const std::string& payload) {
        const std::string frame = testserver::TestTracker::Frame(payload);
        tcp->pipe.load()->upper()->DataPipeOnData(tcp->pipe.load(),
                                                  ArenaSpan::CopyOf(frame.data(), frame.size()));
    };
    // An empty dictionary does not count as an answer, so the request stays outstanding.
    deliver("de");
    EXPECT_NE(server->connection(Tracker::TCP_V4).request_time, 0);
    EXPECT_EQ(listener.messages.size(), 0u);
    // The dictionary {x: 1} names no folder and reaches no listener, but it shows that the tracker
    // responds, and that is enough to clear the request.
    deliver("d1:xi1ee");
    EXPECT_EQ(server->connection(Tracker::TCP_V4).request_time, 0);
    controller->Clear();
}

// One case: an address of this device, the address it is bound to, whether only the bind interface
// may be used, and whether the address should be announced.
struct Announceable {
    const char* label;
    const char* candidate;
    const char* bind;
    bool only_bind;
    bool expected;
};

TEST(TrackerAnnounce, OnlyAddressesOthersCanReachAreAnnounced) {
    const Announceable cases[] = {
        {"plain IPv4", "192.168.1.5:4000", "[::]:4000", false, true},
        {"IPv6", "[2001:db8::5]:4000", "[::]:4000", false, true},
        {"loopback", "127.0.0.1:4000", "[::]:4000", false, false},
        {"IPv6 loopback", "[::1]:4000", "[::]:4000", false, false},
        {"unspecified", "0.0.0.0:4000", "[::]:4000", false, false},
        {"link-local IPv4", "169.254.3.4:4000", "[::]:4000", false, false},
        {"link-local IPv6", "[fe80::1]:4000", "[::]:4000", false, false},
        {"only the bind interface, none set", "192.168.1.5:4000", "[::]:4000", true, false},
        {"the bind address itself", "192.168.1.5:4000", "192.168.1.5:4000", false, true},
        {"another than the bind address", "192.168.1.6:4000", "192.168.1.5:4000", false, false},
    };
    // Each case on a core's own settings: the process's are left as they are.
    for (const Announceable& c : cases) {
        GeneralSettings general;
        general.use_only_bind_interface.store(c.only_bind);
        EXPECT_EQ(Tracker::IsAnnounceableAddress(Addr(c.candidate), Addr(c.bind), general),
                  c.expected)
            << c.label;
        EXPECT_FALSE(ProcessGeneralSettings()->use_only_bind_interface.load()) << c.label;
    }
}

}  // namespace
