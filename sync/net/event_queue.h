// The network thread's kernel event queue in the shape the socket layer is
// written against (a kqueue: one record per descriptor and filter, carrying
// the owner's pointer, plus one user event for wake-ups), built on a
// level-triggered epoll instance and an eventfd.
//
// Threads: SetInterest and Collect run on the network thread or under the
// network lock; Wait runs on the network thread without the lock; Trigger
// from any thread.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <vector>

struct KernelEvent {
    int32_t ident = -1;
    int16_t filter = 0;
    uint16_t flags = 0;
    int64_t data = 0;  // for a read filter at end of stream: bytes waiting
    void* udata = nullptr;
};

class EventQueue {
public:
    static constexpr int16_t kFilterRead = -1;
    static constexpr int16_t kFilterWrite = -2;
    static constexpr int16_t kFilterUser = -10;
    static constexpr uint16_t kEof = 0x8000;
    static constexpr uint16_t kError = 0x4000;
    // The identifier of the wake-up event.
    static constexpr int32_t kWakeupIdent = -1000;
    static constexpr int kMaxEvents = 512;

    EventQueue() = default;
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;
    ~EventQueue();

    // False, with errno, when the epoll instance or the eventfd cannot be made.
    bool Open();
    bool IsOpen() const { return epoll_fd_ >= 0; }
    // Adds or removes the interest of one filter of a descriptor.
    void SetInterest(int fd, int16_t filter, void* owner, bool on);
    // Waits up to `timeout_ms` for readiness; the count of ready descriptors,
    // or -1 with errno.
    int Wait(int timeout_ms);
    // Turns what the last Wait found into at most kMaxEvents entries of
    // `out`; descriptors whose interest went meanwhile give none.
    int Collect(KernelEvent* out);
    // Makes the current or next Wait return at once.
    void Trigger();
    // How many times Trigger ran.
    uint64_t TriggerCount() const { return triggers_.load(); }
    // The time-out the last Wait was given: 0 when it only polled.
    int LastWaitTimeout() const { return last_timeout_ms_; }

private:
    struct Interest {
        void* read = nullptr;
        void* write = nullptr;
        bool in_epoll = false;
    };
    void Apply(int fd, Interest& interest);

    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::vector<Interest> interest_;
    epoll_event ready_[kMaxEvents] = {};
    int ready_count_ = 0;
    int last_timeout_ms_ = 0;
    std::atomic<uint64_t> triggers_{0};
};
