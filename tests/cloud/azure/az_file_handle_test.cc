// The Azure Blob handle against a real azurite on loopback: whole blobs,
// block uploads committed once every block is there, and uploads that a new
// handle takes back from the blob's uncommitted blocks.
#include "sync/cloud/azure/az_file_handle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "sync/util/base64.h"
#include "sync/util/files/file_io.h"
#include "tests/cloud/cloud_test_support.h"

namespace {

using cloudtest::Pattern;
using cloudtest::WritePart;

constexpr uint64_t kMiB = 1024 * 1024;

TEST(AzBlockId, NamesThePartAndTheUpload) {
    const ByteVector upload(std::string(20, '\xAA').data(), 20);
    const ByteVector id = AzFileHandle::MakeBlockId(1, upload);
    const unsigned char head[] = {0xF3, 0x25, 0x46, 0x12, 0x00, 0x01, 0x00, 0x00, 0x00};
    ASSERT_EQ(id.size(), 29u);
    EXPECT_TRUE(std::equal(head, head + 9, id.begin()));
    EXPECT_TRUE(std::all_of(id.begin() + 9, id.end(), [](unsigned char c) { return c == 0xAA; }));

    AzFileHandle handle("cloud:/azure/acct/c/f", CloudServices());
    EXPECT_EQ(handle.DecodeBlockId(AzFileHandle::MakeBlockId(10000, upload), upload), 10000);
    ByteVector other = upload;
    other[19] = 0xAB;
    ByteVector short_id = id;
    short_id.pop_back();
    ByteVector magic = id;
    magic[0] ^= 1;
    ByteVector nonzero = id;
    nonzero[4] = 1;
    for (const ByteVector& refused :
         {AzFileHandle::MakeBlockId(1, other), short_id, magic, nonzero})
        EXPECT_EQ(handle.DecodeBlockId(refused, upload), -1);
}

class AzFileHandleTest : public CloudServerTest {
protected:
    void SetUp() override {
        const std::string missing = cloudtest::AzuriteMissing();
        if (!missing.empty()) GTEST_SKIP() << "azurite tests skipped: " << missing;
        server_ = std::make_unique<cloudtest::Azurite>(dir_.Path("azurite"));
        ASSERT_TRUE(server_->ok()) << "azurite did not start";
        AzConnection container(server_->Container("vudi"), pool_, pauses_.Pauses());
        ASSERT_TRUE(cloudtest::CreateAzureContainer(container));
        credentials_->SetAzCredentials(server_->Container("vudi"));
        services_.credentials = credentials_;
        services_.pool = pool_;
        services_.pauses = pauses_.Pauses();
    }

    static std::string PathOf(const std::string& name) {
        return "cloud:/azure/devstoreaccount1/vudi/" + name;
    }
    std::shared_ptr<AzFileHandle> Writer(const std::string& name) {
        auto handle = std::make_shared<AzFileHandle>(PathOf(name), services_);
        EXPECT_TRUE(handle->Open(kOpenReadWriteCreate, true, 0, 0, false));
        return handle;
    }
    std::string ReadAll(const std::string& name, uint64_t size) {
        AzFileHandle reader(PathOf(name), services_);
        reader.Open(kOpenRead, true, 0, 0, false);
        std::string back(size, '\0');
        const uint32_t count = reader.ReadAt(back.data(), static_cast<uint32_t>(size), 0, nullptr);
        back.resize(count);
        return back;
    }

