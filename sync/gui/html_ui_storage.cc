#include "sync/gui/html_ui_storage.h"

#include <sys/stat.h>

#include "sync/logging/pnlog.h"
#include "sync/util/files/env.h"
#include "sync/util/platform/executable_path.h"

namespace {

constexpr const char kArchiveName[] = "/webui.zip";
constexpr const char kArchiveAddress[] = "pnsyncui://sync/";

}  // namespace

HtmlUIStorage& HtmlUIStorage::GetInstance() {
    // Never destroyed: pages may still be served while the process ends.
    static HtmlUIStorage* storage = new HtmlUIStorage;
    return *storage;
}

void HtmlUIStorage::SetPath(const std::string& path) {
    SOFT_ASSERT(!path.empty());
    std::lock_guard<std::mutex> hold(mutex_);
    archive_mode_ = false;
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
