// Runs the built program with a private HOME and data folder, so nothing
// touches the real storage folder. Starts that would go on into the running
// core read a configuration file without the terms agreed, which ends the
// start once the options and the file are applied.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace {

// The exit code stays -1 when the program could not be started or did not exit normally, so a
// check for 0 or 1 fails in that case instead of passing by accident.
struct OptionsProgramRun {
    int exitCode = -1;
    std::string out;
};

// Wraps the text in single quotes, inside which the shell expands nothing. A single quote can't
// stand inside such a string, so each one closes the string, adds an escaped quote and opens it
// again: it's becomes 'it'\''s'. An empty text gives '', which still reaches the program as an
// empty argument.
std::string OptionsQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// True for files and folders alike, since only the success of stat counts. Any failure of stat
// reads as absent, not just a missing path.
bool OptionsExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// GoogleTest builds a new fixture object for each test, so the paths below are set afresh and
// nothing carries over from one test to the next.
class ProgramTest : public TempFolderTest {
protected:
    // The base class goes first because dir_ is used right after it. Only the home folder is made
    // here; its data folder is left out on purpose, so that a test can take its absence as proof
    // that the program wrote nothing.
    void SetUp() override {
        TempFolderTest::SetUp();
        home_ = dir_ + "/home";
        // A fatal failure here keeps the test body from running, so no program is started with a
        // home folder that is missing.
        ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
        storage_ = home_ + "/data/Vantrel Vudi";
    }

    // Standard output only, unless with_stderr.
    OptionsProgramRun Start(const std::vector<std::string>& args, bool with_stderr = false) {
        // The program runs with the temporary folder as its working directory, so relative
        // arguments such as "db" resolve there and not in the source tree. The two variables are
        // set for this one command only; the test process keeps its own. The paths and arguments
        // are quoted because they pass through a shell.
        std::string command = "cd " + OptionsQuote(dir_) + " && env HOME=" + OptionsQuote(home_) +
                              " XDG_DATA_HOME=" + OptionsQuote(home_ + "/data") + " " +
                              OptionsQuote(VUDI_EXECUTABLE);
        for (const std::string& arg : args) command.append(" ").append(OptionsQuote(arg));
        // Without with_stderr the error stream is dropped, so a message found in the output is
        // known to have gone to standard output. With it both streams share the pipe, and an exact
        // comparison then covers everything printed.
        command += with_stderr ? " 2>&1" : " 2>/dev/null";
        OptionsProgramRun run;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return run;
        char buffer[4096];
        size_t count;
        while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.out.append(buffer, count);
        // Must come after the loop has read to the end of the output: closing earlier could cut
        // the program off while it is still writing. It waits for the shell and returns a wait
        // status, not an exit code; on Linux an exit code of 1 arrives here as 256, hence the
        // macros below.
        int status = pclose(pipe);
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return run;
    }

    // Puts a file into the temporary folder and returns its full path. An existing file of that
    // name is replaced, which the loops that reuse one name rely on.
    std::string Write(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the program finds the whole text in the file.
        std::ofstream(path) << text;
        return path;
    }

    // Serves as HOME, while its data subfolder is passed as XDG_DATA_HOME.
    std::string home_;
    // The folder the program uses by default, when neither an option nor a configuration file
    // names another. It is only a path here; setup doesn't create it.
    std::string storage_;
};

// Builds one line of the option table: the option padded to 65 columns, a space, then the help
// text. "--webui" has 7 characters and gets 58 spaces of padding. The option may have at most 65
// characters, as the --decrypt row has; a longer one would wrap the unsigned subtraction and make
// the string constructor throw. An empty option gives a continuation line under the help column.
std::string UsageRow(const std::string& option, const std::string& help) {
    return "\t" + option + std::string(65 - option.size(), ' ') + " " + help + "\n";
}

