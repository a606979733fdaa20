// Feeds arbitrary bytes, as the router of the local network answers, to the
// two port-mapping clients. The first byte chooses. Bit 0 clear: NAT-PMP;
// each value of the rest (see fuzz_input.h) is one datagram from the gateway,
// handed to the client's own reply step while its mapping cycle waits for
// replies (every value whose length is odd comes from another address or
// port, which the client must ignore). Bit 0 set: the rest is a UPnP device
// description as a router serves it, read by the tag reader the description
// step reads it with, and every control URL it names parsed as that step
// parses it.
//
// A NAT-PMP reply never maps a port unless it is a mapping reply of the
// gateway; a parsed URL keeps its path absolute.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/reached.h"
#include "sync/net/mapping/nat_pmp.h"
#include "sync/net/mapping/upnp_fetch.h"
#include "sync/net/network_thread.h"
#include "sync/util/net/network_lock.h"

namespace {

fuzz_reach::Path g_mapped("NAT-PMP: the gateway's reply mapped a port or named the address");
fuzz_reach::Path g_control("UPnP: a description's control URL read");

constexpr uint32_t kLocal = 0x7F000002;
constexpr uint32_t kGateway = 0x7F000001;
// Nothing listens there: the requests the cycle sends go nowhere.
constexpr uint16_t kGatewayPort = 9;

// The client with a mapping of 40000 asked for and its cycle waiting for the
// gateway's replies, made once for the run.
NatPmpClient& Client() {
    static NetworkThread* network = new NetworkThread();
    static NatPmpClient* client = [] {
        NatPmpClient::Environment environment;
        environment.primary_ipv4 = [] { return kLocal; };
        environment.netmask = [](uint32_t) { return 0xFF000000u; };
        environment.gateway_port = kGatewayPort;
        environment.local_port = 0;
        NetworkLockHolder lock;
        auto* made = new NatPmpClient(*network, std::move(environment));
        made->SetMapping(kLocal, 40000);
        made->MapPort();
        made->MapPort();
        return made;
    }();
    return *client;
}

void NatPmpReplies(fuzz_input::Reader& input) {
    NatPmpClient& client = Client();
    NetworkLockHolder lock;
    for (int count = 0; count < 64 && !input.Empty(); ++count) {
        const std::string datagram = input.Value();
        const auto* bytes = reinterpret_cast<const uint8_t*>(datagram.data());
        const uint16_t tcp = client.mapped_tcp_port();
        const uint16_t udp = client.mapped_udp_port();
        if (datagram.size() % 2 == 1) {
            client.HandleReply(bytes, datagram.size(), kGateway + 1, kGatewayPort);
            client.HandleReply(bytes, datagram.size(), kGateway, kGatewayPort + 1);
            if (client.mapped_tcp_port() != tcp || client.mapped_udp_port() != udp)
                __builtin_trap();
            continue;
        }
        client.HandleReply(bytes, datagram.size(), kGateway, kGatewayPort);
        const bool mapping = datagram.size() == 16 && (bytes[1] == 129 || bytes[1] == 130) &&
                             bytes[2] == 0 && bytes[3] == 0;
        if (!mapping && (client.mapped_tcp_port() != tcp || client.mapped_udp_port() != udp))
            __builtin_trap();
        if (mapping || (datagram.size() >= 12 && bytes[1] == 128 && bytes[2] == 0 && bytes[3] == 0))
            g_mapped.Hit();
    }
}

void UpnpDescription(const std::string& body) {
    for (const UpnpTag& tag : UpnpScanTags(body)) {
        if (tag.end) continue;
        UpnpUrl url;
        if (!UpnpUrl::Parse(tag.content, &url)) continue;
        if (url.path.empty() || url.path[0] != '/') __builtin_trap();
        g_control.Hit();
    }
}

}  // namespace

int PortMappingFuzzOne(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    fuzz_input::Reader input(data + 1, size - 1);
    if (data[0] & 1) {
        UpnpDescription(input.Rest());
    } else {
        NatPmpReplies(input);
    }
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return PortMappingFuzzOne(data, size);
}
#endif
