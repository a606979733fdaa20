// The language a running program speaks, switched through its command API:
// a program of its own folder ships a language archive made by the real zip
// and an override file beside it; each "set_prefs&lang=..." loads the
// archive's texts into the core at once, which the override step's log line
// and report then show in that language.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "sync/lang/builtin_texts.h"
#include "sync/lang/language_text.h"
#include "tests/program/program_launch.h"
#include "tests/program/started_program_test.h"
#include "tests/support/gates.h"
#include "tests/support/language_archive.h"

namespace {

using program_test::Contains;
using program_test::CountOf;
using program_test::ReadFile;
using program_test::Shell;
using program_test::WaitFor;

std::string Builtin(int number) {
    return std::string(BuiltinText(number));
}

// The texts the archive carries: the override step's notice (207), the
// seconds left (270) and the bad-torrent error (168), in English and two
// translations, line by line.
constexpr int kNotice = 207, kSeconds = 270, kNotBencoded = 168;
const char kGermanNotice[] = "Beim Laden der Sprachdatei gab es Fehler.";
const char kPortugueseNotice[] = "Houve erros ao carregar o arquivo de idioma.";

class LanguageProgramTest : public program_test::StartedProgramTest {
protected:
    LanguageProgramTest() : StartedProgramTest({"/bin", "/texts"}) {}

    // The program in a folder of the test's own, so that what lies beside
    // it (the archive, the override file, the report) is this test's.
    void SetUp() override {
        StartedProgramTest::SetUp();
        executable_ = dir_ + "/bin/vudi";
        std::error_code error;
        std::filesystem::create_hard_link(VUDI_EXECUTABLE, executable_, error);
        if (error) std::filesystem::copy_file(VUDI_EXECUTABLE, executable_);
        const std::string english = EscapeLanguageLine(Builtin(kNotice)) + "\n" +
                                    EscapeLanguageLine(Builtin(kSeconds)) + "\n" +
                                    EscapeLanguageLine(Builtin(kNotBencoded)) + "\n";
        ASSERT_TRUE(test_support::MakeLanguageArchive(
            dir_ + "/texts", dir_ + "/bin/sync.lng",
            {{"english.txt", english},
             {"Deutsch!de.txt", std::string(kGermanNotice) + "\n%d Sek\nkein Bencoding\n"},
             {"Português (Brasil)!ptBR.txt",
              std::string(kPortugueseNotice) + "\n%ds restantes\nnão é bencoding\n"}}));
        // One pair the table cannot place, so every load writes its report.
        std::ofstream(executable_ + ".lang.txt") << "no such English text\nkein solcher Text\n";
    }

    bool Start() {
        const std::string port = Shell(
            "python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
            "print(s.getsockname()[1])'");
        std::ofstream(dir_ + "/sync.conf")
            << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"listening_port\": "
            << port.substr(0, port.find('\n'))
            << ", \"folder_defaults.use_tracker\": false, \"folder_defaults.use_relay\": false, "
               "\"folder_defaults.lan_discovery_mode\": 0, \"webui\": {\"listen\": "
               "\"127.0.0.1:0\"}, \"net.enable_api\": true}";
        pid_ = program_test::LaunchWithConfig(dir_, dir_ + "/sync.conf", -1, -1,
                                              executable_.c_str(), {});
        return WaitFor([this] {
            http_port_ = ReadFile(dir_ + "/store/http.port");
            return !http_port_.empty() && Contains(Command("get_version"), "version");
        });
    }
    std::string Command(const std::string& query) {
        return Shell("curl -s 'http://127.0.0.1:" + http_port_ + "/api?method=" + query +
                     "&pid_as_token=" + std::to_string(pid_) + "'");
    }
    std::string Report() { return ReadFile(executable_ + ".log"); }

    std::string executable_;
    std::string http_port_;
};

TEST_F(LanguageProgramTest, SetPrefsSwitchesTheCoresNumberedTextsWhileItRuns) {
    ASSERT_TRUE(Start()) << Log();
    // The archive shipped beside the program is installed into the storage
    // folder, and the start's load (English) reports in English.
    ASSERT_TRUE(WaitFor([this] { return Contains(Log(), Builtin(kNotice)); })) << Log();
    EXPECT_TRUE(
        Contains(Log(), "Installing '" + dir_ + "/bin/sync.lng' to '" + dir_ + "/store/sync.lng'."))
        << Log();
    EXPECT_EQ(ReadFile(dir_ + "/store/sync.lng"), ReadFile(dir_ + "/bin/sync.lng"));
    EXPECT_TRUE(Contains(Report(), "no such English text")) << Report();
    EXPECT_TRUE(Contains(Report(), "\n" + Builtin(kSeconds) + "\r\n")) << Report();

    // Each switch loads at once: the notice comes in the new language, and
    // the report no longer lists what that language translated.
    struct Step {
        const char* lang;
        const char* code;  // the code the answer gives back, its case kept
        std::string notice;
        size_t times;  // how often the notice is in the log by then
    };
    for (const Step& step :
         {Step{"de", "de", kGermanNotice, 1}, Step{"ptBR", "ptBR", kPortugueseNotice, 1},
          Step{"0", "en", Builtin(kNotice), 2}}) {
        SCOPED_TRACE(step.lang);
        const std::string answer = Command(std::string("set_prefs&lang=") + step.lang);
        EXPECT_TRUE(Contains(answer, std::string("\"lang_iso\":\"") + step.code + "\"")) << answer;
        EXPECT_TRUE(WaitFor([&] { return CountOf(Log(), step.notice) == step.times; })) << Log();
        const bool english = step.notice == Builtin(kNotice);
        // Line by line: "%ds" also ends "%dm %ds", which stays English.
        EXPECT_EQ(Contains(Report(), "\n" + Builtin(kSeconds) + "\r\n"), english) << Report();
        EXPECT_EQ(Contains(Report(), Builtin(kNotBencoded)), english) << Report();
        EXPECT_TRUE(Contains(Report(), "no such English text")) << Report();
    }
    // A language the archive does not hold is English.
    Command("set_prefs&lang=fr");
    EXPECT_TRUE(WaitFor([this] { return CountOf(Log(), Builtin(kNotice)) == 3; })) << Log();
}

TEST_F(LanguageProgramTest, TheChosenLanguageIsLoadedAgainAtTheNextStart) {
    ASSERT_TRUE(Start()) << Log();
    Command("set_prefs&lang=de");
    ASSERT_TRUE(WaitFor([this] { return Contains(Log(), kGermanNotice); })) << Log();
    Command("shutdown");
    int status = 0;
    ASSERT_TRUE(WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }));
    pid_ = -1;
    std::filesystem::remove(dir_ + "/store/sync.log");

    ASSERT_TRUE(Start()) << Log();
    EXPECT_TRUE(WaitFor([this] { return Contains(Log(), kGermanNotice); })) << Log();
    EXPECT_FALSE(Contains(Log(), Builtin(kNotice))) << Log();
    EXPECT_FALSE(Contains(Log(), "Installing '")) << "an archive already installed is kept";
}

}  // namespace
