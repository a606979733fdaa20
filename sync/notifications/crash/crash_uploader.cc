/*
 * Queues the report files found in the storage folder and posts them as a chain: Start fills
 * pending_ and calls SendNext, whose completion takes the finished report off the queue and calls
 * SendNext again. One connection_ is held at a time, so the next request begins only after the
 * previous one has ended. A report that fails leaves the queue but not the disk, which makes the
 * folder itself the list for the next start.
 */
#include "sync/notifications/crash/crash_uploader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "sync/logging/pnlog.h"
#include "sync/notifications/crash/crash_handler.h"
#include "sync/util/util_helpers.h"

namespace {

bool IsReportName(const char* name) {
    const size_t length = strlen(name);
    const size_t prefix = strlen(kCrashReportPrefix);
    const size_t suffix = strlen(kCrashReportSuffix);
    // A name must have at least one digit between the two fixed parts: "crash_.dmp" has 10
    // characters, 6 + 4, and is refused, while "crash_412.dmp" has 13 and its characters 6 to 8
    // are checked below.
    if (length <= prefix + suffix) return false;
    if (strncmp(name, kCrashReportPrefix, prefix) != 0) return false;
    if (strcmp(name + length - suffix, kCrashReportSuffix) != 0) return false;
    for (size_t i = prefix; i < length - suffix; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

// The report's bytes; false when it is not a regular file or cannot be read.
bool ReadReport(const std::string& path, ByteVector* out, bool* too_large) {
    *too_large = false;
    // O_NOFOLLOW makes the open fail when the name itself is a symbolic link, so a link is treated
    // as unreadable.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0) close(fd);
        return false;
    }
    // A file of exactly 1048576 bytes still passes. The size is checked before the buffer is
    // allocated.
    if (info.st_size > CrashReportUploader::kMaxReportBytes) {
        close(fd);
        *too_large = true;
        return false;
    }
    out->resize(static_cast<size_t>(info.st_size));
    size_t filled = 0;
    // One read may return fewer bytes than asked, so it repeats until the buffer is full. If the
    // file shrank after fstat, the loop ends early and the resize below drops the unfilled tail.
    while (filled < out->size()) {
        const ssize_t got = read(fd, out->data() + filled, out->size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        filled += static_cast<size_t>(got);
    }
    close(fd);
    out->resize(filled);
    return true;
}

}  // namespace

std::string CrashReportUploader::BuildUrl() const {
    std::string url = sources_.server ? sources_.server() : std::string();
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url + "/dump.php?pl=" + UrlEncodeUnreserved(sources_.platform) +
           "&cl=" + UrlEncodeUnreserved("Vantrel Vudi") +
           "&v=" + std::to_string(sources_.packed_version);
}

void CrashReportUploader::Start() {
    pending_.clear();
    DIR* folder = opendir(sources_.storage_folder.c_str());
    if (folder == nullptr) return;
    std::vector<std::string> names;
    while (dirent* entry = readdir(folder))
        if (IsReportName(entry->d_name)) names.emplace_back(entry->d_name);
    closedir(folder);
    // readdir gives no fixed order. The names sort as text, so "crash_10.dmp" goes before
    // "crash_9.dmp".
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) pending_.push_back(sources_.storage_folder + "/" + name);
    if (!pending_.empty())
        LogMessage(LOG_CORE, "Crash reports waiting to be sent: %u",
                   static_cast<unsigned>(pending_.size()));
    SendNext();
}

void CrashReportUploader::SendNext() {
    while (!pending_.empty()) {
        const std::string path = pending_.front();
        ByteVector body;
        bool too_large = false;
        if (!ReadReport(path, &body, &too_large)) {
            // Leaves the queue first, whatever the reason, or the loop would meet the same file
            // forever. The ".bad" name no longer ends in the report suffix, so later starts do not
            // list it.
            pending_.pop_front();
            if (too_large) {
                // Not one of ours: kept aside for whoever put it there.
                const std::string aside = path + ".bad";
                if (rename(path.c_str(), aside.c_str()) == 0)
                    LogMessage(LOG_CORE, "Crash report too large, kept aside as %s", aside.c_str());
            }
            continue;
        }
        connection_ = CreateHttpClientConnection(sources_.client ? sources_.client() : nullptr);
        if (!connection_) return;
        HttpRequest request(HTTP_POST, BuildUrl());
        request.SetBody(std::move(body), HTTP_CONTENT_OCTET_STREAM);
        const bool sent = connection_->Send(std::move(request), [this,
                                                                 path](PooledHttpConnection* done) {
            const int32_t status = done->GetStatus();
            // Keeps the connection alive until this completion returns, because SendNext below
            // puts a new one into connection_.
            std::shared_ptr<PooledHttpConnection> finished = std::move(connection_);
            if (!pending_.empty() && pending_.front() == path) pending_.pop_front();
            if (status == 200 || status == 302) {
                unlink(path.c_str());
                LogMessage(LOG_CORE, "Crash report sent");
            } else {
                LogMessage(LOG_CORE, "Crash report not sent (status %d), kept for the next start",
                           status);
            }
            SendNext();
        });
        if (!sent) connection_.reset();
        return;
    }
}
