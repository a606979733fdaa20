#include "sync/api/desktop/local_api.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <cstring>

#include "sync/api/desktop/api_messages.h"
#include "sync/api/desktop/api_v2_routes.h"
#include "sync/api/desktop/api_v3_routes.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/transfer_settings.h"
#include "sync/logging/pnlog.h"
#include "sync/net/http/webui_settings.h"
#include "sync/util/benc_json.h"
#include "sync/util/benc_parser.h"
#include "sync/util/net/network_lock.h"
#include "sync/util/util_helpers.h"
#include "sync/web/http_request_reader.h"
#include "sync/web/web_server.h"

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

// The host and port of an origin or a URL ("scheme://host:port/...").
std::string AuthorityOf(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return std::string();
    const size_t start = scheme + 3;
    const size_t end = url.find_first_of("/?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A JavaScript name with its members ("cb", "app.on_reply"), at most 128
// characters.
bool IsScriptName(const std::string& text) {
    if (text.empty() || text.size() > 128) return false;
    for (char c : text) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                            c == '$' || (c >= '0' && c <= '9') || c == '.';
        if (!letter) return false;
    }
    return !(text[0] >= '0' && text[0] <= '9') && text[0] != '.';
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

bool IsRequestFromThisSite(const HttpServerRequest& request) {
    const std::string& source = !request.origin.empty() ? request.origin : request.referer;
    if (source.empty()) return true;
    const std::string authority = AuthorityOf(source);
    if (authority.empty() || request.host.empty()) return false;
    return strcasecmp(authority.c_str(), request.host.c_str()) == 0;
}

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

    if (StartsWith(target, "/api/v3")) {
        // The client API's own version answers only while it is switched
        // on, and only for paths a version-3 table registered.
        if (!settings || !settings->Get<bool>(TS_client_api_enabled) ||
            !routes_.IsRoutePath(target)) {
            request->RespondInvalid();
            return;
        }
        if (target.compare(0, target.find('?'), "/api/v3/token") == 0) {
            // The token opens the client API to whoever holds it: only a
            // caller the web UI knows as its own user is given it.
            if (!AdmitAsWebUi(*request)) return;
            Post(std::move(request), true);
            return;
        }
        if (settings->Get<bool>(TS_client_api_token_auth)) {
            const char* token = current.GetParam("token");
            if (token == nullptr || !CheckClientToken(token)) {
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
        request->RespondInvalid();
        return;
    }
    if (!server.AddressAllowed(request->peer())) {
        request->RespondInvalid();
        return;
    }
    if (!authenticated) {
        request->RespondUnauthorized();
        return;
    }
    if (ChangesState(current.method)) {
        // A page of another site may make a browser send a request here,
        // with the user's login: it must not change anything.
        if (!IsRequestFromThisSite(current)) {
            LogRefused(*request, "REST API: request sent from another site refused\n");
            request->RespondInvalid();
            return;
        }
        if (g_webui.token_auth.load()) {
            const char* token = current.GetParam("token");
            if (token == nullptr || !request->CheckSessionToken(token)) {
                LogRefused(*request, kNoToken);
                request->RespondInvalid();
                return;
            }
        }
    }
    if (!routes_.IsRoutePath(target) && !AdmitCommand(*request)) {
        request->RespondInvalid();
        return;
    }
    Post(std::move(request), authenticated);
}

bool LocalApi::AdmitAsWebUi(PendingWebRequest& pending) {
    WebServer& server = *pending.server();
    if (!server.AddressAllowed(pending.peer())) {
        pending.RespondInvalid();
        return false;
    }
    if (server.PasswordConfigured() && !pending.authenticated()) {
        pending.RespondUnauthorized();
        return false;
    }
    const HttpServerRequest& request = pending.request();
    if (!IsRequestFromThisSite(request)) {
        LogRefused(pending, "REST API: request sent from another site refused\n");
        pending.RespondInvalid();
        return false;
    }
    const char* token = request.GetParam("token");
    if (token == nullptr || !pending.CheckSessionToken(token)) {
        LogRefused(pending, kNoToken);
        pending.RespondInvalid();
        return false;
    }
    return true;
}

bool LocalApi::AdmitCommand(PendingWebRequest& pending) {
    const HttpServerRequest& request = pending.request();
    // A command that changes something, like any reply wrapped for a page's
    // script, may come only from this site's pages with their session's
    // token, whatever the HTTP method: a link or an image of another site
    // would otherwise trigger it with the user's login. "pid_as_token" stands
    // for the token; the command table checks its value.
    // A version that is off runs nothing: its answer says so.
    const std::shared_ptr<WebServer>& server = pending.server();
    const std::shared_ptr<const TransferSettings> settings =
        server ? server->settings() : std::shared_ptr<const TransferSettings>();
    if (!IsApiEnabled(1, settings.get())) return true;
    const char* method = request.GetParam("method");
    const bool changes = method != nullptr && commands_->ChangesState(method);
    if (!changes && request.GetParam("callback") == nullptr) return true;
    if (!IsRequestFromThisSite(request)) {
        LogRefused(pending, "APIv1: request sent from another site refused\n");
        return false;
    }
    if (!g_webui.token_auth.load() || request.GetParam("pid_as_token") != nullptr) return true;
    const char* token = request.GetParam("token");
    if (token == nullptr || !pending.CheckSessionToken(token)) {
        LogRefused(pending, "APIv1: Can't run a command that changes state without valid token\n");
        return false;
    }
    return true;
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
        if (IsApiEnabled(2, settings.get()) || IsApiEnabled(3, settings.get())) {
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
    } else if (!IsApiEnabled(1, settings.get())) {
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
    // may be, never script text of its own.
    if (code == 0 && callback != nullptr && !IsScriptName(callback->GetText())) code = 3;
    if (code == 0) {
        if (callback != nullptr) reply = callback->GetText() + "(" + reply + ")";
    } else {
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
            LogMessage(LOG_API, "REST API: Could not parse JSON from %s %s: %zu bytes\n",
                       MethodName(method), LoggedTarget(request.target).c_str(), body.size());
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
