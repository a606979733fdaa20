/*
 * Carries out a management policy on the running manager: hex key ids are turned into live
 * folders, which are then described, added, moved, tuned, expired or removed. Callers hold key
 * ids, not folder pointers, so an operation looks its folder up afresh under the core lock; the
 * lookup takes no lock itself and relies on its caller's. Share errors and job completions leave
 * through callbacks installed from outside, and until those are set they go nowhere. Besides these
 * callbacks and the manager pointer, only the last installed connectivity lists are kept between
 * calls, to tell a real change from a repeated policy.
 */
#include "sync/app/manager_policy_host.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "sync/app/apply_settings.h"
#include "sync/app/sync_manager.h"
#include "sync/cloud/cloud_storage_descriptions.h"
#include "sync/core/add_folder_params.h"
#include "sync/core/agent_tags.h"
#include "sync/core/core_lock.h"
#include "sync/core/core_state.h"
#include "sync/core/run_context.h"
#include "sync/discovery/peers_policy.h"
#include "sync/fs/folder_config_watch.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/jobs/transfer_job.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/pnlog.h"
#include "sync/management/history_reporter.h"
#include "sync/management/managed_client.h"
#include "sync/management/policy_applier.h"
#include "sync/net/dns_resolver.h"
#include "sync/settings/folder_config.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/setting_texts.h"
#include "sync/settings/settings_file.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/net/server_address_list.h"
#include "sync/util/strfmt.h"
#include "sync/util/url_util.h"
#include "sync/util/util_helpers.h"

namespace {

// The pause reason of a folder the policy asks to be paused.
constexpr int32_t kPolicyPauseReason = 2;

// Copies a live folder's facts into a plain record that stays usable after the core lock is
// released. The key id is the record's identity, so a folder without a key gives false and leaves
// the record untouched.
bool Describe(BaseTransfer* transfer, PolicyTransfer* out) {
    const FolderKey* key = transfer->GetFolderKey();
    if (key == nullptr) return false;
    out->key_id = key->GetIdHex();
    out->kind = transfer->GetTransferKind();
    out->service = transfer->IsServiceFolder();
    // The core removes a folder at once: none waits for its removal.
    out->removal_pending = false;
    out->start_id = transfer->GetStartId();
    out->writable = key->CanWrite();
    // A key may carry no secret; the record then holds an empty text and the folder is still
    // described.
    std::shared_ptr<SyncSecret> secret = key->GetSecret();
    out->secret = secret ? secret->GetSecretText() : std::string();
    out->path = transfer->GetPath();
    out->name = transfer->GetFolderName();
    return true;
}

}  // namespace

// Returns the folder whose key has this hex id, or null. The caller must hold the core lock for as
// long as it uses the pointer, because the manager owns the folder and may remove it afterwards. A
// 40-character id becomes a 20-byte buffer that is compared with each key's raw id.
BaseTransfer* ManagerPolicyHost::Find(const std::string& key_id) {
    // Compared as bytes: formatting every folder's id for every entry of a
    // large policy costs more than the rest of its application.
    std::string wanted(key_id.size() / 2, '\0');
    // An empty id is refused before the loop; its empty buffer would otherwise equal any key whose
    // id is empty too. Text that does not convert from hex also finds nothing.
    if (key_id.empty() ||
        !HexToBytes(reinterpret_cast<uint8_t*>(wanted.data()), key_id.c_str(), key_id.size(), true))
        return nullptr;
    for (BaseTransfer* transfer : manager_->GetAllTransfers()) {
        const FolderKey* key = transfer->GetFolderKey();
        // A local sync copy is passed over even if its key id matches, so an operation that goes
        // through this lookup cannot land on one.
        if (key == nullptr || transfer->IsLocalSyncCopy()) continue;
        const ByteVector& id = key->GetId();
        // The sizes are compared first, which keeps memcmp within both buffers.
        if (id.size() == wanted.size() && memcmp(id.data(), wanted.data(), id.size()) == 0)
            return transfer;
    }
    return nullptr;
}

bool ManagerPolicyHost::HasSettingsFileError() {
    CoreLock lock;
    // The run context holds the core state only weakly. When the state is already gone, no
    // settings error is reported.
    std::shared_ptr<CoreState> state = manager_->GetRunContext()->core_state.lock();
    return state && state->HasError(SE_SETTINGS_NO_ACCESS, false);
}

