// The platform texts that requests to outside services carry: the operating
// system's name, the user's language and the application's version. Safe from
// any thread.
#pragma once

#include <string>

// "linux".
std::string GetOSName();
// The user's preferred language code ("en", "ptBR", "zhTW") from LANGUAGE,
// LC_ALL, LC_MESSAGES or LANG, the first one set and not "C" or "POSIX"
// (encoding and modifier dropped), through MapLanguageCode; "en" when none
// says.
std::string GetSystemLanguage();
// A locale's language ("pt_BR", "zh-Hant") as the language archives name
// it: "_" read as "-"; exactly "pt", "es", "zh-Hant" and "zh-Hans" become
// "ptBR", "esES", "zhTW" and "zhCN"; then every "-" is dropped.
std::string MapLanguageCode(std::string code);
// "major.minor.build" of this application.
std::string GetVersionString();
