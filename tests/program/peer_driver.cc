// The program as a faulty or hostile peer would run it, for the tests of
// what a device does with such a peer's entries: this driver starts the core
// exactly as the program does and, once its folder has indexed the named
// entries, spoils them in its own tree, so that its merges send them to the
// other device as they are.
//
//   peer_driver [--forge-signature <path>]... [--rename <path>/<name>]...
//               <program arguments>
//     --forge-signature  flips one byte of the signature of the entry at the
//                        folder-relative <path> (what a peer with the
//                        read-only secret or a damaged store sends);
//     --rename           gives the entry at <path> the last component
//                        <name> and signs it again, so that its name alone
//                        is wrong (a component such as "..", a reserved
//                        name, a name too long for any disk). The new name
//                        keeps the node's place among its sorted siblings
//                        only if nothing sorts between the two names; the
//                        entry then still goes out with its parent folder.
//
// Each step is taken once, in the order given; progress goes to standard
// output as "peer: ..." lines, ending with "peer: spoiled".
#include <string>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/core/folder_key.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/transfer/base_transfer.h"
#include "sync/util/files/path_vector.h"
#include "tests/program/core_driver.h"

namespace {

struct Step {
    bool forge = false;  // else rename
    std::string path;
    std::string name;
};

void Say(const std::string& text) {
    program_driver::Say("peer", text);
}

// Takes the step when its entry is there, under the core lock; false while
// it is not.
bool Take(SyncManager& manager, const Step& step) {
    CoreLock lock;
    const std::vector<BaseTransfer*> folders = manager.GetFolders();
    if (folders.empty()) return false;
    BaseTransfer& folder = *folders[0];
    SyncFilesController* files = folder.GetFilesController().get();
    std::shared_ptr<FolderKey> key = folder.GetSharedFolderKey();
    SyncFileEntry* entry = files ? files->FindEntryByPathVector(PathVector(step.path)) : nullptr;
    if (entry == nullptr || !entry->IsSigned() || !key || entry->GetNode() == nullptr) return false;
    if (step.forge) {
        ByteVector signature(entry->GetSig(), entry->GetSig() + SyncFileEntry::kSigSize);
        signature[SyncFileEntry::kSigSize / 2] ^= 0x5A;
        entry->SetSig(signature);
    } else {
        entry->GetNode()->SetName(step.name);
        if (!key->SignFile(*entry, false)) return false;
    }
    entry->MarkChanged();
    files->Changes().MarkChanged();
    return true;
}

void RunSteps(const std::vector<Step>& steps) {
    SyncManager* manager = program_driver::WaitForCore();
    if (manager == nullptr) return Say("core did not start");
    for (const Step& step : steps) {
        if (!program_driver::WaitUntil([&] { return Take(*manager, step); }))
            return Say("no entry at " + step.path);
        Say((step.forge ? "forged the signature of " : "renamed ") + step.path);
    }
    Say("spoiled");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Step> steps;
    std::vector<char*> args = program_driver::TakeOptions(
        argc, argv, [&](const std::string& option, const std::string& value) {
            if (option == "--forge-signature") {
                steps.push_back(Step{true, value, std::string()});
                return true;
            }
            const size_t slash = value.rfind('/');
            if (option != "--rename" || slash == std::string::npos) return false;
            steps.push_back(Step{false, value.substr(0, slash), value.substr(slash + 1)});
            return true;
        });
    return program_driver::Run(args, [&] { RunSteps(steps); });
}
