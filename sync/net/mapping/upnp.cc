/*
 * Runs the discovery side of UPnP: a schedule stepped once a second, the SSDP sockets and the
 * table of devices. Tick starts a pass by queueing the cached router and sending a search; answers
 * and notifications come back through OnDatagram, and QueueLocation starts a UpnpFetch for a
 * location it accepts. The fetch does the HTTP work and writes its results into the client. While
 * a fetch is listed in live_ the schedule stands still, so a pass is judged after its exchanges
 * have ended. Stop and the reset between passes use the same fetch class to remove mappings.
 */
#include "sync/net/mapping/upnp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "sync/logging/pnlog.h"
#include "sync/net/local_addresses.h"
#include "sync/net/mapping/upnp_fetch.h"
#include "sync/net/network_thread.h"
#include "sync/net/socket.h"
#include "sync/settings/global_settings.h"

namespace {

constexpr uint32_t kLogFailure = 0x80000000 | LOG_PORTMAP;

const char kSearch[] =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "ST:upnp:rootdevice\r\n"
    "MAN:\"ssdp:discover\"\r\n"
    "MX:3\r\n"
    "\r\n";

}  // namespace

// A UDP socket of the client: one per local address sends the searches and
// hears their answers, one listens to the devices' notifications.
class UpnpDatagramSocket : public Socket {
public:
    UpnpDatagramSocket(NetworkThread& network, UpnpClient* owner)
        : Socket(network), owner_(owner) {}
    void OnEvent(uint32_t events) override {
        if ((events & kEventReadable) == 0) return;
        char buffer[UpnpClient::kMaxDatagram];
        // Reads until recv fails, so one event can deliver several datagrams. EMSGSIZE and
        // ECONNRESET concern a single datagram and must not hold back the rest; another error,
        // such as nothing left to read, ends the loop.
        for (;;) {
            ssize_t got = ::recv(fd(), buffer, sizeof(buffer), 0);
            if (got < 0) {
                if (errno == EMSGSIZE || errno == ECONNRESET) continue;
                return;
            }
            owner_->OnDatagram(buffer, static_cast<size_t>(got));
        }
    }
    uint32_t GetEventMask() override { return kEventReadable; }

    // Port 0 lets the system choose a free port. Devices answer a search to its source address and
    // port, so their replies arrive on this same socket. After false the socket may be half set
    // up, and the caller has to close and delete it.
    bool SetUpSearch(uint32_t address) {
        if (!make_socket(AF_INET, SOCK_DGRAM, 0)) return false;
        if (bind(SockAddr::FromIPv4(address, 0)) != 0) {
            DebugLog(kLogFailure, "UPnP: Unable to bind to UPnP port: %d", errno);
            return false;
        }
        in_addr any = {htonl(INADDR_ANY)};
        if (setsockopt(fd(), IPPROTO_IP, IP_MULTICAST_IF, &any, sizeof(any)) != 0) {
            DebugLog(kLogFailure, "UPnP: Could not setup socket to send multicast packets: %d",
                     errno);
            return false;
        }
        int ttl = 255;
        if (setsockopt(fd(), IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl)) != 0) {
            DebugLog(kLogFailure, "UPnP: Could not set unicast TTL: %d", errno);
            return false;
        }
        if (setsockopt(fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0) {
            DebugLog(kLogFailure, "UPnP: Could not set multicast TTL: %d", errno);
            return false;
        }
        update_events();
        return true;
    }

    bool SetUpListener(uint16_t port) {
        if (!make_socket(AF_INET, SOCK_DGRAM, 0)) {
            DebugLog(kLogFailure, "UPnP: Unable to create socket: %d", errno);
            return false;
        }
        // Other SSDP programs on the machine may hold the same port, so reuse has to be allowed
        // before the bind; set afterwards it would come too late.
        int one = 1;
        setsockopt(fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (bind(SockAddr::FromIPv4(0, port)) != 0) {
            DebugLog(kLogFailure, "UPnP: Unable to bind to UPnP port: %d", errno);
            return false;
        }
        ip_mreq group = {};
        group.imr_multiaddr.s_addr = htonl(UpnpClient::kSsdpGroup);
        group.imr_interface.s_addr = htonl(INADDR_ANY);
        if (setsockopt(fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)) != 0) {
            DebugLog(kLogFailure, "UPnP: Could not join multicast group: %d", errno);
            return false;
        }
        update_events();
        return true;
    }

