// Replays the seeds of a fuzz target (fuzz/seeds/<target>/) through the
// target's own entry function in the test build: each seed must pass the
// target's checks (a failed check traps) and reach one of the accept paths
// given, so that a change of a reader or writer that leaves the seeds behind
// shows here and not as a short run that quietly stops at the first check.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "fuzz/support/reached.h"
#include "fuzz/support/seed_files.h"

inline void ExpectEverySeedReaches(const std::string& target, int (*replay)(const uint8_t*, size_t),
                                   std::initializer_list<const fuzz_reach::Path*> paths) {
    auto total = [&paths] {
        uint64_t sum = 0;
        for (const fuzz_reach::Path* path : paths) sum += path->Count();
        return sum;
    };
    const auto seeds = fuzz_seeds::Read(VUDI_SOURCE_DIR, target);
    EXPECT_GE(seeds.size(), 3u) << "fuzz/seeds/" << target;
    for (const auto& [name, bytes] : seeds) {
        SCOPED_TRACE(target + "/" + name);
        const uint64_t before = total();
        EXPECT_EQ(replay(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
        EXPECT_GT(total(), before) << "the seed stops short of every accept path";
    }
}
