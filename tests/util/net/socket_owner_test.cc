// The owner of a connection's client socket: read from the kernel's tables as
// text, and asked of the kernel for real connections on loopback, one of them
// made by another account.
#include "sync/util/net/socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// The lines as a little-endian machine's kernel prints them.
constexpr char kTcpTable[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "1000 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 "
    "1001 1 0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 "
    "1002 1 0000000000000000 20 4 30 10 -1\n";
constexpr char kTcp6Table[] =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:C351 00000000000000000000000001000000:1F90 01 "
    "00000000:00000000 00:00000000 00000000  1000        0 2000 1 0000000000000000 20 4 30 10 "
    "-1\n"
    "   1: 0000000000000000FFFF00000100007F:C352 0000000000000000FFFF00000100007F:1F90 01 "
    "00000000:00000000 00:00000000 00000000  1001        0 2001 1 0000000000000000 20 4 30 10 "
    "-1\n";

// A bad text marks the test as failed but still returns an address, since a fatal ASSERT cannot be
// used in a function that returns a value.
SockAddr Address(const char* text) {
    bool ok = false;
    SockAddr address = SockAddr::Parse(text, &ok);
    EXPECT_TRUE(ok) << text;
    return address;
}

TEST(SocketOwnerTest, TheTablesNameTheOwnerOfTheClientsSocketOnly) {
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
    // The kernel prints address words in host byte order, so on a big-endian machine the same
    // digits would stand for other addresses.
    GTEST_SKIP() << "the sample lines are those of a little-endian machine";
#endif
    struct Case {
        const char* table;
        const char* client;
        const char* server;
        bool found;
        // Compared only when found is true; the zeros in the other rows are filler.
        uid_t uid;
    };
    const Case cases[] = {
        // The client's own line, not the server's end of the same pair.
        {kTcpTable, "127.0.0.1:50000", "127.0.0.1:8080", true, 65534},
        // The pair the other way round is the server's end, with its owner.
        {kTcpTable, "127.0.0.1:8080", "127.0.0.1:50000", true, 0},
        // Another port or another address: no line, whatever the listener's.
        {kTcpTable, "127.0.0.1:50001", "127.0.0.1:8080", false, 0},
        {kTcpTable, "10.0.0.5:50000", "127.0.0.1:8080", false, 0},
        {kTcp6Table, "[::1]:50001", "[::1]:8080", true, 1000},
        // An IPv4 client holding an IPv6 socket is listed with the mapped form.
        {kTcp6Table, "127.0.0.1:50002", "127.0.0.1:8080", true, 1001},
        {kTcp6Table, "127.0.0.1:50001", "127.0.0.1:8080", false, 0},
        {"", "127.0.0.1:50000", "127.0.0.1:8080", false, 0},
        {"garbage\n   1: 0100007F:C350 0100007F:1F90 01 x y z nobody\n", "127.0.0.1:50000",
         "127.0.0.1:8080", false, 0},
    };
    for (const Case& c : cases) {
        // No row expects 12345, so a lookup that reports success without storing an owner fails
        // the comparison below.
        uid_t uid = 12345;
        EXPECT_EQ(FindClientSocketOwnerInTable(c.table, Address(c.client), Address(c.server), &uid),
                  c.found)
            << c.client << " " << c.server;
        if (c.found) {
            EXPECT_EQ(uid, c.uid) << c.client;
        }
    }
}

// A listening socket on loopback, its accepted connections and their ends.
class LoopbackServer {
public:
    // Port 0 lets the kernel choose a free port, so getsockname has to follow bind to learn which
    // one Connect must use. Without IPv6 the set-up leaves no usable listener, and that shows as
    // Connect returning -1.
    explicit LoopbackServer(bool ipv6) : ipv6_(ipv6) {
        fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address = Loopback(0);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), Length());
        listen(fd_, 4);
        socklen_t length = sizeof(address);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }
    ~LoopbackServer() { close(fd_); }

    // Succeeds before Accept is called, because the kernel completes the handshake and queues the
    // connection in the listen backlog. One thread can thus call Connect and then Accept. The
    // caller closes the returned descriptor.
    int Connect() const {
        const int fd = socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address = Loopback(port_);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), Length()) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // The accepted connection's peer and local address.
    bool Accept(SockAddr* peer, SockAddr* local, int* fd) const {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        *fd = accept(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        // On failure peer and local keep their old values.
        if (*fd < 0) return false;
        peer->FromSockaddr(&address);
        // The length is both input and output: accept has replaced it with the size of the peer's
        // address, so it is set back to the whole buffer before reuse.
        length = sizeof(address);
        // Asks the accepted socket, not the listener, so that peer and local describe the two ends
        // of one connection.
        getsockname(*fd, reinterpret_cast<sockaddr*>(&address), &length);
        local->FromSockaddr(&address);
        return true;
    }

private:
    // Takes the port in host order and converts it here. The storage is zeroed first, which leaves
    // the IPv6 scope and flow fields at 0.
    sockaddr_storage Loopback(uint16_t port) const {
        sockaddr_storage address{};
        if (ipv6_) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            v6->sin6_port = htons(port);
        } else {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            v4->sin_port = htons(port);
        }
        return address;
    }
    socklen_t Length() const { return ipv6_ ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

    bool ipv6_;
    int fd_ = -1;
    // Kept in host byte order.
    uint16_t port_ = 0;
};

