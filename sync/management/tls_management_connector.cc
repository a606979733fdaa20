/*
 * Opens a TLS connection to the management server and presents it as a ManagementLink. Open picks
 * how the certificate is checked, builds the pipe stack, puts a message socket on top and gives
 * that socket to the link. Socket events pass through the link to the client's
 * ManagementLinkEvents, and sends go the other way. The handler and the link share one
 * SeenFingerprint, which carries the server's digest from one thread to the other. A client may
 * destroy its link inside an event, so the event methods work from local copies afterwards.
 */
#include "sync/management/tls_management_connector.h"

#include <cstring>
#include <mutex>
#include <utility>

#include "sync/core/run_context.h"
#include "sync/discovery/sync_message_socket.h"
#include "sync/net/connection_pool.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/net/outgoing_connection_builder.h"
#include "sync/net/tls_encrypt_handlers.h"
#include "sync/util/arena/arena_span.h"
#include "sync/util/util_helpers.h"

namespace {

// The server's digest, taken on the encryption worker once the handshake is
// done and read on the core message thread.
struct SeenFingerprint {
    // Guards the pointer only; the link hands out the shared digest itself, which is not altered
    // here once stored.
    mutable std::mutex mutex;
    std::shared_ptr<ByteVector> digest;
};

class RecordingTLSHandler : public FingerprintCheckTLSEncryptHandler {
public:
    RecordingTLSHandler(bool verify, std::shared_ptr<SeenFingerprint> seen)
        : FingerprintCheckTLSEncryptHandler(verify), seen_(std::move(seen)) {}
    RecordingTLSHandler(const std::string& host, std::shared_ptr<TrustedAuthorities> authorities,
                        std::shared_ptr<SeenFingerprint> seen)
        : FingerprintCheckTLSEncryptHandler(host, std::move(authorities)), seen_(std::move(seen)) {}

    // The digest is stored before the base class goes on with the connection, so whatever that
    // sets off can already read it. The lock is dropped first, and an absent or empty digest
    // leaves the field null.
    void OnConnected(EncryptHandlerReturnPipe* sink) override {
        std::shared_ptr<ByteVector> digest = GetPeerFingerprint();
        {
            std::lock_guard<std::mutex> hold(seen_->mutex);
            if (digest && !digest->empty()) seen_->digest = std::move(digest);
        }
        FingerprintCheckTLSEncryptHandler::OnConnected(sink);
    }

private:
    std::shared_ptr<SeenFingerprint> seen_;
};

class TlsManagementLink : public ManagementLink, public SyncMessageSocket::Listener {
public:
    // The events pointer is not owned and has to stay valid for as long as the link can deliver
    // events.
    TlsManagementLink(std::shared_ptr<DataPipeThreadConfig> config, ManagementLinkEvents* events,
                      std::shared_ptr<SeenFingerprint> seen)
        : config_(std::move(config)), events_(events), seen_(std::move(seen)) {}
    // Closing twice does no harm, because Close takes the socket out of the link the first time.
    ~TlsManagementLink() override { Close(); }

    void Attach(std::shared_ptr<SyncMessageSocket> socket) { socket_ = std::move(socket); }

    void Send(const std::string& payload) override {
        if (!socket_) return;
        // A payload of 100 bytes allocates 116; ReserveFront then steps over the first 16, so
        // data() is where the payload goes and the room before it stays free.
        constexpr uint32_t kHeadroom = 16;
        ArenaSpan span = ArenaSpan::Uninitialized(kHeadroom + payload.size());
        span.ReserveFront(kHeadroom);
        if (!payload.empty()) std::memcpy(span.data(), payload.data(), payload.size());
        socket_->Send(std::move(span));
    }
    void Close() override {
        // The member is emptied before the socket is closed. An event raised from inside
        // socket->Close() then fails the identity test in the event methods and does not reach the
        // client.
        std::shared_ptr<SyncMessageSocket> socket = std::move(socket_);
        if (!socket) return;
        socket->Close();
        Release(config_, std::move(socket));
    }
    void SetTimeout(uint32_t seconds) override {
        if (socket_) socket_->SetTimeout(seconds);
    }
    int64_t GetLastSendTime() const override { return socket_ ? socket_->GetLastSendTime() : 0; }
    std::shared_ptr<ByteVector> GetPeerFingerprint() const override {
        // The digest lives apart from the socket, so it can still be read after Close. It is null
        // until a handshake has recorded one.
        std::lock_guard<std::mutex> hold(seen_->mutex);
        return seen_->digest;
    }
    SockAddr GetLocalAddress() const override {
        return socket_ ? socket_->GetLocalAddr() : SockAddr();
    }
    SockAddr GetRemoteAddress() const override {
        return socket_ ? socket_->GetDstAddr() : SockAddr();
    }

