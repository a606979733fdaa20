// The network speed test as a script runs it through the command API of two
// running programs on loopback: both start a test for one folder secret,
// find each other by local discovery and measure over a tunnel of their
// own; one test alone, and a test whose peer is killed mid-test, end with
// their error.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>

#include "sync/keys/sync_secret.h"
#include "sync/util/benc_json.h"
#include "tests/program/two_devices.h"
#include "tests/support/shell_output.h"

namespace {

using program_test::Contains;
using program_test::Device;
using program_test::ReadFile;
using program_test::Shell;
using program_test::WaitFor;

// What "pull" answered, and every status line pulled so far.
struct Pulled {
    bool complete = false;
    std::string lines;
};

class NetSpeedProgramTest : public program_test::TwoDevicesTest {
protected:
    void SetUp() override {
        TwoDevicesTest::SetUp();
        MakeDevices();
    }

    // A program without folders, its command API on a port of its own, the
    // third-generation UDP transport (the only one a speed test uses) on.
    static bool Launch(Device& device) {
        const std::string config = device.dir + "/sync.conf";
        std::ofstream(config) << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, "
                                 "\"listening_port\": "
                              << device.port
                              << ", \"webui\": {\"listen\": \"127.0.0.1:0\"}, "
                                 "\"net.enable_api\": true, \"net.enable_utp3\": true}";
        device.pid = program_test::LaunchWithConfig(device.dir, config, -1, -1);
        return WaitFor([&] {
            return !ReadFile(device.dir + "/store/http.port").empty() &&
                   Contains(Command(device, "action=pull"), "\"error\":0");
        });
    }
    static std::string Command(const Device& device, const std::string& query) {
        const std::string port = ReadFile(device.dir + "/store/http.port");
        return Shell("curl -s -m 30 'http://127.0.0.1:" + port +
                     "/api?method=test_net_speed&pid_as_token=" + std::to_string(device.pid) + "&" +
                     query + "'");
    }
    static int64_t Error(const Device& device, const std::string& query) {
        const std::string reply = Command(device, query);
        BencJson json(reply.data(), reply.size());
        const BencodedDict* dict = json.GetResultDict();
        return dict != nullptr ? dict->GetInt64("error", -1) : -1;
    }
    // One "pull", its lines added to `into`.
    static void Pull(const Device& device, Pulled& into) {
        const std::string reply = Command(device, "action=pull");
        BencJson json(reply.data(), reply.size());
        const BencodedDict* dict = json.GetResultDict();
        ASSERT_NE(dict, nullptr) << reply;
        EXPECT_EQ(dict->GetInt64("error", -1), 0) << reply;
        into.lines += dict->GetText("status");
        into.complete = dict->GetBool("complete", false);
    }
    static bool PullUntilComplete(const Device& device, Pulled& into) {
        return WaitFor([&] {
            Pull(device, into);
            return into.complete;
        });
    }
    // The number of rate lines ("<number> <unit>/s").
    static int Rates(const std::string& lines) {
        int count = 0;
        size_t start = 0;
        while (start < lines.size()) {
            const size_t end = lines.find('\n', start);
            const std::string line = lines.substr(start, end - start);
            if (line.size() > 2 && line.compare(line.size() - 2, 2, "/s") == 0) ++count;
            start = end == std::string::npos ? lines.size() : end + 1;
        }
        return count;
    }

