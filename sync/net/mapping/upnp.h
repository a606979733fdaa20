// The UPnP client: finds Internet gateway devices of the local network with
// SSDP searches, reads each device's description for its WAN connection
// service (IP or PPP), and maps the peer port on it for TCP and, unless told
// otherwise, UDP through SOAP actions over HTTP, stepping past ports that the
// device has mapped for another computer; then it asks for the external
// address. A pass waits three quiet ticks after its last exchange; four
// passes without result make the client give up until it is initialised
// again. The mapped ports and the external address go to the "upnp.*"
// settings of the network thread's core, the last router mapped to its
// "upnp_cached_host", which the next pass asks first. Stop removes the
// client's mappings again.
//
// A device is only followed at an IPv4 address of the local subnet, for its
// description and for its control point alike: a search reply could
// otherwise steer the client's requests to any host. The device table has a
// bound, and every reply is cut at its bound.
//
// Threads: everything runs on the network thread or under the network lock;
// the mapped ports and the external address may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/util/net/sock_addr.h"

class NetworkThread;
class UpnpDatagramSocket;
class UpnpFetch;
struct GeneralSettings;

class UpnpClient : public std::enable_shared_from_this<UpnpClient> {
public:
    static constexpr uint16_t kSsdpPort = 1900;
    static constexpr uint32_t kSsdpGroup = 0xEFFFFFFA;  // 239.255.255.250
    static constexpr int32_t kQuietTicks = 3;
    static constexpr int32_t kPasses = 4;
    static constexpr uint16_t kConnectSeconds = 20;
    static constexpr int32_t kLastListingIndex = 255;
    static constexpr int32_t kPortBumps = 256;
    static constexpr size_t kMaxDevices = 64;
    static constexpr size_t kMaxDatagram = 2047;
    static constexpr size_t kMaxBody = 16383;
    static constexpr size_t kMaxHead = 8192;
    static constexpr size_t kMaxField = 127;

    struct Environment {
        // Host order; 0 when the machine has none.
        std::function<uint32_t()> primary_ipv4;
        std::function<uint32_t(uint32_t)> netmask;
        // The machine's IPv4 addresses, one search socket each; false when
        // they cannot be listed.
        std::function<bool(std::vector<uint32_t>&)> local_ipv4s;
        std::function<void(uint32_t)> on_external_address;
        // Where searches go, and the port notifications are heard on.
        SockAddr search_to = SockAddr::FromIPv4(kSsdpGroup, kSsdpPort);
        uint16_t notify_port = kSsdpPort;
    };
    // The machine's addresses as the core's general settings (the bind
    // interface) choose them; null: the process's.
    static Environment SystemEnvironment(std::shared_ptr<GeneralSettings> general);

    struct Device {
        std::string location;
        std::string control_url;  // empty until the description was read
        uint16_t mapped_tcp = 0;
        uint16_t mapped_udp = 0;
        bool queued = false;
        bool ppp = false;
    };
    struct RouterDescription {
        std::string friendly_name;
        std::string manufacturer;
        std::string model_name;
        std::string model_number;
    };

    UpnpClient(NetworkThread& network, Environment environment);
    ~UpnpClient();
    UpnpClient(const UpnpClient&) = delete;
    UpnpClient& operator=(const UpnpClient&) = delete;

    void Initialize(uint32_t local_ipv4, uint16_t port, bool tcp_only);
    // One step of the pass schedule, once a second.
    void Tick();
    // Removes the client's mappings from every device; once the last
    // removal has ended (at once without any), shuts the sockets and calls
    // `done` on the network thread.
    void Stop(std::function<void()> done);
    // Closes the search and notification sockets; the next pass makes new
    // ones.
    void Shutdown();
    // Shutdown, and ends every exchange at once: before the network thread
    // that holds them stops.
    void Abort();

    bool IsActive() const { return active_; }
    bool IsStopping() const { return stopping_; }
    uint16_t mapped_tcp_port() const { return mapped_tcp_.load(); }
    uint16_t mapped_udp_port() const { return mapped_udp_.load(); }
    uint32_t external_address() const { return external_address_.load(); }
    size_t live_requests() const { return live_.size(); }
    const std::vector<Device>& devices() const { return devices_; }
    const RouterDescription& router() const { return router_; }

    // The texts of the log lines.
    static const char* ErrorText(int32_t code);

private:
    friend class UpnpDatagramSocket;
    friend class UpnpFetch;

    uint32_t LocalAddress() const;
    // The machine's primary IPv4 address and its interface's mask (host order).
    uint32_t PrimaryIPv4() const;
    uint32_t SubnetMask() const;
    bool InSubnet(uint32_t address) const;
    bool CheckCachedHost();
    void QueueLocation(const std::string& location);
    void OnDatagram(const char* data, size_t length);
    void RemoveMappings(std::shared_ptr<void> share);
    void SendSearch();
    void FetchEnded(UpnpFetch* fetch);

    NetworkThread& network_;
    Environment environment_;
    uint32_t local_ = 0;
    uint16_t port_ = 0;
    int32_t countdown_ = 0;
    bool active_ = false;
    int32_t attempts_ = 0;
    bool tcp_only_ = false;
    bool stopping_ = false;
    std::vector<UpnpFetch*> live_;
    std::vector<UpnpDatagramSocket*> search_sockets_;
    UpnpDatagramSocket* listener_ = nullptr;
    std::vector<Device> devices_;
    RouterDescription router_;
    std::atomic<uint16_t> mapped_tcp_{0};
    std::atomic<uint16_t> mapped_udp_{0};
    std::atomic<uint32_t> external_address_{0};
};
