// Transfer jobs outside a running core: the factory's kinds, the states and
// their scripts (watched through the job's script runner, ended by hand),
// the script window and the expiry on an injected clock, the status file,
// and the stored record read back.
#include "sync/jobs/transfer_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/folder_status/transfer_error.h"
#include "sync/fs/script_launcher.h"
#include "sync/jobs/receiving_job.h"
#include "sync/jobs/script_only_job.h"
#include "sync/jobs/sending_jobs.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/sync_error.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"
#include "sync/util/util_helpers.h"
#include "tests/support/temp_folder.h"

namespace {

// Steps transfer jobs through their states by hand, with no process started and no time passing by
// itself. Make builds a job through the factory, ties its clocks to now_ and seconds_of_day_, and
// has scripts_ keep whatever script the job wants to run. A test then commits, changes those
// fields, calls SecondsTick, and ends the kept script with an exit code, which takes the job to
// its next state. Saved turns a job into its stored record for TransferJob::Load; jobs loaded that
// way have neither the test's clocks nor its script runner.
BencodedDict LinuxCommand(const std::string& script) {
    BencodedDict description;
    description.SetText("script", script);
    description.SetText("shell", "/bin/sh");
    description.SetText("ext", "sh");
    BencodedDict command;
    command.Insert("linux", description);
    return command;
}

// Goes through the serialized bytes instead of the job's fields, so the tests see what a restart
// would read. An empty output gives an empty record.
BencodedDict Saved(const TransferJob& job) {
    SyncSerializer out;
    EXPECT_TRUE(job.Serialize(out));
    BencEntity parsed;
    const uint8_t* begin = out.Data();
    BencodedDict record;
    if (out.Length() == 0) return record;
    EXPECT_NE(BencEntity::Parse(begin, &parsed, begin + out.Length()), nullptr);
    // Copied because parsed and the dictionary inside it end with this function.
    if (parsed.AsDict() != nullptr) record.CopyFrom(*parsed.AsDict());
    return record;
}

// Scripts a job started, kept so that a test can end them.
struct Scripts {
    std::vector<std::unique_ptr<ExecuteScriptJob>> started;
    // The runner stores the script and does not launch it, so the job stays in its script state
    // until End is called. It holds a pointer to this object, which must outlive the job's use of
    // it.
    void Watch(TransferJob& job) {
        job.SetScriptRunner([this](std::unique_ptr<ExecuteScriptJob> script) {
            started.push_back(std::move(script));
        });
    }
    void End(int32_t exit_code) {
        ASSERT_FALSE(started.empty());
        // Ends the script started last. It is taken out of the list before Finished runs, because
        // the job may start its next script from there, and a pop_back afterwards would drop that
        // new one.
        std::unique_ptr<ExecuteScriptJob> last = std::move(started.back());
        started.pop_back();
        last->Finished(exit_code);
    }
};

// Records each output line in the order of arrival, with the id and source the job gave it.
struct Lines : JobScriptOutputSink {
    struct Line {
        uint64_t id;
        std::string source;
        std::string text;
        bool is_error;
    };
    std::vector<Line> got;
    void OnScriptOutput(uint64_t id, const std::string& source, const std::string& line,
                        bool is_error) override {
        got.push_back({id, source, line, is_error});
    }
};

class TransferJobTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        // Refreshes the cached clocks before any job is made, for code that reads them instead of
        // the injected clock.
        RefreshCachedClocks();
    }
    // A new secret on each call, so two jobs made this way never share a key.
    std::shared_ptr<FolderKey> ReadWriteKey() {
        return FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    }
    // Derived from a fresh read-write secret, so it is not the read-only side of any ReadWriteKey.
    std::shared_ptr<FolderKey> ReadOnlyKey() {
        auto secret = SyncSecret::Create(SyncSecret::GenerateA());
        return FolderKey::CreateFromSecret(secret->GetReadOnlySecretText());
    }
    std::string Dir(const std::string& name) {
        const std::string path = dir_ + "/" + name;
        // The result is ignored: a folder that already exists will do, and one test asks for the
        // same name three times.
        mkdir(path.c_str(), 0700);
        return path;
    }
    // A job on a clock the test turns.
    std::unique_ptr<TransferJob> Make(int32_t type, const std::string& path,
                                      std::shared_ptr<FolderKey> key = nullptr) {
        // Without a key the job gets a fresh read-write one. The result is null for an unknown
        // type, so the setup below is skipped and the caller gets the null.
        std::unique_ptr<TransferJob> job =
            TransferJob::Create(context_, type, key ? key : ReadWriteKey(), path, nullptr);
        if (job) {
            // The lambdas read the fields at each call, so changing now_ or seconds_of_day_ in a
            // test takes effect at the job's next look at the clock.
            job->SetClock([this] { return now_; }, [this] { return seconds_of_day_; });
            scripts_.Watch(*job);
        }
        return job;
    }

    std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
    int64_t now_ = 1700000000;
    // One in the morning, counted in seconds from midnight.
    int64_t seconds_of_day_ = 3600;
    Scripts scripts_;
};

