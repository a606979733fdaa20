/*
 * Opens the web server's listener and decides which connections, tokens and actions get through.
 * StartListening picks an address from the settings; the listener's callback leads to Accept,
 * where MakeRoom applies the connection limits and Track counts the newcomer. AdmitAction looks at
 * where an action comes from, then at its session token, and CheckToken may park the request in
 * the token guard until SecondsTick resumes it. A PendingWebRequest holds its connection until it
 * is answered once or destroyed. SecondsTick, OnUIEvent and the answering methods take the network
 * lock themselves.
 */
#include "sync/http/web_server.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "sync/http/connection_eviction.h"
#include "sync/http/http_request_reader.h"
#include "sync/http/http_server_connection.h"
#include "sync/http/request_site.h"
#include "sync/http/webui_config_values.h"
#include "sync/http/webui_server_settings.h"
#include "sync/http/webui_settings.h"
#include "sync/logging/pnlog.h"
#include "sync/net/listen_socket.h"
#include "sync/net/network_thread.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/files/storage_paths.h"
#include "sync/util/net/address_list.h"
#include "sync/util/net/network_lock.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/strfmt.h"
#include "sync/util/url_util.h"
#include "sync/util/util_helpers.h"

namespace {

// Orders per_address_, so peers that CompareAddress finds equal share one connection count.
bool AddressLess(const SockAddr& a, const SockAddr& b) {
    return SockAddr::CompareAddress(a, b) < 0;
}

}  // namespace

// The client API setting counts only for kinds 3 and -1; any other kind, or null settings, leaves
// the answer to net_enable_api alone.
bool IsApiEnabled(int32_t kind, const TransferSettings* settings, const GeneralSettings& general) {
    if ((kind == 3 || kind == -1) && settings != nullptr &&
        settings->Get<bool>(TS_client_api_enabled))
        return true;
    return general.net_enable_api.load();
}

bool IsLoopbackHost(const std::string& host) {
    std::string name = host;
    if (!name.empty() && name.front() == '[') {
        const size_t close = name.find(']');
        if (close == std::string::npos) return false;
        name = name.substr(1, close - 1);
        return name == "::1";
    }
    const size_t colon = name.find(':');
    if (colon != std::string::npos) name.resize(colon);
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (name == "localhost" || name == "localhost.") return true;
    bool ok = false;
    const SockAddr address = SockAddr::Parse(name.c_str(), &ok);
    // The whole of 127/8 is this computer's.
    return ok && address.family == AF_INET && (address.GetIPv4() >> 24) == 127;
}

WebServer::WebServer(std::shared_ptr<const TransferSettings> settings, std::string storage_path,
                     Hooks hooks)
    : settings_(std::move(settings)),
      storage_path_(std::move(storage_path)),
      hooks_(std::move(hooks)),
      webui_(hooks_.webui ? hooks_.webui : std::make_shared<WebuiSettings>()),
      general_(hooks_.general ? hooks_.general : std::make_shared<const GeneralSettings>()),
      per_address_(AddressLess) {
    // Empty hooks get null forms here, so the rest of the server calls actions, api and files
    // without testing for null.
    if (!hooks_.actions) hooks_.actions = std::make_shared<NullWebuiActions>();
    if (!hooks_.api) hooks_.api = std::make_shared<NullLocalApiGateway>();
    if (!hooks_.files) hooks_.files = std::make_shared<NullWebuiFiles>();
}

WebServer::~WebServer() {
    // The last connection is gone (each holds the server); the listener was
    // closed with the network thread.
}

// The mutex guards the pointer, not the settings behind it. A reader that got its own shared_ptr
// from settings() keeps the old object alive and unchanged by this swap.
void WebServer::SetSettings(std::shared_ptr<const TransferSettings> settings) {
    std::lock_guard<std::mutex> hold(settings_mutex_);
    settings_ = std::move(settings);
}

std::shared_ptr<const TransferSettings> WebServer::settings() const {
    std::lock_guard<std::mutex> hold(settings_mutex_);
    return settings_;
}

bool WebServer::WebuiEnabled() const {
    return webui_->enable.load() != 0;
}

