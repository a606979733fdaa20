/*
 * Applies a policy received from the management server to the core in a fixed order: schedule,
 * storages, advanced settings, folders, connectivity, tags. Work reaches the core through host_,
 * and the outcomes come back as bit flags that ApplyPolicy ORs into one status, which
 * ReportPolicyApplied turns into a history event and the applied id. Server lists that need name
 * look-ups finish in callbacks, so the report of such a policy may leave after ApplyPolicy has
 * returned. Between policies jobs_ remembers which folder each entry id produced, and key_cache_
 * keeps the keys already derived. Job entries and actions are handed to other handlers.
 */
#include "sync/management/policy_applier.h"

#include <cstdlib>
#include <set>

#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/management/history_reporter.h"
#include "sync/management/speed_scheduler.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/path_macros.h"
#include "sync/util/util_helpers.h"

namespace {

constexpr uint32_t kTrace = 0x10200000;
constexpr uint32_t kProblems = 0x40200000;
// With 5000 bad entries the log gets 20 single lines and one total; with exactly 20 it gets the 20
// lines and no total.
constexpr uint32_t kLoggedInvalidKeys = 20;
// The change flag of a per-folder setting that asks for a new discovery.
constexpr uint32_t kNetworkChangeFlag = 2;

// A policy's folder secret never reaches the log: only its length does.
std::string MaskedSecret(const std::string& secret) {
    return "<" + std::to_string(secret.size()) + " characters hidden>";
}

// An empty root or name gives an empty path rather than a bare root, so an entry without a name
// can't be placed on the root itself; ApplySyncFolder refuses empty paths. "/data" and "Docs" give
// "/data/Docs", and so do "/data/" and "Docs".
std::string JoinPath(const std::string& root, const std::string& name) {
    if (root.empty() || name.empty()) return std::string();
    if (root.back() == '/') return root + name;
    return root + "/" + name;
}

}  // namespace

// A null host or receiver is replaced by its do-nothing class, so the methods below call host_ and
// others_ without checking them.
PolicyApplier::PolicyApplier(std::shared_ptr<PolicyHost> host,
                             std::shared_ptr<ManagementMessageReceiver> others,
                             std::shared_ptr<GeneralSettings> general)
    : host_(host ? std::move(host) : std::make_shared<NullPolicyHost>()),
      others_(others ? std::move(others) : std::make_shared<NullManagementMessageReceiver>()),
      general_(GeneralSettingsOrProcess(std::move(general))) {
    // Until SetJobEntryHandler installs a real handler, each job entry ends in kFailed, which
    // makes the whole policy count as failed and leaves its id unapplied.
    job_entries_ = [this](const std::string& type, const BencodedDict& entry,
                          const BencodedDict*) -> uint32_t {
        LogMessage(kProblems, "HVN[%s][%Ld]: %s entry \"%s\" failed: no job handler in this agent",
                   Name().c_str(), applied_id_, type.c_str(), entry.GetText("id").c_str());
        return kFailed;
    };
}

void PolicyApplier::SetJobEntryHandler(JobEntryHandler handler) {
    // An empty handler is ignored: ApplySharesList calls job_entries_ without a check, and calling
    // an empty std::function throws.
    if (handler) job_entries_ = std::move(handler);
}

std::string PolicyApplier::Name() const {
    // The hooks in view_ are optional, so each one is tested before its call here and below.
    return view_.state_name ? view_.state_name() : "UNKNOWN";
}

void PolicyApplier::HandleAction(const BencodedDict& action) {
    others_->HandleAction(action);
}

bool PolicyApplier::HandleActionCancel(const BencodedDict& cancel, BencodedDict* reply) {
    return others_->HandleActionCancel(cancel, reply);
}

void PolicyApplier::HandleEvent(const BencodedDict& event) {
    ProcessEvent(event);
}

// True only when the event was recognised and the host carried it out. An unknown name, an unknown
// job or a refusal by the host gives false, which HandleEvent drops.
bool PolicyApplier::ProcessEvent(const BencodedDict& event) {
    if (event.Find("event") == nullptr) return false;
    const std::string name = event.GetText("event");
    const std::string id = event.GetText("id");
    if (name == "transfer_completed") {
        const bool done = host_->CompleteTransferJob(id);
        if (!done)
            LogMessage(kTrace, "HVN[%s][%Ld]: no transfer job \"%s\" to complete", Name().c_str(),
                       applied_id_, id.c_str());
        return done;
    }
    if (name == "scanTransferPath") {
        // The server knows a folder by its entry id and the host by its key id, so the id is
        // translated through jobs_ first. Only an id that a policy has mapped can be scanned.
        const std::string key_id = FindJob(id);
        if (key_id.empty()) return false;
        PolicyTransfer transfer;
        // The mapping may be older than the core's state, so the folder is looked up again. Kind 0
        // is the kind that ApplySyncFolder works on; the others are refused.
        if (!host_->FindFolder(key_id, &transfer) || transfer.kind != 0) return false;
        const bool scanned = host_->ScanFolderPath(key_id, event.GetText("path"));
        if (!scanned)
            LogMessage(kProblems, "HVN[%s][%Ld]: scan of \"%s\" in %s refused", Name().c_str(),
                       applied_id_, event.GetText("path").c_str(), id.c_str());
        return scanned;
    }
    return false;
}