// Types 0 to 5 are made and anything outside gives null. Type 3 shares the name "slave" with type
// 2, while 4 and 5 are made although their name is "invalid", so the name alone does not tell the
// kinds apart.
TEST_F(TransferJobTest, TheFactoryMakesEachKindAndNoOther) {
    struct Case {
        int32_t type;
        bool made;
        const char* type_name;
        bool master;
    } cases[] = {{0, true, "master", true},  {1, true, "master_continuous", true},
                 {2, true, "slave", false},  {3, true, "slave", false},
                 {4, true, "invalid", true}, {5, true, "invalid", false},
                 {-1, false, "", false},     {6, false, "", false},
                 {1 << 30, false, "", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // The refused types share the folder kind9, as no job is made in it.
        const std::string path = Dir("kind" + std::to_string(c.made ? c.type : 9));
        std::unique_ptr<TransferJob> job =
            Make(c.type, path, c.type == 2 ? ReadOnlyKey() : ReadWriteKey());
        ASSERT_EQ(job != nullptr, c.made);
        if (!job) continue;
        EXPECT_EQ(job->GetJobType(), c.type);
        EXPECT_STREQ(job->GetTypeName(), c.type_name);
        EXPECT_EQ(job->IsMaster(), c.master);
        EXPECT_EQ(job->GetFolderState().GetErrorCode(), SE_NO_ERROR);
        EXPECT_EQ(job->GetState(), TransferJob::kWaitingCommit);
        EXPECT_EQ(job->GetTransferKind(), 1);
    }
    // A sending kind needs a key that can write.
    std::unique_ptr<TransferJob> refused = Make(0, "", ReadOnlyKey());
    // Unlike an unknown type, a wrong key still gives a job, and the reason is found in its folder
    // state.
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->GetFolderState().GetErrorCode(), SE_SM_INVALID_SECRET);
}

