/*
 * Runs the descriptor's life from creation through listening or transfer to closing, while
 * matching kernel interest to what the derived class asks for. GetEventMask supplies the wanted
 * events, update_events removes those already known to be ready, and the two records carry the
 * result to the event queue. Closing the descriptor does not destroy the object: it is marked for
 * service, and Service later decides on deletion. Interest is withdrawn before a descriptor is
 * closed, because the kernel may reuse its number at once.
 */
#include "sync/net/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <typeinfo>

#include "sync/logging/pnlog.h"
#include "sync/net/network_thread.h"
#include "sync/settings/global_settings.h"
#include "sync/util/net/network_lock.h"
#include "sync/util/type_name.h"

namespace {

constexpr uint32_t kLogSocket = LOG_NET | LOG_DETAIL1;

bool IsV4(const SockAddr& addr) {
    return addr.family == AF_INET || addr.IsV4Mapped();
}

}  // namespace

bool IsUnspecifiedHost(const SockAddr& addr) {
    if (IsV4(addr)) return addr.GetIPv4() == 0;
    for (uint8_t byte : addr.address)
        if (byte != 0) return false;
    return true;
}

int AddressFamilyOf(const SockAddr& addr) {
    return IsV4(addr) ? AF_INET : addr.family;
}

socklen_t ToSystemAddress(const SockAddr& addr, sockaddr_storage* out) {
    return (addr.IsV4Mapped() ? addr.ToIPv4() : addr).ToSockaddr(out);
}

// Both records keep ident -1 until SetDescriptor runs, so no interest can be registered before a
// descriptor exists.
Socket::Socket(NetworkThread& network) : network_(&network) {
    read_record_.filter = EventQueue::kFilterRead;
    read_record_.owner = this;
    write_record_.filter = EventQueue::kFilterWrite;
    write_record_.owner = this;
    network.AddSocket(this);
}

Socket::~Socket() {
    remove(read_record_);
    remove(write_record_);
    if (fd_ >= 0) {
        network_->ForgetLaterEvents(this);
        ::close(fd_);
        fd_ = -1;
    }
}

std::string Socket::class_name() const {
    return ReadableTypeName(typeid(*this));
}

void Socket::set_error(int code, const char* text) {
    (void)code;
    (void)text;
}

// After true the object is gone and must not be touched. With the base IsFinished, a closed socket
// that has no other flags takes two calls: the first clears kNeedsService and leaves the flags at
// 0, the second deletes it.
bool Socket::Service() {
    if (IsFinished()) {
        remove_from_list();
        delete this;
        return true;
    }
    clear_flags(kNeedsService);
    return false;
}

bool Socket::IsNetworkProtocolDisabled(int family) {
    if ((options_ & kRestricted) == 0) return false;
    const GeneralSettings& general = network_->General();
    if ((family == AF_INET && general.net_disable_ipv4.load()) ||
        (family == AF_INET6 && general.net_disable_ipv6.load()) || network_->HasNoNetwork())
        return true;
    if (!general.use_only_bind_interface.load()) return false;
    SockAddr interface = network_->InterfaceAddress();
    int interface_family = IsV4(interface) ? AF_INET : interface.family;
    if (interface_family == family && !IsUnspecifiedHost(interface)) return false;
    std::string bind_interface = general.bind_interface.Copy();
    LogMessage(kLogSocket,
               "%S::%S[%p][%d] Network protocol is disabled by bind_interface=%s, interface=%a",
               class_name().c_str(), "IsNetworkProtocolDisabled", this, fd_, bind_interface.c_str(),
               &interface);
    return true;
}

void Socket::SetDescriptor(int fd) {
    fd_ = fd;
    read_record_.ident = fd;
    write_record_.ident = fd;
}

bool Socket::make_socket(int family, int type, int protocol) {
    if (IsNetworkProtocolDisabled(family)) {
        // Callers read errno after a false return, so a refusal by settings has to look like an
        // ordinary connect failure.
        errno = ECONNREFUSED;
        return false;
    }
    int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return false;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        // Logging and closing may both overwrite errno, so the cause is saved first and put back
        // for the caller.
        int error = errno;
        LogAlways("can't set created socket %d (%d,%d,%d) to nonblocking", fd, family, type,
                  protocol);
        ::close(fd);
        fd_ = -1;
        errno = error;
        return false;
    }
    SetDescriptor(fd);
    update_events();
    return true;
}

int Socket::bind(const SockAddr& addr) {
    if (addr.family != AF_INET && addr.family != AF_INET6) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    sockaddr_storage storage;
    socklen_t length = ToSystemAddress(addr, &storage);
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length);
}

