/*
 * Secures a connection's byte stream with OpenSSL, either under a folder's pre-shared key or with
 * certificates. PSKEncryptHandler owns its SSL object and two memory buffers: received bytes enter
 * the read buffer, and records to send are drained from the write buffer into the caller's pipe.
 * The certificate handlers instead forward to one TLSConnectionCtx, keeping early plaintext in
 * pending_ until OnConnected hands it over. For managed folders a cleartext hello comes first,
 * because the accepting side cannot build its context before it knows the folder. Failures are
 * recorded as the handler's error, the earliest one winning, and the pipe is told through
 * RaiseError.
 */
#include "sync/net/tls_encrypt_handlers.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>

#include "sync/core/run_context.h"
#include "sync/crypto/x509_certificate.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/net/cipher_list.h"
#include "sync/net/folder_encryption_key.h"
#include "sync/net/sync_discovery.h"
#include "sync/net/tls_common.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"

namespace {

// Slot 0 of the SSL object's extra data holds the owning handler; SetUp stores it and the static
// key callbacks read it back.
constexpr int kDataIndex = 0;
// The fixed opening of the bencoded hello: "d" starts a dictionary and "5:share" is its
// five-letter key. These 8 bytes follow the 4-byte length, so a hello can be recognised once 12
// bytes are present.
constexpr char kHelloTag[] = "d5:share";
constexpr size_t kHelloTagOffset = 4;
constexpr size_t kHelloTagLength = sizeof(kHelloTag) - 1;

// Copies the connection key into OpenSSL's buffer; 0, which fails the
// handshake, when there is none or it does not fit.
unsigned int CopyPresharedKey(const FolderEncryptionKey& folder_key, unsigned char* key,
                              unsigned int max_key) {
    // This is a separate copy of the secret, so it has to be wiped below on every path, including
    // the one where it is too long.
    ByteVector secret = folder_key.GetKeyBytes();
    unsigned int copied = 0;
    if (secret.size() > max_key) {
        LogMessage(LOG_TLS, "TLSPSK: psk_key too long");
    } else if (!secret.empty()) {
        memcpy(key, secret.data(), secret.size());
        copied = static_cast<unsigned int>(secret.size());
    }
    // OPENSSL_cleanse is used because a plain memset on a buffer about to be freed may be
    // optimised away.
    OPENSSL_cleanse(secret.data(), secret.size());
    return copied;
}

// Each byte is widened to uint32_t before the shift, since shifting a promoted int by 24 could run
// into its sign bit. The bytes 00 00 00 20 (hex) give 32.
uint32_t ReadBigEndian32(const uint8_t* bytes) {
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) |
           uint32_t(bytes[3]);
}

}  // namespace

// ---- pre-shared keys ----

PSKEncryptHandler::PSKEncryptHandler(std::shared_ptr<RunContext> context,
                                     std::shared_ptr<EncryptionKey> key, const PeerID& peer)
    : EncryptHandler(std::move(key), peer),
      context_(std::move(context)),
      scratch_(new uint8_t[kScratchSize]) {
    LogMessage(LOG_TLS, "TLSPSK[%p]: created", static_cast<void*>(this));
    SetUp();
}

// No key is known yet. ServerKey sets it during the handshake, so GetKey names no folder before
// then.
PSKEncryptHandler::PSKEncryptHandler(std::shared_ptr<RunContext> context)
    : context_(std::move(context)), scratch_(new uint8_t[kScratchSize]) {
    LogMessage(LOG_TLS, "TLSPSK[%p]: created", static_cast<void*>(this));
    SetUp();
}

PSKEncryptHandler::~PSKEncryptHandler() {
    LogMessage(LOG_TLS, "TLSPSK[%p]: destroyed", static_cast<void*>(this));
    // SSL_set_bio gave both buffers to the connection, so SSL_free releases them too and freeing
    // them here as well would be a double free. Without a connection the pointers are null, which
    // BIO_free accepts.
    if (connection_ != nullptr) {
        SSL_free(connection_);
    } else {
        BIO_free(readBio_);
        BIO_free(writeBio_);
    }
    SSL_CTX_free(sslContext_);
}

