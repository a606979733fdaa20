// The Google storage requests against gs_fake_server.py, which checks every
// signature from the wire format and keeps objects in memory: the bucket is
// reached by its host name under "localhost".
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/cloud/gs/requests/gs_requests.h"
#include "sync/settings/sync_error.h"
#include "tests/cloud/cloud_test_support.h"

namespace {

using cloudtest::Bytes;
using cloudtest::Text;

using cloudtest::Send;

// Requests here travel through GSConnection to a local server that belongs to the fixture, so each
// test starts with a server of its own. The directory, connection pool and pause recorder come
// from the base class.
class GSServerTest : public CloudServerTest {
protected:
    void SetUp() override {
        const std::string missing = cloudtest::GSFakeServer::HostMissing();
        // This check comes before the port check so that a host lacking what the server needs
        // skips the test instead of failing it.
        if (!missing.empty()) GTEST_SKIP() << "Google storage tests skipped: " << missing;
        ASSERT_NE(server_.port(), 0);
    }
    // Connections made here share one pool and one pause recorder, so pauses_.Taken() covers the
    // waits of all the buckets a test talks to.
    std::shared_ptr<GSConnection> Connect(const std::string& bucket) {
        return std::make_shared<GSConnection>(server_.Bucket(bucket), pool_, pauses_.Pauses());
    }
    // The base class, and with it dir_, is constructed before this member and destroyed after it,
    // so the directory outlasts the server.
    cloudtest::GSFakeServer server_{dir_.path()};
};

TEST_F(GSServerTest, ObjectsArePutReadExaminedCopiedComposedAndDeleted) {
    std::shared_ptr<GSConnection> store = Connect("vudi-bucket");
    // The key mixes characters that have a meaning of their own in URLs with a two-byte UTF-8
    // letter. The "~" also ends the hex escape before it; a hex digit in that place would be read
    // as part of the escape.
    const std::string key = "dir/a b+c=d&e%f\xC3\xA9~.bin";
    auto put = Send(*store, std::make_shared<GSPutObjectRequest>(key, Bytes("first part ")));
    ASSERT_FALSE(put->response.IsError()) << put->response.GetStatus();
    EXPECT_EQ(put->response.etag.size(), 32u);
    Send(*store, std::make_shared<GSPutObjectRequest>("parts/2", Bytes("second")));

    // Counting from 0 in "first part ", offset 6 is the "p", and four bytes from there give
    // "part".
    auto range = Send(*store, std::make_shared<GSGetObjectRequest>(key, 6, 4));
    ASSERT_FALSE(range->response.IsError());
    EXPECT_EQ(Text(range->response.data), "part");
    auto head = Send(*store, std::make_shared<GSHeadObjectRequest>(key));
    ASSERT_FALSE(head->response.IsError());
    EXPECT_EQ(head->response.size, 11);
    EXPECT_EQ(head->response.etag, put->response.etag);
    // The bound only shows that a real, recent time was read, since an unread time would be -1.
    EXPECT_GT(head->response.modification_time, 1600000000);

    auto copy = Send(*store, std::make_shared<GSCopyObjectRequest>("copy of it", key));
    ASSERT_FALSE(copy->response.IsError()) << copy->response.GetStatus();
    EXPECT_EQ(copy->response.etag, put->response.etag);
    EXPECT_GT(copy->response.modification_time, 1600000000);

    // The two sources are joined in the order given. The first still ends in its space, which is
    // why the result reads "first part second".
    auto compose = Send(*store, std::make_shared<GSComposeObjectsRequest>(
                                    "whole", std::vector<std::string>{"copy of it", "parts/2"}));
    ASSERT_FALSE(compose->response.IsError()) << compose->response.GetStatus();
    EXPECT_EQ(compose->response.component_count, 2);
    EXPECT_EQ(
        Text(Send(*store, std::make_shared<GSGetObjectRequest>("whole", 0, 0))->response.data),
        "first part second");

    EXPECT_FALSE(Send(*store, std::make_shared<GSHeadBucketRequest>())->response.IsError());
    EXPECT_FALSE(Send(*store, std::make_shared<GSDeleteObjectRequest>(key))->response.IsError());
    auto gone = Send(*store, std::make_shared<GSHeadObjectRequest>(key));
    EXPECT_EQ(gone->response.GetErrorCode(), 2);
    EXPECT_EQ(Send(*Connect("missing-bucket"), std::make_shared<GSHeadBucketRequest>())
                  ->response.GetErrorCode(),
              2);
    // No waits were recorded, so the two lookups that ended in code 2 were taken as final answers
    // and not tried again.
    EXPECT_TRUE(pauses_.Taken().empty());

    // "whole" exists and was just read with the right secret, so the 403 can only come from the
    // signature.
    GSCredentials wrong = server_.Bucket("vudi-bucket");
    wrong.access_secret = "NOT-THE-SECRET";
    GSConnection refused(wrong, pool_, pauses_.Pauses());
    EXPECT_EQ(
        Send(refused, std::make_shared<GSGetObjectRequest>("whole", 0, 0))->response.GetErrorCode(),
        403);
    // The secret is right and the project header is covered by the signature, so here the server
    // is refusing the project itself.
    GSCredentials other_project = server_.Bucket("vudi-bucket");
    other_project.project = "another";
    GSConnection refused_project(other_project, pool_, pauses_.Pauses());
    EXPECT_EQ(
        Send(refused_project, std::make_shared<GSHeadBucketRequest>())->response.GetErrorCode(),
        403);
}

TEST_F(GSServerTest, ListingsFollowMarkersOverPagesWithPrefixesAndEndWhenTheyLoop) {
    std::shared_ptr<GSConnection> store = Connect("pages-bucket");
    for (const char* key : {"f/", "f/a", "f/b", "f/c", "f/sub/x", "f/sub2/y", "g"}) {
        ASSERT_FALSE(Send(*store, std::make_shared<GSPutObjectRequest>(key, Bytes("x")))
                         ->response.IsError());
    }
    // Forgets the uploads above, so that the request count below covers the listing alone.
    server_.Forget();
    auto all = Send(*store, std::make_shared<GSListObjectsRequest>("f/", -1, "/"));
    ASSERT_FALSE(all->response.IsError());
    std::vector<std::string> names;
    for (const GSListEntry& entry : all->response.entries)
        names.push_back(entry.name + (entry.etag.empty() ? "=folder" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"f/", "f/a", "f/b", "f/c", "f/sub=folder",
                                               "f/sub2=folder"}));
    // Six results arrive over three requests, and the third resumes after "f/c", the fourth
    // result. The marker's slash is encoded in the query.
    EXPECT_EQ(server_.Requests().size(), 3u);
    EXPECT_NE(server_.Requests()[2].find("marker=f%2Fc"), std::string::npos)
        << server_.Requests()[2];

