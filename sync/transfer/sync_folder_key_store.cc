// How a folder's key is kept in its record of the core state. A folder of a
// secret keeps the secret's text as it always has, so that records written
// before stay readable and unchanged; a managed folder has no secret and
// keeps the key's own stored form (its certificates, this device's peer id
// in the folder) with the folder's access list, without which the key
// grants nothing.
#include <memory>
#include <string>
#include <utility>

#include "sync/core/run_context.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/benc_entity.h"

namespace {

const char kSecretKey[] = "secret";
const char kKeyKey[] = "key";
const char kAclKey[] = "acl";

}  // namespace

bool SyncFolder::SaveKey(BencodedDict& record) const {
    for (const char* name : {kSecretKey, kKeyKey, kAclKey}) record.Erase(name);
    if (!key_) return false;
    if (std::shared_ptr<SyncSecret> secret = key_->GetSecret()) {
        // The state file is readable by its owner only; the secret is what
        // makes the folder again at the next start.
        record.SetText(kSecretKey, secret->GetSecretText());
        return true;
    }
    if (!key_->IsManaged()) return false;
    const auto& managed = static_cast<const ManagedFolderKey&>(*key_);
    BencEntity* stored_key = record.AddDict(kKeyKey);
    if (stored_key == nullptr || stored_key->AsDict() == nullptr ||
        !managed.Save(*stored_key->AsDict(), false)) {
        LogMessage(LOG_CORE, "SF[%O]: cannot save the folder's key", key_.get());
        return false;
    }
    // Without its list the key would come back unable to tell who may write.
    const std::shared_ptr<FolderACL>& acl = managed.GetFolderACL();
    if (!acl) return true;
    BencEntity* stored_acl = record.AddDict(kAclKey);
    if (stored_acl == nullptr || stored_acl->AsDict() == nullptr ||
        !acl->Serialize(*stored_acl->AsDict())) {
        LogMessage(LOG_CORE, "SF[%O]: cannot save the folder's access list", key_.get());
        return false;
    }
    return true;
}

std::shared_ptr<FolderKey> SyncFolder::LoadKey(const BencodedDict& record) const {
    if (record.Find(kSecretKey) != nullptr)
        return FolderKey::CreateFromSecret(record.GetText(kSecretKey));
    const BencodedDict* stored_key = record.GetDict(kKeyKey);
    if (stored_key == nullptr) return nullptr;
    std::shared_ptr<UserIdentity> identity;
    if (context_ && context_->user_identity) identity = context_->user_identity();
    std::shared_ptr<FolderKey> key = FolderKey::Load(identity, *stored_key);
    if (!key || !key->IsValid()) {
        LogMessage(LOG_CORE, "SF: failed to load key from config for folder %s",
                   record.GetText("path").c_str());
        return nullptr;
    }
    if (!key->IsManaged()) return key;
    auto& managed = static_cast<ManagedFolderKey&>(*key);
    const BencodedDict* stored_acl = record.GetDict(kAclKey);
    std::shared_ptr<FolderACL> acl;
    if (stored_acl != nullptr)
        acl = FolderACL::Load(managed.GetRootCertificate(), *stored_acl, nullptr);
    // A managed folder without its list would lose every right it was
    // given: the record waits for a run that can read it whole.
    if (!acl) {
        LogMessage(LOG_CORE, "SF[%O]: failed to load the access list of folder %s", key.get(),
                   record.GetText("path").c_str());
        return nullptr;
    }
    acl->SetLogName(key->ToTString());
    managed.SetFolderACL(std::move(acl));
    return key;
}
