// Sending files by link between two running programs on loopback, through
// the pages' actions as a browser calls them ("/gui/?action=..." with the
// session cookie and token): the sender picks a file and a folder, commits
// and gets a link; the receiver opens it and the files arrive byte for byte
// in its download folder. Then the replies of the other job actions, and
// requests a hostile page or a careless one would send.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "tests/program/program_launch.h"
#include "tests/program/started_program_test.h"
#include "tests/program/two_devices.h"
#include "tests/program/webui_client.h"

namespace {

using program_test::Contains;
using program_test::Device;
using program_test::JsonText;
using program_test::ReadFile;
using program_test::WaitFor;
using program_test::WebuiClient;

// Percent-encodes a path or link for use as one query value, leaving only letters, digits, "-_.~"
// and "/" as they are. A raw "&" or "#" would end the value early. "report 1.txt" becomes
// "report%201.txt", and the two UTF-8 bytes of "ü" become "%C3%BC".
std::string ShareFilesEscaped(const std::string& text) {
    std::string out;
    // Taken as unsigned because isalnum is undefined for negative values and "%02X" would print a
    // sign-extended byte as eight digits.
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            // Room for the percent sign, two hex digits and the closing zero.
            char hex[4];
            snprintf(hex, sizeof(hex), "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// Makes file content that can be told apart by place and by seed. With seed 7 the bytes start 7,
// 138, 18 (269 % 251). The pattern repeats only every 251 bytes, which no power-of-two block size
// is a multiple of, so swapped or repeated blocks change the result.
std::string ShareFilesBytes(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) % 251);
    return bytes;
}

// The number after "key": in an answer; -1 when absent.
long long ShareFilesJsonNumber(const std::string& answer, const std::string& key) {
    // The quotes and the colon are part of the search, so a longer key that merely ends in `key`
    // does not match, and neither does a space before the colon. The first match in the whole
    // answer counts, whichever object it stands in.
    const std::string marker = "\"" + key + "\":";
    const size_t at = answer.find(marker);
    if (at == std::string::npos) return -1;
    // atoll stops at the first character that is not a digit, so the rest of the answer does no
    // harm. A value that is quoted text reads as 0, not as the -1 of an absent key.
    return atoll(answer.c_str() + at + marker.size());
}

// Two programs, each with its own folder below the test folder and a web client logged in to it. A
// test calls StartBoth first, because the clients can send actions only once their sessions are
// open.
class ShareFilesProgramTest : public TempFolderTest {
protected:
    // The programs are killed before the base class finishes, so neither is still writing in the
    // test folder by then.
    void TearDown() override {
        for (Device* device : {&a_, &b_}) device->Kill();
        TempFolderTest::TearDown();
    }
    // The jobs know the other program as their one host: no tracker, relay
    // or local network search.
    void Start(Device& device, const Device& other) {
        const std::string config = device.dir + "/sync.conf";
        // The unnamed stream is closed at the end of this statement, so the whole config is on
        // disk before the program is launched on it. Port 0 for the web pages lets the system
        // choose one, which is why StartBoth has to wait for the port.
        std::ofstream(config) << "{\"agree_to_EULA\": \"yes\", \"listening_port\": " << device.port
                              << ", \"use_upnp\": false, \"lazy_indexing\": false, "
                                 "\"folder_defaults.use_tracker\": false, "
                                 "\"folder_defaults.use_relay\": false, "
                                 "\"folder_defaults.lan_discovery_mode\": 0, "
                                 "\"folder_defaults.known_hosts\": \"127.0.0.1:"
                              << other.port
                              << "\", \"webui\": {\"listen\": \"127.0.0.1:0\", "
                                 "\"login\": \"admin\", \"password\": \"pw\"}}";
        device.pid = program_test::LaunchWithConfig(device.dir, config);
    }
    void StartBoth() {
        ASSERT_TRUE(a_.MakeFolders(dir_, "a"));
        ASSERT_TRUE(b_.MakeFolders(dir_, "b"));
        // Both ports must be known before the first Start, since each config names the other
        // program's port in its known hosts.
        a_.port = program_test::FreePort();
        // Neither port is in use yet, so the same number could come up twice; it is asked for
        // again until the two differ.
        do b_.port = program_test::FreePort();
        while (b_.port == a_.port);
        // Both are launched before either is waited for, so that they start up side by side.
        Start(a_, b_);
        Start(b_, a_);
        ASSERT_TRUE(web_a_.WaitForPort()) << a_.Log();
        ASSERT_TRUE(web_a_.OpenSession()) << a_.Log();
        ASSERT_TRUE(web_b_.WaitForPort()) << b_.Log();
        ASSERT_TRUE(web_b_.OpenSession()) << b_.Log();
    }
    std::string Logs() const { return "a:\n" + a_.Log() + "\nb:\n" + b_.Log(); }
    // Looks at the HTTP status alone. A refusal told as "result" 0 also passes, so callers check
    // that number separately.
    static bool Ok(const std::string& answer) { return Contains(answer, "HTTP/1.1 200"); }
    // The closing quote belongs to the search, so the whole error text must match and not just its
    // beginning.
    static bool Failed(const std::string& answer, const std::string& error) {
        return Contains(answer, "HTTP/1.1 500") && Contains(answer, "\"error\":\"" + error + "\"");
    }

