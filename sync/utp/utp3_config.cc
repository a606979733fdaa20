/*
 * Turns the transfer settings into the engine's two configuration records, then derives from them
 * the record that one socket keeps. Two small converters bring integers and durations into the
 * records' own types and units. Filling writes into the caller's records in place, while the
 * per-socket step works on a copy and leaves its input alone.
 */
#include "sync/utp/utp3_config.h"

#include <algorithm>
#include <chrono>

#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"

namespace Utp3 {

namespace {

// The detour through int64_t keeps the sign: a setting of -1 becomes 2^64 - 1, so a later std::min
// against another count picks the other one.
uint64_t Int(const TransferSettings& settings, uint64_t id) {
    return static_cast<uint64_t>(static_cast<int64_t>(settings.Get<int>(id)));
}

// Ids ending in _usec are read as milliseconds too: 500 becomes 500000 microseconds.
int64_t Micros(const TransferSettings& settings, uint64_t id) {
    return settings.Get<std::chrono::milliseconds>(id).count() * 1000;
}

}  // namespace

void FillUtp3Configs(const TransferSettings& settings, SocketConfig* socket,
                     ContextConfig* context) {
    socket->initial_recv_buf_pkts = Int(settings, TS_net_utp3_initial_recv_buf_pkts);
    socket->max_recv_buf_pkts = Int(settings, TS_net_utp3_max_recv_buf_pkts);
    socket->initial_send_buf_pkts = Int(settings, TS_net_utp3_initial_send_buf_pkts);
    socket->max_send_buf_pkts = Int(settings, TS_net_utp3_max_send_buf_pkts);
    socket->send_threads = Int(settings, TS_net_utp3_max_send_threads);
    socket->dispatch_queue_run = Int(settings, TS_net_utp3_dispatch_queue_run);
    socket->max_recv_bytes = Int(settings, TS_net_utp3_max_recv_bytes);
    socket->nagle_delay_max = Micros(settings, TS_net_utp3_nagle_delay_max);
    socket->rtt_sample_period = Micros(settings, TS_net_utp3_rtt_sample_period_usec);
    socket->rtt_track_period = Micros(settings, TS_net_utp3_rtt_track_period_usec);
    socket->ack_repeat_times = Int(settings, TS_net_utp3_ack_repeat_times);
    socket->min_cwnd_pkts = Int(settings, TS_net_utp3_min_cwnd_ptks);
    socket->send_buf_over_cwnd_factor = settings.Get<double>(TS_net_utp3_send_buf_over_cwnd_factor);
    socket->max_loss_rate = settings.Get<double>(TS_net_utp3_max_loss_rate);
    socket->max_speed_diff = settings.Get<double>(TS_net_utp3_max_speed_diff);

    context->socket_threads = Int(settings, TS_net_utp3_max_socket_threads);
    context->speed_per_worker = Int(settings, TS_net_utp3_speed_per_worker);
    context->max_recvmmsg_pkts_per_call = Int(settings, TS_net_utp3_max_recvmmsg_pkts_per_call);
    context->max_packet_size_with_headers = Int(settings, TS_net_utp3_max_packet_size_with_headers);
    context->mmsg_buffer_factor = Int(settings, TS_net_utp3_mmsg_buffer_factor);
    context->expected_send_duration = Micros(settings, TS_net_utp3_expected_send_duration);

    // Runs last because it needs both thread counts already read. ConfigForNewSocket applies the
    // cap again, as it takes whatever records its caller passes.
    socket->send_threads = std::min(socket->send_threads, context->socket_threads);
}

SocketConfig ConfigForNewSocket(const SocketConfig& config, const ContextConfig& context,
                                uint32_t random) {
    SocketConfig copy = config;
    copy.initial_seq = random;
    // For example 1400 becomes 1392, while 1472 is 92 x 16 and stays.
    copy.packet_size -= copy.packet_size % 16;
    copy.send_threads = std::min(copy.send_threads, context.socket_threads);
    return copy;
}

}  // namespace Utp3
