// Which connection of a full server gives way to a new one.
#include "sync/http/connection_eviction.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

ConnectionProgress Reading(uint64_t waited_us, uint64_t bytes) {
    ConnectionProgress progress;
    progress.waited_us = waited_us;
    progress.request_bytes = bytes;
    return progress;
}

ConnectionProgress Busy(uint64_t waited_us, uint64_t bytes) {
    ConnectionProgress progress = Reading(waited_us, bytes);
    progress.busy = true;
    return progress;
}

constexpr uint64_t kSecond = 1000000;

struct Case {
    const char* what;
    std::vector<ConnectionProgress> connections;
    size_t expected;
};

TEST(ConnectionEvictionTest, TheConnectionThatSentLeastForLongestGoes) {
    const Case cases[] = {
        {"nothing to choose from", {}, kNoConnectionToEvict},
        {"every connection waits for its answer",
         {Busy(30 * kSecond, 0), Busy(5 * kSecond, 10)},
         kNoConnectionToEvict},
        {"a busy connection is passed over however slow",
         {Busy(60 * kSecond, 0), Reading(kSecond, 500)},
         1},
        {"half a request line held for seconds goes before a client that just came",
         {Reading(0, 0), Reading(20 * kSecond, 18), Reading(100, 0)},
         1},
        {"at one size the longer wait goes", {Reading(kSecond, 18), Reading(3 * kSecond, 18)}, 1},
        {"at one wait the fewer bytes go", {Reading(kSecond, 400), Reading(kSecond, 18)}, 1},
        {"idle between requests for a while goes before a slow request of the same age",
         {Reading(10 * kSecond, 50), Reading(10 * kSecond, 0)},
         1},
        {"a body arriving steadily outlasts a dribbled head",
         {Reading(2 * kSecond, 200000), Reading(kSecond, 30)},
         1},
        {"the pace counts, not the wait alone",
         {Reading(20 * kSecond, 100000), Reading(2 * kSecond, 10)},
         1},
        {"at one pace, wait and size the earlier one goes",
         {Reading(kSecond, 18), Reading(kSecond, 18)},
         0},
        {"waits past any real use still compare",
         {Reading(UINT64_MAX / 2, UINT64_MAX / 2), Reading(UINT64_MAX / 2, 0)},
         1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PickConnectionToEvict(c.connections), c.expected) << c.what;
}

}  // namespace
