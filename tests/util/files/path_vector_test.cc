/*
 * Checks the classes that split a text at a separator and join it again: PathVector for file and
 * cloud paths, TokenVector for plain lists and WebPathVector for web paths. Empty pieces vanish in
 * parsing, so a leading separator is remembered in a flag and not as an empty component. That flag
 * and the separator count in comparisons, next to the components themselves. Most checks parse a
 * text, then look at the components and at the text put together from them.
 */
#include "sync/util/files/path_vector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Components = std::vector<std::string>;

TEST(PathVectorTest, EdgeTable) {
    struct Case {
        const char* label;
        std::string text;
        Components components;
        bool absolute_flag;
        bool is_absolute;
        std::string printed;
        std::string parent_path;
    } cases[] = {
        {"root alone", "/", {}, true, false, "/", ""},  // no components: not absolute
        {"doubled and trailing separators",
         "//Users//me/",
         {"Users", "me"},
         true,
         true,
         "/Users/me",
         "/Users"},
        {"relative", "a/b/c", {"a", "b", "c"}, false, false, "a/b/c", "a/b"},
        {"empty", "", {}, false, false, "", ""},
        {"top level", "/Volumes", {"Volumes"}, true, true, "/Volumes", ""},
        {"dots stay", "./x/../y", {".", "x", "..", "y"}, false, false, "./x/../y", "./x/.."},
        {"zero byte ends the text",
         std::string("/a/b\0/c", 7),
         {"a", "b"},
         true,
         true,
         "/a/b",
         "/a"},
        {"cloud location",
         "cloud://s3/acct/bucket/dir/f.txt",
         {"cloud://s3/acct/bucket", "dir", "f.txt"},
         false,
         true,
         "cloud://s3/acct/bucket/dir/f.txt",
         "cloud://s3/acct/bucket/dir"},
    };
    // The flag and IsAbsolute differ in two rows. "/" sets the flag but has no components, so it
    // is not absolute; a cloud location is absolute without the flag. The cloud prefix, account
    // and bucket form one component, so GetParentPath cannot cut into them. The row with the zero
    // byte passes its length, 7, because the literal would otherwise end at that byte and "/c"
    // would never reach the parser.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PathVector v(c.text);
        EXPECT_EQ(v.GetComponents(), c.components);
        EXPECT_EQ(v.IsAbsoluteFlag(), c.absolute_flag);
        EXPECT_EQ(v.IsAbsolute(), c.is_absolute);
        EXPECT_EQ(v.ToString(), c.printed);
        EXPECT_EQ(v.GetParentPath(), c.parent_path);
    }
}

TEST(PathVectorTest, RootAndTopLevel) {
    EXPECT_TRUE(PathVector("/").IsRoot());
    EXPECT_FALSE(PathVector("/a").IsRoot());
    // Top level takes both the absolute flag and exactly one component; the next two lines each
    // break one of these conditions.
    EXPECT_TRUE(PathVector("/Volumes").IsTopLevel());
    EXPECT_FALSE(PathVector("Volumes").IsTopLevel());
    EXPECT_FALSE(PathVector("/Volumes/x").IsTopLevel());
    EXPECT_FALSE(PathVector("/a").IsUncPath());
    EXPECT_EQ(PathVector("/a").GetDriveRoot(), "");
}

TEST(PathVectorTest, CountsAndParents) {
    PathVector relative("a/b/c");
    EXPECT_EQ(relative.ToString(2), "a/b");
    // A count beyond the number of components is cut down to what is there.
    EXPECT_EQ(relative.ToString(99), "a/b/c");
    EXPECT_EQ(relative.GetParent().GetComponents(), (Components{"a", "b"}));

    // The parent is relative: no leading separator even for an absolute path.
    PathVector absolute("/a/b");
    PathVector parent = absolute.GetParent();
    EXPECT_FALSE(parent.IsAbsoluteFlag());
    EXPECT_EQ(parent.ToString(), "a");
}

