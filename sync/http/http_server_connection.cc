/*
 * Drives an accepted connection through classifying, reading and answering, in steps taken from
 * ProcessInput. Bytes reach the input queue straight from the socket or, under TLS, through
 * Decrypt and WriteDecrypted, so request parsing sees plain text in both cases. ReadStep feeds the
 * reader and hands a complete request to Dispatch, which refuses it, serves it at once or passes
 * on a PendingWebRequest to be answered later. FinishRequest ends an answer and either closes or
 * goes back to classifying, depending on request().close, so that flag must be set before it runs.
 */
#include "sync/http/http_server_connection.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sync/http/https_detection.h"
#include "sync/http/request_site.h"
#include "sync/http/web_server.h"
#include "sync/http/webui_server_settings.h"
#include "sync/http/webui_settings.h"
#include "sync/logging/pnlog.h"
#include "sync/net/byte_chunk_queue.h"
#include "sync/net/https_encrypt_handler.h"
#include "sync/net/network_thread.h"
#include "sync/util/file_kinds.h"
#include "sync/util/net/socket_owner.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/strfmt.h"

namespace {

// States given to the TcpSocket base. ProcessInput tests only for the error state; how far a
// request has come is kept in phase_.
constexpr uint16_t kReadingState = 1;
constexpr uint16_t kErrorState = 5;
// What one step hands the reader at most.
constexpr size_t kReadStep = 64 * 1024;
// A plain request to a server that forces HTTPS must name its host within
// this many bytes.
constexpr size_t kMaxRedirectHead = HttpRequestReader::kMaxLineBytes * 2;
// Both the size of the per-thread receive buffer and the most one recv may take under TLS.
constexpr size_t kTlsReceiveBytes = 131072;

// The length is tested first because the bytes are not NUL-terminated. Case is ignored.
bool HasPrefix(const char* start, size_t length, const char* prefix) {
    const size_t n = strlen(prefix);
    return length >= n && strncasecmp(start, prefix, n) == 0;
}

// Statuses without a case of their own, such as 400, 403 and 500, go out with the default phrase;
// the number carries the meaning.
const char* StatusText(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        default:
            return "ERROR";
    }
}

const char* RefusalText(int status) {
    switch (status) {
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 431:
            return "Request Header Fields Too Large";
        default:
            return "Bad Request";
    }
}

}  // namespace

// The reader takes the cookie name from server_, not from the parameter, which has been moved from
// by then. This relies on server_ being declared before reader_. The request clock starts here, so
// time spent before the first byte counts too.
HttpServerConnection::HttpServerConnection(NetworkThread& network,
                                           std::shared_ptr<WebServer> server, const SockAddr& peer,
                                           const SockAddr& local)
    : TcpSocket(network),
      server_(std::move(server)),
      peer_(peer),
      local_(local),
      reader_(server_->CookieName()),
      request_began_us_(GetMicroseconds()) {
    set_app_state(kReadingState);
    set_app_error_state(kErrorState);
    set_timeout_seconds(kRequestSeconds);
}

HttpServerConnection::~HttpServerConnection() {
    // Evict may have untracked this connection already, so Untrack has to accept one it no longer
    // counts.
    server_->Untrack(this);
}

ConnectionProgress HttpServerConnection::Progress(uint64_t now_us) const {
    ConnectionProgress progress;
    // Busy means the connection is not simply waiting for request bytes: an answer is being
    // prepared, output is still queued, or the socket is closed.
    progress.busy =
        phase_ == Phase::kPending || pending_ != nullptr || state() == kClosed || output_size() > 0;
    // Both times are unsigned, so a now_us taken before the request began would wrap to a huge
    // wait; it gives 0 instead.
    progress.waited_us = now_us > request_began_us_ ? now_us - request_began_us_ : 0;
    // Bytes the reader took plus those still queued: 300 taken and 200 waiting count as 500.
    progress.request_bytes = request_bytes_ + input_size();
    return progress;
}

void HttpServerConnection::Evict() {
    server_->LogRefusal(LOG_HTTP, &peer_,
                        "the slowest connection closed to make room for a new one");
    // Its place is free at once; the object goes with the network thread's
    // next pass.
    server_->Untrack(this);
    close();
}

