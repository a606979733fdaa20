// Linked into every fuzz target: the readers log each refusal, and a run of
// many inputs stays quiet.
#include "sync/logging/pnlog.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    DebugOptions::Create();
    DebugOptions::Get()->SetLogMask(0);
    return 0;
}