void PolicyApplier::HandleJobRequest(const BencodedDict& request) {
    // A job request goes to exactly one receiver: the installed callback takes it whole, and
    // others_ sees it only while there is no callback.
    if (job_requests_) {
        job_requests_(request);
        return;
    }
    others_->HandleJobRequest(request);
}

std::string PolicyApplier::FindJob(const std::string& id) const {
    auto found = jobs_.find(id);
    return found != jobs_.end() ? found->second : std::string();
}

// Replaces a preference name in a folder entry by a copy of the set it names, so that later code
// can read "preferences" as a dictionary. An entry with its preferences inline is left alone. For
// example "preferences": "office" becomes the contents of folders/preferences/office.
void PolicyApplier::ResolveSharedPreferences(BencodedDict& policy) {
    BencodedDict* folders = policy.GetDict("folders");
    if (folders == nullptr) return;
    const BencodedDict* sets = folders->GetDict("preferences");
    BencodedList* items = folders->GetList("items");
    if (items == nullptr) return;
    for (size_t i = 0; i < items->GetCount(); ++i) {
        BencodedDict* entry = items->GetDictAt(i);
        if (entry == nullptr) continue;
        const BencEntity* prefs = entry->Find("preferences");
        if (prefs == nullptr || !prefs->IsString()) continue;
        // The name is copied out because prefs points into the entry and dangles once the value is
        // erased below.
        const std::string name = prefs->GetText();
        const BencodedDict* set = sets != nullptr ? sets->GetDict(name.c_str()) : nullptr;
        if (set == nullptr) {
            LogMessage(kProblems, "HVN[%p]: shared preference %S not found",
                       static_cast<void*>(this), name.c_str());
            return;
        }
        entry->Erase("preferences");
        entry->InsertCopy("preferences", *set);
    }
}

// True means the policy was applied and reported within this call. False covers a failure, but
// also a report still waiting for look-ups, so it doesn't by itself mean that the policy was
// rejected.
bool PolicyApplier::ApplyPolicy(const BencodedDict& received) {
    // With an unreadable settings file nothing is touched: no section is applied, nothing is
    // reported and the applied id stays.
    if (host_->HasSettingsFileError()) return false;
    if (view_.applied_id) applied_id_ = view_.applied_id();
    // Works on its own copy, since resolving shared preferences rewrites entries and the received
    // policy is const. The folder entries and their preferences are passed on as pointers into
    // this copy, so they are valid only until this method returns.
    BencodedDict policy;
    policy.CopyFrom(received);
    ResolveSharedPreferences(policy);

    current_id_ = policy.GetInt64("id", -1);
    const int64_t id = current_id_;
    const BencodedDict* advanced = policy.GetDict("advanced_settings");
    // Whether the policy asks for a port of its own, with 0 or no value counting as no. It is read
    // here because the port is checked only at the very end, in ReportPolicyApplied, possibly from
    // a look-up's callback.
    const bool bind_port = advanced != nullptr && advanced->GetInt64("bind_port", 0) != 0;
    uint32_t status = 0;
    // A section absent from the policy is skipped and adds nothing to the status. A failed section
    // doesn't stop the ones after it; its kFailed bit stays in the status to the end.
    if (const BencodedList* schedule = policy.GetList("schedule")) {
        status = ApplySchedule(*schedule);
        LogMessage(kTrace, "HVN[%s][%Ld]: policy[%Ld] applying - schedule applying status: %d",
                   Name().c_str(), applied_id_, id, status);
    }
    if (const BencodedList* storages = policy.GetList("storages")) host_->ApplyStorages(*storages);
    if (advanced != nullptr) {
        const uint32_t advanced_status = ApplyAdvancedSettings(*advanced);
        status |= advanced_status;
        LogMessage(kTrace,
                   "HVN[%s][%Ld]: policy[%Ld] applying - advanced_settings applying status: %d",
                   Name().c_str(), applied_id_, id, advanced_status);
    }
    if (const BencodedDict* folders = policy.GetDict("folders")) {
        const uint32_t folders_status = ApplyFolders(*folders, policy.GetDict("scripts"));
        status |= folders_status;
        LogMessage(kTrace, "HVN[%s][%Ld]: policy[%Ld] applying - Folders applying status: %d",
                   Name().c_str(), applied_id_, id, folders_status);
    }
    if (const BencodedDict* connectivity = policy.GetDict("connectivity_settings")) {
        // The status gathered so far goes along because the look-ups may end after this call and
        // then report it themselves.
        const uint32_t connectivity_status =
            ProcessConnectivitySettings(*connectivity, id, status, bind_port);
        status |= connectivity_status;
        LogMessage(kTrace,
                   "HVN[%s][%Ld]: policy[%Ld] applying - connectivity_settings applying status: %d",
                   Name().c_str(), applied_id_, id, connectivity_status);
    }
    if (const BencodedList* tags = policy.GetList("tags")) {
        const uint32_t tags_status = ApplyTags(*tags);
        status |= tags_status;
        LogMessage(kTrace, "HVN[%s][%Ld]: policy[%Ld] applying - tags applying status: %d",
                   Name().c_str(), applied_id_, id, tags_status);
    }
    // Runs even when the policy has no tags, and after ApplyTags, so that the environment shows
    // the tags the host holds now.
    UpdateTagEnvironment();
    // When kReportDeferred is set this only stores the status, and the last look-up makes the real
    // report. The return value below therefore reads last_status_, which also includes a failed
    // port check, rather than the local status.
    ReportPolicyApplied(id, status, bind_port);
    // A report that waits for its look-ups sets the applied id itself.
    return (last_status_ & (kFailed | kReportDeferred)) == 0;
}

