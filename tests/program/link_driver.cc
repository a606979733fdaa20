// The program with one step of its own for the tests of share links between
// two devices: the program itself offers no way yet to make a share link or
// to follow one, so this driver starts the core exactly as the program does
// and, once the core has loaded its state, calls the manager's link
// functions as a user interface would.
//
//   link_driver --link-share <file> <program arguments>
//       makes a link for the configured folder and writes it to <file>;
//   link_driver --link-join <file> --link-path <dir> --link-known-host
//       <host:port> <program arguments>
//       waits for <file>, joins the folder of its link at <dir> and gives
//       the new folder the known host.
//
// Progress goes to standard output as "link: ..." lines; the link itself
// only into the file (it carries an invitation secret).
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/keys/user_identity.h"
#include "sync/transfer/sync_folder.h"
#include "tests/program/core_driver.h"

namespace {

using program_driver::kPoll;
using program_driver::kStepLimit;

struct DriverOptions {
    std::string share_file;
    std::string join_file;
    std::string join_path;
    std::string known_host;
};

void Say(const std::string& text) {
    program_driver::Say("link", text);
}

void Share(SyncManager& manager, const std::string& file) {
    std::string link;
    const auto until = std::chrono::steady_clock::now() + kStepLimit;
    while (link.empty() && std::chrono::steady_clock::now() < until && !IsQuitting()) {
        {
            CoreLock lock;
            const std::vector<BaseTransfer*>& folders = manager.GetFolders();
            auto* folder = folders.empty() ? nullptr : dynamic_cast<SyncFolder*>(folders[0]);
            // Read-write, no expiry, unlimited, granted without asking.
            if (folder != nullptr) link = folder->GenerateLink(3, 0, 0, 0, 0, false, "");
        }
        if (link.empty()) std::this_thread::sleep_for(kPoll);
    }
    if (link.empty()) return Say("no link made");
    const std::string partial = file + ".part";
    std::ofstream(partial) << link;
    if (std::rename(partial.c_str(), file.c_str()) != 0) return Say("link not written");
    Say("link made");
}

std::string ReadWhenThere(const std::string& file) {
    const auto until = std::chrono::steady_clock::now() + kStepLimit;
    while (std::chrono::steady_clock::now() < until && !IsQuitting()) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        if (in.good() && !text.str().empty()) return text.str();
        std::this_thread::sleep_for(kPoll);
    }
    return std::string();
}

void Join(SyncManager& manager, const DriverOptions& options) {
    const std::string link = ReadWhenThere(options.join_file);
    if (link.empty()) return Say("no link to follow");
    CoreLock lock;
    if (!manager.GetIdentity() &&
        manager.SetIdentity(std::make_shared<UserIdentity>("joining device")) != SE_NO_ERROR)
        return Say("no identity");
    SYNC_ERROR error = SE_NO_ERROR;
    auto* folder = dynamic_cast<SyncFolder*>(
        manager.AddFolderFromLink(link, &error, false, options.join_path, 0, false));
    if (folder == nullptr) return Say("join failed: " + std::to_string(error));
    program_driver::UseOnlyKnownHost(*folder, options.known_host);
    Say("joined");
}

void RunStep(const CoreSlot& core, const DriverOptions& options) {
    SyncManager* manager = program_driver::WaitForCore(core);
    if (manager == nullptr) return Say("core did not start");
    if (!options.share_file.empty()) Share(*manager, options.share_file);
    if (!options.join_file.empty()) Join(*manager, options);
}

}  // namespace

int main(int argc, char** argv) {
    DriverOptions options;
    std::vector<char*> args = program_driver::TakeOptions(
        argc, argv, [&](const std::string& option, const std::string& value) {
            std::string* target = option == "--link-share"        ? &options.share_file
                                  : option == "--link-join"       ? &options.join_file
                                  : option == "--link-path"       ? &options.join_path
                                  : option == "--link-known-host" ? &options.known_host
                                                                  : nullptr;
            if (target != nullptr) *target = value;
            return target != nullptr;
        });
    return program_driver::Run(args, [&](const CoreSlot& core) { RunStep(core, options); });
}
