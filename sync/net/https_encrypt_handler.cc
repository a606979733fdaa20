/*
 * Runs the server side of TLS for one connection by moving bytes between OpenSSL and a receiver
 * through two memory buffers, without touching a socket. Decrypt feeds received bytes in, drives
 * Handshake until it completes, then lets ReadPlain hand the decrypted data up; Encrypt goes the
 * other way, and FlushOutput passes on what OpenSSL has produced. A fatal failure raises an error
 * that later Encrypt, Decrypt and Handshake calls check before they do further work. The OpenSSL
 * context and the generated certificate are shared by all handlers under one mutex; that
 * certificate is taken from memory, read from its file or newly made, in that order.
 */
#include "sync/net/https_encrypt_handler.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "sync/crypto/openssl_setup.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/sync_error.h"
#include "sync/util/files/env.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/storage_paths.h"
#include "sync/util/posix/thrsync_posix.h"

namespace {

// 512 KiB. FlushOutput sends larger output in pieces: 1,300,000 pending bytes go out as 524,288,
// 524,288 and 251,424.
constexpr size_t kTransferBufferSize = 524288;
constexpr int kGeneratedKeyBits = 2048;
constexpr int kGeneratedDays = 365;
// Seconds relative to now, negative for the past: 5 * 86400 = 432000. A client whose clock is up
// to five days slow still finds the certificate valid.
constexpr long kGeneratedNotBeforeSlack = -432000;  // 5 days
constexpr const char* kGeneratedFileName = "https_cert.pem";

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Process-wide state shared by every handler.
struct SharedState {
    // Guards the fields below. It is not recursive, so code that holds it must not call
    // GetGeneratedCertificateFile or anything else that locks it.
    std::mutex lock;
    // True once creation has been tried, even if it failed; `context` then stays null and later
    // InitContext calls return null at once.
    bool context_made = false;
    SSL_CTX* context = nullptr;
    // The generated certificate and its key, parsed and checked once: reading
    // the PEM text again for every handshake would cost more than the
    // handshake's own RSA signature.
    X509Ptr generated_certificate;
    PkeyPtr generated_key;
    // Empty means the default path, which is worked out anew at each use because the storage
    // folder may be settled later.
    std::string generated_file;
};

SharedState& Shared() {
    static SharedState* state = new SharedState();  // lives as long as the process
    return *state;
}

// One preallocated buffer per servicing thread, so no chunk allocates.
uint8_t* TransferBuffer() {
    // FlushOutput and ReadPlain share this buffer, so its bytes hold only until either of them
    // next fills it on the same thread. A receiver that needs them longer has to copy them.
    thread_local std::unique_ptr<uint8_t[]> buffer(new uint8_t[kTransferBufferSize]);
    return buffer.get();
}

// Makes the TLS context on the first call and returns the same pointer afterwards. The lock is
// held throughout, so two first connections cannot build two contexts, and the pointer is stored
// only after the options are set.
SSL_CTX* InitContext() {
    SharedState& shared = Shared();
    std::lock_guard<std::mutex> hold(shared.lock);
    if (shared.context_made) return shared.context;
    shared.context_made = true;
    InitOpenSSLOnce();
    SSL_CTX* context = SSL_CTX_new(TLS_method());
    if (context == nullptr) {
        const char* reason = ERR_reason_error_string(ERR_peek_error());
        LogMessage(LOG_TLS, "HTTPS: Can't initialize OpenSSL context: %s", reason ? reason : "");
        GetOpenSSLErrors();
        return nullptr;
    }
    LoadTrustedCA(context);
    SSL_CTX_set_options(context, SSL_OP_NO_SSLv3);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
    // This id is stamped on each cached session, and a session resumes only where the same id is
    // set. Every handler's session inherits it from the shared context.
    const int session_id = 1;
    SSL_CTX_set_session_id_context(context, reinterpret_cast<const unsigned char*>(&session_id),
                                   sizeof(session_id));
    shared.context = context;
    return context;
}

// Empty while the storage folder is not settled: the certificate then lives
// only as long as the process.
std::string DefaultGeneratedFile() {
    return MakeStoragePath(kGeneratedFileName);
}

// OpenSSL takes its own references to both objects, so the caller keeps ownership of what it
// passed in.
bool UseOnSession(SSL* session, X509* certificate, EVP_PKEY* key) {
    return SSL_use_PrivateKey(session, key) == 1 && SSL_use_certificate(session, certificate) == 1;
}

// The stored certificate and key held in `pem` (certificate first), when they
// belong together and the certificate has not run out.
bool ReadStoredPair(const std::string& pem, X509Ptr* certificate, PkeyPtr* key) {
    // The BIO reads straight from `pem` without copying, so the string must outlive it. Each PEM
    // read skips forward over blocks of other kinds; with the key first in the text, the
    // certificate read would pass over it and the key read would find nothing.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return false;
    certificate->reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    key->reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // Checked before the session sees either: a mismatched pair installed
    // there would also block the replacement certificate.
    if (!*certificate || !*key || X509_check_private_key(certificate->get(), key->get()) != 1) {
        return false;
    }
    // A stored certificate that has run out would only make clients refuse.
    return X509_cmp_current_time(X509_get0_notAfter(certificate->get())) > 0;
}

// The certificate and its unencrypted key as PEM text.
std::string PemText(X509* certificate, EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1 ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return std::string();
    }
    // The BIO owns this memory, so the text is copied into the returned string before the BIO is
    // freed. An empty string stands for failure.
    BUF_MEM* memory = nullptr;
    BIO_get_mem_ptr(bio.get(), &memory);
    if (memory == nullptr || memory->length == 0) return std::string();
    return std::string(memory->data, memory->length);
}

