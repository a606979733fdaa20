// The platform texts that requests to outside services carry: the operating
// system's name, the user's language and the application's version. Safe from
// any thread.
#pragma once

#include <string>

// "linux".
std::string GetOSName();
// The user's preferred language code ("en", "pt_BR") from LANGUAGE, LC_ALL,
// LC_MESSAGES or LANG, the first one set and not "C" or "POSIX"; "en" when
// none says.
std::string GetSystemLanguage();
// "major.minor.build" of this application.
std::string GetVersionString();
