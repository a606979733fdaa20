// Certificates, keys and managed folders for the access-list tests, made here
// with OpenSSL: a root per folder, access and authority certificates for the
// shared test identities, and forgeries with names the list knows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"
#include "sync/util/byte_vector.h"

typedef struct evp_pkey_st EVP_PKEY;
class RSAKey;
class RSAPrivateKey;
class UserIdentity;
class X509SyncCertificate;

namespace acltest {

// A certificate's validity window, in seconds from now.
struct Validity {
    long from = -600;
    long to = 86400;
};

// A certificate whose subject is commonName = Base32(id) and serialNumber =
// serial, holding subject_key and signed by issuer_key under the issuer's name
// (the same fields). The private key, when given, is attached.
std::shared_ptr<X509SyncCertificate> Certificate(EVP_PKEY* subject_key, const ByteVector& id,
                                                 uint64_t serial, EVP_PKEY* issuer_key,
                                                 const ByteVector& issuer_id,
                                                 uint64_t issuer_serial, bool ca,
                                                 std::shared_ptr<RSAPrivateKey> private_key = {},
                                                 Validity validity = {});
// The EVP_PKEY of a held key (caller frees).
EVP_PKEY* KeyOf(const RSAKey& key);
// A fresh 2048-bit key made by OpenSSL, with its private half as the system
// holds it.
struct FreshKey {
    FreshKey();
    ~FreshKey();
    EVP_PKEY* pkey;
    std::shared_ptr<RSAPrivateKey> privateKey;
};

// One managed folder: identity 0 created it; its root is a self-signed CA
// certificate for identity 0 with its authority key. Members of the folder
// get access certificates issued by the root.
class Folder {
public:
    static constexpr uint64_t kRootSerial = 1001;

    Folder();
    ~Folder();

    // The root certificate holding identity 0's authority private key.
    const std::shared_ptr<X509SyncCertificate>& Root() const { return root_; }
    // identity's access certificate, issued by `issuer` (the root by default).
    std::shared_ptr<X509SyncCertificate> AccessCertificate(int identity,
                                                           uint64_t serial = 2000) const;
    // identity's authority (CA) certificate issued by the root, holding the
    // identity's authority private key.
    std::shared_ptr<X509SyncCertificate> AuthorityCertificate(int identity, uint64_t serial,
                                                              Validity validity = {}) const;
    // A managed key of identity `index` for this folder.
    std::shared_ptr<ManagedFolderKey> Key(int index, std::shared_ptr<FolderACL> acl) const;
    // The new folder's list (three entries).
    std::unique_ptr<FolderACL> NewList() const;

private:
    std::shared_ptr<X509SyncCertificate> root_;
};

// The same entry under a changed main part (fields written by `change`),
// signature unchanged: what a forger can make.
std::unique_ptr<BaseACLEntry> Tampered(const BaseACLEntry& entry,
                                       void (*change)(BencodedDict& main));

// Replaces an integer of a dictionary (the setters keep a present value).
inline void Put(BencodedDict& dict, const char* key, int64_t value) {
    dict.Erase(key);
    dict.SetInt64(key, value);
}

// Counts list events.
class CountingListener : public FolderACLListener {
public:
    void OnACLChanged() override { ++changed; }
    void OnACLUsersChanged(const ACLIdSet& users) override {
        ++usersCalls;
        lastUsers = users;
    }
    int changed = 0;
    int usersCalls = 0;
    ACLIdSet lastUsers;
};

}  // namespace acltest