SpeedScheduler* ManagerPolicyHost::GetScheduler() {
    return &manager_->GetSpeedScheduler();
}

void ManagerPolicyHost::RequestSave() {
    manager_->RequestSave();
}

// Without a credential store the storages are ignored, and the caller gets no sign of it.
void ManagerPolicyHost::ApplyStorages(const BencodedList& storages) {
    CoreLock lock;
    if (auto store = manager_->GetRunContext()->cloud_credentials)
        ParseCloudStorageDescription(storages, *store);
}

bool ManagerPolicyHost::IsManagedSelectiveSync() {
    return manager_->GetGeneralSettings().managed_selective_sync.load();
}

std::shared_ptr<TransferSettings> ManagerPolicyHost::GetDefaultFolderSettings() {
    return manager_->GetRunContext()->settings;
}

// The answer says whether a setting changed, not whether all were applied or saved: those two
// failures are only logged. The settings file is written only after a change, so applying the same
// policy again does not rewrite it.
bool ManagerPolicyHost::ApplyGlobalSettings(const BencodedDict& settings) {
    bool changed = false;
    if (!ApplyManagedSettings(settings, &changed, false))
        LogMessage(0x40200000, "HVN: some advanced settings were not applied");
    if (changed && !SaveSettings())
        LogMessage(0x40200000, "HVN: the changed settings could not be saved");
    return changed;
}

void ManagerPolicyHost::SetLogMask(uint32_t mask) {
    if (DebugOptions* options = DebugOptions::Get()) options->SetLogMask(mask);
}

// Lifts the user's own pause once the settings forbid pausing from the interface. Pauses set for
// other reasons, such as the bandwidth schedule, are left alone. It reads the current default
// settings, so a policy's new value must be stored there before this is called.
void ManagerPolicyHost::ResumeUserPauseIfNotAllowed() {
    CoreLock lock;
    if (manager_->GetPauseState().IsSet(SuspendState::kUser) &&
        !manager_->GetRunContext()->settings->Get<bool>(TS_allow_pause_from_ui))
        manager_->Resume(SuspendState::kUser);
}

void ManagerPolicyHost::ReevaluateNetwork() {
    ::ApplySettings(manager_, false, true);
}

// Takes a snapshot under the lock. Local sync copies and folders without a key are left out, the
// same ones that a lookup by key id passes over, so the list and later lookups agree.
std::vector<PolicyTransfer> ManagerPolicyHost::ListTransfers() {
    CoreLock lock;
    std::vector<PolicyTransfer> out;
    for (BaseTransfer* transfer : manager_->GetAllTransfers()) {
        if (transfer->IsLocalSyncCopy()) continue;
        PolicyTransfer described;
        if (Describe(transfer, &described)) out.push_back(std::move(described));
    }
    return out;
}

bool ManagerPolicyHost::FindFolder(const std::string& key_id, PolicyTransfer* found) {
    CoreLock lock;
    BaseTransfer* transfer = Find(key_id);
    return transfer != nullptr && Describe(transfer, found);
}

// The manager's flag has the opposite sense of the caller's: delete_files = true is handed on as
// false, and the reverse. Mixing them up would delete files that were to be kept. An unknown key
// id gives false.
bool ManagerPolicyHost::RemoveTransfer(const std::string& key_id, bool report, bool delete_files) {
    (void)report;
    CoreLock lock;
    BaseTransfer* transfer = Find(key_id);
    if (transfer == nullptr) return false;
    // The user's other devices keep their copies: the policy changes only
    // what this device holds.
    return manager_->RemoveTransfer(transfer, !delete_files, true);
}

// Ties a policy entry's id to the folder it produced. If the entry already points at this folder
// nothing is done, so recording it again on every policy run is harmless. An unknown folder leaves
// the earlier tie in place.
void ManagerPolicyHost::RecordJob(const std::string& id, const std::string& key_id) {
    CoreLock lock;
    const std::shared_ptr<ManagedClient>& client = manager_->GetManagedClient();
    BaseTransfer* transfer = Find(key_id);
    if (!client || transfer == nullptr || client->FindJob(id) == transfer) return;
    // The entry's earlier folder (recreated, replaced) makes way.
    client->GetJobs().RemoveJob(id);
    client->GetJobs().AddJob(id, transfer);
}

