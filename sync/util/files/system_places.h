// Places on this system that are no place for a synced folder or for the
// program's state: the file systems through which the kernel shows itself
// and its devices (/proc, /sys, /dev and their kind), where a folder would
// read endless pseudo-files and write into device nodes, and, for the state,
// the root of the file system and the folders the whole system shares.
//
// Paths are judged as the disk has them: links are followed, and a path that
// does not exist yet is judged by the longest leading part of it that does.
//
// Threads: any; each call asks the file system afresh.
#pragma once

#include <string>

// What kernel or device file system the path lies on ("the kernel's proc
// file system", "the devices' file system", ...); empty for any other place,
// and for a path none of whose leading parts can be examined.
std::string DescribeKernelFileSystem(const std::string& path);

// The root of the file system, or one of the folders the system's own files
// and its users share (/usr, /etc, /var/lib, /home, ...). Folders below them
// are not meant (a folder of one's own in /home or /var/lib is fine).
bool IsSharedSystemFolder(const std::string& path);

// Why neither the program's state nor a synced folder belongs at the path:
// "it lies on <the kernel file system>", "it is the root of the file
// system" or "it is a folder the whole system shares"; empty for any other
// place. The one rule for both: a folder synced read-write there would let
// every peer write the system's own files.
std::string DescribeSystemPlace(const std::string& path);
