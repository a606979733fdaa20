// The NAT-PMP client: asks the local network's gateway to forward the peer
// port for TCP and UDP and to tell the external IPv4 address. The gateway is
// not discovered: it is the first host address of the primary address's
// subnet. A cycle sends its requests, keeps the socket open for the replies
// for ten ticks, reports once when no TCP mapping came back, and renews the
// mapping every 2521 ticks, well within the hour the gateway grants.
//
// Only replies from the gateway's address and port are taken: any other host
// of the network could otherwise set the external address or the mapped
// ports.
//
// Threads: everything runs on the network thread or under the network lock;
// the mapped ports and the external address may be read from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "sync/net/socket.h"

class NetworkThread;
struct GeneralSettings;

class NatPmpClient {
public:
    static constexpr uint16_t kGatewayPort = 5351;
    // Ticks between two mapping cycles, less one.
    static constexpr int32_t kRenewTicks = 2520;
    // Countdown values above this are the ticks that wait for replies.
    static constexpr int32_t kReplyWaitEnd = 2510;
    static constexpr uint32_t kLifetimeSeconds = 3600;
    static constexpr size_t kMaxReply = 2047;
    static constexpr uint8_t kOpExternalAddress = 0;
    static constexpr uint8_t kOpMapUdp = 1;
    static constexpr uint8_t kOpMapTcp = 2;

    // How the client finds its addresses; the system's by default, fixed
    // ones in tests.
    struct Environment {
        // Host order; 0 when the machine has no IPv4 address.
        std::function<uint32_t()> primary_ipv4;
        // The mask of the interface carrying the address (host order).
        std::function<uint32_t(uint32_t)> netmask;
        // Receives each external address the gateway reports (host order).
        std::function<void(uint32_t)> on_external_address;
        uint16_t gateway_port = kGatewayPort;
        // The local port the client binds to; a failed bind is no failure.
        uint16_t local_port = kGatewayPort;
    };
    // The machine's addresses as the core's general settings (the bind
    // interface) choose them; null: the process's.
    static Environment SystemEnvironment(std::shared_ptr<GeneralSettings> general);

    NatPmpClient(NetworkThread& network, Environment environment);
    ~NatPmpClient();
    NatPmpClient(const NatPmpClient&) = delete;
    NatPmpClient& operator=(const NatPmpClient&) = delete;

    // Asks for a new mapping of `port` (0: remove the client's mappings)
    // from `local_ipv4` (0: the primary address); the next ticks do the work.
    void SetMapping(uint32_t local_ipv4, uint16_t port);
    // One tick, once a second.
    void MapPort();
    void CloseSocket();

    // A mapping was asked for and its cycle has not reported yet.
    bool IsBusy() const { return report_pending_; }
    uint16_t mapped_tcp_port() const { return mapped_tcp_.load(); }
    uint16_t mapped_udp_port() const { return mapped_udp_.load(); }
    uint32_t external_address() const { return external_address_.load(); }
    uint16_t port() const { return port_; }
    bool has_socket() const { return socket_ != nullptr; }

    // The gateway of a local address: the first host of its subnet.
    static uint32_t GatewayFor(uint32_t local, uint32_t netmask) { return (local & netmask) | 1; }
    // The text of a result code.
    static const char* ResultText(uint16_t code);

    // One datagram from `sender` (host order address and port).
    void HandleReply(const uint8_t* data, size_t length, uint32_t sender, uint16_t sender_port);

private:
    class Channel : public Socket {
    public:
        Channel(NetworkThread& network, NatPmpClient* owner) : Socket(network), owner_(owner) {}
        void OnEvent(uint32_t events) override;
        uint32_t GetEventMask() override { return kEventReadable; }

    private:
        NatPmpClient* owner_;
    };

    uint32_t LocalAddress() const;
    bool CreateSocket();
    bool Send(const uint8_t* data, size_t length);
    bool SendMapping(uint8_t op, uint32_t lifetime);
    void ReadAll();

    NetworkThread& network_;
    Environment environment_;
    uint32_t local_ = 0;
    uint16_t port_ = 0;
    int32_t countdown_ = 0;
    bool report_pending_ = false;
    Channel* socket_ = nullptr;
    // Where the requests of the open socket went (host order).
    uint32_t gateway_ = 0;
    std::atomic<uint16_t> mapped_tcp_{0};
    std::atomic<uint16_t> mapped_udp_{0};
    std::atomic<uint32_t> external_address_{0};
};
