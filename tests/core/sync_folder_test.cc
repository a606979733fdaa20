// Shared folders through the manager: added from a secret or a new one, found,
// saved into the state file, made again by the next core, and removed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <string>

#include "sync/core/core_message_thread.h"
#include "sync/core/folder_key.h"
#include "sync/core/storage_paths.h"
#include "sync/core/sync_manager.h"
#include "sync/core/sync_secret.h"
#include "sync/fs/util/file_guard.h"
#include "sync/logging/pnlog.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"

namespace {

std::string SecretOf(uint8_t seed) {
    ByteVector bytes(20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i);
    return "A" + Base32Encode(bytes);
}

std::string KeyIdOf(const std::string& secret) {
    ByteVector id = SyncSecret::Create(secret)->GetShareId();
    return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

std::string BencText(const std::string& text) { return std::to_string(text.size()) + ":" + text; }

class SyncFolderTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vudi_sync_folder.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        previous_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(dir_));
        DebugOptions::Create();
        testing::internal::CaptureStderr();
    }
    void TearDown() override {
        SyncManager::Destroy();
        testing::internal::GetCapturedStderr();
        SetStoragePath(previous_);
        std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    // Starts the core and waits until its thread loaded the state.
    SyncManager* StartCore() {
        SyncManager::Create();
        SyncManager* manager = SyncManager::GetInstance();
        manager->SetShutdownLimits(1, std::chrono::milliseconds(2000));
        if (!manager->Start(nullptr)) return nullptr;
        std::promise<bool> loaded;
        PostToMessageThread([&] { loaded.set_value(SyncManager::IsStateLoaded()); });
        return loaded.get_future().get() ? manager : nullptr;
    }

    std::string MakeDir(const std::string& name) {
        std::string path = dir_ + "/" + name;
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
        return path;
    }

    // The payload of the state file as written.
    std::string SavedState() {
        size_t len = 0;
        int error = 0;
        uint8_t* data = ReadGuardedFile((dir_ + "/sync.dat").c_str(), &len, &error, 0);
        if (data == nullptr) return std::string();
        std::string content(reinterpret_cast<char*>(data), len);
        free(data);
        return content;
    }

    void WriteState(const std::string& payload) {
        ASSERT_TRUE(WriteGuardedFile((dir_ + "/sync.dat").c_str(),
                                     reinterpret_cast<const uint8_t*>(payload.data()),
                                     payload.size()));
    }

    // The saved "folders" list.
    BencodedList SavedFolders() {
        std::string state = SavedState();
        BencodedDict dict(ByteVector(state.begin(), state.end()));
        BencodedList folders;
        if (dict.IsDict() && dict.GetList("folders")) folders.CopyFrom(*dict.GetList("folders"));
        return folders;
    }

    std::string dir_;
    std::string previous_;
};

TEST_F(SyncFolderTest, AddedFolderIsFoundSavedLoadedByTheNextCoreAndRemoved) {
    SyncManager* manager = StartCore();
    ASSERT_NE(manager, nullptr);
    const std::string path = MakeDir("photos");
    const std::string secret = SecretOf(7);

    AddFolderParams params;
    params.path = path + "/";
    params.secret = secret;
    params.name = "Holiday";
    SYNC_ERROR error = SE_OPERATION_DENIED;
    BaseTransfer* added = manager->AddFolder(params, &error);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(error, SE_NO_ERROR);
    EXPECT_EQ(added->GetPath(), path);
    EXPECT_TRUE(added->CanWrite());
    EXPECT_EQ(added->GetFolderName(), "photos");
    EXPECT_EQ(manager->FindFolderById(added->GetTransferId()), added);
    EXPECT_EQ(manager->FindFolderByPath(path + "/./"), added);
    EXPECT_EQ(manager->FindFolderByKey(KeyIdOf(secret)), added);

    // The same share again, as the configuration file asks: a duplicate.
    params.key_decides = true;
    EXPECT_EQ(manager->AddFolder(params, &error), nullptr);
    EXPECT_EQ(error, SE_SM_DUPLICATE_FOLDER);
    EXPECT_EQ(manager->GetFolders().size(), 1u);

    ASSERT_TRUE(manager->SaveStateFile());
    BencodedList saved = SavedFolders();
    ASSERT_EQ(saved.GetCount(), 1u) << SavedState();
    const BencodedDict* record = saved.GetDictAt(0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->GetInt64("folder_type", -1), 0);
    EXPECT_EQ(record->GetText("path"), path);
    EXPECT_EQ(record->GetText("secret"), secret);
    EXPECT_EQ(record->GetText("name"), "Holiday");
    SyncManager::Destroy();

    manager = StartCore();
    ASSERT_NE(manager, nullptr);
    ASSERT_EQ(manager->GetFolders().size(), 1u);
    auto* loaded = dynamic_cast<SyncFolder*>(manager->FindFolderByPath(path));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->GetKeyId(), KeyIdOf(secret));
    EXPECT_EQ(loaded->GetName(), "Holiday");
    EXPECT_EQ(manager->GetStateFile().GetUnloadedFolderCount(), 0u);

    EXPECT_TRUE(manager->RemoveFolderById(loaded->GetTransferId(), true, true));
    EXPECT_TRUE(manager->GetFolders().empty());
    EXPECT_TRUE(manager->GetAllTransfers().empty());
    ASSERT_TRUE(manager->SaveStateFile());
    EXPECT_EQ(SavedFolders().GetCount(), 0u) << SavedState();
    // The folder's files are the user's: removing the folder keeps them.
    struct stat info;
    EXPECT_EQ(stat(path.c_str(), &info), 0);
    SyncManager::Destroy();

    manager = StartCore();
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(manager->GetFolders().empty());
}

