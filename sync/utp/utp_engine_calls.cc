/*
 * Reads the monotonic clock for the engines and builds bounded log lines in two steps: the
 * caller's message is formatted first, then placed behind its prefix.
 */
#include "sync/utp/utp_engine_calls.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace utp_calls {

uint64_t HostMicroseconds() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

std::string FormatLogLine(const void* socket, const UtpPeerAddress& peer, uint32_t receive_id,
                          const char* format, va_list list) {
    char message[4096];
    std::vsnprintf(message, sizeof(message), format, list);
    char line[4096];
    const int written =
        std::snprintf(line, sizeof(line), "%p %s %06d %s", socket, peer.ToString().c_str(),
                      static_cast<int>(receive_id), message);
    // snprintf returns the untruncated length, or a negative number on failure: 5000 is cut to
    // 4095, -1 gives an empty line.
    return std::string(line, std::min(static_cast<size_t>(std::max(written, 0)), sizeof(line) - 1));
}

}  // namespace utp_calls
