/*
 * Builds a small zip of language files in a temporary folder and asks a Localizer for texts by
 * their English wording. The constructor takes the archive, a language id and the system's
 * language; the id decides unless it is -1. Lookups pair the lines of the English file with those
 * of the chosen one, and a text without a usable pair comes back in English with the program's
 * names filled in. The last test installs one Localizer for the whole process and takes it out
 * again at its end.
 */
#include "sync/lang/localizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sync/lang/language_table.h"
#include "sync/lang/localize.h"
#include "tests/support/language_archive.h"
#include "tests/support/temp_folder.h"

namespace {

// The position of a line ties it to its translation, so both lists need the same five texts in the
// same order. The last line holds the language's own code, and the first ends in \r\n to mix both
// kinds of line end.
const std::string kEnglishStrings =
    "Open %APPNAME%\r\n"
    "Two\\nlines\n"
    "Pause syncing\n"
    "%d files\n"
    "en";
const std::string kGermanStrings =
    "%APPNAME% öffnen\r\n"
    "Zwei\\nZeilen\n"
    "Synchronisierung anhalten\n"
    "%s Dateien\n"  // another conversion: not taken
    "de";

class LocalizerTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        archive_ = dir_ + "/sync.lng";
        // An entry named "German!de.txt" offers the language "German" with the code "de". The last
        // three entries break that form by a missing "!", a dot in the name or a folder, and must
        // not be offered. The "ptBR" file has six lines against the five English ones.
        ASSERT_TRUE(test_support::MakeLanguageArchive(
            dir_, archive_,
            {{"english.txt", kEnglishStrings},
             {"German!de.txt", kGermanStrings},
             {"Portuguese!pt.txt", "Abrir %APPNAME%\nDuas\\nlinhas\nPausar\n%d arquivos\npt"},
             {"Longer!ptBR.txt", "one line too many\na\nb\nc\nd\ne"},
             {"nobang.txt", "x"},
             {"Dot.first!xx.txt", "x"},
             {"sub!dir/Evil!ev.txt", "x"}}));
    }
    std::string archive_;
};

TEST_F(LocalizerTest, TranslatesByEnglishText) {
    Localizer localizer(archive_, LanguageCodeToId("de"), "en");
    EXPECT_EQ(localizer.LangCode(), "de");
    EXPECT_EQ(localizer.CurrentLanguage(), "German");
    EXPECT_EQ(localizer.Localize("Open %APPNAME%"), "Vantrel Vudi öffnen");
    // Lookups use decoded text: the file holds a backslash and an n, the key a real line feed.
    EXPECT_EQ(localizer.Localize("Two\nlines"), "Zwei\nZeilen");
    EXPECT_EQ(localizer.Localize("Pause syncing"), "Synchronisierung anhalten");
    EXPECT_EQ(localizer.Localize("%d files"), "%d files");
    EXPECT_EQ(localizer.Localize("en"), "de");
    const auto codes = localizer.LanguageCodes();
    EXPECT_EQ(codes.count("German"), 1u);
    EXPECT_EQ(codes.at("Portuguese"), "pt");
    EXPECT_EQ(codes.count("nobang.txt"), 0u);
    EXPECT_EQ(codes.count("Dot.first"), 0u);
    EXPECT_EQ(codes.count("sub"), 0u);
}

TEST_F(LocalizerTest, MissesComeBackWithTheNamesAndTheSamePointer) {
    Localizer localizer(archive_, LanguageCodeToId("de"), "en");
    const char* first = localizer.LocalizeUtf8("Quit %APPSHORTNAME%");
    EXPECT_STREQ(first, "Quit Vudi");
    // Callers keep the returned pointer, so a repeated miss has to give the same one rather than a
    // new copy.
    EXPECT_EQ(localizer.LocalizeUtf8("Quit %APPSHORTNAME%"), first);
    // 0xC3 opens a two-byte character and "(" can't continue it, so this isn't UTF-8 and the
    // caller's own pointer comes back.
    const char* invalid = "\xC3(";
    EXPECT_EQ(localizer.LocalizeUtf8(invalid), invalid);
    EXPECT_EQ(localizer.LocalizeUtf8(nullptr), nullptr);
}

