// Helpers for the tunnel tests: a core of their own whose message thread the
// test drives pass by pass (with a worker pool whose completions that thread
// runs), tunnel packets written and read from the wire format by hand, and a
// stream listener that records what reaches it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/core/work/worker_pool.h"
#include "sync/discovery/tunnelled_socket.h"
#include "sync/net/connection_pool.h"
#include "sync/net/data_pipe_thread_config.h"

namespace tunneltest {

// A message thread run by the test, a connection pool and a worker pool.
class TestCore {
public:
    TestCore()
        : thread(std::make_shared<ZuveZoruzedOruruv>()),
          pool(std::make_shared<WorkerPool>(2)),
          context(std::make_shared<RunContext>()),
          config(std::make_shared<DataPipeThreadConfig>()) {
        queue_ = pool->RegisterCompletionQueue([] {});
        const uint32_t queue = queue_;
        std::shared_ptr<WorkerPool> jobs = pool;
        thread->AddCompleter({"test pool", [jobs, queue] { jobs->ProcessCompleted(queue); }, {}});
        context->message_thread = thread;
        context->connection_pool = std::make_shared<ConnectionPool>();
        context->worker_pool = pool;
        std::weak_ptr<ZuveZoruzedOruruv> weak = thread;
        config->AddTimer = [weak](std::shared_ptr<ThreadTimer> timer) {
            if (auto live = weak.lock()) live->GetTimers().Add(std::move(timer));
        };
        config->GetCompletionQueue = [queue] { return static_cast<int32_t>(queue); };
        config->Post = [weak](std::function<void()> task) {
            auto live = weak.lock();
            return live && live->Post(std::move(task));
        };
        config->IsRunning = [this] { return running.load(); };
    }
    ~TestCore() {
        // Stop steps left run here rather than wait for passes.
        running.store(false);
        context->connection_pool->StopCleanupThread();
        pool->Stop();
        pool->UnregisterCompletionQueue(queue_);
        thread->ClearQueue();
    }

    void Run() { thread->RunPass(); }
    // Runs passes until `done` holds; false when it does not in time.
    bool RunUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            Run();
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    // Passes until every connection went back to the pool and was deleted.
    bool DrainPool() {
        return RunUntil([this] { return context->connection_pool->CheckReleased(); });
    }

    std::shared_ptr<ZuveZoruzedOruruv> thread;
    std::shared_ptr<WorkerPool> pool;
    std::shared_ptr<RunContext> context;
    std::shared_ptr<DataPipeThreadConfig> config;
    std::atomic<bool> running{true};

private:
    uint32_t queue_ = 0;
};

struct Packet {
    uint8_t type = 0;
    uint32_t id = 0;
    std::string payload;
};

inline void PutBE(std::string& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
}

inline uint32_t GetBE(const std::string& in, size_t at, int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | static_cast<uint8_t>(in[at + i]);
    return value;
}

// One packet as it stands on the wire; `length` overrides the length field.
inline std::string Wire(bool v2, uint8_t type, uint32_t id, const std::string& payload = "",
                        int64_t length = -1) {
    std::string out;
    const uint64_t total =
        length >= 0 ? static_cast<uint64_t>(length) : payload.size() + (v2 ? 10 : 8);
    if (v2) {
        out.push_back(2);
        PutBE(out, total, 4);
    } else {
        PutBE(out, total, 2);
        out.push_back(1);
    }
    out.push_back(static_cast<char>(type));
    PutBE(out, id, 4);
    return out + payload;
}

// The packets of a byte stream; a trailing partial packet is left out.
inline std::vector<Packet> ParseWire(const std::string& bytes, bool v2) {
    std::vector<Packet> packets;
    const size_t header = v2 ? 10 : 8;
    size_t at = 0;
    while (bytes.size() - at >= header) {
        const uint32_t length = v2 ? GetBE(bytes, at + 1, 4) : GetBE(bytes, at, 2);
        if (length < header || bytes.size() - at < length) break;
        Packet packet;
        packet.type = static_cast<uint8_t>(bytes[at + (v2 ? 5 : 3)]);
        packet.id = GetBE(bytes, at + (v2 ? 6 : 4), 4);
        packet.payload = bytes.substr(at + header, length - header);
        packets.push_back(packet);
        at += length;
    }
    return packets;
}

// Records what a stream hears; reads every byte as it arrives.
class StreamRecorder : public TunnelledSocket::Listener {
public:
    void OnDataReceived(TunnelledSocket* stream) override {
        ++data_calls;
        BufferQueue& queue = stream->received();
        std::string bytes(queue.size(), '\0');
        queue.Read(bytes.data(), bytes.size());
        data += bytes;
    }
    void OnStateChanged(TunnelledSocket* stream) override {
        states.push_back(stream->state());
        codes.push_back(stream->error().code);
    }

    std::string data;
    int data_calls = 0;
    std::vector<DataPipe::State> states;
    std::vector<int32_t> codes;
};

}  // namespace tunneltest