// Only the method and the start of the path are compared, so "GET /guide" also comes out as web UI
// and ServeWebui settles the exact path. "GET / " keeps its trailing space so that it matches the
// root alone. A switched-off part yields kInvalid, which Dispatch turns into a refusal.
HttpServerConnection::Kind HttpServerConnection::Classify(const char* start, size_t length,
                                                          bool webui_enabled, bool api_enabled,
                                                          bool force_https, bool tls) {
    if (force_https && !tls) return Kind::kInvalid;
    if (webui_enabled) {
        for (const char* prefix : {"GET /gui", "POST /gui", "GET /favicon.ico", "GET / "})
            if (HasPrefix(start, length, prefix)) return Kind::kWebui;
    }
    if (api_enabled) {
        for (const char* prefix : {"GET /api", "HEAD /api/", "OPTIONS /api/", "DELETE /api/",
                                   "POST /api/", "PUT /api/", "PATCH /api/"})
            if (HasPrefix(start, length, prefix)) return Kind::kApi;
    }
    return Kind::kInvalid;
}

// True means that a step made progress and another may follow at once. False means waiting for
// more bytes or for an answer, or that the connection is closing.
bool HttpServerConnection::ProcessInput() {
    if (app_state() == kErrorState) {
        // A waiting request is taken out of the session list before the socket closes, so that no
        // event is held for a connection that is gone.
        if (pending_ != nullptr) server_->sessions().Unsubscribe(pending_);
        close();
        return false;
    }
    switch (phase_) {
        case Phase::kClassify:
            return ClassifyStep();
        case Phase::kReading:
            return ReadStep();
        case Phase::kPending:
            // Bytes of a following request stay queued until the current answer is finished or
            // dropped.
            return false;
    }
    return false;
}

bool HttpServerConnection::ClassifyStep() {
    // Nothing is decided on fewer bytes than the TLS probe needs, even when HTTPS is not forced.
    if (input_size() < kHelloProbeBufferedBytes) return false;
    const bool force_https = server_->ForceHttps();
    if (force_https && tls_ == nullptr) {
        uint8_t first[kHelloProbeBytes];
        if (peek(first, sizeof(first)) && LooksLikeTlsClientHello(first)) {
            // This call drains the input queue and decrypts what was in it, and the plain text
            // comes back into the same queue through WriteDecrypted. Returning true then runs this
            // step again with tls_ set, and the decrypted request is classified normally.
            tls_ = CreateHttpsEncryptHandler(server_->webui_settings().GetConfigValues(), this,
                                             input_queue(), nullptr);
            return true;
        }
        // A plain client is sent to https on the host it asked for.
        // Looked at, not consumed: the lines come again until Host arrives.
        std::string head(static_cast<size_t>(std::min<uint64_t>(input_size(), kMaxRedirectHead)),
                         '\0');
        if (!peek(head.data(), head.size())) return false;
        std::string_view text(head);
        size_t at = 0;
        while (at < text.size()) {
            const size_t end = text.find('\n', at);
            if (end == std::string_view::npos) break;
            std::string_view line = text.substr(at, end - at);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.size() >= 5 && strncasecmp(line.data(), "Host:", 5) == 0) {
                line.remove_prefix(5);
                while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
                SendRedirect("https://" + std::string(line));
                return false;
            }
            at = end + 1;
        }
        // Below the limit, the connection waits for more bytes until its request timeout. At the
        // limit it closes, since a longer head would not be looked at anyway.
        if (input_size() >= kMaxRedirectHead) close();
        return false;
    }
    // The request is read from its first byte again once it is classified.
    char start[32];
    // 32 bytes are enough: the longest prefix Classify compares, "GET /favicon.ico", has 16.
    const size_t available = static_cast<size_t>(std::min<uint64_t>(input_size(), sizeof(start)));
    if (!peek(start, available)) return false;
    kind_ = Classify(start, available, server_->WebuiEnabled(), server_->ApiEnabled(), force_https,
                     tls_ != nullptr);
    phase_ = Phase::kReading;
    // The reader is cleared here and not when the last answer ends, so the previous request stays
    // readable until the next one is classified.
    reader_.Reset();
    return true;
}