// Checks the heading at the very start and the README line at the very end; the rows between may
// stand anywhere. Where two rows are joined into one search text, the second must follow the first
// directly.
void ExpectUsage(const std::string& out) {
    EXPECT_EQ(
        out.rfind("\nVantrel Vudi 3.1.2 (1076)\nUsage:\n\t  vudi [ options ... ]\nOptions:\n", 0),
        0u)
        << out;
    // The trailing space in these names only takes one column from the padding, so the text
    // searched for is the same as without it.
    EXPECT_NE(out.find(UsageRow("--help ", "Print this message") +
                       UsageRow("--version ", "Print the version")),
              std::string::npos)
        << out;
    // A configuration may come through a pipe; the note says how.
    EXPECT_NE(out.find(UsageRow("--config <path>", "Use a configuration file") +
                       UsageRow("",
                                "(path \"/dev/stdin\": read the file from standard input, "
                                "such as a pipe)")),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(UsageRow("--identity <user name>", "Creates user identity")),
              std::string::npos);
    EXPECT_NE(
        out.find(UsageRow("--webui", "Serve the web UI, by default at http://127.0.0.1:8888/gui/")),
        std::string::npos)
        << out;
    // The secret may come from standard input; the note says how.
    EXPECT_NE(out.find(UsageRow("--decrypt <secret|-> <db path> <encrypted folder> <output folder>",
                                "Decrypt encrypted folder") +
                       UsageRow("", "(secret \"-\": read from the first line of standard input)")),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(UsageRow("--upgradedb <path>",
                                "Upgrade databases in specified storage or upgrade a single db")),
              std::string::npos);
    EXPECT_NE(
        out.find(UsageRow("--desktop", "Run with a tray item and a window on a desktop session")),
        std::string::npos)
        << out;
    EXPECT_EQ(out.find("--uipath"), std::string::npos);
    // It ends naming the README, a file there is, instead of a help centre
    // there is not; never by a path of the disk the build ran on.
    const std::string last = "\nFor additional info see README.md in the program's source tree\n";
    // Guards the subtraction in the next line, which would wrap for an output shorter than the
    // expected ending. Being fatal, it leaves this function, but the calling test goes on.
    ASSERT_GE(out.size(), last.size()) << out;
    EXPECT_EQ(out.substr(out.size() - last.size()), last);
    // Ties the closing line to a real file: renaming or moving the README makes this fail until
    // the usage text is changed as well.
    EXPECT_TRUE(OptionsExists(std::string(VUDI_SOURCE_DIR) + "/README.md"));
    EXPECT_EQ(out.find(VUDI_SOURCE_DIR), std::string::npos) << out;
    EXPECT_EQ(out.find("help center"), std::string::npos) << out;
}

TEST_F(ProgramTest, HelpPrintsTheUsageAndSucceeds) {
    OptionsProgramRun run = Start({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    ExpectUsage(run.out);
    // Nothing is made or written: not even the storage folder.
    EXPECT_FALSE(OptionsExists(home_ + "/data"));
    // Names ignore case.
    OptionsProgramRun capitals = Start({"--HELP"});
    EXPECT_EQ(capitals.exitCode, 0);
    EXPECT_EQ(capitals.out, run.out);
}

TEST_F(ProgramTest, VersionPrintsTheVersionAndMakesNothing) {
    // Even beside a configuration file that would stop a start.
    const std::string bad = Write("bad.conf", "{");
    // The error stream is included, so the exact comparison also rules out a warning or a parse
    // error beside the version line. In the third case the broken file comes first on the command
    // line and still has no effect.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--version"}, {"--VERSION"}, {"--config", bad, "--version"}}) {
        SCOPED_TRACE(args.back());
        OptionsProgramRun run = Start(args, true);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, "Vantrel Vudi 3.1.2 (1076)\n");
        EXPECT_FALSE(OptionsExists(home_ + "/data"));
    }
    // A value after it is a stray argument, as for --help.
    OptionsProgramRun stray = Start({"--version", "now"}, true);
    EXPECT_EQ(stray.exitCode, 1);
    EXPECT_EQ(stray.out.rfind("Unexpected argument 'now' after --version\n", 0), 0u) << stray.out;
}

