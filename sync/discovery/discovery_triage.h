// The triage of incoming connections: every connection accepted by the TCP
// listener, the UDP stream listener or a relay comes here. On the core
// message thread it gets an encryption layer (the peer's first bytes choose
// the handler) and a check connection (TunnelCheckPipe) on top, and waits on
// the core's pending list until the handshake has proved a folder key and
// the first message has reached that folder's discovery.
//
// Threads: RefuseIncomingConnection and ProcessIncoming from the listeners'
// threads; everything else on the core message thread.
#pragma once

#include <memory>

#include "sync/net/tunnel_check_connection.h"

struct DataPipeThreadConfig;
struct RunContext;

class DiscoveryTriage : public TunnelCheckConnection,
                        public std::enable_shared_from_this<DiscoveryTriage> {
public:
    // `config` binds the check connections to the core message thread.
    DiscoveryTriage(std::shared_ptr<RunContext> context,
                    std::shared_ptr<DataPipeThreadConfig> config);

    // While the message thread is gone or the core shuts down.
    bool RefuseIncomingConnection(const SockAddr& peer) override;
    // `on_core_thread`: the caller runs on the core message thread already
    // (a relay); otherwise the stack is posted there.
    void ProcessIncoming(std::unique_ptr<DataPipe> top, bool on_core_thread) override;
    void AcceptIncoming(std::unique_ptr<DataPipe> top);

private:
    // Closes a stack nobody takes and gives it to the pool to delete.
    void Discard(std::unique_ptr<DataPipe> top, int32_t code);

    std::shared_ptr<RunContext> context_;
    std::shared_ptr<DataPipeThreadConfig> config_;
};
