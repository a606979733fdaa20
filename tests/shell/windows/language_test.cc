// Kelvo's language table under wine: the archive built into the library's
// resources, the language of the user's UI language, the override file beside
// the executable and its report, and a damaged archive falling back to English.
#ifdef _WIN32

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/windows/com_host.h"
#include "shell/windows/shell_fixture.h"
#include "shell/windows/wine_fixture.h"
#include "sync/lang/builtin_texts.h"
#include "sync/shell/win_language.h"
#include "sync/shell/win_text.h"
#include "sync/shell/win_zip_archive.h"

namespace {

// Ids into the language table. The override file names a text by its English wording instead, so
// "Share with %APPNAME%" there and id 260 here mean the same entry.
constexpr int kShareText = 260;
constexpr int kDownloadText = 261;
constexpr int kCancelText = 257;

// Bytes held in memory as an archive would be.
class HeldBytes : public DataContainer {
public:
    explicit HeldBytes(std::string bytes) : bytes_(std::move(bytes)) {}
    const uint8_t* GetData() const override {
        return reinterpret_cast<const uint8_t*>(bytes_.data());
    }
    uint64_t GetSize() const override { return bytes_.size(); }
    // Zero means no failure: the loader is told the container is fine, even for an empty string,
    // and has to find the damage in the bytes themselves.
    int32_t IsFailed() const override { return 0; }
    const uint8_t* Release() override { return GetData(); }

private:
    std::string bytes_;
};

// Every test starts with the library mapped as data. Loads go through Load, which names the locale
// outright, so the expected texts do not depend on the UI language of the machine.
class LanguageTest : public shell_test::WineFolderTest {
protected:
    void SetUp() override {
        WineFolderTest::SetUp();
        // Kelvo as a file of resources only: its code does not run.
        const std::wstring kelvo = shell_test::ProgramFolder() + L"\\Kelvo.dll";
        module_ = LoadLibraryExW(kelvo.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        // A fatal failure here skips the test's body but not TearDown, which is why that one
        // checks module_ for null.
        ASSERT_NE(module_, nullptr) << GetLastError();
        paths_ = {Path(L"host.exe.lang.txt"), Path(L"host.exe.log")};
    }
    void TearDown() override {
        if (module_ != nullptr) FreeLibrary(module_);
        WineFolderTest::TearDown();
    }

    std::shared_ptr<DataContainer> Resource() const {
        return std::make_shared<shell::ResourceData>(
            module_, MAKEINTRESOURCEW(shell::kLanguageResourceId), shell::kLanguageResourceType);
    }
    std::string ResourceBytes() const {
        auto resource = Resource();
        return std::string(reinterpret_cast<const char*>(resource->GetData()),
                           static_cast<size_t>(resource->GetSize()));
    }
    LanguageTable::Outcome Load(LanguageTable& table, const wchar_t* locale,
                                std::shared_ptr<DataContainer> archive) {
        return shell::LoadLanguageArchive(table, shell::LocaleLanguageChoice(locale),
                                          std::move(archive), paths_);
    }

    HMODULE module_ = nullptr;
    shell::LanguagePaths paths_;
};

TEST_F(LanguageTest, TheBuiltInArchiveListsItsLanguagesAndTheLocaleChoosesOne) {
    auto resource = Resource();
    ASSERT_EQ(resource->IsFailed(), 0);
    shell::ZipArchive zip;
    ASSERT_TRUE(zip.Open(resource));
    std::vector<uint8_t> version;
    EXPECT_TRUE(zip.ReadFile(L"version", version));

    struct Case {
        const wchar_t* locale;
        const char* share;
        const char* code;
    };
    // A locale can match in full or by its language alone. The archive lists German and Brazilian
    // Portuguese besides English, so de-AT finds no Austrian table and ends at "de", while pt-BR
    // matches in full.
    const Case cases[] = {
        {L"de-DE", "Mit Vantrel Vudi teilen", "de"},
        {L"de-AT", "Mit Vantrel Vudi teilen", "de"},
        {L"pt-BR", "Compartilhar com Vantrel Vudi", "ptBR"},
        // No plain "pt" in the archive: Portugal's Portuguese is English.
        {L"pt-PT", "Share with Vantrel Vudi", "en"},
        {L"fr-FR", "Share with Vantrel Vudi", "en"},
        {L"en-US", "Share with Vantrel Vudi", "en"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shell::WideToUtf8(c.locale));
        LanguageTable table;
        Load(table, c.locale, Resource());
        EXPECT_STREQ(table.Text(kShareText), c.share);
        EXPECT_STREQ(table.Text(kTextLanguageCode), c.code);
        // Untranslated texts stay English; nothing was reported without an
        // override file.
        EXPECT_STREQ(table.Text(kDownloadText + 1),
                     EnglishTextWithNames(kDownloadText + 1).c_str());
        EXPECT_FALSE(shell_test::Exists(paths_.report));
        const std::vector<LanguageRecord> languages = table.Languages();
        // The list counts built-in English and is the same whichever locale was chosen. The size
        // is asserted because the lines below index it.
        ASSERT_EQ(languages.size(), 3u);
        EXPECT_EQ(languages[0].name, "English");
        EXPECT_EQ(languages[1].name, "German");
        EXPECT_EQ(languages[2].name, "Portuguese (Brazil)");
        EXPECT_EQ(languages[2].id, LanguageCodeToId("ptBR"));
    }
}

TEST_F(LanguageTest, TheUsersUiLanguageGivesTheIdsOfItsLocale) {
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    ULONG count = 0;
    ULONG size = LOCALE_NAME_MAX_LENGTH;
    // The call writes a list of names, each ended by a null, with one more null at the end. Passed
    // on as a plain string, name is then the first, most preferred language. A list too long for
    // the buffer makes the call fail and stops the test here.
    ASSERT_TRUE(GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, name, &size));
    const LanguageTable::Choice user = shell::UserLanguageChoice();
    const LanguageTable::Choice locale = shell::LocaleLanguageChoice(name);
    EXPECT_EQ(user.full_id, locale.full_id);
    EXPECT_EQ(user.short_id, locale.short_id);
    const LanguageTable::Choice brazil = shell::LocaleLanguageChoice(L"pt-BR");
    EXPECT_EQ(brazil.full_id, LanguageCodeToId("ptBR"));
    // For pt-BR the full id comes from "ptBR", without the hyphen, and the short one from "pt".
    // The short id is what lets a region fall back to its language.
    EXPECT_EQ(brazil.short_id, LanguageCodeToId("pt"));
    const LanguageTable::Choice none = shell::LocaleLanguageChoice(L"no-such-place");
    EXPECT_EQ(none.short_id, LanguageCodeToId("en"));
}

TEST_F(LanguageTest, TheOverrideFileReplacesTextsAndTheReportListsWhatWasNotPlaced) {
    // A byte-order mark, a kept text, an unknown line and a replaced one.
    MakeFile(L"host.exe.lang.txt",
             "\xEF\xBB\xBF"
             "Cancel receiving\r\n?\r\n"
             "No such text anywhere\r\nSkipped\r\n"
             "Share with %APPNAME%\r\nTeilen mit Vudi\r\n");
    // The file is read as pairs of lines, the English text and then its replacement. A lone "?"
    // keeps what the archive gave, so "Cancel receiving" stays "Empfang abbrechen". The byte-order
    // mark must not become part of the first line, or that line would be reported as unknown.
    LanguageTable table;
    const LanguageTable::Outcome outcome = Load(table, L"de-DE", Resource());
    EXPECT_TRUE(outcome.translated);
    EXPECT_TRUE(outcome.reported);
    EXPECT_STREQ(table.Text(kShareText), "Teilen mit Vudi");
    EXPECT_STREQ(table.Text(kCancelText), "Empfang abbrechen");
    const std::string report = shell_test::ReadBytes(paths_.report);
    // rfind with position 0 asks whether the report starts with this text. An unknown line is
    // listed by its English half, without the replacement that followed it.
    EXPECT_EQ(report.rfind("*******\r\nList of unknown strings in the language file:\r\n*******\r\n"
                           "No such text anywhere\r\n\r\n\r\n"
                           "*******\r\nList of strings not found in the language file:\r\n",
                           0),
              0u)
        << report;
    EXPECT_EQ(report.find("Skipped"), std::string::npos);
    // Translated by the German file or the override: not listed.
    EXPECT_EQ(report.find("Cancel receiving\r\n"), std::string::npos);
    EXPECT_EQ(report.find("Remove from all devices\r\n"), std::string::npos);
    EXPECT_NE(report.find("\r\nEB\r\n"), std::string::npos);

    // A file in the system's code page rather than UTF-8.
    MakeFile(L"host.exe.lang.txt",
             "Remove from this device\r\nEntfernen \xFC"
             "berall\r\n");
    // The string above is split after \xFC because "b" and "e" are hex digits and would join the
    // escape. A lone FC byte is not valid UTF-8, so the file is read in the system's code page,
    // which the test takes to map it to a u with an umlaut.
    LanguageTable ansi;
    Load(ansi, L"en-US", Resource());
    std::wstring expected = L"Entfernen \u00FCberall";
    EXPECT_EQ(shell::Utf8ToWide(ansi.Text(259)), expected);
}

TEST_F(LanguageTest, ADamagedOrMissingArchiveLeavesEnglish) {
    const std::string good = ResourceBytes();
    ASSERT_GT(good.size(), 22u);
    std::string flipped = good;
    // Bytes 0 to 29 and the second half keep their values, so this archive still has its end
    // record and the damage lies in what comes before it.
    for (size_t i = 30; i < flipped.size() / 2; ++i) flipped[i] = static_cast<char>(~flipped[i]);
    const std::string cases[] = {
        std::string(),
        good.substr(0, good.size() / 2),
        flipped,
        std::string(4096, '\xFF'),
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        LanguageTable table;
        Load(table, L"de-DE", std::make_shared<HeldBytes>(bytes));
        EXPECT_STREQ(table.Text(kShareText), "Share with Vantrel Vudi");
        EXPECT_STREQ(table.Text(kTextLanguageCode), "en");
    }
    // A later load without an archive goes back to English whole.
    LanguageTable german;
    Load(german, L"de-DE", Resource());
    // Without this, the checks for English below would also pass on a table that had not taken
    // German in the first place.
    ASSERT_STREQ(german.Text(kShareText), "Mit Vantrel Vudi teilen");
    Load(german, L"de-DE", std::make_shared<HeldBytes>(good.substr(0, good.size() / 2)));
    EXPECT_STREQ(german.Text(kShareText), "Share with Vantrel Vudi");
    EXPECT_EQ(german.Languages().size(), 1u);
    // A library without the resource.
    const std::wstring ostrun = shell_test::ProgramFolder() + L"\\Ostrun.dll";
    HMODULE other = LoadLibraryExW(ostrun.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(other, nullptr);
    auto missing = std::make_shared<shell::ResourceData>(
        other, MAKEINTRESOURCEW(shell::kLanguageResourceId), shell::kLanguageResourceType);
    // Here the container itself reports the failure, unlike HeldBytes, so the load below covers
    // the other way an archive can be unusable.
    EXPECT_NE(missing->IsFailed(), 0);
    LanguageTable table;
    Load(table, L"de-DE", missing);
    EXPECT_STREQ(table.Text(kShareText), "Share with Vantrel Vudi");
    FreeLibrary(other);
}

// What a run of the child test expects its menu's first item to say.
constexpr wchar_t kExpectedItemVariable[] = L"VUDI_TEST_MENU_ITEM";

// This process's environment with the child's expectation set, as a block
// for CreateProcessW.
std::wstring ChildEnvironment(const std::wstring& expected) {
    // An environment block is a run of null-terminated "name=value" strings closed by an empty
    // one. Each entry is added with its own null; the string's terminator after the last entry
    // supplies the closing one.
    std::wstring block;
    wchar_t* strings = GetEnvironmentStringsW();
    for (const wchar_t* entry = strings; *entry != 0; entry += wcslen(entry) + 1) {
        const std::wstring text(entry);
        // The first 20 characters are the name with its "=". An inherited value is dropped,
        // without regard to case as Windows treats names, so the child cannot find two entries and
        // read the old one.
        if (_wcsnicmp(text.c_str(), L"VUDI_TEST_MENU_ITEM=", 20) != 0) block += text + L'\0';
    }
    FreeEnvironmentStringsW(strings);
    block += std::wstring(kExpectedItemVariable) + L"=" + expected + L'\0';
    return block;
}

class KelvoMenuLanguageTest : public shell_test::ShellObjectTest {};

// Run only when told what to expect (by the test below, and by
// scripts/run-windows-tests.sh under other UI languages): the first item of
// Kelvo's menu for an item outside any folder, loaded as Explorer would.
TEST_F(KelvoMenuLanguageTest, DISABLED_ChildShowsTheItemItExpects) {
    wchar_t expected[256] = {};
    // Zero means the variable is unset or empty. The test then skips rather than fails, for a run
    // of the disabled tests without an expectation.
    if (GetEnvironmentVariableW(kExpectedItemVariable, expected, 255) == 0)
        GTEST_SKIP() << "no expected item given";
    shell_test::SetRegistryText(HKEY_CURRENT_USER, shell_test::kUninstallKeyPath,
                                L"InstallLocation", Path(L"install"));
    shell_test::LoadedLibrary kelvo(L"Kelvo.dll", MakeFolder(L"lib"), L"Kelvo.dll");
    IContextMenu* menu = kelvo.Create<IContextMenu>(shell::kContextMenuUserClass, IID_IContextMenu);
    ASSERT_NE(menu, nullptr);
    shell_test::DropDataObject data({MakeFile(L"outside.txt", "x")});
    IShellExtInit* init = nullptr;
    // The item goes in through IShellExtInit before the menu is asked for, as the shell does it.
    // data lives on the stack and outlasts the menu, which is released at the end of the test.
    ASSERT_EQ(menu->QueryInterface(IID_IShellExtInit, reinterpret_cast<void**>(&init)), S_OK);
    EXPECT_EQ(init->Initialize(nullptr, &data, nullptr), S_OK);
    init->Release();
    HMENU popup = CreatePopupMenu();
    // A successful QueryContextMenu returns a count based on the command ids it used in the low
    // part of its result, so comparing with S_OK would fail. The popup starts empty, which makes
    // position 0 the library's first item.
    EXPECT_TRUE(SUCCEEDED(menu->QueryContextMenu(popup, 0, 100, 150, CMF_NORMAL)));
    wchar_t text[256] = {};
    GetMenuStringW(popup, 0, text, 255, MF_BYPOSITION);
    EXPECT_EQ(std::wstring(text), std::wstring(expected));
    DestroyMenu(popup);
    menu->Release();
}

// A copy of this program with Kelvo beside it shows the menu in this
// process's UI language, then with an override file beside the copy, whose
// report is written there too.
TEST_F(KelvoMenuLanguageTest, TheMenuSpeaksTheUsersLanguageAndTakesTheOverride) {
    const std::wstring folder = MakeFolder(L"program");
    const std::wstring program = folder + L"\\shell_windows_tests.exe";
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    ASSERT_TRUE(CopyFileW(self, program.c_str(), FALSE));
    ASSERT_TRUE(CopyFileW((shell_test::ProgramFolder() + L"\\Kelvo.dll").c_str(),
                          (folder + L"\\Kelvo.dll").c_str(), FALSE));
    // Both names are added to the full program name, ".exe" included, as with host.exe above.
    const std::wstring override_file = program + L".lang.txt";
    const std::wstring report = program + L".log";

    HMODULE copy =
        LoadLibraryExW((folder + L"\\Kelvo.dll").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(copy, nullptr);
    // The expectation is worked out from the same archive and UI language, with no override path,
    // so the test does not need a certain user language. The table is still read after
    // FreeLibrary, so its texts must not point into the module.
    LanguageTable expected;
    shell::LoadLanguageArchive(
        expected, shell::UserLanguageChoice(),
        std::make_shared<shell::ResourceData>(copy, MAKEINTRESOURCEW(shell::kLanguageResourceId),
                                              shell::kLanguageResourceType),
        {});
    FreeLibrary(copy);
    const std::wstring users_item = shell::Utf8ToWide(expected.Text(kShareText));
    struct Case {
        const char* override_text;  // null: no override file
        std::wstring item;
    };
    const Case cases[] = {
        {nullptr, users_item},
        {"Share with %APPNAME%\r\nGeteilt mit Vudi\r\nNot a text of ours\r\nx\r\n",
         L"Geteilt mit Vudi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shell::WideToUtf8(c.item));
        // A report left from an earlier case would spoil the check below. Having nothing to delete
        // is fine: the results are ignored.
        DeleteFileW(override_file.c_str());
        DeleteFileW(report.c_str());
        if (c.override_text != nullptr) {
            ASSERT_TRUE(shell_test::WriteBytes(override_file, c.override_text));
        }
        // Exit code 0 means no test failed, and a skipped test counts as that too, so
        // ChildEnvironment must hand over a non-empty item for the run to prove anything. The
        // filter keeps the child from running this test again and starting children without end.
        EXPECT_EQ(
            shell_test::RunCommand(
                L"\"" + program +
                    L"\" --gtest_brief=1 --gtest_also_run_disabled_tests "
                    L"--gtest_filter=KelvoMenuLanguageTest.DISABLED_ChildShowsTheItemItExpects",
                ChildEnvironment(c.item)),
            0u);
        const std::string written = shell_test::ReadBytes(report);
        if (c.override_text == nullptr) {
            EXPECT_FALSE(shell_test::Exists(report));
        } else {
            EXPECT_NE(written.find("List of unknown strings in the language file:\r\n*******\r\n"
                                   "Not a text of ours\r\n"),
                      std::string::npos)
                << written;
        }
    }
}

}  // namespace

#endif  // _WIN32
