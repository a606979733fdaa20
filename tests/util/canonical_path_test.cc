/*
 * Checks two ways of splitting a path into components plus an absolute flag. PathVector keeps the
 * text as written apart from empty pieces, while CanonicalPathVector also resolves dots and puts
 * relative text below the current directory. Comparison follows the object it is called on, so
 * swapping the two sides can change the answer.
 */
#include "sync/util/canonical_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sync/util/files/path_vector.h"

namespace {

std::vector<std::string> Components(const PathVector& v) {
    return v.GetComponents();
}

TEST(PathVectorTest, SplitsDroppingEmptyPiecesAndKeepingDots) {
    PathVector doubled("//Users//me/");
    EXPECT_TRUE(doubled.IsAbsoluteFlag());
    EXPECT_EQ(Components(doubled), (std::vector<std::string>{"Users", "me"}));
    EXPECT_EQ(doubled.ToString(), "/Users/me");

    PathVector relative("a/b/c");
    EXPECT_FALSE(relative.IsAbsoluteFlag());
    // The argument limits how many leading components are joined, here two of three.
    EXPECT_EQ(relative.ToString(2), "a/b");

    PathVector dots("./x/../y");
    EXPECT_EQ(Components(dots), (std::vector<std::string>{".", "x", "..", "y"}));

    PathVector root("/");
    EXPECT_TRUE(root.IsAbsoluteFlag());
    // The root has no components, so only the absolute flag separates it from an empty path.
    EXPECT_TRUE(root.IsEmpty());
    EXPECT_EQ(root.ToString(), "/");
}

TEST(PathVectorTest, EmptyTextChangesNothing) {
    PathVector v("/a/b");
    // Parsing empty text leaves the earlier components and flag in place instead of clearing them.
    v.Parse("");
    EXPECT_EQ(v.ToString(), "/a/b");
    EXPECT_TRUE(PathVector("").IsEmpty());
    EXPECT_FALSE(PathVector("").IsAbsoluteFlag());
}

TEST(PathVectorTest, EqualityNeedsSameFlagAndComponents) {
    EXPECT_TRUE(PathVector("/a/b").Equals(PathVector("/a//b/")));
    EXPECT_FALSE(PathVector("/a/b").Equals(PathVector("a/b")));
    EXPECT_FALSE(PathVector("/a/b").Equals(PathVector("/a/B")));
    // A plain vector reports false even when its text contains no dots to resolve.
    EXPECT_FALSE(PathVector("/a/b").IsCanonical());
}

TEST(CanonicalPathVectorTest, DotsResolveSoSpellingsCompareEqual) {
    // The single dot is dropped and ".." removes the b before it, leaving a and c.
    CanonicalPathVector messy("/a/./b/../c");
    CanonicalPathVector clean("/a/c");
    EXPECT_TRUE(messy.Equals(clean));
    EXPECT_EQ(messy.ToString(), "/a/c");
    EXPECT_TRUE(messy.IsCanonical());
    // ".." never climbs above the root.
    EXPECT_EQ(CanonicalPathVector("/../../x").ToString(), "/x");
}

TEST(CanonicalPathVectorTest, RelativeTextsHangBelowTheCurrentDirectory) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    CanonicalPathVector relative("x/y");
    // getcwd returns an absolute path without dot components, so plain splitting is enough to
    // build the expected prefix.
    std::vector<std::string> expected = PathVector(cwd).GetComponents();
    expected.push_back("x");
    expected.push_back("y");
    EXPECT_TRUE(relative.IsAbsoluteFlag());
    EXPECT_EQ(Components(relative), expected);
}

TEST(CanonicalPathVectorTest, ComparesWithAPlainVectorByCanonicalisingIt) {
    PathVector plain("/a/b/../c");
    CanonicalPathVector canonical("/a/c");
    // The canonical side resolves its argument first, turning /a/b/../c into /a/c before
    // comparing.
    EXPECT_TRUE(canonical.Equals(plain));
    // The plain vector compares as written.
    EXPECT_FALSE(plain.Equals(canonical));
    EXPECT_TRUE(CanonicalPathVector(plain).Equals(canonical));
}

TEST(CanonicalPathVectorTest, EmptyTextGivesEmptyVector) {
    CanonicalPathVector empty("");
    EXPECT_TRUE(empty.IsEmpty());
    // Empty text is not treated as relative: the current directory is not added and the flag stays
    // false.
    EXPECT_FALSE(empty.IsAbsoluteFlag());
}

TEST(CanonicalPathVectorTest, AncestorTable) {
    struct Case {
        const char* ancestor;
        const char* other;
        bool expected;
    };
    // Ancestry is strict and goes by whole components: a path is not its own ancestor, and /a does
    // not cover /ab although the text is a prefix. Dots are resolved beforehand, so /a/./b covers
    // /a/b/x.
    const Case cases[] = {
        {"/a", "/a/b", true},       {"/a", "/a/b/c", true}, {"/a", "/a", false},
        {"/a", "/ab", false},       {"/a/b", "/a", false},  {"/a/b", "/a/c/d", false},
        {"/a/./b", "/a/b/x", true}, {"/", "/a", true},      {"/", "/", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CanonicalPathVector(c.ancestor).IsAncestorOf(CanonicalPathVector(c.other)),
                  c.expected)
            << c.ancestor << " over " << c.other;
    }
    // A default vector has no components, so it counts as an ancestor of a path that has some, but
    // not of another empty one.
    EXPECT_TRUE(CanonicalPathVector().IsAncestorOf(CanonicalPathVector("/a")));
    EXPECT_FALSE(CanonicalPathVector().IsAncestorOf(CanonicalPathVector()));
}

}  // namespace
