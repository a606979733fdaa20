// An Internet gateway device for tests, written from the UPnP device and
// SSDP descriptions with its own small HTTP and XML handling: it answers
// searches on a UDP address with its location, serves its description, and
// runs a port-mapping table behind a WANIPConnection:1 or WANPPPConnection:1
// control point. Every request is recorded; the test chooses how the device
// misbehaves.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake_gateway {

struct UpnpMappingEntry {
    uint16_t external = 0;
    std::string protocol;  // "TCP" or "UDP"
    std::string client;    // dotted IPv4
    uint16_t internal = 0;
    std::string description;
};

struct UpnpAction {
    std::string name;     // from the SOAPACTION header
    std::string service;  // the service type of the header
    std::string body;
    std::map<std::string, std::string> arguments;
};

class UpnpDevice {
public:
    enum class Service { kIp, kPpp, kNone };
    struct Behaviour {
        Service service = Service::kIp;
        std::string friendly_name = "Test Gateway";
        // Empty: the location of the device's own control point.
        std::string control_url;
        // What the search answer says; empty: the device's own location.
        std::string location;
        // Answers to every listing index past the table with its last entry.
        bool repeat_listing = false;
        // AddPortMapping fails this many times with `add_error`.
        int failing_adds = 0;
        int add_error = 718;
        uint32_t external_address = 0xCB007107;  // 203.0.113.7
        // A raw reply sent for every HTTP request instead of the protocol's.
        std::string raw_reply;
        // Accept connections and never answer.
        bool silent = false;
    };

    // Listens for searches on `ssdp_port` (0: any) and for HTTP on any port,
    // both on `address` (host order). With `join_group`, also on the SSDP
    // multicast group.
    UpnpDevice(uint32_t address, uint16_t ssdp_port, bool join_group = false);
    ~UpnpDevice();
    UpnpDevice(const UpnpDevice&) = delete;
    UpnpDevice& operator=(const UpnpDevice&) = delete;

    bool ok() const { return ok_; }
    uint16_t ssdp_port() const { return ssdp_port_; }
    uint16_t http_port() const { return http_port_; }
    std::string Location() const;

    void SetBehaviour(const Behaviour& behaviour);
    void AddMapping(const UpnpMappingEntry& entry);
    std::vector<UpnpMappingEntry> Mappings();
    std::vector<UpnpAction> Actions();
    int Count(const std::string& action);
    int SearchCount();
    int DescriptionCount();

private:
    void Run();
    void AnswerSearch(const std::string& text, const sockaddr_in& from);
    std::string Respond(const std::string& request);
    std::string Describe(const Behaviour& behaviour);
    std::string Control(const std::string& head, const std::string& body);

    bool ok_ = false;
    uint32_t address_ = 0;
    int ssdp_fd_ = -1;
    int http_fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t ssdp_port_ = 0;
    uint16_t http_port_ = 0;
    std::mutex mutex_;
    Behaviour behaviour_;
    std::vector<UpnpMappingEntry> table_;
    std::vector<UpnpAction> actions_;
    int searches_ = 0;
    int descriptions_ = 0;
    std::vector<int> held_;  // silent connections
    std::thread thread_;
};

}  // namespace fake_gateway
