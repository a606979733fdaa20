// Chooses the encryption handler of a peer connection.
//
// Outgoing: a managed folder gets certificate TLS after a hello; an ordinary
// one gets TLS-PSK, or SRP when "VIVU-ROZ" is enabled and the peer is old
// (peer id version 1 or lower) or the secret is of the encrypted-folder kind.
// Incoming: the first bytes decide: 48 bytes with "d5:share" at offset 4 are
// a certificate-TLS hello, a peer-packet magic (5 bytes) an SRP opening when
// SRP is enabled, and anything else a TLS-PSK ClientHello.
//
// The enabled ciphers are always read from the settings of the connection's
// run context.
//
// Threads: safe from any thread; the settings are read through the context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "sync/keys/peer_id.h"
#include "sync/net/encrypt_handler.h"

class CipherList;
class FolderKey;
struct RunContext;

enum class HandlerChoice { kWait, kPeerTls, kSrp, kPsk, kNone };

// The choices alone, for a folder key of kind `key_kind` (0 ordinary, 1
// managed) and for the first received bytes.
HandlerChoice ChooseOutgoingHandler(const CipherList& ciphers, int key_kind,
                                    bool encrypted_folder_secret, const PeerID& peer);
HandlerChoice ChooseIncomingHandler(const CipherList& ciphers, const uint8_t* data, size_t length);

// The handler of a connection this device opens, its role set; null for a
// folder key of an unknown kind.
std::unique_ptr<EncryptHandler> CreateEncryptHandler(const std::shared_ptr<RunContext>& context,
                                                     const std::shared_ptr<FolderKey>& folder_key,
                                                     const PeerID& peer, bool encrypt_data,
                                                     int32_t role);
// The handler of an accepted connection from all bytes received so far.
// `decided` is set to 1 exactly when a handler is returned; null with 0
// means more bytes are needed.
std::unique_ptr<EncryptHandler> CreateIncomingEncryptHandler(
    const std::shared_ptr<RunContext>& context, const uint8_t* data, size_t length,
    int32_t* decided);
