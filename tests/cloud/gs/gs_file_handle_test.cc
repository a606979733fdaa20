// The Google storage object handle against gs_fake_server.py, which keeps
// objects in memory and answers composes of at most 32 sources: uploads in
// part objects joined by composes (in stages through intermediate objects
// past 32 parts) and cleaned up afterwards, resumed from the table after a
// restart, abandoned; ranged reads, server copies and deletions.
#include "sync/cloud/gs/gs_file_handle.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "sync/util/files/file_io.h"
#include "tests/cloud/cloud_test_support.h"
#include "tests/support/soft_assert.h"

namespace {

using cloudtest::Bytes;
using cloudtest::CountRequests;
using cloudtest::Pattern;
using cloudtest::Text;
using cloudtest::WritePart;

using cloudtest::Send;

class GSFileHandleTest : public CloudServerTest {
protected:
    void SetUp() override {
        const std::string missing = cloudtest::GSFakeServer::HostMissing();
        if (!missing.empty()) GTEST_SKIP() << "Google storage tests skipped: " << missing;
        ASSERT_NE(server_.port(), 0);
        credentials_ = std::make_shared<CloudCredentialsStore>();
        services_.credentials = credentials_;
        services_.pool = pool_;
        services_.pauses = pauses_.Pauses();
        for (const char* bucket : {"vudi-files", "malformed-xml"}) {
            credentials_->SetGSCredentials(server_.Bucket(bucket));
        }
    }

    static std::string PathOf(const std::string& bucket, const std::string& key) {
        return "cloud:/gs/acct/" + bucket + "/" + key;
    }
    std::shared_ptr<GSFileHandle> Handle(const std::string& key,
                                         const std::string& bucket = "vudi-files") {
        return std::make_shared<GSFileHandle>(PathOf(bucket, key), services_);
    }
    std::shared_ptr<GSFileHandle> Writer(const std::string& key,
                                         const std::string& bucket = "vudi-files") {
        auto handle = Handle(key, bucket);
        EXPECT_TRUE(handle->Open(kOpenReadWriteCreate, true, 0, 0, false));
        return handle;
    }
    // The object as the store holds it; "<missing>" when it has none.
    std::string Stored(const std::string& key, const std::string& bucket = "vudi-files") {
        GSConnection connection(server_.Bucket(bucket), pool_, pauses_.Pauses());
        auto get = Send(connection, std::make_shared<GSGetObjectRequest>(key, 0, 0));
        if (get->response.IsError()) return "<missing>";
        return Text(get->response.data);
    }
    // The names of the objects under the prefix.
    std::vector<std::string> Listed(const std::string& prefix,
                                    const std::string& bucket = "vudi-files") {
        GSConnection connection(server_.Bucket(bucket), pool_, pauses_.Pauses());
        auto list = Send(connection, std::make_shared<GSListObjectsRequest>(prefix, -1, ""));
        EXPECT_FALSE(list->response.IsError());
        std::vector<std::string> names;
        for (const GSListEntry& entry : list->response.entries) names.push_back(entry.name);
        return names;
    }
    void Put(const std::string& key, const std::string& data,
             const std::string& bucket = "vudi-files") {
        GSConnection connection(server_.Bucket(bucket), pool_, pauses_.Pauses());
        auto put = Send(connection, std::make_shared<GSPutObjectRequest>(key, Bytes(data)));
        ASSERT_FALSE(put->response.IsError());
    }
    // Writes every part of the content, in order.
    static bool WriteAll(GSFileHandle& handle, const std::string& content, uint64_t part_size) {
        const uint64_t parts = (content.size() + part_size - 1) / part_size;
        for (uint64_t number = 1; number <= parts; ++number) {
            if (!WritePart(handle, content, part_size, number)) return false;
        }
        return true;
    }

