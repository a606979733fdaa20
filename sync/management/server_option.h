// The "server" start-up option of the management client: the management
// server's address, normalised to host and port. Pure; any thread.
#pragma once

#include <string>

class CommandLineArgs;

// The option's first value as an address with a port (an IP address printed
// with its port, "[v6]:port" for IPv6; a host name as "host:port"; port 8444
// when none is given). Without the option or its value: current_host
// normalised the same way, or "" when that is empty.
std::string ParseServerOption(CommandLineArgs& args, const std::string& current_host);
// The normalisation alone.
std::string NormalizeServerAddress(const std::string& text);
