/*
 * Runs the start helpers and the main loop inside the test process and checks them by what they
 * print, queue and leave in the settings. The loop tests post messages to a queue first and then
 * call RunMainLoop, which works through them on the calling thread until a shutdown command ends
 * it. Settings, exit status, recorded signal, posted commands and clocks belong to the whole
 * process. Tests therefore set the values they depend on or drain what was left, and several put
 * the old ones back at the end.
 */
#include "sync/app/wndmain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "sync/app/command_line_options.h"
#include "sync/app/config_file.h"
#include "sync/app/sync_manager.h"
#include "sync/core/desktop/stat.h"
#include "sync/desktop/app_command.h"
#include "sync/desktop/front_end.h"
#include "sync/gui/desktop_ui_flags.h"
#include "sync/gui/html_ui_storage.h"
#include "sync/gui/program_ui.h"
#include "sync/logging/pnlog.h"
#include "sync/net/socket_rate.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/settings_file.h"
#include "sync/torrent/torrent_session.h"
#include "sync/util/base64.h"
#include "sync/util/exit_status.h"
#include "sync/util/posix/command_line_args.h"
#include "sync/util/util_helpers.h"
#include "sync/util/version.h"
#include "tests/core/core_storage_fixture.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// One combination of the four credential options. An empty string stands for an option that is not
// given, and message is the expected output without its final newline.
struct CredentialCase {
    const char* password;
    const char* hash;
    const char* unified;
    const char* salt;
    const char* message;  // null: accepted
};

TEST(WndMainTest, WebUiCredentialPairsAreRefusedWithTheLastConflictNamed) {
    // The row with all three of password, hash and unified breaks three pair rules at once, yet
    // only the hash and unified pair is expected. Output is compared whole, so printing an earlier
    // conflict as well would fail the row.
    const CredentialCase cases[] = {
        {"p", "", "", "", nullptr},
        {"", "h", "", "s",
         "Using 'password_hash' and 'password_hash_salt_unified' at the same time is prohibited!"},
        {"p", "h", "", "", "Using 'password' and 'password_hash' at the same time is prohibited!"},
        {"p", "", "u", "",
         "Using 'password' and 'password_hash_unified' at the same time is prohibited!"},
        {"", "h", "u", "",
         "Using 'password_hash' and 'password_hash_unified' at the same time is prohibited!"},
        {"p", "h", "u", "",
         "Using 'password_hash' and 'password_hash_unified' at the same time is prohibited!"},
        {"", "", "u", "s", nullptr},
    };
    for (const CredentialCase& c : cases) {
        SCOPED_TRACE(std::string(c.password) + "/" + c.hash + "/" + c.unified + "/" + c.salt);
        SyncConfig config;
        config.config_path = "/tmp/sync.conf";
        config.password = c.password;
        config.password_hash = c.hash;
        config.password_hash_unified = c.unified;
        config.password_hash_salt_unified = c.salt;
        testing::internal::CaptureStdout();
        bool refused = CheckWebUiCredentials(config);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(refused, c.message != nullptr);
        // An accepted combination has to print nothing at all, so the output is compared for those
        // rows too.
        EXPECT_EQ(out, c.message ? std::string(c.message) + "\n" : std::string());

        // Only a configuration read from a file is checked.
        config.config_path.clear();
        EXPECT_FALSE(CheckWebUiCredentials(config));
    }
}

// With version 0 stored, the same settings pass without a configuration path and are refused once
// one is set. Storing version 1 then lifts the refusal while the path stays. The stored version is
// put back because later tests share it.
TEST(WndMainTest, TermsAreCheckedOnlyForAConfigurationFile) {
    SyncConfig config;
    int32_t saved = ProcessGeneralSettings()->agreed_userterms_version.load();
    ProcessGeneralSettings()->agreed_userterms_version.store(0);
    EXPECT_FALSE(CheckEulaAgreement(config));
    config.config_path = "/tmp/sync.conf";
    CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(CheckEulaAgreement(config));
    std::string out = testing::internal::GetCapturedStdout();
    GetCapturedStderr();
    EXPECT_EQ(out, GetEulaRefusalText() + "\n");
    EXPECT_NE(out.find("/legal/eula."), std::string::npos);
    ProcessGeneralSettings()->agreed_userterms_version.store(1);
    EXPECT_FALSE(CheckEulaAgreement(config));
    ProcessGeneralSettings()->agreed_userterms_version.store(saved);
}

