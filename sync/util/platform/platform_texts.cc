/*
 * Supplies short texts about the system, the user's language and the application. The language is
 * read from the environment on each call, reduced to its locale part and then mapped to an archive
 * code; nothing is cached.
 */
#include "sync/util/platform/platform_texts.h"

#include <algorithm>
#include <cstdlib>

#include "sync/util/version.h"

std::string GetOSName() {
    return "linux";
}

std::string GetSystemLanguage() {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = getenv(name);
        if (value == nullptr || *value == '\0') continue;
        std::string text(value);
        // LANGUAGE lists several in order of preference; the first counts.
        text = text.substr(0, text.find(':'));
        // The encoding and modifier ("de_DE.UTF-8@euro") are no part of it.
        text = text.substr(0, text.find_first_of(".@"));
        // Tested after the cuts, so "C.UTF-8" counts as "C" and the next variable is tried.
        if (text.empty() || text == "C" || text == "POSIX") continue;
        return MapLanguageCode(text);
    }
    return "en";
}

std::string MapLanguageCode(std::string code) {
    // Must precede the comparisons: "zh_Hant" matches only once it reads "zh-Hant".
    std::replace(code.begin(), code.end(), '_', '-');
    if (code == "pt") {
        code = "ptBR";
    } else if (code == "es") {
        code = "esES";
    } else if (code == "zh-Hant") {
        code = "zhTW";
    } else if (code == "zh-Hans") {
        code = "zhCN";
    }
    std::erase(code, '-');
    return code;
}

std::string GetVersionString() {
    return Version::GetCurrent().ToString(3);
}
