// What one peer of a transfer moves, apart from the transfer's own header so
// that the session statistics can hold it without parsing the transfer.
#pragma once

#include <cstdint>

// For the session statistics' check for traffic that runs only over relays.
// Transports: 0 relay, 6 not known yet.
struct PeerTraffic {
    bool online = false;
    int32_t transport = 6;
    bool has_download = false;
    uint64_t down_speed = 0;
    bool has_upload = false;
    uint64_t up_speed = 0;
};
