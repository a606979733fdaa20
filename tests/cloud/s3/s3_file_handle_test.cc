// The S3 object handle against real servers on loopback: s3rver for whole
// objects and a completed multipart upload; the fault server's small store
// for what s3rver lacks (part listings, aborts, part copies), which is what
// resuming and abandoning uploads need, and for stores that fail.
#include "sync/cloud/s3/s3_file_handle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "sync/cloud/s3/requests/s3_object_requests.h"
#include "sync/util/files/file_io.h"
#include "tests/cloud/cloud_test_support.h"
#include "tests/support/soft_assert.h"

namespace {

using cloudtest::CountRequests;
using cloudtest::Pattern;
using cloudtest::WritePart;

constexpr uint64_t kMiB = 1024 * 1024;

class S3FileHandleTest : public CloudServerTest {
protected:
    void SetUp() override {
        credentials_ = std::make_shared<CloudCredentialsStore>();
        services_.credentials = credentials_;
        services_.pool = pool_;
        services_.pauses = pauses_.Pauses();
    }

    std::shared_ptr<S3FileHandle> Handle(const std::string& bucket, const std::string& key) {
        return std::make_shared<S3FileHandle>("cloud:/s3/acct/" + bucket + "/" + key, services_);
    }
    std::shared_ptr<S3FileHandle> Writer(const std::string& bucket, const std::string& key) {
        auto handle = Handle(bucket, key);
        EXPECT_TRUE(handle->Open(kOpenReadWriteCreate, true, 0, 0, false));
        return handle;
    }
    std::string ReadAll(const std::string& bucket, const std::string& key, uint64_t size) {
        auto reader = Handle(bucket, key);
        reader->Open(kOpenRead, true, 0, 0, false);
        std::string back(size, '\0');
        IoStatus status;
        const uint32_t count = reader->ReadAt(back.data(), static_cast<uint32_t>(size), 0, &status);
        back.resize(count);
        return back;
    }

