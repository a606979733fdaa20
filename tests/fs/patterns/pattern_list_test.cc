#include "sync/fs/patterns/pattern_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sync/fs/patterns/stream_lists.h"
#include "sync/fs/patterns/sync_ignore_list.h"
#include "sync/util/benc_entity.h"
#include "tests/support/soft_assert.h"

namespace {

struct MatchRow {
    const char* pattern;
    std::vector<std::string> paths;
    bool matched;
};

TEST(PatternTest, FullTestFollowsTheRules) {
    const std::vector<MatchRow> rows = {
        {"Thumbs.db", {"Thumbs.db", "photos/Thumbs.db", "Thumbs.db/x"}, true},
        {"Thumbs.db", {"thumbs.db", "a/Thumbs.dbx"}, false},
        {"*.tmp", {"a.tmp", "dir/a.tmp", "a.tmp/b.txt", ".tmp"}, true},
        {"*.tmp", {"a.tmpx"}, false},
        {"~*", {"dir/~file"}, true},
        {"~*", {"file~"}, false},
        {"?.txt", {"a.txt"}, true},
        {"?.txt", {"ab.txt"}, false},
        {"/build", {"build", "build/out.o"}, true},
        {"/build", {"src/build"}, false},
        {"build/", {"build", "build/x", "src/build"}, true},
        {"docs/*.pdf", {"docs/a.pdf"}, true},
        {"docs/*.pdf", {"docs/sub/a.pdf", "x/docs/a.pdf", "docs"}, false},
        {"**/cache", {"cache", "a/cache", "a/b/cache/x"}, true},
        {"a/**/b", {"a/b", "a/x/y/b"}, true},
        {"a/**/b", {"a/x", "x/a/b"}, false},
        {"a/**", {"a", "a/x/y"}, true},
        {"**/a/b", {"x/a/b"}, true},
        {"**/a/b", {"a/a/b"}, false},
        {"a/*/c", {"a/b/c", "a/b/c/d"}, true},
        {"a/*/c", {"a/c"}, false},
        {"*", {"x", "a/b"}, true},
        {"a/***", {"a/x/y"}, true},
        {"a/***", {"a"}, false},
        {"", {"x", "a/b", ""}, false},
        {"   ", {"x", "a/b"}, false},
        {"!", {"x", "a/b"}, false},
        {"/", {"x", "a/b", ""}, false},
        {"  *.tmp\t", {"a.tmp"}, true},
        {"# note", {"# note", "a/# note"}, true},
        {"b", {"b/ab", "/a//b/"}, true},
        {"/**", {""}, true},
        {"x", {""}, false},
    };
    for (const MatchRow& row : rows) {
        PatternList::Pattern pattern(row.pattern);
        for (const std::string& path : row.paths) {
            EXPECT_EQ(row.matched, pattern.MatchText(path))
                << "'" << row.pattern << "' on '" << path << "'";
            // The pre-tests never refuse what the full test accepts.
            if (row.matched) {
                EXPECT_TRUE(pattern.MayMatchText(path)) << row.pattern << " " << path;
                EXPECT_TRUE(pattern.MayMatchComponents(PathVector(path))) << row.pattern;
            }
        }
    }
}

TEST(PatternTest, ParsingSetsShortcutsAndNegation) {
    PatternList::Pattern negated("!!x");
    EXPECT_TRUE(negated.IsNegated());
    EXPECT_EQ("!x", negated.GetComponents()[0]);
    EXPECT_EQ("!!x", negated.GetText());

    struct Row {
        const char* text;
        bool literal, prefix, suffix;
        const char* literal_part;
    };
    const Row rows[] = {
        {"Thumbs.db", true, false, false, ""}, {"ab*", false, true, false, "ab"},
        {"ab?", false, true, false, "ab"},     {"*.log", false, false, true, ".log"},
        {"?ab", false, false, true, "ab"},     {"a*b", false, false, false, ""},
        {"*a*", false, false, false, ""},      {"?*", false, false, false, ""},
        {"*", false, false, false, ""},        {"a/b", false, false, false, ""},
    };
    for (const Row& row : rows) {
        PatternList::Pattern p(row.text);
        EXPECT_EQ(row.literal, p.IsLiteral()) << row.text;
        EXPECT_EQ(row.prefix, p.IsPrefix()) << row.text;
        EXPECT_EQ(row.suffix, p.IsSuffix()) << row.text;
        EXPECT_EQ(std::string(row.literal_part), p.GetLiteral()) << row.text;
    }
    // A final '?' shortcut accepts any longer name in the pre-test; the full
    // test wants exactly one more byte.
    PatternList::Pattern question("ab?");
    EXPECT_TRUE(question.MayMatchText("abcd"));
    EXPECT_FALSE(question.MatchText("abcd"));
    EXPECT_TRUE(question.MatchText("abc"));
}

// A feed whose texts are given by the test.
class TestFeed : public PatternList::Feed {
public:
    explicit TestFeed(std::vector<std::string> texts, int32_t priority = 0,
                      std::string name = "TestFeed")
        : name_(std::move(name)) {
        texts_ = std::move(texts);
        SetPriority(priority);
        SetTypeId(FeedTypeId<TestFeed>());
    }
    std::string GetName() const override { return name_; }

private:
    std::string name_;
};

class UntypedFeed : public PatternList::Feed {
public:
    std::string GetName() const override { return "Untyped"; }
};

TEST(PatternListTest, FirstMatchInListOrderDecides) {
    PatternList list;
    list.AddFeed(std::make_unique<TestFeed>(
        std::vector<std::string>{"*.log", "!keep.log", "logs/keep.log"}));
    EXPECT_FALSE(list.Match("keep.log"));
    EXPECT_FALSE(list.Match("x/keep.log"));
    EXPECT_TRUE(list.Match("logs/keep.log"));
    EXPECT_TRUE(list.Match("a.log"));
    EXPECT_FALSE(list.Match("a.txt"));
    EXPECT_TRUE(list.MatchEntry(PathVector("logs/keep.log")));
    EXPECT_FALSE(list.MatchEntry(PathVector("x/keep.log")));
    size_t position = 99;
    EXPECT_TRUE(list.Match("a.log", &position));
    EXPECT_EQ(2u, position);  // after 'logs/keep.log' and '!keep.log'
    EXPECT_EQ((std::vector<std::string>{"logs/keep.log", "!keep.log", "*.log"}),
              list.GetPatternTexts());
}

// The list finds its candidates through an index; the answer must be the one
// that testing every pattern in list order gives.
TEST(PatternListTest, IndexedDecisionEqualsTestingEveryPattern) {
    const std::vector<std::string> pieces = {"a",   "ab",  "b",   "**", "*", "?",  "a*", "*b",
                                             "a?b", "*a*", "ab*", "?b", "x", "!a", "ba"};
    std::mt19937 rng(7);
    auto pick = [&](const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
    };
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i) {
        std::string text = i % 5 == 0 ? "/" : (i % 7 == 0 ? "!" : "");
        int parts = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < parts; ++k) text += (k ? "/" : "") + pick(pieces);
        texts.push_back(text);
    }
    const std::vector<std::string> names = {"a", "ab", "b", "ba", "x", "aab", "abb", "axb", "y"};
    for (size_t start = 0; start < texts.size(); start += 30) {
        PatternList list;
        list.AddFeed(std::make_unique<TestFeed>(
            std::vector<std::string>(texts.begin() + start, texts.begin() + start + 30)));
        std::vector<PatternList::Pattern> ordered;
        for (const std::string& text : list.GetPatternTexts()) ordered.emplace_back(text);
        std::vector<std::string> probes;
        std::vector<char> answers;
        for (int probe = 0; probe < 300; ++probe) {
            std::string path;
            int depth = static_cast<int>(rng() % 4);
            for (int k = 0; k < depth; ++k) path += (k ? "/" : "") + pick(names);
            bool expected = false;
            for (const PatternList::Pattern& pattern : ordered) {
                if (pattern.MatchText(path)) {
                    expected = !pattern.IsNegated();
                    break;
                }
            }
            EXPECT_EQ(expected, list.Match(path)) << path;
            EXPECT_EQ(expected, list.MatchEntry(PathVector(path))) << path;
            probes.push_back(path);
            answers.push_back(expected ? 1 : 0);
        }
        // Asked all at once, the answers are the same, in order.
        std::vector<char> each;
        list.MatchEach(probes, each);
        EXPECT_EQ(answers, each);
    }
}

