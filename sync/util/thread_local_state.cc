/*
 * Keeps one record per thread under a pthread key whose destructor frees the record when the
 * thread ends. GetThreadLocalState creates the key once per process and the record on a thread's
 * first call. The text functions replace the heap text in their slot through StoreText, which ends
 * the life of the pointer handed out before. ThreadScratchCopy does not own a slot; it publishes
 * its buffer in the record and restores the earlier entry on destruction.
 */
#include "sync/util/thread_local_state.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "sync/logging/pnlog.h"
#include "sync/util/string/wide_string.h"

namespace {

pthread_key_t g_key;
bool g_key_ok = false;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

// Runs at thread exit. The slots are released with free, so they must hold malloc'd texts.
// copy_pointer is left alone because its memory belongs to a ThreadScratchCopy.
void FreeRecord(void* p) {
    auto* state = static_cast<ThreadLocalState*>(p);
    free(state->strfmt_text);
    free(state->text);
    free(state->strfmt_result);
    free(state->wide);
    free(state->multibyte);
    delete state;
}

void MakeKey() {
    g_key_ok = pthread_key_create(&g_key, FreeRecord) == 0;
}

// A thread without a key still gets a record; it is simply never freed.
thread_local ThreadLocalState* t_fallback = nullptr;

}  // namespace

ThreadLocalState* GetThreadLocalState() {
    // g_key and g_key_ok are read only after this call, which makes other threads wait until
    // MakeKey has finished.
    pthread_once(&g_once, MakeKey);
    if (!g_key_ok) {
        SOFT_ASSERT(g_key_ok);
        if (!t_fallback) t_fallback = new ThreadLocalState();
        return t_fallback;
    }
    auto* state = static_cast<ThreadLocalState*>(pthread_getspecific(g_key));
    if (!state) {
        state = new ThreadLocalState();
        pthread_setspecific(g_key, state);
    }
    return state;
}

size_t GetMaxStackAlloc() {
    return 500000;
}

namespace {
template <typename Char>
Char* StoreText(Char*& slot, Char* text) {
    // Storing the pointer already held must not free it, since it is about to be returned.
    if (slot != text) free(slot);
    slot = text;
    return text;
}
}  // namespace

char* Strfmt_SetThreadLocal(char* text) {
    return StoreText(GetThreadLocalState()->strfmt_text, text);
}

char* SetThreadLocalText(char* text) {
    return StoreText(GetThreadLocalState()->text, text);
}

wchar_t* ThreadLocalToWide(const char* text) {
    return StoreText(GetThreadLocalState()->wide, MultibyteToWideDup(text));
}

char* ThreadLocalToMultibyte(const wchar_t* text) {
    return StoreText(GetThreadLocalState()->multibyte, WideToMultibyteDup(text));
}

ThreadScratchCopy::ThreadScratchCopy(const char* text) {
    Init(text, text ? strlen(text) : 0);
}

ThreadScratchCopy::ThreadScratchCopy(const char* text, size_t length) {
    Init(text, length);
}

void ThreadScratchCopy::Init(const char* text, size_t length) {
    length_ = length;
    // The NUL counts: 255 characters fit in the 256-byte array, while 256 go to the heap.
    if (length + 1 <= sizeof(inline_)) {
        data_ = inline_;
    } else {
        heap_ = static_cast<char*>(malloc(length + 1));
        data_ = heap_;
    }
    if (length) memcpy(data_, text, length);
    data_[length] = '\0';
    // The previous entry is saved so copies can nest. They must end in reverse order, or the
    // record would point at a copy already gone. The published length includes the NUL, unlike
    // size().
    ThreadLocalState* state = GetThreadLocalState();
    saved_length_ = state->copy_length;
    saved_pointer_ = state->copy_pointer;
    state->copy_length = static_cast<intptr_t>(length + 1);
    state->copy_pointer = data_;
}

ThreadScratchCopy::~ThreadScratchCopy() {
    ThreadLocalState* state = GetThreadLocalState();
    state->copy_length = saved_length_;
    state->copy_pointer = saved_pointer_;
    free(heap_);
}
