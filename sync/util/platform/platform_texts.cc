#include "sync/util/platform/platform_texts.h"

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
        if (text.empty() || text == "C" || text == "POSIX") continue;
        return text;
    }
    return "en";
}

std::string GetVersionString() {
    return Version::GetCurrent().ToString(3);
}
