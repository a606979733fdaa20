/*
 * Backs the JSON-style API of the web UI with named actions whose parameters and replies are
 * bencoded dictionaries. A request enters through Dispatch, which either hands it to a forwarding
 * proxy or looks the name up in the action table, then records the numeric result as "status" in
 * the reply. Parameters arrive as text, so the JSApiParams helpers parse them and tell a missing
 * value from a malformed one. The remaining functions turn core objects into reply fields:
 * secrets, peers and whole folders. One recursive mutex guards the proxy pointer, while the
 * shutdown flag can be read without it.
 */
#include "sync/gui/webui/js_api.h"

#include <sys/statvfs.h>

#include <limits>
#include <utility>

#include "sync/folder_status/folder_state.h"
#include "sync/fs/folder_upkeep.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/gui/ui_front_end.h"
#include "sync/gui/webui/ui_core.h"
#include "sync/keys/acl_users.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/peer_id.h"
#include "sync/keys/sync_secret.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/sync_folder.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/strfmt.h"
#include "sync/util/string/string_parse.h"
#include "sync/util/util_helpers.h"

namespace JSApiParams {

// Fails when the key is missing or holds something other than a string, and then leaves out
// untouched. The copy goes by length, so NUL bytes inside the value survive and the number parsers
// below have to look for them.
bool GetText(const BencodedDict& params, const char* name, std::string* out) {
    const BencEntity* value = params.Find(name);
    if (value == nullptr || !value->IsString()) return false;
    size_t len = 0;
    const char* bytes = value->GetStringBytes(&len);
    out->assign(bytes != nullptr ? bytes : "", bytes != nullptr ? len : 0);
    return true;
}

bool Has(const BencodedDict& params, const char* name) {
    const BencEntity* value = params.Find(name);
    return value != nullptr && value->IsString();
}

// The default applies only when the key is missing or is not a string. Text that is present, even
// if empty, is judged by StrToBool instead.
bool GetBool(const BencodedDict& params, const char* name, bool def) {
    std::string text;
    if (!GetText(params, name, &text)) return def;
    return StrToBool(text);
}

// Returns 1 for a parsed number, 0 when the parameter is missing or not a string, and -1 when the
// text is not a valid number. Only a return of 1 writes to out, so a caller may preload its own
// default. For example, "42" gives 1 and stores 42, while an empty string gives -1.
int GetInt64(const BencodedDict& params, const char* name, int64_t* out) {
    std::string text;
    if (!GetText(params, name, &text)) return 0;
    int64_t value = 0;
    // An embedded NUL would let a prefix pass for the whole text.
    if (text.find('\0') != std::string::npos || text.empty() ||
        StrToInt64(text.c_str(), &value) != kStrToIntOk)
        return -1;
    *out = value;
    return 1;
}

// Same three-way result as GetInt64, for unsigned values.
int GetUInt64(const BencodedDict& params, const char* name, uint64_t* out) {
    std::string text;
    if (!GetText(params, name, &text)) return 0;
    uint64_t value = 0;
    if (text.find('\0') != std::string::npos || text.empty() ||
        StrToUInt64(text.c_str(), &value) != kStrToIntOk)
        return -1;
    *out = value;
    return 1;
}

}  // namespace JSApiParams

// Validates the secret before the first field is set, so a false return leaves the dictionary as
// it was. The read-only form is added only for a read-write secret, and the encrypted form only
// when the secret can encrypt, so readers must expect either key to be absent.
bool WriteSecretFields(BencodedDict& out, const std::string& secret_text) {
    std::shared_ptr<SyncSecret> secret = SyncSecret::Create(secret_text);
    if (!secret || !secret->IsValid()) return false;
    out.SetText("secret", secret->GetSecretText());
    out.SetInt64("secrettype", static_cast<int64_t>(secret->GetAccessType()));
    if (secret->GetAccessType() == ACCESS_READ_WRITE)
        out.SetText("readonlysecret", secret->GetReadOnlySecretText());
    const bool can_encrypt = secret->CanEncrypt();
    out.SetBool("canencrypt", can_encrypt);
    if (can_encrypt) out.SetText("encryptedsecret", secret->GetEncryptedSecretText());
    return true;
}

