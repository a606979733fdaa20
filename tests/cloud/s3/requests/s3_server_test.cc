// The S3 requests against real servers on loopback: s3rver for objects,
// listings and the multipart calls it offers; the fault server's small store
// for the multipart calls s3rver lacks (part copies, part and upload
// listings, abort) and for the failures no real server shows.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "sync/cloud/s3/requests/s3_multipart_requests.h"
#include "sync/cloud/s3/requests/s3_object_requests.h"
#include "sync/cloud/s3/s3_store.h"
#include "sync/settings/sync_error.h"
#include "tests/cloud/cloud_test_support.h"
#include "tests/fs/log_lines.h"

namespace {

using cloudtest::Bytes;
using cloudtest::Text;

using cloudtest::Send;

// Byte i is seed plus (i * 7) % 61, so with 'A' the text starts 'A', 'H', 'O' and byte 9 is 'C'
// (63 % 61 = 2). It repeats after 61 bytes, so a read at the wrong offset shows unless it is off
// by a multiple of 61. Seeds 'a' and 's' run past 127, which also puts non-ASCII bytes into the
// bodies.
std::string S3ServerPattern(size_t size, char seed) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + (i * 7) % 61);
    return text;
}

class S3rverTest : public CloudServerTest {
protected:
    // A skip or a failed ASSERT here returns at once and gtest then leaves the test body out, so
    // the tests can use server_ and connection_ without checking them for null.
    void SetUp() override {
        const std::string missing = cloudtest::S3rverMissing();
        if (!missing.empty()) GTEST_SKIP() << "s3rver tests skipped: " << missing;
        server_ = std::make_unique<cloudtest::S3rver>(dir_.Path("s3rver"), "vudi-test");
        ASSERT_TRUE(server_->ok()) << "s3rver did not start";
        connection_ =
            std::make_shared<S3Connection>(server_->Credentials(), pool_, pauses_.Pauses());
    }

    // Declared before connection_, so the fixture drops its connection first and stops the server
    // afterwards.
    std::unique_ptr<cloudtest::S3rver> server_;
    std::shared_ptr<S3Connection> connection_;
};

// The steps build on each other: the copy needs the put object, and the last reads need it
// deleted. The ETag of the put is the reference for the later HEAD and copy.
TEST_F(S3rverTest, ObjectsArePutReadByRangeExaminedCopiedAndDeleted) {
    const std::string content = S3ServerPattern(100000, 'A');
    auto put =
        Send(*connection_, std::make_shared<S3PutObjectRequest>("dir/a b.bin", Bytes(content)));
    ASSERT_FALSE(put->response.IsError()) << put->response.GetStatus();
    // For a plain put the ETag is the MD5 of the body, 32 hex digits. The service sends it in
    // quotes, and the response has already removed them.
    EXPECT_EQ(put->response.etag.size(), 32u);
    EXPECT_EQ(put->response.etag.find('"'), std::string::npos);

    // Offset 0 with length 0 asks for the whole object, not for an empty range.
    auto whole = Send(*connection_, std::make_shared<S3GetObjectRequest>("dir/a b.bin", 0, 0));
    ASSERT_FALSE(whole->response.IsError());
    EXPECT_EQ(Text(whole->response.data), content);
    // The last two arguments are offset and length, so this expects bytes 100 to 149.
    auto range = Send(*connection_, std::make_shared<S3GetObjectRequest>("dir/a b.bin", 100, 50));
    ASSERT_FALSE(range->response.IsError());
    EXPECT_EQ(Text(range->response.data), content.substr(100, 50));

    auto head = Send(*connection_, std::make_shared<S3HeadObjectRequest>("dir/a b.bin"));
    ASSERT_FALSE(head->response.IsError());
    EXPECT_EQ(head->response.size, 100000);
    EXPECT_EQ(head->response.etag, put->response.etag);
    // The bound only shows that a time was really parsed; an object without one reports -1, as the
    // missing object below does.
    EXPECT_GT(head->response.modification_time, 1600000000);

    auto copy =
        Send(*connection_, std::make_shared<S3CopyObjectRequest>("copy/of it", "dir/a b.bin"));
    ASSERT_FALSE(copy->response.IsError()) << copy->response.GetStatus();
    // The ETag depends on the content and not on the key, so the copy has the ETag of its source.
    EXPECT_EQ(copy->response.etag, put->response.etag);
    EXPECT_GT(copy->response.modification_time, 1600000000);
    auto copied = Send(*connection_, std::make_shared<S3GetObjectRequest>("copy/of it", 0, 0));
    EXPECT_EQ(Text(copied->response.data), content);

    auto bucket = Send(*connection_, std::make_shared<S3HeadBucketRequest>());
    EXPECT_FALSE(bucket->response.IsError());

    auto gone = Send(*connection_, std::make_shared<S3DeleteObjectRequest>("dir/a b.bin"));
    EXPECT_FALSE(gone->response.IsError());
    auto missing = Send(*connection_, std::make_shared<S3HeadObjectRequest>("dir/a b.bin"));
    EXPECT_EQ(missing->response.GetStatus(), 404);
    // A 404 keeps its HTTP status but gets error code 2, the value of ENOENT. Other refusals, such
    // as the 403 in the next test, keep the status as their code.
    EXPECT_EQ(missing->response.GetErrorCode(), 2);
    EXPECT_EQ(missing->response.etag, "");
    EXPECT_EQ(missing->response.modification_time, -1);
    // A reply to HEAD has no body while a failed GET can carry an error document, so the mapping
    // to 2 is checked for both.
    auto missing_get =
        Send(*connection_, std::make_shared<S3GetObjectRequest>("dir/a b.bin", 0, 0));
    EXPECT_EQ(missing_get->response.GetErrorCode(), 2);
    // None of these was retried.
    EXPECT_TRUE(pauses_.Taken().empty());
}

