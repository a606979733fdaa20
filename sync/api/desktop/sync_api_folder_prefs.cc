// The command-style folder settings commands: known hosts and preferences of
// one folder or job.
#include <map>

#include "sync/api/desktop/sync_api.h"
#include "sync/discovery/known_hosts.h"
#include "sync/folder_status/folder_state.h"
#include "sync/fs/folder_attributes.h"
#include "sync/fs/folder_config_watch.h"
#include "sync/fs/folder_scan_feedback.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/debug_features.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/sync_folder.h"

namespace {

// The pause reason of a pause asked for through the API.
constexpr int32_t kApiPause = 2;

// The preference names "set_folder_prefs" takes, in the order they apply.
constexpr const char* kPrefNames[] = {
    "use_relay_server",  "use_tracker",    "search_lan",        "use_sync_trash",
    "use_hosts",         "selective_sync", "overwrite_changes", "lazy_indexing",
    "posix_fs_acl_mode", "paused",         "transfer_priority",
};

// A SyncFolder has settings of its own, while any other transfer answers with its state settings.
// The result may be null, so callers test it or read through Bool.
std::shared_ptr<TransferSettings> SettingsOf(BaseTransfer& transfer) {
    auto* folder = dynamic_cast<SyncFolder*>(&transfer);
    return folder != nullptr ? folder->GetSettings() : transfer.GetStateSettings();
}

// Missing settings read as false, so the reply code can ask for a flag without testing the pointer
// first.
bool Bool(const std::shared_ptr<TransferSettings>& settings, uint64_t id) {
    return settings != nullptr && settings->Get<bool>(id);
}

// The "hosts" list is created before the folder is tested, so a target that is not a SyncFolder,
// passed as null, still gets the key, with an empty list.
BencodedDict HostsReply(SyncFolder* folder) {
    BencodedDict reply;
    BencodedList* hosts = reply.AddList("hosts")->AsList();
    if (folder != nullptr)
        for (const std::string& host : folder->GetKnownHosts().ToStringList())
            hosts->AppendText(host.c_str());
    return reply;
}

}  // namespace

// GetFolderPrefs and SetFolderPrefs both answer with this record, so a key added here shows up in
// both replies. Which keys appear depends on the target: some need a files controller and the last
// two need transfer kind 0.
void SyncApi::WriteFolderPrefs(BaseTransfer& transfer, BencodedDict& out) {
    auto* folder = dynamic_cast<SyncFolder*>(&transfer);
    const std::shared_ptr<TransferSettings> settings = SettingsOf(transfer);
    const std::shared_ptr<SyncFilesController>& controller = transfer.GetFilesController();
    // This is the effective value, not the stored one: with the debug switch set it reads 0 even
    // while the setting is on.
    out.SetInt64("use_relay_server", Bool(settings, TS_folder_defaults_use_relay) &&
                                         !HasDebugFeature(debug_feature::kRelayOff));
    out.SetInt64("use_tracker", Bool(settings, TS_folder_defaults_use_tracker));
    // The stored mode is an integer and any value but 0 reports 1. Bool cannot read it, hence the
    // separate null test, which must come before Get.
    out.SetInt64("search_lan", !HasDebugFeature(debug_feature::kDirectOff) && settings != nullptr &&
                                   settings->Get<int>(TS_folder_defaults_lan_discovery_mode) != 0);
    out.SetInt64("use_hosts", folder != nullptr && folder->GetKnownHosts().IsEnabled());
    // Any pause reason counts, so this can still read 1 after SetFolderPrefs has lifted the API's
    // own pause.
    out.SetInt64("paused", transfer.GetFolderState().IsPausedBy(FolderState::kAnyPauseReason));
    // Without a controller these three keys are left out, not sent as 0.
    if (controller) {
        const FolderKey* key = transfer.GetFolderKey();
        // Reads 1 only when the setting is on and the key cannot write; no key at all counts as
        // one that cannot write.
        out.SetInt64("overwrite_changes",
                     Bool(settings, TS_overwrite_changes) && (key == nullptr || !key->CanWrite()));
        out.SetInt64("lazy_indexing", controller->Policy().IsLazyIndexingEnabled());
        out.SetInt64("posix_fs_acl_mode", controller->Policy().GetPosixAclMode());
    }
    if (transfer.GetTransferKind() == 0) {
        const std::shared_ptr<SyncTrashFolder> trash =
            controller ? controller->Disk().GetTrashFolder() : nullptr;
        // The trash object's own state wins. The folder's flag answers only when there is no trash
        // object, and a target with neither reports 0.
        out.SetInt64("use_sync_trash",
                     trash ? trash->IsEnabled() : folder != nullptr && folder->IsDeleteToTrash());
        out.SetInt64("selective_sync", transfer.IsSelectiveSync());
    }
}

