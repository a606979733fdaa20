/*
 * Loads the setting once, bounds it and shifts it to bytes: 16 gives 16,777,216.
 */
#include "sync/discovery/packet_limit.h"

#include "sync/settings/global_settings.h"

uint64_t GetMaxPacketBytes(const GeneralSettings& general) {
    int32_t mib = general.max_packet_size.load();
    if (mib < kMinPacketSizeMiB) mib = kMinPacketSizeMiB;
    if (mib > kMaxPacketSizeMiB) mib = kMaxPacketSizeMiB;
    return static_cast<uint64_t>(mib) << 20;
}
