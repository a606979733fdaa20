// The triage of incoming connections: every connection accepted by the TCP
// listener, the UDP stream listener or a relay comes here. The encryption
// triage of the network layer (IncomingEncryptionTriage) puts its
// encryption pipe on at once (the peer's first bytes choose the handler),
// which bounds how many connections may be in their handshake and how long
// each may take. On the core message thread the stack then gets a check
// connection (TunnelCheckPipe) on top and waits on the core's pending list
// until the handshake has proved a folder key and the first message has
// reached that folder's discovery.
//
// Threads: RefuseIncomingConnection and ProcessIncoming from the listeners'
// threads (or, for a relay, the core message thread); AcceptIncoming on the
// core message thread.
#pragma once

#include <memory>

#include "sync/net/listen_socket.h"
#include "sync/net/tunnel_check_connection.h"

struct DataPipeThreadConfig;
struct RunContext;

class DiscoveryTriage : public TunnelCheckConnection,
                        public std::enable_shared_from_this<DiscoveryTriage> {
public:
    // `config` binds the check connections to the core message thread;
    // `max_handshakes` bounds the connections still in their handshake.
    DiscoveryTriage(std::shared_ptr<RunContext> context,
                    std::shared_ptr<DataPipeThreadConfig> config,
                    int32_t max_handshakes = IncomingEncryptionTriage::kMaxHandshakes);

    // While the message thread is gone, the core shuts down or too many
    // connections are in their handshake.
    bool RefuseIncomingConnection(const SockAddr& peer) override;
    // `on_core_thread`: the caller runs on the core message thread already
    // (a relay); otherwise the stack is posted there.
    void ProcessIncoming(std::unique_ptr<DataPipe> top, bool on_core_thread) override;
    // `encrypted`: the encryption pipe on top of an accepted stack.
    void AcceptIncoming(std::unique_ptr<DataPipe> encrypted);

    int32_t handshakes() const { return encryption_.handshakes(); }

private:
    // Closes a stack nobody takes and gives it to the pool to delete.
    void Discard(std::unique_ptr<DataPipe> top, int32_t code);

    std::shared_ptr<RunContext> context_;
    std::shared_ptr<DataPipeThreadConfig> config_;
    IncomingEncryptionTriage encryption_;
};