TEST_F(S3rverTest, AnUnknownAccessIdIsRefusedAndNotRetried) {
    // A copy, so the fixture's own connection keeps the right credentials. The second connection
    // shares the pool and the pause log, which is why the empty log below speaks for it too.
    S3Credentials wrong = server_->Credentials();
    wrong.access_id = "NOT-S3RVER";
    S3Connection refused(wrong, pool_, pauses_.Pauses());
    auto put = Send(refused, std::make_shared<S3PutObjectRequest>("k", Bytes("x")));
    EXPECT_EQ(put->response.GetStatus(), 403);
    EXPECT_EQ(put->response.GetErrorCode(), 403);
    EXPECT_TRUE(pauses_.Taken().empty());
}

TEST_F(S3rverTest, AListingFollowsEveryPageOfMoreThanAThousandKeys) {
    StartTestLog();
    // Put in parallel through the futures.
    std::vector<std::future<std::shared_ptr<S3PutObjectRequest>>> puts;
    // A page of an S3 listing holds at most 1000 keys, so 1030 need a second one. The four-digit
    // padding makes the byte order of the keys their numeric order; without it "many/10" would
    // come before "many/2".
    for (int i = 0; i < 1030; ++i) {
        char name[32];
        snprintf(name, sizeof(name), "many/%04d", i);
        puts.push_back(connection_->RequestAsync(
            std::make_shared<S3PutObjectRequest>(name, Bytes(std::to_string(i)))));
    }
    // Each get() waits for its put, so every object is stored before the listing starts.
    for (auto& put : puts) ASSERT_FALSE(put.get()->response.IsError());
    // With "/" as delimiter this key is folded into one folder entry, while "other" lies outside
    // the prefix and must not appear.
    Send(*connection_, std::make_shared<S3PutObjectRequest>("many/sub/x", Bytes("x")));
    Send(*connection_, std::make_shared<S3PutObjectRequest>("other", Bytes("o")));

    auto versions = std::make_shared<S3ListVersions>();
    // A limit of -1 follows the pages to the end; the request further down gives 2 and stops after
    // one page.
    auto all =
        Send(*connection_, std::make_shared<S3ListObjectsRequest>("many/", -1, "/", versions));
    ASSERT_FALSE(all->response.IsError());
    // 1030 objects and one folder. The folder sorts after the digits, so objects 0 to 1029 keep
    // their index.
    ASSERT_EQ(all->response.entries.size(), 1031u);
    EXPECT_EQ(all->response.entries[0].key, "many/0000");
    // The body is the number in decimal, so object 0 holds the single byte "0".
    EXPECT_EQ(all->response.entries[0].size, 1u);
    EXPECT_EQ(all->response.entries[1029].key, "many/1029");
    size_t folders = 0;
    for (const S3ListEntry& entry : all->response.entries) {
        // A folder entry has no ETag and no time, which is how it is told from an object. Its key
        // comes without the trailing slash.
        if (entry.etag.empty()) {
            ++folders;
            EXPECT_EQ(entry.key, "many/sub");
            EXPECT_EQ(entry.modification_time, -1);
        } else {
            EXPECT_GT(entry.modification_time, 1600000000);
        }
    }
    EXPECT_EQ(folders, 1u);
    // An empty marker means the listing is complete. The limited page below keeps a marker,
    // because more keys follow it.
    EXPECT_TRUE(all->response.next_marker.empty());

    // One page of at most 2.
    auto page =
        Send(*connection_, std::make_shared<S3ListObjectsRequest>("many/", 2, "/", versions));
    ASSERT_FALSE(page->response.IsError());
    EXPECT_EQ(page->response.entries.size(), 2u);
    EXPECT_FALSE(page->response.next_marker.empty());
}

