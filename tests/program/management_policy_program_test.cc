// Policies applied by real agents against the test management server on
// loopback: folders created, synced between two agents, moved, removed
// with their files kept; the schedule in force, saved and restored; the
// stored policy applied again at start; bad entries refused with their
// errors and no secret in the log.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/management/test_management_server.h"
#include "tests/program/managed_agent.h"
#include "tests/program/program_launch.h"
#include "tests/program/started_program_test.h"
#include "tests/program/two_devices.h"
#include "tests/program/webui_client.h"

namespace {

using management_test::MakeServerCertificate;
using management_test::ServerCertificate;
using management_test::TestManagementServer;
using program_test::Contains;
using program_test::ReadFile;

using program_test::WaitFor;

// Any failure of stat reads as "not there", so a path that cannot be reached counts the same as
// one that was never made.
bool PolicyExists(const std::string& path) {
    struct stat info = {};
    return stat(path.c_str(), &info) == 0;
}

// Asking for port 0 makes the kernel pick a free port. The socket closes when the Python process
// ends, so the agent can bind that number itself later.
std::string PolicyFreePort() {
    const std::string port = program_test::Shell(
        "python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
        "print(s.getsockname()[1])'");
    // Cuts the newline that print adds; the number is spliced into JSON and into addresses, where
    // a line break would not belong.
    return port.substr(0, port.find('\n'));
}

using Agent = program_test::ManagedAgent;

// Two agents, each with its own directory, port and test server, share one server certificate and
// one folder secret. A test that needs a single device uses agents_[0] and never launches the
// other, whose server still runs.
class ManagementPolicyProgramTest : public program_test::StartedProgramTest {
protected:
    void SetUp() override {
        StartedProgramTest::SetUp();
        certificate_ = MakeServerCertificate(dir_, "server");
        for (int i = 0; i < 2; ++i) {
            Agent& agent = agents_[i];
            agent.dir = dir_ + (i == 0 ? "/a" : "/b");
            // The empty entry comes first because mkdir makes one level at a time: the agent's own
            // directory must exist before "/home" and "/store" can be made in it.
            for (const char* sub : {"", "/home", "/store"})
                ASSERT_EQ(mkdir((agent.dir + sub).c_str(), 0700), 0);
            // Has to be in the store before the agent starts, because nearly all the waits below
            // look for lines of the agent's log.
            std::ofstream(agent.dir + "/store/debug.txt") << "FFFFFFFF\n0\n";
            agent.port = PolicyFreePort();
            agent.server = std::make_unique<TestManagementServer>();
            ASSERT_TRUE(agent.server->Start(certificate_));
        }
    }
    void TearDown() override {
        for (Agent& agent : agents_) {
            // An ASSERT that fails returns from the test before its Stop calls, so an agent may
            // still be running here. The check on the pid matters: kill with 0 or -1 would signal
            // the whole process group, or every process the user may signal.
            if (agent.pid > 0) {
                kill(agent.pid, SIGKILL);
                waitpid(agent.pid, nullptr, 0);
            }
        }
        StartedProgramTest::TearDown();
    }

    // Builds a policy with the single folder "docs". Its id, name and secret stay the same from
    // call to call, so a later policy speaks of the same folder and can differ in the policy's id
    // and the path: SyncPolicy(3, a, b, "/moved") puts it at a.dir + "/moved". The values are
    // spliced in unescaped, so they must hold no quotes or backslashes, and Preferences must give
    // a complete JSON value.
    std::string SyncPolicy(int64_t id, const Agent& agent, const Agent& other,
                           const std::string& folder) {
        return R"({"m":"policy","id":)" + std::to_string(id) +
               R"(,"folders":{"items":[{"id":"docs","name":"docs","secret":")" + secret_ +
               R"(","path":")" + agent.dir + folder + R"(","preferences":)" +
               agent.Preferences(other.port) + "}]}}";
    }

    ServerCertificate certificate_;
    Agent agents_[2];
    // Given to both agents for "docs", which makes their two directories one synced folder. The
    // tests also search the logs for this text, where it must not appear.
    const std::string secret_ = program_test::DeviceSecret();
};