    std::shared_ptr<CloudCredentialsStore> credentials_;
    CloudServices services_;
};

class S3rverFileHandleTest : public S3FileHandleTest {
protected:
    void SetUp() override {
        S3FileHandleTest::SetUp();
        const std::string missing = cloudtest::S3rverMissing();
        if (!missing.empty()) GTEST_SKIP() << "s3rver tests skipped: " << missing;
        server_ = std::make_unique<cloudtest::S3rver>(dir_.Path("s3rver"), "vudi-files");
        ASSERT_TRUE(server_->ok()) << "s3rver did not start";
        credentials_->SetS3Credentials(server_->Credentials());
    }
    std::unique_ptr<cloudtest::S3rver> server_;
};

// A 20 MiB file in 8 MiB parts sent out of order: Flush completes only once
// every part is stored, the upload is recorded until then, and the object
// reads back byte for byte.
TEST_F(S3rverFileHandleTest, AMultipartUploadCompletesOnceEveryPartIsStored) {
    const std::string content = Pattern(20 * kMiB, 7);
    const std::string path = "cloud:/s3/acct/vudi-files/dir/big file.bin";
    auto handle = Writer("vudi-files", "dir/big file.bin");
    int32_t error = -1;
    ASSERT_TRUE(handle->SetSize(content.size(), &error));
    ASSERT_TRUE(handle->BeginUpload(content.size(), 8 * kMiB, false, "", &error)) << error;
    ASSERT_TRUE(handle->IsUploading());
    EXPECT_EQ(credentials_->GetPendingUpload(path), handle->GetUploadId());

    ASSERT_TRUE(WritePart(*handle, content, 8 * kMiB, 3));
    ASSERT_TRUE(WritePart(*handle, content, 8 * kMiB, 1));
    EXPECT_EQ(handle->GetSize(nullptr), 20 * kMiB);  // the end of the highest part
    ASSERT_TRUE(handle->Flush(&error));
    EXPECT_TRUE(handle->IsUploading()) << "completed with a part missing";
    ASSERT_TRUE(WritePart(*handle, content, 8 * kMiB, 2));
    ASSERT_TRUE(handle->Flush(&error)) << error;
    EXPECT_FALSE(handle->IsUploading());
    EXPECT_EQ(credentials_->GetPendingUpload(path), "");
    handle->Close();

    EXPECT_TRUE(ReadAll("vudi-files", "dir/big file.bin", content.size()) == content);
    auto sized = Handle("vudi-files", "dir/big file.bin");
    sized->Open(kOpenRead, true, 0, 0, false);
    EXPECT_EQ(sized->GetSize(nullptr), content.size());
}

// Small files and files of unknown size are one PUT; a ranged read returns
// what is there; the copy runs on the server; a deleted object is gone.
TEST_F(S3rverFileHandleTest, WholeObjectsAreWrittenReadCopiedAndDeleted) {
    const std::string content = Pattern(100000, 3);
    auto handle = Writer("vudi-files", "small.txt");
    IoStatus status;
    ASSERT_EQ(handle->WriteAt(content.data(), content.size(), 0, &status), content.size());
    EXPECT_FALSE(handle->IsUploading());
    std::string middle(1000, '\0');
    EXPECT_EQ(handle->ReadAt(middle.data(), 1000, 500, &status), 1000u);
    EXPECT_EQ(middle, content.substr(500, 1000));
    // Past the end: what is left.
    std::string tail(1000, '\0');
    EXPECT_EQ(handle->ReadAt(tail.data(), 1000, content.size() - 10, &status), 10u);
    EXPECT_EQ(tail.substr(0, 10), content.substr(content.size() - 10));
    handle->Close();

    auto copy = Handle("vudi-files", "copied/small.txt");
    ASSERT_TRUE(copy->CopyFrom("cloud:/s3/acct/vudi-files/small.txt", kEntryFile));
    EXPECT_TRUE(ReadAll("vudi-files", "copied/small.txt", content.size()) == content);
    // Another bucket's key of the same name is not the source.
    EXPECT_FALSE(copy->CopyFrom("cloud:/s3/acct/other-bucket/small.txt", kEntryFile));
    EXPECT_EQ(copy->GetLastError(), EXDEV);

    int32_t error = -1;
    ASSERT_TRUE(copy->Delete(false, &error));
    auto gone = Handle("vudi-files", "copied/small.txt");
    gone->Open(kOpenRead, true, 0, 0, false);
    EXPECT_EQ(gone->GetSize(&status), 0u);
    EXPECT_EQ(status.error, 2);

    auto empty = Handle("vudi-files", "empty");
    EXPECT_TRUE(empty->Create(false));
    empty->Open(kOpenRead, true, 0, 0, false);
    EXPECT_EQ(empty->GetSize(&status), 0u);
    EXPECT_EQ(status.error, 0);
    // Made on an open handle, it could cut short an upload the handle holds.
    EXPECT_FALSE(empty->Create(false));
    EXPECT_EQ(empty->GetLastError(), EBUSY);
}

class S3StoreFileHandleTest : public S3FileHandleTest {
protected:
    void SetUp() override {
        S3FileHandleTest::SetUp();
        ASSERT_NE(fault_.port(), 0);
        for (const char* bucket : {"mp", "status-500", "status-507"})
            credentials_->SetS3Credentials(fault_.Bucket(bucket));
    }
    cloudtest::FaultServer fault_{dir_.path(), "handle"};
};

// A handle closed in the middle (as a stopped program leaves it) keeps the
// upload in the table; the next handle resumes it with the parts already
// stored, sends only what is missing and completes the same upload.
TEST_F(S3StoreFileHandleTest, AnUploadCutShortResumesWithItsStoredParts) {
    const std::string content = Pattern(13 * kMiB, 11);
    const std::string path = "cloud:/s3/acct/mp/resumed.bin";
    std::string upload;
    {
        auto first = Writer("mp", "resumed.bin");
        ASSERT_TRUE(first->BeginUpload(content.size(), 5 * kMiB, false, "", nullptr));
        upload = first->GetUploadId();
        ASSERT_TRUE(WritePart(*first, content, 5 * kMiB, 1));
        ASSERT_TRUE(WritePart(*first, content, 5 * kMiB, 3));  // the short final part
        first->Close();
    }
    EXPECT_EQ(credentials_->GetPendingUpload(path), upload);

    auto second = Writer("mp", "resumed.bin");
    ASSERT_TRUE(second->BeginUpload(content.size(), 5 * kMiB, true, "", nullptr));
    EXPECT_EQ(second->GetUploadId(), upload);
    EXPECT_EQ(second->GetParts().size(), 2u);
    EXPECT_EQ(second->GetSize(nullptr), content.size());
    ASSERT_TRUE(second->Flush(nullptr));
    EXPECT_TRUE(second->IsUploading());
    fault_.Forget();
    ASSERT_TRUE(WritePart(*second, content, 5 * kMiB, 2));
    ASSERT_TRUE(second->Flush(nullptr));
    EXPECT_FALSE(second->IsUploading());
    const std::vector<std::string> sent = fault_.Requests();
    EXPECT_EQ(CountRequests(sent, "partNumber="), 1u);
    EXPECT_EQ(CountRequests(sent, "POST /mp/resumed.bin?uploadId=" + upload), 1u);
    EXPECT_EQ(credentials_->GetPendingUpload(path), "");
    EXPECT_TRUE(ReadAll("mp", "resumed.bin", content.size()) == content);
}

// What BeginUpload does with what the table and the store hold.
TEST_F(S3StoreFileHandleTest, BeginUploadChecksTheStoredUploadAgainstTheStore) {
    const std::string path = "cloud:/s3/acct/mp/f.bin";
    // Resuming with nothing recorded.
    auto handle = Writer("mp", "f.bin");
    int32_t error = 0;
    EXPECT_FALSE(handle->BeginUpload(10 * kMiB, 5 * kMiB, true, "", &error));
    EXPECT_EQ(error, 2);
    handle->Close();

    // A recorded upload the store lost: forgotten, a new one started.
    credentials_->SetPendingUpload(path, "lost-id");
    handle = Writer("mp", "f.bin");
    ASSERT_TRUE(handle->BeginUpload(10 * kMiB, 5 * kMiB, false, "", &error)) << error;
    EXPECT_NE(handle->GetUploadId(), "lost-id");
    EXPECT_EQ(credentials_->GetPendingUpload(path), handle->GetUploadId());
    const std::string upload = handle->GetUploadId();
    // The same, resuming: an error, the record kept for a later try.
    handle->Close();
    credentials_->SetPendingUpload(path, "lost-id");
    handle = Writer("mp", "f.bin");
    EXPECT_FALSE(handle->BeginUpload(10 * kMiB, 5 * kMiB, true, "", &error));
    EXPECT_EQ(error, 2);
    EXPECT_EQ(credentials_->GetPendingUpload(path), "lost-id");
    handle->Close();

    // Stored parts of another layout: resuming fails, starting afresh
    // abandons them.
    credentials_->SetPendingUpload(path, upload);
    {
        auto other = std::make_shared<S3Connection>(fault_.Bucket("mp"), pool_, pauses_.Pauses());
        const std::string part = Pattern(6 * kMiB, 1);
        auto put = std::make_shared<S3UploadPartRequest>("f.bin", 1, upload,
                                                         ByteVector(part.data(), part.size()));
        other->Request(put);
        ASSERT_FALSE(put->response.IsError());
    }
    handle = Writer("mp", "f.bin");
    EXPECT_FALSE(handle->BeginUpload(12 * kMiB, 5 * kMiB, true, "", &error));
    EXPECT_EQ(error, 2);
    handle->Close();
    handle = Writer("mp", "f.bin");
    ASSERT_TRUE(handle->BeginUpload(12 * kMiB, 5 * kMiB, false, "", &error)) << error;
    EXPECT_NE(handle->GetUploadId(), upload);
    EXPECT_TRUE(handle->GetParts().empty());
    fault_.Forget();
    auto old_upload = std::make_shared<S3ListPartsRequest>("f.bin", upload);
    std::make_shared<S3Connection>(fault_.Bucket("mp"), pool_, pauses_.Pauses())
        ->Request(old_upload);
    EXPECT_EQ(old_upload->response.GetStatus(), 404) << "the inconsistent upload was not aborted";
}

// Sizes follow a peer's entry: whatever the store would refuse is an error
// of the call, with nothing sent.
TEST_F(S3StoreFileHandleTest, PartLayoutsTheStoreWouldRefuseAreErrors) {
    struct BeginCase {
        uint64_t desired;
        uint64_t part;
        bool ok;
    };
    const BeginCase begins[] = {
        {3 * kMiB, 8 * kMiB, true},        // one part larger than the file
        {3 * kMiB, 3 * kMiB, false},       // a small part that is not above the size
        {10 * kMiB, 5 * kMiB - 1, false},  // below the least part
        {10 * kMiB, 0, false},
        {10000 * 5 * kMiB, 5 * kMiB, true},
        {10000 * 5 * kMiB + 1, 5 * kMiB, false},  // 10,001 parts
    };
    for (const BeginCase& c : begins) {
        SCOPED_TRACE(std::to_string(c.desired) + "/" + std::to_string(c.part));
        fault_.Forget();
        auto handle = Writer("mp", "layout.bin");
        int32_t error = 0;
        EXPECT_EQ(handle->BeginUpload(c.desired, c.part, false, "", &error), c.ok);
        EXPECT_EQ(error, c.ok ? 0 : EINVAL);
        if (!c.ok) {
            EXPECT_TRUE(fault_.Requests().empty());
        }
        if (c.ok) {
            EXPECT_TRUE(handle->AbortUpload("", nullptr));
        }
    }

    auto handle = Writer("mp", "parts.bin");
    ASSERT_TRUE(handle->BeginUpload(20 * kMiB, 8 * kMiB, false, "", nullptr));
    const std::string data = Pattern(8 * kMiB + 1, 2);
    struct WriteCase {
        uint64_t offset;
        uint64_t length;
    };
    const WriteCase writes[] = {
        {8 * kMiB, 7 * kMiB},      // short, not the final part
        {4 * kMiB, 8 * kMiB},      // not on a part boundary
        {16 * kMiB, 8 * kMiB},     // past the announced size
        {8 * kMiB, 8 * kMiB + 1},  // longer than a part
    };
    fault_.Forget();
    for (const WriteCase& c : writes) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        IoStatus status;
        EXPECT_EQ(handle->WriteAt(data.data(), static_cast<uint32_t>(c.length), c.offset, &status),
                  0u);
        EXPECT_EQ(status.error, EINVAL);
    }
    EXPECT_TRUE(fault_.Requests().empty());
    EXPECT_TRUE(handle->GetParts().empty());
    // A write on a handle opened for reading is refused as well.
    auto reader = Handle("mp", "parts.bin");
    reader->Open(kOpenRead, true, 0, 0, false);
    IoStatus status;
    {
        ExpectSoftAssert refused("cloud_upload_handle.cc");
        EXPECT_EQ(reader->WriteAt(data.data(), 10, 0, &status), 0u);
    }
    EXPECT_EQ(status.error, EACCES);
}

