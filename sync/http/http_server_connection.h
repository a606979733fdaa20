// The server side of one accepted HTTP connection of the built-in web server.
// Each request is classified anew by its first bytes (web user interface,
// local API or neither); with HTTPS forced the first bytes also tell a TLS
// client, which gets its encryption handler, from a plain one, which is
// redirected to https. The request is read by HttpRequestReader and answered
// at once or, for actions, API requests and long polls, later through a
// PendingWebRequest that holds the connection meanwhile.
//
// A connection waiting for (or in the middle of) a request has a time limit;
// one waiting for its answer has none.
//
// Threads: the network thread, or a thread holding the network lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "sync/http/connection_eviction.h"
#include "sync/http/http_request_reader.h"
#include "sync/net/encrypt_handler.h"
#include "sync/net/tcp_socket.h"

class HTTPSEncryptHandler;
class PendingWebRequest;
class WebUISession;
class WebServer;

class HttpServerConnection : public TcpSocket, public EncryptHandlerReturnPipe {
public:
    enum class Kind { kWebui, kApi, kInvalid };
    // Seconds a connection may take to send a whole request head and body,
    // or wait idle between requests.
    static constexpr uint16_t kRequestSeconds = 30;

    HttpServerConnection(NetworkThread& network, std::shared_ptr<WebServer> server,
                         const SockAddr& peer, const SockAddr& local);
    ~HttpServerConnection() override;

    bool ProcessInput() override;
    long ProcessIncomingData(size_t max) override;
    bool write(const void* data, size_t len) override;
    void write_nocopy(void* buffer, size_t len) override;
    void OnTimeout() override;

    // EncryptHandlerReturnPipe
    void WriteEncrypted(const uint8_t* data, size_t length) override;
    void WriteDecrypted(const uint8_t* data, size_t length) override;
    void RaiseError() override;

    // Which handler the bytes at the start of a request go to; `tls` says
    // whether the connection is encrypted.
    static Kind Classify(const char* start, size_t length, bool webui_enabled, bool api_enabled,
                         bool force_https, bool tls);

    // The response head: status line, connection, length and type, then the
    // optional lines. A null content type is "text/html".
    void SendHeaders(int64_t content_length, int status, const char* content_type,
                     const char* content_encoding, bool no_cache, bool keep_alive, const char* etag,
                     bool ask_auth);
    // 400 "\r\ninvalid request", or 200 with the JSONP call of a "callback"
    // that is a script's name (a script answer, never sniffed).
    void SendInvalidRequest();
    void SendRedirect(const std::string& location);
    // A complete answer of a request answered later, with extra header
    // lines (each ending in CRLF).
    void SendComplete(int status, const char* content_type, const std::string& body,
                      const std::string& extra_headers = std::string());
    // The request is answered: close, or wait for the next one.
    void FinishRequest();

    const HttpServerRequest& request() const { return reader_.request(); }
    HttpServerRequest& request() { return reader_.request(); }
    bool authenticated() const { return authenticated_; }
    const SockAddr& peer() const { return peer_; }
    const SockAddr& local() const { return local_; }
    // The session cookie goes with the next head.
    void PlanCookie() { send_cookie_ = true; }
    // The pending answer is sent or dropped: read the next request.
    void EndPending();
    // Holds the request in its web UI session for events (see
    // PendingWebRequest::Subscribe).
    int Subscribe(const std::shared_ptr<PendingWebRequest>& request);
    bool has_tls() const { return tls_ != nullptr; }
    const std::shared_ptr<WebServer>& server() const { return server_; }
    // How far the current request has come, at `now_us` (GetMicroseconds).
    ConnectionProgress Progress(uint64_t now_us) const;
    // Closed to make room for a new connection (network thread).
    void Evict();
    // The server's number for the connection while it counts it; 0 after.
    uint64_t serial() const { return serial_; }
    void set_serial(uint64_t serial) { serial_ = serial; }
    // Whether `token` is valid in the request's web UI session.
    bool CheckSessionToken(const char* token);
    bool MakeSessionToken(std::string* token);

private:
    enum class Phase { kClassify, kReading, kPending };

    bool ClassifyStep();
    bool ReadStep();
    void Dispatch();
    void Refuse(int status);
    void CheckBasicAuth();
    // Web user interface.
    void ServeWebui();
    void ServeFile(const std::string& path);
    void PostAction();
    std::shared_ptr<WebUISession> GetSession(bool create);
    void LogDiagnostic(const char* what);
    // Whose connection this is, by the owner of the client's socket: who may
    // use a web UI without a password or speak with the process id as token,
    // and who may set the login again after the settings were lost. Answers
    // and returns false when the request is refused.
    bool AdmitPeerAccount();
    // The client's socket belongs to the account this program runs as
    // (looked up once per connection).
    bool PeerIsOwnUser();
    // The client socket's owner, for the log.
    std::string PeerAccountText() const;
    void RefuseAccount(const std::string& why);

    std::shared_ptr<WebServer> server_;
    SockAddr peer_;
    SockAddr local_;
    Phase phase_ = Phase::kClassify;
    Kind kind_ = Kind::kInvalid;
    HttpRequestReader reader_;
    bool authenticated_ = false;
    bool send_cookie_ = false;
    enum class PeerAccount { kUnknown, kOwn, kOther };
    PeerAccount peer_account_ = PeerAccount::kUnknown;
    uid_t peer_uid_ = static_cast<uid_t>(-1);
    // Header lines the next head carries.
    std::string extra_headers_;
    std::unique_ptr<HTTPSEncryptHandler> tls_;
    // The request waiting for its answer (owned by whoever answers it).
    PendingWebRequest* pending_ = nullptr;
    // When the current request (or the wait for one) began, and how many of
    // its bytes the reader took so far.
    uint64_t request_began_us_ = 0;
    uint64_t request_bytes_ = 0;
    uint64_t serial_ = 0;
};
