// Windows-style events and handle closing over POSIX threads, so that code
// written against that vocabulary runs unchanged. Every call is safe from any
// thread; an event may be set from one thread while others wait on it.
//
// Events and file descriptors are distinct types: a value is never guessed to be
// one or the other, so closing an unknown or already closed event can no longer
// close somebody else's descriptor.
#pragma once

#include <cstdint>

struct WinEvent;
using EventHandle = WinEvent*;

// A file descriptor handed to CloseHandle.
struct FileDescriptor {
    int fd = -1;
};

// Milliseconds value of WaitForEvent that means "no limit".
constexpr uint32_t kWaitForever = 0xFFFFFFFF;

// Creates an event, signalled when `initial_state` is set. An auto-reset event
// (`manual_reset` false) is cleared by the wait that sees it signalled.
// `attributes` and `name` are accepted for the vocabulary's sake and ignored.
EventHandle CreateEvent(void* attributes, bool manual_reset, bool initial_state, const char* name);
// Signals the event and wakes every waiter.
void SetEvent(EventHandle event);
// Returns when the event is signalled or `ms` milliseconds have passed; callers
// look at their own state afterwards. kWaitForever waits without limit.
void WaitForEvent(EventHandle event, uint32_t ms);
// Destroys a live event; false for a value that is no live event.
bool CloseEvent(EventHandle event);

// Closes an event (false, with a soft assertion, when it is no live event).
bool CloseHandle(EventHandle event);
// Closes a descriptor; -1 is a soft assertion and counts as closed.
bool CloseHandle(FileDescriptor descriptor);
