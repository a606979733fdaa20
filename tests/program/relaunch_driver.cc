// The program whose first run asks for a restart once its core has loaded
// its state, twice, and says what each request answered; the run it starts
// again (told by the environment, which the new start keeps) runs as the
// program does.
#include <cstdlib>
#include <string>
#include <thread>

#include "sync/app/core_slot.h"
#include "sync/app/program_platform.h"
#include "tests/program/core_driver.h"

int main(int argc, char** argv) {
    mallopt(M_ARENA_MAX, 2);
    SyncDb::SetDeletedFilesUpgrade(&Upgrade::UpgradeDeletedFilesTable);
    const bool first = getenv("VUDI_TEST_RELAUNCHED") == nullptr;
    setenv("VUDI_TEST_RELAUNCHED", "1", 1);
    auto core = std::make_shared<CoreSlot>();
    std::shared_ptr<LinuxPlatformServices> platform = MakeProgramPlatform(argc, argv, core);
    program_driver::Say("relaunch", std::string(first ? "first" : "second") + " run, pid " +
                                        std::to_string(getpid()));
    CoreRun run;
    const int started =
        run.Start(nullptr, argc, argv, platform, nullptr, CoreShares{nullptr, core});
    if (started != -1) return started;
    std::thread step([&] {
        if (!first || program_driver::WaitForCore(*core) == nullptr) return;
        const uint32_t answer = platform->RestartApplication();
        const uint32_t again = platform->RestartApplication();
        program_driver::Say("relaunch", "restart answered " + std::to_string(answer) +
                                            ", a second one " + std::to_string(again));
    });
    const int code = run.RunMainLoop();
    step.join();
    if (platform->IsRelaunchRequested()) platform->Relaunch();
    return code;
}
