/*
 * Looks texts up in the installed localizer and gives the input pointer back when there is none,
 * so the language code is then "en".
 */
#include "sync/lang/localize.h"

#include "sync/lang/localizer.h"

const char* LocalizeString(const char* text) {
    std::shared_ptr<Localizer> localizer = InstalledLocalizer();
    if (localizer == nullptr || text == nullptr) return text;
    return localizer->LocalizeUtf8(text);
}

std::string GetUILanguageCode() {
    return LocalizeString("en");
}
