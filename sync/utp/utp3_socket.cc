/*
 * Carries packets between the receive thread, the connection state and the send rings. Deliver
 * sorts an arriving datagram by its type; control packets wait in the service queue until
 * ProcessServiceQueue gives them to the current state. A state answers with the next state, and
 * ApplyState stores it. Stream packets go into the data queue and then the bitmap, from which
 * GenerateAcks fills the acknowledgement queue that the first send ring holds. ProcessAcks takes
 * in the peer's acknowledgements before it plans what to send, so that its plan rests on the
 * newest state of the send queue.
 */
#include "sync/utp/utp3_socket.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Utp3 {
namespace {

// What a received Reset leaves in the acknowledgement-in queue: the send
// queue drops every packet when the transmit step meets it.
constexpr uint8_t kResetMarker[kHeaderSize] = {static_cast<uint8_t>(PktType::Reset)};

// The bytes of a queued packet that go on the wire.
size_t DatagramLength(const PacketHeader& header) {
    // Which length fields count depends on the type. A SynAck's len_a is the packet size being
    // negotiated, not a number of following bytes, so len_b alone is added; an acknowledgement
    // with len_a 8 and len_b 4 has 12 bytes after its header.
    switch (header.kind()) {
        case PktType::Data:
            return kHeaderSize + header.len_a;
        case PktType::Syn:
        case PktType::SynAck:
            return kHeaderSize + header.len_b;
        case PktType::Fin:
        case PktType::Reset:
            return kHeaderSize;
        default:
            return kHeaderSize + header.len_a + header.len_b;
    }
}

// A lock-free maximum. A failed exchange reloads `seen`, so the test runs again on the fresh
// value: raising 5 to 8 while another thread stores 9 ends the loop and leaves 9.
void RaiseTo(std::atomic<uint64_t>& counter, uint64_t value) {
    uint64_t seen = counter.load();
    while (value > seen && !counter.compare_exchange_weak(seen, value)) {
    }
}

}  // namespace

// The data writer needs an explicit commit; the others finish by being destroyed. The resets fix
// the order as data, acknowledgements, service, bitmap, where plain member destruction would run
// the other way round. The byte count is added once for the whole run.
Socket::ReceiveContext::~ReceiveContext() {
    if (data_) socket_->data_queue_.CommitWriter(*data_);
    data_.reset();
    acks_.reset();
    service_.reset();
    bitmap_.reset();
    socket_->bytes_received_.fetch_add(bytes_);
}

ReceiveDataQueue::Writer& Socket::ReceiveContext::Data() {
    if (!data_) data_.emplace(socket_->data_queue_.MakeWriter());
    return *data_;
}

AckInQueue::Writer& Socket::ReceiveContext::Acks() {
    if (!acks_) acks_.emplace(socket_->ack_in_queue_.MakeWriter());
    return *acks_;
}

CircularBuffer<ServiceIncomingPacket>::WriterView& Socket::ReceiveContext::Service() {
    if (!service_) service_.emplace(socket_->service_queue_.MakeWriterView());
    return *service_;
}

// The time matters on the first call alone: later packets of the same run share the writer opened
// then, and their `now` is ignored.
IncomingPacketBitmap::Writer& Socket::ReceiveContext::Bitmap(int64_t now) {
    if (!bitmap_) bitmap_.emplace(socket_->bitmap_.OpenWriter(now));
    return *bitmap_;
}

