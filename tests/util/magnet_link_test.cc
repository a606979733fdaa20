#include "sync/util/magnet_link.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sync/util/raw_array.h"
#include "tests/support/soft_assert.h"

namespace {

const char kHex[] = "0123456789ABCDEF0123456789ABCDEF01234567";

std::vector<std::string> Texts(const RawArray& array) {
    std::vector<std::string> texts;
    for (int64_t i = 0; i < array.count; ++i)
        texts.emplace_back(*static_cast<char* const*>(array.At(i, sizeof(char*))));
    return texts;
}

// Everything MagnetParse hands out, freed at the end of the test.
struct Parsed {
    uint8_t hash[64] = {};
    size_t hash_size = 20;
    char* name = nullptr;
    char* fl = nullptr;
    RawArray trackers;
    RawArray web_seeds;
    size_t hash_length = 0;
    bool ok = false;

    explicit Parsed(const std::string& link, size_t size = 20) : hash_size(size) {
        ok = MagnetParse(link.c_str(), hash, hash_size, &name, &fl, &trackers, &web_seeds,
                         &hash_length);
    }
    ~Parsed() {
        free(name);
        free(fl);
        FreeTextArray(&trackers);
        FreeTextArray(&web_seeds);
    }
};

std::string Link(const std::string& query) {
    return "magnet:?" + query;
}

}  // namespace

TEST(MagnetParse, ReadsHashNameAndTrackers) {
    Parsed p(
        Link(std::string("xt=urn:pnih:") + kHex + "&dn=My%20Folder&tr=udp%3A%2F%2Ft%3A1&tr=x"));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.hash[0], 0x01);
    EXPECT_EQ(p.hash[7], 0xEF);
    EXPECT_EQ(p.hash[19], 0x67);
    EXPECT_STREQ(p.name, "My Folder");
    EXPECT_EQ(Texts(p.trackers), (std::vector<std::string>{"udp://t:1", "x"}));
    EXPECT_EQ(p.web_seeds.count, 0);
    EXPECT_EQ(p.fl, nullptr);
}