    cloudtest::GSFakeServer server_{dir_.path()};
    std::shared_ptr<CloudCredentialsStore> credentials_;
    CloudServices services_;
};

// The names an upload's objects take; the intermediate one is the SHA-1 of
// its sources, each followed by a zero byte, in upper-case hexadecimal.
TEST(GSFileHandleNames, PartAndIntermediateNamesFollowTheUploadPrefix) {
    EXPECT_EQ(GSFileHandle::PartName("u", 1), "u/part-1");
    EXPECT_EQ(GSFileHandle::PartName("dir/.sync/f.!sync", 10000), "dir/.sync/f.!sync/part-10000");
    const std::string joined = std::string("u/part-33") + '\0' + "u/part-34" + '\0';
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    std::string hex;
    for (unsigned char byte : digest) {
        static const char kHex[] = "0123456789ABCDEF";
        hex += kHex[byte >> 4];
        hex += kHex[byte & 15];
    }
    EXPECT_EQ(GSFileHandle::IntermediateName("u", {"u/part-33", "u/part-34"}),
              "u/compose-tmp/" + hex);
}

// Parts written out of order are composed once every one is stored; the
// parts are then deleted and the table forgets the upload.
TEST_F(GSFileHandleTest, AnUploadInPartsIsComposedAndCleanedUp) {
    const std::string content = Pattern(100000, 11);
    const std::string path = PathOf("vudi-files", "dir/file.bin");
    auto handle = Writer("dir/file.bin");
    int32_t error = -1;
    ASSERT_TRUE(handle->BeginUpload(content.size(), 16384, false,
                                    PathOf("vudi-files", "dir/.sync/file.bin.!sync"), &error))
        << error;
    EXPECT_EQ(credentials_->GetPendingUpload(path), "dir/.sync/file.bin.!sync");
    EXPECT_TRUE(handle->IsUploading());
    // Nothing exists on the store before the first part.
    EXPECT_TRUE(Listed("dir/.sync/").empty());

    for (uint64_t number : {7, 1, 2, 3, 4, 5})
        ASSERT_TRUE(WritePart(*handle, content, 16384, number));
    EXPECT_EQ(handle->GetSize(nullptr), content.size());
    ASSERT_TRUE(handle->Flush(&error));
    EXPECT_TRUE(handle->IsUploading()) << "composed with a part missing";
    EXPECT_EQ(CountRequests(server_.Requests(), "?compose"), 0u);
    ASSERT_TRUE(WritePart(*handle, content, 16384, 6));
    ASSERT_TRUE(handle->Flush(&error)) << error;
    EXPECT_FALSE(handle->IsUploading());
    EXPECT_EQ(credentials_->GetPendingUpload(path), "");
    EXPECT_EQ(CountRequests(server_.Requests(), "?compose"), 1u);
    EXPECT_TRUE(Stored("dir/file.bin") == content);
    EXPECT_TRUE(Listed("dir/.sync/").empty());

    // Ranged reads of the composed object.
    std::string middle(1000, '\0');
    IoStatus status;
    EXPECT_EQ(handle->ReadAt(middle.data(), 1000, 50000, &status), 1000u);
    EXPECT_EQ(middle, content.substr(50000, 1000));
    std::string tail(100, '\0');
    EXPECT_EQ(handle->ReadAt(tail.data(), 100, content.size() - 10, &status), 10u);
    EXPECT_EQ(status.count, 10u);
    EXPECT_EQ(handle->GetSize(nullptr), content.size());
}

// More sources than one compose takes go through intermediate objects, a
// stage at a time; all of them are removed afterwards.
TEST_F(GSFileHandleTest, ManyPartsAreComposedInStagesThroughIntermediateObjects) {
    struct Case {
        uint64_t parts;
        size_t composes;
        size_t intermediates;
    };
    // 32: one compose. 33: parts 1-32, then that and part 33. 34: two
    // groups of the first stage (parts 33 and 34 the second). 1,025: 32
    // groups, then one of their 32 results, then that and part 1,025.
    for (const Case& c : {Case{32, 1, 0}, Case{33, 2, 1}, Case{34, 3, 2}, Case{1025, 34, 33}}) {
        SCOPED_TRACE(c.parts);
        server_.Forget();
        const std::string key = "stages/" + std::to_string(c.parts);
        const std::string prefix = "tmp/" + std::to_string(c.parts);
        const uint64_t part_size = 7;
        const std::string content =
            Pattern(c.parts * part_size - 3, static_cast<uint32_t>(c.parts));
        auto handle = Writer(key);
        ASSERT_TRUE(handle->BeginUpload(content.size(), part_size, false,
                                        PathOf("vudi-files", prefix), nullptr));
        ASSERT_TRUE(WriteAll(*handle, content, part_size));
        int32_t error = -1;
        ASSERT_TRUE(handle->Flush(&error)) << error;
        const std::vector<std::string> sent = server_.Requests();
        EXPECT_EQ(CountRequests(sent, "?compose"), c.composes);
        EXPECT_EQ(CountRequests(sent, "/compose-tmp/"), c.intermediates * 2)
            << "each intermediate is made once and deleted once";
        EXPECT_TRUE(Stored(key) == content);
        EXPECT_TRUE(Listed(prefix + "/").empty());
    }
}

// A handle made after a restart resumes from the table: the parts already
// stored are taken back, not sent again.
TEST_F(GSFileHandleTest, AnUploadResumesAfterARestartWithTheStoredParts) {
    const std::string content = Pattern(50000, 5);
    const std::string temp = PathOf("vudi-files", ".sync/resumed.!sync");
    {
        auto first = Writer("resumed.bin");
        ASSERT_TRUE(first->BeginUpload(content.size(), 10000, false, temp, nullptr));
        ASSERT_TRUE(WritePart(*first, content, 10000, 1));
        ASSERT_TRUE(WritePart(*first, content, 10000, 2));
        first->Close();
    }
    EXPECT_EQ(credentials_->GetPendingUpload(PathOf("vudi-files", "resumed.bin")),
              ".sync/resumed.!sync");
    server_.Forget();
    auto second = Writer("resumed.bin");
    int32_t error = -1;
    ASSERT_TRUE(second->BeginUpload(content.size(), 10000, true, temp, &error)) << error;
    EXPECT_EQ(second->GetParts().size(), 2u);
    EXPECT_EQ(second->GetSize(nullptr), 20000u);
    for (uint64_t number : {3, 4, 5}) ASSERT_TRUE(WritePart(*second, content, 10000, number));
    ASSERT_TRUE(second->Flush(&error)) << error;
    const std::vector<std::string> sent = server_.Requests();
    EXPECT_EQ(CountRequests(sent, "PUT vudi-files /.sync/resumed.%21sync/part-1"), 0u);
    EXPECT_EQ(CountRequests(sent, "PUT vudi-files /.sync/resumed.%21sync/part-2"), 0u);
    EXPECT_TRUE(Stored("resumed.bin") == content);
}

// What BeginUpload makes of what the table and the store hold.
TEST_F(GSFileHandleTest, BeginUploadChecksTheRecordAgainstThePartObjects) {
    const std::string path = PathOf("vudi-files", "begin.bin");
    const std::string temp = PathOf("vudi-files", "t/begin");
    int32_t error = 0;
    // Resuming with nothing recorded.
    EXPECT_FALSE(Writer("begin.bin")->BeginUpload(100, 10, true, temp, &error));
    EXPECT_EQ(error, ENOENT);
    // A record without a part object: dropped, and a new upload starts even
    // when resuming.
    credentials_->SetPendingUpload(path, "t/old");
    auto handle = Writer("begin.bin");
    ASSERT_TRUE(handle->BeginUpload(100, 10, true, temp, &error)) << error;
    EXPECT_EQ(handle->GetUploadId(), "t/begin");
    EXPECT_EQ(credentials_->GetPendingUpload(path), "t/begin");
    handle->Close();
    // Part 7 and a name that is no part of this handle's: the record is
    // dropped and a new upload starts.
    Put("t/begin/part-7", "0123456789");
    Put("t/begin/part-x", "0123456789");
    handle = Writer("begin.bin");
    ASSERT_TRUE(handle->BeginUpload(100, 10, false, temp, &error)) << error;
    EXPECT_TRUE(handle->GetParts().empty());
    EXPECT_EQ(credentials_->GetPendingUpload(path), "t/begin");
    // A new upload starts clean: what was under its prefix is gone.
    EXPECT_TRUE(Listed("t/begin/").empty());
    handle->Close();
    // Parts of another layout: resuming fails, a fresh start abandons them.
    const std::string layout = PathOf("vudi-files", "t/layout");
    credentials_->SetPendingUpload(path, "t/layout");
    Put("t/layout/part-1", "01234");
    handle = Writer("begin.bin");
    EXPECT_FALSE(handle->BeginUpload(100, 10, true, layout, &error));
    EXPECT_EQ(error, ENOENT);
    handle->Close();
    EXPECT_EQ(Listed("t/layout/").size(), 1u);
    handle = Writer("begin.bin");
    ASSERT_TRUE(handle->BeginUpload(100, 10, false, layout, &error)) << error;
    EXPECT_TRUE(handle->GetParts().empty());
    EXPECT_TRUE(Listed("t/layout/").empty());
    EXPECT_EQ(credentials_->GetPendingUpload(path), "t/layout");
    // No temporary path: nowhere to put the parts.
    auto bare = Writer("bare.bin");
    EXPECT_FALSE(bare->BeginUpload(100, 10, false, "", &error));
    EXPECT_EQ(error, EINVAL);
    EXPECT_EQ(credentials_->GetPendingUpload(PathOf("vudi-files", "bare.bin")), "");
}

// Sizes and offsets derived from an entry that the upload cannot take are
// errors of the call: nothing is sent and nothing aborts.
TEST_F(GSFileHandleTest, PartsOutsideTheUploadAreRefusedWithoutARequest) {
    auto handle = Writer("refused.bin");
    int32_t error = 0;
    EXPECT_FALSE(handle->BeginUpload(100, 0, false, PathOf("vudi-files", "t/r"), &error));
    EXPECT_EQ(error, EINVAL);
    ASSERT_TRUE(handle->BeginUpload(100, 10, false, PathOf("vudi-files", "t/r"), &error));
    server_.Forget();
    const std::string data(20, 'x');
    struct Case {
        uint32_t length;
        uint64_t offset;
    };
    for (const Case& c :
         {Case{10, 5}, Case{20, 10}, Case{10, 100}, Case{5, 10}, Case{10, UINT64_MAX - 5}}) {
        SCOPED_TRACE(c.offset);
        IoStatus status;
        EXPECT_EQ(handle->WriteAt(data.data(), c.length, c.offset, &status), 0u);
        EXPECT_EQ(status.error, EINVAL);
    }
    EXPECT_TRUE(server_.Requests().empty());
    // Writing with no upload at an offset past 0.
    auto plain = Writer("plain.bin");
    IoStatus status;
    EXPECT_EQ(plain->WriteAt(data.data(), 10, 10, &status), 0u);
    EXPECT_EQ(status.error, EINVAL);
}

// A whole-file write at offset 0 abandons a begun upload (its part objects
// go) and puts the object; a shorter one is part 1.
TEST_F(GSFileHandleTest, AWholeFileWriteReplacesAnUpload) {
    const std::string content = Pattern(30, 2);
    auto handle = Writer("whole.bin");
    ASSERT_TRUE(handle->BeginUpload(30, 10, false, PathOf("vudi-files", "t/whole"), nullptr));
    ASSERT_TRUE(WritePart(*handle, content, 10, 1));
    EXPECT_EQ(Listed("t/whole/").size(), 1u);
    IoStatus status;
    ASSERT_EQ(handle->WriteAt(content.data(), 30, 0, &status), 30u);
    EXPECT_FALSE(handle->IsUploading());
    EXPECT_TRUE(Listed("t/whole/").empty());
    EXPECT_EQ(credentials_->GetPendingUpload(PathOf("vudi-files", "whole.bin")), "");
    EXPECT_EQ(Stored("whole.bin"), content);
}

// The trash abandons an entry's upload on a fresh handle by its temporary
// path; another handle's own upload stays as it is.
TEST_F(GSFileHandleTest, AbortUploadDeletesTheUploadOfTheTemporaryPath) {
    const std::string content = Pattern(30, 4);
    auto other = Writer("other.bin");
    ASSERT_TRUE(other->BeginUpload(30, 10, false, PathOf("vudi-files", "t/other"), nullptr));
    ASSERT_TRUE(WritePart(*other, content, 10, 1));
    auto mine = Writer("mine.bin");
    ASSERT_TRUE(mine->BeginUpload(30, 10, false, PathOf("vudi-files", "t/mine"), nullptr));
    ASSERT_TRUE(WritePart(*mine, content, 10, 1));
    Put("t/other-sibling", "kept");

    int32_t error = -1;
    ASSERT_TRUE(mine->AbortUpload(PathOf("vudi-files", "t/other"), &error)) << error;
    EXPECT_TRUE(Listed("t/other/").empty());
    EXPECT_EQ(Stored("t/other-sibling"), "kept");
    EXPECT_EQ(credentials_->GetPendingUpload(PathOf("vudi-files", "other.bin")), "");
    EXPECT_TRUE(mine->IsUploading());
    EXPECT_EQ(Listed("t/mine/").size(), 1u);

    // A fresh handle with neither a path nor an upload has nothing to abandon.
    EXPECT_FALSE(Handle("mine.bin")->AbortUpload("", &error));
    EXPECT_EQ(error, ENOENT);
    // Deleting the object abandons its upload first; the object itself was
    // never made.
    EXPECT_FALSE(mine->Delete(false, &error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_TRUE(Listed("t/mine/").empty());
    EXPECT_FALSE(mine->IsUploading());
}

// A listing that fails deletes nothing: not the parts of an abandoned
// upload, not those of a recorded one; and no upload starts over them.
TEST_F(GSFileHandleTest, AFailedListingDeletesNothing) {
    const std::string path = PathOf("malformed-xml", "kept.bin");
    const std::string temp = PathOf("malformed-xml", "t/kept");
    credentials_->SetPendingUpload(path, "t/kept");
    Put("t/kept/part-1", "0123456789", "malformed-xml");
    int32_t error = 0;
    EXPECT_FALSE(Handle("kept.bin", "malformed-xml")->AbortUpload(temp, &error));
    EXPECT_NE(error, 0);
    for (bool resume : {true, false}) {
        auto handle = Writer("kept.bin", "malformed-xml");
        error = 0;
        EXPECT_FALSE(handle->BeginUpload(30, 10, resume, temp, &error));
        EXPECT_NE(error, 0);
    }
    auto fresh = Writer("fresh.bin", "malformed-xml");
    EXPECT_FALSE(fresh->BeginUpload(30, 10, false, temp, &error));
    EXPECT_EQ(credentials_->GetPendingUpload(path), "t/kept");
    EXPECT_EQ(credentials_->GetPendingUpload(PathOf("malformed-xml", "fresh.bin")), "");
    EXPECT_EQ(CountRequests(server_.Requests(), "DELETE"), 0u);
    EXPECT_EQ(Stored("t/kept/part-1", "malformed-xml"), "0123456789");
}

// A failed intermediate compose keeps every object and the upload: writing
// the lost part again completes it.
TEST_F(GSFileHandleTest, AFailedComposeKeepsTheUploadForAnotherFlush) {
    const uint64_t part_size = 3;
    const std::string content = Pattern(40 * part_size, 8);
    auto handle = Writer("retried.bin");
    ASSERT_TRUE(handle->BeginUpload(content.size(), part_size, false,
                                    PathOf("vudi-files", "t/retried"), nullptr));
    ASSERT_TRUE(WriteAll(*handle, content, part_size));
    {
        GSConnection connection(server_.Bucket("vudi-files"), pool_, pauses_.Pauses());
        Send(connection, std::make_shared<GSDeleteObjectRequest>("t/retried/part-5"));
    }
    int32_t error = 0;
    EXPECT_FALSE(handle->Flush(&error));
    EXPECT_NE(error, 0);
    EXPECT_TRUE(handle->IsUploading());
    EXPECT_EQ(Listed("t/retried/part-").size(), 39u);
    EXPECT_EQ(Stored("retried.bin"), "<missing>");
    ASSERT_TRUE(WritePart(*handle, content, part_size, 5));
    ASSERT_TRUE(handle->Flush(&error)) << error;
    EXPECT_TRUE(Stored("retried.bin") == content);
    EXPECT_TRUE(Listed("t/retried/").empty());
}

// Copies run on the server in one request and stay in the bucket; Create
// makes an empty object on a closed handle only.
TEST_F(GSFileHandleTest, CopiesCreatesAndDeletes) {
    Put("source.txt", "copied on the server");
    auto copy = Handle("copy.txt");
    ASSERT_TRUE(copy->CopyFrom(PathOf("vudi-files", "source.txt"), kEntryFile));
    EXPECT_EQ(Stored("copy.txt"), "copied on the server");
    EXPECT_EQ(CountRequests(server_.Requests(), "PUT vudi-files /copy.txt"), 1u);
    EXPECT_FALSE(copy->CopyFrom(PathOf("elsewhere", "source.txt"), kEntryFile));
    EXPECT_EQ(copy->GetLastError(), EXDEV);
    EXPECT_FALSE(copy->CopyFrom(PathOf("vudi-files", "absent.txt"), kEntryFile));
    EXPECT_EQ(copy->GetLastError(), ENOENT);

    auto empty = Handle("empty.txt");
    ASSERT_TRUE(empty->Create(false));
    EXPECT_EQ(Stored("empty.txt"), "");
    ASSERT_TRUE(empty->Open(kOpenReadWriteCreate, true, 0, 0, false));
    EXPECT_FALSE(empty->Create(false));
    EXPECT_EQ(empty->GetLastError(), EBUSY);
    int32_t error = -1;
    ASSERT_TRUE(copy->Delete(false, &error));
    EXPECT_EQ(Stored("copy.txt"), "<missing>");
    EXPECT_FALSE(copy->Delete(false, &error));
    EXPECT_EQ(error, ENOENT);
}

}  // namespace
