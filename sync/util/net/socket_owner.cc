/*
 * Finds the user id that owns the client end of a TCP connection on this machine.
 * FindClientSocketOwner first asks the kernel over a netlink diagnostics socket, with an IPv4
 * query where both ends allow it and then an IPv6 one. Only if no query is answered does it read
 * the /proc/net tables and search them as text with FindClientSocketOwnerInTable. The user id is
 * written only when a socket is found.
 */
#include "sync/util/net/socket_owner.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace {

constexpr size_t kAddressBytes = 16;
// The kernel answers a lookup at once; this only bounds a kernel that does not.
constexpr int kAnswerSeconds = 1;

// Both kinds hold the IPv4 address in the last four bytes, which is where the IPv4 query and table
// form take it from.
bool IsIPv4Form(const SockAddr& address) {
    return address.family == AF_INET || address.IsV4Mapped();
}

// What the kernel said: the socket's owner, no such socket, or no answer
// (diagnostics not available here).
enum class Lookup { kFound, kNone, kNoAnswer };

// Closes its descriptor on every way out of AskKernel. Copying is disabled because two owners
// would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Sends one request for one exact socket and reads one datagram of reply. Failures to create the
// socket, send or receive count as no answer, so the caller can tell them from a socket that does
// not exist.
Lookup AskKernel(int family, const SockAddr& client, const SockAddr& server, uid_t* uid) {
    Descriptor fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) return Lookup::kNoAnswer;
    timeval limit{kAnswerSeconds, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without a dump flag the request asks for the single socket named by the id, not for a
    // listing.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    inet_diag_req_v2& request = message.request;
    request.sdiag_family = static_cast<uint8_t>(family);
    request.sdiag_protocol = IPPROTO_TCP;
    // All state bits are set so that the request does not narrow by state; a listener is ruled out
    // when the reply is read.
    request.idiag_states = ~0u;
    // SockAddr keeps ports in host order and the request wants network order; the address bytes
    // are in network order already.
    request.id.idiag_sport = htons(client.port);
    request.id.idiag_dport = htons(server.port);
    // The socket asked for: its own address is the client's, its remote the
    // server's.
    if (family == AF_INET) {
        memcpy(request.id.idiag_src, client.address + 12, 4);
        memcpy(request.id.idiag_dst, server.address + 12, 4);
    } else {
        memcpy(request.id.idiag_src, client.address, kAddressBytes);
        memcpy(request.id.idiag_dst, server.address, kAddressBytes);
    }
    // The socket's cookie is not known here, and this value tells the kernel not to compare it.
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    // The port id stays 0, which addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd.get(), &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(sizeof(message)))
        return Lookup::kNoAnswer;

    // Aligned because the message headers are read in place.
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t received = recv(fd.get(), buffer, sizeof(buffer), 0);
    if (received <= 0) return Lookup::kNoAnswer;
    const size_t length = static_cast<size_t>(received);
    for (size_t at = 0; at + sizeof(nlmsghdr) <= length;) {
        const char* start = buffer + at;
        const auto* header = reinterpret_cast<const nlmsghdr*>(start);
        // A length below the header size could keep the loop from advancing, and one beyond the
        // received bytes would lead reads past them.
        if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > length - at) break;
        // Advanced before the type is examined, so that skipping a message below still moves on.
        // Messages start on 4-byte boundaries: a length of 74 moves on by 76.
        at += NLMSG_ALIGN(header->nlmsg_len);
        if (header->nlmsg_type == NLMSG_ERROR) {
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
            const auto* error = reinterpret_cast<const nlmsgerr*>(start + NLMSG_HDRLEN);
            // No such socket is an answer; any other refusal is none.
            return error->error == -ENOENT ? Lookup::kNone : Lookup::kNoAnswer;
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* found = reinterpret_cast<const inet_diag_msg*>(start + NLMSG_HDRLEN);
        // Only the very socket asked for: a listener that the lookup may fall
        // back to is no client.
        if (found->id.idiag_sport != request.id.idiag_sport ||
            found->id.idiag_dport != request.id.idiag_dport || found->idiag_state == TCP_LISTEN)
            return Lookup::kNone;
        *uid = static_cast<uid_t>(found->idiag_uid);
        return Lookup::kFound;
    }
    // Reached when the reply holds no complete message of a kind handled above.
    return Lookup::kNoAnswer;
}

