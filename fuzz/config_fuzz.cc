// Feeds arbitrary bytes to the configuration file's parser. A text that is
// refused must say why; none may crash it.
#include <cstddef>
#include <cstdint>

#include "sync/app/config_file.h"
#include "sync/app/config_file_parser.h"

int ConfigFuzzOne(const uint8_t* data, size_t size) {
    SyncConfig config;
    bool parsed = false;
    {
        SyncConfig::ConfigParser parser(&config);
        parsed = parser.Parse(data, size);
    }
    if (!parsed && config.error_text.empty()) __builtin_trap();
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return ConfigFuzzOne(data, size);
}
#endif
