// The accept-and-read loop of the test servers: a TCP listener on one
// address, a thread that polls it and every accepted connection, and a
// handler called with each connection's unread bytes. Servers derive from
// it and answer through Send.
//
// Threads: the handler runs on the server's thread; Send, Drop and the
// accessors are safe from any thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testserver {

class TcpServer {
public:
    struct Peer {
        std::string ip;  // the remote address as the server sees it
        uint16_t port = 0;
        std::string unread;
    };

    virtual ~TcpServer() { Stop(); }

    // Listens on the IPv4 address (port 0: any free port); false on failure.
    bool Start(const std::string& ip = "127.0.0.1", uint16_t port = 0) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (listen_fd_ < 0) return false;
        int on = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) return false;
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listen_fd_, 16) != 0)
            return false;
        socklen_t length = sizeof address;
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ip_ = ip;
        if (pipe(wake_) != 0) return false;
        thread_ = std::thread([this] { Loop(); });
        return true;
    }
    void Stop() {
        if (!thread_.joinable()) return;
        stop_.store(true);
        Wake();
        thread_.join();
        std::lock_guard<std::mutex> hold(mutex_);
        for (auto& [fd, peer] : peers_) close(fd);
        peers_.clear();
        close(listen_fd_);
        close(wake_[0]);
        close(wake_[1]);
    }

    uint16_t port() const { return port_; }
    const std::string& ip() const { return ip_; }
    size_t accepted() const { return accepted_.load(); }
    size_t open_connections() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return peers_.size();
    }
    // Writes all of the bytes (blocking); false when the connection is gone.
    bool Send(int fd, const std::string& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t sent = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            at += static_cast<size_t>(sent);
        }
        return true;
    }
    // Closes every accepted connection.
    void DropAll() {
        std::lock_guard<std::mutex> hold(mutex_);
        for (auto& [fd, peer] : peers_) shutdown(fd, SHUT_RDWR);
    }
    std::vector<int> Connections() const {
        std::lock_guard<std::mutex> hold(mutex_);
        std::vector<int> fds;
        for (const auto& [fd, peer] : peers_) fds.push_back(fd);
        return fds;
    }

    // Polls until `done` holds; false after the limit.
    static bool WaitFor(const std::function<bool()>& done,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

protected:
    // The connection's unread bytes are in peer.unread; the handler takes
    // what it uses from the front. Runs under the server's mutex.
    virtual void OnData(int fd, Peer& peer) = 0;
    virtual void OnClosed(int /*fd*/, Peer& /*peer*/) {}

    mutable std::mutex mutex_;

private:
    void Wake() {
        const char byte = 0;
        if (write(wake_[1], &byte, 1) < 0) return;
    }
    void Loop() {
        while (!stop_.load()) {
            std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            {
                std::lock_guard<std::mutex> hold(mutex_);
                for (const auto& [fd, peer] : peers_) fds.push_back({fd, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents & POLLIN) Accept();
            if (fds[1].revents & POLLIN) {
                char drain[16];
                if (read(wake_[0], drain, sizeof drain) < 0) continue;
            }
            for (size_t i = 2; i < fds.size(); ++i)
                if (fds[i].revents != 0) Read(fds[i].fd);
        }
    }
    void Accept() {
        sockaddr_in from = {};
        socklen_t length = sizeof from;
        const int fd = accept(listen_fd_, reinterpret_cast<sockaddr*>(&from), &length);
        if (fd < 0) return;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        std::lock_guard<std::mutex> hold(mutex_);
        Peer& peer = peers_[fd];
        peer.ip = text;
        peer.port = ntohs(from.sin_port);
        accepted_.fetch_add(1);
    }
    void Read(int fd) {
        char buffer[4096];
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = peers_.find(fd);
        if (found == peers_.end()) return;
        if (got <= 0) {
            OnClosed(fd, found->second);
            close(fd);
            peers_.erase(found);
            return;
        }
        found->second.unread.append(buffer, static_cast<size_t>(got));
        OnData(fd, found->second);
    }

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::string ip_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> accepted_{0};
    std::map<int, Peer> peers_;
    std::thread thread_;
};

}  // namespace testserver
