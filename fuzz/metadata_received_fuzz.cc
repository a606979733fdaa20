// Feeds arbitrary bytes as a file's metadata, the way a logged-in peer sends
// it, to a piece transfer that waits for it: a real transfer of a folder's
// file whose entry carries the file hash but no metadata yet, a peer
// connection accepted on a real stream of an in-process tunnel pair after a
// sound login, then the peer's extension handshake announcing the size and
// one metadata data message per block the connection asks for. The blocks
// are the input, so every input reaches the metadata check: the piece length
// against the transfer's geometry, the "epieces" decryption (an encrypted
// folder's key) or the "pieces" and "rp" lists (a plain one), then the hash
// against the entry.
//
// The first byte chooses the folder (bit 0: encrypted), the file (bit 1: one
// of two metadata blocks or one of several) and the size announced (bit 2:
// the file's own metadata size rather than the input's, so that blocks of
// the wrong length arrive). The rest is the metadata's "info" value.
//
// Whatever arrives, metadata that fails the check is dropped and asked for
// again (never kept as loaded), and the one that passes is the file's own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/support/metadata_fixture.h"
#include "fuzz/support/peer_stream.h"
#include "fuzz/support/reached.h"
#include "fuzz/support/scratch.h"
#include "sync/core/run_context.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/setting_access.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/peer_connection.h"
#include "sync/torrent/peer_wire.h"
#include "sync/torrent/torrent_file.h"
#include "sync/torrent/torrent_folder_listener.h"
#include "sync/util/net/peer_version.h"
#include "sync/util/util_helpers.h"
#include "tests/discovery/in_proc_tunnels.h"
#include "tests/discovery/tunnel_test_support.h"

namespace {

fuzz_reach::Path g_metadata_checked("metadata received whole and checked");
fuzz_reach::Path g_metadata_loaded("metadata passed the check and was loaded");
fuzz_reach::Path g_encrypted_checked("an encrypted folder's metadata checked");

struct MetadataWorld {
    fuzz_scratch::Folder scratch;
    tunneltest::TestCore core;
    std::shared_ptr<RunContext> context = std::make_shared<RunContext>();
    std::shared_ptr<TransferSettings> settings =
        std::make_shared<TransferSettings>(context->settings);
    std::shared_ptr<NullTorrentFolderListener> listener =
        std::make_shared<NullTorrentFolderListener>();
    fuzz_metadata::HeldFolder folders[2];