    void SendTo(const SockAddr& to, const char* data, size_t length) {
        sockaddr_storage storage;
        socklen_t size = ToSystemAddress(to, &storage);
        ::sendto(fd(), data, length, 0, reinterpret_cast<sockaddr*>(&storage), size);
    }

private:
    UpnpClient* owner_;
};

UpnpClient::Environment UpnpClient::SystemEnvironment(std::shared_ptr<GeneralSettings> general) {
    if (general == nullptr) general = ProcessGeneralSettings();
    Environment environment;
    // The address and mask lambdas hold the settings by shared pointer, so these live as long as a
    // copy of the environment. on_external_address stays empty here; UpnpFetch tests it before the
    // call.
    environment.primary_ipv4 = [general] { return GetPrimaryLocalIPv4(*general); };
    environment.netmask = [general](uint32_t address) {
        return GetLocalNetmask(address, *general);
    };
    environment.local_ipv4s = [](std::vector<uint32_t>& out) {
        std::vector<SockAddr> addresses;
        if (!GetLocalAddresses(AF_INET, addresses)) return false;
        for (const SockAddr& address : addresses) out.push_back(address.GetIPv4());
        return true;
    };
    return environment;
}

UpnpClient::UpnpClient(NetworkThread& network, Environment environment)
    : network_(network), environment_(std::move(environment)) {}

// The datagram sockets hold a bare pointer to the client, so they have to go before it. Fetches
// need no care here: each owns a shared pointer, which keeps this destructor from running while
// one is alive.
UpnpClient::~UpnpClient() {
    Shutdown();
}

const char* UpnpClient::ErrorText(int32_t code) {
    switch (code) {
        case 402:
            return "Invalid Arguments";
        case 501:
            return "Action Failed";
        case 714:
            return "The specified value does not exist in the array";
        case 715:
            return "The source IP address cannot be wild-carded";
        case 716:
            return "The external port cannot be wild-carded";
        case 718:
            return "The port mapping entry specified conflicts with a mapping assigned "
                   "previously to another client";
        case 724:
            return "Internal and External port values must be the same";
        case 725:
            return "The NAT implementation only supports permanent lease times on port mappings";
        case 726:
            return "RemoteHost must be a wildcard and cannot be a specific IP address or DNS name";
        case 727:
            return "ExternalPort must be a wildcard and cannot be a specific port ";
        // This also covers -1, the value UpnpFetch keeps when a reply has neither an error code
        // nor a closing body tag.
        default:
            return "Unknown result code (UPnP protocol violation?)";
    }
}

uint32_t UpnpClient::LocalAddress() const {
    if (local_ != 0) return local_;
    return PrimaryIPv4();
}

uint32_t UpnpClient::PrimaryIPv4() const {
    return environment_.primary_ipv4 ? environment_.primary_ipv4() : 0;
}

uint32_t UpnpClient::SubnetMask() const {
    return environment_.netmask ? environment_.netmask(PrimaryIPv4()) : 0xFFFFFF00;
}

// Tests the host of a description and, later, that of the control point. With a 24-bit mask the
// last byte may differ from the local address; a difference in the third byte is refused.
bool UpnpClient::InSubnet(uint32_t address) const {
    const uint32_t mask = SubnetMask();
    return (address & mask) == (LocalAddress() & mask);
}

// Sets the schedule only; network work waits for the next Tick. A port gives countdown 0, which
// starts a pass; port 0 gives -1, the reset step, which removes old mappings and then leaves the
// client inactive. Clearing attempts_ grants the full number of passes again.
void UpnpClient::Initialize(uint32_t local_ipv4, uint16_t port, bool tcp_only) {
    local_ = local_ipv4;
    port_ = port;
    tcp_only_ = tcp_only;
    countdown_ = port != 0 ? 0 : -1;
    active_ = true;
    attempts_ = 0;
    const uint32_t primary = PrimaryIPv4();
    DebugLog(LOG_PORTMAP, "UPnP: Initialized on IP:[%I] LOCALIP:[%I] PORT:[%d]", local_ipv4,
             primary, static_cast<int>(port));
}