TEST_F(ProgramTest, ConfigWithoutValueFails) {
    OptionsProgramRun run = Start({"--config"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "Specify config file name.\n");
    EXPECT_FALSE(OptionsExists(storage_));
}

// One configuration text and the error it must cause. The message is held without its line end,
// which the loops add when they compare.
struct BadFile {
    const char* text;
    const char* message;
};

TEST_F(ProgramTest, MalformedConfigurationFailsWithoutWritingAnything) {
    // One case for each kind of refusal: a key outside its section, a wrong type, a number that is
    // no integer, a text that ends too early, and a bad value deep inside nested sections. The
    // port 88.5 passes as a number, so it is reported as an invalid value and not as an invalid
    // type.
    const BadFile cases[] = {
        {"{\"login\": \"admin\"}",
         "Error while parsing config file: Invalid key context: 'login' must be in webui config "
         "section"},
        {"{\"listening_port\": \"8888\"}",
         "Error while parsing config file: Invalid key type: 'listening_port' must be integer"},
        {"{\"listening_port\": 88.5}",
         "Error while parsing config file: Invalid value 88.500000 for key 'listening_port'"},
        {"{",
         "Error while parsing config file: Unexpected end of config file (are you missing '}') ?"},
        {"{\"folder_config\": {\"trackers\": [{\"addr\": \"tracker\"}]}}",
         "Error while parsing config file: Invalid value 'tracker' for key 'addr'"},
    };
    for (const BadFile& c : cases) {
        SCOPED_TRACE(c.text);
        std::string path = Write("bad.conf", c.text);
        // The file is parsed even though --help comes first, and its error wins over the usage
        // text. This differs from --version, which ignores a broken file.
        OptionsProgramRun run = Start({"--help", "--config", path});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, std::string(c.message) + "\n");
        EXPECT_FALSE(OptionsExists(storage_));
    }
}

TEST_F(ProgramTest, AManagementServerIsTakenFromTheOptionOrTheConfigurationFile) {
    const std::string plain = Write("ok.conf", "{\"device_name\": \"d\"}");
    const std::string managed =
        Write("managed.conf", "{\"management_server\": {\"host\": \"mgmt.example:8444\"}}");
    // Ending with --help lets the program apply the options and the file and then stop with 0, so
    // a refusal of the server setting would show as exit code 1.
    const std::vector<std::vector<std::string>> cases = {
        {"--server", "10.0.0.1", "--config", plain, "--help"},
        {"--config", managed, "--help"},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(args[1]);
        OptionsProgramRun run = Start(args);
        EXPECT_EQ(run.exitCode, 0) << run.out;
        EXPECT_EQ(run.out.find("not supported"), std::string::npos) << run.out;
    }
}

TEST_F(ProgramTest, TwoConfigurationFilesAreReadInOrder) {
    std::string first = dir_ + "/first";
    std::string second = dir_ + "/second";
    // Both folders exist beforehand, so a settings file missing from the second can't be explained
    // by a missing folder.
    ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
    std::string a = Write("a.conf", "{\"storage_path\": \"" + first + "\"}");
    std::string b =
        Write("b.conf", "{\"storage_path\": \"" + second + "\", \"listening_port\": 1234}");
    OptionsProgramRun run = Start({"--config", a, "--config", b});
    EXPECT_EQ(run.exitCode, 1) << run.out;
    // Exit code 1 alone could also mean a parse error; this text shows that both files were
    // accepted and that the start ended at the terms.
    EXPECT_NE(run.out.find("you must agree to the terms"), std::string::npos) << run.out;
    // The first file fixed the storage folder; the second was read too.
    EXPECT_TRUE(OptionsExists(first + "/settings.dat"));
    EXPECT_FALSE(OptionsExists(second + "/settings.dat"));
    EXPECT_FALSE(OptionsExists(storage_));

    // An error from the second file proves that it is parsed and not skipped once the first has
    // set the storage folder.
    std::string bad = Write("c.conf", "{\"webui\": 1}");
    OptionsProgramRun failed = Start({"--config", a, "--config", bad});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.out,
              "Error while parsing config file: Invalid key type: 'webui' must be map\n");
}

TEST_F(ProgramTest, IncompleteOptionsPrintTheUsageAndFail) {
    // The cases are a missing value, another option where the value should be, three values for
    // --decrypt, which takes four, and then none and two for --upgradedb, which takes one.
    const std::vector<std::vector<std::string>> cases = {
        {"--identity"},  {"--identity", "--debug"}, {"--decrypt", "s", "db", "enc"},
        {"--upgradedb"}, {"--upgradedb", "a", "b"},
    };
    for (const auto& args : cases) {
        // Names the case by its option and the number of arguments after it, such as "--decrypt
        // with 3", which keeps the two --identity cases apart.
        SCOPED_TRACE(args[0] + " with " + std::to_string(args.size() - 1));
        OptionsProgramRun run = Start(args);
        EXPECT_EQ(run.exitCode, 1);
        ExpectUsage(run.out);
    }
}

