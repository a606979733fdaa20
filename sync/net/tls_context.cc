/*
 * Runs a TLS 1.2 or 1.3 endpoint over two memory buffers, as client or server. InitWith builds
 * context, certificates and connection from settings made before it; Decrypt then feeds received
 * bytes in, driving Handshake until it completes and reading plaintext afterwards, while Encrypt
 * seals plaintext. Both drain the write buffer through Flush. Abort records a failure in
 * failureKind_, after which Encrypt and Decrypt refuse to work. The two subclasses differ in their
 * certificate callback: one accepts trusted authorities or pinned fingerprints, the other consults
 * an access list after ordinary verification.
 */
#include "sync/net/tls_context.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "sync/crypto/openssl_setup.h"
#include "sync/crypto/rsa_key.h"
#include "sync/crypto/x509_certificate.h"
#include "sync/logging/pnlog.h"
#include "sync/net/acl_peer_check.h"
#include "sync/net/encrypt_handler.h"
#include "sync/net/tls_common.h"

namespace {

// Forward-secret and static-key GCM suites for TLS 1.2; TLS 1.3 uses the
// library's own suites. The CBC suite with SHA-1 is left out on purpose.
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:AES256-GCM-SHA384";
// Counts the intermediate authorities allowed between the peer's own certificate and the trust
// anchor.
constexpr int kVerifyDepth = 9;
// Ten hours.
constexpr long kSessionTimeoutSeconds = 36000;

// Sorts an OpenSSL error code into the failure kinds a caller can act on. The alert reasons mean
// the peer rejected our certificate, while kVerifyFailed means this side rejected the peer's.
int FailureKindOf(unsigned long code) {
    if (code == 0) return BaseTLSConnectionCtx::kNoFailure;
    // Reason numbers are only unique within one library, so a code from elsewhere must not reach
    // the switch, where its number could match an unrelated TLS reason.
    if (ERR_SYSTEM_ERROR(code) || ERR_GET_LIB(code) != ERR_LIB_SSL) {
        return BaseTLSConnectionCtx::kOtherFailure;
    }
    switch (ERR_GET_REASON(code)) {
        case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
            return BaseTLSConnectionCtx::kCertificateExpiredAlert;
        case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
            return BaseTLSConnectionCtx::kCertificateRevokedAlert;
        case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
            return BaseTLSConnectionCtx::kCertificateUnknownAlert;
        case SSL_R_SSLV3_ALERT_NO_CERTIFICATE:
            return BaseTLSConnectionCtx::kNoCertificateAlert;
        case SSL_R_CERTIFICATE_VERIFY_FAILED:
            return BaseTLSConnectionCtx::kVerifyFailed;
        default:
            return BaseTLSConnectionCtx::kOtherFailure;
    }
}

// The chain OpenSSL built, root first and the peer's own certificate last.
std::vector<std::shared_ptr<X509SyncCertificate>> ChainRootFirst(STACK_OF(X509) * chain) {
    std::vector<std::shared_ptr<X509SyncCertificate>> certificates;
    if (chain != nullptr) X509SyncCertificate::FromStack(certificates, chain);
    return certificates;
}

}  // namespace

TLSConnectionCtx::TLSConnectionCtx(Listener* listener)
    : BaseTLSConnectionCtx(listener), scratch_(new uint8_t[kScratchSize]) {}

TLSConnectionCtx::~TLSConnectionCtx() {
    FreeAll();
}

void TLSConnectionCtx::FreeAll() {
    if (connection_ != nullptr) {
        SSL_free(connection_);  // releases both buffers
    } else {
        // Without a connection nothing else owns the buffers. BIO_free and SSL_CTX_free accept
        // null, so this also works on an object that was never initialized or was already freed.
        BIO_free(readBio_);
        BIO_free(writeBio_);
    }
    connection_ = nullptr;
    readBio_ = writeBio_ = nullptr;
    SSL_CTX_free(context_);
    context_ = nullptr;
    ready_ = false;
}

