#include "sync/fs/remote_entry_intake.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/fs/jobs/entry_job_controller.h"
#include "sync/fs/peer_names.h"
#include "sync/fs/refused_remote_entries.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/hash_provider.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/util/digest/base_hash.h"

namespace {

// The components of the path of an entry's peer form as the peer wrote
// them (a component that is no string as an empty one); empty when it has
// none.
std::vector<std::string> RawPathNames(const BencodedDict& entry) {
    const BencodedDict* main = entry.GetDict("main");
    const BencodedList* path = main ? main->GetList("path") : nullptr;
    std::vector<std::string> names;
    for (size_t i = 0; path != nullptr && i < path->GetCount(); ++i) {
        size_t length = 0;
        const char* bytes = path->GetAt(i)->GetStringBytes(&length);
        names.emplace_back(bytes != nullptr ? std::string(bytes, length) : std::string());
    }
    return names;
}

// Why a path as the peer wrote it is refused whatever it decodes to; null
// when every component is a plain name. A component holding a NUL byte would
// be read as a shorter name by the text readers.
const char* WhyRefuseRawPath(const std::vector<std::string>& names) {
    for (const std::string& name : names)
        if (name.find('\0') != std::string::npos) return "a name holds a NUL byte";
    for (const std::string& name : names)
        if (!IsPlainPeerName(name)) return "a component of its path is no name";
    return nullptr;
}

ByteVector DigestOf(const BencodedDict& entry, const HashProvider* provider) {
    if (provider == nullptr) return ByteVector();
    const ByteVector bytes = BencEntity::SerializeToByteVector(entry);
    std::unique_ptr<BaseHash> hash = provider->CreateHash0();
    hash->UpdateVector(bytes);
    return hash->Final();
}

}  // namespace

RemoteEntryIntake::RemoteEntryIntake(std::weak_ptr<SyncFilesController> files,
                                     SyncFileEntryTree* tree, bool encrypted,
                                     std::shared_ptr<FolderKey> key, std::string folder_path,
                                     std::string log_prefix,
                                     std::shared_ptr<GeneralSettings> general)
    : files_(std::move(files)),
      tree_(tree),
      encrypted_(encrypted),
      key_(std::move(key)),
      folder_path_(std::move(folder_path)),
      log_prefix_(std::move(log_prefix)),
      general_(GeneralSettingsOrProcess(std::move(general))) {}

RemoteEntryIntake::Outcome RemoteEntryIntake::Take(
    const BencodedList& files, const std::shared_ptr<EntryOrigin>& origin,
    const std::map<std::string, ByteVector>& requested) {
    Outcome outcome;
    std::shared_ptr<SyncFilesController> controller = files_.lock();
    const int32_t acl_mode = controller ? controller->Policy().GetPosixAclMode() : 0;
    // Counted before anything is read: a list of such elements would
    // otherwise make an entry, a digest and a log line of each of them.
    for (size_t i = 0; i < files.GetCount(); ++i)
        if (!IsEntryShape(*files.GetAt(i))) ++outcome.not_entries;
    if (outcome.not_entries != 0) {
        outcome.bad = true;
        return outcome;
    }
    std::vector<std::unique_ptr<SyncFileEntry>> taken;
    for (size_t i = 0; i < files.GetCount(); ++i) {
        const BencodedDict* dict = files.GetDictAt(i);
        // An entry this device cannot take is refused alone: were the whole
        // list refused, the peer would send it again at every merge and the
        // other entries would never arrive.
        std::unique_ptr<SyncFileEntry> remote = Read(*dict, controller.get(), acl_mode, requested);
        if (!remote) continue;
        const PathVector* path = remote->GetOwnPathVector();
        // An encrypted entry is read under its names: the folder's own tree
        // holds the entry the tree under encrypted names borrows.
        SyncFileEntryTree* own =
            encrypted_ ? (controller ? controller->GetTree() : nullptr) : tree_;
        SyncNode* node = own ? own->GetRoot() : nullptr;
        for (size_t c = 0; node != nullptr && c < path->size(); ++c)
            node = node->FindChild((*path)[c].c_str());
        SyncFileEntry* local = node ? node->GetEntry() : nullptr;
        if (local != nullptr) {
            const bool same_signature = memcmp(local->GetSig(), remote->GetSig(), 64) == 0;
            if (local->IsNewerThan(*remote, *key_, encrypted_) && !same_signature) {
                DebugLog(LOG_MERGE | LOG_DETAIL3,
                         "%sLocal file %s is newer than remote t:%d/%d ot:%Lu/%Lu o:%s/%s",
                         log_prefix_.c_str(), local->GetPath().c_str(),
                         static_cast<int32_t>(local->GetTime()),
                         static_cast<int32_t>(remote->GetTime()),
                         static_cast<unsigned long long>(local->GetOTime()),
                         static_cast<unsigned long long>(remote->GetOTime()),
                         local->GetOwner().ToHex().c_str(), remote->GetOwner().ToHex().c_str());
                // Sent by the path the merged tree knows it by.
                std::string send(1, '/');
                if (encrypted_) {
                    const std::vector<std::string> names = RawPathNames(*dict);
                    for (size_t c = 0; c < names.size(); ++c)
                        send.append(c == 0 ? "" : "/").append(names[c]);
                } else {
                    send.append(path->Join('/'));
                }
                DebugLog(LOG_MERGE | LOG_DETAIL3, "%swill send file %s", log_prefix_.c_str(),
                         send.c_str());
                outcome.send_back.push_back(std::move(send));
                continue;
            }
            if (same_signature) continue;
            DebugLog(LOG_MERGE | LOG_DETAIL3,
                     "%sLocal file %s is older than remote t:%d/%d ot:%Lu/%Lu o:%s/%s",
                     log_prefix_.c_str(), local->GetPath().c_str(),
                     static_cast<int32_t>(local->GetTime()),
                     static_cast<int32_t>(remote->GetTime()),
                     static_cast<unsigned long long>(local->GetOTime()),
                     static_cast<unsigned long long>(remote->GetOTime()),
                     local->GetOwner().ToHex().c_str(), remote->GetOwner().ToHex().c_str());
        }
        taken.push_back(std::move(remote));
    }
    outcome.taken = static_cast<int32_t>(taken.size());
    // The controller checks the signatures, then queues the jobs.
    if (controller && !taken.empty()) controller->AddRemoteFiles(taken, origin);
    return outcome;
}