TEST_F(ProgramTest, UnknownOptionIsNamedInAWarning) {
    // The folder after the misspelt option is passed over together with it: the run still succeeds
    // instead of reporting a stray argument.
    OptionsProgramRun run = Start({"--storag", dir_, "--help"}, true);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.out.find("Warning: unknown option '--storag' is ignored"), std::string::npos)
        << run.out;
    OptionsProgramRun known = Start({"--debug", "--help"}, true);
    EXPECT_EQ(known.out.find("Warning"), std::string::npos) << known.out;
}

TEST_F(ProgramTest, OverlongStorageOptionIsRefused) {
    // A single name of 1100 characters is also past the 255 bytes that common Linux file systems
    // allow, so the expected text shows that the length itself was checked and not that making the
    // folder failed.
    std::string longPath = dir_ + "/" + std::string(1100, 's');
    OptionsProgramRun run = Start({"--storage", longPath});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("Storage path is too long"), std::string::npos) << run.out;
    EXPECT_FALSE(OptionsExists(dir_ + "/" + std::string(200, 's')));
    EXPECT_FALSE(OptionsExists(storage_));
}

TEST_F(ProgramTest, StorageOptionMakesAndUsesTheFolder) {
    // Neither level exists yet, so the program has to make the parent folder too.
    std::string storage = dir_ + "/store/nested";
    std::string empty = Write("empty.conf", "");
    // Whatever the umask, the folder that holds the keys is the owner's alone.
    mode_t previous = umask(0);
    OptionsProgramRun run = Start({"--config", empty, "--storage", storage});
    // Restored before any check, so that a failing assertion can't leave the open umask to the
    // tests that follow.
    umask(previous);
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_TRUE(OptionsExists(storage + "/settings.dat"));
    EXPECT_FALSE(OptionsExists(storage_));
    for (const std::string& folder : {dir_ + "/store", storage}) {
        struct stat info;
        ASSERT_EQ(stat(folder.c_str(), &info), 0);
        // The mask drops the file type bits that st_mode also holds and leaves the permissions.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
}

TEST_F(ProgramTest, AStorageFolderThatCannotBeUsedIsRefused) {
    // An ordinary file, used once as the storage folder itself and once as its parent; both must
    // give the same system error.
    std::string plain = Write("plain", "x");
    // The expected messages contain the temporary path, which is known only at run time, so the
    // cases hold strings of their own instead of using BadFile.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--storage"}, "Specify storage folder name.\n"},
        {{"--storage", plain}, "Can't use storage folder \"" + plain + "\": Not a directory\n"},
        {{"--storage", plain + "/store"},
         "Can't use storage folder \"" + plain + "/store\": Not a directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        OptionsProgramRun run = Start(c.args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, c.message);
        // Never the default folder instead, with a new identity.
        EXPECT_FALSE(OptionsExists(home_ + "/data"));
    }
}

// Returns bare names without the folder, in no particular order. A folder that can't be opened
// gives an empty list and no exception, so callers must check the size before they use an element.
std::vector<std::string> ListNames(const std::string& directory) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error))
        names.push_back(entry.path().filename().string());
    return names;
}

