// Helpers for the tests of the network thread and its sockets: running code
// on the thread and waiting for what the thread does, and settings that a
// test changes and puts back.
#pragma once

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "sync/net/network_thread.h"
#include "sync/net/tcp_socket.h"
#include "sync/util/net/network_lock.h"

namespace net_test {

// A name of this host's loopback for the look-ups the tests make: "localhost"
// where the system knows it, else the dotted address, which the system
// resolver answers without a hosts file (a bare chroot has none).
inline const char* LoopbackName() {
    static const char* const name = [] {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const bool known = getaddrinfo("localhost", nullptr, &hints, &found) == 0;
        if (found) freeaddrinfo(found);
        return known ? "localhost" : "127.0.0.1";
    }();
    return name;
}

// Every address LoopbackName resolves to, each with `port`, in the system's
// order: a hosts file may give "localhost" ::1 as well, and first. A server
// that a program reaches by that name listens on all of them.
inline std::vector<SockAddr> LoopbackNameAddresses(uint16_t port) {
    std::vector<SockAddr> addresses;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(LoopbackName(), nullptr, &hints, &found) != 0) return addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        SockAddr address(entry->ai_addr);
        address.port = port;
        bool seen = false;
        for (const SockAddr& known : addresses) seen = seen || known == address;
        if (!seen) addresses.push_back(address);
    }
    freeaddrinfo(found);
    return addresses;
}

// A blocking TCP socket connected to `port` on 127.0.0.1; the test fails
// when it does not connect.
inline int ConnectLoopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    return fd;
}

// Runs `function` on the network thread and waits for it.
inline bool RunOnNetwork(NetworkThread& network, std::function<void()> function) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    network.Post([function = std::move(function), done] {
        function();
        done->set_value();
    });
    return finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// Polls `check` under the network lock until it holds or `limit` passes.
inline bool WaitUntil(const std::function<bool()>& check,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            NetworkLockHolder lock;
            if (check()) return true;
        }
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Sends back whatever arrives and goes once the peer has closed.
class EchoSocket : public TcpSocket {
public:
    explicit EchoSocket(NetworkThread& network) : TcpSocket(network) {}
    bool ProcessInput() override {
        if (error() != 0) {
            close_after_write();
            return false;
        }
        const size_t n = static_cast<size_t>(input_size());
        if (n != 0) write(pullup(n), n);
        return false;
    }
};

// Sets a boolean setting and puts the old value back when it goes.
class SettingOverride {
public:
    SettingOverride(std::atomic<bool>& setting, bool value)
        : setting_(setting), old_(setting.load()) {
        setting.store(value);
    }
    ~SettingOverride() { setting_.store(old_); }
    SettingOverride(const SettingOverride&) = delete;
    SettingOverride& operator=(const SettingOverride&) = delete;

private:
    std::atomic<bool>& setting_;
    bool old_;
};

}  // namespace net_test
