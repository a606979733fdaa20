/*
 * Checks the byte queue through its free functions and visible fields: bytes go in by copy, by
 * wrapping a malloc buffer or by borrowing, and come out by read, consume, read_line or pullup.
 * Where a test uses both, the ChunkPool is declared before the queue and so outlives it. After
 * changes to the chunk list the tests ask is_consistent, and Drain then empties the queue to
 * compare the bytes left. Chunk sizes are checked apart from the bytes, since the right bytes can
 * sit in the wrong layout.
 */
#include "sync/net/byte_chunk_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Reads exactly total bytes, which empties the queue, so it has to be the last look at the
// content.
std::string Drain(ByteChunkQueue& queue) {
    std::string out(queue.total, '\0');
    EXPECT_TRUE(read(queue, out.data(), out.size()));
    return out;
}

std::vector<uint64_t> ChunkSizes(const ByteChunkQueue& queue) {
    std::vector<uint64_t> sizes;
    for (const ByteChunk* chunk = queue.head; chunk != nullptr; chunk = chunk->next)
        sizes.push_back(chunk->Size());
    return sizes;
}

// Queues the pieces each in a chunk of its own.
void AppendPieces(ByteChunkQueue& queue, ChunkPool& pool, const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) {
        ByteChunk* chunk = pool.get();
        // A piece must fit in one pool chunk. An empty piece gives a chunk of size 0, which one
        // row of ReadLineCases uses.
        memcpy(chunk->data, piece.data(), piece.size());
        chunk->end = piece.size();
        append_chunk(queue, chunk);
    }
}

TEST(ByteChunkQueueTest, CopyFillsStandardChunksAndKeepsTheBytesInOrder) {
    ChunkPool pool;
    ByteChunkQueue queue;
    std::string data(300000, '\0');
    // i * 7 alone repeats every 256 bytes, and 131072 is a multiple of 256, so swapped chunks
    // would look alike. Adding i / 251 moves the byte one chunk further on by 522 or 523, which is
    // 10 or 11 modulo 256.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    append_copy(queue, pool, data.data(), data.size());
    EXPECT_EQ(ChunkSizes(queue), (std::vector<uint64_t>{131072, 131072, 37856}));
    EXPECT_EQ(queue.total, 300000u);
    EXPECT_TRUE(is_consistent(queue));
    // Small appends go into the last chunk's free space first.
    append_copy(queue, pool, "xyz", 3);
    EXPECT_EQ(ChunkSizes(queue).size(), 3u);
    // Drops the first chunk whole and 10 bytes of the second, which leaves 131072 - 10 = 131062
    // there and 37856 + 3 = 37859 in the last.
    consume(queue, 131072 + 10);
    EXPECT_EQ(ChunkSizes(queue), (std::vector<uint64_t>{131062, 37859}));
    EXPECT_TRUE(is_consistent(queue));
    EXPECT_EQ(Drain(queue), data.substr(131082) + "xyz");
    EXPECT_EQ(queue.head, nullptr);
    EXPECT_TRUE(is_consistent(queue));
}

TEST(ByteChunkQueueTest, PoolKeepsAtMostSixteenIdleChunksUntilPurged) {
    ChunkPool pool;
    std::vector<ByteChunk*> chunks;
    // All 17 are held at once, so no chunk is reused and the releases alone decide how many stay
    // idle.
    for (int i = 0; i < 17; ++i) chunks.push_back(pool.get());
    for (ByteChunk* chunk : chunks) chunk->release(chunk);
    EXPECT_EQ(pool.IdleCount(), 16u);
    // An idle chunk keeps its capacity and comes back empty.
    ByteChunk* again = pool.get();
    EXPECT_EQ(again->capacity, ChunkPool::kChunkSize);
    EXPECT_EQ(again->Size(), 0u);
    EXPECT_EQ(pool.IdleCount(), 15u);
    again->release(again);
    pool.purge();
    EXPECT_EQ(pool.IdleCount(), 0u);
    ByteChunk* large = pool.get(300000);
    EXPECT_EQ(large->capacity, 300000u);
    large->release(large);
}

TEST(ByteChunkQueueTest, WrappedBufferIsOwnedAndFreedByTheQueue) {
    ChunkPool pool;
    ByteChunkQueue queue;
    char* buffer = static_cast<char*>(malloc(5));
    // Copied without a terminator, so only the length given to append_buffer bounds the text. The
    // test never frees the buffer, as it belongs to the queue from then on.
    memcpy(buffer, "hello", 5);
    append_copy(queue, pool, "> ", 2);
    append_buffer(queue, buffer, 5);
    append_copy(queue, pool, "!", 1);
    EXPECT_EQ(queue.total, 8u);
    EXPECT_TRUE(is_consistent(queue));
    EXPECT_EQ(Drain(queue), "> hello!");
}

struct LineCase {
    std::vector<std::string> pieces;
    const char* line;  // null: no line
    int length;
    const char* rest;
};