// Names of one length fall into one table, whose filter of first bytes is
// far smaller than the number of pairs: a pair whose bit another pair set
// must still match only its own names, and every listed name must match.
TEST(PatternListTest, NamesWhoseFirstBytesShareAFilterBitMatchOnlyThemselves) {
    const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789._-";
    std::vector<std::string> listed;
    std::vector<std::string> absent;
    for (size_t i = 0; i < letters.size(); ++i) {
        for (size_t k = 0; k < letters.size(); ++k) {
            std::string name = {letters[i], letters[k], 'q'};
            ((i + k) % 2 == 0 ? listed : absent).push_back(name);
        }
    }
    PatternList list;
    list.AddFeed(std::make_unique<TestFeed>(listed));
    for (const std::string& name : listed) {
        EXPECT_TRUE(list.Match(name)) << name;
        EXPECT_TRUE(list.Match("sub/" + name)) << name;
    }
    for (const std::string& name : absent) {
        EXPECT_FALSE(list.Match(name)) << name;
        EXPECT_FALSE(list.Match(name + "x")) << name;
    }
}

TEST(PatternListTest, HigherPriorityWinsOverNegation) {
    PatternList list;
    list.AddFeed(std::make_unique<TestFeed>(std::vector<std::string>{".sync"}, 64, "Internal"));
    list.AddFeed(std::make_unique<TestFeed>(std::vector<std::string>{"!.sync", "!x"}, 0, "User"));
    EXPECT_TRUE(list.Match(".sync/IgnoreList"));
}

