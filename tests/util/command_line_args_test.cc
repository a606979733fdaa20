/*
 * Checks how an argument list is grouped into option records and looked up by name. Parse starts a
 * record at each "--name" and gives it the arguments up to the next one; without any such option,
 * the plain arguments form one record found under the empty name. Find and FindAll ignore letter
 * case and mark what they return as used. Argv supplies the writable argc and argv pair that Parse
 * takes.
 */
#include "sync/util/posix/command_line_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Argv {
    explicit Argv(std::vector<std::string> args) : texts(std::move(args)) {
        // The pointers refer into this object's own strings, so texts must not be resized or
        // edited afterwards, and a copied Argv would still point into the original.
        for (auto& t : texts) pointers.push_back(t.data());
    }
    int argc() { return static_cast<int>(pointers.size()); }
    char** argv() { return pointers.data(); }
    std::vector<std::string> texts;
    std::vector<char*> pointers;
};

TEST(CommandLineArgsTest, NamedOptionsWithValues) {
    Argv a({"prog", "--config", "a.conf", "--debug"});
    CommandLineArgs args;
    EXPECT_TRUE(args.Parse(a.argc(), a.argv()));
    EXPECT_EQ(args.GetOptionCount(), 2);

    CommandLineOption* debug = args.Find("debug");
    ASSERT_NE(debug, nullptr);
    EXPECT_EQ(debug->count, 1);
    EXPECT_EQ(debug->ValueCount(), 0);
    EXPECT_TRUE(debug->used);

    CommandLineOption* config = args.Find("CONFIG");
    ASSERT_NE(config, nullptr);
    // Index 0 is the program name, so first is 1. The count covers the option itself and its
    // value, giving 2, while Value(0) is the argument after the name.
    EXPECT_EQ(config->first, 1);
    EXPECT_EQ(config->count, 2);
    EXPECT_STREQ(config->Value(0), "a.conf");
    EXPECT_EQ(config->Value(1), nullptr);
    EXPECT_EQ(config->named, 1);

    EXPECT_EQ(args.Find("storage"), nullptr);
}

TEST(CommandLineArgsTest, LastOccurrenceWinsAndFindAllKeepsOrder) {
    Argv a({"prog", "--x", "1", "--x", "2", "--y"});
    CommandLineArgs args;
    args.Parse(a.argc(), a.argv());
    ASSERT_NE(args.Find("x"), nullptr);
    // Find returns the later of the two records, whose value is "2".
    EXPECT_STREQ(args.Find("x")->Value(0), "2");
    auto all = args.FindAll("X");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_STREQ(all[0]->Value(0), "1");
    EXPECT_STREQ(all[1]->Value(0), "2");
    // Find returned the other record, so this looks at the mark on the earlier one.
    EXPECT_TRUE(all[0]->used);
    EXPECT_FALSE(args.Find("y") == nullptr);
}

TEST(CommandLineArgsTest, PlainArgumentsFormOneUnnamedRecord) {
    struct Case {
        std::vector<std::string> argv;
        int expected_records;
        int first;
        int count;
    } cases[] = {
        {{"prog", "a", "b"}, 1, 1, 2},
        {{"prog", "-v"}, 1, 1, 1},
        {{"prog", "--"}, 1, 1, 1},  // "--" alone is no option
        {{"prog"}, 0, 0, 0},
    };
    for (auto& c : cases) {
        // Argv receives a copy, which leaves c.argv intact for the comparison below.
        Argv a(c.argv);
        CommandLineArgs args;
        args.Parse(a.argc(), a.argv());
        EXPECT_EQ(args.GetOptionCount(), c.expected_records) << c.argv.size();
        // With only the program name there is no record to find, and c.argv[1] would be out of
        // range.
        if (c.expected_records == 0) continue;
        CommandLineOption* plain = args.Find("");
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(plain->named, 0);
        EXPECT_EQ(plain->first, c.first);
        EXPECT_EQ(plain->count, c.count);
        // An unnamed record has no name to skip, so Value(0) is its first argument, unlike in a
        // named record.
        EXPECT_STREQ(plain->Value(0), c.argv[1].c_str());
    }
}

TEST(CommandLineArgsTest, ArgumentsBeforeFirstOptionBelongToNone) {
    Argv a({"prog", "stray", "--webui", "--storage", "/s", "x"});
    CommandLineArgs args;
    args.Parse(a.argc(), a.argv());
    // "stray" gets no record of its own: the two counted are --webui, without values, and
    // --storage, with "/s" and "x".
    EXPECT_EQ(args.GetOptionCount(), 2);
    CommandLineOption* storage = args.Find("storage");
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(storage->ValueCount(), 2);
    EXPECT_STREQ(storage->Value(1), "x");
    EXPECT_EQ(args.Find(""), nullptr);
}

TEST(CommandLineArgsTest, ParseAgainReplacesEarlierResults) {
    Argv first({"prog", "--a"});
    Argv second({"prog", "--b"});
    CommandLineArgs args;
    args.Parse(first.argc(), first.argv());
    args.Parse(second.argc(), second.argv());
    EXPECT_EQ(args.GetOptionCount(), 1);
    // The second Parse discards the first result instead of adding to it.
    EXPECT_EQ(args.Find("a"), nullptr);
    EXPECT_NE(args.Find("b"), nullptr);
    args.Clear();
    EXPECT_EQ(args.GetOptionCount(), 0);
    EXPECT_EQ(args.Find("b"), nullptr);
}

}  // namespace
