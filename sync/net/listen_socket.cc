/*
 * Carries an accepted TCP connection from the listening descriptor to the owner of a finished pipe
 * stack. ListenSocket drains the waiting connections and passes each descriptor to a callback; for
 * PeerListenConnection that is Accept, which asks the triage whether to refuse, then builds the
 * stack bottom up and gives it away. IncomingEncryptionTriage adds the encryption pipe and passes
 * the result to its `next` function. Its refusals rest on a shared handshake count, raised when a
 * pipe is put on and lowered when that pipe's slot is released.
 */
#include "sync/net/listen_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "sync/core/run_context.h"
#include "sync/logging/pnlog.h"
#include "sync/net/cross_thread_data_pipe.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/net/encrypt_handler_pipe.h"
#include "sync/net/network_errors.h"
#include "sync/net/network_thread.h"
#include "sync/net/tcp_socket_pipe.h"
#include "sync/net/tunnel_check_connection.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"

namespace {
// Seconds a listener waits after running out of descriptors.
constexpr uint16_t kOutOfDescriptorsPause = 1;
}  // namespace

ListenSocket::ListenSocket(NetworkThread& network, AcceptFunction on_accept)
    : Socket(network), on_accept_(std::move(on_accept)) {}

bool ListenSocket::Open(const SockAddr& addr, bool reuse_port) {
    close(false);
    if (!make_socket(AddressFamilyOf(addr), SOCK_STREAM, 0)) {
        // Logging may overwrite errno, so the value is kept first and put back for the caller.
        int error = errno;
        LogAlways("%S[%p]: can't create a socket to listen on %A: %d (%s)", class_name().c_str(),
                  this, &addr, error, ErrnoToString(error).c_str());
        errno = error;
        return false;
    }
    if (listen(addr, reuse_port)) return true;
    int error = errno;
    LogAlways("%S[%p]: can't listen on %A: %d (%s)", class_name().c_str(), this, &addr, error,
              ErrnoToString(error).c_str());
    errno = error;
    return false;
}

// Accepts until accept fails, so one readable event can bring many connections. Errors not named
// below, such as nothing left to accept, just end the round.
void ListenSocket::OnEvent(uint32_t events) {
    if ((events & kEventReadable) == 0) return;
    for (;;) {
        SockAddr peer;
        int fd = AcceptOne(peer);
        if (fd >= 0) {
            on_accept_(fd, peer);
            continue;
        }
        int error = errno;
        // An interrupted call or a connection dropped before it was accepted says nothing about
        // the next one in the queue, so the loop goes on.
        if (error == EINTR || error == ECONNABORTED) continue;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            ++accept_failures_;
            LogAlways("%S::%S[%p][%d] accept failed: %d (%s), pausing for %d s",
                      class_name().c_str(), "OnEvent", this, fd_, error,
                      ErrnoToString(error).c_str(), static_cast<int>(kOutOfDescriptorsPause));
            // The connection that could not be taken stays queued and would keep the socket
            // readable. While paused_ is set GetEventMask gives 0, so update_events has to come
            // after the flag; OnTimeout undoes both.
            paused_ = true;
            set_timeout_seconds(kOutOfDescriptorsPause);
            update_events();
        }
        return;
    }
}

void ListenSocket::OnTimeout() {
    paused_ = false;
    update_events();
}

// With this answer PeerListenConnection::Accept closes the descriptor before it builds any pipe.
bool NullTunnelCheckConnection::RefuseIncomingConnection(const SockAddr& /*peer*/) {
    return true;
}

// Needs a non-null `top`, since the walk down starts by reading its lower layer. The stack is
// owned here and goes away on return.
void NullTunnelCheckConnection::ProcessIncoming(std::unique_ptr<DataPipe> top, bool /*relayed*/) {
    // On the network thread: the socket at the bottom is let go here, then
    // the layers are closed and deleted.
    DataPipe* bottom = top.get();
    while (bottom->lower() != nullptr) bottom = bottom->lower();
    // A stack may end in another kind of pipe; the cast then gives null and closing is all that
    // happens.
    if (auto* tcp = dynamic_cast<TcpSocketPipe*>(bottom)) tcp->DetachSocket();
    top->Close();
}

// The callback is made before config_ and triage_ are set. That works because the base only stores
// it; it first runs from OnEvent.
PeerListenConnection::PeerListenConnection(NetworkThread& network,
                                           std::shared_ptr<DataPipeThreadConfig> config,
                                           std::shared_ptr<TunnelCheckConnection> triage)
    : ListenSocket(network, [this](int fd, const SockAddr& peer) { Accept(fd, peer); }),
      config_(std::move(config)),
      triage_(std::move(triage)) {}

