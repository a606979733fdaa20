/*
 * Gathers change notices for the registered sync folders and turns them into scan requests once
 * they are due. Watcher callbacks, NotifyPathChanged and ScanPath end in DispatchEvent, which
 * keeps one pending event per path; OnSecondsTick takes the due ones, ProcessEvent offers them to
 * the folders containing the path, and RepostEvent takes a later verdict. A tree of path
 * components holds the clients, to find the folders of a path and to put watches on the outermost
 * ones. pending_mutex_ guards the events and the lists of moved and rescan roots, tree_mutex_ the
 * tree. Where both are held, pending_mutex_ comes first; clients scan with neither held.
 */
#include "sync/fs/sync_folder_scanner.h"

#include <algorithm>
#include <utility>

#include "sync/core/run_context.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/path_vector.h"
#include "sync/util/util_helpers.h"

namespace {

// In seconds, like the clock behind `now`. It caps only the doubled wait, never a configured
// delay.
constexpr int64_t kMaxInterval = 10;

}  // namespace

// With no configured delay and no interval yet, the first wait is the event's age: seen at 100 and
// put off at 103 it waits 3 seconds, then 6, then 10 instead of 12. An age of 0 becomes 1, since
// doubling 0 would never grow.
void SyncFolderScanner::PendingEvent::Reschedule(int64_t now, uint32_t delay, bool flag) {
    // A configured delay is used as it is; otherwise the wait doubles up to
    // the cap.
    int64_t d = delay;
    if (d == 0) {
        d = interval != 0 ? interval * 2 : now - first_seen;
        d = std::min(std::max<int64_t>(d, 1), kMaxInterval);
    }
    due = now + d;
    // Clearing both marks makes the event a waiting one again: DispatchEvent no longer sees it as
    // busy or finished, and RepostEvent ignores late reports about it.
    taken = 0;
    done = false;
    interval = d;
    // The flag is sticky: a later request without it does not take it away.
    notification = notification || flag;
}

SyncFolderScanner::SyncFolderScanner(std::weak_ptr<RunContext> context) {
    std::shared_ptr<RunContext> run_context = context.lock();
    // If the context is already gone the path is empty, and Init then sets no delays file.
    Init(run_context ? run_context->storage_path : std::string(), true);
}

SyncFolderScanner::SyncFolderScanner(const std::string& storage_path, bool watch) {
    Init(storage_path, watch);
}

void SyncFolderScanner::Init(const std::string& storage_path, bool watch) {
    // These names are exempt from the internal ignore rules, so IsInternalPath lets their changes
    // through.
    for (const char* name :
         {"IgnoreList", "StreamsList", "transfer_job_status.txt", "root_acl_entry"}) {
        exceptions_.AddPattern(name);
    }
    exceptions_.SetRebuildFromFeeds(false);
    if (!storage_path.empty()) delays_.SetDelaysFile(storage_path + "/FileDelayConfig");
    // Created last: it is handed this object and calls back into it, so the patterns and delays
    // must be in place by then.
    watcher_ = std::make_unique<SyncFolderNotify>(this, watch);
}

SyncFolderScanner::~SyncFolderScanner() {
    // The watcher's threads call back into this object: they stop first.
    watcher_.reset();
    LogMessage(LOG_SCANNER, "SyncFolderScanner: shut down");
}

// ---- folder tree ----

SyncFolderScanner::Node* SyncFolderScanner::FindNode(const std::string& path) {
    // Looks up without creating nodes; the caller holds tree_mutex_. A node that is found may have
    // no holder, being just a step on the way to a deeper folder.
    Node* node = &tree_;
    for (const std::string& component : PathVector(path)) {
        auto it = node->children.find(component);
        if (it == node->children.end()) return nullptr;
        node = it->second.get();
    }
    return node;
}

// Takes the node's own client and those of the whole subtree. Results are appended, so lists
// filled by several calls can name a client more than once.
void SyncFolderScanner::CollectHolders(Node* node, Clients* out) {
    if (node->holder) out->push_back(node->holder);
    for (auto& [name, child] : node->children) CollectHolders(child.get(), out);
}

