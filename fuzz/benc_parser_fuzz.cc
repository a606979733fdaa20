// Feeds arbitrary bytes to the bencode parser and every writer. A value that
// parses must write back to bytes that parse to an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sync/util/benc_parser.h"

// A failed check ends the process through __builtin_trap. Input that does not parse is an ordinary
// case and returns early, so the later steps work on a parsed value.
int BencParserFuzzOne(const uint8_t* data, size_t size) {
    BencEntity value;
    const uint8_t* stop = BencEntity::Parse(data, &value, data + size);
    if (!stop) {
        // A failed parse must not leave a half-built value behind.
        if (value.GetType() != BENC_NONE) __builtin_trap();
        return 0;
    }
    // Bytes after the value are allowed, so stop may come before the end.
    if (stop < data || stop > data + size) __builtin_trap();

    std::string bencode = value.SerializeToString();
    BencEntity again;
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(bencode.data());
    // Unlike the input, our own output must be consumed to its last byte.
    if (BencEntity::Parse(begin, &again, begin + bencode.size()) != begin + bencode.size())
        __builtin_trap();
    if (!again.Equals(value)) __builtin_trap();

    free(BencEntity::ToJson(value));
    free(BencEntity::ToText(value));
    free(BencEntity::ToXml(value, "r"));
    (void)DebugBencodedEmitter(&value).ToString();

    const uint8_t* span[2];
    BencEntity spanned;
    // Asking for a span must not change where parsing stops.
    if (BencEntity::ParseElementSpan(data, &spanned, data + size, "info", span) != stop)
        __builtin_trap();
    // A null span[0] passes; otherwise the span must lie within the parsed bytes.
    if (span[0] && (span[0] < data || span[1] > stop || span[1] < span[0])) __builtin_trap();
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return BencParserFuzzOne(data, size);
}
#endif
