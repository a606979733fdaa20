// The program's desktop run as the entry builds it: the core run on a thread
// of its own beside GTK, reached through the run's hooks, and what happens
// once it ended (exit code 4, a restart the core asked for, starts the program
// once more after this run let its pid file go).
//
// Threads: made on the entry's thread; the hooks say their own.
#pragma once

#include <memory>
#include <vector>

#include "sync/desktop/desktop_app.h"

class CoreSlot;
class LinuxPlatformServices;

// The core's exit code that asks the desktop run to start again.
constexpr int kRestartExitCode = 4;

// The desktop run of a core started with `core_arguments` (kept alive by the
// caller until the run ends) on `platform`; the run finds the core in `core`
// while it runs.
DesktopRun MakeDesktopRun(std::vector<char*>& core_arguments,
                          std::shared_ptr<LinuxPlatformServices> platform,
                          std::shared_ptr<CoreSlot> core);

// After the desktop run ended with `code`: whether the program starts again,
// for the core's exit code 4 or a restart asked through the platform.
bool DesktopRunRestarts(int code, const LinuxPlatformServices& platform);
