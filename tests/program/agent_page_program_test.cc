// The managed agent's own page actions in two running programs on loopback,
// each the program as a host of the agent's pages runs it, reached as a
// browser reaches them ("/gui/?action=..." with the session cookie and
// token): the client's state without a management client, the files a
// folder moves and has waiting while a slowed transfer runs, the request
// errors, and the notification switch.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/management/test_management_server.h"
#include "tests/program/program_launch.h"
#include "tests/program/started_program_test.h"
#include "tests/program/two_devices.h"
#include "tests/program/webui_client.h"

namespace {

using program_test::Contains;
using program_test::Device;
using program_test::JsonText;
using program_test::WaitFor;
using program_test::WebuiClient;

// The number after "key": in an answer; -1 when absent.
long long AgentJsonNumber(const std::string& answer, const std::string& key) {
    const std::string marker = "\"" + key + "\":";
    const size_t at = answer.find(marker);
    if (at == std::string::npos) return -1;
    return atoll(answer.c_str() + at + marker.size());
}

// How many times `what` occurs in `text`.
size_t AgentCount(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

class AgentPageProgramTest : public TempFolderTest {
protected:
    static constexpr int kSmallFiles = 80;

    void TearDown() override {
        for (Device* device : {&a_, &b_}) device->Kill();
        TempFolderTest::TearDown();
    }
    // The web UI on loopback; jobs and folders know `other` as their only
    // host. Returns the configuration file.
    static std::string WriteAgentConfig(const Device& device, const Device& other,
                                        const std::string& extra) {
        const std::string config = device.dir + "/sync.conf";
        std::ofstream(config) << "{\"agree_to_EULA\": \"yes\", \"listening_port\": " << device.port
                              << ", \"use_upnp\": false, \"lazy_indexing\": false, "
                                 "\"folder_defaults.use_tracker\": false, "
                                 "\"folder_defaults.use_relay\": false, "
                                 "\"folder_defaults.lan_discovery_mode\": 0, "
                                 "\"folder_defaults.known_hosts\": \"127.0.0.1:"
                              << other.port
                              << "\", \"webui\": {\"listen\": \"127.0.0.1:0\", "
                                 "\"login\": \"admin\", \"password\": \"pw\"}"
                              << (extra.empty() ? std::string() : ", " + extra) << "}";
        return config;
    }
    // The agent's page host with the one folder (added by the driver: a
    // configuration that names folders serves no web UI).
    void StartAgent(Device& device, const Device& other, const std::string& extra,
                    std::vector<std::string> leading = {}) {
        const std::string config = WriteAgentConfig(device, other, extra);
        for (const std::string& item :
             {std::string("--folder-secret"), program_test::DeviceSecret(),
              std::string("--folder-path"), device.dir + "/folder",
              std::string("--folder-known-host"), "127.0.0.1:" + std::to_string(other.port)})
            leading.push_back(item);
        device.pid = program_test::LaunchWithConfig(device.dir, config, -1, -1,
                                                    VUDI_AGENT_PAGE_DRIVER, leading);
    }
    // A sends; B receives at 20 kB/s, so that the transfer lasts.
    void StartBoth() {
        ASSERT_TRUE(a_.MakeFolders(dir_, "a"));
        ASSERT_TRUE(b_.MakeFolders(dir_, "b"));
        big_ = program_test::Bytes(3 << 20, 5);
        ASSERT_TRUE(program_test::WriteWhole(a_.dir + "/folder/big.bin", big_));
        for (int i = 0; i < kSmallFiles; ++i)
            ASSERT_TRUE(program_test::WriteWhole(a_.dir + "/folder/small" + std::to_string(i),
                                                 program_test::Bytes(40000, i)));
        a_.port = program_test::FreePort();
        do b_.port = program_test::FreePort();
        while (b_.port == a_.port);
        StartAgent(a_, b_, "");
        StartAgent(b_, a_, "\"download_limit\": 20, \"rate_limit_local_peers\": true");
        for (Device* device : {&a_, &b_}) {
            WebuiClient* web = device == &a_ ? &web_a_ : &web_b_;
            ASSERT_TRUE(web->WaitForPort()) << device->Log();
            ASSERT_TRUE(web->OpenSession()) << device->Log();
            ASSERT_TRUE(WaitFor([&] {
                return Contains(device->Output() + device->Log(), "page api installed");
            })) << device->Output();
        }
    }
    // The folder's transfer id as the pages know it.
    static std::string FolderId(WebuiClient& web) {
        std::string id;
        WaitFor([&] {
            id = JsonText(web.Action("getsyncfolders"), "id");
            return !id.empty();
        });
        return id;
    }
    std::string Logs() const { return "a:\n" + a_.Log() + "\nb:\n" + b_.Log(); }
    static bool Ok(const std::string& answer) { return Contains(answer, "HTTP/1.1 200"); }
    static bool Failed(const std::string& answer, const std::string& error) {
        return Contains(answer, "HTTP/1.1 500") && Contains(answer, "\"error\":\"" + error + "\"");
    }

    Device a_;
    Device b_;
    WebuiClient web_a_{a_, "admin:pw"};
    WebuiClient web_b_{b_, "admin:pw"};
    std::string big_;
};

TEST_F(AgentPageProgramTest, TheFilesAFolderMovesAndHasWaitingAreListedWhileItRuns) {
    StartBoth();
    const std::string a_id = FolderId(web_a_);
    const std::string b_id = FolderId(web_b_);
    ASSERT_FALSE(a_id.empty()) << Logs();
    ASSERT_FALSE(b_id.empty()) << Logs();

    // The receiver downloads now: what it fetches is active, coming in.
    std::string answer;
    ASSERT_TRUE(WaitFor([&] {
        answer = web_b_.Action("getactivefiles", "&id=" + b_id + "&direction=1");
        return Contains(answer, "\"path\":\"" + b_.dir + "/folder/");
    })) << answer
        << Logs();
    EXPECT_TRUE(Ok(answer)) << answer;
    EXPECT_GE(AgentJsonNumber(answer, "total_files"), 1) << answer;
    if (Contains(answer, "big.bin")) {
        EXPECT_TRUE(Contains(answer, "\"size\":" + std::to_string(big_.size()))) << answer;
    }
    // Nothing of the receiver's goes out.
    answer = web_b_.Action("getactivefiles", "&id=" + b_id + "&direction=2");
    EXPECT_TRUE(Ok(answer)) << answer;
    EXPECT_EQ(AgentCount(answer, "\"path\":"), 0u) << answer;

    // What waits to come in: 50 entries unless asked otherwise, every one
    // with "files=0", and the count of what is still missing.
    // The count of what is missing comes from the folder's figures, taken
    // once a statistics pass has run since the download began.
    long long missing = 0;
    EXPECT_TRUE(WaitFor([&] {
        answer = web_b_.Action("getfilesqueue", "&id=" + b_id + "&direction=1");
        missing = AgentJsonNumber(answer, "total_files");
        return missing > 0;
    })) << answer;
    ASSERT_TRUE(Ok(answer)) << answer;
    const size_t listed = AgentCount(answer, "\"path\":");
    answer = web_b_.Action("getfilesqueue", "&id=" + b_id + "&direction=1&files=0");
    const size_t all = AgentCount(answer, "\"path\":");
    // The transfer goes on meanwhile: a few may have arrived between the two.
    if (missing > 60) {
        EXPECT_EQ(listed, 50u) << answer;
        EXPECT_GT(all, 50u) << answer;
    }
    EXPECT_GT(all, 0u) << answer;
    answer = web_b_.Action("getfilesqueue", "&id=" + b_id + "&direction=1&files=3");
    EXPECT_EQ(AgentCount(answer, "\"path\":"), 3u) << answer;
    // The sender has nothing to fetch.
    answer = web_a_.Action("getfilesqueue", "&id=" + a_id + "&direction=1");
    EXPECT_TRUE(Ok(answer)) << answer;
    EXPECT_EQ(AgentCount(answer, "\"path\":"), 0u) << answer;
    // The sender's side: what goes out to the receiver, which still lacks
    // pieces of it.
    EXPECT_TRUE(WaitFor([&] {
        answer = web_a_.Action("getactivefiles", "&id=" + a_id + "&direction=2");
        return Contains(answer, "\"path\":\"" + a_.dir + "/folder/");
    })) << answer;
    answer = web_a_.Action("getfilesqueue", "&id=" + a_id + "&direction=2&files=0");
    EXPECT_TRUE(Ok(answer)) << answer;
    EXPECT_GT(AgentJsonNumber(answer, "total_files"), -1) << answer;

    // Requests that name nothing, or name it wrongly.
    struct Case {
        const char* action;
        std::string query;
        const char* error;
    } cases[] = {
        {"getactivefiles", "&direction=1", "transfer not found"},
        {"getactivefiles", "&id=0&direction=1", "transfer not found"},
        {"getactivefiles", "&id=zz&direction=1", "transfer not found"},
        {"getactivefiles", "&id=99999999999999999999999&direction=1", "transfer not found"},
        // A folder's id named as a job's.
        {"getactivefiles", "&id=" + b_id + "&isfolder=false&direction=1", "transfer not found"},
        {"getactivefiles", "&id=" + b_id, "'direction' value is invalid"},
        {"getactivefiles", "&id=" + b_id + "&direction=3", "'direction' value is invalid"},
        {"getactivefiles", "&id=" + b_id + "&direction=1&files=x", "'files' value is invalid"},
        {"getfilesqueue", "&id=" + b_id + "&direction=0", "'direction' value is invalid"},
        {"getfilesqueue", "&id=" + b_id + "&direction=1&files=x", "'files' value is invalid"},
        {"getfilesqueue", "&id=1" + b_id + "&direction=1", "transfer not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.action) + c.query);
        EXPECT_TRUE(Failed(web_b_.Action(c.action, c.query), c.error));
    }
    // The id in hexadecimal names the same folder.
    char hex[32];
    snprintf(hex, sizeof hex, "0x%llx", std::stoull(b_id));
    EXPECT_TRUE(Ok(web_b_.Action("getactivefiles", std::string("&id=") + hex + "&direction=1")));

    // Without the session's token, or from another site's page, nothing is
    // answered.
    const std::string bare = test_support::Shell(
        "curl -sS -i -u admin:pw '" +
        web_b_.Url("/gui/?action=getactivefiles&id=" + b_id + "&direction=1") + "'");
    EXPECT_FALSE(Contains(bare, "HTTP/1.1 200")) << bare;
    EXPECT_FALSE(Contains(bare, "big.bin")) << bare;
    const std::string wrong = test_support::Shell(
        "curl -sS -i -b " + web_b_.Jar() + " -u admin:pw '" +
        web_b_.Url("/gui/?token=not-the-token&action=getfilesqueue&id=" + b_id + "&direction=1") +
        "'");
    EXPECT_FALSE(Contains(wrong, "HTTP/1.1 200")) << wrong;
    EXPECT_FALSE(Contains(wrong, "small")) << wrong;
}

TEST_F(AgentPageProgramTest, WithoutAManagementClientTheClientActionsSaySo) {
    StartBoth();
    std::string answer = web_a_.Action("getmanagedclientstate");
    EXPECT_TRUE(Failed(answer, "no managed client")) << answer;
    answer = web_a_.Action("setserveraddr", "&address=127.0.0.1:1");
    EXPECT_TRUE(Failed(answer, "no managed client")) << answer;

    // Notifications off, then on again; 200 also for a request that names
    // nothing known.
    for (const char* query :
         {"&show_notifications=false", "&show_notifications=true", "&unknown=1"}) {
        answer = web_a_.Action("setsettings", query);
        EXPECT_TRUE(Ok(answer)) << query << answer;
    }
    // The base actions are there beside the agent's own.
    EXPECT_TRUE(Ok(web_a_.Action("getsyncfolders")));
    EXPECT_TRUE(program_test::AssertContext(a_.Log()).empty())
        << program_test::AssertContext(a_.Log());
}

TEST_F(AgentPageProgramTest, TheClientsStateShowsAndANewServerAddressMovesTheAgent) {
    const management_test::ServerCertificate certificate =
        management_test::MakeServerCertificate(dir_, "server");
    management_test::TestManagementServer first;
    management_test::TestManagementServer second;
    ASSERT_TRUE(first.Start(certificate));
    ASSERT_TRUE(second.Start(certificate));
    ASSERT_TRUE(a_.MakeFolders(dir_, "a"));
    a_.port = program_test::FreePort();
    StartAgent(a_, a_, "\"management_server\": {\"host\": \"" + first.address() + "\"}");
    ASSERT_TRUE(web_a_.WaitForPort()) << a_.Log();
    ASSERT_TRUE(web_a_.OpenSession()) << a_.Log();
    ASSERT_TRUE(WaitFor([&] { return Contains(a_.Output() + a_.Log(), "page api installed"); }));
    ASSERT_TRUE(first.Expect("id", 90)) << a_.Log();

    std::string answer = web_a_.Action("getmanagedclientstate");
    ASSERT_TRUE(Ok(answer)) << answer;
    EXPECT_EQ(JsonText(answer, "addr"), first.address()) << answer;
    EXPECT_TRUE(Contains(answer, "\"management_server_config\":true")) << answer;
    EXPECT_GE(AgentJsonNumber(answer, "state"), 0) << answer;

    for (const char* query : {"", "&address="}) {
        answer = web_a_.Action("setserveraddr", query);
        EXPECT_TRUE(Failed(answer, "Address is invalid or the same")) << query << answer;
    }
    answer = web_a_.Action("setserveraddr", "&address=" + second.address());
    EXPECT_TRUE(Ok(answer)) << answer;
    // The agent starts over with the second server.
    EXPECT_TRUE(second.Expect("id", 90)) << a_.Log();
    answer = web_a_.Action("getmanagedclientstate");
    EXPECT_EQ(JsonText(answer, "addr"), second.address()) << answer;
}

TEST_F(AgentPageProgramTest, TheDesktopsShareTaskMakesALinkTheOtherProgramOpens) {
    ASSERT_TRUE(a_.MakeFolders(dir_, "a"));
    ASSERT_TRUE(b_.MakeFolders(dir_, "b"));
    const std::string picked = a_.dir + "/home/picked";
    ASSERT_EQ(mkdir(picked.c_str(), 0700), 0);
    const std::string report = program_test::Bytes(200000, 3);
    ASSERT_TRUE(program_test::WriteWhole(picked + "/report.txt", report));
    ASSERT_EQ(mkdir((picked + "/photos").c_str(), 0700), 0);
    ASSERT_TRUE(program_test::WriteWhole(picked + "/photos/one.jpg", "one"));
    const std::string list = a_.dir + "/share.list";
    std::ofstream(list) << picked << "/report.txt\n" << picked << "/photos\n";
    a_.port = program_test::FreePort();
    do b_.port = program_test::FreePort();
    while (b_.port == a_.port);
    StartAgent(a_, b_, "", {"--desktop-share", list});
    // The other program is the plain one.
    b_.pid = program_test::LaunchWithConfig(b_.dir, WriteAgentConfig(b_, a_, ""));
    ASSERT_TRUE(WaitFor([&] { return Contains(a_.Output() + a_.Log(), "share task answered 0"); }))
        << a_.Output() << Logs();
    const std::string link = program_test::ReadFile(list + ".link");
    ASSERT_TRUE(Contains(link, "#f=report.txt%20and%201%20more&t=6&i=")) << link;
    // The link's secret stays out of the log and the driver's output.
    const std::string secret = link.substr(link.find("&i=") + 3, 20);
    EXPECT_FALSE(Contains(a_.Log(), secret));
    EXPECT_FALSE(Contains(a_.Output(), secret));

    ASSERT_TRUE(web_b_.WaitForPort()) << b_.Log();
    ASSERT_TRUE(web_b_.OpenSession()) << b_.Log();
    const std::string downloads = b_.dir + "/home/Downloads";
    ASSERT_EQ(mkdir(downloads.c_str(), 0700), 0);
    std::string escaped;
    for (unsigned char c : link) {
        char hex[4];
        snprintf(hex, sizeof hex, "%%%02X", c);
        escaped += isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    const std::string answer =
        web_b_.Action("addslavejob", "&link=" + escaped + "&path=" + downloads);
    ASSERT_FALSE(JsonText(answer, "id").empty()) << answer;
    const std::string arrived = downloads + "/report.txt and 1 more";
    EXPECT_TRUE(WaitFor([&] {
        return program_test::ReadFile(arrived + "/report.txt") == report &&
               program_test::ReadFile(arrived + "/photos/one.jpg") == "one";
    })) << Logs();
}

}  // namespace
