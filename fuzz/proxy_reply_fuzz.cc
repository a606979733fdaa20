// Feeds arbitrary proxy replies to the proxy handshake, in pieces, from the
// first request on. No step reads or consumes past what has arrived; a step
// that waits consumes nothing (the header lines of an HTTP reply excepted);
// every failure has its text; and once the proxy has closed, a handshake
// never waits for more. The input is one byte of choices (proxy kind,
// credentials, name, IPv6 destination), one byte of piece size, then the
// proxy's bytes.
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/reached.h"
#include "sync/net/proxy_handshake.h"
#include "sync/util/net/sock_addr.h"

namespace {

fuzz_reach::Path g_tunnel_opened("handshake done, the bytes after the reply left queued");
fuzz_reach::Path g_reply_refused("reply refused with its error");

class ReplyStream : public ProxyStream {
public:
    size_t Queued() override { return input.size() - at; }
    void Peek(void* dst, size_t n) override {
        if (n > Queued()) __builtin_trap();
        input.copy(static_cast<char*>(dst), n, at);
    }
    void Consume(size_t n) override {
        if (n > Queued()) __builtin_trap();
        at += n;
    }
    bool TakeLine(std::string* line) override {
        const size_t feed = input.find('\n', at);
        if (feed == std::string::npos) return false;
        size_t end = feed;
        if (end > at && input[end - 1] == '\r') --end;
        line->assign(input, at, end - at);
        at = feed + 1;
        return true;
    }
    bool InputEnded() override { return ended; }
    void Write(const void*, size_t) override {}

    std::string input;
    size_t at = 0;
    bool ended = false;
};

bool Waiting(int step) {
    return step >= kProxySocks4Reply && step <= kProxyHttpHeaders;
}

// Runs one step and checks what it may do to the input.
int CheckedStep(ReplyStream& stream, int step, const SockAddr& destination, const char* name,
                const ProxyOptions& options) {
    const size_t before = stream.at;
    const int next = Proxy_Step(stream, step, destination, name, options);
    if (next == step && step != kProxyHttpHeaders && stream.at != before) __builtin_trap();
    if (next < 0 && Proxy_ErrorText(next) == "Unknown proxy error") __builtin_trap();
    if (next >= 0 && next != kProxyDone && !Waiting(next)) __builtin_trap();
    return next;
}

}  // namespace

int ProxyReplyFuzzOne(const uint8_t* data, size_t size) {
    fuzz_input::Reader input(data, size);
    const uint8_t choices = input.Byte();
    const size_t piece = input.Byte();
    const std::string reply = input.Rest();

    const int kind = (choices & 0x03) % 3;  // SOCKS4, SOCKS5, HTTP
    ProxyOptions options;
    options.auth = (choices & 0x04) != 0;
    options.resolve = (choices & 0x08) != 0;
    options.user = "user";
    options.password = "password";
    static const uint8_t kV6[16] = {0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const SockAddr destination =
        (choices & 0x10) != 0 ? SockAddr::FromIPv6(kV6, 443) : SockAddr::FromIPv4(0x0A000001, 80);
    const char* name = (choices & 0x20) != 0 ? "host.example" : nullptr;

    ReplyStream stream;
    int step = CheckedStep(stream, kind, destination, name, options);
    size_t given = 0;
    while (Waiting(step) && given < reply.size()) {
        const size_t take =
            piece == 0 ? reply.size() - given : std::min(piece, reply.size() - given);
        stream.input.append(reply, given, take);
        given += take;
        step = CheckedStep(stream, step, destination, name, options);
    }
    if (Waiting(step)) {
        stream.ended = true;
        step = CheckedStep(stream, step, destination, name, options);
        if (Waiting(step)) __builtin_trap();
    }
    if (step == kProxyDone) {
        // The reply was taken to its end and no further: whatever follows
        // is the tunnel's.
        const std::string& in = stream.input;
        const size_t at = stream.at;
        if (kind == 0 && at != 8) __builtin_trap();
        if (kind == 2 &&
            (at < 2 || in[at - 1] != '\n' ||
             (in[at - 2] != '\n' && (in[at - 2] != '\r' || at < 3 || in[at - 3] != '\n')))) {
            __builtin_trap();
        }
        g_tunnel_opened.Hit();
    } else if (step < 0) {
        g_reply_refused.Hit();
    }
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return ProxyReplyFuzzOne(data, size);
}
#endif
