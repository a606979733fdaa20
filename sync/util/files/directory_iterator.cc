/*
 * Walks the entries of a folder behind one interface, whether the folder is local or in cloud
 * storage. The iterator picks an enumerator by the form of the path, and the local one stands on
 * its first entry as soon as it is built. When construction or a step leaves the enumerator
 * invalid, the iterator drops it, and the null pointer is the end. A failure counts as a valid
 * step, so an unreadable folder is not taken for an empty one.
 */
#include "sync/util/files/directory_iterator.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "sync/util/files/cloud_back_end.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/native_path.h"
#include "sync/util/files/path_queries.h"

namespace {

// A cloud location whose store registered no back end: one step that reports
// the listing as not available.
class UnavailableEnum : public DirectoryEnumImplBase {
public:
    int32_t GetEntryType() const override { return 0; }
    const void* GetEntry() const override { return nullptr; }
    int GetError() const override { return ENOTSUP; }
    std::string GetName() const override { return std::string(); }
    // The step stays in place, so a walk over it ends by the caller's break on the error.
    bool Next() override { return true; }
    bool IsValid() const override { return true; }
};

}  // namespace

DirectoryEnumImpl::DirectoryEnumImpl(const std::string& path) {
    if (path.empty()) return;
    stream_ = opendir(ToNativePath(path).c_str());
    if (stream_ == nullptr) {
        error_ = errno;
        return;
    }
    Next();
}

DirectoryEnumImpl::DirectoryEnumImpl(int directory_fd) {
    if (directory_fd < 0) {
        // The descriptor comes from an open that failed in the caller. EBADF fills in when errno
        // is 0, because an error of 0 would make the failure look like an empty folder.
        error_ = errno != 0 ? errno : EBADF;
        return;
    }
    stream_ = fdopendir(directory_fd);
    if (stream_ == nullptr) {
        error_ = errno;
        // A failed fdopendir does not take the descriptor over, so it still has to be closed here,
        // after errno is saved.
        close(directory_fd);
        return;
    }
    Next();
}

DirectoryEnumImpl::~DirectoryEnumImpl() {
    Close();
}

void DirectoryEnumImpl::Close() {
    if (stream_ != nullptr) closedir(stream_);
    stream_ = nullptr;
    entry_ = nullptr;
}

bool DirectoryEnumImpl::Next() {
    while (stream_ != nullptr) {
        errno = 0;
        entry_ = readdir(stream_);
        if (entry_ == nullptr) {
            // readdir returns null at the end and on failure alike; the errno cleared before the
            // call tells them apart, and it is saved before closedir can change it.
            error_ = errno;
            Close();
            break;
        }
        if (!IsDotOrDotDot(entry_->d_name)) break;
    }
    return IsValid();
}

int32_t DirectoryEnumImpl::GetEntryType() const {
    if (entry_ == nullptr) return 0;
    switch (entry_->d_type) {
        case DT_DIR:
            return 2;
        case DT_REG:
            return 1;
        case DT_LNK:
            return 3;
        default:
            return 0;
    }
}

std::string DirectoryEnumImpl::GetName() const {
    return entry_ == nullptr ? std::string() : FromNativePath(entry_->d_name);
}

DirectoryIterator::DirectoryIterator(const std::string& path) {
    if (IsCloudPath(path.c_str())) {
        std::shared_ptr<CloudBackEnd> back_end = FindCloudBackEnd(path);
        if (back_end) enumerator_ = back_end->CreateDirectoryEnum(path);
        if (!enumerator_) enumerator_ = std::make_shared<UnavailableEnum>();
    } else {
        enumerator_ = std::make_shared<DirectoryEnumImpl>(path);
    }
    if (!enumerator_->IsValid()) enumerator_.reset();
}

DirectoryIterator::DirectoryIterator(std::shared_ptr<DirectoryEnumImplBase> enumerator)
    : enumerator_(std::move(enumerator)) {
    if (enumerator_ && !enumerator_->IsValid()) enumerator_.reset();
}

void DirectoryIterator::Next() {
    if (enumerator_ && !enumerator_->Next()) enumerator_.reset();
}