// The loop saves the settings when it ends: a storage folder of its own.
class WndMainLoopTest : public CoreStorageTest {
protected:
    // The state kept about the settings file outlives a single test, so it is cleared after the
    // base has set up the storage and before the base takes it down.
    void SetUp() override {
        CoreStorageTest::SetUp();
        ResetSettingsFileState();
        MarkSettingsLoaded();
    }
    void TearDown() override {
        ResetSettingsFileState();
        CoreStorageTest::TearDown();
    }
};

TEST_F(WndMainLoopTest, LoopDispatchesUntilTheShutdownCommandAndReturnsTheExitCode) {
    DebugOptions::Create();
    MainLoopQueue* queue = CreateMainLoopQueue();
    ASSERT_EQ(GetMainLoopQueue(), queue);
    MainLoopPoster poster;
    ExitStatus::Set(0, "");
    // An unknown message number and an application command, 262, that must not end the loop. The
    // loop has to get past both to reach the shutdown behind them.
    AppMessage unknown{queue, 0x9999, 0, nullptr};
    AppMessage ignored{queue, kAppCommandMessage, 262, nullptr};
    AppMessage shutdown{queue, kAppCommandMessage, kShutdownCommand, nullptr};
    EXPECT_TRUE(poster.Post(unknown));
    EXPECT_TRUE(poster.Post(ignored));
    EXPECT_TRUE(poster.Post(shutdown));
    // Taken after the first shutdown but before the end of the loop: while
    // quitting it queues no second end.
    EXPECT_TRUE(poster.Post(shutdown));
    // This lands behind both shutdowns, so the queue still holds something when the first of them
    // starts the end of the loop.
    AppMessage tick{queue, kMainTickMessage, 0, nullptr};
    EXPECT_TRUE(poster.Post(tick));
    CaptureStderr();
    EXPECT_EQ(CoreRun().RunMainLoop(), 0);
    GetCapturedStderr();
    // The quitting mark has to be gone once the loop returns, since the same process runs the loop
    // again below.
    EXPECT_FALSE(IsQuitting());

    // Nothing was left behind the end of the loop: the next run ends at the
    // next shutdown, with the recorded code and message.
    ExitStatus::Set(4, "restart asked");
    EXPECT_TRUE(poster.Post(shutdown));
    CaptureStderr();
    // The recorded status serves twice: its code becomes the return value, and its message is
    // printed in the error banner.
    EXPECT_EQ(CoreRun().RunMainLoop(), 4);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("**** ERROR ****\n**** restart asked\n"), std::string::npos) << err;
    ExitStatus::Set(0, "");
}

TEST(WndMainTest, TickActsOnASignalOnlyWhileTheSessionRuns) {
    DebugOptions::Create();
    // Drops commands that earlier tests may have posted, so the counts below cover this test
    // alone.
    TakePostedAppCommands();
    RecordTerminationSignal(15);
    ASSERT_TRUE(TorrentSession::IsSessionDown());
    MainLoopPoster poster;
    CoreRun run;
    run.MainLoopTick(poster);
    EXPECT_TRUE(TakePostedAppCommands().empty());

    // With the session down, neither the tick nor the handler posts anything. The recorded signal
    // is not used up by that: the calls made after StartNetwork still act on signal 15 without it
    // being recorded again.
    HandleTerminationSignal();
    EXPECT_TRUE(TakePostedAppCommands().empty());

    // The signal watcher and the tick may both come: one shutdown.
    TorrentSession::StartNetwork();
    CaptureStderr();
    HandleTerminationSignal();
    run.MainLoopTick(poster);
    HandleTerminationSignal();
    std::string log = GetCapturedStderr();
    TorrentSession::PnShutdown();
    std::vector<PostedAppCommand> posted = TakePostedAppCommands();
    // Three calls saw the same signal, and exactly one command may come out of them.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].command, kShutdownCommand);
    EXPECT_NE(log.find("Received shutdown request via signal 15"), std::string::npos) << log;
}

