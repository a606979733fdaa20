#include "sync/logging/log_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "sync/logging/pnlog.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/env.h"
#include "sync/util/files/file_io.h"
#include "sync/util/posix/thread_signal_stack.h"
#include "sync/util/strfmt.h"
#include "sync/util/timestamp.h"
#include "sync/util/util_helpers.h"
#include "sync/util/version.h"

std::atomic<bool> DebugModeFlag{false};

namespace {

constexpr char kPendingSuffix[] = ".logtozip";
constexpr size_t kZipBlock = 1048576;
constexpr int64_t kSecondsPerDay = 86400;

bool IsRegularFile(const std::string& path) {
    struct stat info;
    return Env::Default().Lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool PathExists(const std::string& path) {
    struct stat info;
    return Env::Default().Lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> ListMatchingNames(const std::string& folder, const std::string& pattern) {
    std::vector<std::string> names;
    DIR* directory = Env::Default().OpenDirectory(folder.c_str());
    if (!directory) return names;
    while (struct dirent* entry = Env::Default().ReadDirectory(directory)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        if (fnmatch(pattern.c_str(), entry->d_name, 0) == 0) names.emplace_back(entry->d_name);
    }
    Env::Default().CloseDirectory(directory);
    std::sort(names.begin(), names.end());
    return names;
}

// The number in "<name>.<number>.zip": the second-to-last piece of the path
// split at '.'. False when that piece is not a 32-bit decimal number.
bool ArchiveTime(const std::string& path, uint32_t* seconds) {
    size_t last = path.rfind('.');
    if (last == std::string::npos || last == 0) return false;
    size_t before = path.rfind('.', last - 1);
    if (before == std::string::npos) return false;
    std::string piece = path.substr(before + 1, last - before - 1);
    if (piece.empty() || piece.size() > 10 ||
        piece.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    uint64_t value = std::stoull(piece);
    if (value > 0xFFFFFFFFull) return false;
    *seconds = static_cast<uint32_t>(value);
    return true;
}

struct ZipJob {
    std::string pending_path;
    std::string entry_name;
};

void* ZipJobThread(void* raw) {
    std::unique_ptr<ZipJob> job(static_cast<ZipJob*>(raw));
    ZipLogFile(job->pending_path, job->entry_name);
    return nullptr;
}

void StartZipJob(ZipJob* job, bool in_background) {
    if (in_background && StartDetachedThread(ZipJobThread, job) == 0) return;
    // Without a thread the work is done here rather than lost.
    ZipJobThread(job);
}

// Every byte, or false at the first error.
bool WriteAllTo(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool CopyIntoZip(FILE* source, zipFile archive) {
    std::unique_ptr<char[]> block(new char[kZipBlock]);
    for (;;) {
        size_t got = fread(block.get(), 1, kZipBlock, source);
        if (got > 0 &&
            zipWriteInFileInZip(archive, block.get(), static_cast<unsigned>(got)) != ZIP_OK) {
            return false;
        }
        if (got != kZipBlock) return !ferror(source);
    }
}

}  // namespace

bool ZipLogFile(const std::string& pending_path, const std::string& entry_name) {
    std::string archive_path = pending_path;
    size_t dot = archive_path.rfind('.');
    if (dot != std::string::npos) archive_path.erase(dot);
    if (IsRegularFile(archive_path) && Env::Default().Unlink(archive_path.c_str()) != 0)
        return false;

    // The pending file is opened first so that a file that cannot be read
    // leaves no empty archive behind.
    FILE* source = fopen(pending_path.c_str(), "rb");
    if (!source) return false;
    zipFile archive = zipOpen64(archive_path.c_str(), APPEND_STATUS_CREATE);
    if (!archive) {
        fclose(source);
        return false;
    }
    zip_fileinfo info{};
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local)) {
        info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
        info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
        info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
        info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
        info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
        info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
    }
    // Zip64 records only when the entry needs them, so ordinary archives carry
    // no extra fields.
    struct stat pending_info;
    int zip64 = Env::Default().Fstat(fileno(source), &pending_info) == 0 &&
                        pending_info.st_size < 0xFFFFFFFFLL
                    ? 0
                    : 1;
    bool ok = zipOpenNewFileInZip64(archive, entry_name.c_str(), &info, nullptr, 0, nullptr, 0,
                                    nullptr, Z_DEFLATED, 9, zip64) == ZIP_OK;
    if (ok) {
        ok = CopyIntoZip(source, archive);
        ok = zipCloseFileInZip(archive) == ZIP_OK && ok;
    }
    ok = zipClose(archive, nullptr) == ZIP_OK && ok;
    fclose(source);
    // The pending file goes only once its archive is complete; a failed
    // archive goes instead, and the pending file waits for the next start.
    if (ok) {
        Env::Default().Unlink(pending_path.c_str());
    } else {
        Env::Default().Unlink(archive_path.c_str());
    }
    return ok;
}

LogClass::LogClass() = default;

LogClass::~LogClass() {
    StopFlusher();
    Close();
    SetConsole(-1);
    for (char*& text : ring_texts_) {
        free(text);
        text = nullptr;
    }
}

namespace {

std::mutex g_limit_mutex;
LogLimitSources g_limit_sources;

}  // namespace

void SetLogLimitSources(LogLimitSources sources) {
    std::lock_guard<std::mutex> hold(g_limit_mutex);
    g_limit_sources = std::move(sources);
}

int32_t LogClass::GetArchiveDays() {
    std::lock_guard<std::mutex> hold(g_limit_mutex);
    return g_limit_sources.archive_days ? g_limit_sources.archive_days() : kDefaultArchiveDays;
}

int64_t LogClass::GetMaxSizeMB() {
    std::lock_guard<std::mutex> hold(g_limit_mutex);
    return g_limit_sources.max_size_mb ? g_limit_sources.max_size_mb() : kDefaultMaxSizeMB;
}

std::string LogClass::GetFileName() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return file_name_;
}

std::string LogClass::GetArchivePath() {
    // Unix time, not a steady count: names stay in date order across reboots
    // and age out by the date they show. Two rotations within one second get
    // different names instead of one replacing the other.
    std::string base = LogPath();
    for (int64_t n = time(nullptr);; ++n) {
        std::string path = base + "." + std::to_string(static_cast<uint32_t>(n)) + ".zip";
        if (!PathExists(path) && !PathExists(path + kPendingSuffix)) return path;
    }
}

void LogClass::OnLineWritten(const Timestamp& time, const char* text) {
    if (!DebugModeFlag) return;
    fprintf(stdout, "[%s] %s\n", time.ToLocalString().c_str(), text);
}

std::string LogClass::LogPath() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    HARD_ASSERT(!folder_.empty());
    return folder_ + "/" + file_name_;
}

