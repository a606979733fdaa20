/*
 * Wraps POSIX and Linux calls for paths, threads, aligned memory, file facts, extended attributes
 * and process limits. BeginThreadEx relies on CreateThreadWithStack, which chooses the stack size
 * and, when signal stacks are enabled, sends the new thread through StartWithSignalStack before
 * the caller's routine. The attribute calls work by path or by descriptor; both sets add the
 * "user." prefix, and both list through ListUserNames. Failure is reported in different forms (an
 * error number, -1, 0, false or null), so callers must check the form of the function they use.
 */
#include "sync/util/posix/util_posix.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "sync/logging/pnlog.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/env.h"
#include "sync/util/posix/thread_signal_stack.h"
#include "sync/util/thread_local_state.h"

namespace {

constexpr char kUserPrefix[] = "user.";
// sizeof counts the terminating zero, so one is taken off to leave the 5 visible characters.
constexpr size_t kUserPrefixLength = sizeof kUserPrefix - 1;
constexpr rlim_t kWantedFileLimit = 8192;

// "color" becomes "user.color"; a null name gives the bare prefix.
std::string UserName(const char* name) {
    return std::string(kUserPrefix).append(name ? name : "");
}

std::string DescriptorPath(int fd) {
    return std::string("/proc/self/fd/").append(std::to_string(fd));
}

// The names `list` gives (llistxattr-style), restricted to the "user."
// namespace with the prefix stripped, into the caller's buffer.
template <typename List>
ssize_t ListUserNames(List list, char* buffer, size_t size) {
    // The call without a buffer only asks for the size. If the list grows before the second call,
    // that one fails and its error goes to the caller.
    ssize_t full = list(nullptr, 0);
    if (full <= 0) return full;
    std::vector<char> names(static_cast<size_t>(full));
    full = list(names.data(), names.size());
    if (full < 0) return full;
    std::string visible;
    for (size_t at = 0; at < static_cast<size_t>(full);) {
        const char* name = names.data() + at;
        size_t length = strnlen(name, static_cast<size_t>(full) - at);
        // The strict comparison also drops a bare "user.", which would leave an empty name. The 18
        // bytes "user.a\0security.b\0" come out as the 2 bytes "a\0".
        if (length > kUserPrefixLength && strncmp(name, kUserPrefix, kUserPrefixLength) == 0) {
            visible.append(name + kUserPrefixLength, length - kUserPrefixLength);
            visible.push_back('\0');
        }
        at += length + 1;
    }
    // Size 0 asks how much room is needed, as with llistxattr; the answer counts the stripped
    // names, not the raw list.
    if (size == 0) return static_cast<ssize_t>(visible.size());
    if (visible.size() > size) {
        errno = ERANGE;
        return -1;
    }
    memcpy(buffer, visible.data(), visible.size());
    return static_cast<ssize_t>(visible.size());
}

}  // namespace

char* GetCanonicalPath(const char* path) {
    // Paths are kept as given on this platform: no Unicode form to convert to.
    if (!path) {
        SOFT_ASSERT(false);
        return nullptr;
    }
    char resolved[PATH_MAX + 1];
    char* result = realpath(path, resolved) ? strdup(resolved) : MakeAbsolutePath(path);
    if (!result) return nullptr;
    // A result that is neither rooted nor a cloud path trips the soft assertion but is still
    // returned.
    if (result[0] != '/' && !IsCloudPath(result)) SOFT_ASSERT(false);
    return result;
}

char* GetCurrentDirectory() {
    char buffer[1025];
    if (getcwd(buffer, sizeof buffer)) return strdup(buffer);
    if (errno != ERANGE) return nullptr;
    // The path did not fit in 1025 bytes with its terminator. Given a null buffer and size 0,
    // glibc allocates what is needed, so the caller frees this result just like the strdup one.
    return getcwd(nullptr, 0);
}

