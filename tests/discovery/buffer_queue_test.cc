#include "sync/discovery/buffer_queue.h"

#include <gtest/gtest.h>

#include <string>

#include "sync/net/arena_pipe_buffer.h"

namespace {

ArenaSpan Text(const std::string& text) {
    return ArenaSpan::CopyOf(text.data(), text.size());
}

std::string ReadAll(BufferQueue& queue) {
    std::string out(queue.size(), '\0');
    EXPECT_TRUE(queue.Read(out.data(), out.size()));
    return out;
}

TEST(BufferQueueTest, ReadsAcrossSpansAndRefusesMoreThanIsQueued) {
    BufferQueue queue;
    queue.Append(Text("\x01\x02"));
    queue.Append(ArenaSpan());
    queue.Append(Text("\x03\x04xyz"));
    EXPECT_EQ(queue.size(), 7u);
    EXPECT_EQ(queue.span_count(), 2u);
    uint32_t value = 0;
    ASSERT_TRUE(queue.ReadUInt32BE(&value));
    EXPECT_EQ(value, 0x01020304u);
    char out[8] = {};
    EXPECT_FALSE(queue.Read(out, 4));
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_TRUE(queue.Peek(out, 3));
    EXPECT_EQ(std::string(out, 3), "xyz");
    queue.Skip(100);
    EXPECT_TRUE(queue.empty());
}

// Payload bytes handed to a stream share the memory they arrived in when it
// can be shared; otherwise the smaller side of the cut is copied. Either
// way the bytes and their order are kept.
TEST(BufferQueueTest, MovesPayloadsWithoutLosingOrderWhateverTheSpanKind) {
    ArenaPipeBuffer arena("test");
    arena.Append("0123456789", 10);
    ArenaSpan* front = arena.Front();
    ASSERT_NE(front, nullptr);
    ASSERT_NE(front->block(), nullptr);

    BufferQueue from;
    from.Append(std::move(*front));
    arena.RemoveFront(1);
    from.Append(Text("abcdefghij"));
    BufferQueue to;
    ASSERT_TRUE(from.MoveTo(to, 3));  // shares the arena block
    ASSERT_TRUE(from.MoveTo(to, 9));  // the rest of it, then two copied bytes
    ASSERT_TRUE(from.MoveTo(to, 7));  // most of a malloc span: the tail is copied
    EXPECT_FALSE(from.MoveTo(to, 2));
    EXPECT_EQ(from.size(), 1u);
    EXPECT_EQ(ReadAll(to), "0123456789abcdefghi");
    EXPECT_EQ(ReadAll(from), "j");
}

TEST(BufferQueueTest, TakesASpanWithRoomInFrontOrTheHeadSpanItself) {
    BufferQueue queue;
    queue.Append(Text("head"));
    queue.Append(Text("tail"));
    ArenaSpan head = queue.TakeSpan(4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head.data()), head.size()), "head");
    EXPECT_EQ(head.headroom(), 0u);

    queue.Append(Text("more"));
    ArenaSpan joined = queue.TakeSpan(6, 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(joined.data()), joined.size()), "tailmo");
    EXPECT_EQ(joined.headroom(), 10u);
    EXPECT_TRUE(joined.Prepend(10));
    EXPECT_EQ(joined.size(), 16u);
    EXPECT_TRUE(queue.TakeSpan(3).empty());
    EXPECT_EQ(queue.size(), 2u);
}

}  // namespace
