/*
 * Checks the path, name and text helpers with tables of inputs and expected results, then the
 * alert record that shows one message at a time. Helpers that return heap text go through Take,
 * which copies the text and frees it. Most cases work on text alone; the canonical-path and
 * folder-creation tests use a temporary folder, and one path test changes the working directory of
 * the whole process for a moment.
 */
#include "sync/util/file_kinds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "sync/util/platform/platform_services.h"
#include "tests/support/temp_folder.h"

namespace {
// The path helpers hand back plain char buffers that are released with free, so the default
// deleter of unique_ptr, which calls delete, would not match.
struct HeapTextDeleter {
    void operator()(void* p) const { free(p); }
};
using HeapText = std::unique_ptr<char, HeapTextDeleter>;

// Takes ownership of the text and frees it on return. Null becomes a visible marker, because
// building a std::string from a null pointer is undefined and a mismatch reads better than a
// crash.
std::string Take(char* text) {
    HeapText owned(text);
    return owned ? std::string(owned.get()) : std::string("<null>");
}
}  // namespace

TEST(FileKinds, PlaceholderExtensionTests) {
    // The extension is .vtls with at most one more letter, matched by case, so a.vtlsdx and a.VTLS
    // stay whole. The bare name .vtls does not count as an extension, while .vtlsd does and strips
    // to an empty name.
    struct Case {
        const char* name;
        bool has;
        const char* stripped;
    } cases[] = {
        {"a.vtls", true, "a"},
        {"a.vtlsd", true, "a"},
        {".vtlsd", true, ""},
        {".vtls", false, ".vtls"},
        {"a.vtlsdx", false, "a.vtlsdx"},
        {"a.VTLS", false, "a.VTLS"},
        {"report.docx.vtlsd", true, "report.docx"},
        {"notes", false, "notes"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HasPlaceholderExtension(c.name), c.has) << c.name;
        EXPECT_EQ(StripPlaceholderExtension(c.name), c.stripped) << c.name;
    }
}

TEST(FileKinds, PlaceholderExtensionByDocumentType) {
    // The document type is looked up without regard to case. The dot in a.d/b belongs to the
    // folder, so that file has no extension and gets the general .vtls. A true second argument
    // gives .vtlsc whatever the document type, as the .pdf case shows.
    EXPECT_EQ(GetPlaceholderExtension("a/B.PDF", false), ".vtlsf");
    EXPECT_EQ(GetPlaceholderExtension("a/song.Flac", false), ".vtlsa");
    EXPECT_EQ(GetPlaceholderExtension("a/b.unknown", false), ".vtls");
    EXPECT_EQ(GetPlaceholderExtension("a/b", false), ".vtls");
    EXPECT_EQ(GetPlaceholderExtension("a.d/b", false), ".vtls");
    EXPECT_EQ(GetPlaceholderExtension("a/b.pdf", true), ".vtlsc");

    EXPECT_EQ(GetDocumentTypeMap().size(), 54u);
    ASSERT_EQ(GetPlaceholderExtensions().size(), 11u);
    // Ties the two tables together: a document type mapped to a placeholder that the list lacks
    // fails here and is named by its own extension.
    for (const auto& [ext, placeholder] : GetDocumentTypeMap()) {
        bool listed = false;
        for (const std::string& known : GetPlaceholderExtensions()) listed |= known == placeholder;
        EXPECT_TRUE(listed) << ext;
    }
}

TEST(FileKinds, MimeTypes) {
    struct Case {
        const char* name;
        const char* type;
    } cases[] = {
        {"x.JPG", "image/jpeg"},
        {"x.mp2", "audio/mpeg"},
        {"x.au", "audio/basic "},
        {"x.avi", "video/avi"},
        {"a.b/c.HTML", "text/html"},
        {"x.tar.gz", nullptr},
        {"x", nullptr},
        {"x.", nullptr},
    };
    for (const Case& c : cases) {
        const char* type = GetMimeType(c.name);
        if (c.type)
            EXPECT_STREQ(type, c.type) << c.name;
        else
            EXPECT_EQ(type, nullptr) << c.name;
    }
}

TEST(FileKinds, MakeAbsolutePathNormalisesText) {
    // The work is done on the text, so none of these folders has to exist. Going up from the root
    // stays at the root. A final . or .. leaves a trailing slash: /a/b/.. drops b and ends as /a/.
    struct Case {
        const char* path;
        const char* absolute;
    } cases[] = {
        {"/a/./b/../c//d", "/a/c/d"}, {"/..", "/"}, {"/a/b/", "/a/b/"}, {"/a/b/..", "/a/"},
        {"/a/b/.", "/a/b/"},          {"/", "/"},   {"/../../x", "/x"},
    };
    for (const Case& c : cases) EXPECT_EQ(Take(MakeAbsolutePath(c.path)), c.absolute) << c.path;
    EXPECT_EQ(MakeAbsolutePath(nullptr), nullptr);

    // A relative path is completed with the working directory, which belongs to the whole process,
    // so it is saved here and put back before other tests run. With a null buffer getcwd allocates
    // the text, hence the free.
    char* cwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir("/tmp"), 0);
    EXPECT_EQ(Take(MakeAbsolutePath("x/../y")), "/tmp/y");
    ASSERT_EQ(chdir(cwd), 0);
    free(cwd);
}

