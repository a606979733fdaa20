// Feeds arbitrary bytes, as a tracker's connection delivers them, to the
// framed message socket and the tracker client's server record that reads
// each framed message: a 4-byte big-endian length, then a bencoded
// dictionary. The socket is open (its stack open below it); the first byte
// is the size of the pieces the bytes arrive in (times 11, plus 1).
//
// Every message that reaches the tracker client is a dictionary, no frame
// longer than the packet limit is handed on, the socket reports its end at
// most once, and after it nothing more arrives.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/support/reached.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/discovery/packet_limit.h"
#include "sync/discovery/sync_message_socket.h"
#include "sync/discovery/tracker_server.h"
#include "sync/settings/global_settings.h"
#include "sync/util/benc_entity.h"
#include "tests/net/pipe_test_support.h"

namespace {

fuzz_reach::Path g_message("tracker message read from its frame");

class TrackerListener : public Tracker::Server::IListener {
public:
    void OnMessage(const std::shared_ptr<Tracker::Server>&, const BencodedDict& message) override {
        if (!message.IsDict() || closed) __builtin_trap();
        ++messages;
    }
    void OnStateChanged(const std::shared_ptr<Tracker::Server>&, int32_t) override {}
    int32_t& GetPreferredIndex() override { return preferred; }
    int messages = 0;
    int closed = 0;
    int32_t preferred = Tracker::UTP_V4;
};

// The server record's reading, with the socket's end counted.
class Counted : public SyncMessageSocket::Listener {
public:
    Counted(std::shared_ptr<Tracker::Server> server, TrackerListener* listener,
            std::shared_ptr<GeneralSettings> general)
        : server_(std::move(server)), listener_(listener), general_(std::move(general)) {}
    void OnConnected(SyncMessageSocket* socket) override { server_->OnConnected(socket); }
    void OnMessage(SyncMessageSocket* socket, const ByteVector& message) override {
        if (message.size() > GetMaxPacketBytes(*general_)) __builtin_trap();
        server_->OnMessage(socket, message);
    }
    void OnClosed(SyncMessageSocket* socket, const DataPipeError& error) override {
        if (++listener_->closed > 1) __builtin_trap();
        server_->OnClosed(socket, error);
    }

private:
    std::shared_ptr<Tracker::Server> server_;
    TrackerListener* listener_;
    std::shared_ptr<GeneralSettings> general_;
};

}  // namespace

int MessageSocketFuzzOne(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = size_t{data[0]} * 11 + 1;
    ++data;
    --size;
    pipetest::TaskQueue thread;
    auto config = thread.MakeConfig();
    // The time-outs are not the input's to reach.
    config->AddTimer = [](std::shared_ptr<ThreadTimer>) {};
    auto context = std::make_shared<RunContext>();
    context->general_settings = std::make_shared<GeneralSettings>();
    context->message_thread = std::make_shared<ZuveZoruzedOruruv>();
    TrackerListener listener;
    Tracker::ServerKey key{SockAddr::FromIPv4(0x7F000001, 3000), SockAddr()};
    auto server = std::make_shared<Tracker::Server>(context, config, key, &listener);
    Counted counted(server, &listener, context->general_settings);
    auto* socket = new SyncMessageSocket(config, &counted, context->general_settings);
    auto* bottom = new pipetest::RecordingBottom();
    socket->SetLower(bottom);
    bottom->Report(DataPipe::OPEN);
    thread.RunAll();
    for (size_t at = 0; at < size && listener.closed == 0; at += piece) {
        const size_t take = size - at < piece ? size - at : piece;
        bottom->Send(std::string(reinterpret_cast<const char*>(data + at), take));
        thread.RunAll();
    }
    if (listener.messages > 0) g_message.Hit();
    socket->Close();
    pipetest::StopAndDelete(socket, [&thread] { thread.RunAll(); });
    thread.RunAll();
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return MessageSocketFuzzOne(data, size);
}
#endif
