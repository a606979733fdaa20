/*
 * Checks the client side of SOCKS4, SOCKS5 and HTTP CONNECT handshakes in two ways. Tables of
 * cases are played by Mismatches against an in-memory stream, where the result of one Proxy_Step
 * call is the step handed to the next. The live tests start a real proxy program on loopback, set
 * the process-wide network config, and let ProxiedClient drive the same step function from socket
 * events until an echo server behind the proxy answers. Sockets are made and closed on the network
 * thread, and the config is saved before a live test and put back after it. A live test whose
 * proxy program cannot be found is skipped.
 */
#include "sync/net/proxy_handshake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_reference.h"
#include "sync/net/listen_socket.h"
#include "sync/net/network_config.h"
#include "sync/net/network_thread.h"
#include "sync/net/tcp_socket.h"
#include "tests/net/network_test_support.h"
#include "tests/support/temp_folder.h"

// POSIX leaves the declaration of this variable to the program. Start hands it to posix_spawn, so
// a proxy inherits the environment of the test.
extern char** environ;

namespace {

// The input a proxy has sent and the output written to it, in memory.
class FakeStream : public ProxyStream {
public:
    size_t Queued() override { return input.size(); }
    // Copies without removing, so a step can look at a partial reply and leave it queued. On a
    // failed ASSERT_LE the method returns at once and dst stays unwritten; the macro needs a void
    // function for that.
    void Peek(void* dst, size_t n) override {
        ASSERT_LE(n, input.size()) << "read past the queued input";
        input.copy(static_cast<char*>(dst), n);
    }
    // Removes bytes from the front; what stays is what a round's `left` counts, including tunnel
    // bytes that follow the proxy's reply.
    void Consume(size_t n) override {
        ASSERT_LE(n, input.size()) << "consumed past the queued input";
        input.erase(0, n);
    }
    // Takes one line up to the line feed and drops the feed and a single carriage return before
    // it. Without a feed it returns false and leaves the input whole, so a partial line can grow
    // in later rounds. An input of "\r\n" gives true with an empty line, which is how the end of
    // HTTP headers shows.
    bool TakeLine(std::string* line) override {
        const size_t feed = input.find('\n');
        if (feed == std::string::npos) return false;
        size_t end = feed;
        if (end > 0 && input[end - 1] == '\r') --end;
        line->assign(input, 0, end);
        input.erase(0, feed + 1);
        return true;
    }
    bool InputEnded() override { return ended; }
    // Output gathers over several writes of one step; Mismatches clears it after each round.
    void Write(const void* data, size_t n) override {
        output.append(static_cast<const char*>(data), n);
    }

    // The fields are public because the tests play the proxy's part themselves: they append to or
    // replace the input and set the end flag between steps.
    std::string input;
    std::string output;
    bool ended = false;
};

// Takes ints so that values such as 0xFF can stand in the braces without a narrowing error where
// char is signed. Unlike a string literal, the result can hold zero bytes anywhere.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

const SockAddr kV4 = SockAddr::FromIPv4(0x7F000001, 0x1F90);  // 127.0.0.1:8080
// 2001:db8::7 in network byte order, the same address the HTTP case expects in brackets.
const uint8_t kV6Bytes[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
const SockAddr kV6 = SockAddr::FromIPv6(kV6Bytes, 443);
// The address and port below are in network byte order, as they stand in SOCKS requests: 0x1F90 is
// 8080 and goes out as 1F 90.
const std::string kV4Compact = Bytes({127, 0, 0, 1});
const std::string kPort8080 = Bytes({0x1F, 0x90});
// The length is given because the address holds zero bytes, at which a plain C string would end.
const std::string kV6Compact(reinterpret_cast<const char*>(kV6Bytes), 16);

// User and password are filled in even when auth is false, so the cases without auth also show
// that the credentials stay out of what is written.
ProxyOptions Options(bool auth, bool resolve, std::string user = "alice",
                     std::string password = "s3cret") {
    ProxyOptions options;
    options.auth = auth;
    options.resolve = resolve;
    options.user = std::move(user);
    options.password = std::move(password);
    return options;
}

// One call of the step function: what has arrived by then (appended to the
// input), whether the proxy has closed, the result, what the call wrote and
// how much input it left queued.
struct Round {
    // Only the newly arriving bytes; what earlier rounds left queued is still in front of them.
    std::string arrives;
    int result;
    std::string writes;
    // Counts the whole queue after the call, not just the bytes of this round. A reply cut after 7
    // of its 8 bytes leaves 7, because nothing is consumed until it is complete.
    size_t left;
    // Last and with a default, so that only the rounds in which the proxy closes have to name it.
    bool closed = false;
};

// One handshake, or the tail of one: the rounds run in order on a single stream, each from the
// step the round before returned.
struct HandshakeCase {
    const char* what;
    // May lie in the middle of a handshake, so a case for a late reply needs no rounds for the
    // exchange before it.
    int first_step;
    ProxyOptions options;
    SockAddr destination;
    // Null when there is no name. The case keeps only the pointer, so the characters must outlive
    // the returned vector of cases.
    const char* host_name;
    std::vector<Round> rounds;
};

// A complete SOCKS4 reply has 8 bytes; the second one, 0x5A, grants the request. The cases with
// 0x5B there expect a refusal.
const std::string kSocks4Granted = Bytes({0, 0x5A, 0, 0, 0, 0, 0, 0});
// Version, code 0, a reserved byte, address type 1, then 4 address bytes and 2 port bytes: 10 in
// all. The address and port are not the destination's, and the handshake succeeds all the same.
const std::string kSocks5V4Reply = Bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x04, 0x38});
// Built from constants defined above it. Within one source file such objects are initialized in
// order of definition, so it has to stay below kV4Compact and kPort8080.
const std::string kSocks5Request = Bytes({5, 1, 0, 1}) + kV4Compact + kPort8080;
// Each text follows its own length byte: 5 for "alice", 6 for "s3cret".
const std::string kSocks5Auth = Bytes({1, 5}) + "alice" + Bytes({6}) + "s3cret";

