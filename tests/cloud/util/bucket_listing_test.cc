// The entries of one bucket listing page and the choice of the next page,
// as both stores signed with Signature Version 4 read them.
#include "sync/cloud/util/bucket_listing.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// The defaults are also what a folder must read as: the reader leaves time at -1 and size at 0
// when a listing gives neither.
struct ListedTestEntry {
    std::string key;
    std::string etag;
    int64_t modification_time = -1;
    uint64_t size = 0;
};

struct ListingPageCase {
    const char* name;
    std::string contents;
    ListedTimesAndSizes rule;
    // Empty: the page is unreadable.
    std::vector<std::string> entries;
    // Checked against the first entry only, and not looked at in rows whose entries are empty.
    int64_t first_time;
    uint64_t first_size;
};

// The tag is quoted in the XML, while the rows expect it as e1, without the quotes.
const char kFullObject[] =
    "<Contents><Key>a.txt</Key><ETag>\"e1\"</ETag>"
    "<LastModified>2013-05-24T00:00:00.000Z</LastModified><Size>12</Size></Contents>";
// Lacks both time and size, so the same object is accepted under kOptional and refused under
// kRequired.
const char kBareObject[] = "<Contents><Key>a.txt</Key><ETag>\"e1\"</ETag></Contents>";

TEST(BucketListing, ObjectsThenFoldersUnderEachStoresRule) {
    // One prefix ends in the delimiter "/" and loses it, giving "photos"; the other has none and
    // is kept whole as "odd".
    const std::string folders =
        "<CommonPrefixes><Prefix>photos/</Prefix></CommonPrefixes>"
        "<CommonPrefixes><Prefix>odd</Prefix></CommonPrefixes>";
    // Entries are written as key=tag, so a folder, which has no tag, ends in a bare "=". Objects
    // come before folders. The LastModified text of the full object is 1369353600 in Unix seconds.
    const ListingPageCase cases[] = {
        {"full object, required",
         kFullObject + folders,
         ListedTimesAndSizes::kRequired,
         {"a.txt=e1", "photos=", "odd="},
         1369353600,
         12},
        {"full object, optional",
         kFullObject + folders,
         ListedTimesAndSizes::kOptional,
         {"a.txt=e1", "photos=", "odd="},
         1369353600,
         12},
        {"bare object, optional", kBareObject, ListedTimesAndSizes::kOptional, {"a.txt=e1"}, -1, 0},
        {"bare object, required", kBareObject, ListedTimesAndSizes::kRequired, {}, 0, 0},
        {"object without its tag",
         "<Contents><Key>a</Key><Size>1</Size></Contents>",
         ListedTimesAndSizes::kOptional,
         {},
         0,
         0},
        {"folder without its prefix",
         "<CommonPrefixes></CommonPrefixes>",
         ListedTimesAndSizes::kOptional,
         {},
         0,
         0},
    };
    for (const ListingPageCase& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string body = "<ListBucketResult><IsTruncated>false</IsTruncated>" +
                                 row.contents + "</ListBucketResult>";
        CloudXmlDocument document(body);
        std::vector<ListedTestEntry> entries;
        // An unreadable page must throw instead of returning the entries it could read. The row
        // ends here because the checks below use entries[0].
        if (row.entries.empty()) {
            EXPECT_THROW(ReadBucketListingEntries(document.Root("ListBucketResult"), "/", row.rule,
                                                  &ListedTestEntry::key, &entries),
                         CloudXmlError);
            continue;
        }
        // False means that no page follows, in line with the IsTruncated text in the body. The key
        // field is passed as a member pointer, so the reader does not depend on the name an entry
        // type gives it.
        EXPECT_FALSE(ReadBucketListingEntries(document.Root("ListBucketResult"), "/", row.rule,
                                              &ListedTestEntry::key, &entries));
        std::vector<std::string> seen;
        for (const ListedTestEntry& entry : entries) seen.push_back(entry.key + "=" + entry.etag);
        EXPECT_EQ(seen, row.entries);
        EXPECT_EQ(entries[0].modification_time, row.first_time);
        EXPECT_EQ(entries[0].size, row.first_size);
        // A folder reads as one: no tag, no time, no size.
        for (size_t i = 1; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].modification_time, -1);
            EXPECT_EQ(entries[i].size, 0u);
        }
    }
}

TEST(BucketListing, APageSaysWhetherMoreFollow) {
    // Of these texts only "false" ends the listing. Upper-case "TRUE" and even an empty element
    // count as more to come.
    const struct {
        const char* truncated;
        bool more;
    } cases[] = {{"false", false}, {"true", true}, {"TRUE", true}, {"", true}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.truncated);
        CloudXmlDocument document(std::string("<ListBucketResult><IsTruncated>") + row.truncated +
                                  "</IsTruncated></ListBucketResult>");
        std::vector<ListedTestEntry> entries;
        EXPECT_EQ(ReadBucketListingEntries(document.Root("ListBucketResult"), "",
                                           ListedTimesAndSizes::kRequired, &ListedTestEntry::key,
                                           &entries),
                  row.more);
        EXPECT_TRUE(entries.empty());
    }
    // A missing element is not the same as an empty one: it throws, even under the rule that lets
    // objects omit time and size.
    CloudXmlDocument missing("<ListBucketResult></ListBucketResult>");
    std::vector<ListedTestEntry> entries;
    EXPECT_THROW(
        ReadBucketListingEntries(missing.Root("ListBucketResult"), "",
                                 ListedTimesAndSizes::kOptional, &ListedTestEntry::key, &entries),
        CloudXmlError);
}

TEST(BucketListing, TheNextMarkerIsFollowedOnlyOnceAndNeverWhenEmpty) {
    // Carries the state between the calls: each followed marker is added, which is how the second
    // "m1" is recognised as a loop.
    std::set<std::string> used;
    // A limit of -1 asks for the whole listing, so the next page is followed; the positive limits
    // further down hand the marker back to the caller.
    EXPECT_EQ(FollowListingMarker("m1", -1, &used), NextListingPage::kFollow);
    EXPECT_EQ(FollowListingMarker("m2", -1, &used), NextListingPage::kFollow);
    EXPECT_EQ(FollowListingMarker("m1", -1, &used), NextListingPage::kLooping);
    // An empty marker counts as looping at its first appearance, since following it could not move
    // the listing forward.
    EXPECT_EQ(FollowListingMarker("", -1, &used), NextListingPage::kLooping);
    // A listing of one page hands any marker out, used or not.
    EXPECT_EQ(FollowListingMarker("m1", 10, &used), NextListingPage::kHandOut);
    EXPECT_EQ(FollowListingMarker("", 1000, &used), NextListingPage::kHandOut);
    // Handing a marker out records nothing, and the empty marker was not stored either.
    EXPECT_EQ(used, (std::set<std::string>{"m1", "m2"}));
}

}  // namespace
