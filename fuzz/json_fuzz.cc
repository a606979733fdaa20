// Feeds arbitrary bytes to the JSON reader. Text that reads must write back to
// JSON that reads to an equal tree.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sync/util/benc_json.h"
#include "sync/util/benc_parser.h"

int JsonFuzzOne(const uint8_t* data, size_t size) {
    BencJson json(reinterpret_cast<const char*>(data), size);
    if (!json.Succeeded()) {
        if (json.GetResult().GetCount() != 0) __builtin_trap();
        return 0;
    }
    const BencEntity* value = json.GetResult().GetAt(0);
    if (!value) __builtin_trap();
    std::string text = BencEntity::ToJsonString(*value);
    BencJson again(text.data(), text.size());
    if (!again.Succeeded() || !again.GetResult().GetAt(0)->Equals(*value)) __builtin_trap();
    (void)value->SerializeToString();
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return JsonFuzzOne(data, size);
}
#endif
