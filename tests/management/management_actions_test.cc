// The agent's actions through the management client's own dispatch, with a
// connection the test plays the server of: every action answers once with
// its token, the file-system ones from a disk worker with the core's own
// completion, cancels, the one-job-per-token rule, the bound on waiting
// jobs, and the refusal of disk and upload actions on a server whose
// certificate was not checked.
#include "sync/management/management_actions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sync/fs/null_sync_files_controller.h"
#include "sync/keys/sync_secret.h"
#include "sync/management/managed_client.h"
#include "sync/management/managed_client_host.h"
#include "sync/util/benc_json.h"
#include "sync/util/path_macros.h"
#include "sync/util/platform/platform_services.h"
#include "sync/util/posix/util_posix.h"
#include "tests/fs/core_threads.h"
#include "tests/management/fake_management_link.h"

namespace {

using management_test::FakeConnector;
using minijson::Value;

// Answers the actions from public fields that a test sets between messages, and keeps what it was
// asked in others. A field left alone gives the plain case: no peers, a free device name, a
// restart that succeeds.
class RecordingActionHost : public NullManagementActionHost {
public:
    // With `peers` at 0 the list is left empty, which is how a test gets "[]"; with 2 it holds
    // "P0" and "P1".
    void WriteActiveConnections(BencodedList* connections) override {
        for (int i = 0; i < peers; ++i)
            connections->AppendDict()->SetText("pid", "P" + std::to_string(i));
    }
    // The ids are stored before the answer is chosen, so a test can check which transfers were
    // asked for even when this returns false.
    bool WriteTransfersActivity(const std::set<std::string>& ids, BencodedList* activity) override {
        activity_ids = ids;
        if (!activity_found) return false;
        activity->AppendDict()->SetText("name", "transferring");
        return true;
    }
    // Each call adds its ids to the record, so a test can check them for every message and not
    // just for the last one.
    void WriteConnectivity(const std::set<std::string>& ids, BencodedDict* payload) override {
        connectivity_ids.push_back(ids);
        // An empty set stands for no restriction and is written as one entry "all". The
        // conditional yields a temporary set, which the range-for keeps alive for the whole loop.
        for (const std::string& id : ids.empty() ? std::set<std::string>{"all"} : ids)
            payload->GetDict("transfers")->AddDict(id.c_str())->AsDict()->SetText("peer", "P");
        payload->GetDict("trackers")->AddDict("127.0.0.1:3000");
    }
    // Only "folder" is known. Once a test resets `scan_folder` this returns null for it as well,
    // which is how a folder disappears under a running session.
    std::shared_ptr<SyncFilesController> FindScanFolder(const std::string& id) override {
        return id == "folder" ? scan_folder : nullptr;
    }
    // The number grows by one with each call, so a payload tells which write it came from: the
    // first message carries id 1, the next id 2.
    void WriteFolderScans(SyncFilesController& folder, BencodedList* scans) override {
        EXPECT_EQ(&folder, scan_folder.get());
        scans->AppendDict()->SetInt("id", ++scans_written);
    }
    std::vector<std::set<std::string>> connectivity_ids;
    std::shared_ptr<SyncFilesController> scan_folder = std::make_shared<NullSyncFilesController>();
    int scans_written = 0;
    int peers = 0;
    bool activity_found = false;
    std::set<std::string> activity_ids;
    void WriteDetailedInfo(BencodedDict* report) override {
        report->GetDict("base")->SetText("name", name);
    }
    bool IsDeviceNameFixed() override { return name_fixed; }
    bool SetDeviceName(const std::string& value) override {
        name = value;
        return true;
    }
    // The value picks the reply: 0 gives "Ok", kRestartUnderWay gives "Not supported", and another
    // number is reported as an errno value.
    uint32_t RestartApplication() override { return restart_answer; }
    // These two come back unchanged as the "drives" of a folder list asked for without a path.
    std::vector<std::string> GetMountedVolumes() override { return {"/", "/mnt/disk"}; }
    bool StartLogsUpload(const ManagedLogsUpload& upload) override {
        logs.push_back(upload);
        return true;
    }
    bool StartEventsLogsUpload(const ManagedEventsLogsUpload& upload) override {
        events.push_back(upload);
        return true;
    }
    void CancelEventsLogsUpload(const std::string& token) override { cancels.push_back(token); }