TEST_F(S3rverTest, AMultipartUploadIsStartedFilledAndCompleted) {
    // S3 wants at least 5 MiB in every part but the last, so the first part is exactly that and
    // only the second may be short.
    const std::string first = S3ServerPattern(5 * 1024 * 1024, 'a');
    const std::string second = S3ServerPattern(1000, 'b');
    auto init = Send(*connection_, std::make_shared<S3InitMultipartUploadRequest>("up/big.bin"));
    ASSERT_FALSE(init->response.IsError());
    const std::string upload = init->response.upload_id;
    ASSERT_FALSE(upload.empty());
    std::vector<S3PartInfo> parts;
    int number = 1;
    for (const std::string* data : {&first, &second}) {
        auto part = Send(*connection_, std::make_shared<S3UploadPartRequest>("up/big.bin", number,
                                                                             upload, Bytes(*data)));
        ASSERT_FALSE(part->response.IsError()) << part->response.GetStatus();
        EXPECT_EQ(part->response.part.part_number, static_cast<uint64_t>(number));
        EXPECT_EQ(part->response.part.size, data->size());
        EXPECT_EQ(part->response.part.etag.find('"'), std::string::npos);
        // The completion takes the parts as the uploads returned them, in ascending order and with
        // unquoted ETags.
        parts.push_back(part->response.part);
        ++number;
    }
    auto complete = Send(*connection_, std::make_shared<S3CompleteMultipartUploadRequest>(
                                           "up/big.bin", upload, parts));
    ASSERT_FALSE(complete->response.IsError()) << complete->response.GetStatus();
    EXPECT_EQ(complete->response.key, "up/big.bin");
    // Unlike the ETag of a put or a part, the one from a completion keeps its quotes, so the two
    // forms can't be compared directly.
    EXPECT_EQ(complete->response.etag.front(), '"');
    auto back = Send(*connection_, std::make_shared<S3GetObjectRequest>("up/big.bin", 0, 0));
    EXPECT_EQ(Text(back->response.data), first + second);
}

class S3FaultStoreTest : public CloudServerTest {
protected:
    void SetUp() override { ASSERT_NE(fault_.port(), 0); }
    // The bucket name selects how the fault server behaves. Every call makes a new connection, but
    // all share the fixture's pool and pause log.
    std::shared_ptr<S3Connection> Connect(const std::string& bucket) {
        return std::make_shared<S3Connection>(fault_.Bucket(bucket), pool_, pauses_.Pauses());
    }
    // Starts with the fixture, before SetUp looks at its port. The directory belongs to the base
    // class and so exists by then.
    cloudtest::FaultServer fault_{dir_.path()};
};