bool RemoteEntryIntake::IsEntryShape(const BencEntity& element) {
    const BencodedDict* dict = element.AsDict();
    return dict != nullptr && dict->GetDict("main") != nullptr;
}

std::unique_ptr<SyncFileEntry> RemoteEntryIntake::Read(
    const BencodedDict& dict, SyncFilesController* controller, int32_t acl_mode,
    const std::map<std::string, ByteVector>& requested) {
    const std::vector<std::string> names = RawPathNames(dict);
    const std::string raw = RefusedRemoteEntries::PathKey(names);
    const HashProvider* provider = tree_ ? tree_->GetHashProvider() : nullptr;
    RefusedRemoteEntries* refused = controller ? &controller->Reports().GetRefused() : nullptr;
    ByteVector digest;
    if (refused && refused->HasPath(raw)) {
        digest = DigestOf(dict, provider);
        // Logged when it was refused first.
        if (refused->IsRefused(raw, digest)) return nullptr;
    }
    const auto asked = requested.find(raw);
    const ByteVector node_hash = asked != requested.end() ? asked->second : ByteVector();
    const char* why = WhyRefuseRawPath(names);
    bool for_path = why != nullptr;
    std::unique_ptr<SyncFileEntry> remote;
    if (why == nullptr) {
        // Placed under this folder's root: the jobs that apply the entry
        // refuse a path outside it.
        remote = std::make_unique<SyncFileEntry>(*key_, folder_path_, dict, acl_mode, '/',
                                                 general_.get());
        const PathVector* path = remote->GetOwnPathVector();
        if (remote->GetState() == 0 || path == nullptr || path->empty()) {
            why = "it cannot be read";
        } else {
            // The controller's verdict tests the names with the rest of the
            // path; without one the names alone are judged.
            if (controller != nullptr) {
                why = controller->Changes().WhyRefusePeerPath(*path);
            } else {
                for (const std::string& name : *path)
                    if (!IsPlainPeerName(name)) why = "a component of its path is no name";
            }
            for_path = why != nullptr;
        }
    }
    if (why == nullptr) return remote;
    if (digest.empty()) digest = DigestOf(dict, provider);
    // A bad path is the entry's for good: the node hash keeps it from being
    // asked for again. An entry that cannot be read now (one stamped ahead
    // of this clock) may be taken later: it is asked for again, only not
    // logged again.
    Refuse(raw, digest, for_path ? node_hash : ByteVector(), why, for_path);
    return nullptr;
}

void RemoteEntryIntake::Refuse(const std::string& path, const ByteVector& digest,
                               const ByteVector& node_hash, const char* why, bool for_path) {
    if (std::shared_ptr<SyncFilesController> controller = files_.lock()) {
        RefusedRemoteEntries& refused = controller->Reports().GetRefused();
        const bool known = for_path && refused.HasPath(path);
        if (!refused.Remember(path, digest, node_hash) || known) return;
    }
    LogMessage(LOG_MERGE, "%srefused remote entry \"%s\": %s", log_prefix_.c_str(),
               RefusedRemoteEntries::Shown(path).c_str(), why);
}
