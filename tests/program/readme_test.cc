// The README against the program it describes: every log line it quotes is
// one the program writes, the options it names are in the usage text, the
// counting commands it gives count what the program stored, and a relative
// folder is taken from where the program starts, as it says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sync/util/base64.h"
#include "tests/program/program_launch.h"
#include "tests/program/started_program_test.h"
#include "tests/program/two_devices.h"
#include "tests/support/temp_folder.h"

namespace {

using program_test::ReadFile;
using Clock = std::chrono::steady_clock;
constexpr auto kReadmeLimit = std::chrono::seconds(60);

std::string Readme() {
    return ReadFile(std::string(VUDI_SOURCE_DIR) + "/README.md");
}

// Runs a shell command; its standard output, and its exit code in `code`.
std::string ReadmeShell(const std::string& command, int* code) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, count);
    const int status = pclose(pipe);
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

std::string ReadmeQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::vector<std::string> ReadmeLines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// The text as a regular expression that matches it and nothing else.
std::string RegexEscape(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (std::string(".^$|()[]{}*+?\\").find(c) != std::string::npos) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// ---- what the README quotes ----

// The markdown's text outside fenced blocks, and the bodies of the blocks.
struct Fences {
    std::string text;
    std::vector<std::string> blocks;
};

Fences SplitFences(const std::string& markdown) {
    Fences fences;
    bool fenced = false;
    std::string body;
    size_t start = 0;
    while (start < markdown.size()) {
        size_t end = markdown.find('\n', start);
        if (end == std::string::npos) end = markdown.size();
        const std::string line = markdown.substr(start, end - start);
        start = end + 1;
        if (line.rfind("```", 0) == 0) {
            if (fenced) fences.blocks.push_back(body);
            fenced = !fenced;
            body.clear();
            continue;
        }
        (fenced ? body : fences.text) += line + "\n";
    }
    return fences;
}

// The inline code spans outside fenced blocks, each with its line breaks and
// indentation folded into one blank, as the reader sees it.
std::vector<std::string> InlineCode(const std::string& markdown) {
    std::vector<std::string> spans;
    const std::string text = SplitFences(markdown).text;
    for (size_t open = text.find('`'); open != std::string::npos;) {
        const size_t close = text.find('`', open + 1);
        if (close == std::string::npos) break;
        std::string span;
        bool blank = false;
        for (char c : text.substr(open + 1, close - open - 1)) {
            if (c == '\n' || c == ' ') {
                blank = true;
                continue;
            }
            if (blank && !span.empty()) span += ' ';
            blank = false;
            span += c;
        }
        spans.push_back(span);
        open = text.find('`', close + 1);
    }
    return spans;
}

// The fenced shell block that holds `word`.
std::string FencedBlockWith(const std::string& markdown, const std::string& word) {
    for (size_t open = markdown.find("```sh\n"); open != std::string::npos;
         open = markdown.find("```sh\n", open + 1)) {
        const size_t body = open + 6;
        const size_t close = markdown.find("```", body);
        if (close == std::string::npos) break;
        const std::string block = markdown.substr(body, close - body);
        if (block.find(word) != std::string::npos) return block;
    }
    return std::string();
}

// The folder errors the README describes. A program test makes each happen
// and finds the very line in the log, so the check of quoted lines against
// the program's formats leaves them to it (their texts are made of several
// formats).
const char* const kFolderErrorLines[] = {
    "SF[...]: folder error 100 (scope 5): Can't open the destination folder.",
    "SF[...]: folder error 103 (scope 5): \"<dir>\" is now another folder than the one in use: "
    "the folder was moved away or replaced",
    "SF[...]: folder error 32796 (scope 5): Share's identifying .sync/ID file is missing "
    "(system error: <why>)",
};

bool IsCheckedLive(const std::string& span) {
    for (const char* line : kFolderErrorLines)
        if (span == line) return true;
    return false;
}

bool IsLogLine(const std::string& span) {
    for (const char* start :
         {"SF[...]: ", "Error while adding folder", "Config: ", "Start at login "})
        if (span.rfind(start, 0) == 0) return true;
    return false;
}

// ---- what the program writes ----

// The text of every string literal of a C++ source, adjacent literals joined
// as the compiler joins them; escapes other than \", \\ and \n are kept as
// written (none of them is in a log line's words).
std::vector<std::string> StringLiterals(const std::string& source) {
    std::vector<std::string> literals;
    bool joinable = false;  // only blanks since the last literal
    for (size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        if (c == '/' && i + 1 < source.size() && source[i + 1] == '/') {
            i = source.find('\n', i);
            if (i == std::string::npos) break;
            continue;
        }
        if (c == '/' && i + 1 < source.size() && source[i + 1] == '*') {
            i = source.find("*/", i + 2);
            if (i == std::string::npos) break;
            ++i;
            continue;
        }
        if (c == '\'') {
            for (++i; i < source.size() && source[i] != '\''; ++i)
                if (source[i] == '\\') ++i;
            joinable = false;
            continue;
        }
        if (c == '"' && i > 0 && source[i - 1] == 'R') {
            const size_t paren = source.find('(', i);
            if (paren == std::string::npos) break;
            const std::string ending = ")" + source.substr(i + 1, paren - i - 1) + "\"";
            const size_t end = source.find(ending, paren);
            if (end == std::string::npos) break;
            literals.push_back(source.substr(paren + 1, end - paren - 1));
            i = end + ending.size() - 1;
            joinable = false;
            continue;
        }
        if (c == '"') {
            std::string text;
            for (++i; i < source.size() && source[i] != '"'; ++i) {
                if (source[i] != '\\' || i + 1 >= source.size()) {
                    text += source[i];
                    continue;
                }
                const char escaped = source[++i];
                if (escaped == '"' || escaped == '\\')
                    text += escaped;
                else if (escaped == 'n')
                    text += '\n';
                else
                    text.append(1, '\\').append(1, escaped);
            }
            if (joinable && !literals.empty())
                literals.back() += text;
            else
                literals.push_back(text);
            joinable = true;
            continue;
        }
        if (c != ' ' && c != '\n' && c != '\t') joinable = false;
    }
    return literals;
}

std::vector<std::string> ProgramFormats() {
    std::vector<std::string> formats;
    const std::filesystem::path root = std::filesystem::path(VUDI_SOURCE_DIR) / "sync";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".cc" && extension != ".h")) continue;
        for (std::string& literal : StringLiterals(ReadFile(entry.path().string())))
            if (literal.find('%') != std::string::npos) formats.push_back(std::move(literal));
    }
    return formats;
}

