#include "sync/fs/peer_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PeerNamesTest, OnlyAPlainComponentOfAPathPasses) {
    const struct {
        std::string name;
        bool plain;
    } cases[] = {
        {"a.txt", true},
        {"...", true},
        {".hidden", true},
        {"a b", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"/", false},
        {std::string("a\0b", 3), false},
        {std::string(1, '\0'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsPlainPeerName(c.name), c.plain) << c.name;
}

}  // namespace
