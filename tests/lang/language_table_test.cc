/*
 * Checks the table of interface texts: packing language codes into ids, replacing texts from an
 * archive, falling back to English, and applying an override file with its report. The fixture
 * writes a small archive into a temporary folder, and a load gets a language id and the fixture's
 * three paths. Lines of a translation belong to the lines of english.txt at the same position, so
 * the sample files must be kept in step. The final tests cover the process-wide table and reading
 * during loads.
 */
#include "sync/lang/language_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "sync/util/file_kinds.h"
#include "tests/support/language_archive.h"
#include "tests/support/temp_folder.h"

using namespace std::string_literals;

namespace {

// "english.txt" in its own order, with blank lines and a line that matches
// no built-in text.
const std::string kEnglish =
    "%dd %dh\r\n\r\n"
    "Share with %APPNAME%\n"
    "not a built-in text\n"
    "torrent is not valid bencoding\n"
    "All files (*.*)||*.*||\n"
    "en\n"
    "%ds\n"
    "%dm %ds\n";
// Blank lines do not count in the pairing: the two after the second text leave "kein Text" as the
// third line, opposite "not a built-in text".
const std::string kGerman =
    "%dT %dStd\n"
    "Mit %APPNAME% teilen\n\n\n"
    "kein Text\n"
    "Torrent ist kein gültiges Bencoding\n"
    "Alle Dateien (*.*)||*.*||\n"
    "de\n"
    "%s Sek\n"          // another conversion: not taken
    "%%APPNAME% %d\n";  // the names put in make a conversion: not taken
// In the fourth line C3 opens a two-byte UTF-8 sequence, whose second byte must be 80 to BF; 28 is
// outside that range.
const std::string kPortuguese =
    "%dd %dh\n"
    "Compartilhar com %APPSHORTNAME%\n"
    "nada\n"
    "torrent inv\xC3\x28lido\n"  // not UTF-8: not taken
    "Todos (*.*)||*.*||\n"
    "ptBR\n"
    "%ds\n"
    "an extra line\n";

class LanguageTableTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        files_.archive = dir_ + "/sync.lng";
        // Only paths are set for the override file and the report; neither file exists until a
        // test or a load writes it.
        files_.override_file = dir_ + "/vudi.lang.txt";
        files_.report = dir_ + "/vudi.log";
        // The entry name carries both parts of a language: "German!de.txt" is listed as German
        // with the code de. The "version" entry adds no language.
        ASSERT_TRUE(
            test_support::MakeLanguageArchive(dir_, files_.archive,
                                              {{"english.txt", kEnglish},
                                               {"German!de.txt", kGerman},
                                               {"Portuguese (Brazil)!ptBR.txt", kPortuguese},
                                               {"version", "7"}}));
    }

    LanguageFiles files_;
};

TEST(LanguageIdTest, CodesPackIntoIds) {
    // The first character goes into the lowest byte: 'e' is 0x65 and 'n' is 0x6E, which gives
    // 0x6E65.
    EXPECT_EQ(LanguageCodeToId("en"), 0x6E65);
    EXPECT_EQ(LanguageCodeToId("de"), 0x6564);
    EXPECT_EQ(LanguageCodeToId("ptBR"), 0x52427470);
    // Packing stops at the dot. Nothing before the dot gives 0, which differs from the -1 of an
    // empty string.
    EXPECT_EQ(LanguageCodeToId("de.txt"), 0x6564);
    EXPECT_EQ(LanguageCodeToId(".txt"), 0);
    EXPECT_EQ(LanguageCodeToId(""), -1);
    // A fifth character adds again from the lowest byte.
    EXPECT_EQ(LanguageCodeToId("abcda"), LanguageCodeToId("abcd") + 'a');
    // Id 0 also means English, so the two conversions are not exact inverses: "en" packs to
    // 0x6E65, not to 0.
    EXPECT_EQ(LanguageIdToCode(0), "en");
    EXPECT_EQ(LanguageIdToCode(0x6564), "de");
    EXPECT_EQ(LanguageIdToCode(0x52427470), "ptBR");
    EXPECT_EQ(LanguageIdToCode(-1), "");
}

