// Switches an in-memory trace on and off when the process receives SIGUSR2.
// The signal handler only records that the signal came (a byte into a pipe);
// the switch's own thread does the toggle and the dump, which allocate and
// take locks and so may not run inside a handler.
//
// One at a time in a process: the handler has one pipe to write to. A
// second switch made while one exists installs nothing and reports the
// failure. Destroying the switch restores the previous handler.
//
// Threads: made and destroyed on one thread (the core's start and shutdown);
// toggles() from any thread.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

class InMemLog;

class TraceSignalSwitch {
public:
    explicit TraceSignalSwitch(std::shared_ptr<InMemLog> log);
    ~TraceSignalSwitch();
    TraceSignalSwitch(const TraceSignalSwitch&) = delete;
    TraceSignalSwitch& operator=(const TraceSignalSwitch&) = delete;

    // Empty when the handler is installed, else "setting usr2 handler failed".
    const std::string& error() const { return error_; }
    // Toggles done so far.
    uint64_t toggles() const { return toggles_.load(); }

private:
    void Run();

    std::shared_ptr<InMemLog> log_;
    std::string error_;
    int read_fd_ = -1;
    int write_fd_ = -1;
    struct sigaction previous_ {};
    bool installed_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> toggles_{0};
    std::thread thread_;
};
