/*
 * Writes through a LogClass into a temporary folder and reads back the file, its zip archives and
 * the ring of recent lines kept in memory. A line goes into the ring and, if a file is open, into
 * a buffer that reaches the file later, so most tests call Flush through Contents before reading.
 * Rotation moves a file that is too large to a pending name, packs it as a zip named by the time,
 * and starts a new file with its mark and header. The last part uses the process-wide log, which
 * must be pointed back at standard error afterwards.
 */
#include "sync/logging/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <unzip.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sync/logging/pnlog.h"
#include "tests/support/temp_folder.h"

namespace {

// True when `text` has the shape of `pattern`: '#' stands for one decimal
// digit, every other character for itself.
bool HasShape(const std::string& text, const std::string& pattern) {
    // Equal lengths let the loop index both texts together, and a tail beyond the pattern counts
    // as a mismatch.
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (pattern[i] == '#' ? !digit : text[i] != pattern[i]) return false;
    }
    return true;
}

// Answers the two settings from plain fields, so a test can change the limits of an open log
// between two calls.
class TestLog : public LogClass {
public:
    int32_t GetArchiveDays() override { return days; }
    int64_t GetMaxSizeMB() override { return size_mb; }

    // How many days archives are kept; 0 makes rotation delete the old file instead of packing it.
    int32_t days = 7;
    // The size that starts a rotation, in units of 1048576 bytes; zero or less switches it off.
    int64_t size_mb = 100;
};

// A missing file reads as an empty text, so a search for an absent line also succeeds when the
// file is not there.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

bool LogFileExists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Entries of a zip archive: name, compression method and contents.
struct ZipEntry {
    std::string name;
    int method;
    std::string content;
};

// Gives an empty list for a file that can't be opened as a zip. Tests rely on this to poll an
// archive that is still being written and to step over files that only carry an archive's name.
std::vector<ZipEntry> ReadZip(const std::string& path) {
    std::vector<ZipEntry> entries;
    unzFile zip = unzOpen64(path.c_str());
    if (!zip) return entries;
    for (int status = unzGoToFirstFile(zip); status == UNZ_OK; status = unzGoToNextFile(zip)) {
        unz_file_info64 info;
        char name[256];
        unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0);
        ZipEntry entry{name, static_cast<int>(info.compression_method), ""};
        if (unzOpenCurrentFile(zip) == UNZ_OK) {
            char buffer[65536];
            int got;
            // The result is 0 at the end of the entry and negative on an error; both end the loop
            // with what was read so far.
            while ((got = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0) {
                entry.content.append(buffer, static_cast<size_t>(got));
            }
            unzCloseCurrentFile(zip);
        }
        entries.push_back(entry);
    }
    unzClose(zip);
    return entries;
}

// Background compression runs on its own thread; give it a generous bound.
bool WaitUntil(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Asks once more, since the condition may have come true during the last sleep.
    return done();
}

// Gathers ring lines without their time. With only_new it reads from the log's own mark onward,
// otherwise from the oldest line. A stop_after of 0 or more makes the reader refuse the line after
// that many, and the refused line is not collected.
std::vector<std::string> Collect(LogClass& log, bool only_new, int stop_after = -1) {
    struct Reader {
        std::vector<std::string> lines;
        int stop_after;
        bool ended = false;
    } reader{{}, stop_after};
    auto callback = [](void* context, char* line) -> bool {
        auto* r = static_cast<Reader*>(context);
        // A null line is the log's call for the end of the walk. It comes only if no line was
        // refused.
        if (!line) {
            r->ended = true;
            return true;
        }
        std::string text(line);
        // The callback owns the line, a refused one too, so it is copied and freed before the
        // decision to stop.
        free(line);
        if (r->stop_after >= 0 && static_cast<int>(r->lines.size()) == r->stop_after) return false;
        // Drop the "[HH:MM:SS]  " head after checking its shape.
        EXPECT_TRUE(HasShape(text.substr(0, 12), "[##:##:##]  ")) << text;
        r->lines.push_back(text.substr(12));
        return true;
    };
    testing::internal::CaptureStdout();  // ForEachLine prints two counters
    if (only_new) {
        log.ForEachNewLine(callback, &reader);
    } else {
        log.ForEachLine(callback, &reader);
    }
    testing::internal::GetCapturedStdout();
    if (stop_after < 0) {
        EXPECT_TRUE(reader.ended);
    }
    return reader.lines;
}

class LogFileTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        log_.SetHeaderInfo(dir_.c_str());
    }
    void TearDown() override {
        // Closes the log before the fixture of the folder cleans up, so that no gathered line is
        // written into a folder that is gone.
        log_.Close();
        TempFolderTest::TearDown();
    }
    std::string LogPath() const { return dir_ + "/sync.log"; }
    // The file with every line written so far.
    std::string Contents() {
        log_.Flush();
        return ReadFile(LogPath());
    }
    std::string Archive(uint32_t n) const {
        return dir_ + "/sync.log." + std::to_string(n) + ".zip";
    }

    TestLog log_;
};

TEST_F(LogFileTest, NewFileHasMarkHeaderAndStampedLines) {
    ASSERT_TRUE(log_.Open(dir_.c_str(), "sync.log"));
    log_.Write("first line");
    // The second argument limits the text to 6 bytes, which leaves "second".
    log_.Write("second line with tail", 6);
    std::string content = Contents();

    struct utsname names {};
    ASSERT_EQ(uname(&names), 0);
    // The file opens with the UTF-8 mark, followed by what uname reports about the running system.
    // That part differs between machines and has to be built here.
    std::string header = std::string("\xEF\xBB\xBF") + "platform: " + names.sysname + " " +
                         names.release + " " + names.version + " " + names.machine + "\n" +
                         "version: 3.1.2.1076\n";
    ASSERT_EQ(content.substr(0, header.size()), header);
    std::string lines = content.substr(header.size());
    EXPECT_TRUE(HasShape(lines,
                         "[######## ##:##:##.###] first line\n"
                         "[######## ##:##:##.###] second\n"))
        << lines;
}

