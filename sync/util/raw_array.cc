/*
 * Storage code for three containers that handle elements as raw bytes. The array operations reach
 * their storage through a few growth helpers that end in realloc, so a pointer into an array holds
 * only until the next call that changes its capacity. Plain operations take the elements to start
 * at index 0, while the centered ones work from a head index that the caller keeps and passes in
 * each time. The text buffer builds on the array with one-byte elements, and the pool instead
 * carves elements out of blocks that never move, so their addresses stay good until the pool dies.
 */
#include "sync/util/raw_array.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "sync/logging/pnlog.h"

namespace {
constexpr int64_t kMinCapacity = 16;

int64_t Bytes(int64_t n, size_t elem_size) {
    return n * static_cast<int64_t>(elem_size);
}
}  // namespace

void RawArray::Realloc(int64_t new_capacity, size_t elem_size) {
    data = realloc(data, static_cast<size_t>(Bytes(new_capacity, elem_size)));
    capacity = new_capacity;
}

// Capacity can be below 16 after Attach or ShrinkToFit: 5 grows to 16, 9 to 18 and 16 to 32.
void RawArray::GrowForOne(size_t elem_size) {
    if (count < capacity) return;
    Realloc(2 * capacity < 18 ? kMinCapacity : 2 * capacity, elem_size);
}

void RawArray::GrowFor(int64_t n, size_t elem_size) {
    if (count + n <= capacity) return;
    // Doubling keeps repeated appends cheap, and count + n covers one large request: with capacity
    // 16, count 10 and n 30 the result is 40, not 32.
    Realloc(std::max({2 * capacity, count + n, kMinCapacity}), elem_size);
}

// The source must lie outside this array's own storage, because growing may move that storage
// before the copy.
void RawArray::Append(const void* source, int64_t n, size_t elem_size) {
    SOFT_ASSERT(n >= 0);
    if (n <= 0) return;
    GrowFor(n, elem_size);
    memcpy(At(count, elem_size), source, static_cast<size_t>(Bytes(n, elem_size)));
    count += n;
}

// The returned slot is already counted but holds indeterminate bytes, so the caller must fill it
// before anything reads it.
void* RawArray::AppendNew(size_t elem_size) {
    GrowForOne(elem_size);
    return At(count++, elem_size);
}

void* RawArray::AppendUninitialized(int64_t n, size_t elem_size) {
    SOFT_ASSERT(n >= 0);
    if (n < 0) n = 0;
    GrowFor(n, elem_size);
    void* first = At(count, elem_size);
    count += n;
    return first;
}

// An index out of range is clamped to the nearest end. The gap still holds old bytes until the
// caller writes the new element.
void* RawArray::InsertAt(int64_t index, size_t elem_size) {
    SOFT_ASSERT(index >= 0 && index <= count);
    index = std::clamp<int64_t>(index, 0, count);
    GrowForOne(elem_size);
    memmove(At(index + 1, elem_size), At(index, elem_size),
            static_cast<size_t>(Bytes(count - index, elem_size)));
    ++count;
    return At(index, elem_size);
}

void RawArray::RemoveAt(int64_t index, int64_t n, size_t elem_size) {
    SOFT_ASSERT(n >= 0 && index >= 0 && index + n <= count);
    if (n <= 0 || index < 0 || index + n > count) return;
    memmove(At(index, elem_size), At(index + n, elem_size),
            static_cast<size_t>(Bytes(count - index - n, elem_size)));
    count -= n;
}

// Takes constant time but gives up the order. The result tells a caller that tracks positions
// whether the former last element now lives at index.
bool RawArray::RemoveAtSwap(int64_t index, size_t elem_size) {
    SOFT_ASSERT(index >= 0 && index < count);
    if (index < 0 || index >= count) return false;
    const int64_t last = count - 1;
    --count;
    if (index == last) return false;
    memcpy(At(index, elem_size), At(last, elem_size), elem_size);
    return true;
}

void RawArray::PopBack() {
    SOFT_ASSERT(count > 0);
    if (count > 0) --count;
}

int64_t RawArray::FindIf(void* context, bool (*predicate)(void*, const void*),
                         size_t elem_size) const {
    for (int64_t i = 0; i < count; ++i) {
        if (predicate(context, At(i, elem_size))) return i;
    }
    return -1;
}

int64_t RawArray::FindExisting(void* context, bool (*predicate)(void*, const void*),
                               size_t elem_size) const {
    const int64_t i = FindIf(context, predicate, elem_size);
    SOFT_ASSERT(i >= 0);
    return i;
}

void RawArray::Reserve(int64_t n, size_t elem_size) {
    if (capacity < n) Realloc(std::max(n, kMinCapacity), elem_size);
}

// Unlike Reserve this can also shrink, in which case elements past the new capacity are cut off.
void RawArray::SetCapacity(int64_t n, size_t elem_size) {
    if (n <= 0) {
        Free();
        return;
    }
    Realloc(std::max(n, kMinCapacity), elem_size);
    count = std::min(count, capacity);
}

void RawArray::CopyFrom(const RawArray& other, size_t elem_size) {
    if (&other == this) return;
    if (other.capacity == 0) {
        Free();
        return;
    }
    Realloc(std::max(other.capacity, kMinCapacity), elem_size);
    if (other.count > 0)
        memcpy(data, other.data, static_cast<size_t>(Bytes(other.count, elem_size)));
    count = other.count;
}

