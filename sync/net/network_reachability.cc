/*
 * Bridges the kernel's address notifications to NetworkState. The constructor opens the routing
 * socket and an eventfd, makes the first check on the caller's thread and then starts the watcher;
 * if the set-up fails there is neither check nor thread. The watcher sleeps in poll, drains the
 * socket until it would block, and makes one check for the whole batch. The messages are only a
 * trigger: whether an address is left is asked afresh through the has_address hook.
 */
#include "sync/net/network_reachability.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sync/logging/pnlog.h"
#include "sync/net/local_addresses.h"
#include "sync/net/network_interfaces.h"
#include "sync/net/network_state.h"
#include "sync/settings/global_settings.h"
#include "sync/util/posix/thread_signal_stack.h"
#include "sync/util/posix/util_posix.h"

NetworkReachability::NetworkReachability(std::shared_ptr<NetworkState> state, Hooks hooks,
                                         std::shared_ptr<GeneralSettings> general)
    : state_(std::move(state)), hooks_(std::move(hooks)) {
    if (!hooks_.has_address) {
        if (general == nullptr) general = ProcessGeneralSettings();
        // The lambda holds its own shared pointer, so the settings stay alive for as long as the
        // watcher thread may ask.
        hooks_.has_address = [general] { return HasPrimaryAddress(*general); };
    }
    netlink_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl local = {};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (netlink_ < 0 || ::bind(netlink_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        (stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
        // EIO stands in for a missing errno, because a result of 0 means that the watch is
        // running.
        result_ = errno != 0 ? errno : EIO;
        LogMessage(LOG_NET, "NetworkReachability: address changes cannot be followed: %d (%s)",
                   static_cast<int>(result_), ErrnoToString(result_).c_str());
        // On each of these failures stop_ is still negative and no thread exists, so the
        // destructor finds nothing to join or close.
        if (netlink_ >= 0) ::close(netlink_);
        netlink_ = -1;
        return;
    }
    // Subscribed first, so that no change between the check and the thread
    // goes unseen.
    Check(*state_, hooks_.has_address(), true);
    thread_ = StartThreadWithSignalStack([this] { Run(); });
}

NetworkReachability::~NetworkReachability() {
    if (thread_.joinable()) {
        // Adding to the eventfd makes it readable and ends the endless poll. The descriptors are
        // closed only after the join, since the thread polls both.
        uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof(one));
        thread_.join();
    }
    if (netlink_ >= 0) ::close(netlink_);
    if (stop_ >= 0) ::close(stop_);
}

bool NetworkReachability::HasPrimaryAddress(const GeneralSettings& general) {
    return IsSpecifiedAddress(GetPrimaryLocalAddress(AF_INET, general)) ||
           IsSpecifiedAddress(GetPrimaryLocalAddress(AF_INET6, general));
}

void NetworkReachability::Check(NetworkState& state, bool has_address, bool first_run) {
    if (!has_address) {
        // The type is stored before the post because the message, when processed, reloads with the
        // type it then finds in the state.
        state.SetType(NetworkState::NO_NETWORK);
        state.PostNetworkChange(NetworkState::NO_NETWORK);
        return;
    }
    if (first_run && state.GetType() != NetworkState::NO_NETWORK) return;
    state.SetType(NetworkState::WIRED_NETWORK);
    state.PostNetworkChange(NetworkState::WIRED_NETWORK);
}

bool NetworkReachability::Drain() {
    bool changed = false;
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        sockaddr_nl sender = {};
        socklen_t sender_length = sizeof(sender);
        ssize_t got = ::recvfrom(netlink_, buffer, sizeof(buffer), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&sender), &sender_length);
        if (got < 0) {
            if (errno == EINTR) continue;
            // The kernel dropped messages for want of room: something changed.
            if (errno == ENOBUFS) {
                changed = true;
                continue;
            }
            return changed;
        }
        if (got == 0) return changed;
        // Only the kernel speaks for the machine's addresses.
        if (sender.nl_pid != 0) continue;
        const size_t size = static_cast<size_t>(got);
        size_t offset = 0;
        while (offset + sizeof(nlmsghdr) <= size) {
            nlmsghdr header;
            memcpy(&header, buffer + offset, sizeof(header));
            if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > size - offset) break;
            if (header.nlmsg_type == RTM_NEWADDR || header.nlmsg_type == RTM_DELADDR)
                changed = true;
            // Messages start on 4-byte boundaries: a length of 70 moves the offset by 72. An
            // offset rounded past the end fails the loop condition, so size - offset above cannot
            // wrap.
            offset += NLMSG_ALIGN(header.nlmsg_len);
        }
    }
}

void NetworkReachability::Run() {
    pollfd watched[2] = {{netlink_, POLLIN, 0}, {stop_, POLLIN, 0}};
    for (;;) {
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            LogMessage(LOG_NET, "NetworkReachability: waiting for address changes failed: %d",
                       errno);
            return;
        }
        // The stop signal is looked at first, so address changes still queued at shutdown are left
        // unread.
        if (watched[1].revents != 0) return;
        if (watched[0].revents == 0) continue;
        if (!Drain()) continue;
        changes_.fetch_add(1);
        Check(*state_, hooks_.has_address(), false);
    }
}
