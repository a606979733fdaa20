/*
 * Sorts received datagrams onto their connections, takes in connection requests and runs the
 * sockets' periodic work. ProcessUdp gives requests and resets paths of their own and looks the
 * rest up by sender and connection id. A socket is held either in the unattached list or in the
 * hash table, and one made for a request also waits in half_open_ until HandOver passes it to the
 * owner. Code that ends a connection sets CS_DESTROY, and CheckTimeouts later deletes the socket.
 * MillisecondsUntilDue repeats the conditions of CheckTimeouts and ExpireHalfOpen, so a change to
 * one needs a matching change to the other.
 */
#include "sync/utp/utp2_context.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "sync/utp/utp2_socket.h"
#include "sync/utp/utp_engine_calls.h"

namespace Utp2 {

std::unique_ptr<UTP2Context> UTP2Context::Create() {
    return std::make_unique<UTP2Context>();
}

UTP2Context::UTP2Context() = default;

UTP2Context::~UTP2Context() {
    // AllSockets returns a copy, so DeleteSocket may change the table and the lists while this
    // loop runs.
    for (UTP2Socket* socket : AllSockets()) DeleteSocket(socket);
}

// Takes a snapshot: sockets made after it are not in it. No socket appears twice, because
// AddSocket takes a socket off the unattached list before it enters the table.
std::vector<UTP2Socket*> UTP2Context::AllSockets() {
    std::vector<UTP2Socket*> sockets;
    Table::Iterator walk(table_);
    while (UTP2SocketKeyData* entry = walk.Next()) sockets.push_back(entry->socket);
    sockets.insert(sockets.end(), unattached_.begin(), unattached_.end());
    return sockets;
}

void UTP2Context::SetCallback(int32_t index, UtpCallback callback) {
    if (index < 0 || index >= UTP_CALLBACK_COUNT) return;
    callbacks_[index] = std::move(callback);
}

int32_t UTP2Context::SetOption(int32_t option, int64_t value) {
    switch (option) {
        case UTP2_LOG_NORMAL:
            log_normal_ = value != 0;
            return 0;
        case UTP2_LOG_MTU:
            log_mtu_ = value != 0;
            return 0;
        case UTP2_LOG_DEBUG:
            log_debug_ = value != 0;
            return 0;
        case UTP2_LOG_EXTRA:
            log_extra_ = value != 0;
            return 0;
        case UTP2_MAX_RATE:
            max_rate = static_cast<uint32_t>(value);
            return 0;
        case UTP2_INITIAL_RATE:
            initial_rate = static_cast<uint32_t>(value);
            return 0;
        case UTP2_RTT_CORRECTION:
            rtt_correction = static_cast<int32_t>(value);
            return 0;
        case UTP2_MIN_RATE:
            min_rate = static_cast<uint32_t>(value);
            return 0;
        case UTP2_MAX_LOSS:
            max_loss = static_cast<uint32_t>(value);
            return 0;
        case UTP2_CONGESTION:
            congestion_type = static_cast<int32_t>(value);
            return 0;
        case UTP2_TEST_SEQUENCE:
            test_sequence_ = value != 0;
            return 0;
        default:
            return SetBufferOption(*this, option, value) ? 0 : -1;
    }
}

int64_t UTP2Context::GetOption(int32_t option) const {
    switch (option) {
        case UTP2_LOG_NORMAL:
            return log_normal_ ? 1 : 0;
        case UTP2_LOG_MTU:
            return log_mtu_ ? 1 : 0;
        case UTP2_LOG_DEBUG:
            return log_debug_ ? 1 : 0;
        case UTP2_SOCKET_COUNT:
            // Sockets that have not joined the table are not counted.
            return static_cast<int64_t>(table_.count());
        default:
            return GetBufferOption(*this, option);
    }
}

bool UTP2Context::LogEnabled(int32_t level) const {
    switch (level) {
        case UTP2_LOG_NORMAL:
            return log_normal_;
        case UTP2_LOG_MTU:
            return log_mtu_;
        case UTP2_LOG_DEBUG:
            return log_debug_;
        case UTP2_LOG_EXTRA:
            return log_extra_;
        default:
            // A level without a switch of its own is logged regardless of the four switches.
            return true;
    }
}

// The owner's callback wins over the built-in answer, and an index with neither gives 0. The index
// goes straight into the array, so it must be below UTP_CALLBACK_COUNT.
uint64_t UTP2Context::Call(int32_t index, UtpCallbackArgs& args) {
    args.context = this;
    args.callback = index;
    if (callbacks_[index]) return callbacks_[index](args);
    UtpPeerAddress peer;
    // An address that cannot be read counts as IPv4, so calls made without a peer get the IPv4
    // figures.
    const bool ipv6 = peer.FromSockaddr(args.address, args.address_length) && !peer.IsIPv4();
    switch (index) {
        case UTP2_GET_UDP_MTU:
            return ipv6 ? 1232 : 1402;
        case UTP2_GET_UDP_OVERHEAD:
            return ipv6 ? 76 : 28;
        case UTP2_GET_MILLISECONDS:
            // Both clocks come from the same source, so they agree: 1234567 microseconds read as
            // 1234 milliseconds.
            return utp_calls::HostMicroseconds() / 1000;
        case UTP2_GET_MICROSECONDS:
            return utp_calls::HostMicroseconds();
        case UTP2_GET_RANDOM:
            return static_cast<uint32_t>(std::rand());
        case UTP2_GET_MTU_CEILING:
            return ipv6 ? 1232 : 1472;
        default:
            return 0;
    }
}

uint64_t UTP2Context::GetMilliseconds(UTP2Socket* socket) {
    return utp_calls::Ask(*this, UTP2_GET_MILLISECONDS, socket);
}

uint64_t UTP2Context::GetMicroseconds(UTP2Socket* socket) {
    return utp_calls::Ask(*this, UTP2_GET_MICROSECONDS, socket);
}

uint32_t UTP2Context::GetRandom(UTP2Socket* socket) {
    return static_cast<uint32_t>(utp_calls::Ask(*this, UTP2_GET_RANDOM, socket));
}

uint32_t UTP2Context::InitialSeq(UTP2Socket* socket) {
    // The test number lies 1000 below 2^32, so a 32-bit sequence number starting there wraps to 0
    // after 1000 steps.
    return test_sequence_ ? kTestInitialSeq : GetRandom(socket);
}

int64_t UTP2Context::SendTo(UTP2Socket* socket, const uint8_t* data, size_t length,
                            const UtpPeerAddress& to, int32_t* result) {
    sockaddr_storage system;
    UtpCallbackArgs args = utp_calls::PeerArgs(socket, to, &system);
    args.data = data;
    args.length = length;
    // Without a send callback nothing can go out.
    args.result = 2;
    // The callback's result is unsigned; the cast turns a returned -1 back into a negative number,
    // which then counts as a failure.
    const auto sent = static_cast<int64_t>(Call(UTP2_SENDTO, args));
    // A count above 0 means sent, whatever the callback left in args.result. Otherwise only a 1
    // stored there means would block; the 2 set beforehand stands when the callback does not touch
    // it.
    if (result != nullptr) *result = sent > 0 ? 0 : (args.result == 1 ? 1 : 2);
    return sent;
}

void UTP2Context::ReportOverhead(UTP2Socket* socket, int32_t direction, size_t bytes,
                                 uint32_t category) {
    if (!HasCallback(UTP2_ON_OVERHEAD_STATISTICS)) return;
    utp_calls::ReportOverhead(*this, UTP2_GET_UDP_OVERHEAD, UTP2_ON_OVERHEAD_STATISTICS, socket,
                              socket->peer_address, direction, bytes, category);
}

// ---------------------------------------------------------------------------
// The table

void UTP2Context::AddSocket(UTP2Socket* socket) {
    // Leaving the unattached list first keeps the socket in one place only; listed in both, it
    // would be visited twice by a pass and deleted twice by the destructor.
    ForgetUnattached(socket);
    // DeleteSocket rebuilds this key from the same two fields, so peer_address and receive_id must
    // not change while the socket is in the table.
    UTP2SocketKeyData* entry = table_.Add(UTP2SocketKey{socket->peer_address, socket->receive_id});
    entry->socket = socket;
}

void UTP2Context::ForgetUnattached(UTP2Socket* socket) {
    auto found = std::find(unattached_.begin(), unattached_.end(), socket);
    if (found != unattached_.end()) unattached_.erase(found);
}

UTP2Socket* UTP2Context::Find(const UTP2SocketKey& key) {
    UTP2SocketKeyData* entry = table_.Lookup(key);
    return entry != nullptr ? entry->socket : nullptr;
}

UtpSocket* UTP2Context::CreateSocket() {
    return UTP2Socket::Create(this);
}

// Reports first, while the socket is still whole, then removes every pointer the context holds to
// it, and frees it last. Callers looping over sockets must work on a copy or drop the pointer
// themselves.
void UTP2Context::DeleteSocket(UTP2Socket* socket) {
    socket->Log(UTP2_LOG_NORMAL, "~UTP2Socket sent:%u/%llu recv:%u/%llu lost:%u",
                socket->stats.datagrams_sent,
                static_cast<unsigned long long>(socket->stats.bytes_sent),
                socket->stats.datagrams_received,
                static_cast<unsigned long long>(socket->stats.bytes_received), socket->stats.lost);
    socket->ReportState(UTP_STATE_DESTROYING);
    // Otherwise the next datagram would make ProcessUdp read the freed socket.
    if (last_socket_ == socket) last_socket_ = nullptr;
    ForgetHalfOpen(socket);
    // An unattached socket has no table entry of its own, so it must not be removed by key.
    const bool unattached =
        std::find(unattached_.begin(), unattached_.end(), socket) != unattached_.end();
    if (unattached) {
        ForgetUnattached(socket);
    } else if (!table_.Remove(UTP2SocketKey{socket->peer_address, socket->receive_id})) {
        socket->Log(UTP2_LOG_DEBUG, "missed socket in hash table");
    }
    delete socket;
}

// ---------------------------------------------------------------------------
// Received datagrams

int32_t UTP2Context::ProcessUdp(const uint8_t* data, size_t length, const sockaddr* from,
                                socklen_t from_length, const sockaddr* /*local*/,
                                socklen_t /*local_length*/) {
    // Returning 0 leaves the datagram to the caller as not belonging to this engine; 1 means it
    // was consumed, even if it was dropped or answered with a reset.
    if (!IsUtp2Datagram(data, length)) return 0;
    UtpPeerAddress sender;
    if (!sender.FromSockaddr(from, from_length)) return 0;
    const PacketHeader header = ReadHeader(data);

    if (header.type == ST_SYN) {
        ProcessSyn(data, length, header, sender);
        return 1;
    }
    if (header.type == ST_RESET) {
        ProcessReset(header, sender, length);
        return 1;
    }

    UTP2Socket* socket = nullptr;
    // Datagrams tend to come in runs for one connection, so the last socket is tried before the
    // table. Both address and id must match, since one peer can hold several connections.
    if (last_socket_ != nullptr && last_socket_->peer_address == sender &&
        last_socket_->receive_id == header.connection_id) {
        socket = last_socket_;
    } else {
        socket = Find(UTP2SocketKey{sender, header.connection_id});
        if (socket != nullptr) last_socket_ = socket;
    }
    if (socket == nullptr) {
        // A reset never reaches this point, and ProcessReset ignores one it cannot place, so two
        // engines cannot answer each other's resets forever.
        SendReset(header, sender);
        return 1;
    }
    const size_t taken = socket->ProcessIncoming(data, length);
    // Bytes that ProcessIncoming did not take count as overhead. The socket is used after that
    // call, so nothing it triggers may delete the socket, only mark its state.
    ReportOverhead(socket, 0, length - taken, kOverheadHeader);
    return 1;
}

// Checks run from the repeated request through the limits to the owner's firewall, and only a
// request that passes them costs a socket. Apart from the case of no accept callback, a refused
// request gets no answer.
void UTP2Context::ProcessSyn(const uint8_t* data, size_t length, const PacketHeader& header,
                             const UtpPeerAddress& from) {
    const uint32_t id = header.connection_id;
    // Our side receives under the request's id plus one: a request with id 7 is looked up as 8. A
    // repeated request thus reaches the socket made for the first one instead of making another.
    if (UTP2Socket* existing = Find(UTP2SocketKey{from, ConnectionId(id + 1)})) {
        existing->ProcessIncoming(data, length);
        return;
    }
    if (!HasCallback(UTP2_ON_ACCEPT)) {
        SendReset(header, from);
        return;
    }
    // The count is taken before the new socket joins, so with exactly 3000 in the table one more
    // is still accepted.
    if (table_.count() > kMaxSockets) return;
    // Refreshed here because requests arrive between timeout passes, and both the expiry time and
    // the flood interval are counted from it.
    current_ms = GetMilliseconds(nullptr);
    // Opening the interval on demand means an idle context has no summary pending to wake it up.
    if (!flood_.open) {
        flood_ = Flood();
        flood_.open = true;
        flood_.since_ms = current_ms;
    }
    size_t from_source = 0;
    // Ports are not compared, so a source cannot gain more places by changing its port. With 8
    // already waiting, the ninth is refused; the scan covers at most 64 entries.
    for (const UTP2Socket* waiting : half_open_) {
        if (waiting->peer_address.address == from.address) ++from_source;
    }
    if (from_source >= kMaxHalfOpenPerSource) {
        ++flood_.refused;
        return;
    }
    sockaddr_storage system;
    const socklen_t system_length = from.ToSockaddr(&system);
    if (HasCallback(UTP2_ON_FIREWALL)) {
        UtpCallbackArgs args;
        args.address = reinterpret_cast<const sockaddr*>(&system);
        args.address_length = system_length;
        // Any nonzero answer drops the request. Asking before the next step keeps a blocked sender
        // from pushing out a waiting socket.
        if (Call(UTP2_ON_FIREWALL, args) != 0) return;
    }
    if (half_open_.size() >= kMaxHalfOpen) {
        // No owner knows of it: it can go at once.
        ++flood_.pushed_out;
        // New sockets join at the back, so the front is the oldest. DeleteSocket also takes it off
        // half_open_, which leaves 63 and room for the new one.
        DeleteSocket(half_open_.front());
    }

    UTP2Socket* socket = UTP2Socket::Create(this);
    ++flood_.taken;
    socket->half_open = true;
    socket->half_open_expiry_ms = current_ms + kHalfOpenLifetimeMs;
    // The count already includes this request, so the first 10 of an interval keep their lines and
    // the eleventh is the first quiet one.
    socket->quiet = flood_.taken > kHalfOpenLinesPerInterval;
    if (socket->quiet) ++flood_.quiet;
    half_open_.push_back(socket);
    socket->Accept(from, header, length);
    // Direction 0 is received and 1 is sent: the whole request counts as overhead, then one bare
    // header for the answer.
    ReportOverhead(socket, 0, length, kOverheadHeader);
    ReportOverhead(socket, 1, kHeaderSize, kOverheadAck);
}

bool UTP2Context::HandOver(UTP2Socket* socket) {
    // Done before the owner is called, so the socket no longer expires or takes up one of the
    // unproven places. DeleteSocket would otherwise be reached for a socket the owner already
    // uses.
    ForgetHalfOpen(socket);
    socket->quiet = false;
    if (!HasCallback(UTP2_ON_ACCEPT)) {
        // The accept callback may have been removed since the request came in. The socket is only
        // marked here; the timeout pass deletes it.
        socket->state = CS_DESTROY;
        return false;
    }
    sockaddr_storage system;
    UtpCallbackArgs accept = utp_calls::PeerArgs(socket, socket->peer_address, &system);
    Call(UTP2_ON_ACCEPT, accept);
    return true;
}

void UTP2Context::ForgetHalfOpen(UTP2Socket* socket) {
    // The flag is true exactly while the socket is in half_open_, so this can be called for any
    // socket.
    if (!socket->half_open) return;
    socket->half_open = false;
    auto found = std::find(half_open_.begin(), half_open_.end(), socket);
    if (found != half_open_.end()) half_open_.erase(found);
}

void UTP2Context::ExpireHalfOpen() {
    for (size_t i = 0; i < half_open_.size();) {
        UTP2Socket* socket = half_open_[i];
        const bool expired = current_ms >= socket->half_open_expiry_ms;
        // Without an owner nobody would release one that ended.
        const bool ended = socket->state != CS_SYN_RECV;
        if (!expired && !ended) {
            ++i;
            continue;
        }
        // A socket that ended by itself, for example through a reset, is not counted as expired
        // even if its time is also up.
        if (expired && !ended) ++flood_.expired;
        socket->Log(UTP2_LOG_NORMAL, "connection request not completed, dropped");
        socket->state = CS_DESTROY;
        socket->half_open = false;
        // The next entry moves into place i, so the index stays. The cleared flag keeps
        // DeleteSocket from searching for the socket again.
        half_open_.erase(half_open_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (!flood_.open || current_ms - flood_.since_ms < kFloodIntervalMs) return;
    // An interval in which nothing was held back ends without a line, even if requests expired in
    // it.
    if (flood_.quiet > 0 || flood_.refused > 0 || flood_.pushed_out > 0) {
        LogLine(
            "connection requests not proven in the last %u s: %u taken, %u refused (at most %u "
            "per address), %u pushed out (at most %u in all), %u expired; the lines of %u left "
            "out",
            static_cast<unsigned>((current_ms - flood_.since_ms) / 1000), flood_.taken,
            flood_.refused, static_cast<unsigned>(kMaxHalfOpenPerSource), flood_.pushed_out,
            static_cast<unsigned>(kMaxHalfOpen), flood_.expired, flood_.quiet);
    }
    flood_ = Flood();
}

void UTP2Context::LogLine(const char* format, ...) {
    if (!HasCallback(UTP2_LOG)) return;
    char text[512];
    va_list list;
    va_start(list, format);
    // Longer text is cut to 511 characters and stays terminated.
    std::vsnprintf(text, sizeof text, format, list);
    va_end(list);
    utp_calls::Log(*this, UTP2_LOG, nullptr, std::string(text));
}

// A reset may carry our receive id or, as SendReset does, the id copied from our own datagram,
// which is our send id. The two differ by one in either direction, so a reset with id 20 tries
// receive id 20, then 21 and 19, the latter two only if their send id is 20.
UTP2Socket* UTP2Context::FindForReset(const UtpPeerAddress& from, uint32_t id) {
    if (UTP2Socket* socket = Find(UTP2SocketKey{from, id})) return socket;
    UTP2Socket* socket = Find(UTP2SocketKey{from, ConnectionId(id + 1)});
    if (socket != nullptr && socket->send_id == id) return socket;
    socket = Find(UTP2SocketKey{from, ConnectionId(id - 1)});
    if (socket != nullptr && socket->send_id == id) return socket;
    return nullptr;
}

void UTP2Context::ProcessReset(const PacketHeader& header, const UtpPeerAddress& from,
                               size_t length) {
    UTP2Socket* socket = FindForReset(from, header.connection_id);
    if (socket == nullptr) return;
    if (socket->state == CS_FIN_SENT) {
        socket->state = CS_DESTROY;
    } else {
        // This also takes an unproven socket out of CS_SYN_RECV, so ExpireHalfOpen drops it at its
        // next run.
        socket->state = CS_RESET;
        socket->Log(UTP2_LOG_NORMAL, "got RESET nr=%u", header.seq_nr);
    }
    ReportOverhead(socket, 0, length, kOverheadClose);
    // Reported last, so the owner's callback already sees the new state.
    socket->ReportError(UTP2_ECONNRESET);
}

void UTP2Context::SendReset(const PacketHeader& header, const UtpPeerAddress& to) {
    PacketHeader reset;
    reset.type = ST_RESET;
    reset.connection_id = header.connection_id;
    reset.seq_nr = GetRandom(nullptr);
    reset.ack_nr = header.ack_nr;
    // For a refused request the reset names the request's own number: a request with sequence
    // number 500 is answered with ack_nr 500.
    if (header.type == ST_SYN) reset.ack_nr = header.seq_nr;
    uint8_t datagram[kHeaderSize];
    WriteHeader(reset, datagram);
    SendTo(nullptr, datagram, sizeof(datagram), to, nullptr);
}

// ---------------------------------------------------------------------------
// The timeout pass

void UTP2Context::IssueDeferredAcks(uint64_t* count) {
    if (count != nullptr) *count = 0;
}

uint64_t UTP2Context::CheckTimeouts(uint64_t* sent) {
    current_ms = GetMilliseconds(nullptr);
    uint32_t before = 0;
    std::vector<UTP2Socket*> sockets = AllSockets();
    // The datagrams sent by this pass are the sum afterwards less this one; sockets deleted on the
    // way keep their share in `gone`. With counts 10 and 5 before, the second sending one and
    // being deleted and the first sending two, that is 6 + 12 - 15 = 3.
    for (UTP2Socket* socket : sockets) before += socket->stats.datagrams_sent;

    uint32_t gone = 0;
    // The comparison is strict: after a step at 1000 ms, a pass at 1100 skips it and one at 1101
    // runs it.
    if (current_ms - last_check_ms_ > kTimeoutStepMs) {
        last_check_ms_ = current_ms;
        // Runs before the deletion loop, so the sockets it marks can go in the same pass.
        ExpireHalfOpen();
        for (UTP2Socket* socket : sockets) socket->CheckTimeouts();
        std::vector<UTP2Socket*> alive;
        for (UTP2Socket* socket : sockets) {
            if (socket->state == CS_DESTROY) {
                gone += socket->stats.datagrams_sent;
                DeleteSocket(socket);
            } else {
                alive.push_back(socket);
            }
        }
        // Leaves only living sockets for the loop below, which would otherwise touch freed ones.
        sockets.swap(alive);
    }

    const uint64_t now_us = GetMicroseconds(nullptr);
    uint32_t after = gone;
    for (UTP2Socket* socket : sockets) {
        // A connection that is over sends nothing more.
        if (socket->state != CS_RESET && socket->state != CS_DESTROY) {
            socket->SendAckIfDue(now_us);
            // A full socket turns writable only once its queue, counted as full packets, is below
            // 70 percent of the send buffer, about 7.3 million bytes by default. The gap spares
            // the owner a wake-up for every packet that leaves.
            if (socket->state == CS_CONNECTED_FULL &&
                static_cast<uint64_t>(socket->send_queue.size()) * socket->PayloadSize() <
                    static_cast<uint64_t>(0.7 * socket->opt_sndbuf)) {
                // The state changes before the report, and the flush follows it, so data the owner
                // writes from the callback can leave in this same pass.
                socket->state = CS_CONNECTED;
                socket->ReportState(UTP_STATE_WRITABLE);
            }
            socket->FlushPackets();
        }
        after += socket->stats.datagrams_sent;
    }
    if (sent != nullptr) *sent = after - before;
    return table_.count();
}

// Gives the wait until a pass has work: 0 for now, kNothingDue when nothing is waiting. Flushing
// happens in every pass, while the other work must also wait for the timeout step.
uint64_t UTP2Context::MillisecondsUntilDue() {
    const uint64_t now = GetMilliseconds(nullptr);
    // When the socket timeout step next has work, on the engine's clock.
    uint64_t step_due = kNothingDue;
    for (UTP2Socket* socket : AllSockets()) {
        if (socket->state == CS_DESTROY) {
            step_due = std::min(step_due, now);
            continue;
        }
        if (socket->state == CS_RESET) continue;
        // Every pass flushes and acknowledges: while there is something to
        // send, the next pass is due at once.
        if (socket->pending_acks != 0 || !socket->send_queue.empty() ||
            socket->state == CS_CONNECTED_FULL) {
            return 0;
        }
        const bool timed = socket->state == CS_SYN_SENT || socket->state == CS_CONNECTED ||
                           socket->state == CS_CONNECTED_FULL || socket->state == CS_FIN_SENT;
        // A deadline of 0 means that none is set.
        if (timed && socket->deadline_ms != 0) step_due = std::min(step_due, socket->deadline_ms);
        if (LogEnabled(UTP2_LOG_NORMAL) &&
            (socket->stats.datagrams_sent != socket->stats_snapshot.datagrams_sent ||
             socket->stats.datagrams_received != socket->stats_snapshot.datagrams_received)) {
            step_due = std::min(step_due, now);
        }
    }
    for (UTP2Socket* socket : half_open_) {
        step_due =
            std::min(step_due, socket->state != CS_SYN_RECV ? now : socket->half_open_expiry_ms);
    }
    if (flood_.open) step_due = std::min(step_due, flood_.since_ms + kFloodIntervalMs);
    // Has to come before the subtraction below, which would turn the marker into an ordinary
    // waiting time.
    if (step_due == kNothingDue) return kNothingDue;
    // The step runs only once more than its interval has passed since the last.
    step_due = std::max(step_due, last_check_ms_ + kTimeoutStepMs + 1);
    // With the last step at 1000 ms, work already overdue and the clock at 1040, the wait is 1101
    // - 1040 = 61 ms. The comparison keeps a past time from wrapping the unsigned difference.
    return step_due > now ? step_due - now : 0;
}

}  // namespace Utp2
