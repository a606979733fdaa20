// The core state's view of the running program: the trackers, the network,
// the drives and the machine's load as the live services report them. It
// stands on subsystems that the core runtime may not include, so the program
// that owns those services supplies it.
#include <memory>
#include <string>
#include <vector>

#include "sync/app/system_resources.h"
#include "sync/core/core_listener_list.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/core_state.h"
#include "sync/core/folders_storage_path.h"
#include "sync/core/run_context.h"
#include "sync/discovery/tracker_controller.h"
#include "sync/logging/pnlog.h"
#include "sync/net/network_interfaces.h"
#include "sync/net/network_state.h"
#include "sync/util/platform/platform_services.h"
#include "sync/util/strfmt.h"

CoreState::Environment CoreState::Environment::Live(std::function<const RunContext*()> context) {
    Environment env;
    // Tracker lists come with the folder configuration fetched from its
    // server; until that exists the built-in list is always there.
    env.has_tracker_lists = [] { return true; };
    // Before the core made its tracker client, and after it let it go, none
    // was used and none is connected.
    env.tracker_in_use = [context] {
        const RunContext* run = context();
        return run && run->tracker && run->tracker->IsInUse();
    };
    env.tracker_disconnected = [context] {
        const RunContext* run = context();
        return !run || !run->tracker || run->tracker->IsDisconnected();
    };
    // Discovery sets that wait for tracker peers arrive with peer discovery.
    env.any_needs_tracker_peers = [] { return false; };
    // The run context does not hold the device folder: the manager that owns
    // it supplies these (ProgramCoreStateEnvironment).
    env.device_folder_errors = [](std::vector<SYNC_ERROR>*) { return false; };
    env.device_folder_has_free_space_error = [] { return false; };
    // From the core's platform services: a core of none (the null services)
    // knows no memory figures, and the memory check then rests.
    env.total_memory = [context]() -> uint64_t {
        const RunContext* run = context();
        return run && run->platform ? run->platform->GetTotalMemory() : 0;
    };
    env.process_memory = [context]() -> uint64_t {
        const RunContext* run = context();
        return run && run->platform ? run->platform->GetProcessMemoryUsage() : 0;
    };
    env.cpu_load = [] { return SystemResources::GetCpuLoad(); };
    env.process_cpu_load = [] { return SystemResources::GetProcessCpuLoad(); };
    env.folders_location = [context] {
        return GetDefaultFoldersStoragePath(GeneralSettingsOf(context()));
    };
    env.downloads_location = [context] {
        return GetDownloadsFolderPath(GeneralSettingsOf(context()));
    };
    env.general_settings = [context]() -> const GeneralSettings& {
        return GeneralSettingsOf(context());
    };
    env.disk_capacity = [](const std::string& path) {
        SystemResources* monitor = SystemResources::GetCurrent();
        return monitor ? monitor->GetDiskCapacity(path) : 0;
    };
    env.disk_free = [](const std::string& path) {
        SystemResources* monitor = SystemResources::GetCurrent();
        return monitor ? monitor->GetDiskFreeSpace(path) : 0;
    };
    // Without the core's network state the kind is the one at start: wired.
    env.has_network = [context] {
        const RunContext* run = context();
        return !run || !run->network_state ||
               run->network_state->GetType() != NetworkState::NO_NETWORK;
    };
    // The list comes with the first report and again when it changed: the
    // same interfaces once a minute made most of an idle device's log. The
    // detail bit brings every report's list back.
    env.log_interfaces = [last = std::make_shared<std::vector<std::string>>()] {
        std::vector<std::string> lines;
        for (const auto& [name, entry] : GetNetworkInterfaces(0)) {
            lines.push_back(Strfmt_String("CoreState: Interface name: %s mac: %s",
                                          entry.name.c_str(), entry.mac.c_str()));
            for (const SockAddr& address : entry.addresses)
                lines.push_back(Strfmt_String("CoreState:  Addr: %A", &address));
        }
        if (lines == *last && !IsDebugLogEnabled(LOG_CORE | LOG_DETAIL3)) return;
        DebugLog(LOG_CORE, "CoreState: Network interfaces:");
        for (const std::string& line : lines) DebugLogRaw(LOG_CORE, line);
        *last = std::move(lines);
    };
    // The listener event carries no record: listeners read GetErrors.
    env.announce = [context](const std::shared_ptr<BaseCoreError>&) {
        const RunContext* run = context();
        CoreListenerList& listeners =
            run && run->listeners ? *run->listeners : GetCoreListenerList();
        listeners.Notify(&SyncCoreListener::OnCoreStateChanged);
    };
    env.run_on_core_thread = [context](std::function<void()> step) {
        const RunContext* run = context();
        if (run && run->message_thread)
            run->message_thread->RunOrPost(std::move(step));
        else
            RunInMessageThread(std::move(step));
    };
    return env;
}
