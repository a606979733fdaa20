// The local API of one core: requests under "/api" that the web server hands
// on. Each is checked on the network thread (enable switches, Basic
// authentication, the address list, the site a browser sends it from, the
// web UI token of a state-changing request) and, when admitted, run on the
// core message thread: version-1 commands through the command table, REST
// routes through the route registry. The JSON reply goes back on the same
// connection. Owned by the manager, which hands it to the web server.
//
// Threads: HandleRequest on the network thread with the network lock held
// (or, for a request whose token check waited its turn, on the core message
// thread's tick, with the network lock held);
// DispatchRequest on the core message thread with the core lock and the
// network lock held. Route tables are registered and removed under the
// network lock while no request is checked or dispatched. Lock order: the
// core lock, then the network lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "sync/api/desktop/api_core.h"
#include "sync/api/desktop/api_v2_events.h"
#include "sync/api/desktop/route_registry.h"
#include "sync/api/desktop/sync_api_commands.h"
#include "sync/api/desktop/sync_api_connection.h"
#include "sync/http/web_hooks.h"
#include "sync/http/web_server.h"

class LocalApi;
class ZuveZoruzedOruruv;
struct HttpServerRequest;

// One admitted request on its way to the core message thread; it keeps the
// request (and so its connection) until it has run.
class ApiConnection : public SyncApiConnection {
public:
    ApiConnection(std::shared_ptr<LocalApi> api, std::shared_ptr<PendingWebRequest> request,
                  bool authenticated);

    void DispatchRequest() override;
    void AddRef() override { holds_.fetch_add(1); }
    void Release() override;

    const HttpServerRequest& request() const { return pending_->request(); }
    PendingWebRequest& pending() { return *pending_; }
    bool authenticated() const { return authenticated_; }
    ApiCore& core();
    LocalApi& api() { return *api_; }
    const std::shared_ptr<PendingWebRequest>& pending_request() const { return pending_; }

private:
    ~ApiConnection() override = default;

    std::shared_ptr<LocalApi> api_;
    std::shared_ptr<PendingWebRequest> pending_;
    bool authenticated_;
    std::atomic<int> holds_{1};
};

class LocalApi : public LocalApiGateway, public std::enable_shared_from_this<LocalApi> {
public:
    // Null core or commands: their null forms.
    LocalApi(std::weak_ptr<ZuveZoruzedOruruv> message_thread, std::shared_ptr<ApiCore> core,
             std::shared_ptr<SyncApiCommands> commands);
    ~LocalApi() override;

    void HandleRequest(std::shared_ptr<PendingWebRequest> request) override;
    // Runs an admitted request and answers it.
    void DispatchRequest(ApiConnection& connection);
    // Answers a REST request; true when it produced a result (sent or
    // deferred). `answer_unmatched`: a path no route takes answers 404.
    bool HandleRouteRequest(ApiConnection& connection, bool answer_unmatched);

    // The version-2 route table, registered at core start and removed at
    // shutdown, both under the network lock; whether there was a change.
    bool RegisterV2Routes();
    bool UnregisterV2Routes();
    // The client API's table (version 3), registered beside version 2 and
    // removed with it; registering makes its token once.
    bool RegisterV3Routes();
    bool UnregisterV3Routes();
    // Empty until the table is first registered; then it stays for the
    // life of the object.
    const std::string& client_api_token() const { return client_token_; }
    // The text is the token: never while there is none.
    bool CheckClientToken(const std::string& text) const;
    // The event feed stops listening to the core and drops its waiting
    // requests (their connections close). Takes the core lock: call it
    // before the network lock.
    void StopEvents();
    // Ends what the version-1 commands still run. Core lock and network
    // lock held.
    void StopCommands();

    // (version-1 command requests, REST route requests) since the last call.
    std::pair<uint64_t, uint64_t> TakeApiRequestCounters();

    RouteRegistry& routes() { return routes_; }
    ApiCore& core() { return *core_; }
    V2EventDispatcher& events() { return *events_; }
    // Posts the event dispatcher's delivery to the core message thread.
    void PostEventDelivery();
    // The security header lines of every version-2 answer.
    static const char* SecurityHeaders();

private:
    enum class Admission { kAdmitted, kRefused, kHeld };

    void Post(std::shared_ptr<PendingWebRequest> request, bool authenticated);
    // Whether a version-1 command request may run (network thread); kHeld:
    // its token check waits its turn and the request comes back later.
    Admission AdmitCommand(const std::shared_ptr<PendingWebRequest>& pending);
    // Whether the web UI admits the request as its own: its address list,
    // its login, and the token of the caller's session. Answers a refusal;
    // false also while the token check waits.
    bool AdmitAsWebUi(const std::shared_ptr<PendingWebRequest>& pending);
    // The "token" of the request against its web UI session, counted for
    // its address (missing: wrong, and not counted).
    static WebServer::TokenCheck CheckSessionToken(
        const std::shared_ptr<PendingWebRequest>& pending);
    // Whether the text reads as this program's process id.
    static bool PidTokenMatches(const std::string& text);
    bool ReadBody(const HttpServerRequest& request, BencodedDict* params);
    static void Send(ApiConnection& connection, int status, const char* content_type,
                     const std::string& body, const std::string& extra_headers);

    std::weak_ptr<ZuveZoruzedOruruv> message_thread_;
    std::shared_ptr<ApiCore> core_;
    std::shared_ptr<SyncApiCommands> commands_;
    RouteRegistry routes_;
    std::unique_ptr<RouteTable> v2_routes_;
    std::unique_ptr<RouteTable> v3_routes_;
    // Made under the network lock at registration, read under it.
    std::string client_token_;
    std::unique_ptr<V2EventDispatcher> events_;
    // Network lock held.
    uint64_t command_requests_ = 0;
    uint64_t route_requests_ = 0;
};
