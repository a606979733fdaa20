#include "sync/net/listen_socket.h"

#include <sys/socket.h>

#include <cerrno>

#include "sync/logging/pnlog.h"
#include "sync/net/network_errors.h"

namespace {
// Seconds a listener waits after running out of descriptors.
constexpr uint16_t kOutOfDescriptorsPause = 1;
}  // namespace

ListenSocket::ListenSocket(NetworkThread& network, AcceptFunction on_accept)
    : Socket(network), on_accept_(std::move(on_accept)) {}

bool ListenSocket::Open(const SockAddr& addr, bool reuse_port) {
    if (!make_socket(AddressFamilyOf(addr), SOCK_STREAM, 0)) return false;
    return listen(addr, reuse_port);
}

void ListenSocket::OnEvent(uint32_t events) {
    if ((events & kEventReadable) == 0) return;
    for (;;) {
        SockAddr peer;
        int fd = AcceptOne(peer);
        if (fd >= 0) {
            on_accept_(fd, peer);
            continue;
        }
        int error = errno;
        if (error == EINTR || error == ECONNABORTED) continue;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            ++accept_failures_;
            LogAlways("%S::%S[%p][%d] accept failed: %d (%s), pausing for %d s", class_name(),
                      "OnEvent", this, fd_, error, ErrnoToString(error).c_str(),
                      static_cast<int>(kOutOfDescriptorsPause));
            paused_ = true;
            set_timeout_seconds(kOutOfDescriptorsPause);
            update_events();
        }
        return;
    }
}

void ListenSocket::OnTimeout() {
    paused_ = false;
    update_events();
}