TEST(LanguageTableBuiltinTest, StartsInEnglishWithTheNamesPutIn) {
    LanguageTable table;
    EXPECT_STREQ(table.Text(kTextEtaDaysHours), "%dd %dh");
    EXPECT_STREQ(table.Text(260), "Share with Vantrel Vudi");
    EXPECT_STREQ(table.Text(kTextLanguageCode), "en");
    // The s suffix keeps the zero bytes inside the literal; Text, read as a C string, ends at the
    // first of them.
    EXPECT_EQ(table.TextBytes(kTextAllFilesFilter), "All files (*.*)\0*.*\0"s);
    EXPECT_STREQ(table.Text(kTextAllFilesFilter), "All files (*.*)");
    // The numbers just below and just above the valid range give an empty string, not null.
    EXPECT_STREQ(table.Text(-1), "");
    EXPECT_STREQ(table.Text(kBuiltinTextCount), "");
    ASSERT_EQ(table.Languages().size(), 1u);
    EXPECT_EQ(table.Languages()[0].name, "English");
}

TEST_F(LanguageTableTest, TranslationsReplaceTheTextsTheyPairWith) {
    LanguageTable table;
    const LanguageTable::Outcome outcome = table.Load(LanguageCodeToId("de"), files_);
    EXPECT_TRUE(outcome.translated);
    EXPECT_FALSE(outcome.reported);
    EXPECT_STREQ(table.Text(kTextEtaDaysHours), "%dT %dStd");
    EXPECT_STREQ(table.Text(260), "Mit Vantrel Vudi teilen");
    EXPECT_STREQ(table.Text(kTextTorrentNotBencoded), "Torrent ist kein gültiges Bencoding");
    // Each "||" in the file has become one zero byte.
    EXPECT_EQ(table.TextBytes(kTextAllFilesFilter), "Alle Dateien (*.*)\0*.*\0"s);
    EXPECT_STREQ(table.Text(kTextLanguageCode), "de");
    // Its conversions differ from the English text's: the English one stays.
    EXPECT_STREQ(table.Text(kTextEtaSeconds), "%ds");
    EXPECT_STREQ(table.Text(kTextEtaMinutesSeconds), "%dm %ds");
    // Not in the file at all.
    EXPECT_STREQ(table.Text(kTextTorrentNoPieceHashes), "torrent contains no piece hashes");

    const std::vector<LanguageRecord> languages = table.Languages();
    ASSERT_EQ(languages.size(), 3u);
    EXPECT_EQ(languages[0].name, "English");
    EXPECT_EQ(languages[1].name, "German");
    EXPECT_EQ(languages[1].id, 0x6564);
    EXPECT_EQ(languages[2].name, "Portuguese (Brazil)");
    EXPECT_EQ(languages[2].file, "Portuguese (Brazil)!ptBR.txt");
}

TEST_F(LanguageTableTest, AnotherLanguageKeepsWhatItDoesNotTranslate) {
    LanguageTable table;
    // German goes in first so that there are texts to keep when the second load does not replace
    // them.
    table.Load(LanguageCodeToId("de"), files_);
    // The extra last line pairs with nothing; the line that is not UTF-8 is
    // not taken, so the German text of that number stays.
    EXPECT_TRUE(table.Load(LanguageCodeToId("ptBR"), files_).translated);
    // %APPSHORTNAME% puts in the short name, where %APPNAME% puts in the full one.
    EXPECT_STREQ(table.Text(260), "Compartilhar com Vudi");
    EXPECT_STREQ(table.Text(kTextLanguageCode), "ptBR");
    EXPECT_STREQ(table.Text(kTextTorrentNotBencoded), "Torrent ist kein gültiges Bencoding");
}

