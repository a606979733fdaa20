// Address lists of the form the web UI's access restriction uses: entries
// separated by commas, each an IPv4 address with an optional "/" prefix
// length or "/" dotted mask, or an IPv6 address. Pure functions.
#pragma once

#include <string>

#include "sync/util/net/sock_addr.h"

// True when the list is empty or one entry matches the address (an
// IPv4-mapped address matches as IPv4). A malformed entry matches nothing.
bool IsAddressInList(const SockAddr& address, const std::string& list);
