/*
 * Drives a set of UDP sockets for the uTP3 engine and runs that engine for the length of one
 * events loop. The handler keeps a record per socket, and batches are bounded by the shared
 * quotas: sends are cut to the budget beforehand, while receives are charged afterwards and leave
 * a debt that must be paid before more is read. The runner sets up the listener, the service
 * threads and, if it wins the claim, the timer that refills the quotas. Its destructor depends on
 * a fixed order: stop, wake the readers, join, then drain.
 */
#include "sync/net/udp_utp3_host.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "sync/logging/pnlog.h"
#include "sync/net/foreign_datagram_queue.h"
#include "sync/net/udp_socket_manager.h"
#include "sync/net/udp_stream_socket.h"
#include "sync/util/posix/thread_signal_stack.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/thread_timer.h"

namespace {

// How long a reader without a wake pipe waits for input before it looks at
// its stop flag again.
constexpr int kNoPipePollMs = 100;

// Monotonic, so a change of the wall clock cannot move the engine's time; a value means something
// only against another reading.
int64_t SteadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// ---------------------------------------------------------------------------
// Utp3CtxEventHandler

int64_t Utp3CtxEventHandler::PollBackoffMicros(uint64_t failures) {
    // An S-curve between the two limits: 0 earlier failures give about 1.8 s, 15 give 60.5 s (tanh
    // of 0, the midpoint) and 30 about 119.2 s.
    constexpr double kMin = 1000000.0;
    constexpr double kMax = 120000000.0;
    const double n = static_cast<double>(failures);
    return static_cast<int64_t>(kMin +
                                (kMax - kMin) * (std::tanh(n * 5.0 / 30.0 - 2.5) + 1.0) / 2.0);
}

Utp3CtxEventHandler::Utp3CtxEventHandler(
    const std::vector<std::shared_ptr<WrappedUdpSocket>>& sockets, ForeignDatagramQueue& queue,
    std::function<void()> wake, UdpShared& shared)
    : records_(new Record[sockets.size()]),
      record_count_(sockets.size()),
      queue_(queue),
      wake_(std::move(wake)),
      shared_(shared) {
    for (size_t i = 0; i < record_count_; ++i) {
        Record& record = records_[i];
        record.socket = sockets[i];
        record.fd = sockets[i]->fd();
        SockAddr local;
        // The port stays 0 when the local address cannot be read.
        if (sockets[i]->GetLocalAddr(&local)) record.port = local.port;
        record.send = shared_.quotas.send.AddConsumer();
        record.receive = shared_.quotas.receive.AddConsumer();
        // Non-blocking at both ends: WaitReadable drains the pipe until a read fails, and
        // WakeReaders must not hang on a full one. If the call fails, both ends stay -1 and the
        // reader polls with a timeout instead.
        if (pipe2(record.wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            LogMessage(kUdpLogCategory, "UDP: pipe() failed %d", errno);
            record.wake_pipe[0] = record.wake_pipe[1] = -1;
        }
        record.poll_set[0] = {record.fd, POLLIN, 0};
        record.poll_set[1] = {record.wake_pipe[0], POLLIN, 0};
    }
}

Utp3CtxEventHandler::~Utp3CtxEventHandler() {
    for (size_t i = 0; i < record_count_; ++i) {
        Record& record = records_[i];
        for (int& end : record.wake_pipe) {
            if (end >= 0) ::close(end);
            end = -1;
        }
        shared_.quotas.send.RemoveConsumer(record.send);
        shared_.quotas.receive.RemoveConsumer(record.receive);
    }
    // Threads the engine left unjoined must not outlive their handler.
    std::lock_guard<std::mutex> lock(threads_mutex_);
    // JoinThread erases the entries it takes, so what is left here are handles nobody joined.
    for (Thread& thread : threads_) {
        if (thread.thread.joinable()) thread.thread.join();
    }
}

// Returns how many messages went out, counted from the front of the array. A result below count
// means the budget ran out or a send failed; the remainder is left to the caller.
size_t Utp3CtxEventHandler::SendBatch(size_t socket_index, const Utp3::SockAddr& /*peer*/,
                                      const Utp3::SendMessage* messages, size_t count) {
    if (socket_index >= record_count_) return 0;
    Record& record = records_[socket_index];
    // Reported before the budget is read, so a sender that finds the budget empty still counts as
    // spending.
    shared_.quotas.Spending();
    const size_t allowed = std::min<uint64_t>(count, UdpQuota::Budget(*record.send));
    size_t sent = 0;
    for (; sent < allowed; ++sent) {
        const Utp3::SendMessage& message = messages[sent];
        // The head replaces the first bytes of data instead of preceding them: with length 1400
        // and head_length 20, 20 bytes come from head and 1380 from data + 20. The clamp keeps the
        // second part's length from wrapping below zero.
        const size_t head = std::min(message.head_length, message.length);
        iovec parts[2] = {
            {const_cast<uint8_t*>(message.head), head},
            {const_cast<uint8_t*>(message.data + head), message.length - head},
        };
        msghdr header{};
        header.msg_name = const_cast<sockaddr*>(message.address);
        header.msg_namelen = message.address_length;
        header.msg_iov = parts;
        header.msg_iovlen = 2;
        const ssize_t result = ::sendmsg(record.fd, &header, MSG_NOSIGNAL);
        if (result <= 0) break;
    }
    // Charged after the loop, so datagrams the kernel refused cost nothing.
    UdpQuota::Charge(*record.send, sent);
    return sent;
}

// Leaves through the first socket whatever the peer's family, and takes nothing from the send
// quota.
bool Utp3CtxEventHandler::SendTo(const Utp3::SockAddr& to, const uint8_t* data, size_t length) {
    if (record_count_ == 0) return false;
    return ::sendto(records_[0].fd, data, length, MSG_NOSIGNAL, to.get(), Utp3::SockAddr::kSize) >
           0;
}

int64_t Utp3CtxEventHandler::Now() {
    return SteadyMicros();
}

void Utp3CtxEventHandler::Log(const std::string& text) {
    LogMessage(kUdpLogCategory, "UDP: uTP3: %S", text.c_str());
}

uint32_t Utp3CtxEventHandler::Random() {
    uint32_t value = 0;
    GetRandomBytes(&value, sizeof value);
    return value;
}

// The lock is held until the thread object is stored, so JoinThread cannot find an entry half
// filled. Handles count up from 1.
uint64_t Utp3CtxEventHandler::StartThread(std::function<void()> function) {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    Thread& entry = threads_.emplace_back();
    entry.id = next_thread_++;
    entry.thread = StartThreadWithSignalStack(std::move(function));
    return entry.id;
}

void Utp3CtxEventHandler::JoinThread(uint64_t handle) {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(threads_mutex_);
        auto it = std::find_if(threads_.begin(), threads_.end(),
                               [handle](const Thread& entry) { return entry.id == handle; });
        // A handle can be joined once; an unknown or already joined one ends here.
        HARD_ASSERT(it != threads_.end());
        thread = std::move(it->thread);
        threads_.erase(it);
    }
    // Joined outside the lock, otherwise StartThread would block for as long as this thread keeps
    // running.
    if (thread.joinable()) thread.join();
}

bool Utp3CtxEventHandler::PayDebt(Record& record) {
    const uint64_t owed = record.debt.load(std::memory_order_relaxed);
    if (owed == 0) return true;
    shared_.quotas.Spending();
    const uint64_t paid = UdpQuota::Charge(*record.receive, owed);
    // fetch_sub returns the debt before the payment, so equality means nothing is left. With 10
    // owed and 4 paid it returns 10, the result is false and 6 remain.
    return record.debt.fetch_sub(paid, std::memory_order_relaxed) == paid;
}

// Fills entries from first onwards; only the first result.received of them hold datagrams. The
// batch ends when the entries are used up, the socket is empty or an unexpected error occurs.
Utp3::ReceiveResult Utp3CtxEventHandler::ReceiveBatch(size_t socket_index, Utp3::RecvEntry* first,
                                                      Utp3::RecvEntry* last, int64_t /*now*/) {
    Utp3::ReceiveResult result;
    if (socket_index >= record_count_) return result;
    Record& record = records_[socket_index];
    // While debt remains nothing is read, and the datagrams wait in the kernel's socket buffer.
    if (!PayDebt(record)) return result;
    for (Utp3::RecvEntry* entry = first; entry != last;) {
        // Cleared so that a family left from an earlier use of the entry is not taken for this
        // datagram's.
        entry->local.ss_family = AF_UNSPEC;
        ArenaSpan& span = entry->span;
        const ssize_t got = record.socket->RecvFromRaw(&entry->source, &entry->local, record.port,
                                                       span.data(), span.size());
        if (got > 0) {
            // Shrinks the span from its full room to the bytes that arrived.
            span.Truncate(static_cast<uint64_t>(got));
            ++result.received;
            ++entry;
            continue;
        }
        if (got == 0) continue;  // an empty datagram: the same entry again
        const int error = errno;
        // A refusal can be the network's answer to an earlier send and says nothing about waiting
        // input, so the same entry is tried again.
        if (error == EINTR || error == ECONNREFUSED) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) break;
        if (error == EMSGSIZE) {
            LogMessage(kUdpLogCategory,
                       "UDP: ATTN: lost packet larger than net.utp3.max_packet_size_with_headers, "
                       "consider changing limit");
            continue;
        }
        if (error == EBADF || error == EINVAL || error == ENOTSOCK) {
            LogMessage(kUdpLogCategory, "UDP: recvmsg failed %d", error);
        } else {
            LogMessage(kUdpLogCategory, "UDP: recvmsg unexpected error %d", error);
        }
        break;
    }
    if (result.received != 0) shared_.quotas.Spending();
    result.charged = UdpQuota::Charge(*record.receive, result.received);
    // The batch was read without asking the budget. If 64 datagrams arrive and 40 can be charged,
    // 24 become debt that PayDebt must clear before the next read.
    record.debt.fetch_add(result.received - result.charged, std::memory_order_relaxed);
    return result;
}

