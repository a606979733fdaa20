// Both ends of an in-process tunnel, held through the connection pool, on a
// core whose message thread the test drives.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "sync/discovery/tunnel_compressor.h"
#include "sync/discovery/tunnel_connection.h"
#include "sync/net/in_proc_pipe.h"
#include "tests/discovery/tunnel_test_support.h"

namespace tunneltest {

// Stacks two TunnelConnections on the two ends of one in-process pipe, with a TunnelCompressor
// between tunnel and pipe on both sides if asked for, and gives each tunnel to the core's
// connection pool. The constructor drives the core until both report OPEN, so a test can use `a`
// and `b` at once. Release closes and drops both and expects the pool to drain, which needs the
// core, held here by reference, to outlive this object.
class InProcTunnels {
public:
    static constexpr uint32_t kVersion = 0x03010002;

    static PeerID MakePeer(uint8_t first) {
        PeerID id;
        id.bytes[0] = first;
        return id;
    }

    explicit InProcTunnels(TestCore& core, bool compress = false) : core_(core) {
        const SockAddr address = SockAddr::FromIPv4(0x7F000001, 3838);
        a = Make(address, MakePeer(0x20), MakePeer(0x30), compress);
        // The ids mirror those of `a`: what is local to one end is remote to the other.
        b = Make(address, MakePeer(0x30), MakePeer(0x20), compress);
        core_.RunUntil(
            [this] { return a->state() == DataPipe::OPEN && b->state() == DataPipe::OPEN; });
    }
    ~InProcTunnels() { Release(); }

    void Release() {
        for (auto* tunnel : {&a, &b}) {
            // Null after an earlier Release, so a test may release by hand and the destructor can
            // still run it again.
            if (*tunnel) (*tunnel)->Close();
            tunnel->reset();
        }
        EXPECT_TRUE(core_.DrainPool());
    }

    std::shared_ptr<TunnelConnection> a;
    std::shared_ptr<TunnelConnection> b;

private:
    std::shared_ptr<TunnelConnection> Make(const SockAddr& address, const PeerID& local,
                                           const PeerID& remote, bool compress) {
        auto* tunnel = new TunnelConnection(core_.config, core_.context, remote, local, kVersion, 0,
                                            SockAddr());
        // Both ends name the same address and differ in the last argument: true for the end whose
        // local id starts with 0x30, which is `b`.
        DataPipe* below = new InProcPipe(core_.context, address, local.bytes[0] == 0x30);
        if (compress) {
            auto* compressor = new TunnelCompressor(core_.config, core_.context);
            compressor->SetLower(below);
            // The compressor becomes what the tunnel sits on, giving the order tunnel, compressor,
            // pipe.
            below = compressor;
        }
        tunnel->SetLower(below);
        return core_.context->connection_pool->MakeConnectionInt(tunnel);
    }

    TestCore& core_;
};

}  // namespace tunneltest
