// The core's texts at its start: the built-in English table, then the
// language archive installed into the storage folder from beside the
// executable, the language setting applied to it, and the interface's
// localizer over the archive the program was installed with.
//
// Threads: the core's start-up thread, once the settings are loaded.
#pragma once

#include <cstdint>
#include <string>

// The built-in English texts, before anything else reads them.
void InitLanguageTable();

// Copies "sync.lng" from the executable's folder into the storage folder
// when the two differ, then loads `language` (the "language" setting) and
// installs the localizer.
void SetUpCoreLanguages(int32_t language);

// Where the files of the texts lie for an executable and a storage folder.
struct CoreLanguagePaths {
    std::string shipped_archive;    // beside the executable
    std::string installed_archive;  // in the storage folder
    std::string override_file;
    std::string report;
};
CoreLanguagePaths LanguagePathsFor(const std::string& executable, const std::string& storage);