int32_t ReadAll(int fd, void* buffer, size_t length) {
    auto* out = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < length) {
        ssize_t got = read(fd, out + done, length - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // The file ended early: the bytes read so far stay in the buffer, but their number is not
        // reported.
        if (got == 0) return 2;
        done += static_cast<size_t>(got);
    }
    return 0;
}

namespace {

struct ThreadStart {
    ThreadStartFunction start;
    void* argument;
};

// Every thread of ours first takes its alternate signal stack, so that the
// crash handler can report a stack overflow on any of them.
void* StartWithSignalStack(void* record) {
    // Copied and freed before the routine runs, so the record does not leak if the routine ends
    // the thread with pthread_exit.
    const ThreadStart start = *static_cast<ThreadStart*>(record);
    delete static_cast<ThreadStart*>(record);
    // The result is ignored: a thread that gets no signal stack still runs its routine.
    EnsureThreadSignalStack();
    return start.start(start.argument);
}

}  // namespace

int CreateThreadWithStack(pthread_t* thread, ThreadStartFunction start, void* argument) {
    pthread_attr_t attributes;
    pthread_attr_t* used = nullptr;
    bool initialised = pthread_attr_init(&attributes) == 0;
    if (!initialised) {
        SOFT_ASSERT(false);
    } else {
        size_t stack = 0;
        size_t wanted = GetMaxStackAlloc();
        // The default stack size is only ever raised: 8 MiB stays when 1 MiB is wanted. If the
        // size cannot be read or set, `used` stays null and the thread starts with default
        // attributes.
        if (pthread_attr_getstacksize(&attributes, &stack) != 0 ||
            (stack < wanted && pthread_attr_setstacksize(&attributes, wanted) != 0)) {
            SOFT_ASSERT(false);
        } else {
            used = &attributes;
        }
    }
    int result = 0;
    if (ThreadSignalStacksEnabled()) {
        auto* record = new ThreadStart{start, argument};
        result = pthread_create(thread, used, StartWithSignalStack, record);
        // The thread never started, so StartWithSignalStack will not free the record.
        if (result != 0) delete record;
    } else {
        result = pthread_create(thread, used, start, argument);
    }
    if (initialised) pthread_attr_destroy(&attributes);
    return result;
}

// The unnamed parameters are ignored: the stack size comes from CreateThreadWithStack, and the
// thread starts at once.
int64_t BeginThreadEx(void*, unsigned, ThreadStartFunction start, void* argument, unsigned,
                      pthread_t* thread) {
    pthread_t created;
    int result = CreateThreadWithStack(&created, start, argument);
    if (result != 0) return 0;
    // Nobody can join a thread whose id was not asked for: let it clean up after
    // itself instead of lingering after it ends.
    if (thread) {
        *thread = created;
    } else {
        pthread_detach(created);
    }
    return -1;
}

// The alignment must be a power of two and a multiple of sizeof(void*); posix_memalign refuses
// others, which gives null here.
void* AlignedAlloc(size_t size, size_t alignment) {
    void* memory = nullptr;
    if (posix_memalign(&memory, alignment, size) != 0) return nullptr;
    return memory;
}

void AlignedFree(void* pointer) {
    free(pointer);
}

void SleepMs(uint32_t ms) {
    timespec pause;
    // nanosleep rejects a tv_nsec of a full second or more, hence the split: 2500 ms becomes 2 s
    // and 500,000,000 ns.
    pause.tv_sec = ms / 1000;
    pause.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    nanosleep(&pause, nullptr);
}

// The first two outputs are ignored, so the caller's values there stay unchanged.
bool GetFileTime(int fd, FileTimeValue*, FileTimeValue*, FileTimeValue* modified) {
    struct stat info;
    if (Env::Default().Fstat(fd, &info) != 0) return false;
    if (modified) {
        modified->seconds = info.st_mtime;
        modified->fraction = 0;
    }
    return true;
}

