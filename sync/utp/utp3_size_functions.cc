/*
 * Builds the callback that sizes an arena's successive blocks; the call count lives in the
 * closure.
 */
#include "sync/utp/utp3_size_functions.h"

#include <cmath>

namespace Utp3 {

SpanAlloc::SizeFunction MakeSizeFunction(const SocketConfig& config) {
    return [config, calls = uint64_t{0}]() mutable {
        // Integer division pairs the calls: calls 0 and 1 give power 1, calls 2 and 3 give 10.
        const auto power = static_cast<uint64_t>(std::pow(10.0, static_cast<double>(calls / 2)));
        ++calls;
        return static_cast<size_t>(config.initial_send_buf_pkts * power * config.packet_size);
    };
}

}  // namespace Utp3
