// Entry of the vudi program: starts the core headless and runs it until it is
// asked to stop (SIGTERM, SIGINT or a quit from inside the core).
#include "sync/core/wndmain.h"

int main(int argc, char** argv) { return RunCore(argc, argv); }