// The countdown selects the step. With nothing live, 0 sends the search and sets 3; the next two
// ticks count down to 1; the tick that finds 1 judges the pass and sets -1 for a retry; the next
// one clears the old results and sets 0; the one after searches again, five ticks after the last
// search. A live fetch freezes the count, and a fetch that completes the job clears active_, so
// the judging step is then not reached.
void UpnpClient::Tick() {
    if (!live_.empty() || !active_) return;
    const int32_t c = countdown_;
    if (c == -1) {
        countdown_ = 0;
        RemoveMappings(nullptr);
        mapped_tcp_.store(0);
        mapped_udp_.store(0);
        GeneralSettings& general = network_.General();
        general.upnp_external_tcp_port.store(0);
        general.upnp_external_udp_port.store(0);
        general.upnp_external_ip.Set("");
        // This has to follow RemoveMappings, because sending a removal sets active_ again.
        if (port_ == 0) active_ = false;
        return;
    }
    if (port_ == 0) return;
    countdown_ = c - 1;
    if (c <= 0) {
        countdown_ = kQuietTicks;
        CheckCachedHost();
        if (search_sockets_.empty()) {
            std::vector<uint32_t> addresses;
            if (!environment_.local_ipv4s || !environment_.local_ipv4s(addresses) ||
                addresses.empty())
                addresses.assign(1, 0);
            for (uint32_t address : addresses) {
                auto* socket = new UpnpDatagramSocket(network_, this);
                if (socket->SetUpSearch(address)) {
                    search_sockets_.push_back(socket);
                } else {
                    socket->close_and_delete();
                }
            }
        }
        // Without a listener the pass still works, since answers to the search arrive on the
        // search sockets. The next pass tries to set it up again.
        if (listener_ == nullptr) {
            listener_ = new UpnpDatagramSocket(network_, this);
            if (!listener_->SetUpListener(environment_.notify_port)) {
                listener_->close_and_delete();
                listener_ = nullptr;
            }
        }
        if (!search_sockets_.empty()) {
            for (Device& device : devices_) device.queued = false;
            SendSearch();
        }
        return;
    }
    if (c != 1) return;
    if (stopping_) {
        active_ = false;
        return;
    }
    // attempts_ is 0, 1 and 2 at the end of the first three passes, which are retried; the fourth
    // finds 3 and gives up.
    if (attempts_++ > 2) {
        const uint32_t local = LocalAddress();
        DebugLog(kLogFailure, "UPnP: Unable to map port %I:%d with UPnP.", local,
                 static_cast<int>(port_));
        active_ = false;
        return;
    }
    DebugLog(kLogFailure, "UPnP: Could not map UPnP Port on this pass, retrying.");
    countdown_ = -1;
}

void UpnpClient::SendSearch() {
    for (UpnpDatagramSocket* socket : search_sockets_)
        socket->SendTo(environment_.search_to, kSearch, sizeof(kSearch) - 1);
}

bool UpnpClient::CheckCachedHost() {
    const std::string cached = network_.General().upnp_cached_host.Copy();
    if (cached.empty()) {
        DebugLog(LOG_PORTMAP, "UPnP: No cached host.  Returning false from CheckCachedUpnpHost()");
        return false;
    }
    DebugLog(LOG_PORTMAP, "UPnP: Checking cached host %S", cached.c_str());
    UpnpUrl url;
    if (!UpnpUrl::Parse(cached, &url)) return false;
    const uint32_t primary = PrimaryIPv4();
    const uint32_t mask = SubnetMask();
    if ((url.host & mask) != (primary & mask)) {
        DebugLog(LOG_PORTMAP,
                 "UPnP: Cached host %S (%I) is not part of our subnet %I/%I.  Ignoring.",
                 cached.c_str(), url.host, primary, mask);
        return false;
    }
    DebugLog(LOG_PORTMAP, "UPnP: Queueing cached host %S", cached.c_str());
    QueueLocation(cached);
    return true;
}