// Whether a line the README quotes is one the format prints: the README's
// placeholders ("<path>", and "..." inside "SF[...]") stand for any text, and
// so does each conversion of the format ("%s", "%d", "%u", ...).
bool FormatPrints(const std::string& format, const std::string& quoted) {
    // Both sides as literal pieces between wildcards.
    auto pieces = [](const std::string& text, bool is_format) {
        std::vector<std::string> out(1);
        for (size_t i = 0; i < text.size(); ++i) {
            if (is_format && text[i] == '%') {
                if (i + 1 < text.size() && text[i + 1] == '%') {
                    out.back() += '%';
                    ++i;
                    continue;
                }
                ++i;
                while (i < text.size() &&
                       std::string("-+ #0:*.0123456789Ll").find(text[i]) != std::string::npos)
                    ++i;
                out.emplace_back();
                continue;
            }
            if (!is_format && text[i] == '<') {
                const size_t close = text.find('>', i);
                if (close != std::string::npos) {
                    i = close;
                    out.emplace_back();
                    continue;
                }
            }
            if (!is_format && text.compare(i, 3, "...") == 0) {
                i += 2;
                out.emplace_back();
                continue;
            }
            out.back() += text[i];
        }
        return out;
    };
    // A sample of the quoted line: each placeholder a word of its own; the
    // format's pieces must then take the whole sample in order.
    std::string sample;
    const std::vector<std::string> quoted_pieces = pieces(quoted, false);
    for (size_t i = 0; i < quoted_pieces.size(); ++i) sample += (i ? "X" : "") + quoted_pieces[i];
    const std::vector<std::string> format_pieces = pieces(format, true);
    if (format_pieces.size() == 1) return format_pieces[0] == sample;
    // The format's own words must make most of the line: "%s" alone, or
    // "Config: %s", prints anything and says nothing of the line.
    size_t format_text = 0;
    for (const std::string& piece : format_pieces) format_text += piece.size();
    if (format_text * 2 < sample.size()) return false;
    if (sample.compare(0, format_pieces.front().size(), format_pieces.front()) != 0) return false;
    const std::string& last = format_pieces.back();
    if (sample.size() < format_pieces.front().size() + last.size() ||
        sample.compare(sample.size() - last.size(), last.size(), last) != 0)
        return false;
    size_t at = format_pieces.front().size();
    const size_t end = sample.size() - last.size();
    for (size_t i = 1; i + 1 < format_pieces.size(); ++i) {
        const size_t found = sample.find(format_pieces[i], at);
        if (found == std::string::npos || found + format_pieces[i].size() > end) return false;
        at = found + format_pieces[i].size();
    }
    return true;
}

TEST(ReadmeTest, EveryLogLineItQuotesIsOneTheProgramWrites) {
    // The matcher itself: the right line matches, a misworded one does not.
    EXPECT_TRUE(FormatPrints("SF[%s]: folder errors of scope %d cleared",
                             "SF[...]: folder errors of scope <n> cleared"));
    EXPECT_TRUE(FormatPrints("SF[%s]: indexing finished%s, %u entries",
                             "SF[...]: indexing finished (first scan), <n> entries"));
    EXPECT_FALSE(FormatPrints("SF[%s]: folder errors of scope %d cleared",
                              "SF[...]: folder error <code> (scope <n>) was cleared"));
    EXPECT_FALSE(FormatPrints("SF[%s]: added \"%s\"", "SF[...]: added <path>"));
    EXPECT_FALSE(FormatPrints("%s", "Config: known folder <dir> kept"));
    EXPECT_FALSE(FormatPrints("Config: %s", "Config: known folder <dir> kept"));

    std::vector<std::string> quoted;
    for (const std::string& span : InlineCode(Readme()))
        if (IsLogLine(span) && !IsCheckedLive(span)) quoted.push_back(span);
    // The lines a user is told to watch are all there to check.
    ASSERT_GE(quoted.size(), 10u);
    const std::vector<std::string> formats = ProgramFormats();
    for (const std::string& line : quoted) {
        bool written = false;
        for (const std::string& format : formats) {
            if (FormatPrints(format, line)) {
                written = true;
                break;
            }
        }
        EXPECT_TRUE(written) << "the README quotes a log line the program does not write: " << line;
    }
}

