/*
 * Checks how transfer settings become the two engine configurations, and how a new socket's
 * configuration is derived from its manager's. FillUtp3Configs fills both structures in one call,
 * and the send thread count it stores is held down by the socket thread count. ConfigForNewSocket
 * takes the manager's values, the engine's thread count and a starting sequence number, and
 * returns a separate configuration for each socket.
 */
#include "sync/utp/utp3_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "sync/core/run_context.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"

namespace {

TEST(Utp3Config, DefaultSettingsReplaceTheBuiltInValuesAndKeepTheDerivedOnes) {
    RunContext context;
    Utp3::SocketConfig socket = Utp3::SocketConfig::BuiltIn();
    Utp3::ContextConfig engine = Utp3::ContextConfig::BuiltIn();
    EXPECT_EQ(socket.send_threads, 2u);
    EXPECT_EQ(engine.max_packet_size_with_headers, 1472u);

    Utp3::FillUtp3Configs(*context.settings, &socket, &engine);
    EXPECT_EQ(socket.send_threads, 1u);
    EXPECT_EQ(engine.socket_threads, 1u);
    EXPECT_EQ(engine.max_packet_size_with_headers, 1500u);
    EXPECT_EQ(engine.expected_send_duration, 1000);
    // Millisecond settings, whatever their names say, times 1000.
    EXPECT_EQ(socket.nagle_delay_max, 100000);
    EXPECT_EQ(socket.rtt_sample_period, 500000);
    EXPECT_EQ(socket.rtt_track_period, 5000000);
    EXPECT_DOUBLE_EQ(socket.send_buf_over_cwnd_factor, 1.8);
    // The 1500 above counts the IPv4 and UDP headers; without those 28 bytes, 1472 are left.
    EXPECT_EQ(socket.packet_size, 1472u);
    EXPECT_EQ(socket.hard_limit_pkts_per_ms, 0u);
}

TEST(Utp3Config, SendThreadsNeverExceedSocketThreads) {
    RunContext context;
    context.settings->Set<int>(TS_net_utp3_max_send_threads, 4);
    context.settings->Set<int>(TS_net_utp3_max_socket_threads, 2);
    context.settings->Set<std::chrono::milliseconds>(TS_net_utp3_nagle_delay_max,
                                                     std::chrono::milliseconds(0));
    Utp3::SocketConfig socket;
    Utp3::ContextConfig engine;
    Utp3::FillUtp3Configs(*context.settings, &socket, &engine);
    // The smaller setting wins: min(4, 2) = 2.
    EXPECT_EQ(socket.send_threads, 2u);
    EXPECT_EQ(engine.socket_threads, 2u);
    // Zero is a usable value, 0 * 1000 = 0, and does not bring the default back.
    EXPECT_EQ(socket.nagle_delay_max, 0);
}

TEST(Utp3Config, EachNewSocketGetsItsOwnSequenceAndAWholeNumberOfBlocks) {
    Utp3::SocketConfig manager;
    manager.packet_size = 1500 - 48;  // an IPv6 manager
    manager.send_threads = 4;
    Utp3::ContextConfig engine;
    engine.socket_threads = 3;
    const Utp3::SocketConfig a = Utp3::ConfigForNewSocket(manager, engine, 0x12345678);
    const Utp3::SocketConfig b = Utp3::ConfigForNewSocket(manager, engine, 0x9ABCDEF0);
    // Rounded down to whole 16-byte blocks: 1500 - 48 = 1452 holds 90 of them, and 90 * 16 = 1440.
    EXPECT_EQ(a.packet_size, 1440u);
    EXPECT_EQ(a.send_threads, 3u);
    EXPECT_EQ(a.initial_seq, 0x12345678u);
    EXPECT_EQ(b.initial_seq, 0x9ABCDEF0u);
    EXPECT_EQ(a.max_recv_bytes, b.max_recv_bytes);
    EXPECT_EQ(a.packet_size, b.packet_size);

    manager.packet_size = 1500 - 28;
    // 1500 - 28 = 1472 is exactly 92 * 16, so nothing is cut off.
    EXPECT_EQ(Utp3::ConfigForNewSocket(manager, engine, 1).packet_size, 1472u);
}

}  // namespace
