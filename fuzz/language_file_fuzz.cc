// Feeds arbitrary bytes to the readers of the language files: as the
// translation file paired with an English file, as the English file itself,
// as the override file (with its report), and as a whole archive for the
// interface's localizer. Nothing may crash, and every text the table then
// holds must stay readable with the table's own bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/support/reached.h"
#include "sync/lang/language_table.h"
#include "sync/lang/language_text.h"
#include "sync/lang/localizer.h"

namespace {

fuzz_reach::Path g_translated("a text of the table translated from the input");
fuzz_reach::Path g_reported("the override step reported a line");

constexpr std::string_view kEnglish =
    "%dd %dh\nShare with %APPNAME%\nAll files (*.*)||*.*||\nen\n%ds\n";

// Every text keeps the conversions of its English text, so no format a
// caller fills can be made to read its arguments as something else.
void CheckTable(const LanguageTable& table) {
    for (int i = 0; i < kBuiltinTextCount; ++i) {
        const char* text = table.Text(i);
        if (text == nullptr || strlen(text) > table.TextBytes(i).size()) __builtin_trap();
        const std::string english = ReplaceAppNames(std::string(BuiltinText(i)));
        if (FormatSignature(table.TextBytes(i)) != FormatSignature(english)) __builtin_trap();
    }
}

}  // namespace

int LanguageFileFuzzOne(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (std::string_view line : SplitLanguageLines(input)) {
        const std::string decoded = DecodeLanguageLine(line);
        if (decoded.size() > line.size()) __builtin_trap();
        EscapeLanguageLine(decoded);
    }
    {
        LanguageTable table;
        table.ApplyLanguageFile(kEnglish, input);
        if (std::string_view(table.Text(kTextEtaDaysHours)) != "%dd %dh") g_translated.Hit();
        CheckTable(table);
        table.ApplyLanguageFile(input, input);
        CheckTable(table);
        std::string report;
        if (table.ApplyOverride(input, &report) &&
            report.find("unknown strings") != std::string::npos)
            g_reported.Hit();
        CheckTable(table);
    }
    auto localizer = Localizer::FromBytes(input, -1, "de");
    if (localizer->LocalizeUtf8("en") == nullptr) __builtin_trap();
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return LanguageFileFuzzOne(data, size);
}
#endif
