// What the web server hands to the subsystems above it: a request that is
// answered later (from any thread), the web user interface's actions and the
// local API's requests. Those subsystems fill the two interfaces; until they
// do, the null forms answer every request with "not available".
//
// Threads: Respond and Subscribe from any thread (they take the network
// lock); the interfaces are called on the network thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/util/net/sock_addr.h"

class HttpServerConnection;
struct HttpServerRequest;
class WebServer;

// One request whose answer comes later. It keeps its connection (a hold on
// the socket) until it is answered or dropped; dropped unanswered, the
// connection is closed.
class PendingWebRequest {
public:
    // Network lock held.
    explicit PendingWebRequest(HttpServerConnection* connection);
    ~PendingWebRequest();
    PendingWebRequest(const PendingWebRequest&) = delete;
    PendingWebRequest& operator=(const PendingWebRequest&) = delete;

    // The request as read; it does not change while the request waits.
    const HttpServerRequest& request() const;
    SockAddr peer() const { return peer_; }
    // Basic authentication passed (or no password is set).
    bool authenticated() const { return authenticated_; }

    // The server that read the request (its settings and address list).
    const std::shared_ptr<WebServer>& server() const { return server_; }

    // Sends a complete answer once (later calls do nothing), with the
    // session cookie when a new session was made for the request and the
    // `extra_headers` lines (each ending in CRLF). False when the connection
    // has gone.
    bool Respond(int status, const char* content_type, const std::string& body,
                 const std::string& extra_headers = std::string());
    // The Basic challenge (401); the connection closes after it.
    bool RespondUnauthorized();
    // The web server's invalid-request answer.
    bool RespondInvalid();
    // Whether `token` is a valid token of the request's web UI session
    // (made when the request has none). Network lock held or taken.
    bool CheckSessionToken(const char* token);
    // A new token of the request's web UI session, made when the request
    // has none (its cookie then goes with the answer); false when the
    // connection has gone or no token could be made.
    bool MakeSessionToken(std::string* token);
    // Waits in the request's web UI session for user-interface events (the
    // page's "events" action): 0, or 506 while the session is not yet
    // established. The session answers the request.
    int Subscribe(const std::shared_ptr<PendingWebRequest>& self);
    bool answered() const { return connection_ == nullptr; }

private:
    // Runs `send` on the connection once, then lets the connection go.
    template <typename Send>
    bool Finish(Send send);

    HttpServerConnection* connection_;
    std::shared_ptr<WebServer> server_;
    SockAddr peer_;
    bool authenticated_;
};

// The web user interface's actions ("/gui/?action=..."), run by the page
// bridge.
class WebuiActions {
public:
    virtual ~WebuiActions() = default;
    // Network thread; the token is already checked. The implementation
    // answers through the request, on whichever thread runs the action.
    virtual void PostAction(std::shared_ptr<PendingWebRequest> request) = 0;
};

class NullWebuiActions : public WebuiActions {
public:
    void PostAction(std::shared_ptr<PendingWebRequest> request) override;
};

// The local API's requests (targets under "/api").
class LocalApiGateway {
public:
    virtual ~LocalApiGateway() = default;
    // Network thread; the implementation checks and answers the request.
    virtual void HandleRequest(std::shared_ptr<PendingWebRequest> request) = 0;
};

class NullLocalApiGateway : public LocalApiGateway {
public:
    void HandleRequest(std::shared_ptr<PendingWebRequest> request) override;
};

// The web user interface's files: 0 found (bytes in `out`), 2 no such file,
// 1 any other error.
class WebuiFiles {
public:
    virtual ~WebuiFiles() = default;
    virtual int GetFile(const std::string& path, std::string* out) = 0;
};

class NullWebuiFiles : public WebuiFiles {
public:
    int GetFile(const std::string& path, std::string* out) override;
};