    std::string name = "agent";
    bool name_fixed = false;
    uint32_t restart_answer = 0;
    std::vector<ManagedLogsUpload> logs;
    std::vector<ManagedEventsLogsUpload> events;
    std::vector<std::string> cancels;
};

// Statistics of the seconds asked for, so that a message shows its interval.
class StatsClientHost : public NullManagedClientHost {
public:
    bool WriteStats(int64_t seconds, BencodedDict* stats) override {
        stats->SetInt64("cpu", seconds);
        return true;
    }
};

// Holds the actions' disk worker until released, so that what is queued
// behind it is still running.
class GateJob : public Worker::Job {
public:
    // The job waits on a future instead of polling a flag, so it blocks the worker from the moment
    // it runs until the fixture sets the matching promise.
    explicit GateJob(std::shared_future<void> open) : open_(std::move(open)) {}
    bool Run() override {
        open_.wait();
        return true;
    }
    void Complete() override {}

private:
    std::shared_future<void> open_;
};

// Each test connects, passes messages in with Receive and reads what the client sent from the fake
// connector. Everything touching the client or the actions goes through `core_.Run`, whose
// callables fill locals by reference that are read right after it. Time stands still unless a test
// changes `now_`.
class ManagementActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into its argument, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/actions-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        drive_ = core_.disk->AddVirtualDrive(1);
        ASSERT_GE(drive_, 0);
    }
    void TearDown() override {
        // This comes first because a test that stopped at a failed assertion may have left the
        // worker blocked in the gate job, and nothing behind that job could finish.
        Release();
        // The client and the actions are released where they were created and used, while the core
        // is still there.
        core_.Run([this] {
            client_.reset();
            actions_.reset();
        });
        system(("rm -rf '" + dir_ + "'").c_str());
    }

    // A client connected to its server; `verified`: the connection checks
    // the pinned certificate.
    void Connect(bool verified = true) {
        // The actions go into the client through its receiver, and the client goes back into the
        // actions through SetClient. Both links must be in place before the first message arrives,
        // since a reply travels out through the client.
        core_.Run([this, verified] {
            actions_ = std::make_shared<ManagementActions>(core_.disk, drive_, host_);
            ManagedClient::Services services;
            services.connector = connector_;
            services.host = std::make_shared<StatsClientHost>();
            services.receiver = std::make_shared<ManagementActionsReceiver>(actions_, nullptr);
            // The clock reads the member at each call, so a test moves the client's time just by
            // assigning `now_`.
            services.clock.steady = [this] { return now_; };
            services.clock.wall = [] { return int64_t{1700000000}; };
            services.clock.random = [] { return 0u; };
            client_ = std::make_shared<ManagedClient>(std::weak_ptr<RunContext>(), services);
            actions_->SetClient(client_);
            auto config = std::make_shared<ManagementServerConfig>();
            config->host = "10.1.2.3:8445";
            config->cert_authority_fingerprint = std::make_shared<ByteVector>(32, 0xAB);
            // This flag is what separates the two kinds of connection; the fingerprint is set in
            // both.
            config->disable_cert_check = !verified;
            client_->Init(nullptr, config);
            // `connector_->current` is read after this call, because the link it names is the one
            // to be reported as established.
            client_->CheckConnection(true);
            client_->OnLinkEstablished(connector_->current);
        });
    }

    // The text enters the client as if the server had sent it over the current link. Replies that
    // need no disk work are already recorded when this returns.
    void Receive(const std::string& json) {
        core_.Run([&] { client_->OnLinkMessage(connector_->current, json); });
    }
    // Every "action" or "action_cancel" message sent so far.
    std::vector<Value> Replies() {
        std::vector<Value> replies;
        // Periodic messages such as "rtstats" or "scans" are left out, so the tests of sessions
        // can require this list to be empty.
        core_.Run([&] {
            for (const Value& sent : connector_->Sent())
                if (sent["m"].text == "action" || sent["m"].text == "action_cancel")
                    replies.push_back(sent);
        });
        return replies;
    }
    // The replies once `count` have come (the disk jobs answer later).
    std::vector<Value> WaitForReplies(size_t count) {
        // The wait is at most 3000 times 10 ms, about 30 seconds. It then returns whatever has
        // come, so a missing reply shows up as a failed size check in the caller instead of a
        // hang.
        for (int i = 0; i < 3000 && Replies().size() < count; ++i) usleep(10000);
        return Replies();
    }
    // Lets everything queued on the worker before now finish.
    void Drain() {
        // The promise lives on this stack frame and is captured by reference, so the function must
        // not return before the wait below is over.
        std::promise<void> done;
        core_.disk->RunAsync(
            drive_, [] {}, [&] { done.set_value(); });
        done.get_future().wait();
        // An empty pass through the core after the wait lets the callable that set the promise
        // finish there before the test goes on.
        core_.Run([] {});
    }
    // Can be used once per test: the promise hands out its future a single time, and a second
    // get_future would throw.
    void Hold() {
        auto job = std::make_unique<GateJob>(gate_.get_future().share());
        job->SetCompletionQueue(core_.disk->GetCoreCompletionQueue());
        held_ = true;
        core_.disk->QueueJob(std::move(job), drive_, true);
    }
    // The flag makes a repeated call harmless. TearDown calls this again after tests that released
    // the worker themselves, and setting the promise twice would throw.
    void Release() {
        if (held_) gate_.set_value();
        held_ = false;
    }
    // Joins raw JSON without escaping anything, so `extra` must start with its own comma and be
    // valid as it stands. Action("restart", "7") gives
    // {"m":"action","action":"restart","token":"7"}.
    static std::string Action(const std::string& name, const std::string& token,
                              const std::string& extra = "") {
        return "{\"m\":\"action\",\"action\":\"" + name + "\",\"token\":\"" + token + "\"" + extra +
               "}";
    }

    // Declared first and so destroyed last: the members below go away while the core threads still
    // exist.
    CoreThreads core_;
    int64_t drive_ = -1;
    std::string dir_;
    int64_t now_ = 100;
    // The connector is given the address of `now_`, which is declared above it and therefore
    // outlives the fixture's reference to it.
    std::shared_ptr<FakeConnector> connector_ = std::make_shared<FakeConnector>(&now_);
    std::shared_ptr<RecordingActionHost> host_ = std::make_shared<RecordingActionHost>();
    std::shared_ptr<ManagementActions> actions_;
    std::shared_ptr<ManagedClient> client_;
    std::promise<void> gate_;
    bool held_ = false;
};