    // The devices stand before the clients because members are initialized in the order of
    // declaration and each client is built from its device.
    Device a_;
    Device b_;
    WebuiClient web_a_{a_, "admin:pw"};
    WebuiClient web_b_{b_, "admin:pw"};
};

// One long run in which each step uses what the earlier ones left: the sender's job id, the link
// from the commit, then the receiver's own job id. The removals come last since the steps before
// them need both jobs alive.
TEST_F(ShareFilesProgramTest, AFileAndAFolderSentByLinkArriveInTheDownloadFolder) {
    StartBoth();
    const std::string src = a_.dir + "/home/to send";
    ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((src + "/album").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((src + "/album/deep").c_str(), 0700), 0);
    const std::string report = ShareFilesBytes(300000, 7);
    const std::string photo = ShareFilesBytes(1200000, 11);
    // The space here and the "ü" below take names through the query encoding, the link and the
    // transfer.
    std::ofstream(src + "/report 1.txt", std::ios::binary) << report;
    std::ofstream(src + "/album/deep/photo ü.jpg", std::ios::binary) << photo;
    std::ofstream(src + "/album/note.txt", std::ios::binary) << "note";
    // Lies beside the chosen entries, so sharing their parent folder by mistake would deliver it
    // too.
    std::ofstream(src + "/not chosen.txt", std::ios::binary) << "stays";

    const std::string id = JsonText(web_a_.Action("addmasterjob"), "id");
    ASSERT_FALSE(id.empty()) << Logs();
    std::string answer = web_a_.Action(
        "addpathtojob", "&id=" + id + "&path=" + ShareFilesEscaped(src + "/report 1.txt"));
    EXPECT_EQ(ShareFilesJsonNumber(answer, "result"), 1) << answer;
    answer =
        web_a_.Action("addpathtojob", "&id=" + id + "&path=" + ShareFilesEscaped(src + "/album"));
    EXPECT_EQ(ShareFilesJsonNumber(answer, "result"), 1) << answer;

    answer = web_a_.Action("commitmasterjob", "&id=" + id);
    ASSERT_TRUE(Ok(answer)) << answer;
    const std::string link = JsonText(answer, "link");
    ASSERT_FALSE(link.empty()) << answer;
    // The share is named after the first path added and the number of further ones. The folder
    // counts as one, although it holds two files.
    EXPECT_TRUE(Contains(link, "#f=report%201.txt%20and%201%20more&t=6&i=")) << link;
    EXPECT_TRUE(Contains(link, "&e=")) << link;
    EXPECT_EQ(link.substr(link.size() - 6), "&v=3.1");
    // Skips the three characters of "&e=" and reads up to the next "&". The value is an absolute
    // time in Unix seconds, not a duration.
    const long long expiry = atoll(link.c_str() + link.find("&e=") + 3);
    // The default time to live is three days.
    EXPECT_NEAR(static_cast<double>(expiry), static_cast<double>(time(nullptr) + 3 * 86400), 600);
    // A path after the commit is refused.
    answer = web_a_.Action("addpathtojob",
                           "&id=" + id + "&path=" + ShareFilesEscaped(src + "/not chosen.txt"));
    // This refusal comes as "result" 0; that the file really stayed out is checked on the
    // receiver's disk below.
    EXPECT_EQ(ShareFilesJsonNumber(answer, "result"), 0) << answer;

    const std::string downloads = b_.dir + "/home/Downloads";
    ASSERT_EQ(mkdir(downloads.c_str(), 0700), 0);
    // The link is encoded as a whole although parts of it already are: its "%20" travels as
    // "%2520", and decoding the query once gives the link back.
    answer = web_b_.Action("addslavejob", "&link=" + ShareFilesEscaped(link) +
                                              "&path=" + ShareFilesEscaped(downloads));
    const std::string received = JsonText(answer, "id");
    ASSERT_FALSE(received.empty()) << answer << Logs();

    // The files land in a new folder inside the given path, named by the decoded "#f=" part of the
    // link.
    const std::string arrived = downloads + "/report 1.txt and 1 more";
    // The files may arrive in any order, and a missing or half-written one simply compares
    // unequal, so the wait ends only when all three are complete.
    ASSERT_TRUE(WaitFor([&] {
        return ReadFile(arrived + "/report 1.txt") == report &&
               ReadFile(arrived + "/album/deep/photo ü.jpg") == photo &&
               ReadFile(arrived + "/album/note.txt") == "note";
    })) << Logs();
    struct stat status;
    EXPECT_NE(stat((arrived + "/not chosen.txt").c_str(), &status), 0);

    // Both sides list the two top-level names.
    for (WebuiClient* web : {&web_a_, &web_b_}) {
        // Each program knows the share under its own job id, so the ids cannot be swapped between
        // the clients.
        const std::string& job = web == &web_a_ ? id : received;
        answer = web->Action("getsharedfiles", "&id=" + job);
        EXPECT_TRUE(Contains(answer, "\"album\"")) << answer;
        EXPECT_TRUE(Contains(answer, "\"report 1.txt\"")) << answer;
        EXPECT_FALSE(Contains(answer, "transfer_job_commit")) << answer;
    }
    // The same link again: the folder is here already.
    answer = web_b_.Action("addslavejob", "&link=" + ShareFilesEscaped(link) +
                                              "&path=" + ShareFilesEscaped(downloads));
    // This 200 is the number in the answer's "error" field, not the HTTP status.
    EXPECT_EQ(ShareFilesJsonNumber(answer, "error"), 200) << answer;
    // The receiver's link is the same share.
    answer = web_b_.Action("createjoblink", "&id=" + received + "&name=again");
    EXPECT_TRUE(Contains(JsonText(answer, "link"), "#f=again&t=6&i=")) << answer;

    // The secret never reaches either log.
    const std::string secret =
        link.substr(link.find("&i=") + 3, link.find("&e=") - link.find("&i=") - 3);
    // Every text contains the empty string, so an empty secret would make the log checks below
    // fail for a misleading reason.
    ASSERT_FALSE(secret.empty());
    EXPECT_FALSE(Contains(a_.Log(), secret));
    EXPECT_FALSE(Contains(b_.Log(), secret));
    // Nothing of the sender's was changed or added among the user's files.
    EXPECT_EQ(ReadFile(src + "/report 1.txt"), report);
    EXPECT_NE(stat((src + "/.sync").c_str(), &status), 0);

    // Time to live: only on the sender.
    struct TtlCase {
        // The receiver's row uses an id that exists there and is still refused as unknown, because
        // only the sending side may set the time.
        bool on_receiver;
        std::string job;
        std::string query;
        // The answer holds an absolute end time, or 0. A huge value is cut to 86400000 seconds,
        // which is 1000 days from now; "60abc" counts as 60, and "abc" as 0.
        long long ttl;  // -1: refused with the error
        const char* error;
    } ttl_cases[] = {
        {false, id, "&ttl=0", 0, nullptr},
        {false, id, "&ttl=99999999999999", time(nullptr) + 86400000, nullptr},
        {false, id, "&ttl=60abc", time(nullptr) + 60, nullptr},
        {false, id, "&ttl=abc", 0, nullptr},
        {false, id, "", -1, "can't find ttl param"},
        {true, received, "&ttl=60", -1, "can't find job by id"},
        {false, "0", "&ttl=60", -1, "can't find job by id"},
    };
    for (const TtlCase& c : ttl_cases) {
        SCOPED_TRACE(c.job + c.query);
        WebuiClient& web = c.on_receiver ? web_b_ : web_a_;
        answer = web.Action("setjobttl", "&id=" + c.job + c.query);
        if (c.error != nullptr) {
            EXPECT_TRUE(Failed(answer, c.error)) << answer;
            continue;
        }
        EXPECT_TRUE(Ok(answer)) << answer;
        // The 600 seconds of slack cover the time between building the table and the program's
        // answer.
        EXPECT_NEAR(static_cast<double>(ShareFilesJsonNumber(answer, "ttl")),
                    static_cast<double>(c.ttl), 600)
            << answer;
    }

    // A new time to live after the commit reaches the receiver with the
    // commit written again, and the receiver expires with the sender.
    answer = web_a_.Action("setjobttl", "&id=" + id + "&ttl=432000");
    ASSERT_TRUE(Ok(answer)) << answer;
    const long long sender_end = ShareFilesJsonNumber(answer, "ttl");
    EXPECT_NEAR(static_cast<double>(sender_end), static_cast<double>(time(nullptr) + 432000), 600);
    // The receiver has just one job, since the repeated link was refused, so the first "ttl" in
    // its list is the right one. The end time is compared exactly because it is an absolute time,
    // the same on both sides.
    EXPECT_TRUE(WaitFor([&] {
        answer = web_b_.Action("getsyncjobs");
        return ShareFilesJsonNumber(answer, "ttl") == sender_end;
    })) << answer
        << Logs();

    // Preferences of a job.
    answer = web_a_.Action("jobpref", "&id=" + id);
    EXPECT_TRUE(Ok(answer)) << answer;
    EXPECT_TRUE(Ok(web_a_.Action("setjobpref", "&id=" + id + "&usetracker=false"))) << answer;
    // The preference actions look the job up as a folder, hence an error text unlike that of the
    // other job actions.
    EXPECT_TRUE(Failed(web_a_.Action("jobpref", "&id=12345"), "can't find folder by folderid"));
    EXPECT_TRUE(Failed(web_a_.Action("setjobpref", "&id=x"), "can't find folder by folderid"));

    // Removal keeps the delivered files.
    EXPECT_TRUE(Ok(web_b_.Action("removejob", "&id=" + received)));
    EXPECT_TRUE(Failed(web_b_.Action("getsharedfiles", "&id=" + received), "can't find job by id"));
    EXPECT_EQ(ReadFile(arrived + "/report 1.txt"), report);
    EXPECT_TRUE(Ok(web_a_.Action("removejob", "&id=" + id)));
    EXPECT_EQ(ReadFile(src + "/report 1.txt"), report);
    EXPECT_TRUE(program_test::AssertContext(a_.Log()).empty())
        << program_test::AssertContext(a_.Log());
    EXPECT_TRUE(program_test::AssertContext(b_.Log()).empty())
        << program_test::AssertContext(b_.Log());
}

TEST_F(ShareFilesProgramTest, BadRequestsGetTheirErrorAndMakeNothing) {
    StartBoth();
    // A real, still open job, so that the path rows below are refused for their path and not for
    // an unknown id.
    const std::string id = JsonText(web_a_.Action("addmasterjob"), "id");
    ASSERT_FALSE(id.empty());
    const std::string home = a_.dir + "/home";
    std::ofstream(home + "/real.txt") << "x";
    // The link points to a good file in the same folder, so only its being a symbolic link can be
    // the reason for refusal.
    ASSERT_EQ(symlink((home + "/real.txt").c_str(), (home + "/link.txt").c_str()), 0);

    // Refusals come in two forms: HTTP 500 with an error for a missing parameter, unknown job or
    // bad link, and HTTP 200 with "result" 0 for a path that cannot be shared. The ids tried
    // include none, 0, letters, -1 and a number too large for 64 bits.
    struct Case {
        const char* action;
        std::string query;
        const char* error;  // null: 200 with "result" 0
    } cases[] = {
        {"addpathtojob", "&id=" + id, "path is not specified"},
        {"addpathtojob", "&path=" + ShareFilesEscaped(home + "/real.txt"), "can't find job by id"},
        {"addpathtojob", "&id=0&path=" + ShareFilesEscaped(home + "/real.txt"),
         "can't find job by id"},
        {"addpathtojob", "&id=zz&path=" + ShareFilesEscaped(home + "/real.txt"),
         "can't find job by id"},
        {"addpathtojob", "&id=99999999999999999999999&path=x", "can't find job by id"},
        {"addpathtojob", "&id=" + id + "&path=" + ShareFilesEscaped(home + "/missing"), nullptr},
        {"addpathtojob", "&id=" + id + "&path=" + ShareFilesEscaped(home + "/link.txt"), nullptr},
        {"addpathtojob", "&id=" + id + "&path=relative.txt", nullptr},
        {"addpathtojob", "&id=" + id + "&path=" + ShareFilesEscaped(a_.dir + "/store/sync.log"),
         nullptr},
        {"commitmasterjob", "&id=0", "can't find job by id"},
        {"createjoblink", "&id=", "can't find job by id"},
        {"getsharedfiles", "", "can't find job by id"},
        {"removejob", "&id=-1", "can't find job by id"},
        {"addslavejob", "&link=x", "missing params"},
        {"addslavejob", "&path=/tmp", "missing params"},
        {"addslavejob", "&path=/tmp&link=" + ShareFilesEscaped("https://l/#f=a&t=1&i=x&v=3.1"),
         "link is not valid"},
        {"addslavejob", "&path=/tmp&link=garbage", "link is not valid"},
        {"addslavejob",
         "&path=/tmp&link=" + ShareFilesEscaped("https://l/#f=a&t=6&i=notasecret&v=3.1"),
         "link is not valid"},
        {"addslavejob", "&path=/tmp&link=" + ShareFilesEscaped("https://l/#f=a&t=6&v=3.1"),
         "link is not valid"},
        {"addslavejob", "&path=/tmp&link=" + ShareFilesEscaped("https://l/#f=../up&t=6&i=x&v=3.1"),
         "link is not valid"},
    };
    // All rows run against the same program, and the path rows against the same job, so the commit
    // after the loop shows whether any of them left something behind.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.action) + c.query);
        const std::string answer = web_a_.Action(c.action, c.query);
        if (c.error != nullptr) {
            EXPECT_TRUE(Failed(answer, c.error)) << answer;
        } else {
            EXPECT_TRUE(Ok(answer)) << answer;
            EXPECT_EQ(ShareFilesJsonNumber(answer, "result"), 0) << answer;
        }
    }
    // Nothing was added: the job commits as "Empty" with no link.
    const std::string answer = web_a_.Action("commitmasterjob", "&id=" + id);
    EXPECT_TRUE(Ok(answer)) << answer;
    EXPECT_EQ(JsonText(answer, "link"), "") << answer;
}