bool WebServer::ApiEnabled() const {
    // Kind -1 makes both the client API setting and net_enable_api count. The pointer from
    // settings() is a temporary that lives until the call returns, so get() stays valid throughout
    // it.
    return IsApiEnabled(-1, settings().get(), *general_);
}

bool WebServer::ForceHttps() const {
    return webui_->GetConfigValues().force_https;
}

// Any one of the three sources is enough: either hash in the configuration, or a stored password.
// StartListening relies on this before it opens an address beyond this computer.
bool WebServer::PasswordConfigured() const {
    const WebuiConfigValues config = webui_->GetConfigValues();
    if (!config.crypt_password_hash.empty() || !config.unified_password_hash.empty()) return true;
    return HasStoredWebuiPassword(*webui_);
}

bool WebServer::CheckCredentials(const std::string& user, const std::string& password) const {
    if (user.empty()) return false;
    // With both the web UI and the API off, no credentials are accepted, not even the right ones.
    if (!WebuiEnabled() && !ApiEnabled()) return false;
    const std::string expected_user = webui_->username.Copy();
    // CRYPTO_memcmp reads the same length from both sides, so the sizes must be found equal first;
    // its running time does not tell where the names differ. An empty configured name matches
    // nobody.
    if (expected_user.empty() || expected_user.size() != user.size() ||
        CRYPTO_memcmp(expected_user.data(), user.data(), user.size()) != 0)
        return false;
    return WebuiPasswordMatches(*webui_, password);
}

bool WebServer::AddressAllowed(const SockAddr& peer) const {
    const std::string list = webui_->restrict.Copy();
    return IsAddressInList(peer, list.c_str());
}

// Browsers do not separate cookies by port, so the port is part of the name: servers on ports 8888
// and 8889 of one host then keep their sessions apart. The name changes when the listener moves to
// another port.
std::string WebServer::CookieName() const {
    return Strfmt_String("GUID_%s_%u",
                         (hooks_.peer_id_hex ? hooks_.peer_id_hex() : std::string()).c_str(),
                         static_cast<unsigned>(port_));
}

// Brings the listener in line with the current settings and may be called again at any time. When
// nothing is enabled, or the address is unusable or needs a password that is not set, an existing
// listener is closed as well, so the server never goes on listening on an address the settings no
// longer name.
void WebServer::StartListening(NetworkThread& network) {
    const std::shared_ptr<const TransferSettings> settings = this->settings();
    const bool client_api = settings && settings->Get<bool>(TS_client_api_enabled);
    if (!WebuiEnabled() && !general_->net_enable_api.load() && !client_api) {
        StopListening();
        return;
    }
    std::string text;
    SYNC_ERROR code;
    const char* what;
    if (client_api) {
        text = Strfmt_String("127.0.0.1:%d", settings->Get<int>(TS_client_api_port));
        code = SE_HTTP_API_INIT_ERROR;
        what = "API";
    } else {
        text = webui_->GetListen();
        code = SE_HTTP_UI_INIT_ERROR;
        what = "WebUI";
    }
    bool ok = false;
    SockAddr address = SockAddr::Parse(text.c_str(), &ok);
    if (!ok) {
        StopListening();
        const std::string message =
            Strfmt_String("Failed to parse %s listen address %s", what, text.c_str());
        LogAlways("%s - %s", SyncErrorToName(code).c_str(), message.c_str());
        return;
    }
    // Nothing but a password guards an address beyond this computer.
    if (!address.IsLoopback() && !PasswordConfigured()) {
        StopListening();
        LogAlways(
            "%s - WebUI: not listening on %A: an address beyond this computer needs a password",
            SyncErrorToName(code).c_str(), &address);
        return;
    }
    // The network is applied again whenever its settings move, several times
    // at start: a listener already on the address stays, or a client that
    // connected a moment ago (as soon as the port file appeared) is reset.
    if (listener_ != nullptr && has_last_bound_ &&
        SockAddr::CompareAddress(address, last_bound_) == 0 &&
        (address.port == 0 || address.port == last_bound_.port))
        return;
    // The old listener must go before the new one is opened, as both may want the same port. If
    // the bind below then fails, the server is left without a listener and with port_ 0.
    StopListening();
    bool bound = false;
    if (address.port == 0 && has_last_bound_ && last_bound_.port != 0 &&
        SockAddr::CompareAddress(address, last_bound_) == 0)
        bound = Listen(network, last_bound_);
    if (!bound && !Listen(network, address)) {
        const std::string message = Strfmt_String("Failed to bind to %s", text.c_str());
        LogAlways("%s - %s", SyncErrorToName(code).c_str(), message.c_str());
        return;
    }
    // The address is read back from the socket because with port 0 only the socket knows the real
    // port; the cookie name, the log line and the port file all need that one.
    last_bound_ = listener_->get_local_addr();
    has_last_bound_ = true;
    port_ = last_bound_.port;
    loopback_ = address.IsLoopback();
    LogAlways("WebUI: listening on %A", &last_bound_);
    WritePortFile(port_);
}