    void OnConnected(SyncMessageSocket* socket) override {
        // The local reference keeps the socket alive through the callback, even if the client
        // closes or destroys the link there. Past the callback no member may be touched, which is
        // why config_ is copied too.
        std::shared_ptr<SyncMessageSocket> hold = socket_;
        if (socket != hold.get()) return;
        std::shared_ptr<DataPipeThreadConfig> config = config_;
        // The client may let this link go inside the call.
        events_->OnLinkEstablished(this);
        Release(config, std::move(hold));
    }
    void OnMessage(SyncMessageSocket* socket, const ByteVector& message) override {
        std::shared_ptr<SyncMessageSocket> hold = socket_;
        if (socket != hold.get()) return;
        std::shared_ptr<DataPipeThreadConfig> config = config_;
        // The client may let this link go inside the call.
        events_->OnLinkMessage(this, std::string(message.begin(), message.end()));
        Release(config, std::move(hold));
    }
    void OnClosed(SyncMessageSocket* socket, const DataPipeError& error) override {
        std::shared_ptr<SyncMessageSocket> hold = socket_;
        if (socket != hold.get()) return;
        std::string text = error.message;
        // The client gets a readable reason even when the error carries no message: code 0 reads
        // as an ordinary close, other codes are put into words by ToString.
        if (text.empty()) text = error.code == 0 ? "closed by the server" : error.ToString();
        std::shared_ptr<DataPipeThreadConfig> config = config_;
        // The client may let this link go inside the call.
        events_->OnLinkClosed(this, error.code, text);
        Release(config, std::move(hold));
    }

private:
    // A socket is never let go inside its own event: the last reference goes
    // on a later pass of the thread.
    static void Release(const std::shared_ptr<DataPipeThreadConfig>& config,
                        std::shared_ptr<SyncMessageSocket> socket) {
        // The empty lambda does nothing but own a reference; the socket can go when the posted
        // task is destroyed, outside the event that is running now.
        if (socket && config && config->Post) config->Post([socket] {});
    }

    std::shared_ptr<DataPipeThreadConfig> config_;
    ManagementLinkEvents* events_;
    std::shared_ptr<SeenFingerprint> seen_;
    std::shared_ptr<SyncMessageSocket> socket_;
};

}  // namespace

TlsManagementConnector::TlsManagementConnector(std::shared_ptr<RunContext> context,
                                               std::shared_ptr<DataPipeThreadConfig> config)
    : context_(std::move(context)), config_(std::move(config)) {}

std::unique_ptr<ManagementLink> TlsManagementConnector::Open(const ManagementLinkRequest& request,
                                                             ManagementLinkEvents* events) {
    // A null result means no attempt was made; the events object hears nothing in that case, so
    // the caller has to handle it.
    if (!context_ || !config_ || !context_->connection_pool ||
        !context_->connection_pool->IsEnabled() || request.port == 0)
        return nullptr;
    auto seen = std::make_shared<SeenFingerprint>();
    std::unique_ptr<RecordingTLSHandler> handler;
    // The authorities are consulted only when a check is wanted and no digest is pinned. A pinned
    // digest takes their place, and with the check off neither is used.
    if (request.check_certificate &&
        !(request.pinned_fingerprint && !request.pinned_fingerprint->empty())) {
        handler = std::make_unique<RecordingTLSHandler>(request.host, context_->trusted_authorities,
                                                        seen);
    } else {
        handler = std::make_unique<RecordingTLSHandler>(request.check_certificate, seen);
        if (request.check_certificate) handler->AddTrustedFingerprint(request.pinned_fingerprint);
        // A name, not an address literal, is told to the server.
        if (request.host.find_first_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") !=
                std::string::npos &&
            request.host.find(':') == std::string::npos)
            handler->SetServerName(request.host);
    }
    std::unique_ptr<DataPipe> stack = OutgoingConnectionBuilder(context_, config_)
                                          .SetHost(request.host, request.port, TRANSPORT_TCP)
                                          .SetEncryptHandler(std::move(handler))
                                          .SetUnrestricted(true)
                                          .Build();
    if (!stack) return nullptr;
    // The link comes first because the socket takes it as its listener. Until Attach runs the link
    // has no socket and ignores events.
    auto link = std::make_unique<TlsManagementLink>(config_, events, seen);
    std::shared_ptr<SyncMessageSocket> socket = context_->connection_pool->MakeConnectionInt(
        new SyncMessageSocket(config_, link.get(), context_->general_settings));
    socket->SetLower(stack.release());
    link->Attach(std::move(socket));
    return link;
}