// Agent a goes through four policies while b keeps its first one, so whatever changes at b comes
// through syncing and not from a policy.
TEST_F(ManagementPolicyProgramTest, APolicysFoldersSyncBetweenAgentsMoveAndGoWithTheirFilesKept) {
    Agent& a = agents_[0];
    Agent& b = agents_[1];
    a.Launch();
    b.Launch();
    ASSERT_TRUE(a.Approve()) << a.Log();
    ASSERT_TRUE(b.Approve()) << b.Log();

    a.server->SendText(SyncPolicy(1, a, b, "/docs"));
    b.server->SendText(SyncPolicy(1, b, a, "/docs"));
    // The agents have to make the directories themselves. The test waits for them because an
    // ofstream creates no directory: written too early, hello.txt would silently not exist.
    ASSERT_TRUE(WaitFor([&] {
        return PolicyExists(a.dir + "/docs") && PolicyExists(b.dir + "/docs");
    })) << a.Log();
    // An old id of -1 means that no policy was in force before this one. The line may come later
    // than the directories, so it gets a wait of its own.
    EXPECT_TRUE(WaitFor([&] {
        return Contains(a.Log(), "policy[1] applying - old id: -1, new id: 1, status: 2");
    })) << a.Log();
    std::ofstream(a.dir + "/docs/hello.txt") << "hello from a";
    // Compares the content and not the mere presence of the file, so a copy that is still
    // incomplete keeps the wait going.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(b.dir + "/docs/hello.txt") == "hello from a"; }))
        << b.Log();

    // Sent again unchanged: the folder is reused.
    const size_t before = a.Log().size();
    a.server->SendText(SyncPolicy(2, a, b, "/docs"));
    // The search starts at `before`, as the log still holds the lines of policy 1, the folder's
    // creation among them. The wait must also precede the next check: that a line is absent proves
    // nothing until policy 2 has been dealt with.
    ASSERT_TRUE(WaitFor([&] { return Contains(a.Log().substr(before), "new id: 2, status: 2"); }))
        << a.Log().substr(before);
    EXPECT_FALSE(Contains(a.Log().substr(before), "trying to create"));

    // A changed path moves it, with its files.
    a.server->SendText(SyncPolicy(3, a, b, "/moved"));
    // Id and secret are as before and only the path differs, so finding the file at the new place
    // shows that the folder was moved along with what it held.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(a.dir + "/moved/hello.txt") == "hello from a"; }))
        << a.Log().substr(before);
    EXPECT_TRUE(Contains(a.Log(), "changing folder path from"));

    // Dropped from the policy: the folder goes, its files stay.
    a.server->SendText(R"({"m":"policy","id":4,"folders":{"items":[]}})");
    // An empty list ends with status 0, where a policy with the folder in it ended with 2.
    ASSERT_TRUE(WaitFor([&] { return Contains(a.Log(), "new id: 4, status: 0"); })) << a.Log();
    EXPECT_TRUE(Contains(a.Log(), "not in the policy"));
    EXPECT_EQ(ReadFile(a.dir + "/moved/hello.txt"), "hello from a");
    // The copy at b is checked too: dropping the folder at a must not travel to b as a deletion of
    // its files.
    EXPECT_EQ(ReadFile(b.dir + "/docs/hello.txt"), "hello from a");
    // No secret of the policy reaches either log.
    EXPECT_FALSE(Contains(a.Log(), secret_));
    EXPECT_FALSE(Contains(b.Log(), secret_));
    a.Stop();
    b.Stop();
}

