// The file layer over each cloud store, through its own factories (listing,
// file information, the folder handle and the bridge) with the stores' back
// ends registered as the core registers them: s3rver and azurite for S3 and
// Azure Blob storage, the project's Google storage and Azure Files servers
// for the other two. Each store lists a folder with its sub-folders and
// without marker objects, tells files, folders and missing items apart with
// their sizes, times and tags, and creates and deletes folders recursively.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "sync/cloud/azure-files/af_store.h"
#include "sync/cloud/azure/az_store.h"
#include "sync/cloud/cloud_back_ends.h"
#include "sync/cloud/gs/gs_store.h"
#include "sync/cloud/s3/s3_store.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/handles/sync_handle.h"
#include "sync/util/files/directory_iterator.h"
#include "sync/util/files/sync_file_info.h"
#include "tests/cloud/cloud_test_support.h"

namespace {

using cloudtest::Bytes;

// Fixture that registers the stores over one credentials store, pool and pause log, so that a
// "cloud:/" path reaches whichever server the test started. A test adds or replaces its
// credentials after SetUp: the registered stores share credentials_ by pointer and work with the
// changed records from then on.
class CloudStoresTest : public CloudServerTest {
protected:
    void SetUp() override {
        CloudServices services;
        services.credentials = credentials_;
        services.pool = pool_;
        services.pauses = pauses_.Pauses();
        RegisterCloudStores(services);
    }
    void TearDown() override {
        // Comes before the base's TearDown, which drops the pool: the stores were registered with
        // that pool and with callbacks that point into this fixture's pauses_.
        UnregisterCloudStores();
        CloudServerTest::TearDown();
    }

    // Makes the folder top/sub, puts top/a.txt ("aaa") and top/sub/b.txt
    // through `put`, then lists, examines and deletes top through the file
    // layer.
    void WalkAFolder(const std::string& root,
                     const std::function<bool(const std::string&, const std::string&)>& put) {
        int error = 0;
        ASSERT_TRUE(FSBridge::Create(root)->CreateDirectories(root + "/top/sub", &error)) << error;
        // `put` gets keys relative to the root, while the file layer's paths begin with it. A
        // failed ASSERT ends this helper only; the calling test runs on.
        ASSERT_TRUE(put("top/a.txt", "aaa"));
        ASSERT_TRUE(put("top/sub/b.txt", "bb"));

        // Keyed by name, so the order in which a store lists its items does not matter.
        std::map<std::string, int32_t> listed;
        const std::string top = root + "/top";
        for (DirectoryIterator it(top); !it.IsEnd(); it.Next()) {
            // A failed listing does not end at once but yields an item that holds the error, so
            // this is checked before the item is used.
            ASSERT_EQ(it->GetError(), 0);
            const std::string name = it->GetName();
            listed[name] = it->GetEntryType();
            const SyncFileInfo entry = SyncFileInfo::CreateForEntry(top, *it);
            // Both sides go through CloudPath, so that a mere difference in spelling does not fail
            // the comparison.
            EXPECT_EQ(CloudPath(entry.GetPath()).ToString(),
                      CloudPath(top + "/" + name).ToString());
            if (name == "a.txt") {
                EXPECT_TRUE(entry.IsFile());
                EXPECT_EQ(entry.GetSize(), 3u);
                EXPECT_FALSE(entry.GetETag().empty());
                // A bound in Unix seconds that a time just set by the server passes and a missing
                // one, such as 0 or -1, does not.
                EXPECT_GT(entry.GetModificationTime(), 1600000000);
            } else {
                EXPECT_TRUE(entry.IsDirectory()) << name;
            }
        }
        // The whole map is compared: a marker object for the folder or the nested b.txt would show
        // up as an extra name. Type 1 is a file and 2 a folder.
        EXPECT_EQ(listed, (std::map<std::string, int32_t>{{"a.txt", 1}, {"sub", 2}}));

        const SyncFileInfo file = SyncFileInfo::Create(root + "/top/a.txt");
        EXPECT_TRUE(file.IsFile());
        EXPECT_EQ(file.GetSize(), 3u);
        EXPECT_FALSE(file.GetETag().empty());
        EXPECT_GT(file.GetModificationTime(), 1600000000);
        EXPECT_EQ(file.GetEntryType(), kEntryFile);
        EXPECT_TRUE(SyncFileInfo::Create(top).IsDirectory());
        EXPECT_TRUE(SyncFileInfo::Create(root + "/top/sub").IsDirectory());
        EXPECT_TRUE(SyncFileInfo::Create(root).IsDirectory());
        const SyncFileInfo missing = SyncFileInfo::Create(root + "/top/nothing");
        EXPECT_FALSE(missing.Exists());
        // The store's "not found" arrives as 2, the code CloudResponse gives for a 404.
        EXPECT_EQ(missing.GetError(), 2);
        EXPECT_EQ(missing.GetEntryType(), kEntryNone);

        std::shared_ptr<SyncHandle> folder = CreateSyncHandle(top, kEntryFolder);
        EXPECT_EQ(folder->GetEntryType(), kEntryFolder);
        int32_t delete_error = 0;
        // The first argument asks for the contents as well: both files and the sub-folder have to
        // go along with top.
        EXPECT_TRUE(folder->Delete(true, &delete_error)) << delete_error;
        EXPECT_FALSE(SyncFileInfo::Create(root + "/top/a.txt").Exists());
        EXPECT_FALSE(SyncFileInfo::Create(root + "/top/sub/b.txt").Exists());
        EXPECT_FALSE(SyncFileInfo::Create(top).Exists());
        // The root stays, and is never deleted through a folder's handle.
        EXPECT_TRUE(SyncFileInfo::Create(root).IsDirectory());
        EXPECT_FALSE(CreateSyncHandle(root, kEntryFolder)->Delete(true, &delete_error));
    }