// Follows one job from commit to completion, with its output, finish time and permission to
// unload.
TEST_F(TransferJobTest, AScriptOnlyJobRunsItsLastCommandAndCompletes) {
    auto job = Make(TransferJob::kScriptOnlyTransferJob, Dir("script"));
    ASSERT_NE(job, nullptr);
    // The preferences folder (home of the status file) exists before any
    // script ran.
    struct stat status;
    EXPECT_EQ(stat((dir_ + "/script/.sync").c_str(), &status), 0);
    job->SetMasterCommand(LinuxCommand("echo master"));
    job->SetCommand(LinuxCommand("echo post"));
    // This kind takes no source paths, not even a folder that exists.
    EXPECT_FALSE(job->AddPath(dir_, ""));
    auto lines = std::make_shared<Lines>();
    job->SetOutputSink(lines);
    // The status text already reads this way before the commit, so it does not show that a script
    // is running.
    EXPECT_EQ(job->GetStatusName(), "executing script");

    job->Commit();
    EXPECT_EQ(job->GetState(), TransferJob::kExecutingCompleteScript);
    // Two commands are set, yet a single script starts, and the job goes straight to the
    // complete-script state.
    ASSERT_EQ(scripts_.started.size(), 1u);
    EXPECT_EQ(scripts_.started[0]->GetName(), "Script");
    EXPECT_FALSE(job->CanUnload());
    // Fed in by hand. The job passes each line to the sink under its own transfer id and keeps the
    // error flag.
    scripts_.started[0]->OutputLine("copied 3 files", false);
    scripts_.started[0]->OutputLine("disk almost full", true);
    ASSERT_EQ(lines->got.size(), 2u);
    EXPECT_EQ(lines->got[0].id, job->GetTransferId());
    EXPECT_EQ(lines->got[0].source, "Script");
    EXPECT_EQ(lines->got[0].text, "copied 3 files");
    EXPECT_FALSE(lines->got[0].is_error);
    EXPECT_TRUE(lines->got[1].is_error);

    // Moved on so that the finish time can be told from the time of the commit.
    now_ += 5;
    scripts_.End(0);
    EXPECT_EQ(job->GetState(), TransferJob::kCompleted);
    EXPECT_EQ(job->GetFinishTime(), now_);
    EXPECT_EQ(job->GetFolderState().GetErrorCode(), SE_NO_ERROR);
    EXPECT_EQ(job->GetStatusName(), "successfully finished");
    EXPECT_TRUE(job->CanUnload());
    // Committed once only.
    job->Commit();
    // End took the first script out of the list, so a second commit that started one would show
    // here.
    EXPECT_TRUE(scripts_.started.empty());
}

// The state is completed whatever the exit code, so a caller has to read the folder state's error
// code to learn whether the script succeeded.
TEST_F(TransferJobTest, AFailedScriptLeavesItsErrorAndTheJobCompleted) {
    struct Case {
        int32_t exit_code;
        SYNC_ERROR error;
    } cases[] = {
        {0, SE_NO_ERROR}, {3, SE_COMPLETE_COMMAND_FAILED}, {-9, SE_COMPLETE_COMMAND_FAILED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exit_code);
        // Adding 10 keeps a minus sign out of the folder name: -9 gives fail1, 0 gives fail10 and
        // 3 gives fail13.
        auto job = Make(TransferJob::kScriptOnlyTransferJob,
                        Dir("fail" + std::to_string(c.exit_code + 10)));
        ASSERT_NE(job, nullptr);
        job->SetCompleteCommand(LinuxCommand("exit 3"));
        job->Commit();
        scripts_.End(c.exit_code);
        EXPECT_EQ(job->GetState(), TransferJob::kCompleted);
        EXPECT_EQ(job->GetFolderState().GetErrorCode(), c.error);
        if (c.error != SE_NO_ERROR) {
            const std::shared_ptr<TransferError> error = job->GetFolderState().GetLastError();
            ASSERT_NE(error, nullptr);
            // The description holds the exit code as it came, with its sign for -9.
            EXPECT_NE(error->GetDescription().find("Script failed with error code " +
                                                   std::to_string(c.exit_code)),
                      std::string::npos)
                << error->GetDescription();
        }
    }
}

// Three ways to have nothing to run here: an empty script text, a command for another system only,
// and no command at all. Each completes within Commit without calling the script runner.
TEST_F(TransferJobTest, AnEmptyOrForeignCommandCountsAsASucceededScript) {
    BencodedDict other_os;
    BencodedDict description;
    description.SetText("script", "dir");
    other_os.Insert("win", description);
    for (const BencodedDict& command : {LinuxCommand(""), other_os, BencodedDict()}) {
        auto job = Make(TransferJob::kScriptOnlyTransferJob, Dir("empty"));
        ASSERT_NE(job, nullptr);
        job->SetCompleteCommand(command);
        job->Commit();
        EXPECT_TRUE(scripts_.started.empty());
        EXPECT_EQ(job->GetState(), TransferJob::kCompleted);
        EXPECT_EQ(job->GetFolderState().GetErrorCode(), SE_NO_ERROR);
    }
}