TEST_F(ManagementActionsTest, EachDeviceActionAnswersOnceWithItsToken) {
    // A real secret is needed to get past the "Invalid secret" check; without it the size, time
    // and thread pool cases would not reach the error they expect.
    const std::string kSecret = SyncSecret::GenerateA();
    struct Case {
        const char* name;
        std::string extra;
        uint32_t restart;
        bool fixed;
        // Empty: no reply at all.
        const char* reply_key;
        std::string reply;
    };
    // The rows run in order on one connection. The first renames the device, and the later
    // refusals must leave that name alone, which is checked after the loop. For the speed test the
    // rows also show which check wins: a missing secret is reported before a missing direction.
    const std::vector<Case> cases = {
        {"set_device_name", ",\"name\":\"renamed\"", 0, false, "", ""},
        {"set_device_name", ",\"name\":\"\"", 0, false, "error", "Device name cannot be empty"},
        {"set_device_name", ",\"name\":17", 0, false, "error", "Device name cannot be empty"},
        {"set_device_name", "", 0, false, "error", "Device name cannot be empty"},
        {"set_device_name", ",\"name\":\"x\"", 0, true, "error",
         "Device name is specified in agent config"},
        {"restart", "", 0, false, "info", "Ok"},
        {"restart", "", PlatformServices::kRestartUnderWay, false, "error", "Not supported"},
        {"restart", "", EPERM, false, "error",
         "Failed to restart: " + ErrnoToString(EPERM) + " (code: 1)"},
        {"testNetworkSpeed", "", 0, false, "error", "'secret' key is missing"},
        {"testNetworkSpeed", ",\"direction\":1", 0, false, "error", "'secret' key is missing"},
        {"testNetworkSpeed", ",\"secret\":\"x\"", 0, false, "error", "'direction' key is missing"},
        {"testNetworkSpeed", ",\"secret\":\"not a secret\",\"direction\":1", 0, false, "error",
         "Invalid secret"},
        {"testNetworkSpeed", ",\"secret\":\"" + kSecret + "\",\"direction\":1,\"packetSize\":1", 0,
         false, "error", "Speed test sizes or times are out of range"},
        {"testNetworkSpeed", ",\"secret\":\"" + kSecret + "\",\"direction\":3,\"duration\":-5", 0,
         false, "error", "Speed test sizes or times are out of range"},
        {"testNetworkSpeed",
         ",\"secret\":\"" + kSecret + "\",\"direction\":2,\"packetSize\":1073741824", 0, false,
         "error", "Speed test sizes or times are out of range"},
        // A core that cannot run a test (this one has no discovery).
        {"testNetworkSpeed", ",\"secret\":\"" + kSecret + "\",\"direction\":2", 0, false, "error",
         "can't acquire thread pool, seems like I'm about to shutdown"},
    };
    Connect();
    size_t replies = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.name) + c.extra);
        host_->restart_answer = c.restart;
        host_->name_fixed = c.fixed;
        Receive(Action(c.name, "t" + std::to_string(i), c.extra));
        const std::vector<Value> sent = Replies();
        // The expected count goes up by exactly one per row, so a second reply to any earlier
        // action would be caught here too. No waiting is needed, as none of these actions uses the
        // disk.
        ASSERT_EQ(sent.size(), ++replies);
        const Value& reply = sent.back();
        EXPECT_EQ(reply["m"].text, "action");
        EXPECT_EQ(reply["token"].text, "t" + std::to_string(i));
        EXPECT_FALSE(reply.Has("complete"));
        // A successful rename is answered by a message with the token alone, without "info" or
        // "error".
        if (std::string(c.reply_key).empty()) {
            EXPECT_FALSE(reply.Has("info"));
            EXPECT_FALSE(reply.Has("error"));
        } else {
            EXPECT_EQ(reply[c.reply_key].text, c.reply);
            // A reply carries either a result or an error, so the other key must be absent and not
            // merely empty.
            EXPECT_FALSE(reply.Has(std::string(c.reply_key) == "info" ? "error" : "info"));
        }
    }
    EXPECT_EQ(host_->name, "renamed");

    Receive(Action("get_detailed_info", "42"));
    const Value info = Replies().back();
    EXPECT_EQ(info["token"].text, "42");
    Value report;
    // The report travels as JSON text inside the string "info", which is why it is parsed a second
    // time.
    ASSERT_TRUE(minijson::Parse(info["info"].text, &report)) << info["info"].text;
    // The host wrote nothing but "base"; the two lists and the settings must be present all the
    // same, with their proper kinds.
    EXPECT_EQ(report["transfers"].kind, Value::kArray);
    EXPECT_EQ(report["trackers"].kind, Value::kArray);
    EXPECT_EQ(report["settings"].kind, Value::kObject);
    EXPECT_EQ(report["base"]["name"].text, "renamed");
}

TEST_F(ManagementActionsTest, MessagesThatAreNoActionOfTheTableGetNoReply) {
    Connect();
    // Names are matched exactly: a capital letter here and a trailing space in the next message
    // both keep an action from being found.
    Receive(Action("Restart", "1"));
    Receive(Action("get_detailed_info ", "2"));
    // Then come a message without a token, one without an action, and one whose action is a list
    // instead of text.
    Receive("{\"m\":\"action\",\"action\":\"get_detailed_info\"}");
    Receive("{\"m\":\"action\",\"token\":\"3\"}");
    Receive("{\"m\":\"action\",\"action\":[1],\"token\":\"4\"}");
    // Uploads without their server or folders start nothing.
    Receive(Action("upload_logs", "5"));
    // One message lacks the folders and the next lacks the server, so each requirement is tested
    // by itself.
    Receive(Action("upload_events_log", "6", ",\"server\":\"https://a\""));
    Receive(Action("upload_events_log", "7", ",\"folders\":[\"F\"]"));
    EXPECT_TRUE(Replies().empty());
    EXPECT_TRUE(host_->logs.empty());
    EXPECT_TRUE(host_->events.empty());
    EXPECT_EQ(host_->restart_answer, 0u);
}

