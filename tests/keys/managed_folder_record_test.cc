// A folder whose key is a managed one (its certificates and access list,
// with no secret) is kept in the core state like any other: it comes back
// at the next start with its folder id, key and access list, while a folder
// of a secret keeps the record it always had. A managed record this run
// cannot read whole is kept aside as it was, never replaced by nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "sync/app/sync_manager.h"
#include "sync/core/core_listener_list.h"
#include "sync/core/core_lock.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/global_settings.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/file_guard.h"
#include "tests/core/folders_storage_fixture.h"
#include "tests/keys/acl_test_support.h"
#include "tests/keys/test_identities.h"

namespace {

class ManagedFolderRecordTest : public FoldersStorageTest {
protected:
    void SetUp() override {
        FoldersStorageTest::SetUp();
        list_ = std::shared_ptr<FolderACL>(managed_.NewList());
        key_ = managed_.Key(0, list_);
        ASSERT_TRUE(key_ && key_->IsValid());
    }

    SyncManager* StartWithIdentity(int identity) {
        SyncManager* manager = StartCore();
        if (manager == nullptr || manager->SetIdentity(SharedTestIdentity(identity)) != SE_NO_ERROR)
            return nullptr;
        return manager;
    }

    // A folder joined through a link of the managed folder that has just
    // been granted its key, as its invitation hands it over.
    SyncFolder* JoinManaged(SyncManager& manager) {
        const std::string link =
            "https://link.example/#f=Team&sz=12E4&t=1&s=" + Base32Encode(key_->GetId()) +
            "&i=" + SyncSecret::GenerateC() + "&p=" + Base32Encode(ByteVector(20, 0x44)) +
            "&e=4102444800&v=3.1&a=3";
        SYNC_ERROR error = SE_NO_ERROR;
        auto* folder =
            dynamic_cast<SyncFolder*>(manager.AddFolderFromLink(link, &error, false, "", 0, false));
        EXPECT_EQ(error, SE_NO_ERROR);
        if (folder == nullptr) return nullptr;
        OnCore([&] { folder->OnAccessGranted(static_cast<SlaveInvite*>(nullptr), key_); });
        CoreLock lock;
        EXPECT_FALSE(folder->IsWaitingForKey());
        EXPECT_TRUE(folder->GetSharedFolderKey() && folder->GetSharedFolderKey()->IsManaged());
        return folder;
    }

    // Saves and stops the core; the one folder record of the state it wrote
    // (an empty dictionary when it wrote another count).
    BencodedDict StopAndReadRecord(SyncManager& manager) {
        manager.RequestSave();
        SyncManager::Destroy();
        const BencodedList folders = FoldersOf(SavedState());
        EXPECT_EQ(folders.GetCount(), 1u);
        BencodedDict record;
        if (folders.GetCount() == 1 && folders.GetDictAt(0) != nullptr)
            record.CopyFrom(*folders.GetDictAt(0));
        return record;
    }

    static BencodedList FoldersOf(const std::string& state) {
        BencEntity parsed;
        BencodedList folders;
        const auto* begin = reinterpret_cast<const uint8_t*>(state.data());
        if (BencEntity::Parse(begin, &parsed, begin + state.size()) == nullptr ||
            !parsed.IsDict()) {
            return folders;
        }
        if (const BencodedList* list = parsed.AsDict()->GetList("folders")) folders.CopyFrom(*list);
        return folders;
    }

    void WriteFolders(const BencodedList& folders) {
        BencodedDict state;
        state.InsertCopy("folders", folders);
        state.SetText("version", "3.1.2");
        const std::string payload = state.SerializeToString();
        ASSERT_TRUE(WriteGuardedFile((store_ + "/sync.dat").c_str(),
                                     reinterpret_cast<const uint8_t*>(payload.data()),
                                     payload.size()));
    }

    void OnCore(const std::function<void()>& work) {
        std::promise<void> done;
        ASSERT_TRUE(PostToMessageThread([&] {
            work();
            done.set_value();
        }));
        done.get_future().wait();
    }