TEST_F(ManagementPolicyProgramTest, TheScheduleIsInForceSavedAndTheStoredPolicyAppliedAtStart) {
    Agent& a = agents_[0];
    a.Launch();
    ASSERT_TRUE(a.Approve()) << a.Log();
    std::string rules;
    // Seven rules, days 0 to 6, each from hour 0 to hour 24, cover the whole week, so a rule is in
    // force whenever the test happens to run.
    for (int day = 0; day < 7; ++day) {
        if (day != 0) rules += ",";
        rules += R"({"day":)" + std::to_string(day) +
                 R"(,"start":0,"end":24,"down_limit":100,"up_limit":50})";
    }
    a.server->SendText(R"({"m":"policy","id":7,"schedule":[)" + rules + "]}");
    ASSERT_TRUE(WaitFor([&] {
        return Contains(a.Log(), "Scheduler: Apply rule, download limit: 100, upload limit: 50");
    })) << a.Log();
    EXPECT_TRUE(Contains(a.Log(), "schedule applying status: 2"));
    a.Stop();
    const std::string state = ReadFile(a.dir + "/store/sync.dat");
    // The state is bencoded: "14:speed_schedule" is a key of 14 characters, "d" opens its
    // dictionary, and "i1e" is the integer 1 for "enabled". The file is read after Stop, when the
    // agent has finished writing it.
    EXPECT_TRUE(Contains(state, "14:speed_scheduled7:enabledi1e")) << state.size();
    EXPECT_TRUE(Contains(state, "10:down_limiti100e8:up_limiti50e"));

    // The restarted agent applies the stored policy again at start, and its
    // schedule is back in force.
    const size_t before = a.Log().size();
    // The same directory is used again, so the agent finds its stored policy; the test sends none
    // in between.
    a.Launch();
    // The first run logged the very same "Apply rule" line, so only text past `before` counts.
    // This relies on a restart adding to the log: were the log shorter than `before`, substr would
    // throw.
    ASSERT_TRUE(WaitFor([&] {
        const std::string log = a.Log().substr(before);
        return Contains(log, "Reapplying policy") &&
               Contains(log, "Scheduler: Apply rule, download limit: 100, upload limit: 50");
    })) << a.Log().substr(before);

    // An empty schedule switches it off: the global limits (none) again.
    ASSERT_TRUE(a.server->Expect("id", 120)) << a.Log();
    // Sent once the restarted agent has registered, since the message needs the new connection.
    // The test gives no second approval.
    a.server->SendText(R"({"m":"policy","id":8,"schedule":[]})");
    ASSERT_TRUE(WaitFor([&] {
        return Contains(a.Log().substr(before), "Scheduler: Apply global rule");
    })) << a.Log().substr(before);
    a.Stop();
}