bool HttpServerConnection::ReadStep() {
    // The first queued chunk where it lies; the reader copies what it keeps
    // and only the bytes it took are consumed.
    const ByteChunk* chunk = input_queue().head;
    while (chunk != nullptr && chunk->Size() == 0) chunk = chunk->next;
    if (chunk == nullptr) return false;
    // Limits the work of one step: a chunk of 100000 bytes is offered as 65536 first and the
    // remainder in a later step.
    const size_t available = static_cast<size_t>(std::min<uint64_t>(chunk->Size(), kReadStep));
    const char* data = chunk->data + chunk->start;
    size_t taken = 0;
    const HttpRequestReader::Result result = reader_.Feed(data, available, &taken);
    // Must come after Feed, because data points into the chunk that consume may release.
    consume(input_queue(), taken);
    // Counted before Dispatch, whose FinishRequest sets the counter to 0. Adding afterwards would
    // charge these bytes to the next request.
    request_bytes_ += taken;
    switch (result) {
        case HttpRequestReader::Result::kNeedMore:
            // Without the test on taken, a reader that asks for more but takes nothing would be
            // called again and again on the same bytes.
            return input_size() > 0 && taken > 0;
        case HttpRequestReader::Result::kComplete:
            Dispatch();
            // An answer given at once has put the phase back to kClassify, so a request already
            // queued behind it can start. A pending answer leaves kPending and a closing
            // connection stays in kReading; both stop here.
            return phase_ == Phase::kClassify && input_size() > 0;
        case HttpRequestReader::Result::kInvalid:
            LogDiagnostic(reader_.problem().c_str());
            // The rest of a bad head cannot be told from a next request.
            request().close = true;
            SendInvalidRequest();
            return false;
        case HttpRequestReader::Result::kRefused:
            LogDiagnostic(reader_.problem().c_str());
            Refuse(reader_.refused_status());
            return false;
    }
    return false;
}

void HttpServerConnection::LogDiagnostic(const char* what) {
    // A client repeats what it is refused for as fast as it likes: the log
    // tells each kind once per interval.
    server_->LogRefusal(LOG_HTTP, &peer_, what);
}

// Used when the reader gives up on a request. The head is written directly, so no cookie or extra
// header lines go with it, and the connection closes because the unread rest cannot be skipped.
void HttpServerConnection::Refuse(int status) {
    write_format("HTTP/1.1 %d %s\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", status,
                 RefusalText(status));
    request().close = true;
    FinishRequest();
}

// Only records the outcome in authenticated_; sending a 401 is up to the caller. A request without
// credentials is not logged, since a browser normally sends its first one that way. The flag is
// cleared first so that a login from an earlier request on this connection does not carry over.
void HttpServerConnection::CheckBasicAuth() {
    authenticated_ = false;
    const HttpServerRequest& current = request();
    if (!current.has_authorization) return;
    if (current.user_name.empty()) {
        LogDiagnostic("Bad authentication header");
        return;
    }
    if (server_->CheckCredentials(current.user_name, current.password)) {
        authenticated_ = true;
        return;
    }
    // Category 0: written at any mask, like every failed login.
    server_->LogRefusal(0, &peer_, "Bad username/password");
}

namespace {

// Why a request no part of the server takes was refused, for the log.
const char* InvalidTargetReason(const std::string& target) {
    if (target.compare(0, 4, "/api") == 0) return "the API is off (\"net.enable_api\"), refused";
    if (target.compare(0, 4, "/gui") == 0)
        return "the web UI is off (no \"webui\" section), refused";
    return "no page or route at this path, refused";
}

}  // namespace

// The order matters: the Host and account checks come before any handler sees the request. A check
// that fails has already sent its answer.
void HttpServerConnection::Dispatch() {
    // The time limit covers receiving a request, not answering it; FinishRequest sets it again.
    set_timeout_seconds(0);
    // A page of another site whose name points at this computer must not
    // reach a server that only this computer's users may reach.
    if (server_->loopback_only() && request().has_host && !IsLoopbackHost(request().host)) {
        LogDiagnostic("Host is not this computer, refused");
        SendInvalidRequest();
        return;
    }
    // A kInvalid request is refused below in any case, so no socket owner is looked up for it.
    if (kind_ != Kind::kInvalid && !AdmitPeerAccount()) return;
    switch (kind_) {
        case Kind::kInvalid:
            LogDiagnostic(InvalidTargetReason(request().target));
            SendInvalidRequest();
            return;
        case Kind::kApi: {
            // No 401 is sent from here; the API side can read the result through authenticated().
            CheckBasicAuth();
            auto pending = std::make_shared<PendingWebRequest>(this);
            // The pointer and the phase are set before the request is handed over. If it is
            // answered within the call, FinishRequest resets both, and setting them afterwards
            // would leave the connection stuck in kPending. PostAction keeps the same order.
            pending_ = pending.get();
            phase_ = Phase::kPending;
            server_->api().HandleRequest(std::move(pending));
            return;
        }
        case Kind::kWebui:
            ServeWebui();
            return;
    }
}