// The window is half-open and stays within one day; the job starts its script on the first tick
// that falls inside it.
TEST_F(TransferJobTest, TheScriptWaitsForItsWindow) {
    auto job = Make(TransferJob::kScriptOnlyTransferJob, Dir("window"));
    ASSERT_NE(job, nullptr);
    job->SetCompleteCommand(LinuxCommand("true"));
    // From 23:00 for two hours: closes at midnight.
    job->SetScriptExecutionWindow(82800, 7200);
    job->Commit();
    EXPECT_EQ(job->GetState(), TransferJob::kWaitingScriptExecution);
    // Midnight and one o'clock would be open if the window wrapped round, and 82799 is the second
    // before it opens.
    for (int64_t closed : {0, 3600, 82799}) {
        seconds_of_day_ = closed;
        job->SecondsTick();
        EXPECT_EQ(job->GetState(), TransferJob::kWaitingScriptExecution) << closed;
    }
    EXPECT_TRUE(scripts_.started.empty());
    // The last second of the day, still inside the window.
    seconds_of_day_ = 86399;
    job->SecondsTick();
    EXPECT_EQ(job->GetState(), TransferJob::kExecutingCompleteScript);
    EXPECT_EQ(scripts_.started.size(), 1u);

    const TransferJob::ScriptWindow window{82800, 7200};
    // The start itself counts as open.
    EXPECT_TRUE(window.IsOpen(82800));
    EXPECT_FALSE(window.IsOpen(0));
    // A negative start means no window, even with a duration given.
    EXPECT_FALSE((TransferJob::ScriptWindow{-1, 7200}).IsSet());
}

// Expiry is checked on the tick, both for a job waiting for its window and for one whose script is
// running.
TEST_F(TransferJobTest, AJobExpiresOnceItsTimeHasPassedAndNeverWithoutOne) {
    auto job = Make(TransferJob::kScriptOnlyTransferJob, Dir("ttl"));
    ASSERT_NE(job, nullptr);
    job->SetCompleteCommand(LinuxCommand("sleep 100"));
    // Open only at second 0 while the clock stands at 5, so no script starts and expiry alone can
    // move the job.
    job->SetScriptExecutionWindow(0, 1);
    seconds_of_day_ = 5;
    job->Commit();
    // Zero means no expiration, and it is stored as 0 rather than as the current time.
    job->SetExpiration(0);
    EXPECT_EQ(job->GetExpiration(), 0);
    now_ += 1000000;
    job->SecondsTick();
    EXPECT_EQ(job->GetState(), TransferJob::kWaitingScriptExecution);

    job->SetExpiration(60);
    // The argument is a span, while the getter returns the moment it ends.
    EXPECT_EQ(job->GetExpiration(), now_ + 60);
    // At exactly the expiration the job still lives. It expires one second later, as the time has
    // to be greater, not equal.
    now_ += 60;
    job->SecondsTick();
    EXPECT_EQ(job->GetState(), TransferJob::kWaitingScriptExecution);
    now_ += 1;
    job->SecondsTick();
    EXPECT_EQ(job->GetState(), TransferJob::kExpired);
    // The status text is no sign of expiry; only the state tells.
    EXPECT_EQ(job->GetStatusName(), "executing script");
    job->SecondsTick();
    EXPECT_EQ(job->GetState(), TransferJob::kExpired);

    // A script ending badly after the job expired changes nothing.
    auto running = Make(TransferJob::kScriptOnlyTransferJob, Dir("ttl2"));
    running->SetCompleteCommand(LinuxCommand("sleep 100"));
    // No window is set on this job, so its script starts at once and the job expires with the
    // script still running.
    running->Commit();
    running->SetExpiration(10);
    now_ += 11;
    running->SecondsTick();
    EXPECT_EQ(running->GetState(), TransferJob::kExpired);
    // The first job never started a script, so the one ended here belongs to the second.
    scripts_.End(7);
    EXPECT_EQ(running->GetState(), TransferJob::kExpired);
    EXPECT_EQ(running->GetFolderState().GetErrorCode(), SE_NO_ERROR);
}

