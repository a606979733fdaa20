/*
 * Tells which drive a path lies on, what kind of disk that is and how much room it has. Cloud
 * locations are sorted out first by their prefix and get a number per root and a fixed size,
 * without asking the system. Local paths are answered from the file system's statistics and the
 * block device flags under /sys, both reached through a replaceable table of calls. That table's
 * atomic pointer and the mutex-guarded cloud numbers are the state shared between threads.
 */
#include "sync/util/files/drive_info.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

#include "sync/logging/pnlog.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/native_path.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/files/path_vector.h"
#include "sync/util/files/sync_file_info.h"

namespace {

constexpr int64_t kNfsMagic = 0x6969;
constexpr int64_t kSmbMagic = 0x517B;
constexpr int64_t kSmb2Magic = 0xFE534D42;
constexpr int64_t kCifsMagic = 0xFF534D42;
constexpr int64_t kFuseMagic = 0x65735546;
constexpr uint64_t kUnlimitedBytes = (1ULL << 63) - 1;

// "1" or "0" from a one-line file under /sys; -1 when it cannot be read.
int ReadFlagFile(const std::string& path) {
    FILE* file = fopen(path.c_str(), "re");
    if (!file) return -1;
    int value = -1;
    if (fscanf(file, "%d", &value) != 1) value = -1;
    fclose(file);
    return value;
}

// A partition has no flags of its own: they are its disk's, one level up.
int ReadBlockFlag(unsigned major, unsigned minor, const char* name) {
    const std::string device =
        "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor) + "/";
    int value = ReadFlagFile(device + name);
    // The entry under /sys/dev/block is a link into the device tree, so ".." leads to the parent
    // of the real device folder. For a partition that is the folder of its disk, where
    // "queue/rotational" is found.
    return value >= 0 ? value : ReadFlagFile(device + "../" + name);
}

// The block device's "dev" text ("major:minor"), or the one of its disk for a
// partition (a partition's folder lies inside its disk's).
int WholeDisk(unsigned major, unsigned minor, unsigned* disk_major, unsigned* disk_minor) {
    const std::string device =
        "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor) + "/";
    const bool partition = access((device + "partition").c_str(), F_OK) == 0;
    FILE* file = fopen((device + (partition ? "../dev" : "dev")).c_str(), "re");
    if (!file) return -1;
    const bool read = fscanf(file, "%u:%u", disk_major, disk_minor) == 2;
    fclose(file);
    return read ? 0 : -1;
}

int LiveStatfs(const char* path, struct statfs* out) {
    return statfs(path, out);
}

constexpr DriveSystemCalls kLiveCalls = {LiveStatfs, ReadBlockFlag, WholeDisk};
std::atomic<const DriveSystemCalls*> g_calls{&kLiveCalls};

const DriveSystemCalls& Calls() {
    return *g_calls.load();
}

int StatFs(const std::string& path, struct statfs* out) {
    return Calls().statfs(ToNativePath(path).c_str(), out);
}

// Cloud root text -> drive number, for as long as the process runs.
struct CloudDriveTable {
    std::mutex mutex;
    std::map<std::string, uint64_t> numbers;
    uint64_t counter = 0;
};

// The device number of the disk that holds the volume `volume`.
uint64_t DiskOfVolume(uint64_t volume) {
    const dev_t device = static_cast<dev_t>(volume);
    unsigned disk_major = 0, disk_minor = 0;
    // The table may leave whole_disk null; the volume then counts as its own drive, as it does
    // when the lookup fails.
    if (!Calls().whole_disk ||
        Calls().whole_disk(major(device), minor(device), &disk_major, &disk_minor) != 0) {
        return volume;  // no block device (tmpfs, overlay, network): the volume is the drive
    }
    return static_cast<uint64_t>(makedev(disk_major, disk_minor));
}

uint64_t CloudDriveNumber(const std::string& root) {
    static CloudDriveTable* table = new CloudDriveTable();  // used until the process ends
    std::lock_guard<std::mutex> lock(table->mutex);
    auto [it, added] = table->numbers.emplace(root, 0);
    // Numbers start at 1 and follow the order in which roots are first seen: two new roots get 1
    // and 2, and asking for the first again gives 1. They hold only within this process.
    if (added) it->second = ++table->counter;
    return it->second;
}

}  // namespace

