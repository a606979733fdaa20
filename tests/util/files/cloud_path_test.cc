/*
 * Checks how cloud locations are split into provider type, account, container and path, and how
 * they are put together again. Parsing drops empty pieces, so differently spelled locations yield
 * the same parts, and the composed form parses back to itself when an account is present.
 * Recognising the scheme, parsing the parts and accepting the provider are separate steps, and a
 * text can pass one and fail another. The containment check builds on the parts rather than on the
 * raw text.
 */
#include "sync/util/files/cloud_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Expected parts for one text. The components are the path split at its slashes, and valid also
// requires a known provider, so filled parts alone don't make a location valid.
struct ParseCase {
    const char* text;
    const char* type;
    const char* account;
    const char* container;
    const char* path;
    std::vector<std::string> components;
    bool valid;
};

TEST(CloudPathTest, ParsesLocationsIntoTheirParts) {
    // At least three pieces must follow the cloud: piece. In cloud:s3/a/b/c the first piece is
    // cloud:s3, which is not the scheme, so every part stays empty. A leading slash only adds an
    // empty piece, which is dropped, and for the same reason a//b/c.txt has the path a/b/c.txt.
    const ParseCase cases[] = {
        {"cloud:/s3/acct/bucket", "s3", "acct", "bucket", "", {}, true},
        {"cloud:/s3/acct/bucket/", "s3", "acct", "bucket", "", {}, true},
        {"cloud://s3//acct/bucket//", "s3", "acct", "bucket", "", {}, true},
        {"cloud:/azure/acct/container/a//b/c.txt",
         "azure",
         "acct",
         "container",
         "a/b/c.txt",
         {"a", "b", "c.txt"},
         true},
        {"/cloud:/s3/a/b", "s3", "a", "b", "", {}, true},
        // Too few pieces, or not the scheme's own piece: nothing at all.
        {"cloud:/s3/bucket", "", "", "", "", {}, false},
        {"cloud:", "", "", "", "", {}, false},
        {"cloud:s3/a/b/c", "", "", "", "", {}, false},
        {"CLOUD:/s3/a/b", "", "", "", "", {}, false},
        {" cloud:/s3/a/b", "", "", "", "", {}, false},
        // Parsed, but no provider by that exact name.
        {"cloud:/S3/acct/bucket", "S3", "acct", "bucket", "", {}, false},
        {"cloud:/ftp/acct/bucket", "ftp", "acct", "bucket", "", {}, false},
        // Nothing is decoded.
        {"cloud:/gs/a%20b/c\\d/e f", "gs", "a%20b", "c\\d", "e f", {"e f"}, true},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        CloudPath parsed(c.text);
        EXPECT_EQ(parsed.type, c.type);
        EXPECT_EQ(parsed.account, c.account);
        EXPECT_EQ(parsed.container, c.container);
        EXPECT_EQ(parsed.path, c.path);
        EXPECT_EQ(parsed.components, c.components);
        EXPECT_EQ(parsed.IsValid(), c.valid);
    }
}

TEST(CloudPathTest, RecognitionLooksAtTheSchemeOnly) {
    EXPECT_TRUE(IsCloudPath("cloud:"));
    // A recognised text need not parse: this one gives no parts at all. The reverse also holds,
    // since /cloud:/s3/a/b parses as valid but is not recognised here.
    EXPECT_TRUE(IsCloudPath("cloud:s3/a/b"));
    EXPECT_FALSE(IsCloudPath("Cloud:/s3/a/b"));
    EXPECT_FALSE(IsCloudPath("cloud"));
    EXPECT_FALSE(IsCloudPath("/cloud:/s3/a/b"));
    EXPECT_FALSE(IsCloudPath(nullptr));
}

TEST(CloudPathTest, ComposedFormsUseTwoSlashesAndParseBackAlike) {
    CloudPath root("cloud:/s3/acct/bucket");
    EXPECT_EQ(root.ToRootString(), "cloud://s3/acct/bucket");
    // The full form puts a slash after the container even when the path is empty; the root form
    // never ends in that slash.
    EXPECT_EQ(root.ToString(), "cloud://s3/acct/bucket/");

    CloudPath file("cloud:/azure/acct/container/a//b/c.txt");
    EXPECT_EQ(file.ToString(), "cloud://azure/acct/container/a/b/c.txt");
    CloudPath again(file.ToString());
    EXPECT_EQ(again.ToString(), file.ToString());
    EXPECT_EQ(again.components, file.components);

    // An empty account is left out together with its slash. The result has only two pieces after
    // the scheme, so it would not parse back into a location.
    CloudPath no_account;
    no_account.type = "s3";
    no_account.container = "mybucket";
    EXPECT_EQ(no_account.ToRootString(), "cloud://s3/mybucket");
}