void LogClass::Write(const char* text, int64_t length) {
    if (!text) return;
    size_t n = length < 0 ? strlen(text) : static_cast<size_t>(length);
    char* copy = static_cast<char*>(malloc(n + 1));
    if (!copy) return;
    memcpy(copy, text, n);
    copy[n] = '\0';

    char* replaced;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        Timestamp now = Timestamp::Now();
        if (file_) WriteToFile(now, copy, strnlen(copy, n));
        replaced = ring_texts_[write_index_];
        ring_texts_[write_index_] = copy;
        ring_times_[write_index_] = time(nullptr);
        write_index_ = (write_index_ + 1) % kRingSize;
        if (write_index_ == read_mark_) read_mark_ = -1;
        if (line_count_ < kRingSize) ++line_count_;
    }
    free(replaced);
}

const char* LogClass::FormatStamp(const Timestamp& time, char (&out)[kStampSize]) {
    // The date and time of day change once a second: turning the clock into
    // local time for every line would cost more than the rest of the line.
    if (time.GetSeconds() == 0 || time.GetSeconds() != stamp_second_) {
        const std::string full = time.ToLocalString();
        const size_t dot = full.size() == kLocalStampLength ? full.rfind('.') : std::string::npos;
        if (time.GetSeconds() == 0 || dot == std::string::npos) {
            stamp_second_ = -1;
            snprintf(out, sizeof out, "%s", full.c_str());
            return out;
        }
        stamp_second_ = time.GetSeconds();
        snprintf(stamp_prefix_, sizeof stamp_prefix_, "%.*s", static_cast<int>(dot), full.c_str());
    }
    snprintf(out, sizeof out, "%s.%.3d", stamp_prefix_, time.GetFraction() / 1000);
    return out;
}