TEST_F(ShareFilesProgramTest, TheDownloadFolderChangesOnlyToAUsablePath) {
    StartBoth();
    // The reference for the refused rows, each of which must leave this path in place.
    const std::string before = JsonText(web_a_.Action("filejobpath"), "path");
    const std::string usable = a_.dir + "/home/incoming";
    ASSERT_EQ(mkdir(usable.c_str(), 0700), 0);
    std::ofstream(a_.dir + "/home/file.txt") << "x";
    // Leads to the very folder that is accepted below, so the refusal is due to the link and not
    // to its target.
    ASSERT_EQ(symlink(usable.c_str(), (a_.dir + "/home/linked").c_str()), 0);

    // The usable path must stay last: the refused rows expect the path from before the loop, which
    // an earlier success would have replaced.
    struct Case {
        std::string path;
        bool ok;
    } cases[] = {
        {a_.dir + "/home/file.txt", false}, {a_.dir + "/home/linked", false},
        {a_.dir + "/store", false},         {a_.dir + "/store/sub", false},
        {"relative/path", false},           {usable, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The dialog switch changes either way; the path only when usable.
        const std::string answer =
            web_a_.Action("setfilejobpath", "&show_always=" + std::string(c.ok ? "true" : "false") +
                                                "&path=" + ShareFilesEscaped(c.path));
        // Asked for again in a request of its own, so the check sees what the program kept and not
        // just what it replied.
        const std::string now = web_a_.Action("filejobpath");
        EXPECT_TRUE(Contains(now, c.ok ? "\"show_always\":true" : "\"show_always\":false")) << now;
        if (c.ok) {
            EXPECT_TRUE(Ok(answer)) << answer;
            EXPECT_EQ(JsonText(answer, "path"), usable);
            EXPECT_EQ(JsonText(now, "path"), usable);
        } else {
            // Only the presence of an error is required here, not its wording.
            EXPECT_TRUE(Contains(answer, "HTTP/1.1 500")) << answer;
            EXPECT_TRUE(Contains(answer, "\"error\":\"")) << answer;
            EXPECT_EQ(JsonText(now, "path"), before) << now;
        }
    }
    struct stat status;
    // The refused "/store/sub" did not exist before, and trying it must not have created it.
    EXPECT_NE(stat((a_.dir + "/store/sub").c_str(), &status), 0);
    // The path was saved with the settings and is there after a restart.
    a_.Kill();
    // This file names the port of the run just killed. The next run gets a port of its own, and
    // with the old file left in place the wait below could end on the dead one.
    unlink((a_.dir + "/store/http.port").c_str());
    // Writes the same config again, which names no download folder, so the path read at the end
    // can only come from the saved settings.
    Start(a_, b_);
    ASSERT_TRUE(web_a_.WaitForPort());
    ASSERT_TRUE(web_a_.OpenSession());
    EXPECT_EQ(JsonText(web_a_.Action("filejobpath"), "path"), usable);
}

}  // namespace