// One policy mixes a good folder, "outer", with six entries that cannot be applied: the agent's
// storage directory, a malformed key, a path with an unknown macro, a bare number, a bare string
// and an unknown type. Each must fail alone, without stopping "outer" or the program.
TEST_F(ManagementPolicyProgramTest, BadEntriesGetTheirErrorsAndTheRestOfThePolicyApplies) {
    Agent& a = agents_[0];
    a.Launch();
    ASSERT_TRUE(a.Approve()) << a.Log();
    ASSERT_EQ(mkdir((a.dir + "/outer").c_str(), 0700), 0);
    ByteVector bytes(20);
    // Gives 35, 46 and so on up to 35 + 11 * 19 = 244, so each value fits a byte. Twenty bytes are
    // 160 bits, exactly 32 base32 characters without padding, and with the leading "A" the key has
    // 33.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0x23 + 11 * i);
    const std::string second = std::string("A").append(Base32Encode(bytes));
    // Unlike any other text in the policy, so the search of the log below can tell whether this
    // very key was printed.
    const std::string bad_secret = "NOTASECRETBUTLONGENOUGHTOLOOKLIKEONE";
    a.server->SendText(R"({"m":"policy","id":5,"folders":{"items":[)"
                       R"({"id":"outer","secret":")" +
                       secret_ + R"(","path":")" + a.dir +
                       R"(/outer"},)"
                       R"({"id":"store","secret":")" +
                       second + R"(","path":")" + a.dir +
                       R"(/store"},)"
                       R"({"id":"bad","secret":")" +
                       bad_secret + R"(","path":")" + a.dir +
                       R"(/bad"},)"
                       R"({"id":"macro","secret":")" +
                       secret_ +
                       R"(","path":"%NOSUCH%/x"},)"
                       R"(7,"text",{"id":"wrongtype","type":"teleport","secret":")" +
                       secret_ + R"("}]}})");
    ASSERT_TRUE(WaitFor([&] { return Contains(a.Log(), "policy[5] applying - old id"); }))
        << a.Log();
    // The checks that use this snapshot do not wait, so they count on the agent logging its
    // complaints about single entries before the line that sums up the policy.
    const std::string log = a.Log();
    EXPECT_TRUE(Contains(log, "can't process job type teleport")) << log;
    EXPECT_TRUE(Contains(log, "received invalid folder key")) << log;
    // A key that is refused is still somebody's secret, so it has to stay out of the log just like
    // a valid one.
    EXPECT_FALSE(Contains(log, bad_secret));
    EXPECT_FALSE(Contains(log, secret_));
    EXPECT_FALSE(PolicyExists(a.dir + "/bad"));
    // The storage folder is refused as a folder added locally would be, and
    // the server hears of it.
    EXPECT_TRUE(Contains(log, "sending error message - share: \"store\"")) << log;
    EXPECT_TRUE(Contains(log, "sending error message - share: \"macro\"")) << log;
    // Status 3 is the mixed result: "outer" was applied and other entries were refused. The first
    // test, with nothing to refuse, gets 2.
    EXPECT_TRUE(WaitFor([&] { return Contains(a.Log(), "new id: 5, status: 3"); })) << a.Log();
    // The refusal must leave the storage directory as it was, with the agent's own state still in
    // it.
    EXPECT_TRUE(PolicyExists(a.dir + "/store/sync.dat"));

    // A folder inside another synced folder is refused the same way, and
    // nothing is made for it; the outer folder stays.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0x37 + 5 * i);
    const std::string third = std::string("A").append(Base32Encode(bytes));
    a.server->SendText(R"({"m":"policy","id":6,"folders":{"items":[{"id":"outer","secret":")" +
                       secret_ + R"(","path":")" + a.dir + R"(/outer"},{"id":"inner","secret":")" +
                       third + R"(","path":")" + a.dir + R"(/outer/inner"}]}})");
    ASSERT_TRUE(WaitFor([&] { return Contains(a.Log(), "new id: 6, status: 3"); })) << a.Log();
    EXPECT_TRUE(Contains(a.Log(), "sending error message - share: \"inner\"")) << a.Log();
    EXPECT_FALSE(PolicyExists(a.dir + "/outer/inner"));
    // The test made "/outer" itself, so that directory alone would prove nothing; ".sync" inside
    // it shows that the agent took the folder up.
    EXPECT_TRUE(PolicyExists(a.dir + "/outer/.sync"));
    // Signal 0 delivers nothing and just asks whether the process exists.
    EXPECT_TRUE(a.pid > 0 && kill(a.pid, 0) == 0);
    a.Stop();
}

TEST_F(ManagementPolicyProgramTest, ConnectivityListsAreInstalledOnceTheirNamesResolved) {
    Agent& a = agents_[0];
    a.Launch();
    ASSERT_TRUE(a.Approve()) << a.Log();
    // Loopback names only: the management server's own host and localhost.
    a.server->SendText(
        R"({"m":"policy","id":11,"connectivity_settings":{"trackers":"{MANAGEMENT_HOST}:3999",)"
        R"("relays":"localhost:3998","ping_interval":20}})");
    ASSERT_TRUE(WaitFor([&] {
        return Contains(a.Log(), "policy[11] applying - old id: -1, new id: 11");
    })) << a.Log();
    // Both lines checked next must already be in this snapshot, so the lists have to be installed
    // by the time the agent logs the policy as applied.
    const std::string log = a.Log();
    EXPECT_TRUE(Contains(log, "connectivity_settings applying status: 8")) << log;
    EXPECT_TRUE(Contains(log, "new settins are applied, folder config set: 1")) << log;
    // Sent again: the same addresses change nothing.
    a.server->SendText(
        R"({"m":"policy","id":12,"connectivity_settings":{"trackers":"{MANAGEMENT_HOST}:3999",)"
        R"("relays":"localhost:3998","ping_interval":20}})");
    ASSERT_TRUE(WaitFor([&] { return Contains(a.Log(), "new id: 12, status: 2"); })) << a.Log();
    // Counted over the whole log: the one line is that of policy 11, so policy 12 added none.
    EXPECT_EQ(program_test::CountOf(a.Log(), "new settins are applied"), 1u);
    a.Stop();
}

