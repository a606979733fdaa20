// Per-thread text slots: a few functions hand out a heap text that stays valid
// until the next call on the same thread. Each thread touches only its own
// record, so no locking is needed.
#pragma once

#include <cstddef>
#include <cstdint>

struct ThreadLocalState {
    char* strfmt_text = nullptr;    // Strfmt_SetThreadLocal
    char* text = nullptr;           // SetThreadLocalText
    char* strfmt_result = nullptr;  // Strfmt_ThreadLocal
    wchar_t* wide = nullptr;        // ThreadLocalToWide
    char* multibyte = nullptr;      // ThreadLocalToMultibyte
    intptr_t copy_length = 0;       // stack copy in use (ThreadScratchCopy)
    void* copy_pointer = nullptr;
};

// The calling thread's record, made on its first call. The record and the
// texts it owns are freed when the thread ends.
ThreadLocalState* GetThreadLocalState();

// Bound for stack scratch buffers; also the least stack a new thread gets.
size_t GetMaxStackAlloc();

// Each stores a heap text (malloc'd) in its slot, freeing the text it held, and
// returns it.
char* Strfmt_SetThreadLocal(char* text);
char* SetThreadLocalText(char* text);
// The converted text, kept in the calling thread's slot until the next call.
wchar_t* ThreadLocalToWide(const char* text);
char* ThreadLocalToMultibyte(const wchar_t* text);

// A writable NUL-terminated copy of a text for parsers that cut it in place.
// Short texts are copied onto the stack; texts of half the scratch bound or more
// go to the heap instead of ending the process. The thread record shows the copy
// while it lives. Not copyable; lives on one thread.
class ThreadScratchCopy {
public:
    explicit ThreadScratchCopy(const char* text);
    ThreadScratchCopy(const char* text, size_t length);
    ~ThreadScratchCopy();
    ThreadScratchCopy(const ThreadScratchCopy&) = delete;
    ThreadScratchCopy& operator=(const ThreadScratchCopy&) = delete;

    char* data() { return data_; }
    size_t size() const { return length_; }  // without the NUL

private:
    void Init(const char* text, size_t length);

    char inline_[256];
    char* data_ = nullptr;
    char* heap_ = nullptr;
    size_t length_ = 0;
    intptr_t saved_length_ = 0;
    void* saved_pointer_ = nullptr;
};
