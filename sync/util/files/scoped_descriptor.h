// A file descriptor closed when it goes out of scope, with errno kept, so
// that the error of the call that failed after opening it is still the one
// reported.
//
// Threads: a value; one thread at a time.
#pragma once

#include "sync/util/files/file_io.h"

class ScopedDescriptor {
public:
    explicit ScopedDescriptor(int fd) : fd_(fd) {}
    ~ScopedDescriptor() {
        if (fd_ >= 0) CloseFileDescriptor(fd_);
    }
    ScopedDescriptor(const ScopedDescriptor&) = delete;
    ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};
