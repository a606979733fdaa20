/*
 * Runs a non-blocking TCP connection in steps driven by the network thread. A connect call
 * resolves the name if needed and starts the connection; OnEvent turns descriptor events into
 * flags and state changes, and Service then reads, lets the subclass work through ProcessInput,
 * and sends. Input and output wait in chunk queues, and rate_ bounds how much moves each way.
 * Failures go through set_error, which leaves the code for the subclass to see in the next round.
 * A closed socket is deleted by Service itself once nothing holds it and its output is sent or has
 * failed.
 */
#include "sync/net/tcp_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "sync/core/profiler.h"
#include "sync/logging/pnlog.h"
#include "sync/net/dns_resolver.h"
#include "sync/net/network_config.h"
#include "sync/net/network_errors.h"
#include "sync/net/network_thread.h"
#include "sync/settings/global_settings.h"
#include "sync/util/net/address_list.h"
#include "sync/util/net/network_lock.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/strfmt.h"

namespace {

constexpr uint32_t kTcpLogSocket = LOG_NET | LOG_DETAIL1;
constexpr int kProfileKindWrite = 3;
// What an end of stream adds to a limited socket's allowances, so that the
// last bytes can go out.
constexpr uint64_t kEndOfStreamAllowance = 65536;
// Keeps the batch of one read round below what the pool can hold idle; check this bound when
// changing any of the three constants.
static_assert(TcpSocket::kReadBatch < ChunkPool::kMaxIdle * ChunkPool::kChunkSize);

// Queued output kept in the span it came in.
struct SpanChunk : ByteChunk {
    // Owns the memory that the chunk's data points to, so it has to live as long as the chunk.
    ArenaSpan span;
};

// The cast is valid because only write_span sets this function as a chunk's release, and it does
// so on a SpanChunk.
void ReleaseSpanChunk(ByteChunk* chunk) {
    delete static_cast<SpanChunk*>(chunk);
}

// The release function serves as the type tag. It is compared first, since the cast is valid only
// for a SpanChunk.
bool HoldsArenaBlock(const ByteChunk* chunk) {
    return chunk->release == &ReleaseSpanChunk &&
           static_cast<const SpanChunk*>(chunk)->span.block() != nullptr;
}

}  // namespace

TcpSocket::TcpSocket(NetworkThread& network, BandwidthChannel* stats, bool exempt)
    : Socket(network), exempt_from_limits_(exempt), stats_(stats ? stats : &network.Stats()) {
    set_flags(kNeedsService | kStream);
}

TcpSocket::~TcpSocket() {
    reset(false, state_);
    rate_.Reset();
}

// An error makes unsent output irrelevant, but a hold does not give way: with holds_ at 1 the
// socket is unfinished even after an error.
bool TcpSocket::IsFinished() {
    return holds_.load() == 0 && (error_ > 0 || output_.total == 0);
}

bool TcpSocket::IsNetworkProtocolDisabled(int family) {
    if (!Socket::IsNetworkProtocolDisabled(family)) return false;
    LogMessage(kTcpLogSocket, "%S::%S[%p][%d] Destination %A/%s is forbidden", class_name().c_str(),
               "IsNetworkProtocolDisabled", this, fd_, &remote_address_, "TCP");
    return true;
}

void TcpSocket::OnTimeout() {
    set_error(ECONNABORTED, "application protocol level timeout");
}

// A failure while resolving or connecting first drops the attempt with reset, which also clears
// both queues. The state then becomes state_after_connect_, except that kConnected turns into
// kIdle, as no connection came about. In other states the descriptor and the queues are left as
// they are. The code must be positive, because IsFinished and Service test error_ > 0.
void TcpSocket::set_error(int code, const char* text) {
    if (state_ == kResolving || state_ == kConnecting) {
        uint32_t next = state_after_connect_;
        if (next == kConnected) {
            next = kIdle;
            state_after_connect_ = kIdle;
        }
        reset(false, next);
    }
    add_flags(kNeedsService);
    app_state_ = app_error_state_;
    error_ = code;
    error_text_ = text;
    std::string fallback;
    if (text == nullptr) fallback = Network_ErrorText(code);
    LogMessage(kTcpLogSocket, "%S::%S[%p][%d] %d (%s)", class_name().c_str(), "set_error", this,
               fd_, code, text != nullptr ? text : fallback.c_str());
}

