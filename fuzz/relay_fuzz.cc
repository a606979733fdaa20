// Feeds arbitrary bytes, as a relay server's connection delivers them, to a
// relay connection whose stack is open below it: each packet is a 34-byte
// header (size, version, type, peer id, connection id) and its payload. The
// first byte is the size of the pieces the bytes arrive in (times 7, plus
// 1). No device takes relayed streams here, so every stream the relay
// announces is accepted and closed again, and packets for other streams are
// answered with a close; the connection opens no stream of its own, whose
// ids it draws at random, which a replayed input could not name.
//
// A packet whose header is refused ends the connection, after which nothing
// is read; the connection holds no stream when the input ends.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/support/reached.h"
#include "sync/core/run_context.h"
#include "sync/discovery/relay_connection.h"
#include "sync/net/connection_pool.h"
#include "tests/net/pipe_test_support.h"

namespace {

fuzz_reach::Path g_packet("relay packet read and answered");

}  // namespace

int RelayFuzzOne(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = size_t{data[0]} * 7 + 1;
    ++data;
    --size;
    pipetest::TaskQueue thread;
    auto config = thread.MakeConfig();
    // The time-outs are not the input's to reach.
    config->AddTimer = [](std::shared_ptr<ThreadTimer>) {};
    // Without a network thread the connection builds no stack of its own.
    // The pool that takes the closed streams is the run's: its cleanup
    // thread would cost more than the input.
    static const std::shared_ptr<RunContext> context = [] {
        auto made = std::make_shared<RunContext>();
        made->connection_pool = std::make_shared<ConnectionPool>();
        return made;
    }();
    PeerID self;
    self.bytes[0] = 0x20;
    auto* relay =
        new RelayConnection(context, config, SockAddr::FromIPv4(0x7F000001, 3000), self, nullptr);
    auto* bottom = new pipetest::RecordingBottom();
    relay->SetLower(bottom);
    bottom->Report(DataPipe::OPEN);
    thread.RunAll();
    for (size_t at = 0; at < size && !relay->lost() && relay->state() < DataPipe::FAILED;
         at += piece) {
        const size_t take = size - at < piece ? size - at : piece;
        const size_t written = bottom->Written().size();
        bottom->Send(std::string(reinterpret_cast<const char*>(data + at), take));
        thread.RunAll();
        if (bottom->Written().size() > written) g_packet.Hit();
    }
    if (relay->stream_count() != 0) __builtin_trap();
    relay->Close(DataPipeError());
    pipetest::StopAndDelete(relay, [&thread] { thread.RunAll(); });
    thread.RunAll();
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return RelayFuzzOne(data, size);
}
#endif