TEST(S3CopySplit, PartCopiesFollowTheSizeOfTheSource) {
    using Part = S3FileHandle::CopyPart;
    const uint64_t five_gib = S3FileHandle::kMaxCopySize;
    struct Case {
        uint64_t size;
        bool force;
        std::vector<Part> parts;
    };
    const Case cases[] = {
        {five_gib, false, {}},
        {five_gib + 1, false, {{1, 0, five_gib}, {2, five_gib, 1}}},
        {12 * kMiB, true, {{1, 0, 5 * kMiB}, {2, 5 * kMiB, 5 * kMiB}, {3, 10 * kMiB, 2 * kMiB}}},
        {12 * kMiB, false, {}},
        {0, true, {}},
        {3 * five_gib,
         false,
         {{1, 0, five_gib}, {2, five_gib, five_gib}, {3, 2 * five_gib, five_gib}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.force ? " forced" : ""));
        EXPECT_EQ(S3FileHandle::SplitCopy(c.size, c.force), c.parts);
    }
}

// A forced part copy moves the source in 5 MiB ranges on the server and
// leaves no upload behind; a failing copy abandons its upload.
TEST_F(S3StoreFileHandleTest, ACopyInPartsMovesRangesOnTheServer) {
    const std::string content = Pattern(12 * kMiB, 5);
    auto source = Writer("mp", "src.bin");
    ASSERT_EQ(source->WriteAt(content.data(), content.size(), 0, nullptr), content.size());
    source->Close();
    fault_.Forget();
    auto copy = Handle("mp", "dst.bin");
    ASSERT_TRUE(copy->CopyFrom("cloud:/s3/acct/mp/src.bin", true));
    const std::vector<std::string> sent = fault_.Requests();
    EXPECT_EQ(CountRequests(sent, "PUT /mp/dst.bin?partNumber="), 3u);
    EXPECT_EQ(CountRequests(sent, "POST /mp/dst.bin?uploadId="), 1u);
    EXPECT_TRUE(ReadAll("mp", "dst.bin", content.size()) == content);

    EXPECT_FALSE(copy->CopyFrom("cloud:/s3/acct/mp/missing.bin", true));
    EXPECT_EQ(copy->GetLastError(), 2);
}