uint32_t PolicyApplier::ApplySchedule(const BencodedList& schedule) {
    SpeedScheduler* scheduler = host_->GetScheduler();
    if (scheduler == nullptr) return kFailed;
    uint32_t status = 0;
    // An empty list is a valid order that switches the scheduler off, unlike a policy without a
    // schedule, which never gets here.
    if (schedule.GetCount() == 0) {
        scheduler->Disable();
        status = kApplied;
    } else {
        bool changed = false;
        scheduler->SetRules(schedule, &changed);
        status = changed ? kApplied : kFailed;
    }
    host_->RequestSave();
    return status;
}

// Splits the section in two: names that the folder defaults know are applied to them and taken out
// of the copy, and what remains goes to the global settings.
uint32_t PolicyApplier::ApplyAdvancedSettings(const BencodedDict& section) {
    std::shared_ptr<TransferSettings> defaults = host_->GetDefaultFolderSettings();
    if (!defaults) return kFailed;
    BencodedDict copy;
    copy.CopyFrom(section);
    // A port of 0, sent as text or as a number, is treated as if the policy had not named one, so
    // the 0 is not handed on as a value.
    if (const BencEntity* port = copy.Find("bind_port")) {
        if ((port->IsString() && port->GetText() == "0") ||
            (port->IsInt() && port->GetInt64() == 0))
            copy.Erase("bind_port");
    }
    uint32_t changes = 0;
    // The section is the full set of overrides, not a change to the last one: a setting it doesn't
    // name loses its local value. If one policy sets a value and the next leaves it out, the
    // default is back after the second.
    for (uint64_t id = 0; id < kTransferSettingCount; ++id) {
        const std::string& name = defaults->GetName(id);
        if (name.empty()) continue;
        if (const BencEntity* value = copy.Find(name)) {
            uint32_t change = 0;
            if (!defaults->SetValue(id, *value, &change))
                LogMessage(kProblems,
                           "HVN[%p]: Can't apply advanced setting '%S' - incompatible type",
                           static_cast<void*>(this), name.c_str());
            changes |= change;
            copy.Erase(name.c_str());
        } else if (defaults->HasLocalValue(id)) {
            LogMessage(kTrace, "HVN[%s][%Ld]: Reset advanced setting \"%S\" to default value",
                       Name().c_str(), applied_id_, name.c_str());
            defaults->Reset(id);
        }
    }
    // Must come after the loop, which has removed the per-folder names from the copy; before it
    // the global settings would be offered those too.
    const bool global_changed = host_->ApplyGlobalSettings(copy);
    if (copy.Find("logger_mask") != nullptr)
        host_->SetLogMask(static_cast<uint32_t>(copy.GetInt64("logger_mask", 0)));
    host_->ResumeUserPauseIfNotAllowed();
    // The conditional binds last, so this reads as (flag set or global_changed) ? kNetworkChanged
    // : kApplied.
    return (changes & kNetworkChangeFlag) != 0 || global_changed ? kNetworkChanged : kApplied;
}

uint32_t PolicyApplier::ApplyTags(const BencodedList& tags) {
    return host_->ApplyTags(tags) ? kApplied : kFailed;
}

