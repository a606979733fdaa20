/*
 * Checks how a language text is derived from the locale environment and that the OS name and
 * version texts have their expected form. The first case walks a table: for each row a guard
 * object clears four locale variables, the row sets the ones it names, and the resulting language
 * is compared. The guard's destructor restores the variables before the next row starts. The
 * environment belongs to the whole process, so nothing else may change it while a row runs.
 */
#include "sync/util/platform/platform_texts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "sync/util/version.h"

namespace {

// Sets the locale variables for one case and puts them back afterwards.
class LocaleVariables {
public:
    LocaleVariables() {
        for (int i = 0; i < 4; ++i) {
            // getenv may point into the environment itself, so the text is copied into saved_
            // before unsetenv can invalidate it.
            const char* value = getenv(kNames[i]);
            if (value != nullptr) saved_[i] = value;
            unsetenv(kNames[i]);
        }
    }
    ~LocaleVariables() {
        for (int i = 0; i < 4; ++i) {
            // An empty optional means the variable was absent, which is not the same as present
            // with empty text, so the two are restored differently.
            if (saved_[i])
                setenv(kNames[i], saved_[i]->c_str(), 1);
            else
                unsetenv(kNames[i]);
        }
    }
    // Null leaves the variable unset, as the constructor left it, while "" really sets an empty
    // text; the "empty LANGUAGE skipped" row depends on that difference.
    void Set(int index, const char* value) {
        if (value != nullptr) setenv(kNames[index], value, 1);
    }

private:
    // The order is that of the table's columns: Set(0) is language, Set(3) is lang.
    static constexpr const char* kNames[4] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::optional<std::string> saved_[4];
};

TEST(PlatformTextsTest, LanguageComesFromTheFirstLocaleVariableThatNamesOne) {
    struct Case {
        const char* label;
        const char* language;
        const char* all;
        const char* messages;
        const char* lang;
        const char* expected;
    } cases[] = {
        {"nothing set", nullptr, nullptr, nullptr, nullptr, "en"},
        {"LANG alone, encoding dropped", nullptr, nullptr, nullptr, "de_DE.UTF-8", "deDE"},
        {"modifier dropped", nullptr, nullptr, nullptr, "ca_ES@valencia", "caES"},
        {"LANGUAGE list, first wins", "pt_BR:pt:en", nullptr, nullptr, "fr_FR.UTF-8", "ptBR"},
        {"LC_ALL before LANG", nullptr, "ja_JP.UTF-8", nullptr, "fr_FR", "jaJP"},
        {"LC_MESSAGES before LANG", nullptr, nullptr, "ru_RU", "fr_FR", "ruRU"},
        {"C locale says nothing", nullptr, "C", nullptr, "it_IT.UTF-8", "itIT"},
        {"POSIX alone", nullptr, nullptr, nullptr, "POSIX", "en"},
        {"empty LANGUAGE skipped", "", nullptr, nullptr, "nl_NL", "nlNL"},
        {"plain pt is Brazilian", "pt", nullptr, nullptr, nullptr, "ptBR"},
        {"portuguese of Portugal", nullptr, nullptr, nullptr, "pt_PT.UTF-8", "ptPT"},
        {"plain es is Spain's", nullptr, nullptr, nullptr, "es", "esES"},
        {"mexican spanish kept", nullptr, nullptr, nullptr, "es_MX", "esMX"},
        {"traditional chinese script", "zh-Hant", nullptr, nullptr, nullptr, "zhTW"},
        {"simplified chinese script", "zh-Hans", nullptr, nullptr, nullptr, "zhCN"},
        {"taiwan locale", nullptr, nullptr, nullptr, "zh_TW.UTF-8", "zhTW"},
        {"english of the US", nullptr, nullptr, nullptr, "en_US.UTF-8", "enUS"},
    };
    for (const Case& c : cases) {
        LocaleVariables variables;
        variables.Set(0, c.language);
        variables.Set(1, c.all);
        variables.Set(2, c.messages);
        variables.Set(3, c.lang);
        EXPECT_EQ(GetSystemLanguage(), c.expected) << c.label;
    }
}

TEST(PlatformTextsTest, NameAndVersionTexts) {
    EXPECT_EQ(GetOSName(), "linux");
    const Version current = Version::GetCurrent();
    EXPECT_EQ(GetVersionString(), std::to_string(current.major) + "." +
                                      std::to_string(current.minor) + "." +
                                      std::to_string(current.build));
}

}  // namespace