TEST(SocketOwnerTest, TheKernelNamesThisProcesssAccountForItsOwnConnections) {
    for (bool ipv6 : {false, true}) {
        LoopbackServer server(ipv6);
        const int client = server.Connect();
        // IPv4 goes first in the loop, so this skip comes only after the IPv4 round has run. A
        // failed IPv4 connection is an error, not a skip.
        if (client < 0 && ipv6) GTEST_SKIP() << "no IPv6 loopback here";
        ASSERT_GE(client, 0);
        SockAddr peer, local;
        int accepted = -1;
        ASSERT_TRUE(server.Accept(&peer, &local, &accepted));
        uid_t uid = 12345;
        EXPECT_TRUE(FindClientSocketOwner(peer, local, &uid)) << ipv6;
        // A socket belongs to the effective account of the process that creates it, hence geteuid
        // and not getuid.
        EXPECT_EQ(uid, geteuid()) << ipv6;
        // A pair that no socket has.
        SockAddr elsewhere = peer;
        // Port 1, or 2 should the client really have port 1, so the changed pair always differs
        // from the real one.
        elsewhere.port = static_cast<uint16_t>(peer.port == 1 ? 2 : 1);
        EXPECT_FALSE(FindClientSocketOwner(elsewhere, local, &uid)) << ipv6;
        close(accepted);
        close(client);
    }
}

// Forks so that the child can give up root for good while the parent does the lookup. The listener
// is made before the fork, which gives the child its port, and the pipe keeps the child's socket
// open until the parent has its answer.
TEST(SocketOwnerTest, AConnectionOfAnotherAccountIsNamedWithThatAccount) {
    if (geteuid() != 0) GTEST_SKIP() << "switching to another account needs root";
    constexpr uid_t kNobody = 65534;
    LoopbackServer server(false);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another account makes the connection and holds it until told.
        close(ready[1]);
        // The group goes first: once setuid has dropped root, the process may no longer change its
        // group.
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
        // Must follow the switch, since the socket takes the account in force when it is created.
        const int fd = server.Connect();
        if (fd < 0) _exit(3);
        // The read returns on the parent's byte or when the pipe's last write end closes. The
        // child closed its own copy above, as otherwise the second case could never happen.
        char byte;
        (void)!read(ready[0], &byte, 1);
        _exit(0);
    }
    close(ready[0]);
    SockAddr peer, local;
    int accepted = -1;
    // Blocks until the child has connected, so no separate ready signal is needed.
    ASSERT_TRUE(server.Accept(&peer, &local, &accepted));
    // Starts as root, this process's own account, so 65534 can only come from the lookup.
    uid_t uid = 0;
    EXPECT_TRUE(FindClientSocketOwner(peer, local, &uid));
    EXPECT_EQ(uid, kNobody);
    (void)!write(ready[1], "x", 1);
    close(ready[1]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(accepted);
}

}  // namespace
