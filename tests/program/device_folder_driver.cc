// The program with one step of its own for the tests of the device folder
// between two devices: the program itself offers no way yet to make or join a
// device folder while it runs, so this driver starts the core exactly as the
// program does and, once the core has loaded its state, calls the device
// folder controller as a user interface would.
//
//   device_folder_driver --md-create <file> --md-known-host <host:port>
//       <program arguments>
//       makes the user's identity "alice" and a new device folder, writes the
//       device folder's secret to <file> and gives the folder the known host;
//   device_folder_driver --md-join <file> --md-known-host <host:port>
//       <program arguments>
//       waits for <file> and joins the device folder of that secret.
//
// Either then says "md: ready with <n> devices, other <name>..., folder
// <name>..." once the device folder may load and save and lists both
// devices (and the folder --md-expect-folder names, if given).
//
// Progress goes to standard output as "md: ..." lines; the secret only into
// the file.
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/keys/user_identity.h"
#include "sync/mydevices/master_folder_controller.h"
#include "sync/mydevices/sync_master_folder.h"
#include "tests/program/core_driver.h"

namespace {

struct DriverOptions {
    std::string create_file;
    std::string join_file;
    std::string known_host;
    std::string expect_folder;
};

void Say(const std::string& text) {
    program_driver::Say("md", text);
}

void Create(SyncManager& manager, const DriverOptions& options) {
    std::string secret;
    {
        CoreLock lock;
        if (!manager.GetIdentity() &&
            manager.SetIdentity(std::make_shared<UserIdentity>("alice")) != SE_NO_ERROR)
            return Say("no identity");
        MasterFolderController& devices = manager.GetMasterFolderController();
        const SYNC_ERROR error = devices.SetSecret(std::string(), 60, 60);
        SyncMasterFolder* folder = devices.GetMasterFolder();
        const FolderKey* key = folder != nullptr ? folder->GetFolderKey() : nullptr;
        if (error != SE_NO_ERROR || key == nullptr || !key->GetSecret())
            return Say("device folder not made: " + std::to_string(error));
        program_driver::UseOnlyKnownHost(*folder, options.known_host);
        secret = key->GetSecret()->GetSecretText();
    }
    const std::string partial = options.create_file + ".part";
    std::ofstream(partial) << secret;
    if (std::rename(partial.c_str(), options.create_file.c_str()) != 0)
        return Say("secret not written");
    Say("device folder made");
}

void Join(SyncManager& manager, const DriverOptions& options) {
    std::string secret;
    program_driver::WaitUntil([&] {
        std::ifstream in(options.join_file);
        std::stringstream text;
        text << in.rdbuf();
        secret = text.str();
        return !secret.empty();
    });
    if (secret.empty()) return Say("no device folder secret");
    CoreLock lock;
    MasterFolderController& devices = manager.GetMasterFolderController();
    const SYNC_ERROR error = devices.SetSecret(secret, 60, 60);
    SyncMasterFolder* folder = devices.GetMasterFolder();
    if (error != SE_NO_ERROR || folder == nullptr)
        return Say("device folder not joined: " + std::to_string(error));
    program_driver::UseOnlyKnownHost(*folder, options.known_host);
    Say("device folder joined");
}

// Once the device folder's loads and saves may run and its lists hold both
// devices, says so with the other device's name and the folders it lists.
void ReportWhenReady(const CoreSlot& core, const std::string& expect_folder) {
    std::string report;
    program_driver::WaitUntil([&] {
        CoreLock lock;
        // The program may be stopping meanwhile: its manager is asked for
        // again under the lock each time.
        SyncManager* manager = core.Get();
        if (manager == nullptr || IsQuitting()) return false;
        SyncMasterFolder* folder = manager->GetMasterFolderController().GetMasterFolder();
        if (folder == nullptr || folder->IsInitialLoadingPending() || folder->IsWaitingIdentity() ||
            folder->GetDevices().size() < 2)
            return false;
        bool listed = expect_folder.empty();
        for (const SyncMasterFolder::FolderInfo& record : folder->GetFolders())
            listed = listed || record.GetName() == expect_folder;
        if (!listed || !folder->CheckReady("driver")) return false;
        const PeerID own =
            folder->FindSelfDevice() != nullptr ? folder->FindSelfDevice()->GetPeerId() : PeerID();
        report = "ready with " + std::to_string(folder->GetDevices().size()) + " devices";
        for (const SyncMasterFolder::DeviceInfo& device : folder->GetDevices())
            if (device.GetPeerId() != own) report += ", other " + device.GetName();
        for (const SyncMasterFolder::FolderInfo& record : folder->GetFolders())
            report += ", folder " + record.GetName();
        return true;
    });
    if (!report.empty()) Say(report);
}

}  // namespace

int main(int argc, char** argv) {
    DriverOptions options;
    std::vector<char*> rest = program_driver::TakeOptions(
        argc, argv, [&](const std::string& option, const std::string& value) {
            std::string* target = option == "--md-create"          ? &options.create_file
                                  : option == "--md-join"          ? &options.join_file
                                  : option == "--md-known-host"    ? &options.known_host
                                  : option == "--md-expect-folder" ? &options.expect_folder
                                                                   : nullptr;
            if (target == nullptr) return false;
            *target = value;
            return true;
        });
    return program_driver::Run(rest, [&](const CoreSlot& core) {
        SyncManager* manager = program_driver::WaitForCore(core);
        if (manager == nullptr) return Say("core did not start");
        if (!options.create_file.empty()) Create(*manager, options);
        if (!options.join_file.empty()) Join(*manager, options);
        ReportWhenReady(core, options.expect_folder);
    });
}
