// The web server on a real network thread, reached by curl, openssl and raw
// sockets on loopback.
#include "sync/http/web_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/http/http_request_reader.h"
#include "sync/http/http_server_connection.h"
#include "sync/http/webui_config_values.h"
#include "sync/http/webui_server_settings.h"
#include "sync/http/webui_settings.h"
#include "sync/net/https_encrypt_handler.h"
#include "sync/net/network_thread.h"
#include "sync/settings/global_settings.h"
#include "sync/util/net/network_lock.h"
#include "tests/support/gates.h"
#include "tests/support/shell_output.h"
#include "tests/support/temp_folder.h"

namespace {

using gates::WaitUntil;
using test_support::Shell;

class MapFiles : public WebuiFiles {
public:
    int GetFile(const std::string& path, std::string* out) override {
        auto it = files.find(path);
        if (it == files.end()) return 2;
        *out = it->second;
        return 0;
    }
    std::map<std::string, std::string> files = {
        {"index.html", "<html>index</html>"},
        {"app.js", "var a = 1;"},
    };
};

// Answers "hello" for every action but "events", which waits for events, and
// "hold", which waits until the test answers it.
class TestActions : public WebuiActions {
public:
    void PostAction(std::shared_ptr<PendingWebRequest> request) override {
        ++count;
        const char* action = request->request().GetParam("action");
        if (action != nullptr && std::string(action) == "hold") {
            std::lock_guard<std::mutex> lock(mutex);
            held.push_back(std::move(request));
            return;
        }
        if (action != nullptr && std::string(action) == "events") {
            const int result = request->Subscribe(request);
            if (result != 0) request->Respond(200, "application/json", std::to_string(result));
            return;
        }
        request->Respond(200, "text/plain", "hello");
    }
    size_t HeldCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return held.size();
    }
    std::atomic<int> count{0};
    std::mutex mutex;
    std::vector<std::shared_ptr<PendingWebRequest>> held;
};

int Connect(uint16_t port, const char* from = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What arrives until the server closes or `ms` pass without a byte; `closed`
// tells which.
std::string Receive(int fd, int ms, bool* closed = nullptr) {
    std::string text;
    if (closed) *closed = false;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return text;
        char buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            if (closed) *closed = true;
            return text;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

std::string Exchange(uint16_t port, const std::string& request, int ms = 1000,
                     bool* closed = nullptr) {
    const int fd = Connect(port);
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer = Receive(fd, ms, closed);
    close(fd);
    return answer;
}

class WebServerTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        webui_->enable = 1;
        webui_->SetListen("127.0.0.1:0");
        HTTPSEncryptHandler::SetGeneratedCertificateFile(dir_ + "/https_cert.pem");
        network_.Start();
        StartServer();
    }
    void TearDown() override {
        if (server_) {
            NetworkLockHolder lock;
            server_->StopListening();
        }
        network_.Stop();
        server_.reset();
        HTTPSEncryptHandler::SetGeneratedCertificateFile("");
        HTTPSEncryptHandler::ForgetGeneratedCertificate();
        TempFolderTest::TearDown();
    }
    void StartServer() {
        WebServer::Hooks hooks;
        hooks.files = files_;
        hooks.actions = actions_;
        hooks.clock = [this] { return now_.load(); };
        hooks.peer_id_hex = [] { return std::string(40, 'A'); };
        hooks.webui = webui_;
        hooks.max_connections = max_connections_;
        hooks.max_connections_per_address = max_connections_per_address_;
        server_ = std::make_shared<WebServer>(context_.settings, dir_, hooks);
        NetworkLockHolder lock;
        server_->StartListening(network_);
        port_ = server_->port();
    }
    std::string Url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // A server of its own with smaller bounds of connections.
    void RestartWithBounds(size_t total, size_t per_address) {
        {
            NetworkLockHolder lock;
            server_->StopListening();
        }
        max_connections_ = total;
        max_connections_per_address_ = per_address;
        StartServer();
    }

    // A long poll for events with a session's token and cookie; empty when
    // the token page gave no cookie.
    std::string EventsPoll() {
        const std::string jar = dir_ + "/cookies";
        std::string page = Shell("curl -s -c " + jar + " " + Url("/gui/token.html"));
        const std::string open = "style='display:none;'>";
        const std::string token = page.substr(page.find(open) + open.size(), 64);
        std::string cookie_line = TempFolderTest::Get(jar);
        const size_t name_at = cookie_line.find("GUID_");
        if (name_at == std::string::npos) return "";
        std::string cookie = cookie_line.substr(name_at);
        cookie = cookie.substr(0, cookie.find('\n'));
        cookie[cookie.find('\t')] = '=';
        return "GET /gui/?action=events&token=" + token +
               " HTTP/1.1\r\nHost: localhost\r\nCookie: " + cookie + "\r\n\r\n";
    }

    RunContext context_;
    NetworkThread network_;
    std::shared_ptr<MapFiles> files_ = std::make_shared<MapFiles>();
    std::shared_ptr<TestActions> actions_ = std::make_shared<TestActions>();
    std::shared_ptr<WebServer> server_;
    std::atomic<time_t> now_{1700000000};
    uint16_t port_ = 0;
    // The server's own web UI settings.
    std::shared_ptr<WebuiSettings> webui_ = std::make_shared<WebuiSettings>();
    size_t max_connections_ = WebServer::kMaxConnections;
    size_t max_connections_per_address_ = WebServer::kMaxConnectionsPerAddress;
};