std::vector<HandshakeCase> Socks4Cases() {
    // In SOCKS4 the port comes before the address, and a NUL ends the user id, here an empty one:
    // 2 + 2 + 4 + 1 = 9 bytes. The NUL is added as a one-character string because the literal "\0"
    // would convert to an empty one.
    const std::string request = Bytes({4, 1}) + kPort8080 + kV4Compact + std::string(1, '\0');
    return {
        {"socks4 granted, tunnel bytes stay",
         kProxySocks4Request,
         Options(false, false),
         kV4,
         nullptr,
         {{"", kProxySocks4Reply, request, 0}, {kSocks4Granted + "tun", kProxyDone, "", 3}}},
        {"socks4 reply in pieces",
         kProxySocks4Request,
         Options(false, false),
         kV4,
         "ignored.example",  // not sent without resolve
         {{"", kProxySocks4Reply, request, 0},
          {kSocks4Granted.substr(0, 7), kProxySocks4Reply, "", 7},
          {kSocks4Granted.substr(7), kProxyDone, "", 0}}},
        {"socks4a sends the name",
         kProxySocks4Request,
         Options(false, true),
         kV4,
         "files.example",
         {{"", kProxySocks4Reply,
           Bytes({4, 1}) + kPort8080 + Bytes({0, 0, 0, 1, 0}) + "files.example" +
               std::string(1, '\0'),
           0}}},
        {"socks4 user id",
         kProxySocks4Request,
         Options(true, false),
         kV4,
         nullptr,
         {{"", kProxySocks4Reply,
           Bytes({4, 1}) + kPort8080 + kV4Compact + "alice" + std::string(1, '\0'), 0}}},
        {"socks4 to IPv6",
         kProxySocks4Request,
         Options(false, false),
         kV6,
         nullptr,
         {{"", kProxySocks4IPv6, "", 0}}},
        {"socks4 bad version",
         kProxySocks4Reply,
         Options(false, false),
         kV4,
         nullptr,
         {{Bytes({4, 0x5A, 0, 0, 0, 0, 0, 0}), kProxyBadSocks4Reply, "", 0}}},
        {"socks4 rejected",
         kProxySocks4Reply,
         Options(false, false),
         kV4,
         nullptr,
         {{Bytes({0, 0x5B, 0, 0, 0, 0, 0, 0}), kProxySocks4Refused, "", 0}}},
        {"socks4 proxy closes mid-reply",
         kProxySocks4Reply,
         Options(false, false),
         kV4,
         nullptr,
         {{Bytes({0, 0x5A, 0}), kProxySocks4Reply, "", 3}, {"", kProxyClosed, "", 3, true}}},
    };
}

std::vector<HandshakeCase> Socks5Cases() {
    // Method choices and auth results are 2 bytes, and one byte more is an error that leaves it
    // queued: {5, 0, 0} leaves 1. The connect reply has a length that depends on its address type,
    // and bytes after it belong to the tunnel: 9 of 10 bytes wait, then the tenth with "data"
    // finishes and leaves 4. An IPv6 reply needs 4 + 16 + 2 = 22. A reply refused for its version
    // or address type stays queued in full.
    return {
        {"socks5 without auth",
         kProxySocks5Greeting,
         Options(false, false),
         kV4,
         nullptr,
         {{"", kProxySocks5Method, Bytes({5, 1, 0}), 0},
          {Bytes({5, 0}), kProxySocks5Reply, kSocks5Request, 0},
          {kSocks5V4Reply.substr(0, 9), kProxySocks5Reply, "", 9},
          {kSocks5V4Reply.substr(9) + "data", kProxyDone, "", 4}}},
        {"socks5 with user and password, IPv6 reply",
         kProxySocks5Greeting,
         Options(true, false),
         kV6,
         nullptr,
         {{"", kProxySocks5Method, Bytes({5, 2, 0, 2}), 0},
          {Bytes({5, 2}), kProxySocks5AuthResult, kSocks5Auth, 0},
          {Bytes({1, 0}), kProxySocks5Reply, Bytes({5, 1, 0, 4}) + kV6Compact + Bytes({1, 0xBB}),
           0},
          {Bytes({5, 0, 0, 4}) + std::string(18, '\1'), kProxyDone, "", 0}}},
        {"socks5 auth offered but not chosen",
         kProxySocks5Method,
         Options(true, false),
         kV4,
         nullptr,
         {{Bytes({5, 0}), kProxySocks5Reply, kSocks5Request, 0}}},
        {"socks5 with the name, reply with a name",
         kProxySocks5Method,
         Options(false, true),
         kV4,
         "files.example",
         {{Bytes({5, 0}), kProxySocks5Reply, Bytes({5, 1, 0, 3, 13}) + "files.example" + kPort8080,
           0},
          // Address type 3 with a 10-byte name: complete at 17 bytes.
          {Bytes({5, 0, 0, 3, 10}) + "abcdefghi", kProxySocks5Reply, "", 14},
          {"j", kProxySocks5Reply, "", 15},
          {Bytes({0}), kProxySocks5Reply, "", 16},
          {Bytes({80}), kProxyDone, "", 0}}},
        {"socks5 needs auth it has not",
         kProxySocks5Method,
         Options(false, false),
         kV4,
         nullptr,
         {{Bytes({5, 2}), kProxyAuthRequired, "", 0}}},
        {"socks5 no acceptable method",
         kProxySocks5Method,
         Options(true, false),
         kV4,
         nullptr,
         {{Bytes({5, 0xFF}), kProxyAuthRequired, "", 0}}},
        {"socks5 method of another version",
         kProxySocks5Method,
         Options(false, false),
         kV4,
         nullptr,
         {{Bytes({4, 0}), kProxyBadVersion, "", 0}}},
        {"socks5 method choice longer than its form",
         kProxySocks5Method,
         Options(false, false),
         kV4,
         nullptr,
         {{Bytes({5, 0, 0}), kProxyBadSocks5Reply, "", 1}}},
        {"socks5 wrong password",
         kProxySocks5AuthResult,
         Options(true, false),
         kV4,
         nullptr,
         {{Bytes({1, 1}), kProxyBadCredentials, "", 0}}},
        {"socks5 auth result of another version",
         kProxySocks5AuthResult,
         Options(true, false),
         kV4,
         nullptr,
         {{Bytes({2, 0}), kProxyBadVersion, "", 0}}},
        {"socks5 auth result in the version's own byte",
         kProxySocks5AuthResult,
         Options(true, false),
         kV4,
         nullptr,
         {{Bytes({5, 0}), kProxySocks5Reply, kSocks5Request, 0}}},
        {"socks5 auth result longer than its form",
         kProxySocks5AuthResult,
         Options(true, false),
         kV4,
         nullptr,
         {{Bytes({1, 0, 5}), kProxyBadSocks5Reply, "", 1}}},
        {"socks5 reply of another version",
         kProxySocks5Reply,
         Options(false, false),
         kV4,
         nullptr,
         {{Bytes({4, 0}), kProxyBadVersion, "", 2}}},
        {"socks5 reply of an unknown address type",
         kProxySocks5Reply,
         Options(false, false),
         kV4,
         nullptr,
         {{Bytes({5, 0, 0, 9, 1, 2}), kProxyBadSocks5Reply, "", 6}}},
        {"socks5 proxy closes mid-reply",
         kProxySocks5Reply,
         Options(false, false),
         kV4,
         nullptr,
         {{Bytes({5, 0, 0, 1, 10}), kProxySocks5Reply, "", 5}, {"", kProxyClosed, "", 5, true}}},
        {"socks5 proxy closes before choosing",
         kProxySocks5Method,
         Options(false, false),
         kV4,
         nullptr,
         {{Bytes({5}), kProxyClosed, "", 1, true}}},
    };
}

