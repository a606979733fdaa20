// The process-wide registry of user-interface listeners. The start-up makes it
// before any listener can register; the listeners themselves, and the
// registry's own registration with the core, arrive with the desktop UI.
// Process-wide: the process has one user interface, whose listeners it holds.
//
// Threads: GetInstance from any thread (made once, never destroyed).
#pragma once

class SyncUIListenerController {
public:
    static SyncUIListenerController& GetInstance();

private:
    SyncUIListenerController() = default;
};
