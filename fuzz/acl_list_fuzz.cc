// Feeds arbitrary bytes to the reader of a stored access list and, as the
// entries a peer sends, to the merge of a list. Whatever loads must survive
// its own round: saved and loaded again it is the same list with the same
// hash, and every entry it kept checks back to the root.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "sync/core/folder_acl.h"
#include "sync/core/user_identity.h"
#include "sync/crypto/rsa_key.h"
#include "sync/crypto/x509_certificate.h"
#include "sync/util/benc_entity.h"

namespace {

struct Fixture {
    Fixture() {
        RSAKeyPair pair;
        root = X509SyncCertificate::CreateSelfSigned(pair.GetPrivateKey(), pair.GetPublicKey(),
                                                     creator->GetId(), 1);
        acl = FolderACL::CreateForNewFolder(root, creator);
    }
    std::shared_ptr<UserIdentity> creator = std::make_shared<UserIdentity>("fuzz");
    std::shared_ptr<X509SyncCertificate> root;
    std::unique_ptr<FolderACL> acl;
};

void CheckLoaded(const FolderACL& acl, const std::shared_ptr<X509SyncCertificate>& root) {
    BencodedDict saved;
    if (!acl.Serialize(saved)) __builtin_trap();
    std::unique_ptr<FolderACL> again = FolderACL::Load(root, saved, nullptr);
    if (!again || again->GetHash() != acl.GetHash() || again->GetCount() != acl.GetCount())
        __builtin_trap();
    for (const auto& [id, entry] : acl.GetEntrySet().entries()) {
        if (entry->GetId() != id || !acl.VerifyEntrySignature(*entry)) __builtin_trap();
    }
}

}  // namespace

int AclListFuzzOne(const uint8_t* data, size_t size) {
    // One folder for the whole run: making one costs three RSA key pairs.
    static Fixture* fixture = new Fixture();
    if (size == 0 || !fixture->acl) return 0;
    BencodedDict stored(ByteVector(data, size));
    if (stored.IsDict()) {
        if (std::unique_ptr<FolderACL> loaded = FolderACL::Load(fixture->root, stored, nullptr))
            CheckLoaded(*loaded, fixture->root);
        // The same bytes as a peer's batch of entries, applied to a copy.
        if (const BencodedList* entries = stored.GetList("entries")) {
            std::unique_ptr<FolderACL> copy = fixture->acl->CopyWithRoot(fixture->root);
            if (!copy) __builtin_trap();
            std::vector<ByteVector> send;
            copy->ProcessEntries(*entries, true, &send);
            for (const ByteVector& id : send) {
                if (copy->FindEntry(id) == nullptr) __builtin_trap();
            }
            CheckLoaded(*copy, fixture->root);
        }
    }
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return AclListFuzzOne(data, size);
}
#endif
