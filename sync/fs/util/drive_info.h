// What a drive holding a path is: its kind, volume number, capacity and free
// space, measured with statfs. Measuring may block for as long as the file
// system takes to answer (a hung network mount blocks indefinitely), so it
// runs on a worker, never on the core thread. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

enum DiskKind : int32_t {
    DISK_KIND_UNKNOWN = 0,
    DISK_KIND_OTHER = 1,
    DISK_KIND_SOLID_STATE = 2,
    DISK_KIND_REMOVABLE = 3,
    DISK_KIND_NETWORK = 4,
};

struct DiskInfo {
    static constexpr uint64_t kNoDrive = ~0ULL;

    int32_t kind = DISK_KIND_UNKNOWN;
    uint64_t volume_id = kNoDrive;
    // The key folders and disk pools name a drive by; kNoDrive when the path
    // is not a measurable local drive.
    uint64_t id = kNoDrive;
    // (total blocks - blocks reserved for the privileged) x block size.
    uint64_t capacity = 0;
    // Blocks available to unprivileged users x block size.
    uint64_t free_space = 0;
    std::string path;
};

// The drive record of the path; the empty record (id kNoDrive) when statfs or
// stat fails.
DiskInfo GetDriveInfo(const std::string& path);

// The kind that a statfs file-system type stands for, given whether the block
// device is removable and whether it rotates (-1: unknown).
int32_t ClassifyDisk(int64_t fs_type, int removable, int rotational);