    const std::string secret_ = SyncSecret::GenerateA();
};

TEST_F(NetSpeedProgramTest, TwoProgramsMeasureOverATunnelOfTheirOwn) {
    ASSERT_TRUE(Launch(a_)) << a_.Log();
    ASSERT_TRUE(Launch(b_)) << b_.Log();
    const std::string start = "action=start&secret=" + secret_ + "&duration=3";

    EXPECT_EQ(Error(b_, "action=stop"), 2);
    ASSERT_EQ(Error(a_, start + "&direction=upload&proto=tcp"), 0);
    EXPECT_EQ(Error(a_, start), 2);
    ASSERT_EQ(Error(b_, start + "&direction=download"), 0);

    Pulled at_a;
    Pulled at_b;
    ASSERT_TRUE(PullUntilComplete(b_, at_b)) << at_b.lines << b_.Log();
    ASSERT_TRUE(PullUntilComplete(a_, at_a)) << at_a.lines << a_.Log();
    // The uploading side opened the stream; the downloading side took it and
    // reported what it received each second.
    // Both logs when the two never met: what each discovery sent and heard.
    EXPECT_TRUE(Contains(at_a.lines, "starting speed test, direction: upload\nfound peer ["))
        << at_a.lines << "\n--- a\n"
        << a_.Log() << "\n--- b\n"
        << b_.Log();
    EXPECT_TRUE(Contains(at_a.lines, "transport:uTP3")) << at_a.lines;
    EXPECT_TRUE(Contains(at_a.lines, "\nopening outgoing tunnel\n")) << at_a.lines;
    EXPECT_TRUE(Contains(at_a.lines, "\nconnected\n")) << at_a.lines;
    EXPECT_EQ(Rates(at_a.lines), 0) << at_a.lines;
    EXPECT_TRUE(Contains(at_b.lines, "starting speed test, direction: download\n")) << at_b.lines;
    EXPECT_TRUE(Contains(at_b.lines, "\ngot incoming connection from peer [")) << at_b.lines;
    EXPECT_GE(Rates(at_b.lines), 2) << at_b.lines;
    EXPECT_FALSE(Contains(at_b.lines, "test failed")) << at_b.lines;
    EXPECT_FALSE(Contains(at_b.lines, "\n0 B/s\n")) << at_b.lines;

    // The finished test stays until it is stopped; stopping keeps the
    // completion, and a new start is taken.
    EXPECT_EQ(Error(a_, start), 2);
    EXPECT_EQ(Error(a_, "action=stop"), 0);
    EXPECT_EQ(Error(a_, "action=stop"), 2);
    Pulled after;
    Pull(a_, after);
    EXPECT_TRUE(after.complete);
    EXPECT_EQ(after.lines, "");
    EXPECT_EQ(Error(a_, start), 0);
    EXPECT_EQ(Error(a_, "action=stop"), 0);
    EXPECT_EQ(Error(b_, "action=stop"), 0);

    // The transports given for the test changed none of the device's.
    const std::string advanced =
        Shell("curl -s -m 30 'http://127.0.0.1:" + ReadFile(a_.dir + "/store/http.port") +
              "/api/v2/client/settings/advanced'");
    EXPECT_TRUE(Contains(advanced,
                         "\"tunnel_protocols\":{\"default_value\":\"utp;utp2;tcp;relay;"
                         "inproc\",\"value\":\"utp;utp2;tcp;relay;inproc\"}"))
        << advanced;
    const std::string logs = a_.Log() + b_.Log();
    EXPECT_FALSE(Contains(logs, "assert failed")) << logs;
    EXPECT_FALSE(Contains(logs, secret_)) << logs;
    EXPECT_EQ(b_.Stop(), 0) << b_.Output();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
}

TEST_F(NetSpeedProgramTest, ATestWithoutPeerFails) {
    ASSERT_TRUE(Launch(a_)) << a_.Log();
    ASSERT_EQ(Error(a_, "action=start&secret=" + secret_ + "&duration=1&connect_timeout=2"), 0);
    Pulled pulled;
    ASSERT_TRUE(PullUntilComplete(a_, pulled)) << pulled.lines;
    EXPECT_TRUE(Contains(pulled.lines, "\ntest failed\n")) << pulled.lines;
    EXPECT_FALSE(Contains(pulled.lines, "found peer")) << pulled.lines;
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
}

TEST_F(NetSpeedProgramTest, ATestWhosePeerVanishesEnds) {
    ASSERT_TRUE(Launch(a_)) << a_.Log();
    ASSERT_TRUE(Launch(b_)) << b_.Log();
    const std::string start = "action=start&secret=" + secret_ + "&duration=300";
    ASSERT_EQ(Error(a_, start + "&direction=upload"), 0);
    ASSERT_EQ(Error(b_, start + "&direction=download"), 0);
    Pulled at_b;
    ASSERT_TRUE(WaitFor([&] {
        Pull(b_, at_b);
        return Rates(at_b.lines) >= 1 || at_b.complete;
    })) << at_b.lines;
    ASSERT_FALSE(at_b.complete) << at_b.lines;

    // The downloading side goes away without a word: the uploading side's
    // test ends long before its five minutes.
    b_.Kill();
    Pulled at_a;
    ASSERT_TRUE(PullUntilComplete(a_, at_a)) << at_a.lines << a_.Log();
    EXPECT_FALSE(Contains(at_a.lines, "test failed")) << at_a.lines;
    EXPECT_FALSE(Contains(a_.Log(), "assert failed")) << a_.Log();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
}

TEST_F(NetSpeedProgramTest, StoppingMidTransferClosesTheStreamAndEndsThePeersTest) {
    ASSERT_TRUE(Launch(a_)) << a_.Log();
    ASSERT_TRUE(Launch(b_)) << b_.Log();
    const std::string start = "action=start&secret=" + secret_ + "&duration=300";
    ASSERT_EQ(Error(a_, start + "&direction=upload"), 0);
    ASSERT_EQ(Error(b_, start + "&direction=download"), 0);
    Pulled at_b;
    ASSERT_TRUE(WaitFor([&] {
        Pull(b_, at_b);
        return Rates(at_b.lines) >= 1 || at_b.complete;
    })) << at_b.lines;
    ASSERT_FALSE(at_b.complete) << at_b.lines;
    // Blocks are in flight both ways when the uploading side's test goes.
    EXPECT_EQ(Error(a_, "action=stop"), 0);
    ASSERT_TRUE(PullUntilComplete(b_, at_b)) << at_b.lines << b_.Log();
    EXPECT_FALSE(Contains(at_b.lines, "test failed")) << at_b.lines;
    EXPECT_EQ(Error(b_, "action=stop"), 0);
    const std::string logs = a_.Log() + b_.Log();
    EXPECT_FALSE(Contains(logs, "assert failed")) << logs;
    EXPECT_EQ(b_.Stop(), 0) << b_.Output();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
}

}  // namespace