    MetadataWorld() {
        // As a started program has them: the largest metadata taken, for one.
        setting_access::ForEachSetting([](uint32_t id, SettingEntry&) { ApplySettingDefault(id); });
        folders[0] =
            fuzz_metadata::MakeHeldFolder(false, scratch.Path() + "/plain", context, settings);
        folders[1] =
            fuzz_metadata::MakeHeldFolder(true, scratch.Path() + "/encrypted", context, settings);
    }
};

MetadataWorld& World() {
    static MetadataWorld* world = new MetadataWorld();
    return *world;
}

void SendToTransfer(TunnelledSocket& stream, const ByteVector& bytes) {
    fuzz_peer::SendOnStream(stream, bytes.data(), bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool encrypted = (data[0] & 1) != 0;
    const bool large = (data[0] & 2) != 0;
    const bool announce_own = (data[0] & 4) != 0;
    ++data;
    --size;
    MetadataWorld& world = World();
    fuzz_metadata::HeldFolder& folder = world.folders[encrypted ? 1 : 0];
    const fuzz_metadata::HeldFile& held = folder.files[large ? 1 : 0];
    if (size == 0 && !announce_own) return 0;

    SyncFileEntry entry(*folder.key, PathVector(held.name), folder.controller->GetRootPath(),
                        held.hash, static_cast<uint32_t>(held.pieces),
                        static_cast<int64_t>(held.size), kEntryFile);
    entry.SetState(SyncFileEntry::kStateCreated);
    entry.SetSelectedForDownload(true);
    auto file = std::make_shared<TorrentFile>(world.settings);
    file->Init(entry, folder.controller, nullptr, world.listener, nullptr);
    // Nothing is stored for it: the loading ends in waiting for metadata.
    file->StartLoading();
    while (!folder.held->jobs.empty()) {
        std::unique_ptr<FilesControllerJob> job = std::move(folder.held->jobs.front());
        folder.held->jobs.erase(folder.held->jobs.begin());
        job->Perform(*folder.controller);
        job->Complete(*folder.controller);
    }
    if (file->GetStateValue() != BaseTorrentFile::REC_METADATA) __builtin_trap();

    tunneltest::TestCore& core = world.core;
    {
        tunneltest::InProcTunnels tunnels(core);
        std::shared_ptr<PeerConnection> incoming;
        tunnels.b->SetIncomingStreamCallback(
            [&](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& in) {
                incoming = std::make_shared<PeerConnection>();
                PeerWirePeer peer;
                peer.id.bytes[0] = 0x20;
                peer.version = PeerVersion::Make(2, 7, 0);
                peer.display_name = "device";
                incoming->AcceptIncoming(
                    peer, in, [&file](const std::shared_ptr<PeerConnection>& connection) {
                        connection->OnTorrentLoaded(file.get());
                    });
            });
        auto raw = std::make_shared<TunnelledSocket>(core.config, core.context);
        fuzz_peer::DrainedStream drain;
        raw->SetListener(&drain);
        if (!tunnels.a->OpenStream(raw)) __builtin_trap();

        PeerWire::Login login;
        login.path = held.name;
        login.version.hash = held.hash;
        SendToTransfer(*raw, PeerWire::WriteLogin(PeerWire::Ident::kV2, login));
        core.RunUntil([&] { return incoming && (incoming->IsLoggedIn() || incoming->IsClosed()); },
                      std::chrono::milliseconds(5000));
        if (!incoming || !incoming->IsLoggedIn()) __builtin_trap();

        const uint64_t announced = announce_own ? held.info.size() : size;
        SendToTransfer(*raw, PeerWire::WriteExtensionHandshake(static_cast<int64_t>(announced)));
        for (int pass = 0; pass < 3; ++pass) core.Run();
        // One data message per block of the input, each once the transfer
        // may have asked for it (it asks for two at a time).
        const uint64_t blocks = PeerWire::MetadataBlockCount(size);
        for (uint64_t block = 0; block < blocks && !incoming->IsClosed(); ++block) {
            const uint64_t begin = block * PeerWire::kMetadataBlockSize;
            const uint64_t length = size - begin < PeerWire::kMetadataBlockSize
                                        ? size - begin
                                        : PeerWire::kMetadataBlockSize;
            const uint64_t blocks_before = file->GetMetadataBlocksReceived();
            SendToTransfer(*raw, PeerWire::WriteMetadataMessage(
                                     PeerWire::kMetadataExtensionId, PeerWire::kMetadataData,
                                     static_cast<uint32_t>(block), static_cast<int64_t>(announced),
                                     data + begin, static_cast<size_t>(length)));
            for (int pass = 0; pass < 3; ++pass) core.Run();
            const bool whole = block + 1 == blocks && announced == size;
            if (whole && (file->IsMetadataLoaded() || file->GetMetadataBlocksReceived() == 0) &&
                blocks_before + 1 == blocks) {
                g_metadata_checked.Hit();
                if (encrypted) g_encrypted_checked.Hit();
            }
        }
        if (file->IsMetadataLoaded()) {
            g_metadata_loaded.Hit();
            // The check let through only what hashes to the entry's own
            // hash; for a plain folder the "pieces" list decides, so other
            // bytes around it may differ.
            if (encrypted && (size != held.info.size() ||
                              memcmp(data, held.info.data(), held.info.size()) != 0)) {
                __builtin_trap();
            }
        } else if (!file->GetMetadata().empty() &&
                   file->GetMetadataBlocksReceived() == PeerWire::MetadataBlockCount(announced) &&
                   announced != 0) {
            // Whole but refused metadata is never kept.
            __builtin_trap();
        }
        incoming->Disconnect("input over", false);
        raw->SetListener(nullptr);
        raw->Close();
        for (int pass = 0; pass < 3; ++pass) core.Run();
        incoming.reset();
        raw.reset();
    }
    file->Remove("input over");
    folder.held->jobs.clear();
    file.reset();
    return 0;
}
