#include "sync/api/desktop/local_api.h"

#include <openssl/crypto.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>

#include "sync/api/desktop/api_messages.h"
#include "sync/api/desktop/api_v2_routes.h"
#include "sync/api/desktop/api_v3_routes.h"
#include "sync/api/desktop/sync_api.h"
#include "sync/core/core_message_thread.h"
#include "sync/http/http_request_reader.h"
#include "sync/http/request_site.h"
#include "sync/http/web_server.h"
#include "sync/http/webui_settings.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_json.h"
#include "sync/util/benc_parser.h"
#include "sync/util/net/network_lock.h"
#include "sync/util/util_helpers.h"

namespace {

constexpr char kSecurityHeaders[] =
    "X-Content-Type-Options: nosniff\r\n"
    "X-XSS-Protection: 1; mode=block\r\n"
    "X-Frame-Options: sameorigin\r\n";
constexpr char kNoToken[] = "REST API: Can't fulfill request without valid token\n";

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

bool ChangesState(int32_t method) {
    return method == kHttpDelete || method == kHttpPost || method == kHttpPut ||
           method == kHttpPatch;
}

// The target as the log shows it: the query may carry a token or a secret.
std::string LoggedTarget(const std::string& target) {
    const size_t query = target.find('?');
    return query == std::string::npos ? target : target.substr(0, query) + "?...";
}

// The parameters as the log shows them: the values that open a folder or a
// session are hidden.
BencodedDict MaskedForLog(const BencodedDict& params) {
    BencodedDict masked;
    masked.CopyFrom(params);
    for (const char* key : {"token", "secret", "key", "password", "pwd", "sig", "link"}) {
        if (masked.Find(key) == nullptr) continue;
        masked.Erase(key);
        masked.SetText(key, "***");
    }
    return masked;
}

// A request whose token check waited its turn is run again from the start.
void HandleAgain(std::shared_ptr<PendingWebRequest> held) {
    held->server()->api().HandleRequest(std::move(held));
}

// A refusal the client may repeat as fast as it likes: the log tells it
// once per interval, with a count.
void LogRefused(PendingWebRequest& request, const char* what) {
    if (const std::shared_ptr<WebServer>& server = request.server())
        server->LogRefusal(LOG_API, nullptr, what);
}

std::string ApiDisabledReply() {
    BencodedDict reply;
    reply.SetInt64("status", 2);
    reply.SetInt("error", 2);
    reply.SetText("message", "API is not enabled");
    return BencEntity::ToJsonString(reply);
}

}  // namespace

// ---------------------------------------------------------------------------
// ApiConnection

ApiConnection::ApiConnection(std::shared_ptr<LocalApi> api,
                             std::shared_ptr<PendingWebRequest> request, bool authenticated)
    : api_(std::move(api)), pending_(std::move(request)), authenticated_(authenticated) {}

void ApiConnection::DispatchRequest() {
    api_->DispatchRequest(*this);
}

void ApiConnection::Release() {
    if (holds_.fetch_sub(1) == 1) delete this;
}

ApiCore& ApiConnection::core() {
    return api_->core();
}

// ---------------------------------------------------------------------------
// LocalApi

int NullSyncApiCommands::Dispatch(const std::string& name, BencodedDict& params,
                                  std::string* reply) {
    (void)name;
    (void)params;
    reply->clear();
    return 1;
}

std::string NullSyncApiCommands::GetErrorMessage(int code, const std::string& name) const {
    (void)name;
    switch (code) {
        case 1:
            return "Invalid API method name or format.";
        case 4:
            return "API is not enabled";
        default:
            return "not available";
    }
}