int32_t ClassifyDisk(int64_t fs_type, int removable, int rotational) {
    // The file system type decides before the flags, because a network mount has no disk of its
    // own to describe.
    switch (fs_type) {
        case kNfsMagic:
        case kSmbMagic:
        case kSmb2Magic:
        case kCifsMagic:
        case kFuseMagic:
            return DISK_KIND_NETWORK;
        default:
            break;
    }
    // Removable wins over solid state, so a removable disk with rotational 0 is still removable.
    // An unreadable flag (-1) matches neither test and ends as the other kind.
    if (removable == 1) return DISK_KIND_REMOVABLE;
    if (rotational == 0) return DISK_KIND_SOLID_STATE;
    return DISK_KIND_OTHER;
}

int32_t GetDiskKind(const std::string& path) {
    struct statfs fs {};
    struct stat st {};
    if (StatFs(path, &fs) != 0 || stat(ToNativePath(path).c_str(), &st) != 0)
        return DISK_KIND_UNKNOWN;
    // Where f_type is a signed 32-bit field, 0xFE534D42 would widen to a negative number and miss
    // its case; going through uint32_t first keeps the value positive.
    const int64_t type = static_cast<int64_t>(static_cast<uint32_t>(fs.f_type));
    const unsigned major_number = major(st.st_dev), minor_number = minor(st.st_dev);
    return ClassifyDisk(type, Calls().read_block_flag(major_number, minor_number, "removable"),
                        Calls().read_block_flag(major_number, minor_number, "queue/rotational"));
}

DriveInfo GetDriveInfo(const std::string& path) {
    DriveInfo info;
    info.path = path;
    if (IsCloudPath(path.c_str())) {
        // Only the root counts, so all folders of one container share a drive number.
        info.id = info.disk_id = CloudDriveNumber(CloudPath(path).ToRootString());
        info.kind = DISK_KIND_NETWORK;
        info.capacity = kUnlimitedBytes;
        info.free_space = kUnlimitedBytes;
        return info;
    }
    if (path.empty()) return info;
    SyncFileInfo item = SyncFileInfo::Create(path);
    if (!item.GetFileID().IsValid()) return info;
    info.id = info.volume_id = static_cast<uint64_t>(item.GetVolumeId());
    info.disk_id = DiskOfVolume(info.volume_id);
    info.kind = GetDiskKind(path);
    struct statfs fs {};
    // On failure the ids and the kind found so far are still returned; only the sizes keep their
    // defaults.
    if (StatFs(path, &fs) != 0) {
        DebugLog(LOG_FS, "unable to get drive %s stats, error = %u", path.c_str(),
                 static_cast<unsigned>(errno));
        return info;
    }
    const uint64_t block_size = static_cast<uint64_t>(fs.f_bsize);
    // Blocks that are free but not available to ordinary users are taken off the capacity, so
    // capacity less free space is the space in use. With 1000 blocks, 300 free and 250 available,
    // 50 are reserved, the capacity is 950 blocks and 700 are used. Both comparisons keep the
    // unsigned subtractions from wrapping.
    const uint64_t reserved = fs.f_bfree >= fs.f_bavail ? fs.f_bfree - fs.f_bavail : 0;
    const uint64_t blocks = fs.f_blocks > reserved ? fs.f_blocks - reserved : 0;
    info.capacity = blocks * block_size;
    info.free_space = static_cast<uint64_t>(fs.f_bavail) * block_size;
    return info;
}

uint64_t GetFreeDiskSpace(const std::string& path) {
    struct statfs fs {};
    // Failure gives the largest 64-bit value, not 0, so a caller that only compares sizes sees
    // plenty of room.
    if (StatFs(path, &fs) != 0) return ~0ULL;
    return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
}

uint64_t GetFreeSpaceForPath(const std::string& path) {
    if (IsCloudPath(path.c_str())) return kUnlimitedBytes;
    PathVector components(path);
    // The path may not exist yet, so the question goes to its nearest existing ancestor. With
    // three components of which only the first exists, count goes from 3 to 1.
    size_t count = components.size();
    while (count > 1 && IsPathMissing(components.ToString(count))) --count;
    // The loop stops at one component without testing it. If that one is missing too, the path is
    // queried as given.
    if (count >= 1 && IsPathMissing(components.ToString(count))) count = 0;
    return GetFreeDiskSpace(count == 0 ? path : components.ToString(count));
}

void SetDriveSystemCallsForTesting(const DriveSystemCalls* calls) {
    // The pointer is kept, not the table's contents, so the table must outlive its use; null
    // brings the live calls back.
    g_calls = calls ? calls : &kLiveCalls;
}