TEST(FileKinds, JoiningAndSplitting) {
    // PathJoin adds a slash only where one is needed and lets an absolute second part replace the
    // first. PathConcat does not treat the second part specially, so /a and /b become /a//b.
    EXPECT_EQ(Take(PathJoin("/a/", "b")), "/a/b");
    EXPECT_EQ(Take(PathJoin("/a", "b")), "/a/b");
    EXPECT_EQ(Take(PathJoin("/a", "/b")), "/b");
    EXPECT_EQ(Take(PathJoin(nullptr, "b")), "b");
    EXPECT_EQ(Take(PathJoin("/a", "")), "/a");
    EXPECT_EQ(Take(PathConcat("/a", "/b")), "/a//b");
    EXPECT_EQ(Take(PathConcat("", "b")), "b");
    EXPECT_EQ(Take(JoinWithDot("state", "new")), "state.new");
    EXPECT_EQ(Take(JoinWithDot("state", nullptr)), "state");

    struct Case {
        const char* path;
        const char* dir;
        const char* name;
    } cases[] = {{"/a/b/c", "/a/b", "c"}, {"c", "", "c"}, {"/c", "", "c"}, {"a/", "a", ""}};
    for (const Case& c : cases) {
        // The question marks show that an empty result was really written. The split is at the
        // last slash, and that slash is dropped, so c and /c both give an empty folder and can't
        // be told apart afterwards.
        std::string dir = "?", name = "?";
        SplitPath(c.path, &dir, &name);
        EXPECT_EQ(dir, c.dir) << c.path;
        EXPECT_EQ(name, c.name) << c.path;
    }
    // An empty path writes neither output, so a caller keeps whatever the strings held before.
    std::string dir = "kept", name = "kept";
    SplitPath("", &dir, &name);
    EXPECT_EQ(dir + name, "keptkept");
}

TEST(FileKinds, ContainmentAndPrefixes) {
    // This comparison is purely textual: the folder plus one slash must begin the path. That is
    // why /ab is not inside /a, why a folder written as /a/ matches nothing here, and why an empty
    // folder contains /x but not x.
    EXPECT_TRUE(IsPathInside("/a", "/a/b"));
    EXPECT_FALSE(IsPathInside("/a", "/ab"));
    EXPECT_FALSE(IsPathInside("/a/", "/a/b"));
    EXPECT_FALSE(IsPathInside("/a", "/a"));
    EXPECT_TRUE(IsPathInside("", "/x"));
    EXPECT_FALSE(IsPathInside("", "x"));

    EXPECT_EQ(GetRelativePath("/base/dir/f", "/base"), "dir/f");

    // The result is the rest of the path after the prefix and its slashes. Equal paths give an
    // empty text, whereas null means no match, so the two must be kept apart. A prefix has to end
    // at a component boundary: /users/me does not match /users/mex.
    EXPECT_STREQ(SkipPathPrefixNoCase("/Users/Me//docs", "/users/me"), "docs");
    EXPECT_STREQ(SkipPathPrefixNoCase("/users/me", "/USERS/ME"), "");
    EXPECT_STREQ(SkipPathPrefixNoCase("/users/mex", "/users/"), "mex");
    EXPECT_EQ(SkipPathPrefixNoCase("/users/mex", "/users/me"), nullptr);
    EXPECT_EQ(SkipPathPrefixNoCase("/other", "/users"), nullptr);
}

TEST(FileKinds, AncestorPathsCompareCleanComponents) {
    // Both sides are normalised before they are compared, unlike in IsPathInside. In the fifth
    // case /a/./b/.. becomes /a and /a//c becomes /a/c, so the first is an ancestor. The two
    // functions differ only when both paths are the same.
    struct Case {
        const char* parent;
        const char* path;
        bool ancestor;
        bool same_or_ancestor;
    } cases[] = {
        {"/a", "/a/b", true, true},
        {"/a/", "/a/b", true, true},
        {"/a", "/ab", false, false},
        {"/a", "/a", false, true},
        {"/a/./b/..", "/a//c", true, true},
        {"/a/b", "/a", false, false},
        {"", "/a", true, true},
        {"/", "/a", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsAncestorPath(c.parent, c.path), c.ancestor) << c.parent << " " << c.path;
        EXPECT_EQ(IsSameOrAncestorPath(c.parent, c.path), c.same_or_ancestor)
            << c.parent << " " << c.path;
    }
}

