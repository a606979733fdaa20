#include "sync/net/proxy_handshake.h"

#include <sys/socket.h>

#include <cstring>

#include "sync/net/network_config.h"
#include "sync/net/tcp_socket.h"
#include "sync/util/base64.h"
#include "sync/util/byte_vector.h"
#include "sync/util/strfmt.h"

namespace {

// A NUL would end the SOCKS4 user id or the name early; a line break would
// end the CONNECT request line and start a header of the text's own.
bool HasLineOrNul(const std::string& text) {
    return text.find_first_of(std::string("\0\r\n", 3)) != std::string::npos;
}

bool NameFits(const std::string& text) {
    return text.size() <= kProxyMaxNameLength && !HasLineOrNul(text);
}

bool CredentialsFit(const ProxyOptions& options) {
    return !options.auth || (NameFits(options.user) && NameFits(options.password));
}

// The name goes to the proxy only when it resolves names.
const char* SentName(const char* host_name, const ProxyOptions& options) {
    return options.resolve && host_name != nullptr ? host_name : nullptr;
}

bool DestinationFits(const SockAddr& destination, const char* name) {
    if (destination.port == 0) return false;
    return name == nullptr || (*name != '\0' && NameFits(name));
}

bool IsIPv4(const SockAddr& address) {
    return address.family == AF_INET || address.IsV4Mapped();
}

void WriteText(ProxyStream& stream, const std::string& text) {
    stream.Write(text.data(), text.size());
}

void AppendPort(std::string& out, uint16_t port) {
    out += static_cast<char>(port >> 8);
    out += static_cast<char>(port & 0xFF);
}

void AppendLengthPrefixed(std::string& out, const std::string& text) {
    out += static_cast<char>(text.size());
    out += text;
}

void WriteAuthorization(ProxyStream& stream, const ProxyOptions& options) {
    if (!options.auth) return;
    const std::string credentials = options.user + ":" + options.password;
    WriteText(stream, "Proxy-Authorization: Basic " +
                          Base64EncodeToString(ByteVector(credentials.data(), credentials.size())) +
                          "\r\n");
}

// The request that follows the greeting: the destination is checked again
// here because the options, and with them the name sent, are read anew at
// every step.
int WriteSocks5Request(ProxyStream& stream, const SockAddr& destination, const char* name) {
    if (!DestinationFits(destination, name)) return kProxyBadDestination;
    std::string request("\x05\x01\x00", 3);
    if (name != nullptr) {
        request += '\x03';
        AppendLengthPrefixed(request, name);
    } else if (IsIPv4(destination)) {
        request += '\x01';
        request.append(reinterpret_cast<const char*>(destination.address + 12), 4);
    } else {
        request += '\x04';
        request.append(reinterpret_cast<const char*>(destination.address), 16);
    }
    AppendPort(request, destination.port);
    WriteText(stream, request);
    return kProxySocks5Reply;
}

int Socks4Request(ProxyStream& stream, const SockAddr& destination, const char* name,
                  const ProxyOptions& options) {
    if (!IsIPv4(destination)) return kProxySocks4IPv6;
    std::string request("\x04\x01", 2);
    AppendPort(request, destination.port);
    if (name != nullptr) {
        // The 4a form: an address the proxy cannot mean, then the name.
        request.append("\0\0\0\1", 4);
    } else {
        request.append(reinterpret_cast<const char*>(destination.address + 12), 4);
    }
    if (options.auth) request += options.user;
    request += '\0';
    if (name != nullptr) {
        request += name;
        request += '\0';
    }
    WriteText(stream, request);
    return kProxySocks4Reply;
}

int Socks5Greeting(ProxyStream& stream, const ProxyOptions& options) {
    if (options.auth) {
        stream.Write("\x05\x02\x00\x02", 4);
    } else {
        stream.Write("\x05\x01\x00", 3);
    }
    return kProxySocks5Method;
}

int HttpRequest(ProxyStream& stream, const SockAddr& destination, const char* name,
                const ProxyOptions& options) {
    if (name != nullptr) {
        WriteText(stream, Strfmt_String("CONNECT %s:%d HTTP/1.0\r\n", name,
                                        static_cast<int>(destination.port)));
    } else {
        const SockAddr target = destination.IsV4Mapped() ? destination.ToIPv4() : destination;
        WriteText(stream, Strfmt_String("CONNECT %A HTTP/1.0\r\n", &target));
    }
    WriteAuthorization(stream, options);
    WriteText(stream, "\r\n");
    return kProxyHttpStatus;
}

// A step that needs `n` bytes: true when they are queued; otherwise the
// step waits (`*result` its own number) or, once the proxy has closed,
// fails.
bool Have(ProxyStream& stream, size_t n, int step, int* result) {
    if (stream.Queued() >= n) return true;
    *result = stream.InputEnded() ? kProxyClosed : step;
    return false;
}

// Takes a reply of a fixed `n` bytes into `reply` when it is all there.
bool TakeFixed(ProxyStream& stream, uint8_t* reply, size_t n, int step, int* result) {
    if (!Have(stream, n, step, result)) return false;
    stream.Peek(reply, n);
    stream.Consume(n);
    return true;
}

int Socks4Reply(ProxyStream& stream) {
    int result = 0;
    uint8_t reply[8];
    if (!TakeFixed(stream, reply, sizeof reply, kProxySocks4Reply, &result)) return result;
    if (reply[0] != 0) return kProxyBadSocks4Reply;
    return reply[1] == 0x5A ? kProxyDone : kProxySocks4Refused;
}

int Socks5Method(ProxyStream& stream, const SockAddr& destination, const char* name,
                 const ProxyOptions& options) {
    int result = 0;
    uint8_t reply[2];
    if (!TakeFixed(stream, reply, sizeof reply, kProxySocks5Method, &result)) return result;
    if (reply[0] != 5) return kProxyBadVersion;
    // The proxy waits for the request now; anything more is no SOCKS5.
    if (stream.Queued() != 0) return kProxyBadSocks5Reply;
    if (reply[1] == 0) return WriteSocks5Request(stream, destination, name);
    if (reply[1] != 2 || !options.auth) return kProxyAuthRequired;
    // The settings may have changed since the greeting: a name longer than
    // its length byte would go out as its length mod 256 followed by every
    // byte, and the proxy would read the rest as the next message.
    if (!CredentialsFit(options)) return kProxyBadSettings;
    std::string request(1, '\x01');
    AppendLengthPrefixed(request, options.user);
    AppendLengthPrefixed(request, options.password);
    WriteText(stream, request);
    return kProxySocks5AuthResult;
}

int Socks5AuthResult(ProxyStream& stream, const SockAddr& destination, const char* name) {
    int result = 0;
    uint8_t reply[2];
    if (!TakeFixed(stream, reply, sizeof reply, kProxySocks5AuthResult, &result)) return result;
    if (reply[0] != 1 && reply[0] != 5) return kProxyBadVersion;
    if (reply[1] != 0) return kProxyBadCredentials;
    if (stream.Queued() != 0) return kProxyBadSocks5Reply;
    return WriteSocks5Request(stream, destination, name);
}

int Socks5ReplyCode(uint8_t code) {
    switch (code) {
        case 1:
            return kProxyGeneralError;
        case 2:
            return kProxyNotAllowed;
        case 3:
            return kProxyNetworkUnreachable;
        case 4:
            return kProxyHostUnreachable;
        case 5:
            return kProxyConnectionRefused;
        default:
            return kProxyOtherError;
    }
}

int Socks5Reply(ProxyStream& stream) {
    int result = 0;
    if (!Have(stream, 2, kProxySocks5Reply, &result)) return result;
    uint8_t head[5];
    stream.Peek(head, 2);
    if (head[0] != 5) return kProxyBadVersion;
    if (head[1] != 0) return Socks5ReplyCode(head[1]);
    if (!Have(stream, 4, kProxySocks5Reply, &result)) return result;
    stream.Peek(head, 4);
    size_t length = 0;
    switch (head[3]) {
        case 1:
            length = 10;
            break;
        case 4:
            length = 22;
            break;
        case 3:
            if (!Have(stream, 5, kProxySocks5Reply, &result)) return result;
            stream.Peek(head, 5);
            length = 7 + size_t{head[4]};
            break;
        default:
            // No length to take: what follows could not be told from the
            // tunnel's own bytes.
            return kProxyBadSocks5Reply;
    }
    if (!Have(stream, length, kProxySocks5Reply, &result)) return result;
    stream.Consume(length);
    return kProxyDone;
}

// Takes a line, or says why there is none: the step waits, or fails when
// the line can never end.
bool TakeReplyLine(ProxyStream& stream, int step, std::string* line, int* result) {
    if (stream.TakeLine(line)) {
        if (line->size() <= kProxyMaxLineLength) return true;
        *result = kProxyBadConnectReply;
        return false;
    }
    if (stream.Queued() > kProxyMaxLineLength) {
        *result = kProxyBadConnectReply;
    } else {
        *result = stream.InputEnded() ? kProxyClosed : step;
    }
    return false;
}

int HttpHeaders(ProxyStream& stream) {
    std::string line;
    int result = 0;
    for (;;) {
        if (!TakeReplyLine(stream, kProxyHttpHeaders, &line, &result)) return result;
        if (line.empty()) return kProxyDone;
    }
}

int HttpStatus(ProxyStream& stream) {
    std::string line;
    int result = 0;
    if (!TakeReplyLine(stream, kProxyHttpStatus, &line, &result)) return result;
    if (line.size() < 13 || line.compare(0, 6, "HTTP/1") != 0) return kProxyBadConnectReply;
    // The status at the tenth character; digits only, and no more of them
    // than a status can have.
    uint32_t status = 0;
    for (size_t i = 9; i < line.size() && i < 9 + 6; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        status = status * 10 + static_cast<uint32_t>(line[i] - '0');
    }
    if (status != 200) return kProxyHttpStatusBase + static_cast<int>(status & 0xFFFF);
    return HttpHeaders(stream);
}

// Over the socket's own queues.
class SocketStream final : public ProxyStream {
public:
    explicit SocketStream(TcpSocket& socket) : socket_(socket) {}
    size_t Queued() override { return static_cast<size_t>(socket_.input_size()); }
    void Peek(void* dst, size_t n) override { socket_.peek(dst, n); }
    void Consume(size_t n) override { socket_.pullup(n); }
    bool TakeLine(std::string* line) override {
        int length = 0;
        const char* text = socket_.read_line(&length);
        if (text == nullptr) return false;
        line->assign(text, static_cast<size_t>(length));
        return true;
    }
    bool InputEnded() override {
        return socket_.state() == TcpSocket::kEndOfStream || socket_.state() == TcpSocket::kClosed;
    }
    void Write(const void* data, size_t n) override { socket_.write(data, n); }

private:
    TcpSocket& socket_;
};

}  // namespace