void SyncFolderScanner::Register(const std::string& path,
                                 const std::shared_ptr<FolderScanClient>& client,
                                 bool subscribe_recursively) {
    // A folder gets a watch only if no folder above it is registered. With /a/b registered, adding
    // /a drops the watch of /a/b and sets one on /a; adding /a/b/c after that sets none.
    std::lock_guard<std::recursive_mutex> guard(tree_mutex_);
    Node* node = &tree_;
    std::vector<Node*> ancestors;
    for (const std::string& component : PathVector(path)) {
        ancestors.push_back(node);
        std::unique_ptr<Node>& child = node->children[component];
        if (!child) child = std::make_unique<Node>();
        node = child.get();
    }
    // Set before the check for a parent, so that HoldersAlong finds this client even when it gets
    // no watch of its own. A client already on this node is replaced.
    node->holder = client;
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
        // The root node never counts as a covering folder; Unregister and HoldersAlong also look
        // only at nodes below it.
        if (*it == &tree_) break;
        if ((*it)->holder) {
            LogAlways("SyncFolderScanner: Not adding notifier for \"%s\", found parent path \"%s\"",
                      path.c_str(), (*it)->holder->GetRootPath().c_str());
            return;
        }
    }
    // Children first, so that the deepest watches go first.
    std::vector<Node*> stack;
    std::vector<Node*> below;
    for (auto& [name, child] : node->children) stack.push_back(child.get());
    while (!stack.empty()) {
        Node* current = stack.back();
        stack.pop_back();
        below.push_back(current);
        for (auto& [name, child] : current->children) stack.push_back(child.get());
    }
    // `below` lists a node ahead of its descendants, so it is read backwards. Holders nested in
    // other holders are removed too, so RemovePath must cope with a path that has no watch.
    for (auto it = below.rbegin(); it != below.rend(); ++it) {
        if (!(*it)->holder) continue;
        std::string root = (*it)->holder->GetRootPath();
        LogAlways("SyncFolderScanner: Removing notifier \"%s\"", root.c_str());
        watcher_->RemovePath(root);
    }
    LogAlways("SyncFolderScanner: Adding notifier \"%s\", name \"%s\", subscribe_recursively = %d",
              path.c_str(), client->GetRootPath().c_str(), subscribe_recursively ? 1 : 0);
    watcher_->AddPath(path);
}

void SyncFolderScanner::Unregister(const std::shared_ptr<FolderScanClient>& client) {
    std::lock_guard<std::recursive_mutex> guard(tree_mutex_);
    // The node is found by the client's present root path, which must therefore still be the path
    // given to Register.
    std::string root = client->GetRootPath();
    Node* node = FindNode(root);
    if (node == nullptr || !node->holder) return;
    node->holder.reset();
    // Folders inside the leaving one that no other folder covers get their
    // own watch back.
    bool covered = false;
    Node* walk = &tree_;
    PathVector components(root);
    for (size_t i = 0; i + 1 < components.size(); ++i) {
        // FindNode has already walked this path, so the lookup finds a child and does not insert
        // an empty one.
        walk = walk->children[components[i]].get();
        if (walk->holder) covered = true;
    }
    // A folder above already reports for everything inside. Otherwise the outermost folders below
    // take over: when /a leaves, /a/b gets a watch and /a/b/c does not.
    if (!covered) {
        std::vector<Node*> stack{node};
        while (!stack.empty()) {
            Node* current = stack.back();
            stack.pop_back();
            if (current->holder) {
                std::string inner = current->holder->GetRootPath();
                LogAlways("SyncFolderScanner: Adding notifier \"%s\"", inner.c_str());
                watcher_->AddPath(inner);
                continue;  // what lies below it is covered by it
            }
            for (auto it = current->children.rbegin(); it != current->children.rend(); ++it) {
                stack.push_back(it->second.get());
            }
        }
    }
    if (!client->IsMobileBackup()) {
        LogAlways("SyncFolderScanner: Removing notifier \"%s\"", root.c_str());
        watcher_->RemovePath(root);
    }
}

