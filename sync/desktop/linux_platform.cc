/*
 * Answers the program's questions about the Linux system it runs on (folders, volumes, user,
 * memory, processor, version) and carries out its requests to open files, edit the GTK bookmarks
 * and restart. Much of it reads a small system file with ReadText and picks lines from it; other
 * methods forward to the shared platform functions of the same name. Clipboard, alerts and
 * choosers have no desktop here, so they log and the choosers return nothing. A restart takes two
 * steps: RestartApplication sets the flags and ends the run through the end_run option, and
 * Relaunch later replaces the process image.
 */
#include "sync/desktop/linux_platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "sync/logging/pnlog.h"
#include "sync/util/files/replace_contents.h"
#include "sync/util/files/storage_paths.h"
#include "sync/util/platform/executable_path.h"
#include "sync/util/platform/open_url.h"
#include "sync/util/platform/platform_texts.h"
#include "sync/util/platform/system_info.h"
#include "sync/util/platform/system_stats.h"
#include "sync/util/platform/user_dirs.h"
#include "sync/util/posix/stop_signals.h"
#include "sync/util/posix/thread_signal_stack.h"

extern char** environ;

namespace {

// Indexed by the special folder number, in step with kUserDirDefaults: 4 is XDG_DOWNLOAD_DIR with
// "Downloads". Entry 0 is the home folder, which the callers answer before they look here, so the
// null key is not used.
constexpr const char* kUserDirKeys[] = {nullptr,          "XDG_DOCUMENTS_DIR", "XDG_VIDEOS_DIR",
                                        "XDG_MUSIC_DIR",  "XDG_DOWNLOAD_DIR",  "XDG_PICTURES_DIR",
                                        "XDG_DESKTOP_DIR"};
constexpr const char* kUserDirDefaults[] = {"",          "Documents", "Videos", "Music",
                                            "Downloads", "Pictures",  "Desktop"};
constexpr size_t kCpuModelBytes = 127;
constexpr char kOpener[] = "xdg-open";

// Reads up to the limit instead of asking for the file's size, since files under /proc report a
// size of 0. A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadText(const std::string& path, size_t limit = 1 << 20) {
    std::ifstream in(path, std::ios::binary);
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

// A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask, and counts as unset.
std::string ConfigFolder() {
    const char* config = getenv("XDG_CONFIG_HOME");
    return config != nullptr && config[0] == '/' ? std::string(config)
                                                 : GetHomeFolder() + "/.config";
}

std::string BookmarksPath() {
    return ConfigFolder() + "/gtk-3.0/bookmarks";
}

// A file URI of a path, everything but unreserved characters and "/"
// percent-encoded.
std::string FileUri(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    // The byte must be unsigned: a UTF-8 byte above 127 would otherwise be negative and index
    // outside kHex. A blank (0x20) becomes "%20", and the two bytes of "é" become "%C3%A9".
    for (unsigned char c : path) {
        if (isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        }
    }
    return uri;
}

// A last line without a newline still counts, so "a\nb" and "a\nb\n" both give two lines; callers
// that write lines back add the newline themselves.
std::vector<std::string> PlatformTextLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The URI of a bookmarks line: up to the first blank (a label may follow).
std::string UriOfLine(const std::string& line) {
    // FileUri encodes blanks, so the first raw blank really ends the URI. With no blank, find
    // gives npos and the whole line is returned.
    return line.substr(0, line.find(' '));
}

bool WriteBookmarks(const std::string& path, const std::string& text) {
    // Creates the last folder only, not its parents. The result is not looked at: the folder
    // usually exists, and a real failure shows when the file is written.
    const size_t slash = path.rfind('/');
    // The gtk-3.0 folder of a fresh account.
    if (slash != std::string::npos) mkdir(path.substr(0, slash).c_str(), 0700);
    return ReplaceFileContents(path, text);
}

// Starts a program from an argument vector with no shell, standard input
// from /dev/null, and reaps it on a short detached thread.
bool SpawnDetached(const std::vector<std::string>& arguments) {
    // The pointers lead into the caller's strings, which live until the spawn call has returned.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Nothing of ours blocked or ignored: the stop signals reach it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    SetChildSignalsToDefault(&attributes);
    pid_t pid = 0;
    // The error comes back as the return value, not in errno, and the program is looked up in
    // PATH.
    const int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        LogMessage(LOG_CORE, "Can't start %s: %d", argv[0], error);
        return false;
    }
    // Without a wait the ended child would stay a zombie for the rest of the run. The thread gets
    // the pid by value because it outlives this call, and it waits again when a signal interrupts
    // it.
    StartThreadWithSignalStack([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

// Turns the leading dotted numbers into exactly three parts, filling up with zeros: "22.04" gives
// "22.4.0", "6.8.0-45-generic" gives "6.8.0". Text that does not start with a digit gives an empty
// string, which VersionFrom takes as no version.
std::string FirstNumbers(const std::string& text) {
    int parts[3] = {0, 0, 0};
    size_t at = 0;
    int found = 0;
    for (int i = 0; i < 3 && at < text.size() && isdigit(static_cast<unsigned char>(text[at]));
         ++i) {
        long long value = 0;
        while (at < text.size() && isdigit(static_cast<unsigned char>(text[at]))) {
            // Digits are added only while the value is below 1000000, so it ends at 9999999 at
            // most and fits an int; further digits are skipped but still consumed.
            if (value < 1000000) value = value * 10 + (text[at] - '0');
            ++at;
        }
        parts[i] = static_cast<int>(value);
        ++found;
        if (at >= text.size() || text[at] != '.') break;
        ++at;
    }
    if (found == 0) return std::string();
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
           std::to_string(parts[2]);
}

}  // namespace

LinuxPlatformServices::LinuxPlatformServices(Options options) : options_(std::move(options)) {}

void LinuxPlatformServices::CopyToClipboard(const std::string& text) {
    // Only the length goes to the log, not the text itself.
    LogMessage(LOG_CORE, "No desktop clipboard for %d bytes", static_cast<int>(text.size()));
}

void LinuxPlatformServices::ShowAlert(const std::string& title, const std::string& message) {
    LogAlways("Alert: %s: %s", title.c_str(), message.c_str());
}

std::string LinuxPlatformServices::BrowseForFolder() {
    LogMessage(LOG_CORE, "No desktop to choose a folder in: cancelled");
    return std::string();
}

std::vector<std::string> LinuxPlatformServices::BrowseForFile(const std::string& types, bool) {
    LogMessage(LOG_CORE, "No desktop to choose files (%s) in: cancelled", types.c_str());
    return {};
}

std::string LinuxPlatformServices::GetHomeDirectory() {
    return GetHomeFolder();
}

std::string LinuxPlatformServices::GetTempDirectory() {
    const char* dir = getenv("TMPDIR");
    return dir != nullptr && *dir == '/' ? std::string(dir) : std::string("/tmp");
}

std::string LinuxPlatformServices::GetDownloadsDirectory() {
    return GetSpecialFolder(4);
}

// Works like GetSpecialFolder, but on a given user-dirs text and home folder, so the result
// depends on the arguments alone. Valid indexes are 0 to 6; others give an empty string.
std::string LinuxPlatformServices::SpecialFolderFrom(const std::string& user_dirs,
                                                     const std::string& home, int index) {
    if (index < 0 || index > 6) return std::string();
    if (index == 0) return home;
    return UserDirFromText(user_dirs, home, kUserDirKeys[index], kUserDirDefaults[index]);
}

std::string LinuxPlatformServices::GetSpecialFolder(int index) {
    if (index < 0 || index > 6) return std::string();
    if (index == 0) return GetHomeFolder();
    return GetUserDir(kUserDirKeys[index], kUserDirDefaults[index]);
}

std::string LinuxPlatformServices::GetExecutableFolder() {
    return ::GetExecutableFolder();
}

// Looks for a regular file beside the program on each call; an empty result means there is none.
std::string LinuxPlatformServices::GetUIArchivePath() {
    const std::string folder = ::GetExecutableFolder();
    if (folder.empty()) return std::string();
    const std::string path = folder + "/webui.zip";
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? path : std::string();
}

int64_t LinuxPlatformServices::GetUIArchiveModificationTime() {
    struct stat info {};
    const std::string path = GetUIArchivePath();
    if (path.empty() || stat(path.c_str(), &info) != 0) {
        LogAssertFailed(__FILE__, __LINE__);
        return 0;
    }
    return static_cast<int64_t>(info.st_mtime);
}

bool LinuxPlatformServices::OpenUrl(const std::string& url) {
    return ::OpenUrl(url);
}

// True means only that the opener was started; whether it could show the file is not known here.
bool LinuxPlatformServices::OpenFile(const std::string& path) {
    struct stat info {};
    if (path.empty() || path.front() != '/' || stat(path.c_str(), &info) != 0) return false;
    // "--" would be taken as a file name by the opener; an absolute path
    // cannot be read as an option anyway.
    return SpawnDetached({kOpener, path});
}

bool LinuxPlatformServices::RevealInFinder(const std::string& folder,
                                           const std::vector<std::string>& names) {
    return ::RevealInFinder(folder, names);
}

bool LinuxPlatformServices::AddFolderToFinderSidebar(const std::string& folder) {
    if (folder.empty() || folder.front() != '/') return false;
    const std::string uri = FileUri(folder);
    std::string text = ReadText(BookmarksPath());
    for (const std::string& line : PlatformTextLines(text)) {
        if (UriOfLine(line) == uri) return false;
    }
    // Without this the new URI would run on from an unfinished last line and spoil both entries.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += uri + "\n";
    return WriteBookmarks(BookmarksPath(), text);
}

// Drops each line with this URI, so duplicates go together, and keeps the others with their labels
// and order. When none matches, the file is not written and the result is false.
bool LinuxPlatformServices::RemoveFolderFromFinderSidebar(const std::string& folder) {
    const std::string uri = FileUri(folder);
    std::string kept;
    bool found = false;
    for (const std::string& line : PlatformTextLines(ReadText(BookmarksPath()))) {
        if (UriOfLine(line) == uri) {
            found = true;
        } else {
            kept += line + "\n";
        }
    }
    return found && WriteBookmarks(BookmarksPath(), kept);
}

std::string LinuxPlatformServices::GetOSName() {
    return ::GetOSName();
}

// Prefers the distribution's version and falls back to the kernel release when there is no
// VERSION_ID or it has no leading number. VERSION_ID="22.04" loses its 11-character key and the
// quotes, then becomes "22.4.0".
std::string LinuxPlatformServices::VersionFrom(const std::string& os_release,
                                               const std::string& kernel) {
    for (const std::string& line : PlatformTextLines(os_release)) {
        if (line.rfind("VERSION_ID=", 0) != 0) continue;
        std::string value = line.substr(11);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        const std::string version = FirstNumbers(value);
        if (!version.empty()) return version;
    }
    return FirstNumbers(kernel);
}

std::string LinuxPlatformServices::GetOSVersion() {
    struct utsname names {};
    const std::string kernel = uname(&names) == 0 ? names.release : "";
    std::string os_release = ReadText("/etc/os-release", 64 << 10);
    // The os-release rules name this second place for when the one in /etc is absent.
    if (os_release.empty()) os_release = ReadText("/usr/lib/os-release", 64 << 10);
    return VersionFrom(os_release, kernel);
}

std::string LinuxPlatformServices::GetVersionString() {
    return ::GetVersionString();
}

std::string LinuxPlatformServices::GetSystemLanguage() {
    return ::GetSystemLanguage();
}

std::string LinuxPlatformServices::GetFullUserName() {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    // A user without an entry is not an error for getpwuid_r: it returns 0 and leaves the result
    // null, so both are checked. The strings of the entry point into the buffer and must be copied
    // before this returns.
    if (getpwuid_r(getuid(), &entry, buffer, sizeof(buffer), &found) != 0 || found == nullptr)
        return std::string();
    // The first field of the comment is the full name.
    std::string name = entry.pw_gecos != nullptr ? entry.pw_gecos : "";
    name = name.substr(0, name.find(','));
    // An empty full name falls back to the login name.
    return name.empty() && entry.pw_name != nullptr ? std::string(entry.pw_name) : name;
}

std::string LinuxPlatformServices::GetComputerName() {
    return ::GetComputerName();
}

// Takes the first processor's line and cuts the name at 127 bytes. A line such as "model name : X"
// gives "X"; a /proc/cpuinfo without that line gives an empty string.
std::string LinuxPlatformServices::GetCpuModel() {
    for (const std::string& line : PlatformTextLines(ReadText("/proc/cpuinfo"))) {
        if (line.rfind("model name", 0) != 0) continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t start = colon + 1;
        while (start < line.size() && line[start] == ' ') ++start;
        return line.substr(start, kCpuModelBytes);
    }
    return std::string();
}

uint64_t LinuxPlatformServices::GetTotalMemory() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return 0;
    // The kernel counts memory in units of mem_unit bytes; the cast comes first so the product is
    // computed in 64 bits. A unit of 0 counts as 1.
    return static_cast<uint64_t>(info.totalram) * (info.mem_unit != 0 ? info.mem_unit : 1);
}

uint64_t LinuxPlatformServices::GetFreeMemory() {
    return ::GetFreeMemory();
}

uint64_t LinuxPlatformServices::GetProcessMemoryUsage() {
    return ::GetProcessMemoryUsage();
}

void LinuxPlatformServices::GetSystemCpuTicks(uint64_t* total, uint64_t* busy, uint64_t* process) {
    *total = *busy = *process = 0;
    GetSystemCpuAndMemoryStats(total, busy, process);
}

std::vector<std::string> LinuxPlatformServices::GetMountedVolumes() {
    return ::GetMountedVolumes();
}

// Finds the file system under the storage folder by device number: the folder's st_dev must equal
// the st_rdev of a block device. stat follows the links in the UUID folder, so the entry's name is
// the UUID and its target the device. Storage on a file system without a block device, such as
// tmpfs, gives an empty string.
std::string LinuxPlatformServices::GetStorageVolumeUUID() {
    const std::string storage = options_.storage_path ? options_.storage_path() : std::string();
    struct stat folder {};
    if (storage.empty() || stat(storage.c_str(), &folder) != 0) return std::string();
    // udev names every file system it identified by its UUID here.
    const std::string by_uuid = "/dev/disk/by-uuid";
    DIR* dir = opendir(by_uuid.c_str());
    if (dir == nullptr) return std::string();
    std::string found;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        struct stat device {};
        if (stat((by_uuid + "/" + entry->d_name).c_str(), &device) == 0 &&
            S_ISBLK(device.st_mode) && device.st_rdev == folder.st_dev) {
            found = entry->d_name;
            break;
        }
    }
    closedir(dir);
    return found;
}