void LogClass::WriteToFile(const Timestamp& time, const char* text, size_t length) {
    char stamp[kStampSize];
    FormatStamp(time, stamp);
    const size_t stamp_length = strlen(stamp);
    const size_t total = stamp_length + length + 4;
    bool written = true;
    if (file_ == stderr) {
        // Standard error is the terminal or another program's pipe: each
        // line goes out at once, whole.
        std::string line;
        line.reserve(total);
        line.append("[").append(stamp, stamp_length).append("] ").append(text, length);
        line.push_back('\n');
        written = fwrite(line.data(), 1, line.size(), file_) == line.size();
        fflush(file_);
    } else {
        if (!pending_.empty() && pending_.size() + total > kBufferBytes) WritePending();
        const bool first = pending_.empty();
        if (pending_.capacity() < kBufferBytes) pending_.reserve(kBufferBytes);
        pending_.append("[").append(stamp, stamp_length).append("] ").append(text, length);
        pending_.push_back('\n');
        if (pending_.size() >= kBufferBytes) {
            WritePending();
        } else if (first) {
            ScheduleFlush();
        }
    }
    // Standard error is never rotated: only the log file in the folder is.
    if (file_ && file_ != stderr && !folder_.empty()) {
        // The size is counted rather than asked of the system for every line:
        // asking costs a seek, and a busy folder writes thousands of lines a
        // second. Console lines reach the same file past the count, so the
        // true size is still read now and then, and always before rotating.
        if (written) file_bytes_ += static_cast<int64_t>(total);
        const int64_t max_mb = GetMaxSizeMB();
        if (IsPastMaxSize(file_bytes_, max_mb) || ++lines_uncounted_ >= kLinesPerSizeCheck) {
            lines_uncounted_ = 0;
            // The file's own size: this writer's position lags behind what
            // other writers appended while its lines were gathered.
            struct stat info {};
            const int64_t on_disk =
                Env::Default().Fstat(fileno(file_), &info) == 0 ? info.st_size : ftell(file_);
            file_bytes_ = on_disk + static_cast<int64_t>(pending_.size());
            if (IsPastMaxSize(file_bytes_, max_mb)) Rotate(true);
        }
    }
    OnLineWritten(time, text);
}

void LogClass::WritePending() {
    if (pending_.empty()) return;
    if (file_) {
        // The file is unbuffered: the lines leave in one write, whole.
        fwrite(pending_.data(), 1, pending_.size(), file_);
        fflush(file_);
    }
    // Lines a failing file did not take are dropped as a single line would
    // have been: kept, they would pile up for as long as the disk is full.
    pending_.clear();
}

void LogClass::Flush() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    WritePending();
}

size_t LogClass::GetPendingBytes() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return pending_.size();
}

void LogClass::ScheduleFlush() {
    if (!flusher_.joinable()) {
        try {
            flusher_ = StartThreadWithSignalStack([this] { RunFlusher(); });
        } catch (const std::system_error&) {
            // Without the thread no line may wait: each goes out at once.
            WritePending();
            return;
        }
    }
    std::lock_guard<std::mutex> hold(flush_mutex_);
    flush_due_ = true;
    flush_wake_.notify_one();
}

void LogClass::RunFlusher() {
    std::unique_lock<std::mutex> hold(flush_mutex_);
    for (;;) {
        flush_wake_.wait(hold, [this] { return flush_due_ || flusher_stop_; });
        if (flusher_stop_) return;
        // The lines that follow within the delay leave in the same write.
        flush_wake_.wait_for(hold, kFlushDelay, [this] { return flusher_stop_; });
        // Cleared before the write: a line gathered after it finds lines
        // waiting and counts on this write, or finds none and schedules anew.
        flush_due_ = false;
        hold.unlock();
        Flush();
        hold.lock();
    }
}

void LogClass::StopFlusher() {
    if (!flusher_.joinable()) return;
    {
        std::lock_guard<std::mutex> hold(flush_mutex_);
        flusher_stop_ = true;
        flush_wake_.notify_one();
    }
    flusher_.join();
}

bool IsPastMaxSize(int64_t size, int64_t max_mb) {
    constexpr int64_t kMiB = 1048576;
    // 0 never rotates; a negative size (a damaged settings file) neither:
    // rotating on every line would push the real history out in seconds.
    if (max_mb <= 0 || size <= 0) return false;
    // Compared in MiB so that a huge limit cannot overflow.
    return (size - 1) / kMiB >= max_mb;
}

