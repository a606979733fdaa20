// The program with one step of its own for the tests of folders that live in
// a cloud store: the program itself offers no way yet to give the core the
// credentials of a bucket, so this driver starts the core exactly as the
// program does and, once the core has loaded its state, fills its credentials
// store from a file and adds the folder at its cloud location.
//
//   cloud_driver --cloud-credentials <file> --cloud-folder <cloud path>
//                --cloud-secret <secret> --cloud-known-host <host:port>
//                <program arguments>
//     <file> holds the bencoded "cloud" entry of the core state (the store's
//     own saved form); the folder gets the known host and neither the local
//     network, trackers nor relays. A folder already at that location (after
//     a restart) is kept as it is.
//
// Progress goes to standard output as "cloud: ..." lines.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sync/cloud/cloud_credentials.h"
#include "sync/core/add_folder_params.h"
#include "sync/core/core_lock.h"
#include "sync/core/run_context.h"
#include "sync/transfer/sync_folder.h"
#include "tests/program/core_driver.h"

namespace {

struct DriverOptions {
    std::string credentials_file;
    std::string folder;
    std::string secret;
    std::string known_host;
};

void Say(const std::string& text) {
    program_driver::Say("cloud", text);
}

void RunStep(const CoreSlot& core, const DriverOptions& options) {
    SyncManager* manager = program_driver::WaitForCore(core);
    if (manager == nullptr) return Say("core did not start");
    std::ifstream in(options.credentials_file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const BencodedDict cloud(ByteVector(text.data(), text.size()));
    if (!cloud.IsDict()) return Say("credentials not readable");
    manager->GetRunContext()->cloud_credentials->Load(cloud);

    CoreLock lock;
    for (BaseTransfer* existing : manager->GetFolders()) {
        if (existing->GetPath() == options.folder) return Say("folder kept");
    }
    AddFolderParams params;
    params.path = options.folder;
    params.secret = options.secret;
    params.force = true;
    SYNC_ERROR error = SE_NO_ERROR;
    auto* folder = dynamic_cast<SyncFolder*>(manager->AddFolder(params, &error));
    if (folder == nullptr) return Say("folder not added: " + std::to_string(error));
    program_driver::UseOnlyKnownHost(*folder, options.known_host);
    Say("folder added");
}

}  // namespace

int main(int argc, char** argv) {
    DriverOptions options;
    std::vector<char*> args = program_driver::TakeOptions(
        argc, argv, [&](const std::string& option, const std::string& value) {
            std::string* target = option == "--cloud-credentials"  ? &options.credentials_file
                                  : option == "--cloud-folder"     ? &options.folder
                                  : option == "--cloud-secret"     ? &options.secret
                                  : option == "--cloud-known-host" ? &options.known_host
                                                                   : nullptr;
            if (target != nullptr) *target = value;
            return target != nullptr;
        });
    return program_driver::Run(args, [&](const CoreSlot& core) { RunStep(core, options); });
}
