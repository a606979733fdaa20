// A host for the engine's context and threads in tests: threads are real,
// the clock is the steady clock unless a test sets it, and datagrams go to
// scripted answers instead of sockets.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/utp/utp3_engine.h"

namespace utp3_test {

// The engine's threads call in concurrently, so mutex_ guards the records, the scripted answers
// and the thread table. A test that reads the public containers while threads run must hold mutex_
// itself; the atomic counters can be read at any time.
class FakeHost : public Utp3::ICtxEventHandler {
public:
    ~FakeHost() override {
        // Destroying a joinable std::thread ends the process, so leftover threads are joined here.
        // Nothing tells them to stop, so they must be able to finish by themselves. No lock is
        // taken, because a thread on its way out may still need mutex_.
        for (auto& [handle, thread] : threads_) {
            if (thread.joinable()) thread.join();
        }
    }

    size_t SendBatch(size_t socket_index, const Utp3::SockAddr& peer,
                     const Utp3::SendMessage* messages, size_t count) override {
        std::lock_guard<std::mutex> lock(mutex_);
        batches.push_back({socket_index, peer, count});
        // Runs with mutex_ held, so the script must not call a method of this host that locks it.
        // The batch is already recorded, but its bytes are not added to sent.
        if (send_answer) return send_answer(peer, count);
        for (size_t i = 0; i < count; ++i) {
            sent.push_back(Utp3::DatagramBytes(messages[i]));
        }
        return count;
    }
    bool SendTo(const Utp3::SockAddr& to, const uint8_t* data, size_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        single.push_back({to, std::vector<uint8_t>(data, data + length)});
        return send_to_result;
    }
    int64_t Now() override {
        // Zero means that no test time is set, so a test cannot use 0 as a time. Both sources
        // count in microseconds.
        if (clock != 0) return clock.load();
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void Log(const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        logs.push_back(text);
    }
    uint32_t Random() override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Scripted values are used up first, in order; after that a counter gives predictable
        // values that differ from one call to the next.
        if (!randoms.empty()) {
            const uint32_t value = randoms.front();
            randoms.pop_front();
            return value;
        }
        return next_random++;
    }
    uint64_t StartThread(std::function<void()> function) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Handles start at 1 and are not reused. The lock is held until the thread is in the
        // table, so a new thread that calls back at once waits until it is registered.
        const uint64_t handle = ++last_handle_;
        threads_.emplace(handle, std::thread(std::move(function)));
        started.fetch_add(1);
        return handle;
    }
    void JoinThread(uint64_t handle) override {
        // The thread is moved out under the lock and joined without it; joining with mutex_ held
        // would deadlock with a thread that still wants to log or send. An unknown or already
        // joined handle returns early and is not counted.
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = threads_.find(handle);
            if (it == threads_.end()) return;
            thread = std::move(it->second);
            threads_.erase(it);
        }
        thread.join();
        joined.fetch_add(1);
    }
    Utp3::ReceiveResult ReceiveBatch(size_t /*socket_index*/, Utp3::RecvEntry* /*first*/,
                                     Utp3::RecvEntry* /*last*/, int64_t /*now*/) override {
        return {};
    }
    bool WaitReadable(size_t /*socket_index*/) override {
        std::unique_lock<std::mutex> lock(readers_mutex_);
        // Waits at most 50 ms. The flag is cleared on every return, so a reader that finds it
        // already taken by another one leaves at the timeout instead.
        readers_.wait_for(lock, std::chrono::milliseconds(50), [this] { return wake_readers_; });
        wake_readers_ = false;
        return false;
    }
    void OnForeignDatagram(Utp3::RecvEntry& entry) override {
        std::lock_guard<std::mutex> lock(mutex_);
        foreign.emplace_back(entry.span.data(), entry.span.data() + entry.span.size());
        // The bytes were copied above, so the entry's buffer can be released.
        entry.span.Reset();
    }
    void OnForeignBatchEnd() override { batch_ends.fetch_add(1); }
    void WakeReaders() override {
        // Setting the flag under the lock means a reader between its check and its sleep cannot
        // miss the wake-up.
        std::lock_guard<std::mutex> lock(readers_mutex_);
        wake_readers_ = true;
        readers_.notify_all();
    }

    size_t running_threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counts threads not yet joined, including those whose function has already returned.
        return threads_.size();
    }

    struct Batch {
        size_t socket_index;
        Utp3::SockAddr peer;
        size_t count;
    };
    struct Single {
        Utp3::SockAddr to;
        std::vector<uint8_t> bytes;
    };
    std::mutex mutex_;
    std::vector<Batch> batches;
    std::vector<std::vector<uint8_t>> sent;
    std::vector<Single> single;
    std::vector<std::vector<uint8_t>> foreign;
    std::vector<std::string> logs;
    std::deque<uint32_t> randoms;
    uint32_t next_random = 0x1000;
    bool send_to_result = true;
    std::function<size_t(const Utp3::SockAddr&, size_t)> send_answer;
    std::atomic<int64_t> clock{0};
    std::atomic<int> started{0};
    std::atomic<int> joined{0};
    std::atomic<int> batch_ends{0};

private:
    std::map<uint64_t, std::thread> threads_;
    uint64_t last_handle_ = 0;
    std::mutex readers_mutex_;
    std::condition_variable readers_;
    bool wake_readers_ = false;
};

}  // namespace utp3_test
