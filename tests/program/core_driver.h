// What the test drivers share: each is the program with a step of its own,
// run on a thread of its own once the core has loaded its state. The core
// is started exactly as the program starts it.
#pragma once

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/app/core_slot.h"
#include "sync/app/sync_manager.h"
#include "sync/app/wndmain.h"
#include "sync/core/db_upgrade.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/sync_folder.h"

namespace program_driver {

constexpr auto kStepLimit = std::chrono::seconds(120);
constexpr auto kPoll = std::chrono::milliseconds(100);

// Progress goes to standard output as "<prefix>: ..." lines.
inline void Say(const char* prefix, const std::string& text) {
    std::printf("%s: %s\n", prefix, text.c_str());
    std::fflush(stdout);
}

// Waits until `done` is true, polling; false when the program ends first or
// it takes too long.
inline bool WaitUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kStepLimit;
    while (std::chrono::steady_clock::now() < until && !IsQuitting()) {
        if (done()) return true;
        std::this_thread::sleep_for(kPoll);
    }
    return false;
}

// The core running in `core` once it has loaded its state; null when the
// program ends first or it takes too long.
inline SyncManager* WaitForCore(const CoreSlot& core) {
    SyncManager* manager = nullptr;
    const auto running = [&] {
        CoreLock lock;
        manager = core.Get();
        return manager != nullptr && manager->HasLoadedState();
    };
    WaitUntil(running);
    return running() ? manager : nullptr;
}

// As a configuration file sets a folder of its own for a test: only the
// known host `known_host` ("host:port") finds the other device, neither
// trackers, relays nor the local network. Call with the core lock held.
inline void UseOnlyKnownHost(SyncFolder& folder, const std::string& known_host) {
    std::shared_ptr<TransferSettings> layer = folder.GetSettings();
    if (layer) {
        if (layer->Set<int>(TS_folder_defaults_lan_discovery_mode, 0))
            folder.OnLanDiscoveryModeChanged();
        layer->Set<bool>(TS_folder_defaults_use_relay, false);
        layer->Set<bool>(TS_folder_defaults_use_tracker, false);
    }
    const size_t colon = known_host.rfind(':');
    KnownHosts& hosts = folder.GetKnownHosts();
    hosts.SetEnabled(true);
    if (colon != std::string::npos)
        hosts.Add(known_host.substr(0, colon), atoi(known_host.c_str() + colon + 1));
}

// Takes the driver's own options (each with one value) off the front of the
// command line: `take` answers true for an option it took with its value.
// The rest is the program's own, null-terminated.
inline std::vector<char*> TakeOptions(
    int argc, char** argv,
    const std::function<bool(const std::string& option, const std::string& value)>& take) {
    std::vector<char*> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (i + 1 < argc && take(argv[i], argv[i + 1])) {
            ++i;
            continue;
        }
        rest.push_back(argv[i]);
    }
    rest.push_back(nullptr);
    return rest;
}

// Starts the core with `args` (null-terminated), runs `step` beside its
// main loop, handed the slot the core runs in, and returns the program's
// exit code.
inline int Run(std::vector<char*>& args, const std::function<void(const CoreSlot&)>& step) {
    mallopt(M_ARENA_MAX, 2);
    SyncDb::SetDeletedFilesUpgrade(&Upgrade::UpgradeDeletedFilesTable);
    auto core = std::make_shared<CoreSlot>();
    CoreRun run;
    const int started = run.Start(nullptr, static_cast<int>(args.size()) - 1, args.data(), nullptr,
                                  nullptr, CoreShares{nullptr, core});
    if (started != -1) return started;
    std::thread thread([&step, core] { step(*core); });
    const int code = run.RunMainLoop();
    thread.join();
    return code;
}

}  // namespace program_driver
