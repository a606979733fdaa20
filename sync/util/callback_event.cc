/*
 * One process-wide atomic poster carries events to the loop. The value is stored before the event
 * is handed over, and a later Post overwrites it.
 */
#include "sync/util/callback_event.h"

#include <atomic>

#include "sync/logging/pnlog.h"

namespace {
std::atomic<CallbackEvent::CommandPoster> g_poster{nullptr};
}  // namespace

void CallbackEvent::SetCommandPoster(CommandPoster poster) {
    g_poster.store(poster);
}

void CallbackEvent::Post(intptr_t value) {
    value_ = value;
    // Loaded once, so a concurrent reset to null cannot fall between test and call.
    CommandPoster poster = g_poster.load();
    if (poster == nullptr) {
        DebugLog(LOG_CORE, "callback event posted before the main loop runs: dropped");
        return;
    }
    poster(kAppCommand, this);
}

intptr_t CallbackEvent::Invoke(void* argument) {
    if (callback_ == nullptr) return 0;
    return callback_(user_data_, value_, argument);
}
