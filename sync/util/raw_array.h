// Type-erased growable arrays for hot containers: elements are raw bytes moved
// with memcpy/memmove, never constructed or destroyed, so only trivially
// copyable types belong here. Every operation takes the element size.
// Not thread-safe: the owner serialises access.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "sync/util/strfmt.h"

struct RawArray {
    void* data = nullptr;
    int64_t capacity = 0;  // elements
    int64_t count = 0;     // elements

    RawArray() = default;
    ~RawArray() { Free(); }
    RawArray(RawArray&& other) noexcept { Swap(other); }
    RawArray& operator=(RawArray&& other) noexcept {
        if (this != &other) {
            Free();
            Swap(other);
        }
        return *this;
    }
    RawArray(const RawArray&) = delete;
    RawArray& operator=(const RawArray&) = delete;

    void Append(const void* source, int64_t n, size_t elem_size);
    void* AppendNew(size_t elem_size);
    void* AppendUninitialized(int64_t n, size_t elem_size);
    void* InsertAt(int64_t index, size_t elem_size);
    void RemoveAt(int64_t index, int64_t n, size_t elem_size);
    // True when the last element was moved into the gap.
    bool RemoveAtSwap(int64_t index, size_t elem_size);
    void PopBack();
    int64_t FindIf(void* context, bool (*predicate)(void* context, const void* element),
                   size_t elem_size) const;
    // For callers that know a match exists; -1 (and a soft assertion) otherwise.
    int64_t FindExisting(void* context, bool (*predicate)(void* context, const void* element),
                         size_t elem_size) const;
    void Reserve(int64_t n, size_t elem_size);
    void SetCapacity(int64_t n, size_t elem_size);
    void CopyFrom(const RawArray& other, size_t elem_size);
    void Swap(RawArray& other);
    void Attach(void* buffer, size_t size_in_bytes, size_t elem_size);
    void* Detach(int64_t* out_count = nullptr);
    void Free();

    // Head-indexed use as a double-ended queue: the live part is
    // [head, head + count) inside the storage.
    void* PushBackCentered(int64_t& head, size_t elem_size);
    void* PushFrontCentered(int64_t& head, size_t elem_size);
    void Recenter(int64_t& head, size_t elem_size);
    void ShrinkToFit(int64_t& head, size_t elem_size);

    void* At(int64_t index, size_t elem_size) const {
        return static_cast<char*>(data) + index * static_cast<int64_t>(elem_size);
    }

protected:
    void GrowForOne(size_t elem_size);
    void GrowFor(int64_t n, size_t elem_size);
    void Realloc(int64_t new_capacity, size_t elem_size);
    void MoveLive(int64_t& head, int64_t new_head, size_t elem_size);
};

// A RawArray of bytes in which texts are built. Its data is not NUL-terminated
// unless CStr or Detach made it so.
struct StringBuffer : RawArray {
    void AppendBytes(const void* bytes, int64_t n) { Append(bytes, n, 1); }
    void AppendChar(char c) { *static_cast<char*>(AppendNew(1)) = c; }
    void AppendString(const char* text);
    // Formats into a 32,768-byte stack buffer, so one call appends at most
    // 32,767 bytes.
    template <typename... Args>
    void AppendFormat(StrfmtFormat<std::type_identity_t<Args>...> format, Args... args) {
        AppendFormatImpl(format.get(), strfmt_internal::Pass(args)...);
    }
    void AppendFormatV(const char* format, va_list args);
    // NUL-terminated view of the bytes (the NUL is not counted); still owned here.
    char* CStr();
    // The NUL-terminated heap text; the caller frees it. The buffer is left empty.
    char* Detach();

    const char* bytes() const { return static_cast<const char*>(data); }
    size_t size() const { return static_cast<size_t>(count); }

private:
    void AppendFormatImpl(const char* format, ...);
};

// Free-list pool of fixed-size elements. Free elements are linked through their
// first pointer-sized word, so elements are at least a pointer wide. Blocks
// go back to the heap only when the pool is destroyed. Not thread-safe.
struct FixedPool {
    uint16_t elem_size;
    uint16_t per_block;
    void* free_head = nullptr;
    void* blocks = nullptr;

    FixedPool(uint16_t element_size, uint16_t elements_per_block);
    ~FixedPool();
    FixedPool(const FixedPool&) = delete;
    FixedPool& operator=(const FixedPool&) = delete;
    void* Alloc();
    void Grow();
    void Free(void* element);
};
