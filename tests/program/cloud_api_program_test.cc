// A folder in an S3 bucket (s3rver) added, as a user adds it, through the
// command API of a running program, while a proxy between the program and
// the store (s3_fault_proxy.py) holds every request unanswered or answers
// each with 503: the API answers the add at once and every later command
// while the store keeps the folder's requests waiting, and the folder reaches
// the store once it answers again. The web UI's "Add folder" takes a store's
// location the same way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "sync/util/benc_json.h"
#include "tests/cloud/cloud_test_support.h"
#include "tests/program/program_launch.h"
#include "tests/program/started_program_test.h"

namespace {

using program_test::Contains;
using program_test::ReadFile;
using program_test::Shell;
using Clock = std::chrono::steady_clock;

constexpr const char* kCloudApiBucket = "vudi-cloud";

using program_test::WaitFor;

int CloudApiCount(const std::string& text, const std::string& part) {
    int found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++found;
    return found;
}

// A command's reply, read as JSON.
class CloudApiJson {
public:
    explicit CloudApiJson(std::string text) : text_(std::move(text)), json_(text_.c_str()) {}
    int64_t Int(const char* key) const { return dict().GetInt64(key, -1); }
    std::string Text(const char* key) const { return dict().GetText(key); }
    const std::string& text() const { return text_; }

private:
    const BencodedDict& dict() const {
        const BencodedDict* dict = json_.GetResultDict();
        return dict != nullptr ? *dict : empty_;
    }

    std::string text_;
    mutable BencJson json_;
    BencodedDict empty_;
};

// One way the store keeps the folder waiting: the proxy's mode and the line
// its record shows, `times` times, while the store misbehaves.
struct WaitingStore {
    const char* name;
    const char* mode;
    const char* recorded;
    int times;
};

std::ostream& operator<<(std::ostream& out, const WaitingStore& store) {
    return out << store.name;
}

class CloudStoreProgramTest : public program_test::StartedProgramTest {
protected:
    CloudStoreProgramTest() : StartedProgramTest({"/data", "/s3rver"}) {}

    void SetUp() override {
        StartedProgramTest::SetUp();
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
        const std::string missing = cloudtest::S3rverMissing();
        if (!missing.empty()) GTEST_SKIP() << "s3rver tests skipped: " << missing;
        store_ = std::make_unique<cloudtest::S3rver>(dir_ + "/s3rver", kCloudApiBucket);
        ASSERT_TRUE(store_->ok()) << "s3rver did not start";
        mode_file_ = dir_ + "/proxy.mode";
        record_ = dir_ + "/proxy-requests.txt";
        proxy_ = std::make_unique<httptest::Child>(
            std::vector<std::string>{
                "/usr/bin/env", "python3",
                std::string(VUDI_SOURCE_DIR) + "/tests/program/s3_fault_proxy.py",
                std::to_string(store_->port()), mode_file_, record_},
            true);
        ASSERT_NE(proxy_->port(), 0) << "the proxy did not start";
    }
    void TearDown() override {
        // The proxy lets go of what it holds before it goes.
        SetMode("healthy");
        StartedProgramTest::TearDown();
        proxy_.reset();
        store_.reset();
    }

    void SetMode(const std::string& mode) const {
        if (mode_file_.empty()) return;
        const std::string partial = mode_file_ + ".new";
        std::ofstream(partial) << mode << "\n";
        std::rename(partial.c_str(), mode_file_.c_str());
    }
    std::string Record() const { return ReadFile(record_); }

    bool StartProgram() {
        const std::string config = dir_ + "/sync.conf";
        std::ofstream(config)
            << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, "
               "\"listening_port\": "
            << httptest::FreePort()
            << ", \"webui\": {\"listen\": \"127.0.0.1:0\"}, "
               "\"net.enable_api\": true, \"folder_defaults.use_tracker\": false, "
               "\"folder_defaults.use_relay\": false, "
               "\"folder_defaults.lan_discovery_mode\": 0, \"directory_root\": \""
            << dir_ << "/data\"}";
        pid_ = program_test::LaunchWithConfig(dir_, config, -1, -1, VUDI_EXECUTABLE, {});
        port_ = WaitForHttpPort();
        return !port_.empty() && WaitFor([&] { return Contains(Version(), "version"); });
    }

    // Each command is given a time of its own: one the program leaves
    // unanswered shows as an empty reply.
    std::string Get(const std::string& query) const {
        return Shell("curl -s -m 30 'http://127.0.0.1:" + port_ + "/api?" + query + "'");
    }
    std::string Change(const std::string& query) const {
        return Get(query + "&pid_as_token=" + std::to_string(pid_));
    }
    std::string Version() const { return Get("method=get_version"); }

