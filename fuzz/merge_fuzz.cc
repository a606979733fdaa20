// Feeds arbitrary merge messages, as a peer sends them over a folder's
// message connection, to a merge controller of a small signed tree. The
// first byte chooses the side this device plays (bit 0: the master, which
// has sent its "get_root" first); then each value of the input (see
// fuzz_input.h) is one bencoded message, handed to the controller as the
// connection hands it one, until the controller ends the merge.
//
// Every reply the controller writes reads back and writes the same bytes; every
// entry it takes from the peer has a path of plain names below the folder;
// its signature is then checked as the files controller checks it before it
// takes the entry, so that entries whose signature holds and entries whose
// signature fails both go on from here.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/merge_fixture.h"
#include "fuzz/support/reached.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/transfer/sync_folder_merge_controller.h"
#include "sync/util/benc_entity.h"
#include "sync/util/util_helpers.h"

namespace {

fuzz_reach::Path g_handled("merge message handled and its reply read back");
fuzz_reach::Path g_signed("peer entry taken with a signature that holds");
fuzz_reach::Path g_unsigned("peer entry taken with a signature that fails");

// A merge with a peer that never ends still ends with its input.
constexpr int kMaxMessages = 200;

bool PlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

void CheckTaken(const fuzz_merge::Side& side, const FolderKey& key) {
    for (const auto& entry : side.TakeTaken()) {
        if (!entry || entry->GetState() == 0) __builtin_trap();
        const PathVector* path = entry->GetOwnPathVector();
        if (path == nullptr || path->empty()) __builtin_trap();
        for (const std::string& name : *path)
            if (!PlainName(name)) __builtin_trap();
        (key.VerifyFileSignature(*entry) ? g_signed : g_unsigned).Hit();
    }
}

}  // namespace

int MergeFuzzOne(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    SetCachedWallSeconds(fuzz_merge::kNow);
    const fuzz_merge::Side& own = fuzz_merge::Own();
    const bool master = data[0] & 1;
    fuzz_input::Reader input(data + 1, size - 1);
    std::unique_ptr<SyncFileEntryTree> tree = own.NewTree();
    std::unique_ptr<SyncFolderMergeController> merge =
        own.NewMerge(tree.get(), master, fuzz_merge::Peer().device());
    if (master) {
        BencodedDict first;
        merge->WriteInitialRequest(first);
        if (first.GetText("m") != "get_root") __builtin_trap();
    }
    for (int count = 0; count < kMaxMessages && !input.Empty(); ++count) {
        const std::string bytes = input.Value();
        const BencodedDict message(ByteVector(bytes.data(), bytes.size()));
        if (!message.IsDict()) break;
        BencodedDict reply;
        const bool go_on = merge->ProcessRemoteMessage(message, reply, nullptr, nullptr);
        CheckTaken(own, *own.key());
        if (reply.Find("m")) {
            const ByteVector bytes_out = BencEntity::SerializeToByteVector(reply);
            const BencodedDict again(bytes_out);
            if (!again.IsDict() || BencEntity::SerializeToByteVector(again) != bytes_out)
                __builtin_trap();
        }
        if (!go_on) break;
        g_handled.Hit();
    }
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return MergeFuzzOne(data, size);
}
#endif