// CompleteTransfer acts only from seeding. In the first half the job still waits for its commit,
// so neither the state nor the scripts change.
TEST_F(TransferJobTest, CompletingOutsideSeedingChangesNothing) {
    auto job = Make(TransferJob::kSlaveTransferJob, Dir("slave"), ReadOnlyKey());
    ASSERT_NE(job, nullptr);
    job->CompleteTransfer();
    EXPECT_EQ(job->GetState(), TransferJob::kWaitingCommit);
    EXPECT_TRUE(scripts_.started.empty());
    // Set directly, to reach seeding without a files controller.
    job->SetState(TransferJob::kSeeding);
    job->SetCompleteCommand(LinuxCommand("echo done"));
    job->CompleteTransfer();
    EXPECT_EQ(job->GetState(), TransferJob::kExecutingCompleteScript);
    EXPECT_EQ(scripts_.started.size(), 1u);
    EXPECT_EQ(scripts_.started[0]->GetName(), "Complete script");
}

// ReadStatus returns true when polling should end and false when it should go on. The text last
// read stays on show whenever a read brings nothing new.
TEST_F(TransferJobTest, TheStatusFileBecomesTheStatusShownCutAndReadable) {
    auto job = Make(TransferJob::kScriptOnlyTransferJob, Dir("status"));
    ASSERT_NE(job, nullptr);
    const std::string file = dir_ + "/status/.sync/transfer_job_status.txt";
    EXPECT_EQ(job->GetStatusFilePath(), file);
    // Missing: the polling ends.
    EXPECT_TRUE(job->ReadStatus());
    std::ofstream(file) << "copying 3 of 10";
    EXPECT_FALSE(job->ReadStatus());
    EXPECT_EQ(job->GetStatusName(), "copying 3 of 10");
    // Empty: the polling ends and the last text stays.
    std::ofstream(file, std::ios::trunc).flush();
    EXPECT_TRUE(job->ReadStatus());
    EXPECT_EQ(job->GetStatusName(), "copying 3 of 10");
    // Binary and huge: shown as one cut line of text, up to a NUL.
    std::string binary(1 << 20, 'x');
    // Two control characters at the front of 1 MiB of text, to test cutting and cleaning together.
    binary[0] = '\x01';
    binary[1] = '\n';
    std::ofstream(file, std::ios::binary | std::ios::trunc) << binary;
    EXPECT_FALSE(job->ReadStatus());
    // The text is cut to the limit first and cleaned after, so the two characters removed from the
    // front are missing from the length.
    EXPECT_EQ(job->GetStatusName().size(), TransferJob::kMaxStatusBytes - 2);
    EXPECT_EQ(job->GetStatusName().find_first_of("\x01\n"), std::string::npos);
    // The length 9 is given because a plain literal would stop at the NUL: four letters, the NUL,
    // four letters.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string("half\0rest", 9);
    EXPECT_FALSE(job->ReadStatus());
    EXPECT_EQ(job->GetStatusName(), "half");
    // A link in its place is not followed.
    std::ofstream(dir_ + "/secret.txt") << "not for the status";
    // symlink fails on a name that exists, so the file has to go first.
    unlink(file.c_str());
    ASSERT_EQ(symlink((dir_ + "/secret.txt").c_str(), file.c_str()), 0);
    // A link keeps the polling going, unlike a missing file, and the earlier text remains.
    EXPECT_FALSE(job->ReadStatus());
    EXPECT_EQ(job->GetStatusName(), "half");
}

