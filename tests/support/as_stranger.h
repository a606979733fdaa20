// Runs code with the file-system rights of an unprivileged stranger
// ("nobody", 65534) without leaving the process: a thread of its own takes
// that file-system identity and no supplementary groups, so the kernel checks
// its file accesses as that user's and takes away root's rights to bypass
// them, while every other thread keeps its own. A forked child would do the
// same but can stall for ever on a lock (the allocator's among them) that
// another thread held at the fork.
#pragma once

#include <grp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

namespace testsupport {

constexpr long kStranger = 65534;

// Runs `work` as the stranger, on a thread of its own, and waits for it.
// False (and `work` not run) when the identity could not be taken, as when
// the process is not root.
inline bool RunAsStranger(const std::function<void()>& work) {
    bool switched = false;
    std::thread runner([&] {
        // The raw system calls change the calling thread alone; the C
        // library's wrappers of the same calls would change every thread.
        std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
        if (getgroups(static_cast<int>(groups.size()), groups.data()) < 0) return;
        if (syscall(SYS_setgroups, 0, nullptr) != 0) return;
        syscall(SYS_setfsgid, kStranger);
        syscall(SYS_setfsuid, kStranger);
        // Each call answers the identity before it; -1 changes nothing.
        switched = syscall(SYS_setfsuid, -1) == kStranger && syscall(SYS_setfsgid, -1) == kStranger;
        if (switched) work();
        syscall(SYS_setfsuid, 0);
        syscall(SYS_setfsgid, 0);
        syscall(SYS_setgroups, groups.size(), groups.data());
    });
    runner.join();
    return switched;
}

}  // namespace testsupport