LocalApi::LocalApi(std::weak_ptr<ZuveZoruzedOruruv> message_thread, std::shared_ptr<ApiCore> core,
                   std::shared_ptr<SyncApiCommands> commands)
    : message_thread_(std::move(message_thread)),
      core_(core ? std::move(core) : std::make_shared<NullApiCore>()),
      commands_(commands ? std::move(commands) : std::make_shared<NullSyncApiCommands>()) {
    V2EventDispatcher::Hooks hooks;
    ApiCore* core_ptr = core_.get();
    hooks.listen = [core_ptr](SyncCoreListener* listener) {
        core_ptr->AddCoreListener(listener, "apiv2");
    };
    hooks.stop_listening = [core_ptr](SyncCoreListener* listener) {
        core_ptr->RemoveCoreListener(listener);
    };
    hooks.post_delivery = [this] { PostEventDelivery(); };
    hooks.folders = [core_ptr]() -> CoreFolders* { return &core_ptr->folders(); };
    events_ =
        std::make_unique<V2EventDispatcher>(std::move(hooks), static_cast<uint32_t>(Mt19937Next()));
}

LocalApi::~LocalApi() {
    events_->Stop();
}

const char* LocalApi::SecurityHeaders() {
    return kSecurityHeaders;
}

void LocalApi::PostEventDelivery() {
    std::shared_ptr<ZuveZoruzedOruruv> thread = message_thread_.lock();
    if (thread) thread->PostMessage(new SyncProcessApiEventsMessage(events_.get()));
}

void LocalApi::HandleRequest(std::shared_ptr<PendingWebRequest> request) {
    const HttpServerRequest& current = request->request();
    const std::string& target = current.target;
    WebServer& server = *request->server();
    const std::shared_ptr<const TransferSettings> settings = server.settings();
    // A page of another site may make a browser send any request here, with
    // the user's login and with any "pid_as_token": it reads and changes
    // nothing, whatever it carries.
    if (ClassifyRequestSite(current) == RequestSite::kOtherSite) {
        LogRefused(*request, "REST API: request sent from another site refused\n");
        request->RespondInvalid();
        return;
    }

    if (StartsWith(target, "/api/v3")) {
        // The client API's own version answers only while it is switched
        // on, and only for paths a version-3 table registered.
        if (!settings || !settings->Get<bool>(TS_client_api_enabled) ||
            !routes_.IsRoutePath(target)) {
            LogRefused(*request, "REST API: the client API is off or has no such route, refused\n");
            request->RespondInvalid();
            return;
        }
        if (target.compare(0, target.find('?'), "/api/v3/token") == 0) {
            // The token opens the client API to whoever holds it: only a
            // caller the web UI knows as its own user is given it.
            if (!AdmitAsWebUi(request)) return;
            Post(std::move(request), true);
            return;
        }
        if (settings->Get<bool>(TS_client_api_token_auth)) {
            const char* token = current.GetParam("token");
            WebServer::TokenCheck result = WebServer::TokenCheck::kWrong;
            if (token != nullptr && *token != '\0') {
                const std::string text = token;
                result = server.CheckToken(
                    request, [&] { return CheckClientToken(text); }, HandleAgain);
            }
            if (result == WebServer::TokenCheck::kHeld) return;
            if (result != WebServer::TokenCheck::kRight) {
                LogRefused(*request, kNoToken);
                request->RespondInvalid();
                return;
            }
        }
        Post(std::move(request), true);
        return;
    }

    const bool authenticated = !server.PasswordConfigured() || request->authenticated();
    if (!routes_.IsRoutePath(target) && !StartsWith(target, "/api")) {
        LogRefused(*request, "REST API: no such route, refused\n");
        request->RespondInvalid();
        return;
    }
    if (!server.AddressAllowed(request->peer())) {
        LogRefused(*request, "REST API: address not allowed by webui.restrict, refused\n");
        request->RespondInvalid();
        return;
    }
    if (!authenticated) {
        request->RespondUnauthorized();
        return;
    }
    if (ChangesState(current.method) && server.webui_settings().token_auth.load()) {
        switch (CheckSessionToken(request)) {
            case WebServer::TokenCheck::kHeld:
                return;
            case WebServer::TokenCheck::kWrong:
                LogRefused(*request, kNoToken);
                request->RespondInvalid();
                return;
            case WebServer::TokenCheck::kRight:
                break;
        }
    }
    if (!routes_.IsRoutePath(target)) {
        switch (AdmitCommand(request)) {
            case Admission::kHeld:
                return;
            case Admission::kRefused:
                request->RespondInvalid();
                return;
            case Admission::kAdmitted:
                break;
        }
    }
    Post(std::move(request), authenticated);
}