TEST(PathVectorTest, EqualityTable) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"/a/b", "a/b", false},   // absolute flags differ
        {"/a/b", "/a/B", false},  // case matters
        {"/a//b", "/a/b", true}, {"", "", true}, {"/", "/", true}, {"/", "", false},
    };
    // "/" and "" both have no components, so only the flag tells them apart. "/a//b" equals "/a/b"
    // because the doubled separator leaves no component behind.
    for (const Case& c : cases) {
        EXPECT_EQ(PathVector(c.a).Equals(PathVector(c.b)), c.equal) << c.a << " vs " << c.b;
    }
    // Both sides hold the components "a" and "b", so the separator alone makes them unequal.
    EXPECT_FALSE(PathVector("a:b", ':').Equals(PathVector("a/b")));  // separators differ
}

TEST(PathVectorTest, SeparatorZeroStandsForSlash) {
    PathVector v("/x/y", 0);
    EXPECT_EQ(v.GetSeparator(), '/');
    EXPECT_EQ(v.GetComponents(), (Components{"x", "y"}));
    // Components handed over directly skip parsing: the empty first one stays and is not read as a
    // leading separator, so the flag is false.
    PathVector from_components(Components{"", "q"}, 0);
    EXPECT_EQ(from_components.GetSeparator(), '/');
    EXPECT_EQ(from_components.GetComponents(), (Components{"", "q"}));  // copied unchanged
    EXPECT_FALSE(from_components.IsAbsoluteFlag());
}

TEST(PathVectorTest, EmptyTextChangesNothingAndCloudTextAppends) {
    PathVector v("/a/b");
    // Empty text is ignored, so parsing "" is no way to clear a vector.
    v.Parse("");
    EXPECT_EQ(v.ToString(), "/a/b");
    v.Parse("c/d");
    EXPECT_EQ(v.ToString(), "c/d");  // a local text replaces components and flag

    PathVector cloud;
    cloud.Parse("cloud:/gs/acct/bucket/x");
    // The single slash after "cloud:" is brought to the double form, so both spellings give the
    // same first component.
    EXPECT_EQ(cloud.GetComponents(), (Components{"cloud://gs/acct/bucket", "x"}));
    EXPECT_FALSE(cloud.IsAbsoluteFlag());
}

TEST(TokenVectorTest, SplitsAtItsSeparatorAndJoins) {
    TokenVector protocols("utp;utp2;;tcp;", ';');
    // The doubled and the trailing separator leave no empty tokens. The cast picks the plain
    // vector comparison of the base class.
    EXPECT_EQ(static_cast<const Components&>(protocols), (Components{"utp", "utp2", "tcp"}));
    // The second argument limits how many tokens are joined; 0, as used in the next line, means no
    // limit.
    EXPECT_EQ(protocols.Join(',', 2), "utp,utp2");
    EXPECT_EQ(protocols.Join(',', 0), "utp,utp2,tcp");
    // Parsing again replaces the old tokens but keeps the separator, so the dot does not split
    // this text.
    protocols.Parse("a.b");
    EXPECT_EQ(protocols.size(), 1u);  // ';' is still the separator
    TokenVector name("archive.tar.gz", '.');
    EXPECT_EQ(name.back(), "gz");
    EXPECT_EQ(TokenVector("", ';').Join(';'), "");
}

TEST(WebPathVectorTest, AbsoluteFlagComesFromTheFirstCharacter) {
    WebPathVector absolute("/dir/sub");
    EXPECT_TRUE(absolute.IsAbsoluteFlag());
    EXPECT_EQ(absolute.size(), 2u);
    EXPECT_EQ(absolute.ToString(), "/dir/sub");
    EXPECT_EQ(absolute.GetParentPath(), "/dir");
    WebPathVector relative("dir");
    EXPECT_FALSE(relative.IsAbsoluteFlag());
    // With a single component nothing remains for the parent, so the text is empty.
    EXPECT_EQ(relative.GetParentPath(), "");
    EXPECT_FALSE(absolute.Equals(WebPathVector("dir/sub")));
    // Extra and trailing slashes are dropped in parsing, so only the leading one counts; without
    // it, as in the line above, the paths differ.
    EXPECT_TRUE(absolute.Equals(WebPathVector("//dir//sub/")));
}

}  // namespace