    // The bucket's account, the proxy as its endpoint, stored as a user
    // stores it.
    void SetCredentials(const std::string& secret_suffix = std::string()) const {
        const S3Credentials c = store_->Credentials();
        ASSERT_EQ(Change("method=set_cloud_credentials&provider=s3&key=" + c.access_id +
                         "&secret=" + c.access_secret + secret_suffix +
                         "&bucket=" + kCloudApiBucket + "&region=" + c.region +
                         "&endpoint=127.0.0.1:" + std::to_string(proxy_->port()) + "&proto=http"),
                  R"({"error":0})");
    }

    std::string Logs() { return "log:\n" + Log() + "\nproxy:\n" + Record(); }

    // An action of the web UI, in a session opened as the page opens one.
    std::string WebAction(const std::string& query) {
        const std::string jar = dir_ + "/cookies";
        if (web_token_.empty()) {
            const std::string page = Shell("curl -s -m 30 -c " + jar +
                                           " 'http://127.0.0.1:" + port_ + "/gui/token.html'");
            const std::string open = "<div id='token' style='display:none;'>";
            const size_t at = page.find(open);
            if (at == std::string::npos) return std::string();
            web_token_ =
                page.substr(at + open.size(), page.find('<', at + open.size()) - at - open.size());
        }
        return Shell("curl -s -m 30 -b " + jar + " 'http://127.0.0.1:" + port_ +
                     "/gui/?token=" + web_token_ + "&action=" + query + "'");
    }

    std::string web_token_;

    std::string mode_file_;
    std::string record_;
    std::string port_;
    std::unique_ptr<cloudtest::S3rver> store_;
    std::unique_ptr<httptest::Child> proxy_;
};

class CloudApiProgramTest : public CloudStoreProgramTest,
                            public ::testing::WithParamInterface<WaitingStore> {};

TEST_P(CloudApiProgramTest, TheApiAnswersWhileTheStoreKeepsANewFolderWaiting) {
    const WaitingStore& waiting = GetParam();
    ASSERT_TRUE(StartProgram()) << Logs();
    SetCredentials();
    CloudApiJson secrets(Change("method=get_secrets"));
    const std::string secret = secrets.Text("read_write");
    ASSERT_FALSE(secret.empty()) << secrets.text();

    SetMode(waiting.mode);
    const std::string location = std::string("cloud:/s3/acct/") + kCloudApiBucket + "/shared";
    CloudApiJson added(Change("method=add_folder&dir=" + location + "&secret=" + secret));
    ASSERT_EQ(added.Int("error"), 0) << added.text() << Logs();

    // The folder's requests reach the store and wait there...
    ASSERT_TRUE(WaitFor([&] { return CloudApiCount(Record(), waiting.recorded) >= waiting.times; }))
        << Logs();
    // ...while every command is answered: the folder is among the folders,
    // and pausing and resuming it take effect at once.
    EXPECT_TRUE(Contains(Version(), "version")) << Logs();
    EXPECT_TRUE(Contains(Change("method=get_folders"), "shared")) << Logs();
    const std::string id = std::to_string(added.Int("id"));
    EXPECT_EQ(CloudApiJson(Change("method=set_folder_prefs&id=" + id + "&paused=1")).Int("paused"),
              1)
        << Logs();
    EXPECT_EQ(CloudApiJson(Change("method=set_folder_prefs&id=" + id + "&paused=0")).Int("paused"),
              0)
        << Logs();
    EXPECT_TRUE(Contains(Version(), "version")) << Logs();

    // Once the store answers, the folder makes its place there.
    SetMode("healthy");
    EXPECT_TRUE(WaitFor([&] {
        return Contains(Record(), "PUT /" + std::string(kCloudApiBucket) + "/shared/ 200");
    })) << Logs();

    // Removed while the store misbehaves again, the folder goes at once.
    SetMode(waiting.mode);
    EXPECT_EQ(CloudApiJson(Change("method=remove_folder&id=" + id)).Int("error"), 0) << Logs();
    EXPECT_EQ(Change("method=get_folders"), "[]") << Logs();
    EXPECT_TRUE(Contains(Version(), "version")) << Logs();
}

// Stopped while a new folder's set-up still waits on the store, the program
// ends cleanly: the stop gives up the store's requests instead of waiting
// them out or leaving the folder behind.
TEST_P(CloudApiProgramTest, AProgramStoppedWhileANewFolderWaitsOnItsStoreEndsCleanly) {
    const WaitingStore& waiting = GetParam();
    ASSERT_TRUE(StartProgram()) << Logs();
    SetCredentials();
    const std::string secret = CloudApiJson(Change("method=get_secrets")).Text("read_write");
    ASSERT_FALSE(secret.empty());
    SetMode(waiting.mode);
    const std::string location = std::string("cloud:/s3/acct/") + kCloudApiBucket + "/shared";
    CloudApiJson added(Change("method=add_folder&dir=" + location + "&secret=" + secret));
    ASSERT_EQ(added.Int("error"), 0) << added.text() << Logs();
    ASSERT_TRUE(WaitFor([&] { return CloudApiCount(Record(), waiting.recorded) >= waiting.times; }))
        << Logs();

    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) << Logs();
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << Logs();
    EXPECT_FALSE(Contains(Log(), "assert failed")) << Logs();
}