std::string LinuxPlatformServices::ErrnoToString(int error) {
    char buffer[1024] = {};
    // The GNU form of strerror_r may return a constant text and leave the buffer untouched, so its
    // return value is used and not the buffer.
    return strerror_r(error, buffer, sizeof(buffer));
}

bool LinuxPlatformServices::ArePlaceholdersUnsupported() {
    return false;
}

void LinuxPlatformServices::TerminateApplication(int32_t exit_code, const std::string& message) {
    if (options_.end_run) options_.end_run(exit_code, message);
}

uint32_t LinuxPlatformServices::RestartApplication() {
    // The exchange lets one caller through even when two threads ask at once; the others get
    // kRestartUnderWay and change nothing.
    if (restarting_.exchange(true)) return kRestartUnderWay;
    const bool managed = options_.managed_peer && options_.managed_peer();
    // Set before end_run is called, so that whoever handles the end of the run already sees it. A
    // managed device leaves it unset, since its server does the starting; a missing managed_peer
    // option counts as not managed.
    if (!managed) relaunch_.store(true);
    if (managed) {
        LogMessage(LOG_CORE, "Restart asked for: the management server starts the device again");
    } else {
        LogMessage(LOG_CORE, "Restart asked for: the program starts again once it stopped");
    }
    if (options_.end_run) options_.end_run(0, std::string());
    return 0;
}