WebServer::TokenCheck LocalApi::CheckSessionToken(
    const std::shared_ptr<PendingWebRequest>& pending) {
    const char* token = pending->request().GetParam("token");
    if (token == nullptr || *token == '\0') return WebServer::TokenCheck::kWrong;
    const std::string text = token;
    return pending->server()->CheckToken(
        pending, [&] { return pending->CheckSessionToken(text.c_str()); }, HandleAgain);
}

bool LocalApi::AdmitAsWebUi(const std::shared_ptr<PendingWebRequest>& pending) {
    WebServer& server = *pending->server();
    if (!server.AddressAllowed(pending->peer())) {
        LogRefused(*pending, "REST API: address not allowed by webui.restrict, refused\n");
        pending->RespondInvalid();
        return false;
    }
    if (server.PasswordConfigured() && !pending->authenticated()) {
        pending->RespondUnauthorized();
        return false;
    }
    switch (CheckSessionToken(pending)) {
        case WebServer::TokenCheck::kHeld:
            return false;
        case WebServer::TokenCheck::kWrong:
            LogRefused(*pending, kNoToken);
            pending->RespondInvalid();
            return false;
        case WebServer::TokenCheck::kRight:
            break;
    }
    return true;
}

LocalApi::Admission LocalApi::AdmitCommand(const std::shared_ptr<PendingWebRequest>& pending) {
    const HttpServerRequest& request = pending->request();
    // A version that is off runs nothing: its answer says so.
    const std::shared_ptr<WebServer>& server = pending->server();
    const std::shared_ptr<const TransferSettings> settings =
        server ? server->settings() : std::shared_ptr<const TransferSettings>();
    if (!IsApiEnabled(1, settings.get(), core_->GetGeneralSettings())) return Admission::kAdmitted;
    const char* method = request.GetParam("method");
    const char* callback = request.GetParam("callback");
    // A wrapper that is no plain script name is refused before anything
    // runs; the refusal carries none of it.
    if (callback != nullptr && !IsScriptCallbackName(callback)) {
        LogRefused(*pending, "APIv1: a callback that is no script name refused\n");
        return Admission::kRefused;
    }
    const RequestSite site = ClassifyRequestSite(request);
    if (callback != nullptr && site != RequestSite::kThisSite) {
        // An answer wrapped for a script is read by whichever page loads
        // it: only a page that says it is this site's, or a caller with the
        // session's own token, gets one. The process id is no such token.
        switch (CheckSessionToken(pending)) {
            case WebServer::TokenCheck::kHeld:
                return Admission::kHeld;
            case WebServer::TokenCheck::kWrong:
                LogRefused(*pending, "APIv1: a callback answer for an unnamed site refused\n");
                return Admission::kRefused;
            case WebServer::TokenCheck::kRight:
                return Admission::kAdmitted;
        }
    }
    const bool changes = method != nullptr && commands_->ChangesState(method);
    if (request.GetParam("pid_as_token") != nullptr) {
        // The process id stands for the session's token; the command table
        // answers a wrong one. Its check is counted here, so that guesses
        // wait their turn like any wrong token.
        const std::string given = request.GetParam("pid_as_token");
        switch (server->CheckToken(
            pending, [&] { return PidTokenMatches(given); }, HandleAgain)) {
            case WebServer::TokenCheck::kHeld:
                return Admission::kHeld;
            case WebServer::TokenCheck::kWrong:
            case WebServer::TokenCheck::kRight:
                return Admission::kAdmitted;
        }
    }
    // A command that changes something, like any reply wrapped for a page's
    // script, may come only with the session's token, whatever the HTTP
    // method: a link or an image would otherwise trigger it with the user's
    // login.
    if (!changes && callback == nullptr) return Admission::kAdmitted;
    if (server && !server->webui_settings().token_auth.load()) return Admission::kAdmitted;
    switch (CheckSessionToken(pending)) {
        case WebServer::TokenCheck::kHeld:
            return Admission::kHeld;
        case WebServer::TokenCheck::kWrong:
            LogRefused(*pending,
                       "APIv1: Can't run a command that changes state without valid token\n");
            return Admission::kRefused;
        case WebServer::TokenCheck::kRight:
            break;
    }
    return Admission::kAdmitted;
}