// The timer, the send queue and the first ring keep pointers to rtt_, controller_ and ack_queue_.
// Members are built in the order the class declares them, not the order of this list, so those
// three must stay declared ahead of their users.
Socket::Socket(const ContextConfig& context_config, const SockAddr& peer, uint16_t conn_id,
               IEngineContext* context, const SocketConfig& config)
    : config_(config),
      context_(context),
      service_packets_("SocketServicePkts", 1048576),
      retransmit_timer_(&rtt_),
      send_queue_(config, context_config, &rtt_, &controller_),
      ack_queue_(config),
      data_queue_(config),
      service_queue_(config.initial_recv_buf_pkts, config.max_recv_buf_pkts),
      ack_in_queue_(config.initial_recv_buf_pkts, config.max_recv_buf_pkts),
      bitmap_(config),
      conn_id_(conn_id),
      peer_(peer) {
    if (context_ == nullptr) throw std::invalid_argument("a socket needs its engine context");
    // ProcessAcks holds its slots in arrays of kMaxSendThreads entries: 10 threads are accepted,
    // 11 throw.
    if (config.send_threads > kMaxSendThreads) {
        throw std::runtime_error("that many threads not supported");
    }
    controller_.Init(&rtt_, config, context_config);
    controller_.SetTrace(context_->Trace());
    state_.store(SocketState::Disconnected());
    // Null installs the dummy handler, so handler() has an object to return from the start and
    // callers need no null check.
    SetEventHandler(nullptr);
    for (size_t i = 0; i < config.send_threads; ++i) {
        // Ring 0 alone is given the acknowledgement queue; the other rings get null.
        senders_.push_back(std::make_unique<SendRing>(config, context_config, peer,
                                                      i == 0 ? &ack_queue_ : nullptr, i));
    }
}

// Both steps need the members still alive: the queued spans may lie in service_packets_, and the
// first ring points at ack_queue_.
Socket::~Socket() {
    EmptyServiceQueue();
    senders_.clear();
}

// Queued items hold raw spans, whose references have to be given back by hand. Both locks are
// taken, so neither the reading nor the writing side can move the queue meanwhile.
void Socket::EmptyServiceQueue() {
    SpinReadLock read(service_queue_.lock());
    SpinWriteLock write(service_queue_.lock());
    ReleaseBatch releases;
    const uint64_t count = service_queue_.Size();
    for (uint64_t i = 0; i < count; ++i) {
        ServiceIncomingPacket& item = service_queue_.At(service_queue_.head() + i);
        releases.Add(item.span);
    }
    service_queue_.AdvanceHead(count);
}

// A state that cannot connect throws, and then ApplyState is not reached and the state stays as it
// was.
void Socket::Connect(const SockAddr& peer) {
    ApplyState(state()->Connect(peer, *this));
}

size_t Socket::Write(UserData data) {
    size_t accepted = 0;
    ApplyState(state()->Write(*this, data, context_->Now(), &accepted));
    return accepted;
}

void Socket::Listen() {
    // Deliver looks at this flag and not at the state: once it is set, packets are no longer
    // matched against the peer and connection id.
    listening_.store(true);
    state_.store(SocketState::Listen());
}

void Socket::Close() {
    ApplyState(state()->Close(*this));
}

// Goes round the state's own Close, so no Fin is queued, and the handler hears OnError instead of
// OnClosed. The state is stored first, so the handler already finds the socket disconnected.
void Socket::ForceClose() {
    ApplyState(SocketState::Disconnected());
    handler()->OnError(kErrorAborted, kTextContextRemoved);
}

// States are shared constants, so comparing addresses is enough. A handler that returns its own
// state ends here, which keeps OnWritable from being reported again for a socket that is already
// connected.
void Socket::ApplyState(const SocketState* next) {
    if (next == state_.load()) return;
    state_.store(next);
    if (next == SocketState::Connected()) handler()->OnWritable();
}

void Socket::SetEventHandler(std::shared_ptr<ISocketEventHandler> handler) {
    if (handler == nullptr) handler = std::make_shared<DummyEventHandler>();
    // Declared outside the locked block so that the old handler is destroyed after the mutex is
    // free; a destructor that calls back into the socket would otherwise deadlock.
    std::shared_ptr<ISocketEventHandler> previous;
    {
        std::lock_guard<std::mutex> lock(handler_mutex_);
        previous = std::exchange(handler_, std::move(handler));
    }
    // The previous handler goes only after the new one is in place.
}

// Returns a shared copy, so a handler replaced during a callback lives until that callback ends,
// and no callback runs under the mutex.
std::shared_ptr<ISocketEventHandler> Socket::handler() const {
    std::lock_guard<std::mutex> lock(handler_mutex_);
    return handler_;
}

void Socket::GetCounters(uint64_t* bytes_received, uint64_t* bytes_sent) {
    *bytes_received = bytes_received_.load();
    *bytes_sent = bytes_sent_.load();
}

