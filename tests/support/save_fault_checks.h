// Checks shared by the tests that make a save of a guarded file meet a
// failing disk: what must be on disk after the failure.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace save_fault {

inline bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

inline std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The last good version of the file is whole on disk after a failed save: at
// its place, or, when the save failed between moving it to "<path>.old" and
// moving the new one in, as "<path>.old" (the loaders then take the verified
// "<path>.new"). Never a cut-off or empty file at the path.
inline testing::AssertionResult KeepsLastGood(const std::string& path, const std::string& good) {
    if (good.empty()) return testing::AssertionFailure() << "no good version to compare with";
    if (Exists(path)) {
        if (Bytes(path) == good) return testing::AssertionSuccess();
        return testing::AssertionFailure()
               << path << " changed: " << Bytes(path).size() << " bytes instead of " << good.size();
    }
    if (Bytes(path + ".old") == good) return testing::AssertionSuccess();
    return testing::AssertionFailure() << path << " is gone and its .old is not the last good one";
}

}  // namespace save_fault