// Advanced settings reach the running program: a rate limit the pages read
// back and the network applies, and a user's pause lifted once the policy
// no longer allows it.
TEST_F(ManagementPolicyProgramTest, AdvancedSettingsTakeEffectInTheRunningProgram) {
    Agent& a = agents_[0];
    // Written here rather than by Launch because the test also needs the web pages with a login.
    // Listening on port 0 lets the kernel choose, so the client has to learn the port before its
    // first request.
    std::ofstream(a.dir + "/sync.conf")
        << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"listening_port\": " << a.port
        << ", \"config_refresh_interval\": 0, \"webui\": {\"listen\": \"127.0.0.1:0\", "
        << "\"login\": \"admin\", \"password\": \"pw\"}, \"management_server\": {\"host\": \""
        << a.server->address() << "\"}}";
    a.pid = program_test::LaunchWithConfig(a.dir, a.dir + "/sync.conf");
    // Never started: it just lends the agent's directory to the web client.
    program_test::Device device;
    device.dir = a.dir;
    program_test::WebuiClient web(device, "admin:pw");
    ASSERT_TRUE(web.WaitForPort()) << a.Log();
    ASSERT_TRUE(web.OpenSession()) << a.Log();
    ASSERT_TRUE(a.Approve()) << a.Log();
    // The pause has to be seen in force before the policy arrives; otherwise the empty "sources"
    // list expected later would prove nothing.
    EXPECT_TRUE(Contains(web.Action("setpause", "&value=true"), "200 OK"));
    ASSERT_TRUE(WaitFor([&] { return Contains(web.Action("pause"), "\"sources\":[1]"); }))
        << web.Action("pause");

    a.server->SendText(R"({"m":"policy","id":21,"advanced_settings":{"allow_pause_from_ui":false,)"
                       R"("max_dl_rate":77}})");
    ASSERT_TRUE(WaitFor([&] { return Contains(a.Log(), "policy[21] applying - old id"); }))
        << a.Log();
    EXPECT_TRUE(WaitFor([&] { return Contains(web.Action("pause"), "\"sources\":[]"); }))
        << web.Action("pause");
    EXPECT_TRUE(Contains(web.Action("settings"), "\"dlrate\":77")) << web.Action("settings");
    // The schedule keeps the new limit as its global one: in force again
    // once a table is turned off.
    a.server->SendText(
        R"({"m":"policy","id":22,"schedule":[{"day":0,"start":0,"end":24,"down_limit":5,)"
        R"("up_limit":5}]})");
    // This table covers day 0 alone, so on other days no rule would be in force. The test
    // therefore waits for the policy's own line and not for "Apply rule".
    ASSERT_TRUE(WaitFor([&] { return Contains(a.Log(), "policy[22] applying - old id"); }));
    // Taken after policy 22, so that a line about the limit of 77 logged earlier, when it was
    // first set, cannot satisfy the wait below.
    const size_t before = a.Log().size();
    a.server->SendText(R"({"m":"policy","id":23,"schedule":[]})");
    EXPECT_TRUE(WaitFor([&] {
        return Contains(a.Log().substr(before), "Scheduler: Apply global rule, download limit: 77");
    })) << a.Log();
    a.Stop();
}