bool WebServer::Listen(NetworkThread& network, const SockAddr& address) {
    // The listener holds the server weakly, so an open listener does not keep it alive. The server
    // must itself be owned by a shared_ptr: otherwise the weak pointer is empty and each accepted
    // descriptor is closed at once. The network thread is captured as a plain pointer and has to
    // outlive the listener.
    std::weak_ptr<WebServer> weak = weak_from_this();
    NetworkThread* thread = &network;
    auto* listener = new ListenSocket(network, [weak, thread](int fd, const SockAddr& peer) {
        std::shared_ptr<WebServer> server = weak.lock();
        if (!server) {
            ::close(fd);
            return;
        }
        server->Accept(*thread, fd, peer);
    });
    // The port in use: the system picks one on the same address.
    if (!listener->Open(address)) {
        // listener_ is set only after a successful Open, so a failed listener is disposed of here
        // and StopListening never sees it.
        listener->close_and_delete();
        return false;
    }
    listener_ = listener;
    return true;
}

void WebServer::StopListening() {
    // A request kept for its token check holds the server: it goes with the
    // listener (its connection closes).
    token_guard_.DropHeld();
    // The held requests are dropped before this test, so they go even when no listener is open.
    // Below, port_ returns to 0 but last_bound_ is kept for the next StartListening.
    if (listener_ == nullptr) return;
    listener_->close_and_delete();
    listener_ = nullptr;
    port_ = 0;
}

// Goes further than StopListening, which also runs on a mere change of address: the requests
// waiting in sessions are dropped too.
void WebServer::Shutdown() {
    StopListening();
    sessions_.DropWaiting();
}

// Leaves the port as plain decimal digits, without a line end, in the storage folder. A failure is
// only logged; the listener keeps running.
void WebServer::WritePortFile(uint16_t port) {
    const std::string path = JoinStoragePath(storage_path_, kPortFileName);
    const std::string text = std::to_string(port);
    // O_TRUNC matters when the new number is shorter: writing "80" over "40123" without it would
    // leave "80123".
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        LogAlways("Unable to open file \"%s\" - %u", kPortFileName, static_cast<unsigned>(errno));
        return;
    }
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written != static_cast<ssize_t>(text.size()))
        LogAlways("Unable to write listening HTTP port to file \"%s\", error = %d", kPortFileName,
                  errno);
    ::close(fd);
}

// True when the newcomer may come in, if need be after evicting one connection; false when none
// can be given up. A full address pays with one of its own connections, so one client cannot push
// out others by opening more. Only when the total alone is at its limit are the connections of all
// addresses candidates.
bool WebServer::MakeRoom(const SockAddr& peer) {
    const auto here = per_address_.find(peer);
    const bool address_full =
        here != per_address_.end() && here->second >= hooks_.max_connections_per_address;
    if (!address_full && connections_ < hooks_.max_connections) return true;
    const uint64_t now = GetMicroseconds();
    std::vector<HttpServerConnection*> candidates;
    std::vector<ConnectionProgress> progress;
    for (const auto& entry : live_) {
        HttpServerConnection* connection = entry.second;
        if (address_full && SockAddr::CompareAddress(connection->peer(), peer) != 0) continue;
        candidates.push_back(connection);
        // progress and candidates grow in step, because the index PickConnectionToEvict returns
        // for the one is used on the other.
        progress.push_back(connection->Progress(now));
    }
    const size_t chosen = PickConnectionToEvict(progress);
    if (chosen == kNoConnectionToEvict) return false;
    candidates[chosen]->Evict();
    return true;
}