bool ReadPemFile(const std::string& path, std::string* text) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; the caller
    // then goes on to make a new certificate, as it does when there is no file.
    int fd = Env::Default().Open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    text->clear();
    char chunk[4096];
    ssize_t count;
    while ((count = read(fd, chunk, sizeof(chunk))) > 0) {
        text->append(chunk, static_cast<size_t>(count));
        // The limit is 1,048,576 bytes. With full 4096-byte reads, 256 of them just reach it and
        // the 257th ends the loop with `count` still positive, so the last line returns false, as
        // it does after a read error.
        if (text->size() > 1024 * 1024) break;  // no certificate of ours is this big
    }
    close(fd);
    return count == 0;
}

// Writes the file through a temporary name so that a crash leaves either the
// old file or the new one; the key inside makes 0600 mandatory.
bool WritePemFile(const std::string& path, const std::string& text) {
    std::string temporary = path + ".new";
    // Clears what an interrupted run may have left behind, because O_EXCL refuses a name that
    // already exists.
    Env::Default().Unlink(temporary.c_str());
    int fd = OpenCreatingAt(AT_FDCWD, temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // The umask can take bits away from the mode given at creation; fchmod sets it exactly.
    bool written =
        fchmod(fd, 0600) == 0 && WriteAll(fd, text.data(), static_cast<int32_t>(text.size())) == 0;
    // The data is synced before the rename, or a crash could leave the final name on a file whose
    // contents never reached the disk. Sync and close stand to the left of `&&` so that they run
    // even when an earlier step failed.
    written = Env::Default().Sync(fd) == 0 && written;
    written = close(fd) == 0 && written;
    if (!written || Env::Default().Rename(temporary.c_str(), path.c_str()) != 0) {
        Env::Default().Unlink(temporary.c_str());
        return false;
    }
    return true;
}

// A positive serial that is not guessable; 0 when the random source failed.
int64_t RandomPositiveSerial() {
    uint64_t value = 0;
    if (CertificateRandomBytes(&value, sizeof(value)) < sizeof(value)) return 0;
    // Clearing the top bit keeps the signed value from being negative: 64 set bits become
    // 0x7FFFFFFFFFFFFFFF. If the remaining bits are all zero the result is 0, which the caller
    // treats as a failure too.
    value &= ~(uint64_t(1) << 63);
    return static_cast<int64_t>(value);
}

bool AddSubjectEntry(X509_NAME* name, const char* field, const char* value) {
    // The first -1 has OpenSSL measure the string, the second appends the entry at the end, and
    // the 0 makes it a name component of its own.
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char*>(value), -1, -1,
                                      0) == 1;
}

