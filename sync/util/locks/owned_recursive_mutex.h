// A recursive mutex that knows its owner thread and its nesting depth, so that
// code can assert "the caller holds this lock" and lock-order checks can name
// the holder. Safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

class OwnedRecursiveMutex {
public:
    OwnedRecursiveMutex() = default;
    OwnedRecursiveMutex(const OwnedRecursiveMutex&) = delete;
    OwnedRecursiveMutex& operator=(const OwnedRecursiveMutex&) = delete;

    void Lock() {
        mutex_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        ++depth_;
    }
    void Unlock() {
        if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
    }
    bool HeldByCurrentThread() const {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }
    // Nesting depth of the owner; meaningful only to the owner thread.
    int32_t Depth() const { return HeldByCurrentThread() ? depth_ : 0; }

private:
    std::recursive_mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    int32_t depth_ = 0;  // changed only by the owner
};
