/*
 * Builds the core's texts in two stages: first a fresh table with no files behind it, later one
 * loaded from the archive in the storage folder. All the paths come from plain string work on the
 * executable's path and the storage folder. The table reads the installed archive, while the
 * localizer is given the shipped one, so both paths must be known before either is made.
 */
#include "sync/app/core_languages.h"

#include <limits.h>

#include <algorithm>
#include <memory>

#include "sync/lang/language_table.h"
#include "sync/lang/localizer.h"
#include "sync/logging/pnlog.h"
#include "sync/util/data_container.h"
#include "sync/util/files/file_ops.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/files/storage_paths.h"
#include "sync/util/platform/platform_texts.h"
#include "sync/util/posix/util_posix.h"

namespace {

constexpr char kArchiveName[] = "sync.lng";

// Empty when the path cannot be had or fills the buffer, where it may be cut short.
// SetUpCoreLanguages() then has no shipped archive and copies nothing.
std::string ExecutablePath() {
    char buffer[PATH_MAX];
    const uint32_t length = GetModuleFileName(nullptr, buffer, sizeof(buffer));
    if (length == 0 || length >= sizeof(buffer)) return std::string();
    return std::string(buffer, length);
}

// A file that cannot be read counts as different, so an installed archive that is not there yet
// gets copied. Sizes are compared first because std::equal would otherwise run past a shorter
// second buffer.
bool SameContents(const std::string& a, const std::string& b) {
    FileData first(a);
    FileData second(b);
    if (first.IsFailed() != 0 || second.IsFailed() != 0) return false;
    if (first.GetSize() != second.GetSize()) return false;
    return first.GetSize() == 0 ||
           std::equal(first.GetData(), first.GetData() + first.GetSize(), second.GetData());
}

}  // namespace

// For "/opt/sync/core" the shipped archive is "/opt/sync/sync.lng" and the override file
// "/opt/sync/core.lang.txt".
CoreLanguagePaths LanguagePathsFor(const std::string& executable, const std::string& storage) {
    CoreLanguagePaths paths;
    const size_t slash = executable.rfind('/');
    if (slash != std::string::npos)
        paths.shipped_archive = executable.substr(0, slash + 1) + kArchiveName;
    paths.installed_archive = storage + "/" + kArchiveName;
    if (!executable.empty()) paths.override_file = executable + ".lang.txt";
    paths.report = LanguageReportPath(executable, storage);
    return paths;
}

void InitLanguageTable() {
    InstallLanguageTable(std::make_shared<LanguageTable>(), LanguageFiles{});
}

void SetUpCoreLanguages(int32_t language) {
    const CoreLanguagePaths paths = LanguagePathsFor(ExecutablePath(), GetStoragePath());
    if (!paths.shipped_archive.empty() && FileExists(paths.shipped_archive) &&
        !SameContents(paths.shipped_archive, paths.installed_archive)) {
        LogMessage(LOG_CORE, "Installing '%s' to '%s'.", paths.shipped_archive.c_str(),
                   paths.installed_archive.c_str());
        CopyFile(paths.shipped_archive, paths.installed_archive);
    }
    auto table = std::make_shared<LanguageTable>();
    LanguageFiles files{paths.installed_archive, paths.override_file, paths.report};
    // Loaded before it is installed, so no reader of the installed table meets it half filled.
    table->Load(language, files);
    InstallLanguageTable(table, files);
    InstallLocalizer(
        std::make_shared<Localizer>(paths.shipped_archive, language, GetSystemLanguage()));
}