// The folder may not exist yet, so the path is shortened one component at a time until statvfs
// accepts it. If only /data exists, "/data/new/dir" is tried first, then "/data/new", then
// "/data", whose figure is returned. Paths starting with "cloud:" have no local disk to measure
// and report the largest possible value.
int64_t GetAvailableSpace(const std::string& path) {
    if (path.compare(0, 6, "cloud:") == 0) return std::numeric_limits<int64_t>::max();
    std::string place = path;
    for (;;) {
        struct statvfs info {};
        // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks
        // of 4096 bytes give 4096000.
        if (!place.empty() && statvfs(place.c_str(), &info) == 0)
            return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
        const size_t slash = place.find_last_of('/');
        if (place.empty() || slash == std::string::npos) return 0;
        // The last slash is the leading one, so resizing to it would leave an empty string and
        // skip the root. "/new" therefore becomes "/", and a failure on "/" itself ends the loop
        // with 0.
        if (slash == 0) {
            if (place == "/") return 0;
            place = "/";
        } else {
            place.resize(slash);
        }
    }
}

BaseJSApi::BaseJSApi(std::shared_ptr<UiCore> core, std::shared_ptr<UiFrontEnd> front_end)
    : core_(core ? std::move(core) : std::make_shared<NullUiCore>()),
      front_end_(front_end ? std::move(front_end) : std::make_shared<HeadlessUiFrontEnd>()) {
    RegisterBaseActions();
}

BaseJSApi::~BaseJSApi() = default;

void BaseJSApi::SetShuttingDown() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    shutting_down_.exchange(true);
}

// Installs a proxy or, with null, removes the current one. The assertion expects exactly one of
// the old and new pointers to be set, so swapping proxies means removing the first before
// installing the second. Mode 0 proxies feed requests into Dispatch through the handler; mode 1
// works the other way, with Dispatch forwarding to the proxy.
void BaseJSApi::SetProxy(std::shared_ptr<BaseJSApiProxy> proxy) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    SOFT_ASSERT(static_cast<bool>(proxy) != static_cast<bool>(proxy_));
    proxy_ = std::move(proxy);
    if (!proxy_ || proxy_->GetMode() != 0) return;
    // Throws when the object is not owned by a shared pointer.
    std::weak_ptr<BaseJSApi> weak = shared_from_this();
    // The handler captures a weak pointer because this object owns the proxy; a strong one kept
    // inside the proxy would form a cycle and neither would be freed.
    proxy_->SetHandler([weak](const std::string& name, const BencodedDict& params,
                              BencodedDict& reply, SyncApiActionSource source) -> unsigned int {
        // The locked pointer keeps the API object alive until Dispatch returns.
        std::shared_ptr<BaseJSApi> api = weak.lock();
        if (!api) {
            reply.SetText("error", "API is not available");
            return kFailed;
        }
        return api->Dispatch(name, params, reply, source);
    });
}

unsigned int BaseJSApi::Dispatch(const std::string& name, const BencodedDict& params,
                                 BencodedDict& reply, SyncApiActionSource source) {
    {
        // The lock covers the proxy check and the whole forwarded call, so the proxy cannot be
        // replaced midway. It is released before a local action runs.
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        if (proxy_ && proxy_->GetMode() == 1) {
            const unsigned int result = proxy_->HandleAction(name, params, reply, source);
            reply.SetInt("status", static_cast<int32_t>(result));
            return result;
        }
    }
    auto it = actions_.find(name);
    if (it == actions_.end()) {
        reply.SetText("error", "Unknown action");
        return kUnknown;
    }
    const unsigned int result = it->second(params, reply, source);
    reply.SetInt("status", static_cast<int32_t>(result));
    return result;
}

// Dispatch does not consult the flag itself, so an action that must not run during shutdown has to
// call this first and return when it yields true.
bool BaseJSApi::RefuseWhenShuttingDown(BencodedDict& reply) const {
    if (!shutting_down_.load()) return false;
    reply.SetText("error", "Vudi is shutting down");
    return true;
}

// A missing, malformed or zero id gives null, so callers must check the result. The id is looked
// up among folders unless "isfolder" is present as text and reads as false, which selects a
// transfer job.
BaseTransfer* BaseJSApi::FindTransferForAction(const BencodedDict& params) {
    uint64_t id = 0;
    if (JSApiParams::GetUInt64(params, "id", &id) != 1 || id == 0) return nullptr;
    if (JSApiParams::Has(params, "isfolder") && !JSApiParams::GetBool(params, "isfolder", true))
        return core_->FindTransferJob(id);
    return core_->FindFolderById(id);
}

