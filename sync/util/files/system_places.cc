#include "sync/util/files/system_places.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

#include "sync/util/file_kinds.h"

namespace {

// Types the kernel's own headers leave out.
constexpr int64_t kConfigFsMagic = 0x62656570;
constexpr int64_t kMqueueMagic = 0x19800202;
constexpr int64_t kFuseControlMagic = 0x65735543;

struct KernelFileSystem {
    int64_t type;
    const char* text;
};

constexpr KernelFileSystem kKernelFileSystems[] = {
    {PROC_SUPER_MAGIC, "the kernel's proc file system"},
    {SYSFS_MAGIC, "the kernel's sysfs file system"},
    {DEVPTS_SUPER_MAGIC, "the kernel's terminal devices (devpts)"},
    {DEBUGFS_MAGIC, "the kernel's debugfs file system"},
    {TRACEFS_MAGIC, "the kernel's tracefs file system"},
    {SECURITYFS_MAGIC, "the kernel's securityfs file system"},
    {SELINUX_MAGIC, "the kernel's selinuxfs file system"},
    {SMACK_MAGIC, "the kernel's smackfs file system"},
    {CGROUP_SUPER_MAGIC, "the kernel's cgroup file system"},
    {CGROUP2_SUPER_MAGIC, "the kernel's cgroup2 file system"},
    {PSTOREFS_MAGIC, "the kernel's pstore file system"},
    {BPF_FS_MAGIC, "the kernel's bpf file system"},
    {EFIVARFS_MAGIC, "the kernel's efivarfs file system"},
    {BINFMTFS_MAGIC, "the kernel's binfmt_misc file system"},
    {NSFS_MAGIC, "the kernel's nsfs file system"},
    {kConfigFsMagic, "the kernel's configfs file system"},
    {kMqueueMagic, "the kernel's mqueue file system"},
    {kFuseControlMagic, "the kernel's fusectl file system"},
};

// The folders of the system's own files and the ones its users share.
const char* const kSharedSystemFolders[] = {
    "/",
    "/bin",
    "/boot",
    "/dev",
    "/etc",
    "/home",
    "/lib",
    "/lib32",
    "/lib64",
    "/libx32",
    "/media",
    "/mnt",
    "/opt",
    "/proc",
    // Root's home: shared read-write, its login files would be any peer's.
    "/root",
    "/run",
    "/run/user",
    "/sbin",
    "/srv",
    "/sys",
    "/tmp",
    "/usr",
    "/usr/bin",
    "/usr/games",
    "/usr/include",
    "/usr/lib",
    "/usr/lib32",
    "/usr/lib64",
    "/usr/libexec",
    "/usr/libx32",
    "/usr/local",
    "/usr/local/bin",
    "/usr/local/etc",
    "/usr/local/include",
    "/usr/local/lib",
    "/usr/local/sbin",
    "/usr/local/share",
    "/usr/local/src",
    "/usr/sbin",
    "/usr/share",
    "/usr/src",
    "/var",
    "/var/backups",
    "/var/cache",
    "/var/lib",
    "/var/local",
    "/var/lock",
    "/var/log",
    "/var/mail",
    "/var/opt",
    "/var/run",
    "/var/spool",
    "/var/tmp",
};

// The longest leading part of the path that exists, links followed; empty
// when not even "/" can be resolved or the path is not absolute.
std::string ExistingPart(const std::string& path) {
    if (path.empty() || path[0] != '/') return std::string();
    std::string part = path;
    for (;;) {
        char resolved[PATH_MAX];
        if (realpath(part.c_str(), resolved) != nullptr) return resolved;
        if (part == "/") return std::string();
        const size_t slash = part.find_last_of('/');
        part = slash == 0 ? std::string("/") : part.substr(0, slash);
    }
}

bool SameFileSystem(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev;
}

}  // namespace

std::string DescribeKernelFileSystem(const std::string& path) {
    const std::string existing = ExistingPart(path);
    if (existing.empty()) return std::string();
    struct statfs info {};
    if (statfs(existing.c_str(), &info) != 0) return std::string();
    for (const KernelFileSystem& known : kKernelFileSystems) {
        if (static_cast<int64_t>(info.f_type) == known.type) return known.text;
    }
    // Device nodes live on a tmpfs-like file system (devtmpfs, or a plain
    // tmpfs in a container) that only its place tells apart; a file system
    // of its own mounted below /dev (/dev/shm) is no device's.
    if (IsSameOrAncestorPath("/dev", existing.c_str()) && SameFileSystem(existing, "/dev"))
        return "the devices' file system";
    return std::string();
}

bool IsSharedSystemFolder(const std::string& path) {
    // A folder still to be made is none of them.
    std::string clean = path;
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    char resolved[PATH_MAX];
    if (realpath(clean.c_str(), resolved) == nullptr) return false;
    const std::string folder = resolved;
    for (const char* shared : kSharedSystemFolders) {
        if (folder == shared) return true;
        // Merged layouts make /bin a link to /usr/bin: either spelling counts.
        char target[PATH_MAX];
        if (realpath(shared, target) != nullptr && folder == target) return true;
    }
    return false;
}

std::string DescribeSystemPlace(const std::string& path) {
    const std::string kernel = DescribeKernelFileSystem(path);
    if (!kernel.empty()) return "it lies on " + kernel;
    if (!IsSharedSystemFolder(path)) return std::string();
    char resolved[PATH_MAX];
    const bool root = realpath(path.c_str(), resolved) != nullptr && std::string(resolved) == "/";
    return root ? "it is the root of the file system" : "it is a folder the whole system shares";
}