void ManagerPolicyHost::ForgetJob(const std::string& id) {
    CoreLock lock;
    if (const std::shared_ptr<ManagedClient>& client = manager_->GetManagedClient())
        client->GetJobs().RemoveJob(id);
}

// Only marks the job as expired and asks for a save; removal is left to CleanupExpiredTransfers.
// True means the state changed in this call, so a second call for the same job gives false, as
// does an unknown id or a folder of another kind.
bool ManagerPolicyHost::ExpireTransferJob(const std::string& key_id) {
    CoreLock lock;
    BaseTransfer* transfer = Find(key_id);
    auto* job = transfer != nullptr && transfer->GetTransferKind() == 1
                    ? dynamic_cast<TransferJob*>(transfer)
                    : nullptr;
    if (job == nullptr || job->GetState() == TransferJob::kExpired) return false;
    job->SetState(TransferJob::kExpired);
    manager_->RequestSave();
    return true;
}

void ManagerPolicyHost::CleanupExpiredTransfers() {
    manager_->RemoveExpiredJobs(GetCachedSteadySeconds(), GetCachedWallSeconds());
}

// Answers SE_NO_ERROR or the reason for the refusal, and writes key_id only once the folder
// exists. Both overlap checks come before the manager is asked, so a refused path changes nothing.
// The lock is held from the checks to the end, which keeps another holder of it from adding an
// overlapping folder in between.
int32_t ManagerPolicyHost::AddFolder(const PolicyFolderRequest& request, std::string* key_id) {
    CoreLock lock;
    // A folder the server places inside another synced folder, or around
    // one, would put one folder's files under another's control.
    if (manager_->FindFolderContainingPath(request.path) != nullptr)
        return SE_SM_FOLDER_INSIDE_SYNC_FOLDER;
    // The trailing slash makes the comparison respect whole path components. For "/data/a" the
    // prefix is "/data/a/", which matches an existing "/data/a/b" but not "/data/ab". An empty
    // path keeps an empty prefix, which would match every folder, so the loop skips the comparison
    // for it.
    const std::string prefix =
        request.path.empty() || request.path.back() == '/' ? request.path : request.path + "/";
    for (BaseTransfer* folder : manager_->GetFolders()) {
        const std::string existing = folder->GetPath();
        if (!prefix.empty() && existing.compare(0, prefix.size(), prefix) == 0)
            return SE_SM_SYNC_FOLDER_INSIDE_FOLDER;
    }
    AddFolderParams params;
    params.path = request.path;
    params.secret = request.secret;
    params.key = std::make_shared<UnmanagedFolderKey>(request.secret);
    params.name = request.name;
    params.selective_sync = request.selective_sync;
    params.force = true;
    std::string refusal;
    params.refusal = &refusal;
    SYNC_ERROR error = SE_NO_ERROR;
    BaseTransfer* folder = manager_->AddFolder(params, &error, request.settings);
    // A null folder must never be read as success, so when the manager gives no reason a general
    // error takes its place.
    if (folder == nullptr) return error != SE_NO_ERROR ? error : SE_INVALID_PARAMETER;
    const FolderKey* key = folder->GetFolderKey();
    *key_id = key != nullptr ? key->GetIdHex() : std::string();
    if (auto* made = dynamic_cast<SyncFolder*>(folder)) made->SetEventMeta(request.event_meta);
    // The profile the path was expanded with, for a later expansion of the
    // same entry.
    PathMacroMap recorded;
    recorded[kUserProfileMacro] = GetPathMacros(PathMacroMap())[kUserProfileMacro];
    folder->SetPathPatterns(std::move(recorded));
    return SE_NO_ERROR;
}

int32_t ManagerPolicyHost::RelocateFolder(const std::string& key_id, const std::string& path) {
    CoreLock lock;
    // A cast of null gives null, so this one check covers both an unknown key id and a transfer
    // that is not a SyncFolder.
    auto* folder = dynamic_cast<SyncFolder*>(Find(key_id));
    if (folder == nullptr) return SE_INVALID_PARAMETER;
    return folder->SetPath(path, true);
}