// Builds the OpenSSL objects in dependency order and sets ready_ as the last step. Any early
// return leaves ready_ false, which Usable later turns into a connection error, as a constructor
// has no sink to report to.
void PSKEncryptHandler::SetUp() {
    InitOpenSSLOnce();
    sslContext_ = SSL_CTX_new(TLS_method());
    if (sslContext_ == nullptr) {
        LogMessage(LOG_TLS, "TLSPSK[%p]: %s", static_cast<void*>(this), GetOpenSSLErrors().c_str());
        return;
    }
    // Equal lower and upper bounds leave TLS 1.2 as the one version that can be negotiated.
    SSL_CTX_set_min_proto_version(sslContext_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(sslContext_, TLS1_2_VERSION);
    // Lets OpenSSL choose Diffie-Hellman parameters itself, which the accepting side needs for
    // suites with an ephemeral DH exchange.
    SSL_CTX_set_dh_auto(sslContext_, 1);
    std::string ciphers = CipherList(context_ && context_->settings
                                         ? context_->settings->Get<std::string>(TS_tunnel_ciphers)
                                         : std::string())
                              .ToOpenSSLString();
    LogMessage(LOG_TLS, "TLSPSK[%p]: Supported ciphers: %s", static_cast<void*>(this),
               ciphers.c_str());
    if (SSL_CTX_set_cipher_list(sslContext_, ciphers.c_str()) != 1) {
        LogMessage(LOG_TLS, "TLSPSK[%p]: %s", static_cast<void*>(this), GetOpenSSLErrors().c_str());
        return;
    }
    // With read-ahead OpenSSL may take more from the read buffer than the current record, so bytes
    // missing from that buffer can still be waiting inside the connection.
    SSL_CTX_set_read_ahead(sslContext_, 1);
    SSL_CTX_set_options(sslContext_, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    connection_ = SSL_new(sslContext_);
    readBio_ = BIO_new(BIO_s_mem());
    writeBio_ = BIO_new(BIO_s_mem());
    // One check covers three allocations. The buffers are not yet attached to the connection, so
    // each is freed separately, and the pointers are cleared so that the destructor does not free
    // them again.
    if (connection_ == nullptr || readBio_ == nullptr || writeBio_ == nullptr) {
        BIO_free(readBio_);
        BIO_free(writeBio_);
        readBio_ = writeBio_ = nullptr;
        SSL_free(connection_);
        connection_ = nullptr;
        GetOpenSSLErrors();
        return;
    }
    // From here the connection owns both buffers; readBio_ and writeBio_ stay as borrowed pointers
    // for feeding and draining it.
    SSL_set_bio(connection_, readBio_, writeBio_);
    SSL_set_ex_data(connection_, kDataIndex, this);
    ready_ = true;
}

// Installs the callback that supplies the key, so it must run before the first handshake step.
// Role 1 accepts and gets the server callback; any other value is treated as connecting. After a
// failed set-up only the role is recorded.
void PSKEncryptHandler::SetRole(int32_t role) {
    EncryptHandler::SetRole(role);
    if (connection_ == nullptr) return;
    if (role == 1) {
        SSL_set_psk_server_callback(connection_, &PSKEncryptHandler::ServerKey);
    } else {
        SSL_set_psk_client_callback(connection_, &PSKEncryptHandler::ClientKey);
    }
}

// Called by OpenSSL while it builds the client's key exchange. It writes the identity as a
// zero-terminated string and returns the key length; 0 makes the handshake fail.
unsigned int PSKEncryptHandler::ClientKey(SSL* connection, const char* hint, char* identity,
                                          unsigned int max_identity, unsigned char* key,
                                          unsigned int max_key) {
    (void)hint;
    auto* self = static_cast<PSKEncryptHandler*>(SSL_get_ex_data(connection, kDataIndex));
    auto folder_key =
        self ? std::dynamic_pointer_cast<FolderEncryptionKey>(self->GetKey()) : nullptr;
    if (!folder_key) return 0;
    std::string name = Base32Encode(folder_key->CopyFolderId());
    int written = snprintf(identity, max_identity, "%s", name.c_str());
    // snprintf returns the length it wanted to write, so a result equal to the limit already means
    // the text was cut. A 20-byte folder id gives 32 Base32 characters and needs room for 33. A
    // shortened identity would name a different folder or none.
    if (written < 0 || static_cast<unsigned int>(written) >= max_identity) {
        LogMessage(LOG_TLS, "TLSPSK: psk_identify too long");
        return 0;
    }
    return CopyPresharedKey(*folder_key, key, max_key);
}

// Called by OpenSSL when the client has named its identity. It looks the folder up, binds this
// handler to it and returns the key length, or 0 to fail the handshake.
unsigned int PSKEncryptHandler::ServerKey(SSL* connection, const char* identity, unsigned char* key,
                                          unsigned int max_key) {
    auto* self = static_cast<PSKEncryptHandler*>(SSL_get_ex_data(connection, kDataIndex));
    if (self == nullptr) return 0;
    if (identity == nullptr) {
        LogMessage(LOG_TLS, "TLSPSK: NULL identity from client");
        return 0;
    }
    std::shared_ptr<EncryptionKey> found;
    // With no context or registry the lookup is skipped and found stays null, which ends in the
    // same error as an unknown share.
    if (self->context_ && self->context_->discovery) {
        found = FolderEncryptionKey::CreateForShareId(*self->context_->discovery,
                                                      Base32Decode(identity),
                                                      FolderEncryptionKey::kTypeUndecided);
    }
    auto folder_key = std::dynamic_pointer_cast<FolderEncryptionKey>(found);
    if (!folder_key) {
        LogMessage(LOG_TLS, "TLSPSK: bad shareID");
        // Recorded before OpenSSL reports the failed handshake, so that Abort finds an error
        // already set and keeps this more exact one.
        self->RaiseError(SE_ENC_NEGOTIATION_ERROR);
        return 0;
    }
    // From here GetKey returns the folder the peer asked for, so code using this handler can tell
    // which share the connection serves.
    self->SetKey(folder_key);
    return CopyPresharedKey(*folder_key, key, max_key);
}

void PSKEncryptHandler::Flush(EncryptHandlerReturnPipe* sink) {
    // Handshake flushes even when Usable has refused, so a handler whose set-up failed gets here
    // without a buffer.
    if (writeBio_ == nullptr) return;
    FlushMemoryBio(writeBio_, scratch_.get(), kScratchSize, sink, "TLSPSK", this);
}

void PSKEncryptHandler::Abort(int32_t code, EncryptHandlerReturnPipe* sink) {
    // ERR_get_error removes the oldest entry from the queue, so it has to run before
    // GetOpenSSLErrors for the root cause to become the message.
    unsigned long queued = ERR_get_error();
    std::string message = DescribeOpenSSLError(queued);
    GetOpenSSLErrors();
    LogMessage(LOG_TLS,
               "TLSPSK[%p]: connection with a peer has been aborted, direction %d, code: %d, "
               "message: \"%s\"",
               static_cast<void*>(this), static_cast<int>(GetRole()), static_cast<int>(queued),
               message.c_str());
    // The first reason stays: an unknown share is more telling than the
    // handshake failure it causes.
    if (!GetError().IsError()) SetError(DataPipeError(code, "PSKEncryptHandler", message));
    if (sink != nullptr) sink->RaiseError();
}

bool PSKEncryptHandler::Encrypt(const uint8_t* data, size_t length,
                                EncryptHandlerReturnPipe* sink) {
    if (!Usable(sink)) return false;
    int written = 0;
    // Flush is passed in so that records can leave the write buffer while the plaintext is still
    // being written, and it runs once more afterwards for what remains.
    if (!WriteTlsPlain(
            connection_, data, length, [&] { Flush(sink); }, &written)) {
        Abort(SE_ENC_TLS_ERROR, sink);
        // Still sends what OpenSSL queued before failing, such as an alert telling the peer why.
        Flush(sink);
        return false;
    }
    Flush(sink);
    return true;
}

// Feeds received bytes to OpenSSL and delivers plaintext to the sink, advancing the handshake
// through the callback when needed. False does not by itself mean failure: bytes that only carry
// handshake messages give false with a length of 0, and GetError tells the two apart.
bool PSKEncryptHandler::Decrypt(const uint8_t* data, size_t* length,
                                EncryptHandlerReturnPipe* sink) {
    // The count is saved first because length is also the output and is zeroed for the early
    // return.
    size_t given = *length;
    *length = 0;
    if (!Usable(sink)) return false;
    TlsReceiveResult result = ReceiveTlsBytes(
        connection_, readBio_, data, given, scratch_.get(), kScratchSize, sink,
        [&] { return Handshake(sink); }, [&] { return GetError().IsError(); });
    if (result.buffer_refused) {
        LogMessage(LOG_TLS, "TLSPSK[%p]: can't write to internal buffer: %d",
                   static_cast<void*>(this), result.buffer_result);
        // The refused bytes are gone: the stream can only be broken now.
        Abort(SE_ENC_TLS_ERROR, sink);
    } else if (result.read_failed) {
        Abort(SE_ENC_TLS_ERROR, sink);
    }
    // Reading can produce output too, such as handshake replies or alerts, so the write buffer is
    // drained after failures as well.
    Flush(sink);
    *length = result.plain;
    return result.plain != 0 && !GetError().IsError() && !result.buffer_refused;
}

bool PSKEncryptHandler::Usable(EncryptHandlerReturnPipe* sink) {
    // Checked before ready_, so a failed set-up is reported to the sink on the first call and
    // later calls just return false.
    if (GetError().IsError()) return false;
    if (ready_) return true;
    // A handler whose set-up failed would otherwise leave the connection
    // waiting for a handshake that never comes.
    SetError(DataPipeError(SE_ENC_TLS_ERROR, "PSKEncryptHandler", "TLS set-up failed"));
    if (sink != nullptr) sink->RaiseError();
    return false;
}

bool PSKEncryptHandler::Handshake(EncryptHandlerReturnPipe* sink) {
    if (Usable(sink) && !connected_) {
        // A negative step is a failure, a positive one completes the handshake, and 0 means that
        // more bytes from the peer are needed.
        int step = TlsHandshakeStep(connection_, GetRole());
        if (step < 0) {
            Abort(SE_ENC_TLS_ERROR, sink);
        } else if (step > 0) {
            LogMessage(LOG_TLS, "TLSPSK[%p]: cipher: %s, version: %s", static_cast<void*>(this),
                       SSL_CIPHER_get_name(SSL_get_current_cipher(connection_)),
                       SSL_get_version(connection_));
            connected_ = true;
        }
    }
    Flush(sink);
    return connected_;
}

// ---- certificate TLS, common part ----

BaseTLSEncryptHandler::BaseTLSEncryptHandler() = default;
BaseTLSEncryptHandler::BaseTLSEncryptHandler(const PeerID& peer) : EncryptHandler(nullptr, peer) {}
BaseTLSEncryptHandler::~BaseTLSEncryptHandler() = default;

// Sets the role on the handler only. PeerTLSEncryptHandler copies it into its context when that is
// created, so the role must be set before then.
void BaseTLSEncryptHandler::SetRole(int32_t role) {
    EncryptHandler::SetRole(role);
}

bool BaseTLSEncryptHandler::MakeContext(EncryptHandlerReturnPipe* sink) {
    context_ = CreateConnectionCtx();
    if (context_) return true;
    // A connection without its TLS context can never be secured.
    SetError(
        DataPipeError(SE_ENC_UNKNOWN_ERROR, "BaseTLSEncryptHandler", "TLS context set-up failed"));
    if (sink != nullptr) sink->RaiseError();
    return false;
}

// Tries to advance the handshake first, then either encrypts or queues. Writing 100 and then 50
// bytes before the handshake is done returns true twice and leaves 150 bytes in pending_, so true
// means accepted, not sent. An accepting handler still waiting for the hello has no context and
// queues in the same way.
bool BaseTLSEncryptHandler::Encrypt(const uint8_t* data, size_t length,
                                    EncryptHandlerReturnPipe* sink) {
    sink_ = sink;
    if (GetError().IsError()) return false;
    if (Handshake(sink)) {
        if (context_->Encrypt(data, length, sink)) return true;
        if (sink != nullptr) sink->RaiseError();
        return false;
    }
    // Handshake returns false both for "not yet" and for "failed"; only the first may queue the
    // data.
    if (GetError().IsError()) return false;
    if (length > 0) pending_.insert(pending_.end(), data, data + length);
    return true;
}

bool BaseTLSEncryptHandler::Decrypt(const uint8_t* data, size_t* length,
                                    EncryptHandlerReturnPipe* sink) {
    sink_ = sink;
    // No context exists before the hello exchange or after a failed set-up, so there is nothing
    // that could decrypt.
    if (!context_) {
        *length = 0;
        return false;
    }
    // The context records failures in itself and GetError merges them in, so a new failure shows
    // only by comparing the state before and after the call.
    bool failed_before = GetError().IsError();
    bool delivered = context_->Decrypt(data, length, sink);
    ReportNewFailure(failed_before, sink);
    return delivered;
}

bool BaseTLSEncryptHandler::Handshake(EncryptHandlerReturnPipe* sink) {
    sink_ = sink;
    if (!context_) return false;
    if (context_->IsConnected()) return true;
    bool failed_before = GetError().IsError();
    bool connected = context_->Handshake(sink);
    ReportNewFailure(failed_before, sink);
    return connected;
}

// Reports just the change from working to failed, so a connection that was already broken does not
// raise the error on the sink again.
void BaseTLSEncryptHandler::ReportNewFailure(bool failed_before, EncryptHandlerReturnPipe* sink) {
    if (!failed_before && GetError().IsError() && sink != nullptr) sink->RaiseError();
}

void BaseTLSEncryptHandler::FlushPending(EncryptHandlerReturnPipe* sink) {
    if (pending_.empty() || !context_) return;
    ByteVector pending;
    // The bytes are moved out before encrypting, so pending_ is already empty if Encrypt fails and
    // they cannot be handed over twice.
    pending.swap(pending_);
    if (!context_->Encrypt(pending.data(), pending.size(), sink) && sink != nullptr) {
        sink->RaiseError();
    }
}

// The handler's own error wins; otherwise the context's failure kind is translated. Alerts calling
// our certificate expired, revoked or unknown mean the remote side refused us, while a missing
// certificate or a failed check means the peer could not be verified.
DataPipeError BaseTLSEncryptHandler::GetError() const {
    DataPipeError own = EncryptHandler::GetError();
    if (own.IsError() || !context_) return own;
    int32_t code = 0;
    switch (context_->GetFailureKind()) {
        case BaseTLSConnectionCtx::kNoFailure:
            return own;
        case BaseTLSConnectionCtx::kCertificateExpiredAlert:
        case BaseTLSConnectionCtx::kCertificateRevokedAlert:
        case BaseTLSConnectionCtx::kCertificateUnknownAlert:
            code = SE_ENC_FORBIDDEN_BY_REMOTE;
            break;
        case BaseTLSConnectionCtx::kNoCertificateAlert:
        case BaseTLSConnectionCtx::kVerifyFailed:
            code = SE_ENC_PEER_VERIFY_ERROR;
            break;
        default:
            code = SE_ENC_UNKNOWN_ERROR;
            break;
    }
    return DataPipeError(code, "BaseTLSEncryptHandler", context_->GetFailureMessage());
}

// ---- managed folders ----

PeerTLSEncryptHandler::PeerTLSEncryptHandler(std::shared_ptr<FolderKey> folder_key,
                                             const PeerID& peer)
    : BaseTLSEncryptHandler(peer) {
    GetKey()->SetFolderKey(std::move(folder_key));
    LogMessage(LOG_TLS, "PeerTLSEH[%p]: created outgoing", static_cast<void*>(this));
}

// The folder is unknown until the hello arrives; runContext_ is kept so that ReceiveHello can
// search its registered shares.
PeerTLSEncryptHandler::PeerTLSEncryptHandler(std::shared_ptr<RunContext> context)
    : runContext_(std::move(context)) {
    LogMessage(LOG_TLS, "PeerTLSEH[%p]: created incoming", static_cast<void*>(this));
}

PeerTLSEncryptHandler::~PeerTLSEncryptHandler() {
    LogMessage(LOG_TLS, "PeerTLSEH[%p]: destroyed", static_cast<void*>(this));
}

std::shared_ptr<X509SyncCertificate> PeerTLSEncryptHandler::GetPeerCertificate() const {
    return context_ ? context_->GetPeerCertificate() : nullptr;
}

// Needs a managed folder key, which on the accepting side ReceiveHello has to set first. The role,
// certificates and verify flag are given before Init so that the set-up can use them. Verification
// is requested in both roles, so each device checks the other.
std::shared_ptr<TLSConnectionCtx> PeerTLSEncryptHandler::CreateConnectionCtx() {
    auto managed = std::dynamic_pointer_cast<ManagedFolderKey>(GetKey()->GetFolderKey());
    if (!managed) return nullptr;
    auto context = std::make_shared<PeerTLSConnectionCtx>(this, managed);
    context->SetRole(GetRole());
    context->SetCACertificate(managed->GetRootCertificate());
    context->SetAccessCertificate(managed->GetAccessCertificate());
    context->SetUnitCertificates(managed->GetCertificateChain());
    context->SetVerifyPeer(true);
    if (!context->Init()) return nullptr;
    return context;
}

bool PeerTLSEncryptHandler::Handshake(EncryptHandlerReturnPipe* sink) {
    sink_ = sink;
    if (GetError().IsError()) return false;
    // The hello has to leave ahead of the first TLS record, since the accepting side reads it to
    // choose its certificates. If sending fails there may be no context, and the base Handshake
    // then returns false.
    if (GetRole() == BaseTLSConnectionCtx::kRoleConnect && !hello_) SendHello(sink);
    return BaseTLSEncryptHandler::Handshake(sink);
}

// Creates the context first and writes the hello only if that worked, so a device that cannot do
// TLS for this folder sends nothing.
void PeerTLSEncryptHandler::SendHello(EncryptHandlerReturnPipe* sink) {
    std::shared_ptr<FolderKey> folder_key = GetKey()->GetFolderKey();
    hello_ = true;
    if (!folder_key || !MakeContext(sink)) {
        // MakeContext has already recorded and reported its own failure; this branch is left for a
        // missing folder key.
        if (!GetError().IsError()) {
            SetError(DataPipeError(SE_ENC_NEGOTIATION_ERROR, "PeerTLSEncryptHandler",
                                   "no managed folder key"));
            if (sink != nullptr) sink->RaiseError();
        }
        return;
    }
    const ByteVector& share = folder_key->GetId();
    BencodedDict hello;
    hello.SetByteVector("share", share);
    ByteVector encoded = BencEntity::SerializeToByteVector(hello);
    // The length counts the dictionary without these 4 bytes. A 20-byte id encodes to 8 + 3 + 20 +
    // 1 = 32 bytes, so the header is 00 00 00 20 in hex and 36 bytes are sent.
    uint8_t header[4] = {uint8_t(encoded.size() >> 24), uint8_t(encoded.size() >> 16),
                         uint8_t(encoded.size() >> 8), uint8_t(encoded.size())};
    sink->WriteEncrypted(header, sizeof(header));
    sink->WriteEncrypted(encoded.data(), encoded.size());
    LogMessage(LOG_TLS, "PeerTLSEH[%p]: hello packet { share:%O } has been sent",
               static_cast<void*>(this), &share);
}

// Runs again over the whole buffer each time bytes arrive, and sets the folder key only when a
// full hello names a managed folder.
int PeerTLSEncryptHandler::ReceiveHello() {
    const uint8_t* bytes = helloBuffer_.data();
    size_t have = helloBuffer_.size();
    // What arrived of the tag must match it, so that a stranger is turned
    // away at once rather than after it filled the buffer.
    if (have > kHelloTagOffset) {
        // Compares only the part of the tag that is present: with 7 bytes buffered, the last 3
        // must be "d5:".
        size_t compare = std::min(have - kHelloTagOffset, kHelloTagLength);
        if (memcmp(bytes + kHelloTagOffset, kHelloTag, compare) != 0) return -1;
    }
    if (have < kHelloTagOffset + kHelloTagLength) return 0;
    uint32_t length = ReadBigEndian32(bytes);
    // The bounds are checked before waiting for the body, so a huge length is refused at once
    // instead of making the handler buffer for it. They also keep the returned size well within an
    // int.
    if (length < kHelloTagLength || length > kMaxHelloLength) return -1;
    if (have < kHelloTagOffset + length) return 0;
    BencodedDict hello;
    const uint8_t* start = bytes + kHelloTagOffset;
    const uint8_t* end = BencEntity::Parse(start, &hello, start + length);
    if (end == nullptr || !hello.IsDict()) return -1;
    ByteVector share = hello.GetByteVector("share");
    LogMessage(LOG_TLS, "PeerTLSEH[%p]: received hello packet - { share: %O }",
               static_cast<void*>(this), &share);
    std::shared_ptr<FolderKey> folder_key;
    if (runContext_ && runContext_->discovery) {
        folder_key = runContext_->discovery->FindByShareId(share);
    }
    // Only a managed folder has the certificates this connection needs.
    if (!folder_key || !folder_key->IsManaged()) {
        LogMessage(LOG_TLS, "PeerTLSEH[%p]: failed to find share \"%O\"", static_cast<void*>(this),
                   &share);
        return -1;
    }
    GetKey()->SetFolderKey(folder_key);
    // The size is the header plus what the parser consumed, for instance 4 + 32 = 36; the caller
    // treats what follows as TLS.
    return static_cast<int>(kHelloTagOffset + static_cast<size_t>(end - start));
}

bool PeerTLSEncryptHandler::Decrypt(const uint8_t* data, size_t* length,
                                    EncryptHandlerReturnPipe* sink) {
    sink_ = sink;
    if (GetError().IsError()) {
        *length = 0;
        return false;
    }
    // hello_ means "sent" when connecting and "received" when accepting. Once it is set, or when
    // connecting, the bytes are plain TLS traffic.
    if (GetRole() != BaseTLSConnectionCtx::kRoleAccept || hello_) {
        return BaseTLSEncryptHandler::Decrypt(data, length, sink);
    }
    // The hello may arrive in pieces, so bytes are collected across calls. The append must come
    // before length is zeroed, as it reads the count from it.
    helloBuffer_.insert(helloBuffer_.end(), data, data + *length);
    *length = 0;
    int used = ReceiveHello();
    if (used == 0) return false;
    if (used < 0) {
        LogMessage(LOG_TLS, "PeerTLSEH[%p]: bad hello packet received", static_cast<void*>(this));
        helloBuffer_.clear();
        RaiseError(SE_ENC_NEGOTIATION_ERROR);
        if (sink != nullptr) sink->RaiseError();
        return false;
    }
    hello_ = true;
    // The peer may send its first TLS records together with the hello. If 236 bytes are buffered
    // and the hello takes 36, the other 200 must reach the context, or the handshake would stall.
    ByteVector rest(helloBuffer_.begin() + used, helloBuffer_.end());
    helloBuffer_.clear();
    // The context can be made only now, because ReceiveHello has just set the folder key that
    // supplies its certificates.
    if (!MakeContext(sink)) return false;
    if (rest.empty()) return false;
    size_t rest_length = rest.size();
    bool delivered = BaseTLSEncryptHandler::Decrypt(rest.data(), &rest_length, sink);
    *length = rest_length;
    return delivered;
}

// The user id is read for the log line only. Plaintext queued during the handshake is sent from
// here.
void PeerTLSEncryptHandler::OnConnected(EncryptHandlerReturnPipe* sink) {
    std::shared_ptr<X509SyncCertificate> peer = GetPeerCertificate();
    ByteVector user = peer ? peer->GetSubjectId() : ByteVector();
    LogMessage(LOG_TLS,
               "PeerTLSEH[%p]: TLS connection has been established with a peer \"%H\", UserID: "
               "\"%O\"",
               static_cast<void*>(this), GetPeer().bytes, &user);
    FlushPending(sink);
}

// ---- servers known by fingerprint ----

FingerprintCheckTLSEncryptHandler::FingerprintCheckTLSEncryptHandler(bool verify_peer)
    : verifyPeer_(verify_peer) {
    // In a constructor the virtual CreateConnectionCtx resolves to this class's own version, not
    // to one of a further derived class. There is no sink yet, so a failure is just recorded and
    // the first Encrypt returns false.
    MakeContext(nullptr);
}

FingerprintCheckTLSEncryptHandler::FingerprintCheckTLSEncryptHandler(
    const std::string& host, std::shared_ptr<TrustedAuthorities> authorities,
    std::string extra_authorities)
    : verifyPeer_(true),
      useAuthorities_(true),
      host_(host),
      authorities_(std::move(authorities)),
      extraAuthorities_(std::move(extra_authorities)) {
    MakeContext(nullptr);
}

FingerprintCheckTLSEncryptHandler::~FingerprintCheckTLSEncryptHandler() = default;

// Returns the context before Init, with the authorities already set, since they must be in place
// by then. The const_cast is needed because the listener is taken as a mutable pointer; the
// context holds it without owning the handler.
std::shared_ptr<FingerprintCheckTLSConnectionCtx>
FingerprintCheckTLSEncryptHandler::MakeFingerprintContext() const {
    auto context = std::make_shared<FingerprintCheckTLSConnectionCtx>(
        const_cast<FingerprintCheckTLSEncryptHandler*>(this));
    // The handler always connects: the server is the one being checked.
    context->SetRole(BaseTLSConnectionCtx::kRoleConnect);
    context->SetVerifyPeer(verifyPeer_);
    if (useAuthorities_) context->VerifyWithAuthorities(authorities_, host_, extraAuthorities_);
    return context;
}

std::shared_ptr<TLSConnectionCtx> FingerprintCheckTLSEncryptHandler::CreateConnectionCtx() {
    auto context = MakeFingerprintContext();
    if (!context->Init()) return nullptr;
    return context;
}

// Goes straight to the context made in the constructor, and is dropped if that set-up failed. Add
// fingerprints before the handshake starts, since that is when the server's certificate is judged.
void FingerprintCheckTLSEncryptHandler::AddTrustedFingerprint(
    std::shared_ptr<ByteVector> fingerprint) {
    auto context = std::dynamic_pointer_cast<FingerprintCheckTLSConnectionCtx>(context_);
    if (context) context->AddTrustedFingerprint(std::move(fingerprint));
}

// The name travels in the client's first handshake message, so set it before the first Handshake
// or Encrypt call.
void FingerprintCheckTLSEncryptHandler::SetServerName(const std::string& name) {
    if (context_) context_->SetServerName(name);
}

std::shared_ptr<ByteVector> FingerprintCheckTLSEncryptHandler::GetPeerFingerprint() {
    // The fetch must come first: it stores the certificate that GetPeerCertificate returns, and
    // its false result keeps a null pointer from being dereferenced.
    if (!context_ || !context_->FetchPeerCertificate()) return nullptr;
    return context_->GetPeerCertificate()->GetDigest();
}

void FingerprintCheckTLSEncryptHandler::OnConnected(EncryptHandlerReturnPipe* sink) {
    FlushPending(sink);
}
