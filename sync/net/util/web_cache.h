// The web UI session cache, as far as the core drives it: its per-second work
// and the flush of pending replies when API requests are dropped at stop. The
// sessions themselves arrive with the web server.
//
// Threads: SecondsTick on the core message thread; FlushSessions under the
// network lock.
#pragma once

class WebCache {
public:
    static void SecondsTick() {}
    // Sends the pending reply of every web UI session that has one.
    static void FlushSessions() {}
};