TEST_F(LocalizerTest, ChoosesTheLanguage) {
    // An id of -1 leaves the choice to the system's language and 0 means English. In the "ptBR"
    // row the code stays "ptBR" although the file is refused and the texts are English.
    struct Case {
        const char* label;
        int32_t id;
        const char* system;
        const char* code;
        const char* open;
    } cases[] = {
        {"setting names German", LanguageCodeToId("de"), "pt", "de", "Vantrel Vudi öffnen"},
        {"system pt-PT falls back to pt", -1, "pt-PT", "pt", "Abrir Vantrel Vudi"},
        {"system ptPT falls back to pt", -1, "ptPT", "pt", "Abrir Vantrel Vudi"},
        {"a file with a line more is not used", -1, "ptBR", "ptBR", "Open Vantrel Vudi"},
        {"English needs no file", 0, "de", "en", "Open Vantrel Vudi"},
        {"unknown language", LanguageCodeToId("fr"), "de", "en", "Open Vantrel Vudi"},
    };
    for (const Case& c : cases) {
        Localizer localizer(archive_, c.id, c.system);
        EXPECT_EQ(localizer.LangCode(), c.code) << c.label;
        EXPECT_EQ(localizer.Localize("Open %APPNAME%"), c.open) << c.label;
    }
}

TEST(LocalizerCodeTest, WantedCodes) {
    // An id carries the letters of the code with the first in the lowest byte: 0x6564 is 0x64 'd',
    // then 0x65 'e', giving "de". With -1 the wanted code comes from the system's language, in
    // either spelling, "pt-PT" or "ptPT".
    struct Case {
        int32_t id;
        const char* system;
        const char* wanted;
    } cases[] = {
        {-1, "pt", "ptBR"},
        {-1, "pt-PT", "ptPT"},
        {-1, "es-MX", "esES"},
        {-1, "zh-Hant-TW", "zhTW"},
        {-1, "zhHans", "zhCN"},
        {-1, "en-GB", "enGB"},
        {-1, "", "en"},
        {0x6564, "fr", "de"},
        {0x52427470, "fr", "ptBR"},
        {0, "fr", "en"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Localizer::WantedCode(c.id, c.system), c.wanted) << c.system << " " << c.id;
}

TEST(LocalizerCodeTest, NoArchiveMeansEnglishWithNames) {
    Localizer localizer("/nonexistent/sync.lng", -1, "de");
    EXPECT_EQ(localizer.LangCode(), "en");
    EXPECT_EQ(localizer.Localize("Open %APPNAME%"), "Open Vantrel Vudi");
    auto damaged = Localizer::FromBytes("PK\x05\x06 broken", -1, "de");
    EXPECT_EQ(damaged->Localize("%APPSHORTNAME%"), "Vudi");
}

TEST_F(LocalizerTest, LookupsFromSeveralThreads) {
    auto localizer = std::make_shared<Localizer>(archive_, LanguageCodeToId("de"), "en");
    InstallLocalizer(localizer);
    std::vector<std::string> texts;
    for (int i = 0; i < 200; ++i) texts.push_back("text %APPNAME% " + std::to_string(i));
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (size_t i = 0; i < texts.size(); ++i) {
                    // The step of 37 starts the threads at different texts, 0, 37, 74 up to 185,
                    // so that first lookups and repeated ones of the same text meet.
                    const std::string& text = texts[(i + t * 37) % texts.size()];
                    const std::string expected =
                        "text Vantrel Vudi " + text.substr(text.rfind(' ') + 1);
                    if (LocalizeString(text.c_str()) != expected) ++wrong;
                }
                if (std::string(LocalizeString("Pause syncing")) != "Synchronisierung anhalten")
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(GetUILanguageCode(), "de");
    InstallLocalizer(nullptr);
    // With no Localizer installed even the names stay unfilled, and the caller's pointer comes
    // back.
    const char* plain = "untouched %APPNAME%";
    EXPECT_EQ(LocalizeString(plain), plain);
}

}  // namespace