int Proxy_Step(ProxyStream& stream, int step, const SockAddr& destination, const char* host_name,
               const ProxyOptions& options) {
    const char* name = SentName(host_name, options);
    switch (step) {
        case kProxySocks4Request:
        case kProxySocks5Greeting:
        case kProxyHttpRequest:
            // Nothing goes out that the proxy would read otherwise than meant.
            if (!CredentialsFit(options)) return kProxyBadSettings;
            if (!DestinationFits(destination, name)) return kProxyBadDestination;
            if (step == kProxySocks4Request)
                return Socks4Request(stream, destination, name, options);
            if (step == kProxySocks5Greeting) return Socks5Greeting(stream, options);
            return HttpRequest(stream, destination, name, options);
        case kProxySocks4Reply:
            return Socks4Reply(stream);
        case kProxySocks5Method:
            return Socks5Method(stream, destination, name, options);
        case kProxySocks5Reply:
            return Socks5Reply(stream);
        case kProxySocks5AuthResult:
            return Socks5AuthResult(stream, destination, name);
        case kProxyHttpStatus:
            return HttpStatus(stream);
        case kProxyHttpHeaders:
            return HttpHeaders(stream);
        default:
            // Starting over on a stream that is half through a handshake, or
            // already a tunnel, would send a request into someone's data.
            return kProxyOtherError;
    }
}

