/*
 * Builds the platform services from callbacks that look up the storage path, the running core and
 * the exit route only when they are called.
 */
#include "sync/app/program_platform.h"

#include <string>

#include "sync/app/core_slot.h"
#include "sync/app/sync_manager.h"
#include "sync/app/wndmain.h"
#include "sync/core/run_context.h"
#include "sync/desktop/app_command.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/exit_status.h"
#include "sync/util/files/storage_paths.h"

std::shared_ptr<LinuxPlatformServices> MakeProgramPlatform(int argc, char** argv,
                                                           std::shared_ptr<const CoreSlot> core) {
    LinuxPlatformServices::Options options;
    options.command_line.assign(argv, argv + argc);
    options.storage_path = [] { return std::string(GetStoragePath()); };
    options.managed_peer = [core] {
        // Looked up on each call, since the core may start later or be gone; without one the
        // answer is false.
        SyncManager* manager = core ? core->Get() : nullptr;
        return manager != nullptr &&
               manager->GetRunContext()->settings->Get<bool>(TS_mgmt_server_peer);
    };
    options.end_run = [](int32_t code, const std::string& message) {
        // Set before the command is posted, so shutdown finds the status in place.
        ExitStatus::Set(code, message);
        PostAppCommand(kShutdownCommand, nullptr);
    };
    return std::make_shared<LinuxPlatformServices>(std::move(options));
}
