// Feeds arbitrary requests to the web server as a client on this computer
// sends them, over a real loopback connection to its listener on a network
// thread: the server classifies each request (web UI, API, neither), reads
// it, checks its login, its origin and its session token, and dispatches it
// (files, the token page, actions). The web UI has a password, and the
// harness logs in as the user's page would: it asks for the token page with
// the login and keeps the session's cookie and token. The input's request
// text takes them where it names "@AUTH@" (the login's "Authorization"
// value), "@COOKIE@" (the cookie line's value), "@TOKEN@" and "@HOST@"
// (the listener's address). The first byte chooses the client's address
// on 127.0.0.0/8 (each a sender of its own for the connection bounds) and
// whether the request goes in one piece or byte by byte.
//
// Whatever the request, an answer is an HTTP response, the password and the
// session's token appear in no answer but the token page's, and the server
// goes on serving: each input ends with the connection closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>

#include "fuzz/support/reached.h"
#include "fuzz/support/scratch.h"
#include "sync/core/run_context.h"
#include "sync/http/web_hooks.h"
#include "sync/http/web_server.h"
#include "sync/http/webui_server_settings.h"
#include "sync/http/webui_settings.h"
#include "sync/net/network_thread.h"
#include "sync/util/net/network_lock.h"

namespace {

fuzz_reach::Path g_logged_in("request answered after the harness's login");
fuzz_reach::Path g_action("action dispatched with the session's token");

constexpr const char* kPassword = "s3cret-fuzz";
// "admin:s3cret-fuzz"
constexpr const char* kAuth = "Basic YWRtaW46czNjcmV0LWZ1eno=";

class Files : public WebuiFiles {
public:
    int GetFile(const std::string& path, std::string* out) override {
        if (path == "index.html") {
            *out = "<html>index</html>";
            return 0;
        }
        return 2;
    }
};

class Actions : public WebuiActions {
public:
    void PostAction(std::shared_ptr<PendingWebRequest> request) override {
        actions.fetch_add(1);
        request->Respond(200, "text/plain", "done");
    }
    std::atomic<int> actions{0};
};

struct Server {
    fuzz_scratch::Folder storage;
    RunContext context;
    NetworkThread network;
    std::shared_ptr<Actions> actions = std::make_shared<Actions>();
    std::shared_ptr<WebServer> web;
    std::atomic<time_t> now{1700000000};
    uint16_t port = 0;
    uint8_t next_host = 2;
};

Server& TheServer() {
    static Server* server = [] {
        auto* made = new Server();
        auto webui = std::make_shared<WebuiSettings>();
        webui->enable = 1;
        webui->SetListen("127.0.0.1:0");
        webui->username.Set("admin");
        webui->token_auth = true;
        if (!SetWebuiPassword(*webui, kPassword)) __builtin_trap();
        made->network.Start();
        WebServer::Hooks hooks;
        hooks.webui = webui;
        hooks.files = std::make_shared<Files>();
        hooks.actions = made->actions;
        hooks.clock = [made] { return made->now.load(); };
        hooks.peer_id_hex = [] { return std::string(40, 'A'); };
        made->web =
            std::make_shared<WebServer>(made->context.settings, made->storage.Path(), hooks);
        NetworkLockHolder lock;
        made->web->StartListening(made->network);
        made->port = made->web->port();
        if (made->port == 0) __builtin_trap();
        // The server lives as long as the run; its folder goes with the run.
        static const std::string folder = made->storage.Path();
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
        return made;
    }();
    return *server;
}

// One exchange from 127.0.0.`host`: the request, then what comes back until
// the server closes. Held answers (a sender that guessed tokens waits) come
// as the clock moves on.
std::string Exchange(Server& server, uint8_t host, const std::string& request, bool bytewise,
                     bool patient = false) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string();
    // Reset on close: a run of many inputs must not fill the loopback's
    // port space with connections waiting out their close.
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7F000000u | host);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return std::string();
    }
    if (bytewise) {
        for (char c : request)
            if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
    } else {
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
    // Read until the server closes, or until it has been quiet for a while
    // after answering (a kept-alive connection). A request it has not
    // answered gets one more chance after the clock moved on (a sender that
    // guessed tokens waits its turn); then this side ends its half of the
    // connection, which ends a request that never completes.
    std::string answer;
    bool ended_writing = false;
    int quiet = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < limit) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) {
            // The harness's own request is answered whole and closed.
            if (patient) continue;
            if (!answer.empty() || ended_writing) {
                if (!answer.empty()) break;
                continue;
            }
            if (++quiet == 1) {
                server.now += 3600;
                server.web->SecondsTick();
            } else {
                shutdown(fd, SHUT_WR);
                ended_writing = true;
            }
            continue;
        }
        char buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
        // A server that answers for ever would only grow this.
        if (answer.size() > (1u << 20)) break;
    }
    close(fd);
    return answer;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

struct Login {
    std::string cookie;
    std::string token;
};

// The token page with the login, as the web UI's own page asks for it.
Login LogIn(Server& server, uint8_t host, const std::string& address) {
    const std::string page =
        Exchange(server, host,
                 "GET /gui/token.html HTTP/1.1\r\nHost: " + address +
                     "\r\nAuthorization: " + kAuth + "\r\nConnection: close\r\n\r\n",
                 false, true);
    Login login;
    const std::string set = "Set-Cookie: ";
    const size_t cookie = page.find(set);
    if (cookie != std::string::npos) {
        const size_t end = page.find_first_of(";\r", cookie);
        login.cookie = page.substr(cookie + set.size(), end - cookie - set.size());
    }
    const std::string open = "<div id='token' style='display:none;'>";
    const size_t token = page.find(open);
    if (token != std::string::npos) login.token = page.substr(token + open.size(), 64);
    if (login.cookie.empty() || login.token.size() != 64) {
        fprintf(stderr, "login page: %s\n", page.c_str());
        __builtin_trap();
    }
    return login;
}

}  // namespace

int WebSessionFuzzOne(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Server& server = TheServer();
    const bool bytewise = (data[0] & 0x80) != 0 && size < 512;
    // 127.0.0.2 to 127.0.0.65, in turn, whatever the input.
    const uint8_t host = static_cast<uint8_t>(2 + (server.next_host++ % 64));
    std::string request(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string address = "127.0.0.1:" + std::to_string(server.port);
    Login login;
    const bool session = request.find("@COOKIE@") != std::string::npos ||
                         request.find("@TOKEN@") != std::string::npos;
    if (session) login = LogIn(server, host, address);
    ReplaceAll(request, "@AUTH@", kAuth);
    ReplaceAll(request, "@COOKIE@", login.cookie);
    ReplaceAll(request, "@TOKEN@", login.token);
    ReplaceAll(request, "@HOST@", address);

    const int actions = server.actions->actions.load();
    const std::string answer = Exchange(server, host, request, bytewise);
    if (!answer.empty() && answer.rfind("HTTP/1.", 0) != 0) __builtin_trap();
    if (answer.find(kPassword) != std::string::npos) __builtin_trap();
    const bool token_page = answer.find("<div id='token'") != std::string::npos;
    if (session && !token_page && answer.find(login.token) != std::string::npos) __builtin_trap();
    if (session && answer.find("HTTP/1.1 200") != std::string::npos) g_logged_in.Hit();
    if (server.actions->actions.load() != actions && session) g_action.Hit();
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return WebSessionFuzzOne(data, size);
}
#endif
