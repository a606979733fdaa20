// The Azure Files requests: what they send and how they read replies, alone
// and against af_fake_server.py, which checks every Shared Key signature
// from the wire format and keeps directories and files in memory.
#include "sync/cloud/azure-files/requests/af_requests.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/settings/sync_error.h"
#include "tests/cloud/cloud_test_support.h"
#include "tests/cloud/signed_request_support.h"
#include "tests/fs/log_lines.h"

namespace {

using cloudtest::Bytes;
using cloudtest::Text;

// Only the status and body are filled in. Tests that need headers or a content length set them on
// the returned object before parsing it.
HttpClientResponse Reply(int32_t status, const std::string& body) {
    HttpClientResponse reply;
    reply.status = status;
    reply.body = ByteVector(body.data(), body.size());
    return reply;
}

// Credentials for requests that are built and inspected but never sent, so the account and share
// need not exist anywhere.
AfCredentials Share() {
    AfCredentials credentials;
    credentials.account = "acct";
    credentials.key = "a2V5";
    credentials.container = "share";
    return credentials;
}

TEST(AfRequestTest, AttributesAreReadAndWrittenInTheServiceNames) {
    // ReadOnly is 0x1 and Archive 0x20, so together they read as 0x21 in whichever order they are
    // named; spaces around the bar are optional, as the next case shows.
    EXPECT_EQ(ParseAfAttributes("Archive | ReadOnly"), 0x21u);
    EXPECT_EQ(ParseAfAttributes("Hidden|System"), 0x6u);
    // An unknown name is skipped and the known ones are kept: 0x2 | 0x4 = 0x6.
    EXPECT_EQ(ParseAfAttributes("Hidden | System | Sparkly"), 0x6u);
    // "None" reads as a bit of its own, 0x80, and not as zero.
    EXPECT_EQ(ParseAfAttributes("None"), 0x80u);
    EXPECT_EQ(FormatAfAttributes(0x21, 1), "ReadOnly | Archive");
    EXPECT_EQ(FormatAfAttributes(0x2001, 1), "ReadOnly | NotContentIndexed");
    // The second argument is the entry type, 1 for a file and 2 for a directory. The type alone
    // decides the directory bit 0x10: it is dropped for a file, which leaves "None", and
    // "Directory" is added for a folder even when the bits lack it.
    EXPECT_EQ(FormatAfAttributes(0x10, 1), "None");
    EXPECT_EQ(FormatAfAttributes(0, 1), "None");
    EXPECT_EQ(FormatAfAttributes(0, 2), "Directory");
    EXPECT_EQ(FormatAfAttributes(0x2, 2), "Hidden | Directory");
}

TEST(AfRequestTest, CreationAndPropertyChangesSendTheirHeaders) {
    // A time of -1 means "now" when something is created, but "preserve" when properties are
    // changed further down.
    AfCreateFileRequest file("f", 1, 0, -1, -1);
    HttpRequest http = file.MakeHttpRequest(Share());
    EXPECT_EQ(SentHeader(http, "x-ms-content-length"), "0");
    EXPECT_EQ(SentHeader(http, "x-ms-type"), "file");
    EXPECT_EQ(SentHeader(http, "x-ms-file-last-write-time"), "now");
    EXPECT_EQ(SentHeader(http, "x-ms-file-creation-time"), "now");
    EXPECT_EQ(SentHeader(http, "x-ms-file-permission"), "inherit");
    EXPECT_EQ(SentHeader(http, "x-ms-file-attributes"), "None");
    // 1577934245 is 2020-01-02 03:04:05 UTC, written with the seven decimals of the service's time
    // format. A directory is marked by restype in the query, so it sends neither a length nor a
    // type header.
    AfCreateFileRequest folder("d", 2, 0, 1577934245, -1);
    http = folder.MakeHttpRequest(Share());
    EXPECT_EQ(http.url.GetQueryString(), "restype=directory");
    EXPECT_EQ(SentHeader(http, "x-ms-content-length"), "<none>");
    EXPECT_EQ(SentHeader(http, "x-ms-type"), "<none>");
    EXPECT_EQ(SentHeader(http, "x-ms-file-last-write-time"), "2020-01-02T03:04:05.0000000Z");

    // With nothing to change, the length header is left out altogether, while times, permission
    // and attributes must still be sent, as "preserve".
    AfSetFilePropertiesRequest keep("f", 1, AfSetFilePropertiesRequest::kKeepSize, -1, -1,
                                    AfSetFilePropertiesRequest::kKeepAttributes);
    http = keep.MakeHttpRequest(Share());
    EXPECT_EQ(http.url.GetQueryString(), "comp=properties");
    EXPECT_EQ(SentHeader(http, "x-ms-content-length"), "<none>");
    for (const char* name : {"x-ms-file-last-write-time", "x-ms-file-creation-time",
                             "x-ms-file-permission", "x-ms-file-attributes"}) {
        EXPECT_EQ(SentHeader(http, name), "preserve") << name;
    }
    // The size 5 is dropped because a directory has no length, and "Directory" joins the one
    // attribute asked for.
    AfSetFilePropertiesRequest change("d", 2, 5, -1, -1, 0x1);
    http = change.MakeHttpRequest(Share());
    EXPECT_EQ(http.url.GetQueryString(), "comp=properties&restype=directory");
    EXPECT_EQ(SentHeader(http, "x-ms-content-length"), "<none>");
    EXPECT_EQ(SentHeader(http, "x-ms-file-attributes"), "ReadOnly | Directory");
}

// ParseResponse returns true when the listing is finished, whether complete or failed, and false
// while another page has to be fetched. The same request object collects the entries of all its
// pages.
TEST(AfRequestTest, ListingsReadEntriesOverPagesAndStartAgainAfterAFailure) {
    struct Case {
        int32_t max_results;
        const char* prefix;
        const char* query;
    };
    // Both 5000 and -1 leave maxresults out of the query; a smaller positive limit such as 1 is
    // sent.
    const Case cases[] = {
        {5000, "", "restype=directory&comp=list"},
        {1, "p", "maxresults=1&prefix=p&restype=directory&comp=list"},
        {-1, "", "restype=directory&comp=list"},
    };
    for (const Case& c : cases) {
        AfListFilesRequest list("d", c.prefix, c.max_results);
        EXPECT_EQ(list.MakeHttpRequest(Share()).url.GetQueryString(), c.query);
    }

    // An empty marker makes this the last page; any other text asks for one more.
    auto page = [](const std::string& entries, const std::string& marker) {
        return Reply(200, "<EnumerationResults><Entries>" + entries + "</Entries><NextMarker>" +
                              marker + "</NextMarker></EnumerationResults>");
    };
    AfListFilesRequest list("d", "", -1);
    HttpClientResponse first = page(
        "<Directory><Name>sub</Name></Directory><File><Name>a</Name><Properties>"
        "<Content-Length>1234</Content-Length></Properties></File>",
        "m1");
    EXPECT_FALSE(list.ParseResponse(first));
    // A failure in the middle ends the listing and drops the entries already read, so a caller
    // can't take a partial listing for a whole one.
    HttpClientResponse failed = Reply(503, "");
    EXPECT_TRUE(list.ParseResponse(failed));
    EXPECT_TRUE(list.response.entries.empty());
    // Reset also forgets the marker m1: the next query has none and starts at the first page
    // again. Keeping it would skip that page's entries.
    list.Reset();
    EXPECT_EQ(list.MakeHttpRequest(Share()).url.GetQueryString(), "restype=directory&comp=list");
    EXPECT_FALSE(list.ParseResponse(first));
    HttpClientResponse second = page("<File><Name>b</Name></File>", "m2");
    EXPECT_FALSE(list.ParseResponse(second));
    EXPECT_EQ(list.MakeHttpRequest(Share()).url.GetQueryString(),
              "restype=directory&comp=list&marker=m2");
    HttpClientResponse last = page("<File><Name>c</Name></File>", "");
    EXPECT_TRUE(list.ParseResponse(last));
    // The first page was parsed twice, before and after the failure, but counts once: sub, a, b
    // and c.
    ASSERT_EQ(list.response.entries.size(), 4u);
    EXPECT_EQ(list.response.entries[0].entry_type, 2);
    EXPECT_EQ(list.response.entries[0].size, 0u);
    EXPECT_EQ(list.response.entries[1].entry_type, 1);
    EXPECT_EQ(list.response.entries[1].size, 1234u);
    EXPECT_EQ(list.response.entries[3].name, "c");
    EXPECT_EQ(list.response.next_marker, "");

    // An entry without a name turns the reply into a client error even though its HTTP status is
    // 200.
    AfListFilesRequest broken("d", "", -1);
    HttpClientResponse nameless = page("<File><Size>1</Size></File>", "");
    broken.ParseResponse(nameless);
    EXPECT_EQ(broken.response.GetErrorCode(), SE_HTTP_CLIENT_ERROR);
}

TEST(AfRequestTest, ReplyHeadersGiveTimesIdsAndTags) {
    AfGetFilePropertiesRequest properties("f", 1);
    HttpClientResponse reply = Reply(200, "");
    // The file's size is taken from the reply's content length, not from the body, which is empty
    // here.
    reply.content_length = 77;
    reply.headers = {{"ETag", "\"0x8D\""},
                     {"x-ms-file-last-write-time", "2019-07-07T12:34:56.1234567Z"},
                     {"x-ms-file-id", "13835128424026341376"},
                     {"x-ms-file-parent-id", "junk"},
                     {"x-ms-file-attributes", "Archive | ReadOnly"}};
    properties.ParseResponse(reply);
    EXPECT_EQ(properties.response.size, 77);
    EXPECT_EQ(properties.response.etag, "0x8D");
    // 2019-07-07 12:34:56 UTC; the fraction of a second is dropped. The creation time has no
    // header in this reply and so stays -1.
    EXPECT_EQ(properties.response.last_write_time, 1562502896);
    EXPECT_EQ(properties.response.creation_time, -1);
    // This id is larger than the greatest signed 64-bit number, so it has to be read as unsigned.
    // An id that is not a number gives 0.
    EXPECT_EQ(properties.response.file_id, 13835128424026341376u);
    EXPECT_EQ(properties.response.parent_id, 0u);
    EXPECT_EQ(properties.response.attributes, 0x21u);
    // The same request object now parses a failure that carries the same headers. Times and ids
    // must fall back to -1 and 0 instead of keeping the earlier values, while the size still
    // follows the content length.
    HttpClientResponse missing = Reply(404, "");
    missing.content_length = 215;
    missing.headers = reply.headers;
    properties.ParseResponse(missing);
    EXPECT_EQ(properties.response.size, 215);
    EXPECT_EQ(properties.response.last_write_time, -1);
    EXPECT_EQ(properties.response.file_id, 0u);

    AfListRangesRequest ranges("f", 0, 0);
    HttpClientResponse listed =
        Reply(200, "<Ranges><Range><Start>0</Start><End>511</End></Range></Ranges>");
    ranges.ParseResponse(listed);
    ASSERT_EQ(ranges.response.ranges.size(), 1u);
    // The end of a range is inclusive: 511 - 0 + 1 = 512.
    EXPECT_EQ(ranges.response.ranges[0].length, 512u);
    // A range that ends before it starts has no usable length, so the whole reply becomes an error
    // despite its status 200.
    HttpClientResponse backwards =
        Reply(200, "<Ranges><Range><Start>9</Start><End>1</End></Range></Ranges>");
    ranges.ParseResponse(backwards);
    EXPECT_TRUE(ranges.response.IsError());

    AfCopyFileRequest copy("to", "from");
    // 202 is a success status, but a copy still pending has not produced the file yet, so it
    // counts as an error.
    HttpClientResponse pending = Reply(202, "");
    pending.headers = {{"x-ms-copy-status", "pending"}};
    copy.ParseResponse(pending);
    EXPECT_TRUE(copy.response.IsError());
}

// Runs requests through a real AfConnection to the fake server. The base class is constructed
// first, so its directory is ready when server_ is initialised from it.
class AfServerTest : public CloudServerTest {
protected:
    // A failed assertion here keeps the test body from running without a server.
    void SetUp() override { ASSERT_NE(server_.port(), 0); }
    std::shared_ptr<AfConnection> Connect(const std::string& share) {
        return std::make_shared<AfConnection>(server_.Share(share), pool_, pauses_.Pauses());
    }
    // Returns the answered request as its own type. The cast is unchecked: it relies on Request
    // handing back an object of the type it was given.
    template <typename T>
    static std::shared_ptr<T> Send(AfConnection& connection, std::shared_ptr<T> request) {
        return std::static_pointer_cast<T>(connection.Request(request));
    }
    cloudtest::AfFakeServer server_{dir_.path()};
};

TEST_F(AfServerTest, FilesAreCreatedWrittenByRangesExaminedCopiedAndDeleted) {
    // Every category reaches the log, which must never show the shared key.
    LogCategoryLines everything(~0u);
    std::shared_ptr<AfConnection> share = Connect("files");
    // Space, plus and percent are easily changed by URL encoding, as are the ampersand and the
    // UTF-8 letter in the file name below. The path signed and the path sent must still agree.
    const std::string dir = "dir a+b%";
    ASSERT_FALSE(
        Send(*share, std::make_shared<AfCreateFileRequest>(dir, 2, 0, -1, -1))->response.IsError());
    const std::string file = dir + "/f&\xC3\xA9.bin";
    // The file starts as ten zero bytes. The write time is the one given, while the creation time,
    // passed as -1, becomes the present.
    auto created = Send(*share, std::make_shared<AfCreateFileRequest>(file, 1, 10, 1577934245, -1));
    ASSERT_FALSE(created->response.IsError()) << created->response.GetStatus();
    EXPECT_EQ(created->response.last_write_time, 1577934245);
    EXPECT_GT(created->response.creation_time, 1600000000);
    ASSERT_FALSE(Send(*share, std::make_shared<AfPutRangeRequest>(file, 2, Bytes("abc")))
                     ->response.IsError());
    ASSERT_FALSE(Send(*share, std::make_shared<AfPutRangeRequest>(file, 7, Bytes("xyz")))
                     ->response.IsError());
    // Eight bytes at offset 9 would end at 17, past the size of 10. Writing a range does not grow
    // a file, so this is refused and the contents below are unaffected.
    EXPECT_EQ(Send(*share, std::make_shared<AfPutRangeRequest>(file, 9, Bytes("too long")))
                  ->response.GetErrorCode(),
              416);

    // Offset 0 with length 0 asks for the whole file. The expected string needs its explicit
    // length of 10 because it contains zero bytes.
    auto whole = Send(*share, std::make_shared<AfGetFileRequest>(file, 0, 0));
    EXPECT_EQ(Text(whole->response.data), std::string("\0\0abc\0\0xyz", 10));
    EXPECT_EQ(whole->response.last_write_time, 1577934245);
    EXPECT_EQ(Text(Send(*share, std::make_shared<AfGetFileRequest>(file, 3, 2))->response.data),
              "bc");
    // Only written ranges are listed: bytes 2 to 4 and 7 to 9, not the zeros between them.
    auto ranges = Send(*share, std::make_shared<AfListRangesRequest>(file, 0, 0));
    ASSERT_EQ(ranges->response.ranges.size(), 2u);
    EXPECT_EQ(ranges->response.ranges[1].offset, 7u);
    EXPECT_EQ(ranges->response.ranges[1].length, 3u);

    auto properties = Send(*share, std::make_shared<AfGetFilePropertiesRequest>(file, 1));
    ASSERT_FALSE(properties->response.IsError());
    EXPECT_EQ(properties->response.size, 10);
    EXPECT_NE(properties->response.file_id, 0u);
    EXPECT_NE(properties->response.parent_id, 0u);
    EXPECT_FALSE(properties->response.etag.empty());
    // Asking for a file as a directory gives error code 2, the same as for a missing file, not the
    // file's properties.
    auto as_folder = Send(*share, std::make_shared<AfGetFilePropertiesRequest>(file, 2));
    EXPECT_EQ(as_folder->response.GetErrorCode(), 2);

    // Cuts the file to four bytes and makes it read-only and archived. The copy below therefore
    // holds two zeros and "ab", and the first deletion is refused.
    ASSERT_FALSE(
        Send(*share, std::make_shared<AfSetFilePropertiesRequest>(file, 1, 4, 1500000000, -1, 0x21))
            ->response.IsError());
    properties = Send(*share, std::make_shared<AfGetFilePropertiesRequest>(file, 1));
    EXPECT_EQ(properties->response.size, 4);
    EXPECT_EQ(properties->response.last_write_time, 1500000000);
    EXPECT_EQ(properties->response.attributes, 0x21u);

    auto copy = Send(*share, std::make_shared<AfCopyFileRequest>("copy", file));
    ASSERT_FALSE(copy->response.IsError()) << copy->response.GetStatus();
    EXPECT_GT(copy->response.last_modified, 1600000000);
    EXPECT_EQ(Text(Send(*share, std::make_shared<AfGetFileRequest>("copy", 0, 0))->response.data),
              std::string("\0\0ab", 4));

    // Read-only: refused until the attribute goes.
    EXPECT_EQ(Send(*share, std::make_shared<AfDeleteFileRequest>(file, 1))->response.GetStatus(),
              409);
    // Attributes of 0 are sent as "None" and clear the read-only bit; kKeepAttributes would
    // preserve it and the file could not be deleted.
    ASSERT_FALSE(Send(*share, std::make_shared<AfSetFilePropertiesRequest>(
                                  file, 1, AfSetFilePropertiesRequest::kKeepSize, -1, -1, 0))
                     ->response.IsError());
    // The directory still holds the file, so it is refused until the file has gone.
    EXPECT_EQ(Send(*share, std::make_shared<AfDeleteFileRequest>(dir, 2))->response.GetStatus(),
              409);
    EXPECT_FALSE(Send(*share, std::make_shared<AfDeleteFileRequest>(file, 1))->response.IsError());
    EXPECT_FALSE(Send(*share, std::make_shared<AfDeleteFileRequest>(dir, 2))->response.IsError());
    EXPECT_EQ(Send(*share, std::make_shared<AfGetFileRequest>(file, 0, 0))->response.GetErrorCode(),
              2);
    // None of the refusals above may lead to a pause before a retry.
    EXPECT_TRUE(pauses_.Taken().empty());

    // Names of every character the share takes, in a path as long as it
    // allows.
    std::string name;
    // The 95 printable ASCII characters less the nine excluded ones make a name of 86.
    for (int c = 0x20; c < 0x7F; ++c) {
        if (c != '/' && c != '\\' && c != '"' && c != ':' && c != '|' && c != '<' && c != '>' &&
            c != '*' && c != '?')
            name += static_cast<char>(c);
    }
    std::string deep;
    // Each level is created before the one inside it. The first adds 86 characters and the others
    // 87 with their slash, so the loop stops after 23 levels at 2000 characters, as another would
    // pass the limit.
    while (deep.size() + name.size() + 1 < 2048) {
        deep += (deep.empty() ? "" : "/") + name;
        ASSERT_FALSE(Send(*share, std::make_shared<AfCreateFileRequest>(deep, 2, 0, -1, -1))
                         ->response.IsError())
            << deep.size();
    }
    // Lists the parent of the deepest directory, whose single entry must come back with characters
    // such as & and ' intact after the XML.
    auto listed = Send(*share, std::make_shared<AfListFilesRequest>(
                                   deep.substr(0, deep.size() - name.size() - 1), "", -1));
    ASSERT_EQ(listed->response.entries.size(), 1u);
    EXPECT_EQ(listed->response.entries[0].name, name);

    // The file "copy" still exists, so the 403 can only come from the key.
    AfCredentials wrong = server_.Share("files");
    wrong.key = "d3Jvbmcta2V5";
    AfConnection refused(wrong, pool_, pauses_.Pauses());
    EXPECT_EQ(
        Send(refused, std::make_shared<AfGetFileRequest>("copy", 0, 0))->response.GetErrorCode(),
        403);
}

TEST_F(AfServerTest, ListingsFollowMarkersAndEndWhenTheyRepeat) {
    std::shared_ptr<AfConnection> share = Connect("pages");
    ASSERT_FALSE(
        Send(*share, std::make_shared<AfCreateFileRequest>("d", 2, 0, -1, -1))->response.IsError());
    for (const char* name : {"d/a", "d/b", "d/c", "d/e"}) {
        ASSERT_FALSE(Send(*share, std::make_shared<AfCreateFileRequest>(name, 1, 3, -1, -1))
                         ->response.IsError());
    }
    ASSERT_FALSE(Send(*share, std::make_shared<AfCreateFileRequest>("d/sub", 2, 0, -1, -1))
                     ->response.IsError());
    // Drops the creation requests from the record, so that only those of the listing are counted.
    server_.Forget();
    auto all = Send(*share, std::make_shared<AfListFilesRequest>("d", "", -1));
    ASSERT_FALSE(all->response.IsError());
    std::vector<std::string> names;
    for (const AfListFilesEntry& entry : all->response.entries)
        names.push_back(entry.name + (entry.entry_type == 2 ? "/" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "e", "sub/"}));
    EXPECT_EQ(all->response.entries[0].size, 3u);
    const std::vector<std::string> sent = server_.Requests();
    ASSERT_EQ(sent.size(), 3u);
    // The marker is the last name already returned, so the third page starts after "e" and holds
    // only the subdirectory.
    EXPECT_EQ(sent[2], "GET /vudiacct/pages/d?restype=directory&comp=list&marker=e");

    // With a limit, the listing stops after that page and leaves the marker for the caller instead
    // of following it.
    auto one = Send(*share, std::make_shared<AfListFilesRequest>("d", "", 1));
    EXPECT_EQ(one->response.entries.size(), 1u);
    EXPECT_EQ(one->response.next_marker, "a");
    auto root = Send(*share, std::make_shared<AfListFilesRequest>("", "", -1));
    ASSERT_EQ(root->response.entries.size(), 1u);
    EXPECT_EQ(root->response.entries[0].name, "d");

    // A marker that comes back unchanged would have the listing ask for the same page forever. It
    // ends as an error without entries, and without a pause for a retry.
    auto looping =
        Send(*Connect("repeat-marker"), std::make_shared<AfListFilesRequest>("", "", -1));
    EXPECT_TRUE(looping->response.IsError());
    EXPECT_TRUE(looping->response.entries.empty());
    EXPECT_TRUE(pauses_.Taken().empty());
    auto missing = Send(*share, std::make_shared<AfListFilesRequest>("nowhere", "", -1));
    EXPECT_EQ(missing->response.GetErrorCode(), 2);
}

}  // namespace
