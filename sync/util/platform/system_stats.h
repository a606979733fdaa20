// Processor, memory and volume figures of the machine and this process, read
// from the kernel's process and mount tables. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Physical memory in bytes; 0 when unknown.
uint64_t GetTotalMemory();
// Memory that can be given to programs without swapping ("MemAvailable"), in
// bytes; 0 when unknown.
uint64_t GetFreeMemory();
// Resident memory of this process in bytes; 0 when the query fails.
uint64_t GetProcessMemoryUsage();
// Hands the heap's free pages back to the system. The allocator keeps what a
// burst of small blocks freed for later use, which after one oversized input
// leaves the process tens of megabytes larger for good.
void ReleaseFreeHeapMemory();

// total: user + nice + system + idle ticks of all processors; busy: total
// minus idle; process: this process's user and system time in the same ticks,
// scaled by the number of processors. Outputs a failing query would fill stay 0.
void GetSystemCpuAndMemoryStats(uint64_t* total, uint64_t* busy, uint64_t* process);

// Mount points of all mounted volumes (octal escapes of the mount table
// decoded); empty when the table cannot be read.
std::vector<std::string> GetMountedVolumes();

// One line of the mount table parsed into its mount point; empty when the
// line is malformed. Exposed for tests.
std::string ParseMountInfoLine(const std::string& line);
