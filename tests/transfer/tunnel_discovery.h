// A folder's discovery that reaches its one peer through one end of a
// tunnel the test (or benchmark) made: streams to the peer open on it.
#pragma once

#include <memory>
#include <utility>

#include "sync/core/run_context.h"
#include "sync/discovery/tunnel_connection.h"
#include "sync/discovery/tunnelled_socket.h"
#include "sync/keys/peer_id.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/transfer/folder_peer_discovery.h"

namespace transfertest {

class TunnelDiscovery : public FolderPeerDiscovery {
public:
    TunnelDiscovery(std::shared_ptr<DataPipeThreadConfig> config,
                    std::shared_ptr<RunContext> context)
        : config_(std::move(config)), context_(std::move(context)) {}
    std::shared_ptr<TunnelledSocket> MakeStream() override {
        return std::make_shared<TunnelledSocket>(config_, context_);
    }
    bool OpenTunneledConnection(const PeerID&,
                                const std::shared_ptr<TunnelledSocket>& stream) override {
        return tunnel && tunnel->state() == DataPipe::OPEN && tunnel->OpenStream(stream);
    }
    void RemovePeer(const PeerID&) override {}
    KnownHostTarget* GetKnownHostTarget() override { return nullptr; }
    uint64_t GetTotalSpeed() const override { return 0; }

    std::shared_ptr<TunnelConnection> tunnel;

private:
    std::shared_ptr<DataPipeThreadConfig> config_;
    std::shared_ptr<RunContext> context_;
};

}  // namespace transfertest
