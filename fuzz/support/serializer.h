// The system's serializer starts with a buffer of 1 MiB, which under
// AddressSanitizer costs a mapping of its own each time: a target that made
// one per input would spend most of its short run there. The targets append
// to one serializer that lives for the run instead and take what each
// writing added.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sync/util/sync_serializer.h"

namespace fuzz_serializer {

// The bytes `write` appended; nothing when the serializer failed.
template <class Write>
std::optional<std::string> Written(Write&& write) {
    static std::unique_ptr<SyncSerializer> out;
    if (!out || out->Length() > (1 << 19)) out = std::make_unique<SyncSerializer>();
    const int32_t start = out->Length();
    write(*out);
    if (out->Failed() != 0) {
        out.reset();
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(out->Data()) + start,
                       static_cast<size_t>(out->Length() - start));
}

}  // namespace fuzz_serializer
