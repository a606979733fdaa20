// The one place where an outgoing connection stack is assembled: the caller
// says where to connect (an address and a transport, a host name and port,
// or a peer behind a relay server), may hand over an encryption handler, and
// gets the top layer of a complete stack. The upper end runs on the caller's
// message thread; the socket work on the network thread (TCP), on the events
// loop of the UDP socket manager of the destination's family (the UDP stream
// transports), or on the message thread itself (in-process and relayed
// connections). The bottom of a TCP or UDP stack is made by a task on its own
// thread; data written before then waits in the thread hop.
//
// A value object for one build, used on the thread its thread configuration
// names (relayed and in-process stacks: the core message thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/keys/peer_id.h"
#include "sync/net/data_pipe.h"
#include "sync/util/net/sock_addr.h"

class EncryptHandler;
struct DataPipeThreadConfig;
struct RunContext;

class OutgoingConnectionBuilder {
public:
    OutgoingConnectionBuilder(std::shared_ptr<RunContext> context,
                              std::shared_ptr<DataPipeThreadConfig> config);
    ~OutgoingConnectionBuilder();
    OutgoingConnectionBuilder(const OutgoingConnectionBuilder&) = delete;
    OutgoingConnectionBuilder& operator=(const OutgoingConnectionBuilder&) = delete;

    OutgoingConnectionBuilder& SetAddress(const SockAddr& destination, TRANSPORT transport);
    // Only a TCP build uses the host name; the destination stays.
    OutgoingConnectionBuilder& SetHost(const std::string& host, uint16_t port, TRANSPORT transport);
    OutgoingConnectionBuilder& SetRelay(const SockAddr& relay_server, const PeerID& peer);
    OutgoingConnectionBuilder& SetEncryptHandler(std::unique_ptr<EncryptHandler> handler);
    // Exempt from the rate limits and, for TCP, from the address family
    // switches and the bind address.
    OutgoingConnectionBuilder& SetUnrestricted(bool unrestricted);

    // The top of the new stack. Null, with no layer left behind and the
    // handler still held, for a UDP stream transport towards the unspecified
    // address, a transport the builder does not know, an address family
    // without a listening UDP socket manager, a TCP build without a network
    // thread and a relayed stream that cannot be had.
    std::unique_ptr<DataPipe> Build();

    bool has_handler() const { return handler_ != nullptr; }

private:
    std::unique_ptr<DataPipe> BuildDirectConn();
    std::unique_ptr<DataPipe> BuildRelayConn();
    std::unique_ptr<DataPipe> BuildTcp();
    std::unique_ptr<DataPipe> BuildUdpStream();
    // Puts the encryption layer (when there is a handler) over `stack`.
    std::unique_ptr<DataPipe> Encrypt(std::unique_ptr<DataPipe> stack,
                                      std::shared_ptr<DataPipeThreadConfig> config);

    std::shared_ptr<RunContext> context_;
    std::string host_;
    uint16_t port_ = 0;
    SockAddr destination_;
    TRANSPORT transport_ = TRANSPORT_UNKNOWN;
    std::unique_ptr<EncryptHandler> handler_;
    PeerID relay_peer_;
    bool unrestricted_ = false;
    std::shared_ptr<DataPipeThreadConfig> config_;
};