namespace {

// The peer's transport as the data pipe numbers it: 0 is a relay, 1 TCP,
// 2 to 4 the uTP forms.
constexpr int32_t kRelayTransport = 0;

const char* TransportText(int32_t transport) {
    static const char* const kNames[] = {"relay", "TCP", "uTP", "uTP", "uTP"};
    return transport >= 0 && transport < 5 ? kNames[transport] : "";
}

// An offline peer is reported as direct and has no "transport" key, since its transport number is
// consulted only while it is online. "lastseentime" is the reverse and appears only for offline
// peers.
void WritePeer(const SyncPeer& peer, BencodedDict& out) {
    const bool online = peer.IsOnline();
    out.SetBool("direct", !online || peer.transport() != kRelayTransport);
    if (online) out.SetText("transport", TransportText(peer.transport()));
    out.SetText("name", peer.GetDisplayName());
    out.SetBool("isonline", online);
    const SyncPeer::Figures& figures = peer.figures();
    out.SetInt64("updiff", static_cast<int64_t>(figures.up_bytes));
    out.SetInt64("downdiff", static_cast<int64_t>(figures.down_bytes));
    out.SetInt64("upfiles", static_cast<int64_t>(figures.up_files));
    out.SetInt64("downfiles", static_cast<int64_t>(figures.down_files));
    out.SetInt64("has_files", static_cast<int64_t>(figures.synced_files));
    out.SetInt64("has_files_size", static_cast<int64_t>(figures.synced_bytes));
    out.SetText("id", peer.peer_id().ToHex());
    out.SetText("userid", peer.GetUserIdString());
    out.SetInt64("lastsynctime", peer.last_sync_completed());
    if (!online) out.SetInt64("lastseentime", peer.last_seen());
    out.SetInt64("lastsenttime", peer.last_data_sent());
    out.SetInt64("lastreceivedtime", peer.last_data_received());
    // Codes outside 1 to 300 are not reported, and both error keys are then left out.
    if (peer.error() >= 1 && peer.error() <= 300) {
        out.SetInt("error", peer.error());
        out.SetText("error_str", peer.error_text());
    }
}

}  // namespace