bool LocalApi::PidTokenMatches(const std::string& text) {
    BencodedDict value;
    value.SetText("pid_as_token", text);
    return SyncApi::Integer(value, "pid_as_token", 0) == static_cast<int64_t>(getpid());
}

void LocalApi::Post(std::shared_ptr<PendingWebRequest> request, bool authenticated) {
    std::shared_ptr<ZuveZoruzedOruruv> thread = message_thread_.lock();
    // Without the core's thread the request is dropped: its connection closes.
    if (!thread) return;
    auto* connection = new ApiConnection(shared_from_this(), std::move(request), authenticated);
    // The message holds the connection until it has run or is dropped.
    thread->PostMessage(new SyncProcessApiActionMessage(connection));
    connection->Release();
}

void LocalApi::Send(ApiConnection& connection, int status, const char* content_type,
                    const std::string& body, const std::string& extra_headers) {
    // A 204 ends at its headers: a client reads no body after it, so body
    // bytes would be taken for the start of the next answer on the connection.
    connection.pending().Respond(status, content_type, status == 204 ? std::string() : body,
                                 extra_headers);
}

void LocalApi::DispatchRequest(ApiConnection& connection) {
    const HttpServerRequest& request = connection.request();
    const std::shared_ptr<WebServer>& server = connection.pending().server();
    const std::shared_ptr<const TransferSettings> settings =
        server ? server->settings() : std::shared_ptr<const TransferSettings>();
    if (routes_.IsRoutePath(request.target)) {
        if (IsApiEnabled(2, settings.get(), core_->GetGeneralSettings()) ||
            IsApiEnabled(3, settings.get(), core_->GetGeneralSettings())) {
            HandleRouteRequest(connection, true);
            ++route_requests_;
            return;
        }
        // Each request in the detail log, the refusal once per interval.
        DebugLog(LOG_API | LOG_DETAIL3, "APIv2 is disabled, ignoring: %s",
                 LoggedTarget(request.target).c_str());
        if (server) server->LogRefusal(LOG_API, nullptr, "APIv2 is disabled, ignoring requests");
        Send(connection, 403, "application/json", ApiDisabledReply(), std::string());
        return;
    }

    BencodedDict params;
    params.CopyFrom(request.params);
    std::string name;
    std::string reply;
    int code = 1;
    if (params.GetCount() == 0 || params.Find("method") == nullptr) {
        code = 1;
    } else if (!IsApiEnabled(1, settings.get(), core_->GetGeneralSettings())) {
        const BencodedDict masked = MaskedForLog(params);
        const DebugBencodedEmitter shown(&masked);
        DebugLog(LOG_API | LOG_DETAIL3, "APIv1 is disabled, ignoring: %O", &shown);
        if (server) server->LogRefusal(LOG_API, nullptr, "APIv1 is disabled, ignoring requests");
        code = 4;
    } else {
        name = params.GetText("method");
        code = commands_->Dispatch(name, params, &reply);
        ++command_requests_;
    }
    const BencEntity* callback = params.Find("callback");
    // The wrapper is written into the reply as it is: only a script's name
    // may be, never script text of its own (admission refused any other).
    const std::string wrapper = callback != nullptr ? callback->GetText() : std::string();
    if (code == 0 && callback != nullptr && !IsScriptCallbackName(wrapper)) code = 3;
    if (code == 0 && callback != nullptr) {
        reply = wrapper + "(" + reply + ")";
        Send(connection, 200, kCallbackContentType, reply, kNoSniffHeader);
        return;
    }
    if (code != 0) {
        BencodedDict error;
        error.SetInt64("error", code);
        const std::string message = commands_->GetErrorMessage(code, name);
        error.SetString("message", message.data(), message.size());
        reply = BencEntity::ToJsonString(error);
    }
    Send(connection, 200, "application/json", reply, std::string());
}