    acltest::Folder managed_;
    std::shared_ptr<FolderACL> list_;
    std::shared_ptr<ManagedFolderKey> key_;
};

TEST_F(ManagedFolderRecordTest, AManagedFolderComesBackWithItsIdKeyAndAccessList) {
    SyncManager* manager = StartWithIdentity(0);
    ASSERT_NE(manager, nullptr);
    SyncFolder* folder = JoinManaged(*manager);
    ASSERT_NE(folder, nullptr);
    uint64_t folder_id = 0;
    std::string path;
    {
        CoreLock lock;
        folder_id = folder->GetFolderId();
        path = folder->GetPath();
    }
    ASSERT_NE(folder_id, 0u);

    const BencodedDict record = StopAndReadRecord(*manager);
    // No secret stands for a managed key; the key and its list do.
    EXPECT_EQ(record.Find("secret"), nullptr);
    ASSERT_NE(record.GetDict("key"), nullptr);
    ASSERT_NE(record.GetDict("acl"), nullptr);

    manager = StartCore();
    ASSERT_NE(manager, nullptr);
    CoreLock lock;
    ASSERT_EQ(manager->GetFolders().size(), 1u);
    auto* loaded = dynamic_cast<SyncFolder*>(manager->GetFolders()[0]);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->GetFolderId(), folder_id);
    EXPECT_EQ(loaded->GetPath(), path);
    std::shared_ptr<FolderKey> key = loaded->GetSharedFolderKey();
    ASSERT_TRUE(key && key->IsManaged());
    EXPECT_EQ(key->GetId(), key_->GetId());
    const std::shared_ptr<FolderACL>& list = static_cast<ManagedFolderKey&>(*key).GetFolderACL();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->GetCount(), list_->GetCount());
    EXPECT_EQ(list->GetHash(), list_->GetHash());
    // The rights the list gives come back with it.
    EXPECT_EQ(key->CanWrite(), key_->CanWrite());
    EXPECT_NE(static_cast<ManagedFolderKey&>(*key).GetOwnAccessEntry(), nullptr);
}

TEST_F(ManagedFolderRecordTest, AFolderOfASecretKeepsItsRecordAsBefore) {
    SyncManager* manager = StartCore();
    ASSERT_NE(manager, nullptr);
    const std::string secret = SyncSecret::GenerateA();
    const std::string path = dir_ + "/plain";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    AddFolderParams params;
    params.path = path;
    params.secret = secret;
    params.force = true;
    SYNC_ERROR error = SE_OPERATION_DENIED;
    ASSERT_NE(manager->AddFolder(params, &error), nullptr) << error;
    const BencodedDict record = StopAndReadRecord(*manager);
    EXPECT_EQ(record.GetText("secret"), secret);
    EXPECT_EQ(record.Find("key"), nullptr);
    EXPECT_EQ(record.Find("acl"), nullptr);
}

TEST_F(ManagedFolderRecordTest, AManagedRecordThatCannotBeReadWholeIsKeptAsItWas) {
    SyncManager* manager = StartWithIdentity(0);
    ASSERT_NE(manager, nullptr);
    ASSERT_NE(JoinManaged(*manager), nullptr);
    const BencodedDict good = StopAndReadRecord(*manager);
    ASSERT_NE(good.GetDict("key"), nullptr);

    struct Case {
        const char* name;
        std::function<void(BencodedDict& record)> damage;
        // The identity of the core that reads it.
        int identity;
    };
    const Case cases[] = {
        {"no access list", [](BencodedDict& record) { record.Erase("acl"); }, 0},
        {"access list without entries",
         [](BencodedDict& record) { record.GetDict("acl")->Erase("entries"); }, 0},
        {"root certificate damaged",
         [](BencodedDict& record) {
             record.GetDict("key")->Erase("root_cert");
             record.GetDict("key")->SetText("root_cert", "not a certificate");
         },
         0},
        {"key of another user", [](BencodedDict&) {}, 1},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        BencodedList folders;
        BencodedDict* copy = folders.AppendDict();
        ASSERT_NE(copy, nullptr);
        copy->CopyFrom(good);
        each.damage(*copy);
        const std::string damaged = copy->SerializeToString();
        WriteFolders(folders);
        // The identity is in place before the folders are read.
        manager = StartWithIdentity(each.identity);
        ASSERT_NE(manager, nullptr);
        SyncManager::Destroy();
        manager = StartCore();
        ASSERT_NE(manager, nullptr);
        {
            CoreLock lock;
            EXPECT_TRUE(manager->GetFolders().empty());
        }
        EXPECT_EQ(StopAndReadRecord(*manager).SerializeToString(), damaged);
    }
}

}  // namespace