// With prefix "in" and connection id 7 the name is "in:7".
void Socket::SetName(const std::string& prefix) {
    const std::string name = prefix + ":" + std::to_string(conn_id_);
    {
        std::lock_guard<std::mutex> lock(name_mutex_);
        name_ = name;
    }
    send_queue_.SetName(name);
    data_queue_.SetName(name);
    bitmap_.SetName(name);
    retransmit_timer_.SetName(name);
}

std::string Socket::GetName() const {
    std::lock_guard<std::mutex> lock(name_mutex_);
    return name_;
}

void Socket::SetPacketSize(uint64_t size) {
    send_queue_.SetPacketSize(size);
    ack_queue_.SetPacketSize(size);
    bitmap_.SetPacketSize(size);
}

bool Socket::Matches(const PacketHeader& header, const SockAddr& source) const {
    return header.conn_id == conn_id_ && source == peer_;
}

bool Socket::PushService(ReceiveContext& context, const SockAddr& source, ArenaSpan&& datagram) {
    ArenaSpan span = std::move(datagram);
    auto& writer = context.Service();
    const uint64_t index = writer.Count();
    // The span gives up its ownership only after room is reserved. On refusal the local span still
    // owns the datagram and releases it on return.
    if (!writer.ReserveUpTo(index)) return false;
    writer.Put(index, ServiceIncomingPacket{TakeRaw(std::move(span)), source});
    return true;
}

int Socket::DeliverStream(ReceiveContext& context, ArenaSpan&& datagram, int64_t now) {
    uint8_t head[kHeaderSize];
    // Insert takes the datagram away, so the header is copied first for the bitmap. Deliver has
    // already checked that a full header is there.
    std::memcpy(head, datagram.data(), kHeaderSize);
    const int stored = data_queue_.Insert(context.Data(), std::move(datagram));
    IncomingPacketBitmap::Writer& bitmap = context.Bitmap(now);
    if (stored == ReceiveDataQueue::kDropped) {
        // No room: only the receive rate of its sample counts it.
        bitmap.CountOnly(head, kHeaderSize);
        return kRefused;
    }
    // Recorded only after the data queue has answered: the bitmap is the source of
    // acknowledgements, and recording first could acknowledge a packet that was dropped. A
    // kDelivered packet is recorded too, though the call reports kRefused.
    const bool recorded = bitmap.Record(head, kHeaderSize);
    if (stored == ReceiveDataQueue::kDelivered) return kRefused;
    return recorded ? kTaken : kRefused;
}

// On kNotThisSocket the caller still has the datagram. It also keeps one shorter than a header,
// which is refused before anything reads it.
int Socket::Deliver(ReceiveContext& context, const SockAddr& source, ArenaSpan&& datagram,
                    int64_t now) {
    if (datagram.size() < kHeaderSize) return kRefused;
    const PacketHeader header = PacketHeader::Read(datagram.data());
    // Read once, so that a Listen on another thread cannot switch the rules halfway through a
    // packet.
    const bool listening = listening_.load();
    // Not consumed: the receive path offers it elsewhere.
    if (!listening && !Matches(header, source)) return kNotThisSocket;
    // From here the datagram is consumed whatever the result, and its bytes count as received even
    // if it is refused.
    ArenaSpan packet = std::move(datagram);
    context.bytes_ += packet.size();
    const PktType type = header.kind();
    if (listening) {
        if (type == PktType::Reset || type == PktType::Syn) {
            return PushService(context, source, std::move(packet)) ? kTaken : kRefused;
        }
        // One Reset answers a run of strays from one address.
        if (!context.last_foreign_ || !(*context.last_foreign_ == source)) {
            // The last address lives in the receive context, so a run also ends with the context.
            // Strays from A, A, B, A queue three packets: the second is skipped, and the last
            // counts as a new run.
            context.last_foreign_ = source;
            PushService(context, source, std::move(packet));
        }
        return kRefused;
    }
    switch (type) {
        case PktType::Data:
        case PktType::Fin:
            return DeliverStream(context, std::move(packet), now);
        case PktType::Reset: {
            // A Reset goes two ways: the marker tells the transmit step to drop the send queue,
            // and the packet itself goes to the connection state. The marker is borrowed from
            // static storage and holds no arena block.
            AckInQueue::Writer& acks = context.Acks();
            ack_in_queue_.Push(acks, ArenaSpan::Borrow(kResetMarker, sizeof(kResetMarker)));
            return PushService(context, source, std::move(packet)) ? kTaken : kRefused;
        }
        case PktType::Syn:
            return PushService(context, source, std::move(packet)) ? kTaken : kRefused;
        case PktType::SynAck: {
            // A SynAck is both a control packet and part of the numbered stream. The two queues
            // each take ownership of a span, hence the copy.
            ArenaSpan copy = ArenaSpan::Allocate(service_packets_, packet.size());
            std::memcpy(copy.data(), packet.data(), packet.size());
            service_packets_.FlushPending();
            // The service queue goes first: if it has no room, the packet is not recorded in the
            // bitmap either, so it is not acknowledged without the state having seen it.
            if (!PushService(context, source, std::move(copy))) return kRefused;
            return DeliverStream(context, std::move(packet), now);
        }
        case PktType::Ack:
        case PktType::SackBitmap:
        case PktType::SackRuns:
        case PktType::SackPacked:
        case PktType::SackRunsLast:
            // The arrival itself asks for the restart, even if the queue then has no room for the
            // acknowledgement.
            retransmit_timer_.RequestRestart();
            return ack_in_queue_.Push(context.Acks(), std::move(packet)) ? kTaken : kRefused;
        default:
            return kRefused;
    }
}