TEST_F(ManagementActionsTest, UploadsReachTheServerNamedWithTheManagementHostAndNoReply) {
    Connect();
    // The placeholder stands twice in the server address, and only the one in the host position is
    // replaced; the one in the query stays as text. The port 9443 written after it is kept.
    Receive(Action("upload_logs", "up1",
                   ",\"server\":\"https://{MANAGEMENT_HOST}:9443/logs?{MANAGEMENT_HOST}\","
                   "\"ping_url\":\"https://{MANAGEMENT_HOST}/ping\",\"logs_interval_from\":10,"
                   "\"logs_interval_to\":20,\"include_dumps\":true"));
    ASSERT_EQ(host_->logs.size(), 1u);
    EXPECT_EQ(host_->logs[0].server, "https://10.1.2.3:9443/logs?{MANAGEMENT_HOST}");
    EXPECT_EQ(host_->logs[0].ping_url, "https://10.1.2.3/ping");
    EXPECT_EQ(host_->logs[0].token, "up1");
    EXPECT_EQ(host_->logs[0].from, 10);
    EXPECT_EQ(host_->logs[0].to, 20);
    EXPECT_TRUE(host_->logs[0].include_dumps);
    // A flag absent from the message reads as false.
    EXPECT_FALSE(host_->logs[0].include_file_tree);

    Receive(Action("upload_events_log", "ev1",
                   ",\"server\":\"https://{MANAGEMENT_HOST}/e\",\"folders\":[\"A\",3,\"B\"],"
                   "\"rules\":{\"ranges\":[{\"start\":1,\"end\":2}]},\"estimate\":true"));
    ASSERT_EQ(host_->events.size(), 1u);
    EXPECT_EQ(host_->events[0].server, "https://10.1.2.3/e");
    // An entry that is not text, here the number 3, becomes an empty string and keeps its place in
    // the list instead of being dropped.
    EXPECT_EQ(host_->events[0].folders, (std::vector<std::string>{"A", "", "B"}));
    ASSERT_NE(host_->events[0].rules, nullptr);
    EXPECT_NE(host_->events[0].rules->GetList("ranges"), nullptr);
    EXPECT_TRUE(host_->events[0].estimate);
    // The token here names the upload to stop, so it repeats the one the upload was started with.
    Receive(Action("cancel_upload_events_log", "ev1"));
    EXPECT_EQ(host_->cancels, (std::vector<std::string>{"ev1"}));
    EXPECT_TRUE(Replies().empty());
}

TEST_F(ManagementActionsTest, AServerWhoseCertificateWasNotCheckedReachesNoDiskNorUpload) {
    Connect(false);
    Receive(Action("get_folders_list", "f", ",\"path\":\"" + dir_ + "\""));
    Receive(Action("createDirectory", "c", ",\"path\":\"" + dir_ + "/new\""));
    Receive(Action("upload_logs", "u", ",\"server\":\"https://a\""));
    Receive(Action("upload_events_log", "e", ",\"server\":\"https://a\",\"folders\":[]"));
    // An action that touches neither disk nor uploads is still answered on such a connection,
    // which proves that the refusals are not a broken link.
    Receive(Action("get_detailed_info", "i"));
    // If a directory job had been queued after all, it would have run by now. Without this the
    // check for "/new" could pass just because the worker was slow.
    Drain();
    const std::vector<Value> sent = Replies();
    ASSERT_EQ(sent.size(), 5u);
    // The refusals are sent while each message is handled, so the first four replies stand in the
    // order of the four requests.
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(sent[i]["error"].text, "The management server's certificate is not verified");
    EXPECT_TRUE(sent[4].Has("info"));
    EXPECT_TRUE(host_->logs.empty());
    EXPECT_TRUE(host_->events.empty());
    // The keyword `struct` is needed, because `stat` is also the name of the function called
    // below.
    struct stat info {};
    EXPECT_NE(stat((dir_ + "/new").c_str(), &info), 0);
}