TEST_F(S3FaultStoreTest, PartsAreCopiedListedOverPagesCompletedAndUploadsAborted) {
    std::shared_ptr<S3Connection> store = Connect("mp");
    const std::string source = S3ServerPattern(3000, 's');
    ASSERT_FALSE(Send(*store, std::make_shared<S3PutObjectRequest>("src obj", Bytes(source)))
                     ->response.IsError());
    auto init = Send(*store, std::make_shared<S3InitMultipartUploadRequest>("dst"));
    const std::string upload = init->response.upload_id;
    ASSERT_FALSE(upload.empty());
    // The ranges start at 0, 1000 and 2000 and cover the 3000 bytes without gap or overlap. Parts
    // this small are accepted by this store.
    for (int number = 1; number <= 3; ++number) {
        auto copy = Send(*store, std::make_shared<S3UploadPartCopyRequest>(
                                     "dst", number, upload, "src obj", (number - 1) * 1000, 1000));
        ASSERT_FALSE(copy->response.IsError());
        EXPECT_EQ(copy->response.part.size, 1000u);
        EXPECT_EQ(copy->response.part.etag.size(), 32u);  // trimmed
    }
    auto data =
        Send(*store, std::make_shared<S3UploadPartRequest>("dst", 4, upload, Bytes("tail")));
    ASSERT_FALSE(data->response.IsError());

    // Two parts a page: three pages, all parts once, the ETags as received.
    auto listed = Send(*store, std::make_shared<S3ListPartsRequest>("dst", upload));
    ASSERT_FALSE(listed->response.IsError());
    ASSERT_EQ(listed->response.parts.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        // Numbers run from 1 without a gap, so no part was lost or repeated where one page meets
        // the next.
        EXPECT_EQ(listed->response.parts[i].part_number, i + 1);
        EXPECT_EQ(listed->response.parts[i].etag.front(), '"');
    }
    EXPECT_EQ(listed->response.parts[3].size, 4u);
    // The listed parts go on unchanged, quotes included. The completion therefore has to take
    // quoted ETags here and trimmed ones in the s3rver test.
    auto complete = Send(*store, std::make_shared<S3CompleteMultipartUploadRequest>(
                                     "dst", upload, listed->response.parts));
    ASSERT_FALSE(complete->response.IsError());
    auto back = Send(*store, std::make_shared<S3GetObjectRequest>("dst", 0, 0));
    EXPECT_EQ(Text(back->response.data), source + "tail");

    // Unfinished uploads, listed over pages, then aborted one by one.
    std::vector<std::string> started;
    // "other" is started too but lies outside the prefix "u/", so three of the four uploads are
    // listed and it is never aborted.
    for (const char* key : {"u/a", "u/b", "u/c", "other"}) {
        started.push_back(
            Send(*store, std::make_shared<S3InitMultipartUploadRequest>(key))->response.upload_id);
    }
    auto uploads = Send(*store, std::make_shared<S3ListMultipartUploadsRequest>("u/"));
    ASSERT_FALSE(uploads->response.IsError());
    ASSERT_EQ(uploads->response.uploads.size(), 3u);
    EXPECT_EQ(uploads->response.uploads[2].key, "u/c");
    EXPECT_EQ(uploads->response.uploads[2].upload_id, started[2]);
    EXPECT_EQ(uploads->response.uploads[2].initiated, "2020-01-01T00:00:00.000Z");
    for (const S3UploadInfo& info : uploads->response.uploads) {
        auto abort =
            Send(*store, std::make_shared<S3AbortMultipartUploadRequest>(info.key, info.upload_id));
        EXPECT_FALSE(abort->response.IsError());
    }
    EXPECT_TRUE(Send(*store, std::make_shared<S3ListMultipartUploadsRequest>("u/"))
                    ->response.uploads.empty());
    // This upload was aborted in the loop above, so a second abort finds nothing and reports 2.
    auto unknown = Send(*store, std::make_shared<S3AbortMultipartUploadRequest>("u/a", started[0]));
    EXPECT_EQ(unknown->response.GetErrorCode(), 2);
    EXPECT_TRUE(pauses_.Taken().empty());
}