TEST_F(LogFileTest, FileIsOwnerOnlyAppendedAndNotOverStandardStreams) {
    WriteFile(LogPath(), "earlier run\n");
    // Wider rights than the log wants, to show that opening an existing file narrows them to 0600
    // as well.
    chmod(LogPath().c_str(), 0644);
    ASSERT_TRUE(log_.Open(dir_.c_str(), "sync.log"));
    log_.Write("now");
    struct stat info;
    ASSERT_EQ(stat(LogPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string content = Contents();
    // An existing file keeps its lines and gets no second header.
    EXPECT_EQ(content.rfind("earlier run\n", 0), 0u) << content;
    EXPECT_EQ(content.find("version:"), std::string::npos);
    for (int fd : {1, 2}) {
        struct stat stream;
        if (fstat(fd, &stream) != 0) continue;
        // Device and inode together name a file. Neither standard output nor standard error may
        // have been pointed at the log by opening it.
        EXPECT_FALSE(stream.st_dev == info.st_dev && stream.st_ino == info.st_ino) << fd;
    }

    log_.Close();
    unlink(LogPath().c_str());
    ASSERT_TRUE(log_.Open(dir_.c_str(), "sync.log"));
    ASSERT_EQ(stat(LogPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LogFileTest, UnopenablePathKeepsCurrentFile) {
    ASSERT_TRUE(log_.Open(dir_.c_str(), "sync.log"));
    std::string bad_folder = dir_ + "/missing";
    // A failed Open leaves the earlier file in use and its name unchanged, and the reason is
    // logged into that file.
    EXPECT_FALSE(log_.Open(bad_folder.c_str(), "other.log"));
    log_.Write("still here");
    std::string content = Contents();
    EXPECT_NE(content.find("] Can't open log file '" + bad_folder +
                           "/other.log':  2 No such file or directory\n"),
              std::string::npos)
        << content;
    EXPECT_NE(content.find("] still here\n"), std::string::npos);
    EXPECT_EQ(log_.GetFileName(), "sync.log");
}

TEST_F(LogFileTest, UnopenablePathWithoutFileGoesOnWithRingOnly) {
    std::string bad_folder = dir_ + "/missing";
    // With no earlier file to fall back on Open still reports success, and lines go to the ring
    // alone.
    EXPECT_TRUE(log_.Open(bad_folder.c_str(), "sync.log"));
    EXPECT_FALSE(log_.IsOpen());
    log_.Write("kept in memory");
    EXPECT_EQ(Collect(log_, false), std::vector<std::string>{"kept in memory"});
}

TEST_F(LogFileTest, StandardErrorAndClosing) {
    ASSERT_TRUE(log_.Open(dir_.c_str(), "sync.log"));
    // The name "_" sends lines to standard error. GetFileName goes on giving the name of the last
    // real file until the log is closed.
    ASSERT_TRUE(log_.Open("", "_"));
    EXPECT_EQ(log_.GetFileName(), "sync.log");
    testing::internal::CaptureStderr();
    log_.Write("to stderr");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("] to stderr\n"), std::string::npos);
    EXPECT_EQ(ReadFile(LogPath()).find("to stderr"), std::string::npos);

    ASSERT_TRUE(log_.Open("", ""));
    EXPECT_FALSE(log_.IsOpen());
    EXPECT_EQ(log_.GetFileName(), "");
}

TEST_F(LogFileTest, ErrorLinesReachTheConsoleOnceWhateverTheLogCanTake) {
    // Where the log writes, and whether a console was kept, as a started core
    // has them before the log opens, once it is open, and once its streams
    // went into the log.
    const struct {
        const char* name;
        const char* log_name;  // "_": standard error
        bool console_kept;
    } cases[] = {
        {"log on standard error", "_", false},
        {"log in its file, console on standard error", "sync.log", false},
        {"streams sent into the log, console kept", "sync.log", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the file of the case before, which would otherwise already hold the line looked
        // for.
        unlink(LogPath().c_str());
        ASSERT_TRUE(log_.Open(dir_.c_str(), c.log_name));
        const std::string console_path = dir_ + "/console";
        int console = open(console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(console, 0);
        // Passing -1 tells the log that no console was kept, and its console lines then go to
        // standard error.
        log_.SetConsole(c.console_kept ? console : -1);
        if (!c.console_kept) close(console);
        testing::internal::CaptureStderr();
        log_.WriteError("**** nothing can be saved");
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string shown = c.console_kept ? ReadFile(console_path) : err;

        // The console has the line once, as it is; the log has it as a line.
        EXPECT_EQ(shown.find("**** nothing can be saved\n"), shown.rfind("**** nothing")) << shown;
        EXPECT_NE(shown.find("**** nothing can be saved\n"), std::string::npos) << shown;
        // Read without a flush: WriteError has the line in the file by the time it returns.
        const std::string logged = std::string(c.log_name) == "_" ? err : ReadFile(LogPath());
        EXPECT_NE(logged.find("] **** nothing can be saved\n"), std::string::npos) << logged;
        EXPECT_EQ(log_.WriteConsole("raw"), c.console_kept);
        log_.SetConsole(-1);
        if (c.console_kept) {
            // Skips what was already shown, so that "raw" must be all that WriteConsole added,
            // with no stamp and no line feed.
            EXPECT_EQ(ReadFile(console_path).substr(shown.size()), "raw");
        }
    }
}

TEST_F(LogFileTest, RingKeepsTheLast512Lines) {
    for (int i = 0; i < 513; ++i) log_.Write(("line " + std::to_string(i)).c_str());
    EXPECT_EQ(log_.GetLineCount(), 512u);
    std::vector<std::string> lines = Collect(log_, false);
    ASSERT_EQ(lines.size(), 512u);
    EXPECT_EQ(lines.front(), "line 1");
    EXPECT_EQ(lines.back(), "line 512");

    // A reader that stops early gets no end call.
    EXPECT_EQ(Collect(log_, false, 3).size(), 3u);
}

TEST_F(LogFileTest, NewLineReaderFollowsItsMark) {
    EXPECT_TRUE(Collect(log_, true).empty());
    for (int i = 0; i < 3; ++i) log_.Write(("a" + std::to_string(i)).c_str());
    EXPECT_EQ(Collect(log_, true), (std::vector<std::string>{"a0", "a1", "a2"}));
    EXPECT_TRUE(Collect(log_, true).empty());

    log_.Write("b0");
    log_.Write("b1");
    log_.Write("b2");
    // Refusing the second line: it comes again next time.
    EXPECT_EQ(Collect(log_, true, 1), std::vector<std::string>{"b0"});
    EXPECT_EQ(Collect(log_, true), (std::vector<std::string>{"b1", "b2"}));

    // Lines that wrap onto the mark send the reader back to the oldest line.
    for (int i = 0; i < 512; ++i) log_.Write(std::string("c").append(std::to_string(i)).c_str());
    std::vector<std::string> lines = Collect(log_, true);
    ASSERT_EQ(lines.size(), 512u);
    EXPECT_EQ(lines.front(), "c0");
    EXPECT_EQ(lines.back(), "c511");
    EXPECT_TRUE(Collect(log_, true).empty());
}

TEST_F(LogFileTest, FullRingReaderRefusingFirstLineLosesNothing) {
    // The ring then holds x88 to x599. Refusing the first line must leave the mark where it is,
    // although the writer has gone round past it.
    for (int i = 0; i < 600; ++i) log_.Write(std::string("x").append(std::to_string(i)).c_str());
    EXPECT_TRUE(Collect(log_, true, 0).empty());
    EXPECT_EQ(Collect(log_, true).size(), 512u);
}

TEST_F(LogFileTest, RotatesPastTheSizeIntoOneEntryZip) {
    log_.size_mb = 1;
    ASSERT_TRUE(log_.Open(dir_.c_str(), "sync.log"));
    // A line takes 100000 characters, a 24-character stamp and a line feed. Ten lines come to
    // 1000250 bytes, which stays below 1048576 even with the header; the eleventh makes it
    // 1100275.
    std::string block(100000, 'x');
    time_t before = time(nullptr);
    std::string written;
    int lines = 0;
    while (log_.ListArchives().empty() && !LogFileExists(LogPath() + ".pending") && lines < 20) {
        std::string before_write = Contents();
        log_.Write(block.c_str());
        ++lines;
        // A file that got smaller during a write must have been replaced by a new one. The content
        // from before that write is kept to compare with the archive.
        if (Contents().size() < before_write.size()) {
            written = before_write;  // rotated: the new file is small again
            break;
        }
    }
    ASSERT_EQ(lines, 11);  // the 11th line takes the file past 1 MiB
    // Packing runs in the background, so being listed is not enough: the archive must also open
    // and show its one entry.
    ASSERT_TRUE(WaitUntil([&] {
        return log_.ListArchives().size() == 1 && ReadZip(log_.ListArchives()[0]).size() == 1;
    }));
    std::string archive = log_.ListArchives()[0];
    EXPECT_FALSE(LogFileExists(archive + ".logtozip"));

    uint32_t stamp = 0;
    ASSERT_EQ(sscanf(archive.c_str() + dir_.size(), "/sync.log.%u.zip", &stamp), 1) << archive;
    // The number in the name is the time of the rotation in seconds, so it lies between the start
    // of the test and now.
    EXPECT_GE(static_cast<time_t>(stamp), before);
    EXPECT_LE(static_cast<time_t>(stamp), time(nullptr));

    std::vector<ZipEntry> entries = ReadZip(archive);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "sync.log");
    EXPECT_EQ(entries[0].method, Z_DEFLATED);
    EXPECT_EQ(entries[0].content.rfind("\xEF\xBB\xBFplatform: ", 0), 0u);
    EXPECT_GT(entries[0].content.size(), 1048576u);
    EXPECT_EQ(entries[0].content.substr(0, 200), written.substr(0, 200));

    // The new file starts over with its mark and header.
    std::string fresh = Contents();
    EXPECT_EQ(fresh.rfind("\xEF\xBB\xBFplatform: ", 0), 0u);
    EXPECT_NE(fresh.find("\nversion: 3.1.2.1076\n"), std::string::npos);
}

// Console lines reach the log file through their own descriptor, past the
// writer's count of its size: they still take it to its rotation, a few lines
// later at most.
TEST_F(LogFileTest, LinesFromOtherWritersCountTowardTheSize) {
    log_.size_mb = 1;
    ASSERT_TRUE(log_.Open(dir_.c_str(), "sync.log"));
    log_.Write("before the console output");
    {
        std::ofstream console(LogPath(), std::ios::binary | std::ios::app);
        // These 1100001 bytes pass the limit at once, but the log didn't write them and can't know
        // of them from its own count.
        console << std::string(1100000, 'c') << "\n";
    }
    int lines = 0;
    for (bool rotated = false; !rotated && lines < 1000; ++lines) {
        struct stat before {};
        ASSERT_EQ(stat(LogPath().c_str(), &before), 0);
        log_.Write("a line after it");
        struct stat after {};
        // A missing or smaller file after the write means that the rotation took place during it.
        rotated = stat(LogPath().c_str(), &after) != 0 || after.st_size < before.st_size;
    }
    // The bound lets the log ask for the file's real size now and then instead of at each line.
    EXPECT_LE(lines, 65);
    EXPECT_TRUE(WaitUntil([&] { return log_.ListArchives().size() == 1; }));
}

// The stamp follows the clock from one second to the next, not the second of
// an earlier line.
TEST_F(LogFileTest, EachLineIsStampedWithItsOwnLocalTime) {
    ASSERT_TRUE(log_.Open(dir_.c_str(), "sync.log"));
    // Gives the second of a time as the log prints it, in local time and without the milliseconds.
    auto stamp_of = [](time_t t) {
        struct tm local {};
        localtime_r(&t, &local);
        char text[32];
        strftime(text, sizeof text, "%Y%m%d %H:%M:%S", &local);
        return std::string(text);
    };
    // The log stamps from the precise clock; time() reads the coarse one, which
    // turns to the next second up to a tick after it.
    auto now = [] {
        struct timespec t {};
        clock_gettime(CLOCK_REALTIME, &t);
        return t.tv_sec;
    };
    std::vector<std::pair<std::string, std::string>> expected;
    for (int i = 0; i < 2; ++i) {
        const time_t before = now();
        log_.Write(("line " + std::to_string(i)).c_str());
        // The second may turn while the line is being written, so the one before the call and the
        // one after it are both accepted.
        expected.emplace_back(stamp_of(before), stamp_of(now()));
        // Into the next second.
        while (now() == before) usleep(10000);
    }
    std::istringstream content(Contents());
    std::string line;
    size_t found = 0;
    while (std::getline(content, line)) {
        if (line.find("] line ") == std::string::npos) continue;
        // Stops at a surplus line before it is used as an index into the expected stamps.
        ASSERT_LT(found, expected.size());
        ASSERT_TRUE(HasShape(line.substr(0, 24), "[######## ##:##:##.###] ")) << line;
        // Skips the opening bracket and takes "YYYYMMDD HH:MM:SS", which is 8 + 1 + 8 = 17
        // characters.
        const std::string seconds = line.substr(1, 17);
        EXPECT_TRUE(seconds == expected[found].first || seconds == expected[found].second)
            << line << " / " << expected[found].first;
        ++found;
    }
    EXPECT_EQ(found, expected.size());
}

// Lines are gathered and written many at a time, yet none waits for a later
// line or a call to come: the log writes them by itself.
TEST_F(LogFileTest, GatheredLinesReachTheFileOnTheirOwn) {
    ASSERT_TRUE(log_.Open(dir_.c_str(), "sync.log"));
    for (int i = 0; i < 3; ++i) log_.Write(("quiet line " + std::to_string(i)).c_str());
    // Reads the file directly, because Contents would flush the lines and hide whether the log
    // does so by itself.
    EXPECT_TRUE(WaitUntil(
        [&] { return ReadFile(LogPath()).find("] quiet line 2\n") != std::string::npos; }));
    EXPECT_EQ(log_.GetPendingBytes(), 0u);
    const std::string content = ReadFile(LogPath());
    EXPECT_LT(content.find("] quiet line 0\n"), content.find("] quiet line 1\n"));
    EXPECT_LT(content.find("] quiet line 1\n"), content.find("] quiet line 2\n"));
}

// An error is on disk when the call returns, and so is every line before it;
// so is what was gathered once the file is closed or rotated.
TEST_F(LogFileTest, ErrorsClosingAndRotatingWriteWhatWasGathered) {
    ASSERT_TRUE(log_.Open(dir_.c_str(), "sync.log"));
    log_.Write("a line before the error");
    // WriteError also prints to the console; capturing keeps the line out of the test's output.
    testing::internal::CaptureStderr();
    log_.WriteError("the error");
    testing::internal::GetCapturedStderr();
    std::string content = ReadFile(LogPath());
    ASSERT_NE(content.find("] a line before the error\n"), std::string::npos) << content;
    // Writing the error alone would put it ahead of the line gathered before it, so the buffer has
    // to go out first.
    EXPECT_LT(content.find("] a line before the error\n"), content.find("] the error\n"));

    log_.Write("a line before closing");
    log_.Close();
    EXPECT_NE(ReadFile(LogPath()).find("] a line before closing\n"), std::string::npos);

    ASSERT_TRUE(log_.Open(dir_.c_str(), "sync.log"));
    log_.Write("a line before rotating");
    log_.Rotate(false);
    const std::vector<std::string> archives = log_.ListArchives();
    ASSERT_EQ(archives.size(), 1u);
    // With false as its argument Rotate returns after the archive is complete, so there is nothing
    // to wait for here.
    const std::vector<ZipEntry> entries = ReadZip(archives[0]);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].content.find("] a line before rotating\n"), std::string::npos);
    EXPECT_EQ(Contents().find("a line before rotating"), std::string::npos);
}

// Many more lines than the buffer holds, of every length, while the
// program's console output goes into the same file: each line arrives whole,
// once, in the order written.
TEST_F(LogFileTest, GatheredLinesLeaveWholeAndInOrderBesideConsoleOutput) {
    ASSERT_TRUE(log_.Open(dir_.c_str(), "sync.log"));
    constexpr int kLines = 3000;
    std::atomic<bool> done{false};
    std::thread console([&] {
        // Opened for appending, so each write lands at the end of the file wherever the log has
        // got to meanwhile.
        const int fd = open(LogPath().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) return;
        const std::string line = "console output\n";
        while (!done.load()) {
            if (write(fd, line.data(), line.size()) < 0) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        close(fd);
    });
    for (int i = 0; i < kLines; ++i) {
        // The padding runs from 0 to 199 characters and starts again, so that line ends fall at
        // ever different places in the buffer.
        const std::string text = "numbered " + std::to_string(i) + " " + std::string(i % 200, 'p');
        log_.Write(text.c_str());
    }
    done = true;
    console.join();
    std::istringstream content(Contents());
    std::string line;
    int next = 0;
    while (std::getline(content, line)) {
        // Passes over the header and the console's own lines. A log line cut in two by console
        // output would fail the checks on its shape or its text below.
        if (line == "console output" || line.rfind("[", 0) != 0) continue;
        const size_t at = line.find("] numbered ");
        ASSERT_NE(at, std::string::npos) << line;
        ASSERT_TRUE(HasShape(line.substr(0, at + 2), "[######## ##:##:##.###] ")) << line;
        // Builds the text again from the number that is due: for 250 that is "numbered 250 " and
        // 50 times 'p'. A lost, repeated or swapped line fails here.
        const std::string expected =
            "numbered " + std::to_string(next) + " " + std::string(next % 200, 'p');
        ASSERT_EQ(line.substr(at + 2), expected);
        ++next;
    }
    // Lines missing at the very end break no comparison in the loop, so the total is checked as
    // well.
    EXPECT_EQ(next, kLines);
}

TEST(ProcessLogExitTest, GatheredLinesAreWrittenWhenTheProcessExits) {
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    // The death test's child runs this test again from its start: it writes
    // into the folder of the parent, which the environment hands it.
    setenv("VUDI_LOG_EXIT_TEST_DIR", folder.path().c_str(), 0);
    const std::string dir = getenv("VUDI_LOG_EXIT_TEST_DIR");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child leaves through std::exit without a flush or a close, so writing the gathered line
    // is left to what runs at exit. A log that can't be opened ends with code 2 and fails the
    // test.
    EXPECT_EXIT(
        {
            InitLogFile();
            if (!LogOpenFile(dir.c_str(), "sync.log")) _exit(2);
            LogAlways("the last line before exit");
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    unsetenv("VUDI_LOG_EXIT_TEST_DIR");
    EXPECT_NE(ReadFile(dir + "/sync.log").find("] the last line before exit\n"), std::string::npos);
}

TEST(LogSizeLimitTest, OnlyAPositiveLimitRotatesAndNoneOverflows) {
    constexpr int64_t kMiB = 1048576;
    // The limit itself is not yet past: 1048576 bytes pass no limit of 1, one byte more does.
    // INT64_MAX / kMiB is 2^43 - 1, whose product still fits below INT64_MAX; for a limit of
    // INT64_MAX the product would not fit, and the answer must be false.
    const struct {
        int64_t size;
        int64_t max_mb;
        bool past;
    } cases[] = {
        {kMiB, 1, false},
        {kMiB + 1, 1, true},
        {0, 1, false},
        {kMiB * 100, 0, false},
        {kMiB * 100, -1, false},
        {1, INT64_MIN, false},
        {INT64_MAX, INT64_MAX, false},
        {INT64_MAX, INT64_MAX / kMiB, true},
        {kMiB * 3, 2, true},
        {-5, 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsPastMaxSize(c.size, c.max_mb), c.past) << c.size << " / " << c.max_mb;
}

TEST_F(LogFileTest, ANegativeOrHugeLimitNeverRotates) {
    // A negative limit taken as a size, or a huge one that overflowed when turned into bytes,
    // would put even the first short line past it.
    for (int64_t limit : {int64_t{-1}, INT64_MAX}) {
        SCOPED_TRACE(limit);
        log_.size_mb = limit;
        ASSERT_TRUE(log_.Open(dir_.c_str(), "sync.log"));
        for (int i = 0; i < 20; ++i) log_.Write("a line of history");
        EXPECT_TRUE(log_.ListArchives().empty());
        EXPECT_FALSE(LogFileExists(LogPath() + ".pending"));
        EXPECT_NE(Contents().find("a line of history"), std::string::npos);
    }
}

TEST_F(LogFileTest, ZeroTtlDeletesInsteadOfArchiving) {
    log_.days = 0;
    ASSERT_TRUE(log_.Open(dir_.c_str(), "sync.log"));
    log_.Write("old content");
    log_.Rotate(false);
    EXPECT_TRUE(log_.ListArchives().empty());
    EXPECT_EQ(ReadFile(LogPath()).find("old content"), std::string::npos);
}

TEST_F(LogFileTest, ArchiveCountIsCappedOnePerRotation) {
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    // A rotation adds one archive and removes at most one for the cap: 100 stay 100, 150 stay 150
    // instead of shrinking to 100, and 5 become 6.
    struct Case {
        int present;
        size_t after;
    } cases[] = {{100, 100}, {150, 150}, {5, 6}};
    for (const auto& c : cases) {
        for (const auto& old : log_.ListArchives()) unlink(old.c_str());
        // The names count upward in seconds with the oldest at i = 0. All lie within the last 20
        // minutes, well inside the 7 days, so expiry plays no part here.
        for (int i = 0; i < c.present; ++i) WriteFile(Archive(now - 1000 - c.present + i), "z");
        ASSERT_TRUE(log_.Open(dir_.c_str(), "sync.log"));
        log_.Write("content");
        log_.Rotate(false);
        std::vector<std::string> archives = log_.ListArchives();
        EXPECT_EQ(archives.size(), c.after) << c.present;
        if (c.present >= 100) {
            EXPECT_FALSE(LogFileExists(Archive(now - 1000 - c.present))) << "oldest goes first";
            EXPECT_TRUE(LogFileExists(Archive(now - 1000 - c.present + 1)));
        }
    }
}

TEST_F(LogFileTest, ArchivesExpireByTheDateInTheirName) {
    log_.days = 2;
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    // Both files are created just now, so their own times say nothing about age. The names put one
    // three days back and one a single day, against a limit of two.
    WriteFile(Archive(now - 3 * 86400), "old");
    WriteFile(Archive(now - 86400), "recent");
    WriteFile(dir_ + "/sync.log.notanumber.zip", "kept");
    ASSERT_TRUE(log_.Open(dir_.c_str(), "sync.log"));
    log_.Write("x");
    log_.Rotate(false);
    EXPECT_FALSE(LogFileExists(Archive(now - 3 * 86400)));
    EXPECT_TRUE(LogFileExists(Archive(now - 86400)));
    EXPECT_TRUE(LogFileExists(dir_ + "/sync.log.notanumber.zip"));
    // The recent archive, the one just made and the one without a number, which is listed but has
    // no date to expire by.
    EXPECT_EQ(log_.ListArchives().size(), 3u);
}

TEST_F(LogFileTest, ArchiveNamesUseUnixTimeAndNeverRepeat) {
    ASSERT_TRUE(log_.Open(dir_.c_str(), "sync.log"));
    time_t before = time(nullptr);
    std::string first = log_.GetArchivePath();
    uint32_t n = 0;
    ASSERT_EQ(sscanf(first.c_str() + dir_.size(), "/sync.log.%u.zip", &n), 1);
    EXPECT_GE(static_cast<time_t>(n), before);
    EXPECT_LE(static_cast<time_t>(n), time(nullptr));
    // Takes the name on disk, so the next call has to find another one although the second may be
    // the same.
    WriteFile(first, "taken");
    EXPECT_NE(log_.GetArchivePath(), first);

    // Two rotations within the same second keep both archives.
    log_.Write("one");
    log_.Rotate(false);
    log_.Write("two");
    log_.Rotate(false);
    std::vector<std::string> archives = log_.ListArchives();
    // The file written above by hand and one archive for each rotation. The first is no zip and
    // adds no entries in the loop.
    ASSERT_EQ(archives.size(), 3u);
    int with_one = 0, with_two = 0;
    for (const auto& archive : archives) {
        for (const auto& entry : ReadZip(archive)) {
            with_one += entry.content.find("] one\n") != std::string::npos;
            with_two += entry.content.find("] two\n") != std::string::npos;
        }
    }
    EXPECT_EQ(with_one, 1);
    EXPECT_EQ(with_two, 1);
}

TEST_F(LogFileTest, PendingFilesFromAnEarlierRunAreCompressed) {
    ASSERT_TRUE(log_.Open(dir_.c_str(), "sync.log"));
    std::string archive = Archive(1234567890);
    // The state after a crash during packing: the pending file still has the lines, and the
    // archive beside it is unusable and has to be replaced.
    WriteFile(archive, "half-written archive");
    WriteFile(archive + ".logtozip", "lines left by a crash\n");
    log_.ZipPendingLogs();
    // The pending file goes last, once its archive is complete, so its absence means that the
    // archive can be read.
    ASSERT_TRUE(WaitUntil([&] { return !LogFileExists(archive + ".logtozip"); }));
    std::vector<ZipEntry> entries = ReadZip(archive);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "sync.log");
    EXPECT_EQ(entries[0].content, "lines left by a crash\n");
}

TEST_F(LogFileTest, FailedZipLeavesThePendingFile) {
    std::string archive = dir_ + "/sync.log.77.zip";
    ASSERT_EQ(mkdir(archive.c_str(), 0700), 0);  // cannot be replaced by an archive
    WriteFile(archive + ".logtozip", "keep me");
    EXPECT_FALSE(ZipLogFile(archive + ".logtozip", "sync.log"));
    // The pending file holds the sole copy of these lines, so it stays when packing fails and can
    // be packed on a later try.
    EXPECT_EQ(ReadFile(archive + ".logtozip"), "keep me");

    // A pending file that is missing changes nothing.
    EXPECT_FALSE(ZipLogFile(dir_ + "/sync.log.78.zip.logtozip", "sync.log"));
    // Without anything to pack no empty archive may be left behind.
    EXPECT_FALSE(LogFileExists(dir_ + "/sync.log.78.zip"));
}

TEST_F(LogFileTest, RotationWithNothingToRenameStartsAFreshFile) {
    ASSERT_TRUE(log_.Open(dir_.c_str(), "sync.log"));
    log_.Write("content");
    // Somebody removed the open log: the rename fails, nothing is archived,
    // and the log goes on in a new file with its header.
    unlink(LogPath().c_str());
    log_.Rotate(false);
    EXPECT_TRUE(log_.ListArchives().empty());
    log_.Write("after");
    std::string fresh = Contents();
    EXPECT_EQ(fresh.rfind("\xEF\xBB\xBFplatform: ", 0), 0u);
    EXPECT_NE(fresh.find("] after\n"), std::string::npos);
}

TEST_F(LogFileTest, DebugModeEchoesToStandardOutput) {
    ASSERT_TRUE(log_.Open(dir_.c_str(), "sync.log"));
    DebugModeFlag = true;
    testing::internal::CaptureStdout();
    log_.Write("echoed");
    std::string out = testing::internal::GetCapturedStdout();
    // The flag belongs to the whole process. Put back here, it also serves the second half, where
    // the same log must stay quiet.
    DebugModeFlag = false;
    EXPECT_NE(out.find("] echoed\n"), std::string::npos);
    testing::internal::CaptureStdout();
    log_.Write("quiet");
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("quiet"), std::string::npos);
}

}  // namespace

namespace {

TEST(ProcessLogTest, LoggingCallsReachSyncLogInTheStorageFolder) {
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    const std::string& dir = folder.path();
    InitLogFile();
    ASSERT_TRUE(LogOpenFile(dir.c_str(), "sync.log"));
    EXPECT_EQ(LogGetFileName(), "sync.log");
    LogAlways("process line %d", 5);
    GetProcessLog().Flush();
    std::string content = ReadFile(dir + "/sync.log");
    EXPECT_EQ(content.rfind("\xEF\xBB\xBFplatform: ", 0), 0u) << content;
    // The bracket right after the header's line feed shows that the first stamped line follows it
    // directly.
    EXPECT_NE(content.find("\nversion: 3.1.2.1076\n["), std::string::npos) << content;
    EXPECT_NE(content.find("] process line 5\n"), std::string::npos) << content;
    EXPECT_GE(LogGetLineCount(), 1u);

    struct Last {
        std::string line;
    } last;
    LogForEachNewLine(
        [](void* context, char* line) {
            // The walk ends with a null line, which must not overwrite the text kept so far; free
            // accepts it without effect.
            if (line) static_cast<Last*>(context)->line = line;
            free(line);
            return true;
        },
        &last);
    // Two blanks follow the bracket in the ring, against one in the file.
    EXPECT_NE(last.line.find("]  process line 5"), std::string::npos) << last.line;

    InitLogFile();  // back to standard error for the other tests
}

}  // namespace
