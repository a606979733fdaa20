/*
 * Checks how ignore patterns, stream white lists and per-path delays are read from small text
 * files and then answer lookups for a path or stream name. The tests write exact bytes into a
 * temporary folder, give the path to a list through a feed or SetDelaysFile, and compare the
 * answers; where the file is missing they also read back what the list wrote there. Reloading
 * depends on a cached clock that the fixture sets and restores, so time passes through SetClock,
 * not by waiting. After editing a file, a test must advance that clock or call Rebuild before the
 * list looks again.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sync/fs/patterns/stream_lists.h"
#include "sync/fs/patterns/sync_ignore_list.h"
#include "sync/util/string/text_replace.h"
#include "sync/util/util_helpers.h"
#include "tests/support/temp_folder.h"

namespace {

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an error here.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next line of a test reads it or changes its times.
void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Drives the cached clock the lists read, and puts it back.
class PatternFilesTest : public ::testing::Test {
protected:
    // The cached clock outlives the fixture, so a value left at 1000 would leak into later tests
    // of the same process; TearDown also runs after a failed ASSERT.
    void SetUp() override { saved_clock_ = GetCachedSteadySeconds(); }
    void TearDown() override { SetCachedSteadySeconds(saved_clock_); }
    void SetClock(int64_t seconds) { SetCachedSteadySeconds(seconds); }

    TempFolder folder_;
    int64_t saved_clock_ = 0;
};

class CountingCallback : public PatternListCallback {
public:
    void OnPatternListChanged(PatternList*) override { ++calls; }
    int calls = 0;
};

TEST_F(PatternFilesTest, MissingIgnoreListIsWrittenFromTheTemplate) {
    SetClock(1000);
    std::string path = folder_.Path("IgnoreList");
    SyncIgnoreList list;
    CountingCallback callback;
    list.SetCallback(&callback);
    list.AddFeed(std::make_unique<SyncIgnoreList::IgnoreListFeed>(path));
    EXPECT_EQ(1, callback.calls);  // the first reading counts as a change
    std::string expected =
        "\xEF\xBB\xBF# IgnoreList is a UTF-8 encoded .txt file that helps you specify single "
        "files, paths and rules \n# for ignoring during the synchronization job. It supports "
        "\"?\" and \"*\" wildcard symbols.\n#\n#\n# OS generated files #\n";
    for (const std::string& pattern : GetDefaultIgnorePatterns()) expected += pattern + "\n";
    EXPECT_EQ(expected, ReadAll(path));
    EXPECT_EQ(49u, GetDefaultIgnorePatterns().size());

    auto* feed = list.FindFeed(FeedTypeId<SyncIgnoreList::IgnoreListFeed>());
    ASSERT_NE(nullptr, feed);
    // Three fewer than the 49 lines written, because reading drops some of them. A line that
    // starts with # is a comment to the reader, so a pattern such as "#recycle" cannot take effect
    // from the file.
    EXPECT_EQ(46u, feed->GetTexts().size());
    // No other feed was added, so the other 21 patterns come with the list itself.
    EXPECT_EQ(21u + 46u, list.GetPatternCount());

    EXPECT_TRUE(list.IsIgnored(".sync"));
    EXPECT_TRUE(list.IsIgnored(".sync/IgnoreList"));
    EXPECT_TRUE(list.IsIgnored("a/b/.sync"));
    EXPECT_TRUE(list.IsIgnored("movie.mkv.!sync"));
    // A CR ends a line when the file is read, so a line spelling out this name could not come back
    // whole from it.
    EXPECT_TRUE(list.IsIgnored("Icon\r"));
    EXPECT_TRUE(list.IsIgnored("photos/.DS_Store"));
    EXPECT_TRUE(list.IsIgnored("x/lost+found/y"));
    EXPECT_FALSE(list.IsIgnored("#recycle"));
    EXPECT_FALSE(list.IsIgnored("photos/cat.jpg"));
    EXPECT_TRUE(list.IsEntryIgnored(PathVector("a/Thumbs.db")));
}

TEST_F(PatternFilesTest, UserNegationCannotBringBackInternals) {
    SetClock(1000);
    std::string path = folder_.Path("IgnoreList");
    WriteAll(path, "!.sync\n!*.!sync\n!Thumbs.db\ndocs/Thumbs.db\n");
    SyncIgnoreList list;
    list.AddFeed(std::make_unique<SyncIgnoreList::IgnoreListFeed>(path));
    auto pushed = std::make_unique<SyncIgnoreList::ManagementClientFeed>();
    pushed->SetText("Thumbs.db");
    list.AddFeed(std::move(pushed));
    EXPECT_TRUE(list.IsIgnored(".sync"));
    EXPECT_TRUE(list.IsIgnored("a.!sync"));
    // The file's negation wins over the pushed "Thumbs.db", although the pushed feed was added
    // later. The file's last line then ignores the one path under docs again.
    EXPECT_FALSE(list.IsIgnored("Thumbs.db"));
    EXPECT_TRUE(list.IsIgnored("docs/Thumbs.db"));
}

TEST_F(PatternFilesTest, FileSyntaxBomCrlfCommentsAndNul) {
    SetClock(1000);
    struct Row {
        std::string bytes;
        std::vector<std::string> texts;
    };
    // A byte order mark is dropped when text follows it, but a file of nothing else yields the
    // mark as a pattern. A # counts as a comment only in the first column. The literal is split
    // after \xBF because the hex escape would otherwise swallow the "a". The length 8 keeps the
    // bytes behind the NUL, where reading must stop: "b" is kept, "c" and "d" are not.
    const std::vector<Row> rows = {
        {"a\nb\n", {"a", "b"}},
        {"\xEF\xBB\xBF"
         "a\r\nb\r\n\r\n",
         {"a", "b"}},
        {"a\rb", {"a", "b"}},
        {"\xEF\xBB\xBF", {"\xEF\xBB\xBF"}},
        {"  # x\n#x\n", {"  # x"}},
        {std::string("a\nb\0c\nd\n", 8), {"a", "b"}},
    };
    for (const Row& row : rows) {
        std::string path = folder_.Path("list");
        WriteAll(path, row.bytes);
        // The path and the clock are the same for each row, so a new feed is needed to have
        // nothing remembered from the row before.
        SyncIgnoreList::IgnoreListFeed feed(path);
        std::vector<std::string> texts;
        bool changed = false;
        feed.GetPatterns(&texts, &changed);
        EXPECT_TRUE(changed);
        EXPECT_EQ(row.texts, texts);
    }
}

TEST_F(PatternFilesTest, RebuildsAtMostEveryFiveSecondsAndOnlyRereadsChangedFiles) {
    std::string path = folder_.Path("IgnoreList");
    WriteAll(path, "one\n");
    SetClock(1000);
    SyncIgnoreList list;
    CountingCallback callback;
    list.SetCallback(&callback);
    list.AddFeed(std::make_unique<SyncIgnoreList::IgnoreListFeed>(path));
    EXPECT_TRUE(list.IsIgnored("one"));
    EXPECT_EQ(1, callback.calls);

    WriteAll(path, "two\n");  // same size; the time may be the same second
    // Leaves the access time alone and sets the modification time to 12345 seconds after the
    // epoch, which cannot equal the time of the first write.
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    SetClock(1004);
    EXPECT_TRUE(list.IsIgnored("one"));  // too soon to look
    // 1005 - 1000 reaches the five seconds, and the lookup itself sets off the rebuild; at 1004
    // only four had passed.
    SetClock(1005);
    EXPECT_TRUE(list.IsIgnored("two"));
    EXPECT_FALSE(list.IsIgnored("one"));
    EXPECT_EQ(2, callback.calls);

    // Same size and time: not read again, no callback.
    WriteAll(path, "six\n");
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    // The clock still stands at 1005, so the rebuild is asked for directly. The file now says
    // "six", and the list still answering "two" proves that it was not read.
    list.Rebuild(true);
    EXPECT_TRUE(list.IsIgnored("two"));
    EXPECT_EQ(2, callback.calls);
}

TEST_F(PatternFilesTest, PlaceholdersFeedSwitches) {
    SyncIgnoreList list;
    EXPECT_FALSE(list.IsIgnored("report.pdf.vtls"));
    list.EnablePlaceholdersFeed(true);
    EXPECT_TRUE(list.IsIgnored("report.pdf.vtls"));
    EXPECT_TRUE(list.IsIgnored("a/report.pdf.vtlsz"));
    list.EnablePlaceholdersFeed(false);
    EXPECT_FALSE(list.IsIgnored("report.pdf.vtlsz"));
    // Switching off a feed that is already off must do no harm.
    list.EnablePlaceholdersFeed(false);
    list.ResetDefaults();
    EXPECT_TRUE(list.IsIgnored("x/~lock"));
}

TEST_F(PatternFilesTest, ManagementFeedChecksumDedupes) {
    auto feed = std::make_unique<SyncIgnoreList::ManagementClientFeed>();
    feed->SetText("a\\b\r\n\r\nc");
    // The checksum covers the text as it was pushed, with its backslashes, CRs and blank line, not
    // the patterns made from it.
    EXPECT_EQ(Crc32("a\\b\r\n\r\nc"), feed->GetChecksum());
    // The standard check value of CRC-32, which pins the polynomial and the bit order.
    EXPECT_EQ(0xCBF43926u, Crc32("123456789"));
    EXPECT_EQ("a/b/c", ReplaceAllCopy("a\\b\\c", "\\", "/"));
    // The replacement holds the text searched for, so the search must go on behind it or it would
    // not end.
    EXPECT_EQ("xaax", ReplaceAllCopy("xax", "a", "aa"));
}

TEST_F(PatternFilesTest, StreamsListTemplateAndAllFeed) {
    SetClock(1000);
    std::string path = folder_.Path("StreamsList");
    StreamWhiteList list;
    list.AddFeed(std::make_unique<StreamWhiteList::StreamWhiteListFeed>(path));
    EXPECT_EQ(
        "\xEF\xBB\xBF# StreamsList is a UTF-8 encoded .txt file that helps you specify alternate "
        "streams,\n# xattrs and resource forks white list. It supports \"?\" and \"*\" wildcard "
        "symbols.\n#\n#\n#\ncom.apple.metadata:_kMDItemUserTags\ncom.apple.ResourceFork\n"
        "com.apple.metadata:kMDItemFinderComment\n",
        ReadAll(path));
    EXPECT_TRUE(list.IsStreamAllowed("com.apple.ResourceFork"));
    EXPECT_TRUE(list.IsStreamAllowed("com.apple.metadata:_kMDItemUserTags"));
    EXPECT_FALSE(list.IsStreamAllowed("com.apple.quarantine"));

    StreamWhiteList all;
    all.AddFeed(std::make_unique<StreamWhiteList::AllFeed>());
    EXPECT_TRUE(all.IsStreamAllowed("com.apple.quarantine"));
    StreamWhiteList none;
    // Without a feed the white list is empty and refuses the stream.
    EXPECT_FALSE(none.IsStreamAllowed("x"));
}

// The contents of one delays file, then the paths to look up with the delay expected for each.
struct DelayRow {
    std::string json;
    std::vector<std::pair<std::string, uint32_t>> delays;
};

TEST_F(PatternFilesTest, DelaysFollowKeyOrder) {
    SetClock(1000);
    // "a/b" matches both keys of the first row and gets the 30 of the one written second, not 60.
    // A fraction, a string and a boolean give 0, while -1 wraps to 4294967295 in the unsigned
    // result. An array or cut-off JSON leaves no delays.
    const std::vector<DelayRow> rows = {
        {"{\"a/b\": 60, \"a/*\": 30}", {{"a/b", 30}, {"a/c", 30}, {"b", 0}}},
        {"{\"tmp\": 10, \"!tmp/keep\": 0}", {{"tmp/x", 10}, {"tmp/keep", 0}}},
        {"{\"x\": 2.5, \"y\": \"5\", \"z\": -1, \"w\": true}",
         {{"x", 0}, {"y", 0}, {"z", 4294967295u}, {"w", 0}}},
        {"\xEF\xBB\xBF{\"v\": 7}", {{"v", 7}}},
        {"{}", {{"a", 0}}},
        {"[1,2]", {{"1", 0}}},
        {"{\"a\": ", {{"a", 0}}},
    };
    for (const DelayRow& row : rows) {
        std::string path = folder_.Path("FileDelayConfig");
        WriteAll(path, row.json);
        CustomDelaysList list;
        list.SetDelaysFile(path);
        for (const auto& [probe, delay] : row.delays) {
            EXPECT_EQ(delay, list.GetDelay(probe)) << row.json << " " << probe;
        }
    }
}

TEST_F(PatternFilesTest, MissingDelaysFileIsCreatedEmpty) {
    SetClock(1000);
    std::string path = folder_.Path("FileDelayConfig");
    CustomDelaysList list;
    list.SetDelaysFile(path);
    EXPECT_EQ("\xEF\xBB\xBF{}", ReadAll(path));
    EXPECT_EQ(0u, list.GetDelay("a"));
    // An unwritable place leaves no file and no delays, and is tried again.
    CustomDelaysList nowhere;
    // The folder "missing" does not exist, so the file cannot be created in it.
    nowhere.SetDelaysFile(folder_.Path("missing/FileDelayConfig"));
    EXPECT_EQ(0u, nowhere.GetDelay("a"));
}

TEST_F(PatternFilesTest, LargeFileWithLongLinesIsRead) {
    SetClock(1000);
    std::string path = folder_.Path("IgnoreList");
    std::string bytes;
    bytes.reserve(10u << 20);
    // About a million stars before one "x" match any name ending in "x". A matcher that
    // backtracked over each star would not finish, least of all on "a/by", which has to fail.
    bytes += std::string(1u << 20, '*') + "x\n";  // one very long line
    const std::string padding(100, 'p');
    while (bytes.size() < (10u << 20))
        bytes += "name" + std::to_string(bytes.size()) + padding + "\n";
    WriteAll(path, bytes);
    SyncIgnoreList list;
    list.AddFeed(std::make_unique<SyncIgnoreList::IgnoreListFeed>(path));
    EXPECT_TRUE(list.IsIgnored("a/bx"));
    EXPECT_FALSE(list.IsIgnored("a/by"));
    // The long line takes 1048576 stars, the "x" and the newline, so the first name is built at
    // size 1048578. It ends in "p", which the star pattern cannot match, so a hit shows that
    // reading went on past the long line.
    EXPECT_TRUE(list.IsIgnored("name" + std::to_string((1u << 20) + 2) + padding));
}

}  // namespace
