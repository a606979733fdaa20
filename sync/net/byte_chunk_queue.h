// Received and not-yet-sent bytes of a TCP socket, kept as a queue of
// fixed-size chunks so that reading from the kernel, gathered writes and line
// parsing never move the data more than once. Pooled chunks come from the
// network thread's ChunkPool, which keeps a few idle ones between bursts and
// the scratch block used when bytes asked for contiguously span chunks.
//
// Threads: everything here runs on the network thread or under the network
// lock; the pool and its line buffer have no lock of their own.
#pragma once

#include <cstddef>
#include <cstdint>

class ChunkPool;

struct ByteChunk {
    uint64_t start = 0;  // first byte not yet consumed
    uint64_t end = 0;    // one past the last byte written
    uint64_t capacity = 0;
    char* data = nullptr;
    void (*release)(ByteChunk* chunk) = nullptr;
    ByteChunk* next = nullptr;
    // The pool a pooled chunk returns to; null for a wrapped buffer.
    ChunkPool* pool = nullptr;

    uint64_t Size() const { return end - start; }
    uint64_t FreeSpace() const { return capacity - end; }
};

class ChunkPool {
public:
    static constexpr uint64_t kChunkSize = 0x20000;
    // Idle chunks kept between bursts.
    static constexpr uint64_t kMaxIdle = 16;

    ChunkPool() = default;
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;
    ~ChunkPool();

    // An idle chunk when there is one (whatever its capacity), else a new one
    // of the standard size, or of `want` when that is larger.
    ByteChunk* get(size_t want = 0);
    // Frees the idle chunks and the line buffer.
    void purge();

    uint64_t IdleCount() const { return free_count_; }
    // The scratch block, grown to at least `size` bytes; null when the
    // allocation fails.
    char* LineBuffer(size_t size);

private:
    static void Release(ByteChunk* chunk);

    ByteChunk* free_list_ = nullptr;
    uint64_t free_count_ = 0;
    char* line_buffer_ = nullptr;
    size_t line_size_ = 0;
};

struct ByteChunkQueue {
    ByteChunk* head = nullptr;
    ByteChunk** tail_link = &head;
    uint64_t total = 0;

    ByteChunkQueue() = default;
    ByteChunkQueue(const ByteChunkQueue&) = delete;
    ByteChunkQueue& operator=(const ByteChunkQueue&) = delete;
    ~ByteChunkQueue();

    bool Empty() const { return total == 0; }
    // The last chunk, null when the queue has none.
    ByteChunk* Last() const;
    // Moves every chunk of `other` here (this queue must be empty).
    void MoveFrom(ByteChunkQueue& other);
};

// Copies the bytes: first into the last chunk's free space, then into
// standard chunks from the pool.
void append_copy(ByteChunkQueue& queue, ChunkPool& pool, const void* data, size_t len);
// Links a malloc'ed buffer whose ownership passes to the queue.
void append_buffer(ByteChunkQueue& queue, void* buffer, size_t len);
// Links `len` bytes of the caller's memory without copying them; the caller
// keeps `chunk` and the memory alive until it has called own_front or the
// queue has dropped the chunk. The chunk has no free space, so later appends
// start chunks of their own.
void append_borrowed(ByteChunkQueue& queue, ByteChunk* chunk, const void* data, size_t len);
// Replaces the first chunk by pooled copies of its unconsumed bytes, so that
// the queue no longer refers to the memory it wrapped; the queue's bytes and
// order stay as they were.
void own_front(ByteChunkQueue& queue, ChunkPool& pool);
void append_chunk(ByteChunkQueue& queue, ByteChunk* chunk);
// Drops the first `n` bytes (the caller guarantees they are queued).
void consume(ByteChunkQueue& queue, uint64_t n);
void pop_front(ByteChunkQueue& queue);
void clear(ByteChunkQueue& queue);
uint64_t sum(const ByteChunkQueue& queue);
// The tail link is the last chunk's and the total matches the chunks.
bool is_consistent(const ByteChunkQueue& queue);

// The first `n` queued bytes as one block, consumed: a pointer into the
// chunk when they lie in one, else into the pool's line buffer. Valid until
// the next operation on the queue. Null for n == 0, for n above the queued
// bytes and when the line buffer cannot grow.
char* pullup(ByteChunkQueue& queue, ChunkPool& pool, size_t n);
// The first byte when the first non-empty chunk holds at least `n` bytes.
char* contiguous(ByteChunkQueue& queue, size_t n);
// Copy out (and consume, for read) the first `n` bytes; false when fewer are
// queued, and nothing is copied then.
bool read(ByteChunkQueue& queue, void* dst, size_t n);
bool peek(const ByteChunkQueue& queue, void* dst, size_t n);
bool starts_with_nocase(const ByteChunkQueue& queue, const char* text);
// The first line without its LF (and one CR before it), zero-terminated, or
// null when no LF is queued; `len` gets the text's length.
char* read_line(ByteChunkQueue& queue, ChunkPool& pool, int* len);