TEST_F(ManagementActionsTest, FolderListsAndNewDirectoriesAnswerAsTheirPathsAre) {
    // The tree holds one entry of each kind: a directory, a file, a link to nothing and a link
    // back to the top. "/link", beside it, points to "/list" and serves the cases where a path
    // runs through a link.
    ASSERT_EQ(mkdir((dir_ + "/list").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ + "/list/sub").c_str(), 0755), 0);
    std::ofstream(dir_ + "/list/file.txt") << "x";
    ASSERT_EQ(symlink("/nonexistent", (dir_ + "/list/dangling").c_str()), 0);
    ASSERT_EQ(symlink(dir_.c_str(), (dir_ + "/list/up").c_str()), 0);
    ASSERT_EQ(symlink((dir_ + "/list").c_str(), (dir_ + "/link").c_str()), 0);
    ASSERT_EQ(mkdir((dir_ + "/exists").c_str(), 0755), 0);
    const std::string file = dir_ + "/list/file.txt";
    // Builds the text expected for an errno value, with the number repeated at the end: for EPERM
    // it would close with "(code: 1)".
    const auto failed = [](const char* action, int error) {
        return "Failed to " + std::string(action) + ": " + ErrnoToString(error) +
               " (code: " + std::to_string(error) + ")";
    };
    struct Case {
        std::string action;
        std::string arguments;
        const char* key;
        std::string expected;
    };
    // The order matters, as the rows share one tree. "/a/b/c" fails with ENOENT while "/a" is
    // missing, and the next row creates all three levels. A link is refused with ELOOP in the
    // middle of a path as well as at its end, and a ".." or a relative path with EINVAL.
    const std::vector<Case> cases = {
        {"get_folders_list", ",\"path\":\"\"", "info",
         "{\"drives\":[\"/\",\"/mnt/disk\"],\"path\":\"\"}"},
        {"get_folders_list", "", "info", "{\"drives\":[\"/\",\"/mnt/disk\"],\"path\":\"\"}"},
        {"get_folders_list", ",\"path\":\"" + file + "\"", "error",
         "Specified path isn't a directory"},
        {"get_folders_list", ",\"path\":\"" + dir_ + "/missing\"", "error",
         failed("list folders", ENOENT)},
        // The path itself is a link: it is not followed.
        {"get_folders_list", ",\"path\":\"" + dir_ + "/link\"", "error",
         failed("list folders", ELOOP)},
        {"get_folders_list", ",\"path\":\"" + dir_ + "/link/sub\"", "error",
         failed("list folders", ELOOP)},
        {"get_folders_list", ",\"path\":\"%FOLDERS_STORAGE%/x\"", "error",
         "Cannot build folder path, undefined path macro: %FOLDERS_STORAGE%"},
        {"createDirectory", ",\"path\":\"" + dir_ + "/one\"", "info", "Ok"},
        {"createDirectory", ",\"path\":\"" + dir_ + "/exists\"", "error",
         failed("create directory", EEXIST)},
        {"createDirectory", ",\"path\":\"" + dir_ + "/exists\",\"recursively\":true", "info", "Ok"},
        {"createDirectory", ",\"path\":\"" + dir_ + "/a/b/c\"", "error",
         failed("create directory", ENOENT)},
        {"createDirectory", ",\"path\":\"" + dir_ + "/a/b/c\",\"recursively\":true", "info", "Ok"},
        {"createDirectory", ",\"path\":\"" + dir_ + "/link/made\",\"recursively\":true", "error",
         failed("create directory recursively", ELOOP)},
        {"createDirectory", ",\"path\":\"" + dir_ + "/exists/../escaped\"", "error",
         failed("create directory", EINVAL)},
        {"createDirectory", ",\"path\":\"relative/dir\",\"recursively\":true", "error",
         failed("create directory recursively", EINVAL)},
        {"createDirectory", ",\"path\":\"\"", "error", "Path cannot be empty"},
        {"createDirectory", ",\"path\":7", "error", "Path cannot be empty"},
    };
    // The macro sources are shared by the whole process, so they are saved here and put back after
    // the loop for the tests that follow.
    const PathMacroSources saved = GetPathMacroSources();
    PathMacroSources sources = saved;
    // A source that returns an empty string counts as undefined, which is what the
    // %FOLDERS_STORAGE% row relies on.
    sources.folders_storage = [] { return std::string(); };
    SetPathMacroSources(sources);
    Connect();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.action + c.arguments);
        Receive(Action(c.action, "t" + std::to_string(i), c.arguments));
        // Waiting for each reply before sending the next request keeps the last reply that of the
        // current row, and keeps the changes on disk in the order of the table.
        const std::vector<Value> sent = WaitForReplies(i + 1);
        ASSERT_EQ(sent.size(), i + 1);
        const Value& reply = sent.back();
        EXPECT_EQ(reply["token"].text, "t" + std::to_string(i));
        EXPECT_EQ(reply[c.key].text, c.expected);
        EXPECT_FALSE(reply.Has(std::string(c.key) == "info" ? "error" : "info"));
    }
    SetPathMacroSources(saved);
    struct stat info {};
    EXPECT_EQ(stat((dir_ + "/a/b/c").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // lstat is used so that even a dangling link left at this path would be noticed.
    // "exists/../escaped" would have resolved to this place.
    EXPECT_NE(lstat((dir_ + "/escaped").c_str(), &info), 0);
    // "/link" leads to "/list", so a directory created through the link would have appeared here.
    EXPECT_NE(lstat((dir_ + "/list/made").c_str(), &info), 0);

    // Directories and links are listed, files are not; the link is named,
    // not entered.
    Receive(Action("get_folders_list", "L", ",\"path\":\"" + dir_ + "//list/\""));
    // The table left one reply per row, so this listing is the reply after those.
    const Value listed = WaitForReplies(cases.size() + 1).back();
    Value result;
    ASSERT_TRUE(minijson::Parse(listed["info"].text, &result)) << listed["info"].text;
    // The doubled and the trailing slash of the request are gone from the path in the answer.
    EXPECT_EQ(result["path"].text, dir_ + "/list");
    std::vector<std::string> names;
    for (const Value& name : result["folders"].array) names.push_back(name.text);
    // The system returns directory entries in no fixed order, so they are sorted before the
    // comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dangling", "sub", "up"}));
}

TEST_F(ManagementActionsTest, ACancelStopsTheReplyOfARunningJobOnly) {
    ASSERT_EQ(mkdir((dir_ + "/d").c_str(), 0755), 0);
    Connect();
    // With the worker held, the listing below cannot finish early, so its token is certain to be
    // in use for the duplicate and for the cancel.
    Hold();
    Receive(Action("get_folders_list", "run", ",\"path\":\"" + dir_ + "\""));
    // The token of a running job is not taken again.
    Receive(Action("createDirectory", "run", ",\"path\":\"" + dir_ + "/other\""));
    // Three cancels: one for the running job, one for a token nobody uses and one without a token.
    // Each gets its own "action_cancel" answer, the last with an empty token.
    Receive("{\"m\":\"action_cancel\",\"token\":\"run\"}");
    Receive("{\"m\":\"action_cancel\",\"token\":\"unknown\"}");
    Receive("{\"m\":\"action_cancel\"}");
    Release();
    // The cancelled listing is now done. Had it replied, that reply would stand before the one for
    // "done" and shift the positions checked below.
    Drain();
    Receive(Action("get_folders_list", "done", ",\"path\":\"" + dir_ + "\""));
    // The fifth reply is that of the listing "done". Cancelling before it came could still find
    // the job running, and the expected "Not Found" would depend on timing.
    WaitForReplies(5);
    Receive("{\"m\":\"action_cancel\",\"token\":\"done\"}");
    const std::vector<Value> sent = WaitForReplies(6);
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[0]["m"].text, "action");
    EXPECT_EQ(sent[0]["token"].text, "run");
    EXPECT_EQ(sent[0]["error"].text, "An action with this token is already running");
    EXPECT_EQ(sent[1]["m"].text, "action_cancel");
    EXPECT_EQ(sent[1]["token"].text, "run");
    EXPECT_FALSE(sent[1].Has("error"));
    EXPECT_EQ(sent[2]["token"].text, "unknown");
    EXPECT_EQ(sent[2]["error"].text, "Not Found");
    EXPECT_EQ(sent[3]["token"].text, "");
    EXPECT_EQ(sent[3]["error"].text, "Not Found");
    // The cancelled listing sent nothing; the next one answered.
    EXPECT_EQ(sent[4]["m"].text, "action");
    EXPECT_EQ(sent[4]["token"].text, "done");
    EXPECT_TRUE(sent[4].Has("info"));
    EXPECT_EQ(sent[5]["m"].text, "action_cancel");
    EXPECT_EQ(sent[5]["error"].text, "Not Found");
    struct stat info {};
    // The refused request had a valid path, so a missing directory shows that it was turned away
    // before any disk work.
    EXPECT_NE(stat((dir_ + "/other").c_str(), &info), 0);
}

