// The Azure Blob requests: what they send and how they read replies, alone
// and against a real azurite (its blob service, with its documented
// development account, path style on loopback).
#include "sync/cloud/azure/requests/az_blob_requests.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "sync/settings/sync_error.h"
#include "sync/util/base64.h"
#include "tests/cloud/cloud_test_support.h"

namespace {

using cloudtest::Bytes;
using cloudtest::Text;

// The reply carries a status and a body and no headers, so a test whose parser looks at headers
// sets them on the returned value itself.
HttpClientResponse AzBlobRequestsReply(int32_t status, const std::string& body) {
    HttpClientResponse reply;
    reply.status = status;
    reply.body = ByteVector(body.data(), body.size());
    return reply;
}

// Serves the tests that build a request without sending it. The endpoint keeps its default, which
// is enough because the expectations look at the query string and not at the host.
AzCredentials Container() {
    AzCredentials credentials;
    credentials.account = "acct";
    credentials.key = "a2V5";
    credentials.container = "box";
    return credentials;
}

// The size is left unset: a block list document names blocks by their identifiers alone.
AzBlockInfo Block(const std::string& id) {
    AzBlockInfo block;
    block.id = Bytes(id);
    return block;
}

// Works without a server. The first part compares query strings; the second feeds hand-made pages
// to ParseResponse, which returns false while another page is to be fetched and true once the
// listing has ended, well or badly.
TEST(AzRequestTest, ListingsAskTheirParametersAndGatherPagesBlobsFirst) {
    struct Case {
        int32_t max_results;
        const char* delimiter;
        uint32_t include;
        const char* query;
    };
    // A maximum of 1000 is left out of the query just as -1 is, while 1 is sent. The prefix is
    // sent even when empty, the delimiter and the include list only when they hold something. The
    // include bits add up: 3 gives copy and metadata, 8 gives uncommittedblobs, and the comma
    // between names is escaped as %2C.
    const Case cases[] = {
        {1000, "", 0, "prefix=&restype=container&comp=list"},
        {1, "/", 3,
         "maxresults=1&prefix=&delimiter=%2F&include=copy%2Cmetadata&restype=container&comp=list"},
        {-1, "", 8, "prefix=&include=uncommittedblobs&restype=container&comp=list"},
    };
    for (const Case& c : cases) {
        AzListBlobsRequest list("", c.max_results, c.delimiter, c.include);
        EXPECT_EQ(list.MakeHttpRequest(Container()).url.GetQueryString(), c.query);
    }

    // An empty marker makes the page the last one; a marker with text asks for another page.
    auto page = [](const std::string& blobs, const std::string& marker) {
        return AzBlobRequestsReply(200, "<EnumerationResults><Blobs>" + blobs +
                                            "</Blobs><NextMarker>" + marker +
                                            "</NextMarker></EnumerationResults>");
    };
    // The prefix stands before the blob here, the reverse of the order expected in the entries, so
    // the reordering shows.
    const std::string blob =
        "<BlobPrefix><Name>a/b/</Name></BlobPrefix><Blob><Name>a/x</Name><Properties>"
        "<Last-Modified>Thu, 02 Jan 2020 03:04:05 GMT</Last-Modified><Etag>\"0x1\"</Etag>"
        "<Content-Length>5</Content-Length></Properties></Blob>";
    AzListBlobsRequest list("a/", -1, "/", 0);
    HttpClientResponse first = page(blob, "m1");
    EXPECT_FALSE(list.ParseResponse(first));
    // A failed page ends this pass and also drops the two entries the first page had already
    // given, so no partial listing can be taken for a whole one.
    HttpClientResponse failed = AzBlobRequestsReply(500, "");
    EXPECT_TRUE(list.ParseResponse(failed));
    EXPECT_TRUE(list.response.entries.empty());
    // Reset makes the request usable again from the start: the marker m1 is forgotten, and the
    // next query carries none.
    list.Reset();
    EXPECT_EQ(list.MakeHttpRequest(Container()).url.GetQueryString(),
              "prefix=a%2F&delimiter=%2F&restype=container&comp=list");
    // The same reply object is parsed a second time, so parsing has to leave its body intact.
    EXPECT_FALSE(list.ParseResponse(first));
    HttpClientResponse second = page(blob, "m2");
    EXPECT_FALSE(list.ParseResponse(second));
    EXPECT_NE(list.MakeHttpRequest(Container()).url.GetQueryString().find("&marker=m2"),
              std::string::npos);
    HttpClientResponse last = page("", "");
    EXPECT_TRUE(list.ParseResponse(last));
    // Two pages of one blob and one prefix make four entries. Blobs come first within a page, not
    // across the whole listing: entry 1 is the prefix of the first page, where a global order
    // would have put the blob of the second.
    ASSERT_EQ(list.response.entries.size(), 4u);
    EXPECT_EQ(list.response.entries[0].name, "a/x");
    // The quotes around the tag in the reply are stripped.
    EXPECT_EQ(list.response.entries[0].etag, "0x1");
    // The HTTP date becomes seconds since 1970 in UTC: 2 January 2020 at 03:04:05 is 1577934245.
    EXPECT_EQ(list.response.entries[0].last_modified, 1577934245);
    EXPECT_EQ(list.response.entries[0].size, 5u);
    EXPECT_FALSE(list.response.entries[0].is_prefix);
    // The prefix arrives as "a/b/" and loses its closing delimiter; is_prefix is what tells it
    // from a blob of that name.
    EXPECT_EQ(list.response.entries[1].name, "a/b");
    EXPECT_TRUE(list.response.entries[1].is_prefix);
    // A prefix has no modification time, which is shown as -1 rather than 0, itself a valid time.
    EXPECT_EQ(list.response.entries[1].last_modified, -1);

    // A page that answers with the marker it was asked for would be fetched forever. The second m1
    // therefore ends the listing, and as an error, since the remaining entries are unknown.
    AzListBlobsRequest looping("", -1, "", 0);
    HttpClientResponse again = page("", "m1");
    EXPECT_FALSE(looping.ParseResponse(again));
    HttpClientResponse repeated = page("", "m1");
    EXPECT_TRUE(looping.ParseResponse(repeated));
    EXPECT_TRUE(looping.response.IsError());
    // A blob without a length makes the listing an error instead of an entry of size 0.
    AzListBlobsRequest lengthless("", -1, "", 0);
    HttpClientResponse broken = page("<Blob><Name>a</Name><Properties/></Blob>", "");
    lengthless.ParseResponse(broken);
    EXPECT_EQ(lengthless.response.GetErrorCode(), SE_HTTP_CLIENT_ERROR);
}

TEST(AzRequestTest, BlockListsAreWrittenAndReadAsTheServiceKeepsThem) {
    // Identifiers are written in base64, "abc" as YWJj, and in the order given, which is the order
    // the blocks take in the blob.
    AzPutBlockListRequest put("b", {Block("abc"), Block("def")});
    EXPECT_EQ(put.BlockListDocument(),
              "<BlockList>\n\t<Latest>YWJj</Latest>\n\t<Latest>ZGVm</Latest>\n</BlockList>\n\n");
    // With no blocks the document is a single self-closing element, not an opening and closing
    // pair.
    AzPutBlockListRequest empty("b", {});
    EXPECT_EQ(empty.BlockListDocument(), "<BlockList/>\n\n");

    AzGetBlockListRequest get("b", kAzBlockListAll);
    EXPECT_EQ(get.MakeHttpRequest(Container()).url.GetQueryString(),
              "comp=blocklist&blocklisttype=all");
    // The section of uncommitted blocks is absent from this reply even though both kinds were
    // asked for; that reads as an empty list. Identifiers come back decoded.
    HttpClientResponse reply = AzBlobRequestsReply(
        200,
        "<BlockList><CommittedBlocks><Block><Name>YWJj</Name><Size>7</Size></Block>"
        "</CommittedBlocks></BlockList>");
    get.ParseResponse(reply);
    ASSERT_EQ(get.response.committed.size(), 1u);
    EXPECT_EQ(Text(get.response.committed[0].id), "abc");
    EXPECT_EQ(get.response.committed[0].size, 7u);
    EXPECT_TRUE(get.response.uncommitted.empty());

    // A status of 201 is not enough for a put to count as done: this reply has no headers to
    // support it and is taken as an error.
    AzPutBlobRequest blob("b", Bytes("x"));
    HttpClientResponse unproven = AzBlobRequestsReply(201, "");
    blob.ParseResponse(unproven);
    EXPECT_TRUE(blob.response.IsError());
    AzCopyBlobRequest copy("to", "from");
    HttpClientResponse pending = AzBlobRequestsReply(202, "");
    // A copy still pending has been accepted but not finished, so the request reports an error
    // although 202 is a success status.
    pending.headers = {{"x-ms-copy-status", "pending"}};
    copy.ParseResponse(pending);
    EXPECT_TRUE(copy.response.IsError());
}

// Gives a test its own azurite, a connection to it and an existing container. The pool, the
// directory and the log of pauses come from the base fixture.
class AzuriteTest : public CloudServerTest {
protected:
    // The order matters: the connection needs the address of a running server, and the container
    // has to exist before a blob can be put into it. A skip or a failed assertion here keeps the
    // test body from running.
    void SetUp() override {
        const std::string missing = cloudtest::AzuriteMissing();
        if (!missing.empty()) GTEST_SKIP() << "azurite tests skipped: " << missing;
        server_ = std::make_unique<cloudtest::Azurite>(dir_.Path("azurite"));
        ASSERT_TRUE(server_->ok()) << "azurite did not start";
        connection_ =
            std::make_shared<AzConnection>(server_->Container("vudi"), pool_, pauses_.Pauses());
        ASSERT_TRUE(cloudtest::CreateAzureContainer(*connection_));
    }
    // The cast is unchecked and relies on Request handing back an object of the type it was given.
    template <typename T>
    std::shared_ptr<T> Send(std::shared_ptr<T> request) {
        return std::static_pointer_cast<T>(connection_->Request(request));
    }