// A program started again with its folder in a store that answers every
// request 503 answers the API while the folder tries again.
TEST_F(CloudStoreProgramTest, AProgramStartedWhileItsStoreAnswers503KeepsAnswering) {
    ASSERT_TRUE(StartProgram()) << Logs();
    SetCredentials();
    const std::string secret = CloudApiJson(Change("method=get_secrets")).Text("read_write");
    const std::string location = std::string("cloud:/s3/acct/") + kCloudApiBucket + "/shared";
    ASSERT_EQ(CloudApiJson(Change("method=add_folder&dir=" + location + "&secret=" + secret))
                  .Int("error"),
              0)
        << Logs();
    ASSERT_TRUE(WaitFor([&] {
        return Contains(Record(), "PUT /" + std::string(kCloudApiBucket) + "/shared/ 200");
    })) << Logs();
    EXPECT_EQ(Change("method=shutdown"), R"({"error":0})");
    ASSERT_TRUE(WaitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; })) << Logs();
    pid_ = -1;
    std::remove((dir_ + "/store/http.port").c_str());

    SetMode("busy");
    const int before = CloudApiCount(Record(), " 503");
    ASSERT_TRUE(StartProgram()) << Logs();
    ASSERT_TRUE(WaitFor([&] { return CloudApiCount(Record(), " 503") >= before + 2; })) << Logs();
    EXPECT_TRUE(Contains(Version(), "version")) << Logs();
    EXPECT_TRUE(Contains(Change("method=get_folders"), location)) << Logs();
}

// A store that refuses the folder's account (as for a wrong secret): the folder
// shows the store's answer and what to check, over the API and on the web
// UI's card, and nothing in the store is deleted.
TEST_F(CloudStoreProgramTest, AStoreThatRefusesTheAccountShowsWhyAndWhatToCheck) {
    ASSERT_TRUE(StartProgram()) << Logs();
    SetCredentials();
    SetMode("refuse");
    const std::string secret = CloudApiJson(Change("method=get_secrets")).Text("read_write");
    const std::string location = std::string("cloud:/s3/acct/") + kCloudApiBucket + "/shared";
    ASSERT_EQ(CloudApiJson(Change("method=add_folder&dir=" + location + "&secret=" + secret))
                  .Int("error"),
              0)
        << Logs();

    const std::string refused = "failed to query folder path, error 403";
    std::string folders;
    ASSERT_TRUE(WaitFor([&] {
        folders = Change("method=get_folders");
        return Contains(folders, refused);
    })) << folders
        << Logs();
    EXPECT_TRUE(Contains(folders, "\"error\":103")) << folders;
    EXPECT_TRUE(Contains(folders, "\"error_text\":\"" + refused + "\"")) << folders;
    for (const char* check : {"access key", "secret", "bucket or container", "endpoint"})
        EXPECT_TRUE(Contains(folders, check)) << check << "\n" << folders;

    const std::string card = WebAction("getsyncfolders");
    EXPECT_TRUE(Contains(card, "\"description\":\"" + refused + "\"")) << card;
    EXPECT_TRUE(Contains(card, "\"advice\":\"The store refused the folder's account")) << card;
    EXPECT_FALSE(Contains(Record(), "DELETE ")) << Logs();
}

// The web UI's "Add folder" sends the location typed in as its path: a store's
// location is taken, and the page's later requests are answered while the
// store holds the folder's first request.
using CloudWebuiProgramTest = CloudStoreProgramTest;

TEST_F(CloudWebuiProgramTest, TheWebUiAddsAFolderInAStoreThatHoldsItsRequests) {
    ASSERT_TRUE(StartProgram()) << Logs();
    SetCredentials();
    SetMode("stall");
    const std::string location = std::string("cloud:/s3/acct/") + kCloudApiBucket + "/shared";
    const std::string added = WebAction("addsyncfolder&path=" + location + "&secret=&force=true");
    EXPECT_TRUE(Contains(added, "\"folderid\":\"")) << added << Logs();
    ASSERT_TRUE(WaitFor([&] { return Contains(Record(), "HELD "); })) << Logs();
    EXPECT_TRUE(Contains(WebAction("getsyncfolders"), location)) << Logs();
    EXPECT_TRUE(Contains(Version(), "version")) << Logs();

    SetMode("healthy");
    EXPECT_TRUE(WaitFor([&] {
        return Contains(Record(), "PUT /" + std::string(kCloudApiBucket) + "/shared/ 200");
    })) << Logs();
}

INSTANTIATE_TEST_SUITE_P(Stores, CloudApiProgramTest,
                         ::testing::Values(
                             // Every request held unanswered: the first one the folder makes.
                             WaitingStore{"stalled", "stall", "HELD ", 1},
                             // Every request answered 503: the folder tries again, and again.
                             WaitingStore{"busy", "busy", " 503", 2}),
                         [](const ::testing::TestParamInfo<WaitingStore>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