// A user copies the examples and looks up what each key does: every key they
// use is among those the text names.
TEST(ReadmeTest, EveryKeyItsExamplesUseIsNamedInTheText) {
    const std::string readme = Readme();
    std::set<std::string> used;
    const std::regex key("\"([A-Za-z_][A-Za-z0-9_.]*)\"\\s*:");
    for (const std::string& block : SplitFences(readme).blocks)
        for (std::sregex_iterator it(block.begin(), block.end(), key), end; it != end; ++it)
            used.insert((*it)[1]);
    ASSERT_GE(used.size(), 10u);
    const std::vector<std::string> spans = InlineCode(readme);
    for (const std::string& name : used) {
        const std::string quoted = "\"" + name + "\"";
        bool named = false;
        for (const std::string& span : spans)
            if (span.rfind(quoted, 0) == 0) named = true;
        EXPECT_TRUE(named) << "the examples use \"" << name << "\", which the text never names";
    }
}

// The variables the commands read are the user's to set: each is documented.
TEST(ReadmeTest, EveryVariableTheCommandsReadIsDocumented) {
    const std::string readme = Readme();
    const std::regex variable("\\$\\{(VUDI_[A-Z0-9_]+)");
    std::set<std::string> read;
    for (const char* script : {"run.sh", "test.sh", "install-deps.sh", "as-caller.sh"}) {
        const std::string text = ReadFile(std::string(VUDI_SOURCE_DIR) + "/scripts/" + script);
        ASSERT_FALSE(text.empty()) << script;
        for (std::sregex_iterator it(text.begin(), text.end(), variable), end; it != end; ++it)
            read.insert((*it)[1]);
    }
    ASSERT_GE(read.size(), 2u);
    const std::vector<std::string> spans = InlineCode(readme);
    for (const std::string& name : read) {
        bool documented = false;
        for (const std::string& span : spans)
            if (span == name || span.find(name + "=") != std::string::npos) documented = true;
        EXPECT_TRUE(documented) << "the commands read " << name << ", which the README never names";
    }
}

std::set<std::string> Packages(const std::string& arguments) {
    int code = -1;
    const std::string out = ReadmeShell(
        ReadmeQuote(std::string(VUDI_SOURCE_DIR) + "/scripts/install-deps.sh") + " " + arguments,
        &code);
    EXPECT_EQ(code, 0) << out;
    std::set<std::string> packages;
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        packages.insert(out.substr(start, end - start));
    return packages;
}

// The run command installs what the program needs and nothing of the tests';
// the test command installs both.
TEST(ReadmeTest, TheRunCommandInstallsOnlyWhatTheProgramNeeds) {
    const std::set<std::string> program = Packages("--program --list");
    const std::set<std::string> all = Packages("--list");
    ASSERT_FALSE(program.empty());
    for (const std::string& package : program) EXPECT_EQ(all.count(package), 1u) << package;
    for (const char* needed : {"cmake", "ninja-build", "libssl-dev", "libsqlite3-dev"})
        EXPECT_EQ(program.count(needed), 1u) << needed;
    for (const char* test_only :
         {"clang", "llvm", "lld", "libgtest-dev", "libgmock-dev", "libbenchmark-dev",
          "clang-format", "universal-ctags", "iperf3", "curl", "wrk", "nginx-light", "dante-server",
          "microsocks", "tinyproxy", "sqlite3"}) {
        EXPECT_EQ(program.count(test_only), 0u) << test_only;
        EXPECT_EQ(all.count(test_only), 1u) << test_only;
    }
    const std::string run = ReadFile(std::string(VUDI_SOURCE_DIR) + "/scripts/run.sh");
    EXPECT_NE(run.find("./scripts/install-deps.sh --program\n"), std::string::npos) << run;
    int code = -1;
    ReadmeShell(
        ReadmeQuote(std::string(VUDI_SOURCE_DIR) + "/scripts/install-deps.sh") + " --tests 2>&1",
        &code);
    EXPECT_EQ(code, 2) << "an unknown argument is refused";
}

// ---- the program, run as the README says ----

