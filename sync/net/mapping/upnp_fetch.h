// One device's HTTP exchanges of the UPnP client, one after the other on a
// new connection each: the description fetch, then the SOAP actions of the
// mapping flow (listing, deleting, adding, asking the external address), or
// the removals at stop. The network thread owns it; it deletes itself once
// its last exchange has ended.
//
// Threads: as Socket.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/net/mapping/upnp.h"
#include "sync/net/socket.h"

// The parts of an "http://host[:port][/path]" location whose host is an
// IPv4 literal (host order); false for anything else.
struct UpnpUrl {
    uint32_t host = 0;
    uint16_t port = 80;
    std::string path = "/";
    static bool Parse(const std::string& text, UpnpUrl* out);
};

// The flat tag reader of replies: for each tag its name (case kept), whether
// it ends an element, and the text up to the next "<".
struct UpnpTag {
    std::string name;
    bool end = false;
    std::string content;
};
std::vector<UpnpTag> UpnpScanTags(const std::string& body);

class UpnpFetch : public Socket {
public:
    enum Action : int32_t {
        kDescribe = 0,
        kAddPortMapping = 1,
        kDeletePortMapping = 2,
        kGetGenericPortMappingEntry = 3,
        kGetExternalIPAddress = 4,
    };
    enum Phase : int32_t {
        kPhaseDescription = 0,
        kPhaseListing = 1,
        kPhaseDeleteBeforeAdd = 3,
        kPhaseAdd = 4,
        kPhaseRemoveAtStop = 5,
        kPhaseExternalAddress = 6,
    };
    // A request that cannot be made, and a device that is no router.
    static constexpr int32_t kCannotSend = -4;
    static constexpr int32_t kNotARouter = -2;

    UpnpFetch(NetworkThread& network, std::shared_ptr<UpnpClient> client, size_t device);
    ~UpnpFetch() override;

    void OnEvent(uint32_t events) override;
    uint32_t GetEventMask() override;
    void OnTimeout() override;
    bool IsFinished() override { return finished_; }

    // Reads the device's description, then maps.
    void StartDescription(const UpnpUrl& location);
    // Removes the client's TCP mapping of the device (then its UDP one);
    // `share` goes with the request.
    void StartRemoval(std::shared_ptr<void> share);
    // Ends the request; the network thread deletes it.
    void Finish();

private:
    struct Mapping {
        uint32_t client = 0;
        uint16_t external = 0;
        uint16_t internal = 0;
        bool tcp = false;
    };
    enum Step : int32_t { kIdle, kConnecting, kSending, kReadingHead, kReadingBody };

    UpnpClient::Device& device() { return client_->devices_[device_]; }
    void Connect(uint32_t host, uint16_t port);
    void SendAction(Action action, Phase phase);
    void Fail(int code, const char* text);
    void OnWritable();
    void OnReadable();
    bool ParseHead();
    void Complete();
    void HandleDescription();
    void HandleActionReply();
    void OnResult(int32_t code);
    void DeviceError(int32_t code, const char* text);
    void ChooseAndMap();
    void NextProtocol();
    void AskExternalAddress();
    void Record(bool tcp, uint16_t external);
    std::string MappingText(bool tcp, uint16_t external) const;
    std::string RemovalText() const;
    uint32_t InternalClient() const;

    std::shared_ptr<UpnpClient> client_;
    size_t device_;
    std::shared_ptr<void> share_;
    bool finished_ = false;
    Step step_ = kIdle;
    UpnpUrl location_;
    std::string out_;
    size_t sent_ = 0;
    std::string in_;
    size_t head_length_ = 0;
    int64_t content_length_ = -1;
    bool at_end_ = false;
    Action action_ = kDescribe;
    Phase phase_ = kPhaseDescription;
    // The add and the removal.
    uint16_t external_port_ = 0;
    bool tcp_ = true;
    uint16_t remove_port_ = 0;
    bool remove_tcp_ = true;
    int32_t entry_index_ = 0;
    std::vector<Mapping> existing_;
    bool retry_allowed_ = false;
    // The reply's fields.
    int32_t error_code_ = -1;
    Mapping reply_;
    uint32_t reply_external_address_ = 0;
    UpnpClient::RouterDescription names_;
};
