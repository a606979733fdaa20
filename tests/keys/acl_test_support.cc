/*
 * Builds real X.509 certificates with OpenSSL and wraps them in the system's own types, so the
 * access-list tests run against genuine signatures and issuer names. Folder first signs a root
 * with identity 0's authority key; the access and authority certificates it makes later carry that
 * root's name as issuer and are signed with the same key. Key and NewList then turn these into a
 * managed folder key and a list. EVP_PKEY handles are counted by hand: each one taken from KeyOf
 * here is freed once the certificate is made.
 */
#include "tests/keys/acl_test_support.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "sync/crypto/rsa_key.h"
#include "sync/crypto/x509_certificate.h"
#include "sync/keys/user_identity.h"
#include "tests/keys/key_reference.h"
#include "tests/keys/test_identities.h"

namespace acltest {

namespace {

// The caller owns the returned name. Subject and issuer names are both built here, so a
// certificate names its issuer correctly only if it is given the issuer's own id and serial, for
// the root identity 0's id and 1001.
X509_NAME* NameOf(const ByteVector& id, uint64_t serial) {
    X509_NAME* name = X509_NAME_new();
    const std::string cn = keyref::Base32(id);
    const std::string number = std::to_string(serial);
    X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_NID(name, NID_serialNumber, MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(number.c_str()), -1, -1, 0);
    return name;
}

}  // namespace

std::shared_ptr<X509SyncCertificate> Certificate(EVP_PKEY* subject_key, const ByteVector& id,
                                                 uint64_t serial, EVP_PKEY* issuer_key,
                                                 const ByteVector& issuer_id,
                                                 uint64_t issuer_serial, bool ca,
                                                 std::shared_ptr<RSAPrivateKey> private_key,
                                                 Validity validity) {
    X509* certificate = X509_new();
    // The version field counts from zero: 2 means v3, which is needed to carry the basic
    // constraints extension added below.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), static_cast<long>(serial));
    // Both offsets count from now, so the default window opens 600 seconds ago and closes 86400
    // seconds ahead. A negative `to` gives a certificate that has already expired.
    X509_gmtime_adj(X509_getm_notBefore(certificate), validity.from);
    X509_gmtime_adj(X509_getm_notAfter(certificate), validity.to);
    X509_set_pubkey(certificate, subject_key);
    X509_NAME* subject = NameOf(id, serial);
    X509_NAME* issuer = NameOf(issuer_id, issuer_serial);
    X509_set_subject_name(certificate, subject);
    X509_set_issuer_name(certificate, issuer);
    // The setters keep their own copies of the names, so these can go at once.
    X509_NAME_free(subject);
    X509_NAME_free(issuer);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, NID_basic_constraints,
                                                    ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    // Signing comes last: the signature covers the names, dates, key and extension, and a field
    // set after it would make the certificate fail verification.
    X509_sign(certificate, issuer_key, EVP_sha256());
    auto result = std::make_shared<X509SyncCertificate>(certificate, false);
    if (private_key) result->SetPrivateKey(std::move(private_key));
    return result;
}

EVP_PKEY* KeyOf(const RSAKey& key) {
    return key.GetKey();
}

FreshKey::FreshKey() : pkey(keyref::NewRsaKey()) {
    // A null pointer makes i2d_PrivateKey allocate the buffer, hence the OPENSSL_free below. It
    // returns a negative length on failure, which is turned into an empty range.
    unsigned char* der = nullptr;
    int length = i2d_PrivateKey(pkey, &der);
    privateKey = std::make_shared<RSAPrivateKey>(ByteVector(der, der + (length > 0 ? length : 0)));
    OPENSSL_free(der);
}

FreshKey::~FreshKey() {
    EVP_PKEY_free(pkey);
}

Folder::Folder() {
    const UserIdentity& creator = *SharedTestIdentity(0);
    EVP_PKEY* key = KeyOf(*creator.GetAuthorityPrivateKey());
    // Subject and issuer get the same key, id and serial, which is what makes the root
    // self-signed.
    root_ = Certificate(key, creator.GetId(), kRootSerial, key, creator.GetId(), kRootSerial, true,
                        creator.GetAuthorityPrivateKey());
    EVP_PKEY_free(key);
}

Folder::~Folder() = default;

std::shared_ptr<X509SyncCertificate> Folder::AccessCertificate(int identity,
                                                               uint64_t serial) const {
    const UserIdentity& user = *SharedTestIdentity(identity);
    EVP_PKEY* subject = KeyOf(*user.GetAccessPublicKey());
    EVP_PKEY* issuer = KeyOf(*SharedTestIdentity(0)->GetAuthorityPrivateKey());
    // No private key is attached, and the certificate is not a CA. Under the default serial 2000
    // the certificates of two identities differ by subject id and key, not by serial.
    auto certificate = Certificate(subject, user.GetId(), serial, issuer,
                                   SharedTestIdentity(0)->GetId(), kRootSerial, false);
    EVP_PKEY_free(subject);
    EVP_PKEY_free(issuer);
    return certificate;
}

std::shared_ptr<X509SyncCertificate> Folder::AuthorityCertificate(int identity, uint64_t serial,
                                                                  Validity validity) const {
    const UserIdentity& user = *SharedTestIdentity(identity);
    EVP_PKEY* subject = KeyOf(*user.GetAuthorityPublicKey());
    EVP_PKEY* issuer = KeyOf(*SharedTestIdentity(0)->GetAuthorityPrivateKey());
    auto certificate =
        Certificate(subject, user.GetId(), serial, issuer, SharedTestIdentity(0)->GetId(),
                    kRootSerial, true, user.GetAuthorityPrivateKey(), validity);
    EVP_PKEY_free(subject);
    EVP_PKEY_free(issuer);
    return certificate;
}

// Builds the key from a stored dictionary holding the two certificates and attaches the list
// afterwards. The list is shared, not private to the key: keys of two identities given the same
// `acl` see each other's changes.
std::shared_ptr<ManagedFolderKey> Folder::Key(int index, std::shared_ptr<FolderACL> acl) const {
    BencodedDict stored;
    SerializedEntity root = root_->Serialize();
    SerializedEntity access = AccessCertificate(index)->Serialize();
    stored.SetString("root_cert", root.data(), root.size());
    stored.SetString("access_cert", access.data(), access.size());
    auto key = std::make_shared<ManagedFolderKey>(SharedTestIdentity(index), stored);
    key->SetFolderACL(std::move(acl));
    return key;
}

std::unique_ptr<FolderACL> Folder::NewList() const {
    return FolderACL::CreateForNewFolder(root_, SharedTestIdentity(0));
}

std::unique_ptr<BaseACLEntry> Tampered(const BaseACLEntry& entry,
                                       void (*change)(BencodedDict& main)) {
    BencodedDict full;
    entry.Serialize(full, true);
    // `change` edits the dictionary inside the full form, so its edits are what Build reads. Build
    // can return null if they leave no usable entry.
    change(*full.GetDict("main"));
    return BaseACLEntry::Build(full, nullptr);
}

}  // namespace acltest