bool LogClass::Open(const char* folder, const char* name) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    FILE* opened = nullptr;
    if (name && strcmp(name, "_") == 0) {
        opened = stderr;
    } else if (!name || !*name) {
        file_name_.clear();
    } else {
        std::string old_folder = folder_;
        std::string old_name = file_name_;
        if (folder && *folder) {
            folder_ = folder;
        } else {
            HARD_ASSERT(!folder_.empty());
        }
        file_name_ = name;
        std::string path = LogPath();
        // Owner-only from the start, and appended to: the log may hold paths and
        // peer names, and an earlier run's lines stay.
        int fd =
            OpenCreatingAt(AT_FDCWD, path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            fchmod(fd, 0600);
            opened = fdopen(fd, "a");
            if (!opened) close(fd);
        }
        if (!opened) {
            int error = errno;
            if (file_) {
                char* message = Strfmt_Asprintf("Can't open log file '%s':  %d %s", path.c_str(),
                                                error, strerror(error));
                folder_ = old_folder;
                file_name_ = old_name;
                if (message) Write(message);
                free(message);
                return false;
            }
        }
    }

    WritePending();
    if (file_ && file_ != stderr) fclose(file_);
    file_ = opened;
    // The first line reads the true size.
    file_bytes_ = 0;
    lines_uncounted_ = kLinesPerSizeCheck;
    if (file_ && file_ != stderr) {
        // Lines are gathered here and written whole; the stream adds no
        // buffer of its own that could cut one.
        setvbuf(file_, nullptr, _IONBF, 0);
        struct stat info;
        if (Env::Default().Fstat(fileno(file_), &info) != 0 || info.st_size == 0) {
            std::string head = "\xEF\xBB\xBF";
            for (const auto& [key, value] : header_) head += key + ": " + value + "\n";
            fputs(head.c_str(), file_);
            fflush(file_);
        }
    }
    return true;
}

bool LogClass::IsOpen() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return file_ != nullptr;
}

void LogClass::Close() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    WritePending();
    if (file_ && file_ != stderr) fclose(file_);
    file_ = nullptr;
}

void LogClass::SetHeaderInfo(const char* folder) {
    static const OSInfo* os = new OSInfo();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    header_["version"] = Version::GetCurrentFull().ToString(4);
    header_["platform"] = os->GetSystemName() + " " + os->GetRelease() + " " + os->GetVersion() +
                          " " + os->GetMachine();
    folder_ = folder ? folder : "";
}

void LogClass::Rotate(bool in_background) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    WritePending();
    if (file_ && file_ != stderr) fclose(file_);
    file_ = nullptr;
    PruneArchives();
    ArchiveCurrent(in_background);
    std::string name = GetFileName();
    Open("", name.c_str());
}

void LogClass::ArchiveCurrent(bool in_background) {
    std::string current = LogPath();
    if (GetArchiveDays() == 0) {
        Env::Default().Unlink(current.c_str());
        return;
    }
    std::string pending = GetArchivePath() + kPendingSuffix;
    if (Env::Default().Rename(current.c_str(), pending.c_str()) != 0) return;
    StartZipJob(new ZipJob{pending, GetFileName()}, in_background);
}

void LogClass::PruneArchives() {
    std::vector<std::string> archives = ListArchives();
    if (archives.empty()) return;
    if (static_cast<int64_t>(archives.size()) + 1 > GetMaxArchives()) {
        Env::Default().Unlink(archives.front().c_str());
        archives.erase(archives.begin());
    }
    int64_t oldest_kept = static_cast<int64_t>(time(nullptr)) -
                          static_cast<int64_t>(GetArchiveDays()) * kSecondsPerDay;
    for (auto it = archives.rbegin(); it != archives.rend(); ++it) {
        uint32_t stamp = 0;
        if (ArchiveTime(*it, &stamp) && oldest_kept > static_cast<int64_t>(stamp)) {
            Env::Default().Unlink(it->c_str());
        }
    }
}

