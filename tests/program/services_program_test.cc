// The maker's services as a running program reaches them: the user's
// problem report and the mailing list, sent to a stand-in HTTPS server that
// debug.txt's "update_server" names and whose authority the test made.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/http/http_test_servers.h"
#include "tests/program/program_launch.h"
#include "tests/program/started_program_test.h"
#include "tests/program/two_devices.h"
#include "tests/program/webui_client.h"

namespace {

using program_test::Contains;
using program_test::CountOf;
using program_test::Device;
using program_test::ReadFile;
using program_test::Shell;
using program_test::WaitFor;
using program_test::WebuiClient;

// Runs the real program against a local HTTPS server in a child process and compares what that
// server wrote down with what the program's web UI answers. The fixture starts the server first,
// because the program's debug.txt needs its port, then launches the program and talks to it
// through the web UI. The server leaves its findings as files in one folder, which the tests split
// into lines and reread until the expected line appears, since the program sends in its own time.
// Tests that expect silence wait for some later visible event, or a fixed time, before they count.
std::vector<std::string> ServicesLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One device, one web UI client and one server for each test. StartServer has to come before
// StartProgram, which reads the server's port and points the program at the server's ca.pem.
// StartProgram may be called again after the program has ended, to see what a later run does with
// the same store.
class ServicesProgramTest : public TempFolderTest {
protected:
    // Both processes end before the base class clears up, because their folders lie inside its
    // temporary one.
    void TearDown() override {
        device_.Kill();
        StopServer();
        TempFolderTest::TearDown();
    }
    void StopServer() {
        // Covers a server never started, a failed fork and a second call. Without it kill(-1)
        // would signal every process the user may signal.
        if (server_pid_ <= 0) return;
        kill(server_pid_, SIGTERM);
        // Reaps the child, so that no zombie stays behind for the rest of the test run.
        waitpid(server_pid_, nullptr, 0);
        server_pid_ = -1;
    }
    // The stand-in server with the certificate of that name ("server" for
    // 127.0.0.1, "other" for another host only).
    void StartServer(const std::string& certificate) {
        server_dir_ = dir_ + "/maker";
        // Fails if the folder exists already, so a test can start the server only once.
        ASSERT_EQ(mkdir(server_dir_.c_str(), 0700), 0);
        ASSERT_TRUE(httptest::MakeTestCertificates(server_dir_));
        server_pid_ = fork();
        ASSERT_GE(server_pid_, 0);
        if (server_pid_ == 0) {
            const std::string script =
                std::string(VUDI_SOURCE_DIR) + "/tests/program/services_server.py";
            const std::string pem = server_dir_ + "/" + certificate + ".pem";
            const std::string key = server_dir_ + "/" + certificate + ".key";
            // Passes the script its folder, certificate and key in that order. The closing null
            // needs its cast because a variadic call does not convert a plain null constant to a
            // pointer.
            execlp("python3", "python3", script.c_str(), server_dir_.c_str(), pem.c_str(),
                   key.c_str(), static_cast<char*>(nullptr));
            // Reached only when python3 could not be started. _exit skips the exit handlers and
            // stream buffers copied from the test process, which would otherwise run or be written
            // twice.
            _exit(127);
        }
        // The port file is the sign that the server is up, and StartProgram puts its content into
        // the update URL.
        ASSERT_TRUE(WaitFor([&] { return !ReadFile(server_dir_ + "/port").empty(); }));
    }
    // `web`: wait for the web UI and open a session on it.
    void StartProgram(const std::vector<std::string>& leading = {}, bool web = true) {
        // The folders are made on the first call only. A later call keeps the store, and with it
        // the settings and crash reports that the earlier run left.
        if (device_.dir.empty()) {
            ASSERT_TRUE(device_.MakeFolders(dir_, "d"));
        }
        device_.port = program_test::FreePort();
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the program is launched. The same holds for the config below.
        std::ofstream(device_.dir + "/store/debug.txt")
            << "{\"update_server\": \"https://127.0.0.1:" << ReadFile(server_dir_ + "/port")
            << "\"}";
        const std::string config = device_.dir + "/sync.conf";
        // The web UI listens on port 0, so the system picks a free one and the test has to learn
        // it through WaitForPort. The CA file is what lets the program accept a certificate made
        // by the test.
        std::ofstream(config) << "{\"agree_to_EULA\": \"yes\", \"listening_port\": " << device_.port
                              << ", \"use_upnp\": false, \"lazy_indexing\": false, "
                                 "\"net_http_ca_file\": \""
                              << server_dir_
                              << "/ca.pem\", "
                                 "\"webui\": {\"listen\": \"127.0.0.1:0\", "
                                 "\"login\": \"admin\", \"password\": \"pw\"}}";
        device_.pid =
            program_test::LaunchWithConfig(device_.dir, config, -1, -1, VUDI_EXECUTABLE, leading);
        // From here on the program is only known to be launched, so a caller without the web UI
        // must wait for some other sign of progress.
        if (!web) return;
        ASSERT_TRUE(web_.WaitForPort()) << device_.Log();
        ASSERT_TRUE(web_.OpenSession()) << device_.Log();
    }
    // Reads the file anew on each call, so a polling caller sees new lines. The index of a line is
    // also the number of its body file, as Body expects.
    std::vector<std::string> Requests() const {
        return ServicesLines(ReadFile(server_dir_ + "/requests"));
    }
    // The usage events the server received, each decoded to its JSON text.
    std::vector<std::string> Events() const {
        std::vector<std::string> events;
        // Turns a line such as "/e?i=2000&e=e30%3D" into "/e?i=2000 {}": the part before "&e="
        // stays as it is, and "e30=" is Base64 for the empty dictionary. Lines without "&e=" are
        // left out, so the result may be shorter than the file.
        for (const std::string& path : ServicesLines(ReadFile(server_dir_ + "/events"))) {
            const size_t at = path.find("&e=");
            if (at == std::string::npos) continue;
            // Percent decoding has to come first, since the padding "=" arrives as "%3D", which
            // base64 would reject. The 3 is the length of "&e=".
            const std::string base64 = PercentDecoded(path.substr(at + 3));
            events.push_back(path.substr(0, at) + " " +
                             Shell("printf %s '" + base64 + "' | base64 -d"));
        }
        return events;
    }
    // Undoes "%XX" only and keeps "+" as it is, because "+" is a Base64 digit here and not a
    // blank.
    static std::string PercentDecoded(const std::string& text) {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            // Two more characters must follow the percent sign. "%3D" has them (0 + 2 < 3), while
            // a cut-off "%3" (2 < 2 fails) is copied unchanged.
            if (text[i] == '%' && i + 2 < text.size()) {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                // Skips the two hex digits; the loop's own step passes the percent sign.
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    }
    static bool AnyHas(const std::vector<std::string>& events, const std::string& part) {
        for (const std::string& event : events)
            if (Contains(event, part)) return true;
        return false;
    }
    std::string Body(size_t n) const { return server_dir_ + "/body." + std::to_string(n); }
    // The finished report's record in the notification list.
    bool HasOutcome(int state) {
        // The tests wait for state 3 when the server took the report and for state 4 when sending
        // it failed.
        const std::string list = web_.Action("getnotifications");
        return Contains(list, "\"type\":\"feedback\"") &&
               Contains(list, "\"state\":" + std::to_string(state));
    }

    // The device folder's stored records of that kind.
    size_t StoredRecordsOf(const std::string& type) const {
        // Looks for the text with its length in front, as in "9:marketing". That keeps
        // "15:local_marketing" from counting as "marketing". The quotes end before the wildcards
        // so that the shell expands them, and grep -l prints one line for each matching file, so
        // wc gives the number of records.
        const std::string listing =
            Shell("grep -l '" + std::to_string(type.size()) + ":" + type + "' '" + device_.dir +
                  "'/store/.SyncUser*/notifications/"
                  "*.dat 2>/dev/null | wc -l");
        // atoi stops at the newline after the count. With no record yet, grep's complaint is
        // dropped and the count is 0.
        return static_cast<size_t>(atoi(listing.c_str()));
    }

    // Declared before web_, whose initializer uses it; members are built in the order of their
    // declaration.
    Device device_;
    WebuiClient web_{device_, "admin:pw"};
    std::string server_dir_;
    // -1 means that no server is running, which is what StopServer checks.
    pid_t server_pid_ = -1;
};

// Sends two reports in one run, first a named one without logs, then an anonymous one with them.
// The request numbers carry on from the first report to the second, so request 0 belongs to the
// first and request 1 opens the second.
TEST_F(ServicesProgramTest, AUserReportGoesToTheMakersServerWithItsTextAndLogs) {
    StartServer("server");
    StartProgram();
    const std::string folder = device_.dir + "/folder";
    // Written before the folder is added, so that the index has exactly one file to find; the
    // second report's tree is later searched for its name.
    std::ofstream(folder + "/kept.txt") << "kept";
    std::string answer = web_.Action(
        "addsyncfolder", "&force=true&path=" + folder +
                             "&secret=" + program_test::JsonText(web_.Action("secret"), "secret"));
    ASSERT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    // Indexed: the file is in the folder's tree.
    ASSERT_TRUE(WaitFor([&] {
        // The comma after the 1 keeps counts such as 10 or 12 from matching.
        return Contains(web_.Action("getsyncfolders"), "\"local_files\":1,");
    })) << web_.Action("getsyncfolders");

    // Without logs: the text archive alone.
    answer =
        web_.Action("sendfeedback", "&email=me%40example.org&feedback=It%20stopped.&issue=sync");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    // The web request returns before the report has gone out, so the requests are read only after
    // the outcome shows.
    ASSERT_TRUE(WaitFor([&] { return HasOutcome(3); })) << device_.Log();
    std::vector<std::string> requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& first = requests[0];
    // rfind with position 0 tests the start of the text only; the result is 0 for a match and npos
    // otherwise.
    EXPECT_EQ(first.rfind("POST /feedback2.php?v=", 0), 0u) << first;
    for (const char* part : {"&peerid=", "&last_query=1&total_files=1&type=1&file_name=", ".fbc ",
                             " application/octet-stream"})
        EXPECT_TRUE(Contains(first, part)) << part << "\n" << first;
    EXPECT_FALSE(Contains(first, "&token=")) << first;
    // unzip -p prints the one member to its output, so the archive the server received is read
    // without unpacking it to disk.
    const std::string text = Shell("unzip -p " + Body(0) + " feedback.txt");
    // The lines end in CRLF, and "Anonimous" is spelled as the program writes it. The text also
    // shows that "%20" in the query reached the report as a blank.
    for (const char* line :
         {"Email: me@example.org\r\n", "Sendlog: No\r\n", "Anonimous: No\r\n", "Os Info: linux ",
          "Product: sync\r\n", "Issue: sync\r\n", "\r\nFeedback:\r\nIt stopped."})
        EXPECT_TRUE(Contains(text, line)) << line << "\n" << text;
    // The temporary archive is gone once sent.
    EXPECT_TRUE(Shell("ls " + device_.dir + "/store").find(".fbc") == std::string::npos);

    // With logs and anonymous: the log archives, then the folder's tree.
    answer = web_.Action("sendfeedback",
                         "&email=me%40example.org&feedback=again&sendlogs=true&anonymous=true");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    // The count must be tested as well as the last line: the first report's only request carries
    // "last_query=1" too, so without it the wait would end before the second report had begun.
    ASSERT_TRUE(WaitFor([&] {
        return Requests().size() >= 3 && Contains(Requests().back(), "last_query=1");
    })) << ReadFile(server_dir_ + "/requests")
        << device_.Log();
    requests = Requests();
    const std::string anonymous = Shell("unzip -p " + Body(1) + " feedback.txt");
    EXPECT_TRUE(Contains(anonymous, "Email: \r\n")) << anonymous;
    EXPECT_TRUE(Contains(anonymous, "Anonimous: Yes\r\n")) << anonymous;
    // The web request did give the address, so this shows that the anonymous flag removes it from
    // the whole text and not just from its own line.
    EXPECT_FALSE(Contains(anonymous, "me@example.org")) << anonymous;
    bool log_sent = false;
    size_t report_at = 0;
    // Starts at 2 because requests 0 and 1 are the text archives of the two reports.
    for (size_t i = 2; i < requests.size(); ++i) {
        if (Contains(requests[i], "&file_name=sync.log.")) {
            log_sent = true;
            EXPECT_TRUE(Contains(Shell("unzip -l " + Body(i)), "sync.log")) << requests[i];
        }
        if (Contains(requests[i], ".report ")) report_at = i;
    }
    EXPECT_TRUE(log_sent) << ReadFile(server_dir_ + "/requests");
    // 0 stands for "not found", which is unambiguous because the loop starts at 2.
    ASSERT_GT(report_at, 0u) << ReadFile(server_dir_ + "/requests");
    EXPECT_TRUE(Contains(Shell("unzip -p " + Body(report_at) + " files.bin"), "kept.txt"));
    EXPECT_FALSE(Contains(device_.Log(), "assert failed")) << device_.Log();
}

// Four bad answers use up the attempts: one request for each of 500, 404, 201 and 500, then state
// 4. The 201 matters most, since it shows that a success code other than 200 is still retried;
// otherwise the report would end after three requests.
TEST_F(ServicesProgramTest, FailedAnswersAreRetriedAndTheReportEndsFailed) {
    StartServer("server");
    // Has to be in place before the program can send anything, one status to a line in the order
    // of the answers.
    std::ofstream(server_dir_ + "/statuses") << "500\n404\n201\n500\n";
    StartProgram();
    web_.Action("sendfeedback", "&email=e&feedback=f");
    ASSERT_TRUE(WaitFor([&] { return HasOutcome(4); })) << device_.Log();
    EXPECT_EQ(Requests().size(), 4u);
    // The log's lines reach the file a moment after the outcome is shown.
    EXPECT_TRUE(WaitFor([&] { return Contains(device_.Log(), "FEEDBACK: failure - error: 500"); }))
        << device_.Log();
}

// The server is reachable and speaks TLS, but its certificate is for another host. Both services
// are tried, and neither may get as far as a request the server could write down.
TEST_F(ServicesProgramTest, AServerWhoseCertificateDoesNotNameItsHostReceivesNothing) {
    StartServer("other");
    StartProgram();
    web_.Action("sendfeedback", "&email=e&feedback=f");
    web_.Action("setemail", "&email=me%40example.org&target=t");
    // The failed report is the sign to wait for; an empty request list proves nothing until an
    // attempt has been made.
    ASSERT_TRUE(WaitFor([&] { return HasOutcome(4); })) << device_.Log();
    EXPECT_TRUE(Requests().empty());
    // The address counts as given all the same.
    EXPECT_TRUE(Contains(web_.Action("isemailset"), "\"value\":true"));
}

TEST_F(ServicesProgramTest, TheMailingListGetsTheAddressOnceAsked) {
    StartServer("server");
    StartProgram();
    // The value before the address is given, so that the "true" at the end is known to come from
    // setemail.
    EXPECT_TRUE(Contains(web_.Action("isemailset"), "\"value\":false"));
    EXPECT_TRUE(
        Contains(web_.Action("setemail", "&email=me%40example.org&target=page"), "HTTP/1.1 200"));
    ASSERT_TRUE(WaitFor([&] { return !Requests().empty(); })) << device_.Log();
    // "bWVAZXhhbXBsZS5vcmc=" is the address in Base64; statistics are on by
    // default, so the installation's id follows.
    EXPECT_EQ(
        Requests()[0].rfind("GET /subscribe.php?email=bWVAZXhhbXBsZS5vcmc=&target=page&id=", 0), 0u)
        << Requests()[0];
    EXPECT_TRUE(Contains(web_.Action("isemailset"), "\"value\":true"));
}

// Sends the program the signal and waits for it to end (by the signal, or,
// under the sanitizers without our handler, by their own report's exit).
bool KillWith(Device& device, int signal_number) {
    // A pid of 0 or -1 would make kill signal a whole group of processes instead of the one
    // program.
    if (device.pid <= 0 || kill(device.pid, signal_number) != 0) return false;
    int status = 0;
    // Waits without a time limit and returns once the process is gone, so whatever it wrote while
    // dying is complete for the caller.
    const bool ended = waitpid(device.pid, &status, 0) == device.pid;
    // The pid has been reaped and the system may give it to another process, so TearDown must not
    // signal it again.
    device.pid = -1;
    return ended;
}

// Returns bare file names, not paths; a caller has to put the store folder in front. An empty list
// means there is no report, or no longer one.
std::vector<std::string> CrashReports(const std::string& store) {
    std::vector<std::string> names;
    for (const std::string& name : ServicesLines(Shell("ls " + store)))
        if (name.rfind("crash_", 0) == 0) names.push_back(name);
    return names;
}

// Follows one report through two runs: the first dies and leaves it in the store, the second posts
// it and removes it. Both runs share the device folder, which is how the second one finds it.
TEST_F(ServicesProgramTest, ACrashLeavesAReportThatTheNextStartSends) {
    StartServer("server");
    StartProgram();
    const std::string store = device_.dir + "/store";
    // Kept aside because KillWith resets the device's pid, and the report is named after it.
    const pid_t crashed = device_.pid;
    ASSERT_TRUE(KillWith(device_, SIGSEGV));
    const std::vector<std::string> reports = CrashReports(store);
    ASSERT_EQ(reports, std::vector<std::string>{"crash_" + std::to_string(crashed) + ".dmp"});
    const std::string path = store + "/" + reports[0];
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask drops the file type bits of st_mode. What remains must be read and write for the
    // owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Read now because the next start deletes the file; the copy is compared with the uploaded
    // body at the end.
    const std::string report = ReadFile(path);
    // Signal 11 is SIGSEGV on Linux, the signal sent above.
    for (const char* part : {"signal: 11\n", "\npid: ", "registers: ", "backtrace:\n  0x",
                             "PNVERSION: ", "PNARGS: --config ", "PNPATH: ", "PNNOGUI: 1\n"})
        EXPECT_TRUE(Contains(report, part)) << part << "\n" << report;
    // The dying run only writes the file; sending is left to the next one.
    EXPECT_TRUE(Requests().empty());

    StartProgram({}, false);
    // The file's disappearance marks the end of the upload, so the request and its body can be
    // read straight after.
    ASSERT_TRUE(WaitFor([&] { return CrashReports(store).empty(); }))
        << ReadFile(server_dir_ + "/requests") << device_.Log();
    const std::vector<std::string> requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("POST /dump.php?pl=linux&cl=Vantrel%20Vudi&v=", 0), 0u)
        << requests[0];
    EXPECT_EQ(ReadFile(Body(0)), report);
}

// The same crash as in the test before, with the switch on the command line; the process still has
// to die, but leaves no file.
TEST_F(ServicesProgramTest, TheSwitchTurnsCrashReportsOff) {
    StartServer("server");
    StartProgram({"--no-breakpad"});
    ASSERT_TRUE(KillWith(device_, SIGSEGV));
    EXPECT_TRUE(CrashReports(device_.dir + "/store").empty());
}

// Goes through one run with statistics on and checks what is sent, then switches them off and
// checks that the number of events stays the same, in that run and after a restart.
TEST_F(ServicesProgramTest, UsageEventsReachTheMakerOnlyWhileTheUserAllowsThem) {
    StartServer("server");
    StartProgram();
    // Queued from start, then sent at the first tick with the state loaded:
    // the first start's install event, then "startup" with its snapshot.
    ASSERT_TRUE(WaitFor([&] { return AnyHas(Events(), "\"action\":\"startup\""); }))
        << ReadFile(server_dir_ + "/events") << device_.Log();
    std::vector<std::string> events = Events();
    std::string install;
    std::string startup;
    for (const std::string& event : events) {
        if (Contains(event, "\"action\":\"install\"")) install = event;
        if (Contains(event, "\"action\":\"startup\"")) startup = event;
    }
    // The opening brace right after the path shows that nothing but the payload follows "i=2000"
    // in the query.
    EXPECT_EQ(install.rfind("/e?i=2000 {", 0), 0u) << ReadFile(server_dir_ + "/events");
    EXPECT_TRUE(Contains(install, "\"type\":\"regular\"")) << install;
    // Queued before the first tick: no snapshot, though "startup" has one.
    EXPECT_FALSE(Contains(install, "\"data\":")) << install;
    for (const char* part : {"\"eventName\":\"syncBasic\"", "\"b\":\"sync\"", "\"pl\":\"linux\"",
                             "\"cid\":\"", "\"cv\":\"", "\"ts\":", "\"ssb\":", "\"cc\":",
                             "\"data\":0", "\"fol\":0", "\"odeu\":false"})
        EXPECT_TRUE(Contains(startup, part)) << part << "\n" << startup;

    // The page's own events: a dictionary's keys join the event's, a list
    // goes as it is, a broken text sends nothing.
    std::string answer = web_.Action(
        "sendstat", "&eventname=pageEvent&eventaction=opened&extra=%7B%22k%22%3A%22v%22%7D");
    // The extra text is the dictionary {"k":"v"} in percent form.
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    answer = web_.Action(
        "sendstat", "&eventname=linkEvent&eventaction=listed&is_link_event=true&extra=%5B1%2C2%5D");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    answer = web_.Action("sendstat", "&eventname=broken&eventaction=x&extra=%7B%22k%22");
    // This extra text decodes to {"k" with its end cut off, so it is refused with a message and
    // the event must not show up later.
    EXPECT_TRUE(Contains(answer, "'extra' parameter is not a valid JSON dictionary.")) << answer;
    answer = web_.Action("sendstat", "&eventaction=x");
    EXPECT_TRUE(Contains(answer, "'eventname' parameter is required")) << answer;
    answer = web_.Action("sendstat", "&eventname=y");
    EXPECT_TRUE(Contains(answer, "'eventaction' parameter is required")) << answer;
    // An empty extra text counts as none given, unlike the broken one above, and the event is
    // sent.
    answer = web_.Action("sendstat", "&eventname=plain&eventaction=empty&extra=");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    // This event was asked for last, so the test takes its arrival as the sign that the earlier
    // ones are in too.
    ASSERT_TRUE(WaitFor([&] { return AnyHas(Events(), "\"action\":\"empty\""); }))
        << ReadFile(server_dir_ + "/events");
    events = Events();
    bool dict_seen = false;
    bool list_seen = false;
    for (const std::string& event : events) {
        if (Contains(event, "\"eventName\":\"pageEvent\"")) {
            dict_seen = true;
            EXPECT_TRUE(Contains(event, "\"k\":\"v\"")) << event;
            EXPECT_EQ(event.rfind("/e?i=2000 ", 0), 0u) << event;
        }
        // The is_link_event flag changes two things: the list is kept under "extra" instead of
        // being merged, and the request goes out with i=2002 rather than the page event's i=2000.
        if (Contains(event, "\"eventName\":\"linkEvent\"")) {
            list_seen = true;
            EXPECT_TRUE(Contains(event, "\"extra\":[1,2]")) << event;
            EXPECT_EQ(event.rfind("/e?i=2002 ", 0), 0u) << event;
        }
        EXPECT_FALSE(Contains(event, "\"eventName\":\"broken\"")) << event;
    }
    EXPECT_TRUE(dict_seen) << ReadFile(server_dir_ + "/events");
    EXPECT_TRUE(list_seen) << ReadFile(server_dir_ + "/events");

    // Switched off: nothing more, in this run or the next one, whatever the
    // page and the folders do.
    answer = web_.Action("setadvancedsettings", "&send_statistics=false");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    // The count to hold on to. What is asked for from here on, in either run, must leave it
    // unchanged.
    const size_t sent = Events().size();
    web_.Action("sendstat", "&eventname=pageEvent&eventaction=afterOff");
    device_.Kill();
    // The next run's web UI writes its own port.
    unlink((device_.dir + "/store/http.port").c_str());
    // The store is reused and the setting is not given again, so the new run has to remember by
    // itself that statistics are off.
    StartProgram();
    const std::string folder = device_.dir + "/folder";
    answer = web_.Action("addsyncfolder",
                         "&force=true&path=" + folder +
                             "&secret=" + program_test::JsonText(web_.Action("secret"), "secret"));
    ASSERT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    web_.Action("sendstat", "&eventname=pageEvent&eventaction=afterRestart");
    // The first ticks of the new run have passed once its folder is indexed.
    std::ofstream(folder + "/one.txt") << "one";
    // Stands in for a wait on events, which cannot be polled for when none should come.
    ASSERT_TRUE(WaitFor([&] {
        return Contains(web_.Action("getsyncfolders"), "\"local_files\":1,");
    })) << web_.Action("getsyncfolders");
    EXPECT_EQ(Events().size(), sent) << ReadFile(server_dir_ + "/events");
    EXPECT_TRUE(Requests().empty()) << ReadFile(server_dir_ + "/requests");
}

// The "shutdown" event reaches the maker before the program's network stops.
TEST_F(ServicesProgramTest, TheShutdownEventGetsOutBeforeTheProgramEnds) {
    StartServer("server");
    StartProgram();
    // Makes sure the program has loaded its state and reached the server before it is told to
    // stop.
    ASSERT_TRUE(WaitFor([&] { return AnyHas(Events(), "\"action\":\"startup\""); }))
        << ReadFile(server_dir_ + "/events") << device_.Log();
    EXPECT_EQ(device_.Stop(), 0) << device_.Log();
    std::string shutdown;
    // No polling is needed: the program has ended, so an event that is not here by now never left
    // it.
    for (const std::string& event : Events())
        if (Contains(event, "\"action\":\"shutdown\"")) shutdown = event;
    ASSERT_FALSE(shutdown.empty()) << ReadFile(server_dir_ + "/events") << device_.Log();
    EXPECT_TRUE(Contains(shutdown, "\"eventName\":\"syncBasic\"")) << shutdown;
    // With its usage snapshot.
    EXPECT_TRUE(Contains(shutdown, "\"fol\":0")) << shutdown;
    EXPECT_TRUE(Contains(shutdown, "\"trf\":{\"r\":{},\"s\":{}}")) << shutdown;
}

// The snapshot counts the folders by what this device may do in them: plain
// ones by their secret's access, managed ones by this device's own user; a
// managed folder made here is one folder-creation event.
TEST_F(ServicesProgramTest, TheUsageSnapshotCountsFoldersByWhatThisDeviceMayDoInThem) {
    StartServer("server");
    StartProgram();
    ASSERT_TRUE(WaitFor([&] { return AnyHas(Events(), "\"action\":\"startup\""); }))
        << ReadFile(server_dir_ + "/events") << device_.Log();
    // The user has to exist first, since the managed folder is counted by what this user may do in
    // it.
    std::string answer = web_.Action("setuseridentity", "&username=ann");
    ASSERT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    // Given no secret, the program makes a managed folder; the two below pass one and become plain
    // folders.
    answer = web_.Action("addsyncfolder", "&force=true&path=" + device_.dir + "/managed");
    ASSERT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    ASSERT_TRUE(Contains(answer, "\"folderid\"")) << answer;
    const std::string secrets = web_.Action("secret");
    // Each pair is a folder name and the field of the secret answer that opens it, one with full
    // access and one for reading only.
    for (const auto& [name, field] :
         {std::pair<const char*, const char*>{"plain", "secret"},
          std::pair<const char*, const char*>{"ro", "readonlysecret"}}) {
        answer = web_.Action("addsyncfolder",
                             std::string("&force=true&path=") + device_.dir + "/" + name +
                                 "&secret=" + program_test::JsonText(secrets, field));
        ASSERT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
        ASSERT_TRUE(Contains(answer, "\"folderid\"")) << answer;
    }
    // The creation event must arrive while the program still runs, so that it is told apart from
    // what the stop sends.
    ASSERT_TRUE(WaitFor([&] { return AnyHas(Events(), "\"eventName\":\"syncMF\""); }))
        << ReadFile(server_dir_ + "/events");
    EXPECT_EQ(device_.Stop(), 0) << device_.Log();

    std::string created;
    std::string shutdown;
    for (const std::string& event : Events()) {
        if (Contains(event, "\"eventName\":\"syncMF\"")) created = event;
        if (Contains(event, "\"action\":\"shutdown\"")) shutdown = event;
    }
    EXPECT_TRUE(Contains(created, "\"action\":\"create\"")) << created;
    EXPECT_TRUE(Contains(created, "\"t\":\"create\"")) << created;
    // Sent without the snapshot.
    EXPECT_FALSE(Contains(created, "\"foli\":")) << created;
    ASSERT_FALSE(shutdown.empty()) << ReadFile(server_dir_ + "/events") << device_.Log();
    EXPECT_TRUE(Contains(shutdown, "\"fol\":3")) << shutdown;
    // Three folders in two groups: the managed one under "a" as "O", the plain ones under "s" as
    // one "R" and one "W". 1 + 1 + 1 agrees with the "fol" of 3.
    EXPECT_TRUE(Contains(shutdown, "\"foli\":{\"a\":{\"O\":1},\"s\":{\"R\":1,\"W\":1}}"))
        << shutdown;
    EXPECT_TRUE(Contains(shutdown, "\"uid\":\"")) << shutdown;
}

// One device plays both sides: it shares a file by link and then opens that link itself. The share
// takes three steps in order, creating the job, adding the path under its id, and committing it,
// which returns the link.
TEST_F(ServicesProgramTest, FilesSentAndReceivedByLinkAreUsageEvents) {
    StartServer("server");
    StartProgram();
    ASSERT_TRUE(WaitFor([&] { return AnyHas(Events(), "\"action\":\"startup\""); }))
        << ReadFile(server_dir_ + "/events") << device_.Log();
    std::ofstream(device_.dir + "/home/sent.txt") << "sent";
    const std::string id = program_test::JsonText(web_.Action("addmasterjob"), "id");
    ASSERT_FALSE(id.empty());
    web_.Action("addpathtojob", "&id=" + id + "&path=" + device_.dir + "/home/sent.txt");
    std::string answer = web_.Action("commitmasterjob", "&id=" + id + "&way=os-menu&bulk=1");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    // Its own link again: refused as a folder already here, and still told.
    const std::string link = program_test::JsonText(answer, "link");
    ASSERT_FALSE(link.empty()) << answer;
    std::string escaped;
    // The link has "&" and "=" of its own, which would split the query, so whatever is not a
    // letter or digit is escaped: "&" becomes "%26". The loop variable is unsigned because isalnum
    // is undefined for negative values.
    for (unsigned char c : link) {
        // Room for the percent sign, two hex digits and the closing zero.
        char hex[4];
        snprintf(hex, sizeof hex, "%%%02X", c);
        escaped += isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    answer = web_.Action("addslavejob", "&link=" + escaped + "&path=" + device_.dir + "/home");
    // This 200 is the program's own error number inside the JSON answer, not the HTTP status.
    EXPECT_TRUE(Contains(answer, "\"error\":200")) << answer;
    ASSERT_TRUE(WaitFor([&] { return AnyHas(Events(), "\"action\":\"receive\""); }))
        << ReadFile(server_dir_ + "/events") << device_.Log();
    std::string sent;
    std::string received;
    for (const std::string& event : Events()) {
        if (Contains(event, "\"action\":\"send\"")) sent = event;
        if (Contains(event, "\"action\":\"receive\"")) received = event;
    }
    // A query's "bulk" is a text, which never counts as the several-items
    // flag (only a number of the request's dictionary does).
    for (const char* part :
         {"\"eventName\":\"SyncShareFile\"", "\"way\":\"os-menu\"", "\"blk\":false"})
        EXPECT_TRUE(Contains(sent, part)) << part << "\n" << sent;
    EXPECT_TRUE(Contains(received, "\"way\":\"app-menu\"")) << received;
    // The link's secret is no part of either.
    const std::string secret = link.substr(link.find("&i=") + 3, 20);
    EXPECT_FALSE(Contains(ReadFile(server_dir_ + "/events"), secret));
}

// The maker's messages on a notification clock the test sets: a first fetch
// once the device folder exists, whose "begin" line and Base64 list become
// records (shared ones in the device folder, type 5 on this device alone),
// nothing more within the day, and the next day's fetch in the object form
// with the server's "lid" sent back.
TEST_F(ServicesProgramTest, TheMakersMessagesBecomeNotificationsOnceADay) {
    // Steps the program's notification clock through debug.txt instead of waiting for days. The
    // clock goes to now, now + 4000, now + 86602 and now + 173204 seconds, and a fetch is expected
    // at each of these but the second.
    StartServer("server");
    const long long now = static_cast<long long>(time(nullptr));
    // Of these entries 11, 12 and 13 survive. Dropped are the second 11, 14 with its empty English
    // text, id 0, type 9, and the bare 7, which is no dictionary. Entry 12 ends by "exp", a point
    // in time, where the others give a "ttl" in seconds.
    const std::string messages =
        "[{\"id\":11,\"type\":1,\"start\":" + std::to_string(now - 100) +
        ",\"ttl\":864000,\"notification\":[{\"language\":\"en\",\"text\":\"hello\","
        "\"benchid\":\"b1\"},{\"language\":\"de\",\"text\":\"hallo\"}]},"
        "{\"id\":11,\"type\":1,\"start\":" +
        std::to_string(now - 100) +
        ",\"ttl\":864000,\"notification\":[{\"language\":\"en\",\"text\":\"twin\"}]},"
        "{\"id\":12,\"type\":5,\"start\":" +
        std::to_string(now - 100) + ",\"exp\":" + std::to_string(now + 864000) +
        ",\"notification\":[{\"language\":\"en\",\"text\":\"local\",\"title\":\"T\","
        "\"button\":\"B\"}]},"
        "{\"id\":13,\"type\":2,\"start\":" +
        std::to_string(now - 100) +
        ",\"ttl\":864000,\"notification\":[{\"language\":\"fr\",\"text\":\"salut\"}]},"
        "{\"id\":14,\"type\":1,\"ttl\":864000,\"notification\":[{\"language\":\"en\","
        "\"text\":\"\"},{\"language\":\"de\",\"text\":\"voll\"}]},"
        "{\"id\":0,\"type\":1,\"ttl\":864000,\"notification\":[{\"language\":\"en\","
        "\"text\":\"no id\"}]},"
        "{\"id\":15,\"type\":9,\"ttl\":864000,\"notification\":[{\"language\":\"en\","
        "\"text\":\"no type\"}]}, 7]";
    std::ofstream(server_dir_ + "/messages.json") << messages;
    // Encoded from the file just written, with -w0 keeping the Base64 on one line below the
    // "begin" line.
    Shell("(echo 'begin 644 messages'; base64 -w0 '" + server_dir_ + "/messages.json') > '" +
          server_dir_ + "/promo.body'");

    ASSERT_TRUE(device_.MakeFolders(dir_, "d"));
    device_.port = program_test::FreePort();
    // Replaces the whole file, so the server's address has to be written again along with the new
    // clock value.
    const auto write_debug = [&](long long clock) {
        std::ofstream(device_.dir + "/store/debug.txt")
            << "{\"update_server\": \"https://127.0.0.1:" << ReadFile(server_dir_ + "/port")
            << "\", \"notifications_time_adj\": " << clock << "}";
    };
    // The clock must be set before the launch, or the first fetch would not be tied to the time
    // the later steps count from.
    write_debug(now);
    const std::string config = device_.dir + "/sync.conf";
    std::ofstream(config) << "{\"agree_to_EULA\": \"yes\", \"listening_port\": " << device_.port
                          << ", \"use_upnp\": false, \"net_http_ca_file\": \"" << server_dir_
                          << "/ca.pem\", \"webui\": {\"listen\": \"127.0.0.1:0\", "
                             "\"login\": \"admin\", \"password\": \"pw\"}}";
    const std::string secret_file = dir_ + "/device-folder-secret.txt";
    device_.pid = program_test::LaunchWithConfig(
        device_.dir, config, -1, -1, VUDI_DEVICE_FOLDER_DRIVER,
        {"--md-create", secret_file, "--md-known-host", "127.0.0.1:1"});
    ASSERT_TRUE(web_.WaitForPort()) << device_.Log();
    ASSERT_TRUE(web_.OpenSession()) << device_.Log();
    const auto promo = [&] { return ServicesLines(ReadFile(server_dir_ + "/promo")); };
    ASSERT_TRUE(WaitFor([&] { return promo().size() == 1; })) << device_.Log();
    const std::string first = promo()[0];
    for (const char* part :
         {"b=sync&cc=0&cid=", "&pl=linux&", "&fs=1&", "&lid=&", "&refs=0&", "&fol=0&", "&ed=0&"})
        EXPECT_TRUE(Contains(first, part)) << part << "\n" << first;
    std::string list;
    // The answer is stored outside the lambda so that the checks below look at the same list that
    // ended the wait.
    ASSERT_TRUE(WaitFor([&] {
        list = web_.Action("getnotifications");
        // The quote before the word keeps "local_marketing" out of the second count, which is 2
        // for the entries 11 and 13.
        return Contains(list, "\"type\":\"local_marketing\"") &&
               CountOf(list, "\"type\":\"marketing\"") == 2;
    })) << list
        << device_.Log();
    // In the user's language (English here), the twin and the invalid ones
    // dropped; a message without English content shows only its ids.
    EXPECT_TRUE(Contains(list, "\"text\":\"hello\"")) << list;
    EXPECT_TRUE(Contains(list, "\"benchId\":\"b1\"")) << list;
    EXPECT_FALSE(Contains(list, "twin")) << list;
    EXPECT_FALSE(Contains(list, "voll")) << list;
    EXPECT_FALSE(Contains(list, "no id")) << list;
    EXPECT_FALSE(Contains(list, "no type")) << list;
    EXPECT_FALSE(Contains(list, "salut")) << list;
    // The closing brace right after the type shows that no text follows: 13 has French content
    // only.
    EXPECT_TRUE(Contains(list, "\"id\":13,\"marketingType\":2}")) << list;
    EXPECT_TRUE(Contains(list, "\"title\":\"T\"")) << list;
    // The shared ones are kept in the device folder.
    ASSERT_TRUE(WaitFor([&] { return StoredRecordsOf("marketing") == 2; })) << device_.Log();

    // An hour and more later the day is not over: no second fetch.
    sleep(1);
    // 4000 seconds is past an hour but far short of the 86400 of a day.
    write_debug(now + 4000);
    // A fetch that should not happen gives nothing to poll for, so the test allows a fixed time
    // for it to show.
    sleep(4);
    EXPECT_EQ(promo().size(), 1u) << ReadFile(server_dir_ + "/promo");

    // The next day: the object form, whose "lid" goes back with the next ask.
    Shell("printf %s '{\"lid\":\"L7\",\"data\":[{\"id\":21,\"ttl\":864000,\"start\":" +
          std::to_string(now + 86500) +
          ",\"notification\":[{\"language\":\"en\",\"text\":\"next day\"}]}]}' | base64 -w0 > '" +
          server_dir_ + "/promo.body'");
    sleep(1);
    // 86602 seconds after the start, so a full day is over, and the new message, which starts at
    // now + 86500, has begun. The new body is already in place for this fetch.
    write_debug(now + 86402 + 200);
    ASSERT_TRUE(WaitFor([&] { return promo().size() == 2; })) << device_.Log();
    EXPECT_TRUE(Contains(promo()[1], "&fs=0&")) << promo()[1];
    // The new message gives no type and is still shown, whereas the unknown type 9 was dropped.
    ASSERT_TRUE(WaitFor([&] {
        return Contains(web_.Action("getnotifications"), "\"text\":\"next day\"");
    })) << web_.Action("getnotifications");
    sleep(1);
    // 173204 seconds after the start and 86602 after the last step, which is again more than a
    // day.
    write_debug(now + 2 * 86402 + 400);
    ASSERT_TRUE(WaitFor([&] { return promo().size() == 3; })) << device_.Log();
    // The "lid" came with the second answer, so the third request is the first that can carry it.
    EXPECT_TRUE(Contains(promo()[2], "&lid=L7&")) << promo()[2];
    EXPECT_FALSE(Contains(device_.Log(), "assert failed")) << device_.Log();
}

}  // namespace
