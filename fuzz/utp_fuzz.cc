// Feeds arbitrary datagrams, as a peer on the network sends them, to each of
// the three generations of the stream engine, through the engine's own
// receive step: the first two generations' contexts on an in-memory link,
// the third generation's socket (or listener) on an in-memory endpoint. The
// first byte chooses the generation (its two low bits, modulo 3) and whether this
// side connects to the peer first (bit 2) or listens for it; then each value
// of the input (see fuzz_input.h) is one datagram from the peer, and the
// clock moves on by a millisecond after each, so that timers run too.
//
// Nothing may crash, and what the engines hand up never exceeds what the
// peer sent.
//
// It runs at some 120 inputs a second alone (a few on a loaded machine):
// each input makes its context or socket afresh, and their buffers (a
// third-generation socket's arena of a megabyte) are most of an input's
// cost. A socket kept from one input to the next would make each input's
// outcome depend on the ones before it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/reached.h"
#include "sync/net/utp_engine.h"
#include "sync/utp/utp1_context.h"
#include "sync/utp/utp2_context.h"
#include "sync/utp/utp3_socket.h"
#include "tests/utp/utp3_link.h"
#include "tests/utp/utp_engine_link.h"

namespace {

fuzz_reach::Path g_utp1("first generation: peer's data read");
fuzz_reach::Path g_utp2("second generation: peer's data read");
fuzz_reach::Path g_utp3("third generation: peer's data read");

constexpr uint16_t kLocal = 1000;
constexpr uint16_t kPeer = 2000;
constexpr uint16_t kConn = 4660;
// A run of an input stops after this many datagrams.
constexpr int kMaxDatagrams = 300;

// The first two generations share their owner's interface.
// `on_state` is the same index in both.
uint64_t RunCallbackEngine(std::unique_ptr<UtpContext> context, utp_test::CallbackIndexes indexes,
                           int32_t on_accept, int32_t on_read, bool connect,
                           fuzz_input::Reader& input, uint64_t* sent) {
    constexpr int32_t on_state = UTP_ON_STATE_CHANGE;
    utp_test::Link link;
    link.record = false;
    link.Attach(context.get(), kLocal, indexes);
    uint64_t read = 0;
    context->SetCallback(on_accept, [](UtpCallbackArgs&) -> uint64_t { return 0; });
    context->SetCallback(on_read, [&read](UtpCallbackArgs& args) -> uint64_t {
        read += args.length;
        return 0;
    });
    // The side that connects sends 3000 bytes once it may.
    bool written = false;
    context->SetCallback(on_state, [&written](UtpCallbackArgs& args) -> uint64_t {
        if (!written && args.socket != nullptr &&
            (args.value == UTP_STATE_CONNECT || args.value == UTP_STATE_WRITABLE)) {
            const std::string hello(3000, 'h');
            written = args.socket->Write(reinterpret_cast<const uint8_t*>(hello.data()),
                                         hello.size()) > 0;
        }
        return 0;
    });
    if (connect) {
        UtpSocket* socket = context->CreateSocket();
        const sockaddr_in peer = utp_test::LoopbackAddress(kPeer);
        socket->Connect(reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    } else {
        written = true;
    }
    for (int count = 0; count < kMaxDatagrams && !input.Empty(); ++count) {
        const std::string bytes = input.Value();
        *sent += bytes.size();
        link.Inject(kLocal, kPeer, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        link.Step(1000);
    }
    link.Step(60 * 1000 * 1000);
    // Its sockets report to the callbacks as it goes.
    context.reset();
    return read;
}

uint64_t RunThirdGeneration(bool connect, fuzz_input::Reader& input, uint64_t* sent) {
    utp3_test::Link link;
    utp3_test::Endpoint local(&link, kLocal);
    link.Attach(&local);
    const Utp3::SockAddr peer = Utp3::SockAddr::FromIPv4(0x7F000001, kPeer);
    auto events = std::make_shared<utp3_test::Recorder>();
    auto accepted = std::make_shared<utp3_test::Recorder>();
    std::shared_ptr<Utp3::Socket> socket;
    if (connect) {
        socket = local.Open(peer, kConn);
        socket->SetEventHandler(events);
        socket->Connect(peer);
    } else {
        socket = local.Listener();
        socket->SetEventHandler(events);
        events->on_accept = [accepted](const std::shared_ptr<Utp3::ISocket>& socket) {
            socket->SetEventHandler(accepted);
        };
    }
    for (int count = 0; count < kMaxDatagrams && !input.Empty(); ++count) {
        const std::string bytes = input.Value();
        *sent += bytes.size();
        local.Receive(peer, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        link.Step();
    }
    return events->received + accepted->received;
}

}  // namespace

int UtpFuzzOne(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int generation = (data[0] & 3) % 3;
    const bool connect = (data[0] >> 2) & 1;
    fuzz_input::Reader input(data + 1, size - 1);
    uint64_t sent = 0;
    uint64_t read = 0;
    if (generation == 0) {
        read = RunCallbackEngine(Utp1::UTPContext::Create(), utp_test::kUtp1Indexes, UTP_ON_ACCEPT,
                                 UTP_ON_READ, connect, input, &sent);
        if (read > 0) g_utp1.Hit();
    } else if (generation == 1) {
        read = RunCallbackEngine(Utp2::UTP2Context::Create(), utp_test::kUtp2Indexes,
                                 UTP2_ON_ACCEPT, UTP2_ON_READ, connect, input, &sent);
        if (read > 0) g_utp2.Hit();
    } else {
        read = RunThirdGeneration(connect, input, &sent);
        if (read > 0) g_utp3.Hit();
    }
    if (read > sent) __builtin_trap();
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return UtpFuzzOne(data, size);
}
#endif