TEST(PatternListTest, FeedsReplaceByNameAndRemoveByType) {
    PatternList list;
    list.AddFeed(std::make_unique<TestFeed>(std::vector<std::string>{"a"}, 0, "One"));
    list.AddFeed(std::make_unique<TestFeed>(std::vector<std::string>{"b"}, 0, "Two"));
    list.AddFeed(std::make_unique<TestFeed>(std::vector<std::string>{"c"}, 0, "One"));
    EXPECT_FALSE(list.Match("a"));
    EXPECT_TRUE(list.Match("c"));
    EXPECT_TRUE(list.Match("b"));
    EXPECT_TRUE(list.RemoveFeed(FeedTypeId<TestFeed>()));
    EXPECT_FALSE(list.Match("c"));  // the first feed of the type went
    EXPECT_TRUE(list.Match("b"));
    EXPECT_FALSE(list.RemoveFeed(FeedTypeId<SyncIgnoreList::DefaultsFeed>()));
    {
        ExpectSoftAssert refused("pattern_list.cc");
        list.AddFeed(std::make_unique<UntypedFeed>());
    }
    EXPECT_EQ(nullptr, list.FindFeed(0));
}

TEST(PatternListTest, DirectPatternsAndRemoval) {
    PatternList list;
    list.AddPattern("*.txt");
    list.AddPattern("!keep.txt");
    list.SetRebuildFromFeeds(false);
    EXPECT_TRUE(list.Match("a.txt"));
    EXPECT_FALSE(list.Match("keep.txt"));
    EXPECT_TRUE(list.RemovePattern("keep.txt"));  // the negated one's components
    EXPECT_TRUE(list.Match("keep.txt"));
    EXPECT_FALSE(list.RemovePattern("/keep.txt"));
    PatternList empty;
    EXPECT_FALSE(empty.RemovePattern("x"));
}

TEST(PatternListTest, SavesOnlyPersistentFeedsAndLoadsByName) {
    SyncIgnoreList list;
    auto pushed = std::make_unique<SyncIgnoreList::ManagementClientFeed>();
    pushed->SetText("a\\b\r\n\r\nc");
    EXPECT_EQ((std::vector<std::string>{"a/b", "c"}), pushed->GetTexts());
    list.AddFeed(std::move(pushed));
    BencodedDict saved;
    list.Save(&saved);
    EXPECT_EQ(
        "{\"feeds\":[{\"data\":{\"patterns\":[\"a/b\",\"c\"]},\"name\":\"ManagementClientFeed\"}]}",
        BencEntity::ToJsonString(saved));

    PatternList::FeedRegistry registry = MakeFeedRegistry();
    SyncIgnoreList restored;
    restored.Load(saved, registry);
    restored.Rebuild(true);
    EXPECT_TRUE(restored.IsIgnored("a/b/x"));
    EXPECT_FALSE(restored.IsIgnored("x/a/b"));
    EXPECT_TRUE(restored.IsIgnored("c"));
    auto* feed = static_cast<SyncIgnoreList::ManagementClientFeed*>(
        restored.FindFeed(FeedTypeId<SyncIgnoreList::ManagementClientFeed>()));
    ASSERT_NE(nullptr, feed);
    EXPECT_EQ(0u, feed->GetChecksum());

    BencodedDict unknown;
    BencodedDict* entry = static_cast<BencodedList*>(unknown.AddList("feeds"))->AppendDict();
    entry->SetText("name", "NoSuchFeed");
    PatternList other;
    other.Load(unknown, registry);
    other.Rebuild(true);
    EXPECT_EQ(0u, other.GetPatternCount());
}

TEST(PatternListTest, RegistryKnowsTheNineFeedClasses) {
    PatternList::FeedRegistry registry = MakeFeedRegistry();
    for (const char* name :
         {"DefaultsFeed", "InternalsFeed", "IgnoreListFileFeed", "PlaceholdersFeed",
          "ManagementClientFeed", "StreamWhiteListFileFeed", "StreamWhileListDefaultsFeed",
          "AllStreamsFeed", "DelaysListFileFeed"}) {
        std::unique_ptr<PatternList::Feed> feed = registry.Create(std::string(name));
        ASSERT_NE(nullptr, feed) << name;
        EXPECT_EQ(name, feed->GetName());
        EXPECT_NE(0u, feed->GetTypeId());
    }
    EXPECT_EQ(nullptr, registry.Create(std::string("FileFeed")));
}

}  // namespace