uint64_t WebServer::unfinished_request_bytes() const {
    const uint64_t now = GetMicroseconds();
    uint64_t total = 0;
    for (const auto& entry : live_) total += entry.second->Progress(now).request_bytes;
    return total;
}

void WebServer::Track(HttpServerConnection* connection) {
    ++per_address_[connection->peer()];
    ++connections_;
    // Serials are counted up before use, which keeps 0 free as the mark of an untracked
    // connection; Untrack depends on that.
    connection->set_serial(++next_serial_);
    live_.emplace(connection->serial(), connection);
}

void WebServer::Untrack(HttpServerConnection* connection) {
    // May be called more than once for a connection: the serial is set to 0 the first time, so
    // later calls return here and the counts are not lowered twice.
    if (connection->serial() == 0 || live_.erase(connection->serial()) == 0) return;
    connection->set_serial(0);
    auto it = per_address_.find(connection->peer());
    // An address whose count reaches 0 leaves the map, so the map holds only addresses with live
    // connections.
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
    --connections_;
}

// Counts each refusal but grants a log line at most once per kRefusalLogSeconds. If one refusal is
// logged, three more fall within the interval and a fifth comes after it, the fifth gets the turn
// with *refused = 4, itself included. On false *refused is left untouched.
bool WebServer::TakeRefusalLogTurn(uint64_t* refused) {
    ++refusals_unlogged_;
    const time_t now = Now();
    // A clock set back makes now smaller than the last line's time; the turn is then granted,
    // instead of the log staying silent until the clock catches up.
    if (refusal_logged_ && now >= last_refusal_line_ &&
        now - last_refusal_line_ < kRefusalLogSeconds)
        return false;
    refusal_logged_ = true;
    last_refusal_line_ = now;
    *refused = refusals_unlogged_;
    refusals_unlogged_ = 0;
    return true;
}

void WebServer::LogRefusal(uint32_t category, const SockAddr* peer, const char* what) {
    LogRefusal(category, peer, what, std::string());
}

void WebServer::LogRefusal(uint32_t category, const SockAddr* peer, const char* what,
                           const std::string& detail) {
    uint32_t left_out = 0;
    // Admission goes by the fixed text alone. The detail must stay out of it, or a sender could
    // vary the detail and get a line for each request.
    if (!refusal_lines_.Admit(what, GetCachedSteadySeconds(), &left_out)) return;
    std::string text = what;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (!detail.empty()) {
        // The detail comes from the request: nothing of it may forge a line
        // or fill the log.
        constexpr size_t kMaxDetail = 64;
        text += ": \"";
        for (size_t i = 0; i < detail.size() && i < kMaxDetail; ++i) {
            const unsigned char c = static_cast<unsigned char>(detail[i]);
            // Only printable ASCII other than the quote is kept, and any other byte becomes '?': a
            // line feed turns into one '?', a two-byte UTF-8 letter into two.
            text += (c >= 0x20 && c < 0x7F && c != '"') ? static_cast<char>(c) : '?';
        }
        if (detail.size() > kMaxDetail) text += "...";
        text += "\"";
    }
    if (left_out != 0) text += Strfmt_String(" (and %u more since the last such line)", left_out);
    if (peer != nullptr)
        LogMessage(category, "HTTP: IP %a: %s", peer, text.c_str());
    else
        LogMessage(category, "%s", text.c_str());
}

// Takes over the descriptor: it is closed on refusal and otherwise handed to the new connection by
// attach.
void WebServer::Accept(NetworkThread& network, int fd, const SockAddr& peer) {
    if (!MakeRoom(peer)) {
        LogRefusal(LOG_HTTP, &peer, "too many connections, refused");
        ::close(fd);
        return;
    }
    // The connection's own address, which a wildcard listener does not know.
    SockAddr local = listener_ != nullptr ? listener_->get_local_addr() : SockAddr();
    // If getsockname fails, the listener's address set above stays in use.
    sockaddr_storage own{};
    socklen_t own_length = sizeof(own);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_length) == 0)
        local.FromSockaddr(&own);
    auto* connection = new HttpServerConnection(network, shared_from_this(), peer, local);
    // Tracked before attach, so the connection is already counted and in live_ when its socket
    // starts to work.
    Track(connection);
    connection->attach(fd);
}

