// The process-wide update-check state (GetAutoUpdater, in the core's start-up).
// The check itself, its answer and its request parameters arrive with the
// desktop UI; until then no request is ever in flight, so closing one has
// nothing to close.
//
// Threads: Close from the main loop's thread after the loop ended.
#pragma once

class AutoUpdater {
public:
    // Closes the connection of a request in flight; the answer kept so far
    // stays.
    void Close() {}
};
