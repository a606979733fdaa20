// The two configuration records of the third-generation UDP stream engine:
// the socket configuration that every socket of the engine copies when it is
// made, and the context configuration that the engine as a whole runs with.
// The UDP socket manager fills both from the settings (FillUtp3Configs) when
// it is made and whenever it starts listening, and adjusts a copy for each new
// socket (ConfigForNewSocket).
//
// Times inside the records are microseconds. Plain values: copy freely.
#pragma once

#include <cstdint>

class TransferSettings;

namespace Utp3 {

// The field order is the one the engine relies on.
struct SocketConfig {
    // Capacities, in packets, of the receive queues at first and at most.
    uint64_t initial_recv_buf_pkts = 100;
    uint64_t max_recv_buf_pkts = 200000;
    // The send queue's first capacity, the acknowledgement queue's fixed one
    // and the packets of one send-queue arena block.
    uint64_t initial_send_buf_pkts = 100;
    uint64_t max_send_buf_pkts = 200000;
    // Bytes of one datagram payload, the 16-byte engine header included.
    uint64_t packet_size = 1472;
    uint64_t send_threads = 2;
    uint64_t dispatch_queue_run = 100;
    // Received bytes handed to the reader at most per delivery.
    uint64_t max_recv_bytes = 1048576;
    // A 32-bit number in an 8-byte slot: the socket's first sequence number.
    uint64_t initial_seq = 0;
    // 0 turns the wait for a fuller packet off.
    int64_t nagle_delay_max = 100000;
    int64_t rtt_sample_period = 500000;
    int64_t rtt_track_period = 5000000;
    uint64_t ack_repeat_times = 1;
    uint64_t min_cwnd_pkts = 1;
    double send_buf_over_cwnd_factor = 1.8;
    double max_loss_rate = 0.05;
    double max_speed_diff = 0.1;
    // Packets per millisecond of the hard speed limit, told to the peer.
    uint64_t hard_limit_pkts_per_ms = 0;

    // The built-in starting values (the initialisers above).
    static SocketConfig BuiltIn() { return SocketConfig(); }
};

struct ContextConfig {
    static constexpr uint64_t kMaxSocketThreads = 10;

    uint64_t socket_threads = 2;
    uint64_t speed_per_worker = 400;
    uint64_t max_recvmmsg_pkts_per_call = 1000;
    uint64_t max_packet_size_with_headers = 1472;
    uint64_t mmsg_buffer_factor = 7;
    int64_t expected_send_duration = 1000;

    static ContextConfig BuiltIn() { return ContextConfig(); }
};

// Replaces every field that has a setting with the setting's value (integer
// settings sign-extended, millisecond durations times 1000), then lowers
// `send_threads` to `socket_threads`. The derived fields (packet size, hard
// limit, first sequence number) keep their values.
void FillUtp3Configs(const TransferSettings& settings, SocketConfig* socket,
                     ContextConfig* context);

// The copy a new socket keeps for its whole life: a fresh first sequence
// number, the packet size rounded down to a multiple of 16 and no more send
// threads than the engine has socket threads.
SocketConfig ConfigForNewSocket(const SocketConfig& config, const ContextConfig& context,
                                uint32_t random);

}  // namespace Utp3