TEST_F(WebServerTest, ServesTheWebUiFilesAndRedirectsToThem) {
    ASSERT_NE(port_, 0);
    EXPECT_EQ(TempFolderTest::Get(dir_ + "/http.port"), std::to_string(port_));

    std::string answer = Shell("curl -s -i " + Url("/gui"));
    EXPECT_NE(answer.find("HTTP/1.1 301 Moved Permanently"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Location: /gui/"), std::string::npos);
    answer = Shell("curl -s -i -L " + Url("/gui"));
    EXPECT_NE(answer.find("<html>index</html>"), std::string::npos) << answer;
    answer = Shell("curl -s -i " + Url("/gui/app.js?v=3"));
    EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Content-Type: text/javascript"), std::string::npos);
    EXPECT_NE(answer.find("ETag: \r\n"), std::string::npos);
    EXPECT_NE(answer.find("var a = 1;"), std::string::npos);

    // A missing file: the bare 404, and the connection stays open.
    const int fd = Connect(port_);
    const std::string missing = "GET /gui/none.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, missing.data(), missing.size(), MSG_NOSIGNAL);
    bool closed = false;
    EXPECT_EQ(Receive(fd, 500, &closed), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    EXPECT_FALSE(closed);
    // Split in pieces, the next request on the same connection is served.
    const std::string next = "GET /gui/index.html HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (char c : next) send(fd, &c, 1, MSG_NOSIGNAL);
    EXPECT_NE(Receive(fd, 500).find("<html>index</html>"), std::string::npos);
    close(fd);

    // The icon every browser asks for: there is none, and it is not found
    // rather than a bad request.
    answer = Shell("curl -s -i " + Url("/favicon.ico"));
    EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << answer;
    EXPECT_EQ(answer.find("invalid request"), std::string::npos) << answer;
}

TEST_F(WebServerTest, InvalidRequestsGetTheInvalidRequestAnswer) {
    for (const char* request : {"TRACE /gui/ HTTP/1.1\r\n\r\n", "GET /gui/ HTTP/2.0\r\n\r\n",
                                "GET /gui/index.html\r\n\r\n", "GET /other HTTP/1.1\r\n\r\n",
                                "GET /GUI/ HTTP/1.1\r\n\r\n"}) {
        const std::string answer = Exchange(port_, request);
        EXPECT_EQ(answer.rfind("HTTP/1.1 400 ERROR\r\n", 0), 0u) << request << answer;
        EXPECT_NE(answer.find("\r\n\r\n\r\ninvalid request"), std::string::npos) << answer;
    }
    const std::string jsonp =
        Exchange(port_, "GET /gui/?callback=cb HTTP/1.1\r\nRange: items=1-2\r\n\r\n");
    EXPECT_EQ(jsonp.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << jsonp;
    EXPECT_NE(jsonp.find("cb('invalid request')"), std::string::npos);
    // A script answer is never taken for a page.
    EXPECT_NE(jsonp.find("Content-Type: application/javascript\r\n"), std::string::npos) << jsonp;
    EXPECT_NE(jsonp.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << jsonp;
}

TEST_F(WebServerTest, ARefusalNeverEchoesACallbackThatIsNoScriptName) {
    // Each refused the same way: a bad head line, a target outside the web
    // UI, and a Host that is not this computer.
    const char* const refusals[] = {
        "GET /gui/?callback=%s HTTP/1.1\r\nRange: items=1-2\r\n\r\n",
        "GET /favicon.ico?callback=%s HTTP/1.1\r\n\r\n",
        "GET /gui/?action=version&callback=%s HTTP/1.1\r\nHost: evil.example\r\n\r\n",
    };
    const char* const names[] = {
        "%3Cscript%3Ealert(1)%3C/script%3E",
        "alert(1)//",
        "a%20b",
        "x%0d%0aSet-Cookie:%20a=b",
        "a..b",
        "1cb",
        "cb%3B",
        "%E2%80%AEcb",
    };
    for (const char* refusal : refusals) {
        for (const char* name : names) {
            char request[512];
            snprintf(request, sizeof(request), refusal, name);
            const std::string answer = Exchange(port_, request);
            EXPECT_EQ(answer.rfind("HTTP/1.1 400 ERROR\r\n", 0), 0u) << request << answer;
            const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
            EXPECT_EQ(body, "\r\ninvalid request") << request;
        }
        char request[512];
        snprintf(request, sizeof(request), refusal, "app.on_reply");
        const std::string answer = Exchange(port_, request);
        EXPECT_NE(answer.find("\r\n\r\napp.on_reply('invalid request')"), std::string::npos)
            << request << answer;
    }
}

TEST_F(WebServerTest, KeepAliveCloseAndHttp10BehaveAsAsked) {
    std::string verbose = Shell("curl -s -v -o /dev/null -o /dev/null " + Url("/gui/app.js") + " " +
                                Url("/gui/index.html"));
    EXPECT_NE(verbose.find("Re-using existing connection"), std::string::npos) << verbose;
    bool closed = false;
    Exchange(port_, "GET /gui/app.js HTTP/1.1\r\nConnection: close\r\n\r\n", 2000, &closed);
    EXPECT_TRUE(closed);
    Exchange(port_, "GET /gui/app.js HTTP/1.0\r\n\r\n", 2000, &closed);
    EXPECT_TRUE(closed);
    Exchange(port_, "GET /gui/app.js HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 500, &closed);
    EXPECT_FALSE(closed);
    const std::string answer = Shell("curl -s -0 -i " + Url("/gui/app.js"));
    EXPECT_NE(answer.find("var a = 1;"), std::string::npos) << answer;
}

TEST_F(WebServerTest, BasicAuthenticationAndTheAddressListGuardTheWebUi) {
    ASSERT_TRUE(SetWebuiPassword(*webui_, "s3cret"));
    std::string answer = Shell("curl -s -i " + Url("/gui/"));
    EXPECT_NE(answer.find("HTTP/1.1 401 Unauthorized"), std::string::npos) << answer;
    EXPECT_NE(answer.find("WWW-Authenticate: Basic realm=\"Vantrel Vudi\""), std::string::npos);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    answer = Shell("curl -s -i -u admin:wrong " + Url("/gui/"));
    EXPECT_NE(answer.find("HTTP/1.1 401 Unauthorized"), std::string::npos) << answer;
    answer = Shell("curl -s -i -u admin:s3cret " + Url("/gui/"));
    EXPECT_NE(answer.find("<html>index</html>"), std::string::npos) << answer;
    webui_->restrict.Set("10.0.0.0/8");
    answer = Shell("curl -s -i -u admin:s3cret " + Url("/gui/"));
    EXPECT_NE(answer.find("HTTP/1.1 400 ERROR"), std::string::npos) << answer;
}

// Two servers in one process, each with its own web UI settings: a login,
// an address list and a switch set on one reach neither the other nor the
// settings file's record.
TEST_F(WebServerTest, TwoServersInOneProcessKeepTheirOwnWebUiSettings) {
    auto other_webui = std::make_shared<WebuiSettings>();
    other_webui->enable = 1;
    other_webui->SetListen("127.0.0.1:0");
    other_webui->username.Set("second");
    ASSERT_TRUE(SetWebuiPassword(*other_webui, "other pass"));
    WebServer::Hooks hooks;
    hooks.files = files_;
    hooks.webui = other_webui;
    auto other = std::make_shared<WebServer>(context_.settings, dir_ + "/other", hooks);
    {
        NetworkLockHolder lock;
        other->StartListening(network_);
    }
    ASSERT_NE(other->port(), 0);
    ASSERT_TRUE(SetWebuiPassword(*webui_, "s3cret"));
    const std::string other_url = "http://127.0.0.1:" + std::to_string(other->port()) + "/gui/";

    EXPECT_EQ(&server_->webui_settings(), webui_.get());
    EXPECT_EQ(&other->webui_settings(), other_webui.get());
    std::string answer = Shell("curl -s -i -u admin:s3cret " + Url("/gui/"));
    EXPECT_NE(answer.find("<html>index</html>"), std::string::npos) << answer;
    answer = Shell("curl -s -i -u admin:s3cret " + other_url);
    EXPECT_NE(answer.find("HTTP/1.1 401 Unauthorized"), std::string::npos) << answer;
    answer = Shell("curl -s -i -u 'second:other pass' " + other_url);
    EXPECT_NE(answer.find("<html>index</html>"), std::string::npos) << answer;
    answer = Shell("curl -s -i -u 'second:other pass' " + Url("/gui/"));
    EXPECT_NE(answer.find("HTTP/1.1 401 Unauthorized"), std::string::npos) << answer;

    // An address list and the switch off on the second leave the first as it was.
    other_webui->restrict.Set("10.0.0.0/8");
    answer = Shell("curl -s -i -u 'second:other pass' " + other_url);
    EXPECT_NE(answer.find("HTTP/1.1 400 ERROR"), std::string::npos) << answer;
    answer = Shell("curl -s -i -u admin:s3cret " + Url("/gui/"));
    EXPECT_NE(answer.find("<html>index</html>"), std::string::npos) << answer;
    other_webui->enable = 0;
    EXPECT_FALSE(other->WebuiEnabled());
    EXPECT_TRUE(server_->WebuiEnabled());

    // Neither login went into the record the settings file keeps.
    const std::shared_ptr<WebuiSettings> stored = SettingsFileWebui();
    ASSERT_NE(stored, nullptr);
    EXPECT_NE(stored.get(), webui_.get());
    EXPECT_NE(stored.get(), other_webui.get());
    EXPECT_EQ(stored->username.Copy(), "admin");
    EXPECT_FALSE(HasStoredWebuiPassword(*stored));
    EXPECT_TRUE(stored->restrict.Copy().empty());
    NetworkLockHolder lock;
    other->StopListening();
}

TEST_F(WebServerTest, ALoopbackServerAnswersOnlyRequestsForThisComputer) {
    std::string answer = Shell("curl -s -i -H 'Host: attacker.example' " + Url("/gui/"));
    EXPECT_NE(answer.find("HTTP/1.1 400 ERROR"), std::string::npos) << answer;
    answer = Shell("curl -s -i -H 'Host: localhost:1234' " + Url("/gui/"));
    EXPECT_NE(answer.find("<html>index</html>"), std::string::npos) << answer;
}

TEST_F(WebServerTest, WithHttpsForcedTlsIsServedAndPlainHttpRedirected) {
    WebuiConfigValues config;
    config.force_https = true;
    webui_->SetConfigValues(config);
    const std::string https = "https://127.0.0.1:" + std::to_string(port_);
    std::string answer = Shell("curl -s -k -i " + https + "/gui/app.js");
    EXPECT_NE(answer.find("var a = 1;"), std::string::npos) << answer;
    answer = Shell("curl -s -i " + Url("/gui/app.js"));
    EXPECT_NE(answer.find("HTTP/1.1 301 Moved Permanently"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Location: https://127.0.0.1:" + std::to_string(port_) + "\r\n"),
              std::string::npos)
        << answer;
    // The certificate made once is kept in the storage folder.
    answer = Shell("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port_));
    EXPECT_NE(answer.find("BEGIN CERTIFICATE"), std::string::npos) << answer;
    EXPECT_FALSE(TempFolderTest::Get(dir_ + "/https_cert.pem").empty());
}

TEST_F(WebServerTest, TheTokenPageGivesTheTokenAndCookieThatActionsNeed) {
    const std::string jar = dir_ + "/cookies";
    std::string page = Shell("curl -s -i -c " + jar + " " + Url("/gui/token.html"));
    EXPECT_NE(
        page.find("Set-Cookie: GUID_" + std::string(40, 'A') + "_" + std::to_string(port_) + "="),
        std::string::npos)
        << page;
    const std::string open = "<div id='token' style='display:none;'>";
    const size_t at = page.find(open);
    ASSERT_NE(at, std::string::npos) << page;
    const std::string token = page.substr(at + open.size(), 64);
    EXPECT_EQ(page.substr(at + open.size() + 64, 6), "</div>");

    std::string answer = Shell("curl -s -i -b " + jar + " '" + Url("/gui/?action=x") + "'");
    EXPECT_NE(answer.find("HTTP/1.1 400 ERROR"), std::string::npos) << answer;
    EXPECT_EQ(actions_->count.load(), 0);
    answer = Shell("curl -s -i -b " + jar + " '" + Url("/gui/?action=x&token=" + token) + "'");
    EXPECT_NE(answer.find("hello"), std::string::npos) << answer;
    EXPECT_EQ(actions_->count.load(), 1);
    // A token of another session is refused.
    answer = Shell("curl -s -i '" + Url("/gui/?action=x&token=" + token) + "'");
    EXPECT_NE(answer.find("HTTP/1.1 400 ERROR"), std::string::npos) << answer;
}

TEST_F(WebServerTest, AnActionAPageOfAnotherSiteSendsIsRefusedWhateverItsToken) {
    const std::string jar = dir_ + "/cookies";
    const std::string page = Shell("curl -s -c " + jar + " " + Url("/gui/token.html"));
    const std::string open = "<div id='token' style='display:none;'>";
    const size_t at = page.find(open);
    ASSERT_NE(at, std::string::npos) << page;
    const std::string action =
        "'" + Url("/gui/?action=x&token=" + page.substr(at + open.size(), 64)) + "'";
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    for (const std::string& header :
         {std::string("Sec-Fetch-Site: cross-site"), std::string("Sec-Fetch-Site: same-site"),
          std::string("Origin: http://127.0.0.1:1"), std::string("Origin: null"),
          std::string("Referer: http://127.0.0.1:1/attack.html")}) {
        const std::string answer = Shell("curl -s -i -b " + jar + " -H '" + header + "' " + action);
        EXPECT_NE(answer.find("HTTP/1.1 400 ERROR"), std::string::npos) << header << answer;
    }
    EXPECT_EQ(actions_->count.load(), 0);
    // The page's own request says where it comes from.
    const std::string answer =
        Shell("curl -s -i -b " + jar + " -H 'Sec-Fetch-Site: same-origin' -H 'Origin: http://" +
              host + "' " + action);
    EXPECT_NE(answer.find("hello"), std::string::npos) << answer;
    EXPECT_EQ(actions_->count.load(), 1);
}

TEST_F(WebServerTest, WrongTokensAreAnsweredOnlyAtTheGuardsPaceAfterAFew) {
    const std::string wrong = "GET /gui/?action=x&token=" + std::string(64, 'b') +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    for (uint32_t i = 0; i < TokenGuard::kFreeFailures; ++i) {
        const std::string answer = Exchange(port_, wrong);
        EXPECT_EQ(answer.rfind("HTTP/1.1 400 ERROR\r\n", 0), 0u) << i << answer;
    }
    const SockAddr peer = SockAddr::FromIPv4(0x7F000001u, 0);
    {
        NetworkLockHolder lock;
        EXPECT_EQ(server_->token_guard().failures(peer), TokenGuard::kFreeFailures);
        EXPECT_EQ(server_->token_guard().WaitSeconds(peer, now_.load()), 1);
    }
    // The next guess waits, held, until the guard's clock lets it be
    // checked; from 127.0.0.2 it is the same sender.
    const int fd = Connect(port_, "127.0.0.2");
    ASSERT_GE(fd, 0);
    send(fd, wrong.data(), wrong.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(WaitUntil([&] {
        NetworkLockHolder lock;
        return server_->token_guard().held_count() == 1;
    }));
    server_->SecondsTick();
    {
        NetworkLockHolder lock;
        EXPECT_EQ(server_->token_guard().held_count(), 1u);
    }
    now_ += 1;
    server_->SecondsTick();
    const std::string answer = Receive(fd, 5000);
    close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ERROR\r\n", 0), 0u) << answer;
    NetworkLockHolder lock;
    EXPECT_EQ(server_->token_guard().held_count(), 0u);
    EXPECT_EQ(server_->token_guard().failures(peer), TokenGuard::kFreeFailures + 1);
    EXPECT_EQ(server_->token_guard().WaitSeconds(peer, now_.load()), 2);
    EXPECT_EQ(actions_->count.load(), 0);
}

TEST_F(WebServerTest, LongPollsAreAnsweredWithEventsAndBounded) {
    const std::string poll = EventsPoll();
    ASSERT_FALSE(poll.empty());

    // The first request with the cookie establishes the session.
    std::vector<int> waiting;
    for (int i = 0; i < 6; ++i) {
        waiting.push_back(Connect(port_));
        send(waiting.back(), poll.data(), poll.size(), MSG_NOSIGNAL);
        ASSERT_TRUE(WaitUntil([&] { return actions_->count.load() == i + 1; }));
    }
    // The sixth waiter pushed the oldest out with the 500 answer.
    std::string oldest = Receive(waiting[0], 2000);
    EXPECT_NE(oldest.find("HTTP/1.1 500 ERROR"), std::string::npos) << oldest;
    EXPECT_NE(oldest.find("Too many open connections.  Closing the oldest one."),
              std::string::npos);
    server_->OnUIEvent(7, "\"seven\"", false);
    for (size_t i = 1; i < waiting.size(); ++i) {
        const std::string answer = Receive(waiting[i], 2000);
        EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << i << answer;
        EXPECT_NE(answer.find("\"id\":7"), std::string::npos) << answer;
    }
    // A wait without events is answered empty after a while.
    send(waiting[1], poll.data(), poll.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(WaitUntil([&] { return actions_->count.load() == 7; }));
    now_ += WebUISession::kPollTimeout;
    server_->SecondsTick();
    EXPECT_NE(Receive(waiting[1], 2000).find("{\"value\":[]}"), std::string::npos);
    for (int fd : waiting) close(fd);
}

// A poll still waiting when the program stops held the server, and through it
// the sessions holding the poll: all of it stayed in memory for good.
TEST_F(WebServerTest, AServerShutDownWithALongPollWaitingIsFreed) {
    const std::string poll = EventsPoll();
    ASSERT_FALSE(poll.empty());
    const int fd = Connect(port_);
    send(fd, poll.data(), poll.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(WaitUntil([&] { return actions_->count.load() == 1; }));

    std::weak_ptr<WebServer> gone = server_;
    {
        NetworkLockHolder lock;
        server_->Shutdown();
    }
    bool closed = false;
    Receive(fd, 5000, &closed);
    EXPECT_TRUE(closed) << "the waiting poll's connection stays open";
    close(fd);
    server_.reset();
    EXPECT_TRUE(WaitUntil([&] { return gone.expired(); })) << "the server outlives its last owner";
}

TEST_F(WebServerTest, BadInputGetsAClearAnswerAndOthersAreStillServed) {
    bool closed = false;
    std::string answer = Exchange(
        port_, "POST /gui/?action=x HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n", 2000, &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
    EXPECT_TRUE(closed);
    std::string flood = "GET /gui/ HTTP/1.1\r\n";
    for (int i = 0; i < 200; ++i) flood += "X-Flood: " + std::to_string(i) + "\r\n";
    answer = Exchange(port_, flood, 2000, &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 431", 0), 0u) << answer;
    answer = Exchange(port_, "GET /gui/" + std::string(10000, 'a'), 2000, &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 414", 0), 0u) << answer;
    answer = Exchange(port_, "POST /gui/?action=x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 2000);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
    // TLS on the plain port.
    answer = Shell("curl -s -k -o /dev/null -w '%{http_code}' --max-time 5 https://127.0.0.1:" +
                   std::to_string(port_) + "/gui/");
    EXPECT_EQ(answer, "000");

    // More connections from one address than it may hold: the ones idle the
    // longest give way, the count stays at the bound, and another address is
    // still served.
    std::vector<int> held;
    for (size_t i = 0; i < WebServer::kMaxConnectionsPerAddress + 20; ++i)
        held.push_back(Connect(port_));
    ASSERT_TRUE(WaitUntil(
        [&] { return server_->connection_count() == WebServer::kMaxConnectionsPerAddress; }));
    Receive(held.front(), 1000, &closed);
    EXPECT_TRUE(closed);
    Receive(held.back(), 200, &closed);
    EXPECT_FALSE(closed);
    const int other = Connect(port_, "127.0.0.2");
    const std::string request = "GET /gui/app.js HTTP/1.1\r\nHost: localhost\r\n\r\n";
    send(other, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_NE(Receive(other, 1000).find("var a = 1;"), std::string::npos);
    close(other);
    for (int fd : held) close(fd);
}

// A client holding every place of its address with half-sent requests: a
// client at the same address that sends its request at once is answered
// each time, the holder's connections making room, oldest first.
TEST_F(WebServerTest, HalfSentRequestsGiveWayToRequestsSentWhole) {
    const std::string half = "GET /gui/app.js HT";
    std::vector<int> held;
    for (size_t i = 0; i < WebServer::kMaxConnectionsPerAddress; ++i) {
        held.push_back(Connect(port_));
        send(held.back(), half.data(), half.size(), MSG_NOSIGNAL);
    }
    ASSERT_TRUE(WaitUntil(
        [&] { return server_->connection_count() == WebServer::kMaxConnectionsPerAddress; }));
    // Until the server has read every half, a connection it has not read yet
    // looks the slowest of all.
    ASSERT_TRUE(WaitUntil([&] {
        NetworkLockHolder lock;
        return server_->unfinished_request_bytes() == held.size() * half.size();
    }));
    const std::string whole =
        "GET /gui/app.js HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < 20; ++i) {
        const std::string answer = Exchange(port_, whole, 1000);
        EXPECT_NE(answer.find("var a = 1;"), std::string::npos) << i << ": " << answer;
    }
    EXPECT_LE(server_->connection_count(), WebServer::kMaxConnectionsPerAddress);
    bool closed = false;
    Receive(held.front(), 1000, &closed);
    EXPECT_TRUE(closed);
    Receive(held.back(), 200, &closed);
    EXPECT_FALSE(closed);
    for (int fd : held) close(fd);
}

// Past the bound of all connections the slowest of any address gives way.
TEST_F(WebServerTest, AFullServerTakesRoomFromTheSlowestConnectionOfAnyAddress) {
    RestartWithBounds(6, 4);
    const std::string half = "GET /gui/app.js HT";
    std::vector<int> held;
    for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
        for (int i = 0; i < 3; ++i) {
            held.push_back(Connect(port_, from));
            send(held.back(), half.data(), half.size(), MSG_NOSIGNAL);
        }
    }
    ASSERT_TRUE(WaitUntil([&] { return server_->connection_count() == 6; }));
    ASSERT_TRUE(WaitUntil([&] {
        NetworkLockHolder lock;
        return server_->unfinished_request_bytes() == held.size() * half.size();
    }));
    const std::string whole =
        "GET /gui/app.js HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    const int fresh = Connect(port_, "127.0.0.4");
    send(fresh, whole.data(), whole.size(), MSG_NOSIGNAL);
    EXPECT_NE(Receive(fresh, 1000).find("var a = 1;"), std::string::npos);
    close(fresh);
    bool closed = false;
    Receive(held.front(), 1000, &closed);
    EXPECT_TRUE(closed);
    for (size_t i = 1; i < held.size(); ++i) {
        Receive(held[i], 100, &closed);
        EXPECT_FALSE(closed) << i;
    }
    for (int fd : held) close(fd);
}

// A connection whose request is being answered is never closed for room:
// with every place of an address waiting for its answer, a new connection
// from it is turned away, and the waiting ones are answered.
TEST_F(WebServerTest, ConnectionsWaitingForTheirAnswerAreNeverClosedForRoom) {
    webui_->token_auth = false;
    RestartWithBounds(WebServer::kMaxConnections, 3);
    const std::string hold = "GET /gui/?action=hold HTTP/1.1\r\nHost: localhost\r\n\r\n";
    std::vector<int> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(Connect(port_));
        send(waiting.back(), hold.data(), hold.size(), MSG_NOSIGNAL);
    }
    ASSERT_TRUE(WaitUntil([&] { return actions_->HeldCount() == 3; }));
    bool closed = false;
    const std::string refused =
        Exchange(port_, "GET /gui/app.js HTTP/1.1\r\nHost: localhost\r\n\r\n", 1000, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(refused, "");
    // Answered outside the list's lock: an answer takes the network lock,
    // under which the network thread takes the list's lock for new actions.
    std::vector<std::shared_ptr<PendingWebRequest>> held;
    {
        std::lock_guard<std::mutex> lock(actions_->mutex);
        held.swap(actions_->held);
    }
    for (const auto& request : held) request->Respond(200, "text/plain", "answered");
    for (int fd : waiting) {
        EXPECT_NE(Receive(fd, 1000).find("answered"), std::string::npos);
        close(fd);
    }
}

TEST_F(WebServerTest, AClientSendingAByteASecondIsClosedAndOthersAreStillServed) {
    const std::string request =
        "GET /gui/app.js HTTP/1.1\r\nHost: localhost\r\nX-Padding: " + std::string(60, 'p') +
        "\r\n\r\n";
    ASSERT_GT(request.size(), size_t{HttpServerConnection::kRequestSeconds} + 20);
    const int slow = Connect(port_);
    bool closed = false;
    size_t sent = 0;
    std::string answer;
    while (sent < request.size() && !closed) {
        send(slow, &request[sent++], 1, MSG_NOSIGNAL);
        answer += Receive(slow, 1000, &closed);
        if (sent == 10) {
            const std::string other =
                Exchange(port_, "GET /gui/app.js HTTP/1.1\r\nHost: localhost\r\n\r\n", 500);
            EXPECT_NE(other.find("var a = 1;"), std::string::npos) << other;
        }
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(sent, request.size());
    EXPECT_EQ(answer, "");
    close(slow);
}

TEST_F(WebServerTest, AChosenPortIsTakenAgainAtARestart) {
    const uint16_t first = port_;
    {
        NetworkLockHolder lock;
        server_->StartListening(network_);
    }
    EXPECT_EQ(server_->port(), first);
    // A port in use: another on the same address.
    const int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(blocker, 1);
    getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
    webui_->SetListen("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    {
        NetworkLockHolder lock;
        server_->StartListening(network_);
    }
    EXPECT_NE(server_->port(), 0);
    EXPECT_NE(server_->port(), ntohs(address.sin_port));
    EXPECT_EQ(TempFolderTest::Get(dir_ + "/http.port"), std::to_string(server_->port()));
    close(blocker);
}

TEST_F(WebServerTest, SettingsAppliedAgainKeepTheListenerAndTheClientsWaitingOnIt) {
    const uint16_t first = port_;
    int waiting = -1;
    {
        // The network thread accepts nothing meanwhile: the client waits in
        // the listener's queue while the settings are applied again.
        NetworkLockHolder lock;
        waiting = Connect(port_);
        server_->StartListening(network_);
        server_->StartListening(network_);
    }
    EXPECT_EQ(server_->port(), first);
    EXPECT_EQ(TempFolderTest::Get(dir_ + "/http.port"), std::to_string(first));
    const std::string request = "GET /gui/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(waiting, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_NE(Receive(waiting, 2000).find("<html>index</html>"), std::string::npos);
    close(waiting);
}

TEST(WebServerApiSwitchTest, TheApiIsOnlyServedWhileItsSwitchIsOn) {
    GeneralSettings general;
    for (int32_t kind : {1, 2, 3, -1}) EXPECT_FALSE(IsApiEnabled(kind, nullptr, general)) << kind;
    general.net_enable_api = true;
    for (int32_t kind : {1, 2, 3, -1}) EXPECT_TRUE(IsApiEnabled(kind, nullptr, general)) << kind;
}

// Two cores in one process: each server follows its own core's switch.
TEST(WebServerApiSwitchTest, EachServerFollowsItsOwnCoresSwitch) {
    WebServer::Hooks on_hooks;
    auto on = std::make_shared<GeneralSettings>();
    on->net_enable_api = true;
    on_hooks.general = on;
    const auto first = std::make_shared<WebServer>(nullptr, std::string(), on_hooks);
    const auto second = std::make_shared<WebServer>(nullptr, std::string(), WebServer::Hooks());
    EXPECT_TRUE(first->ApiEnabled());
    EXPECT_FALSE(second->ApiEnabled());
    on->net_enable_api = false;
    EXPECT_FALSE(first->ApiEnabled());
}

TEST(WebServerHostTest, LoopbackNamesAreTold) {
    for (const char* host :
         {"localhost", "LOCALHOST:8888", "127.0.0.1", "127.1.2.3:80", "[::1]:8888"})
        EXPECT_TRUE(IsLoopbackHost(host)) << host;
    for (const char* host : {"example.com", "127.0.0.1.example.com", "10.0.0.1", "[::2]", ""})
        EXPECT_FALSE(IsLoopbackHost(host)) << host;
}

}  // namespace
