/*
 * Turns kernel text tables and system calls into plain numbers and a list of mount points. Each
 * call reads its source afresh and keeps no state, so the processor figures are running totals: a
 * load needs the difference between two calls. A query that fails leaves zero instead of raising
 * an error.
 */
#include "sync/util/platform/system_stats.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

uint64_t GetTotalMemory() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || size <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

uint64_t GetFreeMemory() {
    FILE* file = fopen("/proc/meminfo", "re");
    if (!file) return 0;
    char line[256];
    unsigned long long kib = 0;
    bool found = false;
    // Stops at the first line that matches; sscanf yields 1 only if the label fits and a number
    // follows it.
    while (!found && fgets(line, sizeof line, file)) {
        found = sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
    }
    fclose(file);
    return found ? kib * 1024 : 0;
}

void ReleaseFreeHeapMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

uint64_t GetProcessMemoryUsage() {
    FILE* file = fopen("/proc/self/statm", "r");
    if (!file) return 0;
    unsigned long long size = 0, resident = 0;
    int read = fscanf(file, "%llu %llu", &size, &resident);
    fclose(file);
    long page = sysconf(_SC_PAGESIZE);
    if (read != 2 || page <= 0) return 0;
    // The second field counts resident pages, not bytes, hence the page size.
    return resident * static_cast<uint64_t>(page);
}

void GetSystemCpuAndMemoryStats(uint64_t* total, uint64_t* busy, uint64_t* process) {
    *total = *busy = *process = 0;
    if (FILE* file = fopen("/proc/stat", "r")) {
        unsigned long long user = 0, nice = 0, system = 0, idle = 0;
        if (fscanf(file, "cpu %llu %llu %llu %llu", &user, &nice, &system, &idle) == 4) {
            *total = user + nice + system + idle;
            *busy = *total - idle;
        }
        fclose(file);
    }
    rusage usage{};
    long ticks = sysconf(_SC_CLK_TCK);
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (getrusage(RUSAGE_SELF, &usage) == 0 && ticks > 0 && cpus > 0) {
        // Multiplying before dividing keeps fractions of a second. With 100 ticks per second and 4
        // processors, 2.5 s of use gives 2500000 * 100 / 1000000 = 250, then 250 * 4 = 1000.
        uint64_t micros =
            static_cast<uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 +
            static_cast<uint64_t>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
        *process = micros * static_cast<uint64_t>(ticks) / 1000000 * static_cast<uint64_t>(cpus);
    }
}

namespace {

// The mount table writes space, tab, newline and backslash as "\ooo".
std::string DecodeOctalEscapes(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Needs all three digits within the text; a first digit of at most 3 keeps the value
        // within one byte. "\040" becomes 0 * 64 + 4 * 8 + 0 = 32, a space. Anything else is
        // copied as it stands.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
            text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
            out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                            (text[i + 3] - '0')));
            // The loop's own increment steps over the fourth character.
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

std::string ParseMountInfoLine(const std::string& line) {
    // "id parent major:minor root mount-point options ..."
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    // Splitting at whitespace works because spaces inside a path are still escaped here; decoding
    // first would cut such a path short.
    if (!(fields >> id >> parent >> device >> root >> mount_point)) return std::string();
    if (mount_point.empty() || mount_point[0] != '/') return std::string();
    return DecodeOctalEscapes(mount_point);
}

std::vector<std::string> GetMountedVolumes() {
    std::vector<std::string> volumes;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    // Table order is kept, and a place mounted over twice is listed twice.
    while (std::getline(table, line)) {
        std::string mount_point = ParseMountInfoLine(line);
        if (!mount_point.empty()) volumes.push_back(mount_point);
    }
    // Inside a chroot the root directory is no mount point of its own, yet it
    // still lies on a volume that holds files.
    if (std::find(volumes.begin(), volumes.end(), "/") == volumes.end()) {
        volumes.insert(volumes.begin(), "/");
    }
    return volumes;
}
