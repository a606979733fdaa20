/*
 * Routes datagrams, timer passes and socket events between the owner's callbacks and the sockets
 * of one context. ProcessUdp reads the header and hands the datagram to the reset path, the
 * connection request path, a socket found by peer address and receive_id, or AnswerUnknown.
 * Outgoing datagrams leave through SendTo, and clock, random and event requests go through Call,
 * which falls back to built-in answers. Data acknowledgements gather in deferred_ until
 * IssueDeferredAcks. Sockets in the table are freed by DeleteSocket, reached from CheckTimeouts
 * and the destructor, so other paths only mark a socket CS_DESTROY.
 */
#include "sync/utp/utp1_context.h"

#include <algorithm>
#include <cstdlib>

#include "sync/utp/utp1_socket.h"
#include "sync/utp/utp_engine_calls.h"

namespace Utp1 {

namespace {

// The bounds are inclusive: 1400 bytes falls in class 3 and 1401 in class 4. The results 0 to 4
// index size_counts_, so a new class needs kSizeClasses raised too.
int SizeClass(size_t length) {
    if (length <= 23) return 0;
    if (length <= 373) return 1;
    if (length <= 723) return 2;
    if (length <= 1400) return 3;
    return 4;
}

}  // namespace

std::unique_ptr<UTPContext> UTPContext::Create() {
    return std::make_unique<UTPContext>();
}

UTPContext::UTPContext() = default;

UTPContext::~UTPContext() {
    std::vector<UTPSocket*> sockets;
    // The pointers are copied out first, so the walk is over before DeleteSocket starts to remove
    // entries and run callbacks.
    Table::Iterator walk(table_);
    while (UTPSocketKeyData* entry = walk.Next()) sockets.push_back(entry->socket);
    for (UTPSocket* socket : sockets) DeleteSocket(socket);
    for (UTPSocket* socket : unattached_) delete socket;
}

// An index out of range is ignored. Installing an empty callback brings back the default answer,
// since Call tests the slot each time.
void UTPContext::SetCallback(int32_t index, UtpCallback callback) {
    if (index < 0 || index >= UTP_CALLBACK_COUNT) return;
    callbacks_[index] = std::move(callback);
}

int32_t UTPContext::SetOption(int32_t option, int64_t value) {
    switch (option) {
        case UTP_LOG_NORMAL:
            log_normal_ = value != 0;
            return 0;
        case UTP_LOG_MTU:
            log_mtu_ = value != 0;
            return 0;
        case UTP_LOG_DEBUG:
            log_debug_ = value != 0;
            return 0;
        default:
            return SetBufferOption(*this, option, value);
    }
}

int64_t UTPContext::GetOption(int32_t option) const {
    switch (option) {
        case UTP_LOG_NORMAL:
            return log_normal_ ? 1 : 0;
        case UTP_LOG_MTU:
            return log_mtu_ ? 1 : 0;
        case UTP_LOG_DEBUG:
            return log_debug_ ? 1 : 0;
        default:
            return GetBufferOption(*this, option);
    }
}

bool UTPContext::LogEnabled(int32_t level) const {
    switch (level) {
        case UTP_LOG_NORMAL:
            return log_normal_;
        case UTP_LOG_MTU:
            return log_mtu_;
        case UTP_LOG_DEBUG:
            return log_debug_;
        default:
            return true;
    }
}

uint64_t UTPContext::Call(int32_t index, UtpCallbackArgs& args) {
    args.context = this;
    args.callback = index;
    // With callbacks_enabled off, the owner hears nothing more about that socket and the caller
    // gets 0. Sending, the clock and random numbers are outside this set, so such a socket can
    // still finish its work.
    const bool names_socket =
        (index >= UTP_ON_ACCEPT && index <= UTP_ON_DELAY_SAMPLE) || index == UTP_LOG;
    if (names_socket && args.socket != nullptr &&
        !static_cast<UTPSocket*>(args.socket)->callbacks_enabled) {
        return 0;
    }
    if (callbacks_[index]) return callbacks_[index](args);
    UtpPeerAddress peer;
    // Without a usable address the IPv4 figures are given.
    const bool known = peer.FromSockaddr(args.address, args.address_length);
    switch (index) {
        case UTP_GET_UDP_MTU:
            return known && !peer.IsIPv4() ? 1232 : 1402;
        case UTP_GET_UDP_OVERHEAD:
            return known && !peer.IsIPv4() ? 76 : 28;
        case UTP_GET_MILLISECONDS:
        case UTP_GET_MICROSECONDS: {
            // The host clock, held from ever going backwards.
            uint64_t now = utp_calls::HostMicroseconds() + clock_correction_us_;
            if (now < last_clock_us_) {
                // The correction grows by the size of the step back and stays. With a last reading
                // of 5000 and a host clock now at 4000, it becomes 1000 and 5000 is returned; a
                // host reading of 4100 then gives 5100.
                clock_correction_us_ += last_clock_us_ - now;
                now = last_clock_us_;
            }
            last_clock_us_ = now;
            return index == UTP_GET_MILLISECONDS ? now / 1000 : now;
        }
        case UTP_GET_RANDOM:
            return static_cast<uint32_t>(std::rand());
        default:
            return 0;
    }
}

uint64_t UTPContext::GetMilliseconds(UTPSocket* socket) {
    return utp_calls::Ask(*this, UTP_GET_MILLISECONDS, socket);
}

uint64_t UTPContext::GetMicroseconds(UTPSocket* socket) {
    return utp_calls::Ask(*this, UTP_GET_MICROSECONDS, socket);
}

uint32_t UTPContext::GetRandom(UTPSocket* socket) {
    return static_cast<uint32_t>(utp_calls::Ask(*this, UTP_GET_RANDOM, socket));
}

// The socket may be null only while no statistics callback is installed, because its peer address
// is read after that test.
void UTPContext::ReportOverhead(UTPSocket* socket, int32_t direction, size_t bytes,
                                uint32_t category) {
    if (!HasCallback(UTP_ON_OVERHEAD_STATISTICS)) return;
    utp_calls::ReportOverhead(*this, UTP_GET_UDP_OVERHEAD, UTP_ON_OVERHEAD_STATISTICS, socket,
                              socket->peer_address, direction, bytes, category);
}

// A null socket is allowed; AnswerUnknown sends its resets that way. The datagram is counted
// before the callback runs, whatever the callback returns.
void UTPContext::SendTo(UTPSocket* socket, const uint8_t* data, size_t length,
                        const UtpPeerAddress& to, uint32_t flags) {
    sockaddr_storage system;
    UtpCallbackArgs args = utp_calls::PeerArgs(socket, to, &system);
    args.data = data;
    args.length = length;
    args.flags = flags;
    CountSize(1, length);
    Call(UTP_SENDTO, args);
}

void UTPContext::CountSize(int direction, size_t length) {
    ++size_counts_[direction][SizeClass(length)];
}

// ---------------------------------------------------------------------------
// The table and the deferred acknowledgements

void UTPContext::AddSocket(UTPSocket* socket) {
    ForgetUnattached(socket);
    UTPSocketKey key{socket->peer_address, socket->receive_id};
    UTPSocketKeyData* entry = table_.Add(key);
    entry->socket = socket;
}

void UTPContext::ForgetUnattached(UTPSocket* socket) {
    auto found = std::find(unattached_.begin(), unattached_.end(), socket);
    if (found != unattached_.end()) unattached_.erase(found);
}

UTPSocket* UTPContext::Find(const UTPSocketKey& key) {
    UTPSocketKeyData* entry = table_.Lookup(key);
    return entry != nullptr ? entry->socket : nullptr;
}

// While a socket is listed, ida is its position in deferred_; negative means not listed. A second
// request before the acknowledgement goes out therefore adds nothing.
void UTPContext::ScheduleAck(UTPSocket* socket) {
    if (socket->ida >= 0) return;
    socket->ida = static_cast<int32_t>(deferred_.size());
    deferred_.push_back(socket);
}

void UTPContext::RemoveDeferredAck(UTPSocket* socket) {
    if (socket->ida < 0) return;
    const size_t index = static_cast<size_t>(socket->ida);
    // The last socket fills the gap, so removal takes constant time but changes the order:
    // removing A from A, B, C leaves C, B with C's ida at 0. When the socket is itself the last
    // one, its ida is rewritten here, which is why the -1 must come at the end.
    UTPSocket* last = deferred_.back();
    deferred_[index] = last;
    last->ida = static_cast<int32_t>(index);
    deferred_.pop_back();
    socket->ida = -1;
}

void UTPContext::IssueDeferredAcks(uint64_t* count) {
    if (count != nullptr) *count = deferred_.size();
    // Each acknowledgement sent takes its socket off the list.
    while (!deferred_.empty()) deferred_.back()->SendAck();
}

UtpSocket* UTPContext::CreateSocket() {
    return UTPSocket::Create(this);
}

// The owner is told first, while the socket is still whole and in the table. Then every pointer
// the context holds to it goes (the last_socket_ shortcut, the table entry and the deferred slot)
// before the memory is freed.
void UTPContext::DeleteSocket(UTPSocket* socket) {
    socket->ReportState(UTP_STATE_DESTROYING);
    if (last_socket_ == socket) last_socket_ = nullptr;
    table_.Remove(UTPSocketKey{socket->peer_address, socket->receive_id});
    RemoveDeferredAck(socket);
    delete socket;
}

// ---------------------------------------------------------------------------
// Received datagrams

int32_t UTPContext::ProcessUdp(const uint8_t* data, size_t length, const sockaddr* from,
                               socklen_t from_length, const sockaddr* local,
                               socklen_t local_length) {
    // 0 means the datagram was not taken: it is not of this protocol or its sender address is
    // unusable. From here on the result is 1, even when no socket matches.
    if (!IsUtp1Datagram(data, length)) return 0;
    UtpPeerAddress sender;
    if (!sender.FromSockaddr(from, from_length)) return 0;
    UtpPeerAddress local_address;
    const bool has_local = local_address.FromSockaddr(local, local_length);

    const PacketHeader header = ReadHeader(data);
    if (header.type == ST_RESET) {
        ProcessReset(header, sender, length);
        return 1;
    }
    if (header.type == ST_SYN) {
        ProcessSyn(data, length, header, sender, has_local ? &local_address : nullptr);
        return 1;
    }

    UTPSocket* socket = nullptr;
    // Runs of datagrams for one socket skip the table lookup. Both address and id are compared, as
    // either alone can belong to several sockets.
    if (last_socket_ != nullptr && last_socket_->peer_address == sender &&
        last_socket_->receive_id == header.connection_id) {
        socket = last_socket_;
    } else {
        socket = Find(UTPSocketKey{sender, header.connection_id});
        if (socket != nullptr) last_socket_ = socket;
    }
    if (socket == nullptr) {
        AnswerUnknown(header, sender);
        return 1;
    }
    if (has_local) {
        socket->local_address = local_address;
        socket->has_local_address = true;
    }
    const size_t taken = socket->ProcessIncoming(data, length, false);
    // What ProcessIncoming did not count as taken is reported as header bytes: 1000 received with
    // 900 taken reports 100.
    ReportOverhead(socket, 0, length - taken, kOverheadHeader);
    return 1;
}

// The id may be the socket's receive_id or its send_id, while the table knows only receive_id. The
// two differ by one, in either direction, so both neighbours are tried: for id 700, a socket with
// receive_id 701 and send_id 700 is found by the second lookup. The send_id test rejects a
// neighbour that belongs to another connection.
UTPSocket* UTPContext::FindForReset(const UtpPeerAddress& from, uint32_t id) {
    if (UTPSocket* socket = Find(UTPSocketKey{from, id})) return socket;
    UTPSocket* socket = Find(UTPSocketKey{from, Seq(id + 1)});
    if (socket != nullptr && socket->send_id == id) return socket;
    socket = Find(UTPSocketKey{from, Seq(id - 1)});
    if (socket != nullptr && socket->send_id == id) return socket;
    return nullptr;
}

void UTPContext::ProcessReset(const PacketHeader& header, const UtpPeerAddress& from,
                              size_t length) {
    UTPSocket* socket = FindForReset(from, header.connection_id);
    if (socket == nullptr) return;
    const SocketState state = socket->state;
    // A socket already closing has nothing left to tell its user and becomes CS_DESTROY, which the
    // next timeout pass deletes; any other goes to CS_RESET. The state is set before ReportError,
    // so the owner's callback sees the new one.
    socket->SetState(state == CS_DESTROY_DELAY || state == CS_FIN_SENT || state == CS_DESTROY
                         ? CS_DESTROY
                         : CS_RESET);
    ReportOverhead(socket, 0, length, kOverheadClose);
    socket->ReportError(UTP_ECONNRESET);
}

void UTPContext::ProcessSyn(const uint8_t* data, size_t length, const PacketHeader& header,
                            const UtpPeerAddress& from, const UtpPeerAddress* local) {
    if (!HasCallback(UTP_ON_ACCEPT)) return;
    const uint32_t id = header.connection_id;
    // An accepted socket receives on the request's id plus one, so a repeated request with id 700
    // finds the socket at 701 and is dropped here.
    if (Find(UTPSocketKey{from, Seq(id + 1)}) != nullptr) return;
    if (table_.count() > kMaxSockets) return;
    sockaddr_storage system;
    const socklen_t system_length = from.ToSockaddr(&system);
    if (HasCallback(UTP_ON_FIREWALL)) {
        UtpCallbackArgs args;
        args.address = reinterpret_cast<const sockaddr*>(&system);
        args.address_length = system_length;
        // A nonzero answer refuses the peer. No socket exists yet, so there is nothing to undo and
        // no reply is sent.
        if (Call(UTP_ON_FIREWALL, args) != 0) return;
    }

    UTPSocket* socket = UTPSocket::Create(this);
    socket->Initialise(from, id, Seq(id + 1), id);
    if (local != nullptr) {
        socket->local_address = *local;
        socket->has_local_address = true;
    }
    // The sequence numbers must be in place before ProcessIncoming and SendAck use them: the
    // peer's count starts from its request, ours from a random number.
    socket->ack_nr = header.seq_nr;
    socket->seq_nr = Seq(GetRandom(socket));
    socket->fast_resend_seq_nr = socket->seq_nr;
    socket->SetState(CS_SYN_RECV);
    socket->ProcessIncoming(data, length, true);
    // Sent at once and not through ScheduleAck, so the request is answered before the owner learns
    // of the socket.
    socket->SendAck();

    UtpCallbackArgs accept;
    accept.socket = socket;
    accept.address = reinterpret_cast<const sockaddr*>(&system);
    accept.address_length = system_length;
    Call(UTP_ON_ACCEPT, accept);

    ReportOverhead(socket, 0, length, kOverheadHeader);
    ReportOverhead(socket, 1, kHeaderSize, kOverheadAck);
}

// One reset is sent per address, connection id and sequence number. A repeat only renews the
// record's time, so a peer that keeps resending the same packet gets no further replies while the
// record lives.
void UTPContext::AnswerUnknown(const PacketHeader& header, const UtpPeerAddress& from) {
    current_ms = GetMilliseconds(nullptr);
    for (ResetRecord& record : resets_) {
        if (record.connection_id == header.connection_id && record.address == from &&
            record.ack_nr == header.seq_nr) {
            record.time_ms = current_ms;
            return;
        }
    }
    // With 1000 records one more is still added; at 1001 the datagram goes unanswered, since a
    // reply without a record could be repeated without limit.
    if (resets_.size() > kMaxResetRecords) return;
    if (resets_.size() == resets_.capacity()) {
        resets_.reserve(resets_.empty() ? 16 : resets_.capacity() * 2);
    }
    resets_.push_back(ResetRecord{from, header.connection_id, header.seq_nr, current_ms});

    PacketHeader reset;
    reset.type = ST_RESET;
    // The sender's own id is echoed; a receiver that works like this one finds its socket by
    // send_id in FindForReset.
    reset.connection_id = header.connection_id;
    reset.seq_nr = Seq(GetRandom(nullptr));
    reset.ack_nr = header.seq_nr;
    uint8_t datagram[kHeaderSize];
    WriteHeader(reset, datagram);
    SendTo(nullptr, datagram, sizeof(datagram), from, 0);
}

int32_t UTPContext::ProcessIcmpFragmentation(const uint8_t* data, size_t length, const sockaddr* to,
                                             socklen_t to_length, uint16_t next_hop_mtu) {
    if (!IsUtp1Datagram(data, length)) return 0;
    UtpPeerAddress peer;
    if (!peer.FromSockaddr(to, to_length)) return 0;
    // The quoted datagram is one we sent, so it carries our send_id, and a plain Find by
    // receive_id would miss the socket.
    UTPSocket* socket = FindForReset(peer, ReadHeader(data).connection_id);
    if (socket == nullptr) return 0;
    socket->MtuOnIcmp(next_hop_mtu);
    return 1;
}

// ---------------------------------------------------------------------------
// The timeout pass

uint64_t UTPContext::CheckTimeouts(uint64_t* sent) {
    if (sent != nullptr) *sent = 0;
    current_ms = GetMilliseconds(nullptr);
    // Early calls still refresh current_ms and return the live count, with sent left at 0. After a
    // pass at 10000, a call at 10499 stops here and one at 10500 runs.
    if (current_ms - last_check_ms_ < kTimeoutPassMs) return table_.count() + resets_.size();
    last_check_ms_ = current_ms;

    for (size_t i = 0; i < resets_.size();) {
        if (current_ms - resets_[i].time_ms > kResetRecordMs) {
            // The last record moves into the gap and i stays put, so the moved record is checked
            // too.
            resets_[i] = resets_.back();
            resets_.pop_back();
        } else {
            ++i;
        }
    }
    if (resets_.empty()) {
        std::vector<ResetRecord>().swap(resets_);
    } else {
        resets_.shrink_to_fit();
    }

    uint64_t total = 0;
    // The walk survives the removal of the entry it just handed out.
    Table::Iterator walk(table_);
    while (UTPSocketKeyData* entry = walk.Next()) {
        UTPSocket* socket = entry->socket;
        // The counter is read around the step, and the difference is added before DeleteSocket can
        // free the socket.
        const uint32_t before = socket->stats.datagrams_sent;
        socket->CheckTimeouts();
        total += socket->stats.datagrams_sent - before;
        if (socket->state == CS_DESTROY) DeleteSocket(socket);
    }
    if (sent != nullptr) *sent = total;
    // Counted after the deletions, so 0 means that no socket and no reset record is left.
    return table_.count() + resets_.size();
}

uint64_t UTPContext::MillisecondsUntilDue() {
    uint64_t due = kNothingDue;
    if (table_.count() != 0) {
        // Each socket's step flushes, resends and keeps the connection
        // alive: the pass is due at its own pace while any socket lives.
        due = last_check_ms_ + kTimeoutPassMs;
    } else {
        for (const ResetRecord& reset : resets_) {
            // A record expires once its age exceeds kResetRecordMs, hence the 1, but no pass runs
            // sooner than kTimeoutPassMs after the last. A record of 20000 with a last pass at
            // 29800 gives the later of 30001 and 30300, so 30300.
            due = std::min(
                due, std::max(reset.time_ms + kResetRecordMs + 1, last_check_ms_ + kTimeoutPassMs));
        }
    }
    if (due == kNothingDue) return kNothingDue;
    const uint64_t now = GetMilliseconds(nullptr);
    // An overdue pass gives 0, as the unsigned subtraction would otherwise wrap to a huge wait.
    return due > now ? due - now : 0;
}

}  // namespace Utp1