// A load that finds no translation puts the English texts back, unlike a second translated load,
// which keeps earlier texts it has no line for.
TEST_F(LanguageTableTest, LanguagesOutsideTheArchiveAreEnglish) {
    // "pt" packs to 0x7470, the low half of 0x52427470 for "ptBR", so ids must be compared whole.
    struct Case {
        const char* label;
        int32_t id;
    } cases[] = {
        {"plain pt is no language of the archive", LanguageCodeToId("pt")},
        {"the default looks for enus, then en", -1},
        {"English itself", 0},
    };
    for (const Case& c : cases) {
        LanguageTable table;
        // Without this load the English checks would pass even if nothing had been put back.
        table.Load(LanguageCodeToId("de"), files_);
        EXPECT_FALSE(table.Load(c.id, files_).translated) << c.label;
        EXPECT_STREQ(table.Text(kTextEtaDaysHours), "%dd %dh") << c.label;
        EXPECT_STREQ(table.Text(260), "Share with Vantrel Vudi") << c.label;
    }
}

TEST_F(LanguageTableTest, DamagedOrHostileArchivesLeaveEnglish) {
    // A German file alone is of no use, since its lines get their meaning from english.txt. The
    // large entry is 17 << 20 bytes, or 17 MiB; the long line is 1 << 20 characters without a line
    // break.
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> entries;
        std::string replace_with;  // bytes written over the archive when not empty
    } cases[] = {
        {"not a zip", {}, "PK\x03\x04 and nothing else"},
        {"english file missing", {{"German!de.txt", kGerman}}, ""},
        {"entry too large",
         {{"english.txt", kEnglish}, {"German!de.txt", std::string(17u << 20, 'a')}},
         ""},
        {"a megabyte line",
         {{"english.txt", kEnglish}, {"German!de.txt", std::string(1u << 20, 'x')}},
         ""},
    };
    for (const Case& c : cases) {
        // An empty entry list selects the raw bytes; otherwise a new archive is made at the
        // fixture's path.
        if (!c.entries.empty()) {
            ASSERT_TRUE(test_support::MakeLanguageArchive(dir_, files_.archive, c.entries))
                << c.label;
        } else {
            Put(files_.archive, c.replace_with);
        }
        LanguageTable table;
        table.Load(LanguageCodeToId("de"), files_);
        EXPECT_STREQ(table.Text(kTextEtaDaysHours), "%dd %dh") << c.label;
        EXPECT_STREQ(table.Text(260), "Share with Vantrel Vudi") << c.label;
    }
}

TEST_F(LanguageTableTest, OverrideFileAndItsReport) {
    // Lines come in pairs, a built-in text and then its replacement, and are applied over the
    // German load. So "%dT %dStd" becomes "%dD %dH", while the "?" pair leaves the German text
    // standing.
    Put(files_.override_file,
        "%dd %dh\n%dD %dH\n"
        "Share with %APPNAME%\n?\n"
        "no such text\nits translation is skipped\n"
        "en\nxx\n"
        "torrent contains no piece hashes\nkeeps %APPNAME% as it is: not taken\n");
    LanguageTable table;
    const LanguageTable::Outcome outcome = table.Load(LanguageCodeToId("de"), files_);
    EXPECT_TRUE(outcome.reported);
    EXPECT_STREQ(table.Text(kTextEtaDaysHours), "%dD %dH");
    EXPECT_STREQ(table.Text(260), "Mit Vantrel Vudi teilen");
    EXPECT_STREQ(table.Text(kTextLanguageCode), "xx");
    EXPECT_STREQ(table.Text(kTextTorrentNoPieceHashes), "torrent contains no piece hashes");

    const std::string report = Get(files_.report);
    const std::string unknown =
        "*******\r\nList of unknown strings in the language file:\r\n*******\r\n"
        "no such text\r\n"
        "\r\n\r\n";
    // The prefix must match exactly up to its closing blank lines, so a second entry in the list
    // of unknown texts would fail here.
    ASSERT_EQ(report.compare(0, unknown.size(), unknown), 0) << report;
    const std::string not_found =
        "*******\r\nList of strings not found in the language file:\r\n*******\r\n";
    // Starting at the length of the first section proves that the second heading follows it
    // directly.
    EXPECT_EQ(report.compare(unknown.size(), not_found.size(), not_found), 0) << report;
    // Untranslated texts are listed, escaped; texts with placeholders and the
    // translated ones are not.
    EXPECT_NE(report.find("torrent contains no piece hashes\r\n"), std::string::npos);
    EXPECT_NE(report.find("%ds\r\n"), std::string::npos);
    EXPECT_EQ(report.find("Share with"), std::string::npos);
    EXPECT_EQ(report.find("%dd %dh"), std::string::npos);
    // The line after an unknown text must be skipped with it, or it would be taken for a text
    // itself and shift the later pairs by one.
    EXPECT_EQ(report.find("its translation"), std::string::npos);
}

