/*
 * Turns SIGUSR2 into calls of InMemLog::Toggle by way of a pipe. The constructor claims the static
 * g_signal_pipe slot, installs OnUsr2 and starts a thread; OnUsr2 writes a byte of value 1, and
 * Run, blocked in poll, toggles once for each such byte it reads. The destructor restores the old
 * handler, then wakes the thread with a byte of 0 and joins it before closing the pipe.
 */
#include "sync/utp/trace_signal_switch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "sync/logging/in_mem_log.h"
#include "sync/util/posix/thread_signal_stack.h"

namespace {

// The write end of the pipe of the switch that owns the handler; -1 while
// none does. A signal handler reaches nothing but static storage.
std::atomic<int> g_signal_pipe{-1};

// The interrupted code may be about to read errno, which a failing write would change, so it is
// put back.
void OnUsr2(int /*signal_number*/) {
    const int saved_errno = errno;
    const int fd = g_signal_pipe.load();
    if (fd >= 0) {
        const char signalled = 1;
        // A full pipe already holds a switch that has not been handled.
        [[maybe_unused]] ssize_t written = write(fd, &signalled, 1);
    }
    errno = saved_errno;
}

}  // namespace

TraceSignalSwitch::TraceSignalSwitch(std::shared_ptr<InMemLog> log) : log_(std::move(log)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        error_ = "setting usr2 handler failed";
        return;
    }
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    int none = -1;
    // The slot is claimed before sigaction, so a second switch stops here with the first one's
    // handler untouched; installed_ stays false and its destructor only closes its own pipe.
    if (!g_signal_pipe.compare_exchange_strong(none, write_fd_)) {
        error_ = "setting usr2 handler failed";
        return;
    }
    struct sigaction action {};
    action.sa_handler = OnUsr2;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    if (sigaction(SIGUSR2, &action, &previous_) != 0 ||
        pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr) != 0) {
        g_signal_pipe.store(-1);
        error_ = "setting usr2 handler failed";
        return;
    }
    installed_ = true;
    thread_ = StartThreadWithSignalStack([this] { Run(); });
}

TraceSignalSwitch::~TraceSignalSwitch() {
    if (installed_) {
        sigaction(SIGUSR2, &previous_, nullptr);
        g_signal_pipe.store(-1);
    }
    if (thread_.joinable()) {
        // Set before the wake byte, so the thread cannot wake, still see false and block again.
        stop_.store(true);
        const char wake = 0;
        [[maybe_unused]] ssize_t written = write(write_fd_, &wake, 1);
        thread_.join();
    }
    if (read_fd_ >= 0) close(read_fd_);
    if (write_fd_ >= 0) close(write_fd_);
}

void TraceSignalSwitch::Run() {
    pollfd waiting{read_fd_, POLLIN, 0};
    while (!stop_.load()) {
        if (poll(&waiting, 1, -1) < 0 && errno != EINTR) return;
        char bytes[64];
        const ssize_t count = read(read_fd_, bytes, sizeof(bytes));
        for (ssize_t i = 0; i < count; ++i) {
            if (bytes[i] != 1 || stop_.load()) continue;
            log_->Toggle();
            toggles_.fetch_add(1);
        }
    }
}
