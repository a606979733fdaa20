// Turning the main loop in the desktop session tests.
#pragma once

#include <glib.h>

#include <functional>

namespace session_test {

// Turns the loop until `done` or about 20 seconds.
inline bool RunMainLoopUntil(const std::function<bool()>& done) {
    for (int turn = 0; turn < 2000; ++turn) {
        while (g_main_context_iteration(nullptr, false)) {
        }
        if (done()) return true;
        g_usleep(10000);
    }
    return done();
}

// Turns the loop for `ms` milliseconds, for what has no sign to wait for.
inline void RunMainLoopFor(int ms) {
    const gint64 until = g_get_monotonic_time() + static_cast<gint64>(ms) * 1000;
    RunMainLoopUntil([&] { return g_get_monotonic_time() > until; });
}

}  // namespace session_test
