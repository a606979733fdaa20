// Entry of the vudi program: chooses between the desktop and the headless
// run, starts the core and runs it until it is asked to stop (SIGTERM,
// SIGINT or a quit from inside the core), then starts the program again when
// a restart asked for it.
#include <malloc.h>

#include <cstring>
#include <memory>
#include <vector>

#include "sync/app/core_slot.h"
#include "sync/app/desktop_program.h"
#include "sync/app/program_platform.h"
#include "sync/app/wndmain.h"
#include "sync/core/db_upgrade.h"
#include "sync/desktop/desktop_app.h"
#include "sync/desktop/launch_config.h"
#include "sync/desktop/linux_platform.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/notifications/crash/crash_handler.h"
#include "sync/util/posix/stop_signals.h"

int main(int argc, char** argv) {
    // Before any thread starts, so that every thread blocks the stop signals
    // and only the core's waiting thread takes them.
    BlockStopSignals();
    // Every thread that allocates would get a heap of its own, up to eight
    // per core, each keeping freed memory for itself: with a worker thread
    // per core, that slack is most of the program's resident memory.
    mallopt(M_ARENA_MAX, 2);
    // A folder database of an earlier version moves its trash table into the
    // current one when it is opened.
    SyncDb::SetDeletedFilesUpgrade(&Upgrade::UpgradeDeletedFilesTable);

    // Headless, the core runs on this thread; the desktop run gives this
    // thread to GTK and the core a thread of its own.
#ifdef VUDI_DESKTOP_BUILT
    const bool desktop_built = DesktopRunBuilt();
#else
    const bool desktop_built = false;
#endif
    const LaunchChoice choice = ChooseLaunch(argc, argv, {desktop_built, HasDisplay(), false});
    // The crash handler, unless "--no-breakpad" is among the arguments; its
    // reports go to the storage folder once the core has settled it.
    bool crash_reports = true;
    for (int i = 0; i < argc; ++i)
        if (strcmp(argv[i], "--no-breakpad") == 0) crash_reports = false;
    if (crash_reports) InstallCrashHandler(CrashReportValues(argc, argv, !choice.desktop));
    // The platform, the desktop and the core's start share where the core is.
    auto core = std::make_shared<CoreSlot>();
    std::shared_ptr<LinuxPlatformServices> platform = MakeProgramPlatform(argc, argv, core);
    std::vector<char*> core_arguments = CoreArguments(argc, argv, choice.desktop);
    int code;
#ifdef VUDI_DESKTOP_BUILT
    if (choice.desktop) {
        // With a window, exit code 4 (a restart the core asked for) starts the
        // program again once this run let its pid file go; headless, 4 is
        // only the exit code.
        code = RunDesktop(argc, argv, MakeDesktopRun(core_arguments, platform, core));
        if (DesktopRunRestarts(code, *platform)) platform->Relaunch();
        return code;
    }
#else
    (void)choice;
#endif
    code = RunCore(static_cast<int>(core_arguments.size()) - 1, core_arguments.data(), platform,
                   nullptr, CoreShares{nullptr, core});
    if (platform->IsRelaunchRequested()) platform->Relaunch();
    return code;
}