bool FillServerCertificate(X509* certificate, EVP_PKEY* key, int64_t serial, int days) {
    // Both dates count from the current time, not from each other: with `days` at 365 the
    // certificate ends 365 days from now and, with the five days of slack, spans 370.
    if (X509_set_version(certificate, X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set_int64(X509_get_serialNumber(certificate), serial) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(certificate), kGeneratedNotBeforeSlack) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(certificate), long(days) * 86400) == nullptr ||
        X509_set_pubkey(certificate, key) != 1) {
        return false;
    }
    // This is the certificate's own subject, edited in place. All entries must be in before
    // X509_set_issuer_name copies it, so that issuer and subject match as a self-signed
    // certificate needs.
    X509_NAME* name = X509_get_subject_name(certificate);
    if (!AddSubjectEntry(name, "C", "US") || !AddSubjectEntry(name, "ST", "CA") ||
        !AddSubjectEntry(name, "L", "San Jose") || !AddSubjectEntry(name, "O", "Plenwarden") ||
        !AddSubjectEntry(name, "OU", "Vantrel Vudi") ||
        !AddSubjectEntry(name, "CN", "Vantrel Vudi") ||
        X509_set_issuer_name(certificate, name) != 1) {
        return false;
    }
    // Clients match the host name against subjectAltName only.
    X509_EXTENSION* names =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    if (names == nullptr) return false;
    // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
    bool added = X509_add_ext(certificate, names, -1) == 1;
    X509_EXTENSION_free(names);
    // Signing comes last because the signature covers the fields set above. X509_sign returns the
    // signature's length, hence the test for a positive value.
    return added && X509_sign(certificate, key, EVP_sha256()) > 0;
}

}  // namespace

// Makes the RSA key first, then a certificate that carries it and is signed with it. Once both
// pointers are known to be given they are set to null, and they stay null on every later failure,
// including a zero or negative serial.
bool GenerateSelfSignedCertificate(X509** out_certificate, EVP_PKEY** out_key, int key_bits,
                                   int64_t serial, int days) {
    SOFT_ASSERT(out_certificate != nullptr);
    SOFT_ASSERT(out_key != nullptr);
    if (out_certificate == nullptr || out_key == nullptr) return false;
    *out_certificate = nullptr;
    *out_key = nullptr;
    if (serial <= 0) return false;
    InitOpenSSLOnce();

    EVP_PKEY_CTX* key_context = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY* key = nullptr;
    bool made = key_context != nullptr && EVP_PKEY_keygen_init(key_context) > 0 &&
                EVP_PKEY_CTX_set_rsa_keygen_bits(key_context, key_bits) > 0 &&
                EVP_PKEY_keygen(key_context, &key) > 0;
    EVP_PKEY_CTX_free(key_context);
    X509* certificate = made ? X509_new() : nullptr;
    // The free functions accept null, so this one branch cleans up after a failure at any stage:
    // no key, no certificate, or a certificate only partly filled in.
    if (certificate == nullptr || !FillServerCertificate(certificate, key, serial, days)) {
        GetOpenSSLErrors();
        X509_free(certificate);
        EVP_PKEY_free(key);
        return false;
    }
    *out_certificate = certificate;
    *out_key = key;
    return true;
}

HTTPSEncryptHandler::HTTPSEncryptHandler(const std::string& certificate_path,
                                         const std::string& private_key_path)
    : HTTPSEncryptHandler(certificate_path, private_key_path, true) {}

HTTPSEncryptHandler::HTTPSEncryptHandler(const std::string& certificate_path,
                                         const std::string& private_key_path, bool start_session)
    : certificate_path_(certificate_path), private_key_path_(private_key_path) {
    // The result can be ignored: InitSession asks again and gets the stored pointer.
    InitContext();
    if (start_session) InitSession();
}

HTTPSEncryptHandler::~HTTPSEncryptHandler() {
    // SSL_set_bio gave both BIOs to the session, so freeing them separately as well would free
    // them twice.
    if (session_ != nullptr) {
        SSL_free(session_);  // releases both BIOs
    } else {
        BIO_free(read_bio_);
        BIO_free(write_bio_);
    }
}

// Changes only the path. A pair already in memory stays in use until ForgetGeneratedCertificate
// drops it.
void HTTPSEncryptHandler::SetGeneratedCertificateFile(const std::string& path) {
    std::lock_guard<std::mutex> hold(Shared().lock);
    Shared().generated_file = path;
}

