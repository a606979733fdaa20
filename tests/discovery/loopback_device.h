// A core's network services for tests in which devices meet over TCP on
// loopback: a message loop of its own, a network thread, a connection pool,
// the discovery registry and a peer listener on 127.0.0.1 that hands each
// accepted connection to the core's triage. Tunnels are made over TCP only.
// What a test builds on top (discoveries, folders) it lets go on the loop
// before this goes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "sync/core/run_context.h"
#include "sync/discovery/discovery_triage.h"
#include "sync/net/connection_pool.h"
#include "sync/net/listen_socket.h"
#include "sync/net/network_thread.h"
#include "sync/net/sync_discovery.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "tests/net/message_loop.h"
#include "tests/support/gates.h"

namespace discoverytest {

class LoopbackDevice {
public:
    LoopbackDevice() {
        context->worker_pool = loop.pool();
        context->connection_pool = pool;
        context->discovery = std::make_shared<SyncDiscovery>();
        context->network_thread = network;
        context->settings->Set<std::string>(TS_tunnel_protocols, "tcp");
        network->Start();
        triage = std::make_shared<DiscoveryTriage>(context, loop.config);
        std::promise<uint16_t> listening;
        network->Post([&] {
            listener = new PeerListenConnection(*network, loop.config, triage);
            listening.set_value(listener->Listen(SockAddr::FromIPv4(0x7F000001, 0))
                                    ? static_cast<uint16_t>(listener->get_local_port())
                                    : 0);
        });
        port = listening.get_future().get();
    }
    virtual ~LoopbackDevice() {
        OnLoop([this] { context->discovery->CloseAllPending(); });
        EXPECT_TRUE(gates::WaitUntil([this] { return pool->CheckReleased(); }));
        pool->StopCleanupThread();
        std::promise<void> closed;
        network->Post([&] {
            listener->close_and_delete();
            closed.set_value();
        });
        closed.get_future().wait();
        network->Stop();
    }
    LoopbackDevice(const LoopbackDevice&) = delete;
    LoopbackDevice& operator=(const LoopbackDevice&) = delete;

    void OnLoop(const std::function<void()>& task) { loop.RunAndWait(task); }
    bool Query(const std::function<bool()>& check) {
        bool result = false;
        OnLoop([&] { result = check(); });
        return result;
    }
    SockAddr Address() const { return SockAddr::FromIPv4(0x7F000001, port); }

    pipetest::MessageLoop loop;
    std::shared_ptr<ConnectionPool> pool = std::make_shared<ConnectionPool>();
    std::shared_ptr<NetworkThread> network = std::make_shared<NetworkThread>(nullptr, nullptr);
    std::shared_ptr<RunContext> context = std::make_shared<RunContext>();
    std::shared_ptr<DiscoveryTriage> triage;
    PeerListenConnection* listener = nullptr;
    uint16_t port = 0;
};

}  // namespace discoverytest
