// Guarded state files: a bencoded dictionary saved with the SHA-1 of its own
// content inside it, written through "<path>.new" and read back before it
// replaces "<path>" (whose previous version moves to "<path>.old"). At every
// moment of a save a complete, verified version is on disk, and a damaged file
// is recognised instead of being loaded.
//
// Format: "d10:.fileguard40:" + 40 upper-case hex digits of the SHA-1 of the
// whole content + the content without its leading 'd'. Readers also take the
// key "file_guard". Content that does not begin with 'd' is stored unchanged.
//
// The functions hold no locks; two saves of one path must not overlap (they
// share "<path>.new").
#pragma once

#include <cstddef>
#include <cstdint>

#include "sync/util/byte_vector.h"
#include "sync/util/files/env.h"

// Result codes of the loaders.
enum GuardedLoadResult : int {
    GUARDED_LOAD_OK = 0,
    GUARDED_LOAD_MISSING = 2,  // no regular file at the path
    GUARDED_LOAD_REFUSED = 4,  // verified, but the content check refused it
    GUARDED_LOAD_DAMAGED = 5,  // unreadable, or the guard does not verify
};

// Error set by ReadGuardedFile when a guard is present and does not verify.
constexpr int kGuardedFileBadGuard = 2;

// Accepts or refuses loaded content (for example: exactly one bencoded value).
using GuardedContentCheck = bool (*)(const uint8_t* data, size_t len, void* context);

// Writes the file (mode 0600) in the guarded format; true when every write
// and the flush succeeded.
bool WriteGuardedFile(const char* path, const uint8_t* content, size_t len,
                      Env& env = Env::Default());

// Reads a file and strips a verified guard. Returns malloc'd content followed
// by a zero byte (freed by the caller), or null; error becomes
// kGuardedFileBadGuard for a guard that fails, else 0. limit 0: no size limit.
uint8_t* ReadGuardedFile(const char* path, size_t* len, int* error, size_t limit,
                         Env& env = Env::Default());

// The save sequence; true when the new file is in place. On false the current
// file and "<path>.old" are untouched and errno holds the cause (EIO when the
// written copy did not read back, EINVAL when the check refused it).
bool SaveGuardedFile(const char* path, const uint8_t* content, size_t len,
                     GuardedContentCheck check, void* context, Env& env = Env::Default());
bool SaveGuardedFile(const char* path, const ByteVector& content, GuardedContentCheck check,
                     void* context, Env& env = Env::Default());

// The load sequence (a valid leftover "<path>.new" first); a GuardedLoadResult.
// A path that cannot even be looked at (other than for being absent) is
// damaged, never missing: an unreadable file must not pass for a first start.
int LoadGuardedFile(const char* path, GuardedContentCheck check, void* context,
                    Env& env = Env::Default());
// The same without looking at "<path>.new".
int LoadGuardedFileDirect(const char* path, GuardedContentCheck check, void* context,
                          Env& env = Env::Default());

// Paths of background saves are shorter than this.
constexpr size_t kMaxAsyncPathLength = 2048;

// Copies path and content and saves them on a detached thread, checking that
// the content is exactly one bencoded value. False (logged, nothing written)
// when the path is too long or no thread can be started; the save's own
// outcome is only logged.
bool SaveGuardedFileAsync(const char* path, const uint8_t* content, size_t len);
bool SaveGuardedFileAsync(const char* path, const ByteVector& content);
