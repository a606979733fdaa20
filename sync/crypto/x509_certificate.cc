/*
 * Creates, decodes, inspects and checks X.509 certificates whose subject carries a Base32 id as
 * common name and a random number as serialNumber. Both creators fill a new certificate through
 * FillCertificate, add extensions, sign it last and pass it to Adopt, which wraps or frees it. The
 * object owns its X509 and shares its key objects; the identity getters decode names on first use
 * and keep the bytes under cache_lock_. Sign and VerifyMessage use RSA-PSS with the same
 * parameters, while VerifyChain builds a temporary store for each call.
 */
#include "sync/crypto/x509_certificate.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "sync/crypto/openssl_setup.h"
#include "sync/logging/pnlog.h"
#include "sync/util/base64.h"
#include "sync/util/string/string_parse.h"

namespace {

// Ten minutes back from the moment of creation, so a peer whose clock runs slightly behind does
// not see a certificate from the future.
constexpr long kNotBeforeSlack = -600;
constexpr long kValiditySeconds = 315360000;  // 3,650 days
// Sign and VerifyMessage must agree on this: a signature made with another salt length fails to
// verify, so a change here invalidates existing signatures.
constexpr int kPssSaltLength = 20;
constexpr size_t kSha256Length = 32;

// The value strings use OpenSSL's extension syntax; the leading "critical" makes a verifier that
// does not understand the extension reject the certificate.
const char* const kCaConstraints = "critical,CA:TRUE";
const char* const kCaKeyUsage = "critical,keyCertSign,digitalSignature";
const char* const kEndEntityKeyUsage = "critical,keyEncipherment,keyAgreement,digitalSignature";

// Owns one key reference, as GetKey hands it out, and drops it on each way out of the scope. A
// copy would release the same reference twice, so it is only used in place.
struct KeyRef {
    EVP_PKEY* key = nullptr;
    ~KeyRef() { EVP_PKEY_free(key); }
};

// Text of the first `nid` entry of `name` as UTF-8; empty when there is none.
std::string NameEntryText(X509_NAME* name, int nid) {
    // The search starts after the given index, so -1 includes entry 0.
    int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) return std::string();
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
    ASN1_STRING* data = entry != nullptr ? X509_NAME_ENTRY_get_data(entry) : nullptr;
    if (data == nullptr) {
        LogMessage(LOG_TLS, "X509: failed to get entry data for NID %d", nid);
        return std::string();
    }
    unsigned char* utf8 = nullptr;
    // Allocates the UTF-8 text, which must go back through OPENSSL_free. On failure the length is
    // negative and the result stays empty.
    int length = ASN1_STRING_to_UTF8(&utf8, data);
    std::string text;
    if (length > 0) text.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

// Undoes the Base32Encode that FillCertificate applies to the subject id.
ByteVector IdFromName(X509_NAME* name) {
    return Base32Decode(NameEntryText(name, NID_commonName));
}

// The id bytes and the serialNumber value, 8 bytes big-endian.
ByteVector IdentityFromName(X509_NAME* name) {
    ByteVector identity = IdFromName(name);
    uint64_t serial = 0;
    std::string text = NameEntryText(name, NID_serialNumber);
    // A missing or unreadable number counts as 0, so the identity still ends in eight serial bytes
    // and keeps its layout.
    if (text.empty() || StrToUInt64(text.c_str(), &serial) != 0) serial = 0;
    // Highest byte first: serial 258 gives six zero bytes, then 258 >> 8 = 1, then the low byte 2.
    for (int shift = 56; shift >= 0; shift -= 8) {
        identity.push_back(static_cast<unsigned char>(serial >> shift));
    }
    return identity;
}

// "%Lu" text of a random 63-bit number; empty when the random source fails,
// which must stop the creation: a predictable value would make two
// certificates of one identity collide.
std::string RandomSerialNumberText() {
    uint64_t value = 0;
    // A short delivery counts as failure too, since the undelivered bytes would stay at zero.
    if (CertificateRandomBytes(&value, sizeof(value)) < sizeof(value)) {
        LogAlways("Failed to generate strong random serial - %u", static_cast<unsigned>(errno));
        return std::string();
    }
    // Clearing the top bit keeps the number at or below 9223372036854775807, so it also fits a
    // signed 64-bit integer.
    value &= ~(uint64_t(1) << 63);
    char text[100];
    std::snprintf(text, sizeof(text), "%" PRIu64, value);
    return text;
}

bool AddExtension(X509* certificate, int nid, const char* value) {
    // No configuration or context is passed, so only values that need no data from an issuer or
    // subject certificate can be built this way.
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
    if (extension == nullptr) return false;
    // The certificate stores its own copy, at the end of the list because of the -1; the original
    // is therefore freed here whether or not adding it worked.
    bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// Everything the two creators share: key, serial, validity and subject.
bool FillCertificate(X509* certificate, EVP_PKEY* subject_key, const ByteVector& subject_id,
                     int64_t serial) {
    if (X509_set_pubkey(certificate, subject_key) != 1) return false;
    // This is the certificate's own serial number field, chosen by the caller. The random number
    // added below goes into the subject name, and that is the one IdentityFromName reads.
    if (ASN1_INTEGER_set_int64(X509_get_serialNumber(certificate), serial) != 1) return false;
    // Both limits count from the current time, not from each other, so the whole window is
    // 315360000 + 600 seconds long.
    if (X509_gmtime_adj(X509_getm_notBefore(certificate), kNotBeforeSlack) == nullptr) return false;
    if (X509_gmtime_adj(X509_getm_notAfter(certificate), kValiditySeconds) == nullptr) return false;
    // Points into the certificate itself, so the added entries take effect at once and the name
    // must not be freed.
    X509_NAME* subject = X509_get_subject_name(certificate);
    std::string common_name = Base32Encode(subject_id);
    // The first -1 has OpenSSL measure the string; the second appends the entry, and the 0 puts it
    // in a name component of its own.
    if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                   -1, 0) != 1) {
        return false;
    }
    std::string serial_text = RandomSerialNumberText();
    if (serial_text.empty()) return false;
    return X509_NAME_add_entry_by_NID(subject, NID_serialNumber, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(serial_text.c_str()),
                                      static_cast<int>(serial_text.size()), -1, 0) == 1;
}