TEST(ByteChunkQueueTest, ReadLineCases) {
    // Just one carriage return before the newline is dropped, so two of them leave one in the
    // line, and a bare newline is an empty line, not a missing one. The last two rows split the
    // line end over two chunks and put an empty chunk inside the line.
    const LineCase cases[] = {
        {{"abc\r\ndef"}, "abc", 3, "def"},
        {{"abc"}, nullptr, 0, "abc"},
        {{"\n"}, "", 0, ""},
        {{"a\r\r\n"}, "a\r", 2, ""},
        {{"GET / HT", "TP/1.1\r", "\nHost"}, "GET / HTTP/1.1", 14, "Host"},
        {{"ab", "", "c\n"}, "abc", 3, ""},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.pieces.front());
        ChunkPool pool;
        ByteChunkQueue queue;
        AppendPieces(queue, pool, c.pieces);
        // Starts at -1 so that the 0 expected for an empty line has to come from read_line.
        int length = -1;
        char* line = read_line(queue, pool, &length);
        if (c.line == nullptr) {
            EXPECT_EQ(line, nullptr);
        } else {
            ASSERT_NE(line, nullptr);
            // Built without a length, so the line must also end in a zero byte.
            EXPECT_EQ(std::string(line), c.line);
            EXPECT_EQ(length, c.length);
        }
        EXPECT_TRUE(is_consistent(queue));
        EXPECT_EQ(Drain(queue), c.rest);
    }
}

TEST(ByteChunkQueueTest, PullupPointsIntoTheChunkUnlessTheBytesSpanChunks) {
    ChunkPool pool;
    ByteChunkQueue queue;
    AppendPieces(queue, pool, {"0123", "4567"});
    const char* first = queue.head->data;
    EXPECT_EQ(contiguous(queue, 4), first);
    EXPECT_EQ(contiguous(queue, 5), nullptr);
    char* two = pullup(queue, pool, 2);
    EXPECT_EQ(two, first);
    EXPECT_EQ(std::string(two, 2), "01");
    // The first pullup consumed "01", so these four bytes are "23" from the first chunk and "45"
    // from the second, and "67" stays queued.
    char* spanning = pullup(queue, pool, 4);
    ASSERT_NE(spanning, nullptr);
    EXPECT_EQ(std::string(spanning, 4), "2345");
    EXPECT_EQ(queue.total, 2u);
    EXPECT_TRUE(is_consistent(queue));
    EXPECT_EQ(pullup(queue, pool, 0), nullptr);
    // More than is queued is refused instead of read past the end.
    EXPECT_EQ(pullup(queue, pool, 3), nullptr);
    char peeked[2];
    EXPECT_TRUE(peek(queue, peeked, 2));
    EXPECT_EQ(std::string(peeked, 2), "67");
    EXPECT_FALSE(peek(queue, peeked, 3));
    EXPECT_EQ(queue.total, 2u);
}

TEST(ByteChunkQueueTest, StartsWithIgnoresCaseAndNeedsEnoughBytes) {
    ChunkPool pool;
    ByteChunkQueue queue;
    AppendPieces(queue, pool, {"get", " /gui"});
    EXPECT_TRUE(starts_with_nocase(queue, "GET /"));
    EXPECT_FALSE(starts_with_nocase(queue, "POST"));
    EXPECT_EQ(queue.total, 8u);
    ByteChunkQueue shorter;
    AppendPieces(shorter, pool, {"GE"});
    EXPECT_FALSE(starts_with_nocase(shorter, "GET"));
}

TEST(ByteChunkQueueTest, BorrowedBytesAreCopiedWhenTheQueueTakesThemOver) {
    ChunkPool pool;
    const struct {
        const char* name;
        size_t consumed;  // of the borrowed bytes, before the copy
        bool followed;    // more chunks behind the borrowed one
    } cases[] = {
        {"whole and alone", 0, false},
        {"partly sent, alone", 1000, false},
        {"partly sent, followed", 1000, true},
        {"all sent, followed", 300000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string lent(300000, '\0');
        for (size_t i = 0; i < lent.size(); ++i) lent[i] = static_cast<char>(i * 7);
        const std::string expected = lent.substr(c.consumed) + (c.followed ? "tail" : "");
        ByteChunkQueue queue;
        // Lives on the stack and is destroyed before the queue, so it must be out of the list by
        // the end of the row.
        ByteChunk borrowed;
        append_borrowed(queue, &borrowed, lent.data(), lent.size());
        // With free space reported here, the next small append could write into the lender's
        // memory.
        EXPECT_EQ(borrowed.FreeSpace(), 0u);
        if (c.followed) append_copy(queue, pool, "tail", 4);
        if (c.consumed < lent.size()) {
            consume(queue, c.consumed);
            own_front(queue, pool);
        } else {
            consume(queue, c.consumed);  // the borrowed chunk leaves the queue
        }
        ASSERT_TRUE(is_consistent(queue));
        EXPECT_NE(queue.head, &borrowed);
        // The lender's memory is its own again.
        std::fill(lent.begin(), lent.end(), 'x');
        // This append would go wrong if the end of the queue still pointed at the borrowed chunk.
        append_copy(queue, pool, "!", 1);
        EXPECT_EQ(Drain(queue), expected + "!");
    }
}

}  // namespace
