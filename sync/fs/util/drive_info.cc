/*
 * Describes the drive under a path from three sources: statfs for the file-system type and block
 * counts, stat for the device number, and two flag files under /sys for the hardware. GetDriveInfo
 * gathers these, lets ClassifyDisk reduce them to a kind and derives the sizes. If either system
 * call fails the record keeps its defaults, while unreadable flags only make the kind less exact.
 */
#include "sync/fs/util/drive_info.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cstdio>

namespace {

constexpr int64_t kNfsMagic = 0x6969;
constexpr int64_t kSmbMagic = 0x517B;
constexpr int64_t kSmb2Magic = 0xFE534D42;
constexpr int64_t kCifsMagic = 0xFF534D42;
constexpr int64_t kFuseMagic = 0x65735546;

// "1" or "0" from a one-line file under /sys; -1 when it cannot be read.
int ReadFlagFile(const std::string& path) {
    FILE* file = fopen(path.c_str(), "r");
    if (!file) return -1;
    int value = -1;
    if (fscanf(file, "%d", &value) != 1) value = -1;
    fclose(file);
    return value;
}

}  // namespace

int32_t ClassifyDisk(int64_t fs_type, int removable, int rotational) {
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
    // Removable is tested before rotation, so a removable device that does not rotate still counts
    // as removable; -1 matches neither test.
    if (removable == 1) return DISK_KIND_REMOVABLE;
    if (rotational == 0) return DISK_KIND_SOLID_STATE;
    return DISK_KIND_OTHER;
}

DiskInfo GetDriveInfo(const std::string& path) {
    DiskInfo info;
    struct statfs fs {};
    struct stat st {};
    if (path.empty() || statfs(path.c_str(), &fs) != 0 || stat(path.c_str(), &st) != 0) return info;
    std::string block = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                        std::to_string(minor(st.st_dev));
    // Going through 32 unsigned bits stops a signed f_type with its top bit set, such as
    // 0xFF534D42, from widening to a negative number that matches no case.
    info.kind = ClassifyDisk(static_cast<int64_t>(static_cast<uint32_t>(fs.f_type)),
                             ReadFlagFile(block + "/removable"),
                             ReadFlagFile(block + "/queue/rotational"));
    info.volume_id = static_cast<uint64_t>(st.st_dev);
    info.id = info.volume_id;
    uint64_t block_size = static_cast<uint64_t>(fs.f_bsize);
    // With 1000 blocks, 300 free and 250 available, 50 are reserved and the capacity counts 950.
    // The comparisons keep the unsigned subtractions from wrapping.
    uint64_t reserved = fs.f_bfree > fs.f_bavail ? fs.f_bfree - fs.f_bavail : 0;
    uint64_t blocks = fs.f_blocks > reserved ? fs.f_blocks - reserved : 0;
    info.capacity = blocks * block_size;
    info.free_space = static_cast<uint64_t>(fs.f_bavail) * block_size;
    info.path = path;
    return info;
}