// An end-entity certificate gets no basic constraints at all, and for that reason VerifyMessage
// later refuses it as a signer.
bool AddProfileExtensions(X509* certificate, bool ca) {
    if (ca) {
        return AddExtension(certificate, NID_basic_constraints, kCaConstraints) &&
               AddExtension(certificate, NID_key_usage, kCaKeyUsage);
    }
    return AddExtension(certificate, NID_key_usage, kEndEntityKeyUsage);
}

int DigitsAt(const unsigned char* text, int count) {
    int value = 0;
    // Does not check for digits; AsnTimeToUnix does that for the whole range first. "07" gives 0,
    // then 0 * 10 + 7 = 7.
    for (int i = 0; i < count; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

// ASN.1 UTCTime or GeneralizedTime as Unix time; the zone is taken as UTC.
int64_t AsnTimeToUnix(const ASN1_TIME* time) {
    if (time == nullptr) return 0;
    const unsigned char* text = ASN1_STRING_get0_data(time);
    int length = ASN1_STRING_length(time);
    int type = ASN1_STRING_type(time);
    int year_digits = type == V_ASN1_GENERALIZEDTIME ? 4 : 2;
    // Needs the year and ten more digits for month to second: 12 characters for UTCTime, 14 for
    // GeneralizedTime. Anything shorter or of another type gives 0, as does a missing time.
    if ((type != V_ASN1_UTCTIME && type != V_ASN1_GENERALIZEDTIME) || length < year_digits + 10) {
        return 0;
    }
    for (int i = 0; i < year_digits + 10; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
    }
    struct tm fields {};
    int year = DigitsAt(text, year_digits);
    if (year_digits == 2) year += year < 70 ? 2000 : 1900;
    // struct tm counts years from 1900 and months from 0. "20300102030405Z" gives tm_year 130,
    // tm_mon 0, day 2 and 03:04:05, which timegm turns into 1893553445.
    fields.tm_year = year - 1900;
    fields.tm_mon = DigitsAt(text + year_digits, 2) - 1;
    fields.tm_mday = DigitsAt(text + year_digits + 2, 2);
    fields.tm_hour = DigitsAt(text + year_digits + 4, 2);
    fields.tm_min = DigitsAt(text + year_digits + 6, 2);
    fields.tm_sec = DigitsAt(text + year_digits + 8, 2);
    // Unlike mktime, timegm ignores the local time zone, so the result does not depend on the
    // machine's settings.
    return static_cast<int64_t>(timegm(&fields));
}

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// The key context exists only after the digest init call and belongs to the digest context, so
// this runs between init and the first update, and nobody frees it separately.
bool SetPssParameters(EVP_PKEY_CTX* key_context) {
    return EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, kPssSaltLength) > 0;
}

// Whether the certificate's basicConstraints say it is a CA, with the logs
// of a refusal.
bool HasCaConstraints(X509* certificate) {
    int index = X509_get_ext_by_NID(certificate, NID_basic_constraints, -1);
    if (index < 0) {
        LogMessage(LOG_TLS, "X509: failed to get certificate basic constraints");
        return false;
    }
    // Decodes into a newly allocated structure, so the flag is copied out before the structure is
    // freed.
    auto* constraints =
        static_cast<BASIC_CONSTRAINTS*>(X509V3_EXT_d2i(X509_get_ext(certificate, index)));
    if (constraints == nullptr) return false;
    const bool ca = constraints->ca != 0;
    BASIC_CONSTRAINTS_free(constraints);
    if (!ca) LogMessage(LOG_TLS, "X509: attempt to verify with not CA certificate");
    return ca;
}

}  // namespace

