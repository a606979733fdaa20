/*
 * Runs real shell scripts through ExecuteScriptJob and ScriptLauncher and checks what comes out.
 * The first fixture runs a job synchronously on the test thread and gathers its signals into one
 * Outcome, so a test can compare lines, raw bytes and the result. The launcher fixture hands jobs
 * to the workers of a disk pool instead, while the test thread drains their completion queue and
 * runs the posted calls by hand. That lets a test look at the state between the end of a job and
 * the release of its drive.
 */
#include "sync/fs/script_launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/fs/disk_io.h"
#include "sync/settings/global_settings.h"
#include "tests/fs/log_lines.h"
#include "tests/support/temp_folder.h"

namespace {

// Base for tests that run a job directly, without a launcher. The temporary folder serves both as
// the place for script files and as the folder passed to each job.
class ScriptTest : public TempFolderTest {
protected:
    // What one run of a job signalled. Lines are kept apart by stream, while raw_out and
    // chunk_sizes cover standard output only.
    struct Outcome {
        int32_t result = 0;
        std::vector<std::string> out, err;
        std::string raw_out;
        std::vector<uint64_t> chunk_sizes;
        bool started = false;
    };

    // Runs the job on this thread as its worker would, then completes it.
    Outcome RunJob(ExecuteScriptJob& job) {
        Outcome outcome;
        std::mutex mutex;
        job.SetTempRoot(dir_);
        auto lines = job.OutputLine.connect([&](const std::string& line, bool from_stderr) {
            std::lock_guard<std::mutex> hold(mutex);
            (from_stderr ? outcome.err : outcome.out).push_back(line);
        });
        auto data = job.OutputData.connect([&](const ByteVector& chunk, uint64_t n, bool err) {
            // Error chunks are dropped here so that raw_out can be compared byte for byte with
            // what the script wrote to standard output.
            if (err) return;
            outcome.raw_out.append(reinterpret_cast<const char*>(chunk.data()), n);
            outcome.chunk_sizes.push_back(n);
        });
        auto started = job.Started.connect([&](IScriptControl*) { outcome.started = true; });
        auto finished = job.Finished.connect([&](int32_t result) { outcome.result = result; });
        // An impossible result, set before the run: if Finished were never signalled, the default
        // 0 would look like success.
        outcome.result = -12345;
        job.Run();
        job.Complete();
        return outcome;
    }

