// The front end as the core reaches it. This build runs headless: messages
// handed to the front end are logged instead of becoming notifications, a
// request to end the application records the exit status and asks the main
// loop to shut down, and another running instance cannot be brought forward.
//
// Threads: any thread.
#pragma once

#include <cstdint>

// Application messages handed to the front end (ids as posted to the main
// loop: 0x8004 carries a command code in wParam, 0x801A is the tick notice).
bool PostUIMessage(uint32_t id, uint64_t wParam, void* lParam);

// Routes requests to end the application into the main loop: the exit code
// and reason are recorded and the shutdown command is posted.
void InstallHeadlessFrontEnd();
void RemoveHeadlessFrontEnd();

// Asks the instance with this process id to show itself; headless, the
// request is only logged.
void ActivateRunningInstance(uint32_t pid);