void PolicyApplier::UpdateTagEnvironment() {
    // Rebuilt from nothing each time, so a removed tag leaves no variable behind. A tag "site"
    // becomes "TAG_site".
    tag_environment_.clear();
    for (const auto& [name, value] : host_->GetTags())
        tag_environment_.emplace_back("TAG_" + name, value);
}

// Returns null for an invalid secret, and ApplyFolders then skips the entry. A key found or made
// here is put into next_key_cache_, which becomes the cache when the list has been read; invalid
// ones are not remembered and are tried again with the next policy.
std::shared_ptr<FolderKey> PolicyApplier::MakeFolderKey(const BencodedDict& entry) {
    const std::string secret = entry.GetText("secret");
    // Making a key derives its key pair: a policy sent again reuses the keys
    // of the last application.
    if (auto known = key_cache_.find(secret); known != key_cache_.end()) {
        next_key_cache_[secret] = known->second;
        return known->second;
    }
    auto key = std::make_shared<UnmanagedFolderKey>(secret);
    if (!key->IsValid()) {
        // A policy of thousands of bad entries logs a few and counts the rest.
        if (++invalid_keys_ <= kLoggedInvalidKeys)
            LogMessage(kProblems, "HVN[%s][%Ld]: received invalid folder key \"%s\"",
                       Name().c_str(), applied_id_, MaskedSecret(secret).c_str());
        return nullptr;
    }
    next_key_cache_[secret] = key;
    return key;
}

// Reads all entries first, then removes or expires what the policy no longer lists, and only then
// adds and changes folders. A folder being dropped is thus handled before a new entry, which may
// want the same path, is added.
uint32_t PolicyApplier::ApplyFolders(const BencodedDict& folders, const BencodedDict* scripts) {
    const BencodedList* items = folders.GetList("items");
    // Each entry's key is made once: the listed set and the application
    // both use it.
    std::vector<Entry> entries;
    std::set<std::string> listed_ids;
    std::set<std::string> listed_keys;
    std::vector<Entry> transfers_last;
    invalid_keys_ = 0;
    next_key_cache_.clear();
    if (items != nullptr) {
        for (size_t i = 0; i < items->GetCount(); ++i) {
            const BencodedDict* dict = items->GetDictAt(i);
            if (dict == nullptr) {
                LogMessage(kProblems, "HVN[%s][%Ld]: folder entry %u is not a dictionary",
                           Name().c_str(), applied_id_, static_cast<uint32_t>(i));
                continue;
            }
            // The id is noted before the key is checked: an entry with a bad secret can't be
            // applied, but the folder it made earlier still counts as listed and is not removed.
            listed_ids.insert(dict->GetText("id"));
            Entry entry;
            // Entries hold pointers into the policy's dictionaries and must not outlive them.
            entry.dict = dict;
            entry.key = MakeFolderKey(*dict);
            if (!entry.key) continue;
            listed_keys.insert(entry.key->GetIdHex());
            entry.type = dict->GetText("type");
            if (entry.type.empty()) entry.type = "sync";
            if (entry.type == "workflowTransfer")
                transfers_last.push_back(std::move(entry));
            else
                entries.push_back(std::move(entry));
        }
    }
    // Only the keys this policy names are kept for the next one.
    key_cache_.swap(next_key_cache_);
    // After the swap this holds the previous policy's keys; clearing it lets go of those that were
    // not named again.
    next_key_cache_.clear();
    if (invalid_keys_ > kLoggedInvalidKeys)
        LogMessage(kProblems, "HVN[%s][%Ld]: %u entries with an invalid folder key in all",
                   Name().c_str(), applied_id_, invalid_keys_);
    // Every other entry goes before the workflow transfers, in the reverse
    // of the list's order.
    std::vector<Entry> ordered(entries.rbegin(), entries.rend());
    // For a list of A, W1, B, W2, where the W are workflow transfers, the order becomes B, A, W1,
    // W2: the workflow transfers keep their own order.
    for (Entry& entry : transfers_last) ordered.push_back(std::move(entry));

    const std::string extra = folders.GetText("extra_folders");
    // Jobs the policy no longer lists are kept as expired, up to the core's
    // own clean-up, while the device keeps expired transfers at all.
    const std::shared_ptr<TransferSettings> defaults = host_->GetDefaultFolderSettings();
    const int keep_expired = defaults ? defaults->Get<int>(TS_keep_expired_transfer_num) : 0;
    // "keep" leaves unlisted folders and their job records alone. "remove_from_disk" removes them
    // with their files; any other value, an empty one included, removes them but leaves the files.
    if (extra != "keep") {
        const bool delete_files = extra == "remove_from_disk";
        std::set<std::string> produced;
        // Turns the listed ids into the key ids they produced, since the host's transfers carry no
        // entry id to compare with.
        for (const auto& [id, key_id] : jobs_)
            if (listed_ids.count(id) != 0) produced.insert(key_id);
        for (const PolicyTransfer& transfer : host_->ListTransfers()) {
            // Service transfers don't come under the policy, and one already awaiting removal must
            // not be removed twice.
            if (transfer.service || transfer.removal_pending) continue;
            // A folder is listed by its entry's id or, after a restart that
            // forgot which id made it, by its entry's key.
            if (produced.count(transfer.key_id) != 0 || listed_keys.count(transfer.key_id) != 0)
                continue;
            if (keep_expired > 0 && transfer.kind == 1) {
                if (host_->ExpireTransferJob(transfer.key_id))
                    LogMessage(kTrace, "HVN[%s][%Ld]: transfer %s not in the policy expired",
                               Name().c_str(), applied_id_, transfer.key_id.c_str());
                continue;
            }
            LogMessage(kTrace, "HVN[%s][%Ld]: removing folder %s not in the policy", Name().c_str(),
                       applied_id_, transfer.key_id.c_str());
            host_->RemoveTransfer(transfer.key_id, true, delete_files);
        }
        // Forgets the ids that are no longer listed, also those whose transfer was expired instead
        // of removed. An id that comes back later then starts without a mapping and is looked up
        // by its key.
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            if (listed_ids.count(it->first) == 0) {
                host_->ForgetJob(it->first);
                it = jobs_.erase(it);
            } else
                ++it;
        }
    }
    if (keep_expired > 0) host_->CleanupExpiredTransfers();
    if (items == nullptr) return 0;
    return ApplySharesList(ordered, scripts);
}

