// Feeds arbitrary bytes to the management client as its server would send
// them: the input is cut into frames (a 4-byte big-endian length, then the
// bytes; a length past the end takes what is left) and each frame goes
// through the client's receive path: the JSON reading and the dispatch by
// type, with the authorisation answers, confirmations and policies that
// change its state. Whatever arrives, the client keeps a state it names and
// never sends more than one answer per frame plus its registrations.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sync/management/managed_client.h"
#include "sync/management/managed_client_host.h"

namespace {

class Link : public ManagementLink {
public:
    void Send(const std::string&) override { ++sent; }
    void Close() override {}
    void SetTimeout(uint32_t) override {}
    int64_t GetLastSendTime() const override { return 0; }
    std::shared_ptr<ByteVector> GetPeerFingerprint() const override {
        return std::make_shared<ByteVector>(32, 7);
    }
    SockAddr GetLocalAddress() const override { return SockAddr(); }
    SockAddr GetRemoteAddress() const override { return SockAddr(); }
    size_t sent = 0;
};

class Connector : public ManagementConnector {
public:
    std::unique_ptr<ManagementLink> Open(const ManagementLinkRequest&,
                                         ManagementLinkEvents*) override {
        auto link = std::make_unique<Link>();
        current = link.get();
        ++opened;
        return link;
    }
    Link* current = nullptr;
    size_t opened = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto connector = std::make_shared<Connector>();
    ManagedClient::Services services;
    services.connector = connector;
    int64_t now = 100;
    services.clock.steady = [&now] { return now; };
    services.clock.wall = [] { return int64_t{1700000000}; };
    services.clock.random = [] { return 7u; };
    auto client = std::make_shared<ManagedClient>(std::weak_ptr<RunContext>(), services);
    auto config = std::make_shared<ManagementServerConfig>();
    config->host = "127.0.0.1:8444";
    client->Init(nullptr, config);
    client->CheckConnection(true);
    if (connector->current != nullptr) client->OnLinkEstablished(connector->current);
    size_t at = 0;
    size_t frames = 0;
    while (at < size && connector->current != nullptr) {
        size_t length = 0;
        for (int i = 0; i < 4 && at < size; ++i) length = (length << 8) | data[at++];
        if (length > size - at) length = size - at;
        const std::string frame(reinterpret_cast<const char*>(data) + at, length);
        at += length;
        ++frames;
        client->OnLinkMessage(connector->current, frame);
        now += 7;
        client->OnSecondsTick(now);
    }
    if (std::string(ManagedClient::GetStateName(client->GetState())) == "UNKNOWN") __builtin_trap();
    if (connector->current != nullptr &&
        connector->current->sent > 2 * frames + 2 * connector->opened + 1)
        __builtin_trap();
    return 0;
}
