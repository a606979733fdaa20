#include "sync/util/posix/stop_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace {

// The signals this program handles or ignores: a child gets the default of
// each (a handler is reset by exec anyway; an ignored one would stay).
constexpr int kChildDefaultSignals[] = {SIGHUP,  SIGINT,  SIGTERM, SIGQUIT,
                                        SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2};

sigset_t ChildDefaultSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : kChildDefaultSignals) sigaddset(&set, signal_number);
    return set;
}

struct StopSignalWait {
    void (*on_stop)(int) = nullptr;
};

// The kernel's own ending, so that whoever started the process sees it end
// by the signal, as before the first one was taken.
[[noreturn]] void EndAsSignalled(int signal_number) {
    signal(signal_number, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}

void* WaitForStopSignals(void* argument) {
    const StopSignalWait wait = *static_cast<StopSignalWait*>(argument);
    delete static_cast<StopSignalWait*>(argument);
    const sigset_t stops = StopSignalSet();
    bool interrupt_heard = false;
    bool terminate_heard = false;
    for (;;) {
        siginfo_t info;
        const int signal_number = sigwaitinfo(&stops, &info);
        if (signal_number < 0) continue;  // EINTR: a stop of the debugger's
        bool& heard = signal_number == SIGINT ? interrupt_heard : terminate_heard;
        if (heard) EndAsSignalled(signal_number);
        heard = true;
        wait.on_stop(signal_number);
    }
    return nullptr;
}

}  // namespace

sigset_t StopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void BlockStopSignals() {
    const sigset_t stops = StopSignalSet();
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

bool StartStopSignalThread(void (*on_stop)(int signal_number)) {
    // One waiting thread per process: the signals are the process's, and a
    // second waiter would split them between two sinks.
    static std::mutex start_mutex;
    static bool started = false;
    std::lock_guard<std::mutex> hold(start_mutex);
    if (started) return true;
    // Blocked in the starting thread, so also in the waiting one from its
    // first instruction: a signal in between stays pending for it.
    BlockStopSignals();
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    auto* wait = new StopSignalWait{on_stop};
    pthread_t thread;
    // Detached and never ended: it waits as long as the process lives, and a
    // process that ends with it waiting ends cleanly.
    const int error = pthread_create(&thread, &attributes, WaitForStopSignals, wait);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        delete wait;
        return false;
    }
    pthread_setname_np(thread, "stop signals");
    started = true;
    return true;
}

int SetChildSignalsToDefault(posix_spawnattr_t* attributes, short flags) {
    sigset_t none;
    sigemptyset(&none);
    const sigset_t defaults = ChildDefaultSignalSet();
    int error = posix_spawnattr_setsigmask(attributes, &none);
    if (error == 0) error = posix_spawnattr_setsigdefault(attributes, &defaults);
    if (error == 0)
        error = posix_spawnattr_setflags(
            attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    return error;
}

void ResetSignalsBeforeExec() {
    for (int signal_number : kChildDefaultSignals) signal(signal_number, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
}
