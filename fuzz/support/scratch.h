// A temporary folder for the targets whose input is a file or a database: in
// memory (/dev/shm) where the system has it, so that the syncs of a save cost
// nothing, else under /tmp. It goes, with everything in it, when the run ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz_scratch {

class Folder {
public:
    Folder() {
        for (const char* base : {"/dev/shm", "/tmp"}) {
            std::string pattern = std::string(base) + "/vudi-fuzz-XXXXXX";
            if (mkdtemp(pattern.data()) != nullptr) {
                path_ = pattern;
                return;
            }
        }
        __builtin_trap();
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // Removes everything the last input left inside, except `keep`.
    void Empty(const std::string& keep = std::string()) const {
        std::error_code ignored;
        for (const auto& item : std::filesystem::directory_iterator(path_, ignored)) {
            if (!keep.empty() && item.path().filename() == keep) continue;
            std::filesystem::remove_all(item.path(), ignored);
        }
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace fuzz_scratch
