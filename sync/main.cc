// Entry of the vudi program: reads the start-up options and the configuration
// files, settles the storage folder and the global settings. The core itself
// does not start yet; a start that gets this far prints the version.
#include <cstdio>

#include "sync/core/command_line_options.h"
#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "sync/util/posix/command_line_args.h"

int main(int argc, char** argv) {
    DebugOptions::Create();
    InitLogFile();
    CommandLineArgs args;
    StartOptionsResult result = HandleStartOptions(argc, argv, args);
    if (result.exitCode >= 0) return result.exitCode;
    printf("Vantrel Vudi 3.1.2 (1076)\n");
    return 0;
}