void RawArray::Swap(RawArray& other) {
    std::swap(data, other.data);
    std::swap(capacity, other.capacity);
    std::swap(count, other.count);
}

// Takes ownership of the buffer, which must come from malloc or realloc since it is later passed
// to free. Bytes short of a whole element are not counted: 10 bytes of 4-byte elements give 2.
void RawArray::Attach(void* buffer, size_t size_in_bytes, size_t elem_size) {
    Free();
    data = buffer;
    capacity = count = static_cast<int64_t>(size_in_bytes / elem_size);
}

void* RawArray::Detach(int64_t* out_count) {
    void* result = data;
    if (out_count) *out_count = count;
    data = nullptr;
    capacity = count = 0;
    return result;
}

void RawArray::Free() {
    free(data);
    data = nullptr;
    capacity = count = 0;
}

void RawArray::MoveLive(int64_t& head, int64_t new_head, size_t elem_size) {
    if (new_head != head && count > 0) {
        memmove(At(new_head, elem_size), At(head, elem_size),
                static_cast<size_t>(Bytes(count, elem_size)));
    }
    head = new_head;
}

void* RawArray::PushBackCentered(int64_t& head, size_t elem_size) {
    // A full array has its live part at the front, so growing keeps the head.
    GrowForOne(elem_size);
    if (head + count >= capacity) {
        // The array isn't full here, so head is at least 1 and halving it frees a slot at the end.
        // With capacity 16, head 6 and count 10, the live part moves to 3 and the new element
        // lands at 13.
        MoveLive(head, head / 2, elem_size);
        SOFT_ASSERT(head + count < capacity);
    }
    return At(head + count++, elem_size);
}

void* RawArray::PushFrontCentered(int64_t& head, size_t elem_size) {
    GrowForOne(elem_size);
    if (head == 0) {
        // One free element is enough: the live part then starts at 1.
        SOFT_ASSERT(capacity - count >= 1);
        // Half the free space goes in front: an empty array of 16 gets head 8, and the new element
        // lands at 7. With one free slot the half rounds to 0, hence the minimum of 1.
        MoveLive(head, std::max<int64_t>((capacity - count) / 2, 1), elem_size);
    }
    ++count;
    --head;
    return At(head, elem_size);
}

void RawArray::Recenter(int64_t& head, size_t elem_size) {
    MoveLive(head, (capacity - count) / 2, elem_size);
}

void RawArray::ShrinkToFit(int64_t& head, size_t elem_size) {
    // The live part must reach the front first, as the realloc below cuts off the tail.
    MoveLive(head, 0, elem_size);
    if (count == 0) {
        Free();
        return;
    }
    Realloc(count, elem_size);
}

// ---- StringBuffer ----------------------------------------------------------

void StringBuffer::AppendString(const char* text) {
    if (text) AppendBytes(text, static_cast<int64_t>(strlen(text)));
}

void StringBuffer::AppendFormatV(const char* format, va_list args) {
    char scratch[32768];
    const int n = Strfmt_Vsnprintf(scratch, sizeof(scratch), format, args);
    AppendBytes(scratch, n);
}

void StringBuffer::AppendFormatImpl(const char* format, ...) {
    va_list args;
    va_start(args, format);
    AppendFormatV(format, args);
    va_end(args);
}

char* StringBuffer::CStr() {
    // Room is made for the NUL without counting it, so the next append overwrites it.
    GrowFor(1, 1);
    static_cast<char*>(data)[count] = '\0';
    return static_cast<char*>(data);
}

char* StringBuffer::Detach() {
    // Terminating first also allocates, so an empty buffer yields an empty string.
    CStr();
    return static_cast<char*>(RawArray::Detach());
}

// ---- FixedPool -------------------------------------------------------------

FixedPool::FixedPool(uint16_t element_size, uint16_t elements_per_block)
    : elem_size(std::max<uint16_t>(element_size, sizeof(void*))),
      per_block(std::max<uint16_t>(elements_per_block, 1)) {
    SOFT_ASSERT(element_size >= sizeof(void*) && elements_per_block >= 1);
}

FixedPool::~FixedPool() {
    while (blocks) {
        // The link sits inside the block, so it is read before the block is freed.
        void* next = *static_cast<void**>(blocks);
        free(blocks);
        blocks = next;
    }
}

void FixedPool::Grow() {
    // Each block starts with a link to the previous one so the pool can give
    // its blocks back when it is destroyed.
    auto* raw = static_cast<char*>(malloc(sizeof(void*) + size_t{per_block} * elem_size));
    *reinterpret_cast<void**>(raw) = blocks;
    blocks = raw;
    char* block = raw + sizeof(void*);
    // Linked in address order: the lowest element is handed out first.
    for (int i = per_block - 1; i >= 0; --i) {
        void* element = block + static_cast<size_t>(i) * elem_size;
        *static_cast<void**>(element) = free_head;
        free_head = element;
    }
}

void* FixedPool::Alloc() {
    if (!free_head) Grow();
    void* element = free_head;
    free_head = *static_cast<void**>(element);
    return element;
}

// The element must come from this pool and be freed only once; it is the next one Alloc hands out.
// Its first word is overwritten by the link.
void FixedPool::Free(void* element) {
    *static_cast<void**>(element) = free_head;
    free_head = element;
}
