// Which of this process's threads still run. A thread that was joined stays
// listed under /proc for a moment while the kernel ends it: first without
// its memory (a virtual size of 0), then as a zombie. Counting it then would
// make a test that joined all its threads look as if it left one running;
// the very first moment after the join, before the kernel dropped the
// thread's memory, only a short wait tells apart.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace test_threads {

// `task` is a directory under /proc/self/task.
inline bool IsLive(const std::string& task) {
    std::ifstream stat(task + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // "<id> (<name>) <state> ...": the name may hold spaces and brackets.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    fields >> state;
    if (state.empty() || state == "Z" || state == "X") return false;
    // From the parent's id to the start time, then the virtual size.
    std::string skipped;
    for (int field = 0; field < 19; ++field) fields >> skipped;
    unsigned long long virtual_size = 0;
    return static_cast<bool>(fields >> virtual_size) && virtual_size != 0;
}

}  // namespace test_threads
