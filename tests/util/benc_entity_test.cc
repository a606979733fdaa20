/*
 * Checks the value tree that the bencode and JSON code share: a BencEntity holds a type tag with
 * its value, and dictionaries and lists hold further entities. The classes BencodedDict,
 * BencodedList and BencodedString are views of the same entity, so the tag and not the C++ type
 * says what an object currently holds. Most cases build a tree with setters, then read it back
 * with getters that answer a wrong type or an absent key with a default, null or an empty value.
 * Others fix how copies, moves and self-assignment treat the tree.
 */
#include "sync/util/benc_entity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/soft_assert.h"

TEST(BencEntity, SettersNeverOverwriteAPresentKey) {
    BencodedDict d;
    d.SetInt("a", 1);
    // The setter returns the entity already stored, with its old value, so a non-null result does
    // not mean the new value went in. Replacing a value takes an Erase first.
    BencEntity* stored = d.SetInt("a", 2);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->GetInt(), 1);
    EXPECT_EQ(d.GetInt("a"), 1);
    d.Erase("a");
    d.SetInt("a", 2);
    EXPECT_EQ(d.GetInt("a"), 2);
}

TEST(BencEntity, AddDictOnAnIntegerReturnsTheInteger) {
    BencodedDict d;
    d.SetInt("x", 5);
    // Because the result may be some other type, a caller must look at its type, or go through
    // AsDict, before using it as a dictionary.
    BencEntity* e = d.AddDict("x");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->GetType(), BENC_INT);
    EXPECT_EQ(d.GetDict("x"), nullptr);
}

TEST(BencEntity, KeysIterateInStrcmpOrder) {
    BencodedDict d;
    for (const char* k : {"B", "a", "ab", ""}) d.SetInt(k, 1);
    std::vector<std::string> keys;
    for (const auto& kv : d) keys.push_back(kv.first);
    // Order is by byte value: the empty key first, then 'B' (0x42) before 'a' (0x61), and a prefix
    // before the longer key.
    EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "ab"}));
}

TEST(BencEntity, IntegerGettersCoerce) {
    BencEntity big;
    big.SetInt64(0x100000001LL);
    // Only the low 32 bits are kept: 0x100000001 becomes 1.
    EXPECT_EQ(big.GetInt(), 1);
    BencEntity small;
    small.SetInt(-5);
    EXPECT_EQ(small.GetInt64(), -5);
    BencEntity text("abc");
    EXPECT_EQ(text.GetInt(7), 7);
    EXPECT_EQ(text.GetInt64(-9), -9);
}

TEST(BencEntity, BoolGettersFollowTheirOwnRules) {
    BencodedDict d;
    d.SetBool("t", true);
    d.SetString("s", "x", 1);
    d.SetInt64("wide", 0x100000000LL);
    // GetIntAsBool does not read a stored bool, so the default passed in comes back. GetBool does
    // read it.
    EXPECT_FALSE(d.GetIntAsBool("t", false));
    EXPECT_TRUE(d.GetBool("t", false));
    EXPECT_TRUE(d.GetBool("s", true));
    EXPECT_FALSE(d.GetBool("s", false));
    // The two getters part on wide integers: GetIntAsBool sees the low 32 bits of 0x100000000,
    // which are 0, while GetBool sees a non-zero 64-bit value.
    EXPECT_FALSE(d.GetIntAsBool("wide", true));
    EXPECT_TRUE(d.GetBool("wide", false));
}

TEST(BencEntity, StringsWithEmbeddedNul) {
    BencodedDict d;
    d.SetString("k", "a\0b", 3);
    uint64_t len = 0;
    const char* bytes = d.GetString("k", &len);
    // GetString gives all 3 bytes with their length, while GetText and GetStringDup stop at the
    // first NUL. Binary data must therefore be read with the length.
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(std::string(bytes, 3), std::string("a\0b", 3));
    size_t text_len = 99;
    EXPECT_EQ(d.GetText("k", 0, &text_len), "a");
    EXPECT_EQ(text_len, 1u);
    char* dup = d.GetStringDup("k");
    EXPECT_STREQ(dup, "a");
    // The duplicate belongs to the caller and is released with free.
    free(dup);
}