// The page's schedule actions reach the same schedule as a policy: set,
// read back, in force, and kept across a restart.
TEST_F(ManagementPolicyProgramTest, ThePagesScheduleIsInForceReadBackAndKeptAcrossARestart) {
    Agent& a = agents_[0];
    // Used for both runs. The configuration names no management server, so the schedule can come
    // from the page or from the saved state, but not from a policy.
    const auto launch = [&] {
        std::ofstream(a.dir + "/sync.conf")
            << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"listening_port\": " << a.port
            << ", \"config_refresh_interval\": 0, \"webui\": {\"listen\": "
            << "\"127.0.0.1:0\", \"login\": \"admin\", \"password\": \"pw\"}}";
        // Each run may listen on another port. Removing the file of the previous run keeps its old
        // number from being taken for the new one; at the first launch there may be nothing to
        // remove, and the result is ignored.
        unlink((a.dir + "/store/http.port").c_str());
        a.pid = program_test::LaunchWithConfig(a.dir, a.dir + "/sync.conf");
    };
    program_test::Device device;
    device.dir = a.dir;
    launch();
    program_test::WebuiClient web(device, "admin:pw");
    ASSERT_TRUE(web.WaitForPort()) << a.Log();
    ASSERT_TRUE(web.OpenSession()) << a.Log();
    // [{"day":2,"start":0,"end":24,"down_limit":30,"up_limit":0}] and, for
    // every other day, no limit but a stopped upload.
    std::string rules = "%5B";
    // The rules travel in a query string, so the JSON is percent-encoded: %7B and %7D are braces,
    // %22 a quote, %3A a colon, %2C a comma. Day 0 decodes to
    // {"day":0,"start":0,"end":24,"down_limit":30,"up_limit":0}, and days 1 to 6 get the same
    // limits.
    for (int day = 0; day < 7; ++day) {
        if (day != 0) rules += "%2C";
        rules +=
            "%7B%22day%22%3A" + std::to_string(day) +
            "%2C%22start%22%3A0%2C%22end%22%3A24%2C%22down_limit%22%3A30%2C%22up_limit%22%3A0%7D";
    }
    rules += "%5D";
    EXPECT_TRUE(Contains(web.Action("setscheduler", "&enabled=true&rules=" + rules), "200 OK"));
    ASSERT_TRUE(WaitFor([&] {
        return Contains(a.Log(), "Scheduler: Apply rule, download limit: 30, upload limit: 0");
    })) << a.Log();
    const std::string answer = web.Action("getscheduler");
    EXPECT_TRUE(Contains(answer, "\"enabled\":true")) << answer;
    EXPECT_TRUE(Contains(answer, "\"down_limit\":30")) << answer;
    EXPECT_TRUE(Contains(answer, "\"end\":24")) << answer;
    a.Stop();

    const size_t before = a.Log().size();
    launch();
    // Nothing has set a schedule in this run, so the rule must come from what the first run saved.
    ASSERT_TRUE(WaitFor([&] {
        return Contains(a.Log().substr(before),
                        "Scheduler: Apply rule, download limit: 30, upload limit: 0");
    })) << a.Log().substr(before);
    ASSERT_TRUE(web.WaitForPort()) << a.Log();
    // The client object is the same but the process is new, so the port is looked up and the
    // session opened again before any action.
    ASSERT_TRUE(web.OpenSession()) << a.Log();
    EXPECT_TRUE(Contains(web.Action("getscheduler"), "\"down_limit\":30"));
    // Turned off from the page: the stopped upload is lifted.
    EXPECT_TRUE(Contains(web.Action("setscheduler", "&enabled=false"), "200 OK"));
    ASSERT_TRUE(WaitFor([&] {
        return Contains(a.Log().substr(before), "Scheduler: Apply global rule");
    })) << a.Log().substr(before);
    EXPECT_TRUE(Contains(web.Action("getscheduler"), "\"enabled\":false"));
    a.Stop();
}

