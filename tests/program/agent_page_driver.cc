// The program as a host of the managed agent's own pages runs it: once the
// core has loaded its state, the agent's page API takes the place of the
// ordinary one, so the browser's "/gui/?action=..." requests (with the
// session's cookie and token, as ever) reach the agent's actions.
//
//   agent_page_driver [--folder-secret <secret> --folder-path <dir>
//                      --folder-known-host <host:port>]
//                     [--desktop-share <list file>] <program arguments>
//       adds the folder of <secret> at <dir> whose only known host is
//       <host:port> (a configuration that names folders serves no web UI);
//       also runs the desktop's share task, as the file manager asks it,
//       for the paths of <list file> (one a line), and writes the link the
//       task copies to the clipboard into "<list file>.link".
//
// Progress goes to standard output as "agent: ..." lines; the link only
// into the file (it carries the share's secret).
#include <fstream>
#include <string>
#include <vector>

#include "sync/app/manager_desktop_tasks.h"
#include "sync/core/core_lock.h"
#include "tests/program/core_driver.h"

int main(int argc, char** argv) {
    std::string share_list;
    std::string folder_secret;
    std::string folder_path;
    std::string known_host;
    std::vector<char*> args = program_driver::TakeOptions(
        argc, argv, [&](const std::string& option, const std::string& value) {
            std::string* target = option == "--desktop-share"       ? &share_list
                                  : option == "--folder-secret"     ? &folder_secret
                                  : option == "--folder-path"       ? &folder_path
                                  : option == "--folder-known-host" ? &known_host
                                                                    : nullptr;
            if (target != nullptr) *target = value;
            return target != nullptr;
        });
    return program_driver::Run(args, [&](const CoreSlot& core) {
        SyncManager* manager = program_driver::WaitForCore(core);
        if (manager == nullptr) return;
        if (!folder_path.empty()) {
            CoreLock lock;
            AddFolderParams params;
            params.path = folder_path;
            params.secret = folder_secret;
            // The sender's folder holds its files already.
            params.force = true;
            std::string refusal;
            params.refusal = &refusal;
            SYNC_ERROR error = SE_NO_ERROR;
            auto* folder = dynamic_cast<SyncFolder*>(manager->AddFolder(params, &error));
            if (folder == nullptr)
                return program_driver::Say(
                    "agent", "no folder added: " + std::to_string(error) + " " + refusal);
            program_driver::UseOnlyKnownHost(*folder, known_host);
        }
        manager->UseAgentPageApi();
        program_driver::Say("agent", "page api installed");
        if (share_list.empty()) return;
        std::vector<std::string> paths;
        std::ifstream list(share_list);
        for (std::string line; std::getline(list, line);)
            if (!line.empty()) paths.push_back(line);
        ManagerDesktopTasks* tasks = manager->GetDesktopTasks();
        if (tasks == nullptr) return;
        DesktopTaskUi ui;
        ui.copy_to_clipboard = [out = share_list + ".link"](const std::string& text) {
            std::ofstream(out) << text;
        };
        tasks->SetUi(std::move(ui));
        int32_t result = -1;
        tasks->logic().ShareFiles(paths, &result);
        program_driver::Say("agent", "share task answered " + std::to_string(result));
    });
}
