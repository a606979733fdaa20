// Web addresses and folders opened on the desktop for the user, through the
// desktop's opener program ("xdg-open", found on PATH) started with an
// argument vector, never through a shell.
//
// Only http and https addresses are opened: an address handed over by a
// notification or a page must not start local files or other programs
// through "file:" or a custom scheme.
//
// Threads: any thread. The opener runs on its own and is reaped by a short
// detached thread.
#pragma once

#include <string>
#include <vector>

// An http or https address with a host, free of control characters and
// spaces.
bool IsOpenableUrl(const std::string& url);

// Opens the address in the user's browser. False (and a log line) when the
// address is refused or the opener cannot be started.
bool OpenUrl(const std::string& url);

// Shows a local path in the file manager: the folder itself, or the folder
// that holds a file. The opener cannot select items, so the items are only
// logged. False when the path is not absolute, does not exist or the opener
// cannot be started.
bool RevealInFinder(const std::string& path, const std::vector<std::string>& items);