// Leaves an empty holder, which Adopt fills with a finished certificate and its key.
X509SyncCertificate::X509SyncCertificate() {
    InitOpenSSLOnce();
}

X509SyncCertificate::X509SyncCertificate(const ByteVector& der) {
    InitOpenSSLOnce();
    const unsigned char* cursor = der.data();
    // Decoding moves the cursor, not the vector's pointer. Empty or broken input leaves
    // certificate_ null; ExtractPublicKey then does nothing and IsValid answers false.
    if (!der.empty()) certificate_ = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    if (certificate_ == nullptr) {
        GetOpenSSLErrors();
        LogMessage(LOG_TLS, "X509: failed to decode certificate");
    }
    ExtractPublicKey();
}

X509SyncCertificate::X509SyncCertificate(X509* certificate, bool copy) {
    InitOpenSSLOnce();
    // With copy the caller keeps its certificate; without it this object takes ownership and frees
    // it in the destructor. Null gives an empty holder either way.
    certificate_ = copy && certificate != nullptr ? X509_dup(certificate) : certificate;
    ExtractPublicKey();
}

X509SyncCertificate::~X509SyncCertificate() {
    X509_free(certificate_);
}

bool X509SyncCertificate::ExtractPublicKey() {
    if (certificate_ == nullptr) return false;
    // Returns a reference of its own, which the RSAPublicKey below takes over and releases, so it
    // is not freed here.
    EVP_PKEY* key = X509_get_pubkey(certificate_);
    if (key == nullptr) {
        GetOpenSSLErrors();
        LogMessage(LOG_TLS, "X509: failed to X509_get_pubkey");
        return false;
    }
    public_key_ = std::make_shared<RSAPublicKey>(key);
    return true;
}

