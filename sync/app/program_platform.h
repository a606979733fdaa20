// The platform services of the program's own core: the arguments it started
// with for a relaunch, its storage folder, its management setting, and the
// end of its run through the exit status and the shutdown command.
//
// Threads: made on the entry's thread before the core starts.
#pragma once

#include <memory>

#include "sync/desktop/linux_platform.h"

class CoreSlot;

// `core`: where the program's core is found while it runs (its management
// setting is read there); the same slot goes to the core's start.
std::shared_ptr<LinuxPlatformServices> MakeProgramPlatform(int argc, char** argv,
                                                           std::shared_ptr<const CoreSlot> core);