int SyncApi::GetFolderHosts(BencodedDict* params, std::string& out) {
    if (!Has(*params, "id") && !Has(*params, "secret")) return kMissingParameter;
    BaseTransfer* folder = FindFolder(*params);
    if (folder == nullptr) return kInvalidParameter;
    out = ToJson(HostsReply(dynamic_cast<SyncFolder*>(folder)));
    return kOk;
}

// Every check comes before the first write, so a refused request leaves both the setting and the
// reply text untouched.
int SyncApi::SetFolderHosts(BencodedDict* params, std::string& out) {
    if ((!Has(*params, "id") && !Has(*params, "secret")) || !Has(*params, "hosts"))
        return kMissingParameter;
    BaseTransfer* target = FindFolderOrJob(*params);
    if (target == nullptr) return kInvalidParameter;
    const std::string hosts = Text(*params, "hosts");
    if (hosts.find('\0') != std::string::npos) return kInvalidParameter;
    // The folder re-reads its known hosts when the setting changes; a
    // read-only value stays as it is.
    if (const std::shared_ptr<TransferSettings> settings = SettingsOf(*target))
        settings->Set<std::string>(TS_folder_defaults_known_hosts, hosts);
    core_->folders().RequestSave();
    // The list is read back from the folder rather than echoed from the request, so the client
    // sees the hosts in force.
    out = ToJson(HostsReply(dynamic_cast<SyncFolder*>(target)));
    return kOk;
}

int SyncApi::GetFolderPrefs(BencodedDict* params, std::string& out) {
    if (!Has(*params, "id") && !Has(*params, "secret")) return kMissingParameter;
    BaseTransfer* target = FindFolderOrJob(*params);
    if (target == nullptr) return kInvalidParameter;
    BencodedDict reply;
    WriteFolderPrefs(*target, reply);
    out = ToJson(reply);
    return kOk;
}