// The store checks every signature from the wire format (s3rver checks only
// the access id): keys that need encoding, parameters, bodies and methods
// all sign as the service computes it, and a wrong secret is refused.
TEST_F(S3FaultStoreTest, SignaturesHoldForEveryKindOfRequestAndAWrongSecretIsRefused) {
    std::shared_ptr<S3Connection> store = Connect("mp");
    // The space, '+', '=', '&', '%' and the two UTF-8 bytes must be percent-encoded the same way
    // in the URL and in the signed text, while '/' and '~' stay as they are. The '~' also ends the
    // hex escape before it, which would swallow a following hex digit.
    const std::string key = "dir/a b+c=d&e%f\xC3\xA9~.bin";
    auto put = Send(*store, std::make_shared<S3PutObjectRequest>(key, Bytes("signed body")));
    ASSERT_FALSE(put->response.IsError()) << put->response.GetStatus();
    auto get = Send(*store, std::make_shared<S3GetObjectRequest>(key, 0, 0));
    ASSERT_FALSE(get->response.IsError()) << get->response.GetStatus();
    EXPECT_EQ(Text(get->response.data), "signed body");
    auto init = Send(*store, std::make_shared<S3InitMultipartUploadRequest>(key));
    ASSERT_FALSE(init->response.IsError()) << init->response.GetStatus();
    auto part = Send(*store, std::make_shared<S3UploadPartRequest>(key, 1, init->response.upload_id,
                                                                   Bytes("one")));
    ASSERT_FALSE(part->response.IsError());
    auto complete = Send(
        *store, std::make_shared<S3CompleteMultipartUploadRequest>(
                    key, init->response.upload_id, std::vector<S3PartInfo>{part->response.part}));
    ASSERT_FALSE(complete->response.IsError()) << complete->response.GetStatus();
    EXPECT_TRUE(pauses_.Taken().empty());

    // Only the secret differs. The access id is still known to the store, so the refusal can come
    // only from the signature.
    S3Credentials wrong = fault_.Bucket("mp");
    wrong.access_secret = "NOT-FAULT";
    S3Connection refused(wrong, pool_, pauses_.Pauses());
    auto denied = Send(refused, std::make_shared<S3GetObjectRequest>(key, 0, 0));
    EXPECT_EQ(denied->response.GetStatus(), 403);
    EXPECT_EQ(denied->response.GetErrorCode(), 403);
    EXPECT_TRUE(pauses_.Taken().empty());
}

TEST_F(S3FaultStoreTest, BrokenRepliesAreRetriedFailuresAndLoopingListingsEnd) {
    for (const char* bucket : {"malformed-xml", "missing-element", "deep-xml"}) {
        SCOPED_TRACE(bucket);
        // A new log for each bucket, so the count below starts at zero. Nine pauses mean ten
        // tries.
        cloudtest::PauseLog pauses;
        S3Connection connection(fault_.Bucket(bucket), pool_, pauses.Pauses());
        auto list = Send(connection, std::make_shared<S3ListObjectsRequest>("", -1, ""));
        EXPECT_TRUE(list->response.IsError());
        // The server did answer, but the reply could not be read, so the code is the client's own
        // and not an HTTP status.
        EXPECT_EQ(list->response.GetErrorCode(), SE_HTTP_CLIENT_ERROR);
        EXPECT_TRUE(list->response.entries.empty());
        EXPECT_EQ(pauses.Taken().size(), 9u);
    }
    // Clears the requests of the first loop; otherwise the count after the next one would include
    // them.
    fault_.Forget();
    // These replies parse, so asking again would not help and no pause is taken. An empty marker
    // leaves nothing to continue with, a repeated one shows on the second page, and a cycle only
    // on the third, which comparing with just the last marker would miss. Entries already read are
    // dropped, so a caller never takes a partial listing for a full one.
    for (const char* bucket : {"empty-marker", "repeat-marker", "cycle-marker"}) {
        SCOPED_TRACE(bucket);
        cloudtest::PauseLog pauses;
        S3Connection connection(fault_.Bucket(bucket), pool_, pauses.Pauses());
        auto list = Send(connection, std::make_shared<S3ListObjectsRequest>("", -1, ""));
        EXPECT_TRUE(list->response.IsError());
        EXPECT_TRUE(list->response.entries.empty());
        EXPECT_TRUE(pauses.Taken().empty());
    }
    // Pages asked: one, two and three; never more.
    EXPECT_EQ(fault_.Requests().size(), 1u + 2u + 3u);
    // Part listings need the same guard against a repeated marker. The temporary connection lives
    // until Send returns.
    auto parts = Send(*Connect("parts-repeat"), std::make_shared<S3ListPartsRequest>("k", "U"));
    EXPECT_TRUE(parts->response.IsError());
    EXPECT_TRUE(parts->response.parts.empty());
}