// Takes at most kServiceBatch packets a call: of 40 queued, 32 are handled now and 8 on the next
// tick. They are moved out under the lock and handled after it, because the states call the user's
// handler.
void Socket::ProcessServiceQueue(int64_t now) {
    std::array<ServiceIncomingPacket, kServiceBatch> items;
    size_t count = 0;
    {
        SpinReadLock read(service_queue_.lock());
        count = std::min<uint64_t>(kServiceBatch, service_queue_.Size());
        if (count == 0) return;
        const uint64_t head = service_queue_.head();
        for (size_t i = 0; i < count; ++i) {
            ServiceIncomingPacket& item = service_queue_.At(head + i);
            items[i] = item;
            // Clears the queue's entry so that the raw span has one holder and is released once.
            item = ServiceIncomingPacket();
        }
        service_queue_.AdvanceHead(count);
    }
    for (size_t i = 0; i < count; ++i) {
        const PacketHeader header = PacketHeader::Read(items[i].span.data);
        // The state is loaded anew for each packet, since the one before may have changed it.
        ApplyState(state()->OnPacket(items[i].source, now, *this, header));
    }
    ReleaseBatch releases;
    for (size_t i = 0; i < count; ++i) releases.Add(items[i].span);
}

// Hands over run after run until the queue has nothing ready, the stream ends or the handler holds
// reception back.
void Socket::DeliverData(int64_t /*now*/) {
    if (listening_.load()) return;
    std::vector<ArenaSpan> spans;
    for (;;) {
        // The handler may hold the rest back in the middle of a run.
        if (receive_held_.load()) return;
        const ReceiveDataQueue::ReadResult result = data_queue_.Read();
        if (result.first != result.last) {
            spans.clear();
            for (ReceiveDataQueue::Delivery* entry = result.first; entry != result.last; ++entry) {
                // The handler gets a reference of its own; the queue keeps
                // the entry's until its next read.
                entry->span.block->useCount.fetch_add(1, std::memory_order_acq_rel);
                spans.push_back(ArenaSpan::AdoptArena(
                    entry->span.block, const_cast<uint8_t*>(entry->data), entry->length));
            }
            handler()->OnData(spans.data(), spans.data() + spans.size());
            // Gives back the references still in the vector before the next Read.
            spans.clear();
        }
        if (result.ended) {
            // Checked after the hand-over, so data that came in the same read reaches the handler
            // before the close.
            ApplyState(state()->OnFinReceived(peer_, *this));
            return;
        }
        if (result.first == result.last) return;
    }
}

void Socket::ProcessTimers(int64_t now) {
    send_queue_.ReleaseNagle(now, conn_id_, false);
    // Loaded once, so the backoff base and the timeout verdict come from the same state.
    const SocketState* current = state();
    if (!retransmit_timer_.Check(current->TimeoutBackoffBase(), now)) return;
    ApplyState(current->OnTimeout(retransmit_timer_.Backoff(), *this));
    send_queue_.RequestResendAll();
}