    auto page = Send(*store, std::make_shared<GSListObjectsRequest>("f/", 1, ""));
    ASSERT_FALSE(page->response.IsError());
    EXPECT_EQ(page->response.entries.size(), 1u);
    EXPECT_EQ(page->response.next_marker, "f/");

    // These bucket names select the server's misbehaviour: a truncated page with an empty marker,
    // or the same marker again. No waits may follow, since asking again would not help.
    for (const char* bucket : {"empty-marker", "repeat-marker"}) {
        auto looping = Send(*Connect(bucket), std::make_shared<GSListObjectsRequest>("", -1, ""));
        EXPECT_TRUE(looping->response.IsError()) << bucket;
        EXPECT_TRUE(looping->response.entries.empty());
    }
    EXPECT_TRUE(pauses_.Taken().empty());
    auto broken =
        Send(*Connect("malformed-xml"), std::make_shared<GSListObjectsRequest>("", -1, ""));
    EXPECT_EQ(broken->response.GetErrorCode(), SE_HTTP_CLIENT_ERROR);
    // The recorder was empty just before, so the nine waits belong to this one request: unlike a
    // looping marker, unreadable XML is retried.
    EXPECT_EQ(pauses_.Taken().size(), 9u);
}

// Every character a key may hold, in keys as long as the store allows, and
// replies cut short.
TEST_F(GSServerTest, LongKeysOfEveryCharacterRoundTripAndCutRepliesFail) {
    std::shared_ptr<GSConnection> store = Connect("vudi-long");
    std::string reserved;
    // Covers the 95 printable ASCII characters, from the space to "~". The line after it adds a
    // two-byte and a three-byte UTF-8 character.
    for (int c = 0x20; c < 0x7F; ++c) reserved += static_cast<char>(c);
    reserved += "\xC3\xA9\xE2\x82\xAC";
    std::string key = "d/" + reserved;
    while (key.size() < 1024) key += "x/";
    // The loop adds two bytes at a time and would overshoot by one from an odd length; this holds
    // the key at 1024 either way. The padding is ASCII, so the cut cannot split a character.
    key.resize(1024);
    ASSERT_FALSE(
        Send(*store, std::make_shared<GSPutObjectRequest>(key, Bytes("long")))->response.IsError());
    EXPECT_EQ(Text(Send(*store, std::make_shared<GSGetObjectRequest>(key, 0, 0))->response.data),
              "long");
    auto list = Send(*store, std::make_shared<GSListObjectsRequest>("d/", -1, ""));
    ASSERT_EQ(list->response.entries.size(), 1u);
    // The key comes back through XML here, so characters such as "<", "&" and quotes must survive
    // escaping as well as URL encoding.
    EXPECT_EQ(list->response.entries[0].name, key);

    auto cut = Send(*Connect("cut-short"), std::make_shared<GSListObjectsRequest>("", -1, ""));
    EXPECT_TRUE(cut->response.IsError());
    EXPECT_NE(cut->response.GetError(), 0);
    EXPECT_TRUE(cut->response.entries.empty());
    auto get = Send(*Connect("cut-short"), std::make_shared<GSGetObjectRequest>("k", 0, 0));
    EXPECT_TRUE(get->response.IsError());
}

}  // namespace