// Reads the certificates, verifyPeer_ and the subclass settings once; after a success further
// calls return at once, so later changes to those settings do not reach the existing context. A
// failure releases what was built and leaves ready_ false, so Init can be tried again.
bool TLSConnectionCtx::InitWith(VerifyCallback callback) {
    if (ready_) return true;
    InitOpenSSLOnce();
    context_ = SSL_CTX_new(TLS_method());
    if (context_ == nullptr) {
        LogMessage(LOG_TLS, "TLS: can't initialize OpenSSL context: %s",
                   GetOpenSSLErrors().c_str());
        return false;
    }
    // Older versions and renegotiation only widen what an attacker can try.
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_set_options(context_,
                        SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set_cipher_list(context_, kCipherList) != 1) {
        LogMessage(LOG_TLS, "TLS: %s", GetOpenSSLErrors().c_str());
        FreeAll();
        return false;
    }
    if (caCertificate_ && caCertificate_->GetX509() != nullptr) {
        X509_STORE* store = X509_STORE_new();
        // Adding a certificate to a store takes a reference of its own, so caCertificate_ keeps
        // its X509.
        if (store == nullptr || X509_STORE_add_cert(store, caCertificate_->GetX509()) != 1) {
            X509_STORE_free(store);
            LogMessage(LOG_TLS, "TLS: %s", GetOpenSSLErrors().c_str());
            FreeAll();
            return false;
        }
        // The context takes over the store, which must not be freed here afterwards.
        // ConfigureContext runs later and may replace it with another one.
        SSL_CTX_set_cert_store(context_, store);
        LogMessage(LOG_TLS, "TLS: CA [ID: %O] will be ussed, fingerprint: %O",
                   &caCertificate_->GetSubject(), caCertificate_->GetDigest().get());
    }
    SSL_CTX_set_verify_depth(context_, kVerifyDepth);
    SSL_CTX_set_timeout(context_, kSessionTimeoutSeconds);
    if (verifyPeer_) {
        SSL_CTX_set_verify(
            context_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
            nullptr);
        // The callback replaces OpenSSL's whole chain verification, so it has to call
        // X509_verify_cert itself. It receives this object as a raw pointer, so the object must
        // stay at its address while the connection lives.
        if (callback != nullptr) SSL_CTX_set_cert_verify_callback(context_, callback, this);
    } else {
        SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
    }
    // Lets OpenSSL take more than one record from the read buffer at a time instead of fetching
    // header and body separately.
    SSL_CTX_set_read_ahead(context_, 1);
    // Must precede SSL_new, because a connection copies certificates and verification settings
    // from its context when it is created.
    if (!InstallCertificates() || !ConfigureContext(context_)) {
        FreeAll();
        return false;
    }
    connection_ = SSL_new(context_);
    readBio_ = BIO_new(BIO_s_mem());
    writeBio_ = BIO_new(BIO_s_mem());
    if (connection_ == nullptr || readBio_ == nullptr || writeBio_ == nullptr) {
        LogMessage(LOG_TLS, "TLS: error during initialization");
        GetOpenSSLErrors();
        FreeAll();
        return false;
    }
    // From here the connection owns both buffers, and the two members are only borrowed pointers
    // that SSL_free invalidates.
    SSL_set_bio(connection_, readBio_, writeBio_);
    // Host checks are set per connection and before ready_, so they are in place before the first
    // handshake step.
    ConfigureConnection(connection_);
    ready_ = true;
    return true;
}

// Loads our own identity: the unit certificates as extra chain, then the private key, then the
// access certificate. With no access certificate it succeeds and the context presents none; a
// missing or invalid key is a failure.
bool TLSConnectionCtx::InstallCertificates() {
    if (!accessCertificate_) return true;
    LogMessage(LOG_TLS, "TLS: access certificate [ID: %O, fingerprint: %O] will be ussed",
               &accessCertificate_->GetSubject(), accessCertificate_->GetDigest().get());
    for (const auto& unit : unitCertificates_) {
        if (!unit || unit->GetX509() == nullptr) continue;
        LogMessage(LOG_TLS, "TLS: unit [ID: %O] will be ussed, fingerprint: %O",
                   &unit->GetSubject(), unit->GetDigest().get());
        // The context takes ownership of an extra chain certificate without adding a reference, so
        // it gets a copy. When the call fails the copy is still ours and is freed below.
        X509* copy = X509_dup(unit->GetX509());
        if (copy == nullptr || SSL_CTX_add_extra_chain_cert(context_, copy) != 1) {
            X509_free(copy);
            LogMessage(LOG_TLS, "TLS: %s", GetOpenSSLErrors().c_str());
            return false;
        }
    }
    std::shared_ptr<RSAPrivateKey> key = accessCertificate_->GetPrivateKey();
    EVP_PKEY* raw_key = key && key->IsValid() ? key->GetKey() : nullptr;
    bool key_used = raw_key != nullptr && SSL_CTX_use_PrivateKey(context_, raw_key) == 1;
    // The context holds its own reference to the key, so the one from GetKey is released whether
    // or not the key was accepted; null is allowed.
    EVP_PKEY_free(raw_key);
    if (!key_used) {
        LogMessage(LOG_TLS, "TLS: use RSA private key error: \"%s\"", GetOpenSSLErrors().c_str());
        return false;
    }
    // The key went in before any certificate and could not be compared with one then. The closing
    // check makes a key that does not belong to the certificate fail here instead of during a
    // handshake.
    if (accessCertificate_->GetX509() == nullptr ||
        SSL_CTX_use_certificate(context_, accessCertificate_->GetX509()) != 1 ||
        SSL_CTX_check_private_key(context_) != 1) {
        LogMessage(LOG_TLS, "TLS: use certificate error: \"%s\"", GetOpenSSLErrors().c_str());
        return false;
    }
    return true;
}

