// The developer's diagnostics logger: a ring of lines (DiagnosticsRing) in a
// file mapped into memory, so that what was logged is still there after the
// process died; standard error sent to a file of its own; and an abort
// turned into a trap, which stops the process where it aborted (a crash
// handler, where one is installed, sees the trap).
//
// Nothing installs it by default: a developer's build or a debugging session
// does. One per process.
//
// Threads: install on the main thread before other threads log; appends are
// serialised inside.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "sync/desktop/diagnostics_ring.h"

class DebugUILogger {
public:
    // Maps `ring_path` (made owner-only, never through a link) with `size`
    // bytes, writes the ring's header for `version`, sends standard error to
    // `stderr_path` and traps aborts. Null, with nothing changed, when the
    // ring's file cannot be made or mapped or is too small.
    static std::unique_ptr<DebugUILogger> Install(const std::string& ring_path, size_t size,
                                                  const std::string& version,
                                                  const std::string& stderr_path);
    ~DebugUILogger();
    DebugUILogger(const DebugUILogger&) = delete;
    DebugUILogger& operator=(const DebugUILogger&) = delete;

    // One line into the ring (too long a line is dropped).
    bool Append(const std::string& line);
    // printf-style.
    bool Format(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    DebugUILogger() = default;

    std::mutex mutex_;
    char* map_ = nullptr;
    size_t size_ = 0;
    DiagnosticsRing ring_;
};
