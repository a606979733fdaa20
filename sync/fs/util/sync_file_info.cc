/*
 * Takes a snapshot of a path with one lstat and answers questions from it without going back to
 * the disk. Create fills the record through Refresh, and the getters read the stored status or
 * errno. Copies share the record, so refreshing one changes what the others report.
 */
#include "sync/fs/util/sync_file_info.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>

std::string SyncFileInfo::FileID::ToTString() const {
    char text[48];
    std::snprintf(text, sizeof(text), "%" PRIu64 ":%" PRIu64, id_high, id_low);
    return text;
}

SyncFileInfo::SyncFileInfo() : record_(std::make_shared<Record>()) {}

SyncFileInfo SyncFileInfo::Create(const std::string& path, uint32_t /*flags*/) {
    SyncFileInfo info;
    info.record_->path = path;
    info.Refresh();
    return info;
}

// The status is cleared before the query and again after a failure, so size, time and identity
// read as zero instead of keeping values from an earlier query.
bool SyncFileInfo::Refresh() {
    record_->status = {};
    if (record_->path.empty()) {
        record_->error = ENOENT;
        return false;
    }
    record_->error = lstat(record_->path.c_str(), &record_->status) == 0 ? 0 : errno;
    if (record_->error != 0) record_->status = {};
    return record_->error == 0;
}

const std::string& SyncFileInfo::GetPath() const { return record_->path; }
int SyncFileInfo::GetError() const { return record_->error; }

// Only ENOENT and ENOTDIR prove that nothing is there. With another error, such as EACCES, the
// item counts as existing although IsFile, IsDirectory and IsSymlink are all false.
bool SyncFileInfo::Exists() const {
    return record_->error != ENOENT && record_->error != ENOTDIR;
}

bool SyncFileInfo::IsFile() const {
    return record_->error == 0 && S_ISREG(record_->status.st_mode);
}

bool SyncFileInfo::IsDirectory() const {
    return record_->error == 0 && S_ISDIR(record_->status.st_mode);
}

bool SyncFileInfo::IsSymlink() const {
    return record_->error == 0 && S_ISLNK(record_->status.st_mode);
}

uint64_t SyncFileInfo::GetSize() const { return static_cast<uint64_t>(record_->status.st_size); }

int64_t SyncFileInfo::GetModificationTime() const {
    return static_cast<int64_t>(record_->status.st_mtim.tv_sec);
}

SyncFileInfo::FileID SyncFileInfo::GetFileID() const {
    return FileID(static_cast<uint64_t>(record_->status.st_dev),
                  static_cast<uint64_t>(record_->status.st_ino));
}
