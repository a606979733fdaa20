// What the drive holding a path is: its kind, identifier, capacity and free
// space, measured with statfs. Measuring may block for as long as the file
// system takes to answer (a hung network mount blocks indefinitely), so it
// runs on a worker, never on the core thread.
//
// Cloud locations get one drive id per cloud root (the first root seen gets
// 1, the next new one 2, ...) from a process-wide table under its own lock.
// Every function here is safe from any thread.
#pragma once

#include <sys/statfs.h>

#include <cstdint>
#include <string>

enum DiskKind : int32_t {
    DISK_KIND_UNKNOWN = 0,  // the path or its volume cannot be examined
    DISK_KIND_OTHER = 1,
    DISK_KIND_SOLID_STATE = 2,
    DISK_KIND_REMOVABLE = 3,
    DISK_KIND_NETWORK = 4,
};

struct DriveInfo {
    // The same 64 bits as a signed -1.
    static constexpr uint64_t kNoDrive = ~0ULL;

    int32_t kind = DISK_KIND_UNKNOWN;
    // The volume's device number, or the cloud root's number; kNoDrive when
    // unknown.
    uint64_t id = kNoDrive;
    // The key the disk I/O pools are made by: the physical disk that holds
    // the volume (the whole disk's device number when the volume is a
    // partition of a block device, else the volume's), or the cloud root's
    // number; kNoDrive when unknown.
    uint64_t disk_id = kNoDrive;
    // The volume's device number; kNoDrive when unknown and for cloud paths.
    uint64_t volume_id = kNoDrive;
    // (total blocks - blocks reserved for the privileged) x block size.
    uint64_t capacity = 0;
    // Blocks available to unprivileged users x block size.
    uint64_t free_space = 0;
    std::string path;
};

// The record of the drive holding the path. A missing or unreadable path
// keeps the starting values (kind 0, ids kNoDrive, sizes 0); when only
// statfs fails the ids and kind are known and the sizes stay 0 (logged).
// Cloud locations: kind network, sizes 2^63 - 1.
DriveInfo GetDriveInfo(const std::string& path);

// 4 for network file systems (NFS, SMB/CIFS, FUSE), 3 for a removable block
// device, 2 for one that does not rotate, 1 otherwise; 0 when the path's
// volume cannot be examined.
int32_t GetDiskKind(const std::string& path);
// The kind a statfs file-system type stands for, given whether the block
// device is removable and whether it rotates (-1: unknown).
int32_t ClassifyDisk(int64_t fs_type, int removable, int rotational);

// Bytes available to unprivileged users on the path's volume; all bits set on
// failure.
uint64_t GetFreeDiskSpace(const std::string& path);
// The same for a path that may not exist yet: measured at its longest
// existing leading part. Cloud locations answer 2^63 - 1.
uint64_t GetFreeSpaceForPath(const std::string& path);

// What the measurements ask the system, replaceable by tests.
struct DriveSystemCalls {
    int (*statfs)(const char* path, struct statfs* out);
    // "removable" or "queue/rotational" of the block device major:minor (or
    // of the disk that holds the partition): 1, 0, or -1 when unknown.
    int (*read_block_flag)(unsigned major, unsigned minor, const char* name);
    // The whole disk of the block device major:minor (itself when it is not
    // a partition) into *disk_major and *disk_minor: 0, or -1 when it is no
    // block device the system lists. Null: -1.
    int (*whole_disk)(unsigned major, unsigned minor, unsigned* disk_major, unsigned* disk_minor);
};
// Null restores the live calls. Not for use while measurements run.
void SetDriveSystemCallsForTesting(const DriveSystemCalls* calls);