std::vector<HandshakeCase> HttpCases() {
    // The split status case shows that whole lines are taken and partial ones stay: "HTTP/1.1 20"
    // leaves 11 bytes, the next piece completes the status and "A: b" and leaves "C:", then a lone
    // "\r" waits for its "\n". A status other than 200 ends the handshake at its line, without
    // waiting for headers. The endless line starts with 13 characters and is filled up to
    // kProxyMaxLineLength, which still waits; one byte more fails.
    return {
        {"http by address",
         kProxyHttpRequest,
         Options(false, false),
         kV4,
         nullptr,
         {{"", kProxyHttpStatus, "CONNECT 127.0.0.1:8080 HTTP/1.0\r\n\r\n", 0},
          {"HTTP/1.0 200 Connection established\r\nVia: x\r\nX-A: b\r\n\r\nSSH-2.0", kProxyDone, "",
           7}}},
        {"http by name with Basic credentials",
         kProxyHttpRequest,
         Options(true, true),
         kV6,
         "files.example",
         {{"", kProxyHttpStatus,
           "CONNECT files.example:443 HTTP/1.0\r\n"
           "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n",
           0}}},
        {"http to an IPv6 address",
         kProxyHttpRequest,
         Options(false, false),
         kV6,
         nullptr,
         {{"", kProxyHttpStatus, "CONNECT [2001:db8::7]:443 HTTP/1.0\r\n\r\n", 0}}},
        {"http headers over several receives",
         kProxyHttpStatus,
         Options(false, false),
         kV4,
         nullptr,
         {{"HTTP/1.1 20", kProxyHttpStatus, "", 11},
          {"0 OK\r\nA: b\r\nC:", kProxyHttpHeaders, "", 2},
          {" d\r\n\r", kProxyHttpHeaders, "", 1},
          {"\n", kProxyDone, "", 0}}},
        {"http 407",
         kProxyHttpStatus,
         Options(false, false),
         kV4,
         nullptr,
         {{"HTTP/1.1 407 Proxy Authentication Required\r\n", kProxyHttpStatusBase + 407, "", 0}}},
        {"http/2 status line",
         kProxyHttpStatus,
         Options(false, false),
         kV4,
         nullptr,
         {{"HTTP/2 200 OK whatever\r\n", kProxyBadConnectReply, "", 0}}},
        {"short status line",
         kProxyHttpStatus,
         Options(false, false),
         kV4,
         nullptr,
         {{"HTTP/1.1 200\r\n", kProxyBadConnectReply, "", 0}}},
        {"empty status line",
         kProxyHttpStatus,
         Options(false, false),
         kV4,
         nullptr,
         {{"\r\n", kProxyBadConnectReply, "", 0}}},
        {"status line that never ends",
         kProxyHttpStatus,
         Options(false, false),
         kV4,
         nullptr,
         {{"HTTP/1.1 200 " + std::string(kProxyMaxLineLength - 13, 'x'), kProxyHttpStatus, "",
           kProxyMaxLineLength},
          {"x", kProxyBadConnectReply, "", kProxyMaxLineLength + 1}}},
        {"http proxy closes in the headers",
         kProxyHttpStatus,
         Options(false, false),
         kV4,
         nullptr,
         {{"HTTP/1.0 200 OK\r\nVia: x", kProxyHttpHeaders, "", 6},
          {"", kProxyClosed, "", 6, true}}},
    };
}

