// A NAT-PMP gateway for tests, written from the protocol's description (RFC
// 6886) with its own small codec: it listens on a UDP address, records every
// request, and answers as the test tells it (a result code, the external
// port it grants, shortened replies, or nothing at all). It can also send a
// datagram from a second socket, as another host of the network would.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace fake_gateway {

struct NatPmpRequest {
    std::vector<uint8_t> bytes;
    uint8_t version() const { return bytes.size() > 0 ? bytes[0] : 0xFF; }
    uint8_t op() const { return bytes.size() > 1 ? bytes[1] : 0xFF; }
    uint16_t internal_port() const;
    uint16_t external_port() const;
    uint32_t lifetime() const;
};

class NatPmpGateway {
public:
    struct Behaviour {
        bool silent = false;
        uint16_t result = 0;
        // 0: grant the port asked for.
        uint16_t granted_tcp_port = 0;
        uint16_t granted_udp_port = 0;
        // Mapping replies of this many bytes (16 is the protocol's).
        size_t mapping_reply_length = 16;
        uint32_t external_address = 0xCB007107;  // 203.0.113.7
    };

    // Binds `address` (host order) with `port` 0 meaning any; `ok` tells.
    NatPmpGateway(uint32_t address, uint16_t port);
    ~NatPmpGateway();
    NatPmpGateway(const NatPmpGateway&) = delete;
    NatPmpGateway& operator=(const NatPmpGateway&) = delete;

    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    void SetBehaviour(const Behaviour& behaviour);
    std::vector<NatPmpRequest> Requests();
    size_t RequestCount();
    // Where the last request came from.
    sockaddr_in LastSender();
    // Sends `bytes` to the last sender from the gateway's socket, or from a
    // socket of its own on another port.
    void SendToClient(const std::vector<uint8_t>& bytes, bool from_other_port);

    // The protocol's replies, built here rather than by the client's code.
    static std::vector<uint8_t> MappingReply(uint8_t op, uint16_t result, uint16_t internal,
                                             uint16_t external, uint32_t lifetime);
    static std::vector<uint8_t> AddressReply(uint16_t result, uint32_t address);

private:
    void Run();
    void Answer(const NatPmpRequest& request, const sockaddr_in& from);

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::mutex mutex_;
    Behaviour behaviour_;
    std::vector<NatPmpRequest> requests_;
    sockaddr_in last_sender_ = {};
    std::thread thread_;
};

}  // namespace fake_gateway
