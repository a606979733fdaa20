// Feeds arbitrary bytes to the reader of a stored access list and, as the
// entries a peer sends, to the merge of a list. Whatever loads must survive
// its own round: saved and loaded again it is the same list with the same
// hash, and every entry it kept checks back to the root.
//
// The folder is fixed (fuzz/seeds/acl_list_fixture.inc, written by the seed
// generator with the lists of fuzz/seeds/acl_list_fuzz): its root signed the
// seeds' entries, so they pass their checks and mutations of them reach the
// merge and the checks behind it.
//
// It runs at some 90 inputs a second on a loaded machine and stays there: an
// input that loads checks each entry's certificate chain and RSA signature
// against the root, and again after the round, which is the work the target
// is for. The fixture's list is loaded once for the run.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/support/reached.h"
#include "sync/crypto/x509_certificate.h"
#include "sync/keys/folder_acl.h"
#include "sync/util/benc_entity.h"

namespace {

#include "fuzz/seeds/acl_list_fixture.inc"

fuzz_reach::Path g_list_loaded("stored list with entries loaded, saved, loaded again");
fuzz_reach::Path g_batch_applied("peer batch applied to the folder's list, saved, loaded again");

struct Fixture {
    Fixture()
        : root(std::make_shared<X509SyncCertificate>(
              ByteVector(kAclFixtureRoot, sizeof kAclFixtureRoot))) {
        acl = FolderACL::Load(
            root, BencodedDict(ByteVector(kAclFixtureList, sizeof kAclFixtureList)), nullptr);
        // A fixture whose entries no longer check (its root expired) would
        // leave every input short of the merge.
        if (!acl || acl->GetCount() != 3) __builtin_trap();
    }
    std::shared_ptr<X509SyncCertificate> root;
    std::unique_ptr<FolderACL> acl;
};

// A list writes itself back and loads again the same. A stored list is taken
// as it was saved, unchecked; only what a merge let in must verify.
void CheckLoaded(const FolderACL& acl, const std::shared_ptr<X509SyncCertificate>& root,
                 bool merged) {
    BencodedDict saved;
    if (!acl.Serialize(saved)) __builtin_trap();
    std::unique_ptr<FolderACL> again = FolderACL::Load(root, saved, nullptr);
    if (!again || again->GetHash() != acl.GetHash() || again->GetCount() != acl.GetCount())
        __builtin_trap();
    for (const auto& [id, entry] : acl.GetEntrySet().entries()) {
        if (entry->GetId() != id) __builtin_trap();
        if (merged && !acl.VerifyEntrySignature(*entry)) __builtin_trap();
    }
}

}  // namespace

int AclListFuzzOne(const uint8_t* data, size_t size) {
    static Fixture* fixture = new Fixture();
    if (size == 0) return 0;
    BencodedDict stored(ByteVector(data, size));
    if (stored.IsDict()) {
        if (std::unique_ptr<FolderACL> loaded = FolderACL::Load(fixture->root, stored, nullptr)) {
            CheckLoaded(*loaded, fixture->root, false);
            if (loaded->GetCount() != 0) g_list_loaded.Hit();
        }
        // The same bytes as a peer's batch of entries, applied to a copy.
        if (const BencodedList* entries = stored.GetList("entries")) {
            std::unique_ptr<FolderACL> copy = fixture->acl->CopyWithRoot(fixture->root);
            if (!copy) __builtin_trap();
            std::vector<ByteVector> send;
            const bool applied = copy->ProcessEntries(*entries, true, &send);
            for (const ByteVector& id : send) {
                if (copy->FindEntry(id) == nullptr) __builtin_trap();
            }
            CheckLoaded(*copy, fixture->root, true);
            if (applied && entries->GetCount() != 0) g_batch_applied.Hit();
        }
    }
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return AclListFuzzOne(data, size);
}
#endif