bool Socket::listen(const SockAddr& addr, bool reuse_port) {
    if (fd_ < 0) return false;
    int one = 1;
    if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        (reuse_port && setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0)) {
        int error = errno;
        LogAlways("Can't make socket %d to reuse addr - %d %s", fd_, error, strerror(error));
    }
    // Keeps an IPv6 listener off IPv4 traffic, so that a separate IPv4 listener can hold the same
    // port. Failure is logged and tolerated.
    if (!IsV4(addr) && setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) != 0) {
        LogMessage(LOG_PEERWIRE | LOG_DETAIL2,
                   "%S::%S[%p][%d] failed to set IPV6_V6ONLY for %A: %d", class_name().c_str(),
                   "listen", this, fd_, &addr, errno);
    }
    if (bind(addr) != 0) {
        bool bound = false;
        // A port already in use is not fatal: the second attempt with port 0 lets the kernel
        // choose a free one. The socket may therefore listen on a port other than the one asked
        // for, and get_local_port gives the real one.
        if (errno == EADDRINUSE) {
            SockAddr any_port = addr;
            any_port.port = 0;
            bound = bind(any_port) == 0;
        }
        if (!bound) {
            int error = errno;
            close(false);
            errno = error;
            return false;
        }
    }
    LogMessage(kLogSocket, "%S::%S[%p][%d] bound listening socket %d to IP %A",
               class_name().c_str(), "listen", this, fd_, fd_, &addr);
    if (::listen(fd_, 10) != 0) {
        int error = errno;
        close(false);
        errno = error;
        return false;
    }
    // Clearing the flags stops old readiness from masking interest in new connections. The mask
    // must be zeroed along with the records, since update_events returns early on an unchanged
    // mask and would leave the removed filters unregistered.
    flags_ = 0;
    if (event_mask_ != 0) {
        event_mask_ = 0;
        remove(read_record_);
        remove(write_record_);
    }
    update_events();
    return true;
}

int Socket::accept(SockAddr& peer) {
    sockaddr_storage storage = {};
    socklen_t length = sizeof(storage);
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC);
    if (fd >= 0) peer = SockAddr(reinterpret_cast<sockaddr*>(&storage));
    return fd;
}

void Socket::close(bool abortive) {
    event_mask_ = 0;
    if (fd_ >= 0) {
        if (abortive) {
            // Linger on with a zero timeout makes the close discard unsent data and reset a TCP
            // connection instead of ending it in the normal way.
            linger reset = {1, 0};
            setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        }
        remove(read_record_);
        remove(write_record_);
        network_->ForgetLaterEvents(this);
        ::close(fd_);
        fd_ = -1;
    }
    clear_flags(kReadable | kWritable | kReadThrottled);
    // Set even when the descriptor was already closed, so that the loop visits the socket and can
    // finish it.
    add_flags(kNeedsService);
}

void Socket::close_and_delete() {
    remove_from_list();
    delete this;
}

void Socket::remove_from_list() {
    network_->RemoveSocket(this);
}

// A direction already flagged ready, or throttled for reading, needs no kernel event. If the
// socket wants 0x3 and kReadable is set, the mask becomes 0x2 and only the write record stays on.
// Code that changes these flags must call this again to restore interest.
void Socket::update_events() {
    if (fd_ < 0) return;
    uint32_t mask = GetEventMask();
    if ((flags_ & (kReadable | kReadThrottled)) != 0) mask &= ~kEventReadable;
    if ((flags_ & kWritable) != 0) mask &= ~kEventWritable;
    if (mask == event_mask_) return;
    event_mask_ = mask;
    // 0x805 is readable, hangup or connected, and 0x802 is writable or connected, so waiting for a
    // connect turns on both filters.
    bool read = (mask & 0x805) != 0 && !(has_flags(kStream) && AtEndOfStream());
    bool write = (mask & 0x802) != 0;
    set_interest(read_record_, read);
    set_interest(write_record_, write);
}

void Socket::Change(KevHandler& record, bool add) {
    SOFT_ASSERT(record.ident >= 0 && record.ident < network_->DescriptorBound());
    network_->Events().SetInterest(record.ident, record.filter, record.owner, add);
}

// Switching in either direction also clears the fired bit, so a newly registered record starts as
// not yet fired.
void Socket::set_interest(KevHandler& record, bool on) {
    if (on == record.Registered()) return;
    Change(record, on);
    record.state_bits =
        static_cast<uint8_t>((record.state_bits & ~(KevHandler::kRegistered | KevHandler::kFired)) |
                             (on ? KevHandler::kRegistered : 0));
}