TEST(FileKinds, SameCanonicalPathFollowsLinks) {
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    const std::string& dir = folder.path();
    // Links can only be followed on a real file system, so the folder and the link to it are made
    // first.
    std::filesystem::create_directory(dir + "/real");
    std::filesystem::create_directory_symlink(dir + "/real", dir + "/link");
    EXPECT_TRUE(IsSameCanonicalPath((dir + "/link").c_str(), (dir + "/real/").c_str()));
    EXPECT_TRUE(IsSameCanonicalPath((dir + "/real/../real").c_str(), (dir + "/real").c_str()));
    EXPECT_FALSE(IsSameCanonicalPath((dir + "/real").c_str(), dir.c_str()));
}

TEST(FileKinds, UrlHosts) {
    struct Case {
        const char* url;
        const char* host;
    } cases[] = {
        {"https://peer:8080/x", "peer"}, {"http://a.b/c", "a.b"}, {"udp://t:6969", "t"},
        {"HTTPS://Peer/x", "Peer"},      {"ftp://x", "ftp://x"},  {"http://h", "h"},
    };
    for (const Case& c : cases) {
        // The function takes a writable char pointer, which a literal can't supply. The copy also
        // outlives the comparison, in case the result points into it. A scheme that isn't
        // recognised, such as ftp, returns the whole text.
        std::string text = c.url;
        EXPECT_STREQ(GetUrlHost(text.data()), c.host) << c.url;
    }
    EXPECT_EQ(GetUrlHost(nullptr), nullptr);
}

TEST(FileKinds, CreateChildFolder) {
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    std::string parent = folder.Path("p/q");
    EXPECT_EQ(CreateChildFolder(parent, "child"), 0);
    EXPECT_TRUE(std::filesystem::is_directory(parent + "/child"));
    // Creating the same child again is an error with its own code, not a silent success.
    EXPECT_EQ(CreateChildFolder(parent, "child"), 17);
}

TEST(FileKinds, RemainingTimeTexts) {
    // The size of the time picks the two units, then the smaller one is rounded. 3630 seconds are
    // 60.5 minutes, rounded to 61 and shown as 1h 1m; 86399 is still below a day, so it rounds to
    // 24h 0m. A year here is 52 weeks, 31449600 seconds, and from four of them on the text is
    // empty.
    struct Case {
        int64_t seconds;
        const char* text;
    } cases[] = {
        {59, "59s"},         {61, "1m 1s"},        {3599, "59m 59s"}, {3630, "1h 1m"},
        {86399, "24h 0m"},   {86400, "1d 0h"},     {604799, "7d 0h"}, {604800, "1w 0d"},
        {31449600, "1y 0w"}, {125798399, "4y 0w"}, {125798400, ""},   {0, "0s"},
    };
    for (const Case& c : cases) {
        // The old content proves that a time beyond the limit clears the buffer instead of leaving
        // it as it was.
        char buffer[32] = "junk";
        FormatEta(buffer, sizeof buffer, c.seconds);
        EXPECT_STREQ(buffer, c.text) << c.seconds;
    }
}

TEST(FileKinds, TimestampedLine) {
    // The time is built from local fields, so the expected text holds in any time zone. Years
    // count from 1900 and months from 0, making this 2 January 2024; -1 lets mktime work out
    // daylight saving.
    struct tm local = {};
    local.tm_year = 124;
    local.tm_mon = 0;
    local.tm_mday = 2;
    local.tm_hour = 9;
    local.tm_min = 5;
    local.tm_sec = 3;
    local.tm_isdst = -1;
    time_t t = mktime(&local);
    EXPECT_EQ(Take(FormatTimestampedLine(t, "x")), "[09:05:03]  x");
}

TEST(PendingAlert, OneAlertAtATime) {
    PendingAlert alert(std::make_shared<NullPlatformServices>());
    // An alert without a title or a text is refused and must not mark the record as busy.
    EXPECT_FALSE(alert.ShowOnThread("", "text"));
    EXPECT_FALSE(alert.ShowOnThread("title", ""));
    EXPECT_FALSE(alert.IsBusy());
    // The null services return at once, so the record empties itself.
    ASSERT_TRUE(alert.ShowOnThread("title", "text"));
    // The alert finishes on another thread, so the test polls for up to 500 times 10 ms, five
    // seconds, before it gives up. Only then can the next alert be accepted.
    for (int i = 0; i < 500 && alert.IsBusy(); ++i) usleep(10000);
    EXPECT_FALSE(alert.IsBusy());
    EXPECT_TRUE(alert.ShowOnThread("again", "text"));
}