// A store that fails every part: the error is the call's, no part is
// counted stored, the upload stays recorded for the next try; a store that
// is full refuses the same way. An upload the store lost is dropped.
TEST_F(S3StoreFileHandleTest, AStoreThatFailsEveryPartLeavesTheUploadToRetry) {
    for (const char* bucket : {"status-500", "status-507"}) {
        SCOPED_TRACE(bucket);
        auto handle = Writer(bucket, "f.bin");
        // Starting the upload already fails: nothing is recorded.
        int32_t error = 0;
        EXPECT_FALSE(handle->BeginUpload(10 * kMiB, 5 * kMiB, false, "", &error));
        EXPECT_EQ(error, std::string(bucket) == "status-500" ? 500 : 507);
        EXPECT_EQ(
            credentials_->GetPendingUpload(std::string("cloud:/s3/acct/") + bucket + "/f.bin"), "");
        const std::string small = Pattern(1000, 1);
        IoStatus status;
        EXPECT_EQ(handle->WriteAt(small.data(), small.size(), 0, &status), 0u);
        EXPECT_NE(status.error, 0);
    }
    // The retries of a failing 500 were paused between.
    EXPECT_FALSE(pauses_.Taken().empty());

    // An upload whose parts fail once it is under way.
    const std::string path = "cloud:/s3/acct/mp/fails.bin";
    auto handle = Writer("mp", "fails.bin");
    ASSERT_TRUE(handle->BeginUpload(10 * kMiB, 5 * kMiB, false, "", nullptr));
    const std::string upload = handle->GetUploadId();
    // The store loses the upload: the part is refused as a stale upload
    // (not as a missing file, which the transfer would wait to see come
    // back), and the upload is forgotten, its record too, so that nothing
    // tries to resume it.
    auto lost = std::make_shared<S3AbortMultipartUploadRequest>("fails.bin", upload);
    std::make_shared<S3Connection>(fault_.Bucket("mp"), pool_, pauses_.Pauses())->Request(lost);
    const std::string content = Pattern(10 * kMiB, 4);
    IoStatus status;
    EXPECT_EQ(handle->WriteAt(content.data(), 5 * kMiB, 0, &status), 0u);
    EXPECT_EQ(status.error, ESTALE);
    EXPECT_TRUE(handle->GetParts().empty());
    EXPECT_FALSE(handle->IsUploading());
    EXPECT_EQ(credentials_->GetPendingUpload(path), "");
    // Its other parts are refused without a request.
    fault_.Forget();
    EXPECT_EQ(handle->WriteAt(content.data() + 5 * kMiB, 5 * kMiB, 5 * kMiB, &status), 0u);
    EXPECT_NE(status.error, 0);
    EXPECT_TRUE(fault_.Requests().empty());
    EXPECT_TRUE(handle->Flush(nullptr));  // nothing to complete
    handle->Close();
    // A resume finds nothing to resume; a new start begins afresh without
    // asking the store about the lost upload.
    handle = Writer("mp", "fails.bin");
    int32_t error = 0;
    EXPECT_FALSE(handle->BeginUpload(10 * kMiB, 5 * kMiB, true, "", &error));
    EXPECT_EQ(error, ENOENT);
    handle = Writer("mp", "fails.bin");
    ASSERT_TRUE(handle->BeginUpload(10 * kMiB, 5 * kMiB, false, "", nullptr));
    EXPECT_NE(handle->GetUploadId(), upload);
    EXPECT_EQ(CountRequests(fault_.Requests(), upload), 0u);
    ASSERT_TRUE(WritePart(*handle, content, 5 * kMiB, 1));
    ASSERT_TRUE(WritePart(*handle, content, 5 * kMiB, 2));
    ASSERT_TRUE(handle->Flush(nullptr));
    EXPECT_TRUE(ReadAll("mp", "fails.bin", content.size()) == content);
    EXPECT_EQ(credentials_->GetPendingUpload(path), "");
}