void WebServer::SecondsTick() {
    NetworkLockHolder lock;
    const time_t now = Now();
    sessions_.SecondsTick(now);
    // TakeDue moves the due requests out of the guard's table first, so a resumed request may
    // record a wrong token or be held again without disturbing this loop.
    for (TokenGuard::Held& held : token_guard_.TakeDue(now)) {
        if (!held.resume || !held.request || held.request->answered()) continue;
        // Its turn has come: its token is checked without a further wait.
        resuming_ = held.request.get();
        held.resume(std::move(held.request));
        resuming_ = nullptr;
    }
}

// Checks now, or parks the request with `resume` when its address has to wait. The fifth wrong
// token in a row brings a wait of 1 second, the sixth 2, the seventh 4, and from the eleventh on
// it stays at 60. `check` runs only in this call; a held request starts over through `resume`.
WebServer::TokenCheck WebServer::CheckToken(const std::shared_ptr<PendingWebRequest>& request,
                                            const std::function<bool()>& check,
                                            TokenGuard::Resume resume) {
    const SockAddr peer = request->peer();
    const time_t now = Now();
    const time_t wait = request.get() == resuming_ ? 0 : token_guard_.WaitSeconds(peer, now);
    if (wait > 0) {
        if (!token_guard_.Hold(peer, request, std::move(resume), now)) {
            LogRefusal(LOG_HTTP, &peer, "too many requests wait for a token check, refused");
            request->RespondInvalid();
        }
        // kHeld is returned also when there was no room and the request has just been answered as
        // invalid. In both cases the caller must leave the request alone.
        return TokenCheck::kHeld;
    }
    const bool right = check();
    token_guard_.Record(peer, right, now);
    // Each wrong token raises the count by one, so it equals kFreeFailures once in a run and the
    // line is not repeated for every further guess.
    if (!right && token_guard_.failures(peer) == TokenGuard::kFreeFailures)
        LogAlways("HTTP: IP %a: %u wrong tokens, its token checks are slowed down", &peer,
                  static_cast<unsigned>(TokenGuard::kFreeFailures));
    return right ? TokenCheck::kRight : TokenCheck::kWrong;
}

// The site is judged before the token, so a page of another site cannot use up the token tries of
// the address its visitor comes from. Requests of unknown origin go on to the token check.
void WebServer::AdmitAction(std::shared_ptr<PendingWebRequest> request) {
    const HttpServerRequest& current = request->request();
    const SockAddr peer = request->peer();
    if (ClassifyRequestSite(current) == RequestSite::kOtherSite) {
        LogRefusal(LOG_HTTP, &peer, "action sent from another site, refused");
        request->RespondInvalid();
        return;
    }
    if (webui_->token_auth.load()) {
        const char* token = current.GetParam("token");
        TokenCheck result = TokenCheck::kWrong;
        // A missing or empty token is refused without reaching CheckToken, so it neither waits nor
        // counts as a wrong guess.
        if (token != nullptr && *token != '\0') {
            const std::string text = token;
            result = CheckToken(
                request, [&] { return request->CheckSessionToken(text.c_str()); },
                [](std::shared_ptr<PendingWebRequest> again) {
                    // The request brings its server along, so the callback captures nothing, and
                    // the whole admission runs again from the site check on.
                    again->server()->AdmitAction(std::move(again));
                });
        }
        if (result == TokenCheck::kHeld) return;
        if (result != TokenCheck::kRight) {
            LogRefusal(LOG_HTTP, &peer, "action without a valid token, refused");
            request->RespondInvalid();
            return;
        }
    }
    actions().PostAction(std::move(request));
}

// One hold of the lock covers both calls, so nothing else that takes it can come between the event
// and the flush.
void WebServer::OnUIEvent(int32_t id, const std::string& value, bool can_deferred) {
    NetworkLockHolder lock;
    sessions_.OnUIEvent(id, value, can_deferred);
    sessions_.FlushSessions();
}

// ---------------------------------------------------------------------------
// Hand-off points and their null forms

