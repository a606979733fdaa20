// Starts the built program in the background the way the program tests run
// it: HOME and the data folder private to the test folder, the storage folder
// `<dir>/store`, and its output appended to `<dir>/out.txt`.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace program_test {

// The child's process id (the parent's side of the fork).
inline pid_t LaunchWithConfig(const std::string& dir, const std::string& config) {
    pid_t pid = fork();
    if (pid == 0) {
        int out = open((dir + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        setenv("HOME", (dir + "/home").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir + "/home/data").c_str(), 1);
        std::string store = dir + "/store";
        execl(VUDI_EXECUTABLE, VUDI_EXECUTABLE, "--config", config.c_str(), "--storage",
              store.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

}  // namespace program_test
