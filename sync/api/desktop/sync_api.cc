/*
 * Routes a named command of the local API to its handler and builds the JSON records that handlers
 * answer with. Dispatch clears the reply, checks the optional process id, finds the name in the
 * table the constructor filled and calls the handler through a member pointer; the log gets masked
 * copies of the parameters and the reply. Handlers read parameters through static readers that
 * differ in how strictly they take a number, pick a folder or job with the Find methods, and fill
 * dictionaries with the Write methods. The core is reached through core_, which the constructor
 * never leaves null.
 */
#include "sync/api/desktop/sync_api.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "sync/folder_status/folder_state.h"
#include "sync/folder_status/transfer_error.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/pnlog.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/master_invite.h"
#include "sync/transfer/slave_invite.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/base64.h"
#include "sync/util/benc_json.h"
#include "sync/util/benc_parser.h"
#include "sync/util/string/json_secrets.h"
#include "sync/util/string/string_parse.h"

namespace {

// The category of the lines of each call and its reply.
constexpr uint32_t kCallLog = LOG_API | LOG_DETAIL3;

// A value as the handlers read it: a text, or "" for any other value.
std::string TextOf(const BencEntity* value) {
    if (value == nullptr || !value->IsString()) return std::string();
    size_t len = 0;
    // The length is taken along with the bytes, so a NUL inside the value survives in the string;
    // the number readers rely on this to notice and refuse it.
    const char* bytes = value->GetStringBytes(&len);
    return bytes != nullptr ? std::string(bytes, len) : std::string();
}

// Whether the text holds a NUL byte: no number reads from it.
bool HasNul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

// A decimal number only: digits, with one leading '-' where signed.
bool ReadDecimal(const std::string& text, bool allow_sign, int64_t low, int64_t high,
                 int64_t* out) {
    // Empty text is refused here so that text[0] below exists, and a NUL because strtoll would
    // stop at it and take "5\0x" as 5.
    if (text.empty() || HasNul(text)) return false;
    size_t start = 0;
    if (allow_sign && text[0] == '-') start = 1;
    // A lone "-" has no digits and is refused. The largest 64-bit value, 9223372036854775807, has
    // 19 digits, so anything longer is turned away before conversion, even if the extra digits are
    // leading zeros.
    if (start == text.size() || text.size() - start > 19) return false;
    for (size_t i = start; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    // strtoll sets errno only on failure, so an old value must be cleared first. Nineteen digits
    // can still overflow, as 9999999999999999999 does, and that counts as no number instead of
    // being clamped.
    errno = 0;
    const long long value = strtoll(text.c_str(), nullptr, 10);
    if (errno != 0) return false;
    *out = value < low ? low : value > high ? high : value;
    // A number that fits 64 bits but not the caller's range was moved to the nearer bound and
    // still counts as read: with the Int32 bounds, "5000000000" gives 2147483647.
    return true;
}

// The parameters as the log shows them: the values that open a folder or a
// session are hidden, whatever the command.
std::string ParamsForLog(const BencodedDict& params) {
    // Masking works on a copy, because the handler still has to read the real values from params
    // after the call is logged.
    BencodedDict masked;
    masked.CopyFrom(params);
    for (const char* key :
         {"token", "secret", "key", "link", "invite", "password", "json", "data", "pid_as_token"}) {
        // Keys that were not sent stay out, so the log still shows which parameters the call had.
        // Only the top level of the dictionary is masked by this loop.
        if (masked.Find(key) == nullptr) continue;
        masked.Erase(key);
        masked.SetText(key, "***");
    }
    std::string text = BencEntity::ToJsonString(masked);
    // The second pass works on the finished text, so it also covers what the key list above did
    // not replace.
    MaskSecretsInJson(&text);
    return text;
}

// Hides every value that opens a folder, wherever in the reply it stands.
void MaskReplyValues(BencEntity& entity) {
    // Changes the entity in place, so it must be given a copy that nobody answers with;
    // ReplyForLog passes one it parsed itself.
    static const char* const kHidden[] = {"secret", "read_write", "read_only", "encryption",
                                          "link",   "invite",     "data"};
    // A list has no keys of its own, so only its elements are searched. This matters for replies
    // such as the one of GetFolders, whose root is a list of records.
    if (BencodedList* list = entity.AsList()) {
        for (size_t i = 0; i < list->GetCount(); ++i)
            if (BencEntity* element = list->GetAt(i)) MaskReplyValues(*element);
        return;
    }
    BencodedDict* dict = entity.AsDict();
    // Texts and numbers end the recursion here.
    if (dict == nullptr) return;
    for (const char* key : kHidden) {
        if (dict->Find(key) == nullptr) continue;
        // The whole value goes, even if it is a list or dictionary. Erasing is finished before the
        // loop below starts, so no member is removed while the dictionary is being walked.
        dict->Erase(key);
        dict->SetText(key, "[secret]");
    }
    for (auto& member : *dict) MaskReplyValues(member.second);
}

// The reply as the log shows it.
std::string ReplyForLog(const std::string& reply) {
    // The reply is parsed again from its text, which gives the masking its own tree and leaves the
    // caller's string as it is. Text that does not parse is not logged at all, since its secrets
    // could not be found by key.
    BencJson json(reply.data(), reply.size());
    if (!json.Succeeded() || json.GetResult().GetCount() == 0) return "(not JSON)";
    BencEntity* root = json.GetResult().GetAt(0);
    if (root == nullptr) return "(not JSON)";
    MaskReplyValues(*root);
    std::string text = BencEntity::ToJsonString(*root);
    MaskSecretsInJson(&text);
    return text;
}

}  // namespace

std::string ToJson(const BencEntity& entity) {
    std::string text;
    WriteJsonTo(&text, entity);
    return text;
}

// A null core is replaced by a NullApiCore, so the handlers can use core_ without testing it.
SyncApi::SyncApi(std::shared_ptr<ApiCore> core)
    : core_(core ? std::move(core) : std::make_shared<NullApiCore>()) {
    // In the order of registration; the second column marks the commands
    // that change something and so need the web UI session's token.
    const struct {
        const char* name;
        // A pointer to a member function: Dispatch needs an object, here this, to call it.
        Handler handler;
        bool changes;
    } rows[] = {
        {"get_folders", &SyncApi::GetFolders, false},
        {"add_folder", &SyncApi::AddFolder, true},
        {"add_folder_path", &SyncApi::AddFolderPath, true},
        {"remove_folder", &SyncApi::RemoveFolder, true},
        {"get_folder_hosts", &SyncApi::GetFolderHosts, false},
        {"set_folder_hosts", &SyncApi::SetFolderHosts, true},
        {"get_folder_prefs", &SyncApi::GetFolderPrefs, false},
        {"set_folder_prefs", &SyncApi::SetFolderPrefs, true},
        {"set_folder_path", &SyncApi::SetFolderPath, true},
        {"get_secrets", &SyncApi::GetSecrets, false},
        {"get_os", &SyncApi::GetOs, false},
        {"get_version", &SyncApi::GetVersion, false},
        {"get_speed", &SyncApi::GetSpeed, false},
        {"get_folder_peers", &SyncApi::GetFolderPeers, false},
        {"shutdown", &SyncApi::Shutdown, true},
        {"set_prefs", &SyncApi::SetPrefs, true},
        {"get_prefs", &SyncApi::GetPrefs, false},
        {"get_files", &SyncApi::GetFiles, false},
        {"set_file_prefs", &SyncApi::SetFilePrefs, true},
        // A new invitation is kept with the folder.
        {"generate_link", &SyncApi::GenerateLink, true},
        {"get_folder_users", &SyncApi::GetFolderUsers, false},
        {"set_user_prefs", &SyncApi::SetUserPrefs, true},
        {"get_num_active_torrents", &SyncApi::GetNumActiveTorrents, false},
        {"clean_folder", &SyncApi::CleanFolder, true},
        {"set_debug_options", &SyncApi::SetDebugOptions, true},
        {"get_identity", &SyncApi::GetIdentity, false},
        {"set_identity", &SyncApi::SetIdentity, true},
        {"connect_my_devices", &SyncApi::ConnectMyDevices, true},
        {"disconnect_my_devices", &SyncApi::DisconnectMyDevices, true},
        {"get_my_devices", &SyncApi::GetMyDevices, false},
        {"set_my_devices", &SyncApi::SetMyDevices, true},
        {"add_to_device", &SyncApi::AddToDevice, true},
        {"remove_from_device", &SyncApi::RemoveFromDevice, true},
        {"get_peerid", &SyncApi::GetPeerId, false},
        {"get_requests", &SyncApi::GetRequests, false},
        {"approve_request", &SyncApi::ApproveRequest, true},
        {"cancel_downloading", &SyncApi::CancelDownloading, true},
        {"get_notifications", &SyncApi::GetNotifications, false},
        {"delete_notification", &SyncApi::DeleteNotification, true},
        {"debug_create_marketing_notifications", &SyncApi::DebugCreateMarketingNotifications, true},
        {"set_remote_device_name", &SyncApi::SetRemoteDeviceName, true},
        {"set_local_storage", &SyncApi::SetLocalStorage, true},
        {"get_local_storage", &SyncApi::GetLocalStorage, false},
        {"set_stub_ext_for_file", &SyncApi::SetStubExtForFile, true},
        {"set_md_commands", &SyncApi::SetMdCommands, true},
        {"get_md_commands", &SyncApi::GetMdCommands, false},
        {"set_speed_limits", &SyncApi::SetSpeedLimits, true},
        {"is_syncing", &SyncApi::IsSyncing, false},
        {"remove_path", &SyncApi::RemovePath, true},
        {"simulate_unhandled_exception", &SyncApi::SimulateUnhandledException, true},
        {"get_transfers", &SyncApi::GetTransfers, false},
        {"add_transfer", &SyncApi::AddTransfer, true},
        {"remove_transfer", &SyncApi::RemoveTransfer, true},
        {"add_transfer_path", &SyncApi::AddTransferPath, true},
        {"set_transfer_command", &SyncApi::SetTransferCommand, true},
        {"set_transfer_completed", &SyncApi::SetTransferCompleted, true},
        {"set_transfer_ttl", &SyncApi::SetTransferTtl, true},
        {"set_cloud_credentials", &SyncApi::SetCloudCredentials, true},
        {"test_net_speed", &SyncApi::TestNetworkSpeed, true},
        {"get_max_event_id", &SyncApi::GetMaxEventId, false},
    };
    // emplace keeps the first entry for a name, so a repeated row would be ignored without notice.
    // The map also sorts by name, which means the order of the rows does not show in ListCommands.
    for (const auto& row : rows) commands_.emplace(row.name, Command{row.handler, row.changes});
}

// Runs one command and returns its result code. The reply is emptied first, so a return before the
// handler runs leaves no text from an earlier call. The process id is checked before the name is
// looked up, so a call with a wrong id gets kTokenMismatch even if its command does not exist.
int SyncApi::Dispatch(const std::string& name, BencodedDict& params, std::string* reply) {
    reply->clear();
    // Secrets, links and tokens never reach the log. A script may call
    // thousands of times a second: each call is a line of the detail log only.
    if (IsDebugLogEnabled(kCallLog))
        DebugLog(kCallLog, "APIv1: [%S] <- %S", name.c_str(), ParamsForLog(params).c_str());
    // The check applies only if the caller sent the key; a call without it goes straight on.
    if (Has(params, "pid_as_token")) {
        // A value that is no number reads as 0, which getpid does not return, so it ends as a
        // mismatch.
        int64_t given = Integer(params, "pid_as_token", 0);
        const auto own = static_cast<uint32_t>(getpid());
        // The comparison uses all 64 bits. Narrowing first would let the own id plus 4294967296
        // pass as equal; only the log line below narrows the value.
        if (given != static_cast<int64_t>(own)) {
            DebugLog(LOG_API, "APIv1: got unexpected pid token %u, expected %u",
                     static_cast<uint32_t>(given), own);
            return kTokenMismatch;
        }
    }
    const auto found = commands_.find(name);
    if (found == commands_.end()) return kNoSuchCommand;
    const int code = (this->*found->second.handler)(&params, *reply);
    // Building this line parses the reply and writes it out again, so the log category is tested
    // first to spare that work on ordinary calls.
    if (IsDebugLogEnabled(kCallLog))
        DebugLog(kCallLog, "APIv1: [%S] -> %s", name.c_str(), ReplyForLog(*reply).c_str());
    return code;
}

// The name only matters for kMissingParameter, where it is added to the text if it is not empty.
// Codes without a case of their own, such as kNotApplicable, take the default text.
std::string SyncApi::GetErrorMessage(int code, const std::string& name) const {
    switch (code) {
        case kNoSuchCommand:
            return "Invalid API method name or format.";
        case kMissingParameter:
            return name.empty() ? "Specify all the required parameters"
                                : "Specify all the required parameters for " + name + ".";
        case kInvalidParameter:
            return "Invalid parameter";
        case kDisabled:
            return "API is not enabled";
        default:
            return "Unknown error";
    }
}

// An unknown name counts as changing nothing; Dispatch then refuses it with kNoSuchCommand. A new
// row that alters anything must have its flag set, since this answer comes from the table alone.
bool SyncApi::ChangesState(const std::string& name) const {
    const auto found = commands_.find(name);
    return found != commands_.end() && found->second.changes_state;
}

std::vector<std::pair<std::string, bool>> SyncApi::ListCommands() const {
    std::vector<std::pair<std::string, bool>> names;
    // A row that points to NotAvailable can still be called, but it is left out of the list. The
    // names come out sorted, because they are read from the map.
    for (const auto& [name, command] : commands_)
        if (command.handler != &SyncApi::NotAvailable)
            names.emplace_back(name, command.changes_state);
    return names;
}

// The reply stays empty, as Dispatch left it; the result code alone tells the caller what
// happened.
int SyncApi::NotAvailable(BencodedDict* params, std::string& out) {
    (void)params;
    (void)out;
    LogMessage(LOG_API, "APIv1: the command is not available in this build\n");
    return kNotApplicable;
}

// ---------------------------------------------------------------------------
// Parameters

bool SyncApi::Has(const BencodedDict& params, const char* key) {
    return params.Find(key) != nullptr;
}

// An absent key, a value that is no text and an empty text all give "". A caller that must tell
// them apart asks Has first.
std::string SyncApi::Text(const BencodedDict& params, const char* key) {
    return TextOf(params.Find(key));
}

int64_t SyncApi::Integer(const BencodedDict& params, const char* key, int64_t def) {
    const BencEntity* value = params.Find(key);
    // The default is for an absent key only. A key that is present without a readable number gives
    // 0: with a default of 5, "abc" reads as 0 and "12abc" as 12.
    if (value == nullptr) return def;
    const std::string text = TextOf(value);
    // Up to the first character that is no digit, as far as 64 bits go.
    errno = 0;
    const long long number = strtoll(text.c_str(), nullptr, 10);
    // On overflow strtoll returns the nearest 64-bit limit; that is dropped in favour of 0, so a
    // huge value does not turn into a huge number.
    return errno == ERANGE ? 0 : number;
}

// Leaves *out alone unless it returns true, so a caller's initial value survives a failure. An
// absent key fails too, since it reads as empty text.
bool SyncApi::Id(const BencodedDict& params, const char* key, int64_t* out) {
    const std::string text = Text(params, key);
    // StrToInt64 gets a C string that ends at the first NUL, so what stands behind one would go
    // unseen without this test.
    if (text.empty() || HasNul(text)) return false;
    int64_t number = 0;
    if (StrToInt64(text.c_str(), &number) != kStrToIntOk) return false;
    *out = number;
    return true;
}

bool SyncApi::Unsigned(const BencodedDict& params, const char* key, uint64_t* out) {
    const std::string text = Text(params, key);
    if (text.empty() || HasNul(text)) return false;
    uint64_t number = 0;
    if (StrToUInt64(text.c_str(), &number) != kStrToIntOk) return false;
    *out = number;
    return true;
}

// Out of range is not a failure here: "3000000000" gives 2147483647 and true. Blanks, a leading
// '+' and base prefixes make it false, unlike in Integer or Id.
bool SyncApi::Int32(const BencodedDict& params, const char* key, int32_t* out) {
    int64_t value = 0;
    if (!ReadDecimal(Text(params, key), true, INT32_MIN, INT32_MAX, &value)) return false;
    *out = static_cast<int32_t>(value);
    return true;
}

// The sign is not allowed, so "-1" fails instead of being clamped to 0, while "4294967296" gives
// 4294967295.
bool SyncApi::UInt32(const BencodedDict& params, const char* key, uint32_t* out) {
    int64_t value = 0;
    if (!ReadDecimal(Text(params, key), false, 0, UINT32_MAX, &value)) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

// These names are part of the reply: WriteTransferRecord puts them in "type", so changing one
// changes what clients read.
const char* SyncApi::GetAccessTypeName(int32_t type) {
    switch (type) {
        case 0:
            return "invalid";
        case 1:
            return "read_write";
        case 2:
            return "read_only";
        case 3:
            return "invite";
        case 4:
            return "encryption";
        default:
            return "unknown";
    }
}

bool SyncApi::HasSelector(const BencodedDict& params) {
    return Has(params, "id") || Has(params, "secret");
}

// Code 0 is the plain success answer, as Shutdown and SetDebugOptions use it.
std::string SyncApi::ErrorReply(int64_t code) {
    BencodedDict reply;
    reply.SetInt64("error", code);
    return ToJson(reply);
}

// Splits at both slashes and compares whole components, so "a/../b" and "a\.." are refused while
// "a..b" passes. Empty components, as in "a//b", pass as well, and so does an empty path.
bool SyncApi::IsTreePath(const std::string& path) {
    if (path.find('\0') != std::string::npos) return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        // The last component ends with the path. start then becomes size + 1, which ends the loop.
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

// The delete state exists only on SyncFolder, so a transfer of another type is hidden just for
// being a service folder.
bool SyncApi::IsHidden(const BaseTransfer& transfer) {
    if (transfer.IsServiceFolder()) return true;
    const auto* folder = dynamic_cast<const SyncFolder*>(&transfer);
    return folder != nullptr && folder->IsDeletePending();
}

// ---------------------------------------------------------------------------
// Folder selection

BaseTransfer* SyncApi::FindFolder(const BencodedDict& params) {
    CoreFolders& folders = core_->folders();
    int64_t id = 0;
    // A readable id other than 0 decides alone: if no folder has it, the answer is null and
    // "secret" is not tried. An id that is 0 or unreadable counts as not given, and the secret is
    // used.
    if (Has(params, "id") && Id(params, "id", &id) && id != 0) {
        for (BaseTransfer* folder : folders.GetFolders())
            if (folder != nullptr && folder->GetTransferId() == static_cast<uint64_t>(id))
                return folder;
        return nullptr;
    }
    if (!Has(params, "secret")) return nullptr;
    const std::shared_ptr<SyncSecret> secret = SyncSecret::Create(Text(params, "secret"));
    if (!secret || !secret->IsValid()) return nullptr;
    // The search goes by the share id derived from the secret, not by comparing secret texts.
    return folders.FindFolderByShareId(secret->GetShareId());
}

// Jobs are found by id only. A missing id needs no test of its own, because Id returns false for
// it.
BaseTransfer* SyncApi::FindTransferJob(const BencodedDict& params) {
    int64_t id = 0;
    if (!Id(params, "id", &id) || id == 0) return nullptr;
    for (BaseTransfer* job : core_->GetTransferJobs())
        if (job != nullptr && job->GetTransferId() == static_cast<uint64_t>(id)) return job;
    return nullptr;
}

// Folders are searched first, so a folder wins if a job answers to the same id. The secret can
// only lead to a folder.
BaseTransfer* SyncApi::FindFolderOrJob(const BencodedDict& params) {
    BaseTransfer* found = FindFolder(params);
    return found != nullptr ? found : FindTransferJob(params);
}

uint64_t SyncApi::TransferIdOf(const BaseTransfer& transfer) {
    // The handle of this run: small, so that every JSON reader keeps it whole.
    return transfer.GetTransferId();
}

// ---------------------------------------------------------------------------
// Records

void SyncApi::WriteTransferRecord(BaseTransfer& transfer, BencodedDict& out) {
    const FolderKey* key = transfer.GetFolderKey();
    const std::shared_ptr<SyncFilesController>& controller = transfer.GetFilesController();
    const FolderState& state = transfer.GetFolderState();
    const FolderSizeStats& sizes = transfer.GetSizeStats();
    out.SetInt64("id", static_cast<int64_t>(TransferIdOf(transfer)));
    out.SetText("share_id", key != nullptr ? Base32Encode(key->GetId()) : std::string());
    out.SetInt64("size", static_cast<int64_t>(sizes.GetPayloadSizeOnDisk().GetSize()));
    out.SetInt64("files", static_cast<int64_t>(sizes.GetPayloadSizeOnDisk().GetFiles()));
    out.SetInt64("total_size", static_cast<int64_t>(sizes.GetTotalFolderSize().GetSize()));
    out.SetInt64("total_files", static_cast<int64_t>(sizes.GetTotalFolderSize().GetFiles()));
    out.SetInt64("indexing", controller && transfer.IsIndexing() ? 1 : 0);
    out.SetInt64("error", static_cast<int64_t>(state.GetErrorCode()));
    // The texts are added only while there is a last error, and the advice only if it is not
    // empty, so clients must expect both keys to be absent.
    if (const std::shared_ptr<TransferError> error = state.GetLastError()) {
        out.SetText("error_text", error->GetDescription());
        const std::string advice = error->GetAdvice();
        if (!advice.empty()) out.SetText("error_advice", advice);
    }
    out.SetInt64("up_speed", transfer.GetUpSpeed());
    out.SetInt64("down_speed", transfer.GetDownSpeed());
    out.SetInt64("paused", state.IsPausedBy(FolderState::kAnyPauseReason) ? 1 : 0);
    out.SetInt64("idle", !transfer.IsTransferring() && !transfer.IsIndexing() ? 1 : 0);
    out.SetInt64("loaded", transfer.IsFilesControllerLoaded() ? 1 : 0);
    // A managed key gets neither "secret" nor "type". For the others the real secret goes into the
    // reply, which is why MaskReplyValues must know this key.
    if (key != nullptr && !key->IsManaged()) {
        if (const std::shared_ptr<SyncSecret> secret = key->GetSecret()) {
            out.SetText("secret", secret->GetSecretText());
            out.SetText("type", GetAccessTypeName(secret->GetAccessType()));
        }
    }
}

void SyncApi::WriteFolderRecord(BaseTransfer* transfer, BencodedDict& out) {
    // A null transfer leaves the dictionary as it was.
    if (transfer == nullptr) return;
    WriteTransferRecord(*transfer, out);
    // The cast gives null for a transfer that is no SyncFolder. Such a transfer still gets the
    // common fields, with its plain path as "dir", and stops before the invitations.
    auto* folder = dynamic_cast<SyncFolder*>(transfer);
    out.SetText("dir", folder != nullptr && !folder->GetPrettyPath().empty()
                           ? folder->GetPrettyPath()
                           : transfer->GetPath());
    out.SetInt64("up_diff", static_cast<int64_t>(transfer->GetUpTransferred()));
    out.SetInt64("down_diff", static_cast<int64_t>(transfer->GetDownTransferred()));
    out.SetInt64("selective", transfer->IsSelectiveSync() ? 1 : 0);
    if (folder == nullptr) return;
    if (folder->GetFolderType() == 0) {
        // The list is added before the loop, so a folder of type 0 without invitations shows an
        // empty list, not a missing key.
        BencodedList* invites = out.AddList("invites")->AsList();
        for (const std::shared_ptr<MasterInvite>& invite : folder->GetMasterInvites())
            if (invite && invite->key()) invites->AppendText(invite->key()->GetIdHex().c_str());
    }
    // Without a slave invite the key is left out, so 0 is not used to mean "none".
    if (const std::shared_ptr<SlaveInvite>& invite = folder->GetSlaveInvite())
        out.SetInt64("invite_state", invite->state());
}

// One folder is still wrapped in a list, the same shape GetFolders gives for many; null gives an
// empty list.
std::string SyncApi::FolderToJson(BaseTransfer* folder) {
    BencodedList list;
    if (folder != nullptr) WriteFolderRecord(folder, *list.AppendDict());
    return ToJson(list);
}

void SyncApi::WriteFileRecord(const SyncNodeBase<SyncFileEntry>& node, BencodedDict& out,
                              bool with_children) {
    const SyncFileEntry* entry = node.GetPayload();
    // A node without an entry writes nothing. When it is a child, its dictionary was already
    // appended by the caller, so it appears as an empty one.
    if (entry == nullptr) return;
    out.SetText("name", node.GetName());
    out.SetText("type", SyncFileEntry::TypeToString(entry->GetType()));
    out.SetText("state", SyncFileEntry::StateToString(entry->GetState(false)));
    out.SetInt64("download", entry->IsSelectedForDownload() ? 1 : 0);
    constexpr int32_t kFileType = 1;
    constexpr int32_t kFolderType = 2;
    constexpr int32_t kStreamType = 5;
    const int32_t type = entry->GetType();
    // Pieces and size are written only for these two types and only if the size is not 0, so an
    // empty file has none of the three keys.
    if ((type == kFileType || type == kStreamType) && entry->GetSize() != 0) {
        out.SetInt64("have_pieces", entry->GetHaveCount());
        out.SetInt64("total_pieces", entry->GetTotalPieces());
        out.SetInt64("size", entry->GetSize());
    }
    // The children are written with with_children false, so the listing goes one level deep: a
    // folder inside this one is named, but its own content is not.
    if (with_children && type == kFolderType) {
        BencodedList* files = out.AddList("files")->AsList();
        for (uint32_t i = 0; i < node.GetChildCount(); ++i)
            WriteFileRecord(*node.GetChild(i), *files->AppendDict(), false);
    }
}

// ---------------------------------------------------------------------------
// Folder commands

int SyncApi::GetFolders(BencodedDict* params, std::string& out) {
    if (BaseTransfer* folder = FindFolder(*params)) {
        if (!IsHidden(*folder)) {
            out = FolderToJson(folder);
            return kOk;
        }
    }
    BencodedList list;
    for (BaseTransfer* folder : core_->folders().GetFolders()) {
        // Hidden folders are skipped before AppendDict, so they leave no empty record behind.
        if (folder == nullptr || IsHidden(*folder)) continue;
        WriteFolderRecord(folder, *list.AppendDict());
    }
    out = ToJson(list);
    return kOk;
}