TEST_F(ManagementActionsTest, AFloodOfActionsIsAnsweredOrRefusedEachAndTheQueueStaysBounded) {
    Connect();
    Hold();
    // Has to be larger than kMaxRunningJobs, or nothing would be refused.
    constexpr size_t kFlood = 10000;
    // The whole flood is handed over in a single pass through the core, with the worker held. No
    // job can complete in between and free a place, which makes the number of refusals exact.
    core_.Run([&] {
        for (size_t i = 0; i < kFlood; ++i) {
            const std::string text =
                Action("get_folders_list", std::to_string(i), ",\"path\":\"" + dir_ + "\"");
            // Each request is parsed here and given straight to the actions, without passing
            // through the client's message handling.
            BencJson parsed(text.c_str(), text.size());
            actions_->HandleActionRequest(*parsed.GetResultDict());
        }
        EXPECT_LE(actions_->GetRunningJobCount(), ManagementActions::kMaxRunningJobs);
        // The extra one allows for the gate job, which is not counted among the actions' own jobs.
        EXPECT_LE(core_.disk->GetQueueLength(drive_), ManagementActions::kMaxRunningJobs + 1);
    });
    Release();
    const std::vector<Value> sent = WaitForReplies(kFlood);
    ASSERT_EQ(sent.size(), kFlood);
    size_t refused = 0;
    std::set<std::string> tokens;
    for (const Value& reply : sent) {
        tokens.insert(reply["token"].text);
        if (reply["error"].text == "Too many actions are running") ++refused;
    }
    // As many different tokens as replies means that each request was answered exactly once.
    EXPECT_EQ(tokens.size(), kFlood);
    // The bound is filled by the first requests and every later one is refused, so the refusals
    // are the flood less the bound.
    EXPECT_EQ(refused, kFlood - ManagementActions::kMaxRunningJobs);
    // Finished jobs must give their places back, otherwise the bound would block actions for good
    // after a flood.
    core_.Run([&] { EXPECT_EQ(actions_->GetRunningJobCount(), 0u); });
}

TEST_F(ManagementActionsTest, WithoutItsDiskPoolsAnActionSaysSo) {
    core_.Run([this] {
        // An empty weak pointer stands for a disk layer that is gone, and -1 for a drive that was
        // not obtained. Connect cannot be used, since it passes the real ones.
        actions_ = std::make_shared<ManagementActions>(std::weak_ptr<DiskIO>(), -1, host_);
        ManagedClient::Services services;
        services.connector = connector_;
        services.receiver = std::make_shared<ManagementActionsReceiver>(actions_, nullptr);
        client_ = std::make_shared<ManagedClient>(std::weak_ptr<RunContext>(), services);
        actions_->SetClient(client_);
        auto config = std::make_shared<ManagementServerConfig>();
        config->host = "10.1.2.3:8445";
        config->cert_authority_fingerprint = std::make_shared<ByteVector>(32, 0xAB);
        client_->Init(nullptr, config);
        client_->CheckConnection(true);
        client_->OnLinkEstablished(connector_->current);
    });
    Receive(Action("get_folders_list", "p", ",\"path\":\"/\""));
    Receive(Action("createDirectory", "q", ",\"path\":\"" + dir_ + "/x\""));
    // The replies are read without waiting: with no worker to queue on, the error is sent while
    // the message is handled.
    const std::vector<Value> sent = Replies();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["error"].text, "Can't acquire thread pool");
    EXPECT_EQ(sent[1]["error"].text, "Can't acquire thread pool");
    // An action that failed to start must not stay counted as running.
    core_.Run([&] { EXPECT_EQ(actions_->GetRunningJobCount(), 0u); });
}