// Takes over the descriptor: it is closed here when it can't be made non-blocking, and state_ then
// stays as it was.
void TcpSocket::attach(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        LogAlways("Can't set bound socket %d to non-blocking", fd);
        ::close(fd);
        return;
    }
    SetDescriptor(fd);
    set_flags(kNeedsService | kStream);
    state_ = kConnected;
    // The peer address has to be known before register_stats, which decides from it whether the
    // peer is local.
    get_peer_ip();
    register_stats();
    update_events();
}

void TcpSocket::connect(const char* host, uint16_t port) {
    connect(host, port, Network_GetConfig().outgoing_address.port);
}

void TcpSocket::connect(const char* host, uint16_t port, uint16_t local_port) {
    outgoing_ = true;
    if (Network_ProxyResolvesNames(network().General())) {
        // Only the proxy's own name may be looked up here, and only when the
        // proxy does not resolve names itself.
        NetworkConfig config = Network_GetConfig();
        if (config.proxy_host != host || !config.proxy_resolve) {
            set_error(ECONNABORTED, nullptr);
            return;
        }
    }
    state_ = kResolving;
    // The callback holds a bare pointer to this socket. The request is therefore also kept in
    // dns_request_, where reset can mark it cancelled when the socket gives up or is destroyed.
    auto request = std::make_shared<DnsRequest>(
        host, port,
        [this, port, local_port](DnsRequest& done) { OnResolved(done, port, local_port); });
    dns_request_ = request;
    DnsResolver* resolver = network().Resolver();
    int64_t queue = network().CompletionQueue();
    if (resolver == nullptr || queue < 0 ||
        !resolver->Resolve(request, static_cast<int32_t>(queue))) {
        // Both are put back before set_error, which would otherwise see kResolving and run reset.
        dns_request_.reset();
        state_ = kIdle;
        set_error(kErrorNameNotResolved, nullptr);
    }
}

void TcpSocket::OnResolved(DnsRequest& request, uint16_t port, uint16_t local_port) {
    // The local pointer keeps the request alive while its callback runs. It also empties
    // dns_request_, so that nothing called below cancels a request that is already done.
    std::shared_ptr<DnsRequest> keep = std::move(dns_request_);
    state_ = kIdle;
    if (request.error != 0 || request.results.empty()) {
        set_error(kErrorNameNotResolved, nullptr);
        return;
    }
    // Only the first address is tried. Its port is replaced by the one the caller asked for.
    SockAddr first = *request.results.begin();
    first.port = port;
    connect(first, local_port);
}

void TcpSocket::connect(const SockAddr& addr) {
    connect(addr, Network_GetConfig().outgoing_address.port);
}

void TcpSocket::connect(const SockAddr& addr, uint16_t local_port) {
    remote_address_ = addr;
    // A closed socket ignores the call without setting an error.
    if (state_ == kClosed) return;
    outgoing_ = true;
    if (IsUnspecifiedHost(addr) || addr.port == 0) {
        set_error(ECONNABORTED, "invalid address");
        return;
    }
    if (Socket::IsNetworkProtocolDisabled(AddressFamilyOf(addr))) {
        LogAlways(
            "Connection to %A has been aborted. Used network protocol is disabled in advanced "
            "settings.",
            &addr);
        set_error(ECONNABORTED, "network protocol is disabled");
        return;
    }
    start_connect(addr, local_port);
    register_stats();
}

void TcpSocket::SetConnectTime() {
    uint64_t elapsed = GetMicroseconds() - connect_start_micros_;
    // The lower bound keeps a finished connect apart from 0, which start_connect stores for a
    // failed one; the upper bound keeps the value within 32 bits. A measured 0 becomes 1, and 250
    // stays 250.
    connect_micros_ = std::clamp<uint64_t>(elapsed, 1, 0xFFFFFFFF);
}

