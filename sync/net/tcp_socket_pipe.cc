/*
 * Joins a TCP socket, run on the network thread, to the bottom of a stack of data pipes. The
 * socket side connects directly or through a proxy, finishes the proxy handshake before it reports
 * OPEN, and then hands received bytes up as arena spans; the pipe side passes spans from above
 * down to the socket. Each holds a raw pointer to the other, and a CLOSED or FAILED state cuts
 * both, so the socket's pointer can turn null during a call upward. Both directions are bounded:
 * input waits while the upper thread hop is full, and bounded writers are refused while too much
 * output is queued.
 */
#include "sync/net/tcp_socket_pipe.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "sync/logging/pnlog.h"
#include "sync/net/dns_resolver.h"
#include "sync/net/network_config.h"
#include "sync/net/network_errors.h"
#include "sync/net/network_thread.h"
#include "sync/net/proxy_handshake.h"
#include "sync/settings/sync_error.h"
#include "sync/util/net/address_list.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/strfmt.h"

namespace {

// The source every failure of the TCP bottom names.
constexpr const char* kTcpPipeErrorSource = "TcpSocket";

// An input chunk over recycled read memory, whose bytes go up as shares of
// the chunk's span.
struct SharedInputChunk : ByteChunk {
    // Owns the memory that `data` points into; the spans handed up are shares of it.
    ArenaSpan span;
};

// Deletes through the derived type so that the span is destroyed with the chunk.
void ReleaseSharedInput(ByteChunk* chunk) {
    delete static_cast<SharedInputChunk*>(chunk);
}

// The release function doubles as the type tag: it is set only on chunks built as
// SharedInputChunk, which makes the downcast valid.
bool IsSharedInput(const ByteChunk* chunk) {
    return chunk->release == &ReleaseSharedInput;
}

// Skips chunks that hold no unread bytes, and returns null when nothing is unread.
ByteChunk* FirstUnread(const ByteChunkQueue& queue) {
    for (ByteChunk* chunk = queue.head; chunk != nullptr; chunk = chunk->next) {
        if (chunk->Size() != 0) return chunk;
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// TcpSocketWrapper

TcpSocketWrapper::TcpSocketWrapper(NetworkThread& network, BandwidthChannel* channel, bool exempt)
    : TcpSocket(network, channel, exempt), destination_(SockAddr::Any(false)) {}

// Reporting CLOSED makes the pipe detach, which clears pipe_ and leaves the stack without a
// pointer to a dead socket. The lookup callback captures a raw `this`, so a pending request is
// marked cancelled before its reference is dropped.
TcpSocketWrapper::~TcpSocketWrapper() {
    if (pipe_ != nullptr) pipe_->DataPipeOnState(nullptr, DataPipe::CLOSED, DataPipeError());
    if (name_request_) name_request_->cancelled.store(true);
    name_request_.reset();
}

// The name is kept for the direct connect and for the handshake, and the port is stored at once
// because a finished lookup supplies only the address. With no proxy configured, the lookup is
// left to the base class.
void TcpSocketWrapper::Connect(const std::string& host, uint16_t port) {
    host_name_ = host;
    destination_.port = port;
    const NetworkConfig config = Network_GetConfig();
    if (config.proxy_type == 0) {
        Decide();
        return;
    }
    if (Network_ProxyResolvesNames(network().General())) {
        // No name may be looked up here: a proxy that resolves names gets
        // this one; one that does not cannot be told where to go.
        if (config.proxy_resolve) {
            Decide();
        } else {
            set_error(ECONNABORTED, kDnsFailedText);
        }
        return;
    }
    // The address tells a local destination, which bypasses the proxy, from
    // one that goes through it, and is what a proxy that does not resolve
    // names is sent.
    if (name_request_) name_request_->cancelled.store(true);
    auto request = std::make_shared<DnsRequest>(host, port,
                                                [this](DnsRequest& done) { OnNameResolved(done); });
    name_request_ = request;
    DnsResolver* resolver = network().Resolver();
    const int64_t queue = network().CompletionQueue();
    // A missing resolver, a missing completion queue and a refused request all end the way a
    // failed lookup does.
    if (resolver == nullptr || queue < 0 ||
        !resolver->Resolve(request, static_cast<int32_t>(queue))) {
        name_request_.reset();
        set_error(ECONNABORTED, kDnsFailedText);
    }
}

// Unless Connect was called earlier, host_name_ is empty, so Decide connects by address and the
// handshake gets a null name.
void TcpSocketWrapper::ConnectTo(const SockAddr& destination) {
    destination_ = destination;
    Decide();
}

void TcpSocketWrapper::OnNameResolved(DnsRequest& request) {
    if (request.error != 0 || request.results.empty()) {
        set_error(ECONNABORTED, kDnsFailedText);
        return;
    }
    // Assigning the resolved address replaces the port too, so the requested one is saved and put
    // back: a request for port 443 still goes to 443.
    const uint16_t port = destination_.port;
    destination_ = *request.results.begin();
    destination_.port = port;
    Decide();
}

// Reads the configuration afresh, so a proxy setting changed during the lookup takes effect here.
void TcpSocketWrapper::Decide() {
    const NetworkConfig config = Network_GetConfig();
    if (config.proxy_type == 0 || IsLocalNetworkAddress(destination_)) {
        // The name is preferred even when destination_ has already been resolved; the base class
        // then resolves it again.
        if (!host_name_.empty()) {
            connect(host_name_.c_str(), destination_.port);
        } else {
            connect(destination_);
        }
        return;
    }
    // Holds the handshake step plus one, so that 0 can mean no handshake: proxy type 1 starts at
    // step 0, type 2 at step 1. It must be set before connecting, because OnConnected uses it to
    // tell the proxy from the destination.
    proxy_step_ = static_cast<uint16_t>(config.proxy_type);
    connect(config.proxy_host.c_str(), static_cast<uint16_t>(config.proxy_port));
}

// Runs steps for as long as they progress and input remains, since one read may bring several
// replies. False means the handshake failed and the error is set; true means it is done or
// waiting, which the caller tells apart by proxy_step_.
bool TcpSocketWrapper::AdvanceProxy() {
    for (;;) {
        const int step = proxy_step_ - 1;
        const int next = Proxy_Step(*this, step, destination_,
                                    host_name_.empty() ? nullptr : host_name_.c_str());
        if (next < 0) {
            LogMessage(LOG_NET, "%S[%p]: proxy handshake failed: %s", "TcpSocketWrapper", this,
                       Proxy_ErrorText(next).c_str());
            proxy_step_ = 0;
            set_error(ECONNREFUSED, nullptr);
            return false;
        }
        if (next == kProxyDone) {
            // Must be zero before OnConnected runs, which would otherwise re-enter the handshake
            // instead of reporting OPEN.
            proxy_step_ = 0;
            OnConnected();
            return true;
        }
        proxy_step_ = static_cast<uint16_t>(next + 1);
        // A step that found too little input waits for more.
        if (next == step || input_size() == 0) return true;
    }
}

// Runs twice on a proxied connection: once when the proxy is reached, and again from AdvanceProxy
// when the handshake is done. Only the second run reports OPEN.
void TcpSocketWrapper::OnConnected() {
    TcpSocket::OnConnected();
    if (proxy_step_ != 0) {
        // The connection to the proxy itself stays unreported; the first
        // step sends the request.
        AdvanceProxy();
        return;
    }
    if (pipe_ == nullptr) return;
    pipe_->SetEndpoints(get_local_addr(), remote_address());
    ReportState(DataPipe::OPEN, DataPipeError());
}

// OPEN is reported before ProcessInput, so the layers above hear of the connection before its
// first bytes.
void TcpSocketWrapper::OnAccepted() {
    if (pipe_ != nullptr) {
        pipe_->SetEndpoints(get_local_addr(), get_peer_ip());
        ReportState(DataPipe::OPEN, DataPipeError());
    }
    ProcessInput();
}

// The limit is soft: it is tested before each span, so one span can carry the total past it.
bool TcpSocketWrapper::UpwardHasRoom() const {
    return pipe_ == nullptr || pipe_->UpwardQueuedBytes() < kMaxUpwardBytes;
}

uint64_t TcpSocketWrapper::read_buffer_size() const {
    return input_size() + (pipe_ != nullptr ? pipe_->UpwardQueuedBytes() : 0);
}

// After CLOSED or FAILED pipe_ is null, so callers test it again before using it.
void TcpSocketWrapper::ReportState(DataPipe::State state, const DataPipeError& error) {
    if (pipe_ != nullptr) pipe_->DataPipeOnState(pipe_, state, error);
}

// Works in a fixed order: handshake, then data, then error or end of stream. A full hop returns
// early, so the end is reported only after all earlier input has gone up.
bool TcpSocketWrapper::ProcessInput() {
    if (proxy_step_ != 0 && error() == 0) {
        if (!AdvanceProxy() || proxy_step_ != 0) {
            // Failed (the error goes up below) or still talking to the proxy.
            if (error() == 0) return false;
        }
    }
    // pipe_ is tested on every turn because handing data up may detach the pipe.
    while (pipe_ != nullptr && input_size() != 0) {
        if (!UpwardHasRoom()) return false;
        const uint64_t n = std::min<uint64_t>(input_size(), kMaxReadChunk);
        ArenaSpan span;
        ByteChunk* first = FirstUnread(input_queue());
        // Sharing needs all n bytes in one chunk. With n at 100 and only 60 unread in the first
        // chunk, the bytes are copied into a fresh span instead.
        if (first != nullptr && IsSharedInput(first) && first->Size() >= n) {
            // The share is taken before consume, which may release the chunk.
            span = static_cast<SharedInputChunk*>(first)->span.Share(first->start, n);
            consume(input_queue(), n);
        } else {
            span = network().ReadSpans().Take(n);
            read(span.data(), static_cast<size_t>(n));
        }
        bytes_received_ += n;
        pipe_->DataPipeOnData(pipe_, std::move(span));
    }
    if (pipe_ != nullptr) {
        if (error() != 0) {
            std::string text =
                error_text() != nullptr ? std::string(error_text()) : Network_ErrorText(error());
            ReportState(DataPipe::CLOSED,
                        DataPipeError(SE_NET_TCP_ERROR, kTcpPipeErrorSource,
                                      Strfmt_String("%s(%d)", text.c_str(), error())));
        } else if (state() == kEndOfStream) {
            ReportState(DataPipe::CLOSED, DataPipeError());
        }
    }
    // The report above may already have closed the socket through the detach, hence the state
    // test.
    if (state() != kClosed && (state() == kEndOfStream || error() != 0)) close();
    return false;
}

// Reads through the base class, or straight into recycled memory once reads have proved large.
// Free space in the last chunk is filled first, and bulk_ follows the size of recent reads.
long TcpSocketWrapper::ProcessIncomingData(size_t max) {
    ByteChunkQueue& input = input_queue();
    ByteChunk* last = input.Last();
    // Recycled memory is for bulk streams: small reads are cheap to copy,
    // and a proxy's replies are parsed in the queue.
    if (!bulk_ || proxy_step_ != 0 || pipe_ == nullptr ||
        (last != nullptr && last->FreeSpace() != 0)) {
        // Worked out before the read, which uses up this space. If room is 300 and all 300 arrive,
        // bulk_ changes only if that reaches kBulkRead; if 200 arrive, the peer had no more and
        // bulk_ is set either way.
        const uint64_t room = last != nullptr && last->FreeSpace() != 0
                                  ? std::min<uint64_t>(last->FreeSpace(), max)
                                  : std::min<uint64_t>(ChunkPool::kChunkSize, max);
        const long n = TcpSocket::ProcessIncomingData(max);
        // A read cut short only by the chunk's end says nothing of the peer.
        if (n > 0 && (static_cast<uint64_t>(n) >= kBulkRead || static_cast<uint64_t>(n) < room))
            bulk_ = static_cast<uint64_t>(n) >= kBulkRead;
        return n;
    }
    ArenaSpan span = network().ReadSpans().TakePooled(kBulkChunk);
    if (span.empty()) {
        // The recycled memory is all in use: read as any socket does.
        return TcpSocket::ProcessIncomingData(max);
    }
    auto* chunk = new SharedInputChunk;
    chunk->span = std::move(span);
    chunk->data = reinterpret_cast<char*>(chunk->span.data());
    chunk->capacity = chunk->span.size();
    chunk->release = &ReleaseSharedInput;
    const size_t room = static_cast<size_t>(std::min<uint64_t>(chunk->capacity, max));
    const ssize_t n = recv(fd(), chunk->data, room, 0);
    if (n <= 0) {
        // Releasing the chunk may change errno, which the caller needs to interpret a negative
        // result.
        const int error = errno;
        ReleaseSharedInput(chunk);
        errno = error;
        return static_cast<long>(n);
    }
    chunk->end = static_cast<uint64_t>(n);
    // The queue owns the chunk from here on; until now a failed read had to release it by hand.
    append_chunk(input, chunk);
    if (static_cast<uint64_t>(n) < room) bulk_ = static_cast<uint64_t>(n) >= kBulkRead;
    return static_cast<long>(n);
}

bool TcpSocketWrapper::IsFinished() {
    // Input held back for a stalled reader still belongs to the stack.
    if (pipe_ != nullptr && input_size() != 0) return false;
    return TcpSocket::IsFinished();
}

bool TcpSocketWrapper::write(const void* data, size_t len) {
    // Counts bytes as they are offered, not as the kernel takes them; OnLoopPass turns the totals
    // into speeds.
    bytes_sent_ += len;
    return TcpSocket::write(data, len);
}

bool TcpSocketWrapper::write_span(ArenaSpan span) {
    // The size has to be read before the span is moved away.
    bytes_sent_ += span.size();
    return TcpSocket::write_span(std::move(span));
}

bool TcpSocketWrapper::write_through(const void* data, size_t len) {
    bytes_sent_ += len;
    return TcpSocket::write_through(data, len);
}

void TcpSocketWrapper::OnLoopPass() {
    if (pipe_ == nullptr) return;
    // Writers are refused at the full limit but woken only below half of it, so they do not flip
    // on every few bytes sent: with a limit of 100, waking starts at 49.
    if (writer_refused_ && output_size() < kMaxQueuedOutput / 2) {
        // Cleared before the call, since a write made inside OnWritable may be refused and set it
        // again.
        writer_refused_ = false;
        if (DataPipe* above = pipe_->upper()) above->OnWritable();
        if (pipe_ == nullptr) return;
    }
    if (rate() != nullptr) {
        meter_.Update(GetMicroseconds(), bytes_sent_, bytes_received_);
        pipe_->SetStats(meter_.GetUpSpeed(), meter_.GetDownSpeed(), output_size());
    }
    // Input waits in the queue while the hop is full; once the reader has
    // caught up the socket is served again.
    if (input_size() != 0 && UpwardHasRoom()) add_flags(kNeedsService);
}

// ---------------------------------------------------------------------------
// TcpSocketPipe

TcpSocketPipe::TcpSocketPipe(TcpSocketWrapper* socket, const SockAddr& remote, bool incoming)
    : DataPipe(remote, TRANSPORT_TCP, incoming), socket_(socket) {
    if (socket_ != nullptr) socket_->pipe_ = this;
}

// The pipe must have reached CLOSED or FAILED, or had its workers stopped, before it is destroyed.
TcpSocketPipe::~TcpSocketPipe() {
    HARD_ASSERT(socket_ == nullptr);
}

// Both pointers are cleared before the socket is touched, so a nested or repeated call finds
// nothing to do. Output already queued is still sent before the socket closes.
void TcpSocketPipe::DetachSocket() {
    if (socket_ == nullptr) return;
    TcpSocketWrapper* socket = socket_;
    socket_ = nullptr;
    socket->pipe_ = nullptr;
    // The socket outlives the stack, whose layers' arena blocks may still
    // hold queued bytes.
    socket->own_queued_blocks();
    socket->close_after_write();
}

// Finds the nearest thread hop above. Without one the result is 0 and input is never held back.
uint64_t TcpSocketPipe::UpwardQueuedBytes() const {
    for (DataPipe* above = upper(); above != nullptr; above = above->upper()) {
        if (auto* hop = dynamic_cast<DataPipeToDifferentThread*>(above)) {
            return hop->undelivered_bytes();
        }
    }
    return 0;
}

// Closing first detaches the socket, which copies queued bytes out of arena blocks while the
// layers owning them still exist.
void TcpSocketPipe::StopStackWorkers(CleanupList& cleanups, Stack& stack) {
    SetState(this, CLOSED, DataPipeError());
    DataPipe::StopStackWorkers(cleanups, stack);
}

void TcpSocketPipe::SetState(DataPipe* caller, State state, const DataPipeError& error) {
    // Detaching comes before the state is passed on, so no layer hears of the end while the socket
    // is still linked.
    if (state == FAILED || state == CLOSED) DetachSocket();
    DataPipe::SetState(caller, state, error);
}

void TcpSocketPipe::DataPipeOnState(DataPipe* source, State state, const DataPipeError& error) {
    if (state == FAILED || state == CLOSED) DetachSocket();
    DataPipe::DataPipeOnState(source, state, error);
}

void TcpSocketPipe::DataPipeOnData(DataPipe* /*source*/, ArenaSpan span) {
    if (DataPipe* above = upper()) above->DataPipeOnData(this, std::move(span));
}

// False leaves the span with the caller for another try. True means it is used up, even with no
// socket left, when its bytes are dropped. The limit is tested before queuing, so an accepted span
// may exceed it.
bool TcpSocketPipe::Write(DataPipe* source, ArenaSpan& span) {
    if (bounded_ && socket_ != nullptr && !span.empty() &&
        socket_->output_size() >= TcpSocketWrapper::kMaxQueuedOutput) {
        socket_->writer_refused_ = true;
        // The hop waits for OnWritable instead of trying again at once.
        if (auto* hop = dynamic_cast<DataPipeFromDifferentThread*>(source)) hop->AwaitWritable();
        return false;
    }
    if (socket_ != nullptr && !span.empty()) {
        if (span.owns_memory()) {
            socket_->write_span(std::move(span));
        } else {
            socket_->write_through(span.data(), static_cast<size_t>(span.size()));
        }
    }
    span.Reset();
    return true;
}

void TcpSocketPipe::SetOpt(int32_t option, int64_t value) {
    // Handled here and not passed to the base class; any nonzero value turns the output limit on.
    if (option == kPipeOptBoundedWrites) {
        bounded_ = value != 0;
        return;
    }
    DataPipe::SetOpt(option, value);
}

// ---------------------------------------------------------------------------
// DataPipeNetworkThread

DataPipeNetworkThread::DataPipeNetworkThread(NetworkThread& network)
    : DataPipeFromDifferentThread(kInitialSpans, kMaxSpans), network_(network) {}

// False means the network thread is not running and the task was never queued.
bool DataPipeNetworkThread::PostToOtherThread(std::function<void()> task) {
    if (!network_.IsRunning()) return false;
    network_.PostTask(new GenericNetworkTask(std::move(task)));
    return true;
}

bool DataPipeNetworkThread::IsOtherThreadRunning() {
    return network_.IsRunning();
}