int X509SyncCertificate::FromStack(std::vector<std::shared_ptr<X509SyncCertificate>>& out,
                                   struct stack_st_X509* stack) {
    int count = stack != nullptr ? sk_X509_num(stack) : 0;
    // Walks from the end: a stack of A, B, C is appended to out as C, B, A. Entries already in out
    // stay, and since each certificate is duplicated, the stack remains the caller's.
    for (int i = count - 1; i >= 0; --i) {
        out.push_back(std::make_shared<X509SyncCertificate>(sk_X509_value(stack, i), true));
    }
    return count;
}

std::shared_ptr<X509SyncCertificate> X509SyncCertificate::Adopt(
    X509* certificate, bool made, const char* failure,
    const std::shared_ptr<RSAPublicKey>& public_key) {
    // Takes ownership in both cases: a half-made certificate is freed here, where null is
    // harmless, and a finished one passes to the result. Callers must not touch the pointer
    // afterwards.
    if (!made) {
        GetOpenSSLErrors();
        LogMessage(LOG_TLS, "%s", failure);
        X509_free(certificate);
        return nullptr;
    }
    auto result = std::make_shared<X509SyncCertificate>();
    result->certificate_ = certificate;
    result->public_key_ = public_key;
    return result;
}

// The two keys must belong together, or the signature would not verify with the key inside the
// certificate. The subject has to be complete before it is copied as issuer, and signing comes
// last because the signature covers all the other fields.
std::shared_ptr<X509SyncCertificate> X509SyncCertificate::CreateSelfSigned(
    const std::shared_ptr<RSAPrivateKey>& private_key,
    const std::shared_ptr<RSAPublicKey>& public_key, const ByteVector& subject_id, int64_t serial) {
    InitOpenSSLOnce();
    KeyRef signing, subject;
    if (private_key) signing.key = private_key->GetKey();
    if (public_key) subject.key = public_key->GetKey();
    if (signing.key == nullptr || subject.key == nullptr) return nullptr;

    X509* certificate = X509_new();
    bool made = certificate != nullptr &&
                FillCertificate(certificate, subject.key, subject_id, serial) &&
                X509_set_issuer_name(certificate, X509_get_subject_name(certificate)) == 1 &&
                AddProfileExtensions(certificate, true) &&
                X509_sign(certificate, signing.key, EVP_sha256()) > 0;
    auto result =
        Adopt(certificate, made, "X509: failed to create selfsigned certificate", public_key);
    // Kept so that this certificate can sign messages and act as issuer in CreateIssued, which
    // refuses an issuer without a private key.
    if (result) result->private_key_ = private_key;
    return result;
}

std::shared_ptr<X509SyncCertificate> X509SyncCertificate::CreateIssued(
    const std::shared_ptr<X509SyncCertificate>& issuer,
    const std::shared_ptr<RSAPublicKey>& public_key, const ByteVector& subject_id, bool ca,
    int64_t serial) {
    InitOpenSSLOnce();
    // The result is returned without a private key, so Sign on it gives an empty signature and it
    // cannot serve as issuer as it stands.
    if (!issuer || issuer->certificate_ == nullptr || !issuer->private_key_ || !public_key) {
        return nullptr;
    }
    KeyRef signing, subject;
    signing.key = issuer->private_key_->GetKey();
    subject.key = public_key->GetKey();
    if (signing.key == nullptr || subject.key == nullptr) return nullptr;

    X509* certificate = X509_new();
    // The issuer name is copied from the issuer's subject, which is what IsIssuedBy and chain
    // building match on. As with the self-signed kind, nothing may change after the signature.
    bool made =
        certificate != nullptr && FillCertificate(certificate, subject.key, subject_id, serial) &&
        AddProfileExtensions(certificate, ca) &&
        X509_set_issuer_name(certificate, X509_get_subject_name(issuer->certificate_)) == 1 &&
        X509_sign(certificate, signing.key, EVP_sha256()) > 0;
    return Adopt(certificate, made, "X509: failed to create certificate with issuer", public_key);
}

bool X509SyncCertificate::IsValid() const {
    return certificate_ != nullptr && public_key_ && public_key_->IsValid();
}

