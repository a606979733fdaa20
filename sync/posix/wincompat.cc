#include "sync/posix/wincompat.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <vector>

#include "sync/logging/pnlog.h"

struct WinEvent {
    bool signalled = false;
    bool manual_reset = false;
    pthread_mutex_t mutex;
    pthread_cond_t condition;
};

namespace {

constexpr uint32_t kEndlessStepMs = 60000;

// Every live event, so that closing can refuse a value that is no event (or
// one closed already) instead of freeing it twice.
struct EventRegistry {
    std::recursive_mutex mutex;
    std::vector<WinEvent*> events;

    bool Contains(WinEvent* event) {
        return std::find(events.begin(), events.end(), event) != events.end();
    }
};

EventRegistry& Registry() {
    static EventRegistry* registry = new EventRegistry;  // outlives static destructors
    return *registry;
}

timespec DeadlineAfter(uint32_t ms) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    now.tv_sec += ms / 1000;
    now.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (now.tv_nsec >= 1000000000L) {
        now.tv_sec += 1;
        now.tv_nsec -= 1000000000L;
    }
    return now;
}

void DestroyEvent(WinEvent* event) {
    pthread_cond_destroy(&event->condition);
    pthread_mutex_destroy(&event->mutex);
    delete event;
}

}  // namespace

EventHandle CreateEvent(void*, bool manual_reset, bool initial_state, const char*) {
    auto* event = new WinEvent;
    event->signalled = initial_state;
    event->manual_reset = manual_reset;
    pthread_mutex_init(&event->mutex, nullptr);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // Deadlines follow the monotonic clock so that a change of the wall clock
    // neither shortens nor stretches a wait.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&event->condition, &attributes);
    pthread_condattr_destroy(&attributes);

    EventRegistry& registry = Registry();
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    registry.events.push_back(event);
    return event;
}

void SetEvent(EventHandle event) {
    if (!event) {
        SOFT_ASSERT(false);
        return;
    }
    pthread_mutex_lock(&event->mutex);
    event->signalled = true;
    pthread_cond_broadcast(&event->condition);
    pthread_mutex_unlock(&event->mutex);
}

void WaitForEvent(EventHandle event, uint32_t ms) {
    if (!event) {
        SOFT_ASSERT(false);
        return;
    }
    bool endless = ms == kWaitForever;
    pthread_mutex_lock(&event->mutex);
    // A finite wait keeps one deadline, so spurious wake-ups cannot stretch it;
    // an endless one re-arms once a minute.
    timespec deadline = DeadlineAfter(endless ? kEndlessStepMs : ms);
    while (!event->signalled) {
        int result = pthread_cond_timedwait(&event->condition, &event->mutex, &deadline);
        if (result == ETIMEDOUT) {
            if (!endless) break;
            deadline = DeadlineAfter(kEndlessStepMs);
        } else if (result != 0) {
            SOFT_ASSERT(false);
        }
    }
    // An auto-reset event is consumed on the way out, also by a wait that timed
    // out just as the signal arrived.
    if (!event->manual_reset) event->signalled = false;
    pthread_mutex_unlock(&event->mutex);
}

bool CloseEvent(EventHandle event) {
    EventRegistry& registry = Registry();
    {
        std::lock_guard<std::recursive_mutex> lock(registry.mutex);
        auto it = std::find(registry.events.begin(), registry.events.end(), event);
        if (it == registry.events.end()) return false;
        *it = registry.events.back();
        registry.events.pop_back();
    }
    DestroyEvent(event);
    return true;
}

bool CloseHandle(EventHandle event) {
    if (CloseEvent(event)) return true;
    SOFT_ASSERT(false);
    return false;
}

bool CloseHandle(FileDescriptor descriptor) {
    if (descriptor.fd == -1) {
        SOFT_ASSERT(false);
        return true;
    }
    return close(descriptor.fd) == 0;
}