TEST(BencEntity, BinaryNeedsTheExactSize) {
    BencodedDict d;
    std::string nineteen(19, 'x');
    d.SetString("h", nineteen.data(), nineteen.size());
    // The size is a requirement and not a limit: asking for 20 bytes of a 19-byte string gives
    // null. An integer gives null even for size 0.
    EXPECT_EQ(d.GetBinary("h", 20), nullptr);
    EXPECT_NE(d.GetBinary("h", 19), nullptr);
    d.SetInt("i", 3);
    EXPECT_EQ(d.GetBinary("i", 0), nullptr);
}

TEST(BencEntity, EmptyStringIsDistinctFromNone) {
    BencodedDict d;
    d.SetString("e", "", 0);
    uint64_t len = 9;
    const char* bytes = d.GetString("e", &len);
    // Null means no string at all; an empty one gives a valid pointer to a NUL and sets the length
    // to 0.
    ASSERT_NE(bytes, nullptr);
    EXPECT_STREQ(bytes, "");
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(d.GetString("missing"), nullptr);
}

TEST(BencEntity, AddStringCollectsRepeatedValuesOnlyWithMulti) {
    BencodedDict d;
    for (const char* v : {"1", "2", "3"}) {
        // The first call stores a plain string; the next turns the entry into a list that keeps it
        // as element 0. Each call returns the new string, ready to be filled.
        BencEntity* s = d.AddString("k", true);
        ASSERT_TRUE(s->IsString());
        static_cast<BencodedString*>(s)->SetText(v);
    }
    const BencodedList* list = d.GetList("k");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->GetCount(), 3u);
    EXPECT_EQ(list->GetTextAt(0), "1");
    EXPECT_EQ(list->GetTextAt(2), "3");

    BencodedDict single;
    BencEntity* first = single.AddString("k", false);
    static_cast<BencodedString*>(first)->SetText("first");
    // Without the flag a second call returns the existing string and adds nothing.
    EXPECT_EQ(single.AddString("k", false), first);
    EXPECT_EQ(single.GetText("k"), "first");
}

TEST(BencEntity, EqualityIsDeepAndTypeStrict) {
    BencodedDict a, b;
    a.SetInt("x", 1);
    a.SetString("y", "v", 1);
    static_cast<BencodedList*>(a.AddList("z"))->AppendInt(3);
    static_cast<BencodedList*>(b.AddList("z"))->AppendInt(3);
    b.SetString("y", "v", 1);
    b.SetInt("x", 1);
    // The keys went in by a different order, which does not matter since dictionaries keep them
    // sorted.
    EXPECT_TRUE(a.Equals(b));
    b.GetList("z")->AppendInt(4);
    EXPECT_FALSE(a.Equals(b));

    BencEntity i32, i64;
    i32.SetInt(7);
    i64.SetInt64(7);
    // The same number stored in 32 and in 64 bits counts as different. Parsed integers are 64-bit,
    // so a tree built with SetInt does not equal its parsed form.
    EXPECT_FALSE(i32.Equals(i64));
    EXPECT_TRUE(BencEntity().Equals(BencEntity()));
}

TEST(BencEntity, FindPathDescendsThroughDictionariesOnly) {
    BencodedDict d;
    static_cast<BencodedList*>(d.AddList("a"))->AppendInt(1);
    EXPECT_EQ(d.FindPath("a.b"), nullptr);

    BencodedDict e;
    BencodedDict* a = e.AddDict("a")->AsDict();
    BencodedDict* empty = a->AddDict("")->AsDict();
    empty->SetInt("b", 42);
    // The path is split at each dot, so "a..b" means the keys "a", "" and "b". An empty key is a
    // real step.
    BencEntity* found = e.FindPath("a..b");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->GetInt(), 42);
    EXPECT_EQ(e.FindPath("a.x.b"), nullptr);
}

TEST(BencEntity, EraseAtShiftsMixedElements) {
    BencodedList l;
    l.AppendInt(1);
    l.AppendText("x");
    l.AppendDict();
    l.EraseAt(0);
    ASSERT_EQ(l.GetCount(), 2u);
    EXPECT_EQ(l.GetTextAt(0), "x");
    EXPECT_NE(l.GetDictAt(1), nullptr);
}

TEST(BencEntity, CopyIsDeepAndMoveEmptiesTheSource) {
    BencodedDict src;
    src.AddDict("inner")->AsDict()->SetText("s", "v");
    BencodedDict copy(src);
    copy.GetDict("inner")->Erase("s");
    EXPECT_EQ(src.GetDict("inner")->GetText("s"), "v");

    // Afterwards src is still a BencodedDict to the compiler, but its tag says BENC_NONE.
    BencEntity moved(std::move(src));
    EXPECT_TRUE(moved.IsDict());
    EXPECT_EQ(src.GetType(), BENC_NONE);
}