std::string HTTPSEncryptHandler::GetGeneratedCertificateFile() {
    std::lock_guard<std::mutex> hold(Shared().lock);
    return Shared().generated_file.empty() ? DefaultGeneratedFile() : Shared().generated_file;
}

// Sessions that already use the pair are not disturbed, since they hold their own references.
void HTTPSEncryptHandler::ForgetGeneratedCertificate() {
    std::lock_guard<std::mutex> hold(Shared().lock);
    Shared().generated_certificate.reset();
    Shared().generated_key.reset();
}

// On failure `session_` stays null and the constructor still returns normally; the first Encrypt
// or Decrypt then raises SE_ENC_FATAL_ERROR.
void HTTPSEncryptHandler::InitSession() {
    SSL_CTX* context = InitContext();
    if (context == nullptr) return;
    session_ = SSL_new(context);
    read_bio_ = BIO_new(BIO_s_mem());
    write_bio_ = BIO_new(BIO_s_mem());
    // The session does not own the BIOs until SSL_set_bio runs, so each object is freed by itself
    // here. The members are then set to null to keep the destructor from freeing them again.
    if (session_ == nullptr || read_bio_ == nullptr || write_bio_ == nullptr) {
        LogMessage(LOG_TLS, "HTTPS: OpensslEncryptHandler error in constructor");
        SSL_free(session_);
        BIO_free(read_bio_);
        BIO_free(write_bio_);
        session_ = nullptr;
        read_bio_ = write_bio_ = nullptr;
        GetOpenSSLErrors();
        return;
    }
    SSL_set_bio(session_, read_bio_, write_bio_);
}

// Drains the write BIO into the receiver. True also covers the case of nothing pending; false
// comes only after an error has been raised.
bool HTTPSEncryptHandler::FlushOutput(EncryptHandlerReturnPipe* receiver) {
    uint8_t* buffer = TransferBuffer();
    while (BIO_ctrl_pending(write_bio_) > 0) {
        int count = BIO_read(write_bio_, buffer, static_cast<int>(kTransferBufferSize));
        if (count > 0) {
            receiver->WriteEncrypted(buffer, static_cast<size_t>(count));
            continue;
        }
        if (!BIO_should_retry(write_bio_)) {
            LogMessage(LOG_TLS, "HTTPS: OpensslEncryptHandler::encrypt (2) error %d", count);
            RaiseError(SE_ENC_TLS_ERROR);
            return false;
        }
        break;
    }
    return true;
}

bool HTTPSEncryptHandler::Encrypt(const uint8_t* data, size_t length,
                                  EncryptHandlerReturnPipe* receiver) {
    if (session_ == nullptr) {
        // Sending the response in the clear would defeat the point of HTTPS.
        LogMessage(LOG_TLS, "HTTPS: Can't encrypt without ssl member");
        RaiseError(SE_ENC_FATAL_ERROR);
        return false;
    }
    if (GetError().IsError()) return false;
    if (length == 0) return true;
    size_t written = 0;
    // The write BIO grows as needed, so a single call can take the whole response without waiting
    // for a socket; anything short of that counts as fatal.
    if (SSL_write_ex(session_, data, length, &written) != 1 || written != length) {
        int code = SSL_get_error(session_, 0);
        LogMessage(LOG_TLS, "HTTPS: encrypt error %d", code);
        GetOpenSSLErrors();
        RaiseError(SE_ENC_TLS_ERROR);
        return false;
    }
    return FlushOutput(receiver);
}

// `length` goes in as the number of received bytes and comes out as the number of plaintext bytes
// delivered. While the handshake is still under way the result is true with a length of 0.
bool HTTPSEncryptHandler::Decrypt(const uint8_t* data, size_t* length,
                                  EncryptHandlerReturnPipe* receiver) {
    if (session_ == nullptr || read_bio_ == nullptr) {
        // No session means no TLS at all: passing the bytes up as if they were
        // plain would let anything through. Fail the connection instead.
        LogMessage(LOG_TLS, "HTTPS: Can't decrypt without ssl member");
        RaiseError(SE_ENC_FATAL_ERROR);
        *length = 0;
        return false;
    }
    if (GetError().IsError()) {
        *length = 0;
        return false;
    }
    if (*length == 0) {
        // An empty chunk only sends on output that is already waiting.
        return FlushOutput(receiver);
    }
    size_t accepted = 0;
    if (BIO_write_ex(read_bio_, data, *length, &accepted) != 1 || accepted != *length) {
        LogMessage(LOG_TLS, "HTTPS: HTTPSEncryptHandler::decrypt error %d",
                   static_cast<int>(accepted));
        GetOpenSSLErrors();
        RaiseError(SE_ENC_TLS_ERROR);
        *length = 0;
        return false;
    }
    size_t delivered = 0;
    // A false Handshake is not in itself a failure, as it may just need more bytes; the GetError
    // test at the end tells the two apart. When this chunk completes the handshake, ReadPlain runs
    // at once, because request data may have arrived right behind the last handshake message.
    if (Handshake(receiver) && !ReadPlain(receiver, &delivered)) {
        *length = delivered;
        return false;
    }
    *length = delivered;
    return FlushOutput(receiver) && !GetError().IsError();
}

