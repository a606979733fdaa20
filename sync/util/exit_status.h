// The code and message with which the application ends: set when the core is
// asked to stop, read by the main loop (its result and a message on standard
// error), the history reporter and the desktop front end (code 4 starts the
// application again after it has ended).
//
// Threads: safe from any thread.
#pragma once

#include <cstdint>
#include <string>

// The window name the desktop notifications pass to open the main window.
extern const char kMainWindowName[];  // "MY_SYNC"

class ExitStatus {
public:
    static constexpr int32_t kRestartCode = 4;

    static void Set(int32_t code, const std::string& message);
    // A failure found while stopping (a final save that did not reach the
    // disk, say): recorded only over a clean exit, so an ending that already
    // has a code of its own keeps it.
    static void SetFailure(int32_t code, const std::string& message);
    static int32_t GetCode();
    static std::string GetMessage();
};