uint32_t PolicyApplier::ApplySharesList(const std::vector<Entry>& entries,
                                        const BencodedDict* scripts) {
    uint32_t status = 0;
    // One failed entry doesn't stop the rest; the flags of all are joined, so a single kFailed
    // marks the policy as failed.
    for (const Entry& entry : entries) {
        if (entry.type == "sync") {
            status |= ApplySyncFolder(entry);
        } else if (entry.type == "transfer" || entry.type == "script" ||
                   entry.type == "workflowJob" || entry.type == "workflowTransfer") {
            status |= job_entries_(entry.type, *entry.dict, scripts);
        } else {
            LogMessage(kProblems, "HVN[%s][%Ld]: can't process job type %s", Name().c_str(),
                       applied_id_, entry.type.c_str());
        }
    }
    return status;
}

const std::string& PolicyApplier::DefaultFoldersRoot() {
    // Read once, at the first entry without a path, and then kept: a later change of the storage
    // path doesn't move the folders this object places. The flag, not an empty string, tells
    // whether it was read.
    if (!default_root_read_) {
        default_root_read_ = true;
        default_root_ = general_->folders_storage_path.Copy();
        if (default_root_.empty()) default_root_ = kDownloadsMacro;
    }
    return default_root_;
}

// A "path" in the entry wins over the name, even when it is empty. If a macro has no value, error
// is filled with the names of all such macros and the path comes back unexpanded, so the caller
// must test error before using the path.
std::string PolicyApplier::BuildFolderPath(const BencodedDict& entry, std::string* error) {
    error->clear();
    std::string path;
    if (entry.Find("path") != nullptr)
        path = entry.GetText("path");
    else
        path = JoinPath(DefaultFoldersRoot(), entry.GetText("name"));
    const std::vector<std::string> undefined = FindEmptyPathMacros(path, PathMacroMap());
    if (undefined.empty()) return ExpandPathMacros(path, PathMacroMap());
    std::string names;
    for (const std::string& name : undefined) {
        if (!names.empty()) names += ", ";
        names += name;
    }
    *error = "Cannot build folder path, undefined path macro: " + names;
    return path;
}

// Tells of the failure twice: as an error in the history with the full text, and to the server
// under the entry's id with the code alone.
void PolicyApplier::ReportFolderFailure(const BencodedDict& entry, int32_t type, int32_t code,
                                        const std::string& text) {
    BencodedDict data;
    auto event = std::make_shared<HistoryEvent>(type, GetCachedWallSeconds(), HistoryEvent::kError,
                                                code, text, entry.GetText("name"), data,
                                                entry.GetText("eventMeta"));
    host_->ReportHistory(event);
    host_->SendShareError(entry.GetText("id"), code, std::string());
}