// Saves the job twice, once untouched to see the defaults and once with its fields set, and loads
// the second record into a new job.
TEST_F(TransferJobTest, TheRecordKeepsTheJobAcrossARestart) {
    auto job = Make(TransferJob::kScriptOnlyTransferJob, Dir("stored"));
    ASSERT_NE(job, nullptr);
    BencodedDict saved = Saved(*job);
    // Nothing set: no environment key, an unset window through its 32-bit
    // form.
    EXPECT_EQ(saved.Find("env_vars"), nullptr);
    // 4294967295 is -1 as an unsigned 32-bit number, so the reader has to turn it back to see an
    // unset window.
    EXPECT_EQ(saved.GetInt64("script_execution_window_start", 0), 4294967295);
    EXPECT_EQ(saved.GetInt64("job_state_version", 0), 13);
    EXPECT_EQ(saved.GetInt64("job_type", -1), 3);

    // Quotes, a semicolon, a substitution and a line break must all come back unchanged, as the
    // text is handed to a shell.
    job->SetCompleteCommand(LinuxCommand("echo 'a; b' \"$(date)\"\nexit 0"));
    job->AddEnvironmentVariable("STAGE", "one two");
    // Open from 60 to 180, while the test's day stands at 3600. The commit below therefore waits,
    // and the record has a waiting state to carry.
    job->SetScriptExecutionWindow(60, 120);
    job->SetExpiration(3600);
    job->Commit();
    ASSERT_EQ(job->GetState(), TransferJob::kWaitingScriptExecution);
    saved = Saved(*job);

    auto again = TransferJob::Load(context_, saved);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->GetJobType(), 3);
    EXPECT_EQ(again->GetState(), TransferJob::kWaitingScriptExecution);
    // Stored as the end moment, so a restart does not begin the span again.
    EXPECT_EQ(again->GetExpiration(), job->GetExpiration());
    EXPECT_EQ(again->GetScriptExecutionWindow().start, 60);
    EXPECT_EQ(again->GetScriptExecutionWindow().duration, 120);
    ASSERT_EQ(again->GetEnvironment().size(), 1u);
    EXPECT_EQ(again->GetEnvironment()[0].value, "one two");
    EXPECT_EQ(again->GetScriptForThisOS(again->GetCompleteCommand()).script,
              "echo 'a; b' \"$(date)\"\nexit 0");
    EXPECT_EQ(again->GetPath(), job->GetPath());
}

TEST_F(TransferJobTest, AStoredJobOfNoKnownKindIsNotMade) {
    BencodedDict record;
    record.SetText("path", Dir("unknown"));
    record.SetText("secret", SyncSecret::GenerateA());
    // Cut to 32 bits, 1 << 40 would be 0, a kind that exists, so the range has to be checked on
    // the full 64-bit value.
    for (int64_t type : {int64_t{-1}, int64_t{6}, int64_t{1} << 40}) {
        // Erased before it is set, so that the record holds a single job_type in each round.
        record.Erase("job_type");
        record.SetInt64("job_type", type);
        EXPECT_EQ(TransferJob::Load(context_, record), nullptr) << type;
    }
    // A state outside the table is not indexed past it.
    record.Erase("job_type");
    record.SetInt64("job_type", 3);
    record.SetInt64("job_state", 99);
    auto job = TransferJob::Load(context_, record);
    ASSERT_NE(job, nullptr);
    // An unknown state still gives a job, in contrast to an unknown type, and the job stands in
    // critical error.
    EXPECT_EQ(job->GetState(), TransferJob::kCriticalError);
}

