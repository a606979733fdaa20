/*
 * Picks and builds the encryption handler of one peer connection. Both directions work in two
 * steps: a choice, made from the cipher list and either the folder key's kind and the peer or the
 * first received bytes, then a construction that maps the choice to a handler class and sets its
 * role. For incoming data the choice may be to wait, so the caller asks again with everything
 * gathered so far until a handler comes back.
 */
#include "sync/net/encrypt_handler_factory.h"

#include <cstring>
#include <string>

#include "sync/core/run_context.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/pnlog.h"
#include "sync/net/cipher_list.h"
#include "sync/net/folder_encryption_key.h"
#include "sync/net/srp_encrypt_handler.h"
#include "sync/net/sync_packet.h"
#include "sync/net/tls_encrypt_handlers.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"

namespace {

constexpr size_t kHelloDetectSize = 48;
constexpr char kHelloMarker[] = "d5:share";

CipherList ReadCiphers(const std::shared_ptr<RunContext>& context) {
    if (!context || !context->settings) return CipherList(std::string());
    return CipherList(context->settings->Get<std::string>(TS_tunnel_ciphers));
}

bool IsEncryptedFolderSecret(const FolderKey& key) {
    std::shared_ptr<SyncSecret> secret = key.GetSecret();
    return secret && secret->IsEncryptedFolder();
}

}  // namespace

// Answers 1 for a hello, 0 for anything else and 2 while it cannot tell. The marker fills bytes 4
// to 11, yet 48 bytes are required before it is compared, so a 20-byte opening answers 2 even when
// the marker is already there.
int PeerTLSEncryptHandler::DetectHello(const uint8_t* data, size_t length) {
    if (length < kHelloDetectSize) return 2;
    return std::memcmp(data + 4, kHelloMarker, sizeof(kHelloMarker) - 1) == 0 ? 1 : 0;
}

HandlerChoice ChooseOutgoingHandler(const CipherList& ciphers, int key_kind,
                                    bool encrypted_folder_secret, const PeerID& peer) {
    if (key_kind == 1) return HandlerChoice::kPeerTls;
    if (key_kind != 0) return HandlerChoice::kNone;
    // With SRP enabled, a version 1 peer gets SRP and a version 2 peer TLS-PSK, unless the secret
    // is of the encrypted-folder kind, which gets SRP at either version.
    if (ciphers.HasSrp() && (peer.GetVersion() <= 1 || encrypted_folder_secret)) {
        return HandlerChoice::kSrp;
    }
    return HandlerChoice::kPsk;
}

HandlerChoice ChooseIncomingHandler(const CipherList& ciphers, const uint8_t* data, size_t length) {
    int hello = PeerTLSEncryptHandler::DetectHello(data, length);
    if (hello == 1) return HandlerChoice::kPeerTls;
    if (ciphers.HasSrp()) {
        int packet = SyncPacket::Detect(data, length);
        // Tested before the waits: an SRP opening recognised in fewer than 48 bytes is accepted at
        // once, although the hello test still answers 2.
        if (packet == 1) return HandlerChoice::kSrp;
        if (hello == 2 || packet == 2) return HandlerChoice::kWait;
    } else if (hello == 2) {
        return HandlerChoice::kWait;
    }
    return HandlerChoice::kPsk;
}

std::unique_ptr<EncryptHandler> CreateEncryptHandler(const std::shared_ptr<RunContext>& context,
                                                     const std::shared_ptr<FolderKey>& folder_key,
                                                     const PeerID& peer, bool encrypt_data,
                                                     int32_t role) {
    if (!folder_key) return nullptr;
    auto key =
        std::make_shared<FolderEncryptionKey>(folder_key, FolderEncryptionKey::kTypeUndecided);
    HandlerChoice choice = ChooseOutgoingHandler(ReadCiphers(context), folder_key->GetKeyType(),
                                                 IsEncryptedFolderSecret(*folder_key), peer);
    std::unique_ptr<EncryptHandler> handler;
    switch (choice) {
        case HandlerChoice::kSrp:
            handler = std::make_unique<RevoVezavedIzudora>(key, peer, encrypt_data);
            break;
        case HandlerChoice::kPeerTls:
            handler = std::make_unique<PeerTLSEncryptHandler>(folder_key, peer);
            break;
        case HandlerChoice::kPsk:
            handler = std::make_unique<PSKEncryptHandler>(context, key, peer);
            break;
        default:
            SOFT_ASSERT(choice != HandlerChoice::kNone);
            return nullptr;
    }
    // A handler starts out in the accepting role, so a connection this side opens depends on this
    // call.
    if (handler) handler->SetRole(role);
    return handler;
}

std::unique_ptr<EncryptHandler> CreateIncomingEncryptHandler(
    const std::shared_ptr<RunContext>& context, const uint8_t* data, size_t length,
    int32_t* decided) {
    *decided = 0;
    std::unique_ptr<EncryptHandler> handler;
    switch (ChooseIncomingHandler(ReadCiphers(context), data, length)) {
        case HandlerChoice::kWait:
            return nullptr;
        case HandlerChoice::kPeerTls:
            handler = std::make_unique<PeerTLSEncryptHandler>(context);
            break;
        case HandlerChoice::kSrp:
            handler = std::make_unique<RevoVezavedIzudora>(context ? context->discovery : nullptr);
            break;
        // Only kPsk arrives here, as ChooseIncomingHandler never answers kNone.
        default:
            handler = std::make_unique<PSKEncryptHandler>(context);
            break;
    }
    if (!handler) return nullptr;
    handler->SetRole(EncryptHandler::kRoleAccepting);
    *decided = 1;
    return handler;
}
