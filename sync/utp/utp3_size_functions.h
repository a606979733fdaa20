// The block sizes of the engine's per-socket arenas. The send queue's blocks
// grow tenfold every second block, so that a socket that sends little keeps
// little memory and a fast one does not allocate often.
#pragma once

#include "sync/util/arena/utp3_arena.h"
#include "sync/utp/utp3_config.h"

namespace Utp3 {

// The send queue's ("SendQueue") block sizes: initial_send_buf_pkts x
// packet_size for the first two blocks, then 10, 10, 100, 100, ... times that.
SpanAlloc::SizeFunction MakeSizeFunction(const SocketConfig& config);

}  // namespace Utp3
