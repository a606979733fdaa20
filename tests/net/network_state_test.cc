#include "sync/net/network_state.h"

#include <gtest/gtest.h>

namespace {

// The kind itself is only stored; the core's reaction to it is tested with
// the core (pausing and resuming transfers on a network change).
TEST(NetworkStateTest, EveryKindHasItsNameAndOtherValuesNone) {
    struct Case {
        int32_t value;
        const char* name;
    } cases[] = {{0, "NO_NETWORK"},    {1, "MOBILE_NETWORK"}, {2, "WIFI_NETWORK"},
                 {3, "WIRED_NETWORK"}, {4, "UNKNOWN"},        {-1, "UNKNOWN"}};
    for (const auto& c : cases) {
        EXPECT_STREQ(NetworkState::TypeName(static_cast<NetworkState::ConnectionType>(c.value)),
                     c.name)
            << c.value;
    }
}

TEST(NetworkStateTest, LoopbackIsListedWithItsAddress) {
    bool found = false;
    for (const NetworkInterface& entry : GetNetworkInterfaces()) {
        if (entry.name != "lo") continue;
        for (const SockAddr& address : entry.addresses) {
            found |= address.GetIPv4() == 0x7F000001u;
        }
    }
    EXPECT_TRUE(found);
}

}  // namespace