    // Declared before the connection, so that it is destroyed after it.
    std::unique_ptr<cloudtest::Azurite> server_;
    std::shared_ptr<AzConnection> connection_;
};

TEST_F(AzuriteTest, BlobsArePutReadExaminedCopiedAndDeleted) {
    // The name mixes characters that have a meaning in a URL (space, plus, ampersand, equals,
    // percent) with a two-byte UTF-8 letter. The path sent and the path signed must escape them
    // alike, or the service refuses the request.
    const std::string name = "dir/a b+c=d&e%f\xC3\xA9~.bin";
    auto put = Send(std::make_shared<AzPutBlobRequest>(name, Bytes("blob content")));
    ASSERT_FALSE(put->response.IsError()) << put->response.GetStatus();
    // The digest is held as its 16 raw bytes, not as the base64 text of the header.
    EXPECT_EQ(put->response.content_md5.size(), 16u);
    EXPECT_GT(put->response.last_modified, 1600000000);
    EXPECT_EQ(put->response.etag.find('"'), std::string::npos);

    // A length of 0 means up to the end. In the read below, offset 5 and length 3 of "blob
    // content" give "con".
    EXPECT_EQ(Text(Send(std::make_shared<AzGetBlobRequest>(name, 0, 0))->response.data),
              "blob content");
    EXPECT_EQ(Text(Send(std::make_shared<AzGetBlobRequest>(name, 5, 3))->response.data), "con");
    auto properties = Send(std::make_shared<AzGetBlobPropertiesRequest>(name));
    ASSERT_FALSE(properties->response.IsError());
    EXPECT_EQ(properties->response.size, 12u);
    EXPECT_EQ(properties->response.etag, put->response.etag);
    EXPECT_EQ(properties->response.content_md5, put->response.content_md5);

    // The target comes first, the source second.
    auto copy = Send(std::make_shared<AzCopyBlobRequest>("copy of it", name));
    ASSERT_FALSE(copy->response.IsError()) << copy->response.GetStatus();
    EXPECT_EQ(Text(Send(std::make_shared<AzGetBlobRequest>("copy of it", 0, 0))->response.data),
              "blob content");
    auto container = Send(std::make_shared<AzGetContainerPropertiesRequest>());
    ASSERT_FALSE(container->response.IsError());
    EXPECT_FALSE(container->response.etag.empty());
    EXPECT_GT(container->response.last_modified, 1600000000);

    EXPECT_FALSE(Send(std::make_shared<AzDeleteBlobRequest>(name))->response.IsError());
    auto gone = Send(std::make_shared<AzGetBlobPropertiesRequest>(name));
    // A missing blob is reported as code 2 in place of its HTTP status, whereas the refused key
    // further down keeps its 403.
    EXPECT_EQ(gone->response.GetErrorCode(), 2);
    EXPECT_EQ(gone->response.last_modified, -1);
    EXPECT_EQ(Send(std::make_shared<AzDeleteBlobRequest>(name))->response.GetErrorCode(), 2);
    // None of these requests was repeated, the ones for the missing blob included.
    EXPECT_TRUE(pauses_.Taken().empty());

    AzCredentials wrong = server_->Container("vudi");
    wrong.key = "d3Jvbmcta2V5";
    AzConnection refused(wrong, pool_, pauses_.Pauses());
    auto denied = std::static_pointer_cast<AzGetBlobRequest>(
        refused.Request(std::make_shared<AzGetBlobRequest>("copy of it", 0, 0)));
    EXPECT_EQ(denied->response.GetErrorCode(), 403);
}

TEST_F(AzuriteTest, NamesOfEveryCharacterAsLongAsTheStoreAllowsRoundTrip) {
    // The loop adds the 94 printable ASCII characters other than the backslash. With "d/" and the
    // two bytes of the last letter that makes 98 bytes, so 926 fillers follow; the size counts
    // bytes, not characters.
    std::string name = "d/";
    for (int c = 0x20; c < 0x7F; ++c) {
        if (c != '\\') name += static_cast<char>(c);
    }
    name += "\xC3\xA9";
    while (name.size() < 1024) name += "y";
    ASSERT_FALSE(Send(std::make_shared<AzPutBlobRequest>(name, Bytes("long")))->response.IsError());
    EXPECT_EQ(Text(Send(std::make_shared<AzGetBlobRequest>(name, 0, 0))->response.data), "long");
    auto list = Send(std::make_shared<AzListBlobsRequest>("d/", -1, "", 0));
    ASSERT_EQ(list->response.entries.size(), 1u);
    // The listing returns the name inside XML, so its ampersand and angle brackets must be
    // unescaped on the way back.
    EXPECT_EQ(list->response.entries[0].name, name);
    EXPECT_FALSE(Send(std::make_shared<AzDeleteBlobRequest>(name))->response.IsError());
}

TEST_F(AzuriteTest, BlocksAreUploadedListedUncommittedAndCommitted) {
    const std::string name = "up/big.bin";
    std::vector<AzBlockInfo> blocks;
    for (const char* piece : {"first ", "second ", "third"}) {
        // The identifiers become block-f, block-s and block-t: distinct, and of equal length, as
        // the service requires within one blob.
        const std::string id = std::string("block-") + piece[0];
        auto block = Send(std::make_shared<AzPutBlockRequest>(name, Bytes(id), Bytes(piece)));
        ASSERT_FALSE(block->response.IsError()) << block->response.GetStatus();
        EXPECT_EQ(Text(block->response.block_id), id);
        EXPECT_EQ(block->response.size, strlen(piece));
        AzBlockInfo info;
        info.id = block->response.block_id;
        info.size = block->response.size;
        blocks.push_back(info);
    }
    auto pending = Send(std::make_shared<AzGetBlockListRequest>(name, kAzBlockListAll));
    ASSERT_FALSE(pending->response.IsError()) << pending->response.GetStatus();
    EXPECT_TRUE(pending->response.committed.empty());
    ASSERT_EQ(pending->response.uncommitted.size(), 3u);
    EXPECT_EQ(Text(pending->response.uncommitted[1].id), "block-s");
    // The trailing space counts: "second " is 7 bytes.
    EXPECT_EQ(pending->response.uncommitted[1].size, 7u);

    // A blob of uncommitted blocks is listed only when asked for.
    auto hidden = Send(std::make_shared<AzListBlobsRequest>("up/", -1, "", 0));
    EXPECT_TRUE(hidden->response.entries.empty());
    auto shown =
        Send(std::make_shared<AzListBlobsRequest>("up/", -1, "", kAzIncludeUncommittedBlobs));
    ASSERT_EQ(shown->response.entries.size(), 1u);

    // The content follows the order of this list, so the pieces read back as "first second third".
    auto commit = Send(std::make_shared<AzPutBlockListRequest>(name, blocks));
    ASSERT_FALSE(commit->response.IsError()) << commit->response.GetStatus();
    EXPECT_GT(commit->response.last_modified, 1600000000);
    EXPECT_EQ(Text(Send(std::make_shared<AzGetBlobRequest>(name, 0, 0))->response.data),
              "first second third");
    auto committed = Send(std::make_shared<AzGetBlockListRequest>(name, kAzBlockListCommitted));
    EXPECT_EQ(committed->response.committed.size(), 3u);
    EXPECT_TRUE(committed->response.uncommitted.empty());
}

TEST_F(AzuriteTest, ListingsGiveBlobsAndPrefixesAndMarkTheirNextPage) {
    std::vector<std::future<std::shared_ptr<AzPutBlobRequest>>> puts;
    for (int i = 0; i < 20; ++i) {
        char name[32];
        snprintf(name, sizeof(name), "many/%04d", i);
        puts.push_back(connection_->RequestAsync(
            std::make_shared<AzPutBlobRequest>(name, Bytes(std::to_string(i)))));
    }
    // Waiting for all the futures here makes sure the twenty blobs exist before the listing is
    // taken.
    for (auto& put : puts) ASSERT_FALSE(put.get()->response.IsError());
    for (const char* name : {"many/sub/x", "many/sub/y", "many/", "other"}) {
        ASSERT_FALSE(
            Send(std::make_shared<AzPutBlobRequest>(name, Bytes("x")))->response.IsError());
    }
    auto all = Send(std::make_shared<AzListBlobsRequest>("many/", -1, "/", 0));
    ASSERT_FALSE(all->response.IsError());
    size_t prefixes = 0;
    for (const AzListBlobsEntry& entry : all->response.entries) {
        if (entry.is_prefix) {
            ++prefixes;
            EXPECT_EQ(entry.name, "many/sub");
        }
    }
    EXPECT_EQ(prefixes, 1u);
    // Twenty numbered blobs, the blob named "many/" itself and one prefix into which sub/x and
    // sub/y are folded; "other" lies outside the prefix.
    EXPECT_EQ(all->response.entries.size(), 20u + 1 + 1);
    EXPECT_TRUE(all->response.next_marker.empty());

    // With a maximum given, the request stops after one page and leaves the marker for the caller
    // to go on from.
    auto page = Send(std::make_shared<AzListBlobsRequest>("many/", 2, "/", 0));
    EXPECT_EQ(page->response.entries.size(), 2u);
    EXPECT_FALSE(page->response.next_marker.empty());
}

}  // namespace
