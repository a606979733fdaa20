// Compiled by scripts/check-log-formats.py: as it stands it must compile; with
// PLANT set to a case number one call of the logger gets a format that does
// not fit its arguments, or a format known only at run time, and must not
// compile.
#include <cstdint>

#include "sync/logging/pnlog.h"

[[maybe_unused]] void Calls(const char* text, int32_t count, int64_t size,
                            const char* runtime_text) {
#if PLANT == 1
    LogMessage(LOG_FS, "%s has %d", text);
#elif PLANT == 2
    DebugLog(LOG_FS, "%s", text, count);
#elif PLANT == 3
    LogAlways("%d bytes", size);
#elif PLANT == 4
    LogKeyedMessage("key", "%s", count);
#elif PLANT == 5
    MemoryLogPrintf("%Lu", count);
#elif PLANT == 6
    LogMessage(LOG_FS, "%q", count);
#elif PLANT == 7
    DebugLog(LOG_FS, "%s %", text);
#elif PLANT == 8
    LogAlways(runtime_text);
#else
    LogMessage(LOG_FS, "%s has %d of %Ld", text, count, size);
    DebugLog(LOG_FS, "%s", text);
    LogAlways("%Lu bytes", size);
    LogKeyedMessage("key", "%d", count);
    MemoryLogPrintf("%s", runtime_text);
#endif
}