void BaseJSApi::WriteFolderDict(BaseTransfer& transfer, BencodedDict& out) {
    // Written as text because FindTransferForAction accepts an id only in that form, so the UI can
    // send it back unchanged.
    out.SetText("id",
                Strfmt_String("%Lu", static_cast<unsigned long long>(transfer.GetTransferId())));
    const FolderKey* key = transfer.GetFolderKey();
    // Only key type 0 is asked for its secret; a key of another type still contributes its share
    // id below.
    if (key != nullptr && key->GetKeyType() == 0) {
        std::shared_ptr<SyncSecret> secret = key->GetSecret();
        if (secret) WriteSecretFields(out, secret->GetSecretText());
    }
    if (key != nullptr) out.SetText("share_id", key->GetIdHex());
    out.SetInt("status", transfer.GetTransferStatus());
    out.SetBool("is_owner", transfer.CanWrite());
    const FolderState& state = transfer.GetFolderState();
    out.SetInt("error", static_cast<int32_t>(state.GetErrorCode()));
    const std::shared_ptr<SyncFilesController>& files = transfer.GetFilesController();
    // A running scan counts as indexing too, so it raises both this flag and "rescanning".
    out.SetBool("indexing", transfer.IsIndexing() || (files && files->IsScanInProgress()));
    out.SetBool("rescanning", files && files->IsScanInProgress());
    out.SetBool("has_key", key != nullptr && key->IsValid());
    out.SetInt64("up_speed", transfer.GetUpSpeed());
    out.SetInt64("down_speed", transfer.GetDownSpeed());
    out.SetInt64("down_status", transfer.GetCompletionPercent());
    out.SetInt64("up_status", transfer.GetProgressPercent());
    out.SetInt64("down_eta", static_cast<int64_t>(transfer.GetDownEta()));
    out.SetInt64("up_eta", static_cast<int64_t>(transfer.GetUpEta()));
    out.SetBool("paused", state.IsPausedBy(0xFFFFFFFFu));
    out.SetBool("stopped", state.IsStopped());
    // Without a files controller these keys are omitted, whereas the queue figures further down
    // are still written, as zeros.
    if (files) {
        out.SetBool("loading", !transfer.IsFilesControllerLoaded());
        out.SetBool("remoteindexing", false);
        std::vector<SyncFileEntry*> locked;
        files->GetUpkeep().GetLockedFiles(&locked, 1000);
        out.SetInt64("locked_files", static_cast<int64_t>(locked.size()));
    }
    const FolderSizeStats sizes = transfer.GetCombinedSizeStats();
    out.SetInt("tree_files", static_cast<int32_t>(sizes.GetTreeSize().GetFiles()));
    out.SetInt64("tree_size", static_cast<int64_t>(sizes.GetTreeSize().GetSize()));
    out.SetInt("files", static_cast<int32_t>(sizes.GetTotalFolderSize().GetFiles()));
    out.SetInt64("size", static_cast<int64_t>(sizes.GetTotalFolderSize().GetSize()));
    out.SetInt64("local_files", sizes.GetPayloadSizeOnDisk().GetFiles());
    out.SetInt64("local_size", static_cast<int64_t>(sizes.GetPayloadSizeOnDisk().GetSize()));
    out.SetInt("ondisk_files", static_cast<int32_t>(sizes.GetCurrentSizeOnDisk().GetFiles()));
    out.SetInt64("ondisk_size", static_cast<int64_t>(sizes.GetCurrentSizeOnDisk().GetSize()));
    int64_t queue_down_files = 0, queue_down_size = 0, queue_up_files = 0, queue_up_size = 0;
    if (files) {
        // What is left to download is the selected amount minus the payload already on disk: 10
        // files selected and 7 present leave 3. Both sides are made signed before subtracting, so
        // a larger payload gives a negative number instead of wrapping round.
        queue_down_files = static_cast<int64_t>(sizes.GetSelectedSizeOnPeer().GetFiles()) -
                           static_cast<int64_t>(sizes.GetPayloadSizeOnDisk().GetFiles());
        queue_down_size = static_cast<int64_t>(sizes.GetSelectedSizeOnPeer().GetSize()) -
                          static_cast<int64_t>(sizes.GetPayloadSizeOnDisk().GetSize());
        queue_up_files = sizes.GetUnsyncedSizeOnPeer().GetFiles();
        queue_up_size = static_cast<int64_t>(sizes.GetUnsyncedSizeOnPeer().GetSize());
    }
    out.SetInt("queue_download_files", static_cast<int32_t>(queue_down_files));
    out.SetInt64("queue_download_size", queue_down_size);
    out.SetInt("queue_upload_files", static_cast<int32_t>(queue_up_files));
    out.SetInt64("queue_upload_size", queue_up_size);
    out.SetBool("iswritable", key != nullptr && key->CanWrite());
    BencodedList errors;
    state.SerializeErrors(errors);
    out.Insert("errors", errors);
    BencodedList warnings;
    transfer.GetFolderStatePtr()->SerializeWarnings(warnings, false, false);
    out.Insert("warnings", warnings);

    BencodedList peers;
    int32_t online = 0;
    int64_t newest_sync = 0, oldest_sync = 0;
    std::shared_ptr<FolderUsersController> users = transfer.GetUsersController();
    for (const std::shared_ptr<SyncPeer>& peer : transfer.GetPeers()) {
        // Peers that are offline and were never seen are left out, and so take no part in the
        // online count or the sync times.
        if (!peer || (!peer->IsOnline() && peer->last_seen() == 0)) continue;
        // When the folder has a users controller, a peer carrying a user id is listed only if its
        // identity can be found. Peers without a user id are listed regardless.
        if (users && !peer->user_id().empty()) {
            std::shared_ptr<UserIdentity> identity = transfer.GetPeerIdentity(peer->peer_id());
            if (!identity) continue;
        }
        WritePeer(*peer, *peers.AppendDict());
        if (peer->IsOnline()) ++online;
        const int64_t synced = peer->last_sync_completed();
        if (synced > newest_sync) newest_sync = synced;
        // Zero means no completed sync and must not win as the oldest time. Times of 0, 500 and
        // 300 give a newest of 500 and an oldest of 300.
        if (synced != 0 && (oldest_sync == 0 || synced < oldest_sync)) oldest_sync = synced;
    }
    out.Insert("peers", peers);
    out.SetInt("onlinepeerscount", online);
    out.SetInt64("totallastsynccompleted", newest_sync);
    out.SetInt64("firstsynccompleted", oldest_sync);
    if (users && !users->GetUsers().empty()) {
        BencodedList list;
        std::shared_ptr<UserIdentity> own = core_->GetIdentity();
        for (const std::shared_ptr<FolderUser>& user : users->GetUsers()) {
            if (!user || !user->access || !user->access->GetIdentity()) continue;
            const int32_t access = user->GetAccessType();
            if (access == FolderUsersController::kWithdrawn) continue;
            const std::shared_ptr<UserIdentity>& identity = user->access->GetIdentity();
            BencodedDict* entry = list.AppendDict();
            entry->SetText("id", identity->GetUserId());
            entry->SetInt("access", access);
            entry->SetText("name", identity->GetUserName());
            // The folder's own "access" key is set only when the local user is among the listed
            // users. On a local sync copy an owner is shown there as read-write or read-only,
            // depending on CanWrite, while the entry in the user list keeps the owner value.
            if (own && own->GetId() == identity->GetId()) {
                int32_t mine = access;
                if (mine == FolderUsersController::kOwner && transfer.IsLocalSyncCopy())
                    mine = transfer.CanWrite() ? FolderUsersController::kReadWrite
                                               : FolderUsersController::kReadOnly;
                out.SetInt("access", mine);
            }
        }
        out.Insert("users", list);
    }
}
