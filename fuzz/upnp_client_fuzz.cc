// Feeds arbitrary bytes, as the routers of the local network answer, to the
// UPnP client through its own sockets: its search goes out, the input's
// search replies come back to the search socket, the client reads each
// location from them and fetches the device descriptions and SOAP replies
// from a small server that answers each connection with the input's next
// reply, whole, and closes it. The first byte's two low bits give the number
// of search replies (one to four); the values after the first byte (see
// fuzz_input.h) are the search replies, then the HTTP replies in the order
// the client connects.
//
// The client and its network thread run in a network namespace of their
// own, where the server's address (127.0.0.1, search port 1900, HTTP port
// 5000) is the only one that answers: whatever address or port a reply
// names, the client reaches no other program. Where the namespace cannot be
// made, the target tests nothing and says so.
//
// Nothing may crash; every input ends with the client's requests ended.
// It runs at some hundreds of inputs a second: an input is a few loopback
// exchanges with the network thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/reached.h"
#include "sync/net/mapping/upnp.h"
#include "sync/net/network_thread.h"
#include "sync/settings/global_settings.h"
#include "sync/util/net/network_lock.h"

namespace {

fuzz_reach::Path g_described("UPnP client: a router's description read");
fuzz_reach::Path g_mapped("UPnP client: a port mapped");

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint16_t kSearchPort = 1900;
constexpr uint16_t kHttpPort = 5000;
constexpr uint16_t kPeerPort = 40000;
// Exchanges of one input; the client's flow has at most a listing of 256
// entries and two port bumps per mapping, past any input's length.
constexpr int kMaxExchanges = 300;

// The server's sockets, made in a namespace of their own by a thread that
// then ends: sockets and threads stay in the namespace they were made in.
// `netns` lets a later thread enter it.
struct Namespace {
    int netns = -1;
    int search = -1;
    int http = -1;
    bool ok = false;
    std::string error;
    // The general settings of the client's network, kept from input to
    // input as a core keeps them.
    std::shared_ptr<GeneralSettings> general = std::make_shared<GeneralSettings>();
};

bool LoopbackUp(std::string* error) {
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    if (probe < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return false;
    }
    ifreq request = {};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(probe, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        up = ioctl(probe, SIOCSIFFLAGS, &request) == 0;
    }
    if (!up) *error = std::string("loopback: ") + strerror(errno);
    close(probe);
    return up;
}

int Bound(int type, uint16_t port) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(kLoopback);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (type == SOCK_STREAM && listen(fd, 16) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

Namespace& Isolated() {
    static Namespace* made = [] {
        auto* space = new Namespace();
        std::thread([space] {
            if (unshare(CLONE_NEWNET) != 0) {
                space->error = std::string("unshare: ") + strerror(errno);
                return;
            }
            if (!LoopbackUp(&space->error)) return;
            space->search = Bound(SOCK_DGRAM, kSearchPort);
            space->http = Bound(SOCK_STREAM, kHttpPort);
            if (space->search < 0 || space->http < 0) {
                space->error = std::string("bind: ") + strerror(errno);
                return;
            }
            space->netns = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            if (space->netns < 0) {
                space->error = std::string("namespace: ") + strerror(errno);
                return;
            }
            space->ok = true;
        }).join();
        if (!space->ok) {
            fprintf(stderr, "upnp_client_fuzz: no network namespace (%s): nothing is tested\n",
                    space->error.c_str());
            g_described.Excuse();
            g_mapped.Excuse();
        }
        space->general->upnp_cached_host.Set("");
        return space;
    }();
    return *made;
}

// Runs `step` on the network thread and waits for it; then once more, so
// that every event the kernel had for its sockets when `step` ran has been
// handled too (a pass handles events before tasks).
void OnNetworkThread(NetworkThread& network, const std::function<void()>& step) {
    for (int pass = 0; pass < 2; ++pass) {
        std::mutex mutex;
        std::condition_variable done_changed;
        bool done = false;
        network.Post([&] {
            if (pass == 0) step();
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            done_changed.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex);
        if (!done_changed.wait_for(lock, std::chrono::seconds(10), [&] { return done; }))
            __builtin_trap();
    }
}

bool Readable(int fd, int milliseconds) {
    pollfd wait = {fd, POLLIN, 0};
    return poll(&wait, 1, milliseconds) == 1;
}

// Reads a request's head and the body its Content-Length names.
void ReadRequest(int fd) {
    std::string in;
    char buffer[4096];
    size_t wanted = std::string::npos;
    while (in.size() < 65536 && Readable(fd, 1000)) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) return;
        in.append(buffer, static_cast<size_t>(got));
        const size_t head = in.find("\r\n\r\n");
        if (head == std::string::npos) continue;
        if (wanted == std::string::npos) {
            wanted = head + 4;
            static const char kLength[] = "\r\ncontent-length:";
            std::string lower = in.substr(0, head);
            for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            const size_t at = lower.find(kLength);
            if (at != std::string::npos)
                wanted += strtoul(lower.c_str() + at + sizeof kLength - 1, nullptr, 10);
        }
        if (in.size() >= wanted) return;
    }
}

void WriteAll(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t put = write(fd, bytes.data() + at, bytes.size() - at);
        if (put <= 0) return;
        at += static_cast<size_t>(put);
    }
}