TEST_F(SyncFolderTest, LoadedRecordKeepsKeysThisBuildDoesNotKnowAndItsSettings) {
    const std::string path = MakeDir("docs");
    const std::string secret = SecretOf(3);
    const std::string record = "d11:folder_typei0e" + BencText("future_key") +
                               "l3:one3:twoe" + BencText("path") + BencText(path) +
                               BencText("secret") + BencText(secret) + BencText("sett") +
                               "d" + BencText("folder_defaults.use_relay") + "i0ee" + "e";
    WriteState("d7:foldersl" + record + "e7:version5:3.1.2e");
    SyncManager* manager = StartCore();
    ASSERT_NE(manager, nullptr);
    ASSERT_EQ(manager->GetFolders().size(), 1u);
    ASSERT_TRUE(manager->SaveStateFile());
    BencodedList saved = SavedFolders();
    ASSERT_EQ(saved.GetCount(), 1u);
    const BencodedDict* again = saved.GetDictAt(0);
    ASSERT_NE(again, nullptr);
    const BencodedList* future = again->GetList("future_key");
    ASSERT_NE(future, nullptr) << SavedState();
    EXPECT_EQ(future->GetTextAt(1), "two");
    EXPECT_EQ(again->GetText("secret"), secret);
    const BencodedDict* settings = again->GetDict("sett");
    ASSERT_NE(settings, nullptr) << SavedState();
    EXPECT_EQ(settings->GetInt64("folder_defaults.use_relay", -1), 0) << SavedState();
}

TEST_F(SyncFolderTest, RecordsThatCannotMakeAFolderAreKeptAsTheyWere) {
    const std::string path = MakeDir("kept");
    const std::string records[] = {
        // no path
        "d11:folder_typei0e" + BencText("secret") + BencText(SecretOf(1)) + "e",
        // a secret of no known family
        "d11:folder_typei0e" + BencText("path") + BencText(path) + BencText("secret") +
            BencText("not-a-secret") + "e",
        // a folder type this build cannot make
        "d11:folder_typei7e" + BencText("path") + BencText(path) + BencText("secret") +
            BencText(SecretOf(2)) + "e",
    };
    std::string list;
    for (const std::string& r : records) list += r;
    WriteState("d7:foldersl" + list + "e7:version5:3.1.2e");
    SyncManager* manager = StartCore();
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(manager->GetFolders().empty());
    ASSERT_TRUE(manager->SaveStateFile());
    std::string saved = SavedState();
    EXPECT_NE(saved.find("7:foldersl" + list + "e"), std::string::npos) << saved;
}

TEST_F(SyncFolderTest, AddingWithoutASecretMakesANewReadWriteShare) {
    SyncManager* manager = StartCore();
    ASSERT_NE(manager, nullptr);
    AddFolderParams params;
    params.path = MakeDir("fresh");
    SYNC_ERROR error = SE_OPERATION_DENIED;
    BaseTransfer* first = manager->AddFolder(params, &error);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(error, SE_NO_ERROR);
    EXPECT_TRUE(first->CanWrite());
    EXPECT_EQ(first->GetKeyId().size(), 20u);

    params.path = MakeDir("fresh2");
    BaseTransfer* second = manager->AddFolder(params, &error);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second->GetKeyId(), first->GetKeyId());
    EXPECT_NE(second->GetTransferId(), first->GetTransferId());

    // A path that names a file is no place for a folder; nothing is left behind.
    const std::string file = dir_ + "/plain.txt";
    std::ofstream(file) << "x";
    params.path = file;
    params.secret = SecretOf(9);
    EXPECT_EQ(manager->AddFolder(params, &error), nullptr);
    EXPECT_EQ(error, SE_FS_NO_FOLDER);
    EXPECT_EQ(manager->GetFolders().size(), 2u);
}

}  // namespace