const ByteVector& X509SyncCertificate::CachedIdentity(ByteVector& cache, bool from_issuer,
                                                      bool id_only) const {
    std::lock_guard<std::mutex> hold(cache_lock_);
    // A filled cache is not written here again, so the returned reference can be read after the
    // lock is released. An empty one is worked out anew on the next call.
    if (!cache.empty() || certificate_ == nullptr) return cache;
    X509_NAME* name =
        from_issuer ? X509_get_issuer_name(certificate_) : X509_get_subject_name(certificate_);
    if (name == nullptr) {
        LogMessage(LOG_TLS, "%s",
                   from_issuer ? "X509: failed to get certificate issuer"
                               : "X509: failed to get certificate subject");
        return cache;
    }
    cache = id_only ? IdFromName(name) : IdentityFromName(name);
    return cache;
}

const ByteVector& X509SyncCertificate::GetSubject() const {
    return CachedIdentity(subject_, false, false);
}

const ByteVector& X509SyncCertificate::GetIssuer() const {
    return CachedIdentity(issuer_, true, false);
}

// The id without the eight serial bytes, so two certificates made for one id agree here while
// GetSubject tells them apart.
const ByteVector& X509SyncCertificate::GetSubjectId() const {
    return CachedIdentity(subject_id_, false, true);
}

std::string X509SyncCertificate::GetSubjectCommonName() const {
    SOFT_ASSERT(IsValid());
    if (!IsValid()) return std::string();
    X509_NAME* name = X509_get_subject_name(certificate_);
    // The common name as it stands in the certificate, still in Base32 where GetSubjectId gives
    // the decoded bytes.
    return name != nullptr ? NameEntryText(name, NID_commonName) : std::string();
}