void TLSConnectionCtx::Flush(EncryptHandlerReturnPipe* sink) {
    if (writeBio_ == nullptr) return;
    FlushMemoryBio(writeBio_, scratch_.get(), kScratchSize, sink, "TLS", this);
}

// Turns the oldest queued OpenSSL error into the lasting failure state. The fallback kind counts
// only when the queue is empty: code 0 maps to kNoFailure, which would otherwise leave the
// connection looking healthy.
void TLSConnectionCtx::Abort(int fallback_kind) {
    unsigned long code = ERR_get_error();
    std::string message = DescribeOpenSSLError(code);
    // What is left in the queue belongs to this failure; the next connection
    // served by this thread must not read it as its own.
    GetOpenSSLErrors();
    LogMessage(LOG_TLS,
               "TLS: connection with a peer has been aborted, direction %d, code: %d, message: "
               "\"%s\"",
               role_, static_cast<int>(code), message.c_str());
    failureMessage_ = message;
    int kind = FailureKindOf(code);
    // A failure without a queued reason must still stop the connection.
    failureKind_ = kind != kNoFailure ? kind : fallback_kind;
}

// Seals data and passes the records to the sink piece by piece. Any refusal by SSL_write, even one
// that merely wants more input, ends the connection for good; an empty input just flushes.
bool TLSConnectionCtx::Encrypt(const uint8_t* data, size_t length, EncryptHandlerReturnPipe* sink) {
    SOFT_ASSERT((data == nullptr) == (length == 0));
    if (!ready_ || failureKind_ != kNoFailure) return false;
    int written = 0;
    if (!WriteTlsPlain(
            connection_, data, length, [&] { Flush(sink); }, &written)) {
        // The reason is read before Abort, which empties the error queue that SSL_get_error looks
        // at.
        LogMessage(LOG_TLS, "TLS[%p]: encrypt error: \"%s\"", static_cast<void*>(this),
                   SslErrorName(SSL_get_error(connection_, written)));
        // Plaintext that cannot be sealed must not vanish silently.
        Abort(kOtherFailure);
        // Sends what the failure left in the write buffer, such as an alert for the peer.
        Flush(sink);
        return false;
    }
    Flush(sink);
    return true;
}

// On entry length holds the received bytes, on return the plaintext bytes delivered. False does
// not by itself mean an error: during the handshake, or when 100 bytes hold only part of a record,
// it returns false with length 0 and failureKind_ still kNoFailure.
bool TLSConnectionCtx::Decrypt(const uint8_t* data, size_t* length,
                               EncryptHandlerReturnPipe* sink) {
    size_t given = *length;
    *length = 0;
    if (connection_ == nullptr || readBio_ == nullptr) return false;
    if (failureKind_ != kNoFailure) return false;
    // Handshake runs after each portion fed in, so bytes that carry the end of the handshake and
    // the first application data are both handled in one call. The second lambda stops feeding
    // once Handshake has aborted.
    TlsReceiveResult result = ReceiveTlsBytes(
        connection_, readBio_, data, given, scratch_.get(), kScratchSize, sink,
        [&] { return Handshake(sink); }, [&] { return failureKind_ != kNoFailure; });
    if (result.buffer_refused) {
        LogMessage(LOG_TLS, "TLS[%p]: can't write to internal buffer: %d", static_cast<void*>(this),
                   result.buffer_result);
        // The refused bytes are gone: the stream can only be broken now.
        Abort(kOtherFailure);
    } else if (result.read_failed) {
        Abort(kOtherFailure);
    }
    // Reading can produce output too, such as handshake replies, alerts or key updates, so the
    // write buffer is flushed on success and failure alike.
    Flush(sink);
    *length = result.plain;
    // Plaintext that came before a failure is delivered; the failure still
    // makes the caller look at the error.
    return result.plain != 0 && failureKind_ == kNoFailure && !result.buffer_refused;
}

