/*
 * Keeps a byte stream as a linked list of chunks, with total as the sum of their unread bytes and
 * tail_link as the address of the link where the next chunk goes. Chunks come from a ChunkPool,
 * wrap a caller's buffer or borrow its memory, and each carries the function that releases it, so
 * pop_front treats them alike. Writers add at the tail; readers move a chunk's start forward and
 * drop it once it is empty. Pointers returned by pullup and read_line may become invalid with the
 * next use of the queue or the pool.
 */
#include "sync/net/byte_chunk_queue.h"

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "sync/logging/pnlog.h"

namespace {

void ReleaseWrapped(ByteChunk* chunk) {
    // The wrapped buffer goes back with free, so append_buffer must be given memory from malloc.
    free(chunk->data);
    delete chunk;
}

// The lender keeps both the chunk and its memory.
void ReleaseBorrowed(ByteChunk* /*chunk*/) {}

// Empty chunks at the front go; the queue's total is not touched.
void DropEmptyFront(ByteChunkQueue& queue) {
    while (queue.head != nullptr && queue.head->Size() == 0) pop_front(queue);
}

}  // namespace

ChunkPool::~ChunkPool() {
    purge();
}

ByteChunk* ChunkPool::get(size_t want) {
    ByteChunk* chunk = free_list_;
    if (chunk != nullptr) {
        free_list_ = chunk->next;
        --free_count_;
    } else {
        uint64_t capacity = want > kChunkSize ? want : kChunkSize;
        // Header and bytes share one allocation, which is why such a chunk is destroyed in place
        // and then freed once, not deleted.
        void* memory = malloc(sizeof(ByteChunk) + capacity);
        if (memory == nullptr) return nullptr;
        chunk = new (memory) ByteChunk;
        chunk->capacity = capacity;
        chunk->data = static_cast<char*>(memory) + sizeof(ByteChunk);
        chunk->pool = this;
        chunk->release = &ChunkPool::Release;
    }
    // A reused chunk keeps its memory, capacity and release function; only the marks and the link
    // start over.
    chunk->start = 0;
    chunk->end = 0;
    chunk->next = nullptr;
    return chunk;
}

void ChunkPool::Release(ByteChunk* chunk) {
    // The chunk finds its pool through a raw pointer, so the pool must outlive the chunks it has
    // given out.
    ChunkPool* pool = chunk->pool;
    if (pool->free_count_ >= kMaxIdle) {
        chunk->~ByteChunk();
        free(chunk);
        return;
    }
    chunk->next = pool->free_list_;
    pool->free_list_ = chunk;
    ++pool->free_count_;
}

void ChunkPool::purge() {
    // Only idle chunks are freed here; those still in a queue come back later through Release.
    while (free_list_ != nullptr) {
        ByteChunk* chunk = free_list_;
        free_list_ = chunk->next;
        chunk->~ByteChunk();
        free(chunk);
    }
    free_count_ = 0;
    free(line_buffer_);
    line_buffer_ = nullptr;
    line_size_ = 0;
}

char* ChunkPool::LineBuffer(size_t size) {
    if (size > line_size_) {
        // If realloc fails, the old buffer and its size stay valid. Success may move the buffer,
        // which ends earlier pointers into it.
        char* grown = static_cast<char*>(realloc(line_buffer_, size));
        if (grown == nullptr) return nullptr;
        line_buffer_ = grown;
        line_size_ = size;
    }
    return line_buffer_;
}

ByteChunkQueue::~ByteChunkQueue() {
    clear(*this);
}

ByteChunk* ByteChunkQueue::Last() const {
    // In an empty queue tail_link points at head itself, not into a chunk, so the arithmetic below
    // would give a false address.
    if (head == nullptr) return nullptr;
    // The tail link is the `next` member of the last chunk.
    return reinterpret_cast<ByteChunk*>(reinterpret_cast<char*>(tail_link) -
                                        offsetof(ByteChunk, next));
}

void ByteChunkQueue::MoveFrom(ByteChunkQueue& other) {
    clear(*this);
    // An empty source has tail_link pointing at its own head; copying that would tie this queue to
    // the other object.
    if (other.head == nullptr) return;
    head = other.head;
    tail_link = other.tail_link;
    total = other.total;
    other.head = nullptr;
    other.tail_link = &other.head;
    other.total = 0;
}

