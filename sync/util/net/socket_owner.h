// The local account behind the other end of an accepted TCP connection, as
// the kernel lists it: a server on this computer tells the connections of its
// own user from those of another account by the owner of the client's socket.
//
// The kernel is asked through its socket diagnostics (NETLINK_SOCK_DIAG) for
// the one socket of that address pair; where that is not available, the
// tables /proc/net/tcp and /proc/net/tcp6 are read. A client on another
// computer has no socket here and is owned by nobody known.
//
// Threads: any; nothing is kept between calls.
#pragma once

#include <sys/types.h>

#include <string>

#include "sync/util/net/sock_addr.h"

// The owner of the socket whose own address is `client` and whose remote
// address is `server` (both as the server sees them: the accepted peer and
// the connection's local address). False when no such socket is found.
bool FindClientSocketOwner(const SockAddr& client, const SockAddr& server, uid_t* uid);

// The owner as one of the tables /proc/net/tcp or /proc/net/tcp6 lists it,
// the table's whole text given. False when no line names the pair.
bool FindClientSocketOwnerInTable(const std::string& table, const SockAddr& client,
                                  const SockAddr& server, uid_t* uid);