// Collects the known preferences from the request, applies them in a fixed order whatever order
// the client sent, saves, and answers with the resulting preferences. Names outside the known list
// are looked at only when none of the known ones was handled.
int SyncApi::SetFolderPrefs(BencodedDict* params, std::string& out) {
    if (!Has(*params, "id") && !Has(*params, "secret")) return kMissingParameter;
    BaseTransfer* target = FindFolderOrJob(*params);
    if (target == nullptr) return kInvalidParameter;
    auto* folder = dynamic_cast<SyncFolder*>(target);
    const std::shared_ptr<TransferSettings> settings = SettingsOf(*target);
    const std::shared_ptr<SyncFilesController>& controller = target->GetFilesController();

    std::map<std::string, int32_t> values;
    for (const char* name : kPrefNames) {
        if (!Has(*params, name)) continue;
        int32_t value = 0;
        // A value that cannot be read as a 32-bit integer counts as 0, so it switches a flag off
        // instead of being skipped.
        if (!Int32(*params, name, &value)) value = 0;
        values[name] = value;
    }
    // Looks names up with count, because values[name] would insert a missing name as 0 and make it
    // seem given.
    const auto given = [&values](const char* name) { return values.count(name) != 0; };
    // Tells the last step that a known preference was handled. Most branches set it even if the
    // target had nothing to apply the value to; the relay and tracker branches need settings
    // first.
    bool changed = false;
    if (given("use_relay_server") && settings) {
        settings->Set<bool>(TS_folder_defaults_use_relay, values["use_relay_server"] != 0);
        changed = true;
    }
    if (given("use_tracker") && settings) {
        settings->Set<bool>(TS_folder_defaults_use_tracker, values["use_tracker"] != 0);
        changed = true;
    }
    if (given("search_lan")) {
        core_->folders().SetLanDiscovery(target, values["search_lan"] != 0);
        changed = true;
    }
    // Both places are updated because WriteFolderPrefs asks the trash object first and falls back
    // to the folder's flag. Changing just one could leave the two disagreeing.
    if (given("use_sync_trash")) {
        const bool on = values["use_sync_trash"] != 0;
        if (folder != nullptr) folder->SetDeleteToTrash(on);
        if (controller)
            if (const std::shared_ptr<SyncTrashFolder> trash = controller->Disk().GetTrashFolder())
                trash->SetDeleteToTrash(on);
        changed = true;
    }
    if (given("use_hosts")) {
        if (folder != nullptr) folder->GetKnownHosts().SetEnabled(values["use_hosts"] != 0);
        changed = true;
    }
    if (given("selective_sync")) {
        // The switch answers alone: nothing after it applies.
        SYNC_ERROR error = SE_SM_INVALID_FOLDER_TYPE;
        if (folder != nullptr)
            error = folder->SetSelectiveSync(values["selective_sync"] != 0, 0, nullptr);
        // This early return skips the save at the end, so it needs its own. Preferences earlier in
        // the order are already applied: with "use_tracker", "selective_sync" and "paused" in one
        // request, the tracker changes and the pause does not.
        core_->folders().RequestSave();
        BencodedDict reply;
        reply.SetInt64("error", static_cast<int64_t>(error));
        out = ToJson(reply);
        return kOk;
    }
    if (given("overwrite_changes")) {
        if (controller)
            controller->ConfigWatch().SetOverwriteChanges(values["overwrite_changes"] != 0);
        changed = true;
    }
    if (given("lazy_indexing")) {
        if (controller) controller->GetScanFeedback().SetLazyIndexing(values["lazy_indexing"] != 0);
        changed = true;
    }
    if (given("posix_fs_acl_mode")) {
        if (controller) controller->GetAttributes().SetPosixAclMode(values["posix_fs_acl_mode"]);
        changed = true;
    }
    if (given("paused")) {
        if (values["paused"] != 0) {
            target->Pause(kApiPause, "API request");
        } else {
            // Lifts only the pause made under kApiPause; a pause held for another reason is not
            // asked to end.
            target->Unpause(kApiPause);
        }
        changed = true;
    }
    if (given("transfer_priority")) {
        const int32_t priority = values["transfer_priority"];
        // Priorities 0 to 4 are applied. A 5 or a -1 is dropped without an error, and the reply is
        // the usual preferences record.
        if (priority >= 0 && priority <= 4) target->OnSetTransferPriority(priority);
    } else if (!changed && settings) {
        // Any per-folder setting by its name.
        for (uint64_t id = 0; id < kTransferSettingCount; ++id) {
            // Goes through the setting ids and asks the request for each name, so one request can
            // change several settings. A value of the wrong type is logged and the loop moves on
            // to the next.
            const std::string& name = settings->GetName(id);
            if (name.empty() || !Has(*params, name.c_str())) continue;
            if (!settings->SetFromText(id, Text(*params, name.c_str())))
                LogMessage(LOG_API, "APIv1: failed to apply %s - incompatible type\n",
                           name.c_str());
        }
    }
    core_->folders().RequestSave();
    BencodedDict reply;
    WriteFolderPrefs(*target, reply);
    out = ToJson(reply);
    return kOk;
}