// A recorded upload whose part listing fails is neither abandoned nor
// forgotten, resumed or not: nothing is deleted because the store did not
// answer.
TEST_F(S3StoreFileHandleTest, AFailedPartListingAbandonsNothing) {
    const std::string path = "cloud:/s3/acct/status-500/recorded.bin";
    credentials_->SetPendingUpload(path, "recorded-upload");
    for (bool resume : {true, false}) {
        SCOPED_TRACE(resume);
        fault_.Forget();
        auto handle = Writer("status-500", "recorded.bin");
        int32_t error = 0;
        EXPECT_FALSE(handle->BeginUpload(10 * kMiB, 5 * kMiB, resume, "", &error));
        EXPECT_EQ(error, 500);
        EXPECT_EQ(CountRequests(fault_.Requests(), "DELETE"), 0u);
        EXPECT_EQ(CountRequests(fault_.Requests(), "?uploads"), 0u);
        EXPECT_EQ(credentials_->GetPendingUpload(path), "recorded-upload");
    }
}

// Deleting an object abandons its held upload first; with no upload to
// abandon the delete fails and the object stays.
TEST_F(S3StoreFileHandleTest, DeleteAbandonsAHeldUploadFirst) {
    const std::string content = Pattern(1000, 9);
    auto writer = Writer("mp", "kept.bin");
    ASSERT_EQ(writer->WriteAt(content.data(), content.size(), 0, nullptr), content.size());
    ASSERT_TRUE(writer->BeginUpload(10 * kMiB, 5 * kMiB, false, "", nullptr));
    const std::string upload = writer->GetUploadId();
    // The store loses the upload: abandoning it fails, the object stays.
    auto lost = std::make_shared<S3AbortMultipartUploadRequest>("kept.bin", upload);
    std::make_shared<S3Connection>(fault_.Bucket("mp"), pool_, pauses_.Pauses())->Request(lost);
    int32_t error = 0;
    EXPECT_FALSE(writer->Delete(false, &error));
    EXPECT_EQ(error, 2);
    EXPECT_TRUE(ReadAll("mp", "kept.bin", content.size()) == content);
    writer->Close();

    auto again = Writer("mp", "kept.bin");
    ASSERT_TRUE(again->BeginUpload(10 * kMiB, 5 * kMiB, false, "", nullptr));
    ASSERT_TRUE(again->Delete(false, &error)) << error;
    EXPECT_FALSE(again->IsUploading());
    EXPECT_EQ(credentials_->GetPendingUpload("cloud:/s3/acct/mp/kept.bin"), "");
    EXPECT_EQ(ReadAll("mp", "kept.bin", 10), "");
    // An abandon with nothing recorded sends nothing.
    fault_.Forget();
    EXPECT_FALSE(Handle("mp", "kept.bin")->AbortUpload("", &error));
    EXPECT_EQ(error, 2);
    EXPECT_TRUE(fault_.Requests().empty());
}

}  // namespace