std::vector<std::string> LogClass::ListArchives() {
    std::string folder;
    std::string name;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        HARD_ASSERT(!folder_.empty());
        folder = folder_;
        name = file_name_;
    }
    std::vector<std::string> paths;
    for (const std::string& match : ListMatchingNames(folder, name + ".*.zip")) {
        paths.push_back(folder + "/" + match);
    }
    return paths;
}

void LogClass::ZipPendingLogs() {
    std::string folder;
    std::string name;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        folder = folder_;
        name = file_name_;
    }
    if (folder.empty()) return;
    for (const std::string& pending :
         ListMatchingNames(folder, std::string("*") + kPendingSuffix)) {
        StartZipJob(new ZipJob{folder + "/" + pending, name}, true);
    }
}

void LogClass::SetConsole(int fd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (console_fd_ >= 0 && console_fd_ != fd) close(console_fd_);
    console_fd_ = fd;
}

bool LogClass::WriteConsole(const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (console_fd_ < 0) return false;
    return WriteAllTo(console_fd_, text);
}

void LogClass::WriteError(const char* text) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Write(text);
    WritePending();
    const std::string line = std::string(text) + "\n";
    if (WriteConsole(line) || file_ == stderr) return;
    fflush(stderr);
    WriteAllTo(STDERR_FILENO, line);
}

char* LogClass::FormatRingLine(int slot) {
    return FormatTimestampedLine(ring_times_[slot], ring_texts_[slot]);
}

void LogClass::ForEachLine(LineCallback callback, void* context) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    printf("num_log_messages = %d\n", static_cast<int>(line_count_));
    printf("cur_log_pos = %d\n", write_index_);
    bool full = line_count_ == kRingSize;
    int start = full ? write_index_ : 0;
    for (uint32_t i = 0; i < line_count_; ++i) {
        int slot = (start + static_cast<int>(i)) % kRingSize;
        if (!callback(context, FormatRingLine(slot))) return;
    }
    callback(context, nullptr);
}

void LogClass::ForEachNewLine(LineCallback callback, void* context) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (line_count_ == 0 || read_mark_ == write_index_) {
        callback(context, nullptr);
        return;
    }
    bool full = line_count_ == kRingSize;
    bool from_oldest = read_mark_ == -1;
    int first = from_oldest ? (full ? write_index_ : 0) : (read_mark_ + 1) % kRingSize;
    int remaining = from_oldest ? static_cast<int>(line_count_)
                                : (write_index_ - first + kRingSize) % kRingSize;
    for (int i = 0; i < remaining; ++i) {
        int slot = (first + i) % kRingSize;
        if (!callback(context, FormatRingLine(slot))) {
            // The refused line comes again next time. A reader starting from the
            // oldest line of a full ring keeps that start: marking the slot
            // before it would read as "everything seen".
            if (!(from_oldest && i == 0)) read_mark_ = (slot + kRingSize - 1) % kRingSize;
            return;
        }
    }
    read_mark_ = (write_index_ + kRingSize - 1) % kRingSize;
    callback(context, nullptr);
}

uint32_t LogClass::GetLineCount() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return line_count_;
}

namespace {

void FlushProcessLog() {
    GetProcessLog().Flush();
}

}  // namespace

LogClass& GetProcessLog() {
    // Never destroyed: threads may still log while the process exits. What
    // it gathered is written then.
    static LogClass* log = [] {
        auto* made = new LogClass();
        std::atexit(FlushProcessLog);
        return made;
    }();
    return *log;
}

void InitLogFile() {
    GetProcessLog().SetHeaderInfo("");
    GetProcessLog().Open("", "_");
}

bool LogOpenFile(const char* folder, const char* name) {
    return GetProcessLog().Open(folder, name);
}

void LogKeepConsole() {
    int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) GetProcessLog().SetConsole(fd);
}

bool LogWriteConsole(const std::string& text) {
    return GetProcessLog().WriteConsole(text);
}

void LogConsoleError(const std::string& text) {
    GetProcessLog().WriteError(text.c_str());
}

std::string LogGetFileName() {
    return GetProcessLog().GetFileName();
}

uint32_t LogGetLineCount() {
    return GetProcessLog().GetLineCount();
}

void LogForEachLine(LogClass::LineCallback callback, void* context) {
    GetProcessLog().ForEachLine(callback, context);
}

void LogForEachNewLine(LogClass::LineCallback callback, void* context) {
    GetProcessLog().ForEachNewLine(callback, context);
}
