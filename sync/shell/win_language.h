// The language table as the context-menu library loads it: the archive is
// the library's own resource "BIN" 111, the language the user's first
// preferred UI language, and the override file and the report lie beside the
// executable of the process that loaded the library.
//
// Text files may start with a byte-order mark, which is dropped; a file that
// is no UTF-8 is read in the system's ANSI code page. The table keeps its
// texts as UTF-8; callers turn them into UTF-16 where they show them.
//
// Threads: a load runs once, before the first menu; the table's own rules
// hold for its readers.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sync/lang/language_table.h"
#include "sync/util/data_container.h"

namespace shell {

// The resource that holds the language archive.
constexpr wchar_t kLanguageResourceType[] = L"BIN";
constexpr int kLanguageResourceId = 111;

// A file's bytes as the table reads them: UTF-8 without a leading
// byte-order mark.
std::string LanguageFileText(const uint8_t* bytes, size_t size);

// The ids a locale's ISO 639 and ISO 3166 names give ("pt-BR": "ptBR" then
// "pt"); English when the locale names no language.
LanguageTable::Choice LocaleLanguageChoice(const wchar_t* locale);
// The same for the user's first preferred UI language.
LanguageTable::Choice UserLanguageChoice();

struct LanguagePaths {
    std::wstring override_file;  // read when present
    std::wstring report;         // replaced when the override step reports
};
// The executable's path with ".lang.txt" and ".log" added.
LanguagePaths ProcessLanguagePaths();

// One load: the archive in `archive` (null or failed: none, so English), the
// chosen language, then the override file and its report.
LanguageTable::Outcome LoadLanguageArchive(LanguageTable& table, LanguageTable::Choice choice,
                                           std::shared_ptr<DataContainer> archive,
                                           const LanguagePaths& paths);
// The library's load: its own resource, the user's language, the process's
// paths.
LanguageTable::Outcome LoadModuleLanguage(LanguageTable& table, HMODULE module);

}  // namespace shell

#endif  // _WIN32