int Proxy_Step(TcpSocket& socket, int step, const SockAddr& destination, const char* host_name) {
    SocketStream stream(socket);
    return Proxy_Step(stream, step, destination, host_name,
                      Proxy_OptionsFromConfig(Network_GetConfig()));
}

ProxyOptions Proxy_OptionsFromConfig(const NetworkConfig& config) {
    ProxyOptions options;
    options.auth = config.proxy_auth;
    options.user = config.proxy_user;
    options.password = config.proxy_password;
    options.resolve = config.proxy_resolve;
    return options;
}

int Proxy_CheckSettings(const NetworkConfig& config) {
    if (config.proxy_type < 1 || config.proxy_type > 3) return kProxyBadSettings;
    if (config.proxy_host.empty() || !NameFits(config.proxy_host)) return kProxyBadSettings;
    if (config.proxy_port < 1 || config.proxy_port > 65535) return kProxyBadSettings;
    return CredentialsFit(Proxy_OptionsFromConfig(config)) ? 0 : kProxyBadSettings;
}

std::string Proxy_ErrorText(int result) {
    switch (result) {
        case kProxyBadSocks4Reply:
            return "Bad socks4 reply";
        case kProxySocks4Refused:
            return "Bad socks4 reply 2";
        case kProxyBadConnectReply:
            return "Bad CONNECT reply";
        case kProxyBadCredentials:
            return "Invalid Username/Password";
        case kProxyAuthRequired:
            return "Authentication Required";
        case kProxyBadVersion:
            return "Bad protocol version";
        case kProxyConnectionRefused:
            return "Connection Refused";
        case kProxyHostUnreachable:
            return "Host Unreachable";
        case kProxyNetworkUnreachable:
            return "Network Unreachable";
        case kProxyNotAllowed:
            return "Not allowed by rule set";
        case kProxyGeneralError:
            return "General Error";
        case kProxyOtherError:
            return "Other Error";
        case kProxySocks4IPv6:
            return "Socks4 proxy, IPv6 destination";
        case kProxyClosed:
            return "Proxy closed the connection";
        case kProxyBadSocks5Reply:
            return "Bad socks5 reply";
        case kProxyBadSettings:
            return "Invalid proxy settings";
        case kProxyBadDestination:
            return "Invalid proxy destination";
        default:
            break;
    }
    if (result >= kProxyHttpStatusBase && result < kProxyHttpStatusBase + 0x10000)
        return Strfmt_String("Error code: HTTP %d", result - kProxyHttpStatusBase);
    return "Unknown proxy error";
}