TEST_F(ManagementActionsTest, RealtimeStatisticsComeAtTheirIntervalUntilTheirEndAndRenewBySource) {
    Connect();
    // Ticks once for every second up to and including `until`, then sets the time back to it. The
    // next call therefore ticks that same second again, and the counts below also show that a
    // repeated tick sends nothing twice.
    const auto tick_to = [&](int64_t until) {
        for (; now_ <= until; ++now_) core_.Run([&] { client_->OnSecondsTick(now_); });
        now_ = until;
    };
    // (source, the tick it came at, its statistics' seconds) of each message.
    const auto messages = [&] {
        std::vector<std::string> seen;
        core_.Run([&] {
            for (const Value& sent : connector_->Sent()) {
                if (sent["m"].text != "rtstats") continue;
                Value stats;
                EXPECT_TRUE(minijson::Parse(sent["stats"].text, &stats)) << sent["stats"].text;
                // The fake statistics return the seconds they were asked for, so "s1/5" means a
                // message of source s1 covering 5 seconds.
                seen.push_back(sent["source"].text + "/" + std::to_string(stats["cpu"].integer));
            }
        });
        return seen;
    };
    const auto start = [&](const std::string& source, const std::string& rest) {
        Receive(Action("sendRealtimeStats", "unused", ",\"source\":\"" + source + "\"" + rest));
    };
    // Started at 100 with a duration of 12, the session ends at 112. It sends on its first tick at
    // 100 and then every 5 seconds.
    start("s1", ",\"interval\":5,\"duration\":12");
    tick_to(100);
    tick_to(104);
    EXPECT_EQ(messages().size(), 1u);
    // 105, 110, then 115 at or after its end: the last one.
    tick_to(130);
    EXPECT_EQ(messages(), (std::vector<std::string>{"s1/5", "s1/5", "s1/5", "s1/5"}));
    // The message at 115 is past the end of 112, so the session is removed along with it.
    core_.Run([&] { EXPECT_EQ(actions_->GetRealtimeSessions().GetCount(), 0u); });

    // Renewed before its end by its source: the new interval and end.
    start("s2", ",\"interval\":2,\"duration\":3");
    // The session began at 130 and would end at 133, so it is still alive when it is renewed at
    // 132.
    tick_to(132);
    // The new end counts from the moment of renewal: 132 plus 20 is 152.
    start("s2", ",\"interval\":4,\"duration\":20");
    core_.Run([&] {
        const RealtimeSession* renewed = actions_->GetRealtimeSessions().Find("s2");
        ASSERT_NE(renewed, nullptr);
        EXPECT_EQ(renewed->GetInterval(), 4);
        EXPECT_EQ(renewed->GetEnd(), 152);
    });
    tick_to(160);
    size_t from_s2 = 0;
    // rfind with position 0 only matches at the start of the text, and the comparison adds 1 or 0
    // to the count.
    for (const std::string& message : messages()) from_s2 += message.rfind("s2/", 0) == 0;
    // 130 and 132 every 2 s, then 136, 140, ... 152 every 4 s.
    EXPECT_EQ(from_s2, 7u);

    // A duration of 0 sends once; no source, nothing; an interval of 0 sends
    // no statistics; a duration of ages and a negative interval are taken.
    const size_t before = messages().size();
    // With no duration the end is the starting second itself, 160, so the first message is also
    // the last.
    start("once", ",\"interval\":9");
    start("", ",\"interval\":1,\"duration\":50");
    start("zero", ",\"duration\":3");
    // 160 plus this duration does not fit in 64 bits; the end must stop at the largest value
    // instead of wrapping to a time in the past. The negative interval is raised to 0.
    start("ages", ",\"interval\":-7,\"duration\":9223372036854775807");
    core_.Run([&] {
        EXPECT_EQ(actions_->GetRealtimeSessions().Find(""), nullptr);
        ASSERT_NE(actions_->GetRealtimeSessions().Find("ages"), nullptr);
        EXPECT_EQ(actions_->GetRealtimeSessions().Find("ages")->GetEnd(),
                  std::numeric_limits<int64_t>::max());
        EXPECT_EQ(actions_->GetRealtimeSessions().Find("ages")->GetInterval(), 0);
    });
    // Passes 163, the end of "zero", so that its removal can be checked along with its silence.
    tick_to(170);
    std::vector<std::string> later = messages();
    // Drops the messages of the earlier sessions, so that only those sent since `before` are
    // counted.
    later.erase(later.begin(), later.begin() + static_cast<long>(before));
    EXPECT_EQ(std::count(later.begin(), later.end(), "once/9"), 1);
    EXPECT_EQ(std::count_if(later.begin(), later.end(),
                            [](const std::string& m) { return m.rfind("zero/", 0) == 0; }),
              0);
    // "zero" ended at its time although it had sent nothing, so a session does not need a message
    // to be removed.
    core_.Run([&] {
        EXPECT_EQ(actions_->GetRealtimeSessions().Find("zero"), nullptr);
        EXPECT_EQ(actions_->GetRealtimeSessions().Find("once"), nullptr);
    });

    // Sources past the bound start nothing; every request is still taken.
    for (int i = 0; i < 200; ++i) start("many-" + std::to_string(i), ",\"duration\":100");
    // "ages" is still alive and takes one of the places, so the 200 new sources fill up the rest
    // and the count stops exactly at the bound.
    core_.Run([&] {
        EXPECT_EQ(actions_->GetRealtimeSessions().GetCount(), RealtimeSessions::kMaxSessions);
    });
    // Sessions send no "action" replies.
    EXPECT_TRUE(Replies().empty());
}

TEST_F(ManagementActionsTest, LiveConnectionsAreSentAsTheirListEvenWhenEmpty) {
    Connect();
    // Started at 100 for one second, so it is due at 100 and at its end, 101.
    Receive(
        Action("sendActiveConnections", "x", ",\"source\":\"conn\",\"interval\":1,\"duration\":1"));
    core_.Run([&] { client_->OnSecondsTick(now_); });
    // The peers appear between the two ticks, which makes the first payload the empty list and the
    // second the full one.
    host_->peers = 2;
    ++now_;
    core_.Run([&] { client_->OnSecondsTick(now_); });
    // A third tick, at 102, shows that nothing follows the end.
    ++now_;
    core_.Run([&] { client_->OnSecondsTick(now_); });
    std::vector<std::string> payloads;
    core_.Run([&] {
        for (const Value& sent : connector_->Sent()) {
            if (sent["m"].text != "connections") continue;
            EXPECT_EQ(sent["source"].text, "conn");
            payloads.push_back(sent["connections"].text);
        }
    });
    EXPECT_EQ(payloads, (std::vector<std::string>{"[]", "[{\"pid\":\"P0\"},{\"pid\":\"P1\"}]"}));
    core_.Run([&] { EXPECT_EQ(actions_->GetRealtimeSessions().GetCount(), 0u); });
}

