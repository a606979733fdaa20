#include "sync/app/config_file.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <mutex>

#include "sync/api/advanced_settings.h"
#include "sync/app/config_file_parser.h"
#include "sync/app/wndmain.h"
#include "sync/logging/debug_features.h"
#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "sync/management/server_option.h"
#include "sync/settings/config_file_core_target.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/env.h"
#include "sync/util/files/storage_paths.h"
#include "sync/util/platform/executable_path.h"
#include "sync/util/posix/command_line_args.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/posix/util_posix.h"
#include "sync/util/strfmt.h"

bool DesktopInterfaceEnabled = true;
bool ConfigFileWasRead = false;

namespace {

std::mutex g_pidMutex;
std::string g_pidFilePath;

// Cloud paths count as existing: they are checked when first used.
bool DirectoryExists(const std::string& path) {
    if (IsCloudPath(path.c_str())) return true;
    struct stat info;
    return Env::Default().Stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool RegularFileExists(const std::string& path) {
    struct stat info;
    return Env::Default().Stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string MakeAbsolute(const std::string& path) {
    if (IsAbsolutePath(path.c_str())) return path;
    char* cwd = GetCurrentDirectory();
    if (cwd == nullptr) return path;
    char* joined = PathJoin(cwd, path.c_str());
    free(cwd);
    if (joined == nullptr) return path;
    std::string result(joined);
    free(joined);
    return result;
}

// One read of a 32-bit count: a file of 4 GiB or more cannot be read whole.
bool ReadRegularFile(int fd, const struct stat& info, std::string* buffer) {
    if (static_cast<uint64_t>(info.st_size) > UINT32_MAX) return false;
    buffer->assign(static_cast<size_t>(info.st_size), '\0');
    return buffer->empty() || ReadAll(fd, buffer->data(), buffer->size()) == 0;
}

// A pipe or a terminal ("--config /dev/stdin") tells no size: read it to its
// end, within a bound no configuration comes near. Such a stream may never
// end: its descriptor does not block, and the waits for more are short polls
// between which a termination signal ends the read (also one that came just
// before a wait). The end is what a read says, not the poll: a FIFO whose
// writer came before this open reports no hang-up when that writer goes.
bool ReadStream(int fd, std::string* buffer) {
    constexpr size_t kStreamLimit = 16u << 20;
    constexpr int kPollMs = 100;
    char chunk[65536];
    for (;;) {
        if (IsTerminationRequested()) return false;
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) {
            struct pollfd more = {fd, POLLIN, 0};
            if (poll(&more, 1, kPollMs) < 0 && errno != EINTR) return false;
            continue;
        }
        if (got < 0) return false;
        if (got == 0) return true;
        if (buffer->size() + static_cast<size_t>(got) > kStreamLimit) return false;
        buffer->append(chunk, static_cast<size_t>(got));
    }
}

// Before the log file is open the log writes to the console, where the
// reason was just printed: it is not written a second time.
void LogLoadFailure(const std::string& line) {
    if (LogGetFileName().empty()) return;
    LogMessage(LOG_CORE, "%s", line.c_str());
}

// The reason a load failed, on the console and in the log. A load cut short
// by a termination signal is no failure to report.
void ReportLoadFailure(const std::string& error, const std::string& line) {
    if (IsTerminationRequested()) return;
    printf("%s\n", error.c_str());
    LogLoadFailure(line);
}

}  // namespace

void SetPidFilePath(const std::string& path) {
    std::lock_guard<std::mutex> hold(g_pidMutex);
    g_pidFilePath = path;
}

std::string GetPidFilePath() {
    {
        std::lock_guard<std::mutex> hold(g_pidMutex);
        if (!g_pidFilePath.empty()) return g_pidFilePath;
    }
    return Strfmt_String("%s/%s.pid", GetStoragePath(), "sync");
}

SyncConfig::SyncConfig() : management_server(std::make_shared<HVN>()) {
    root_settings = std::make_shared<TransferSettings>();
    TransferSettings::InitDefinitions(root_settings);
    settings = std::make_shared<TransferSettings>(root_settings);
}

SyncConfig::~SyncConfig() = default;

void SyncConfig::ResetFileLayer() {
    settings = std::make_shared<TransferSettings>(root_settings);
}

bool SyncConfig::ParseFile(const std::string& path) {
    config_path = path;
    // Without O_NONBLOCK, opening "/dev/stdin" again once the writer of a pipe
    // has gone would wait for a writer that never comes. A regular file reads
    // the same either way; a stream's reads wait in short polls.
    int fd = Env::Default().Open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat info;
    if (fd < 0 || Env::Default().Fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        if (fd >= 0) close(fd);
        error_text = Strfmt_String("Error while opening config file %s", path.c_str());
        return false;
    }
    std::string buffer;
    bool read_ok =
        S_ISREG(info.st_mode) ? ReadRegularFile(fd, info, &buffer) : ReadStream(fd, &buffer);
    close(fd);
    if (!read_ok) {
        error_text = Strfmt_String("Error while reading config file %s", path.c_str());
        return false;
    }
    if (buffer.empty()) return true;
    {
        ConfigParser parser(this);
        if (!parser.Parse(reinterpret_cast<const unsigned char*>(buffer.data()), buffer.size())) {
            error_text = Strfmt_String("Error while parsing config file: %s", error_text.c_str());
            return false;
        }
    }
    if (!storage_path.empty() && !CheckStoragePath(storage_path)) {
        if (storage_path.size() >= kStoragePathCapacity)
            error_text = "Storage path specified in config file is too long.";
        else
            error_text = "Storage path specified in config file does not exist.";
        return false;
    }
    return true;
}

bool SyncConfig::Load() {
    std::string path = Strfmt_String("%s/sync.conf", CreateStoragePath(false).c_str());
    if (!RegularFileExists(path)) return true;
    config_path = path;
    ResetFileLayer();
    advanced.ClearPending();
    if (!ParseFile(path)) {
        config_path.clear();
        return false;
    }
    loaded_from_default = true;
    return true;
}

bool SyncConfig::LoadFromExecutableFolder() {
    std::string folder = GetExecutableFolder();
    if (folder.empty()) return true;
    std::string path = folder + "/sync.conf";
    if (!RegularFileExists(path)) return true;
    if (!ParseFile(path)) return false;
    config_path = path;
    return true;
}

bool SyncConfig::CheckStoragePath(const std::string& path) {
    if (GetStoragePath()[0] != '\0') return true;
    // The storage folder holds at most its capacity; a longer path is
    // refused rather than cut to a different folder.
    if (path.size() >= kStoragePathCapacity) return false;
    if (!DirectoryExists(path)) return false;
    std::string trimmed = path;
    if (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    if (!SetStoragePath(trimmed)) return false;
    storage_path = trimmed;
    return true;
}

bool SyncConfig::IsWebUIEnabled() const {
    return listen_given &&
           (shared_folders.empty() || HasDebugFeature(debug_feature::kWebUiWithSharedFolders));
}

bool SyncConfig::IsGuiEnabled() const {
    return use_gui || HasDebugFeature(debug_feature::kDesktopUi);
}

std::shared_ptr<SyncConfig> LoadConfigFile(CommandLineArgs& args) {
    auto config = std::make_shared<SyncConfig>();
    config->management_server->host = ParseServerOption(args, std::string());
    for (CommandLineOption* option : args.FindAll("config")) {
        if (option->ValueCount() < 1) {
            printf("Specify config file name.\n");
            return nullptr;
        }
        std::string path = MakeAbsolute(option->Value(0));
        if (!config->ParseFile(path)) {
            ReportLoadFailure(config->error_text,
                              Strfmt_String("Can't parse config file \"%s\": \"%s\"", path.c_str(),
                                            config->error_text.c_str()));
            return nullptr;
        }
        option->used = true;
    }
    if (config->config_path.empty() && !config->Load()) {
        ReportLoadFailure(
            config->error_text,
            Strfmt_String("Can't parse config file \"%s\": \"%s\"",
                          Strfmt_String("%s/sync.conf", CreateStoragePath(false).c_str()).c_str(),
                          config->error_text.c_str()));
        return nullptr;
    }
    if (config->config_path.empty() && !config->LoadFromExecutableFolder()) {
        ReportLoadFailure(config->error_text,
                          Strfmt_String("Can't parse config file: %s", config->error_text.c_str()));
        return nullptr;
    }
    // The start-up option names the server over the configuration file.
    const std::string option_host = ParseServerOption(args, std::string());
    if (!option_host.empty()) config->management_server->host = option_host;
    ConfigFileWasRead = !config->config_path.empty();
    fflush(stdout);
    return config;
}
