// Two real programs on loopback join through a share link: the device that
// shares makes the link, the other follows it, asks the sharing device for
// access through the invitation, receives the folder's key and syncs. The
// program has no way of its own to make or follow a link yet, so both run
// as the link driver, which is the program plus that one step.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "sync/keys/folder_key.h"
#include "sync/keys/sync_link.h"
#include "tests/program/two_devices.h"

namespace {

using program_test::Device;
using program_test::WaitFor;

using program_test::ReadFile;

// Bytes that no two offsets of a small window repeat.
std::string LinkBytes(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) % 251);
    return bytes;
}

// The configuration of a device: its port, no port mapping, hashing as files
// are indexed, and its folders (a JSON list).
std::string LinkWriteConfig(const Device& device, const std::string& folders) {
    const std::string path = device.dir + "/sync.conf";
    std::ofstream(path) << "{\"agree_to_EULA\": \"yes\", \"listening_port\": " << device.port
                        << ", \"use_upnp\": false, \"lazy_indexing\": false, "
                        << "\"shared_folders\": " << folders << "}";
    return path;
}

class LinkProgramTest : public program_test::TwoDevicesTest {
protected:
    void SetUp() override {
        TwoDevicesTest::SetUp();
        MakeDevices();
        // The invitations' lines are debug lines.
        for (Device* device : {&a_, &b_})
            std::ofstream(device->dir + "/store/debug.txt") << "FFFFFFFF\n0\n";
    }
    std::string Logs() const {
        return "a:\n" + a_.Output() + a_.Log() + "\nb:\n" + b_.Output() + b_.Log();
    }
};

TEST_F(LinkProgramTest, ALinkMadeByOneDeviceLetsTheOtherJoinTheFolderAndSync) {
    const std::string small = LinkBytes(20 * 1024, 1);
    const std::string large = LinkBytes(2 * 1048576 + 5, 2);
    std::ofstream(a_.dir + "/folder/small.bin", std::ios::binary) << small;
    std::ofstream(a_.dir + "/folder/large.bin", std::ios::binary) << large;
    const std::string secret = program_test::DeviceSecret();
    const std::string link_file = dir_ + "/link.txt";
    const std::string joined = b_.dir + "/joined";

    const std::string a_config =
        LinkWriteConfig(a_, "[{\"secret\": \"" + secret + "\", \"dir\": \"" + a_.dir +
                                "/folder\", \"search_lan\": false, \"use_relay_server\": false, "
                                "\"use_tracker\": false, \"known_hosts\": [\"127.0.0.1:" +
                                std::to_string(b_.port) + "\"]}]");
    a_.pid = program_test::LaunchWithConfig(a_.dir, a_config, -1, -1, VUDI_LINK_DRIVER,
                                            {"--link-share", link_file});
    b_.pid = program_test::LaunchWithConfig(
        b_.dir, LinkWriteConfig(b_, "[]"), -1, -1, VUDI_LINK_DRIVER,
        {"--link-join", link_file, "--link-path", joined, "--link-known-host",
         "127.0.0.1:" + std::to_string(a_.port)});

    ASSERT_TRUE(WaitFor([&] { return !ReadFile(link_file).empty(); })) << Logs();
    const std::string link = ReadFile(link_file);
    const SyncLink parsed(link);
    ASSERT_TRUE(parsed.IsValid()) << link;
    EXPECT_EQ(parsed.share_id, FolderKey::CreateFromSecret(secret)->GetId());
    EXPECT_EQ(parsed.permissions, 3);
    // The program sends its standard output to its log once it runs.
    ASSERT_TRUE(WaitFor([&] {
        return (b_.Output() + b_.Log()).find("link: joined") != std::string::npos;
    })) << Logs();

    // The invited device is granted the key of the link's folder only after
    // it proved its identity on a second request.
    EXPECT_TRUE(WaitFor([&] {
        return b_.Log().find("SlaveInvite access approved from") != std::string::npos;
    })) << Logs();
    EXPECT_TRUE(WaitFor([&] { return ReadFile(joined + "/small.bin") == small; })) << Logs();
    EXPECT_TRUE(WaitFor([&] { return ReadFile(joined + "/large.bin") == large; })) << Logs();

    const std::string logs = Logs();
    EXPECT_NE(a_.Log().find("MasterInvite get_access from"), std::string::npos);
    EXPECT_EQ(logs.find("assert failed"), std::string::npos) << program_test::AssertContext(logs);
    // Neither the folder's secret nor the invitation's reaches a log.
    EXPECT_EQ(logs.find(secret.substr(1, 16)), std::string::npos);
    EXPECT_EQ(logs.find(parsed.secret.substr(1, 16)), std::string::npos);
    EXPECT_EQ(b_.Stop(), 0) << b_.Output();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
}

}  // namespace
