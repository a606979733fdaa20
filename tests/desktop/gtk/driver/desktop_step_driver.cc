// The desktop program, run as `vudi --desktop` runs it, with one step of its
// own once the core has loaded its state, named by "--driver-step" (taken
// off the program's own arguments):
// - "restart": the first run asks for a restart with the core's exit code 4;
//   the run it starts again (told by the environment, which the new start
//   keeps) runs as the program does. Each run says which it is, with its pid.
// - "windows": opens the interface's "error" window for a code with the
//   folder and file texts "--driver-folder" and "--driver-file" give, twice,
//   as the desktop actions do.
#include <cstdlib>
#include <string>
#include <thread>

#include "sync/app/core_slot.h"
#include "sync/app/desktop_program.h"
#include "sync/app/program_platform.h"
#include "sync/desktop/desktop_app.h"
#include "sync/desktop/launch_config.h"
#include "sync/desktop/linux_platform.h"
#include "sync/gui/program_ui.h"
#include "sync/util/benc_entity.h"
#include "tests/program/core_driver.h"

namespace {

void OpenErrorWindow(DesktopUI& ui, const std::string& folder, const std::string& file) {
    BencodedDict parameter;
    parameter.SetText("route", "error/406");
    parameter.SetText("folder", folder);
    parameter.SetText("file", file);
    ui.OpenWindow("error", BencEntity::ToJsonString(parameter));
}

}  // namespace

int main(int argc, char** argv) {
    mallopt(M_ARENA_MAX, 2);
    SyncDb::SetDeletedFilesUpgrade(&Upgrade::UpgradeDeletedFilesTable);
    std::string step, folder, file;
    std::vector<char*> args = program_driver::TakeOptions(
        argc, argv, [&](const std::string& option, const std::string& value) {
            if (option == "--driver-step")
                step = value;
            else if (option == "--driver-folder")
                folder = value;
            else if (option == "--driver-file")
                file = value;
            else
                return false;
            return true;
        });
    const int count = static_cast<int>(args.size()) - 1;
    const bool first = getenv("VUDI_TEST_RELAUNCHED") == nullptr;
    setenv("VUDI_TEST_RELAUNCHED", "1", 1);
    program_driver::Say("driver", std::string(first ? "first" : "second") + " run, pid " +
                                      std::to_string(getpid()));
    const LaunchChoice choice =
        ChooseLaunch(count, args.data(), {DesktopRunBuilt(), HasDisplay(), false});
    if (!choice.desktop) {
        program_driver::Say("driver", "not a desktop run");
        return 2;
    }
    // The relaunch starts the program with its own arguments again, the
    // driver's among them.
    auto core = std::make_shared<CoreSlot>();
    std::shared_ptr<LinuxPlatformServices> platform = MakeProgramPlatform(argc, argv, core);
    std::vector<char*> core_arguments = CoreArguments(count, args.data(), true);
    DesktopRun run = MakeDesktopRun(core_arguments, platform, core);
    if (first && (step == "restart" || step == "windows")) {
        run.run_core = [run_core = run.run_core, ui = run.ui, core, step, folder, file] {
            std::thread work([&] {
                if (program_driver::WaitForCore(*core) == nullptr) return;
                if (step == "restart") {
                    program_driver::Say("driver", "asking for a restart");
                    SyncManager::Quit(kRestartExitCode, "");
                } else {
                    OpenErrorWindow(ui->desktop, folder, file);
                    OpenErrorWindow(ui->desktop, folder, file);
                    program_driver::Say("driver", "asked for the error window twice");
                }
            });
            const int code = run_core();
            work.join();
            return code;
        };
    }
    const int code = RunDesktop(count, args.data(), std::move(run));
    program_driver::Say("driver", "the run ended with " + std::to_string(code));
    if (DesktopRunRestarts(code, *platform)) platform->Relaunch();
    return code;
}
