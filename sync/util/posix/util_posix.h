// Small Windows-like process services over POSIX: thread creation with a
// guaranteed stack, aligned memory, sleeping, file times and sizes, the
// executable's path, extended attributes, environment variables, default
// locale codes and the open-file limit. None keeps shared state; all are safe
// from any thread.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

using ThreadStartFunction = void* (*)(void*);

// The path resolved through symbolic links (realpath); a path that does not
// exist yet is made absolute and cleaned by text alone. Malloc'd; null for a
// null path or when no current directory is known.
char* GetCanonicalPath(const char* path);

// The system's text for an errno value (thread-safe).
std::string ErrnoToString(int code);

// The working directory as a malloc'd text, or null.
char* GetCurrentDirectory();

// Reads exactly `length` bytes: 0 when all came, 2 when the file ended first,
// otherwise the error number.
int32_t ReadAll(int fd, void* buffer, size_t length);

// pthread_create with a stack of at least GetMaxStackAlloc() bytes; 0 or the
// error number.
int CreateThreadWithStack(pthread_t* thread, ThreadStartFunction start, void* argument);
// -1 when the thread was started, 0 when not. The value is no handle: it can be
// neither waited on nor closed. Without `thread` the new thread is detached.
int64_t BeginThreadEx(void* security, unsigned stack_size, ThreadStartFunction start,
                      void* argument, unsigned flags, pthread_t* thread);

void* AlignedAlloc(size_t size, size_t alignment);
void AlignedFree(void* pointer);

// One nanosleep; an interrupted sleep is not resumed.
void SleepMs(uint32_t ms);

struct FileTimeValue {
    int64_t seconds = 0;
    int32_t fraction = 0;
};
// Modification time of an open file in whole seconds since 1970.
bool GetFileTime(int fd, FileTimeValue* created, FileTimeValue* accessed, FileTimeValue* modified);
// The lstat size of the path (a symbolic link's own size); `size` is written in
// any case, -1 when the size cannot be read.
bool GetFileSizeByPath(const char* path, int64_t* size);

// The executable's path (module must be null) into `buffer`; the number of bytes
// written, `size` when the path was cut (errno ENOBUFS), 0 on failure.
uint32_t GetModuleFileName(void* module, char* buffer, uint32_t size);

std::string GetDefaultLanguageCode();
std::string GetDefaultCountryCode();

// Extended attributes of the path itself (a final symbolic link is not
// followed). Only the "user." namespace is reachable: the prefix is added to
// names given here and stripped from the names listed, so security, trusted
// and system attributes are never read or written through these calls.
ssize_t ListXattrs(const char* path, char* buffer, size_t size);
ssize_t GetXattr(const char* path, const char* name, void* buffer, size_t size);
int SetXattr(const char* path, const char* name, const void* data, size_t size);
int RemoveXattr(const char* path, const char* name);
// The same for the item an open descriptor names (an O_PATH descriptor
// included): a descriptor of a link reaches the link itself, never its target.
ssize_t ListXattrsOfDescriptor(int fd, char* buffer, size_t size);
ssize_t GetXattrOfDescriptor(int fd, const char* name, void* buffer, size_t size);
int SetXattrOfDescriptor(int fd, const char* name, const void* data, size_t size);
int RemoveXattrOfDescriptor(int fd, const char* name);

// Empty when the variable is not set.
std::string GetEnvironmentVariable(const char* name);

// Raises the soft limit of open files to min(hard limit, 8192), leaving a
// higher one as it is; the soft limit then in force, or -1 when the limit
// cannot be read or set.
int32_t RaiseFileLimit();