// Reports below three quarters full; a ratio of exactly 0.75 still waits.
void Socket::CheckWritable() {
    if (!wants_writable_.load() || send_queue_.FillRatio() >= 0.75) return;
    // The flag is cleared before the callback, so a request made inside OnWritable is kept for the
    // next tick.
    if (wants_writable_.exchange(false)) handler()->OnWritable();
}

bool Socket::GenerateAcks(int64_t now) {
    if (listening_.load()) return false;
    SendAckQueue::Writer writer = ack_queue_.MakeWriter();
    // The bitmap calls back with its own sequence numbers; AckWireNumbers turns them into the two
    // header fields for that type before the writer queues the acknowledgement.
    return bitmap_.GenerateAck(now, rtt_.average.load(),
                               [&](PktType type, UserData samples, UserData holes,
                                   SequenceNumber first, SequenceNumber second, unsigned long tag) {
                                   SequenceNumber seq_a = 0;
                                   SequenceNumber seq_b = 0;
                                   AckWireNumbers(type, first, second, &seq_a, &seq_b);
                                   writer.AddAck(type, samples, holes, seq_a, seq_b, tag, conn_id_);
                               });
}

// Runs in three phases under the transmit mutex: take in acknowledgements, hand packets to ring
// slots as the plan allows, then finish the slots and update timer and statistics.
bool Socket::ProcessAcks(int64_t now, DispatchAssignment& assignment) {
    std::lock_guard<std::mutex> lock(transmit_mutex_);
    ack_in_queue_.Drain([&](const AckIncomingPacket& item) {
        // The header need not start the span: one that begins 20 bytes into a 60-byte span leaves
        // 40 bytes to parse.
        const auto offset = static_cast<size_t>(item.header - item.span.data);
        send_queue_.OnAck(item.header, item.span.size - offset, now);
    });
    send_queue_.Compress();

    const uint64_t n = std::min<uint64_t>(assignment.count, kMaxSendThreads);
    std::array<std::optional<SendSlot>, kMaxSendThreads> slots;
    // The first `left` entries name the slots that still have room; `cursor` points at the one
    // being filled.
    std::array<size_t, kMaxSendThreads> rotation{};
    size_t active = 0;
    uint64_t queued = 0;
    uint64_t out = 0;
    uint64_t handed = 0;
    uint64_t data_handed = 0;
    uint64_t window_left = 0;
    uint64_t total_left = 0;
    bool budgets_known = false;
    {
        // The plan lives in this block alone, so it is gone before the slots are finished below.
        SendPlan plan = send_queue_.PrepareSend(now, &queued, &out);
        RaiseTo(maxsz_, out);
        const uint64_t start = assignment.start++;
        if (n != 0) {
            // Adding one makes the shares cover everything: 10 packets over 3 slots give 4 each,
            // 12 in all, where plain division would give 9.
            const uint64_t quota = out / n + 1;
            for (uint64_t i = 0; i < n; ++i) {
                // With slots 4, 7, 9 and a start of 1 the order is 7, 9, 4.
                const size_t index = assignment.slots[(start + i) % n];
                if (index >= senders_.size()) continue;
                slots[active].emplace(senders_[index]->OpenSlot(quota));
                rotation[active] = active;
                ++active;
            }
        }
        if (queued != 0 && out != 0 && active != 0 && plan.valid()) {
            size_t cursor = 0;
            size_t left = active;
            const uint32_t sample_id = plan.answer().id;
            // Places one packet in a slot; false means that no slot has room left. A slot keeps
            // receiving until its grant is used, because the cursor stays put after an append.
            const SendPlan::Hand hand = [&](OutgoingPacket& packet) {
                const PacketHeader header = PacketHeader::Read(packet.span.data);
                const size_t length = DatagramLength(header);
                // Stamped at each hand-over, so a packet sent again carries the sample of this run
                // and not that of its first sending.
                if (header.kind() == PktType::Data) WriteSampleId(packet.span.data, sample_id);
                while (left != 0) {
                    SendSlot& slot = *slots[rotation[cursor]];
                    const int result = slot.Append(packet.span.data, length, packet.span.block);
                    if (result == SendSlot::kAppended) {
                        ++handed;
                        if (header.kind() == PktType::Data) ++data_handed;
                        return true;
                    }
                    if (result == SendSlot::kGrantUsed) {
                        // A used grant passes the turn on but leaves the slot in the rotation,
                        // unlike a slot without room.
                        cursor = (cursor + 1) % left;
                        continue;
                    }
                    // Out of room: the last slot of the rotation takes its
                    // place.
                    rotation[cursor] = rotation[--left];
                    if (cursor >= left) cursor = 0;
                }
                return false;
            };
            // The order is the priority: late packets get the slots' room first, then new ones,
            // then old ones.
            plan.SendLate(hand);
            plan.SendNew(hand);
            plan.SendOld(hand);
        }
        if (plan.valid()) {
            send_queue_.CountRun(plan, handed);
            // Data packets alone count towards the rate sample; control packets carry no sample
            // id.
            if (data_handed != 0) controller_.OnSent(plan.answer().id, data_handed, now);
            window_left = plan.window_budget();
            total_left = plan.total_budget();
            budgets_known = true;
        }
    }
    bool no_room = false;
    uint64_t packets = 0;
    uint64_t bytes = 0;
    for (size_t i = 0; i < active; ++i) {
        // Finish comes before the slot's totals are read.
        slots[i]->Finish();
        no_room = no_room || slots[i]->no_room;
        packets += slots[i]->packets;
        bytes += slots[i]->bytes;
    }
    // Control packets count too: a connecting socket's Syn keeps its
    // timer running.
    retransmit_timer_.Report(handed, queued);
    bytes_sent_.fetch_add(bytes);
    // Budget left on both sides means that something else ended the run: full rings count in noq_,
    // a lack of packets in nopkt_.
    if (budgets_known && window_left != 0 && total_left != 0) {
        cwnd_.fetch_add(window_left);
        spd_.fetch_add(total_left);
        (no_room ? noq_ : nopkt_).fetch_add(1);
    }
    runs_.fetch_add(1);
    return packets != 0;
}

