// Reading a socket address from text: dotted IPv4 ("1.2.3.4") or bracketed
// IPv6 ("[::1]"), each with an optional ":port". Pure function, any thread.
#pragma once

#include <string>

#include "sync/util/net/sock_addr.h"

// False, with *out left unset (family 0), for any other text or a port that
// is not a decimal number up to 65535.
bool ParseSockAddr(const std::string& text, SockAddr* out);