// The outcome of a script is not in the record, so a job loaded in a script state counts it as
// failed. The error code depends on which script state was stored.
TEST_F(TransferJobTest, AJobRestoredInAScriptStateTakesTheScriptAsFailed) {
    struct Case {
        int32_t type;
        int32_t state;
        SYNC_ERROR error;
    } cases[] = {
        {TransferJob::kSlaveTransferJob, TransferJob::kExecutingPostScript, SE_POST_COMMAND_FAILED},
        {TransferJob::kScriptOnlyTransferJob, TransferJob::kExecutingCompleteScript,
         SE_COMPLETE_COMMAND_FAILED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        auto job = Make(c.type, Dir("restored" + std::to_string(c.type)),
                        c.type == TransferJob::kSlaveTransferJob ? ReadOnlyKey() : ReadWriteKey());
        ASSERT_NE(job, nullptr);
        BencodedDict saved = Saved(*job);
        // The record comes from a freshly made job, and only its state is replaced to look like a
        // stop in mid-script.
        saved.Erase("job_state");
        saved.SetInt("job_state", c.state);
        auto again = TransferJob::Load(context_, saved);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->GetState(), TransferJob::kCompleted);
        EXPECT_EQ(again->GetFolderState().GetErrorCode(), c.error);
        EXPECT_TRUE(again->CanUnload());
    }
}

// Covers which paths are taken, the script before indexing, and the commit closing the list.
TEST_F(TransferJobTest, ASendingJobTakesOneDirectoryUntilItsCommit) {
    auto job = Make(TransferJob::kMasterTransferJob, "");
    ASSERT_NE(job, nullptr);
    // Nothing to commit yet.
    job->Commit();
    EXPECT_EQ(job->GetState(), TransferJob::kWaitingCommit);
    std::ofstream(dir_ + "/file.txt") << "x";
    // Points at a real directory, so its refusal below is due to the link itself and not to its
    // target.
    ASSERT_EQ(symlink(dir_.c_str(), (dir_ + "/link").c_str()), 0);
    for (const std::string& refused :
         {std::string("relative/dir"), dir_ + "/missing", dir_ + "/file.txt", dir_ + "/link"})
        EXPECT_FALSE(job->AddPath(refused, "")) << refused;
    const std::string source = Dir("source");
    EXPECT_TRUE(job->AddPath(source, "docs"));
    // A directory that would do by itself, refused because the job already has one.
    EXPECT_FALSE(job->AddPath(Dir("second"), ""));
    ASSERT_EQ(job->GetPathList().size(), 1u);
    EXPECT_EQ(job->GetPathList()[0].tree_path, "docs");

    job->SetMasterCommand(LinuxCommand("touch ready"));
    job->Commit();
    // With a master command set, the commit runs it first, and the job starts working only once it
    // has ended well.
    EXPECT_EQ(job->GetState(), TransferJob::kExecutingPreScript);
    ASSERT_EQ(scripts_.started.size(), 1u);
    EXPECT_EQ(scripts_.started[0]->GetName(), "Pre-indexing script");
    // A second commit while the first runs.
    job->Commit();
    EXPECT_EQ(scripts_.started.size(), 1u);
    scripts_.End(0);
    EXPECT_EQ(job->GetState(), TransferJob::kWorking);
    // The job was made with an empty path and now reports the source folder as its own.
    EXPECT_EQ(job->GetPath(), source);
    EXPECT_FALSE(job->AddPath(Dir("late"), ""));
}

// A nonzero exit ends the job before any indexing: it goes to completed, not to working, with the
// error for the pre-indexing command.
TEST_F(TransferJobTest, AFailedPreIndexingScriptEndsTheSendingJob) {
    auto job = Make(TransferJob::kMasterTransferJob, "");
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(job->AddPath(Dir("src"), ""));
    job->SetMasterCommand(LinuxCommand("exit 2"));
    job->Commit();
    scripts_.End(2);
    EXPECT_EQ(job->GetState(), TransferJob::kCompleted);
    EXPECT_EQ(job->GetFolderState().GetErrorCode(), SE_PRE_COMMAND_FAILED);
}

}  // namespace
