/*
 * An array of owned message pointers with a moving head, guarded by one lock and paired with an
 * auto-reset event that only means "look again": the count under the lock decides whether a
 * message is there. Post fills a slot and then signals, Take rechecks the count after each wait,
 * and the pump copies and frees each message before it is dispatched.
 */
#include "sync/posix/app_message_queue.h"

#include "sync/logging/pnlog.h"

AppMessageQueue::AppMessageQueue() : wake_(CreateEvent(nullptr, false, false, nullptr)) {}

AppMessageQueue::~AppMessageQueue() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    for (int64_t i = 0; i < slots_.count; ++i)
        delete *static_cast<AppMessage**>(slots_.At(head_ + i, sizeof(AppMessage*)));
    slots_.count = 0;
    CloseEvent(wake_);
}

void AppMessageQueue::Post(AppMessage* message) {
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        *static_cast<AppMessage**>(slots_.PushBackCentered(head_, sizeof(AppMessage*))) = message;
    }
    SetEvent(wake_);
}

AppMessage* AppMessageQueue::Take(uint32_t limit_ms) {
    std::unique_lock<std::recursive_mutex> hold(lock_);
    // Two posts leave one signal and two quick takes need no wait, so a third take wakes at once
    // on the stale signal, finds the count 0 and waits again.
    while (slots_.count == 0) {
        hold.unlock();
        WaitForEvent(wake_, limit_ms);
        hold.lock();
    }
    AppMessage* message = *static_cast<AppMessage**>(slots_.At(head_, sizeof(AppMessage*)));
    ++head_;
    --slots_.count;
    hold.unlock();
    if (message == nullptr) {
        SOFT_ASSERT(!"empty slot in the message queue");
        return nullptr;
    }
    return message;
}

int64_t AppMessageQueue::Count() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return slots_.count;
}

int64_t AppMessageQueue::Capacity() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return slots_.capacity;
}

int64_t PumpAppMessages(AppMessageQueue* queue,
                        const std::function<void(const AppMessage&)>& dispatch) {
    AppMessage own;
    int64_t dispatched = 0;
    for (;;) {
        if (queue == nullptr) {
            SOFT_ASSERT(!"no message queue to pump");
            return dispatched;
        }
        AppMessage* taken = queue->Take(kWaitForever);
        if (taken == nullptr) return dispatched;
        // Freed before the dispatch, so nothing leaks if the dispatcher throws; whatever lParam
        // points to is not freed here.
        own = *taken;
        delete taken;
        if (own.id == kAppEndMessage) return dispatched;
        if (dispatch) dispatch(own);
        ++dispatched;
    }
}