TEST(CloudPathTest, SetPathKeepsTheTextAndSplitsTheComponents) {
    CloudPath location("cloud:/gs/acct/bucket/old");
    location.SetPath("dir/x");
    EXPECT_EQ(location.ToString(), "cloud://gs/acct/bucket/dir/x");
    EXPECT_EQ(location.components, (std::vector<std::string>{"dir", "x"}));
    // The given text is stored as it is, so its leading slash follows the one after the container
    // and gives two in a row. The components skip the empty pieces and come out the same as for
    // dir/x.
    location.SetPath("/dir/x/");
    EXPECT_EQ(location.ToString(), "cloud://gs/acct/bucket//dir/x/");
    EXPECT_EQ(location.components, (std::vector<std::string>{"dir", "x"}));
    EXPECT_EQ(location.type, "gs");
}

TEST(CloudPathTest, APathBelowAFolderIsFoundWhateverItsSpelling) {
    // Type, account, container and path components must all agree, component by component, so
    // sharedx is not below shared. The folder itself counts, with an empty relative path. A . or
    // .. component is refused rather than resolved, as are an unknown provider and a path without
    // the scheme.
    struct Case {
        const char* root;
        const char* path;
        bool below;
        const char* relative;
    } cases[] = {
        {"cloud:/s3/acct/bucket/shared", "cloud://s3/acct/bucket/shared/newdir", true, "newdir"},
        {"cloud:/s3/acct/bucket/shared", "cloud://s3/acct/bucket/shared/a/b.txt", true, "a/b.txt"},
        {"cloud:/s3/acct/bucket/shared", "cloud:/s3/acct/bucket//shared/a/", true, "a"},
        {"cloud:/s3/acct/bucket/shared", "cloud://s3/acct/bucket/shared/", true, ""},
        {"cloud:/s3/acct/bucket", "cloud://s3/acct/bucket/top", true, "top"},
        {"cloud:/s3/acct/bucket/shared", "cloud://s3/acct/bucket/sharedx/a", false, ""},
        {"cloud:/s3/acct/bucket/shared", "cloud://s3/acct/bucket/other", false, ""},
        {"cloud:/s3/acct/bucket/shared", "cloud://s3/acct/bucket", false, ""},
        {"cloud:/s3/acct/bucket/shared", "cloud://s3/acct/other/shared/a", false, ""},
        {"cloud:/s3/acct/bucket/shared", "cloud://gs/acct/bucket/shared/a", false, ""},
        {"cloud:/s3/acct/bucket/shared", "cloud://s3/acct/bucket/shared/../x", false, ""},
        {"cloud:/s3/acct/bucket/shared", "cloud://s3/acct/bucket/shared/./x", false, ""},
        {"cloud:/s3/acct/bucket/shared", "/s3/acct/bucket/shared/a", false, ""},
        {"cloud:/nowhere/acct/bucket/shared", "cloud:/nowhere/acct/bucket/shared/a", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.root) + " " + c.path);
        // The marker shows that the output is written only on success; a caller must look at the
        // result before using it.
        std::string relative = "unchanged";
        EXPECT_EQ(CloudPathBelow(c.root, c.path, &relative), c.below);
        EXPECT_EQ(relative, c.below ? std::string(c.relative) : std::string("unchanged"));
    }
}

TEST(CloudPathTest, RtrimDropsTrailingCharactersOfTheSet) {
    EXPECT_EQ(rtrim("a;b;;", ";"), "a;b");
    // The second argument is a set of characters, not a suffix. From the end, b, d, both dots, b
    // and d are all in the set, and y stops the trimming, leaving my.
    EXPECT_EQ(rtrim("mydb..db", ".db"), "my");
    EXPECT_EQ(rtrim("abc", ""), "abc");
    EXPECT_EQ(rtrim(";;;", ";"), "");
}

}  // namespace
