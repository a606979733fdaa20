// Threads, clocks and randomness in the Windows-like vocabulary the system is
// written against: a thread record that starts, alerts and joins a thread,
// monotonic millisecond and microsecond clocks, random bytes from the operating
// system, AlertableThread (the base of long-lived threads that sleep on an
// event), and a few file helpers.
//
// ThreadHandle and AlertableThread belong to the thread that owns them: Start,
// Stop and Join come from that owner. The clocks and free functions are safe
// from any thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "sync/posix/wincompat.h"

struct ThreadHandle;
using ThreadAlertCallback = void (*)(ThreadHandle* handle);
using ThreadStartRoutine = void* (*)(void*);

struct ThreadHandle {
    void Init(ThreadAlertCallback callback);
    // Starts `start(argument)` on a new thread with a stack of at least the
    // scratch bound. The function never runs before this record is filled in.
    // A thread that cannot be created ends the process (hard assertion).
    bool Start(ThreadStartRoutine start, void* argument, pthread_t* out_thread = nullptr);
    // Calls the alert callback while the thread is meant to run.
    void Alert();
    // Clears keepRunning and, when a thread runs, waits for it to end.
    void Join();
    pthread_t GetThread() const { return thread; }

    bool running = false;
    pthread_t thread{};
    std::atomic<bool> keepRunning{false};
    ThreadAlertCallback alert = nullptr;
};

// Milliseconds since the first clock reading of the process (which returns 0).
// Monotonic: never goes back, ignores changes of the wall clock.
uint64_t GetTickCount();
uint64_t GetTickCount64();
uint64_t GetMicroseconds();
// Fixes the clock base now unless a reading already did.
void InitMonotonicClock();

// Up to `size` bytes from the operating system's random source; the count
// placed, 0 on failure.
uint32_t GetRandomBytes(void* buffer, size_t size);

// Seeds the process-wide MT19937 generator from 20 random bytes (or, without a
// random source, from the process id and the time) through SHA-1. Always true.
bool InitRandomSeed();

// Hour * 3600 + minute * 60 + second of the local time.
int32_t GetLocalSecondsOfDay();

// Writes the whole buffer; 0, or the error number of the first failing write.
int WriteAll(int fd, const void* data, int32_t length);
// Replaces the file at `path` with the buffer; the new file gets 0666 less the
// umask (files meant to be shared; secrets use WriteFileAll, which makes 0600).
bool WriteFileAllAt(const char* path, const void* data, int32_t length);
// Creates every directory of the path that is followed by '/'; the last
// component of a path without a trailing '/' is left alone. Cloud paths succeed.
bool CreateDirectoriesForPath(const char* path);
// '/'-rooted or a cloud path.
bool IsAbsolutePath(const char* path);

// Largest file size allowed at the path: 0xFFFFFFFF on FAT, otherwise
// 0xFFFFFFFFFFFFFFFE lowered to the RLIMIT_FSIZE soft limit.
uint64_t GetMaxFileSize(const char* path);

// Anonymous memory for large arenas, mapped and unmapped whole.
class MmapAlloc {
public:
    void* Alloc(size_t length);
    void Free(void* pointer, size_t length);
};
// Records the processor socket of the network card ("net.numa_node"). This
// platform reports no processor sockets, so no thread is ever pinned.
void SetCpuSocketForNic(void* unused, int socket);
int GetCpuSocketForNic();

// Base of long-lived threads that sleep in WaitForEvent: the subclass's Run
// loops until stop is set and waits on `event_` between passes. Stop wakes the
// thread and joins it, so Run must return once it sees stop.
class AlertableThread {
public:
    AlertableThread();
    virtual ~AlertableThread();
    AlertableThread(const AlertableThread&) = delete;
    AlertableThread& operator=(const AlertableThread&) = delete;

    virtual int Run() { return 0; }
    virtual void Start(ThreadHandle* handle);
    virtual void Stop(ThreadHandle* handle);
    void Wake();

protected:
    pthread_t thread_id_{};
    EventHandle event_ = nullptr;
    std::atomic<bool> stop_{false};
    int64_t last_second_ = 0;
};
