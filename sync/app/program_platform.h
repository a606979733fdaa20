// The platform services of the program's own core: the arguments it started
// with for a relaunch, its storage folder, its management setting, and the
// end of its run through the exit status and the shutdown command.
//
// Threads: made on the entry's thread before the core starts.
#pragma once

#include <memory>

#include "sync/desktop/linux_platform.h"

std::shared_ptr<LinuxPlatformServices> MakeProgramPlatform(int argc, char** argv);