size_t LiveRequests(UpnpClient& client) {
    NetworkLockHolder lock;
    return client.live_requests();
}

}  // namespace

int UpnpClientFuzzOne(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Namespace& space = Isolated();
    if (!space.ok) return 0;
    const int replies = (data[0] & 3) + 1;
    // What a mapping wrote for the next pass.
    space.general->upnp_cached_host.Set("");
    fuzz_input::Reader input(data + 1, size - 1);

    UpnpClient::Environment environment;
    environment.primary_ipv4 = [] { return kLoopback; };
    environment.netmask = [](uint32_t) { return 0xFF000000u; };
    environment.local_ipv4s = [](std::vector<uint32_t>& out) {
        out.push_back(kLoopback);
        return true;
    };
    environment.search_to = SockAddr::FromIPv4(kLoopback, kSearchPort);
    environment.notify_port = 0;
    // A loop for this input alone, started by a thread in the namespace so
    // that its own thread lives there: one left running would go on
    // refreshing the process's cached clocks under tests that set them.
    NetworkThread network(nullptr, nullptr, space.general);
    bool started = false;
    std::thread([&] {
        if (setns(space.netns, CLONE_NEWNET) != 0) return;
        network.Start();
        started = true;
    }).join();
    if (!started) __builtin_trap();
    std::shared_ptr<UpnpClient> client;
    {
        NetworkLockHolder lock;
        client = std::make_shared<UpnpClient>(network, std::move(environment));
    }
    // The search sockets are made on the network thread, in the namespace.
    OnNetworkThread(network, [&] {
        NetworkLockHolder lock;
        client->Initialize(kLoopback, kPeerPort, false);
        client->Tick();
    });
    sockaddr_in searcher = {};
    socklen_t searcher_size = sizeof searcher;
    char search[2048];
    if (!Readable(space.search, 5000) ||
        recvfrom(space.search, search, sizeof search, 0, reinterpret_cast<sockaddr*>(&searcher),
                 &searcher_size) <= 0)
        __builtin_trap();
    for (int count = 0; count < replies && !input.Empty(); ++count) {
        const std::string reply = input.Value();
        sendto(space.search, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&searcher),
               searcher_size);
    }
    OnNetworkThread(network, [] {});

    // Every connection is answered at once, and a refused one fails at once:
    // a client still waiting after this long has hung.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int exchanges = 0; exchanges < kMaxExchanges && LiveRequests(*client) != 0;) {
        if (std::chrono::steady_clock::now() > give_up) __builtin_trap();
        if (!Readable(space.http, 2)) continue;
        const int connection = accept4(space.http, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        ++exchanges;
        ReadRequest(connection);
        if (!input.Empty()) WriteAll(connection, input.Value());
        close(connection);
    }
    {
        NetworkLockHolder lock;
        for (const UpnpClient::Device& device : client->devices())
            if (!device.control_url.empty()) g_described.Hit();
        if (client->mapped_tcp_port() != 0 || client->mapped_udp_port() != 0) g_mapped.Hit();
    }
    OnNetworkThread(network, [&] {
        NetworkLockHolder lock;
        client->Abort();
    });
    {
        NetworkLockHolder lock;
        client.reset();
    }
    network.Stop();
    // Connections the client made after the input ran out, never accepted.
    while (Readable(space.http, 0)) {
        const int connection = accept4(space.http, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) break;
        close(connection);
    }
    // A search reply the client never read.
    while (Readable(space.search, 0)) recv(space.search, search, sizeof search, 0);
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return UpnpClientFuzzOne(data, size);
}
#endif
