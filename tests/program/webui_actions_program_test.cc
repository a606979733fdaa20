// The user interface's actions as a browser reaches them: curl with the
// login, the session cookie and its token on "/gui/?action=...", against
// running programs on loopback.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/program/program_launch.h"
#include "tests/program/started_program_test.h"
#include "tests/program/two_devices.h"
#include "tests/program/webui_client.h"

namespace {

using program_test::Contains;
using program_test::CountOf;
using program_test::Device;
using program_test::JsonText;
using program_test::ReadFile;
using program_test::Shell;
using program_test::WaitFor;
using program_test::WebuiClient;

// The tests that use only b_ leave a_ unstarted, yet TearDown still calls Kill on both, so a
// failed assertion anywhere in a test body leaves no program of this fixture running.
class WebuiActionsProgramTest : public TempFolderTest {
protected:
    // The programs are stopped before the base class's teardown, because their folders were made
    // from its dir_.
    void TearDown() override {
        for (Device* device : {&a_, &b_}) device->Kill();
        TempFolderTest::TearDown();
    }
    // `device` with the web UI on loopback at a port of the system's
    // choosing, logged in as admin, and no folder.
    void StartWithWebui(Device& device, const std::string& extra = "") {
        const std::string config = device.dir + "/sync.conf";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the launch reads it. `extra` lands just before the closing brace and
        // must therefore begin with a comma, as in ", \"directory_root\": ...".
        std::ofstream(config) << "{\"agree_to_EULA\": \"yes\", \"listening_port\": " << device.port
                              << ", \"use_upnp\": false, \"webui\": {\"listen\": \"127.0.0.1:0\", "
                                 "\"login\": \"admin\", \"password\": \"pass word\"}"
                              << extra << "}";
        device.pid = program_test::LaunchWithConfig(device.dir, config);
    }