// An address in a table's form: each 32-bit word of the network-order bytes
// printed as the machine holds it, upper-case hexadecimal.
std::string TableAddress(const uint8_t* bytes, size_t length) {
    std::string text;
    for (size_t at = 0; at < length; at += 4) {
        uint32_t word;
        memcpy(&word, bytes + at, 4);
        char part[9];
        snprintf(part, sizeof(part), "%08X", word);
        text += part;
    }
    return text;
}

std::string TableEndpoint(const SockAddr& address, bool ipv4) {
    char port[6];
    // The port is printed from its host-order value, not as raw bytes like the address: 8080 gives
    // "1F90".
    snprintf(port, sizeof(port), "%04X", static_cast<unsigned>(address.port));
    return (ipv4 ? TableAddress(address.address + 12, 4)
                 : TableAddress(address.address, kAddressBytes)) +
           ":" + port;
}

std::string Upper(std::string text) {
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string ReadTable(const char* path) {
    // A table that cannot be opened yields an empty text, in which no line matches.
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

bool FindClientSocketOwnerInTable(const std::string& table, const SockAddr& client,
                                  const SockAddr& server, uid_t* uid) {
    // Both forms: an IPv4 client may hold an IPv6 socket and be listed with
    // the mapped address in the IPv6 table.
    std::vector<std::pair<std::string, std::string>> pairs;
    if (IsIPv4Form(client) && IsIPv4Form(server))
        pairs.emplace_back(TableEndpoint(client, true), TableEndpoint(server, true));
    // An IPv4 endpoint has 8 address digits and an IPv6 one 32, so both pairs can be tried on
    // either table without a false match.
    pairs.emplace_back(TableEndpoint(client, false), TableEndpoint(server, false));

    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, owner;
        // The owner is the eighth field, as the two queue sizes are joined by a colon into one
        // field and so are the timer values. The heading line may have enough fields, but its
        // words match no endpoint.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
              owner))
            continue;
        local = Upper(local);
        remote = Upper(remote);
        for (const auto& [want_local, want_remote] : pairs) {
            // Direction matters: on a local connection the server's own socket is listed with the
            // two endpoints swapped and must not be taken for the client's.
            if (local != want_local || remote != want_remote) continue;
            char* end = nullptr;
            const unsigned long value = strtoul(owner.c_str(), &end, 10);
            // The matching line settles the search, so an owner that is not a whole decimal number
            // ends it with false.
            if (end == owner.c_str() || *end != '\0') return false;
            *uid = static_cast<uid_t>(value);
            return true;
        }
    }
    return false;
}

bool FindClientSocketOwner(const SockAddr& client, const SockAddr& server, uid_t* uid) {
    // An in-process endpoint has no kernel socket to look up.
    if (client.family == SockAddr::kInProcFamily || server.family == SockAddr::kInProcFamily)
        return false;
    bool answered = false;
    // An IPv4 client holds an IPv4 socket, or an IPv6 one with the mapped
    // address.
    std::vector<int> families;
    if (IsIPv4Form(client) && IsIPv4Form(server)) families.push_back(AF_INET);
    families.push_back(AF_INET6);
    for (int family : families) {
        switch (AskKernel(family, client, server, uid)) {
            case Lookup::kFound:
                return true;
            case Lookup::kNone:
                // Does not end the loop, since a socket missing from the IPv4 query may still turn
                // up in the IPv6 one.
                answered = true;
                break;
            case Lookup::kNoAnswer:
                break;
        }
    }
    // One definite "no such socket" is enough to skip the tables. The result false covers both a
    // socket that was not found and an owner that could not be learnt.
    if (answered) return false;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"})
        if (FindClientSocketOwnerInTable(ReadTable(path), client, server, uid)) return true;
    return false;
}