bool PeerListenConnection::Listen(const SockAddr& addr) {
    family_missing_ = false;
    close(false);
    // A trial socket, closed again below. Open answers false for a missing family and for a taken
    // port alike, so the family is tested on its own first.
    if (!make_socket(AddressFamilyOf(addr), SOCK_STREAM, 0)) {
        int error = errno;
        family_missing_ = true;
        LogMessage(LOG_NET, "%S[%p]: no socket of the family of %A: %d (%s)", class_name().c_str(),
                   this, &addr, error, ErrnoToString(error).c_str());
        errno = error;
        return false;
    }
    close(false);
    if (!Open(addr, false)) return false;
    // Port 0 leaves the choice to the system, so whatever port comes back is right. Asked for 5000
    // and given 5001, the listener is closed and the call fails.
    if (addr.port != 0 && get_local_port() != addr.port) {
        LogAlways("%S[%p]: port %d of %A is taken", class_name().c_str(), this,
                  static_cast<int>(addr.port), &addr);
        close(false);
        errno = EADDRINUSE;
        return false;
    }
    return true;
}

// Until attach takes it, the descriptor belongs to this method and must be closed on refusal.
// Afterwards the wrapper holds it.
void PeerListenConnection::Accept(int fd, const SockAddr& peer) {
    if (triage_ == nullptr || triage_->RefuseIncomingConnection(peer)) {
        ::close(fd);
        return;
    }
    auto* socket = new TcpSocketWrapper(network());
    socket->attach(fd);
    // A descriptor that cannot be made non-blocking is closed by attach; the
    // idle socket is then deleted by the loop.
    if (socket->fd() < 0) return;
    // The layers from the bottom: the TCP pipe, the hop that belongs to the network thread, and
    // the top that belongs to the message thread. Each is linked under the next before the triage
    // gets the stack, because ProcessIncoming takes the whole chain through its top.
    auto* pipe = new TcpSocketPipe(socket, peer, true);
    auto* hop = new DataPipeNetworkThread(network());
    auto top = std::make_unique<DataPipeMessageThread>(config_);
    hop->SetLower(pipe);
    top->SetLower(hop);
    triage_->ProcessIncoming(std::move(top), false);
    // The OPEN state and early input travel up once the stack has an owner.
    socket->OnAccepted();
}

IncomingEncryptionTriage::IncomingEncryptionTriage(std::shared_ptr<RunContext> context,
                                                   std::shared_ptr<DataPipeThreadConfig> config,
                                                   Next next, int32_t max_handshakes)
    : context_(std::move(context)),
      config_(std::move(config)),
      next_(std::move(next)),
      max_handshakes_(max_handshakes),
      handshakes_(std::make_shared<std::atomic<int32_t>>(0)) {}

// A setting of 45 gives 45; 0, a negative value, or a missing context or settings object gives
// kDefaultHandshakeSeconds.
uint32_t IncomingEncryptionTriage::HandshakeSeconds() const {
    const int seconds =
        context_ && context_->settings ? context_->settings->Get<int>(TS_net_default_timeout) : 0;
    // No deadline at all would let a silent peer hold its connection for good.
    return seconds > 0 ? static_cast<uint32_t>(seconds) : kDefaultHandshakeSeconds;
}

bool IncomingEncryptionTriage::RefuseIncomingConnection(const SockAddr& peer) {
    // A config without an IsRunning function counts as not running, while one without
    // IsShuttingDown counts as not shutting down.
    if (config_ == nullptr || !config_->IsRunning || !config_->IsRunning()) return true;
    if (config_->IsShuttingDown && config_->IsShuttingDown()) return true;
    const int32_t waiting = handshakes_->load();
    // With a limit of 512, a connection arriving while 511 wait is let in and one arriving while
    // 512 wait is refused.
    const bool refusing = waiting >= max_handshakes_;
    // Said once when it begins, not for every connection a flood brings.
    if (refusing && !refusing_)
        LogMessage(LOG_NET,
                   "IncomingEncryptionTriage[%p]: %d connections are in their handshake; new "
                   "ones (the first from %A) are closed until one is done",
                   static_cast<void*>(this), static_cast<int>(waiting), &peer);
    // Stored on both outcomes, so the log line can appear again once the count has dropped below
    // the limit and climbed back.
    refusing_ = refusing;
    return refusing;
}

void IncomingEncryptionTriage::ProcessIncoming(std::unique_ptr<DataPipe> top, bool /*relayed*/) {
    next_(Encrypt(std::move(top)));
}

std::unique_ptr<DataPipe> IncomingEncryptionTriage::Encrypt(std::unique_ptr<DataPipe> top) {
    auto encryption = std::make_unique<EncryptHandlerPipe>(context_, nullptr, config_);
    handshakes_->fetch_add(1);
    // A shared_ptr made with a deleter runs it even for a null pointer, so the count falls when
    // the last copy of the slot goes, however the handshake ends. The deleter holds the counter
    // itself, not the triage, and so may run after the triage is gone. Raising the count just
    // before keeps every decrease matched by an increase.
    std::shared_ptr<void> slot(nullptr, [count = handshakes_](void*) { count->fetch_sub(1); });
    encryption->SetHandshakeDeadline(HandshakeSeconds(), std::move(slot));
    // release gives up ownership because the encryption pipe takes the stack as its lower layer.
    // The deadline starts only after the two are joined.
    encryption->SetLower(top.release());
    encryption->StartHandshakeDeadline();
    return encryption;
}
