// The queue of the application's one emulated window: small window-style
// messages that any thread posts and the main loop's thread alone takes, in
// the order in which their posts appended them. It has no bound; a take
// blocks while it is empty. The pump takes one message after another and
// hands each to a dispatcher until the end message (never dispatched).
//
// Threads: Post from any thread (the dispatcher's own included); Take and
// PumpAppMessages only on the thread that runs the main loop. `lock_` is
// held only to append or to remove the head, never while waiting, setting the
// event or dispatching, so it and the event's mutex are never held together.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "sync/posix/wincompat.h"
#include "sync/util/raw_array.h"

struct AppMessageQueue;

// Ends the pump; never dispatched.
constexpr uint32_t kAppEndMessage = 0x8012;

struct AppMessage {
    AppMessageQueue* queue = nullptr;  // null: not queued
    uint32_t id = 0;
    uint64_t wParam = 0;
    void* lParam = nullptr;
};

struct AppMessageQueue {
    AppMessageQueue();
    ~AppMessageQueue();
    AppMessageQueue(const AppMessageQueue&) = delete;
    AppMessageQueue& operator=(const AppMessageQueue&) = delete;

    // Takes ownership of a message made with `new` and appends it, then
    // wakes the taker.
    void Post(AppMessage* message);
    // The oldest waiting message, whose ownership passes to the caller. It
    // waits while the queue is empty; `limit_ms` bounds each single wait
    // (kWaitForever: none), after which the queue is looked at again, so a
    // time-out never ends a take. Null only when the queue's slot at its
    // head holds nothing (a broken invariant, reported).
    AppMessage* Take(uint32_t limit_ms = kWaitForever);

    int64_t Count();
    // The slots' capacity (it grows to 16, then doubles, and never shrinks).
    int64_t Capacity();

private:
    std::recursive_mutex lock_;
    RawArray slots_;
    int64_t head_ = 0;
    EventHandle wake_;
};

// Takes and dispatches until the end message or a broken queue; a missing
// queue is reported and nothing is taken. Returns the messages dispatched.
int64_t PumpAppMessages(AppMessageQueue* queue,
                        const std::function<void(const AppMessage&)>& dispatch);