// Advances the handshake by one step and answers whether application data may flow. A client must
// call it once before anything is received, to produce the first message; later calls come from
// Decrypt. Each path that is not yet connected flushes, since even a waiting or failed step may
// have written bytes the peer needs.
bool TLSConnectionCtx::Handshake(EncryptHandlerReturnPipe* sink) {
    if (IsConnected()) return true;
    if (!ready_ || failureKind_ != kNoFailure) {
        Flush(sink);
        return false;
    }
    int step = TlsHandshakeStep(connection_, role_);
    if (step <= 0) {
        if (step < 0) Abort(kOtherFailure);
        Flush(sink);
        return false;
    }
    // FetchPeerCertificate logs and clears the error queue when it fails, so Abort finds no code
    // and records kVerifyFailed.
    if (verifyPeer_ && !FetchPeerCertificate()) {
        Abort(kVerifyFailed);
        Flush(sink);
        return false;
    }
    LogMessage(LOG_TLS, "TLS[%p]: cipher: %s, version: %s", static_cast<void*>(this),
               SSL_CIPHER_get_name(SSL_get_current_cipher(connection_)),
               SSL_get_version(connection_));
    // Set before the listener runs, so that a listener calling back into this object finds the
    // handshake finished. Whatever it encrypts follows the handshake's last bytes in the same
    // write buffer, which keeps their order.
    connected_ = true;
    if (listener_ != nullptr) listener_->OnConnected(sink);
    Flush(sink);
    return true;
}

void TLSConnectionCtx::Shutdown(EncryptHandlerReturnPipe* sink) {
    if (connection_ == nullptr) return;
    // Queues our closing alert without waiting for the peer's. Errors are discarded, so that the
    // next connection on this thread does not find them in its queue.
    SSL_shutdown(connection_);
    GetOpenSSLErrors();
    Flush(sink);
}

// Takes effect only between a successful Init and the first handshake step: before Init the name
// is dropped, and afterwards the client's first message has already gone out.
void TLSConnectionCtx::SetServerName(const std::string& name) {
    if (!ready_ || name.empty()) return;
    SSL_set_tlsext_host_name(connection_, name.c_str());
}

// Keeps the first certificate fetched, so repeated calls are cheap and return true.
bool TLSConnectionCtx::FetchPeerCertificate() {
    if (!ready_) return false;
    if (peerCertificate_) return true;
    X509* certificate = SSL_get1_peer_certificate(connection_);
    if (certificate == nullptr) {
        LogMessage(LOG_TLS, "TLS: can't fetch peer certificate: \"%s\"",
                   GetOpenSSLErrors().c_str());
        return false;
    }
    peerCertificate_ = std::make_shared<X509SyncCertificate>(certificate, false);
    LogMessage(LOG_TLS,
               "TLS[%p]: certificate has been received, cert ID: \"%O\", IssuerID: \"%O\", "
               "fingerprint: \"%O\"",
               static_cast<void*>(this), &peerCertificate_->GetSubject(),
               &peerCertificate_->GetIssuer(), peerCertificate_->GetDigest().get());
    return true;
}

// ---- fingerprint check ----

bool FingerprintCheckTLSConnectionCtx::Init() {
    // The callback is installed only when verifyPeer_ is set. Authorities and host must be given
    // before this call, whereas fingerprints are read during the handshake and may be added until
    // then.
    return InitWith(&FingerprintCheckTLSConnectionCtx::CheckCertificate);
}

void FingerprintCheckTLSConnectionCtx::AddTrustedFingerprint(
    std::shared_ptr<ByteVector> fingerprint) {
    if (fingerprint) fingerprints_.push_back(std::move(fingerprint));
}

