// Feeds the first bytes of an accepted connection to the handler factory, in
// chunks the input chooses, and hands what follows to the chosen SRP handler
// as an accepting side would. The input is one byte for the chunk size, then
// the bytes of the connection.
//
// The factory always decides by 48 bytes and never changes its mind as
// bytes arrive; the SRP handler reads its messages whole or fails with one of
// its own codes, passes no plaintext up before its session is made, reads
// nothing after a failure and never makes a second SRP session.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/support/fixed_keys.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/reached.h"
#include "sync/core/run_context.h"
#include "sync/net/encrypt_handler_factory.h"
#include "sync/net/folder_encryption_key.h"
#include "sync/net/srp_encrypt_handler.h"
#include "sync/net/sync_discovery.h"
#include "sync/settings/sync_error.h"
#include "sync/util/benc_entity.h"

namespace {

fuzz_reach::Path g_opening_chosen("a handler chosen from the first bytes");
fuzz_reach::Path g_srp_message_read("an SRP handshake message read whole");

struct CountingSink : EncryptHandlerReturnPipe {
    void WriteEncrypted(const uint8_t*, size_t length) override { sent += length; }
    void WriteDecrypted(const uint8_t*, size_t length) override { delivered += length; }
    void RaiseError() override { ++errors; }
    size_t sent = 0;
    size_t delivered = 0;
    int errors = 0;
};

class WatchedSrp : public RevoVezavedIzudora {
public:
    using RevoVezavedIzudora::RevoVezavedIzudora;
    int sessions = 0;

protected:
    std::unique_ptr<SrpSession> MakeSession(SrpRole role) override {
        ++sessions;
        return RevoVezavedIzudora::MakeSession(role);
    }
};

const std::shared_ptr<RunContext>& Context() {
    static const std::shared_ptr<RunContext> context = [] {
        auto made = std::make_shared<RunContext>();
        made->discovery = std::make_shared<SyncDiscovery>();
        made->discovery->RegisterShare(fuzz_keys::KeyOf(fuzz_keys::Secret('A', 0x11)));
        return made;
    }();
    return context;
}

void CheckMessageReader(const uint8_t* data, size_t size) {
    BencodedDict message;
    size_t consumed = 0;
    const int read = RevoVezavedIzudora::ReadMessage(data, size, &message, &consumed);
    const uint32_t length =
        size >= 4
            ? (uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3])
            : 0;
    if (size >= 4 && length > RevoVezavedIzudora::kMaxMessageSize && read != -1) __builtin_trap();
    if (read == 1) {
        if (consumed != 4 + size_t{length} || consumed > size || !message.IsDict()) {
            __builtin_trap();
        }
        g_srp_message_read.Hit();
    }
    if (read == 0 && size >= 4 + size_t{length}) __builtin_trap();
}

}  // namespace

int EncryptionOpeningFuzzOne(const uint8_t* data, size_t size) {
    fuzz_input::Reader input(data, size);
    const size_t chunk = static_cast<size_t>(input.Byte() % 64) + 1;
    const std::string bytes = input.Rest();
    const auto* stream = reinterpret_cast<const uint8_t*>(bytes.data());
    CheckMessageReader(stream, bytes.size());
    if (bytes.size() > 6) CheckMessageReader(stream + 6, bytes.size() - 6);

    size_t offered = 0;
    int32_t decided = 0;
    std::unique_ptr<EncryptHandler> chosen;
    while (!chosen && offered < bytes.size()) {
        offered = std::min(bytes.size(), offered + chunk);
        chosen = CreateIncomingEncryptHandler(Context(), stream, offered, &decided);
        if ((chosen != nullptr) != (decided == 1)) __builtin_trap();
    }
    if (!chosen) {
        // Undecided only while fewer than 48 bytes are there.
        if (bytes.size() >= 48) __builtin_trap();
        return 0;
    }
    g_opening_chosen.Hit();
    if (std::string(chosen->GetProtocolName()) != "SRP") return 0;

    WatchedSrp handler(Context()->discovery);
    handler.SetRole(EncryptHandler::kRoleAccepting);
    CountingSink sink;
    for (size_t at = 0; at < bytes.size(); at += chunk) {
        const bool failed_before = handler.GetError().IsError();
        const size_t before = sink.sent + sink.delivered;
        size_t length = std::min(chunk, bytes.size() - at);
        handler.Decrypt(stream + at, &length, &sink);
        if (failed_before && sink.sent + sink.delivered != before) __builtin_trap();
        if (handler.GetState() != RevoVezavedIzudora::STATE_ESTABLISHED && sink.delivered != 0) {
            __builtin_trap();
        }
    }
    const int32_t code = handler.GetError().code;
    if (code != 0 && code != SE_NET_STREAM_ERROR && code != SE_ENC_SRP_ERROR) __builtin_trap();
    if ((code != 0) != (sink.errors == 1) || handler.GetSessionCount() > 1 ||
        handler.sessions > 1) {
        __builtin_trap();
    }
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return EncryptionOpeningFuzzOne(data, size);
}
#endif