// The watcher turns a signal into the shutdown command at once, but the loop
// that acts on the command may be waiting for the core lock that the adding
// of the file's folders holds: the adding must end on the signal itself.
int AddFoldersAfterAHandledSignal() {
    // Returns 0 when the signal cut the adding short, 1 when it did not, and 2 when the
    // preparation went wrong. The values become the exit status of the death test's child process.
    DebugOptions::Create();
    TorrentSession::StartNetwork();
    RecordTerminationSignal(SIGTERM);
    HandleTerminationSignal();
    TorrentSession::PnShutdown();
    // The single posted command shows that the signal has been handled already, and IsQuitting
    // being false shows that no loop has acted on it. Only in that state can the signal itself be
    // what stops the adding.
    if (TakePostedAppCommands().size() != 1 || IsQuitting()) return 2;
    SyncConfig config;
    for (int i = 0; i < 3; ++i) {
        SyncConfig::SharedFolder entry;
        entry.dir = "/nowhere/" + std::to_string(i);
        // Gives 33 characters per entry, the letter A followed by 32 times B, C or D, so the three
        // folders have different secrets.
        entry.secret = "A" + std::string(32, static_cast<char>('B' + i));
        config.shared_folders.push_back(entry);
    }
    config.ApplyToManager(false, static_cast<SyncManager*>(nullptr));
    CaptureStderr();
    config.OnConfigLoaded();
    const std::string log = GetCapturedStderr();
    const bool cut = log.find("Config: the stop came before every folder of the file was added") !=
                     std::string::npos;
    const bool applied =
        log.find("the shared folders of the file are applied") != std::string::npos;
    // Both logs are checked, because a run that reports the cut and then still reports the folders
    // as applied would not have ended early.
    return cut && !applied ? 0 : 1;
}

TEST(WndMainDeathTest, ASignalAlreadyTurnedIntoTheShutdownCommandEndsTheAddingOfFolders) {
    // The threadsafe style starts the test program anew for the child, so the recorded signal and
    // the started session never reach the other tests. Calling _exit ends the child without
    // running exit handlers or static destructors.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(AddFoldersAfterAHandledSignal()), testing::ExitedWithCode(0), "");
}

TEST(WndMainTest, RunTimeCountersAddEachSecondOnce) {
    const int64_t start = GetStartSeconds();
    RefreshCachedClocks();
    // Moves the start 100 seconds into the past, so the first update has a known minimum to add.
    SetStartSeconds(GetCachedSteadySeconds() - 100);
    int64_t rt = ProcessGeneralSettings()->rt.load();
    int32_t born = ProcessGeneralSettings()->runtime_since_born.load();
    CoreRun run;
    run.UpdateRunTimeCounters();
    int64_t first = ProcessGeneralSettings()->rt.load() - rt;
    // A lower bound rather than an exact value, since the clock may move on during the test. Both
    // counters must still grow by the same amount.
    EXPECT_GE(first, 100);
    EXPECT_EQ(ProcessGeneralSettings()->runtime_since_born.load() - born, first);
    // A second save in the same second adds nothing more.
    SetCachedSteadySeconds(GetStartSeconds() + 100);
    run.UpdateRunTimeCounters();
    // Measured from before the first update: adding the same 100 seconds again would bring the
    // difference to about 200 and fail here.
    EXPECT_LE(ProcessGeneralSettings()->rt.load() - rt, first);
    EXPECT_EQ(ProcessGeneralSettings()->runtime_since_born.load() - born,
              ProcessGeneralSettings()->rt.load() - rt);
    ProcessGeneralSettings()->rt.store(rt);
    ProcessGeneralSettings()->runtime_since_born.store(born);
    SetStartSeconds(start);
    // Comes after the start is restored and replaces the cached seconds that were set by hand with
    // the real clock.
    RefreshCachedClocks();
}

TEST_F(WndMainLoopTest, SavesAddTheRunsTrafficToTheStartTotalsOnce) {
    DebugOptions::Create();
    ProcessGeneralSettings()->tu.store(1000);
    ProcessGeneralSettings()->td.store(2000);
    // The network copies the stored totals and the counters as they stand:
    // bytes counted before it started are already in the stored totals.
    NetStats& counted = GetCountedNetStats();
    counted.AddUploaded(7);
    TorrentSession::StartNetwork();
    // The session is needed only for the copy it takes at its start, so it can go down before the
    // bytes that matter are counted.
    TorrentSession::PnShutdown();
    counted.AddUploaded(300);
    counted.AddDownloaded(40);

    MainLoopQueue* queue = CreateMainLoopQueue();
    MainLoopPoster poster;
    AppMessage save{queue, kAppCommandMessage, kSaveSettingsCommand, nullptr};
    AppMessage shutdown{queue, kAppCommandMessage, kShutdownCommand, nullptr};
    ExitStatus::Set(0, "");
    // Two saves, then the one at the end of the loop.
    poster.Post(save);
    poster.Post(save);
    poster.Post(shutdown);
    CaptureStderr();
    EXPECT_EQ(CoreRun().RunMainLoop(), 0);
    GetCapturedStderr();
    // 1000 stored plus the 300 counted after the network start; the 7 from before it are left out.
    // If each of the three saves added the run's bytes again, the total would be 1900.
    EXPECT_EQ(ProcessGeneralSettings()->tu.load(), 1300);
    EXPECT_EQ(ProcessGeneralSettings()->td.load(), 2040);
    EXPECT_EQ(static_cast<uint32_t>(ProcessGeneralSettings()->v.load()),
              Version::GetCurrent().ToPacked());

    counted.AddUploaded(5);
    UpdateTrafficTotals();
    // The 5 new bytes raise 1300 to 1305, while the download total stays as it was because nothing
    // more was received.
    EXPECT_EQ(ProcessGeneralSettings()->tu.load(), 1305);
    EXPECT_EQ(ProcessGeneralSettings()->td.load(), 2040);
}