// A failed lookup counts as another account, so doubt leads to refusal. The result is kept for the
// connection's lifetime, as its two ends do not change.
bool HttpServerConnection::PeerIsOwnUser() {
    if (peer_account_ == PeerAccount::kUnknown) {
        const bool found = FindClientSocketOwner(peer_, local_, &peer_uid_);
        if (!found) peer_uid_ = static_cast<uid_t>(-1);
        peer_account_ = found && peer_uid_ == geteuid() ? PeerAccount::kOwn : PeerAccount::kOther;
    }
    return peer_account_ == PeerAccount::kOwn;
}

// Meaningful only after PeerIsOwnUser has run; before that the uid is still -1. AdmitPeerAccount
// builds its messages after that call.
std::string HttpServerConnection::PeerAccountText() const {
    if (peer_uid_ == static_cast<uid_t>(-1)) return "an account this computer does not name";
    return "uid " + std::to_string(peer_uid_);
}

bool HttpServerConnection::AdmitPeerAccount() {
    // Without a password nothing but the account tells the user from anyone
    // else on this computer: a program run by root must not be driven by
    // another account.
    if (!server_->PasswordConfigured() && !PeerIsOwnUser()) {
        RefuseAccount(
            "the web UI has no password: only the account that runs the program may use it, "
            "not " +
            PeerAccountText());
        return false;
    }
    // The process id is no secret to other accounts (ps lists it).
    if (kind_ == Kind::kApi && request().GetParam("pid_as_token") != nullptr && !PeerIsOwnUser()) {
        RefuseAccount("pid_as_token is taken only from the account that runs the program, not " +
                      PeerAccountText());
        return false;
    }
    // The login was lost with the settings: only the first-run page of this
    // computer may set it again, and nothing else is served until it has.
    if (WebuiAwaitsCredentials(server_->webui_settings()) &&
        (kind_ == Kind::kApi || !peer_.IsLoopback())) {
        RefuseAccount(
            "the settings were reset: the web UI's login must be set again on 127.0.0.1 first");
        return false;
    }
    return true;
}

void HttpServerConnection::RefuseAccount(const std::string& why) {
    uint64_t refused = 0;
    // Only the log line is limited; the client gets its 403 each time. The count tells how many
    // refusals went unlogged.
    if (server_->TakeRefusalLogTurn(&refused))
        LogAlways("HTTP: IP %a: refused: %s (%Lu refused since the last such line)", &peer_,
                  why.c_str(), refused);
    const std::string body = why + "\n";
    request().close = true;
    SendHeaders(static_cast<int64_t>(body.size()), 403, "text/plain", nullptr, true, false, nullptr,
                false);
    write(body.data(), body.size());
    FinishRequest();
}