void UpnpClient::OnDatagram(const char* data, size_t length) {
    // The listener also hears the searches of other programs on the network, which have no
    // location to offer. A NOTIFY or an answer to a search goes on to the line scan.
    if (length >= 2 && (data[0] == 'M' || data[0] == 'm') && data[1] == '-') {
        DebugLog(LOG_PORTMAP, "DEBUG: UPnP: Got an m-search event");
        return;
    }
    DebugLog(LOG_PORTMAP, "DEBUG: UPnP: Got a reply/notify event");
    const std::string text(data, length);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        static const char kLocation[] = "location:";
        if (line.size() < sizeof(kLocation) - 1 ||
            strncasecmp(line.c_str(), kLocation, sizeof(kLocation) - 1) != 0)
            continue;
        const size_t value = line.find_first_not_of(" \t", sizeof(kLocation) - 1);
        if (value == std::string::npos) continue;
        const std::string location = line.substr(value);
        DebugLog(LOG_PORTMAP, "UPnP: Found location from upnp notify: %S\n", location.c_str());
        QueueLocation(location);
    }
}

void UpnpClient::QueueLocation(const std::string& location) {
    // Only an IPv4 literal of the local subnet is followed, and the table
    // of devices stays bounded whatever the network sends.
    UpnpUrl url;
    if (!UpnpUrl::Parse(location, &url)) {
        DebugLog(LOG_PORTMAP, "UPnP: Ignoring location %S: not an http URL with an IPv4 address",
                 location.c_str());
        return;
    }
    if (!InSubnet(url.host)) {
        const uint32_t mask = SubnetMask();
        DebugLog(LOG_PORTMAP,
                 "DEBUG: UPnP: Found host at %I, but that is not on the local network (%I:%I)",
                 url.host, LocalAddress(), mask);
        return;
    }
    auto found = std::find_if(devices_.begin(), devices_.end(),
                              [&](const Device& device) { return device.location == location; });
    if (found == devices_.end()) {
        if (devices_.size() >= kMaxDevices) {
            DebugLog(LOG_PORTMAP, "UPnP: Ignoring location %S: %d devices known already",
                     location.c_str(), static_cast<int>(kMaxDevices));
            return;
        }
        devices_.push_back(Device());
        devices_.back().location = location;
        found = devices_.end() - 1;
    }
    if (found->queued) return;
    found->queued = true;
    DebugLog(LOG_PORTMAP, "UPnP: Discovered host: %S", location.c_str());
    // The fetch gets an index and not a pointer, because devices_ may grow and move its elements
    // while the fetch runs. Nothing here erases entries, so the index stays valid. The fetch
    // enters itself into live_.
    auto* fetch =
        new UpnpFetch(network_, shared_from_this(), static_cast<size_t>(found - devices_.begin()));
    fetch->StartDescription(url);
}

void UpnpClient::RemoveMappings(std::shared_ptr<void> share) {
    for (size_t index = 0; index < devices_.size(); ++index) {
        if (devices_[index].mapped_tcp == 0) continue;
        auto* fetch = new UpnpFetch(network_, shared_from_this(), index);
        fetch->StartRemoval(share);
    }
}

// The reference count of share stands in for a counter of removals: each fetch keeps a copy for
// its lifetime, and the local one goes on return. Without mappings the deleter therefore runs as
// Stop returns. It runs although the stored pointer is null, as std::shared_ptr does when built
// with a deleter.
void UpnpClient::Stop(std::function<void()> done) {
    stopping_ = true;
    std::weak_ptr<UpnpClient> weak = weak_from_this();
    NetworkThread* network = &network_;
    // The last holder of the share ends the round, on the network thread
    // after the request that held it is gone.
    std::shared_ptr<void> share(nullptr, [weak, network, done](void*) {
        network->Post([weak, done] {
            // The client may be gone by now, hence the weak pointer; done is called either way.
            // The network thread is a bare pointer and has to outlive the round.
            if (std::shared_ptr<UpnpClient> client = weak.lock()) client->Shutdown();
            if (done) done();
        });
    });
    RemoveMappings(share);
}

void UpnpClient::Shutdown() {
    if (listener_ != nullptr) {
        listener_->close_and_delete();
        listener_ = nullptr;
    }
    for (UpnpDatagramSocket* socket : search_sockets_) socket->close_and_delete();
    search_sockets_.clear();
}

// The caller has to hold a shared pointer to the client. The fetches own theirs, and the last one
// to go could otherwise destroy the client in the middle of the loop.
void UpnpClient::Abort() {
    Shutdown();
    // Each one leaves the list as it goes.
    while (!live_.empty()) live_.back()->close_and_delete();
}

void UpnpClient::FetchEnded(UpnpFetch* fetch) {
    live_.erase(std::remove(live_.begin(), live_.end(), fetch), live_.end());
}