void TcpSocket::start_connect(const SockAddr& addr, uint16_t local_port) {
    // Drops an earlier descriptor but, unlike reset, does not clear the queues, so output written
    // before the connection exists is still sent afterwards.
    Socket::close(false);
    int family = AddressFamilyOf(addr);
    SockAddr local = SockAddr::Any(family == AF_INET6);
    if (!make_socket(family, SOCK_STREAM, 0)) {
        set_error(errno, nullptr);
        return;
    }
    if (local_port != 0) local.port = local_port;
    NetworkConfig config = Network_GetConfig();
    // The configured address is used only for sockets with the kRestricted option; others leave
    // the choice of interface to the system.
    bool bind_address =
        !IsUnspecifiedHost(config.outgoing_address) && (options() & kRestricted) != 0;
    if (bind_address) local = config.outgoing_address;
    if (local_port != 0 || bind_address) {
        // Without these options, bind can refuse a port that another connection is using or has
        // just left.
        int one = 1;
        if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
            setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0) {
            // Saved at once, because logging may change errno before set_error gets it.
            int error = errno;
            LogAlways("Can't make socket %d to reuse addr - %d %s", fd_, error,
                      ErrnoToString(error).c_str());
            set_error(error, nullptr);
            return;
        }
        if (bind(local) != 0) {
            int error = errno;
            LogAlways("Can't bind connecting socket %d to IP %A - %d %s", fd_, &local, error,
                      ErrnoToString(error).c_str());
            set_error(error, nullptr);
            return;
        }
    }
    // Kept for RetryFromNextPort. Zero means that no port was asked for, which rules out a retry.
    local_port_ = local_port;
    connect_start_micros_ = GetMicroseconds();
    set_options(options() | kConnectInProgress);
    sockaddr_storage storage;
    socklen_t length = ToSystemAddress(addr, &storage);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0) {
        set_options(options() & ~kConnectInProgress);
        state_ = kConnected;
        SetConnectTime();
        OnConnected();
        return;
    }
    int error = errno;
    // This is the normal course for a non-blocking connect. The outcome arrives later: OnEvent
    // moves to state_after_connect_ on kEventConnected, and set_error handles a failure.
    if (error == EAGAIN || error == EINPROGRESS) {
        state_ = kConnecting;
        state_after_connect_ = kConnected;
        return;
    }
    set_options(options() & ~kConnectInProgress);
    set_error(error, nullptr);
    connect_micros_ = 0;
}

// Walks through the configured range of local ports, one step per call. With a first port of 40000
// and a last of 40002, a failure on 40000 leads to 40001, then to 40002, and after that the result
// is false. True means only that another attempt was made; that attempt may have set an error
// already.
bool TcpSocket::RetryFromNextPort() {
    NetworkConfig config = Network_GetConfig();
    if (local_port_ == 0 || local_port_ < config.outgoing_address.port ||
        config.outgoing_max_port == 0 || config.outgoing_max_port <= local_port_)
        return false;
    state_ = kIdle;
    connect(remote_address_, static_cast<uint16_t>(local_port_ + 1));
    return true;
}

void TcpSocket::OnEvent(uint32_t events) {
    if ((events & kEventWritable) != 0) {
        // An event that arrives while kWritable already stands brings nothing new, so the filter
        // comes off instead of firing again and again. Reading does the same below.
        if (has_flags(kWritable) && write_record().Registered()) remove(write_record());
        add_flags(kWritable | kStream);
        if (output_.total != 0) flush();
        // The flush may have used up the room and cleared the flag; then a round now would gain
        // nothing.
        if (has_flags(kWritable)) add_flags(kNeedsService);
        // The flush may already have made this call, so OnOutputDrained has to bear being called
        // repeatedly, also when nothing was sent in between.
        if (output_.total <= output_low_water_) OnOutputDrained();
    }
    if ((events & (kEventReadable | kEventHangup)) != 0 && state_ == kConnected) {
        if ((events & kEventReadable) != 0 && has_flags(kReadable) && read_record().Registered())
            remove(read_record());
        add_flags(kReadable);
        // A throttled socket remembers that it is readable but asks for no round; ResumeReading
        // does that once there is allowance again.
        if (!has_flags(kReadThrottled)) add_flags(kNeedsService);
        if ((events & kEventHangup) != 0) add_flags(kReadable | kNeedsService);
    }
    if ((events & kEventConnected) != 0 && state_ == kConnecting) {
        SetConnectTime();
        state_ = state_after_connect_;
        // When another state was wanted after the connect, the connection is dropped again.
        // OnConnected is called all the same, so an override can't take state_ to be kConnected.
        if (state_ != kConnected) reset(false, state_);
        OnConnected();
        add_flags(kNeedsService);
    }
    // The callbacks above may have closed the descriptor.
    if (fd_ >= 0) update_events();
}

