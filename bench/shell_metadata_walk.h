// The work both builds of the shell metadata benchmark time: for every item,
// its status record and the sync folder that holds it, as an Explorer view
// asks for them. The sum keeps the reads from being optimised away and lets
// the two builds check that they read the same answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sync/shell/item_metadata.h"

namespace shell_bench {

constexpr int kFolders = 100;
constexpr int kItemsPerFolder = 100;

struct WalkResult {
    int64_t status_sum = 0;
    int64_t roots_found = 0;
};

inline WalkResult Walk(const shell::MetadataDisk& disk, const std::vector<std::wstring>& items) {
    WalkResult result;
    for (const std::wstring& item : items) {
        result.status_sum += shell::ReadItemSyncStatus(disk, item).status;
        if (!shell::FindSyncFolderRoot(disk, item).empty()) ++result.roots_found;
    }
    return result;
}

// The items of the fixture under `root` (joined with `separator`).
inline std::vector<std::wstring> FixtureItems(const std::wstring& root, wchar_t separator) {
    std::vector<std::wstring> items;
    for (int f = 0; f < kFolders; ++f) {
        for (int i = 0; i < kItemsPerFolder; ++i) {
            items.push_back(root + separator + L"folder" + std::to_wstring(f) + separator + L"sub" +
                            separator + L"item" + std::to_wstring(i) + L".dat");
        }
    }
    return items;
}

}  // namespace shell_bench