    Device a_;
    Device b_;
};

TEST_F(WebuiActionsProgramTest, ABrowserListsAddsAndSyncsAFolderFromASecret) {
    ASSERT_TRUE(a_.MakeFolders(dir_, "a"));
    ASSERT_TRUE(b_.MakeFolders(dir_, "b"));
    a_.port = program_test::FreePort();
    b_.port = program_test::FreePort();
    // Every line logged, each action's among them.
    std::ofstream(b_.dir + "/store/debug.txt") << "FFFFFFFF\n0\n";
    StartWithWebui(b_);
    WebuiClient web(b_, "admin:pass word");
    // The order matters: the URL needs the port, which the client reads from the http.port file,
    // and an action needs the cookie and token that OpenSession takes over that URL.
    ASSERT_TRUE(web.WaitForPort()) << b_.Log();
    ASSERT_TRUE(web.OpenSession()) << b_.Log();

    std::string answer = web.Action("version");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200 OK")) << answer;
    EXPECT_TRUE(Contains(answer, "\"status\":200,\"value\":\"")) << answer;
    // An unknown name is refused, and the log says why once per interval
    // however many names come, with nothing of a name that could forge a
    // line.
    answer = web.Action("nosuch%0A%5B00%3A00%3A00%5D%20forged%22");
    // The name sent decodes to nosuch, a line feed, "[00:00:00] forged" and a double quote, so
    // written out raw it would begin a log line of its own.
    EXPECT_TRUE(Contains(answer, "{\"error\":\"Unknown action\"}")) << answer;
    EXPECT_TRUE(WaitFor([&] {
        // The line feed and the closing quote of the name each come out as a question mark here,
        // which keeps the name on one line and inside its own quotes.
        return Contains(b_.Log(), "unknown web UI action, refused: \"nosuch?[00:00:00] forged?\"");
    })) << b_.Log();
    // Action names are case-sensitive: this differs from the valid one by a single capital and
    // gets the same refusal.
    answer = web.Action("Version");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 400")) << answer;
    EXPECT_TRUE(Contains(answer, "{\"error\":\"Unknown action\"}")) << answer;
    EXPECT_TRUE(Contains(web.Action("version"), "HTTP/1.1 200 OK"));
    // Two unknown names have come by now, but the second fell within the interval of the first and
    // added no line.
    EXPECT_EQ(CountOf(b_.Log(), "unknown web UI action, refused"), 1u) << b_.Log();
    EXPECT_FALSE(Contains(b_.Log(), "\n[00:00:00] forged")) << b_.Log();
    // The line that logs each action replaces the line feed too but keeps the double quote, so the
    // expected text differs from that of the refusal.
    EXPECT_TRUE(Contains(b_.Log(), "API: --> nosuch?[00:00:00] forged\"(")) << b_.Log();
    // The time is the largest unsigned 32-bit number. The answer is a 500 with a text of its own,
    // not the 400 of an unknown name, and it comes without any waiting.
    answer = web.Action("sleep", "&time=4294967295");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 500")) << answer;
    EXPECT_TRUE(Contains(answer, "Action is not available")) << answer;
    answer = web.Action("getsyncfolders");
    EXPECT_TRUE(Contains(answer, "\"folders\":[]")) << answer;

    // A new secret, then the folder of it.
    answer = web.Action("secret");
    const std::string secret = JsonText(answer, "secret");
    // JsonText gives an empty string when the key is absent, so this also catches an answer
    // without a secret. It is an ASSERT because the requests below and the start of a_ build on
    // the value.
    ASSERT_EQ(secret.size(), 33u) << answer;
    answer = web.Action("addsyncfolder", "&path=" + b_.dir + "/folder&secret=" + secret);
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200 OK")) << answer;
    const std::string folder_id = JsonText(answer, "folderid");
    EXPECT_FALSE(folder_id.empty()) << answer;
    answer = web.Action("getsyncfolders");
    EXPECT_TRUE(Contains(answer, "\"path\":\"" + b_.dir + "/folder\"")) << answer;
    EXPECT_TRUE(Contains(answer, "\"folderid\":\"" + folder_id + "\"")) << answer;
    // Refused requests add nothing.
    answer = web.Action("addsyncfolder", "&path=" + b_.dir + "/other&secret=Anotasecret");
    EXPECT_TRUE(Contains(answer, "\"error\":")) << answer;
    EXPECT_FALSE(Contains(answer, "folderid")) << answer;
    struct stat info {};
    // A failing stat means that the refused request did not create the directory either.
    EXPECT_NE(stat((b_.dir + "/other").c_str(), &info), 0);

    // The other device holds the folder and knows this one: its file
    // arrives in the folder the browser added.
    std::ofstream(a_.dir + "/folder/hello.txt") << "from a";
    // a_ can start only now, as it needs the secret made above. The address is b_'s listening port
    // from the configuration, not the port of its web UI.
    a_.Start(secret, false, "127.0.0.1:" + std::to_string(b_.port));
    // The whole content is compared, so a file that exists but is still incomplete keeps the wait
    // going.
    EXPECT_TRUE(WaitFor([&] { return ReadFile(b_.dir + "/folder/hello.txt") == "from a"; }))
        << b_.Log() << a_.Log();

    // The secret is served to the logged-in page, never logged.
    EXPECT_FALSE(Contains(b_.Log(), secret)) << "secret in the log";
    EXPECT_FALSE(Contains(b_.Log(), "pass word")) << "password in the log";
}

TEST_F(WebuiActionsProgramTest, APasswordSetThroughItsActionLogsInOverBasicAndCookie) {
    ASSERT_TRUE(b_.MakeFolders(dir_, "b"));
    b_.port = program_test::FreePort();
    StartWithWebui(b_);
    WebuiClient web(b_, "admin:pass word");
    ASSERT_TRUE(web.WaitForPort()) << b_.Log();
    ASSERT_TRUE(web.OpenSession()) << b_.Log();

    // The wrong old password must change nothing, which the next request proves: it still logs in
    // as admin with the old password.
    std::string answer = web.Action("setcredentials", "&username=admin&oldpwd=wrong&newpwd=next");
    EXPECT_TRUE(Contains(answer, "\"error\":502")) << answer;
    answer = web.Action("setcredentials", "&username=owner&oldpwd=pass%20word&newpwd=next%20one");
    EXPECT_TRUE(Contains(answer, "\"value\":{\"error\":0}")) << answer;

    // The old login is refused, the new one works with the same cookie.
    answer = web.Action("version");
    // The client still sends the old login along with a valid cookie and token, so this shows that
    // those two do not replace the login.
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 401")) << answer;
    // Only the login is swapped. The token and the cookie file stay as they were, and no second
    // OpenSession is needed.
    web.SetLogin("owner:next one");
    answer = web.Action("version");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200 OK")) << answer;
    answer = web.Action("credentials");
    EXPECT_TRUE(Contains(answer, "{\"value\":{\"haspassword\":true,\"username\":\"owner\"}}"))
        << answer;
    EXPECT_FALSE(Contains(b_.Log(), "next one")) << "password in the log";

    // Browsing: the storage's parent is allowed (no directory root); a
    // folder made through the browser exists.
    answer = web.Action("adddir", "&dir=" + b_.dir + "/made");
    struct stat info {};
    EXPECT_EQ(stat((b_.dir + "/made").c_str(), &info), 0) << answer;
    answer = web.Action("getdir", "&dir=" + b_.dir);
    // The closing quote in the expected text pins the end of the path, so a longer name beginning
    // with "made" would not match.
    EXPECT_TRUE(Contains(answer, "\"" + b_.dir + "/made\"")) << answer;
    answer = web.Action("adddir", "&dir=" + b_.dir + "/made");
    EXPECT_TRUE(Contains(answer, "\"error\":109")) << answer;
    answer = web.Action("downloadlog");
    // The body is the log itself, so a failure prints only the first 600 characters, enough for
    // the headers.
    EXPECT_TRUE(Contains(answer, "Content-Disposition: attachment")) << answer.substr(0, 600);
    EXPECT_TRUE(Contains(answer, "WebUI: listening on")) << answer;
}

TEST_F(WebuiActionsProgramTest, GetDirAndAddDirKeepToTheDirectoryRoot) {
    ASSERT_TRUE(b_.MakeFolders(dir_, "b"));
    b_.port = program_test::FreePort();
    ASSERT_EQ(mkdir((b_.dir + "/root").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((b_.dir + "/root/inside").c_str(), 0700), 0);
    // The link lies inside the root by name but leads outside it, which is what tells a check of
    // the resolved path from a comparison of prefixes.
    ASSERT_EQ(symlink("/etc", (b_.dir + "/root/etc-link").c_str()), 0);
    StartWithWebui(b_, ", \"directory_root\": \"" + b_.dir + "/root\"");
    WebuiClient web(b_, "admin:pass word");
    ASSERT_TRUE(web.WaitForPort()) << b_.Log();
    ASSERT_TRUE(web.OpenSession()) << b_.Log();

    std::string answer = web.Action("getdir", "&dir=" + b_.dir + "/root");
    EXPECT_TRUE(Contains(answer, "\"" + b_.dir + "/root/inside\"")) << answer;
    EXPECT_FALSE(Contains(answer, "etc-link")) << answer;
    // Four ways out of the root: a plain absolute path, the link, a climb with "..", and a sibling
    // folder. In the third, %2F decodes to a slash, so the path becomes root/../../../../etc,
    // whose first step already leaves the root.
    for (const std::string& dir : {std::string("/etc"), b_.dir + "/root/etc-link",
                                   b_.dir + "/root/..%2F..%2F..%2F..%2Fetc", b_.dir + "/store"}) {
        answer = web.Action("getdir", "&dir=" + dir);
        EXPECT_TRUE(Contains(answer, "\"error\":108")) << dir << answer;
    }
    answer = web.Action("adddir", "&dir=" + b_.dir + "/root/etc-link/evil");
    EXPECT_TRUE(Contains(answer, "\"error\":108")) << answer;
    struct stat info {};
    // Had the link been followed, the folder would have appeared in the real /etc, so that is
    // where the test looks.
    EXPECT_NE(stat("/etc/evil", &info), 0);
    answer = web.Action("addsyncfolder", "&path=/etc/evil&secret=");
    EXPECT_TRUE(Contains(answer, "\"error\":108")) << answer;
}

TEST_F(WebuiActionsProgramTest, APresetCryptHashIsNamedInTheLogAtStart) {
    ASSERT_TRUE(b_.MakeFolders(dir_, "b"));
    b_.port = program_test::FreePort();
    const std::string config = b_.dir + "/sync.conf";
    // The configuration is written here because StartWithWebui puts in a plain password, and this
    // test needs "password_hash" in its place.
    std::ofstream(config) << "{\"agree_to_EULA\": \"yes\", \"listening_port\": " << b_.port
                          << ", \"use_upnp\": false, \"webui\": {\"listen\": \"127.0.0.1:0\", "
                             "\"login\": \"admin\", \"password_hash\": \"$6$salt$hash\"}}";
    b_.pid = program_test::LaunchWithConfig(b_.dir, config);
    WebuiClient web(b_, "admin:anything");
    ASSERT_TRUE(web.WaitForPort()) << b_.Log();
    // The log reaches its file a moment after the start that writes it.
    EXPECT_TRUE(WaitFor([&] {
        return Contains(b_.Log(), "\"password_hash\", which cannot be checked");
    })) << b_.Log();
    // No session is opened, since the login is expected to fail. Login() ends with a space, which
    // separates it from the URL in the command.
    EXPECT_TRUE(Contains(Shell("curl -s -i " + web.Login() + web.Url("/gui/")), "HTTP/1.1 401"));
}

// A fresh storage folder without a configuration: the web UI on its default
// address, in a network of its own so that the address is free.
class FreshWebuiTest : public TempFolderTest {
protected:
    void TearDown() override {
        Stop();
        TempFolderTest::TearDown();
    }
    void Launch(int netns) {
        program_test::ChildEnvironment env(dir_ + "/home");
        std::vector<std::string> args = {VUDI_EXECUTABLE, "--storage", dir_ + "/store", "--webui"};
        std::vector<char*> argv;
        // argv holds pointers into the strings of args, so args must not change or go out of scope
        // before the execve below.
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const std::string out = dir_ + "/out.txt";
        pid_ = fork();
        if (pid_ == 0) {
            // Appending keeps the output of the first run when a test launches the program a
            // second time.
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            // The namespace is joined after the fork, in the child alone, so the test process
            // stays in its own network.
            if (setns(netns, CLONE_NEWNET) != 0) _exit(125);
            execve(argv[0], argv.data(), env.Get());
            // _exit ends the child without running the exit handlers or flushing the buffers it
            // copied from the test process.
            _exit(127);
        }
    }
    void Stop() {
        // The guard matters beyond saving a call: kill with -1 would signal every process the user
        // may signal, and with 0 the whole process group of the test.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // Waiting for the end reaps the child and lets a following Launch find the storage folder
        // and port 8888 free again.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string Log() { return ReadFile(dir_ + "/store/sync.log"); }

    pid_t pid_ = -1;
};

TEST_F(FreshWebuiTest, OnlyTheFirstRunActionsAnswerUntilAgreedAndTheAgreementStays) {
    program_test::Namespaces ns("vudiui", {"a"});
    // A container may let a namespace be made and still refuse to set it up.
    if (!ns.Make() || !program_test::Ip("-n " + ns.name(0) + " link set lo up") || !ns.Open())
        GTEST_SKIP() << "network namespaces are refused here";
    for (const char* sub : {"/home", "/store"}) ASSERT_EQ(mkdir((dir_ + sub).c_str(), 0700), 0);
    const std::string in = program_test::InNamespace(ns.name(0));
    const std::string jar = dir_ + "/cookies";
    const std::string base = "http://127.0.0.1:8888/gui/";
    std::string token;
    // Takes the text between the opening tag and the next "<" as the token, and curl's -c stores
    // the cookie. A `login` that is not empty must end with a space, because the URL follows
    // directly.
    auto session = [&](const std::string& login) {
        const std::string page =
            Shell(in + "curl -s -c " + jar + " " + login + base + "token.html");
        const std::string open = "<div id='token' style='display:none;'>";
        const size_t at = page.find(open);
        if (at == std::string::npos) return false;
        token = page.substr(at + open.size(), page.find('<', at + open.size()) - at - open.size());
        return true;
    };
    auto action = [&](const std::string& login, const std::string& query) {
        // The single quotes keep the shell from treating each "&" as the end of a command. `query`
        // starts with the action's name, and further parameters follow in the same string.
        return Shell(in + "curl -s -i -b " + jar + " " + login + "'" + base + "?token=" + token +
                     "&action=" + query + "'");
    };

    Launch(ns.fd(0));
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir_ + "/store/http.port") == "8888"; })) << Log();
    ASSERT_TRUE(WaitFor([&] { return session(""); })) << Log();
    std::string answer = action("", "getsyncfolders");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 500")) << answer;
    EXPECT_TRUE(Contains(answer, "{\"error\":\"Need to agree with the user terms\"}")) << answer;
    answer = action("", "getdir&dir=/");
    EXPECT_TRUE(Contains(answer, "Need to agree with the user terms")) << answer;
    answer = action("", "version");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200 OK")) << answer;
    answer = action("", "licenseagreed");
    EXPECT_TRUE(Contains(answer, "\"usertermsagreed\":false")) << answer;
    answer = action("", "setlicenseagreed&value=true&username=admin&newpwd=first%20pw");
    EXPECT_TRUE(Contains(answer, "\"value\":{\"error\":0}")) << answer;
    // The password now guards the web UI.
    const std::string login = "-u 'admin:first pw' ";
    EXPECT_TRUE(Contains(action("", "getsyncfolders"), "HTTP/1.1 401"));
    // The cookie and token taken before there was a password remain valid once the login is added.
    answer = action(login, "getsyncfolders");
    EXPECT_TRUE(Contains(answer, "\"folders\":[]")) << answer;

    Stop();
    // The second run uses the same storage folder, so what it knows of the agreement and the
    // password must come from there.
    Launch(ns.fd(0));
    // A new session is taken with the login, and the wait repeats it until the restarted program
    // serves a token.
    ASSERT_TRUE(WaitFor([&] { return Contains(Log(), "WebUI: listening on") && session(login); }))
        << Log();
    answer = action(login, "getsyncfolders");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200 OK")) << answer;
    answer = action(login, "setlicenseagreed&value=true");
    EXPECT_TRUE(Contains(answer, "User has already agreed to the user terms")) << answer;
    EXPECT_FALSE(Contains(Log(), "first pw")) << "password in the log";
}

}  // namespace
