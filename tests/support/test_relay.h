// The project's test relay: devices connect over TCP and send relay packets,
// each behind a 34-byte header (size 2 bytes big-endian, header included;
// version 1; type; six zero bytes; peer id 20 bytes; connection id 4 bytes
// big-endian). RELAY_REGISTER (1) names the connection's device. A packet
// for a registered device is forwarded to it with the sender's id in place
// of the receiver's; a packet for an unknown device is answered with
// RELAY_CLOSE (5). Every packet is recorded, with the raw bytes of each
// connection, and the test can write raw bytes to a device.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_tcp_server.h"

namespace testserver {

struct RelayPacket {
    uint16_t size = 34;
    uint8_t version = 1;
    uint8_t type = 0;
    std::string peer = std::string(20, '\0');
    uint32_t id = 0;
    std::string payload;

    std::string Bytes() const {
        std::string out;
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(size));
        out.push_back(static_cast<char>(version));
        out.push_back(static_cast<char>(type));
        out.append(6, '\0');
        out += peer;
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(id >> shift));
        return out + payload;
    }
    // Packets from the front of `bytes`, which keeps what is incomplete.
    static std::vector<RelayPacket> Take(std::string& bytes) {
        std::vector<RelayPacket> packets;
        while (bytes.size() >= 34) {
            RelayPacket packet;
            packet.size = static_cast<uint16_t>(static_cast<uint8_t>(bytes[0]) << 8 |
                                                static_cast<uint8_t>(bytes[1]));
            if (packet.size < 34 || bytes.size() < packet.size) break;
            packet.version = static_cast<uint8_t>(bytes[2]);
            packet.type = static_cast<uint8_t>(bytes[3]);
            packet.peer = bytes.substr(10, 20);
            for (int i = 30; i < 34; ++i)
                packet.id = packet.id << 8 | static_cast<uint8_t>(bytes[i]);
            packet.payload = bytes.substr(34, packet.size - 34u);
            bytes.erase(0, packet.size);
            packets.push_back(packet);
        }
        return packets;
    }
};

class TestRelay : public TcpServer {
public:
    struct Received {
        int fd;
        RelayPacket packet;
    };

    ~TestRelay() override { Stop(); }

    std::vector<Received> Packets() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return packets_;
    }
    size_t CountOf(uint8_t type) const {
        std::lock_guard<std::mutex> hold(mutex_);
        size_t count = 0;
        for (const Received& received : packets_) count += received.packet.type == type;
        return count;
    }
    // Everything a connection sent, in order.
    std::string RawFrom(int fd) const {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = raw_.find(fd);
        return found == raw_.end() ? std::string() : found->second;
    }
    // The connection of a registered device, or -1.
    int ConnectionOf(const std::string& peer) const {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = registered_.find(peer);
        return found == registered_.end() ? -1 : found->second;
    }
    size_t registered() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return registered_.size();
    }

protected:
    void OnData(int fd, Peer& peer) override {
        raw_[fd] += peer.unread;
        pending_[fd] += peer.unread;
        peer.unread.clear();
        for (RelayPacket& packet : RelayPacket::Take(pending_[fd])) {
            packets_.push_back({fd, packet});
            if (packet.type == 1) {
                registered_[packet.peer] = fd;
                continue;
            }
            auto target = registered_.find(packet.peer);
            if (target == registered_.end()) {
                if (packet.type != 5) {
                    RelayPacket close = packet;
                    close.type = 5;
                    close.size = 34;
                    close.payload.clear();
                    Send(fd, close.Bytes());
                }
                continue;
            }
            RelayPacket forward = packet;
            forward.peer = SenderOf(fd);
            Send(target->second, forward.Bytes());
        }
    }
    void OnClosed(int fd, Peer& /*peer*/) override {
        for (auto it = registered_.begin(); it != registered_.end();) {
            if (it->second == fd)
                it = registered_.erase(it);
            else
                ++it;
        }
    }

private:
    std::string SenderOf(int fd) const {
        for (const auto& [peer, registered_fd] : registered_)
            if (registered_fd == fd) return peer;
        return std::string(20, '\0');
    }

    std::vector<Received> packets_;
    std::map<int, std::string> raw_;
    std::map<int, std::string> pending_;
    std::map<std::string, int> registered_;
};

}  // namespace testserver