// ---- notifications ----

bool SyncFolderScanner::IsInternalPath(const std::string& path) {
    return internal_ignore_.IsIgnored(path) && !exceptions_.Match(path);
}

void SyncFolderScanner::OnNotifyFileChange(const std::string& path) {
    DebugLog(LOG_SCANNER | LOG_DETAIL3, "[OnNotifyFileChange] \"%s\"", path.c_str());
    if (IsInternalPath(path)) return;
    std::lock_guard<std::recursive_mutex> guard(pending_mutex_);
    DispatchEvent(path, true);
}

void SyncFolderScanner::OnNotifyAttrChange(const std::string& path) {
    LogMessage(LOG_SCANNER, "[OnNotifyAttrChange] \"%s\"", path.c_str());
    if (IsInternalPath(path)) return;
    std::lock_guard<std::recursive_mutex> guard(pending_mutex_);
    DispatchEvent(path, true);
}

void SyncFolderScanner::OnNotifyFileRename(const std::string& old_path,
                                           const std::string& new_path) {
    DebugLog(LOG_SCANNER | LOG_DETAIL3, "[OnNotifyFileRename] \"%s\" -> \"%s\"", old_path.c_str(),
             new_path.c_str());
    // With one side internal, the move is treated as a plain change of the other side; with both
    // internal nothing is recorded, not even moved roots.
    bool old_dropped = IsInternalPath(old_path);
    bool new_dropped = IsInternalPath(new_path);
    if (old_dropped && new_dropped) return;
    std::lock_guard<std::recursive_mutex> guard(pending_mutex_);
    if (old_dropped) {
        DispatchEvent(new_path, true);
    } else if (new_dropped) {
        DispatchEvent(old_path, true);
    } else {
        // One event stands for the move, under the new path; the old path is used by ProcessEvent
        // or FinishUntaken. The returned pointer leads into pending_, so it may be used only while
        // pending_mutex_ is held.
        DispatchEvent(new_path, true)->complement = old_path;
    }
    std::lock_guard<std::recursive_mutex> tree_guard(tree_mutex_);
    // Registered folders at or below the old path have lost their place: renaming /a also concerns
    // a folder registered at /a/b. Their clients are told at a later tick.
    if (Node* node = FindNode(old_path)) CollectHolders(node, &moved_roots_);
}

void SyncFolderScanner::OnNotifyRescan(const std::string& root) {
    // Both locks are needed: rescan_roots_ belongs to pending_mutex_, the nodes to tree_mutex_.
    std::lock_guard<std::recursive_mutex> guard(pending_mutex_);
    std::lock_guard<std::recursive_mutex> tree_guard(tree_mutex_);
    if (Node* node = FindNode(root)) CollectHolders(node, &rescan_roots_);
}

// ---- pending events ----

SyncFolderScanner::PendingEvent* SyncFolderScanner::DispatchEvent(const std::string& path,
                                                                  bool flag) {
    // The mutex is recursive, so callers that go on to use the returned event can already hold it.
    std::lock_guard<std::recursive_mutex> guard(pending_mutex_);
    uint32_t delay = delays_.GetDelay(path);
    int64_t now = GetCachedSteadySeconds();
    auto [it, created] = pending_.try_emplace(path);
    PendingEvent& event = it->second;
    if (created) {
        event.first_seen = now;
        event.notification = flag;
        if (delay != 0) {
            event.due = now + delay;
            event.interval = delay;
        }
        return &event;
    }
    // Busy means taken by a tick and not finished. A flagged request only marks a busy event, and
    // pushes a waiting or finished one to a new due time. An unflagged request revives a finished
    // event and leaves others alone.
    bool busy = event.taken != 0 && !event.done;
    if (flag) {
        if (busy) {
            event.notification = true;
        } else {
            event.Reschedule(now, delay, flag);
        }
    } else if (event.taken != 0 && event.done) {
        event.Reschedule(now, delay, flag);
    }
    return &event;
}