TEST_F(ManagementActionsTest, ActivityIsSentForItsTransfersOnlyWhileAllOfThemExist) {
    Connect();
    // Without ids, nothing starts.
    Receive(Action("sendTransfersActivity", "x", ",\"source\":\"none\",\"duration\":9"));
    // An empty id and a number are both unusable, so this list counts as having no ids.
    Receive(Action("sendTransfersActivity", "x",
                   ",\"source\":\"none2\",\"duration\":9,\"folderIds\":[\"\",4]"));
    // The repeated "B" and the empty id fall away, which leaves the set of A and B.
    Receive(Action("sendTransfersActivity", "x",
                   ",\"source\":\"act\",\"interval\":1,\"duration\":5,"
                   "\"folderIds\":[\"B\",\"\",\"A\",\"B\"]"));
    core_.Run([&] { EXPECT_EQ(actions_->GetRealtimeSessions().GetCount(), 1u); });
    // A transfer gone: nothing that tick, the session stays.
    core_.Run([&] { client_->OnSecondsTick(now_); });
    // The host was asked for the right transfers although it then refused, so the silence of this
    // tick comes from its answer.
    EXPECT_EQ(host_->activity_ids, (std::set<std::string>{"A", "B"}));
    // From here on the host finds the transfers, so the tick at 101 is the first to send.
    host_->activity_found = true;
    ++now_;
    core_.Run([&] { client_->OnSecondsTick(now_); });
    std::vector<std::string> payloads;
    core_.Run([&] {
        for (const Value& sent : connector_->Sent())
            if (sent["m"].text == "activity") {
                EXPECT_EQ(sent["source"].text, "act");
                payloads.push_back(sent["activity"].text);
            }
        EXPECT_NE(actions_->GetRealtimeSessions().Find("act"), nullptr);
    });
    // One payload for two ticks: nothing was sent for the one at 100, neither then nor later.
    EXPECT_EQ(payloads, (std::vector<std::string>{"[{\"name\":\"transferring\"}]"}));
}

TEST_F(ManagementActionsTest, ConnectivityComesForItsFoldersAndARenewalKeepsThem) {
    Connect();
    Receive(Action("sendConnectivity", "x",
                   ",\"source\":\"net\",\"interval\":2,\"duration\":4,\"folderIds\":[\"A\",\"\"]"));
    // Ticks 100, 101 and 102, of which the first and the last send, and leaves the time at 103,
    // before the end at 104.
    for (int i = 0; i < 3; ++i) {
        core_.Run([&] { client_->OnSecondsTick(now_); });
        ++now_;
    }
    // Renewed before its end with other folders: the first list stays.
    Receive(Action("sendConnectivity", "x",
                   ",\"source\":\"net\",\"interval\":2,\"duration\":4,\"folderIds\":[\"B\"]"));
    // Runs well past the new end of 107, so that any message after the last one would be counted
    // as well.
    for (; now_ <= 112; ++now_) core_.Run([&] { client_->OnSecondsTick(now_); });
    std::vector<std::string> payloads;
    core_.Run([&] {
        for (const Value& sent : connector_->Sent()) {
            if (sent["m"].text != "connectivity") continue;
            EXPECT_EQ(sent["source"].text, "net");
            payloads.push_back(sent["connectivity"].text);
        }
        EXPECT_EQ(actions_->GetRealtimeSessions().GetCount(), 0u);
    });
    // 100, 102, then renewed at 103 to end at 107: 104, 106, 108.
    ASSERT_EQ(payloads.size(), 5u);
    Value payload;
    ASSERT_TRUE(minijson::Parse(payloads[0], &payload)) << payloads[0];
    EXPECT_EQ(payload["transfers"]["A"]["peer"].text, "P");
    EXPECT_TRUE(payload["trackers"].Has("127.0.0.1:3000"));
    // Every message asked for A alone: the empty id was dropped at the start, and the B of the
    // renewal did not replace the first list.
    for (const std::set<std::string>& ids : host_->connectivity_ids)
        EXPECT_EQ(ids, (std::set<std::string>{"A"}));
    EXPECT_TRUE(Replies().empty());
}

TEST_F(ManagementActionsTest, FolderScansComeWhileTheFolderLivesAndAtOnceWhenPushed) {
    Connect();
    // A job, an unknown id, or none: nothing starts.
    Receive(Action("sendFolderScanStats", "x",
                   ",\"source\":\"s\",\"duration\":9,\"folderId\":\"job\""));
    Receive(Action("sendFolderScanStats", "x", ",\"source\":\"s\",\"duration\":9"));
    // Both requests used the source "s", which is free for the valid one that follows.
    core_.Run([&] { EXPECT_EQ(actions_->GetRealtimeSessions().GetCount(), 0u); });
    // With an interval of 60 seconds, a second message within this second or the next can only
    // come from a push.
    Receive(Action("sendFolderScanStats", "x",
                   ",\"source\":\"s\",\"interval\":60,\"duration\":600,\"folderId\":\"folder\""));
    core_.Run([&] { client_->OnSecondsTick(now_); });
    ++now_;
    // A rescan the server asked for: sent now, not at the next interval.
    core_.Run([&] { client_->PushScanStats(); });
    // At 101 nothing is due, so this tick must not add a third message.
    core_.Run([&] { client_->OnSecondsTick(now_); });
    const auto scans = [&] {
        std::vector<std::string> seen;
        core_.Run([&] {
            for (const Value& sent : connector_->Sent())
                if (sent["m"].text == "scans") {
                    EXPECT_EQ(sent["source"].text, "s");
                    seen.push_back(sent["scans"].text);
                }
        });
        return seen;
    };
    EXPECT_EQ(scans(), (std::vector<std::string>{"[{\"id\":1}]", "[{\"id\":2}]"}));
    // The folder gone: its due message is an empty list, and the session
    // ends with it.
    host_->scan_folder.reset();
    // 161 is late enough whether the interval counts from the message at 100 or from the push at
    // 101.
    now_ += 60;
    core_.Run([&] { client_->OnSecondsTick(now_); });
    // The session ended with the empty list, so this push finds nothing to send for and the
    // messages stay at three.
    core_.Run([&] { client_->PushScanStats(); });
    EXPECT_EQ(scans(), (std::vector<std::string>{"[{\"id\":1}]", "[{\"id\":2}]", "[]"}));
    core_.Run([&] { EXPECT_EQ(actions_->GetRealtimeSessions().GetCount(), 0u); });
}

}  // namespace