// The event meta and the start id are stored even when there are no preferences; a null prefs then
// leaves everything else as it is, the selective mode included. With preferences, a missing entry
// means its default rather than "no change": not paused, and priority 5.
void ManagerPolicyHost::ApplyFolderPreferences(const std::string& key_id, const BencodedDict* prefs,
                                               bool selective, int64_t start_id,
                                               const std::string& event_meta) {
    CoreLock lock;
    BaseTransfer* transfer = Find(key_id);
    if (transfer == nullptr) return;
    if (auto* folder = dynamic_cast<SyncFolder*>(transfer)) folder->SetEventMeta(event_meta);
    transfer->SetStartId(start_id);
    if (prefs == nullptr) return;
    // The policy pauses and resumes under its own reason code. A policy that stops naming "paused"
    // therefore withdraws the pause it set earlier.
    if (prefs->GetBool("paused", false))
        transfer->Pause(kPolicyPauseReason, std::string());
    else
        transfer->Unpause(kPolicyPauseReason);
    transfer->SetPriority(prefs->GetInt("priority", 5));
    transfer->ApplyTransferSettings(*prefs);
    auto* folder = dynamic_cast<SyncFolder*>(transfer);
    // The devices the folder may deal with: a change takes effect only in
    // a discovery made anew, which drops tunnels to devices no longer
    // listed.
    if (folder != nullptr && folder->GetPeersPolicy() &&
        folder->GetPeersPolicy()->Load(prefs->GetDict("peers"))) {
        LogMessage(LOG_CORE, "HVN: peers policy of %s changed, restarting its discovery",
                   key_id.c_str());
        transfer->RestartDiscovery();
    }
    // A job's own list is its job's business; a folder's management part
    // follows the policy, empty when it names none.
    const std::shared_ptr<SyncFilesController>& files = transfer->GetFilesController();
    if (files && transfer->GetTransferKind() == 0)
        files->ConfigWatch().UpdateIgnoreListMC(prefs->GetText("ignore_list"));
    // Called only when the mode really differs, so applying the same policy again does not switch
    // the folder anew.
    if (folder != nullptr && folder->IsSelectiveSync() != selective)
        folder->SetSelectiveSync(selective);
}

std::string ManagerPolicyHost::ErrorText(int32_t code) {
    return SyncErrorToText(static_cast<SYNC_ERROR>(code));
}

// All or nothing: the list is parsed completely before the manager is touched, so a list that
// fails to load leaves the present tags in place.
bool ManagerPolicyHost::ApplyTags(const BencodedList& tags) {
    CoreLock lock;
    auto [ok, parsed] = AgentTags::Load(tags);
    if (!ok) return false;
    manager_->UpdateAgentTags(std::move(parsed), true);
    return true;
}

std::vector<std::pair<std::string, std::string>> ManagerPolicyHost::GetTags() {
    CoreLock lock;
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, tag] : manager_->GetAgentTags()) out.emplace_back(name, tag.value);
    return out;
}

void ManagerPolicyHost::ReportHistory(const std::shared_ptr<HistoryEvent>& event) {
    manager_->GetHistoryReporter().ReportEvent(event, 0);
}

// Returns true while the wanted port is not the one in use, and keeps the matching error raised.
// With 5000 wanted and 5001 in use, the error reads "Bind port 5000 is busy". A wanted port of 0
// never counts as busy. In that case, when the ports agree or when asked is false, an earlier
// error is cleared.
bool ManagerPolicyHost::CheckBindPort(bool asked) {
    CoreLock lock;
    std::shared_ptr<CoreState> state = manager_->GetRunContext()->core_state.lock();
    if (!state) return false;
    const int32_t wanted = manager_->GetGeneralSettings().bind_port.load();
    if (asked && wanted != 0 && wanted != manager_->GetGeneralSettings().actual_bind_port.load()) {
        const std::string text = Strfmt_String("Bind port %d is busy", wanted);
        std::shared_ptr<BaseCoreError> active = state->GetError(SE_BIND_PORT_BUSY);
        // The text holds the port number, so comparing it shows whether the error is still about
        // the same port. An equal text leaves the active error untouched instead of raising it
        // again on every check; after a change from 5000 to 6000 the old error is removed before
        // the new one is added.
        if (!active || active->GetText() != text) {
            if (active) state->RemoveError(SE_BIND_PORT_BUSY, 0);
            state->AddError(BaseError::kError, SE_BIND_PORT_BUSY, text, 0, 5);
        }
        return true;
    }
    state->RemoveError(SE_BIND_PORT_BUSY, 0);
    return false;
}

