// Translation of user-visible words and formats through the program's
// localizer (see localizer.h). Safe to call from any thread.
#pragma once

#include <string>

// The translated text with the product names put in, or the input pointer
// itself when no localizer is installed or the text is not UTF-8. The result
// belongs to the localizer: callers neither free it nor outlive the process's
// localizer with it.
const char* LocalizeString(const char* text);

// The code of the interface's language: each translation turns "en" into its
// own code.
std::string GetUILanguageCode();
