#include "sync/gui/html_ui_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/util/data_container.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/files/env.h"
#include "sync/util/files/file_ops.h"
#include "sync/util/platform/executable_path.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/zip/zip_archive.h"

namespace {

constexpr const char kArchiveName[] = "/webui.zip";
constexpr const char kArchiveAddress[] = "pnsyncui://sync/";

// What the folder mode keeps in memory: a page is asked for again and again,
// and each read costs a stat, an open, a read and a close.
constexpr size_t kMaxCachedFileBytes = 1024 * 1024;
constexpr size_t kMaxCachedBytes = 16 * 1024 * 1024;
// A file changed this recently may still be being written: its bytes are
// served but not kept, since a change within the same time stamp would not
// show.
constexpr time_t kSettledSeconds = 2;

bool SameEntry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A name as the request or an archive entry gives it: relative, no "..", no
// NUL or backslash. Empty parts (doubled slashes) are harmless.
bool IsSafeRelativeName(const std::string& name) {
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos ||
        name.find('\\') != std::string::npos)
        return false;
    for (size_t start = 0; start <= name.size();) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos) slash = name.size();
        if (slash - start == 2 && name.compare(start, 2, "..") == 0) return false;
        start = slash + 1;
    }
    return true;
}

// Whether `path`, links resolved, lies inside `folder` (which ends in '/').
// A missing file is "inside": its absence is reported as such.
bool ResolvesInside(const std::string& folder, const std::string& path) {
    char* real_folder = realpath(folder.c_str(), nullptr);
    if (real_folder == nullptr) return false;
    std::string root = real_folder;
    free(real_folder);
    if (root.empty() || root.back() != '/') root += '/';
    char* real_path = realpath(path.c_str(), nullptr);
    if (real_path == nullptr) return errno == ENOENT || errno == ENOTDIR;
    std::string resolved = real_path;
    free(real_path);
    // The folder itself counts as inside.
    resolved += '/';
    return resolved.compare(0, root.size(), root) == 0;
}

}  // namespace

void HtmlUIStorage::SetPath(const std::string& path) {
    SOFT_ASSERT(!path.empty());
    std::lock_guard<std::mutex> hold(mutex_);
    archive_mode_ = false;
    cache_.clear();
    cached_bytes_ = 0;
    folder_path_ = path;
    if (folder_path_.empty() || folder_path_.back() != '/') folder_path_ += '/';
}

void HtmlUIStorage::OpenZip() {
    std::string folder = GetExecutableFolder();
    std::lock_guard<std::mutex> hold(mutex_);
    archive_mode_ = true;
    if (folder.empty()) {
        LogMessage(LOG_ZIP, "Can't find the application's folder for the web UI archive");
        archive_path_.clear();
        return;
    }
    archive_path_ = folder + kArchiveName;
    struct stat info;
    if (Env::Default().Stat(archive_path_.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        LogMessage(LOG_ZIP, "Web UI archive %s not found", archive_path_.c_str());
}

std::string HtmlUIStorage::GetPath(const std::string& name) const {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!folder_path_.empty()) return folder_path_ + name;
    return kArchiveAddress + name;
}

bool HtmlUIStorage::IsArchiveMode() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return archive_mode_;
}

std::string HtmlUIStorage::GetArchivePath() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return archive_path_;
}

int HtmlUIStorage::GetFile(const std::string& name, std::string* out) {
    out->clear();
    // Names come from the request: nothing outside the UI's own files.
    if (!IsSafeRelativeName(name)) return 2;
    std::lock_guard<std::mutex> hold(mutex_);
    if (!archive_mode_) {
        if (folder_path_.empty()) return 2;
        const std::string path = folder_path_ + name;
        // A link inside the folder must not lead out of it.
        if (!ResolvesInside(folder_path_, path)) return 2;
        struct stat info;
        if (Env::Default().Stat(path.c_str(), &info) != 0)
            return errno == ENOENT || errno == ENOTDIR ? 2 : 1;
        if (!S_ISREG(info.st_mode)) return 2;
        auto cached = cache_.find(name);
        if (cached != cache_.end()) {
            if (SameEntry(cached->second.info, info)) {
                *out = cached->second.bytes;
                return 0;
            }
            cached_bytes_ -= cached->second.bytes.size();
            cache_.erase(cached);
        }
        // One block read, not byte by byte.
        std::ifstream in(path, std::ios::binary);
        if (!in) return 1;
        out->resize(static_cast<size_t>(info.st_size));
        in.read(out->data(), static_cast<std::streamsize>(out->size()));
        // A file that shrank meanwhile is served as it is now.
        out->resize(static_cast<size_t>(in.gcount()));
        if (in.bad()) return 1;
        if (out->size() == static_cast<size_t>(info.st_size) &&
            out->size() <= kMaxCachedFileBytes &&
            info.st_ctim.tv_sec + kSettledSeconds < time(nullptr)) {
            if (cached_bytes_ + out->size() > kMaxCachedBytes) {
                cache_.clear();
                cached_bytes_ = 0;
            }
            cache_[name] = CachedFile{info, *out};
            cached_bytes_ += out->size();
        }
        return 0;
    }
    if (!archive_) {
        if (archive_path_.empty()) return 1;
        auto archive = std::make_unique<ZipArchive>();
        if (!archive->Open(std::make_shared<FileData>(archive_path_))) return 1;
        archive_ = std::move(archive);
    }
    bool known = false;
    for (const std::string& entry : archive_->GetEntryNames()) known = known || entry == name;
    if (!known) return 2;
    ByteVector bytes;
    if (!archive_->ReadFile(name, bytes)) return 1;
    out->assign(bytes.begin(), bytes.end());
    return 0;
}

