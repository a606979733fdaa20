// The seed folders the seed writers fill: each target's folder under the
// seeds root is made afresh before its seeds are written.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

class Seeds {
public:
    explicit Seeds(std::string root) : root_(std::move(root)) {}

    // Starts the target's folder afresh.
    void Target(const std::string& name) {
        target_ = root_ + "/" + name;
        std::filesystem::remove_all(target_);
        std::filesystem::create_directories(target_);
    }
    void Put(const std::string& name, const std::string& bytes) {
        if (bytes.empty()) Fail("empty seed " + name);
        std::ofstream(target_ + "/" + name, std::ios::binary) << bytes;
        ++count_;
    }
    void PutFile(const std::string& name, const std::string& bytes) {
        std::ofstream(root_ + "/" + name, std::ios::binary) << bytes;
    }
    size_t Count() const { return count_; }

    [[noreturn]] static void Fail(const std::string& what) {
        fprintf(stderr, "seeds: %s\n", what.c_str());
        exit(1);
    }

private:
    std::string root_;
    std::string target_;
    size_t count_ = 0;
};