TEST(MagnetParse, CasesOfTheLinkAndItsKeys) {
    struct Case {
        const char* label;
        std::string link;
        bool ok;
        const char* name;  // null: no name expected
    };
    const std::string hex(kHex);
    const std::string base32 = "AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU";
    const Case cases[] = {
        {"39 digits", Link("xt=urn:pnih:" + hex.substr(1) + "&dn=n"), false, nullptr},
        {"upper-case link, Base32 hash", "MAGNET:?XT=URN:PNIH:" + base32 + "&DN=n", true, "n"},
        {"key as prefix", Link("xt.1=urn:pnih:" + hex + "&dn.1=n"), true, "n"},
        {"not a magnet link", "http://x", false, nullptr},
        {"dn without '=' is ignored", Link("xt=urn:pnih:" + hex + "&dn"), true, nullptr},
        {"xt without urn", Link("xt=" + hex + "&dn=n"), false, nullptr},
        {"bad hex digit", Link("xt=urn:pnih:" + hex.substr(1) + "G&dn=n"), false, nullptr},
        {"bad Base32 character", Link("xt=urn:pnih:" + base32.substr(1) + "1"), false, nullptr},
        {"a later bad hash wins",
         Link("xt=urn:pnih:" + hex + "&xt=urn:pnih:" + hex.substr(1) + "Z"), false, nullptr},
        {"a hash of another length is ignored",
         Link("xt=urn:pnih:" + hex + "&xt=urn:pnih:ABC&dn=n"), true, "n"},
        {"plus is a space", Link("dn=a+b&xt=urn:pnih:" + hex), true, "a b"},
        {"the last name wins", Link("dn=a&xt=urn:pnih:" + hex + "&dn=b"), true, "b"},
        {"nothing after the scheme", "magnet:", false, nullptr},
        {"only the question mark", "magnet:?", false, nullptr},
        {"empty parameters", Link("&&&xt=urn:pnih:" + hex + "&&"), true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Parsed p(c.link);
        EXPECT_EQ(p.ok, c.ok);
        if (c.name)
            EXPECT_STREQ(p.name, c.name);
        else
            EXPECT_EQ(p.name, nullptr);
    }
}

TEST(MagnetParse, FlValueAndWebSeeds) {
    Parsed p(Link(std::string("xt=urn:pnih:") + kHex + "&fl=abc%26d&ws=http%3A%2F%2Fa&ws=b"));
    ASSERT_TRUE(p.ok);
    EXPECT_STREQ(p.fl, "abc&d");
    EXPECT_EQ(Texts(p.web_seeds), (std::vector<std::string>{"http://a", "b"}));
}

TEST(MagnetParse, OutValuesAreOptional) {
    uint8_t hash[20];
    std::string link = Link(std::string("xt=urn:pnih:") + kHex + "&dn=n&tr=t&ws=w&fl=f");
    EXPECT_TRUE(MagnetParse(link.c_str(), hash, sizeof hash));
    ExpectSoftAssert no_link("sync/util/magnet_link.cc");
    EXPECT_FALSE(MagnetParse(nullptr, hash, sizeof hash));
}

TEST(MagnetParse, PieceHashIsBoundedByTheBuffer) {
    const std::string digits64(64, 'a');
    struct Case {
        const char* label;
        std::string digits;
        size_t buffer;
        bool ok;
        size_t length;
    };
    const Case cases[] = {
        {"32 bytes into 32", digits64, 32, true, 32},
        {"32 bytes into 20", digits64, 20, false, 0},
        {"32 bytes into 31", digits64, 31, false, 0},
        {"2 bytes", "0aFF", 20, true, 2},
        {"odd number of digits", "0aF", 20, false, 0},
        {"no digits", "", 20, false, 0},
        {"not hex", "zz", 20, false, 0},
        {"far too long", std::string(100000, 'b'), 64, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Parsed p(Link("pt=urn:pnih:" + c.digits + "&dn=n"), c.buffer);
        EXPECT_EQ(p.ok, c.ok);
        EXPECT_EQ(p.hash_length, c.length);
        if (c.ok) {
            EXPECT_STREQ(p.name, "n");
        }
    }
    Parsed two(Link("pt=urn:pnih:0aFF"));
    EXPECT_EQ(two.hash[0], 0x0A);
    EXPECT_EQ(two.hash[1], 0xFF);
}

TEST(MagnetParse, FolderHashNeedsTwentyBytesOfBuffer) {
    Parsed p(Link(std::string("xt=urn:pnih:") + kHex), 19);
    EXPECT_FALSE(p.ok);
}

TEST(MagnetParse, OverlongLinksAreRefusedWithoutEndingTheProcess) {
    const std::string head = Link(std::string("xt=urn:pnih:") + kHex + "&dn=");
    // The text after "magnet:" is bounded, not the whole link.
    const size_t room = kMagnetMaxLength - (head.size() - 7);
    Parsed fits(head + std::string(room - 1, 'a'));
    EXPECT_TRUE(fits.ok);
    EXPECT_EQ(strlen(fits.name), room - 1);
    Parsed too_long(head + std::string(room, 'a'));
    EXPECT_FALSE(too_long.ok);
    EXPECT_EQ(too_long.name, nullptr);
    Parsed far_too_long(head + std::string(10 * kMagnetMaxLength, 'a'));
    EXPECT_FALSE(far_too_long.ok);
}

TEST(MagnetBuild, WritesTheLinkThatParsesBack) {
    uint8_t hash[20];
    for (int i = 0; i < 20; ++i) hash[i] = static_cast<uint8_t>(i * 13 + 7);
    RawArray trackers;
    RawArray seeds;
    const char* tracker_texts[] = {"udp://t.example:3000/announce", "http://a b/?x=1&y=2"};
    const char* seed_texts[] = {"https://s/%/+"};
    trackers.Append(tracker_texts, 2, sizeof(char*));
    seeds.Append(seed_texts, 1, sizeof(char*));
    char buffer[1024];
    size_t length =
        MagnetBuild(buffer, sizeof buffer, hash, "My Folder \xC3\xBC+&", &trackers, &seeds);
    EXPECT_EQ(length, strlen(buffer));
    EXPECT_EQ(std::string(buffer).rfind("magnet:?xt=urn:pnih:071421", 0), 0u) << buffer;
    EXPECT_NE(std::string(buffer).find("&dn=My%20Folder%20%c3%bc%2b%26&tr="), std::string::npos)
        << buffer;

    Parsed p(buffer);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(memcmp(p.hash, hash, 20), 0);
    EXPECT_STREQ(p.name, "My Folder \xC3\xBC+&");
    EXPECT_EQ(Texts(p.trackers), (std::vector<std::string>{tracker_texts[0], tracker_texts[1]}));
    EXPECT_EQ(Texts(p.web_seeds), (std::vector<std::string>{seed_texts[0]}));
    // The arrays hold borrowed texts here: emptied without freeing.
    trackers.count = 0;
    seeds.count = 0;
}

TEST(MagnetBuild, SmallBuffers) {
    uint8_t hash[20] = {};
    char buffer[64];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(MagnetBuild(buffer, 20, hash, "a b", nullptr, nullptr), 0u);
    EXPECT_STREQ(buffer, "");

    char link[128];
    MagnetBuild(link, sizeof link, hash, "a b", nullptr, nullptr);
    EXPECT_NE(std::string(link).find("&dn=a%20b"), std::string::npos);

    // Cut links stay terminated, and trackers stop once the buffer is full.
    RawArray trackers;
    const char* texts[] = {"t1", "t2", "t3"};
    trackers.Append(texts, 3, sizeof(char*));
    for (size_t size = 21; size < 90; ++size) {
        memset(buffer, 'x', sizeof buffer);
        size_t length =
            MagnetBuild(buffer, std::min(size, sizeof buffer), hash, "n", &trackers, nullptr);
        EXPECT_LT(length, std::min(size, sizeof buffer));
        EXPECT_EQ(length, strlen(buffer));
    }
    trackers.count = 0;
}