bool GetFileSizeByPath(const char* path, int64_t* size) {
    struct stat info;
    int64_t result =
        Env::Default().Lstat(path, &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
    if (size) *size = result;
    return result != -1;
}

uint32_t GetModuleFileName(void* module, char* buffer, uint32_t size) {
    if (module) {
        SOFT_ASSERT(false);
        errno = ENOSYS;
        return 0;
    }
    char path[PATH_MAX + 1];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    // readlink cuts silently and adds no terminator, so a result that fills the whole array may be
    // incomplete and counts as failure.
    if (length < 0 || length == static_cast<ssize_t>(sizeof path)) {
        SOFT_ASSERT(false);
        errno = static_cast<int>(0x80000008u);
        return 0;
    }
    if (size == 0) {
        errno = ENOBUFS;
        return 0;
    }
    // An equal length is cut too, since the terminator needs a byte: a 10-byte path with size 10
    // gives 9 bytes and a zero, and returns 10.
    if (static_cast<uint64_t>(length) >= size) {
        memcpy(buffer, path, size - 1);
        buffer[size - 1] = '\0';
        errno = ENOBUFS;
        return size;
    }
    memcpy(buffer, path, static_cast<size_t>(length));
    buffer[length] = '\0';
    return static_cast<uint32_t>(length);
}

std::string GetDefaultLanguageCode() {
    return "en";
}
std::string GetDefaultCountryCode() {
    return "us";
}

ssize_t ListXattrs(const char* path, char* buffer, size_t size) {
    return ListUserNames(
        [path](char* names, size_t length) { return llistxattr(path, names, length); }, buffer,
        size);
}

ssize_t GetXattr(const char* path, const char* name, void* buffer, size_t size) {
    return lgetxattr(path, UserName(name).c_str(), buffer, size);
}

// Flag 0 creates the attribute or replaces an existing one.
int SetXattr(const char* path, const char* name, const void* data, size_t size) {
    return lsetxattr(path, UserName(name).c_str(), data, size, 0);
}

int RemoveXattr(const char* path, const char* name) {
    return lremovexattr(path, UserName(name).c_str());
}

// The descriptor's /proc entry names the very item the descriptor holds (a
// link opened with O_PATH | O_NOFOLLOW stays the link), so the calls that
// follow a final link can be used on it.
ssize_t ListXattrsOfDescriptor(int fd, char* buffer, size_t size) {
    const std::string path = DescriptorPath(fd);
    return ListUserNames(
        [&path](char* names, size_t length) { return listxattr(path.c_str(), names, length); },
        buffer, size);
}

ssize_t GetXattrOfDescriptor(int fd, const char* name, void* buffer, size_t size) {
    return getxattr(DescriptorPath(fd).c_str(), UserName(name).c_str(), buffer, size);
}

int SetXattrOfDescriptor(int fd, const char* name, const void* data, size_t size) {
    return setxattr(DescriptorPath(fd).c_str(), UserName(name).c_str(), data, size, 0);
}

int RemoveXattrOfDescriptor(int fd, const char* name) {
    return removexattr(DescriptorPath(fd).c_str(), UserName(name).c_str());
}

std::string GetEnvironmentVariable(const char* name) {
    const char* value = getenv(name);
    return value ? value : "";
}

int32_t RaiseFileLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    // A hard limit of 4096 gives 4096; a hard limit of 1048576 with a soft limit of 1024 raises
    // the soft one to 8192.
    const rlim_t wanted = limit.rlim_max < kWantedFileLimit ? limit.rlim_max : kWantedFileLimit;
    // Never lowered: a soft limit set higher (by a service manager, for very
    // many folders, each of which holds its databases open) stays.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        limit.rlim_cur = wanted;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    }
    // The cap matters for RLIM_INFINITY, which a plain cast would turn into -1, the failure
    // answer.
    return static_cast<int32_t>(std::min<rlim_t>(limit.rlim_cur, INT32_MAX));
}

std::string ErrnoToString(int code) {
    char buffer[1024];
    buffer[0] = '\0';
    // The GNU form answers a pointer that may or may not be the buffer.
    const char* text = strerror_r(code, buffer, sizeof(buffer));
    return text != nullptr ? text : "";
}
