#include "sync/net/network_state.h"

#include <gtest/gtest.h>

namespace {

TEST(NetworkStateTest, KindIsStoredAndNamed) {
    NetworkState& state = NetworkState::GetInstance();
    NetworkState::ConnectionType saved = state.GetType();
    state.SetType(NetworkState::NO_NETWORK);
    EXPECT_EQ(state.GetType(), NetworkState::NO_NETWORK);
    EXPECT_STREQ(NetworkState::TypeName(state.GetType()), "NO_NETWORK");
    EXPECT_STREQ(NetworkState::TypeName(NetworkState::WIFI_NETWORK), "WIFI_NETWORK");
    state.SetType(saved);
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