// Refused before anything is written: what would go out cannot be read as
// meant, or does not fit its length byte.
std::vector<HandshakeCase> BadInputCases() {
    std::vector<HandshakeCase> cases;
    // Static because the cases keep its c_str() pointer after this function returns. long_text
    // below is copied into the options and can be local.
    static const std::string kLongName(256, 'n');
    const std::string long_text(256, 'n');
    // Expected results fall into two groups: credentials that cannot be sent give
    // kProxyBadSettings, a name or port that cannot be sent gives kProxyBadDestination.
    const struct {
        const char* what;
        ProxyOptions options;
        SockAddr destination;
        const char* host_name;
        int result;
    } bad[] = {
        {"user name too long", Options(true, false, long_text), kV4, nullptr, kProxyBadSettings},
        {"password too long", Options(true, false, "alice", long_text), kV4, nullptr,
         kProxyBadSettings},
        {"NUL in the user name", Options(true, false, std::string("al\0ice", 6)), kV4, nullptr,
         kProxyBadSettings},
        {"line break in the password", Options(true, false, "alice", "pw\r\nX: y"), kV4, nullptr,
         kProxyBadSettings},
        {"line break in the name", Options(false, true), kV4, "host\r\nX-Evil: 1",
         kProxyBadDestination},
        {"name too long", Options(false, true), kV4, kLongName.c_str(), kProxyBadDestination},
        {"empty name", Options(false, true), kV4, "", kProxyBadDestination},
        {"port 0", Options(false, false), SockAddr::FromIPv4(0x7F000001, 0), nullptr,
         kProxyBadDestination},
    };
    for (const auto& b : bad) {
        // Each entry is tried from the first step of all three protocols, with the same result
        // expected. So a password over 255 bytes is refused for SOCKS4 too, although its request
        // carries no password.
        for (int step : {kProxySocks4Request, kProxySocks5Greeting, kProxyHttpRequest}) {
            cases.push_back(
                {b.what, step, b.options, b.destination, b.host_name, {{"", b.result, "", 0}}});
        }
    }
    // The options are read anew at every step, so settings changed during a
    // handshake reach the steps that write the credentials or the
    // destination: those steps refuse them too, and write nothing.
    const struct {
        // These start after the greeting, so a check made only at the first step would miss them.
        // The proxy's 2-byte answer is consumed, hence 0 bytes left, but nothing goes out.
        const char* what;
        int step;
        ProxyOptions options;
        const char* host_name;
        std::string arrives;
        int result;
    } changed[] = {
        {"user grown too long before the method", kProxySocks5Method,
         Options(true, false, long_text), nullptr, Bytes({5, 2}), kProxyBadSettings},
        {"password grown too long before the method", kProxySocks5Method,
         Options(true, false, "alice", long_text), nullptr, Bytes({5, 2}), kProxyBadSettings},
        {"line break put in the user before the method", kProxySocks5Method,
         Options(true, false, "al\nice"), nullptr, Bytes({5, 2}), kProxyBadSettings},
        {"name sent once resolving is turned on, too long", kProxySocks5Method,
         Options(false, true), kLongName.c_str(), Bytes({5, 0}), kProxyBadDestination},
        {"name sent after the credentials, too long", kProxySocks5AuthResult, Options(true, true),
         kLongName.c_str(), Bytes({1, 0}), kProxyBadDestination},
    };
    for (const auto& c : changed) {
        cases.push_back(
            {c.what, c.step, c.options, kV4, c.host_name, {{c.arrives, c.result, "", 0}}});
    }
    // Credentials that are not sent do not matter, nor a name that is not.
    cases.push_back({"long user, no auth",
                     kProxySocks5Greeting,
                     Options(false, false, long_text),
                     kV4,
                     nullptr,
                     {{"", kProxySocks5Method, Bytes({5, 1, 0}), 0}}});
    // With resolve off the request names the address, so the line break in the host name cannot
    // reach the wire and is no reason to refuse.
    cases.push_back({"bad name, no resolve",
                     kProxyHttpRequest,
                     Options(false, false),
                     kV4,
                     "a\r\nb",
                     {{"", kProxyHttpStatus, "CONNECT 127.0.0.1:8080 HTTP/1.0\r\n\r\n", 0}}});
    // At the limit of one length byte everything goes out.
    const std::string user(255, 'u');
    // 255 is the largest value a length byte holds. The message is 1 + 1 + 255 + 1 + 255 = 513
    // bytes, and with one character more in either text the cases above expect kProxyBadSettings.
    const std::string password(255, 'p');
    cases.push_back({"255-byte user and password",
                     kProxySocks5Method,
                     Options(true, false, user, password),
                     kV4,
                     nullptr,
                     {{Bytes({5, 2}), kProxySocks5AuthResult,
                       Bytes({1, 255}) + user + Bytes({255}) + password, 0}}});
    // A number that is no step gives an error result instead of being carried on as a step.
    cases.push_back(
        {"unknown step", 10, Options(false, false), kV4, nullptr, {{"", kProxyOtherError, "", 0}}});
    // Once the handshake is done the queue belongs to the tunnel, so a further step must fail and
    // leave the 4 bytes alone.
    cases.push_back({"step after done",
                     kProxyDone,
                     Options(false, false),
                     kV4,
                     nullptr,
                     {{"data", kProxyOtherError, "", 4}}});
    return cases;
}