TEST_F(WndMainLoopTest, AFailedFinalSaveEndsWithAFailureThatNamesItsCause) {
    MainLoopQueue* queue = CreateMainLoopQueue();
    MainLoopPoster poster;
    // Something in the way of the new file: the save cannot be written.
    ASSERT_EQ(mkdir((store_ + "/settings.dat.new").c_str(), 0700), 0);
    ExitStatus::Set(0, "");
    poster.Post({queue, kAppCommandMessage, kShutdownCommand, nullptr});
    CaptureStderr();
    EXPECT_EQ(CoreRun().RunMainLoop(), 1);
    std::string err = GetCapturedStderr();
    // The log line carries the full path, whereas the banner checked next names the file alone.
    EXPECT_NE(err.find("Can't save the settings file " + store_ + "/settings.dat: Is a directory"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("**** ERROR ****\n**** Can't save the settings file settings.dat: Is a "
                       "directory\n"),
              std::string::npos)
        << err;

    // A restart asked for keeps its code.
    ExitStatus::Set(ExitStatus::kRestartCode, "restart asked");
    // The directory is still in the way, so this save fails as well. Above, the failure turned
    // code 0 into 1; here the code already set must survive it.
    poster.Post({queue, kAppCommandMessage, kShutdownCommand, nullptr});
    CaptureStderr();
    EXPECT_EQ(CoreRun().RunMainLoop(), ExitStatus::kRestartCode);
    GetCapturedStderr();
    ExitStatus::Set(0, "");
}

TEST(WndMainTest, ClientIdIsMadeOnlyWhenNoneWasStored) {
    const std::string saved = GetClientId();
    std::set<std::string> made;
    for (int i = 0; i < 3; ++i) {
        ProcessGeneralSettings()->computer_id.Set("");
        EnsureClientId();
        std::string id = GetClientId();
        // Sixteen characters of six bits each are 96 bits, which is the 12 bytes the decoding
        // below must return. The buffer holds 16, so its size does not limit that count.
        ASSERT_EQ(id.size(), 16u) << id;
        EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                       "0123456789-_"),
                  std::string::npos)
            << id;
        uint8_t bytes[16];
        EXPECT_EQ(Base64Decode(bytes, sizeof bytes, id.data(), id.size()), 12);
        // Kept once made.
        EnsureClientId();
        EXPECT_EQ(GetClientId(), id);
        made.insert(id);
    }
    EXPECT_EQ(made.size(), 3u);

    // A null value counts as not stored, just like the empty string used in the loop.
    ProcessGeneralSettings()->computer_id.SetNull();
    EnsureClientId();
    EXPECT_EQ(GetClientId().size(), 16u);

    ProcessGeneralSettings()->computer_id.Set("stored-id");
    EnsureClientId();
    EXPECT_EQ(GetClientId(), "stored-id");
    ProcessGeneralSettings()->computer_id.Set(saved);
}

// The install event itself goes from the core's first start on its storage
// (the statistics' program test sees it).
TEST(WndMainTest, FirstRunAsksForStartAtLoginOnlyOnTheDefaultFolder) {
    const int auto_start = GetAutoStartRequest();
    CaptureStderr();
    HandleFirstRun(false);
    EXPECT_EQ(GetAutoStartRequest(), auto_start);

    HandleFirstRun(true);
    GetCapturedStderr();
    EXPECT_EQ(GetAutoStartRequest(), 1);
}

