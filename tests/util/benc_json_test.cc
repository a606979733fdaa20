/*
 * Checks how JSON text becomes a tree of bencode values and is written back. BencJson parses
 * either at construction or in pieces through Parse, and puts the one top-level value into a
 * result list; GetResultDict is a short way to that value when it is a dictionary. A failed parse
 * must leave the list empty, so callers never see half a tree.
 */
#include "sync/util/benc_json.h"

#include <gtest/gtest.h>

#include <string>

#include "sync/util/benc_parser.h"

TEST(BencJson, MapsJsonValuesOntoBencodedTypes) {
    BencJson json(R"({"a":1,"b":[true,null,"x"],"c":{}})");
    ASSERT_TRUE(json.Succeeded());
    ASSERT_EQ(json.GetResult().GetCount(), 1u);
    BencodedDict* d = json.GetResultDict();
    ASSERT_NE(d, nullptr);
    // JSON integers are stored in 64 bits even when they are small.
    EXPECT_EQ(d->Find("a")->GetType(), BENC_INT64);
    EXPECT_EQ(d->GetInt64("a"), 1);
    const BencodedList* b = d->GetList("b");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->GetCount(), 3u);
    EXPECT_EQ(b->GetAt(0)->GetType(), BENC_BOOL);
    EXPECT_TRUE(b->GetBoolAt(0));
    EXPECT_EQ(b->GetAt(1)->GetType(), BENC_NULL);
    EXPECT_EQ(b->GetTextAt(2), "x");
    ASSERT_NE(d->GetDict("c"), nullptr);
    EXPECT_EQ(d->GetDict("c")->GetCount(), 0u);
}

TEST(BencJson, NumbersKeepTheirValues) {
    BencJson json(R"({"half":1.5,"exp":15e-1,"whole":30.0,"big":1e3,"neg":-2})");
    ASSERT_TRUE(json.Succeeded());
    BencodedDict* d = json.GetResultDict();
    double v = 0;
    ASSERT_TRUE(d->Find("half")->GetDouble(&v));
    EXPECT_EQ(v, 1.5);
    ASSERT_TRUE(d->Find("exp")->GetDouble(&v));
    EXPECT_EQ(v, 1.5);
    // Fractions stay doubles, but a number written with a point or exponent whose value is whole
    // can be read as an integer: 30.0 gives 30 and 1e3 gives 1000.
    EXPECT_EQ(d->GetInt64("whole"), 30);
    EXPECT_EQ(d->GetInt64("big"), 1000);
    EXPECT_EQ(d->GetInt64("neg"), -2);
}

TEST(BencJson, JsonRoundTripsThroughTheWriter) {
    const char* texts[] = {
        R"({"a":[1,2,{"b":null}],"c":"x\u0001\"","d":false,"e":2.25})",
        R"([[],{},"",-9223372036854775807])",
    };
    for (const char* text : texts) {
        BencJson json(text);
        ASSERT_TRUE(json.Succeeded()) << text;
        // The text comes back unchanged because its keys are already in sorted order and it has no
        // spaces, which is how the writer puts it out.
        EXPECT_EQ(BencEntity::ToJsonString(*json.GetResult().GetAt(0)), text);
    }
}

TEST(BencJson, FirstValueOfADuplicateKeyStays) {
    BencJson json(R"({"a":1,"a":2,"d":{"x":1},"d":{"y":2},"l":[1],"l":[[3]]})");
    ASSERT_TRUE(json.Succeeded());
    BencodedDict* d = json.GetResultDict();
    EXPECT_EQ(d->GetInt("a"), 1);
    // A later duplicate is read to its end and dropped with everything inside it, even when it is
    // a container; it is not merged, so "y" does not appear. The bencode parser instead refuses a
    // duplicate key.
    EXPECT_EQ(BencEntity::ToJsonString(*d), R"({"a":1,"d":{"x":1},"l":[1]})");
}

TEST(BencJson, TopLevelArrayHasNoResultDict) {
    BencJson json("[1,2]");
    ASSERT_TRUE(json.Succeeded());
    // The parse succeeded, so a null here does not mean failure; the array is element 0 of the
    // result list.
    EXPECT_EQ(json.GetResultDict(), nullptr);
    ASSERT_NE(json.GetResult().GetListAt(0), nullptr);
    EXPECT_EQ(json.GetResult().GetListAt(0)->GetCount(), 2u);
}

TEST(BencJson, UnicodeEscapesArriveAsUtf8AndKeysStopAtNul) {
    BencJson json(R"({"s":"\u00e9","k\u0000x":1})");
    ASSERT_TRUE(json.Succeeded());
    BencodedDict* d = json.GetResultDict();
    EXPECT_EQ(d->GetText("s"), "\xc3\xa9");
    EXPECT_EQ(d->GetInt("k"), 1);
}

TEST(BencJson, MalformedTextGivesNoTree) {
    const char* texts[] = {
        R"({"a":1)",     // truncated
        R"({"a":1} x)",  // trailing garbage
        R"({"a":tru})",
        "{\"a\":\"\xff\"}",  // invalid UTF-8
        R"({"a":99999999999999999999})",
        R"(// comment
           {})",
        "",
    };
    for (const char* text : texts) {
        BencJson json(text);
        EXPECT_FALSE(json.Succeeded()) << text;
        // In the first two texts "a" was read before the error, and it must be gone too. The
        // integer of twenty nines does not fit 64 bits and is refused, where the bencode parser
        // would clamp it.
        EXPECT_EQ(json.GetResult().GetCount(), 0u) << text;
        EXPECT_EQ(json.GetResultDict(), nullptr) << text;
    }
}

TEST(BencJson, DeepNestingIsRefused) {
    // A million levels, all properly closed, so only the depth can be the reason for refusal.
    std::string deep(1000000, '[');
    deep.append(1000000, ']');
    BencJson json(deep.c_str(), deep.size());
    EXPECT_FALSE(json.Succeeded());
    EXPECT_EQ(json.GetResult().GetCount(), 0u);
}

TEST(JsonParser, ReportsStatusOfIncrementalParse) {
    BencJson json;
    EXPECT_EQ(json.Parse(R"({"a":)"), 0);
    EXPECT_EQ(json.Parse("5}"), 0);
    // Null marks the end of the input; the result is read after that.
    EXPECT_EQ(json.Parse(nullptr), 0);
    ASSERT_NE(json.GetResultDict(), nullptr);
    EXPECT_EQ(json.GetResultDict()->GetInt("a"), 5);

    BencJson bad;
    EXPECT_EQ(bad.Parse(R"({"a":1)"), 0);
    // A missing brace can only be noticed at the end, so the piece itself reports 0 and the
    // closing call reports the error.
    EXPECT_NE(bad.Parse(nullptr), 0);
}