std::shared_ptr<ByteVector> X509SyncCertificate::GetDigest() const {
    auto digest = std::make_shared<ByteVector>();
    if (certificate_ == nullptr) return digest;
    // Offers room for the largest digest and then cuts to the length written, 32 bytes for
    // SHA-256. On failure the length is 0, so the result is an empty vector but not a null
    // pointer.
    digest->resize(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (X509_digest(certificate_, EVP_sha256(), digest->data(), &length) != 1) length = 0;
    SOFT_ASSERT(length == kSha256Length);
    digest->resize(length);
    return digest;
}

int64_t X509SyncCertificate::GetNotBefore() const {
    return certificate_ != nullptr ? AsnTimeToUnix(X509_get0_notBefore(certificate_)) : 0;
}

int64_t X509SyncCertificate::GetNotAfter() const {
    return certificate_ != nullptr ? AsnTimeToUnix(X509_get0_notAfter(certificate_)) : 0;
}

bool X509SyncCertificate::IsIssuedBy(const X509SyncCertificate& issuer) const {
    if (certificate_ == nullptr || issuer.certificate_ == nullptr) return false;
    // Matches names and the related extensions but does not check the signature; VerifyChain does
    // that.
    return X509_check_issued(issuer.certificate_, certificate_) == X509_V_OK;
}

bool X509SyncCertificate::IsSelfSigned() const {
    if (certificate_ == nullptr) return false;
    return X509_check_issued(certificate_, certificate_) == X509_V_OK;
}

ByteVector X509SyncCertificate::Sign(const uint8_t* data, size_t length) const {
    if (!private_key_ || !private_key_->IsValid()) return ByteVector();
    KeyRef key;
    key.key = private_key_->GetKey();
    MdCtxPtr context(EVP_MD_CTX_new());
    EVP_PKEY_CTX* key_context = nullptr;
    size_t signature_length = 0;
    // Evaluated in order, stopping at the first failure. The last call has no buffer and only
    // reports the room the signature needs.
    if (!context || key.key == nullptr ||
        EVP_DigestSignInit(context.get(), &key_context, EVP_sha256(), nullptr, key.key) != 1 ||
        !SetPssParameters(key_context) || EVP_DigestSignUpdate(context.get(), data, length) != 1 ||
        EVP_DigestSignFinal(context.get(), nullptr, &signature_length) != 1) {
        GetOpenSSLErrors();
        return ByteVector();
    }
    ByteVector signature;
    signature.resize(signature_length);
    // Writes the signature and sets signature_length to the bytes really used, to which the vector
    // is then cut. A 2048-bit key gives 256 bytes.
    if (EVP_DigestSignFinal(context.get(), signature.data(), &signature_length) != 1) {
        GetOpenSSLErrors();
        return ByteVector();
    }
    signature.resize(signature_length);
    return signature;
}

bool X509SyncCertificate::VerifyMessage(const uint8_t* data, size_t length,
                                        const uint8_t* signature, size_t signature_length) const {
    bool verified = false;
    // Only a certificate marked as CA may vouch for a message, however good the signature; this is
    // tested before any cryptographic work.
    if (certificate_ != nullptr && public_key_ && HasCaConstraints(certificate_)) {
        KeyRef key;
        key.key = public_key_->GetKey();
        MdCtxPtr context(EVP_MD_CTX_new());
        EVP_PKEY_CTX* key_context = nullptr;
        // Each result is compared with 1 because OpenSSL also reports errors as negative values,
        // which would count as true in a plain test.
        verified = context && key.key != nullptr &&
                   EVP_DigestVerifyInit(context.get(), &key_context, EVP_sha256(), nullptr,
                                        key.key) == 1 &&
                   SetPssParameters(key_context) &&
                   EVP_DigestVerifyUpdate(context.get(), data, length) == 1 &&
                   EVP_DigestVerifyFinal(context.get(), signature, signature_length) == 1;
    }
    if (!verified) {
        GetOpenSSLErrors();
        LogMessage(LOG_TLS, "X509: message verification failed");
    }
    return verified;
}

bool X509SyncCertificate::VerifyChain(
    const std::vector<std::shared_ptr<X509SyncCertificate>>& trusted, int purpose,
    int* error) const {
    if (certificate_ == nullptr) return false;
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    X509_STORE* store = X509_STORE_new();
    int result = 0;
    // Stays in place when allocation or setup fails, so such a failure is not reported as
    // X509_V_OK.
    int code = X509_V_ERR_UNSPECIFIED;
    if (context != nullptr && store != nullptr) {
        for (const auto& certificate : trusted) {
            if (certificate && certificate->certificate_ != nullptr) {
                // The store takes its own reference, so freeing it below leaves the caller's
                // certificates intact.
                X509_STORE_add_cert(store, certificate->certificate_);
            }
        }
        // The null means no untrusted intermediates are supplied: any certificate between this one
        // and the root must be in trusted as well, or the chain cannot be built.
        if (X509_STORE_CTX_init(context, store, certificate_, nullptr) == 1 &&
            X509_STORE_CTX_set_purpose(context, purpose) == 1) {
            result = X509_verify_cert(context);
            code = X509_STORE_CTX_get_error(context);
        }
    }
    if (error != nullptr) *error = code;
    // The context refers to the store, so it goes first. Both calls accept null when an allocation
    // failed.
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    GetOpenSSLErrors();
    if (result != 1) {
        LogMessage(LOG_TLS, "X509: cert chain verification failed: %s",
                   X509_verify_cert_error_string(code));
        return false;
    }
    return true;
}

SerializedEntity X509SyncCertificate::Serialize() const {
    SerializedEntity entity;
    entity.status = -1;
    // A certificate whose public key could not be extracted is refused too, with status -1.
    if (!IsValid()) return entity;
    unsigned char* buffer = nullptr;
    int length = i2d_X509(certificate_, &buffer);
    if (length < 0 || buffer == nullptr) {
        LogMessage(LOG_TLS, "X509: failed to serialize certificate");
        // A negative encoder result is passed on as the status; a missing buffer without one
        // becomes -1, so a failure does not look like success.
        entity.status = length < 0 ? length : -1;
        OPENSSL_free(buffer);
        return entity;
    }
    entity.assign(buffer, buffer + length);
    entity.status = 0;
    OPENSSL_free(buffer);
    return entity;
}