void FingerprintCheckTLSConnectionCtx::VerifyWithAuthorities(
    std::shared_ptr<TrustedAuthorities> authorities, std::string host, std::string extra_file) {
    useAuthorities_ = true;
    authorities_ = std::move(authorities);
    extraAuthorities_ = std::move(extra_file);
    verifiedHost_ = std::move(host);
}

bool FingerprintCheckTLSConnectionCtx::ConfigureContext(SSL_CTX* context) {
    if (!useAuthorities_) return true;
    TrustedAuthorities::Store store =
        authorities_ ? authorities_->AcquireStore(extraAuthorities_) : nullptr;
    // Without a store the context keeps its own empty one: nothing verifies
    // and every server is refused, which is what the check does anyway.
    if (!store) {
        LogMessage(LOG_TLS, "TLS: no certificate authorities found");
        return true;
    }
    // Takes its own reference, so one store can serve several contexts; it replaces a store built
    // from caCertificate_.
    SSL_CTX_set1_cert_store(context, store.get());
    return true;
}

void FingerprintCheckTLSConnectionCtx::ConfigureConnection(SSL* connection) {
    if (!useAuthorities_ || verifiedHost_.empty()) return;
    // Verification then also requires the certificate to name the host: an
    // address literal among its IP addresses (and never as a server name
    // indication, which names hosts only), else among its DNS names.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection), verifiedHost_.c_str()) == 1)
        return;
    SSL_set1_host(connection, verifiedHost_.c_str());
    SSL_set_tlsext_host_name(connection, verifiedHost_.c_str());
}

// Decides whether the server is accepted. With authorities enabled, a chain that verifies is
// enough; otherwise, or when it does not verify, the server's own certificate must match a listed
// fingerprint. With no fingerprints and no authorities every server is refused.
int FingerprintCheckTLSConnectionCtx::CheckCertificate(X509_STORE_CTX* store, void* argument) {
    auto* self = static_cast<FingerprintCheckTLSConnectionCtx*>(argument);
    // Runs even when only pins are used, but its result then does not count: a chain that verifies
    // still needs a matching pin.
    int verified = X509_verify_cert(store);
    if (self->useAuthorities_ && verified == 1) return 1;
    // The server's own certificate: a chain that merely carries a pinned
    // certificate after an unrelated leaf proves nothing.
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    bool trusted = false;
    std::shared_ptr<ByteVector> digest;
    if (leaf != nullptr) {
        X509SyncCertificate certificate(leaf, true);
        digest = certificate.GetDigest();
        for (const auto& listed : self->fingerprints_) {
            if (digest && listed && *listed == *digest) trusted = true;
        }
    }
    LogMessage(LOG_TLS,
               "TLS: checking certificate - fingerprint: %O, status: %d, trusted certs count: %d",
               digest.get(), trusted ? 1 : 0, static_cast<int>(self->fingerprints_.size()));
    if (!trusted) {
        // The error set here becomes the connection's verify result and selects the alert sent.
        // The handshake then fails with a verification error, which Abort records as
        // kVerifyFailed.
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
        LogMessage(LOG_TLS, "TLS: trusted certificate's fingerprints:");
        for (const auto& listed : self->fingerprints_) {
            LogMessage(LOG_TLS, "TLS: \t%O", listed.get());
        }
        return 0;
    }
    // The pin decides; a verification error of the self-signed chain is not
    // the connection's failure.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
}

// ---- access-list check ----

bool PeerTLSConnectionCtx::Init() {
    return InitWith(&PeerTLSConnectionCtx::CheckCertificate);
}

// Requires two things in order: the chain must verify against the context's store, and the access
// list for key_ must then admit it. The chain handed to the list is the one X509_verify_cert
// built, so it exists only after that call.
int PeerTLSConnectionCtx::CheckCertificate(X509_STORE_CTX* store, void* argument) {
    auto* self = static_cast<PeerTLSConnectionCtx*>(argument);
    int verified = X509_verify_cert(store);
    // Zero and negative results both refuse the peer, and the error set by the verification is
    // kept.
    if (verified != 1) return verified;
    ManagedFolderPeerCheck check(self->key_);
    if (!check.CheckPeerChain(ChainRootFirst(X509_STORE_CTX_get0_chain(store)))) {
        // Makes OpenSSL send a "certificate revoked" alert, which a peer running this same code
        // reports as kCertificateRevokedAlert, telling a lost permission apart from a broken
        // chain.
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REVOKED);
        return 0;
    }
    return 1;
}