TEST_F(ManagementPolicyProgramTest, APolicysPeersAndIgnoreListDecideWhatReachesTheOtherAgent) {
    Agent& a = agents_[0];
    Agent& b = agents_[1];
    a.Launch();
    b.Launch();
    ASSERT_TRUE(a.Approve()) << a.Log();
    ASSERT_TRUE(b.Approve()) << b.Log();
    // `extra`: more preferences, each with its leading comma.
    const auto policy = [&](int64_t id, const Agent& agent, const Agent& other,
                            const std::string& extra) {
        std::string preferences = agent.Preferences(other.port);
        // Puts `extra` just before the closing brace: {"k":1} with ,"ignore_list":"*.tmp" becomes
        // {"k":1,"ignore_list":"*.tmp"}. So the preferences must end in that brace and hold at
        // least one key, or the leading comma would make the JSON invalid.
        preferences.insert(preferences.size() - 1, extra);
        return R"({"m":"policy","id":)" + std::to_string(id) +
               R"(,"folders":{"items":[{"id":"docs","name":"docs","secret":")" + secret_ +
               R"(","path":")" + agent.dir + R"(/docs","preferences":)" + preferences + "}]}}";
    };
    // A deals only with a device that is not there, and leaves "*.tmp" out.
    const std::string ignore = R"(,"ignore_list":"*.tmp")";
    a.server->SendText(
        policy(1, a, b,
               ignore + R"(,"peers":{"priority":[["0000000000000000000000000000000000000001"]]})"));
    // Agent b gets no peers list, so the restriction is a's alone: b asks for a tunnel, and a is
    // the one to turn it down and log it.
    b.server->SendText(policy(1, b, a, ""));
    ASSERT_TRUE(WaitFor([&] {
        return PolicyExists(a.dir + "/docs") && PolicyExists(b.dir + "/docs");
    })) << a.Log();
    std::ofstream(a.dir + "/docs/skip.tmp") << "left out";
    std::ofstream(a.dir + "/docs/keep.txt") << "kept";
    // Shows that b did reach a and was refused. Without this wait, the missing keep.txt could
    // merely mean that the two had not met yet.
    ASSERT_TRUE(WaitFor([&] { return Contains(a.Log(), "Tunnel request from disallowed peer"); }))
        << a.Log();
    EXPECT_FALSE(PolicyExists(b.dir + "/docs/keep.txt"));

    // The same folder without a peers policy: a discovery made anew, and
    // the files reach the other agent, all but the ignored one.
    const size_t before = a.Log().size();
    a.server->SendText(policy(2, a, b, ignore));
    ASSERT_TRUE(WaitFor([&] {
        return Contains(a.Log().substr(before), "restarting its discovery");
    })) << a.Log().substr(before);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(b.dir + "/docs/keep.txt") == "kept"; })) << b.Log();
    std::ofstream(a.dir + "/docs/later.txt") << "later";
    ASSERT_TRUE(WaitFor([&] { return ReadFile(b.dir + "/docs/later.txt") == "later"; })) << b.Log();
    // skip.tmp was written before either of the files that have arrived, so its absence is the
    // work of the ignore list and not a matter of time.
    EXPECT_FALSE(PolicyExists(b.dir + "/docs/skip.tmp"));
    // Sent again unchanged: the discovery is left alone.
    const size_t again = a.Log().size();
    a.server->SendText(policy(3, a, b, ignore));
    ASSERT_TRUE(WaitFor([&] { return Contains(a.Log().substr(again), "new id: 3, status: 2"); }))
        << a.Log().substr(again);
    EXPECT_FALSE(Contains(a.Log().substr(again), "restarting its discovery"));
    a.Stop();
    b.Stop();
}