    std::unique_ptr<ExecuteScriptJob> Job(const std::string& script,
                                          const std::string& shell = "/bin/sh",
                                          const std::string& extension = "",
                                          ExecuteScriptJob::Environment environment = {}) {
        return std::make_unique<ExecuteScriptJob>(ScriptInfo(script, shell, extension), dir_, false,
                                                  "test script", std::move(environment));
    }
};

TEST(SplitStringTest, SplitsAtTheSeparatorKeepingEmptyPartsOnRequest) {
    struct Case {
        const char* text;
        bool keep_empty;
        std::vector<std::string> parts;
    };
    // The separator pairs show the rule: "a==b" has an empty part between the two signs, and "=x="
    // has one at each end. An empty text is one empty part when those are kept and no part at all
    // otherwise.
    const Case cases[] = {
        {"a==b", true, {"a", "", "b"}},
        {"a==b", false, {"a", "b"}},
        {"", true, {""}},
        {"", false, {}},
        {"=x=", true, {"", "x", ""}},
        {"=x=", false, {"x"}},
        {"plain", false, {"plain"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SplitString(c.text, '=', c.keep_empty), c.parts) << c.text << " " << c.keep_empty;
}

TEST(ScriptArgumentsTest, TheShellIsStartedWithAnArgumentVectorNeverACommandLine) {
    struct Case {
        const char* shell;
        std::vector<std::string> argv;
    };
    // The shell text is split at spaces and the script path is added as the last argument. An
    // empty shell leaves the path alone, so the script file itself is executed. Quotes, "$(" and
    // ";" have no meaning here: "$(rm" is simply one argument.
    const Case cases[] = {
        {"/bin/sh", {"/bin/sh", "/t/s"}},
        {"", {"/t/s"}},
        {"/bin/bash", {"/bin/bash", "/t/s"}},
        {"python3 -u", {"python3", "-u", "/t/s"}},
        {"/bin/echo $(rm -rf x); y", {"/bin/echo", "$(rm", "-rf", "x);", "y", "/t/s"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExecuteScriptJob::BuildArguments(c.shell, "/t/s"), c.argv) << c.shell;
}

TEST_F(ScriptTest, ShellTextFromAJobCannotInjectCommands) {
    const std::string marker = dir_ + "/injected";
    // If a shell read this text, the touch would create the marker. Split at spaces it becomes
    // "$(touch" and the marker path with ")", which echo prints followed by the script path; that
    // is why the check below compares only the start of the line.
    auto job = Job("echo never", "/bin/echo $(touch " + marker + ")");
    Outcome outcome = RunJob(*job);
    EXPECT_EQ(outcome.result, 0);
    ASSERT_EQ(outcome.out.size(), 1u);
    // echo printed its arguments as they were; no shell ran the substitution.
    EXPECT_EQ(outcome.out[0].rfind("$(touch " + marker + ") ", 0), 0u) << outcome.out[0];
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ScriptTest, TheEnvironmentIsTheProcessesWithTheAdditionsSortedByName) {
    auto job = Job("", "", "", {{"PATH", "/only/here"}, {"AAA", "first"}, {"EMPTY", ""}});
    // Each entry covers one rule: "A=x=y" is cut at its first "=", "NOEQUALS" is left out, the
    // later ZED wins over the earlier one, and the added PATH replaces the one given here.
    const char* process[] = {"ZED=1", "PATH=/usr/bin", "A=x=y", "NOEQUALS", "ZED=2", nullptr};
    EXPECT_EQ(
        job->BuildEnvironment(process),
        (std::vector<std::string>{"A=x=y", "AAA=first", "EMPTY=", "PATH=/only/here", "ZED=2"}));

    // End to end: the addition replaces the process's PATH for the script.
    auto run = Job("echo \"$PATH\"; echo \"$AAA\"", "/bin/sh", "",
                   {{"PATH", "/only/here"}, {"AAA", "first"}});
    Outcome outcome = RunJob(*run);
    EXPECT_EQ(outcome.out, (std::vector<std::string>{"/only/here", "first"}));
}

TEST_F(ScriptTest, StatusesOfScriptsAndOfChildSideFailures) {
    struct Case {
        const char* what;
        std::string script;
        std::string shell;
        std::string working_dir;  // empty: the test folder
        int32_t status;
        std::string output;  // a text that standard output holds
    };
    const std::string missing = "/nonexistent-dir-for-scripts";
    // A failure before the script starts has a status of its own, 253 for the working directory
    // and 250 for exec, and its message arrives on standard output. Death by a signal is reported
    // as 1, not as 128 plus the signal number.
    const Case cases[] = {
        {"exit code", "exit 7", "/bin/sh", "", 7, ""},
        {"success", "echo ok", "/bin/sh", "", 0, "ok"},
        {"missing working directory", "echo unreachable", "/bin/sh", missing, 253,
         "chdir to '" + missing + "' failed 2"},
        {"exec failure", "echo unreachable", "/nonexistent/shell", "", 250, "exec failed 2"},
        {"killed by a signal", "kill -KILL $$", "/bin/sh", "", 1, ""},
    };
    for (const Case& c : cases) {
        auto job = Job(c.script, c.shell);
        if (!c.working_dir.empty()) job->SetWorkingDir(c.working_dir);
        Outcome outcome = RunJob(*job);
        EXPECT_EQ(outcome.result, c.status) << c.what;
        // An empty expected text is found at position 0, so the cases without one pass this check
        // whatever was printed.
        EXPECT_NE(outcome.raw_out.find(c.output), std::string::npos)
            << c.what << ": " << outcome.raw_out;
        // Started is signalled even when the child then fails at chdir or exec, so it does not
        // prove that the script itself ran.
        EXPECT_EQ(outcome.started, true) << c.what;
    }
}

TEST_F(ScriptTest, OutputIsSplitIntoLinesAtCrAndLfAndTheStreamEndEndsTheLastLine) {
    // Standard output gets "a\r\nb" with no line end, and standard error begins with two bare line
    // ends. CR followed by LF would leave an empty line between them; empty lines are not
    // reported, so just two lines come out of each stream.
    auto job = Job("printf 'a\\r\\nb'; printf '\\n\\nerr1\\r\\nerr2' >&2");
    Outcome outcome = RunJob(*job);
    EXPECT_EQ(outcome.out, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(outcome.err, (std::vector<std::string>{"err1", "err2"}));
    EXPECT_EQ(outcome.raw_out, "a\r\nb\n");
    ASSERT_FALSE(outcome.chunk_sizes.empty());
    EXPECT_EQ(outcome.chunk_sizes.back(), 1u);  // the closing "\n"

    // Lines that arrive in pieces across chunks.
    ExecuteScriptJob direct(ScriptInfo(""), dir_, false, "pieces", {});
    std::vector<std::string> lines;
    auto connection =
        direct.OutputLine.connect([&](const std::string& line, bool) { lines.push_back(line); });
    // "hel" waits for "lo\r" to become "hello", and "\nwor" with "ld\n\n" gives "world". "tail"
    // has no line end and the stream is not closed here, so it is not reported.
    for (const char* chunk : {"hel", "lo\r", "\nwor", "ld\n\n", "tail"})
        direct.OnOutput(reinterpret_cast<const uint8_t*>(chunk), strlen(chunk), false);
    EXPECT_EQ(lines, (std::vector<std::string>{"hello", "world"}));
}

TEST_F(ScriptTest, AMuchWritingStderrDoesNotStallWhileStdoutStaysOpen) {
    // The loop writes some 80 KB to standard error, more than the 64 KiB a Linux pipe holds by
    // default. A reader that waited for standard output to end before reading errors would leave
    // the script blocked on a full pipe, and neither side would go on.
    auto job =
        Job("i=0; while [ $i -lt 2000 ]; do echo line-$i-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx >&2; "
            "i=$((i+1)); done; echo done");
    Outcome outcome = RunJob(*job);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.err.size(), 2000u);
    EXPECT_EQ(outcome.out, (std::vector<std::string>{"done"}));
}

TEST_F(ScriptTest, TheScriptFileIsPrivateNamedAsTheJobSaysAndRemovedAfterwards) {
    struct Case {
        std::string shell;
        std::string extension;
        const char* mode;
        std::string suffix;  // after the random number
    };
    // With a shell the file only has to be readable, hence 600; without one it is executed itself
    // and needs the owner's execute bit, hence 700.
    const Case cases[] = {
        {"/bin/sh", "sh", "600", ".sh"},
        {"", "", "700", ""},
    };
    // "com.vantrel.Vudi.<drive id>.<random number>" and the suffix; a job
    // not run by the launcher has drive id -1, printed unsigned.
    auto matches = [](const std::string& name, const std::string& suffix) {
        const std::string prefix = "com.vantrel.Vudi.18446744073709551615.";
        if (name.compare(0, prefix.size(), prefix) != 0) return false;
        // Asks for at least one digit between prefix and suffix, and also keeps the subtraction
        // below from wrapping around on a short name.
        if (name.size() < prefix.size() + suffix.size() + 1) return false;
        const std::string number =
            name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        return name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
               number.find_first_not_of("0123456789") == std::string::npos;
    };
    for (const Case& c : cases) {
        // The script reports on its own file through $0. Its "#!" line matters in the case without
        // a shell, where the system needs it to pick the interpreter.
        auto job =
            Job("#!/bin/sh\nstat -c %a \"$0\"; stat -c %a \"$(dirname \"$0\")\"; basename \"$0\"\n",
                c.shell, c.extension);
        Outcome outcome = RunJob(*job);
        ASSERT_EQ(outcome.result, 0) << c.shell;
        ASSERT_EQ(outcome.out.size(), 3u) << outcome.raw_out;
        EXPECT_EQ(outcome.out[0], c.mode);
        EXPECT_EQ(outcome.out[1], "700");  // the directory of its own
        EXPECT_TRUE(matches(outcome.out[2], c.suffix)) << outcome.out[2];
        // Nothing is left in the temporary folder.
        EXPECT_TRUE(std::filesystem::is_empty(dir_)) << c.shell;
    }
}

TEST_F(ScriptTest, BuildingTheWorkingDirectoryCreatesItFirst) {
    // Two levels are missing, so creating only the last one would not be enough. Without the build
    // flag a missing folder ends the job with 253, as in the status test.
    const std::string nested = dir_ + "/work/deeper";
    auto job = Job("pwd");
    job->SetWorkingDir(nested).SetBuildWorkingDir(true);
    Outcome outcome = RunJob(*job);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.out, (std::vector<std::string>{nested}));
}

TEST_F(ScriptTest, TerminateSendsOneSigtermAndNothingOnceTheScriptEnded) {
    // The trap counts the signals. The script prints "started" only after setting it, because a
    // SIGTERM before that would kill the shell. The half second after the loop leaves time for a
    // second signal to be counted, had one been sent.
    auto job =
        Job("n=0; trap 'n=$((n+1))' TERM; echo started; i=0;"
            " while [ $n -eq 0 ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done;"
            " sleep 0.5; echo \"count $n\"");
    IScriptControl* control = nullptr;
    auto started = job->Started.connect([&](IScriptControl* c) { control = c; });
    auto on_line = job->OutputLine.connect([&](const std::string& line, bool) {
        // Terminate is called from the output callback, while Run is still busy on this thread;
        // the pointer was stored when Started came.
        if (line == "started" && control) {
            control->Terminate();
            control->Terminate();
        }
    });
    const auto begin = std::chrono::steady_clock::now();
    Outcome outcome = RunJob(*job);
    // Unsignalled, the loop would sleep 300 times 0.1 seconds, about 30 seconds, so ending within
    // 20 shows that the signal arrived.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.out, (std::vector<std::string>{"started", "count 1"}));
    ASSERT_NE(control, nullptr);
    control->Terminate();  // after the end: does nothing
}

// ---- the launcher ---------------------------------------------------------------

class ScopedMaxScripts {
public:
    // Holds the settings by reference, so they must outlive this object. In the tests it is a
    // local variable and restores the old limit before TearDown runs.
    ScopedMaxScripts(GeneralSettings& record, int32_t value)
        : record_(record), saved_(record.max_running_scripts.load()) {
        record_.max_running_scripts.store(value);
    }
    ~ScopedMaxScripts() { record_.max_running_scripts.store(saved_); }
    ScopedMaxScripts(const ScopedMaxScripts&) = delete;
    ScopedMaxScripts& operator=(const ScopedMaxScripts&) = delete;

private:
    GeneralSettings& record_;
    int32_t saved_;
};

// Builds a launcher with its own settings and disk pools for each test, so limits and drives do
// not carry over from one test to the next.
class ScriptLauncherTest : public ScriptTest {
protected:
    void SetUp() override {
        ScriptTest::SetUp();
        disk_ = std::make_shared<DiskIO>(std::weak_ptr<RunContext>{});
        context_ = std::make_shared<RunContext>();
        context_->general_settings = std::make_shared<GeneralSettings>();
        context_->disk_io = disk_;
        // The wake-up function is empty because WaitFinished polls the queue.
        queue_ = disk_->RegisterCompletionQueue([] {});
        ScriptLauncher::Hooks hooks;
        hooks.completion_queue = [this] { return static_cast<int32_t>(queue_); };
        // Calls meant for the core message thread are only stored. A test runs them itself, and
        // can first check what holds before they run.
        hooks.post = [this](std::function<void()> call) { posted_.push_back(std::move(call)); };
        launcher_ = std::make_shared<ScriptLauncher>(context_, std::move(hooks));
    }
    void TearDown() override {
        // The launcher goes first, while the queue and the pools it was set up with are still
        // there; the pools are stopped after their queue is unregistered.
        launcher_.reset();
        disk_->UnregisterCompletionQueue(queue_);
        disk_->Stop();
        ScriptTest::TearDown();
    }

    // A job that records its drive and result when it finishes.
    std::unique_ptr<ExecuteScriptJob> Tracked(const std::string& script, int index) {
        auto job = Job(script);
        job->SetTempRoot(dir_);
        // The caller moves the job into the launcher, so the callback keeps a plain pointer. It is
        // used only while Finished is being signalled, and the drive is read at that moment
        // because the launcher sets it after this function returns.
        ExecuteScriptJob* raw = job.get();
        connections_.push_back(job->Finished.connect([this, raw, index](int32_t result) {
            finished_.push_back({index, raw->GetDriveId(), result});
        }));
        return job;
    }

    // Drains completions until `count` jobs finished or time is up.
    void WaitFinished(size_t count) {
        // Gives up after 30 seconds without reporting a failure, so callers check the size of
        // finished_ afterwards.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (finished_.size() < count && std::chrono::steady_clock::now() < limit) {
            disk_->ProcessCompleted(queue_);
            usleep(5000);
        }
    }

    struct Finish {
        int index;
        int64_t drive;
        int32_t result;
    };
    std::shared_ptr<DiskIO> disk_;
    std::shared_ptr<RunContext> context_;
    uint32_t queue_ = 0;
    std::vector<std::function<void()>> posted_;
    std::shared_ptr<ScriptLauncher> launcher_;
    std::vector<sigslot::scoped_connection> connections_;
    std::vector<Finish> finished_;
};

TEST_F(ScriptLauncherTest, WithALimitOfOneTheSecondScriptWaitsAndInheritsTheDrive) {
    ScopedMaxScripts one(*context_->general_settings, 1);
    // The sleep keeps the first script running while the second is launched and the counts are
    // read. The different exit codes show that each result belongs to its own job.
    launcher_->Launch(Tracked("sleep 0.2; exit 3", 1));
    launcher_->Launch(Tracked("exit 4", 2));
    EXPECT_EQ(launcher_->GetRunningCount(), 1);
    EXPECT_EQ(launcher_->GetPendingCount(), 1u);

    WaitFinished(1);
    ASSERT_EQ(finished_.size(), 1u);
    EXPECT_EQ(finished_[0].index, 1);
    EXPECT_EQ(finished_[0].result, 3);
    EXPECT_EQ(launcher_->GetRunningCount(), 1);  // the second took over
    EXPECT_EQ(launcher_->GetPendingCount(), 0u);
    EXPECT_TRUE(posted_.empty());  // the drive stays for it

    WaitFinished(2);
    ASSERT_EQ(finished_.size(), 2u);
    EXPECT_EQ(finished_[1].index, 2);
    EXPECT_EQ(finished_[1].result, 4);
    EXPECT_EQ(finished_[1].drive, finished_[0].drive);
    EXPECT_GT(finished_[0].drive, 0);
    EXPECT_EQ(launcher_->GetRunningCount(), 0);
    ASSERT_EQ(posted_.size(), 1u);
    // The drive still has its worker after the last script ended; it is the posted call that takes
    // it away, bringing the count from 1 to 0.
    ASSERT_EQ(disk_->GetWorkerCount(finished_[0].drive), 1u);
    posted_[0]();
    EXPECT_EQ(disk_->GetWorkerCount(finished_[0].drive), 0u);
}

// The limit is the one of the launcher's core: one script at a time there,
// without a limit in the process's record.
TEST_F(ScriptLauncherTest, TheLimitIsTheOneOfTheLaunchersCore) {
    // 0 means no limit. If the launcher read this record, both scripts would start at once and the
    // running count would be 2.
    ScopedMaxScripts unlimited(*ProcessGeneralSettings(), 0);
    context_->general_settings->max_running_scripts.store(1);
    launcher_->Launch(Tracked("exit 0", 1));
    launcher_->Launch(Tracked("exit 0", 2));
    EXPECT_EQ(launcher_->GetRunningCount(), 1);
    EXPECT_EQ(launcher_->GetPendingCount(), 1u);
    WaitFinished(2);
    EXPECT_EQ(finished_.size(), 2u);
    // Runs the stored calls so that the drives are released before the fixture is taken down.
    for (auto& call : posted_) call();
}

TEST_F(ScriptLauncherTest, WithoutALimitEveryScriptStartsAtOnceOnADriveOfItsOwn) {
    ScopedMaxScripts unlimited(*context_->general_settings, 0);
    for (int i = 1; i <= 3; ++i) launcher_->Launch(Tracked("sleep 0.1", i));
    EXPECT_EQ(launcher_->GetRunningCount(), 3);
    EXPECT_EQ(launcher_->GetPendingCount(), 0u);
    WaitFinished(3);
    ASSERT_EQ(finished_.size(), 3u);
    // All three pairs are compared, since two unequal neighbours would still allow the first and
    // the last to share a drive.
    EXPECT_NE(finished_[0].drive, finished_[1].drive);
    EXPECT_NE(finished_[1].drive, finished_[2].drive);
    EXPECT_NE(finished_[0].drive, finished_[2].drive);
    EXPECT_EQ(posted_.size(), 3u);
    for (auto& call : posted_) call();
}

TEST_F(ScriptLauncherTest, JobsStillWaitingWhenTheLauncherGoesNeverRun) {
    ScopedMaxScripts one(*context_->general_settings, 1);
    const std::string marker = dir_ + "/ran";
    launcher_->Launch(Tracked("sleep 0.1", 1));
    launcher_->Launch(Tracked("touch " + marker, 2));
    // The first script is still running here and is not cut short: its end is still delivered
    // through the queue. The second was waiting and is dropped with the launcher.
    launcher_.reset();
    WaitFinished(1);
    EXPECT_EQ(finished_.size(), 1u);
    // Gives a script started by mistake time to create the marker and to queue its completion,
    // which the next line would then deliver.
    usleep(200000);
    disk_->ProcessCompleted(queue_);
    EXPECT_EQ(finished_.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ScriptLauncherTest, AJobThatCannotGetADriveEndsWithAnErrorAndALogLine) {
    StartTestLog();
    ScopedMaxScripts unlimited(*context_->general_settings, 0);
    const std::string marker = dir_ + "/ran";
    const struct {
        const char* label;
        std::function<void()> break_pools;
        const char* line;
    } cases[] = {
        {"stopped pools", [this] { disk_->Stop(); },
         "SCRIPT: cannot run \"test script\": no virtual drive could be made for it"},
        {"pools gone", [this] { context_->disk_io.reset(); },
         "SCRIPT: cannot run \"test script\": the disk pools are gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.break_pools();
        // Both lists grow from case to case, so the checks compare against the sizes before this
        // launch.
        const size_t finished = finished_.size();
        const size_t posted = posted_.size();
        launcher_->Launch(Tracked("touch " + marker, 1));
        EXPECT_EQ(launcher_->GetRunningCount(), 0);
        EXPECT_EQ(launcher_->GetPendingCount(), 0u);
        EXPECT_TRUE(LogHasLine(c.line));
        // Reported on the core message thread, as every job's end is.
        EXPECT_EQ(finished_.size(), finished);
        ASSERT_EQ(posted_.size(), posted + 1);
        posted_.back()();
        ASSERT_EQ(finished_.size(), finished + 1);
        EXPECT_EQ(finished_.back().result, ESHUTDOWN);
        // The job never got a drive, so it still has the -1 it was made with.
        EXPECT_EQ(finished_.back().drive, -1);
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
}

}  // namespace