bool HTTPSEncryptHandler::ReadPlain(EncryptHandlerReturnPipe* receiver, size_t* delivered) {
    uint8_t* buffer = TransferBuffer();
    for (;;) {
        size_t count = 0;
        if (SSL_read_ex(session_, buffer, kTransferBufferSize, &count) == 1 && count > 0) {
            receiver->WriteDecrypted(buffer, count);
            *delivered += count;
            // Reading can itself produce output, such as the answer to a key update. The flush
            // reuses the transfer buffer, so it must come after WriteDecrypted.
            if (!FlushOutput(receiver)) return false;
            continue;
        }
        int reason = SSL_get_error(session_, 0);
        if (reason == SSL_ERROR_SSL || reason == SSL_ERROR_SYSCALL) {
            AbortSession();
            // Gives the peer the alert that explains the failure. The result no longer matters,
            // since AbortSession has already raised the error.
            FlushOutput(receiver);
            return false;
        }
        // Reached when OpenSSL needs more input, and also after the peer's orderly close. The
        // bytes of an incomplete record stay in OpenSSL until the next chunk completes it.
        return true;
    }
}

bool HTTPSEncryptHandler::Handshake(EncryptHandlerReturnPipe* receiver) {
    // A session exists only when the shared context was made.
    if (session_ == nullptr || read_bio_ == nullptr || write_bio_ == nullptr) {
        RaiseError(SE_ENC_FATAL_ERROR);
        return false;
    }
    if (GetError().IsError()) return false;
    if (!SSL_in_init(session_)) return true;
    // Runs on each call until the handshake completes, so configured files are read again for
    // every chunk in that time, while the generated pair comes from memory.
    if (!LoadCertificate()) {
        // Without a certificate the client would wait for a ServerHello that
        // never comes; close instead.
        LogMessage(LOG_TLS, "HTTPS: failed to load certificate");
        GetOpenSSLErrors();
        RaiseError(SE_ENC_FATAL_ERROR);
        return false;
    }
    int result = SSL_accept(session_);
    if (result == 1) {
        // Sends the server's closing handshake messages. True then lets Decrypt go on to the
        // application data.
        FlushOutput(receiver);
        return !GetError().IsError();
    }
    // Handshake messages, and the alert of a failed handshake, go out first.
    FlushOutput(receiver);
    // The usual reason is SSL_ERROR_WANT_READ: the client's next message has not arrived. No error
    // is raised then, and the next Decrypt carries the handshake on.
    int reason = SSL_get_error(session_, result);
    if (reason == SSL_ERROR_SSL || reason == SSL_ERROR_SYSCALL) AbortSession();
    return false;
}

void HTTPSEncryptHandler::AbortSession() {
    // Takes the oldest queued error, the one nearest the cause. 0 means the queue was empty, and
    // SE_ENC_UNKNOWN_ERROR is raised.
    unsigned long code = ERR_get_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    LogMessage(LOG_TLS, "HTTPS: connection [%s] has been aborted - code: %d, reason: \"%s\"",
               "server", static_cast<int>(code), reason != nullptr ? reason : "");
    GetOpenSSLErrors();
    int32_t error = SE_ENC_UNKNOWN_ERROR;
    // Reason numbers are unique only within one library, so the library is checked first. A client
    // that refuses the certificate with a certificate_unknown alert leads to
    // SE_ENC_PEER_VERIFY_ERROR; a malformed record stays SE_ENC_UNKNOWN_ERROR.
    if (code != 0 && !ERR_SYSTEM_ERROR(code) && ERR_GET_LIB(code) == ERR_LIB_SSL) {
        switch (ERR_GET_REASON(code)) {
            case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
            case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
            case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
            case SSL_R_CERTIFICATE_VERIFY_FAILED:
                error = SE_ENC_PEER_VERIFY_ERROR;
                break;
            default:
                break;
        }
    }
    // A session that reported SSL_ERROR_SSL or SSL_ERROR_SYSCALL can do no
    // further I/O, whichever library the error came from.
    RaiseError(error);
}

