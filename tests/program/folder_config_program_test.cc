// A running program takes its folder's trackers from the folder's own
// configuration server: nginx on loopback serving "/sync.conf" over TLS with
// a certificate of a test authority that the program trusts through
// "net_http_ca_file". The only tracker the program can know of is the one
// that reply names, so the tracker hearing from the device shows the whole
// path: secret's host, HTTPS fetch, parsed reply, tracker request.
#include <gtest/gtest.h>

#include <string>

#include "tests/http/http_test_servers.h"
#include "tests/program/two_devices.h"
#include "tests/support/test_tracker.h"

namespace {

using program_test::Hex;
using program_test::WaitFor;

using FolderConfigProgramTest = program_test::TwoDevicesTest;

TEST_F(FolderConfigProgramTest, TheFolderFindsItsTrackerThroughTheConfigurationItsServerGives) {
    if (!httptest::HaveProgram("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
    const std::string server_dir = dir_ + "/server";
    ASSERT_TRUE(httptest::Run("mkdir -p " + server_dir + "/www"));
    ASSERT_TRUE(httptest::MakeTestCertificates(server_dir));
    testserver::TestTracker tracker;
    ASSERT_TRUE(tracker.Start());
    httptest::WriteFile(server_dir + "/www/sync.conf",
                        "{\"trackers\": [{\"addr\": \"127.0.0.1:" + std::to_string(tracker.port()) +
                            "\"}], \"relays\": []}");
    httptest::Nginx nginx(server_dir, "server");
    ASSERT_TRUE(nginx.ok());

    MakeDevices();
    a_.use_tracker = true;
    a_.global_extra = "\"net_http_ca_file\": \"" + server_dir + "/ca.pem\"";
    // The secret names the folder's configuration server after its "@".
    a_.Start(program_test::DeviceSecret() + "@127.0.0.1:" + std::to_string(nginx.port()), false,
             "");
    ASSERT_TRUE(WaitFor([&] { return !a_.PeerId().empty(); })) << a_.Output();
    auto asked = [&] {
        for (const auto& request : tracker.Requests())
            if (Hex(request.message.StrOf("peer")) == a_.PeerId()) return true;
        return false;
    };
    EXPECT_TRUE(WaitFor(asked)) << a_.Log();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
    tracker.Stop();
}

}  // namespace
