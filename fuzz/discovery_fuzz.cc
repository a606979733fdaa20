// Feeds arbitrary bytes to a folder's discovery as the local network and a
// tracker reach it. The first byte chooses. Bit 0 clear: each value of the
// rest (see fuzz_input.h) is a datagram from a device of the local network,
// read as the LAN discovery reads peer packets and handed to the registry
// of folders, which gives a ping to the folder it names. Bit 0 set: each
// value is a message from a tracker, read as the tracker client reads one
// and handed, when its "share" names the folder as the tracker client's
// routing asks, to the folder's discovery.
//
// The discovery is the folder's own, made for each input, with its settings
// refusing every transport: the peers and addresses it learns are recorded
// but never dialled. Malformed pings and replies reach soft assertions of
// the discovery, which only log (its tests expect them), so they are no
// finding here.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/merge_fixture.h"
#include "fuzz/support/reached.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/discovery/discovery_settings.h"
#include "sync/discovery/folder_discovery.h"
#include "sync/discovery/sync_discovery_callback.h"
#include "sync/net/connection_pool.h"
#include "sync/net/network_state.h"
#include "sync/net/sync_discovery.h"
#include "sync/net/sync_packet.h"
#include "sync/util/benc_entity.h"
#include "tests/net/pipe_test_support.h"

namespace {

fuzz_reach::Path g_ping("LAN ping taken by the folder's discovery");
fuzz_reach::Path g_tracker("tracker reply taken by the folder's discovery");

// Knows every address, dials none.
class NoDialing : public DiscoverySettings {
public:
    using DiscoverySettings::DiscoverySettings;
    bool IsProtocolEnabled(TRANSPORT, const SockAddr&) const override { return false; }
};

struct Fixture {
    Fixture() : context(std::make_shared<RunContext>()), settings(context, nullptr) {
        context->message_thread = std::make_shared<ZuveZoruzedOruruv>();
        context->discovery = std::make_shared<SyncDiscovery>();
        context->network_state = std::make_shared<NetworkState>();
        context->connection_pool = std::make_shared<ConnectionPool>();
        config = thread.MakeConfig();
        config->AddTimer = [](std::shared_ptr<ThreadTimer>) {};
    }
    pipetest::TaskQueue thread;
    std::shared_ptr<RunContext> context;
    std::shared_ptr<DataPipeThreadConfig> config;
    NoDialing settings;
    NullSyncDiscoveryCallback callback;
};

bool NamesShare(const BencodedDict& message, const ByteVector& id) {
    const BencEntity* share = message.Find("share");
    if (share == nullptr || !share->IsString()) return false;
    size_t length = 0;
    const char* bytes = share->GetStringBytes(&length);
    return length == id.size() && (length == 0 || memcmp(bytes, id.data(), length) == 0);
}

}  // namespace

int DiscoveryFuzzOne(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static Fixture* fixture = new Fixture();
    const std::shared_ptr<FolderKey>& key = fuzz_merge::Own().key();
    auto discovery = std::make_unique<FolderDiscovery>(fixture->context, fixture->config, key,
                                                       &fixture->callback, &fixture->settings);
    const bool tracker = data[0] & 1;
    fuzz_input::Reader input(data + 1, size - 1);
    for (int count = 0; count < 64 && !input.Empty(); ++count) {
        const std::string bytes = input.Value();
        const auto* raw = reinterpret_cast<const uint8_t*>(bytes.data());
        if (!tracker) {
            BencEntity packet;
            if (!SyncPacket::ParseBody(raw, bytes.size(), packet)) continue;
            PacketSource source;
            source.from = SockAddr::FromIPv4(0xC0A80100 | (count & 0xFF), 3838);
            source.local = SockAddr::FromIPv4(0xEFC00000, 3838);
            source.kind = SyncPacket::GetType(raw, bytes.size());
            if (fixture->context->discovery->HandleLanPacket(packet, source)) g_ping.Hit();
        } else {
            BencEntity parsed;
            const ByteVector payload(raw, bytes.size());
            if (BencEntity::ParseBytes(payload, &parsed) == nullptr || parsed.AsDict() == nullptr)
                continue;
            const BencodedDict& message = *parsed.AsDict();
            if (!NamesShare(message, key->GetId())) continue;
            discovery->OnTrackerMessage(Tracker::ServerKey{}, message);
            g_tracker.Hit();
        }
        fixture->thread.RunAll();
    }
    discovery.reset();
    fixture->thread.RunAll();
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return DiscoveryFuzzOne(data, size);
}
#endif