class ReadmeProgramTest : public program_test::StartedProgramTest {
protected:
    std::string Secret(uint8_t seed) {
        ByteVector bytes(20);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed * 5 + i);
        return std::string("A").append(Base32Encode(bytes));
    }

    // Starts vudi in the test's folder on a file listing the folders (each
    // "dir" as written) and waits until each was indexed a first time.
    bool StartIndexing(const std::vector<std::string>& dirs) {
        std::string text =
            "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"folder_defaults.use_tracker\": "
            "false, "
            "\"shared_folders\": [";
        for (size_t i = 0; i < dirs.size(); ++i)
            text += std::string(i ? ", " : "") + "{\"secret\": \"" +
                    Secret(static_cast<uint8_t>(i + 1)) + "\", \"dir\": \"" + dirs[i] +
                    "\", \"use_tracker\": false, \"use_relay_server\": false, \"search_lan\": "
                    "false}";
        std::ofstream(dir_ + "/sync.conf") << text << "]}";
        pid_ = LaunchInTestFolder();
        const auto deadline = Clock::now() + kReadmeLimit;
        while (Clock::now() < deadline) {
            const std::string log = Log();
            size_t done = 0;
            for (size_t at = log.find("indexing finished (first scan)"); at != std::string::npos;
                 at = log.find("indexing finished (first scan)", at + 1))
                ++done;
            if (done >= dirs.size()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // vudi started in the test's folder, as a user starts it in theirs, on
    // the configuration "sync.conf" there; its output in "out.txt".
    pid_t LaunchInTestFolder() {
        return LaunchInTestFolder(
            {VUDI_EXECUTABLE, "--config", "sync.conf", "--storage", dir_ + "/store"},
            dir_ + "/out.txt");
    }

    // A program started in the test's folder, its output in `out_path`.
    pid_t LaunchInTestFolder(std::vector<std::string> args, const std::string& out_path) {
        program_test::ChildEnvironment env(dir_ + "/home");
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const char* work_dir = dir_.c_str();
        pid_t pid = fork();
        if (pid == 0) {
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            if (chdir(work_dir) != 0) _exit(126);
            execve(argv[0], argv.data(), env.Get());
            _exit(127);
        }
        return pid;
    }

    bool Stop() {
        kill(pid_, SIGTERM);
        int status = 0;
        const bool ended = waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

TEST_F(ReadmeProgramTest, TheHelpItPointsToNamesTheProgramAndEveryOptionItQuotes) {
    int code = -1;
    const std::string usage = ReadmeShell("env HOME=" + ReadmeQuote(dir_ + "/home") +
                                              " XDG_DATA_HOME=" + ReadmeQuote(dir_ + "/home") +
                                              " " + ReadmeQuote(VUDI_EXECUTABLE) + " --help 2>&1",
                                          &code);
    EXPECT_EQ(code, 0);
    EXPECT_NE(usage.find("Usage:\n\t  vudi [ options ... ]\n"), std::string::npos) << usage;
    const std::string readme = Readme();
    ASSERT_NE(readme.find("`vudi --help`"), std::string::npos);
    size_t options = 0;
    for (const std::string& span : InlineCode(readme)) {
        const size_t dashes = span.find("--");
        if (dashes != 0 && span.rfind("vudi --", 0) != 0) continue;
        const size_t start = span.find("--");
        const std::string option = span.substr(start, span.find(' ', start) - start);
        ++options;
        EXPECT_NE(usage.find("\t" + option + " "), std::string::npos)
            << "the README names " << option << ", which --help does not list:\n"
            << usage;
        // What the README says an option takes, the usage says too.
        if (span.find("/dev/stdin") != std::string::npos) {
            EXPECT_NE(usage.find("\"/dev/stdin\""), std::string::npos) << usage;
        }
    }
    EXPECT_GE(options, 3u);
}

// The README's counting commands, run on a storage folder with two folders
// (where a glob handed to one sqlite3 went wrong), count each folder's live
// entries: what is on disk, not what was removed.
TEST_F(ReadmeProgramTest, TheCountingCommandsCountEachFoldersLiveEntries) {
    if (system("command -v sqlite3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no sqlite3 command (the install script installs it)";
    const std::string one = dir_ + "/one", two = dir_ + "/two";
    for (const std::string& folder : {one, two}) ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (const char* name : {"/a", "/b", "/gone"}) std::ofstream(one + name) << "x";
    ASSERT_EQ(mkdir((one + "/sub").c_str(), 0700), 0);
    std::ofstream(one + "/sub/c") << "y";
    std::ofstream(two + "/only") << "z";
    ASSERT_TRUE(StartIndexing({one, two})) << Log();
    ASSERT_EQ(unlink((one + "/gone").c_str()), 0);
    const auto deadline = Clock::now() + kReadmeLimit;
    while (Clock::now() < deadline && Log().find("removed \"gone\"") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(Log().find("removed \"gone\""), std::string::npos) << Log();
    ASSERT_TRUE(Stop()) << Log();

    std::string block = FencedBlockWith(Readme(), "sqlite3");
    ASSERT_NE(block, "");
    // The block counts one folder's disk with a path of the README's own.
    const std::string example = "/srv/photos";
    const size_t at = block.find(example);
    ASSERT_NE(at, std::string::npos) << block;
    block.replace(at, example.size(), ReadmeQuote(one));
    int code = -1;
    const std::string out =
        ReadmeShell("STORE=" + ReadmeQuote(dir_ + "/store") + "; " + block, &code);
    ASSERT_EQ(code, 0) << out;
    // "<db>: <count>" for each folder, then the disk's count of the first.
    std::map<std::string, int> counts;
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(out.substr(start, end - start));
    ASSERT_EQ(lines.size(), 3u) << out;
    for (size_t i = 0; i < 2; ++i) {
        const size_t colon = lines[i].rfind(": ");
        ASSERT_NE(colon, std::string::npos) << lines[i];
        counts[lines[i].substr(0, colon)] = std::stoi(lines[i].substr(colon + 2));
    }
    std::vector<int> values;
    for (const auto& item : counts) values.push_back(item.second);
    std::sort(values.begin(), values.end());
    // "a", "b", "sub" and "sub/c" in one; "only" in the other; "gone" in none.
    EXPECT_EQ(values, (std::vector<int>{1, 4})) << out;
    EXPECT_EQ(lines[2], "4") << out;
}

TEST_F(ReadmeProgramTest, ARelativeFolderIsTakenFromTheFolderItIsStartedIn) {
    ASSERT_TRUE(StartIndexing({"relative/photos"})) << Log();
    ASSERT_TRUE(Stop()) << Log();
    struct stat info;
    EXPECT_EQ(stat((dir_ + "/relative/photos").c_str(), &info), 0);
    EXPECT_NE(Log().find("new folder database, indexing \"" + dir_ + "/relative/photos\""),
              std::string::npos)
        << Log();
}

// Started with sudo, the run command starts vudi through scripts/as-caller.sh:
// the program runs as the user who called sudo, with that user's home, and
// the storage folder it makes is theirs.
TEST_F(ReadmeProgramTest, StartedWithSudoTheProgramRunsAsTheUserWhoCalledIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another user";
    const std::string run = ReadFile(std::string(VUDI_SOURCE_DIR) + "/scripts/run.sh");
    ASSERT_NE(run.find("exec \"$repo/scripts/as-caller.sh\" \"$BUILD/vudi\" \"$@\""),
              std::string::npos)
        << run;
    const std::string as_caller =
        ReadmeQuote(std::string(VUDI_SOURCE_DIR) + "/scripts/as-caller.sh");
    int code = -1;
    // "nobody" called sudo.
    const std::string sudo =
        "env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin SUDO_USER=nobody "
        "SUDO_UID=65534 SUDO_GID=65534 ";
    EXPECT_EQ(
        ReadmeShell(sudo + as_caller + " sh -c 'id -u; id -g; echo \"$HOME\"; echo \"$USER\"'",
                    &code),
        "65534\n65534\n/nonexistent\nnobody\n");
    EXPECT_EQ(code, 0);
    // Root calling sudo, and root itself, stay root.
    EXPECT_EQ(ReadmeShell("env -i PATH=/usr/bin:/bin SUDO_UID=0 " + as_caller + " id -u", &code),
              "0\n");
    EXPECT_EQ(ReadmeShell("env -i PATH=/usr/bin:/bin " + as_caller + " id -u", &code), "0\n");

    // The program itself, on a configuration without the terms agreed: it
    // makes its storage folder and settings, then stops.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    const std::string place = dir_ + "/caller";
    ASSERT_EQ(mkdir(place.c_str(), 0777), 0);
    ASSERT_EQ(chmod(place.c_str(), 0777), 0);
    std::ofstream(place + "/sync.conf") << "{\"listening_port\": 0}";
    ASSERT_EQ(chmod((place + "/sync.conf").c_str(), 0644), 0);
    const std::string out =
        ReadmeShell("cd " + ReadmeQuote(place) + " && " + sudo + as_caller + " " +
                        ReadmeQuote(VUDI_EXECUTABLE) + " --config sync.conf --storage store 2>&1",
                    &code);
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(out.find("you must agree to the terms"), std::string::npos) << out;
    for (const std::string& made : {place + "/store", place + "/store/settings.dat"}) {
        struct stat info;
        ASSERT_EQ(stat(made.c_str(), &info), 0) << made << "\n" << out;
        EXPECT_EQ(info.st_uid, 65534u) << made;
        EXPECT_EQ(info.st_gid, 65534u) << made;
    }
}

// ---- the API's blocks, run as written in each set-up the README names ----

// What the configuration holds beside what keeps the device to itself, and
// the login the blocks are given as LOGIN (empty: none set).
struct ApiSetUp {
    const char* name;
    const char* config;
    const char* login;
    bool api_on;      // "/api": version 1
    bool folders_on;  // "/api/v2/"
    bool client_api;
    const char* off_logged;  // with version 1 off, why the log says it was refused
};

const ApiSetUp kApiSetUps[] = {
    {"web UI with a login, API on",
     "\"webui\": {\"listen\": \"127.0.0.1:0\", \"login\": \"admin\", \"password\": "
     "\"choose-one\"}, \"net.enable_api\": true",
     "admin:choose-one", true, true, false, ""},
    {"web UI without a login, API on",
     "\"webui\": {\"listen\": \"127.0.0.1:0\"}, \"net.enable_api\": true", "", true, true, false,
     ""},
    {"client API and no web UI", "\"client_api_enabled\": true, \"client_api_port\": PORT", "",
     false, true, true, "APIv1 is disabled, ignoring requests"},
    {"web UI, API off", "\"webui\": {\"listen\": \"127.0.0.1:0\"}", "", false, false, false,
     "the API is off (\"net.enable_api\")"},
};

class ReadmeApiTest : public ReadmeProgramTest, public ::testing::WithParamInterface<ApiSetUp> {
protected:
    bool StartApi(const ApiSetUp& setup) {
        std::string extra = setup.config;
        const size_t at = extra.find("PORT");
        if (at != std::string::npos) extra.replace(at, 4, std::to_string(program_test::FreePort()));
        std::ofstream(dir_ + "/sync.conf")
            << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"listening_port\": 0, "
               "\"folder_defaults.use_tracker\": false, \"folder_defaults.use_relay\": false, "
               "\"folder_defaults.lan_discovery_mode\": 0, \"directory_root\": \""
            << dir_ << "\", " << extra << "}";
        pid_ = LaunchInTestFolder();
        port_ = WaitForHttpPort();
        while (!port_.empty() && (port_.back() == '\n' || port_.back() == ' ')) port_.pop_back();
        return !port_.empty();
    }

    // A README line or block run by the shell in the test's folder, as a
    // user runs it: HOME, STORE and LOGIN set as the text says.
    std::string Run(const std::string& lines, const std::string& login, int* code) {
        std::string env = "cd " + ReadmeQuote(dir_) +
                          " && export HOME=" + ReadmeQuote(dir_ + "/home") +
                          " STORE=" + ReadmeQuote(dir_ + "/store") + "; ";
        if (!login.empty()) env += "export LOGIN=" + ReadmeQuote(login) + "; ";
        return ReadmeShell(env + lines, code);
    }

    // The block's own example address, port, secret and process id made this
    // test's.
    std::string Localized(std::string block, const std::string& secret) {
        for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                 {"127.0.0.1:8888", "127.0.0.1:" + port_},
                 {"<secret>", secret},
                 {"$(pidof vudi)", std::to_string(pid_)}}) {
            for (size_t at = block.find(from); at != std::string::npos;
                 at = block.find(from, at + to.size()))
                block.replace(at, from.size(), to);
        }
        return block;
    }

    std::string port_;
};

TEST_P(ReadmeApiTest, TheCommandStyleBlocksAnswerAsTheTextSays) {
    const ApiSetUp& setup = GetParam();
    ASSERT_TRUE(StartApi(setup)) << Log();
    const std::string readme = Readme();
    const std::string first = FencedBlockWith(readme, "method=get_version");
    const std::string forced = FencedBlockWith(readme, "&force=1");
    ASSERT_NE(first, "");
    ASSERT_NE(forced, "");
    // The folder the blocks add already holds a file: the first add is
    // refused with the code the text names, the forced one takes it.
    const std::string photos = dir_ + "/home/Sync/photos";
    ASSERT_EQ(system(("mkdir -p " + ReadmeQuote(photos)).c_str()), 0);
    std::ofstream(photos + "/kept.jpg") << "the user's";
    const std::string secret = Secret(40);
    std::vector<std::string> out;
    int code = -1;
    for (const std::string& line : ReadmeLines(Localized(first, secret))) {
        out.push_back(Run(line, setup.login, &code));
        EXPECT_EQ(code, 0) << line;
    }
    ASSERT_EQ(out.size(), 2u) << first;
    if (!setup.api_on) {
        // Off, as the text says: 400, or error 4 where the client API is
        // on; the log tells why.
        EXPECT_EQ(out[0].find("\"version\""), std::string::npos) << out[0];
        EXPECT_NE(out[0].find(setup.folders_on ? "\"error\":4" : "invalid request"),
                  std::string::npos)
            << setup.name << ": " << out[0];
        EXPECT_TRUE(program_test::WaitFor([&] {
            return Log().find(setup.off_logged) != std::string::npos;
        })) << Log();
        return;
    }
    EXPECT_NE(out[0].find("\"version\""), std::string::npos) << setup.name << ": " << out[0];
    EXPECT_NE(out[1].find("\"error\":105"), std::string::npos) << setup.name << ": " << out[1];
    EXPECT_NE(out[1].find("Add anyway?"), std::string::npos) << out[1];
    const std::string added = Run(Localized(forced, secret), setup.login, &code);
    EXPECT_NE(added.find("\"error\":0"), std::string::npos) << setup.name << ": " << added;
    // Without a secret: the refusal the text names.
    std::string bare = Localized(forced, secret);
    bare.replace(bare.find("&secret=" + secret), 8 + secret.size(), "");
    bare.replace(bare.find("photos"), 6, "other");
    const std::string refused = Run(bare, setup.login, &code);
    EXPECT_NE(refused.find("\"error\":205"), std::string::npos) << refused;
    EXPECT_NE(refused.find("SE_SM_NO_IDENTITY"), std::string::npos) << refused;
    // With a login set, the same request without it gets 401.
    if (*setup.login != '\0') {
        const std::string status =
            Run("curl -s -o /dev/null -w '%{http_code}' 'http://127.0.0.1:" + port_ +
                    "/api?method=get_version'",
                "", &code);
        EXPECT_EQ(status, "401");
    }
    EXPECT_TRUE(program_test::WaitFor([&] {
        return Log().find("\"" + photos + "\"") != std::string::npos;
    })) << Log();
    EXPECT_TRUE(std::ifstream(photos + "/kept.jpg").good());
}

TEST_P(ReadmeApiTest, TheFolderAndClientApiBlocksWorkAsWritten) {
    const ApiSetUp& setup = GetParam();
    if (!setup.folders_on) GTEST_SKIP() << "the blocks need the API, as the text says";
    ASSERT_TRUE(StartApi(setup)) << Log();
    const std::string readme = Readme();
    std::string folders = FencedBlockWith(readme, "/api/v2/folders");
    ASSERT_NE(folders, "");
    const std::string example = "/srv/photos";
    ASSERT_NE(folders.find(example), std::string::npos) << folders;
    folders.replace(folders.find(example), example.size(), dir_ + "/photos");
    std::string script = folders + "echo \"[$TOKEN] [$ID]\"\n";
    if (setup.client_api) {
        const std::string client = FencedBlockWith(readme, "/api/v3/client");
        ASSERT_NE(client, "");
        script += client + "echo \"[$CTOKEN]\"\n";
    }
    int code = -1;
    const std::string out = Run(script, setup.login, &code);
    EXPECT_EQ(code, 0) << out;

    std::smatch found;
    ASSERT_TRUE(
        std::regex_search(out, found, std::regex("\\[([^\\[\\]\" \n]+)\\] \\[([0-9]+)\\]\n")))
        << out;
    const std::string auth =
        *setup.login != '\0' ? "-u " + ReadmeQuote(setup.login) + " " : std::string();
    const std::string shown = Run("curl -s " + auth + "'http://127.0.0.1:" + port_ +
                                      "/api/v2/folders/" + found[2].str() + "'",
                                  "", &code);
    EXPECT_NE(shown.find("\"paused\":true"), std::string::npos) << shown;
    if (setup.client_api) {
        EXPECT_TRUE(std::regex_search(out, std::regex("\\[[A-Z2-7]+\\]\n$"))) << out;
        EXPECT_EQ(out.find("\"error\":4"), std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(SetUps, ReadmeApiTest, ::testing::ValuesIn(kApiSetUps),
                         [](const ::testing::TestParamInfo<ApiSetUp>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 if (isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

// Each refusal of the web server is told in the log with its reason, once
// however often it is repeated within the interval.
TEST_F(ReadmeProgramTest, EachRefusalIsLoggedOnceWithItsReason) {
    std::ofstream(dir_ + "/sync.conf")
        << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"listening_port\": 0, "
           "\"folder_defaults.use_tracker\": false, \"folder_defaults.use_relay\": false, "
           "\"folder_defaults.lan_discovery_mode\": 0, \"net.enable_api\": true, "
           "\"webui\": {\"listen\": \"127.0.0.1:0\"}}";
    pid_ = LaunchInTestFolder();
    std::string port = WaitForHttpPort();
    ASSERT_FALSE(port.empty()) << Log();
    while (!port.empty() && port.back() == '\n') port.pop_back();
    const std::string base = "http://127.0.0.1:" + port;
    struct Refusal {
        std::string curl;
        const char* logged;
    };
    const Refusal refusals[] = {
        {"-H 'Host: example.com' '" + base + "/api?method=get_version'",
         "Host is not this computer, refused"},
        {"-H 'Origin: http://example.com' '" + base + "/api?method=get_version'",
         "request sent from another site refused"},
        {"'" + base + "/api?method=set_prefs&device_name=x'",
         "APIv1: Can't run a command that changes state without valid token"},
        {"'" + base + "/gui/?action=getsyncfolders'", "action without a valid token, refused"},
        {"'" + base + "/nothing-here'", "no page or route at this path, refused"},
    };
    int code = -1;
    for (const Refusal& refusal : refusals) {
        // Twice: more wrong tokens would only be slowed down.
        for (int i = 0; i < 2; ++i) {
            const std::string status =
                ReadmeShell("curl -s -o /dev/null -w '%{http_code}' " + refusal.curl, &code);
            EXPECT_EQ(status, "400") << refusal.curl;
        }
    }
    for (const Refusal& refusal : refusals) {
        EXPECT_TRUE(program_test::WaitFor([&] {
            return Log().find(refusal.logged) != std::string::npos;
        })) << refusal.logged
            << "\n"
            << Log();
        const std::string log = Log();
        const size_t first = log.find(refusal.logged);
        EXPECT_EQ(log.find(refusal.logged, first + 1), std::string::npos)
            << "logged more than once: " << refusal.logged;
    }
}

// Whether a line of the log is the one the README quotes: "<dir>" is the
// folder's path, every other placeholder and the "..." of "SF[...]" any text.
bool LogShows(const std::string& log, const std::string& quoted, const std::string& dir) {
    std::string pattern;
    for (size_t i = 0; i < quoted.size(); ++i) {
        if (quoted.compare(i, 5, "<dir>") == 0) {
            pattern += RegexEscape(dir);
            i += 4;
        } else if (quoted[i] == '<' && quoted.find('>', i) != std::string::npos) {
            pattern += ".*";
            i = quoted.find('>', i);
        } else if (quoted.compare(i, 3, "...") == 0) {
            pattern += ".*";
            i += 2;
        } else {
            pattern += RegexEscape(std::string(1, quoted[i]));
        }
    }
    const std::regex line("\\] " + pattern + "$");
    for (const std::string& each : ReadmeLines(log))
        if (std::regex_search(each, line)) return true;
    return false;
}

// The folder errors the README describes are the lines a folder shows when
// it is moved away, replaced, or loses its ".sync/ID"; each clears as the
// README says, the last by its own recovery command.
TEST_F(ReadmeProgramTest, TheFolderErrorsItDescribesAreTheOnesAFolderShows) {
    const std::string readme = Readme();
    const std::vector<std::string> spans = InlineCode(readme);
    for (const char* line : kFolderErrorLines)
        ASSERT_NE(std::find(spans.begin(), spans.end(), line), spans.end())
            << "the README no longer quotes: " << line;
    const std::string moved = dir_ + "/moved", replaced = dir_ + "/replaced",
                      unmarked = dir_ + "/unmarked";
    for (const std::string& folder : {moved, replaced, unmarked}) {
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        std::ofstream(folder + "/kept.txt") << "the user's";
    }
    ASSERT_TRUE(StartIndexing({moved, replaced, unmarked})) << Log();

    // Moved away with nothing in its place; moved away and another made in
    // its place at once; its ".sync/ID" gone.
    ASSERT_EQ(rename(moved.c_str(), (moved + ".away").c_str()), 0);
    ASSERT_EQ(rename(replaced.c_str(), (replaced + ".away").c_str()), 0);
    ASSERT_EQ(mkdir(replaced.c_str(), 0700), 0);
    ASSERT_EQ(unlink((unmarked + "/.sync/ID").c_str()), 0);
    const std::string& gone = kFolderErrorLines[0];
    const std::string& other = kFolderErrorLines[1];
    const std::string& unmarked_line = kFolderErrorLines[2];
    EXPECT_TRUE(program_test::WaitFor([&] {
        const std::string log = Log();
        return LogShows(log, gone, moved) && LogShows(log, other, replaced) &&
               LogShows(log, unmarked_line, unmarked);
    })) << Log();
    // Nothing of the folders was taken as removed meanwhile.
    EXPECT_EQ(Log().find("removed \"kept.txt\""), std::string::npos) << Log();

    // Back at their paths; the README's command writes the marker back.
    ASSERT_EQ(rename((moved + ".away").c_str(), moved.c_str()), 0);
    ASSERT_EQ(rmdir(replaced.c_str()), 0);
    ASSERT_EQ(rename((replaced + ".away").c_str(), replaced.c_str()), 0);
    std::string command = FencedBlockWith(readme, ".sync/ID");
    ASSERT_NE(command, "");
    // The folder's id names its databases; its log lines end in its last
    // four digits.
    std::string id;
    const std::regex indexing(
        "SF\\[([0-9A-F]{4}):[0-9A-F]{4}\\]: new folder database, indexing \"" +
        RegexEscape(unmarked) + "\"");
    std::smatch found;
    const std::string log = Log();
    ASSERT_TRUE(std::regex_search(log, found, indexing)) << log;
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/store")) {
        const std::string name = entry.path().filename().string();
        names += name + "\n";
        if (std::regex_match(name, std::regex("[0-9A-F]{36}" + found[1].str() + "\\.[0-9]+\\.db")))
            id = name.substr(0, 40);
    }
    ASSERT_EQ(id.size(), 40u) << found[1].str() << "\n" << names;
    const std::string example = "/srv/photos";
    const size_t at = command.find(example);
    ASSERT_NE(at, std::string::npos) << command;
    command.replace(at, example.size(), ReadmeQuote(unmarked));
    const std::regex example_id("[0-9A-F]{40}");
    ASSERT_TRUE(std::regex_search(command, example_id)) << command;
    command = std::regex_replace(command, example_id, id);
    int code = -1;
    const std::string out = ReadmeShell(command, &code);
    ASSERT_EQ(code, 0) << command << out;
    EXPECT_TRUE(program_test::WaitFor([&] {
        const std::string now = Log();
        for (const char* cleared :
             {"folder error 100 (scope 5) cleared", "folder error 103 (scope 5) cleared",
              "folder error 32796 (scope 5) cleared"})
            if (now.find(cleared) == std::string::npos) return false;
        return true;
    })) << Log();
    EXPECT_EQ(Log().find("removed \"kept.txt\""), std::string::npos) << Log();
    EXPECT_TRUE(Stop()) << Log();
}

// The section on two devices, followed as a new user follows it: its first
// block makes the two configuration files, its start lines start both
// programs (the run command stands for the program it builds and starts;
// the ports are free ones), and its try-out lines show a file made on one
// device arriving on the other and a change made there coming back.
class ReadmeTwoDevicesTest : public ReadmeProgramTest {
protected:
    void TearDown() override {
        for (pid_t pid : pids_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        ReadmeProgramTest::TearDown();
    }

    // One line of the README run by the shell in the test's folder, in the
    // background; its output in "out.<n>.txt".
    pid_t StartLine(const std::string& line) {
        const pid_t pid =
            LaunchInTestFolder({"/bin/sh", "-c", "exec " + line},
                               dir_ + "/out." + std::to_string(pids_.size()) + ".txt");
        pids_.push_back(pid);
        return pid;
    }

    std::string InTestFolder(const std::string& lines, int* code) {
        return ReadmeShell("cd " + ReadmeQuote(dir_) + " && " + lines, code);
    }

    std::vector<pid_t> pids_;
};

TEST_F(ReadmeTwoDevicesTest, TwoDevicesSetUpAsItSaysKeepTheirFolderInStep) {
    const std::string readme = Readme();
    const size_t begin = readme.find("### Setting up two devices");
    ASSERT_NE(begin, std::string::npos);
    const std::string section = readme.substr(begin, readme.find("\n### ", begin + 1) - begin);

    // The files: the same secret in both, each device's port the other's
    // known host.
    std::string make = FencedBlockWith(section, "\"known_hosts\"");
    ASSERT_NE(make, "");
    std::vector<std::string> ports;
    for (size_t at = make.find("\"listening_port\": "); at != std::string::npos;
         at = make.find("\"listening_port\": ", at + 1)) {
        const size_t start = at + 18;
        ports.push_back(make.substr(start, make.find_first_not_of("0123456789", start) - start));
    }
    ASSERT_EQ(ports.size(), 2u) << make;
    for (const std::string& port : ports) {
        const std::string free_port = std::to_string(program_test::FreePort());
        for (size_t at = make.find(port); at != std::string::npos; at = make.find(port, at + 1))
            make.replace(at, port.size(), free_port);
    }
    int code = -1;
    const std::string made = InTestFolder(make, &code);
    ASSERT_EQ(code, 0) << made;

    const std::string start = FencedBlockWith(section, "--storage");
    const std::string run = "sudo ./scripts/run.sh ";
    size_t started = 0;
    for (const std::string& line : ReadmeLines(start)) {
        ASSERT_EQ(line.rfind(run, 0), 0u) << line;
        StartLine(ReadmeQuote(VUDI_EXECUTABLE) + " " + line.substr(run.size()));
        ++started;
    }
    ASSERT_EQ(started, 2u) << start;
    // As the section says: both logs show that the devices met.
    const auto met = [&](const char* store) {
        return ReadFile(dir_ + "/two/" + store + "/sync.log").find("]: Found peer ") !=
               std::string::npos;
    };
    ASSERT_TRUE(program_test::WaitFor([&] { return met("store-a") && met("store-b"); }))
        << ReadFile(dir_ + "/out.0.txt") << ReadFile(dir_ + "/out.1.txt");

    // Each "cat" shows what the last "echo" wrote, once it has arrived.
    const std::string tried = FencedBlockWith(section, "hello.txt");
    std::string written;
    size_t shown = 0;
    for (const std::string& line : ReadmeLines(tried)) {
        if (line.rfind("echo ", 0) == 0) {
            written = line.substr(5, line.find(" >") - 5) + "\n";
            const std::string out = InTestFolder(line, &code);
            ASSERT_EQ(code, 0) << out;
            continue;
        }
        ASSERT_EQ(line.rfind("cat ", 0), 0u) << line;
        std::string out;
        const auto deadline = Clock::now() + program_test::kDeviceLimit;
        while (Clock::now() < deadline) {
            out = InTestFolder(line + " 2>/dev/null", &code);
            if (out == written) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_EQ(out, written) << line << "\n"
                                << ReadFile(dir_ + "/out.0.txt") << ReadFile(dir_ + "/out.1.txt");
        ++shown;
    }
    EXPECT_EQ(shown, 2u) << tried;
    // Both ends still run: nothing above was a refusal to start.
    for (pid_t pid : pids_) EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
}

}  // namespace