namespace {

// The number in the text repeats the HTTP status both null forms send; the two have to change
// together.
constexpr char kNotAvailable[] = "{\"error\":503,\"message\":\"not available\"}";

}  // namespace

PendingWebRequest::PendingWebRequest(HttpServerConnection* connection)
    : connection_(connection),
      server_(connection->server()),
      peer_(connection->peer()),
      authenticated_(connection->authenticated()) {
    // This hold is given back exactly once, by Finish or by the destructor, whichever first finds
    // connection_ set. Peer and authentication are copied above, so they can still be asked after
    // the connection has been let go.
    connection_->AddHold();
}

PendingWebRequest::~PendingWebRequest() {
    NetworkLockHolder lock;
    if (connection_ == nullptr) return;
    // Never answered: the client learns it from the closed connection.
    HttpServerConnection* connection = connection_;
    // Cleared before close, so that anything close leads back to finds the request already
    // finished.
    connection_ = nullptr;
    connection->EndPending();
    connection->close();
    connection->Release();
}

// The reference points into the connection and must not be kept past the answer. Once answered,
// callers get a shared empty request instead.
const HttpServerRequest& PendingWebRequest::request() const {
    static const HttpServerRequest kNone;
    return connection_ != nullptr ? connection_->request() : kNone;
}

// Every answer goes through here, and clearing connection_ under the lock makes the first one win;
// a second call, from whatever thread, returns false. When the socket has closed meanwhile, `send`
// is skipped, but the pending state is still ended and the hold given back.
template <typename Send>
bool PendingWebRequest::Finish(Send send) {
    // SecondsTick already holds this lock when a resumed request is answered, so the lock has to
    // allow being taken again by the same thread.
    NetworkLockHolder lock;
    if (connection_ == nullptr) return false;
    HttpServerConnection* connection = connection_;
    connection_ = nullptr;
    const bool open = connection->state() != TcpSocket::kClosed;
    if (open) send(*connection);
    connection->EndPending();
    connection->Release();
    connection->network().Wakeup(false);
    return open;
}

bool PendingWebRequest::Respond(int status, const char* content_type, const std::string& body,
                                const std::string& extra_headers) {
    // Capturing by reference is enough, since Finish runs the function before it returns.
    return Finish([&](HttpServerConnection& connection) {
        connection.SendComplete(status, content_type, body, extra_headers);
    });
}

bool PendingWebRequest::RespondUnauthorized() {
    return Finish([](HttpServerConnection& connection) {
        // Set before SendHeaders and FinishRequest run, so both find the connection marked for
        // closing.
        connection.request().close = true;
        connection.SendHeaders(0, 401, nullptr, nullptr, true, false, nullptr, true);
        connection.FinishRequest();
    });
}

bool PendingWebRequest::RespondInvalid() {
    return Finish([](HttpServerConnection& connection) { connection.SendInvalidRequest(); });
}

bool PendingWebRequest::CheckSessionToken(const char* token) {
    NetworkLockHolder lock;
    // An answered request says false to any token. In CheckToken that would count as a wrong
    // guess, which is why SecondsTick skips answered requests.
    return connection_ != nullptr && connection_->CheckSessionToken(token);
}

bool PendingWebRequest::MakeSessionToken(std::string* token) {
    NetworkLockHolder lock;
    return connection_ != nullptr && connection_->MakeSessionToken(token);
}

int PendingWebRequest::Subscribe(const std::shared_ptr<PendingWebRequest>& self) {
    NetworkLockHolder lock;
    // A connection already let go gives the same code as a session not yet established, so callers
    // have one failure to handle.
    if (connection_ == nullptr) return WebUISession::kNotEstablished;
    return connection_->Subscribe(self);
}

void NullWebuiActions::PostAction(std::shared_ptr<PendingWebRequest> request) {
    request->Respond(503, "application/json; charset=utf-8", kNotAvailable);
}

void NullLocalApiGateway::HandleRequest(std::shared_ptr<PendingWebRequest> request) {
    request->Respond(503, "application/json; charset=utf-8", kNotAvailable);
}

int NullWebuiFiles::GetFile(const std::string& path, std::string* out) {
    (void)path;
    // Emptied so that bytes left from an earlier lookup cannot pass for this file's content.
    out->clear();
    return 2;
}