TEST_F(LanguageTableTest, NoOverrideFileWritesNoReport) {
    LanguageTable table;
    EXPECT_FALSE(table.Load(LanguageCodeToId("de"), files_).reported);
    struct stat info {};
    // A nonzero result means that no report exists, not even an empty one.
    EXPECT_NE(stat(files_.report.c_str(), &info), 0);
}

TEST_F(LanguageTableTest, ReportGoesToTheStorageFolderWhenTheProgramFolderIsReadOnly) {
    const std::string program = dir_ + "/program";
    const std::string storage = dir_ + "/storage";
    ASSERT_EQ(mkdir(program.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(storage.c_str(), 0700), 0);
    EXPECT_EQ(LanguageReportPath(program + "/vudi", storage), program + "/vudi.log");
    // A program folder that cannot be written to at all.
    EXPECT_EQ(LanguageReportPath(dir_ + "/gone/vudi", storage), storage + "/vudi.log");
    // Mode 0500 allows reading and entering the folder but not creating files in it.
    ASSERT_EQ(chmod(program.c_str(), 0500), 0);
    if (access(program.c_str(), W_OK) == 0) GTEST_SKIP() << "root writes anywhere";
    EXPECT_EQ(LanguageReportPath(program + "/vudi", storage), storage + "/vudi.log");
    // Puts write permission back, without which nothing in the folder can be created or removed.
    chmod(program.c_str(), 0700);
}

TEST_F(LanguageTableTest, InstalledTableFeedsTheCoreTexts) {
    auto table = std::make_shared<LanguageTable>();
    // From here on LoadLanguage, LanguageText and FormatEta work on this table and these paths for
    // the whole process.
    InstallLanguageTable(table, files_);
    EXPECT_TRUE(LoadLanguage(LanguageCodeToId("de")));
    char buffer[64];
    // 172800 + 10800 seconds are 2 days and 3 hours, which "%dT %dStd" turns into "2T 3Std".
    FormatEta(buffer, sizeof(buffer), 2 * 86400 + 3 * 3600);
    EXPECT_STREQ(buffer, "2T 3Std");
    // This result is not the translated flag: loading English succeeds here, while Load reports
    // translated as false for id 0.
    EXPECT_TRUE(LoadLanguage(0));
    FormatEta(buffer, sizeof(buffer), 2 * 86400 + 3 * 3600);
    EXPECT_STREQ(buffer, "2d 3h");
    // Removes the table so later tests do not inherit it. LoadLanguage then returns false, and
    // LanguageText still gives the built-in English.
    InstallLanguageTable(nullptr, LanguageFiles{});
    EXPECT_FALSE(LoadLanguage(0));
    EXPECT_STREQ(LanguageText(260), "Share with Vantrel Vudi");
}

TEST_F(LanguageTableTest, TextsStayReadableWhileLanguagesLoad) {
    LanguageTable table;
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // The text is copied while another thread loads, so the old one must stay readable
                // for that long.
                const std::string text = table.Text(kTextEtaDaysHours);
                // A failed ASSERT returns from the lambda only, ending this reader while the
                // others go on.
                ASSERT_TRUE(text == "%dd %dh" || text == "%dT %dStd") << text;
            }
        });
    }
    // Even turns load German and odd ones English, so the text changes on each of the 20 loads.
    for (int i = 0; i < 20; ++i) table.Load(i % 2 ? 0 : LanguageCodeToId("de"), files_);
    // Must come before the joins, since the readers loop until they see it.
    stop = true;
    for (std::thread& reader : readers) reader.join();
}

}  // namespace