// Unlike the watcher callbacks, this and ScanPath do not filter internal paths.
void SyncFolderScanner::NotifyPathChanged(const std::string& path, bool flag) {
    std::lock_guard<std::recursive_mutex> guard(pending_mutex_);
    DispatchEvent(path, flag);
}

void SyncFolderScanner::ScanPath(const std::string& path, bool flag) {
    std::lock_guard<std::recursive_mutex> guard(pending_mutex_);
    DispatchEvent(path, flag);
}

void SyncFolderScanner::RepostEvent(const std::string& path, bool processed) {
    std::lock_guard<std::recursive_mutex> guard(pending_mutex_);
    auto it = pending_.find(path);
    // A report counts only for an event a tick has taken; one rescheduled since then is waiting
    // for its own turn.
    if (it == pending_.end() || it->second.taken == 0) return;
    if (processed) {
        it->second.done = true;
    } else {
        FinishUntaken(path, true);
    }
}

// Closes the event and, if it was a move, posts the old path as an event of its own with the same
// flag. `reported` only selects the log text.
void SyncFolderScanner::FinishUntaken(const std::string& path, bool reported) {
    std::lock_guard<std::recursive_mutex> guard(pending_mutex_);
    auto it = pending_.find(path);
    if (it == pending_.end()) return;
    it->second.done = true;
    if (it->second.complement.empty()) return;
    std::string complement = it->second.complement;
    bool flag = it->second.notification;
    if (reported) {
        LogAlways(
            "SyncFolderScanner: fs event for \"%s\" wasn't processed, posting event for "
            "complement \"%s\" (cb)",
            path.c_str(), complement.c_str());
    } else {
        LogAlways(
            "SyncFolderScanner: fs event for \"%s\" wasn't processed, posting event for "
            "complement \"%s\"",
            path.c_str(), complement.c_str());
    }
    DispatchEvent(complement, flag);
}

// Gives a copy, as the entry may be erased once the lock is released. On false, `out` is
// untouched.
bool SyncFolderScanner::GetPendingEvent(const std::string& path, PendingEvent* out) {
    std::lock_guard<std::recursive_mutex> guard(pending_mutex_);
    auto it = pending_.find(path);
    if (it == pending_.end()) return false;
    *out = it->second;
    return true;
}

// Moved and rescan roots already gathered are kept.
void SyncFolderScanner::ClearPendingEvents() {
    std::lock_guard<std::recursive_mutex> guard(pending_mutex_);
    pending_.clear();
}

void SyncFolderScanner::OnSecondsTick() {
    std::vector<std::string> taken;
    Clients moved;
    Clients rescans;
    {
        std::lock_guard<std::recursive_mutex> guard(pending_mutex_);
        // Work is moved into locals under the lock and carried out after its release, so scans do
        // not hold up incoming notifications.
        rescans.swap(rescan_roots_);
        if (!pending_.empty()) {
            int64_t now = GetCachedSteadySeconds();
            for (auto it = pending_.begin(); it != pending_.end();) {
                // Finished events stay until purgeable, so that a new change to the same path
                // finds the old interval and waits longer.
                if (it->second.IsPurgeable(now)) {
                    it = pending_.erase(it);
                    continue;
                }
                if (it->second.IsDue(now)) {
                    it->second.taken = now;
                    taken.push_back(it->first);
                }
                ++it;
            }
            // OnNotifyFileRename records an event before it gathers roots, under the same lock, so
            // moved roots normally come with a non-empty map. They do not wait for that event to
            // be due.
            moved.swap(moved_roots_);
        }
    }
    for (const std::string& path : taken) ProcessEvent(path);
    for (const std::shared_ptr<FolderScanClient>& client : moved) client->OnRootFolderEvent();
    for (const std::shared_ptr<FolderScanClient>& client : rescans) client->RequestRescan();
}