// The identity is made and installed, and the device folder made with a new
// secret: it holds the identity and this device's record, owner-only, and the
// state file keeps both.
TEST_F(ProgramTest, IdentityIsMadeWithTheDeviceFolderThatCarriesIt) {
    OptionsProgramRun run = Start({"--identity", "alice"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out.find("Failed"), std::string::npos) << run.out;
    struct stat info;
    ASSERT_EQ(stat((storage_ + "/sync.dat").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream in(storage_ + "/sync.dat", std::ios::binary);
    // The extra parentheses keep the compiler from reading this line as the declaration of a
    // function.
    const std::string state((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state is bencoded: a string is preceded by its length and an integer stands between i
    // and e. "4:name5:alice" is thus the key name directly followed by the value alice, and
    // "11:folder_typei1e" is folder_type with the value 1. Searching for key and value together
    // ties the value to its key.
    for (const char* key : {"8:identity", "4:name5:alice", "12:private_keys", "11:public_keys",
                            "11:folder_typei1e", "16:waiting_identityi0e"})
        EXPECT_NE(state.find(key), std::string::npos) << key;

    std::vector<std::string> names;
    // The storage folder holds other entries as well, such as sync.dat, so only names that begin
    // with this prefix are kept.
    for (const std::string& name : ListNames(storage_))
        if (name.rfind(".SyncUser", 0) == 0) names.push_back(name);
    // Fatal, because the first element is used next; it also makes sure that one run leaves
    // exactly one such folder.
    ASSERT_EQ(names.size(), 1u);
    const std::string folder = storage_ + "/" + names[0];
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((folder + "/identity.dat").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream identity(folder + "/identity.dat", std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(identity)),
                             std::istreambuf_iterator<char>());
    EXPECT_NE(stored.find("4:name5:alice"), std::string::npos);
    EXPECT_NE(stored.find("12:private_keys"), std::string::npos);
    const std::vector<std::string> devices = ListNames(folder + "/devices");
    ASSERT_EQ(devices.size(), 1u);
    // The device's record lies in a folder whose name has 32 characters; only the length is
    // checked, since the name isn't known beforehand.
    EXPECT_EQ(devices[0].size(), 32u);
    EXPECT_EQ(stat((folder + "/devices/" + devices[0] + "/info.dat").c_str(), &info), 0);
}

}  // namespace

namespace {

// A file that can't be opened reads as an empty string, so a caller that compares contents must
// first make sure that there are any.
std::string OptionsReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(ProgramTest, RefusalLeavesAnExistingSettingsFileAlone) {
    std::string good = Write("good.conf", "{\"listening_port\": 4321}");
    // This start also ends with 1, because the terms are not agreed, but only after the settings
    // have been written.
    ASSERT_EQ(Start({"--config", good}).exitCode, 1);
    std::string settings = storage_ + "/settings.dat";
    std::string before = OptionsReadAll(settings);
    // Without this check, a settings file that is missing both before and after would compare as
    // equal.
    ASSERT_FALSE(before.empty());
    ASSERT_NE(before.find("4321"), std::string::npos);

    // The port is valid and comes before the key that is refused, so the comparison at the end
    // shows that nothing from a refused file is saved, not even the part that parsed well.
    std::string bad = Write("bad.conf", "{\"listening_port\": 1111, \"use_upnp\": 0}");
    OptionsProgramRun run = Start({"--config", bad});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out,
              "Error while parsing config file: Invalid key type: 'use_upnp' must be boolean\n");
    EXPECT_EQ(OptionsReadAll(settings), before);
}

}  // namespace

namespace {

TEST_F(ProgramTest, DefaultFileIsReadOnlyWithoutConfigOption) {
    // The storage folder lies two levels below the home folder and has a space in its name, hence
    // mkdir -p and the quoting.
    std::string command = "mkdir -p " + OptionsQuote(storage_);
    ASSERT_EQ(system(command.c_str()), 0);
    std::ofstream(storage_ + "/sync.conf") << "{\"use_gui\": 1}";
    // Started without arguments, the program must find sync.conf in its default storage folder by
    // itself; the type error proves that it was read.
    OptionsProgramRun run = Start({});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out,
              "Error while parsing config file: Invalid key type: 'use_gui' must be boolean\n");

    std::string other = Write("other.conf", "{}");
    // The faulty sync.conf is still in place, so success here means that naming another file keeps
    // it from being read.
    OptionsProgramRun named = Start({"--config", other, "--help"});
    EXPECT_EQ(named.exitCode, 0) << named.out;
}

}  // namespace

namespace {

TEST_F(ProgramTest, AnArgumentNoOptionTakesShowsTheUsageInsteadOfStarting) {
    const std::string conf = Write("a.conf", "{}");
    // An argument ahead of any option gets the hint about "--", while a later one is reported with
    // the option it follows. In the fifth case --config takes one value, so b.conf is one too
    // many.
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"-h"}, "Unexpected argument '-h': options begin with \"--\"\n"},
        {{"help"}, "Unexpected argument 'help': options begin with \"--\"\n"},
        {{"help", "--config", conf}, "Unexpected argument 'help': options begin with \"--\"\n"},
        {{"--config", conf, "-h"}, "Unexpected argument '-h' after --config\n"},
        {{"--config", conf, "b.conf"}, "Unexpected argument 'b.conf' after --config\n"},
        {{"--debug", "help"}, "Unexpected argument 'help' after --debug\n"},
        {{"--webui", "-h"}, "Unexpected argument '-h' after --webui\n"},
    };
    // The usage text of a plain --help run serves as the reference, so each case must print its
    // own line followed by exactly that text.
    OptionsProgramRun help = Start({"--help"});
    ASSERT_EQ(help.exitCode, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        OptionsProgramRun run = Start(c.args, true);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, c.line + help.out);
        // Nothing started: not even the storage folder was made.
        EXPECT_FALSE(OptionsExists(home_ + "/data"));
    }
    // Values an option takes are no stray arguments.
    OptionsProgramRun values = Start({"--config", conf, "--storage", dir_ + "/s", "--help"}, true);
    EXPECT_EQ(values.exitCode, 0) << values.out;
    EXPECT_EQ(values.out, help.out);
}

