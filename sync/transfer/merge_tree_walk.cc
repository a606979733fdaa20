// The walk of two folder trees during a merge: the master asks for the node
// hashes of the directories whose hashes differ ("get_nodes"), compares them
// with its own, asks for the entries and subtrees it lacks ("get_files") and
// sends the subtrees the slave lacks; both sides answer with "files" batches
// in depth order and keep the newer version of each entry they receive.
//
// Entries waiting to be sent are held through checked references: the
// files controller applies what peers sent meanwhile, and an entry that
// changed or went before its batch is written is left out (the next merge
// carries its new version).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/peer_names.h"
#include "sync/fs/refused_remote_entries.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/hash_provider.h"
#include "sync/logging/pnlog.h"
#include "sync/transfer/sync_folder_merge_controller.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/net/peer_version.h"

namespace {

// The length test comes first because `text.size() - length` is unsigned and would wrap for a text
// shorter than the suffix. A path ending in "//" also ends in "/", so CollectEntries has to test
// for the longer suffix first.
bool EndsWith(const std::string& text, const char* suffix) {
    const size_t length = strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// Gives an empty vector for a node whose entry hash has no bytes. OnGetNodes sends this value as
// "file" and OnNodes compares the peer's against it, so both sides must take it from here.
ByteVector EntryHashOf(const SyncNode* node) {
    const FileHash& hash = node->GetEntryHash();
    return hash.size() ? ByteVector(hash.data(), hash.size()) : ByteVector();
}

}  // namespace

// Adds one page of a "nodes" answer to what is held for the directory. `more` is replaced by each
// page, negative values counting as 0, while `received` grows. A first page without "children"
// leaves `node` unfilled, and OnNodes then refuses the reply, either for lack of progress or for
// the missing "file" hash. An empty "children" dictionary is a proper answer: the directory simply
// has no children.
void SyncFolderMergeController::PendingNode::Merge(const BencodedDict& reply) {
    more = static_cast<int32_t>(std::max<int64_t>(0, reply.GetInt64("more", 0)));
    const BencodedDict* children = reply.GetDict("children");
    if (children == nullptr) return;
    // The first page is copied whole, as it brings the "file" hash along with the children; later
    // pages add only children.
    if (received == 0) {
        node.CopyFrom(reply);
        received = static_cast<int32_t>(children->GetCount());
        return;
    }
    BencEntity* held = node.Find("children");
    if (held != nullptr && !held->IsDict()) {
        node.Erase("children");
        held = nullptr;
    }
    if (held == nullptr) held = node.AddDict("children");
    BencodedDict* into = held->AsDict();
    // A name already held keeps its first hash but is still counted. `received` is the offset
    // WriteGetNodes sends as "from", so it must follow what the peer has sent, not how many
    // distinct names are held: pages of 100 and 50 make the next offset 150.
    for (const auto& [name, hash] : *children) {
        if (!into->Find(name)) into->InsertCopy(name.c_str(), hash);
        ++received;
    }
}

// The root already ends in a slash, so none is added there: "/" and "a" give "/a", while "/a", "b"
// and "//" give "/a/b//". A doubled slash inside the path must not arise, since at the end of a
// path it means the whole subtree.
std::string SyncFolderMergeController::JoinRequestPath(const std::string& parent,
                                                       const std::string& name,
                                                       const char* suffix) const {
    std::string path = parent == "/" ? std::string("/") : parent + "/";
    return path.append(name).append(suffix);
}

// CollectEntries reads this suffix back, on the peer for a request and here for `paths_to_send_`.
// It takes "*" only when the peer's version lacks "//", so both methods must go by the same
// version test.
const char* SyncFolderMergeController::RecursiveSuffix() const {
    return PeerVersion::SupportsRecursiveSuffix(peer_version_) ? "//" : "*";
}

// ---------------------------------------------------------------------------
// Hash history

bool SyncFolderMergeController::SendFilesFromHistory(const SyncFileEntryTree::RecordedState& state,
                                                     BencodedDict& reply) {
    // An entry is new to the remote when its time is later than the one the recorded state holds
    // for its owner, or when the state does not know the owner. With an owner recorded at 100, an
    // entry at 100 is skipped and one at 101 is sent.
    std::vector<SyncFileEntry*> collected;
    for (SyncNode* node = tree_->begin(); node != nullptr; node = node->GetNext()) {
        SyncFileEntry* entry = node->GetEntry();
        // A node that only holds the way to its children has nothing to send.
        if (entry == nullptr) continue;
        const auto owner = state.owners.find(entry->GetOwner());
        if (owner != state.owners.end() &&
            owner->second >= static_cast<uint64_t>(entry->GetOTime()))
            continue;
        collected.push_back(entry);
    }
    // The reply is still untouched here, so the caller can go on with the ordinary walk after a
    // false result.
    if (collected.empty()) {
        DebugLog(LOG_MERGE,
                 "%sremote hash found in hash history, but no files found, proceeding as usual",
                 LogPrefix().c_str());
        tree_->ClearStates();
        return false;
    }
    DebugLog(LOG_MERGE, "%sremote hash found in hash history, sending %d new file(s) to remote",
             LogPrefix().c_str(), static_cast<int32_t>(collected.size()));
    // The entries go through the shared queue, so those beyond one message's limit stay there for
    // the peer's "get_files_next".
    QueueToSend(collected);
    SortAndWriteFiles(reply);
    return true;
}

// ---------------------------------------------------------------------------
// Nodes

void SyncFolderMergeController::WriteGetNodes(BencodedDict& reply) {
    DebugLog(LOG_MERGE, "%ssending get_nodes message", LogPrefix().c_str());
    reply.SetText("m", "get_nodes");
    BencodedList* paths = reply.AddList("paths")->AsList();
    const bool paged = PeerVersion::SupportsPagedNodes(peer_version_);
    const size_t limit = MaxMessageRequests();
    // Asking does not remove a path: it stays in `pending_nodes_` until OnNodes has its complete
    // answer. Paths beyond the limit, and those the peer left unanswered, are therefore asked for
    // in a later round.
    for (const auto& [path, pending] : pending_nodes_) {
        if (paths->GetCount() >= limit) break;
        if (!paged) {
            paths->AppendText(path.c_str());
            continue;
        }
        BencodedDict* request = paths->AppendDict();
        request->SetText("path", path);
        // Left out for a first page, which OnGetNodes reads as 0.
        if (pending.received != 0) request->SetInt("from", pending.received);
    }
}

// Answers each path with the hash of its own entry and the hashes of its direct children. A peer
// that knows paging gets at most `limit` children per path and asks on from there; an older one
// gets each directory whole, whatever its size.
bool SyncFolderMergeController::OnGetNodes(const BencodedDict& message, BencodedDict& reply) {
    reply.SetText("m", "nodes");
    BencodedDict* nodes = reply.AddDict("nodes")->AsDict();
    const BencodedList* paths = message.GetList("paths");
    if (paths == nullptr) return ReportBadMessage(message);
    // Fresh node hashes for every directory asked for.
    tree_->GetTreeHash();
    const HashProvider* provider = tree_->GetHashProvider();
    const size_t limit = MaxMessageNodes();
    const bool paged = PeerVersion::SupportsPagedNodes(peer_version_);
    size_t total = 0;
    for (size_t i = 0; i < paths->GetCount(); ++i) {
        const BencEntity* element = paths->GetAt(i);
        std::string path;
        int64_t from = 0;
        // Both request forms are taken whatever the peer's version: a dictionary with "path" and
        // "from", or the bare path, which starts at child 0.
        if (const BencodedDict* request = element->AsDict()) {
            path = request->GetText("path");
            from = request->GetInt64("from", 0);
        } else if (element->IsString()) {
            path = paths->GetTextAt(i);
        } else {
            return ReportBadMessage(message);
        }
        SyncNode* node = path.empty() ? nullptr : tree_->Find(path);
        DebugLog(LOG_MERGE | LOG_DETAIL3, "%sprocessing get_nodes message for %s (from: %d)",
                 LogPrefix().c_str(), path.c_str(), static_cast<int32_t>(from));
        if (node == nullptr || from < 0) {
            LogMessage(LOG_MERGE, "%sUnable to find entry for path \"%s\"", LogPrefix().c_str(),
                       path.c_str());
            return ReportBadMessage(message);
        }
        BencodedDict* answer = nodes->AddDict(path.c_str())->AsDict();
        SyncFileEntryTree::WriteHash(*answer, "file", EntryHashOf(node), tree_hash_length_);
        BencodedDict* children = answer->AddDict("children")->AsDict();
        size_t budget = paged ? limit : SIZE_MAX;
        const uint32_t count = node->GetChildCount();
        // An offset beyond the last child is cut to the count and gives an empty final page. With
        // 250 children and a limit of 100, "from" 100 sends children 100 to 199 and "more" 50, and
        // "from" 200 sends the last 50 without "more".
        uint32_t at = static_cast<uint32_t>(std::min<int64_t>(from, count));
        for (; at < count && budget > 0; ++at, --budget, ++total) {
            const SyncNode* child = node->GetChild(at);
            const ByteVector hash = provider ? child->ComputeHash(*provider) : ByteVector();
            SyncFileEntryTree::WriteHash(*children, child->GetName(), hash, tree_hash_length_);
        }
        answer->SetInt64("offset", from);
        if (at < count) answer->SetInt64("more", count - at);
        // The total is tested only after a directory's page is finished, so a message can exceed
        // the limit by part of one page. With a limit of 1000 and three directories of 600
        // children, the second brings the total to 1200 and the third is left out. That is no
        // error, because the asking side still holds the third as pending.
        if (total > limit) {
            DebugLog(LOG_MERGE, "%stoo many nodes to send %d, stopping at %s", LogPrefix().c_str(),
                     static_cast<int32_t>(total), path.c_str());
            return true;
        }
    }
    return true;
}

// Sorts each difference into one of three queues: `pending_nodes_` for children both sides hold
// with different hashes, `paths_to_request_` for entries that differ or are missing here, and
// `paths_to_send_` for children the peer lacks. The next message is chosen in that order, so no
// file is asked for while a directory is still to be compared. When all three are empty the reply
// stays empty.
bool SyncFolderMergeController::OnNodes(const BencodedDict& message, BencodedDict& reply) {
    const BencodedDict* nodes = message.GetDict("nodes");
    if (nodes == nullptr) return ReportBadMessage(message);
    // A reply that answers nothing that was asked would have the master ask
    // the same again for ever.
    if (nodes->GetCount() == 0 && !pending_nodes_.empty()) return ReportBadMessage(message);
    const HashProvider* provider = tree_->GetHashProvider();
    std::shared_ptr<SyncFilesController> controller = files_.lock();
    // The result is not needed; the call brings the node hashes up to date before they are
    // compared below.
    tree_->GetTreeHash();
    for (const auto& [path, value] : *nodes) {
        // Only answers to open questions are taken. A completed path has left `pending_nodes_`, so
        // a second answer for it is refused as well.
        auto pending = pending_nodes_.find(path);
        if (path.empty() || !value.IsDict() || pending == pending_nodes_.end())
            return ReportBadMessage(message);
        const int32_t before = pending->second.received;
        pending->second.Merge(*value.AsDict());
        DebugLog(LOG_MERGE | LOG_DETAIL3, "%sprocessing nodes message for %s (%d/%d)",
                 LogPrefix().c_str(), path.c_str(), pending->second.received, pending->second.more);
        if (!pending->second.IsComplete()) {
            // More announced but nothing new given: no progress is possible.
            if (pending->second.received == before) return ReportBadMessage(message);
            // The directory waits for its remaining pages before anything is compared. Judged now,
            // the children of later pages would look as if the peer lacked them and would be
            // queued for sending.
            continue;
        }
        // The answer is moved out first because the erase destroys the pending node that holds it.
        BencodedDict answer = std::move(pending->second.node);
        pending_nodes_.erase(pending);
        SyncNode* local = tree_->Find(path);
        const ByteVector file = answer.GetByteVector("file");
        if (local == nullptr || file.empty()) return ReportBadMessage(message);
        if (!SameHash(file, EntryHashOf(local)) && !IsRefusedNode(path, file)) {
            DebugLog(LOG_MERGE | LOG_DETAIL3, "%swill request files for %s", LogPrefix().c_str(),
                     path.c_str());
            // Kept under the path without any suffix, here and for missing children below; OnFiles
            // hands these hashes to the intake along with the entries that arrive.
            requested_hashes_[path] = file;
            paths_to_request_.push_back(path);
        }
        const BencodedDict* children = answer.GetDict("children");
        if (children != nullptr) {
            for (const auto& [name, hash] : *children) {
                size_t length = 0;
                const char* bytes = hash.IsString() ? hash.GetStringBytes(&length) : nullptr;
                // A hash that is not a string is treated as empty rather than failing the reply.
                const ByteVector remote = bytes ? ByteVector(bytes, length) : ByteVector();
                if (!IsPlainPeerName(name)) {
                    // Passed over alone, as a "files" message refuses such an
                    // entry alone: were the whole reply refused, every later
                    // merge would stop at this folder and changes elsewhere
                    // would never be asked for. Not remembered by path: such
                    // a name joined to its parent can spell another node's.
                    DebugLog(LOG_MERGE, "%spassed over a child of %s that is no name",
                             LogPrefix().c_str(), path.c_str());
                    continue;
                }
                SyncNode* child = local->FindChild(name.c_str());
                if (child == nullptr) {
                    const std::string below = JoinRequestPath(path, name, "");
                    // Refused before and unchanged since: nothing to ask for.
                    if (IsRefusedNode(below, remote)) continue;
                    // Encrypted names say nothing of the names on this disk:
                    // the entries are judged once their names are read.
                    if (const char* why = controller && !encrypted_
                                              ? controller->Changes().WhyRefusePeerPath(
                                                    PathVector(below.substr(1), '/'))
                                              : nullptr) {
                        // Not even asked for: whatever the peer holds there
                        // cannot be placed here.
                        intake_.Refuse(below, remote, remote, why, true);
                        continue;
                    }
                    requested_hashes_[below] = remote;
                    // The child is missing here, so its entire subtree is asked for at once
                    // instead of being walked level by level.
                    std::string request = below + RecursiveSuffix();
                    DebugLog(LOG_MERGE | LOG_DETAIL3, "%swill request files for %s",
                             LogPrefix().c_str(), request.c_str());
                    paths_to_request_.push_back(std::move(request));
                    continue;
                }
                const ByteVector own = provider ? child->ComputeHash(*provider) : ByteVector();
                // Equal hashes end the descent at this child; nothing below it is asked for or
                // sent.
                if (remote == own) continue;
                std::string below = JoinRequestPath(path, name, "");
                DebugLog(LOG_MERGE | LOG_DETAIL3, "%swill request nodes for %s",
                         LogPrefix().c_str(), below.c_str());
                // A new pending node starts with nothing received, so its first request carries no
                // offset. If the path is already pending, emplace leaves the pages gathered so far
                // in place.
                pending_nodes_.emplace(std::move(below), PendingNode());
            }
        }
        // The opposite direction: children held here that the complete answer does not name are
        // sent with everything below them.
        for (uint32_t i = 0; i < local->GetChildCount(); ++i) {
            const SyncNode* child = local->GetChild(i);
            if (children != nullptr && children->Find(child->GetName())) continue;
            std::string send = JoinRequestPath(path, child->GetName(), RecursiveSuffix());
            DebugLog(LOG_MERGE | LOG_DETAIL3, "%swill send files for %s", LogPrefix().c_str(),
                     send.c_str());
            paths_to_send_.push_back(std::move(send));
        }
    }
    if (!pending_nodes_.empty()) {
        WriteGetNodes(reply);
    } else if (!paths_to_request_.empty()) {
        WriteGetFiles(reply);
    } else if (!paths_to_send_.empty()) {
        PrepareLocalFiles(reply);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Files

void SyncFolderMergeController::WriteGetFiles(BencodedDict& reply) {
    DebugLog(LOG_MERGE, "%ssending get_files message", LogPrefix().c_str());
    reply.SetText("m", "get_files");
    BencodedList* paths = reply.AddList("paths")->AsList();
    // Paths that do not fit stay at the back of the queue, and OnFiles calls this again once the
    // peer has no further batches for the earlier ones.
    size_t take = paths_to_request_.size();
    if (PeerVersion::SupportsPagedFileRequests(peer_version_)) {
        take = std::min(take, MaxMessageRequests());
    } else if (take > kMaxUnpagedRequests) {
        // An older peer takes every path in one message; what does not fit
        // is left for the next merge.
        paths_to_request_.resize(kMaxUnpagedRequests);
        take = kMaxUnpagedRequests;
    }
    for (size_t i = 0; i < take; ++i) {
        paths->AppendText(paths_to_request_.front().c_str());
        paths_to_request_.pop_front();
    }
}

// Entries are gathered for the whole request before any is queued, so a bad message leaves
// `entries_to_send_` as it was.
bool SyncFolderMergeController::OnGetFiles(const BencodedDict& message, BencodedDict& reply) {
    const BencodedList* paths = message.GetList("paths");
    if (paths == nullptr) return ReportBadMessage(message);
    DebugLog(LOG_MERGE, "%sprocessing get_files message with %d paths", LogPrefix().c_str(),
             static_cast<int32_t>(paths->GetCount()));
    std::vector<SyncFileEntry*> collected;
    for (size_t i = 0; i < paths->GetCount(); ++i) {
        if (!paths->GetAt(i)->IsString()) return ReportBadMessage(message);
        const std::string path = paths->GetTextAt(i);
        DebugLog(LOG_MERGE | LOG_DETAIL3, "%swill send files for %s", LogPrefix().c_str(),
                 path.c_str());
        // Entries add up over all paths, repeats included, and those still queued from earlier
        // requests count too. For a tree of 10 nodes the bound is 1020, so the 1021st entry makes
        // the message bad.
        CollectEntries(path, collected);
        // Paths of one request name parts of the tree apart; more than the
        // tree holds is a peer asking for the same again and again.
        if (collected.size() + entries_to_send_.size() > 2 * size_t{tree_->GetNodeCount()} + 1000)
            return ReportBadMessage(message);
    }
    QueueToSend(collected);
    SortAndWriteFiles(reply);
    return true;
}

// The end of the path says what is meant: "/a/b" is that one entry, "/a/b/" what lies below it
// without the node's own entry, and "/a/b//" both. For a peer without "//" support, "/a/b*" means
// the same as "/a/b//"; from a newer peer the star is an ordinary character of the name.
void SyncFolderMergeController::CollectEntries(const std::string& path,
                                               std::vector<SyncFileEntry*>& out) {
    const bool recursive =
        EndsWith(path, "//") ||
        (!PeerVersion::SupportsRecursiveSuffix(peer_version_) && EndsWith(path, "*"));
    const bool recursive_star = recursive && !EndsWith(path, "//");
    // The star is cut off as it is no part of the node's name: "/a/b*" looks up "/a/b".
    SyncNode* node = tree_->Find(recursive_star ? path.substr(0, path.size() - 1) : path);
    // An unknown path adds nothing and does not fail the request, so the other paths are still
    // answered.
    if (node == nullptr) {
        LogMessage(LOG_MERGE, "%sget_files - no entries for path \"%s\"", LogPrefix().c_str(),
                   path.c_str());
        return;
    }
    if (!recursive && !EndsWith(path, "/")) {
        if (SyncFileEntry* entry = node->GetEntry()) out.push_back(entry);
        return;
    }
    const bool own_too = recursive;
    for (SyncNode::_d_iterator it(node); !it.AtEnd(); ++it) {
        if (*it == node && !own_too) continue;
        // Nodes that only lead to their children have nothing to send.
        if (SyncFileEntry* entry = it->GetEntry()) out.push_back(entry);
    }
}

// The queued paths are turned into entries only now, so they reflect the tree after the files
// received in the meantime. All paths can be cleared at once, because whatever exceeds one message
// waits in `entries_to_send_`.
void SyncFolderMergeController::PrepareLocalFiles(BencodedDict& reply) {
    std::vector<SyncFileEntry*> collected;
    for (const std::string& path : paths_to_send_) CollectEntries(path, collected);
    paths_to_send_.clear();
    QueueToSend(collected);
    SortAndWriteFiles(reply);
}

// Raw entry pointers may live only until this call; from here on the queue holds references that
// can tell that an entry is gone. The depth is copied now because sorting may happen after the
// entry itself has disappeared. The pointers must not be null.
void SyncFolderMergeController::QueueToSend(const std::vector<SyncFileEntry*>& entries) {
    for (SyncFileEntry* entry : entries)
        entries_to_send_.push_back(Outgoing{SyncFileEntryRef(entry), entry->GetDepth()});
}

// Sorts the whole queue, leftovers of earlier requests included, so that a directory's entry goes
// out before those below it. Entries of equal depth keep the order in which they were queued.
void SyncFolderMergeController::SortAndWriteFiles(BencodedDict& reply) {
    std::stable_sort(entries_to_send_.begin(), entries_to_send_.end(),
                     [](const Outgoing& a, const Outgoing& b) { return a.depth < b.depth; });
    WriteFilesMessage(reply);
}

void SyncFolderMergeController::WriteFilesMessage(BencodedDict& reply) {
    reply.SetText("m", "files");
    BencodedList* files = reply.AddList("files")->AsList();
    const size_t limit = MaxMessageFiles();
    size_t written = 0;
    while (!entries_to_send_.empty() && written < limit) {
        const SyncFileEntry* entry = entries_to_send_.front().entry.Get();
        entries_to_send_.pop_front();
        // Entries that are gone count as well, so a batch can hold fewer files than the limit, or
        // none, while "more" still tells the peer to go on asking.
        ++written;
        if (entry == nullptr) continue;
        BencodedDict* dict = files->AppendDict();
        // The form the peer's tree holds: encrypted for a peer that keeps
        // only the encrypted form, plain for one that has the key.
        entry->ToPeerDict(*dict, encrypted_, *key_);
    }
    // The count left after this batch. With 250 entries queued and a limit of 100, the three
    // messages carry 150, 50 and no "more"; its absence ends the peer's "get_files_next" requests.
    if (!entries_to_send_.empty())
        reply.SetInt64("more", static_cast<int64_t>(entries_to_send_.size()));
}

// A refusal holds for one path, hash and peer together, so a node whose hash has changed is asked
// for again. Once the files controller is gone nothing counts as refused.
bool SyncFolderMergeController::IsRefusedNode(const std::string& path,
                                              const ByteVector& node_hash) const {
    std::shared_ptr<SyncFilesController> controller = files_.lock();
    return controller &&
           controller->Reports().GetRefused().IsRefusedNode(path, node_hash, peer_id_);
}

// The message carries no position: the queue itself remembers where the last batch ended. It needs
// no new sort, as taking entries from the front keeps the depth order. With an empty queue the
// answer is an empty "files" list without "more".
bool SyncFolderMergeController::OnGetFilesNext(const BencodedDict& /*message*/,
                                               BencodedDict& reply) {
    WriteFilesMessage(reply);
    return true;
}

// Hands a batch to the intake and then picks the next message. The peer's current answer is
// drained first, then further paths are requested, and only then are this side's own entries sent.
// With nothing left to do the reply stays empty.
bool SyncFolderMergeController::OnFiles(const BencodedDict& message, BencodedDict& reply) {
    const BencodedList* files = message.GetList("files");
    if (files == nullptr) return ReportBadMessage(message);
    if (const BencEntity* sig = message.Find("sig")) {
        size_t length = 0;
        // The comma operator makes GetStringBytes fill `length` before it is compared with 64; a
        // value that is not a string is refused before that call.
        if (!sig->IsString() || (sig->GetStringBytes(&length), length) != 64)
            return ReportBadMessage(message);
    }
    DebugLog(LOG_MERGE, "%sprocessing files message with %d files", LogPrefix().c_str(),
             static_cast<int32_t>(files->GetCount()));
    RemoteEntryIntake::Outcome outcome = intake_.Take(*files, origin_, requested_hashes_);
    if (outcome.bad) {
        // One line for the list, however many elements it holds.
        SetError(SE_MC_INVALID_MESSAGE, "Failed to process message 'files'.");
        LogMessage(LOG_MERGE, "%srefused 'files' message: %Lu of its %Lu elements are no entries",
                   LogPrefix().c_str(), static_cast<unsigned long long>(outcome.not_entries),
                   static_cast<unsigned long long>(files->GetCount()));
        return false;
    }
    accepted_ += outcome.taken;
    // Paths the intake wants sent back join those found by OnNodes and go out together through
    // PrepareLocalFiles, once there is nothing more to receive or request.
    for (std::string& path : outcome.send_back) paths_to_send_.push_back(std::move(path));
    if (message.GetInt64("more", 0) >= 1) {
        reply.SetText("m", "get_files_next");
    } else if (!paths_to_request_.empty()) {
        WriteGetFiles(reply);
    } else if (!paths_to_send_.empty()) {
        PrepareLocalFiles(reply);
    }
    return true;
}