void append_chunk(ByteChunkQueue& queue, ByteChunk* chunk) {
    chunk->next = nullptr;
    *queue.tail_link = chunk;
    queue.tail_link = &chunk->next;
    // Counts what the chunk already holds; append_copy links an empty chunk and counts the bytes
    // itself as it fills it.
    queue.total += chunk->Size();
}

void append_copy(ByteChunkQueue& queue, ChunkPool& pool, const void* data, size_t len) {
    const char* from = static_cast<const char*>(data);
    ByteChunk* last = queue.Last();
    while (len > 0) {
        if (last == nullptr || last->FreeSpace() == 0) {
            last = pool.get();
            // Bytes copied before the failure stay queued, with total in step.
            if (last == nullptr) throw std::bad_alloc();
            append_chunk(queue, last);
        }
        size_t part = len < last->FreeSpace() ? len : last->FreeSpace();
        memcpy(last->data + last->end, from, part);
        last->end += part;
        queue.total += part;
        from += part;
        len -= part;
    }
}

void append_buffer(ByteChunkQueue& queue, void* buffer, size_t len) {
    auto* chunk = new ByteChunk;
    chunk->data = static_cast<char*>(buffer);
    // Capacity equal to end leaves no room behind the bytes, so append_copy starts a new chunk
    // instead of writing into this memory. The same holds for borrowed chunks.
    chunk->capacity = len;
    chunk->end = len;
    chunk->release = &ReleaseWrapped;
    append_chunk(queue, chunk);
}

void append_borrowed(ByteChunkQueue& queue, ByteChunk* chunk, const void* data, size_t len) {
    *chunk = ByteChunk();
    // No copy is made: the bytes must stay in place until the chunk is released, be it by reading
    // or by own_front, which copies them first.
    chunk->data = const_cast<char*>(static_cast<const char*>(data));
    chunk->capacity = len;
    chunk->end = len;
    chunk->release = &ReleaseBorrowed;
    append_chunk(queue, chunk);
}

void own_front(ByteChunkQueue& queue, ChunkPool& pool) {
    ByteChunk* front = queue.head;
    if (front == nullptr) return;
    ByteChunkQueue copies;
    // Copied before the queue is touched: if the pool runs out of memory and append_copy throws,
    // the partial copies are released with their local queue and the original stays as it was.
    if (front->Size() != 0) append_copy(copies, pool, front->data + front->start, front->Size());
    const uint64_t total = queue.total;
    ByteChunk* rest = front->next;
    // Noted now, since the front chunk may be gone after its release.
    const bool was_last = queue.tail_link == &front->next;
    front->next = nullptr;
    front->start = front->end;
    front->release(front);
    if (copies.head == nullptr) {
        queue.head = rest;
        if (was_last) queue.tail_link = &queue.head;
    } else {
        queue.head = copies.head;
        *copies.tail_link = rest;
        if (was_last) queue.tail_link = copies.tail_link;
        // Emptied by hand, so that its destructor does not release chunks that now belong to the
        // queue.
        copies.head = nullptr;
        copies.tail_link = &copies.head;
        copies.total = 0;
    }
    queue.total = total;
}

void pop_front(ByteChunkQueue& queue) {
    ByteChunk* chunk = queue.head;
    if (chunk == nullptr) return;
    queue.head = chunk->next;
    if (queue.head == nullptr) queue.tail_link = &queue.head;
    // Bytes not yet read are dropped with the chunk, so they leave the total too.
    queue.total -= chunk->Size();
    chunk->next = nullptr;
    chunk->release(chunk);
}

void consume(ByteChunkQueue& queue, uint64_t n) {
    // Taking 4 from chunks of 3 and 5 bytes pops the first and moves the second's start by 1,
    // leaving 4.
    while (n > 0 && queue.head != nullptr) {
        ByteChunk* chunk = queue.head;
        uint64_t part = n < chunk->Size() ? n : chunk->Size();
        chunk->start += part;
        queue.total -= part;
        n -= part;
        if (chunk->Size() == 0) pop_front(queue);
    }
    SOFT_ASSERT(n == 0);
}

void clear(ByteChunkQueue& queue) {
    while (queue.head != nullptr) pop_front(queue);
    queue.total = 0;
}

