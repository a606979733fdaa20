// A core's network services around a message thread that the test drives
// pass by pass, with a clock the test sets: a connection pool, a started
// network thread and a thread configuration that posts to the thread. For
// the tests of the tracker client and the relay connections, which make
// real TCP connections on loopback.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/net/connection_pool.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/net/network_thread.h"
#include "sync/util/thread_timer.h"
#include "tests/discovery/discovery_test_support.h"

namespace discoverytest {

class DrivenCore {
public:
    DrivenCore() {
        ZuveZoruzedOruruv::Hooks hooks;
        hooks.clock = [this] { return now.load(); };
        thread = std::make_shared<ZuveZoruzedOruruv>(hooks);
        config->AddTimer = [this](std::shared_ptr<ThreadTimer> timer) {
            thread->GetTimers().Add(std::move(timer));
        };
        config->GetCompletionQueue = [] { return -1; };
        config->Post = [this](std::function<void()> task) { return thread->Post(std::move(task)); };
        config->IsRunning = [] { return true; };
        context->message_thread = thread;
        context->connection_pool = pool;
        context->network_thread = network;
        pool->Enable(true);
        network->Start();
    }
    // The owner lets go of its connections first.
    ~DrivenCore() {
        RunUntil([this] { return pool->CheckReleased(); });
        pool->StopCleanupThread();
        network->Stop();
        thread->ClearQueue();
    }
    DrivenCore(const DrivenCore&) = delete;
    DrivenCore& operator=(const DrivenCore&) = delete;

    // Runs passes until `done` holds; false when it does not in time.
    bool RunUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            thread->RunPass();
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    }
    void Passes(int count) {
        for (int i = 0; i < count; ++i) {
            thread->RunPass();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::atomic<int64_t> now{100000};
    std::shared_ptr<ZuveZoruzedOruruv> thread;
    std::shared_ptr<DataPipeThreadConfig> config = std::make_shared<DataPipeThreadConfig>();
    // The core's general settings are its own.
    std::shared_ptr<RunContext> context = ContextOfItsOwn();
    std::shared_ptr<ConnectionPool> pool = std::make_shared<ConnectionPool>();
    std::shared_ptr<NetworkThread> network =
        std::make_shared<NetworkThread>(nullptr, nullptr, context->general_settings);
};

}  // namespace discoverytest