TEST_F(ProgramTest, AConfigurationErrorIsPrintedOnceOnTheConsole) {
    // Must stay the same as the secret inside the second case below; if they differed, the search
    // for it in the output would prove nothing.
    const std::string secret = "AXXXXtypo";
    // In the last case the JSON escape stands for a zero byte inside the path. Code that takes the
    // path as a C string would end at "/srv/photos", so the whole value is refused.
    const BadFile cases[] = {
        {"{\"listening_port\": \"8888\"}",
         "Error while parsing config file: Invalid key type: 'listening_port' must be integer"},
        {"{\"shared_folders\": [{\"secret\": \"AXXXXtypo\", \"dir\": "
         "\"/srv/photos\"}]}",
         "Error while parsing config file: Invalid secret for shared folder \"/srv/photos\""},
        {"{\"shared_folders\": [{\"secret\": \"AA4EASCQLBQGQ4DYQCEJBGFAVCYLRQGI2\", \"dir\": "
         "\"/srv/photos\\u0000/etc\"}]}",
         "Error while parsing config file: Invalid value for key 'dir': it holds \\u0000"},
    };
    for (const BadFile& c : cases) {
        SCOPED_TRACE(c.text);
        std::string path = Write("bad.conf", c.text);
        // With both streams in one pipe, a message sent to each of them would appear twice and
        // fail the exact comparison.
        OptionsProgramRun run = Start({"--config", path}, true);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, std::string(c.message) + "\n");
        // The error names the folder that the secret belongs to, but must not repeat the secret
        // itself.
        EXPECT_EQ(run.out.find(secret), std::string::npos);
        EXPECT_FALSE(OptionsExists(storage_));
    }
    // A device name past its bound is refused, not stored.
    std::string named =
        Write("named.conf", "{\"device_name\": \"" + std::string(10 << 20, 'n') + "\"}");
    OptionsProgramRun run = Start({"--config", named}, true);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out,
              "Error while parsing config file: Invalid value for key 'device_name': longer than "
              "255 bytes\n");
}

TEST_F(ProgramTest, TheFilesStoragePathWinsOverTheStorageOptionWithAWarning) {
    std::string fromFile = dir_ + "/from-file";
    std::string fromOption = dir_ + "/from-option";
    // Only the folder named in the file is made beforehand. The one from the option is left out,
    // so its absence at the end shows that the option had no effect on the disk.
    ASSERT_EQ(mkdir(fromFile.c_str(), 0700), 0);
    std::string conf = Write("s.conf", "{\"storage_path\": \"" + fromFile + "\"}");
    OptionsProgramRun run = Start({"--config", conf, "--storage", fromOption}, true);
    EXPECT_EQ(run.exitCode, 1) << run.out;  // the terms are not agreed
    EXPECT_NE(run.out.find("Warning: --storage \"" + fromOption +
                           "\" is ignored: the configuration file's storage_path \"" + fromFile +
                           "\" is used\n"),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(OptionsExists(fromFile + "/settings.dat"));
    EXPECT_FALSE(OptionsExists(fromOption));

    // Both naming the same folder: nothing to warn about.
    OptionsProgramRun same = Start({"--config", conf, "--storage", fromFile + "/"}, true);
    EXPECT_EQ(same.out.find("Warning"), std::string::npos) << same.out;
}

}  // namespace