    std::unique_ptr<cloudtest::Azurite> server_;
    std::shared_ptr<CloudCredentialsStore> credentials_ = std::make_shared<CloudCredentialsStore>();
    CloudServices services_;
};

// 10 MiB in 4 MiB blocks: nothing is committed until the third block is
// there, then the blob holds the bytes in order.
TEST_F(AzFileHandleTest, BlocksAreCommittedOnceEveryPartIsStored) {
    const std::string content = Pattern(10 * kMiB, 3);
    auto handle = Writer("dir/blob.bin");
    ASSERT_TRUE(handle->SetSize(content.size(), nullptr));
    ASSERT_TRUE(handle->BeginUpload(content.size(), 4 * kMiB, false, "", nullptr));
    EXPECT_EQ(credentials_->GetPendingUpload(PathOf("dir/blob.bin")), handle->GetUploadId());
    EXPECT_EQ(Base64DecodeToByteVector(handle->GetUploadId()).size(), 20u);
    ASSERT_TRUE(WritePart(*handle, content, 4 * kMiB, 2));
    ASSERT_TRUE(WritePart(*handle, content, 4 * kMiB, 1));
    EXPECT_EQ(handle->GetSize(nullptr), 8 * kMiB);
    ASSERT_TRUE(handle->Flush(nullptr));
    EXPECT_TRUE(handle->IsUploading());
    EXPECT_EQ(ReadAll("dir/blob.bin", 10), "");
    ASSERT_TRUE(WritePart(*handle, content, 4 * kMiB, 3));
    ASSERT_TRUE(handle->Flush(nullptr));
    EXPECT_FALSE(handle->IsUploading());
    EXPECT_EQ(credentials_->GetPendingUpload(PathOf("dir/blob.bin")), "");
    handle->Close();
    EXPECT_TRUE(ReadAll("dir/blob.bin", content.size()) == content);

    // Whole blobs, a copy inside the container, a deletion.
    auto small = Writer("small.txt");
    ASSERT_EQ(small->WriteAt("hello", 5, 0, nullptr), 5u);
    EXPECT_EQ(small->GetSize(nullptr), 5u);
    small->Close();
    AzFileHandle copy(PathOf("copy.txt"), services_);
    ASSERT_TRUE(copy.CopyFrom(PathOf("small.txt"), kEntryFile));
    EXPECT_EQ(ReadAll("copy.txt", 5), "hello");
    EXPECT_FALSE(copy.CopyFrom("cloud:/azure/devstoreaccount1/other/small.txt", kEntryFile));
    EXPECT_EQ(copy.GetLastError(), EXDEV);
    int32_t error = 0;
    ASSERT_TRUE(copy.Delete(false, &error));
    EXPECT_EQ(ReadAll("copy.txt", 5), "");
    EXPECT_FALSE(copy.AbortUpload("", &error));
    EXPECT_EQ(error, 2);
}

// A handle closed in the middle keeps the upload recorded; the next one takes
// back the blocks of its upload (another upload's blocks are not its own)
// and sends only the missing part.
TEST_F(AzFileHandleTest, AnUploadResumesFromItsUncommittedBlocks) {
    const std::string content = Pattern(10 * kMiB, 8);
    std::string upload;
    {
        auto first = Writer("resumed.bin");
        ASSERT_TRUE(first->BeginUpload(content.size(), 4 * kMiB, false, "", nullptr));
        upload = first->GetUploadId();
        ASSERT_TRUE(WritePart(*first, content, 4 * kMiB, 1));
        ASSERT_TRUE(WritePart(*first, content, 4 * kMiB, 3));  // the short final part
        first->Close();
    }
    EXPECT_EQ(credentials_->GetPendingUpload(PathOf("resumed.bin")), upload);
    auto second = Writer("resumed.bin");
    ASSERT_TRUE(second->BeginUpload(content.size(), 4 * kMiB, true, "", nullptr));
    EXPECT_EQ(second->GetUploadId(), upload);
    ASSERT_EQ(second->GetParts().size(), 2u);
    EXPECT_EQ(second->GetSize(nullptr), content.size());
    ASSERT_TRUE(WritePart(*second, content, 4 * kMiB, 2));
    ASSERT_TRUE(second->Flush(nullptr));
    second->Close();
    EXPECT_TRUE(ReadAll("resumed.bin", content.size()) == content);

    // A record whose blob the store does not know: a new upload unless it
    // was to be resumed.
    const std::string lost = Base64EncodeToString(ByteVector(std::string(20, 'x').data(), 20));
    credentials_->SetPendingUpload(PathOf("never.bin"), lost);
    auto again = Writer("never.bin");
    int32_t error = 0;
    EXPECT_FALSE(again->BeginUpload(8 * kMiB, 4 * kMiB, true, "", &error));
    EXPECT_EQ(error, 2);
    again->Close();
    again = Writer("never.bin");
    ASSERT_TRUE(again->BeginUpload(8 * kMiB, 4 * kMiB, false, "", &error)) << error;
    EXPECT_NE(again->GetUploadId(), lost);
    // Resuming with nothing recorded sends nothing and fails.
    auto fresh = Writer("fresh.bin");
    EXPECT_FALSE(fresh->BeginUpload(8 * kMiB, 4 * kMiB, true, "", &error));
    EXPECT_EQ(error, 2);
}

// Layouts derived from an entry that the upload cannot take are errors of
// the call, and a block list the service refuses leaves the record as it
// was: no block list is committed over it and no upload replaces it.
TEST_F(AzFileHandleTest, LayoutsAndFailuresAreErrorsThatKeepTheRecord) {
    auto handle = Writer("layout.bin");
    int32_t error = 0;
    EXPECT_FALSE(handle->BeginUpload(10000ull * 4 * kMiB + 1, 4 * kMiB, false, "", &error));
    EXPECT_EQ(error, EINVAL);
    EXPECT_FALSE(handle->BeginUpload(10 * kMiB, 0, false, "", &error));
    EXPECT_EQ(error, EINVAL);
    ASSERT_TRUE(handle->BeginUpload(10 * kMiB, 4 * kMiB, false, "", &error)) << error;
    const std::string data = Pattern(4 * kMiB + 1, 3);
    struct WriteCase {
        uint64_t offset;
        uint64_t length;
    };
    for (const WriteCase& c : {WriteCase{4 * kMiB, 3 * kMiB}, WriteCase{2 * kMiB, 4 * kMiB},
                               WriteCase{12 * kMiB, 4 * kMiB}, WriteCase{0, 4 * kMiB + 1},
                               WriteCase{UINT64_MAX - 5, 10}}) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        IoStatus status;
        EXPECT_EQ(handle->WriteAt(data.data(), static_cast<uint32_t>(c.length), c.offset, &status),
                  0u);
        EXPECT_EQ(status.error, EINVAL);
    }
    EXPECT_TRUE(handle->GetParts().empty());

    // A key the service refuses: the block list fails with 403.
    AzCredentials wrong = server_->Container("vudi");
    wrong.key = "d3Jvbmcta2V5LXdyb25nLWtleS13cm9uZy1rZXk=";
    credentials_->SetAzCredentials(wrong);
    const std::string kept = Base64EncodeToString(ByteVector(std::string(20, 'k').data(), 20));
    credentials_->SetPendingUpload(PathOf("refused.bin"), kept);
    for (bool resume : {true, false}) {
        auto refused = Writer("refused.bin");
        EXPECT_FALSE(refused->BeginUpload(8 * kMiB, 4 * kMiB, resume, "", &error));
        EXPECT_EQ(error, 403);
        EXPECT_EQ(credentials_->GetPendingUpload(PathOf("refused.bin")), kept);
    }
}

}  // namespace
