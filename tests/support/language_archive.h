// Language archives built by the standard zip tool from texts a test gives:
// the tests of the core's texts and of the interface's localizer read what a
// real archiver wrote.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/shell_output.h"

namespace test_support {

// Writes each {entry name, contents} into `folder` and zips them (in the
// order given) into `archive`; false when zip failed.
inline bool MakeLanguageArchive(const std::string& folder, const std::string& archive,
                                const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string names;
    for (const auto& [name, contents] : entries) {
        const std::filesystem::path path = folder + "/" + name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << contents;
        names += " '" + name + "'";
    }
    Shell("cd '" + folder + "' && rm -f '" + archive + "' && zip -q -X '" + archive + "'" + names);
    return std::ifstream(archive).good();
}

}  // namespace test_support