void HttpServerConnection::ServeWebui() {
    // Without a password, AdmitPeerAccount has already limited the connection to the program's own
    // account, so that check stands in for a login.
    if (server_->PasswordConfigured())
        CheckBasicAuth();
    else
        authenticated_ = true;
    // Asked again because the setting may have changed between classifying the first bytes and
    // receiving the whole request.
    if (!server_->WebuiEnabled()) {
        LogDiagnostic("the web UI is off (no \"webui\" section), refused");
        SendInvalidRequest();
        return;
    }
    const std::string& target = request().target;
    if (target.compare(0, 5, "/gui/") == 0) {
        // Tested before the login, so an address that is not allowed is not prompted for a
        // password.
        if (!server_->AddressAllowed(peer_)) {
            LogDiagnostic("address not allowed by webui.restrict, refused");
            SendInvalidRequest();
            return;
        }
        if (!authenticated_) {
            // Keep-alive is false, so SendHeaders marks the request for closing and the browser
            // repeats it with credentials on a new connection.
            SendHeaders(0, 401, nullptr, nullptr, true, false, nullptr, true);
            FinishRequest();
            return;
        }
        // What follows "/gui/" selects the handler: "?action=x" is an action, an empty rest is
        // index.html, and "app.js" is a file of that name.
        const std::string rest = target.substr(5);
        if (!rest.empty() && rest[0] == '?') {
            // No FinishRequest here, since the action is answered later. ServeFile only writes, so
            // its caller finishes the request.
            PostAction();
            return;
        }
        ServeFile(rest.empty() || rest == "index.html" ? std::string("index.html") : rest);
        FinishRequest();
        return;
    }
    if (target == "/gui" || target == "/") {
        // The trailing slash matters: a browser resolves the page's relative links against
        // "/gui/".
        SendRedirect("/gui/");
        return;
    }
    // Every browser asks for the site's icon unprompted; the page has none,
    // and "not found" is what it expects, not an error in its console.
    if (target == "/favicon.ico") {
        SendComplete(404, "text/plain", "", "");
        return;
    }
    if (target.compare(0, 4, "/api") == 0)
        LogDiagnostic("the API is off (\"net.enable_api\"), refused");
    else
        LogDiagnostic("no page or route at this path, refused");
    SendInvalidRequest();
}

std::shared_ptr<WebUISession> HttpServerConnection::GetSession(bool create) {
    // The id goes in as the client sent it and may come back changed. It is stored in the request
    // again because SendHeaders takes the cookie's value from there.
    WebUIGuid id = request().session_id;
    std::shared_ptr<WebUISession> session =
        server_->sessions().GetSession(&id, create, peer_, server_->Now());
    if (!session) return nullptr;
    request().session_id = id;
    // The session is marked as issued as soon as the cookie is planned, so a second call for the
    // same answer does not plan it twice. send_cookie_ holds the plan until the next head is
    // written.
    if (create && !send_cookie_ && session->cookie_pending()) {
        session->set_cookie_issued();
        send_cookie_ = true;
    }
    session->Touch(peer_, local_, request().user_agent);
    return session;
}

void HttpServerConnection::ServeFile(const std::string& path) {
    // With token_auth off, the name falls through to the ordinary file lookup. The comparison
    // covers 10 characters, so "token.html?t=5" matches as well.
    if (server_->webui_settings().token_auth.load() && path.size() >= 10 &&
        strncasecmp(path.c_str(), "token.html", 10) == 0) {
        std::shared_ptr<WebUISession> session = GetSession(true);
        std::string token;
        if (!session || !session->MakeToken(&token, server_->Now())) {
            SendHeaders(0, 500, nullptr, nullptr, true, true, nullptr, false);
            return;
        }
        const std::string page =
            "<html><div id='token' style='display:none;'>" + token + "</div></html>";
        SendHeaders(static_cast<int64_t>(page.size()), 200, "text/html", nullptr, true, true,
                    nullptr, false);
        write(page.data(), page.size());
        return;
    }
    // The query is not part of the file name: "app.js?v=3" looks up "app.js". Without a question
    // mark, find gives npos and the whole path is kept.
    const std::string name = path.substr(0, path.find('?'));
    const char* type = GetMimeType(name.c_str());
    if (type == nullptr || *type == '\0') type = "text/html";
    std::string bytes;
    switch (server_->files().GetFile(name, &bytes)) {
        case 0:
            SendHeaders(static_cast<int64_t>(bytes.size()), 200, type, nullptr, false, true, "",
                        false);
            if (!bytes.empty()) write(bytes.data(), bytes.size());
            return;
        case 2:
            // The zero length tells the client where the answer ends, so the connection can stay
            // open for another request.
            write_string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            return;
        default:
            SendHeaders(0, 500, nullptr, nullptr, true, true, nullptr, false);
            return;
    }
}

void HttpServerConnection::PostAction() {
    // The session (and its cookie) is there for the action's answer.
    GetSession(true);
    auto pending = std::make_shared<PendingWebRequest>(this);
    pending_ = pending.get();
    phase_ = Phase::kPending;
    server_->AdmitAction(std::move(pending));
}