std::vector<std::shared_ptr<FolderScanClient>> SyncFolderScanner::HoldersAlong(
    const std::string& path) {
    std::lock_guard<std::recursive_mutex> guard(tree_mutex_);
    Clients holders;
    Node* node = &tree_;
    for (const std::string& component : PathVector(path)) {
        auto it = node->children.find(component);
        // The path may go deeper than the tree; the holders met so far, outermost first, are still
        // the answer. The shared pointers keep the clients alive after the lock is released.
        if (it == node->children.end()) break;
        node = it->second.get();
        if (node->holder) holders.push_back(node->holder);
    }
    return holders;
}

SyncFolderScanner::Clients SyncFolderScanner::FoldersContaining(const std::string& path) {
    // A folder's own root is not an event of that folder.
    Clients clients;
    for (const std::shared_ptr<FolderScanClient>& client : HoldersAlong(path)) {
        // Each holder lies on the path, so equal length means the path is its root: for /a/b/c the
        // folder /a/b qualifies, for /a/b it does not.
        if (client->GetRootPath().size() < path.size()) clients.push_back(client);
    }
    return clients;
}

void SyncFolderScanner::ProcessEvent(const std::string& path) {
    const Clients clients = FoldersContaining(path);
    bool flag = false;
    std::string complement;
    {
        std::lock_guard<std::recursive_mutex> guard(pending_mutex_);
        auto it = pending_.find(path);
        // The event may have been cleared since the tick took it; the path is then scanned without
        // flag or complement.
        if (it != pending_.end()) {
            flag = it->second.notification;
            complement = it->second.complement;
        }
    }
    bool untaken = false;
    for (const std::shared_ptr<FolderScanClient>& client : clients) {
        // A refusal does not end the loop: the remaining folders are still asked.
        if (!client->ScanPathNow(path, flag)) {
            FinishUntaken(path, false);
            untaken = true;
        }
    }
    // A move out of one folder into another: the folder that lost the item
    // learns of it only from the old path, which no folder of the new path
    // looks at. (An untaken new path has posted the old one for everyone.)
    if (!complement.empty() && !untaken) {
        // For a move from /a/x to /b/x, folder /b scans the new path and /a the old one. A folder
        // holding both paths is skipped, having been asked already. With the new path outside all
        // folders, `clients` is empty and every folder of the old path is asked.
        for (const std::shared_ptr<FolderScanClient>& client : FoldersContaining(complement)) {
            if (std::find(clients.begin(), clients.end(), client) == clients.end())
                client->ScanPathNow(complement, flag);
        }
    }
    std::lock_guard<std::recursive_mutex> guard(pending_mutex_);
    // Looked up again because the lock was released during the scans. The event is finished even
    // if no folder wanted it; otherwise it would stay busy and later changes could not reschedule
    // it.
    auto it = pending_.find(path);
    if (it != pending_.end()) it->second.done = true;
}

bool SyncFolderScanner::IsIgnoredByAllFolders(const std::string& path) {
    // A folder whose root is the path itself is asked too. With no folder along the path the
    // answer is true.
    for (const std::shared_ptr<FolderScanClient>& client : HoldersAlong(path)) {
        if (!client->IsPathIgnored(path)) return false;
    }
    return true;
}

bool SyncFolderScanner::HasNestedFolder(const std::string& path) {
    if (path.empty() || IsCloudPath(path.c_str())) return false;
    std::lock_guard<std::recursive_mutex> guard(tree_mutex_);
    Node* node = &tree_;
    PathVector components(path);
    for (size_t i = 0; i < components.size(); ++i) {
        auto it = node->children.find(components[i]);
        if (it == node->children.end()) return false;
        node = it->second.get();
        // Only folders strictly above or strictly below count. With just /a/b registered, /a and
        // /a/b/c give true and /a/b gives false. A component missing from the tree ends the
        // search, as nothing can be registered below it.
        if (i + 1 < components.size() && node->holder) return true;
    }
    Clients below;
    for (auto& [name, child] : node->children) CollectHolders(child.get(), &below);
    return !below.empty();
}