TEST_F(S3FaultStoreTest, AnEndpointWithoutNextMarkersIsListedInTheSecondVersion) {
    StartTestLog();
    // Both listings below share this set; it is what carries the finding of the first over to the
    // second.
    auto versions = std::make_shared<S3ListVersions>();
    std::shared_ptr<S3Connection> connection = Connect("v2-only");
    auto first = Send(*connection, std::make_shared<S3ListObjectsRequest>("", -1, "", versions));
    ASSERT_FALSE(first->response.IsError());
    std::vector<std::string> keys;
    for (const S3ListEntry& entry : first->response.entries) keys.push_back(entry.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
    // The switch to the second version costs one pause of 1000, and that happens only in the first
    // listing.
    EXPECT_EQ(pauses_.Taken(), std::vector<uint32_t>{1000});
    EXPECT_TRUE(LogHasLine("Looks like endpoint " + fault_.Endpoint() +
                           " does not support list-objects-v1"));
    EXPECT_TRUE(versions->UsesV2(fault_.Endpoint()));
    fault_.Forget();
    auto second = Send(*connection, std::make_shared<S3ListObjectsRequest>("", -1, "", versions));
    ASSERT_FALSE(second->response.IsError());
    const std::vector<std::string> sent = fault_.Requests();
    // Two pages and no request in the first version. The parameters go out in alphabetical order,
    // an empty prefix is still sent, and t2 is the token from the first page's reply.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], "GET /v2-only/?list-type=2&prefix=");
    EXPECT_EQ(sent[1], "GET /v2-only/?continuation-token=t2&list-type=2&prefix=");
}

// The file layer's listing of an S3 folder teaches the set its services
// carry (the core's), so the core's next listing asks in the second version
// at once.
TEST_F(S3FaultStoreTest, AFolderListingTeachesTheCoresSetOfSecondVersionEndpoints) {
    StartTestLog();
    auto credentials = std::make_shared<CloudCredentialsStore>();
    credentials->SetS3Credentials(fault_.Bucket("v2-only"));
    CloudServices services;
    services.credentials = credentials;
    services.pool = pool_;
    services.pauses = pauses_.Pauses();
    services.s3_list_versions = std::make_shared<S3ListVersions>();
    // The constructor already runs the listing, so the error and the learned endpoint can be read
    // right after it.
    S3DirectoryEnumImpl folder("cloud:/s3/any/v2-only", services);
    EXPECT_EQ(folder.GetError(), 0);
    EXPECT_TRUE(services.s3_list_versions->UsesV2(fault_.Endpoint()));
    fault_.Forget();
    // A new folder object with the same services: what was learned lives in the shared set and not
    // in the first object.
    S3DirectoryEnumImpl again("cloud:/s3/any/v2-only", services);
    EXPECT_EQ(again.GetError(), 0);
    const std::vector<std::string> sent = fault_.Requests();
    ASSERT_FALSE(sent.empty());
    // Only the first request matters here. It is already in the second version, with the delimiter
    // "/" encoded as %2F.
    EXPECT_EQ(sent[0], "GET /v2-only/?delimiter=%2F&list-type=2&prefix=");
}

TEST_F(S3FaultStoreTest, AnHttpsEndpointWhoseCertificateDoesNotVerifyGetsNoRequest) {
    // The server needs these files to offer TLS, so they are made before it starts.
    ASSERT_TRUE(httptest::MakeTestCertificates(dir_.path()));
    httptest::RecordingServer server(dir_.path(), "server", "ok");
    ASSERT_NE(server.port(), 0);
    S3Credentials credentials = fault_.Bucket("b");
    credentials.endpoint = "127.0.0.1:" + std::to_string(server.port());
    credentials.protocol = "https";
    S3Connection connection(credentials, pool_, pauses_.Pauses());
    auto get = Send(connection, std::make_shared<S3GetObjectRequest>("k", 0, 0));
    EXPECT_TRUE(get->response.IsError());
    // Status 0 means that no HTTP reply came; the failure shows in GetError instead. The server
    // received nothing, so the signed request never left the client.
    EXPECT_EQ(get->response.GetStatus(), 0);
    EXPECT_NE(get->response.GetError(), 0);
    EXPECT_EQ(server.Received(), "");
}

}  // namespace
