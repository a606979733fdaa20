/*
 * Checks the strict address parser and the default port given to a server option. A table lists
 * texts with the result, family and port expected of ParseSockAddr; the second test passes
 * addresses and host names to NormalizeServerAddress, then takes the same path from command-line
 * arguments through ParseServerOption.
 */
#include "sync/util/net/sock_addr_parse.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "sync/management/server_option.h"
#include "sync/util/posix/command_line_args.h"

namespace {

struct AddressCase {
    const char* text;
    bool ok;
    int family;  // a failed parse leaves [::]
    uint16_t port;
};

TEST(SockAddrParseTest, DottedAndBracketedFormsWithOptionalPort) {
    const AddressCase cases[] = {
        {"1.2.3.4", true, AF_INET, 0},
        {"1.2.3.4:3000", true, AF_INET, 3000},
        {"[::1]", true, AF_INET6, 0},
        {"[2001:db8::7]:65535", true, AF_INET6, 65535},
        {"1.2.3.4:65536", false, AF_INET6, 0},
        {"1.2.3.4:", false, AF_INET6, 0},
        {"1.2.3.4:8a", false, AF_INET6, 0},
        {"1.2.3", false, AF_INET6, 0},
        {"::1", false, AF_INET6, 0},
        {"[::1", false, AF_INET6, 0},
        {"[::1]x", false, AF_INET6, 0},
        {"host.example:80", false, AF_INET6, 0},
        {"", false, AF_INET6, 0},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.text);
        SockAddr address;
        // No row expects 99, so the family check proves that the parser writes the field itself,
        // on failure too.
        address.family = 99;
        EXPECT_EQ(ParseSockAddr(c.text, &address), c.ok);
        EXPECT_EQ(address.family, c.family);
        EXPECT_EQ(address.port, c.port);
    }
    SockAddr v4;
    ASSERT_TRUE(ParseSockAddr("10.20.30.40:1", &v4));
    // The first octet lands in the highest byte: 10, 20, 30, 40 are 0x0A, 0x14, 0x1E, 0x28.
    EXPECT_EQ(v4.GetIPv4(), 0x0A141E28u);
}

TEST(SockAddrParseTest, ServerOptionGetsAPort) {
    EXPECT_EQ(NormalizeServerAddress("10.0.0.1"), "10.0.0.1:8444");
    EXPECT_EQ(NormalizeServerAddress("10.0.0.1:9000"), "10.0.0.1:9000");
    EXPECT_EQ(NormalizeServerAddress("[::1]"), "[::1]:8444");
    EXPECT_EQ(NormalizeServerAddress("mgmt.example"), "mgmt.example:8444");
    EXPECT_EQ(NormalizeServerAddress("mgmt.example:99"), "mgmt.example:99");
    // An empty text stays empty instead of becoming a bare port.
    EXPECT_EQ(NormalizeServerAddress(""), "");

    char program[] = "vudi";
    char option[] = "--server";
    char value[] = "mgmt.example";
    char* argv[] = {program, option, value};
    CommandLineArgs args;
    args.Parse(3, argv);
    EXPECT_EQ(ParseServerOption(args, ""), "mgmt.example:8444");
    CommandLineArgs none;
    // A count of 1 hides the option, so the second argument of ParseServerOption serves as the
    // fallback and gets the port as well.
    none.Parse(1, argv);
    EXPECT_EQ(ParseServerOption(none, "current"), "current:8444");
    EXPECT_EQ(ParseServerOption(none, ""), "");
}

}  // namespace