uint64_t sum(const ByteChunkQueue& queue) {
    uint64_t total = 0;
    for (const ByteChunk* chunk = queue.head; chunk != nullptr; chunk = chunk->next)
        total += chunk->Size();
    return total;
}

bool is_consistent(const ByteChunkQueue& queue) {
    ByteChunk* const* link = &queue.head;
    uint64_t total = 0;
    int walked = 0;
    // The bound ends the walk on a list that loops back; a list of more than 9999 chunks is
    // reported as inconsistent.
    while (*link != nullptr && walked < 9999) {
        total += (*link)->Size();
        link = &(*link)->next;
        ++walked;
    }
    return link == queue.tail_link && total == queue.total;
}

char* contiguous(ByteChunkQueue& queue, size_t n) {
    for (ByteChunk* chunk = queue.head; chunk != nullptr; chunk = chunk->next) {
        // An emptied chunk can sit at the front, for instance after pullup.
        if (chunk->Size() == 0) continue;
        // Null also when the bytes are there but cross into another chunk; nothing is joined or
        // consumed.
        return chunk->Size() >= n ? chunk->data + chunk->start : nullptr;
    }
    return nullptr;
}

char* pullup(ByteChunkQueue& queue, ChunkPool& pool, size_t n) {
    // Past this check at least one byte is queued, so head cannot be null after DropEmptyFront.
    if (n == 0 || n > queue.total) return nullptr;
    DropEmptyFront(queue);
    ByteChunk* first = queue.head;
    if (first->Size() >= n) {
        char* result = first->data + first->start;
        first->start += n;
        queue.total -= n;
        // The chunk stays even when emptied: the result points into it.
        return result;
    }
    // Bytes spread over several chunks are joined in the pool's single line buffer, so the next
    // such call on any queue using this pool overwrites them.
    char* buffer = pool.LineBuffer(n);
    if (buffer == nullptr) return nullptr;
    read(queue, buffer, n);
    return buffer;
}

bool peek(const ByteChunkQueue& queue, void* dst, size_t n) {
    // All or nothing: when the queue is too short, no byte is copied.
    if (n > queue.total) return false;
    char* to = static_cast<char*>(dst);
    for (const ByteChunk* chunk = queue.head; chunk != nullptr && n > 0; chunk = chunk->next) {
        size_t part = n < chunk->Size() ? n : chunk->Size();
        memcpy(to, chunk->data + chunk->start, part);
        to += part;
        n -= part;
    }
    return true;
}

bool read(ByteChunkQueue& queue, void* dst, size_t n) {
    if (!peek(queue, dst, n)) return false;
    consume(queue, n);
    return true;
}

bool starts_with_nocase(const ByteChunkQueue& queue, const char* text) {
    size_t length = strlen(text);
    // Too few bytes count as no match, so a caller cannot tell a text still arriving from a
    // different one.
    if (queue.total < length) return false;
    size_t at = 0;
    for (const ByteChunk* chunk = queue.head; chunk != nullptr && at < length;
         chunk = chunk->next) {
        for (uint64_t i = chunk->start; i < chunk->end && at < length; ++i, ++at) {
            if (tolower(static_cast<unsigned char>(chunk->data[i])) !=
                tolower(static_cast<unsigned char>(text[at])))
                return false;
        }
    }
    return true;
}

char* read_line(ByteChunkQueue& queue, ChunkPool& pool, int* len) {
    size_t offset = 0;
    bool found = false;
    for (const ByteChunk* chunk = queue.head; chunk != nullptr && !found; chunk = chunk->next) {
        const void* lf = memchr(chunk->data + chunk->start, '\n', chunk->Size());
        if (lf != nullptr) {
            offset += static_cast<const char*>(lf) - (chunk->data + chunk->start);
            found = true;
        } else {
            offset += chunk->Size();
        }
    }
    // Without a line feed nothing is consumed, and a later call searches the same bytes again.
    if (!found) return nullptr;
    size_t line = offset + 1;
    char* text = pullup(queue, pool, line);
    if (text == nullptr) return nullptr;
    size_t length = offset;
    if (length > 0 && text[length - 1] == '\r') --length;
    text[length] = '\0';
    if (len != nullptr) *len = static_cast<int>(length);
    return text;
}
