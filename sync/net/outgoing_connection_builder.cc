/*
 * Turns the recorded destination, transport and flags into a linked stack of pipes. The setters
 * only store values and return the builder; Build then branches on the transport. TCP and UDP
 * stream builds create the two upper layers at once and post a task that makes the socket, hangs
 * it under the hop and starts connecting, so Build returns without waiting for a connection.
 * In-process and relayed stacks are put together directly. Encryption goes on last, over a stack
 * already known to exist, so a failed build leaves the handler in place.
 */
#include "sync/net/outgoing_connection_builder.h"

#include <utility>

#include "sync/core/run_context.h"
#include "sync/logging/pnlog.h"
#include "sync/net/cross_thread_data_pipe.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/net/encrypt_handler.h"
#include "sync/net/encrypt_handler_pipe.h"
#include "sync/net/in_proc_pipe.h"
#include "sync/net/network_thread.h"
#include "sync/net/relay_connector.h"
#include "sync/net/tcp_socket_pipe.h"
#include "sync/net/udp_socket_managers.h"
#include "sync/net/udp_stream_socket.h"

OutgoingConnectionBuilder::OutgoingConnectionBuilder(std::shared_ptr<RunContext> context,
                                                     std::shared_ptr<DataPipeThreadConfig> config)
    : context_(std::move(context)), config_(std::move(config)) {}

OutgoingConnectionBuilder::~OutgoingConnectionBuilder() = default;

OutgoingConnectionBuilder& OutgoingConnectionBuilder::SetAddress(const SockAddr& destination,
                                                                 TRANSPORT transport) {
    destination_ = destination;
    transport_ = transport;
    return *this;
}

OutgoingConnectionBuilder& OutgoingConnectionBuilder::SetHost(const std::string& host,
                                                              uint16_t port, TRANSPORT transport) {
    // A non-empty host takes precedence over destination_ in BuildTcp.
    host_ = host;
    port_ = port;
    transport_ = transport;
    return *this;
}

OutgoingConnectionBuilder& OutgoingConnectionBuilder::SetRelay(const SockAddr& relay_server,
                                                               const PeerID& peer) {
    // On the relay path destination_ holds the relay server, not the peer.
    destination_ = relay_server;
    transport_ = TRANSPORT_RELAY;
    relay_peer_ = peer;
    return *this;
}

OutgoingConnectionBuilder& OutgoingConnectionBuilder::SetEncryptHandler(
    std::unique_ptr<EncryptHandler> handler) {
    handler_ = std::move(handler);
    return *this;
}

OutgoingConnectionBuilder& OutgoingConnectionBuilder::SetUnrestricted(bool unrestricted) {
    unrestricted_ = unrestricted;
    return *this;
}

std::unique_ptr<DataPipe> OutgoingConnectionBuilder::Build() {
    return transport_ == TRANSPORT_RELAY ? BuildRelayConn() : BuildDirectConn();
}

std::unique_ptr<DataPipe> OutgoingConnectionBuilder::Encrypt(
    std::unique_ptr<DataPipe> stack, std::shared_ptr<DataPipeThreadConfig> config) {
    // Without a handler the stack comes back unchanged. With one, the handler moves into the new
    // layer, so has_handler() turns false and another Build would add no encryption.
    if (!handler_) return stack;
    auto encryption =
        std::make_unique<EncryptHandlerPipe>(context_, std::move(handler_), std::move(config));
    encryption->SetLower(stack.release());
    return encryption;
}

std::unique_ptr<DataPipe> OutgoingConnectionBuilder::BuildDirectConn() {
    std::unique_ptr<DataPipe> stack;
    switch (transport_) {
        case TRANSPORT_INPROC:
            stack = std::make_unique<InProcPipe>(context_, destination_, false);
            break;
        case TRANSPORT_TCP:
            stack = BuildTcp();
            break;
        case TRANSPORT_UTP:
        case TRANSPORT_UTP2:
        case TRANSPORT_UTP3:
            stack = BuildUdpStream();
            break;
        default:
            // No engine carries it: nothing would ever connect.
            return nullptr;
    }
    // Returning ahead of Encrypt is what keeps handler_ with the builder on failure.
    if (!stack) return nullptr;
    return Encrypt(std::move(stack), config_);
}