void ManagerPolicyHost::SendShareError(const std::string& id, int32_t code,
                                       const std::string& description) {
    if (share_error_sender_) share_error_sender_(id, code, description);
}

// Asks for a scan of one place in a folder of kind 0, or of the whole folder when the path is
// empty or names the root. True means that the scan was requested, not that it has finished.
bool ManagerPolicyHost::ScanFolderPath(const std::string& key_id, const std::string& path) {
    CoreLock lock;
    BaseTransfer* transfer = Find(key_id);
    if (transfer == nullptr || transfer->GetTransferKind() != 0) return false;
    const std::shared_ptr<SyncFilesController>& files = transfer->GetFilesController();
    if (!files) return false;
    // The server names a place inside the folder: an absolute path under
    // its root is made relative, and nothing may climb out of it.
    std::string relative = path;
    const std::string root = transfer->GetPath();
    // With the root "/data/docs", "/data/docs/a/b" becomes "a/b" and "/data/docs" itself becomes
    // empty. "/data/docs2/a" is refused, because the comparison includes the slash after the root.
    // A path that is already relative passes unchanged to the checks below.
    if (!relative.empty() && relative[0] == '/') {
        if (relative == root) {
            relative.clear();
        } else if (!root.empty() && relative.compare(0, root.size() + 1, root + "/") == 0) {
            relative = relative.substr(root.size() + 1);
        } else {
            return false;
        }
    }
    // Checks one component at a time. In "a/../b" the second pass sees ".." at 2 to 4 and refuses,
    // while a name such as "..a" is three characters long and passes. At the last component find
    // returns npos, which min cuts down to the size; start then moves past the end and the loop
    // stops.
    size_t start = 0;
    while (start <= relative.size() && !relative.empty()) {
        const size_t end = std::min(relative.find('/', start), relative.size());
        if (relative.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    // A string can hold a zero byte, but a path read as a C string ends there, so the place
    // scanned could differ from the one checked above.
    if (relative.find('\0') != std::string::npos) return false;
    files->ForceScanPath(relative);
    // Behind the scan's own jobs in the folder's queue, so that the console
    // watching the folder's scans sees this one begin.
    std::weak_ptr<ManagedClient> client = manager_->GetManagedClient();
    // The task may run after the client is gone. Holding it weakly keeps the queue from prolonging
    // the client's life, and the report is then skipped.
    files->QueueMessage(
        [client] {
            if (std::shared_ptr<ManagedClient> locked = client.lock()) locked->PushScanStats();
        },
        relative.empty() ? 2 : 3);
    return true;
}

bool ManagerPolicyHost::CompleteTransferJob(const std::string& id) {
    return job_completer_ ? job_completer_(id) : false;
}

// False for want of a resolver means that done will not be called, so the caller must not wait for
// it. Otherwise done is moved into the request and later runs with the core lock held, getting the
// error and its own copy of the addresses.
bool ManagerPolicyHost::ResolveHosts(const std::vector<std::string>& hosts, ResolveDone done) {
    std::shared_ptr<DnsResolver> resolver = manager_->GetRunContext()->resolver;
    if (!resolver) return false;
    auto request = std::make_shared<BatchDnsRequest>(
        hosts, [done = std::move(done)](BatchDnsRequest& answered) {
            std::vector<SockAddr> found(answered.results.begin(), answered.results.end());
            CoreLock lock;
            done(answered.error, found);
        });
    return resolver->Resolve(request);
}

namespace {

// Each pair has its IPv4 address first and the other family second, with the wildcard address
// filling the missing half. An IPv4 address a and an IPv6 address b give the pairs (a, any) and
// (any, b); they are not merged into one.
ServerAddressList AddressList(const std::vector<SockAddr>& addresses) {
    std::vector<ServerAddressList::AddressPair> pairs;
    for (const SockAddr& address : addresses) {
        if (address.family != AF_INET)
            pairs.emplace_back(SockAddr::Any(false), address);
        else
            pairs.emplace_back(address, SockAddr::Any(true));
    }
    ServerAddressList list;
    list.SetFromAddresses(pairs);
    return list;
}

}  // namespace

PolicyHost::ConnectivityChange ManagerPolicyHost::InstallConnectivity(
    const std::vector<SockAddr>& trackers, const std::vector<SockAddr>& relays,
    const std::vector<SockAddr>& push_proxies) {
    CoreLock lock;
    // Three empty lists mean that the policy withdraws its servers. It counts as a removal only if
    // the default config reports a change, so a repeated withdrawal is answered as unchanged.
    if (trackers.empty() && relays.empty() && push_proxies.empty()) {
        if (!FolderConfig::SetDefaultConfig(nullptr)) return kUnchanged;
        connectivity_.reset();
        return kRemoved;
    }
    // Built only for the comparison with the lists installed before. When they are equal the
    // default config is not replaced, and the caller learns that it has nothing to react to.
    FolderConfig wanted(FolderConfig::kSourceHost);
    wanted.SetLists(AddressList(trackers), AddressList(relays), AddressList(push_proxies));
    if (connectivity_ && !connectivity_->Differs(wanted)) return kUnchanged;
    auto config = std::make_shared<FolderConfig>(FolderConfig::kSourceManagement);
    config->SetLists(AddressList(trackers), AddressList(relays), AddressList(push_proxies));
    connectivity_ = config;
    // This result goes only to the log. The answer kInstalled means that the lists differ from
    // those held before.
    const bool set = FolderConfig::SetDefaultConfig(config);
    LogMessage(0x10200000,
               "HVN[%p]: ApplyConnectivitySettings: new settins are applied, folder config set: %d",
               static_cast<void*>(this), set ? 1 : 0);
    return kInstalled;
}

// Each callback locks the client just for its own call. Once the client is gone the readers answer
// "UNKNOWN", -1 or an empty address, and the setters do nothing, so the applier may outlive it.
void ConnectPolicyApplier(PolicyApplier& applier, ManagerPolicyHost& host,
                          const std::shared_ptr<ManagedClient>& client) {
    std::weak_ptr<ManagedClient> weak = client;
    PolicyApplier::ClientView view;
    view.state_name = [weak]() -> std::string {
        auto locked = weak.lock();
        return locked ? ManagedClient::GetStateName(locked->GetState()) : "UNKNOWN";
    };
    view.applied_id = [weak]() -> int64_t {
        auto locked = weak.lock();
        return locked ? locked->GetContext().applied_policy_id : -1;
    };
    view.server_address = [weak]() -> std::string {
        auto locked = weak.lock();
        return locked ? locked->GetServerAddress() : std::string();
    };
    view.set_ping_interval = [weak](int64_t seconds) {
        if (auto locked = weak.lock()) locked->SetPingInterval(seconds);
    };
    view.set_events_server = [weak](const std::string& url) {
        if (auto locked = weak.lock()) locked->SetEventsServer(url);
    };
    view.set_applied_id = [weak](int64_t id) {
        if (auto locked = weak.lock()) locked->SetAppliedPolicyId(id);
    };
    applier.SetClientView(std::move(view));
    host.SetShareErrorSender(
        [weak](const std::string& id, int32_t code, const std::string& description) {
            auto locked = weak.lock();
            // An error that arises while the client is not connected is dropped, not kept for a
            // later connection.
            if (!locked || locked->GetState() != ManagedClient::kConnected) return;
            LogMessage(0x10200000, "HVN[%s][%Ld]: sending error message - share: \"%s\", code: %d",
                       ManagedClient::GetStateName(locked->GetState()),
                       locked->GetContext().applied_policy_id, id.c_str(), code);
            // The report nests as a status message with a "shares" list of one entry, which has an
            // "errors" list of one entry. The policy id is the one applied at the time of sending.
            BencodedDict message;
            message.SetText("m", "status");
            message.SetInt64("policy_id", locked->GetContext().applied_policy_id);
            BencodedDict* share = message.AddList("shares")->AsList()->AppendDict();
            share->SetText("id", id);
            BencodedDict* error = share->AddList("errors")->AsList()->AppendDict();
            error->SetText("code", SyncErrorToName(static_cast<SYNC_ERROR>(code)));
            // The code travels as a name; without a description of its own, the error gets the
            // standard text for that code.
            error->SetText("description", description.empty()
                                              ? SyncErrorToText(static_cast<SYNC_ERROR>(code))
                                              : description);
            locked->SendMessage(message, false);
        });
}