TEST(BencEntity, ListIteratorVisitsEveryElement) {
    BencodedList l;
    l.AppendInt(1);
    l.AppendInt(2);
    l.AppendDict();
    int sum = 0;
    int dicts = 0;
    for (auto ref : l) {
        // The dictionary has no integer value and adds the default 0, so the sum is 1 + 2 + 0.
        sum += ref.GetInt(0);
        if (ref.GetDict()) ++dicts;
    }
    EXPECT_EQ(sum, 3);
    EXPECT_EQ(dicts, 1);
    BencodedList empty;
    EXPECT_TRUE(empty.begin() == empty.end());
}

TEST(BencEntity, ListGettersAreTotal) {
    BencodedList l;
    l.AppendInt(5);
    EXPECT_EQ(l.GetListAt(0), nullptr);
    EXPECT_EQ(l.GetStringAt(0), nullptr);
    EXPECT_EQ(l.GetTextAt(0), "");
    EXPECT_EQ(l.GetBoolAt(0, false), true);
    BencodedList empty;
    // An index past the end gives null as well.
    EXPECT_EQ(empty.GetDictAt(0), nullptr);
}

TEST(BencEntity, DoublesSurviveCopies) {
    BencodedList l;
    BencEntity d;
    d.SetDouble(1.5);
    l.Append(d);
    BencodedList copy(l);
    double value = 0;
    ASSERT_TRUE(copy.GetAt(0)->GetDouble(&value));
    EXPECT_EQ(value, 1.5);
    EXPECT_TRUE(copy.Equals(l));
}

TEST(BencEntity, ByteVectorAccessors) {
    BencodedDict d;
    // The zero byte in front shows that the length, not a NUL, ends the data.
    const uint8_t raw[] = {0, 1, 2, 0xff};
    d.SetByteVector("b", ByteVector(raw, sizeof raw));
    d.SetInt("i", 1);
    EXPECT_EQ(d.GetByteVector("b"), ByteVector(raw, sizeof raw));
    EXPECT_TRUE(d.GetByteVector("i").empty());
    EXPECT_TRUE(d.GetByteVector("missing").empty());

    BencodedList l;
    l.AppendByteVector(ByteVector(raw, 2));
    l.AppendInt(3);
    EXPECT_EQ(l.GetByteVectorAt(0), ByteVector(raw, 2));
    EXPECT_TRUE(l.GetByteVectorAt(1).empty());
}

TEST(BencEntity, AMovedFromDictionaryIteratesAsEmpty) {
    BencodedDict d;
    d.SetInt("a", 1);
    BencEntity taken(std::move(d));
    int visited = 0;
    {
        // Using a moved-from dictionary is a caller error, reported and survived.
        ExpectSoftAssert not_a_dictionary("sync/util/benc_entity.cc");
        for (const auto& kv : d) visited += kv.second.GetInt();
        EXPECT_EQ(d.GetCount(), 0u);
    }
    EXPECT_EQ(visited, 0);
    EXPECT_EQ(taken.AsDict()->GetInt("a"), 1);
}

TEST(BencEntity, AssigningAPartOfAValueToTheValueItself) {
    BencodedDict root;
    BencodedDict* inner = root.AddDict("inner")->AsDict();
    inner->SetText("leaf", "v");
    BencEntity copy_target;
    copy_target.CopyFrom(root);
    // The source lies inside the tree being replaced, so it has to be taken over before the old
    // content is freed. The move and the assignment below have the same need.
    copy_target.CopyFrom(*copy_target.AsDict()->Find("inner"));
    EXPECT_EQ(copy_target.AsDict()->GetText("leaf"), "v");

    root.MoveFrom(*root.Find("inner"));
    ASSERT_TRUE(root.IsDict());
    EXPECT_EQ(root.GetText("leaf"), "v");
    EXPECT_EQ(root.Find("inner"), nullptr);

    BencodedList list;
    list.AppendList()->AppendInt(7);
    // The reference selects the assignment of BencEntity itself, which takes an element of any
    // type.
    BencEntity& whole = list;
    whole = std::move(*list.GetAt(0));
    ASSERT_TRUE(whole.IsList());
    EXPECT_EQ(whole.AsList()->GetIntAt(0), 7);
}
