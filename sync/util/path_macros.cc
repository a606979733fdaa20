#include "sync/util/path_macros.h"

#include <mutex>

#include "sync/cloud/util/cloud_path.h"
#include "sync/core/global_settings.h"
#include "sync/core/storage_paths.h"
#include "sync/mac/downloads_directory.h"
#include "sync/util/string/string_util.h"

const char kHomeMacro[] = "%HOME%";
const char kDownloadsMacro[] = "%DOWNLOADS%";
const char kFoldersStorageMacro[] = "%FOLDERS_STORAGE%";
const char kUserProfileMacro[] = "%USERPROFILE%";

namespace {

constexpr int kMaxExpansionPasses = 16;

std::string SettingOr(const SettingText& setting, std::string (*fallback)()) {
    std::string value = setting.Copy();
    return value.empty() ? fallback() : value;
}

struct MacroTable {
    std::mutex mutex;
    PathMacroMap entries;

    MacroTable() {
        // Settled once: later changes of these settings need a restart.
        entries[kHomeMacro] = SettingOr(g_settings.home_folder_path, GetHomeFolder);
        entries[kDownloadsMacro] = SettingOr(g_settings.downloads_folder_path, GetDownloadsDirectory);
    }
};

MacroTable& Table() {
    static MacroTable table;
    return table;
}

}  // namespace

std::string GetFoldersStoragePath() { return g_settings.folders_storage_path.Copy(); }

PathMacroMap GetPathMacros(const PathMacroMap& extras) {
    MacroTable& table = Table();
    PathMacroMap result;
    {
        std::lock_guard<std::mutex> hold(table.mutex);
        table.entries[kFoldersStorageMacro] = GetFoldersStoragePath();
        result = table.entries;
    }
    // Extras go into this caller's copy only.
    for (const auto& [name, value] : extras) result[name] = value;
    result[kUserProfileMacro] = SettingOr(g_settings.user_profile_folder_path, GetHomeFolder);
    return result;
}

namespace {

std::string ExpandWith(const std::string& path, const PathMacroMap& table) {
    std::string result = path;
    for (int pass = 0; pass < kMaxExpansionPasses; ++pass) {
        const bool cloud = IsCloudPath(result.c_str());
        bool replaced = false;
        for (const auto& [name, value] : table) {
            // An empty name would match everywhere and grow the text each pass.
            if (name.empty() || value.empty()) continue;
            if (cloud && name == "/") continue;
            if (StringReplaceFirst(result, name, value)) replaced = true;
        }
        if (!replaced) break;
    }
    return result;
}

std::vector<std::string> EmptyMacrosIn(const std::string& path, const PathMacroMap& table) {
    std::vector<std::string> names;
    for (const auto& [name, value] : table) {
        if (value.empty() && path.find(name) != std::string::npos) names.push_back(name);
    }
    return names;
}

}  // namespace

std::string ExpandPathMacros(const std::string& path, const PathMacroMap& extras) {
    return ExpandWith(path, GetPathMacros(extras));
}

std::vector<std::string> FindEmptyPathMacros(const std::string& path, const PathMacroMap& extras) {
    return EmptyMacrosIn(path, GetPathMacros(extras));
}

bool TryExpandPathMacros(const std::string& path, const PathMacroMap& extras,
                         std::string* result) {
    // One snapshot of the table serves the check and the expansion.
    const PathMacroMap table = GetPathMacros(extras);
    if (!EmptyMacrosIn(path, table).empty()) return false;
    *result = ExpandWith(path, table);
    return true;
}
