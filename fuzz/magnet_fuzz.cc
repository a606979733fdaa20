// Feeds arbitrary texts to the magnet link reader. A piece hash never
// overruns the buffer it is given, a refused link leaves no name behind, and
// a link that reads writes back to one that reads to the same hash, name and
// trackers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sync/util/magnet_link.h"
#include "sync/util/raw_array.h"

namespace {

struct MagnetRead {
    bool ok = false;
    uint8_t hash[20] = {};
    char* name = nullptr;
    RawArray trackers;
    RawArray seeds;

    MagnetRead() = default;
    MagnetRead(const MagnetRead&) = delete;
    MagnetRead& operator=(const MagnetRead&) = delete;
    ~MagnetRead() {
        free(name);
        FreeTextArray(&trackers);
        FreeTextArray(&seeds);
    }
};

std::vector<std::string> TextsOf(const RawArray& array) {
    std::vector<std::string> texts;
    for (int64_t i = 0; i < array.count; ++i)
        texts.emplace_back(*static_cast<char* const*>(array.At(i, sizeof(char*))));
    return texts;
}

void CheckPieceHashBound(const std::string& link, size_t buffer_size) {
    // Guard bytes around the buffer catch a write past its end.
    std::vector<uint8_t> space(buffer_size + 16, 0xA5);
    size_t length = 0;
    MagnetParse(link.c_str(), space.data() + 8, buffer_size, nullptr, nullptr, nullptr, nullptr,
                &length);
    if (length > buffer_size) __builtin_trap();
    for (size_t i = 0; i < 8; ++i) {
        if (space[i] != 0xA5 || space[buffer_size + 8 + i] != 0xA5) __builtin_trap();
    }
}

}  // namespace

int MagnetFuzzOne(const uint8_t* data, size_t size) {
    const std::string link =
        "magnet:" + std::string(reinterpret_cast<const char*>(data),
                                strnlen(reinterpret_cast<const char*>(data), size));
    for (size_t buffer_size : {20u, 32u, 3u}) CheckPieceHashBound(link, buffer_size);

    MagnetRead first;
    first.ok = MagnetParse(link.c_str(), first.hash, sizeof first.hash, &first.name, nullptr,
                           &first.trackers, &first.seeds);
    if (!first.ok) {
        if (first.name != nullptr) __builtin_trap();
        return 0;
    }
    std::vector<char> buffer(3 * link.size() + 128);
    MagnetBuild(buffer.data(), buffer.size(), first.hash, first.name, &first.trackers,
                &first.seeds);
    MagnetRead again;
    again.ok = MagnetParse(buffer.data(), again.hash, sizeof again.hash, &again.name, nullptr,
                           &again.trackers, &again.seeds);
    if (!again.ok || memcmp(first.hash, again.hash, 20) != 0) __builtin_trap();
    if (strcmp(first.name ? first.name : "", again.name ? again.name : "") != 0) __builtin_trap();
    if (TextsOf(first.trackers) != TextsOf(again.trackers)) __builtin_trap();
    if (TextsOf(first.seeds) != TextsOf(again.seeds)) __builtin_trap();
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return MagnetFuzzOne(data, size);
}
#endif
