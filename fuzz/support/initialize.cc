// Linked into every fuzz target: the readers log each refusal, and a run of
// many inputs stays quiet; at the end the run prints how often each accept
// path of the target was reached.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "fuzz/support/reached.h"
#include "sync/logging/pnlog.h"

namespace {

void PrintReached() {
    bool missed = false;
    for (const fuzz_reach::Path* path : fuzz_reach::Path::All()) {
        fprintf(stderr, "reached: %s %llu%s\n", path->Name(),
                static_cast<unsigned long long>(path->Count()),
                path->Excused() ? " (cannot be reached on this machine)" : "");
        missed = missed || (path->Count() == 0 && !path->Excused());
    }
    if (missed && getenv("VUDI_FUZZ_REQUIRE_REACHED") != nullptr) {
        fprintf(stderr, "reached: some accept path was never reached\n");
        fflush(stderr);
        _exit(3);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    DebugOptions::Create();
    DebugOptions::Get()->SetLogMask(0);
    atexit(PrintReached);
    return 0;
}
