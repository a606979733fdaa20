// A managed program for tests against the test management server: its own
// test folder, port, configuration and server, started and stopped as a
// user would, registered and approved as the server would.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/management/test_management_server.h"
#include "tests/program/program_launch.h"
#include "tests/program/started_program_test.h"

namespace program_test {

struct ManagedAgent {
    std::string dir;
    std::string port;
    pid_t pid = -1;
    std::unique_ptr<management_test::TestManagementServer> server;
    // Further members of the configuration (`"key": value, ...`).
    std::string extra_config;
    // A "TZ=..." setting the program runs with (its local clock); empty:
    // the test's own.
    std::string zone;

    std::string Log() const { return ReadFile(dir + "/store/sync.log"); }

    void Launch() {
        std::ofstream(dir + "/sync.conf")
            << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"listening_port\": " << port
            << ", \"device_name\": \"agent\", \"folder_defaults.use_tracker\": false, "
               "\"folder_defaults.use_relay\": false, \"folder_defaults.lan_discovery_mode\": 0, "
               "\"config_refresh_interval\": 0, "
            << (extra_config.empty() ? std::string() : extra_config + ", ")
            << "\"management_server\": {\"host\": \"" << server->address() << "\"}}";
        pid = zone.empty() ? LaunchWithConfig(dir, dir + "/sync.conf")
                           : LaunchWithConfig(dir, dir + "/sync.conf", -1, -1, "/usr/bin/env",
                                              {zone, VUDI_EXECUTABLE});
    }

    void Stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status = 0;
        WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; });
        pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    // The agent asked to register.
    bool Registered() { return server->Expect("id", 120).has_value(); }
    // Registered and approved; false with the log when it did not happen.
    bool Approve() {
        if (!Registered()) return false;
        server->Approve();
        return WaitFor([&] { return Contains(Log(), "Auth req approved"); });
    }

    // A folder entry's preferences that keep it off the LAN, trackers and
    // relays, point it at the other agent, and sync every file.
    std::string Preferences(const std::string& other_port) const {
        return R"({"sync_level":0,"folder_defaults.lan_discovery_mode":0,)"
               R"("folder_defaults.use_relay":false,)"
               R"("folder_defaults.use_tracker":false,"folder_defaults.known_hosts":"127.0.0.1:)" +
               other_port + R"("})";
    }
};

}  // namespace program_test
