/*
 * Turns epoll readiness into records per descriptor and filter that carry their owner's pointer.
 * SetInterest keeps the owners in a table indexed by descriptor, and Apply mirrors each change
 * into epoll; before Open has succeeded, such changes are dropped. Wait fills the ready array, and
 * Collect then matches it against the table as it stands by then and empties it. Trigger ends a
 * Wait through an eventfd registered in the same epoll instance.
 */
#include "sync/net/event_queue.h"

#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {
// Cannot collide with a descriptor: Apply stores non-negative descriptors, which widen to far
// smaller values.
constexpr uint64_t kWakeTag = UINT64_MAX;
}  // namespace

EventQueue::~EventQueue() {
    if (wake_fd_ >= 0) close(wake_fd_);
    if (epoll_fd_ >= 0) close(epoll_fd_);
}

bool EventQueue::Open() {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return false;
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) {
        // close may overwrite errno, and the caller needs the eventfd error.
        int error = errno;
        close(epoll_fd_);
        epoll_fd_ = -1;
        errno = error;
        return false;
    }
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.u64 = kWakeTag;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event);
    return true;
}

// epoll holds one registration per descriptor, so both filters share one mask. With both set,
// removing the read owner leaves a modification to EPOLLOUT alone.
void EventQueue::Apply(int fd, Interest& interest) {
    uint32_t events = 0;
    if (interest.read != nullptr) events |= EPOLLIN | EPOLLRDHUP;
    if (interest.write != nullptr) events |= EPOLLOUT;
    epoll_event event = {};
    event.events = events;
    event.data.u64 = static_cast<uint64_t>(fd);
    // An empty mask would not do, as epoll reports EPOLLERR and EPOLLHUP even when unasked and
    // would keep waking Wait.
    if (events == 0) {
        if (interest.in_epoll) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
        interest.in_epoll = false;
    } else if (interest.in_epoll) {
        epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event);
    } else {
        // A descriptor closed without its interest removed left epoll by
        // itself; its number may be back for a new socket.
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0 && errno == EEXIST)
            epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event);
        interest.in_epoll = true;
    }
}

void EventQueue::SetInterest(int fd, int16_t filter, void* owner, bool on) {
    if (fd < 0 || epoll_fd_ < 0) return;
    if (static_cast<size_t>(fd) >= interest_.size()) interest_.resize(fd + 1);
    Interest& interest = interest_[fd];
    void*& slot = filter == kFilterRead ? interest.read : interest.write;
    void* wanted = on ? owner : nullptr;
    if (slot == wanted) return;
    slot = wanted;
    Apply(fd, interest);
}

int EventQueue::Wait(int timeout_ms) {
    // Cleared first, so that a time-out or failure leaves Collect nothing stale.
    ready_count_ = 0;
    last_timeout_ms_ = timeout_ms;
    int n = epoll_wait(epoll_fd_, ready_, kMaxEvents, timeout_ms);
    if (n > 0) ready_count_ = n;
    return n;
}

int EventQueue::Collect(KernelEvent* out) {
    int count = 0;
    for (int i = 0; i < ready_count_ && count < kMaxEvents; ++i) {
        const epoll_event& raw = ready_[i];
        if (raw.data.u64 == kWakeTag) {
            uint64_t value = 0;
            // Reading resets the eventfd counter, so several triggers yield one wake-up event.
            // Left unread, the level-triggered descriptor would end each later Wait at once.
            ssize_t ignored = read(wake_fd_, &value, sizeof(value));
            (void)ignored;
            out[count++] = KernelEvent{kWakeupIdent, kFilterUser, 0, 0, nullptr};
            continue;
        }
        int fd = static_cast<int>(raw.data.u64);
        if (static_cast<size_t>(fd) >= interest_.size()) continue;
        const Interest& interest = interest_[fd];
        bool error = (raw.events & EPOLLERR) != 0;
        bool hangup = (raw.events & EPOLLHUP) != 0;
        bool read_hangup = hangup || error || (raw.events & EPOLLRDHUP) != 0;
        if (interest.read != nullptr &&
            (raw.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
            KernelEvent event{fd, kFilterRead, 0, 0, interest.read};
            if (read_hangup) {
                event.flags = kEof;
                // Bytes can still be unread when the peer has closed; the count tells the owner
                // what is left, and stays 0 if the ioctl fails.
                int waiting = 0;
                if (ioctl(fd, FIONREAD, &waiting) == 0) event.data = waiting;
            }
            out[count++] = event;
        }
        // The read record may have taken the last place. Readiness left out here is reported again
        // by a later Wait, as epoll is level-triggered.
        if (count < kMaxEvents && interest.write != nullptr &&
            (raw.events & (EPOLLOUT | EPOLLHUP | EPOLLERR))) {
            KernelEvent event{fd, kFilterWrite, 0, 0, interest.write};
            if (hangup || error) event.flags = kEof;
            out[count++] = event;
        }
    }
    ready_count_ = 0;
    return count;
}

void EventQueue::Trigger() {
    // Counted even when there is no eventfd to write to.
    triggers_.fetch_add(1);
    if (wake_fd_ < 0) return;
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd_, &one, sizeof(one));
    (void)ignored;
}