TEST(WndMainTest, WebUiFilesComeFromTheUiPathOrTheArchiveWhenTheWebUiIsOn) {
    // One storage object goes through all the steps, so each check also shows whether a call left
    // the earlier state alone or replaced it.
    HtmlUIStorage storage;
    SyncConfig off;
    SetUpWebUiFiles(off, "/srv/ui", storage);
    EXPECT_FALSE(storage.IsArchiveMode());
    EXPECT_EQ(storage.GetPath("index.html"), "pnsyncui://sync/index.html");

    // Folders listed in the configuration keep the web UI off unless a debug
    // feature asks for it.
    SyncConfig with_folders;
    with_folders.listen_given = true;
    with_folders.shared_folders.emplace_back();
    SetUpWebUiFiles(with_folders, "/srv/ui", storage);
    EXPECT_EQ(storage.GetPath("index.html"), "pnsyncui://sync/index.html");

    SyncConfig on;
    on.listen_given = true;
    CaptureStderr();
    SetUpWebUiFiles(on, nullptr, storage);
    GetCapturedStderr();
    EXPECT_TRUE(storage.IsArchiveMode());
    std::string archive = storage.GetArchivePath();
    // Keeps the subtraction below from wrapping round on a shorter path, which would make substr
    // throw.
    ASSERT_GE(archive.size(), 10u);
    EXPECT_EQ(archive.substr(archive.size() - 10), "/webui.zip");
    EXPECT_EQ(storage.GetPath("index.html"), "pnsyncui://sync/index.html");

    // A given path must also bring the storage back out of the archive mode that the previous step
    // switched on.
    SetUpWebUiFiles(on, "/srv/ui", storage);
    EXPECT_FALSE(storage.IsArchiveMode());
    EXPECT_EQ(storage.GetPath("index.html"), "/srv/ui/index.html");
}

TEST(WndMainTest, InterfaceOptionsAreKeptForTheFrontEnd) {
    std::vector<std::string> words = {"vudi",         "--minimized", "--debugui", "--directory",
                                      "/home/u/Sync", "--uipath",    "/srv/ui"};
    std::vector<char*> argv;
    // The pointers lead into the strings of words, so that vector must neither grow nor go away
    // while the arguments are in use.
    for (std::string& word : words) argv.push_back(word.data());
    CommandLineArgs args;
    args.Parse(static_cast<int>(argv.size()), argv.data());
    const bool desktop = DesktopInterfaceEnabled;
    // The switch is process-wide, so it is turned on just for this call and restored before the
    // checks.
    DesktopInterfaceEnabled = true;
    ProgramUi ui;
    CoreRun run;
    run.ApplyInterfaceOptions(args, ui);
    DesktopInterfaceEnabled = desktop;
    EXPECT_TRUE(ui.start_minimized.load());
    EXPECT_TRUE(ui.debug_ui.load());
    EXPECT_EQ(run.GetDirectoryOption(), "/home/u/Sync");
    EXPECT_EQ(ui.desktop.GetUIPath(), "/srv/ui");
}

struct SecretCase {
    const char* value;
    const char* input;
    const char* secret;
    const char* left;  // what the next read finds
};

TEST(WndMainTest, DecryptSecretDashIsTheFirstLineOfStandardInput) {
    // A carriage return before the newline is cut off with it, and input without a newline ends at
    // its last character. An empty first line gives an empty secret instead of being skipped. A
    // value other than the dash is returned as it is, with the input left unread.
    const SecretCase cases[] = {
        {"-", "ABCDEF\nnext", "ABCDEF", "next"}, {"-", "ABCDEF\r\n", "ABCDEF", ""},
        {"-", "ABCDEF", "ABCDEF", ""},           {"-", "", "", ""},
        {"-", "\nABCDEF\n", "", "ABCDEF\n"},     {"DSECRET", "unread\n", "DSECRET", "unread\n"},
    };
    for (const SecretCase& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " / " + c.input);
        FILE* in = tmpfile();
        ASSERT_NE(in, nullptr);
        fputs(c.input, in);
        // Needed between writing and reading the same stream, and it puts the read position back
        // at the start.
        rewind(in);
        EXPECT_EQ(ReadDecryptSecret(c.value, in), c.secret);
        std::string rest;
        // Reads on from the same stream, so anything taken beyond the first line would be absent
        // here. An int is used for ch because EOF must stay distinct from every byte value.
        for (int ch; (ch = fgetc(in)) != EOF;) rest += static_cast<char>(ch);
        EXPECT_EQ(rest, c.left);
        fclose(in);
    }
}

}  // namespace