// Bytes as a reader can compare them: printable characters as they are,
// others as \xNN.
std::string Shown(const std::string& bytes) {
    std::string out;
    // Read as unsigned char: a signed 0xBB would be negative and print as ffffffbb, which does not
    // fit the buffer below.
    for (unsigned char c : bytes) {
        // The backslash is escaped as well, so a literal "\x00" in the data cannot be mistaken for
        // an escaped NUL byte.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            // Room for the backslash, the x, two hex digits and the closing NUL.
            char escaped[5];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

// Plays each case's rounds against the handshake and describes every round
// whose result, output or leftover input differs from the case's; an empty
// list of cases is a mismatch of its own.
std::vector<std::string> Mismatches(const std::vector<HandshakeCase>& cases) {
    std::vector<std::string> found;
    // Without this a table that came out empty would pass with nothing checked.
    if (cases.empty()) found.emplace_back("no cases");
    for (const HandshakeCase& c : cases) {
        // A fresh stream for each case but not for each round: leftover input has to carry over
        // from one round to the next.
        FakeStream stream;
        int step = c.first_step;
        for (size_t i = 0; i < c.rounds.size(); ++i) {
            const Round& round = c.rounds[i];
            stream.input += round.arrives;
            // Set before the step, so a round can deliver its last bytes and the close together,
            // as in the case where a single byte arrives and the proxy is already gone.
            stream.ended = round.closed;
            // The actual result, not the expected one, is the next round's step. After a wrong
            // step the later rounds may therefore report mismatches that only follow from the
            // first; read the lowest round number first.
            step = Proxy_Step(stream, step, c.destination, c.host_name, c.options);
            // Collects up to three differences of one round into one entry; an empty text means
            // that the round matched.
            std::ostringstream wrong;
            if (step != round.result)
                wrong << " step " << step << " (" << Proxy_ErrorText(step) << "), expected "
                      << round.result << ";";
            if (stream.output != round.writes)
                wrong << " wrote \"" << Shown(stream.output) << "\", expected \""
                      << Shown(round.writes) << "\";";
            if (stream.input.size() != round.left)
                wrong << " left " << stream.input.size() << " bytes, expected " << round.left
                      << ";";
            if (!wrong.str().empty())
                found.push_back(std::string(c.what) + ", round " + std::to_string(i) + ":" +
                                wrong.str());
            // Each round compares only what its own call wrote. The input is left as it is on
            // purpose.
            stream.output.clear();
        }
    }
    return found;
}

// Comparing against an empty list, rather than testing for emptiness, makes a failure print the
// descriptions of the mismatches.
const std::vector<std::string> kNoMismatch;

TEST(ProxyHandshakeTest, Socks4Steps) {
    EXPECT_EQ(Mismatches(Socks4Cases()), kNoMismatch);
}

TEST(ProxyHandshakeTest, Socks5Steps) {
    EXPECT_EQ(Mismatches(Socks5Cases()), kNoMismatch);
}

TEST(ProxyHandshakeTest, HttpConnectSteps) {
    EXPECT_EQ(Mismatches(HttpCases()), kNoMismatch);
}

TEST(ProxyHandshakeTest, RefusesWhatCannotBeSent) {
    EXPECT_EQ(Mismatches(BadInputCases()), kNoMismatch);
}

TEST(ProxyHandshakeTest, Socks5ReplyCodes) {
    // Codes 1 to 5 have results of their own; the others tried here, 6, 8 and 255, share
    // kProxyOtherError.
    const struct {
        int code;
        int result;
    } cases[] = {{1, kProxyGeneralError},       {2, kProxyNotAllowed},
                 {3, kProxyNetworkUnreachable}, {4, kProxyHostUnreachable},
                 {5, kProxyConnectionRefused},  {6, kProxyOtherError},
                 {8, kProxyOtherError},         {255, kProxyOtherError}};
    for (const auto& c : cases) {
        FakeStream stream;
        // The code is judged as soon as it has arrived.
        stream.input = Bytes({5, c.code});
        // Only 2 bytes are queued, too few to know even the address type, yet a result is
        // expected. Waiting for a full reply would hang on a proxy that sends just the code.
        EXPECT_EQ(Proxy_Step(stream, kProxySocks5Reply, kV4, nullptr, Options(false, false)),
                  c.result)
            << c.code;
    }
}

TEST(ProxyHandshakeTest, ErrorTexts) {
    // HTTP errors are coded as kProxyHttpStatusBase plus the status. The entry written with
    // -131072 pins the number behind that constant, while the entries for 0 and 65535 cover both
    // ends of the range. -99 belongs to no known result and must still get a text.
    const struct {
        int result;
        const char* text;
    } cases[] = {
        {kProxyBadSocks4Reply, "Bad socks4 reply"},
        {kProxySocks4Refused, "Bad socks4 reply 2"},
        {kProxyBadConnectReply, "Bad CONNECT reply"},
        {kProxyBadCredentials, "Invalid Username/Password"},
        {kProxyAuthRequired, "Authentication Required"},
        {kProxyBadVersion, "Bad protocol version"},
        {kProxyConnectionRefused, "Connection Refused"},
        {kProxyHostUnreachable, "Host Unreachable"},
        {kProxyNetworkUnreachable, "Network Unreachable"},
        {kProxyNotAllowed, "Not allowed by rule set"},
        {kProxyGeneralError, "General Error"},
        {kProxyOtherError, "Other Error"},
        {kProxySocks4IPv6, "Socks4 proxy, IPv6 destination"},
        {kProxyClosed, "Proxy closed the connection"},
        {kProxyBadSocks5Reply, "Bad socks5 reply"},
        {kProxyBadSettings, "Invalid proxy settings"},
        {kProxyBadDestination, "Invalid proxy destination"},
        {-131072 + 407, "Error code: HTTP 407"},
        {kProxyHttpStatusBase, "Error code: HTTP 0"},
        {kProxyHttpStatusBase + 0xFFFF, "Error code: HTTP 65535"},
        {-99, "Unknown proxy error"},
    };
    for (const auto& c : cases) EXPECT_EQ(Proxy_ErrorText(c.result), c.text) << c.result;
}

TEST(ProxyHandshakeTest, HttpStatusKeepsItsLow16Bits) {
    FakeStream stream;
    // The result must not be kProxyDone: the comparison with 200 has to be made on the full
    // number, before it is cut to 16 bits for the error code.
    stream.input = "HTTP/1.1 65736 odd\r\n";  // 65736 = 0x10000 + 200: still no 200
    EXPECT_EQ(Proxy_Step(stream, kProxyHttpStatus, kV4, nullptr, Options(false, false)),
              kProxyHttpStatusBase + 200);
    // Assigning replaces whatever the first step left, so the stream can be used again. A status
    // that is not a number counts as 0, which gives the bare base value.
    stream.input = "HTTP/1.1 abc nothing\r\n";
    EXPECT_EQ(Proxy_Step(stream, kProxyHttpStatus, kV4, nullptr, Options(false, false)),
              kProxyHttpStatusBase);
}

TEST(ProxyHandshakeTest, ChecksTheConfiguredProxy) {
    // A valid configuration from which each case below departs in one respect; it must pass
    // itself, or the refusals would prove nothing.
    NetworkConfig good;
    good.proxy_type = 2;
    good.proxy_host = "proxy.example";
    good.proxy_port = 1080;
    good.proxy_auth = true;
    good.proxy_user = "alice";
    good.proxy_password = "s3cret";
    EXPECT_EQ(Proxy_CheckSettings(good), 0);

    const struct {
        const char* what;
        // The lambdas capture nothing, so they convert to a plain function pointer.
        void (*change)(NetworkConfig&);
        int result;
    } cases[] = {
        {"port 0", [](NetworkConfig& c) { c.proxy_port = 0; }, kProxyBadSettings},
        {"port 65536", [](NetworkConfig& c) { c.proxy_port = 65536; }, kProxyBadSettings},
        {"port 65535", [](NetworkConfig& c) { c.proxy_port = 65535; }, 0},
        {"negative port", [](NetworkConfig& c) { c.proxy_port = -1; }, kProxyBadSettings},
        {"no proxy kind", [](NetworkConfig& c) { c.proxy_type = 0; }, kProxyBadSettings},
        {"unknown kind", [](NetworkConfig& c) { c.proxy_type = 4; }, kProxyBadSettings},
        {"empty host", [](NetworkConfig& c) { c.proxy_host.clear(); }, kProxyBadSettings},
        {"host with a line break", [](NetworkConfig& c) { c.proxy_host = "a\nb"; },
         kProxyBadSettings},
        {"host with a NUL", [](NetworkConfig& c) { c.proxy_host = std::string("a\0b", 3); },
         kProxyBadSettings},
        {"host too long", [](NetworkConfig& c) { c.proxy_host = std::string(256, 'h'); },
         kProxyBadSettings},
        {"user too long", [](NetworkConfig& c) { c.proxy_user = std::string(256, 'u'); },
         kProxyBadSettings},
        {"password with CR", [](NetworkConfig& c) { c.proxy_password = "a\rb"; },
         kProxyBadSettings},
        {"bad user without auth",
         [](NetworkConfig& c) {
             // Without auth the user name is not sent, so even 300 characters must not make the
             // settings invalid.
             c.proxy_auth = false;
             c.proxy_user = std::string(300, 'u');
         },
         0},
    };
    for (const auto& c : cases) {
        // Every case changes its own copy, so the changes do not add up.
        NetworkConfig config = good;
        c.change(config);
        EXPECT_EQ(Proxy_CheckSettings(config), c.result) << c.what;
    }

    const ProxyOptions options = Proxy_OptionsFromConfig(good);
    EXPECT_TRUE(options.auth);
    EXPECT_EQ(options.user, "alice");
    EXPECT_EQ(options.password, "s3cret");
    // proxy_resolve was not set above, so this also relies on its default in NetworkConfig being
    // false.
    EXPECT_FALSE(options.resolve);
}

// ---- Live handshakes through real proxies on loopback ----------------------

// The proxies, like the benchmarks' reference tools, listen on a loopback
// port that nothing held a moment ago.
using bench::FreeLoopbackPort;

// Tests the port with a real connection that is closed at once, so a starting proxy sees one or
// more clients that say nothing. On loopback a port without a listener refuses immediately, which
// keeps the polling in Start quick.
bool Listening(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// Looks in fixed folders, not in PATH, since servers often live in sbin folders that a user's PATH
// lacks. The first match in this order wins; an empty string means not found, which SKIP_WITHOUT
// turns into a skip.
std::string FindProgram(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/bin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return std::string();
}

// A file that cannot be opened gives an empty string, so a missing log does not hide the failure
// message it was meant to complete.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A proxy program run in the foreground on a loopback port with a
// configuration in a temporary folder; stopped (by its own process id) when
// the value goes.
class ProxyProcess {
public:
    ProxyProcess() : folder_("proxy_test") {}
    // Runs before the members are destroyed, so the program has ended by the time its folder goes.
    ~ProxyProcess() { Stop(); }
    // Two copies would both stop the same process id, the second one after it may have been given
    // to another process.
    ProxyProcess(const ProxyProcess&) = delete;
    ProxyProcess& operator=(const ProxyProcess&) = delete;

    const TempFolder& folder() const { return folder_; }
    uint16_t port() const { return port_; }

    void WriteConfig(const std::string& name, const std::string& text) {
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before Start runs the program.
        std::ofstream(folder_.Path(name)) << text;
    }

    // Starts the program and waits until it accepts connections; on failure
    // the reason, with what the program wrote.
    bool Start(const std::vector<std::string>& args, uint16_t port, std::string* why) {
        port_ = port;
        const std::string log = folder_.Path("output.log");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // Descriptors 1 and 2 share this log, which Start quotes in its failure messages.
        // Truncating keeps the output of an earlier start out of them.
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // File actions run in the order they were added: the duplicate must come after the log is
        // opened on 1, or stderr would go to the test's own output.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv;
        // posix_spawn takes pointers to non-const characters but does not change them. They point
        // into args, which outlives the call.
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // posix_spawn does not search PATH, so args[0] has to be a full path such as FindProgram
        // returns. It reports failure through its return value, not through errno.
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            // After a failed spawn the content of pid_ is unspecified; resetting it keeps Stop
            // from signalling some other process.
            pid_ = -1;
            *why = "cannot start " + args[0];
            return false;
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            // Checked before the port, so a program that quits over its configuration is reported
            // at once with its log instead of after the 10 seconds. This call also reaps it, and
            // its id may then be reused, so pid_ is cleared.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                *why = args[0] + " ended: " + ReadFile(log);
                return false;
            }
            if (Listening(port)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        *why = args[0] + " does not listen: " + ReadFile(log);
        // The program is still running here and pid_ still names it; Stop, at the latest from the
        // destructor, ends it.
        return false;
    }

    void Stop() {
        // Makes a second call harmless, and keeps -1 away from kill, where it would mean every
        // process the test may signal.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // 300 rounds of 10 ms give the program about 3 seconds to end on SIGTERM before it is
        // killed.
        for (int i = 0; i < 300; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        // Blocking is fine here, as SIGKILL cannot be caught or ignored; the wait reaps the
        // process so that no zombie stays.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    TempFolder folder_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// Connects to the proxy, runs the handshake from its input and, once the
// tunnel is open, sends a text and gathers what comes back.
class ProxiedClient : public TcpSocket {
public:
    // An empty host_name stands for no name and is passed to Proxy_Step as null.
    ProxiedClient(NetworkThread& network, int first_step, const SockAddr& destination,
                  std::string host_name)
        : TcpSocket(network),
          step_(first_step),
          destination_(destination),
          host_name_(std::move(host_name)) {}

    static constexpr const char* kGreeting = "through the tunnel";

    bool ProcessInput() override {
        // The handshake may finish in this very call with tunnel bytes already queued behind the
        // reply, so the check for kProxyDone comes after it and not in an else branch.
        if (Handshaking()) Advance();
        if (step_ == kProxyDone) {
            const size_t n = static_cast<size_t>(input_size());
            if (n != 0) echoed.append(pullup(n), n);
        }
        return false;
    }
    // The client speaks first in all three protocols. Without this call no request would go out
    // and no input would ever arrive to drive ProcessInput.
    void OnConnected() override {
        TcpSocket::OnConnected();
        Advance();
    }

    // Negative steps are errors, so both failure and completion end the handshake; step() tells
    // them apart.
    bool Handshaking() const { return step_ >= 0 && step_ != kProxyDone; }
    int step() const { return step_; }
    std::string echoed;

private:
    // Runs steps while they make progress on input that is already here. An unchanged step means
    // that more bytes are needed, and with an empty queue there is nothing to go on with; the next
    // ProcessInput continues.
    void Advance() {
        for (;;) {
            // Unlike the tables, this call passes no options: the credentials and the resolve flag
            // come from the config that Configure has set.
            const int next = Proxy_Step(*this, step_, destination_,
                                        host_name_.empty() ? nullptr : host_name_.c_str());
            const bool moved = next != step_;
            step_ = next;
            // Happens once: the loop returns right after it, and ProcessInput no longer calls
            // Advance when the step is kProxyDone.
            if (next == kProxyDone) write(kGreeting, strlen(kGreeting));
            if (!moved || !Handshaking() || input_size() == 0) return;
        }
    }

    int step_;
    SockAddr destination_;
    std::string host_name_;
};

class LiveProxyTest : public testing::Test {
protected:
    void SetUp() override {
        // Taken before a test changes anything; Configure builds on it and TearDown restores it.
        saved_ = Network_GetConfig();
        network_.Start();
        // The proxies that resolve the name connect to its first address,
        // which a hosts file may make ::1: the echo server listens on every
        // address of the name, on one port (another when that port is taken
        // on one of them). An address of a family the system lacks is one
        // no proxy reaches either.
        for (int attempt = 0; attempt < 5 && echo_port_ == 0; ++attempt) {
            net_test::RunOnNetwork(network_, [this] {
                // Drops what an earlier attempt opened, so that its listeners do not stay behind
                // on a port that was given up.
                CloseListeners();
                uint16_t port = 0;
                // Port 0 lets the system pick a free port, which is then read back and asked for
                // on the other addresses of the name.
                if (Listen(SockAddr::FromIPv4(0x7F000001, 0))) {
                    port = static_cast<uint16_t>(listeners_.back()->get_local_port());
                }
                for (const SockAddr& address : net_test::LoopbackNameAddresses(port)) {
                    // Covers a failed first listener as well as a collision on a previous address;
                    // both leave echo_port_ at 0 and lead to another attempt.
                    if (port == 0) break;
                    if (address == SockAddr::FromIPv4(0x7F000001, port)) continue;
                    // Only a taken port calls for a new one. The other failures are accepted, and
                    // errno is read straight after Open, before another call can change it.
                    if (!Listen(address) && errno == EADDRINUSE) port = 0;
                }
                echo_port_ = port;
            });
        }
        ASSERT_NE(echo_port_, 0);
    }
    void TearDown() override {
        net_test::RunOnNetwork(network_, [this] {
            // Still set only when a test ended without Disconnect.
            if (client_ != nullptr) client_->close();
            CloseListeners();
        });
        // The sockets are closed on the network thread first, since nothing could run there once
        // it has stopped.
        network_.Stop();
        Network_SetConfig(saved_);
    }

    void Configure(int type, uint16_t proxy_port, bool auth, const std::string& user,
                   const std::string& password, bool resolve) {
        // Starts from the saved config and not the current one, so nothing from a previous
        // Configure call carries over.
        NetworkConfig config = saved_;
        config.proxy_type = type;
        config.proxy_host = "127.0.0.1";
        config.proxy_port = proxy_port;
        config.proxy_auth = auth;
        config.proxy_user = user;
        config.proxy_password = password;
        config.proxy_resolve = resolve;
        // Returns on failure before the config is set, so an invalid one does not become active.
        ASSERT_EQ(Proxy_CheckSettings(config), 0);
        Network_SetConfig(config);
    }

    // Runs one connection through the configured proxy to `port` on
    // loopback (by name when `by_name`); the handshake's last result.
    int Connect(uint16_t port, bool by_name) {
        const NetworkConfig config = Network_GetConfig();
        const SockAddr destination = SockAddr::FromIPv4(0x7F000001, port);
        net_test::RunOnNetwork(network_, [&] {
            // Proxy types 1, 2 and 3 map to first steps 0, 1 and 2, so the request steps of
            // SOCKS4, SOCKS5 and HTTP must keep these numbers in this order.
            client_ = new ProxiedClient(network_, config.proxy_type - 1, destination,
                                        by_name ? net_test::LoopbackName() : "");
            // The connection goes to the proxy; the destination travels only inside the handshake.
            client_->connect(
                SockAddr::FromIPv4(0x7F000001, static_cast<uint16_t>(config.proxy_port)));
        });
        // A socket error in the state kEndOfStream does not count as settled: the proxy has then
        // ended its stream and the handshake is still to give its own result.
        const bool settled = net_test::WaitUntil([this] {
            // Done, failed, or the connection to the proxy itself failed.
            return !client_->Handshaking() ||
                   (client_->error() != 0 && client_->state() != TcpSocket::kEndOfStream);
        });
        EXPECT_TRUE(settled) << "handshake still at step " << client_->step();
        // Waits for the echo only if the tunnel opened. The outcome is not checked here, because
        // ExpectTunnel compares the text and so reports an echo that is missing or short.
        net_test::WaitUntil([this] {
            return client_->step() != kProxyDone ||
                   client_->echoed.size() >= strlen(ProxiedClient::kGreeting);
        });
        // The step is written on the network thread, so it is read under the lock.
        NetworkLockHolder lock;
        return client_->step();
    }

    void ExpectTunnel(uint16_t port, bool by_name) {
        const int result = Connect(port, by_name);
        ASSERT_EQ(result, kProxyDone) << Proxy_ErrorText(result);
        NetworkLockHolder lock;
        // Compares the whole text, so stray handshake bytes in front of the echo would fail as
        // well.
        EXPECT_EQ(client_->echoed, ProxiedClient::kGreeting);
    }

    // A tunnel by address and, when `by_name_too`, one by name, with the
    // test's credentials when `auth`.
    void ExpectTunnels(int type, uint16_t proxy_port, bool auth, bool by_name_too = true) {
        for (bool by_name : {false, true}) {
            if (by_name && !by_name_too) continue;
            SCOPED_TRACE(by_name ? "by name" : "by address");
            // by_name also serves as the resolve setting, since a host name is sent only when
            // resolve is on.
            Configure(type, proxy_port, auth, auth ? "alice" : "", auth ? "s3cret" : "", by_name);
            ExpectTunnel(echo_port_, by_name);
            Disconnect();
        }
    }

    // The result of one connection by address to `port` through the proxy
    // with these credentials.
    int Refusal(int type, uint16_t proxy_port, bool auth, const std::string& password,
                uint16_t port) {
        // by_name and resolve are both off here, so what is refused is the address or the
        // credentials, not a name. Without auth the password given is set but not sent.
        Configure(type, proxy_port, auth, auth ? "alice" : "", password, false);
        const int result = Connect(port, false);
        Disconnect();
        return result;
    }

    void Disconnect() {
        net_test::RunOnNetwork(network_, [this] {
            // Needs a preceding Connect, as client_ is used without a null check.
            client_->close();
            client_ = nullptr;
        });
    }

    // On the network thread: one more echo listener; false when it did not
    // open.
    bool Listen(const SockAddr& address) {
        // Put in the list before it is opened, so a listener that fails to open is still deleted
        // by CloseListeners.
        listeners_.push_back(new ListenSocket(network_, [this](int fd, const SockAddr&) {
            (new net_test::EchoSocket(network_))->attach(fd);
        }));
        return listeners_.back()->Open(address);
    }
    void CloseListeners() {
        // Each listener is deleted here, so the list is cleared right after and no stale pointer
        // stays for the next call.
        for (ListenSocket* listener : listeners_) listener->close_and_delete();
        listeners_.clear();
    }

    NetworkThread network_;
    NetworkConfig saved_;
    std::vector<ListenSocket*> listeners_;
    ProxiedClient* client_ = nullptr;
    // 0 means that no port has been agreed on yet, which is what the loop in SetUp tests.
    uint16_t echo_port_ = 0;
};

// Declares `path` in the test body, so it must stand there as a statement of its own and not under
// an if. GTEST_SKIP returns from the enclosing function, and the semicolon after the macro call
// ends its message.
#define SKIP_WITHOUT(program, path)                      \
    const std::string path = FindProgram(program);       \
    if (path.empty())                                    \
    GTEST_SKIP() << program << " is not installed (see " \
                 << "scripts/install-deps.sh)"

TEST_F(LiveProxyTest, DanteSocks4AndSocks5) {
    SKIP_WITHOUT("danted", danted);
    ProxyProcess proxy;
    // Chosen before the configuration is written, because the port is part of its text.
    const uint16_t port = FreeLoopbackPort();
    std::string config =
        "logoutput: stderr\n"
        "internal: 127.0.0.1 port = " +
        std::to_string(port) +
        "\n"
        "external: 127.0.0.1\n"
        "clientmethod: none\n"
        "socksmethod: none\n";
    // Run as root, the server wants an account to drop to.
    if (geteuid() == 0) config += "user.privileged: root\nuser.unprivileged: nobody\n";
    config +=
        "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
    proxy.WriteConfig("danted.conf", config);
    std::string why;
    ASSERT_TRUE(proxy.Start({danted, "-f", proxy.folder().Path("danted.conf"), "-p",
                             proxy.folder().Path("danted.pid"), "-N", "1"},
                            port, &why))
        << why;

    // Picked while the proxy is already listening, so it cannot be the proxy's own port.
    const uint16_t closed = FreeLoopbackPort();
    for (int type : {1, 2}) {
        SCOPED_TRACE(type == 1 ? "SOCKS4" : "SOCKS5");
        // This server has no 4a form; the tables cover what is sent.
        ExpectTunnels(type, port, false, type == 2);
        // Nobody listens behind the proxy.
        const int refused = Refusal(type, port, false, "", closed);
        // A SOCKS4 refusal does not say why, while the SOCKS5 reply carries code 5, which
        // Socks5ReplyCodes maps to kProxyConnectionRefused.
        EXPECT_EQ(refused, type == 1 ? kProxySocks4Refused : kProxyConnectionRefused)
            << Proxy_ErrorText(refused);
    }
}

TEST_F(LiveProxyTest, MicrosocksWithUserAndPassword) {
    SKIP_WITHOUT("microsocks", microsocks);
    ProxyProcess proxy;
    const uint16_t port = FreeLoopbackPort();
    std::string why;
    ASSERT_TRUE(proxy.Start(
        {microsocks, "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "alice", "-P", "s3cret"},
        port, &why))
        << why;

    ExpectTunnels(2, port, true);
    // The target is the working echo port, so the credentials are the only thing left to refuse.
    // With auth off, the next check, the client offers no password method and the proxy accepts
    // none of what it offers.
    EXPECT_EQ(Refusal(2, port, true, "wrong", echo_port_), kProxyBadCredentials);
    EXPECT_EQ(Refusal(2, port, false, "", echo_port_), kProxyAuthRequired);
}

TEST_F(LiveProxyTest, TinyproxyConnectWithBasicAuthentication) {
    SKIP_WITHOUT("tinyproxy", tinyproxy);
    ProxyProcess proxy;
    const uint16_t port = FreeLoopbackPort();
    std::string config = "Port " + std::to_string(port) +
                         "\n"
                         "Listen 127.0.0.1\n"
                         "Timeout 30\n"
                         "MaxClients 8\n"
                         "Allow 127.0.0.1\n"
                         "BasicAuth alice s3cret\n"
                         "LogLevel Info\n"
                         "PidFile \"" +
                         proxy.folder().Path("tinyproxy.pid") + "\"\n";
    // As with the SOCKS server above, a start as root needs an account to switch to; for any other
    // user the lines are left out.
    if (geteuid() == 0) config += "User nobody\nGroup nogroup\n";
    proxy.WriteConfig("tinyproxy.conf", config);
    std::string why;
    ASSERT_TRUE(
        proxy.Start({tinyproxy, "-d", "-c", proxy.folder().Path("tinyproxy.conf")}, port, &why))
        << why;

    ExpectTunnels(3, port, true);
    // The proxy's status for missing or wrong credentials (this version
    // answers 401 where the standard has 407) comes back with its number.
    for (bool auth : {true, false}) {
        // "wrong" goes out only in the round with auth; the other round sends no credentials at
        // all. Both are expected to get the same kind of answer.
        const int refused = Refusal(3, port, auth, "wrong", echo_port_);
        // Undoes the coding of the result: kProxyHttpStatusBase + 401 gives 401 again. A result
        // that is not an HTTP status gives some other number and fails the next check.
        const int status = refused - kProxyHttpStatusBase;
        EXPECT_TRUE(status == 407 || status == 401) << Proxy_ErrorText(refused);
        EXPECT_EQ(Proxy_ErrorText(refused), "Error code: HTTP " + std::to_string(status));
    }
}

}  // namespace
