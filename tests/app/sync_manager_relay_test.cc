// The core's relay connections end with a network reload and with the
// core's shutdown: the streams in them hear SE_SHUTTING_DOWN and the relay
// sees the connection go; after a reload the next stream connects anew.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/app/sync_manager.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/logging/pnlog.h"
#include "sync/net/network_state.h"
#include "sync/net/relay_connector.h"
#include "sync/settings/settings_file.h"
#include "sync/settings/sync_error.h"
#include "sync/util/util_helpers.h"
#include "tests/net/network_test_support.h"
#include "tests/support/gates.h"
#include "tests/support/test_relay.h"

namespace {

// The layers above a relayed stream: the states that reach them.
class StateTop : public DataPipe {
public:
    void DataPipeOnState(DataPipe* source, State state, const DataPipeError& error) override {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            states_.push_back({state, error.code});
        }
        DataPipe::DataPipeOnState(source, state, error);
    }
    std::vector<std::pair<State, int32_t>> states() {
        std::lock_guard<std::mutex> hold(mutex_);
        return states_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<State, int32_t>> states_;
};

struct ReloadProbe : SyncCoreListener {
    void OnNetworkChanged() override {
        std::lock_guard<std::mutex> hold(mutex);
        ++changes;
    }
    int count() {
        std::lock_guard<std::mutex> hold(mutex);
        return changes;
    }
    std::mutex mutex;
    int changes = 0;
};

class SyncManagerRelayTest : public testing::Test {
protected:
    void SetUp() override {
        DebugOptions::Create();
        ResetSettingsFileState();
        MarkSettingsLoaded();
        manager_ = SyncManager::Create();
        SyncManager::AddListener(CoreListenerEntry(&probe_, "probe"));
        manager_->SetShutdownLimits(1, std::chrono::milliseconds(5000));
        ASSERT_TRUE(relay_.Start());
        address_ = SockAddr::FromIPv4(0x7F000001, relay_.port());
        // The other device, registered at the relay, so that streams to it
        // stay open there.
        remote_ = net_test::ConnectLoopback(relay_.port());
        testserver::RelayPacket registration;
        registration.type = 1;
        registration.peer = std::string(20, '\0');
        registration.peer[0] = 0x20;
        registration.peer[19] = 2;
        const std::string bytes = registration.Bytes();
        ASSERT_EQ(send(remote_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
        ASSERT_TRUE(gates::WaitUntil([&] { return relay_.registered() == 1; }));
    }
    void TearDown() override {
        if (remote_ >= 0) close(remote_);
        SyncManager::RemoveListener(&probe_);
        SyncManager::Destroy();
        ResetSettingsFileState();
        RefreshCachedClocks();
    }

    // Runs the task on the core message thread and waits for it.
    void OnCore(const std::function<void()>& task) {
        std::promise<void> done;
        ASSERT_TRUE(manager_->GetRunContext()->message_thread->Post([&] {
            task();
            done.set_value();
        }));
        done.get_future().wait();
    }

    // A stream through the test relay under a recording top; null when the
    // core makes none.
    StateTop* Open(uint8_t peer_last) {
        StateTop* top = nullptr;
        OnCore([&] {
            PeerID peer;
            peer.bytes[0] = 0x20;
            peer.bytes[19] = peer_last;
            DataPipe* stream = manager_->GetRunContext()->relays->GetRelayedSocket(address_, peer);
            if (stream == nullptr) return;
            top = new StateTop();
            top->SetLower(stream);
        });
        return top;
    }
    void Release(StateTop* top) {
        OnCore([&] {
            top->SetState(top, DataPipe::CLOSED, DataPipeError());
            top->Close();
            delete top;
        });
    }
    static bool EndedShuttingDown(StateTop* top) {
        const auto states = top->states();
        return !states.empty() && states.back().first >= DataPipe::FAILED &&
               states.back().second == SE_SHUTTING_DOWN;
    }

    SyncManager* manager_ = nullptr;
    ReloadProbe probe_;
    testserver::TestRelay relay_;
    SockAddr address_;
    int remote_ = -1;
};

TEST_F(SyncManagerRelayTest, ANetworkReloadClosesTheRelayConnectionsAndTheNextStreamConnectsAgain) {
    ASSERT_TRUE(manager_->Start(nullptr));
    StateTop* first = Open(2);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(gates::WaitUntil([&] { return relay_.CountOf(2) == 1; }));
    EXPECT_EQ(relay_.accepted(), 2u);  // the remote's and the core's

    manager_->ScheduleNetworkChange(NetworkState::WIRED_NETWORK);
    ASSERT_TRUE(gates::WaitUntil([&] { return probe_.count() >= 1; }));
    EXPECT_TRUE(EndedShuttingDown(first));
    ASSERT_TRUE(gates::WaitUntil([&] { return relay_.open_connections() == 1; }));
    Release(first);

    StateTop* second = Open(2);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(gates::WaitUntil([&] { return relay_.CountOf(2) == 2; }));
    EXPECT_EQ(relay_.accepted(), 3u);
    EXPECT_EQ(relay_.CountOf(1), 3u);  // registered again on the new connection
    Release(second);
}

TEST_F(SyncManagerRelayTest, ShutdownClosesTheRelayConnections) {
    ASSERT_TRUE(manager_->Start(nullptr));
    StateTop* top = Open(2);
    ASSERT_NE(top, nullptr);
    ASSERT_TRUE(gates::WaitUntil([&] { return relay_.CountOf(2) == 1; }));
    SyncManager::RemoveListener(&probe_);
    SyncManager::Destroy();
    EXPECT_TRUE(EndedShuttingDown(top));
    EXPECT_TRUE(gates::WaitUntil([&] { return relay_.open_connections() == 1; }));
    // The core thread is gone: the stream is detached and goes with its top.
    top->SetState(top, DataPipe::CLOSED, DataPipeError());
    top->Close();
    delete top;
}

}  // namespace
