/*
 * Carries datagrams from the socket read threads to one receive thread, which delivers them to
 * sockets. Each reader owns two halves and offers one through its atomic slot; while the slot is
 * taken it keeps appending to the other. The receive thread visits the slots in turn, matches
 * datagrams by source address and conn_id, and nulls the slot when the batch is done, which gives
 * the half back. A reader's buffers may go only after Join has cleared the running flag.
 */
#include "sync/utp/utp3_receive_path.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "sync/util/arena/arena_span.h"
#include "sync/utp/utp3_packet.h"

namespace Utp3 {

namespace {

// A half never grows past this many times its first size: while the receive
// thread lags, the rest waits in the kernel's buffer instead of in memory.
constexpr uint64_t kHalfGrowthBound = 4;

// Span releases counted per block and applied in one atomic step.
class BlockDrops {
public:
    ~BlockDrops() { Flush(); }
    void Drop(ArenaSpan& span) {
        Arena::Block* block = span.DetachArena();
        if (block == nullptr) {
            span.Reset();
            return;
        }
        // References are detached from their spans and only counted here, so three spans of one
        // block in a row cost a single Arena::Drop of 3. Until Flush the block stays referenced.
        if (block != block_) {
            Flush();
            block_ = block;
        }
        ++count_;
    }
    void Flush() {
        if (block_ != nullptr && count_ != 0) Arena::Drop(block_, count_);
        block_ = nullptr;
        count_ = 0;
    }

private:
    Arena::Block* block_ = nullptr;
    uint64_t count_ = 0;
};

// Any family but IPv4 and IPv6 yields no address; Lookup then skips the connected sockets and can
// only answer with a listener.
std::optional<SockAddr> SourceOf(const RecvEntry& entry) {
    const auto* address = reinterpret_cast<const sockaddr*>(&entry.source);
    switch (entry.source.ss_family) {
        case AF_INET:
            return SockAddr(address, sizeof(sockaddr_in));
        case AF_INET6:
            return SockAddr(address, sizeof(sockaddr_in6));
        default:
            return std::nullopt;
    }
}

}  // namespace

// Rebuild sorts and Lookup searches by this order, so both must use it unchanged. The IPv6 address
// starts at byte 8 because the flow information lies between it and the port. Zero needs all
// SockAddr::kSize bytes to match, not just port and address.
int CompareAddresses(const SockAddr& a, const SockAddr& b) {
    if (a.family() != b.family()) return a.family() < b.family() ? -1 : 1;
    const auto* x = reinterpret_cast<const uint8_t*>(a.get());
    const auto* y = reinterpret_cast<const uint8_t*>(b.get());
    // Port and address are stored big-endian, so bytes compare as numbers.
    if (int port = std::memcmp(x + 2, y + 2, 2); port != 0) return port;
    if (a.family() == AF_INET) {
        if (int address = std::memcmp(x + 4, y + 4, 4); address != 0) return address;
    } else if (a.family() == AF_INET6) {
        if (int address = std::memcmp(x + 8, y + 8, 16); address != 0) return address;
    }
    return std::memcmp(x, y, SockAddr::kSize);
}

// An S-curve from about 0.56 ms towards 10 ms: round 0 gives 563, round 9 gives 1632, round 10
// gives 2009 and round 15 gives 5250. The read loop therefore stops polling at round 10, the first
// above its 2000 limit.
int64_t ReadPauseMicros(uint64_t empty_rounds) {
    const double x = static_cast<double>(empty_rounds) / 6.0 - 2.5;
    return static_cast<int64_t>((std::tanh(x) + 1.0) * 9500.0 * 0.5 + 500.0);
}

// ---------------------------------------------------------------------------
// The exchange

RecvMsgsFromSocketThreads::RecvMsgsFromSocketThreads(const ContextConfig& config)
    : config_(config), waiter_(-1, config.expected_send_duration) {
    if (config_.socket_threads > ContextConfig::kMaxSocketThreads) {
        throw std::runtime_error("RecvMsgsFromSocketThreads buffer overflow");
    }
    for (auto& slot : slots_) slot.store(nullptr);
}

RecvMsgsFromSocketThreads::~RecvMsgsFromSocketThreads() {
    Join();
}

uint64_t RecvMsgsFromSocketThreads::Start(std::shared_ptr<RecvMsgsThread> thread) {
    // Set before the thread exists, so a WriteIterator destroyed meanwhile already waits for it.
    running_.store(true, std::memory_order_release);
    recv_thread_ = std::move(thread);
    return recv_thread_->Start();
}

void RecvMsgsFromSocketThreads::Stop() {
    if (recv_thread_) recv_thread_->Stop();
}

// Does not ask the thread to stop; Stop has to come first. The wake gets a thread that sleeps for
// lack of batches back to its stopping() check. The flag falls last, because iterators free their
// halves as soon as they see it false.
void RecvMsgsFromSocketThreads::Join() {
    if (!recv_thread_) return;
    waiter_.Wake();
    recv_thread_->Join();
    recv_thread_.reset();
    running_.store(false, std::memory_order_release);
}

// Reading a counter also zeroes it, so each call reports what was added since the one before.
void RecvMsgsFromSocketThreads::Stats(std::ostream& out) {
    out << " u3pkts=" << u3pkts.exchange(0) << " misfit=" << misfit.exchange(0)
        << " unknown=" << unknown.exchange(0);
}

// ---------------------------------------------------------------------------
// WriteIterator

RecvMsgsFromSocketThreads::WriteIterator::WriteIterator(size_t socket_index,
                                                        RecvMsgsFromSocketThreads& exchange)
    : slot_(&exchange.slot(socket_index)),
      exchange_(&exchange),
      per_call_(std::max<uint64_t>(exchange.config().max_recvmmsg_pkts_per_call, 1)),
      initial_entries_(static_cast<uint64_t>(
          static_cast<double>(exchange.config().mmsg_buffer_factor) *
          static_cast<double>(per_call_) * static_cast<double>(per_call_) / 1000.0)),
      spans_("RecvMsgsFromSocketThreads::WriteIterator",
             std::max<uint64_t>(exchange.config().max_packet_size_with_headers, 1),
             Make1MBAllocFunc()) {
    // With a factor of 4 and 100 datagrams per call this is 4 * 100 * 100 / 1000 = 40 entries. A
    // half may start smaller than one call, even empty, since GetWriteRange enlarges it.
    for (BatchHalf& half : halves_) half.entries.resize(initial_entries_);
}

RecvMsgsFromSocketThreads::WriteIterator::~WriteIterator() {
    while (exchange_->running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The receive thread is finished here, so no half is being read. The spans go back before
    // their allocator is cleared.
    BlockDrops drops;
    for (BatchHalf& half : halves_) {
        for (RecvEntry& entry : half.entries) drops.Drop(entry.span);
    }
    drops.Flush();
    spans_.Clear();
}

RecvMsgsFromSocketThreads::Range RecvMsgsFromSocketThreads::WriteIterator::GetWriteRange() {
    // fill_ is the share of a full call expected to arrive: 0.5 of 100 asks for 50, while anything
    // above 0.8 asks for all 100. At least one entry is requested, or a small share would round to
    // none.
    uint64_t n =
        fill_ > 0.8 ? per_call_ : static_cast<uint64_t>(static_cast<double>(per_call_) * fill_);
    n = std::max<uint64_t>(n, 1);
    requested_ = n;
    BatchHalf& half = halves_[current_];
    const uint64_t k = half.filled;
    // For 40 initial entries and 100 per call the bound is 400: a half holding 350 offers only 50
    // more, and one holding 400 offers an empty range.
    const uint64_t bound = std::max(initial_entries_, per_call_) * kHalfGrowthBound;
    if (k + n > bound) {
        if (k >= bound) return Range{};
        n = bound - k;
    }
    // Resizing may move the entries. That is harmless to the receive thread, which can only be
    // reading the other half.
    if (half.entries.size() < k + n) half.entries.resize(k + n);
    RecvEntry* first = half.entries.data() + k;
    for (uint64_t i = 0; i < n; ++i) {
        ArenaSpan& span = first[i].span;
        // Entries that still hold a span from an earlier round keep it; only emptied ones get a
        // new one.
        if (span.data() == nullptr) span = ArenaSpan::Allocate(spans_, spans_.spanSize);
    }
    spans_.FlushPending();
    return Range{first, first + n};
}

bool RecvMsgsFromSocketThreads::WriteIterator::Commit(uint64_t received) {
    if (received == 0) {
        // Datagrams kept while the slot was taken must not wait for the next
        // arrival, which may never come.
        if (halves_[current_].filled != 0 && slot_->load(std::memory_order_acquire) == nullptr) {
            Publish();
        }
        return false;
    }
    halves_[current_].filled += received;
    // A full read doubles the share, a short one moves it slowly towards 1.1 times what came. From
    // 0.5 with 100 per call, 50 received gives 1.0, while 20 received gives 0.45 + 0.022 = 0.472.
    // The lower clamp keeps the share from sinking so far that doubling takes long to recover.
    if (received == requested_) {
        fill_ *= 2.0;
    } else {
        fill_ = 0.9 * fill_ +
                0.1 * 1.1 * static_cast<double>(received) / static_cast<double>(per_call_);
    }
    fill_ = std::clamp(fill_, 0.01, 1.0);
    // If the slot is still taken, the datagrams stay in this half and the next range continues
    // behind them.
    if (slot_->load(std::memory_order_acquire) == nullptr) Publish();
    return true;
}

// Call only while the slot is null: that proves the receive thread is done with the other half,
// which is emptied and written next. The release store makes the entries and their count visible
// to the thread that loads the pointer, and it precedes the wake so that the woken thread finds
// the batch.
void RecvMsgsFromSocketThreads::WriteIterator::Publish() {
    slot_->store(&halves_[current_], std::memory_order_release);
    exchange_->Wake();
    current_ ^= 1;
    halves_[current_].filled = 0;
}

// ---------------------------------------------------------------------------
// ReceiveDispatcher

ReceiveDispatcher::ReceiveDispatcher(ICtxEventHandler* handler, RecvMsgsFromSocketThreads* counters)
    : handler_(handler), counters_(counters) {}

// Keeps plain pointers, so it must run again whenever the socket list changes.
void ReceiveDispatcher::Rebuild(const std::vector<Socket*>& sockets) {
    connected_.clear();
    listening_.clear();
    for (Socket* socket : sockets) {
        (socket->listening() ? listening_ : connected_).push_back(socket);
    }
    std::sort(connected_.begin(), connected_.end(), [](const Socket* a, const Socket* b) {
        return CompareAddresses(a->peer(), b->peer()) < 0;
    });
}

Socket* ReceiveDispatcher::Lookup(const std::optional<SockAddr>& source, uint16_t conn_id,
                                  bool* listener) const {
    *listener = false;
    if (source) {
        auto it = std::lower_bound(connected_.begin(), connected_.end(), *source,
                                   [](const Socket* socket, const SockAddr& address) {
                                       return CompareAddresses(socket->peer(), address) < 0;
                                   });
        // Several connections may share one peer address, and the sort does not order them by
        // conn_id, so the whole equal run is scanned.
        for (; it != connected_.end() && CompareAddresses((*it)->peer(), *source) == 0; ++it) {
            if ((*it)->conn_id() == conn_id) return *it;
        }
    }
    if (listening_.empty()) return nullptr;
    *listener = true;
    // Whatever no connection claims goes to the first listener; further listeners get nothing from
    // here.
    return listening_.front();
}

void ReceiveDispatcher::Process(RecvEntry* entries, uint64_t count, int64_t now) {
    std::optional<Socket::ReceiveContext> context;
    bool from_listener = false;
    uint64_t ours = 0;
    uint64_t unknown = 0;
    uint64_t misfits = 0;
    BlockDrops drops;
    for (uint64_t i = 0; i < count; ++i) {
        RecvEntry& entry = entries[i];
        const uint8_t* data = entry.span.data();
        const uint64_t length = entry.span.size();
        if (!IsUtp3Datagram(data, length)) {
            // The span is not dropped here: what the handler leaves in the entry is reused for a
            // later read.
            handler_->OnForeignDatagram(entry);
            ++unknown;
            continue;
        }
        const std::optional<SockAddr> source = SourceOf(entry);
        const uint16_t conn_id = PacketHeader::Read(data).conn_id;
        ++ours;
        // A socket carried over from the previous datagram may not be this
        // one's: then it is looked up, once.
        bool looked_up = false;
        for (;;) {
            // The context is kept across datagrams so that a run for one connection needs a single
            // lookup. A listener's is not kept, because the next datagram may belong to a
            // connection, which takes precedence.
            if (!context || from_listener) {
                context.reset();
                looked_up = true;
                if (Socket* socket = Lookup(source, conn_id, &from_listener)) {
                    context.emplace(socket);
                }
            }
            if (!context) {
                handler_->OnForeignDatagram(entry);
                ++unknown;
                break;
            }
            const int answer = context->socket()->Deliver(*context, source.value_or(SockAddr()),
                                                          std::move(entry.span), now);
            // The retry passes the same span again, so Deliver must leave it intact with this
            // answer. A second refusal after a fresh lookup makes the datagram foreign, which also
            // ends the loop.
            if (answer == Socket::kNotThisSocket) {
                context.reset();
                if (!looked_up) continue;
                handler_->OnForeignDatagram(entry);
                ++unknown;
                break;
            }
            if (answer == Socket::kRefused) ++misfits;
            drops.Drop(entry.span);
            break;
        }
    }
    counters_->u3pkts.fetch_add(ours, std::memory_order_relaxed);
    counters_->unknown.fetch_add(unknown, std::memory_order_relaxed);
    counters_->misfit.fetch_add(misfits, std::memory_order_relaxed);
    if (unknown != 0) handler_->OnForeignBatchEnd();
    drops.Flush();
}

// ---------------------------------------------------------------------------
// Threads

SocketReadThread::SocketReadThread(ThreadClock clock, ICtxEventHandler* handler, size_t index,
                                   RecvMsgsFromSocketThreads& exchange)
    : ServiceThread(nullptr, std::move(clock), handler), index_(index), writer_(index, exchange) {}

void SocketReadThread::Run() {
    bool readable = false;
    uint64_t empty_rounds = 0;
    while (!stopping()) {
        if (!readable) {
            readable = handler_->WaitReadable(index_);
            continue;
        }
        const int64_t now = Now();
        const RecvMsgsFromSocketThreads::Range range = writer_.GetWriteRange();
        uint64_t received = 0;
        // The range is empty when the half is at its bound. Commit(0) still runs then and
        // publishes the half once the slot is free.
        if (range.first != range.last) {
            received = handler_->ReceiveBatch(index_, range.first, range.last, now).received;
        }
        if (writer_.Commit(received)) {
            empty_rounds = 0;
            continue;
        }
        const int64_t pause = ReadPauseMicros(empty_rounds);
        ++empty_rounds;
        // Datagrams kept while the slot was taken are published only by a
        // later Commit: waiting for the socket instead could keep them until
        // the next arrival, which may never come.
        if (pause > 2000 && !writer_.Holding()) {
            readable = false;
        } else {
            Pause(std::min<int64_t>(pause, 2000));
        }
    }
}

RecvMsgsThread::RecvMsgsThread(SharedSocketList* list, ThreadClock clock, ICtxEventHandler* handler,
                               RecvMsgsFromSocketThreads& exchange)
    : ServiceThread(list, std::move(clock), handler),
      exchange_(exchange),
      dispatcher_(handler, &exchange) {}

void RecvMsgsThread::Run() {
    const uint64_t slots = std::max<uint64_t>(exchange_.config().socket_threads, 1);
    // Starting from the last slot makes the first scan begin at 0. With three slots and slot 1
    // served last, the order is 2, 0, 1, so a busy socket cannot starve the others.
    uint64_t last = slots - 1;
    while (!stopping()) {
        BatchHalf* batch = nullptr;
        uint64_t served = 0;
        for (uint64_t j = 1; j <= slots; ++j) {
            const uint64_t index = (last + j) % slots;
            batch = exchange_.slot(index).load(std::memory_order_acquire);
            if (batch != nullptr) {
                served = index;
                break;
            }
        }
        if (batch == nullptr) exchange_.waiter().Wait();
        // Checked before the batch is processed, as the dispatcher's pointers come from this view.
        if (!list_->IsCurrent(*view_, list_->version())) {
            // Listeners and the other transports need this thread even while
            // no connection exists, so it never waits for one here.
            list_->RefreshNow(*view_);
            dispatcher_.Rebuild(sockets());
        }
        if (batch == nullptr) continue;
        dispatcher_.Process(batch->entries.data(), batch->filled, Now());
        // Only after Process: from this store on the reader may switch back to this half and
        // overwrite it.
        exchange_.slot(served).store(nullptr, std::memory_order_release);
        last = served;
    }
}

}  // namespace Utp3
