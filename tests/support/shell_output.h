// What a shell command writes, for tests that drive real clients (curl,
// openssl) and read their answers.
#pragma once

#include <cstdio>
#include <string>

namespace test_support {

// Standard output and standard error of `command` run by the shell.
inline std::string Shell(const std::string& command) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

}  // namespace test_support