bool HttpServerConnection::CheckSessionToken(const char* token) {
    std::shared_ptr<WebUISession> session = GetSession(true);
    // A null token or a missing session fails before CheckToken is reached.
    return session && token != nullptr && session->CheckToken(token, server_->Now());
}

bool HttpServerConnection::MakeSessionToken(std::string* token) {
    std::shared_ptr<WebUISession> session = GetSession(true);
    return session && session->MakeToken(token, server_->Now());
}

int HttpServerConnection::Subscribe(const std::shared_ptr<PendingWebRequest>& request) {
    std::shared_ptr<WebUISession> session = GetSession(true);
    if (!session) return WebUISession::kNotEstablished;
    return session->Subscribe(request, server_->Now());
}

void HttpServerConnection::SendHeaders(int64_t content_length, int status, const char* content_type,
                                       const char* content_encoding, bool no_cache, bool keep_alive,
                                       const char* etag, bool ask_auth) {
    // A connection that closes after this answer says so, whatever the
    // handler asked for.
    if (request().close) keep_alive = false;
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
                       "\r\nConnection: " + (keep_alive ? "keep-alive" : "close") +
                       "\r\nContent-Length: " + std::to_string(content_length) +
                       "\r\nContent-Type: " + (content_type ? content_type : "text/html") + "\r\n";
    if (ask_auth) head += "WWW-Authenticate: Basic realm=\"Vantrel Vudi\"\r\n";
    if (content_encoding) head += std::string("Content-Encoding: ") + content_encoding + "\r\n";
    if (etag) head += std::string("ETag: ") + etag + "\r\n";
    if (send_cookie_)
        head += "Set-Cookie: " + reader_.cookie_name() + "=" + request().session_id.c_str() +
                "; path=/\r\n";
    if (no_cache) head += "Cache-Control: no-cache, no-store, must-revalidate\r\n";
    head += extra_headers_;
    // The extra lines belong to one answer; left in place they would appear again in the next head
    // on this connection.
    extra_headers_.clear();
    head += "\r\n";
    write(head.data(), head.size());
    send_cookie_ = false;
    // Having announced "Connection: close", the server must also close, and FinishRequest looks
    // only at this flag.
    if (!keep_alive) request().close = true;
}

void HttpServerConnection::SendInvalidRequest() {
    // The refusal is written for a page's script only under a name that is
    // no script of its own; any other "callback" gets the plain answer.
    const char* callback = request().GetParam("callback");
    // With callback=cb the body is "cb('invalid request')", 21 bytes. It goes out with status 200
    // because browsers do not run a script delivered with an error status.
    if (callback != nullptr && IsScriptCallbackName(callback)) {
        const std::string body = std::string(callback) + "('invalid request')";
        extra_headers_ += kNoSniffHeader;
        SendHeaders(static_cast<int64_t>(body.size()), 200, kCallbackContentType, nullptr, false,
                    !request().close, nullptr, false);
        write(body.data(), body.size());
    } else {
        static constexpr char kBody[] = "\r\ninvalid request";
        // sizeof counts the terminating NUL, hence the minus one: 17 bytes are announced and sent.
        SendHeaders(sizeof(kBody) - 1, 400, nullptr, nullptr, false, !request().close, nullptr,
                    false);
        write(kBody, sizeof(kBody) - 1);
    }
    FinishRequest();
}

void HttpServerConnection::SendRedirect(const std::string& location) {
    // The location comes from the client's own Host line: no line ends.
    std::string safe = location.substr(0, location.find_first_of("\r\n"));
    // No Content-Length is sent, so the end of the connection marks the end of the answer; close
    // must therefore be set below.
    write_format("HTTP/1.1 301 Moved Permanently\r\nConnection: close\r\nLocation: %s\r\n\r\n",
                 safe.c_str());
    request().close = true;
    FinishRequest();
}