// True means that the socket has deleted itself, and the caller must not touch it again. The order
// matters: input is read first so that ProcessInput sees it, and the flush comes last so that the
// answers go out in the same round.
bool TcpSocket::Service() {
    if (has_flags(kReadable) && !has_flags(kReadThrottled)) PumpInput();
    bool establishing = state_ == kResolving || state_ == kConnecting;
    // While a connect is under way the subclass has nothing to process, unless an error has to
    // reach it.
    if (!establishing || error_ > 0) {
        bool eof_reported = false;
        for (;;) {
            if (state_ == kClosed) break;
            bool again = ProcessInput();
            if (state_ == kClosed) break;
            // ProcessInput may itself have started a new connect.
            if (state_ == kResolving || state_ == kConnecting) break;
            if (again) continue;
            // A subclass that leaves the socket at end of stream after its
            // error is not asked again in this round.
            if (state_ == kEndOfStream && IsFinished() && !eof_reported) {
                // Gives the subclass one more call in which it sees the end as an error.
                // IsFinished stays true after that, so without eof_reported the loop would not
                // end.
                set_error(ECONNABORTED, "EOF");
                eof_reported = true;
                continue;
            }
            break;
        }
        // After close_after_write a closed socket may still have output; it is kept, and the flush
        // below goes on sending.
        if (state_ == kClosed && IsFinished()) {
            remove_from_list();
            delete this;
            return true;
        }
    }
    // Cleared before the flush, not after, because the flush and the callbacks in it may ask for
    // another round.
    clear_flags(kNeedsService);
    if (output_.total != 0 && (has_flags(kWritable | kStream) || state_ == kEndOfStream)) flush();
    if (fd_ >= 0) update_events();
    // A drained front chunk is dropped here, so an idle connection holds no input buffer.
    if (input_.total == 0 && input_.head != nullptr) pop_front(input_);
    // Input left unread because the buffer was full or the round's batch
    // was read is read on the next round, once the subclass has made room.
    if (has_flags(kReadable) && !has_flags(kReadThrottled) && fd_ >= 0 &&
        input_.total < kMaxBufferedInput)
        add_flags(kNeedsService);
    return false;
}

