/*
 * Exercises a byte buffer through construction, copying, assignment and moving. Pattern builds
 * repeatable contents from a length and a seed, so a test can regenerate the expected bytes after
 * changing or moving a buffer. Comparing data addresses then tells duplicated storage from
 * transferred storage.
 */
#include "sync/util/byte_vector.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>

namespace {

ByteVector Pattern(size_t length, unsigned char seed) {
    ByteVector bytes;
    bytes.resize(length);
    // The sum is cut to eight bits: seed 5 gives 5, 12, 19, and index 36 gives 257, stored as 1.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(seed + i * 7);
    return bytes;
}

TEST(ByteVector, CopiesHoldTheSameBytesInTheirOwnStorage) {
    const ByteVector source = Pattern(3 << 20, 5);
    ByteVector copy(source);
    EXPECT_EQ(copy, source);
    ASSERT_NE(copy.data(), source.data());
    copy[0] ^= 0xFF;
    EXPECT_NE(copy[0], source[0]);
    EXPECT_EQ(source, Pattern(3 << 20, 5));
}

TEST(ByteVector, FromPointerAndLengthTakesExactlyThoseBytes) {
    // The explicit length keeps the embedded zero and what follows it, where a C string
    // constructor would stop at "abc".
    const std::string text("abc\0def", 7);
    const ByteVector bytes(text.data(), 5);
    ASSERT_EQ(bytes.size(), 5u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string("abc\0d", 5));
    EXPECT_TRUE(ByteVector(nullptr, 0).empty());
}

// Assignment replaces the contents whatever the sizes: growing past the
// capacity, shrinking, to and from empty, and onto itself.
TEST(ByteVector, AssignmentReplacesTheContents) {
    struct Case {
        size_t from;
        size_t to;
    };
    const Case cases[] = {{0, 10}, {10, 0}, {16, 100000}, {100000, 16}, {64, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        ByteVector target = Pattern(c.from, 1);
        const ByteVector source = Pattern(c.to, 9);
        target = source;
        EXPECT_EQ(target, source);
    }
    ByteVector self = Pattern(1000, 3);
    // Source and target are one object here, so an assignment that released the target first would
    // lose the bytes.
    const ByteVector& alias = self;
    self = alias;
    EXPECT_EQ(self, Pattern(1000, 3));
}

TEST(ByteVector, MovesTakeTheStorage) {
    ByteVector source = Pattern(4096, 2);
    // Saved before the move, because afterwards the source need not report this address.
    const unsigned char* storage = source.data();
    ByteVector moved(std::move(source));
    EXPECT_EQ(moved.data(), storage);
    ByteVector assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.data(), storage);
    EXPECT_EQ(assigned, Pattern(4096, 2));
}

}  // namespace
