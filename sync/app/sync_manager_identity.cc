// The device name and the agent tags at the manager, and the management
// client it makes.
#include <string>

#include "sync/app/config_file.h"
#include "sync/app/sync_manager.h"
#include "sync/logging/pnlog.h"
#include "sync/management/managed_client.h"
#include "sync/transfer/base_transfer.h"
#include "sync/util/benc_entity.h"

namespace {

// Changes to the device name and the agent tags share one path: an equal value returns early,
// otherwise the member is updated, core listeners are told and a save is requested. Changed tags
// are also passed to the transfers in all_transfers_. Tags from a stored list go through
// LoadAgentTags, which ends in UpdateAgentTags.
std::string TagsAsJson(const AgentTags& tags) {
    return BencEntity::ToJsonString(tags.ToBencoding());
}

}  // namespace

void SyncManager::SetDeviceName(const std::string& name) {
    CoreLock lock;
    if (name == device_name_) return;
    device_name_ = name;
    GetListeners().Notify(&SyncCoreListener::OnDeviceNameChanged, device_name_);
    RequestSave();
}

void SyncManager::UpdateAgentTags(AgentTags tags, bool notify) {
    if (tags.Equals(agent_tags_)) return;
    LogMessage(LOG_CORE, "update agent tags, old: %S, new: %S", TagsAsJson(agent_tags_).c_str(),
               TagsAsJson(tags).c_str());
    agent_tags_ = std::move(tags);
    // Passing false silences only the listeners; the transfers are still checked and the save is
    // still requested.
    if (notify) GetListeners().Notify(&SyncCoreListener::OnAgentTagsChanged);
    // Runs after the assignment, because the check reads agent_tags_ rather than a parameter.
    CheckTransfersAgentTags();
    RequestSave();
}

void SyncManager::MergeAgentTags(AgentTags tags) {
    if (tags.Equals(agent_tags_)) return;
    LogMessage(LOG_CORE, "update agent tags %S with new values %S", TagsAsJson(agent_tags_).c_str(),
               TagsAsJson(tags).c_str());
    agent_tags_.Merge(tags);
    LogMessage(LOG_CORE, "new agent tags: %S", TagsAsJson(agent_tags_).c_str());
    GetListeners().Notify(&SyncCoreListener::OnAgentTagsChanged);
    CheckTransfersAgentTags();
    RequestSave();
}

void SyncManager::LoadAgentTags(const BencodedList* list) {
    // A missing list leaves the current tags alone, whereas an invalid one replaces them with an
    // empty set below.
    if (list == nullptr) return;
    auto [ok, tags] = AgentTags::Load(*list);
    if (!ok) {
        LogMessage(LOG_CORE, "Invalid agent tags: %S", BencEntity::ToJsonString(*list).c_str());
        tags = AgentTags();
    }
    UpdateAgentTags(std::move(tags), true);
}

void SyncManager::CheckTransfersAgentTags() {
    for (BaseTransfer* transfer : all_transfers_) transfer->CheckAgentTags(agent_tags_);
}