std::unique_ptr<DataPipe> OutgoingConnectionBuilder::BuildTcp() {
    std::shared_ptr<NetworkThread> network = context_ ? context_->network_thread : nullptr;
    if (!network) return nullptr;
    auto top = std::make_unique<DataPipeMessageThread>(config_);
    auto* hop = new DataPipeNetworkThread(*network);
    top->SetLower(hop);
    // The task copies all it needs, as the builder may be gone when it runs; the captured
    // shared_ptr keeps the NetworkThread object alive until then.
    network->Post([network, hop, destination = destination_, unrestricted = unrestricted_,
                   host = host_, port = port_] {
        auto* socket = new TcpSocketWrapper(*network, &network->Stats(), unrestricted);
        auto* pipe = new TcpSocketPipe(socket, destination, false);
        hop->SetLower(pipe);
        // Cleared before either connect call, so the attempt itself already runs without the flag;
        // the other option bits stay as they were.
        if (unrestricted) {
            socket->set_options(static_cast<uint8_t>(socket->options() & ~Socket::kRestricted));
        }
        if (!host.empty()) {
            socket->Connect(host, port);
        } else {
            socket->ConnectTo(destination);
        }
    });
    return top;
}

std::unique_ptr<DataPipe> OutgoingConnectionBuilder::BuildUdpStream() {
    // No peer listens on the unspecified address of either family.
    if (IsUnspecifiedHost(destination_)) return nullptr;
    // Null also stands for a missing context or missing managers, so once the check below has
    // passed, context_ can be dereferenced.
    UDPSocketManager* manager = context_ && context_->udp_managers
                                    ? context_->udp_managers->ForAddress(destination_)
                                    : nullptr;
    // A manager whose loop does not run would never make the bottom.
    if (manager == nullptr || !manager->IsLoopRunning()) return nullptr;
    // Unlike in BuildTcp the network thread is optional here: it only supplies the rate channel,
    // and without it the stream gets a null one.
    std::shared_ptr<NetworkThread> network = context_->network_thread;
    BandwidthChannel* channel = network ? &network->Stats() : nullptr;
    auto top = std::make_unique<DataPipeMessageThread>(config_);
    auto* hop = new DataPipeUdpThread(manager);
    top->SetLower(hop);
    manager->PostTask([hop, manager, channel, destination = destination_, transport = transport_,
                       unrestricted = unrestricted_] {
        auto* stream = new UDPStreamSocket(destination, transport, channel, unrestricted, false);
        hop->SetLower(stream);
        stream->Connect(manager, destination, transport);
    });
    return top;
}

std::unique_ptr<DataPipe> OutgoingConnectionBuilder::BuildRelayConn() {
    RelayConnector* relays = context_ ? context_->relays.get() : nullptr;
    DataPipe* relayed = relays ? relays->GetRelayedSocket(destination_, relay_peer_) : nullptr;
    if (relayed == nullptr) return nullptr;
    relayed->SetOutgoing(true);
    // The first endpoint stays a default SockAddr; the second is the relay server's address.
    relayed->SetEndpoints(SockAddr(), destination_);
    // With a message thread in the context, the encryption layer gets a configuration for that
    // thread; otherwise it gets config_ itself and there is nothing to carry over.
    std::shared_ptr<DataPipeThreadConfig> core_config =
        context_->message_thread ? DataPipeThreadConfig::ForMessageThread(context_->message_thread)
                                 : config_;
    // The handshake's jobs still complete through the caller's worker queue:
    // a bare message-thread binding has none, and a job queued without one
    // stops the process.
    if (core_config != config_ && config_) {
        // Copied only when the caller set it, so an empty hook cannot overwrite one that
        // core_config already has.
        if (config_->GetCompletionQueue)
            core_config->GetCompletionQueue = config_->GetCompletionQueue;
        if (config_->IsShuttingDown) core_config->IsShuttingDown = config_->IsShuttingDown;
    }
    return Encrypt(std::unique_ptr<DataPipe>(relayed), std::move(core_config));
}
