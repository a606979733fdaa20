// The stop signals (SIGINT, SIGTERM) reach the program through one thread of
// its own that waits for them; every other thread blocks them. A handler
// runs on whichever thread the kernel picks, and under ThreadSanitizer only
// once that thread leaves the lock call it waits in: a thread waiting for a
// lock that a long start holds would hold the stop with it. The waiting
// thread takes a stop whatever the others wait on.
//
// What a started program inherits of this: the mask of the thread that
// starts it (so SIGINT and SIGTERM blocked) and every signal this process
// ignores (SIGHUP). Every child is therefore started through
// SetChildSignalsToDefault, and an exec of this process follows
// ResetSignalsBeforeExec.
//
// Threads: any. The mask is each thread's own; dispositions and the waiting
// thread are the process's.
#pragma once

#include <signal.h>
#include <spawn.h>

// SIGINT and SIGTERM.
sigset_t StopSignalSet();

// Blocks the stop signals in the calling thread, and so in every thread it
// starts from now on. The program's main calls it before any thread starts.
void BlockStopSignals();

// Starts, once per process, the thread that waits for the stop signals:
// `on_stop` hears the first of each kind on that thread (an ordinary thread,
// so it may do more than a signal handler may); a second signal of a kind
// already heard ends the process as that signal's default does. True when
// the thread runs (also when it already ran); false when none could be
// started, and then a handler of the caller's takes them where a thread
// leaves them unblocked.
bool StartStopSignalThread(void (*on_stop)(int signal_number));

// Sets `attributes` so that the child starts with no signal blocked and the
// default handling of the signals this process handles or ignores, keeping
// the caller's other POSIX_SPAWN_* `flags`. Answers posix_spawnattr's error.
int SetChildSignalsToDefault(posix_spawnattr_t* attributes, short flags = 0);

// The same for this process, just before it replaces itself through exec: a
// stop that arrived meanwhile then ends it, as it would have ended the run.
void ResetSignalsBeforeExec();
