// Which connection of a full web server gives way to a new one. A client that
// opens connections and dribbles half a request into each (or leaves them
// idle between requests) would otherwise hold every place, and a client that
// sends its request at once would be turned away. The one to go is the one
// that has sent the least of a request for the longest; a connection waiting
// for its answer, or still writing one, is never chosen.
//
// Threads: a pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct ConnectionProgress {
    // Waiting for its answer, writing one, or already closing.
    bool busy = false;
    // Microseconds since the current request (or the wait for one) began.
    uint64_t waited_us = 0;
    // Bytes of the current request received so far.
    uint64_t request_bytes = 0;
};

// Index of the connection to close, or `npos` when every one is busy. Slower
// means a longer wait per byte received; at an equal pace the longer wait
// goes first, then the fewer bytes, then the earlier in the list.
size_t PickConnectionToEvict(const std::vector<ConnectionProgress>& connections);

inline constexpr size_t kNoConnectionToEvict = static_cast<size_t>(-1);
