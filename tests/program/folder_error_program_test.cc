// A folder of the configuration file whose directory is deleted while the
// program runs: the folder error must reach the core's listeners, here the
// event history, which keeps its record in "history.dat". The program runs
// in a network namespace holding only loopback, so it has no network and
// keeps its folders stopped: the case in which the error was once only
// logged and never told to anyone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/program/two_devices.h"

namespace {

using program_test::Contains;
using program_test::ReadFile;
using program_test::WaitFor;

using FolderErrorProgramTest = program_test::TwoDevicesTest;

TEST_F(FolderErrorProgramTest, ADeletedFolderIsToldToTheListenersWhileThereIsNoNetwork) {
    program_test::Namespaces spaces("vfe", {"a"});
    const auto make = [&] {
        return spaces.Make() && program_test::Ip("-n " + spaces.name(0) + " link set lo up") &&
               spaces.Open();
    };
    if (geteuid() != 0 || !make()) GTEST_SKIP() << "network namespaces are refused here";
    MakeDevices();
    a_.netns = spaces.fd(0);
    // The history is saved each second it changed.
    a_.global_extra = "\"config_save_interval\": 1";
    a_.Start(program_test::DeviceSecret(), false, "");
    ASSERT_TRUE(WaitFor([&] {
        const std::string log = a_.Log();
        return Contains(log, "indexing finished (first scan)") &&
               Contains(log, "No network connection");
    })) << a_.Log();

    std::filesystem::remove_all(a_.dir + "/folder");
    ASSERT_TRUE(WaitFor([&] { return Contains(a_.Log(), "folder error 100 (scope 5)"); }))
        << a_.Log();
    const std::string history = a_.dir + "/store/history.dat";
    EXPECT_TRUE(WaitFor([&] {
        return Contains(ReadFile(history),
                        "Can't find 'folder': no such folder in specified location");
    })) << ReadFile(history);
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
}

}  // namespace
