// Shared folders through the manager: added from a secret or a new one, found,
// saved into the state file, made again by the next core, and removed.
#include "sync/transfer/sync_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/app/config_file.h"
#include "sync/app/sync_manager.h"
#include "sync/cloud/cloud_credentials.h"
#include "sync/core/core_lock.h"
#include "sync/core/folder_conflicts.h"
#include "sync/core/run_context.h"
#include "sync/folder_status/folder_state.h"
#include "sync/folder_status/folder_ui_data.h"
#include "sync/folder_status/transfer_error.h"
#include "sync/folder_status/transfer_warning.h"
#include "sync/fs/folder_databases.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_link.h"
#include "sync/keys/sync_secret.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/transfer/slave_invite.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/file_guard.h"
#include "sync/util/files/path_queries.h"
#include "tests/core/core_storage_fixture.h"
#include "tests/keys/test_identities.h"
#include "tests/support/fault_injection_env.h"
#include "tests/support/gates.h"
#include "tests/support/soft_assert.h"
#include "tests/support/test_tcp_server.h"

namespace {

std::string FolderSecretOf(uint8_t seed, char family = 'A') {
    ByteVector bytes(20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i);
    return family + Base32Encode(bytes);
}

bool IsDir(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A folder invitation as another device writes it.
std::string InviteLink(const std::string& name, uint8_t seed, const std::string& extra = "") {
    ByteVector share(20, seed);
    return "https://link.example/#f=" + name + "&sz=12E4&t=1&s=" + Base32Encode(share) +
           "&i=" + FolderSecretOf(seed, 'C') + extra + "&v=3.1&a=2";
}

std::string KeyIdOf(const std::string& secret) {
    ByteVector id = SyncSecret::Create(secret)->GetShareId();
    return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

std::string FolderBencText(const std::string& text) {
    return std::to_string(text.size()) + ":" + text;
}

// A store on loopback that reads every request and answers none, as one
// that holds its requests does; it counts the requests and the connections
// the client closed.
class HoldingStore : public testserver::TcpServer {
public:
    size_t requests() const { return requests_.load(); }
    size_t closed() const { return closed_.load(); }
    // A bucket of the store, path style over http.
    S3Credentials Bucket(const std::string& bucket) const {
        S3Credentials credentials;
        credentials.access_id = "HELD";
        credentials.access_secret = "HELD";
        credentials.bucket = bucket;
        credentials.region = "us-east-1";
        credentials.endpoint = "127.0.0.1:" + std::to_string(port());
        credentials.protocol = "http";
        return credentials;
    }

protected:
    void OnData(int, Peer& peer) override {
        for (size_t end; (end = peer.unread.find("\r\n\r\n")) != std::string::npos;) {
            peer.unread.erase(0, end + 4);
            requests_.fetch_add(1);
        }
    }
    void OnClosed(int, Peer&) override { closed_.fetch_add(1); }

private:
    std::atomic<size_t> requests_{0};
    std::atomic<size_t> closed_{0};
};

class SyncFolderTest : public CoreStorageTest {
protected:
    void SetUp() override {
        CoreStorageTest::SetUp();
        testing::internal::CaptureStderr();
    }
    void TearDown() override {
        SyncManager::Destroy();
        testing::internal::GetCapturedStderr();
        CoreStorageTest::TearDown();
    }

    std::string MakeDir(const std::string& name) {
        std::string path = dir_ + "/" + name;
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
        return path;
    }

    void WriteState(const std::string& payload) {
        ASSERT_TRUE(WriteGuardedFile((store_ + "/sync.dat").c_str(),
                                     reinterpret_cast<const uint8_t*>(payload.data()),
                                     payload.size()));
    }

    // A folder of the secret made from `seed` at the path; null when refused.
    static BaseTransfer* AddFolderAt(SyncManager& core, const std::string& path, uint8_t seed) {
        AddFolderParams params;
        params.path = path;
        params.secret = FolderSecretOf(seed);
        SYNC_ERROR error = SE_OPERATION_DENIED;
        return core.AddFolder(params, &error);
    }

    // The saved "folders" list.
    BencodedList SavedFolders() {
        std::string state = SavedState();
        BencodedDict dict(ByteVector(state.begin(), state.end()));
        BencodedList folders;
        if (dict.IsDict() && dict.GetList("folders")) folders.CopyFrom(*dict.GetList("folders"));
        return folders;
    }
};

TEST_F(SyncFolderTest, AddedFolderIsFoundSavedLoadedByTheNextCoreAndRemoved) {
    SyncManager* manager = StartCore();
    ASSERT_NE(manager, nullptr);
    const std::string path = MakeDir("photos");
    const std::string secret = FolderSecretOf(7);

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
    const std::string secret = FolderSecretOf(3);
    const std::string record = "d11:folder_typei0e" + FolderBencText("future_key") +
                               "l3:one3:twoe" + FolderBencText("path") + FolderBencText(path) +
                               FolderBencText("secret") + FolderBencText(secret) +
                               FolderBencText("sett") + "d" +
                               FolderBencText("folder_defaults.use_relay") + "i0ee" + "e";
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

TEST_F(SyncFolderTest, StoredSizeCountersGiveTheEntryCountAndTotalSize) {
    const std::string path = MakeDir("sized");
    const std::string record =
        "d11:folder_typei0e" + FolderBencText("path") + FolderBencText(path) +
        FolderBencText("secret") + FolderBencText(FolderSecretOf(12)) + FolderBencText("size") +
        "d" + FolderBencText("treeSize_size") + "i5000e" + FolderBencText("treeSize_files") +
        "i12ee" + FolderBencText("size_accum") + "d" + FolderBencText("treeSize_size") + "i7e" +
        FolderBencText("treeSize_files") + "i1ee" + "e";
    WriteState("d7:foldersl" + record + "e13:total_entriesi13e7:version5:3.1.2e");
    SyncManager* manager = StartCore();
    ASSERT_NE(manager, nullptr);
    ASSERT_EQ(manager->GetFolders().size(), 1u);
    EXPECT_EQ(manager->GetTotalFolderSizes(), 5007u);
    EXPECT_EQ(manager->GetTotalEntries(), 13);
    EXPECT_EQ(manager->GetLoadProgress().GetLoadedEntries(), 13);
    ASSERT_TRUE(manager->SaveStateFile());
    std::string saved = SavedState();
    EXPECT_NE(saved.find("13:total_entriesi13e"), std::string::npos) << saved;
    // The counters stay in the record as they were stored.
    EXPECT_NE(saved.find(FolderBencText("treeSize_files") + "i12e"), std::string::npos) << saved;
}

TEST_F(SyncFolderTest, RecordsThatCannotMakeAFolderAreKeptAsTheyWere) {
    const std::string path = MakeDir("kept");
    const std::string records[] = {
        // no path
        "d11:folder_typei0e" + FolderBencText("secret") + FolderBencText(FolderSecretOf(1)) + "e",
        // a secret of no known family
        "d11:folder_typei0e" + FolderBencText("path") + FolderBencText(path) +
            FolderBencText("secret") + FolderBencText("not-a-secret") + "e",
        // a folder type this build cannot make
        "d11:folder_typei7e" + FolderBencText("path") + FolderBencText(path) +
            FolderBencText("secret") + FolderBencText(FolderSecretOf(2)) + "e",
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
    params.secret = FolderSecretOf(9);
    EXPECT_EQ(manager->AddFolder(params, &error), nullptr);
    EXPECT_EQ(error, SE_FS_NO_FOLDER);
    EXPECT_EQ(manager->GetFolders().size(), 2u);
}

TEST_F(SyncFolderTest, PlacesAreCheckedCreatedAndNeverShared) {
    SyncManager* manager = StartCore();
    ASSERT_NE(manager, nullptr);
    SYNC_ERROR error = SE_NO_ERROR;
    // The cloud place's bucket is on this machine, in a store that holds
    // the folder's set-up until the core stops.
    HoldingStore store;
    ASSERT_TRUE(store.Start());
    manager->GetRunContext()->cloud_credentials->SetS3Credentials(store.Bucket("bucket"));

    // A missing directory is made, the whole way down.
    AddFolderParams fresh;
    fresh.path = dir_ + "/new/deeper";
    BaseTransfer* made = manager->AddFolder(fresh, &error);
    ASSERT_NE(made, nullptr) << error;
    EXPECT_TRUE(IsDir(dir_ + "/new/deeper"));

    // The same place again, under another share: one place, one folder.
    fresh.secret = FolderSecretOf(40);
    EXPECT_EQ(manager->AddFolder(fresh, &error), nullptr);
    EXPECT_EQ(error, SE_SM_DUPLICATE_FOLDER);

    // A directory with the user's files is not taken over unasked; hidden
    // entries alone do not count.
    const std::string full = MakeDir("full");
    std::ofstream(full + "/mine.txt") << "x";
    const std::string hidden = MakeDir("hidden");
    ASSERT_EQ(mkdir((hidden + "/.sync").c_str(), 0700), 0);
    AddFolderParams read_only;
    read_only.path = MakeDir("read-only");
    read_only.secret = FolderSecretOf(49, 'B');
    ASSERT_NE(manager->AddFolder(read_only, &error), nullptr) << error;
    struct Case {
        const char* name;
        std::string path;
        std::string secret;
        bool force;
        SYNC_ERROR expected;
    } cases[] = {
        {"not empty, read-write", full, FolderSecretOf(41), false, SE_FS_FOLDER_NOT_EMPTY},
        {"not empty, read-only", full, FolderSecretOf(42, 'B'), false, SE_FS_RO_FOLDER_NOT_EMPTY},
        {"only hidden entries", hidden, FolderSecretOf(43), false, SE_NO_ERROR},
        {"not empty, forced", full, FolderSecretOf(44), true, SE_NO_ERROR},
        {"inside a read-write folder", full + "/inner", FolderSecretOf(45), false, SE_NO_ERROR},
        {"inside a read-only folder", read_only.path + "/inner", FolderSecretOf(46), false,
         SE_SM_FOLDER_INSIDE_SYNC_FOLDER},
        {"device folder secret", dir_ + "/device", FolderSecretOf(47, 'M'), false,
         SE_SM_INVALID_SECRET},
        {"malformed cloud place", "cloud:/s3/only-two", FolderSecretOf(48), false,
         SE_FS_MALFORMED_CLOUD_PATH},
        {"cloud place", "cloud:/s3/acct/bucket/photos", FolderSecretOf(51), false, SE_NO_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AddFolderParams params;
        params.path = c.path;
        params.secret = c.secret;
        params.force = c.force;
        error = SE_OPERATION_DENIED;
        BaseTransfer* folder = manager->AddFolder(params, &error);
        EXPECT_EQ(error, c.expected);
        EXPECT_EQ(folder != nullptr, c.expected == SE_NO_ERROR);
    }
    // Refusals made nothing on the disk and left the user's file alone.
    EXPECT_FALSE(IsDir(dir_ + "/device"));
    EXPECT_FALSE(IsDir(read_only.path + "/inner"));
    std::ifstream kept(full + "/mine.txt");
    EXPECT_TRUE(kept.good());
}

// A folder in a store that holds its requests is added at once (its set-up
// waits on the folder's own threads, not the caller's), and a core stopped
// meanwhile gives up the set-up's exchange and leaves no folder behind.
TEST_F(SyncFolderTest, ACloudFolderWaitingOnItsStoreNeitherHoldsItsAddNorTheStop) {
    SyncManager* manager = StartCore();
    ASSERT_NE(manager, nullptr);
    HoldingStore store;
    ASSERT_TRUE(store.Start());
    manager->GetRunContext()->cloud_credentials->SetS3Credentials(store.Bucket("held"));

    std::atomic<bool> added{false};
    std::thread adding([&] {
        AddFolderParams params;
        params.path = "cloud:/s3/acct/held/photos";
        params.secret = FolderSecretOf(60);
        SYNC_ERROR error = SE_OPERATION_DENIED;
        EXPECT_NE(manager->AddFolder(params, &error), nullptr) << error;
        added.store(true);
    });
    // The store has the set-up's first request and answers nothing: the add
    // returned all the same.
    EXPECT_TRUE(gates::WaitUntil([&] { return store.requests() >= 1; }));
    EXPECT_TRUE(gates::WaitUntil([&] { return added.load(); }));
    // Should the add wait on the store, a store gone lets it out.
    if (!added.load()) store.Stop();
    adding.join();
    EXPECT_EQ(store.closed(), 0u);

    SyncManager::Destroy();
    EXPECT_EQ(SyncFilesController::GetLiveCount(), 0);
    // The exchange the set-up waited on was given up, not left to time out.
    EXPECT_TRUE(gates::WaitUntil([&] { return store.closed() >= store.accepted(); }));
}

TEST_F(SyncFolderTest, LocalCopyOfAShareTakesPartUnderItsOwnPeerId) {
    SyncManager* manager = StartCore();
    ASSERT_NE(manager, nullptr);
    AddFolderParams params;
    params.path = MakeDir("original");
    params.secret = FolderSecretOf(50);
    SYNC_ERROR error = SE_NO_ERROR;
    BaseTransfer* original = manager->AddFolder(params, &error);
    ASSERT_NE(original, nullptr) << error;

    AddFolderParams copy_params;
    copy_params.path = MakeDir("copy");
    copy_params.source_folder = original;
    auto* copy = dynamic_cast<SyncFolder*>(manager->AddFolder(copy_params, &error));
    ASSERT_NE(copy, nullptr) << error;
    EXPECT_TRUE(copy->IsLocalSyncCopy());
    EXPECT_EQ(copy->GetKeyId(), original->GetKeyId());
    ASSERT_TRUE(copy->GetKey()->GetPeerId().IsSet());
    EXPECT_NE(copy->GetKey()->GetPeerId(), PeerID());
    EXPECT_EQ(manager->FindFolderByKey(original->GetKeyId()), original);
    std::vector<std::string> removed = manager->RemoveFolderWithCopies(original, true, true);
    EXPECT_EQ(removed, (std::vector<std::string>{params.path, copy_params.path}));
}

// The set-up of a place the directory root has allowed already against the
// set-up that asks it again, each in a twin tree of its own: whatever the
// place, the same answer, the same path kept and the same directories made.
TEST_F(SyncFolderTest, AnAllowedPlaceIsSetUpAsOneJudgedAgain) {
    for (const char* side : {"judged", "allowed"}) {
        const std::string root = MakeDir(side);
        for (const char* name : {"empty", "full", "hidden", "real"})
            MakeDir(std::string(side) + "/" + name);
        std::ofstream(root + "/full/mine.txt") << "x";
        ASSERT_EQ(mkdir((root + "/hidden/.sync").c_str(), 0700), 0);
        std::ofstream(root + "/plain") << "x";
        ASSERT_EQ(symlink((root + "/real").c_str(), (root + "/link").c_str()), 0);
        ASSERT_EQ(symlink((root + "/nowhere").c_str(), (root + "/dangling").c_str()), 0);
    }
    struct Case {
        const char* name;
        const char* place;
        char family;
        bool force;
    } cases[] = {
        {"empty directory", "empty", 'A', false},
        {"not empty", "full", 'A', false},
        {"not empty, read-only key", "full", 'B', false},
        {"not empty, forced", "full", 'A', true},
        {"only hidden entries", "hidden", 'A', false},
        {"a file", "plain", 'A', false},
        {"inside a file", "plain/inner", 'A', false},
        {"a missing directory", "new", 'A', false},
        {"a missing tail", "newer/deeper/still", 'A', false},
        {"behind a link", "link/inner", 'A', false},
        {"a dangling link", "dangling", 'A', false},
        {"the place with dot parts", "real/./x/../inner2", 'A', false},
    };
    uint8_t seed = 70;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string secret = FolderSecretOf(seed++, c.family);
        const std::string judged_root = ResolveFolderPath(dir_ + "/judged");
        const std::string allowed_root = ResolveFolderPath(dir_ + "/allowed");
        const std::string judged_place = ResolveFolderPath(judged_root + "/" + c.place);
        const std::string allowed_place = ResolveFolderPath(allowed_root + "/" + c.place);
        SyncFolder judged(nullptr);
        SyncFolder allowed(nullptr);
        const SYNC_ERROR expected =
            judged.InitFromPath(judged_place, FolderKey::CreateFromSecret(secret), 0, c.force);
        EXPECT_EQ(allowed.InitFromAllowedPath(allowed_place, FolderKey::CreateFromSecret(secret), 0,
                                              c.force),
                  expected);
        EXPECT_EQ(IsDir(allowed_place), IsDir(judged_place));
        if (expected != SE_NO_ERROR) continue;
        ASSERT_EQ(judged.GetPath().rfind(judged_root + "/", 0), 0u) << judged.GetPath();
        ASSERT_EQ(allowed.GetPath().rfind(allowed_root + "/", 0), 0u) << allowed.GetPath();
        EXPECT_EQ(allowed.GetPath().substr(allowed_root.size()),
                  judged.GetPath().substr(judged_root.size()));
        EXPECT_EQ(allowed.GetPath(), NormalizePath(allowed_place));
        EXPECT_NE(allowed.GetFilesController(), nullptr);
    }
}

// A key made of the request's own secret, as the configuration file hands
// over the secret its parser made: the folder takes that very secret, and
// the request is judged as one that names the secret alone.
TEST_F(SyncFolderTest, AKeyMadeOfTheRequestsSecretIsTakenAndJudgedAsTheSecret) {
    SyncManager* manager = StartCore();
    ASSERT_NE(manager, nullptr);
    SYNC_ERROR error = SE_NO_ERROR;
    AddFolderParams first;
    first.path = MakeDir("one");
    first.secret = FolderSecretOf(60);
    ASSERT_NE(manager->AddFolder(first, &error), nullptr) << error;
    AddFolderParams read_only;
    read_only.path = MakeDir("read-only");
    read_only.secret = FolderSecretOf(61, 'B');
    ASSERT_NE(manager->AddFolder(read_only, &error), nullptr) << error;

    // The first folder's share inside the read-only folder: the place
    // decides before the key, with or without a key made of the secret.
    for (bool with_key : {false, true}) {
        SCOPED_TRACE(with_key ? "with its key" : "the secret alone");
        AddFolderParams again;
        again.path = read_only.path + "/inner";
        again.secret = first.secret;
        again.key_decides = true;
        if (with_key) again.key = FolderKey::CreateFromSecret(first.secret);
        EXPECT_EQ(manager->AddFolder(again, &error), nullptr);
        EXPECT_EQ(error, SE_SM_FOLDER_INSIDE_SYNC_FOLDER);
    }

    AddFolderParams keyed;
    keyed.path = dir_ + "/two";
    keyed.secret = FolderSecretOf(62);
    keyed.key = FolderKey::CreateFromSecret(keyed.secret);
    BaseTransfer* made = manager->AddFolder(keyed, &error);
    ASSERT_NE(made, nullptr) << error;
    EXPECT_EQ(made->GetFolderKey()->GetSecret(), keyed.key->GetSecret());
    EXPECT_EQ(made->GetPath(), NormalizePath(keyed.path));

    // The secret's own checks still apply: a device folder's secret makes no
    // ordinary folder, whatever key comes with it.
    AddFolderParams device;
    device.path = dir_ + "/three";
    device.secret = FolderSecretOf(63, 'M');
    device.key = FolderKey::CreateFromSecret(device.secret);
    EXPECT_EQ(manager->AddFolder(device, &error), nullptr);
    EXPECT_EQ(error, SE_SM_INVALID_SECRET);
    EXPECT_FALSE(IsDir(device.path));
    EXPECT_EQ(manager->GetFolders().size(), 3u);
}

// The file's folders are added with the secrets its parser made: no key pair
// is made twice, and the record lets go of each secret it handed over.
TEST_F(SyncFolderTest, TheFilesFoldersAreAddedWithTheSecretsItsParserMade) {
    const std::string conf = dir_ + "/sync.conf";
    const std::string place = dir_ + "/configured";
    std::ofstream(conf) << "{\"shared_folders\": [{\"secret\": \"" << FolderSecretOf(64)
                        << "\", \"dir\": \"" << place << "\"}]}";
    auto config = std::make_shared<SyncConfig>();
    ASSERT_TRUE(config->ParseFile(conf));
    ASSERT_EQ(config->shared_folders.size(), 1u);
    const std::shared_ptr<SyncSecret> parsed = config->shared_folders[0].parsed_secret;
    ASSERT_NE(parsed, nullptr);

    SyncManager* manager = SyncManager::Create();
    manager->SetShutdownLimits(1, std::chrono::milliseconds(2000));
    ASSERT_TRUE(manager->Start(config));
    std::promise<std::vector<BaseTransfer*>> folders;
    PostToMessageThread([&] { folders.set_value(manager->GetFolders()); });
    std::vector<BaseTransfer*> added = folders.get_future().get();
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0]->GetFolderKey()->GetSecret(), parsed);
    EXPECT_EQ(added[0]->GetPath(), NormalizePath(place));
    EXPECT_TRUE(IsDir(place));
    EXPECT_EQ(config->shared_folders[0].parsed_secret, nullptr);
}

TEST_F(SyncFolderTest, AUserPauseAndTheSavedErrorsOfAFolderSurviveARestart) {
    SyncManager* manager = StartCore();
    ASSERT_NE(manager, nullptr);
    const std::string path = MakeDir("paused");
    BaseTransfer* added = AddFolderAt(*manager, path, 31);
    ASSERT_NE(added, nullptr);
    {
        CoreLock lock;
        added->Pause(FolderState::kPaused, "");
        FolderState& state = added->GetFolderState();
        state.AddError(std::make_shared<TransferCriticalError>(6, SE_OPERATION_ABORTED, "job"));
        state.AddError(std::make_shared<TransferCriticalError>(4, SE_FS_DATABASE_ERROR, ""));
        EXPECT_TRUE(state.IsPausedBy(FolderState::kPaused));
    }
    ASSERT_TRUE(manager->SaveStateFile());
    SyncManager::Destroy();

    manager = StartCore();
    ASSERT_NE(manager, nullptr);
    BaseTransfer* loaded = manager->FindFolderByPath(path);
    ASSERT_NE(loaded, nullptr);
    CoreLock lock;
    const FolderState& state = loaded->GetFolderState();
    EXPECT_TRUE(state.IsPausedBy(FolderState::kPaused));
    EXPECT_EQ(state.GetScopeErrorCode(6), SE_OPERATION_ABORTED);
    EXPECT_EQ(state.GetScopeErrorCode(4), SE_NO_ERROR) << "a database error is not kept";
    EXPECT_FALSE(state.CanDownload());
}

// What a folder's listeners were told of its records, on the core's thread.
class FolderRecordProbe : public SyncCoreListener {
public:
    void OnFolderErrorAdded(BaseTransfer*,
                            const std::shared_ptr<BaseTransferError>& record) override {
        Note("added", record);
    }
    void OnFolderErrorRemoved(BaseTransfer*,
                              const std::shared_ptr<BaseTransferError>& record) override {
        Note("removed", record);
    }
    // The folder's error as the core's once-a-second work tells it.
    void OnFolderError(BaseTransfer*, int32_t error) override {
        std::lock_guard<std::mutex> hold(mutex_);
        events_.emplace_back("error", static_cast<SYNC_ERROR>(error));
    }
    size_t Count(const std::string& what, SYNC_ERROR code) {
        std::lock_guard<std::mutex> hold(mutex_);
        size_t count = 0;
        for (const auto& [told, told_code] : events_) count += told == what && told_code == code;
        return count;
    }

private:
    void Note(const char* what, const std::shared_ptr<BaseTransferError>& record) {
        std::shared_ptr<TransferError> error = record ? record->AsError() : nullptr;
        std::lock_guard<std::mutex> hold(mutex_);
        events_.emplace_back(what, error ? error->GetCode() : SE_NO_ERROR);
    }

    std::mutex mutex_;
    std::vector<std::pair<std::string, SYNC_ERROR>> events_;
};

// Runs the check on the core's thread until it holds, for at most 30
// seconds.
bool HoldsSoon(SyncManager& core, const std::function<bool()>& check) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        std::promise<bool> answer;
        if (!core.GetMessageThread().Post([&] { answer.set_value(check()); })) return false;
        if (answer.get_future().get()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Only the program's core numbers the entries' local changes: a counter
// stands in for it while the object lives.
class EventIds {
public:
    EventIds() {
        SyncFileEntry::SetEventIdSource([]() -> int64_t {
            static std::atomic<int64_t> next{1};
            return next++;
        });
    }
    ~EventIds() { SyncFileEntry::SetEventIdSource(nullptr); }
    EventIds(const EventIds&) = delete;
    EventIds& operator=(const EventIds&) = delete;
};

// A core on the storage folder, started, whose file calls go through `env`
// (the real ones when null); null when it did not start.
std::unique_ptr<SyncManager> StartedCore(const std::string& store, Env* env) {
    SyncManager::CoreOptions options;
    options.storage_path = store;
    if (env != nullptr) options.env = env;
    auto core = std::make_unique<SyncManager>(options);
    core->SetShutdownLimits(1, std::chrono::milliseconds(2000));
    if (!core->Start(nullptr)) return nullptr;
    return core;
}

// A core whose file calls fail on demand: a folder whose database cannot be
// written shows the database error in its state, and the error goes once a
// save writes again.
TEST_F(SyncFolderTest, AFolderWhoseDatabaseCannotBeWrittenShowsTheErrorUntilItWritesAgain) {
    EventIds event_ids;
    FaultInjectionEnv env(Env::Default());
    std::unique_ptr<SyncManager> core = StartedCore(store_, &env);
    ASSERT_NE(core, nullptr);
    const std::string path = MakeDir("filling");
    BaseTransfer* folder = AddFolderAt(*core, path, 41);
    ASSERT_NE(folder, nullptr);
    FolderRecordProbe probe;
    ASSERT_TRUE(HoldsSoon(*core, [&] {
        folder->AddListener(CoreListenerEntry(&probe, "probe"));
        const std::shared_ptr<SyncFilesController>& controller = folder->GetFilesController();
        return controller && controller->Databases().IsLoaded() && controller->IsIdle();
    }));
    auto scan_and_state = [&](SYNC_ERROR expected) {
        return HoldsSoon(*core, [&] {
            const std::shared_ptr<SyncFilesController>& controller = folder->GetFilesController();
            if (controller->IsIdle()) controller->StartPeriodicScan();
            return folder->GetFolderState().GetScopeErrorCode(kDatabaseErrorScope) == expected;
        });
    };

    // The disk is full: the save at the end of the scan that finds the new
    // file fails.
    env.FailAfter(0, ENOSPC, FaultInjectionEnv::kWrites | FaultInjectionEnv::kSyncs);
    std::ofstream(path + "/new.txt") << "new";
    ASSERT_TRUE(scan_and_state(SE_FS_DATABASE_ERROR));
    EXPECT_GT(env.GetFailures(), 0);
    EXPECT_TRUE(HoldsSoon(*core, [&] {
        const FolderState& state = folder->GetFolderState();
        return state.GetErrorCode() == SE_FS_DATABASE_ERROR && state.HasCriticalError() &&
               !state.CanDownload();
    }));
    EXPECT_GE(probe.Count("added", SE_FS_DATABASE_ERROR), 1u);
    EXPECT_TRUE(HoldsSoon(*core, [&] { return probe.Count("error", SE_FS_DATABASE_ERROR) >= 1; }));

    // Room again: the next save writes and the error goes.
    env.Heal();
    ASSERT_TRUE(scan_and_state(SE_NO_ERROR));
    EXPECT_TRUE(HoldsSoon(*core, [&] { return !folder->GetFolderState().HasErrors(); }));
    EXPECT_GE(probe.Count("removed", SE_FS_DATABASE_ERROR), 1u);
    EXPECT_TRUE(HoldsSoon(*core, [&] { return probe.Count("error", SE_NO_ERROR) == 1; }));
    HoldsSoon(*core, [&] {
        folder->RemoveListener(&probe);
        return true;
    });
    core.reset();
}

// A stopped core (no network, or stopped by the user) ticks no folder, yet a
// folder's error still reaches its listeners, and so does its end.
TEST_F(SyncFolderTest, AStoppedCoreStillTellsTheListenersOfAFoldersErrorAndItsEnd) {
    EventIds event_ids;
    std::unique_ptr<SyncManager> core = StartedCore(store_, nullptr);
    ASSERT_NE(core, nullptr);
    BaseTransfer* folder = AddFolderAt(*core, MakeDir("gone"), 43);
    ASSERT_NE(folder, nullptr);
    FolderRecordProbe probe;
    core->Stop(SuspendState::kUser, 0);
    ASSERT_TRUE(HoldsSoon(*core, [&] {
        folder->AddListener(CoreListenerEntry(&probe, "probe"));
        folder->GetFolderState().AddError(
            std::make_shared<TransferCriticalError>(5, SE_FS_NO_FOLDER, ""));
        return true;
    }));
    ASSERT_TRUE(core->IsStopped());
    EXPECT_TRUE(HoldsSoon(*core, [&] { return probe.Count("error", SE_FS_NO_FOLDER) == 1; }));

    ASSERT_TRUE(HoldsSoon(*core, [&] {
        folder->GetFolderState().RemoveErrors(5);
        return true;
    }));
    EXPECT_TRUE(HoldsSoon(*core, [&] { return probe.Count("error", SE_NO_ERROR) == 1; }));
    EXPECT_EQ(probe.Count("error", SE_FS_NO_FOLDER), 1u) << "told once, not each second";
    HoldsSoon(*core, [&] {
        folder->RemoveListener(&probe);
        return true;
    });
    core.reset();
}

// A subfolder whose listing is refused (the scan's report of EACCES on it)
// is the folder's one warning naming it, however often the retries fail, and
// the warning goes once the subfolder lists again.
TEST_F(SyncFolderTest, ASubfolderThatCannotBeListedIsOneWarningNamingItUntilItLists) {
    EventIds event_ids;
    std::unique_ptr<SyncManager> core = StartedCore(store_, nullptr);
    ASSERT_NE(core, nullptr);
    const std::string path = MakeDir("listing");
    BaseTransfer* folder = AddFolderAt(*core, path, 43);
    ASSERT_NE(folder, nullptr);
    ASSERT_EQ(mkdir((path + "/locked").c_str(), 0700), 0);
    std::ofstream(path + "/locked/inside") << "x";
    std::ofstream(path + "/plain") << "y";
    FolderRecordProbe probe;
    ASSERT_TRUE(HoldsSoon(*core, [&] {
        folder->AddListener(CoreListenerEntry(&probe, "probe"));
        const std::shared_ptr<SyncFilesController>& controller = folder->GetFilesController();
        if (!controller || !controller->Databases().IsLoaded() || !controller->IsIdle())
            return false;
        if (controller->Trees().FindEntry("locked/inside") != nullptr) return true;
        controller->StartPeriodicScan();
        return false;
    }));
    // What the folder's warnings say now: the paths of its permission
    // warnings, one list per warning.
    auto permission_warnings = [&] {
        std::vector<std::vector<std::string>> lists;
        for (const auto& record : folder->GetFolderState().GetWarnings()) {
            auto* files = dynamic_cast<const TransferWarningFiles*>(record.get());
            if (files && files->GetWarningType() == kWarningFilePermissions)
                lists.emplace_back(files->GetFiles().begin(), files->GetFiles().end());
        }
        return lists;
    };
    auto report = [&](int error) {
        return HoldsSoon(*core, [&] {
            const std::shared_ptr<SyncFilesController>& controller = folder->GetFilesController();
            SyncFileEntry* locked = controller->Trees().FindEntry("locked");
            if (locked == nullptr) return false;
            controller->Disk().SetFSErrorFromCode(locked, error, true);
            return true;
        });
    };

    ASSERT_TRUE(report(EACCES));
    ASSERT_TRUE(report(EACCES));
    EXPECT_TRUE(HoldsSoon(*core, [&] {
        return permission_warnings() == std::vector<std::vector<std::string>>{{"locked"}} &&
               folder->GetFolderState().GetWarnings().size() == 1;
    }));
    EXPECT_EQ(probe.Count("added", SE_NO_ERROR), 1u);

    // Listed again: the warning goes, and so does nothing else.
    ASSERT_TRUE(report(0));
    EXPECT_TRUE(HoldsSoon(*core, [&] { return !folder->GetFolderState().HasWarnings(); }));
    EXPECT_EQ(probe.Count("removed", SE_NO_ERROR), 1u);
    HoldsSoon(*core, [&] {
        folder->RemoveListener(&probe);
        return true;
    });
    core.reset();
}

class SyncFolderLinkTest : public SyncFolderTest {
protected:
    void SetUp() override {
        SyncFolderTest::SetUp();
        folders_ = dir_ + "/Folders";
        ASSERT_EQ(mkdir(folders_.c_str(), 0700), 0);
        // The program's core, started below, runs on the process's record.
        previous_folders_ = ProcessGeneralSettings()->folders_storage_path.Copy();
        ProcessGeneralSettings()->folders_storage_path.Set(folders_);
    }
    void TearDown() override {
        ProcessGeneralSettings()->folders_storage_path.Set(previous_folders_);
        SyncFolderTest::TearDown();
    }
    SyncManager* StartWithIdentity() {
        SyncManager* manager = StartCore();
        if (manager == nullptr) return nullptr;
        auto identity = SharedTestIdentity(3);
        return manager->SetIdentity(identity) == SE_NO_ERROR ? manager : nullptr;
    }

    std::string folders_;
    std::string previous_folders_;
};

TEST_F(SyncFolderLinkTest, LinkJoinsAFolderAtOneNameInsideTheFoldersLocation) {
    SyncManager* manager = StartWithIdentity();
    ASSERT_NE(manager, nullptr);
    SYNC_ERROR error = SE_OPERATION_DENIED;
    AddFolderParams params;
    params.link = InviteLink("Holiday", 1);
    auto* joined = dynamic_cast<SyncFolder*>(manager->AddFolder(params, &error));
    ASSERT_NE(joined, nullptr) << error;
    EXPECT_EQ(error, SE_NO_ERROR);
    EXPECT_EQ(joined->GetPath(), folders_ + "/Holiday");
    EXPECT_TRUE(IsDir(folders_ + "/Holiday"));
    // The folder waits for its key: it has no files yet and cannot write.
    EXPECT_TRUE(joined->IsWaitingForKey());
    EXPECT_EQ(joined->GetFilesController(), nullptr);
    EXPECT_FALSE(joined->CanWrite());
    EXPECT_FALSE(joined->IsReadOnlyInvite());
    EXPECT_EQ(joined->GetKeyId(), KeyIdOf(FolderSecretOf(1, 'C')));

    // The same invitation again is the same share.
    EXPECT_EQ(manager->AddFolder(params, &error), nullptr);
    EXPECT_EQ(error, SE_SM_DUPLICATE_FOLDER);
    EXPECT_FALSE(IsDir(folders_ + "/Holiday (1)"));

    // A name already taken on the disk gets a numbered place of its own; an
    // offer of read-only access is kept with the folder.
    params.link = InviteLink("Holiday", 2, "&x=1");
    params.link.replace(params.link.find("&a=2"), 4, "&a=6");
    auto* second = dynamic_cast<SyncFolder*>(manager->AddFolder(params, &error));
    ASSERT_NE(second, nullptr) << error;
    EXPECT_EQ(second->GetPath(), folders_ + "/Holiday (1)");
    EXPECT_TRUE(second->IsReadOnlyInvite());

    ASSERT_TRUE(manager->SaveStateFile());
    EXPECT_EQ(SavedFolders().GetCount(), 2u) << SavedState();
}

TEST_F(SyncFolderLinkTest, AFolderWaitingForItsKeyTakesOnlyItsEmptyDirectoryWithIt) {
    SyncManager* manager = StartWithIdentity();
    ASSERT_NE(manager, nullptr);
    SYNC_ERROR error = SE_OPERATION_DENIED;
    AddFolderParams params;
    params.link = InviteLink("Empty", 5);
    BaseTransfer* empty = manager->AddFolder(params, &error);
    ASSERT_NE(empty, nullptr) << error;
    params.link = InviteLink("Used", 6);
    BaseTransfer* used = manager->AddFolder(params, &error);
    ASSERT_NE(used, nullptr) << error;
    std::ofstream(folders_ + "/Used/mine.txt") << "the user's";

    // Until the key comes, the folder's status text tells how the request
    // for it fares.
    auto* waiting = dynamic_cast<SyncFolder*>(empty);
    ASSERT_NE(waiting, nullptr);
    ASSERT_NE(waiting->GetSlaveInvite(), nullptr);
    const char* const texts[] = {"Waiting for connection", "Pending receipt of master secret",
                                 "Access to folder rejected", "Access request expired"};
    const int32_t state = waiting->GetSlaveInvite()->state();
    EXPECT_EQ(waiting->GetStatusMessage(), texts[state >= 1 && state <= 3 ? state : 0]) << state;

    EXPECT_TRUE(manager->RemoveFolder(empty, false, false));
    EXPECT_TRUE(manager->RemoveFolder(used, false, false));
    EXPECT_FALSE(IsDir(folders_ + "/Empty"));
    std::ifstream kept(folders_ + "/Used/mine.txt");
    EXPECT_TRUE(kept.good());
    EXPECT_TRUE(manager->GetFolders().empty());
}

TEST_F(SyncFolderLinkTest, LinksThatCannotJoinLeaveNothingBehind) {
    SyncManager* manager = StartWithIdentity();
    ASSERT_NE(manager, nullptr);
    const std::string outside = MakeDir("outside");
    std::ofstream(outside + "/mine.txt") << "x";
    struct Case {
        const char* name;
        std::string link;
        std::string path;
        SYNC_ERROR expected;
    } cases[] = {
        {"not a link", "no link at all", "", SE_SL_INVALID_LINK},
        {"name climbing out", InviteLink("..%2F..%2Fetc", 3), "", SE_SL_INVALID_LINK},
        {"name that is a parent", InviteLink("..", 4), "", SE_SL_INVALID_LINK},
        {"unknown link type",
         "https://link.example/#f=x&t=7&s=" + Base32Encode(ByteVector(20, 5)) +
             "&i=" + FolderSecretOf(5, 'C'),
         "", SE_SL_UNSUPPORTED_VERSION},
        {"a folder secret instead of an invitation",
         "https://link.example/#f=x&t=1&s=" + Base32Encode(ByteVector(20, 6)) +
             "&i=" + FolderSecretOf(6),
         "", SE_SL_INVALID_LINK},
        {"chosen place holds the user's files", InviteLink("x", 7), outside,
         SE_FS_FOLDER_NOT_EMPTY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AddFolderParams params;
        params.link = c.link;
        params.path = c.path;
        SYNC_ERROR error = SE_NO_ERROR;
        EXPECT_EQ(manager->AddFolder(params, &error), nullptr);
        EXPECT_EQ(error, c.expected);
    }
    EXPECT_TRUE(manager->GetFolders().empty());
    EXPECT_EQ(system(("test -z \"$(ls -A '" + folders_ + "')\"").c_str()), 0);
    std::ifstream kept(outside + "/mine.txt");
    EXPECT_TRUE(kept.good());
}

TEST_F(SyncFolderLinkTest, LinksNeedTheIdentityAndTheDirectoryRootsConsent) {
    SyncManager* manager = StartCore();
    ASSERT_NE(manager, nullptr);
    SYNC_ERROR error = SE_NO_ERROR;
    EXPECT_EQ(manager->AddFolderFromLink(InviteLink("x", 8), &error, false, "", 0, false), nullptr);
    EXPECT_EQ(error, SE_SM_NO_IDENTITY);

    ASSERT_EQ(manager->SetIdentity(SharedTestIdentity(3)), SE_NO_ERROR);
    // Folders may live only below another directory: the link's place is
    // refused and nothing is made there.
    const std::string root = MakeDir("root");
    ASSERT_TRUE(manager->SetDirectoryRoot(root));
    manager->SetDirectoryRootPolicy(DirectoryRoot::kBelowRoot);
    EXPECT_EQ(manager->AddFolderFromLink(InviteLink("x", 8), &error, false, "", 0, false), nullptr);
    EXPECT_EQ(error, SE_FS_RESTRICTED_AREA);
    EXPECT_FALSE(IsDir(folders_ + "/x"));

    manager->GetGeneralSettings().folders_storage_path.Set(root);
    BaseTransfer* joined =
        manager->AddFolderFromLink(InviteLink("x", 8), &error, false, "", 0, true);
    ASSERT_NE(joined, nullptr) << error;
    EXPECT_EQ(joined->GetPath(), root + "/x");
    EXPECT_TRUE(static_cast<SyncFolder*>(joined)->IsReadOnlyInvite());
}

}  // namespace

// What the interface showed is kept in the folder's record: a stored 2 reads
// as not shown, a set flag is saved as 1, and a folder that never kept any
// writes no such key.
TEST_F(SyncFolderTest, TheShownNoticeIsSavedOnlyForAFolderThatKeepsIt) {
    auto record = [](const std::string& path, const std::string& secret, const std::string& shown) {
        return "d" + (shown.empty() ? std::string() : FolderBencText("folderExData") + shown) +
               "11:folder_typei0e" + FolderBencText("path") + FolderBencText(path) +
               FolderBencText("secret") + FolderBencText(secret) + "e";
    };
    const std::string docs = MakeDir("docs");
    const std::string music = MakeDir("music");
    WriteState("d7:foldersl" + record(docs, FolderSecretOf(3), "d22:wasRoChangesNotifShowni2ee") +
               record(music, FolderSecretOf(4), "") + "e7:version5:3.1.2e");
    SyncManager* manager = StartCore();
    ASSERT_NE(manager, nullptr);
    ASSERT_EQ(manager->GetFolders().size(), 2u);
    auto* folder = dynamic_cast<SyncFolder*>(manager->FindFolderByPath(docs));
    ASSERT_NE(folder, nullptr);
    {
        // Both folders can write: the flag is asked all the same.
        ExpectSoftAssert writable("folder_ui_data.cc");
        CoreLock lock;
        EXPECT_FALSE(folder->GetFolderUIData()->GetWasRoChangesNotifShown());
        folder->GetFolderUIData()->SetWasRoChangesNotifShown(true);
    }
    ASSERT_TRUE(manager->SaveStateFile());
    BencodedList saved = SavedFolders();
    ASSERT_EQ(saved.GetCount(), 2u);
    for (uint32_t i = 0; i < saved.GetCount(); ++i) {
        const BencodedDict* again = saved.GetDictAt(i);
        ASSERT_NE(again, nullptr);
        const BencodedDict* shown = again->GetDict("folderExData");
        if (again->GetText("path") == music) {
            EXPECT_EQ(shown, nullptr) << SavedState();
        } else {
            ASSERT_NE(shown, nullptr) << SavedState();
            EXPECT_EQ(shown->GetInt("wasRoChangesNotifShown", -1), 1);
        }
    }
}
