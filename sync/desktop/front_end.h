// The front end as the core reaches it, headless: another running instance cannot be brought
// forward, and start at login is left to whoever runs the core. (Ending the application goes
// through the core's platform services.)
//
// Threads: any thread.
#pragma once

#include <cstdint>

// Asks the instance with this process id to show itself; headless, the
// request is only logged.
void ActivateRunningInstance(uint32_t pid);

// Start at login for this application. Headless, nothing is registered: a
// background core is started by a service manager or by the user, and a core
// must not add a desktop autostart entry the user did not ask for. The request
// is logged and kept for GetAutoStartRequest.
void SetAutoStart(bool on);
// -1 when nothing was asked in this process, else the last request (0 or 1).
int GetAutoStartRequest();
// Removes another application's start at login; true when it had one.
// Headless, no application is registered, so there is never one to remove.
bool RemoveFromAutostart(const char* application);
