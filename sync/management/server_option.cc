/*
 * Turns the configured management server text into a canonical host and port string.
 * ParseServerOption only picks the text to use, while NormalizeServerAddress prints a numeric
 * address back from its parsed form and splits other text as a name.
 */
#include "sync/management/server_option.h"

#include <arpa/inet.h>

#include "sync/util/net/sock_addr.h"
#include "sync/util/posix/command_line_args.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

namespace {
constexpr int kDefaultManagementPort = 8444;
}  // namespace

std::string NormalizeServerAddress(const std::string& text) {
    if (text.empty()) return std::string();
    bool numeric = false;
    const SockAddr address = SockAddr::Parse(text.c_str(), &numeric);
    if (numeric) {
        int port = address.port != 0 ? address.port : kDefaultManagementPort;
        char host[INET6_ADDRSTRLEN] = {};
        if (address.family == AF_INET) {
            // inet_ntop reads the four bytes in network order, hence htonl.
            uint32_t ip = htonl(address.GetIPv4());
            inet_ntop(AF_INET, &ip, host, sizeof(host));
            return Strfmt_String("%s:%d", host, port);
        }
        inet_ntop(AF_INET6, address.address, host, sizeof(host));
        return Strfmt_String("[%s]:%d", host, port);
    }
    auto [host, port] = SplitHostPort(text);
    // When the split finds no host, the whole text serves as the name, so "%s" is not left blank.
    if (host.empty()) host = text;
    return Strfmt_String("%s:%d", host.c_str(), port > 0 ? port : kDefaultManagementPort);
}

std::string ParseServerOption(CommandLineArgs& args, const std::string& current_host) {
    CommandLineOption* option = args.Find("server");
    if (option != nullptr && option->ValueCount() > 0)
        return NormalizeServerAddress(option->Value(0));
    return NormalizeServerAddress(current_host);
}
