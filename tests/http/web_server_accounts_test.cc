// Who may use the web server on this computer: without a password only the
// account that runs it, and the process id as a token only from that
// account. The other account is "nobody", reached with runuser and curl;
// switching accounts needs root, as in CI.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "sync/core/run_context.h"
#include "sync/http/web_server.h"
#include "sync/http/webui_server_settings.h"
#include "sync/http/webui_settings.h"
#include "sync/net/network_thread.h"
#include "sync/settings/global_settings.h"
#include "sync/util/net/network_lock.h"
#include "tests/support/shell_output.h"
#include "tests/support/temp_folder.h"

namespace {

using test_support::Shell;

class IndexOnly : public WebuiFiles {
public:
    int GetFile(const std::string& path, std::string* out) override {
        if (path != "index.html") return 2;
        *out = "<html>index</html>";
        return 0;
    }
};

class WebServerAccountsTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        webui_->enable = 1;
        general_->net_enable_api = true;
        webui_->SetListen("127.0.0.1:0");
        network_.Start();
        WebServer::Hooks hooks;
        hooks.files = std::make_shared<IndexOnly>();
        hooks.clock = [this] { return now_.load(); };
        hooks.peer_id_hex = [] { return std::string(40, 'A'); };
        hooks.webui = webui_;
        hooks.general = general_;
        server_ = std::make_shared<WebServer>(context_.settings, dir_, hooks);
        NetworkLockHolder lock;
        server_->StartListening(network_);
    }
    void TearDown() override {
        {
            NetworkLockHolder lock;
            server_->StopListening();
        }
        network_.Stop();
        server_.reset();
        TempFolderTest::TearDown();
    }
    // The whole answer to curl, run by this process's account or by nobody.
    std::string Get(bool as_nobody, const std::string& path, const std::string& options = "") {
        const std::string url = "'http://127.0.0.1:" + std::to_string(server_->port()) + path + "'";
        return Shell(std::string(as_nobody ? "runuser -u nobody -- " : "") + "curl -s -i " +
                     options + url);
    }
    static bool Has(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    RunContext context_;
    NetworkThread network_;
    std::shared_ptr<WebServer> server_;
    std::atomic<time_t> now_{1700000000};
    // The server's own web UI settings.
    std::shared_ptr<WebuiSettings> webui_ = std::make_shared<WebuiSettings>();
    // The general settings of the server's core.
    std::shared_ptr<GeneralSettings> general_ = std::make_shared<GeneralSettings>();
};

TEST_F(WebServerAccountsTest, WithoutAPasswordOnlyTheProgramsOwnAccountIsServed) {
    if (geteuid() != 0) GTEST_SKIP() << "another account needs root to be taken";
    ASSERT_NE(server_->port(), 0);
    struct Case {
        const char* path;
        const char* own_answer;  // part of the answer to this process's account
    };
    // The API's answers come from its null form here: reaching it is enough.
    const Case cases[] = {
        {"/gui/", "<html>index</html>"},
        {"/gui/token.html", "<div id='token'"},
        {"/api?method=get_version", "not available"},
        {"/api?method=get_folders&pid_as_token=1", "not available"},
    };
    for (const Case& c : cases) {
        std::string answer = Get(false, c.path);
        EXPECT_TRUE(Has(answer, c.own_answer)) << c.path << answer;
        answer = Get(true, c.path);
        EXPECT_TRUE(Has(answer, "HTTP/1.1 403 ERROR")) << c.path << answer;
        EXPECT_TRUE(Has(answer, "only the account that runs the program may use it"))
            << c.path << answer;
        EXPECT_FALSE(Has(answer, c.own_answer)) << c.path << answer;
    }
}

TEST_F(WebServerAccountsTest, WithAPasswordTheProcessIdIsATokenOnlyForTheOwnAccount) {
    if (geteuid() != 0) GTEST_SKIP() << "another account needs root to be taken";
    webui_->username.Set("admin");
    ASSERT_TRUE(SetWebuiPassword(*webui_, "s3cret"));
    const std::string login = "-u admin:s3cret ";
    // The login lets the other account in as anyone holding it...
    std::string answer = Get(true, "/gui/", login);
    EXPECT_TRUE(Has(answer, "<html>index</html>")) << answer;
    answer = Get(true, "/api?method=get_version", login);
    EXPECT_TRUE(Has(answer, "not available")) << answer;
    // ...but the process id, which any account can read, is no token of its.
    const std::string with_pid = "/api?method=get_folders&pid_as_token=" + std::to_string(getpid());
    answer = Get(true, with_pid, login);
    EXPECT_TRUE(Has(answer, "HTTP/1.1 403 ERROR")) << answer;
    EXPECT_TRUE(Has(answer, "pid_as_token is taken only from the account that runs the program"))
        << answer;
    answer = Get(false, with_pid, login);
    EXPECT_TRUE(Has(answer, "not available")) << answer;
    // Without the login the other account gets the challenge, as anyone.
    answer = Get(true, "/gui/");
    EXPECT_TRUE(Has(answer, "HTTP/1.1 401 Unauthorized")) << answer;
}

TEST_F(WebServerAccountsTest, RefusalsAreLoggedOncePerIntervalWithTheirCount) {
    struct Step {
        time_t at;
        bool logged;
        uint64_t count;
    };
    const time_t start = now_;
    const Step steps[] = {
        {start, true, 1},
        {start + 1, false, 0},
        {start + WebServer::kRefusalLogSeconds - 1, false, 0},
        {start + WebServer::kRefusalLogSeconds, true, 3},
        // A clock set back does not silence the log.
        {start, true, 1},
    };
    for (const Step& step : steps) {
        now_ = step.at;
        uint64_t count = 0;
        EXPECT_EQ(server_->TakeRefusalLogTurn(&count), step.logged) << step.at - start;
        if (step.logged) {
            EXPECT_EQ(count, step.count) << step.at - start;
        }
    }
}

}  // namespace
