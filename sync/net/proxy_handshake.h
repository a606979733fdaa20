// The client side of the handshakes that open a tunnel through a SOCKS4 (and
// 4a), SOCKS5 (with user name and password) or HTTP CONNECT proxy. The
// handshake is a step function: the connection that talks to the proxy keeps
// the step number, calls Proxy_Step whenever input arrives, and gets back the
// next step, kProxyDone once the tunnel to the destination is open, or a
// negative failure. A step that finds too little input consumes nothing and
// returns its own number; input past the end of the last reply stays queued
// for the tunnel.
//
// Threads: a step runs on the thread that owns the connection (for a
// TcpSocket, the network thread under the network lock); nothing is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sync/util/net/sock_addr.h"

class TcpSocket;
struct NetworkConfig;

// Steps. The first step of a proxy kind (1 SOCKS4, 2 SOCKS5, 3 HTTP) is the
// kind minus one.
constexpr int kProxySocks4Request = 0;
constexpr int kProxySocks5Greeting = 1;
constexpr int kProxyHttpRequest = 2;
constexpr int kProxySocks4Reply = 3;
constexpr int kProxySocks5Method = 4;
constexpr int kProxySocks5Reply = 5;
constexpr int kProxySocks5AuthResult = 6;
constexpr int kProxyHttpStatus = 7;
constexpr int kProxyHttpHeaders = 8;
constexpr int kProxyDone = 9;

// Failures.
constexpr int kProxyBadSocks4Reply = -1;
constexpr int kProxySocks4Refused = -2;
constexpr int kProxyBadConnectReply = -3;
constexpr int kProxyBadCredentials = -4;
constexpr int kProxyAuthRequired = -5;
constexpr int kProxyBadVersion = -6;
constexpr int kProxyConnectionRefused = -7;
constexpr int kProxyHostUnreachable = -8;
constexpr int kProxyNetworkUnreachable = -9;
constexpr int kProxyNotAllowed = -10;
constexpr int kProxyGeneralError = -11;
constexpr int kProxyOtherError = -12;
constexpr int kProxySocks4IPv6 = -13;
// The proxy ended the connection before its reply was complete.
constexpr int kProxyClosed = -14;
// A SOCKS5 reply longer than its form, or of an address type without one.
constexpr int kProxyBadSocks5Reply = -15;
// The proxy's host, port, user name or password cannot be sent.
constexpr int kProxyBadSettings = -16;
// The destination's name or port cannot be sent.
constexpr int kProxyBadDestination = -17;
// An HTTP status other than 200: this base plus the status's low 16 bits.
constexpr int kProxyHttpStatusBase = -0x20000;

// Names, passwords and host names go out with a one-byte length in SOCKS5;
// longer ones are refused rather than cut.
constexpr size_t kProxyMaxNameLength = 255;
// A status or header line longer than this ends the handshake: a proxy
// that never ends its line would otherwise fill the input queue.
constexpr size_t kProxyMaxLineLength = 16384;

// What the handshake sends besides the destination.
struct ProxyOptions {
    bool auth = false;  // send user and password
    std::string user;
    std::string password;
    bool resolve = false;  // send the destination's name, not its address
};

// The connection as the handshake sees it: the bytes received and not yet
// consumed, and the way out.
class ProxyStream {
public:
    virtual ~ProxyStream() = default;
    virtual size_t Queued() = 0;
    // Copies the first `n` queued bytes (n <= Queued()) without consuming.
    virtual void Peek(void* dst, size_t n) = 0;
    virtual void Consume(size_t n) = 0;
    // Takes one complete line (the line feed and one carriage return before
    // it dropped); false, consuming nothing, when no line feed is queued.
    virtual bool TakeLine(std::string* line) = 0;
    // No more input will come: the proxy closed its side.
    virtual bool InputEnded() = 0;
    virtual void Write(const void* data, size_t n) = 0;
};

// One step over `stream`. `host_name` is the destination's name when the
// connection was asked for by name (null otherwise); it is sent only with
// `resolve`. The destination's port is that of `destination`.
int Proxy_Step(ProxyStream& stream, int step, const SockAddr& destination, const char* host_name,
               const ProxyOptions& options);
// The same over a connected socket, with the options of the network
// configuration.
int Proxy_Step(TcpSocket& socket, int step, const SockAddr& destination, const char* host_name);

ProxyOptions Proxy_OptionsFromConfig(const NetworkConfig& config);
// 0 when the configured proxy (kind, host, port and, with auth, user and
// password) can be used, else kProxyBadSettings. Checked before connecting.
int Proxy_CheckSettings(const NetworkConfig& config);

// The text of a failure result.
std::string Proxy_ErrorText(int result);