// Brings one folder to the state its entry asks for. It finds the folder, removes it if it must be
// made anew, then either moves it or creates it, and applies the preferences last. Clearing exists
// is what sends a removed folder on to creation.
uint32_t PolicyApplier::ApplySyncFolder(const Entry& entry) {
    const BencodedDict& dict = *entry.dict;
    const std::string id = dict.GetText("id");
    const std::string key_id = entry.key->GetIdHex();
    PolicyTransfer existing;
    bool exists = false;
    // The id is tried first because the secret, and with it the key id, may have changed since.
    // The entry's own key is the fallback for an id that is unknown or whose folder is gone.
    const std::string mapped = FindJob(id);
    if (!mapped.empty() && host_->FindFolder(mapped, &existing)) {
        if (existing.kind != 0) {
            LogMessage(kProblems, "Transfer id=%s has type=%d, expected type=%d", id.c_str(),
                       existing.kind, 0);
            return kFailed;
        }
        exists = true;
    } else {
        exists = host_->FindFolder(key_id, &existing) && existing.kind == 0;
    }

    const int64_t start_id = dict.GetInt64("startId", 0);
    // A higher startId asks for a fresh start: with 3 stored, 5 recreates the folder, while 3 or 0
    // leaves it. The last argument is the one ApplyFolders passes as delete_files, so here the
    // files go too.
    if (exists && start_id != 0 && existing.start_id < start_id) {
        LogMessage(kTrace, "HVN[%p]: transfer %s will be recreated", static_cast<void*>(this),
                   existing.name.c_str());
        host_->RemoveTransfer(existing.key_id, false, true);
        exists = false;
    }

    std::string error;
    const std::string path = BuildFolderPath(dict, &error);
    if (!error.empty()) {
        LogMessage(kProblems, "HVN[%s][%Ld]: %s", Name().c_str(), applied_id_, error.c_str());
        host_->SendShareError(id, 100, error);
        return kFailed;
    }
    if (path.empty()) {
        LogMessage(kProblems, "HVN[%s][%Ld]: empty path, seems like template needs active user",
                   Name().c_str(), applied_id_);
        return kFailed;
    }
    LogMessage(kTrace, "HVN[%s][%Ld]: folder info - shareid: %s, access: %s, path: \"%s\"",
               Name().c_str(), applied_id_, key_id.c_str(), entry.key->CanWrite() ? "rw" : "ro",
               path.c_str());

    const std::string secret = dict.GetText("secret");
    if (exists && existing.secret != secret) {
        LogMessage(
            kTrace, "HVN[%s][%Ld]: recreate folder, old permissions: %d, new permissions: %d",
            Name().c_str(), applied_id_, existing.writable ? 1 : 0, entry.key->CanWrite() ? 1 : 0);
        // Its files stay on disk; the folder is added again below.
        host_->RemoveTransfer(existing.key_id, true, false);
        exists = false;
    }

    const BencodedDict* prefs = dict.GetDict("preferences");
    // Preferences without a "sync_level" mean selective sync, while an entry with no preferences
    // at all means none.
    const bool selective = prefs != nullptr ? prefs->GetIntAsBool("sync_level", true) : false;
    std::string folder_key_id;
    if (exists) {
        if (existing.removal_pending) {
            LogMessage(kProblems, "HVN[%s][%Ld]: folder \"%s\" is awaiting removal", Name().c_str(),
                       applied_id_, existing.key_id.c_str());
            host_->SendShareError(id, 210, std::string());
            return kFailed;
        }
        folder_key_id = existing.key_id;
        if (existing.path != path) {
            LogMessage(kTrace, "HVN[%s][%Ld]: changing folder path from \"%s\" to \"%s\"",
                       Name().c_str(), applied_id_, existing.path.c_str(), path.c_str());
            // The move comes before the id is recorded and the preferences are applied, so a
            // failed one returns with both as they were.
            const int32_t code = host_->RelocateFolder(existing.key_id, path);
            if (code != 0) {
                LogMessage(kProblems, "HVN[%s][%Ld]: can't relocate folder - code: %d",
                           Name().c_str(), applied_id_, code);
                const std::string text = host_->ErrorText(code);
                LogMessage(kProblems, "HVN[%s][%Ld]: failed to relocate folder \"%s\": %s",
                           Name().c_str(), applied_id_, existing.key_id.c_str(), text.c_str());
                ReportFolderFailure(dict, 7, code, "Failed to relocate folder: " + text);
                return kFailed;
            }
        }
        jobs_[id] = folder_key_id;
        host_->RecordJob(id, folder_key_id);
    } else {
        LogMessage(kTrace, "HVN[%s][%Ld]: folder doesn't exist, trying to create", Name().c_str(),
                   applied_id_);
        PolicyFolderRequest request;
        request.path = path;
        request.secret = secret;
        request.name = dict.GetText("name");
        request.event_meta = dict.GetText("eventMeta");
        request.selective_sync = selective;
        // Virtual when the entry says so, or when the host manages selective sync and this folder
        // is selective.
        request.virtual_mode =
            dict.GetIntAsBool("virtual", false) || (host_->IsManagedSelectiveSync() && selective);
        request.settings = prefs;
        // On success this fills folder_key_id, which the mapping and the preferences below need;
        // on failure the id gets no new mapping.
        const int32_t code = host_->AddFolder(request, &folder_key_id);
        if (code != 0) {
            const std::string text = host_->ErrorText(code);
            LogMessage(kProblems, "HVN[%s][%Ld]: can't add folder \"%s\": %s", Name().c_str(),
                       applied_id_, key_id.c_str(), text.c_str());
            ReportFolderFailure(dict, 8, code, "Failed to add folder: " + text);
            return kFailed;
        }
        jobs_[id] = folder_key_id;
        host_->RecordJob(id, folder_key_id);
    }
    host_->ApplyFolderPreferences(folder_key_id, prefs, selective, start_id,
                                  dict.GetText("eventMeta"));
    return kApplied;
}