int HtmlUIStorage::ReadFile(const std::string& name, ByteVector& out) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto replaced = replacements_.find(name);
        if (replaced != replacements_.end()) {
            out = replaced->second;
            return 0;
        }
    }
    std::string bytes;
    // Replacements are stored under a leading '/', files never are.
    const std::string relative = !name.empty() && name[0] == '/' ? name.substr(1) : name;
    const int result = GetFile(relative, &bytes);
    out.assign(bytes.begin(), bytes.end());
    return result;
}

void HtmlUIStorage::SetFile(const std::string& name, const ByteVector& contents) {
    if (name.empty() || contents.empty()) return;
    std::lock_guard<std::mutex> hold(mutex_);
    replacements_[name[0] == '/' ? name : "/" + name] = contents;
}

bool HtmlUIStorage::ExtractUI(const std::string& archive_path, int64_t version,
                              GeneralSettings& general) {
    std::string folder;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        folder = folder_path_;
    }
    if (archive_path.empty() || folder.empty()) {
        LogMessage(LOG_ZIP, "Extract UI error: invalid zip path");
        return false;
    }
    struct stat info;
    const bool exists = stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (exists && general.ui_version.load() == version) return true;
    ZipArchive archive;
    if (!archive.Open(std::make_shared<FileData>(archive_path))) {
        LogMessage(LOG_ZIP, "Extract UI error: cannot open zip file (%s)", archive_path.c_str());
        return false;
    }
    const std::string trimmed = folder.substr(0, folder.size() - 1);
    if (exists) {
        const std::string aside = trimmed + ".tmp";
        if (MoveFile(trimmed, aside)) DeleteDirectoryTree(aside);
    }
    if (!CreateDirectoriesForPath(folder.c_str())) CreateDirectoriesForPath(folder.c_str());
    for (const std::string& name : archive.GetEntryNames()) {
        // An entry that would land outside the folder is refused whole: the
        // archive is not the one this program ships.
        if (!IsSafeRelativeName(name)) {
            LogMessage(LOG_ZIP, "Extract UI error: cannot build path (%s)", name.c_str());
            return false;
        }
        const std::string target = folder + name;
        if (name.back() == '/') {
            if (!CreateDirectoriesForPath(target.c_str())) {
                LogMessage(LOG_ZIP, "Extract UI error: cannot build path (%s)", name.c_str());
                return false;
            }
            continue;
        }
        const std::string parent = target.substr(0, target.rfind('/') + 1);
        if (!CreateDirectoriesForPath(parent.c_str()) || !ResolvesInside(folder, parent)) {
            LogMessage(LOG_ZIP, "Extract UI error: cannot build path (%s)", name.c_str());
            return false;
        }
        ByteVector bytes;
        if (!archive.ReadFile(name, bytes)) {
            LogMessage(LOG_ZIP, "Extract UI error: cannot read file in zip (%s)", name.c_str());
            return false;
        }
        // O_NOFOLLOW: a link planted where a file goes is not written through.
        const int fd =
            open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            LogMessage(LOG_ZIP, "Extract UI error: cannot open file for write (%s)",
                       target.c_str());
            return false;
        }
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
            if (wrote <= 0) break;
            done += static_cast<size_t>(wrote);
        }
        close(fd);
    }
    general.ui_version.store(version);
    return true;
}
