// The seed inputs of a fuzz target (fuzz/seeds/<target>/), for the replay
// tests: name and bytes of each, in name order.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fuzz_seeds {

inline std::vector<std::pair<std::string, std::string>> Read(const std::string& source_tree,
                                                             const std::string& target) {
    std::vector<std::pair<std::string, std::string>> seeds;
    std::error_code ignored;
    for (const auto& item :
         std::filesystem::directory_iterator(source_tree + "/fuzz/seeds/" + target, ignored)) {
        std::ifstream in(item.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        seeds.emplace_back(item.path().filename().string(), bytes.str());
    }
    std::sort(seeds.begin(), seeds.end());
    return seeds;
}

}  // namespace fuzz_seeds