// The listener received the Syn, so it is entered in this socket's bitmap by hand, as if delivered
// here; otherwise the new socket would not acknowledge it. The writer closes before the SynAck is
// queued.
void Socket::AcceptedConnection(const PacketHeader& syn, int64_t now) {
    {
        uint8_t head[kHeaderSize];
        syn.Write(head);
        IncomingPacketBitmap::Writer writer = bitmap_.OpenWriter(now);
        writer.Record(head, kHeaderSize);
    }
    send_queue_.WritePacket(
        SendQueue::SynAckMaker(conn_id_, send_queue_.packet_size(),
                               static_cast<uint32_t>(config_.hard_limit_pkts_per_ms)));
    // Counts the SynAck as handed over and queued at once, ahead of the first transmit run.
    retransmit_timer_.Report(1, 1);
}

// Reading clears the run counters, so they cover the time since the previous dump. A listening
// socket returns before they are touched.
bool Socket::Dump(std::ostream& out) {
    if (listening_.load()) return false;
    const uint64_t cwnd = cwnd_.exchange(0);
    const uint64_t spd = spd_.exchange(0);
    const uint64_t maxsz = maxsz_.exchange(0);
    const uint64_t noq = noq_.exchange(0);
    const uint64_t nopkt = nopkt_.exchange(0);
    const uint64_t runs = runs_.exchange(0);
    out << GetName() << ": idata={ ";
    data_queue_.PrintStats(out);
    out << " } odata={ ";
    {
        // The send queue and its rate controller belong to the transmit step.
        std::lock_guard<std::mutex> lock(transmit_mutex_);
        send_queue_.PrintStats(out);
    }
    out << " } oack={ ";
    ack_queue_.PrintStats(out);
    out << " } ipb={ ";
    bitmap_.PrintStats(out);
    out << " } iacks={ ";
    ack_in_queue_.PrintStats(out);
    out << " } dq={ maxsz=" << maxsz << " noq=" << noq << " nopkt=" << nopkt << " runs=" << runs
        << " } urun={ cwnd=" << cwnd << " spd=" << spd << " }";
    return true;
}

}  // namespace Utp3
