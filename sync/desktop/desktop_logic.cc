/*
 * Keeps one process-wide flag, false at start, set by the notice and never cleared.
 */
#include "sync/desktop/desktop_logic.h"

#include <atomic>

namespace {

std::atomic<bool> g_state_loaded{false};

}  // namespace

void NotifyDesktopLogicStateLoaded() {
    g_state_loaded.store(true);
}

bool IsDesktopLogicStateLoaded() {
    return g_state_loaded.load();
}