// True tells the reader to try ReceiveBatch, which may still find nothing, for instance after a
// wake-up. False means a bad index, a timeout or a failed poll.
bool Utp3CtxEventHandler::WaitReadable(size_t socket_index) {
    if (socket_index >= record_count_) return false;
    Record& record = records_[socket_index];
    // In debt the poll is skipped: unread datagrams would make it return at once and the reader
    // would spin. The 1 ms sleep leaves time for a refill.
    if (record.debt.load(std::memory_order_relaxed) != 0) {
        if (!PayDebt(record)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }
    // Without a wake pipe nothing can interrupt the wait, so it is short.
    const nfds_t count = record.wake_pipe[0] >= 0 ? 2 : 1;
    const int ready = ::poll(record.poll_set, count, count == 2 ? -1 : kNoPipePollMs);
    if (ready < 0) {
        LogMessage(kUdpLogCategory, "UDP: poll() failed %d", errno);
        // fetch_add returns the count before this failure, so the first one waits the curve's
        // value for 0. The counter lives in the shared state, so failures on other sockets
        // lengthen the pause too.
        const uint64_t failures = shared_.poll_failures.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::sleep_for(std::chrono::microseconds(PollBackoffMicros(failures)));
        return false;
    }
    if (ready == 0) return false;
    if (count == 2 && (record.poll_set[1].revents & POLLIN) != 0) {
        uint8_t drained[16];
        // Poll keeps reporting a pipe that still holds bytes, so several wake-ups are swallowed
        // together here.
        while (::read(record.wake_pipe[0], drained, sizeof drained) > 0) {
        }
        record.poll_set[1].revents = 0;
    }
    return true;
}

void Utp3CtxEventHandler::OnForeignDatagram(Utp3::RecvEntry& entry) {
    producing_ = true;
    queue_.Push(entry);
}

void Utp3CtxEventHandler::OnForeignBatchEnd() {
    // A batch without foreign datagrams neither publishes nor wakes. Otherwise the consumer is
    // woken once per batch, after Publish, so that it finds the entries.
    if (!producing_) return;
    producing_ = false;
    queue_.Publish();
    if (wake_) wake_();
}

void Utp3CtxEventHandler::WakeReaders() {
    for (size_t i = 0; i < record_count_; ++i) {
        // A reader without a pipe notices a stop by itself, since its poll times out. For the
        // others a failed write on a full pipe does no harm, as the pipe is readable already.
        if (records_[i].wake_pipe[1] < 0) continue;
        const char one = '1';
        (void)!::write(records_[i].wake_pipe[1], &one, 1);
    }
}

// This accessor and the two below need an index under the socket count; unlike the engine's calls
// they do not check it.
uint64_t Utp3CtxEventHandler::debt(size_t socket_index) const {
    return records_[socket_index].debt.load(std::memory_order_relaxed);
}

QuotaConsumer* Utp3CtxEventHandler::receive_consumer(size_t socket_index) const {
    return records_[socket_index].receive;
}

QuotaConsumer* Utp3CtxEventHandler::send_consumer(size_t socket_index) const {
    return records_[socket_index].send;
}

// ---------------------------------------------------------------------------
// Utp3Runner

Utp3Runner::Utp3Runner(UDPSocketManager& manager, bool enable_utp3, const SockAddr& address)
    : manager_(manager) {
    const std::shared_ptr<Utp3::IContext>& context = manager_.utp3_context_;
    if (enable_utp3) {
        // Made before the service threads start; the destructor drops it before it stops them.
        manager_.utp3_listener_ = UTP3SocketWrapper::MakeListener(context, manager_, address);
    }
    const int family = address.family;
    if (family == AF_INET || family == AF_INET6 || family == SockAddr::kInProcFamily) {
        context->StartServiceThreads(!enable_utp3);
    }
    UdpQuotas& quotas = manager_.shared().quotas;
    bool wanted = true;
    // The quotas are shared, so one runner at a time may refill them. Whoever turns the flag from
    // true to false owns the timer; the others keep refill_timer_ null.
    if (quotas.timer_wanted.compare_exchange_strong(wanted, false)) {
        quotas.Unpause();
        // Refilled at once, so the run does not begin by waiting for the first tick.
        quotas.send.Refill();
        quotas.receive.Refill();
        refill_timer_ = manager_.AddTimer(std::make_shared<ThreadTimer>(
            [this, &quotas] {
                // Nobody spent: nothing is due until somebody does.
                if (!quotas.RefillOrPause()) refill_timer_->due = 0;
            },
            UDPSocketManager::kSocketTimerUsec, UDPSocketManager::kSocketTimerUsec));
        // The waker gets the manager and not the runner: it has to wake the loop, whose next tick
        // calls ResumeRefills.
        UDPSocketManager* owner = &manager_;
        quotas.SetWaker([owner] { owner->Wake(); });
    }
}

void Utp3Runner::ResumeRefills() {
    // Without a timer another runner does the refilling, and a non-zero due means the timer is
    // still running. Only one that its own callback stopped is armed again here.
    if (!refill_timer_ || refill_timer_->due != 0) return;
    UdpQuotas& quotas = manager_.shared().quotas;
    if (quotas.paused()) return;
    // Not the whole pause's worth at once: a first refill's.
    quotas.send.Restart();
    quotas.receive.Restart();
    quotas.send.Refill();
    quotas.receive.Refill();
    refill_timer_->SetDelay(UDPSocketManager::kSocketTimerUsec);
}

Utp3Runner::~Utp3Runner() {
    UdpQuotas& quotas = manager_.shared().quotas;
    quotas.send.Restart();
    quotas.receive.Restart();
    if (refill_timer_) {
        // The waker goes first and the claim is given back last. In the other order a new owner
        // could have its own waker cleared by this runner.
        quotas.SetWaker(nullptr);
        quotas.Unpause();
        refill_timer_.reset();
        quotas.timer_wanted.store(true);
    }
    manager_.utp3_listener_.reset();
    const std::shared_ptr<Utp3::IContext>& context = manager_.utp3_context_;
    context->StopServiceThreads();
    // Must come between stop and join: a reader with a wake pipe polls without a timeout and would
    // not see the stop, so the join would hang.
    if (manager_.utp3_handler_) manager_.utp3_handler_->WakeReaders();
    context->JoinServiceThreads();
    // After the join the service threads can no longer add to the queue.
    manager_.DrainForeignDatagrams();
    // An exception leaving a destructor would end the process, so it is logged instead.
    try {
        context->ForceDisconnectSockets();
    } catch (const std::exception& error) {
        LogMessage(kUdpLogCategory, "UDP: UDPSocketManagerEventsLoop terminated, %S", error.what());
    }
}