void PolicyApplier::ReportPolicyApplied(int64_t id, uint32_t status, bool bind_port) {
    // Stored before the early return, so that ApplyPolicy can see the deferred bit.
    last_status_ = status;
    if (status & kReportDeferred) return;
    if (status & kNetworkChanged) host_->ReevaluateNetwork();
    // True means the port could not be bound. That fails the policy even when its sections were
    // applied, so the check comes before the event is built from the status.
    if (host_->CheckBindPort(bind_port)) {
        LogMessage(kProblems, "HVN[%p]: Unable to bind to %d port", static_cast<void*>(this),
                   general_->bind_port.load());
        status |= kFailed;
    }
    BencodedDict data;
    data.SetInt64("policy_id", id);
    data.SetBool("success", (status & kFailed) == 0);
    data.SetInt("status", static_cast<int32_t>(status));
    auto event = std::make_shared<HistoryEvent>(3, GetCachedWallSeconds(), HistoryEvent::kTrace, 1,
                                                "Apply policy", "App", data);
    host_->ReportHistory(event);
    LogMessage(kTrace, "HVN[%s][%Ld]: policy[%Ld] applying - old id: %Ld, new id: %Ld, status: %d",
               Name().c_str(), applied_id_, id, applied_id_, id, status);
    // A failed policy leaves the old id, so the agent goes on naming the last policy that was
    // applied in full.
    if ((status & kFailed) == 0) applied_id_ = id;
    last_status_ = status;
}

// Replaces the first macro by the management server's host without its port. With the server at
// "mgmt:8443", "{MANAGEMENT_HOST}:3000" becomes "mgmt:3000". Without an address the macro becomes
// empty.
std::string PolicyApplier::ExpandManagementHost(const std::string& text) const {
    static const std::string kMacro = "{MANAGEMENT_HOST}";
    const size_t at = text.find(kMacro);
    if (at == std::string::npos) return text;
    std::string host = view_.server_address ? view_.server_address() : std::string();
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos) host.resize(colon);
    std::string out = text;
    out.replace(at, kMacro.size(), host);
    return out;
}

