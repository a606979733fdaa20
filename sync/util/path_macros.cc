/*
 * Keeps the process-wide macro values and puts them into paths. The installed sources and the
 * table each have their own mutex, and every expansion or check works on a copy that GetPathMacros
 * assembles. SetPathMacroSources has to run before the first GetPathMacros, since building the
 * table fixes the home and downloads values for good; the other two sources are asked again on
 * each call.
 */
#include "sync/util/path_macros.h"

#include <mutex>

#include "sync/util/files/cloud_path.h"
#include "sync/util/files/storage_paths.h"
#include "sync/util/platform/user_dirs.h"
#include "sync/util/string/string_util.h"

const char kHomeMacro[] = "%HOME%";
const char kDownloadsMacro[] = "%DOWNLOADS%";
const char kFoldersStorageMacro[] = "%FOLDERS_STORAGE%";
const char kUserProfileMacro[] = "%USERPROFILE%";

namespace {

// Ends the expansion when a value contains its own macro name and would keep growing the path.
constexpr int kMaxExpansionPasses = 16;

// With a null fallback the empty answer is passed on, which leaves that macro unexpanded.
std::string ValueOr(const std::function<std::string()>& source, std::string (*fallback)()) {
    std::string value = source ? source() : std::string();
    return value.empty() && fallback != nullptr ? fallback() : value;
}

struct Sources {
    std::mutex mutex;
    PathMacroSources sources;
};

Sources& InstalledSources() {
    static Sources installed;
    return installed;
}

// Returns a copy so that the callbacks run without the sources mutex held.
PathMacroSources CurrentSources() {
    Sources& installed = InstalledSources();
    std::lock_guard<std::mutex> hold(installed.mutex);
    return installed.sources;
}

struct MacroTable {
    std::mutex mutex;
    PathMacroMap entries;

    MacroTable() {
        // Settled once: later changes of these values need a restart.
        PathMacroSources sources = CurrentSources();
        entries[kHomeMacro] = ValueOr(sources.home_folder, GetHomeFolder);
        entries[kDownloadsMacro] = ValueOr(sources.downloads_folder, GetUserDownloadsFolder);
    }
};

// The table is built inside this static's initialisation, so the home and downloads sources must
// not call back into GetPathMacros.
MacroTable& Table() {
    static MacroTable table;
    return table;
}

}  // namespace

void SetPathMacroSources(PathMacroSources sources) {
    Sources& installed = InstalledSources();
    std::lock_guard<std::mutex> hold(installed.mutex);
    installed.sources = std::move(sources);
}

PathMacroSources GetPathMacroSources() {
    return CurrentSources();
}

PathMacroMap GetPathMacros(const PathMacroMap& extras) {
    MacroTable& table = Table();
    PathMacroSources sources = CurrentSources();
    PathMacroMap result;
    {
        std::lock_guard<std::mutex> hold(table.mutex);
        // This source runs under the table mutex, which is not recursive: it must not expand
        // macros itself.
        table.entries[kFoldersStorageMacro] = ValueOr(sources.folders_storage, nullptr);
        result = table.entries;
    }
    // Extras go into this caller's copy only.
    for (const auto& [name, value] : extras) result[name] = value;
    // Written after the extras, so that it overrides an extra of the same name.
    result[kUserProfileMacro] = ValueOr(sources.user_profile, GetHomeFolder);
    return result;
}

namespace {

std::string ExpandWith(const std::string& path, const PathMacroMap& table) {
    std::string result = path;
    for (int pass = 0; pass < kMaxExpansionPasses; ++pass) {
        // Tested anew in each pass, because a replacement can change how the path begins.
        const bool cloud = IsCloudPath(result.c_str());
        bool replaced = false;
        for (const auto& [name, value] : table) {
            // An empty name would match everywhere and grow the text each pass.
            if (name.empty() || value.empty()) continue;
            if (cloud && name == "/") continue;
            if (StringReplaceFirst(result, name, value)) replaced = true;
        }
        // A pass without a replacement ends the work: "%HOME%/%HOME%" takes two passes to replace
        // and a third to find nothing left.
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

bool TryExpandPathMacros(const std::string& path, const PathMacroMap& extras, std::string* result) {
    // One snapshot of the table serves the check and the expansion.
    const PathMacroMap table = GetPathMacros(extras);
    if (!EmptyMacrosIn(path, table).empty()) return false;
    *result = ExpandWith(path, table);
    return true;
}
