// Feeds arbitrary bytes, as the content of the core's state file, to the
// readers of its records: the header, the folder records (their keys, their
// settings layers and size counters), the transfer jobs kept as read and the
// cached folder configurations with their compact addresses. The state is
// loaded as the manager loads it, written back in the file's key order, and
// loaded again: the second writing must be the very same bytes, so nothing
// read is lost or changed by a save.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/support/reached.h"
#include "fuzz/support/serializer.h"
#include "sync/app/core_state_file.h"
#include "sync/core/run_context.h"
#include "sync/settings/folder_config.h"
#include "sync/settings/folder_config_cache.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"

namespace {

fuzz_reach::Path g_folder_loaded("folder record loaded, saved, loaded again to the same bytes");
fuzz_reach::Path g_state_loaded("state loaded, saved, loaded again to the same bytes");

class LoadedState : public CoreStateProvider {
public:
    LoadedState(const BencodedDict& state, const std::shared_ptr<RunContext>& context)
        : header_(CoreStateFile::ReadHeader(state)) {
        FolderConfig::ResetAll();
        if (const BencodedList* folders = state.GetList("folders")) {
            for (size_t i = 0; i < folders->GetCount(); ++i) {
                const BencEntity* record = folders->GetAt(i);
                const BencodedDict* dict = record->AsDict();
                // The manager's own choice: only ordinary folders (type 0 as
                // 32 bits) are made by this build.
                auto folder = std::make_unique<SyncFolder>(context);
                if (dict && static_cast<int32_t>(dict->GetInt64("folder_type", 0)) == 0 &&
                    folder->LoadFromDict(*dict)) {
                    folders_.push_back(std::move(folder));
                } else {
                    file_.KeepUnloadedFolder(*record);
                }
            }
        }
        if (const BencodedList* jobs = state.GetList("transfer_jobs")) {
            for (size_t i = 0; i < jobs->GetCount(); ++i)
                file_.KeepUnloadedTransferJob(*jobs->GetAt(i));
        }
        FolderConfigCache::Load(state);
    }
    ~LoadedState() override { FolderConfig::ResetAll(); }

    std::string Save() {
        const std::optional<std::string> bytes =
            fuzz_serializer::Written([this](SyncSerializer& out) {
                out.AppendToken(SyncSerializer::DictBegin);
                if (!file_.SaveState(out, *this)) __builtin_trap();
                out.AppendToken(SyncSerializer::DictEnd);
            });
        if (!bytes) __builtin_trap();
        return *bytes;
    }
    size_t GetLoadedCount() const { return folders_.size(); }

    std::string GetDeviceName() override { return header_.device; }
    int64_t GetNextEventId() override { return header_.next_event_id; }
    bool IsUserPaused() override { return header_.paused; }
    bool SerializeFolders(SyncSerializer& out) override {
        for (const auto& folder : folders_)
            if (!folder->Serialize(out)) return false;
        return true;
    }
    bool SerializeTransferJobs(SyncSerializer&) override { return true; }
    int64_t GetTotalEntries() override { return header_.total_entries; }
    int32_t GetSaveInterval() override { return 0; }
    bool SaveSections(SyncSerializer& out) override {
        FolderConfigCache::Save(out);
        return true;
    }

private:
    const CoreStateHeader header_;
    CoreStateFile file_{"/nonexistent/sync.dat"};
    std::vector<std::unique_ptr<SyncFolder>> folders_;
};

}  // namespace

int StateRecordsFuzzOne(const uint8_t* data, size_t size) {
    static const std::shared_ptr<RunContext> context = std::make_shared<RunContext>();
    if (size == 0) return 0;
    const BencodedDict state(ByteVector(data, size));
    if (!state.IsDict() || !CoreStateFile::IsSupportedVersion(state)) return 0;
    std::string first;
    size_t loaded = 0;
    {
        LoadedState load(state, context);
        first = load.Save();
        loaded = load.GetLoadedCount();
    }
    const BencodedDict written(ByteVector(first.data(), first.size()));
    if (!written.IsDict() || !CoreStateFile::IsSupportedVersion(written)) __builtin_trap();
    LoadedState again(written, context);
    if (again.GetLoadedCount() != loaded || again.Save() != first) __builtin_trap();
    g_state_loaded.Hit();
    if (loaded != 0) g_folder_loaded.Hit();
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return StateRecordsFuzzOne(data, size);
}
#endif