// A persistent record only notes the bit and keeps its kernel interest. For other records interest
// is dropped while fired and added again when the bit is cleared.
void Socket::mark_fired(KevHandler& record, bool fired) {
    if (!record.Registered() || record.Fired() == fired) return;
    if ((record.state_bits & KevHandler::kPersistent) == 0) Change(record, !fired);
    record.state_bits = static_cast<uint8_t>(fired ? record.state_bits | KevHandler::kFired
                                                   : record.state_bits & ~KevHandler::kFired);
}

void Socket::remove(KevHandler& record) {
    if (!record.Registered()) return;
    Change(record, false);
    record.state_bits &= static_cast<uint8_t>(~(KevHandler::kRegistered | KevHandler::kFired));
}

// Moves a registration between sockets without closing the descriptor. The old interest is
// withdrawn first, because both records name the same descriptor. The filter is not copied, so
// both must be of the same kind, and fd_ is left alone in both sockets.
void Socket::take_over(KevHandler& record, KevHandler& other) {
    if (other.Registered())
        network_->Events().SetInterest(other.ident, other.filter, nullptr, false);
    record.ident = other.ident;
    record.state_bits = other.state_bits;
    record.owner = this;
    bool wanted = record.Registered() && !record.Fired();
    if (record.ident >= 0) Change(record, wanted);
    other.state_bits &= static_cast<uint8_t>(~(KevHandler::kRegistered | KevHandler::kFired));
}

SockAddr Socket::get_local_addr() const {
    if (fd_ < 0) return SockAddr();
    sockaddr_storage storage = {};
    socklen_t length = sizeof(storage);
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return SockAddr();
    return SockAddr(reinterpret_cast<sockaddr*>(&storage));
}

SockAddr Socket::get_local_addr_locked() const {
    NetworkLockHolder lock;
    return get_local_addr();
}

int Socket::get_local_port() const {
    if (fd_ < 0) return -1;
    sockaddr_storage storage = {};
    socklen_t length = sizeof(storage);
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return -1;
    return SockAddr(reinterpret_cast<sockaddr*>(&storage)).port;
}

SockAddr Socket::get_peer_ip() {
    sockaddr_storage storage = {};
    socklen_t length = sizeof(storage);
    if (fd_ < 0 || getpeername(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        LogMessage(kLogSocket, "%S::%S[%p][%d] failed to getpeername(): %d", class_name().c_str(),
                   "get_peer_ip", this, fd_, errno);
        return SockAddr();
    }
    return SockAddr(reinterpret_cast<sockaddr*>(&storage));
}

// Sets only the idle time before the first probe; probe interval and count stay at the system's
// values.
void Socket::set_keepalive(int seconds) {
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof(seconds));
}

namespace {
int GetIntOption(int fd, int level, int name, int fallback) {
    int value = 0;
    socklen_t length = sizeof(value);
    return getsockopt(fd, level, name, &value, &length) == 0 ? value : fallback;
}
}  // namespace

int Socket::get_send_buffer() const {
    return GetIntOption(fd_, SOL_SOCKET, SO_SNDBUF, -1);
}

// Linux doubles the requested size for its own bookkeeping, so after setting 65536 the getter can
// report 131072.
void Socket::set_send_buffer(int bytes) {
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
}

int Socket::get_receive_buffer() const {
    return GetIntOption(fd_, SOL_SOCKET, SO_RCVBUF, -1);
}

void Socket::set_receive_buffer(int bytes) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

// Reading SO_ERROR also clears it, so a second call does not return the same pending error.
int Socket::get_socket_error() const {
    return GetIntOption(fd_, SOL_SOCKET, SO_ERROR, ENOSYS);
}

void Socket::set_tcp_nodelay(bool on) {
    if (fd_ < 0) return;
    int value = on ? 1 : 0;
    if (setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) != 0) {
        LogMessage(kLogSocket, "%S::%S[%p][%d] failed to set TCP_NODELAY to %d - error: %d",
                   class_name().c_str(), "set_tcp_nodelay", this, fd_, value, errno);
    }
}

bool Socket::get_tcp_nodelay() const {
    return fd_ >= 0 && GetIntOption(fd_, IPPROTO_TCP, TCP_NODELAY, 0) != 0;
}

// Success with a count of 0 for a non-empty request means end of stream on a stream socket, while
// an empty queue comes back as EAGAIN. The count is written only on success.
int Socket::readv(const iovec* pieces, int count, size_t* done) {
    ssize_t n;
    do {
        n = ::readv(fd_, pieces, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    *done = static_cast<size_t>(n);
    return 0;
}

// A non-blocking send may take part of the data, so the caller must advance by the returned count
// and keep the rest.
int Socket::writev(const iovec* pieces, int count, size_t* done) {
    // sendmsg instead of writev: a peer that is gone gives EPIPE on any
    // thread, never SIGPIPE.
    msghdr message = {};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t n;
    do {
        n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    *done = static_cast<size_t>(n);
    return 0;
}