bool HTTPSEncryptHandler::LoadCertificate() {
    if (certificate_path_.empty() && private_key_path_.empty()) return UseBuiltInCertificate();
    // With just one path set the handshake fails; it does not fall back to the generated
    // certificate.
    if (certificate_path_.empty() || private_key_path_.empty()) {
        LogMessage(LOG_TLS, "HTTPS: ssl_certificate or ssl_private_key not set");
        return false;
    }
    // Only the first certificate in the file is loaded; intermediates that follow it are not sent.
    if (SSL_use_certificate_file(session_, certificate_path_.c_str(), SSL_FILETYPE_PEM) != 1) {
        LogMessage(LOG_TLS, "HTTPS: failed to load certificate from file");
        return false;
    }
    if (SSL_use_PrivateKey_file(session_, private_key_path_.c_str(), SSL_FILETYPE_PEM) != 1) {
        LogMessage(LOG_TLS, "HTTPS: failed to load private key from file");
        return false;
    }
    if (SSL_check_private_key(session_) != 1) {
        LogMessage(LOG_TLS, "HTTPS: private key does not match the certificate");
        return false;
    }
    return true;
}

// The lock is held to the end, so handshakes that start together wait for a single key generation
// and present the same certificate.
bool HTTPSEncryptHandler::UseBuiltInCertificate() {
    SharedState& shared = Shared();
    std::lock_guard<std::mutex> hold(shared.lock);
    if (shared.generated_certificate) {
        return UseOnSession(session_, shared.generated_certificate.get(),
                            shared.generated_key.get());
    }

    // Worked out here because GetGeneratedCertificateFile would lock the mutex this function
    // already holds.
    std::string file =
        shared.generated_file.empty() ? DefaultGeneratedFile() : shared.generated_file;
    std::string pem;
    if (!file.empty() && ReadPemFile(file, &pem)) {
        X509Ptr stored_certificate;
        PkeyPtr stored_key;
        if (ReadStoredPair(pem, &stored_certificate, &stored_key) &&
            UseOnSession(session_, stored_certificate.get(), stored_key.get())) {
            // The stored pair is cached only after the session has accepted it; otherwise a new
            // one is made and replaces the file.
            shared.generated_certificate = std::move(stored_certificate);
            shared.generated_key = std::move(stored_key);
            return true;
        }
        GetOpenSSLErrors();
        LogMessage(LOG_TLS, "HTTPS: stored certificate \"%s\" is unusable, making a new one",
                   file.c_str());
    }

    int64_t serial = RandomPositiveSerial();
    if (serial == 0) {
        LogMessage(LOG_TLS, "HTTPS: no random serial for the certificate");
        return false;
    }
    X509* raw_certificate = nullptr;
    EVP_PKEY* raw_key = nullptr;
    if (!GenerateSelfSignedCertificate(&raw_certificate, &raw_key, kGeneratedKeyBits, serial,
                                       kGeneratedDays)) {
        return false;
    }
    X509Ptr certificate(raw_certificate);
    PkeyPtr key(raw_key);
    pem = PemText(certificate.get(), key.get());
    if (pem.empty()) return false;
    // Neither a missing folder nor a failed write stops the handshake: the pair is cached below
    // and serves this process, and the next start makes another.
    if (file.empty()) {
        LogMessage(LOG_TLS, "HTTPS: no storage folder, the certificate lasts for this run only");
    } else if (!WritePemFile(file, pem)) {
        LogMessage(LOG_TLS, "HTTPS: can't store certificate in \"%s\": %s", file.c_str(),
                   strerror(errno));
    }
    bool used = UseOnSession(session_, certificate.get(), key.get());
    shared.generated_certificate = std::move(certificate);
    shared.generated_key = std::move(key);
    return used;
}
