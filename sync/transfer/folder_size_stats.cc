#include "sync/transfer/folder_size_stats.h"

#include <string>

#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"

namespace {

const char* const kPairNames[] = {
    "treeSize",          "totalFolderSize",    "selectedSizeOnPeer",  "currentSizeOnDisk",
    "payloadSizeOnDisk", "unsyncedSizeOnPeer", "everSyncedSizeOnPeer"};

}  // namespace

void FolderSizeStats::Load(const BencodedDict& dict) {
    for (int i = 0; i < kPairs; ++i) {
        const std::string name = kPairNames[i];
        const int64_t size = dict.GetInt64((name + "_size").c_str(), 0);
        const int64_t files = dict.GetInt64((name + "_files").c_str(), 0);
        pairs_[i] = SizeInfo(static_cast<uint64_t>(size), static_cast<uint32_t>(files));
    }
}

void FolderSizeStats::Save(SyncSerializer& out) const {
    for (int i = 0; i < kPairs; ++i) {
        const std::string name = kPairNames[i];
        out.AppendText(name + "_size");
        out.AppendInt64(static_cast<int64_t>(pairs_[i].GetSize()));
        out.AppendText(name + "_files");
        out.AppendInt64(pairs_[i].GetFiles());
    }
}

FolderSizeStats& FolderSizeStats::operator+=(const FolderSizeStats& other) {
    for (int i = 0; i < kPairs; ++i) pairs_[i] += other.pairs_[i];
    return *this;
}