void TcpSocket::PumpInput() {
    uint64_t this_round = 0;
    for (;;) {
        // Tested before each read, so the totals can pass the limits by up to one chunk. kReadable
        // stays set on this return, which is how Service knows to ask for another round.
        if (input_.total >= kMaxBufferedInput || this_round >= kReadBatch) return;
        std::optional<uint64_t> allowance;
        // No value means no limit, while zero means that reading has to wait.
        if (rate_) allowance = rate_->GetDownloadAvailable();
        if (allowance && *allowance == 0) {
            add_flags(kReadThrottled);
            return;
        }
        long n = ProcessIncomingData(allowance ? *allowance : SIZE_MAX);
        if (n > 0) {
            this_round += static_cast<uint64_t>(n);
            if (rate_) rate_->AddDownloadBytes(static_cast<uint64_t>(n));
            OnDataReceived(static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            // A closed socket stays closed, as Service deletes only in that state.
            if (state_ != kClosed) state_ = kEndOfStream;
            if (rate_) {
                rate_->AddDownloadQuota(kEndOfStreamAllowance);
                rate_->AddUploadQuota(kEndOfStreamAllowance);
            }
            // The peer has ended only its own sending and may still read, so what is queued is
            // tried at once.
            add_flags(kWritable);
            if (output_.total != 0) flush();
            break;
        }
        // Read before anything else can change errno. EAGAIN only means that the kernel has no
        // more input for now.
        int error = errno;
        clear_flags(kReadable);
        if (error != EAGAIN && error != EINPROGRESS) set_error(error, nullptr);
        break;
    }
    clear_flags(kReadable);
    if (fd_ >= 0) update_events();
}

// Reads into the free end of the last chunk, or into a new one when that is full, and returns
// recv's result with errno intact. The caller must not pass 0 as max: recv would return 0, which
// PumpInput takes for the end of the stream. With 300 bytes free and a max of 100, it asks for
// 100.
long TcpSocket::ProcessIncomingData(size_t max) {
    ByteChunk* last = input_.Last();
    bool fresh = last == nullptr || last->FreeSpace() == 0;
    ByteChunk* chunk = fresh ? network().Pool().get() : last;
    if (chunk == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    size_t room = static_cast<size_t>(std::min<uint64_t>(chunk->FreeSpace(), max));
    ssize_t n = recv(fd_, chunk->data + chunk->end, room, 0);
    if (n <= 0) {
        // A new chunk is not in the queue yet and has to be given back here. That may change
        // errno, which PumpInput reads after the return.
        int error = errno;
        if (fresh) chunk->release(chunk);
        errno = error;
        return static_cast<long>(n);
    }
    // The end is moved before append_chunk, which counts the chunk's bytes into the queue's total;
    // a chunk already queued needs the total raised by hand.
    chunk->end += static_cast<uint64_t>(n);
    if (fresh) {
        append_chunk(input_, chunk);
    } else {
        input_.total += static_cast<uint64_t>(n);
    }
    return static_cast<long>(n);
}

void TcpSocket::flush() {
    // The callbacks during a flush may write and flush again. The inner call returns, and the
    // outer loop or a later round sends what was added.
    if (flushing_) return;
    flushing_ = true;
    flush_queued();
    flushing_ = false;
}

void TcpSocket::flush_queued() {
    uint64_t sent_total = 0;
    const int limit = network().VectorWriteLimit();
    // VectorWriteLimit must not exceed the size of this array.
    iovec pieces[128];
    for (;;) {
        if (output_.total == 0) {
            // Output that the callback adds here waits for a later round, which write has asked
            // for through kNeedsService.
            OnOutputDrained();
            break;
        }
        uint64_t allowed = output_.total;
        if (rate_) allowed = rate_->GetUploadAvailable(output_.total).value_or(output_.total);
        if (allowed == 0) break;
        int count = 0;
        // Gathers whole chunks until the allowance is used, and cuts the last one to fit. With
        // 1,500 allowed and chunks of 1,000 and 800 bytes, the pieces are 1,000 and 500. If all of
        // it is sent, the next pass asks for a new allowance for the remaining 300.
        uint64_t offered = 0;
        for (ByteChunk* chunk = output_.head;
             chunk != nullptr && count < limit && offered < allowed; chunk = chunk->next) {
            // Empty chunks would only use up places in the array.
            if (chunk->Size() == 0) continue;
            uint64_t part = std::min<uint64_t>(chunk->Size(), allowed - offered);
            pieces[count].iov_base = chunk->data + chunk->start;
            pieces[count].iov_len = static_cast<size_t>(part);
            offered += part;
            ++count;
        }
        std::shared_ptr<ProfilerMessage> measure = Profiler::BeginMeasure(kProfileKindWrite);
        size_t n = 0;
        int error = writev(pieces, count, &n);
        Profiler::EndMeasure(measure, error == 0 ? n : 0);
        if (error == EAGAIN || error == EINPROGRESS) {
            clear_flags(kWritable);
            if (has_flags(kReadThrottled)) clear_flags(kNeedsService);
            update_events();
            break;
        }
        if (error != 0) {
            set_error(error, nullptr);
            return;
        }
        if (n < offered) clear_flags(kWritable);
        add_flags(kNeedsService);
        // This may call OnOutputDrained, which may queue more, so the loop reads output_.total
        // afresh on each pass.
        consume_output(n);
        sent_total += n;
        if (n < offered) {
            // The kernel took what it could; the write filter says when more
            // fits.
            update_events();
            break;
        }
    }
    if (sent_total != 0) OnDataSent();
}

void TcpSocket::flush_if_pending() {
    if (output_.total != 0 && (has_flags(kWritable | kStream) || state_ == kEndOfStream)) flush();
}

void TcpSocket::consume_output(size_t n) {
    consume(output_, n);
    if (rate_) rate_->AddUploadBytes(n);
    // With a mark of 1,000 and 1,500 bytes queued, sending 500 reaches it and sending 400 does
    // not.
    if (output_.total <= output_low_water_) OnOutputDrained();
}

void TcpSocket::ResumeReading(int64_t threshold) {
    std::optional<uint64_t> allowance;
    if (rate_) allowance = rate_->GetDownloadAvailable();
    // Reading starts again only when the allowance is above the threshold: for 4,096 it takes at
    // least 4,097, or no limit at all. A negative threshold counts as 0, since the cast would turn
    // it into a huge number.
    if (allowance && *allowance <= static_cast<uint64_t>(std::max<int64_t>(threshold, 0))) return;
    clear_flags(kReadThrottled);
    add_flags(kNeedsService);
    update_events();
}

void TcpSocket::register_stats() {
    bool local = IsLocalNetworkAddress(remote_address_);
    // A socket made exempt stays so. Others are exempt only for a local peer, and only while the
    // setting does not limit local peers. remote_address_ must be set by now.
    bool exempt =
        exempt_from_limits_ || (local && !network().General().rate_limit_local_peers.load());
    rate_ = stats_->Register(exempt, true);
}

// Copies the data into the queue and leaves the sending to a later flush. False means that nothing
// was queued, which includes an empty write. With 100 bytes free in the last chunk, a write of 250
// puts 100 there and 150 into new chunks.
bool TcpSocket::write(const void* data, size_t len) {
    if (len == 0 || state_ == kClosed || state_ == kEndOfStream) return false;
    const char* from = static_cast<const char*>(data);
    ByteChunk* last = output_.Last();
    if (last != nullptr && last->FreeSpace() != 0) {
        size_t part = static_cast<size_t>(std::min<uint64_t>(last->FreeSpace(), len));
        memcpy(last->data + last->end, from, part);
        last->end += part;
        output_.total += part;
        from += part;
        len -= part;
    }
    while (len > 0) {
        ByteChunk* chunk = network().Pool().get(len);
        if (chunk == nullptr) throw std::bad_alloc();
        size_t part = static_cast<size_t>(std::min<uint64_t>(chunk->FreeSpace(), len));
        memcpy(chunk->data, from, part);
        chunk->end = part;
        append_chunk(output_, chunk);
        from += part;
        len -= part;
    }
    add_flags(kNeedsService);
    return true;
}

bool TcpSocket::write_through(const void* data, size_t len) {
    if (len == 0 || state_ == kClosed || state_ == kEndOfStream) return false;
    // Sending directly is right only with an empty queue, or the new bytes would overtake older
    // ones. Inside a running flush the data is copied too.
    if (output_.total != 0 || flushing_ || fd_ < 0 || state_ != kConnected ||
        !has_flags(kWritable | kStream))
        return TcpSocket::write(data, len);
    // Queued without a copy for the length of one flush, which sends it as
    // it sends anything queued; the rest is copied before the caller's
    // memory is given back.
    ByteChunk borrowed;
    append_borrowed(output_, &borrowed, data, len);
    flush();
    // The queue was empty before, so a borrowed chunk that is still queued is its head. If 6,000
    // of 10,000 bytes went out, the other 4,000 are copied now, before the chunk on the stack
    // disappears.
    if (output_.head == &borrowed) own_front(output_, network().Pool());
    add_flags(kNeedsService);
    return true;
}

bool TcpSocket::write_span(ArenaSpan span) {
    // A span that doesn't own its memory can't be kept past this call, so it takes the path that
    // copies what is left.
    if (!span.owns_memory()) return TcpSocket::write_through(span.data(), span.size());
    if (span.empty() || state_ == kClosed || state_ == kEndOfStream) return false;
    auto* chunk = new SpanChunk;
    chunk->span = std::move(span);
    chunk->data = reinterpret_cast<char*>(chunk->span.data());
    // Capacity and end are equal, so the chunk has no free space and a later write does not add to
    // the span's memory.
    chunk->capacity = chunk->span.size();
    chunk->end = chunk->capacity;
    chunk->release = &ReleaseSpanChunk;
    append_chunk(output_, chunk);
    // Sends at once only when nothing is queued ahead. The flush may release the chunk, so it is
    // not used after this.
    if (output_.head == chunk && !flushing_ && fd_ >= 0 && state_ == kConnected &&
        has_flags(kWritable | kStream))
        flush();
    add_flags(kNeedsService);
    return true;
}

// Replaces each queued chunk that holds an arena block with a copy of its unsent bytes, so that
// the queue no longer keeps those blocks. Going from front to back keeps the order of the stream.
void TcpSocket::own_queued_blocks() {
    ByteChunkQueue owned;
    while (ByteChunk* chunk = output_.head) {
        output_.head = chunk->next;
        chunk->next = nullptr;
        if (!HoldsArenaBlock(chunk)) {
            append_chunk(owned, chunk);
            continue;
        }
        if (chunk->Size() != 0)
            append_copy(owned, network().Pool(), chunk->data + chunk->start, chunk->Size());
        chunk->release(chunk);
    }
    // The loop moved only the head, so the tail and the total have to be put back to those of an
    // empty queue before the new chunks move in.
    output_.tail_link = &output_.head;
    output_.total = 0;
    output_.MoveFrom(owned);
}

// The queue takes over the buffer: write_format hands its allocated text over here and does not
// free it.
void TcpSocket::write_nocopy(void* buffer, size_t len) {
    append_buffer(output_, buffer, len);
}

bool TcpSocket::write_string(const char* text) {
    return write(text, strlen(text));
}

void TcpSocket::write_format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    size_t length = 0;
    char* text = Strfmt_VasprintfLen(format, &length, args);
    va_end(args);
    if (text == nullptr) return;
    // Empty text is not queued, so it has to be freed here.
    if (length == 0) {
        free(text);
        return;
    }
    write_nocopy(text, length);
}

void TcpSocket::close_after_write() {
    if (output_.total == 0) {
        close();
        return;
    }
    // The descriptor stays open. Further writes are refused, the flushes go on, and Service
    // deletes the socket when the output is gone or an error is set.
    state_ = kClosed;
}

void TcpSocket::reset(bool abortive, uint32_t new_state) {
    // Has to come before state_ changes, since the state tells whether a lookup is running whose
    // callback would still reach this socket.
    if (state_ == kResolving && dns_request_) dns_request_->cancelled.store(true);
    dns_request_.reset();
    Socket::close(abortive);
    clear(input_);
    clear(output_);
    state_ = new_state;
    set_timeout_seconds(0);
}

SockAddr TcpSocket::get_peer_ip() {
    remote_address_ = Socket::get_peer_ip();
    return remote_address_;
}

void TcpSocket::Release() {
    NetworkLockHolder lock;
    // Service deletes a closed socket only when no hold is left, so dropping one has to ask for a
    // round. The caller must not use the socket after giving up its hold.
    holds_.fetch_sub(1);
    add_flags(kNeedsService);
}

void TcpSocket::take_over(TcpSocket& other) {
    // The event records of the other socket come off while it still has its descriptor; after the
    // move they would report to the wrong socket.
    remove(other.read_record());
    remove(other.write_record());
    SetDescriptor(other.fd_);
    // Otherwise closing the other socket would close the connection that now belongs here.
    other.fd_ = -1;
    set_flags(other.flags());
    Socket::take_over(read_record(), other.read_record());
    Socket::take_over(write_record(), other.write_record());
    if (fd_ >= 0) update_events();
    state_ = other.state_;
    SOFT_ASSERT(is_consistent(other.input_));
    SOFT_ASSERT(is_consistent(other.output_));
    // Bytes that were received but not processed, and output not yet sent, move along, so the
    // stream continues without a gap.
    input_.MoveFrom(other.input_);
    output_.MoveFrom(other.output_);
    connect_micros_ = other.connect_micros_;
    outgoing_ = other.outgoing_;
    other.state_ = kClosed;
    other.set_flags(kStream);
    if (other.rate_) remote_address_ = other.remote_address_;
    // The input that moved over may be complete already, and no new event would announce it.
    add_flags(kNeedsService);
    if (state_ == kConnected) get_peer_ip();
}

// The leading :: is needed here and in the methods below, because the member name hides the free
// function that works on the queue.
char* TcpSocket::read_line(int* len) {
    return ::read_line(input_, network().Pool(), len);
}

bool TcpSocket::read(void* dst, size_t n) {
    return ::read(input_, dst, n);
}

bool TcpSocket::peek(void* dst, size_t n) {
    return ::peek(input_, dst, n);
}

const char* TcpSocket::contiguous(size_t n) {
    return ::contiguous(input_, n);
}

char* TcpSocket::pullup(size_t n) {
    return ::pullup(input_, network().Pool(), n);
}

bool TcpSocket::input_starts_with(const char* text) {
    return starts_with_nocase(input_, text);
}