bool LocalApi::ReadBody(const HttpServerRequest& request, BencodedDict* params) {
    const int32_t method = request.method;
    if (method != kHttpPost && method != kHttpPut && method != kHttpPatch) return true;
    const std::string& body = request.body;
    if (request.content_type == "application/json") {
        BencJson json(body.data(), body.size());
        const BencodedDict* dict = json.GetResultDict();
        // A body that is no JSON object is one that does not parse.
        if (dict == nullptr) {
            // The body may carry a secret: only its size is logged.
            LogMessage(LOG_API, "REST API: Could not parse JSON from %s %s: %Lu bytes\n",
                       MethodName(method), LoggedTarget(request.target).c_str(),
                       static_cast<uint64_t>(body.size()));
            return true;
        }
        if (dict->GetCount() > HttpRequestReader::kMaxParams) return false;
        params->CopyFrom(*dict);
        return true;
    }
    if (request.content_type == "application/x-www-form-urlencoded") {
        size_t pairs = 1;
        for (char c : body) pairs += c == '&';
        // Refused before it is parsed, as the request reader refuses a query.
        if (pairs > HttpRequestReader::kMaxParams) return false;
        std::string text = "?" + body;
        std::unique_ptr<BencodedDict> parsed(ParseUrlQuery(text.data(), true));
        const BencodedDict* fields = parsed ? parsed->GetDict("") : nullptr;
        if (fields == nullptr) return true;
        for (const auto& field : *fields) params->InsertCopy(field.first.c_str(), field.second);
    }
    return true;
}

bool LocalApi::HandleRouteRequest(ApiConnection& connection, bool answer_unmatched) {
    const HttpServerRequest& request = connection.request();
    std::string content_type = "application/json";
    std::string reply;
    BencodedDict params;
    if (!ReadBody(request, &params)) {
        Send(connection, 413, "text/plain", "Too many parameters.", kSecurityHeaders);
        return true;
    }
    // The query and the multipart fields win over the body; a repeated name
    // comes only through the body.
    for (const auto& entry : request.params) {
        if (!entry.second.IsString()) continue;
        size_t len = 0;
        const char* bytes = entry.second.GetStringBytes(&len);
        params.Erase(entry.first.c_str());
        params.SetString(entry.first, bytes, len);
    }
    int code =
        routes_.DispatchRoute(request.target, request.method, connection.authenticated() ? 1 : 0,
                              params, content_type, reply, &connection);
    if (answer_unmatched && code == 0) {
        content_type = "text/plain";
        reply = "Not found.";
        code = 404;
    }
    if (code == 0 || code == kRouteDeferred) return code != 0;
    Send(connection, code, content_type.c_str(), reply, kSecurityHeaders);
    return true;
}

bool LocalApi::RegisterV2Routes() {
    if (v2_routes_) return false;
    size_t count = 0;
    const RouteDefinition* rows = GetV2RouteRows(&count);
    v2_routes_ = routes_.Register(rows, count);
    return v2_routes_ != nullptr;
}

void LocalApi::StopEvents() {
    events_->Stop();
}

void LocalApi::StopCommands() {
    commands_->StopCommands();
}

bool LocalApi::UnregisterV2Routes() {
    if (!v2_routes_) return false;
    v2_routes_.reset();
    return true;
}

bool LocalApi::RegisterV3Routes() {
    if (v3_routes_) return false;
    if (client_token_.empty()) client_token_ = SyncApiV3::MakeToken();
    size_t count = 0;
    const RouteDefinition* rows = SyncApiV3::GetRouteRows(&count);
    v3_routes_ = routes_.Register(rows, count);
    return v3_routes_ != nullptr;
}

bool LocalApi::UnregisterV3Routes() {
    if (!v3_routes_) return false;
    v3_routes_.reset();
    return true;
}

bool LocalApi::CheckClientToken(const std::string& text) const {
    return !client_token_.empty() && text.size() == client_token_.size() &&
           CRYPTO_memcmp(text.data(), client_token_.data(), text.size()) == 0;
}

std::pair<uint64_t, uint64_t> LocalApi::TakeApiRequestCounters() {
    NetworkLockHolder lock;
    const std::pair<uint64_t, uint64_t> counters(command_requests_, route_requests_);
    command_requests_ = 0;
    route_requests_ = 0;
    return counters;
}