bool LinuxPlatformServices::CanRestart() {
    return !restarting_.load();
}

// On success this does not return, as the new program takes over the process under the same pid.
// Coming back means a step failed, and the reason was printed to standard output.
void LinuxPlatformServices::Relaunch() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        printf("getrlimit failed %d\n", errno);
        return;
    }
    char path[PATH_MAX + 1];
    // The link gives the running program's full path whatever the command line said. readlink adds
    // no terminator, hence the extra byte in the buffer and the zero set below.
    const ssize_t length = readlink("/proc/self/exe", path, PATH_MAX);
    if (length <= 0) {
        printf("failed to query exe path\n");
        return;
    }
    path[length] = '\0';
    // Nothing of this run (the pid file's lock above all) outlives the
    // exec: the new start takes the lock again.
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0)
#endif
    {
        // Reached when close_range is unknown to the headers or fails. Descriptors 0 to 2 stay
        // open for the new start. An unlimited count is taken as 65536, and the loop stops at
        // 1048576 in any case, so a huge limit cannot stall the restart.
        const rlim_t last = limit.rlim_cur == RLIM_INFINITY ? 65536 : limit.rlim_cur;
        for (rlim_t fd = 3; fd < last && fd < (1u << 20); ++fd)
            fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    std::vector<char*> argv;
    for (std::string& argument : options_.command_line) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // exec drops whatever the stdio buffers still hold, so they are written out first.
    fflush(nullptr);
    // The new image starts as a fresh start would: nothing blocked, nothing
    // ignored. A stop that came since the run ended takes effect here.
    ResetSignalsBeforeExec();
    // The path comes from the link read above, while the new program's argv[0] stays what this run
    // was started with.
    execv(path, argv.data());
    printf("execv() failed %d\n", errno);
}