// The local API's global limits beside a policy's schedule: in force at
// once while no schedule is, kept for when the schedule is turned off, and
// kept across a restart.
TEST_F(ManagementPolicyProgramTest, TheLocalApisLimitsAreTheScheduleGlobalOnesAndSurviveARestart) {
    Agent& a = agents_[0];
    const auto launch = [&] {
        std::ofstream(a.dir + "/sync.conf")
            << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"listening_port\": " << a.port
            << ", \"config_refresh_interval\": 0, \"net.enable_api\": true, \"webui\": "
            << "{\"listen\": \"127.0.0.1:0\"}, \"management_server\": {\"host\": \""
            << a.server->address() << "\"}}";
        unlink((a.dir + "/store/http.port").c_str());
        a.pid = program_test::LaunchWithConfig(a.dir, a.dir + "/sync.conf");
    };
    // Reads the port file and the pid afresh on each call, since both belong to the current run;
    // the same lambda thus works after the restart. The URL stands in quotes because the shell
    // would otherwise take "&" as the end of a command.
    const auto api = [&](const std::string& query) {
        return program_test::Shell(
            "curl -s 'http://127.0.0.1:" + ReadFile(a.dir + "/store/http.port") + "/api?" + query +
            "&pid_as_token=" + std::to_string(a.pid) + "'");
    };
    // Matches the start of the number, so 40 would match 400 as well; the limits used here, 40,
    // 30, 70 and 55, cannot be mistaken for one another.
    const auto in_force = [&](int limit) {
        return Contains(api("method=get_prefs"), "\"download_limit\":" + std::to_string(limit));
    };
    launch();
    ASSERT_TRUE(a.Approve()) << a.Log();
    // Approval says nothing about the local API, so the test asks until it answers; the calls that
    // follow are not repeated.
    ASSERT_TRUE(WaitFor([&] { return Contains(api("method=get_version"), "version"); })) << a.Log();
    // No schedule: the limit is in force at once.
    EXPECT_TRUE(Contains(api("method=set_prefs&download_limit=40"), "download_limit"));
    // The upload limit stays at -1 because the test never sets it through the API.
    ASSERT_TRUE(WaitFor([&] {
        return Contains(a.Log(),
                        "Scheduler: Apply global rule, download limit: 40, upload limit: -1");
    })) << a.Log();
    EXPECT_TRUE(in_force(40));

    std::string rules;
    for (int day = 0; day < 7; ++day) {
        if (day != 0) rules += ",";
        rules += R"({"day":)" + std::to_string(day) +
                 R"(,"start":0,"end":24,"down_limit":30,"up_limit":10})";
    }
    a.server->SendText(R"({"m":"policy","id":5,"schedule":[)" + rules + "]}");
    ASSERT_TRUE(WaitFor([&] {
        return Contains(a.Log(), "Scheduler: Apply rule, download limit: 30, upload limit: 10");
    })) << a.Log();
    // While a rule is in force, "download_limit" reports the rule's 30 and not the global 40 set
    // before.
    ASSERT_TRUE(WaitFor([&] { return in_force(30); })) << api("method=get_prefs");
    // Set while the schedule is on: the global limit the schedule returns
    // to when it is turned off.
    api("method=set_prefs&download_limit=70");
    // Taken after the limit was set to 70, so only a line logged from here on, when the schedule
    // is turned off, can satisfy the wait.
    const size_t before = a.Log().size();
    a.server->SendText(R"({"m":"policy","id":6,"schedule":[]})");
    ASSERT_TRUE(WaitFor([&] {
        return Contains(a.Log().substr(before),
                        "Scheduler: Apply global rule, download limit: 70, upload limit: -1");
    })) << a.Log().substr(before);
    EXPECT_TRUE(WaitFor([&] { return in_force(70); })) << api("method=get_prefs");
    api("method=set_prefs&download_limit=55");
    ASSERT_TRUE(WaitFor([&] { return in_force(55); })) << api("method=get_prefs");
    a.Stop();
    // Bencoded: a key of 11 characters, "global_down", followed by the integer 55.
    EXPECT_TRUE(Contains(ReadFile(a.dir + "/store/sync.dat"), "11:global_downi55e"));

    const size_t restarted = a.Log().size();
    launch();
    // Neither the configuration nor a call sets a limit in this run, so 55 has to come from the
    // saved state.
    ASSERT_TRUE(WaitFor([&] {
        return Contains(a.Log().substr(restarted),
                        "Scheduler: Apply global rule, download limit: 55, upload limit: -1");
    })) << a.Log().substr(restarted);
    // in_force asks just once, so the API must be answering before it is used.
    ASSERT_TRUE(WaitFor([&] { return Contains(api("method=get_version"), "version"); })) << a.Log();
    EXPECT_TRUE(in_force(55));
    a.Stop();
}

}  // namespace