    std::shared_ptr<CloudCredentialsStore> credentials_ = std::make_shared<CloudCredentialsStore>();
};

TEST_F(CloudStoresTest, AnS3BucketIsWalkedThroughTheFileLayer) {
    const std::string missing = cloudtest::S3rverMissing();
    if (!missing.empty()) GTEST_SKIP() << "s3rver tests skipped: " << missing;
    cloudtest::S3rver server(dir_.Path("s3rver"), "vudi-walk");
    ASSERT_TRUE(server.ok());
    // The path below names its account as "any": S3 credentials are looked up by bucket alone.
    credentials_->SetS3Credentials(server.Credentials());
    // A connection of the test's own puts the objects, so the file layer is checked against data
    // it did not write.
    auto connection = std::make_shared<S3Connection>(server.Credentials(), pool_, pauses_.Pauses());
    WalkAFolder("cloud:/s3/any/vudi-walk", [&](const std::string& key, const std::string& data) {
        auto put = std::make_shared<S3PutObjectRequest>(key, Bytes(data));
        connection->Request(put);
        // Request returns after the response was read into put, so the result can be taken at
        // once.
        return !put->response.IsError();
    });
    // An object of the directory type is a folder.
    auto directory = std::make_shared<S3PutObjectRequest>("typed", ByteVector());
    // Empty and without a trailing slash, so nothing but this header, set before the request is
    // sent, marks it as a folder.
    directory->SetHeader("Content-Type", "application/directory");
    connection->Request(directory);
    if (!directory->response.IsError()) {
        EXPECT_TRUE(SyncFileInfo::Create("cloud:/s3/any/vudi-walk/typed").IsDirectory());
    }
}

TEST_F(CloudStoresTest, AGoogleStorageBucketIsWalkedThroughTheFileLayer) {
    const std::string missing = cloudtest::GSFakeServer::HostMissing();
    if (!missing.empty()) GTEST_SKIP() << "Google storage tests skipped: " << missing;
    cloudtest::GSFakeServer server(dir_.path());
    ASSERT_NE(server.port(), 0);
    credentials_->SetGSCredentials(server.Bucket("pages-walk"));
    auto connection =
        std::make_shared<GSConnection>(server.Bucket("pages-walk"), pool_, pauses_.Pauses());
    WalkAFolder("cloud:/gs/any/pages-walk", [&](const std::string& key, const std::string& data) {
        auto put = std::make_shared<GSPutObjectRequest>(key, Bytes(data));
        connection->Request(put);
        return !put->response.IsError();
    });
    // The bucket has credentials, so that the failure comes from the server's answer and not from
    // a lack of them.
    credentials_->SetGSCredentials(server.Bucket("missing-bucket"));
    const SyncFileInfo bucket = SyncFileInfo::Create("cloud:/gs/any/missing-bucket");
    EXPECT_FALSE(bucket.Exists());
    EXPECT_FALSE(DirectoryIterator("cloud:/gs/any/missing-bucket").IsEnd());
}

TEST_F(CloudStoresTest, AnAzureContainerIsWalkedThroughTheFileLayer) {
    const std::string missing = cloudtest::AzuriteMissing();
    if (!missing.empty()) GTEST_SKIP() << "azurite tests skipped: " << missing;
    cloudtest::Azurite server(dir_.Path("azurite"));
    ASSERT_TRUE(server.ok());
    const AzCredentials container = server.Container("walk");
    credentials_->SetAzCredentials(container);
    auto connection = std::make_shared<AzConnection>(container, pool_, pauses_.Pauses());
    // azurite starts without this container, unlike s3rver, which is told to make its bucket at
    // start.
    ASSERT_TRUE(cloudtest::CreateAzureContainer(*connection));
    // Here the account in the path counts, as Azure credentials are looked up by account and
    // container together.
    const std::string root = "cloud:/azure/devstoreaccount1/walk";
    // A blob of uncommitted blocks makes its folder exist, yet is listed by
    // no one until it is committed.
    auto block = std::make_shared<AzPutBlockRequest>("pending/x", Bytes("id"), Bytes("data"));
    connection->Request(block);
    ASSERT_FALSE(block->response.IsError());
    EXPECT_TRUE(SyncFileInfo::Create(root + "/pending").IsDirectory());
    EXPECT_TRUE(DirectoryIterator(root + "/pending").IsEnd());
    WalkAFolder(root, [&](const std::string& key, const std::string& data) {
        auto put = std::make_shared<AzPutBlobRequest>(key, Bytes(data));
        connection->Request(put);
        return !put->response.IsError();
    });
    int32_t error = 0;
    // The folder exists through its uncommitted blocks alone, which the listing does not show;
    // deleting it must still make it go.
    EXPECT_TRUE(CreateSyncHandle(root + "/pending", kEntryFolder)->Delete(true, &error));
    EXPECT_FALSE(SyncFileInfo::Create(root + "/pending").Exists());
}

TEST_F(CloudStoresTest, AnAzureFileShareIsWalkedThroughTheFileLayer) {
    cloudtest::AfFakeServer server(dir_.path());
    ASSERT_NE(server.port(), 0);
    credentials_->SetAfCredentials(server.Share("pages"));
    auto connection =
        std::make_shared<AfConnection>(server.Share("pages"), pool_, pauses_.Pauses());
    const std::string root = "cloud:/af/vudiacct/pages";
    WalkAFolder(root, [&](const std::string& key, const std::string& data) {
        // The file is created at its full size first, and its bytes are then written as a range
        // from offset 0; both requests must succeed.
        auto create = std::make_shared<AfCreateFileRequest>(key, 1, data.size(), -1, -1);
        connection->Request(create);
        auto write = std::make_shared<AfPutRangeRequest>(key, 0, Bytes(data));
        connection->Request(write);
        return !create->response.IsError() && !write->response.IsError();
    });

    // Files and directories have identities, times and, for files, tags;
    // read-only items are deleted all the same.
    int error = 0;
    ASSERT_TRUE(FSBridge::Create(root)->CreateDirectories(root + "/ro/deep", &error));
    // Size 4 and a set modification time, with no bytes written: the listing below must give back
    // both.
    auto create = std::make_shared<AfCreateFileRequest>("ro/deep/f", 1, 4, 1500000000, -1);
    connection->Request(create);
    // kKeepSize and the two -1 leave size and times alone, so the checks for 4 and 1500000000
    // still hold after the file turns read-only.
    auto lock = std::make_shared<AfSetFilePropertiesRequest>(
        "ro/deep/f", 1, AfSetFilePropertiesRequest::kKeepSize, -1, -1, kAfReadOnly);
    connection->Request(lock);
    ASSERT_FALSE(lock->response.IsError());
    std::shared_ptr<SyncHandle> deep = CreateSyncHandle(root + "/ro/deep", kEntryFolder);
    EXPECT_TRUE(deep->Open(0, false));
    EXPECT_TRUE(deep->SetAttributes(kAfReadOnly, nullptr));
    EXPECT_TRUE(deep->SetFileTimes(1400000000, -1, nullptr));
    const SyncFileInfo folder = SyncFileInfo::Create(root + "/ro/deep");
    EXPECT_TRUE(folder.IsDirectory());
    EXPECT_EQ(folder.GetModificationTime(), 1400000000);
    EXPECT_TRUE(folder.GetETag().empty());
    EXPECT_TRUE(folder.GetFileID().IsValid());
    DirectoryIterator listing(root + "/ro/deep");
    ASSERT_FALSE(listing.IsEnd());
    const SyncFileInfo file = SyncFileInfo::CreateForEntry(root + "/ro/deep", *listing);
    EXPECT_EQ(file.GetSize(), 4u);
    EXPECT_EQ(file.GetModificationTime(), 1500000000);
    EXPECT_FALSE(file.GetETag().empty());
    // The listing and a query by path must agree on the file's identity.
    EXPECT_EQ(
        file.GetFileID(),
        SyncFileInfo::Create(root + "/ro/deep/f", SyncFileInfo::kResolveFinalPath).GetFileID());
    // With kResolveFinalPath the case of the name counts: "f" is found, "F" is answered with 2.
    EXPECT_EQ(SyncFileInfo::Create(root + "/ro/deep/F", SyncFileInfo::kResolveFinalPath).GetError(),
              2);
    int32_t delete_error = 0;
    EXPECT_TRUE(CreateSyncHandle(root + "/ro", kEntryFolder)->Delete(true, &delete_error))
        << delete_error;
    EXPECT_FALSE(SyncFileInfo::Create(root + "/ro").Exists());

    // A level that cannot be made stops the rest, with its reason.
    AfCredentials wrong = server.Share("pages");
    // Account and share stay the same, so this replaces the working record and the stores use the
    // wrong key from here on.
    wrong.key = "d3Jvbmcta2V5";
    credentials_->SetAfCredentials(wrong);
    EXPECT_FALSE(FSBridge::Create(root)->CreateDirectories(root + "/x/y", &error));
    EXPECT_EQ(error, 403);
}

TEST_F(CloudStoresTest, AFailedPropertiesRequestFailsTheAzureFilesListing) {
    cloudtest::AfFakeServer server(dir_.path());
    ASSERT_NE(server.port(), 0);
    credentials_->SetAfCredentials(server.Share("props-403"));
    AfConnection connection(server.Share("props-403"), pool_, pauses_.Pauses());
    // Ordinary items stand on both sides of the refused one, yet the first item the listing gives
    // must already hold 403, not "a".
    for (const char* name : {"a", "forbidden", "z"}) {
        connection.Request(std::make_shared<AfCreateFileRequest>(name, 2, 0, -1, -1));
    }
    DirectoryIterator listing("cloud:/af/vudiacct/props-403");
    ASSERT_FALSE(listing.IsEnd());
    EXPECT_EQ(listing->GetError(), 403);
    credentials_->SetAfCredentials(server.Share("elsewhere"));
    DirectoryIterator missing("cloud:/af/vudiacct/elsewhere/nowhere");
    ASSERT_FALSE(missing.IsEnd());
    // A folder that does not exist gives an item with error 2, where one that exists but lists
    // nothing, like pending in the Azure test, is at its end from the start.
    EXPECT_EQ(missing->GetError(), 2);
}

}  // namespace