namespace {

// ";"-separated parts, empty ones kept; an empty text has none.
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    // "a;;b" gives "a", "" and "b", and "a;" gives "a" and "".
    size_t start = 0;
    while (true) {
        const size_t end = text.find(';', start);
        parts.push_back(
            text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

}  // namespace

// Shared by the look-ups of one section: the addresses found, how many
// must still succeed before the lists are installed, and how many must
// still end before the policy is reported.
struct PolicyApplier::Lookups {
    // Indexed as kLists is: 0 trackers, 1 relays, 2 push proxies. InstallConnectivity takes them
    // in this order.
    std::vector<SockAddr> found[3];
    // Reaches 0 only when every list was resolved; a failed one keeps it from getting there, so
    // partial results are not installed.
    int pending_apply = 0;
    int pending_report = 0;
    int64_t id = -1;
    uint32_t status = 0;
    bool bind_port = false;
    bool reported = false;
};

// Picks one server at random for each policy and tells the hook only when the choice differs from
// the current one. An empty list clears the server.
void PolicyApplier::ApplyEventsServers(const std::vector<std::string>& servers) {
    if (servers.empty()) {
        events_server_.clear();
        if (view_.set_events_server) view_.set_events_server(std::string());
        return;
    }
    const std::string& chosen = servers[static_cast<size_t>(rand()) % servers.size()];
    if (chosen == events_server_) return;
    events_server_ = chosen;
    if (view_.set_events_server) view_.set_events_server(chosen);
}

uint32_t PolicyApplier::ProcessConnectivitySettings(const BencodedDict& section, int64_t id,
                                                    uint32_t status, bool bind_port) {
    std::vector<std::string> events;
    for (const std::string& part : SplitList(section.GetText("events_servers")))
        events.push_back(ExpandManagementHost(part));
    ApplyEventsServers(events);
    if (view_.set_ping_interval) view_.set_ping_interval(section.GetInt64("ping_interval", 0));

    static const char* const kLists[3] = {"trackers", "relays", "push_proxies"};
    auto lookups = std::make_shared<Lookups>();
    lookups->id = id;
    lookups->status = status;
    lookups->bind_port = bind_port;
    std::vector<std::string> hosts[3];
    for (int i = 0; i < 3; ++i) {
        for (const std::string& part : SplitList(section.GetText(kLists[i])))
            hosts[i].push_back(ExpandManagementHost(part));
        if (!hosts[i].empty()) ++lookups->pending_apply;
    }
    // Both counts are complete before the first look-up starts. A callback that runs at once,
    // inside ResolveHosts, then can't reach 0 while other lists are still to be started.
    lookups->pending_report = lookups->pending_apply;
    if (lookups->pending_apply == 0) {
        // With no host in any of the three lists there is nothing to wait for: empty lists are
        // installed right away, which may remove the current settings.
        const uint32_t result = ApplyConnectivitySettings(*lookups);
        LogMessage(kTrace,
                   "HVN[%p]: HVN[%s][%Ld]: applying - connectivity_settings applying status: %d",
                   static_cast<void*>(this), Name().c_str(), applied_id_, result);
        return result;
    }
    // A look-up must not keep the applier alive, and one that ends after it is gone does nothing.
    // This needs the applier to be owned by a shared_ptr; otherwise weak stays empty and no
    // callback would report.
    std::weak_ptr<PolicyApplier> weak = weak_from_this();
    int started = 0;
    for (int i = 0; i < 3; ++i) {
        if (hosts[i].empty()) continue;
        auto done = [weak, lookups, i](int32_t error, const std::vector<SockAddr>& found) {
            std::shared_ptr<PolicyApplier> self = weak.lock();
            if (!self) return;
            if (error != 0) {
                LogMessage(
                    kProblems,
                    "HVN[%p]: ManagedClient: failed to lookup received DNS adresses, err = %d",
                    static_cast<void*>(self.get()), error);
            } else {
                lookups->found[i].insert(lookups->found[i].end(), found.begin(), found.end());
                // With three lists and one error the count goes from 3 to 1 and nothing is
                // installed; with three successes the third one installs all the lists together.
                if (--lookups->pending_apply == 0) {
                    const uint32_t result = self->ApplyConnectivitySettings(*lookups);
                    lookups->status |= result;
                    LogMessage(kTrace,
                               "HVN[%p]: HVN[%s][%Ld]: applying - connectivity_settings applying "
                               "status: %d",
                               static_cast<void*>(self.get()), self->Name().c_str(),
                               self->applied_id_, result);
                }
            }
            // Counts errors as well as successes, so the policy is reported once, by whichever
            // list ends last.
            if (--lookups->pending_report == 0) {
                lookups->reported = true;
                self->ReportPolicyApplied(lookups->id, lookups->status, lookups->bind_port);
                if ((self->last_status_ & kFailed) == 0 && self->view_.set_applied_id)
                    self->view_.set_applied_id(lookups->id);
            }
        };
        if (host_->ResolveHosts(hosts[i], done)) {
            ++started;
        } else {
            // No look-up will answer for this list: the lists stay as they
            // are, and the report does not wait for it.
            LogMessage(kProblems,
                       "HVN[%p]: ManagedClient: failed to lookup received DNS adresses, err = %d",
                       static_cast<void*>(this), -1);
            // At -1 further successes only move it away from 0, so the lists that do resolve are
            // not installed.
            lookups->pending_apply = -1;
            --lookups->pending_report;
        }
    }
    // The callbacks ran inside the loop and the report is already out; the deferred flag keeps
    // ApplyPolicy from sending a second one.
    if (lookups->reported) return kReportDeferred;
    // Every list that could not be looked up has ended: the policy's own
    // report goes out.
    if (lookups->pending_report == 0) return 0;
    return kReportDeferred;
}

uint32_t PolicyApplier::ApplyConnectivitySettings(const Lookups& lookups) {
    const PolicyHost::ConnectivityChange change =
        host_->InstallConnectivity(lookups.found[0], lookups.found[1], lookups.found[2]);
    if (change == PolicyHost::kUnchanged) return kApplied;
    if (change == PolicyHost::kRemoved) {
        LogMessage(kTrace,
                   "HVN[%p]: ApplyConnectivitySettings: remove the current connectivity settings",
                   static_cast<void*>(this));
        return kNetworkChanged;
    }
    // New lists call for a network re-evaluation only while the agent is connected; in any other
    // state they are just installed.
    return Name() == "CONNECTED" ? kNetworkChanged : kApplied;
}
