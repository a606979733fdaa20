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
//               [--send-when <file>] [--send junk-files:<count>]...
//               [--send huge-message:<packets>]...
//     --send         once the entries are spoiled and the other device is
//                    online, opens a message stream of its own to it, says
//                    who it is ("id") and sends what no device of a folder
//                    sends: "junk-files" one "files" message of <count>
//                    empty dictionaries; "huge-message" the length of a
//                    message of 0xFFFFFFF0 bytes, then <packets> packets of
//                    1 KiB on the same stream, all at once, so that they
//                    are on their way before the other device can answer;
//     --send-when    sends only once <file> exists (the test makes it when
//                    the first sync is done).
//
// Each step is taken once, in the order given; progress goes to standard
// output as "peer: ..." lines: "peer: spoiled" when the entries are, then
// "peer: sent <what>" for each message sent.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/discovery/tunnelled_socket.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/folder_peer_discovery.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/benc_entity.h"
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

struct Send {
    std::string what;  // "junk-files" or "huge-message"
    long count = 0;
};

// A stream's reader that reads nothing: the other device's answers do not
// matter to what is sent.
class Deaf : public TunnelledSocket::Listener {
public:
    void OnDataReceived(TunnelledSocket* stream) override { stream->received().Clear(); }
    void OnStateChanged(TunnelledSocket*) override {}
};

void Put(TunnelledSocket& stream, const std::string& bytes) {
    ArenaSpan span = stream.AllocateSpan(bytes.size());
    memcpy(span.data(), bytes.data(), bytes.size());
    stream.Send(std::move(span));
}

std::string Length(uint32_t length) {
    return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                       static_cast<char>(length >> 8), static_cast<char>(length)};
}

std::string Framed(const BencodedDict& message) {
    const std::string bencoded = message.SerializeToString();
    return Length(static_cast<uint32_t>(bencoded.size())) + bencoded;
}

// Opens a stream to the folder's first online peer and says who this
// device is, under the core lock; null while no peer is online.
std::shared_ptr<TunnelledSocket> OpenToPeer(SyncManager& manager, Deaf* listener) {
    CoreLock lock;
    const std::vector<BaseTransfer*> folders = manager.GetFolders();
    if (folders.empty()) return nullptr;
    BaseTransfer& folder = *folders[0];
    FolderPeerDiscovery* discovery = folder.GetDiscovery();
    const FolderKey* key = folder.GetFolderKey();
    if (discovery == nullptr || key == nullptr) return nullptr;
    for (const std::shared_ptr<SyncPeer>& peer : folder.GetPeers()) {
        if (!peer->IsOnline()) continue;
        std::shared_ptr<TunnelledSocket> stream = discovery->MakeStream();
        if (!stream) return nullptr;
        stream->SetListener(listener);
        if (!discovery->OpenTunneledConnection(peer->peer_id(), stream)) return nullptr;
        BencodedDict id;
        id.SetText("m", "id");
        id.SetString("peer", key->GetPeerId().bytes, PeerID::kSize);
        id.SetText("name", "hostile");
        id.SetText("v", "3.1.2");
        id.SetByteVector("share", key->GetId());
        Put(*stream, Framed(id));
        return stream;
    }
    return nullptr;
}

bool SendOne(SyncManager& manager, const Send& send) {
    static Deaf deaf;
    std::shared_ptr<TunnelledSocket> stream;
    if (!program_driver::WaitUntil(
            [&] { return (stream = OpenToPeer(manager, &deaf)) != nullptr; }))
        return false;
    if (send.what == "junk-files") {
        std::string bencoded = "d5:filesl";
        for (long i = 0; i < send.count; ++i) bencoded += "de";
        bencoded += "e1:m5:filese";
        CoreLock lock;
        Put(*stream, Length(static_cast<uint32_t>(bencoded.size())) + bencoded);
        return true;
    }
    CoreLock lock;
    Put(*stream, Length(0xFFFFFFF0u));
    const std::string packet(1024, 'x');
    for (long i = 0; i < send.count && stream->IsAttached(); ++i) Put(*stream, packet);
    return true;
}

void RunSteps(const CoreSlot& core, const std::vector<Step>& steps, const std::vector<Send>& sends,
              const std::string& send_when) {
    SyncManager* manager = program_driver::WaitForCore(core);
    if (manager == nullptr) return Say("core did not start");
    for (const Step& step : steps) {
        if (!program_driver::WaitUntil([&] { return Take(*manager, step); }))
            return Say("no entry at " + step.path);
        Say((step.forge ? "forged the signature of " : "renamed ") + step.path);
    }
    Say("spoiled");
    if (!send_when.empty() && !sends.empty() &&
        !program_driver::WaitUntil([&] { return access(send_when.c_str(), F_OK) == 0; }))
        return Say("no " + send_when);
    for (const Send& send : sends) {
        if (!SendOne(*manager, send)) return Say("no peer to send " + send.what + " to");
        Say("sent " + send.what);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Step> steps;
    std::vector<Send> sends;
    std::string send_when;
    std::vector<char*> args = program_driver::TakeOptions(
        argc, argv, [&](const std::string& option, const std::string& value) {
            if (option == "--send-when") {
                send_when = value;
                return true;
            }
            if (option == "--send") {
                const size_t colon = value.find(':');
                if (colon == std::string::npos) return false;
                sends.push_back(Send{value.substr(0, colon), atol(value.c_str() + colon + 1)});
                return sends.back().what == "junk-files" || sends.back().what == "huge-message";
            }
            if (option == "--forge-signature") {
                steps.push_back(Step{true, value, std::string()});
                return true;
            }
            const size_t slash = value.rfind('/');
            if (option != "--rename" || slash == std::string::npos) return false;
            steps.push_back(Step{false, value.substr(0, slash), value.substr(slash + 1)});
            return true;
        });
    return program_driver::Run(
        args, [&](const CoreSlot& core) { RunSteps(core, steps, sends, send_when); });
}