void HttpServerConnection::SendComplete(int status, const char* content_type,
                                        const std::string& body, const std::string& extra_headers) {
    // Assigned, not appended: lines left from elsewhere are dropped. The lines go straight into
    // the head, so each must end in CRLF.
    extra_headers_ = extra_headers;
    // A later answer may carry what a request or a peer sent (names, paths,
    // the log): a browser never takes it for a page of its own.
    if (extra_headers_.find("X-Content-Type-Options:") == std::string::npos)
        extra_headers_ += kNoSniffHeader;
    SendHeaders(static_cast<int64_t>(body.size()), status, content_type, nullptr, true,
                !request().close, nullptr, false);
    if (!body.empty()) write(body.data(), body.size());
    FinishRequest();
}

void HttpServerConnection::EndPending() {
    pending_ = nullptr;
    // Only a pending request returns to classification; one that is already being read keeps its
    // place.
    if (phase_ == Phase::kPending) phase_ = Phase::kClassify;
}

// Expects the answer to be written in full. On a closing connection the phase is left as it is, so
// ReadStep does not go on to a queued request. Otherwise the per-request state, the clock and the
// time limit start afresh.
void HttpServerConnection::FinishRequest() {
    pending_ = nullptr;
    if (state() == kClosed) return;
    flush();
    if (request().close) {
        close_after_write();
        return;
    }
    phase_ = Phase::kClassify;
    kind_ = Kind::kInvalid;
    authenticated_ = false;
    request_began_us_ = GetMicroseconds();
    request_bytes_ = 0;
    set_timeout_seconds(kRequestSeconds);
    // The next request may already be in the input queue, where no new socket event would announce
    // it; the flag asks for another pass.
    add_flags(kNeedsService);
}

// Under TLS, returns the number of encrypted bytes received, not the plain text gained; the latter
// reaches the queue through WriteDecrypted. A recv result of 0 or below goes to the caller
// unchanged.
long HttpServerConnection::ProcessIncomingData(size_t max) {
    if (tls_ == nullptr) return TcpSocket::ProcessIncomingData(max);
    // One buffer per network thread, used only while a connection reads.
    thread_local std::vector<uint8_t> buffer(kTlsReceiveBytes);
    const ssize_t n = recv(fd(), buffer.data(), std::min(max, kTlsReceiveBytes), 0);
    if (n <= 0) return static_cast<long>(n);
    size_t length = static_cast<size_t>(n);
    // A false result alone is not treated as an error; the handler must also report a nonzero
    // code.
    if (!tls_->Decrypt(buffer.data(), &length, this) && tls_->GetError().code != 0) {
        const std::string what = Strfmt_String(
            "TcpSocket::ProcessIncomingData(): EncryptHandler error: %d", tls_->GetError().code);
        server_->LogRefusal(LOG_HTTP, nullptr, what.c_str());
        set_error(53, "encryption level error");
    }
    return static_cast<long>(n);
}

bool HttpServerConnection::write(const void* data, size_t len) {
    if (tls_ == nullptr) return TcpSocket::write(data, len);
    if (len == 0 || state() == kClosed) return false;
    // Encrypt passes its output to WriteEncrypted. Once the handler has an error it is not called
    // again.
    if (tls_->GetError().code == 0) tls_->Encrypt(static_cast<const uint8_t*>(data), len, this);
    return true;
}

// Takes over the buffer, which must come from malloc because the TLS branch frees it. Encrypting
// produces separate output, so the original is no longer needed afterwards.
void HttpServerConnection::write_nocopy(void* buffer, size_t len) {
    if (tls_ == nullptr) {
        TcpSocket::write_nocopy(buffer, len);
        return;
    }
    write(buffer, len);
    free(buffer);
}

void HttpServerConnection::WriteEncrypted(const uint8_t* data, size_t length) {
    // Names the base class on purpose: this class's own write would encrypt the data again and end
    // up back here.
    TcpSocket::write(data, length);
}

void HttpServerConnection::WriteDecrypted(const uint8_t* data, size_t length) {
    // Plain text joins the queue that ClassifyStep and ReadStep read from, so they need no TLS
    // case of their own for requests.
    append_copy(input_queue(), network().Pool(), data, length);
}

void HttpServerConnection::RaiseError() {
    set_error(53, "EncryptHandler");
}

void HttpServerConnection::OnTimeout() {
    // Slow answers are no fault of the client, so a timeout that arrives while one is pending is
    // ignored.
    if (phase_ == Phase::kPending) return;
    LogDiagnostic("no complete request in time, closed");
    TcpSocket::OnTimeout();
}
