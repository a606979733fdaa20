/*
 * Turns inotify records into callback notifications in two stages joined by a queue. The reader
 * resolves a record's watch number to a path, TranslateLocked makes events of it and keeps the two
 * watch tables in step with moves and new folders, and QueueEvents merges repeated reports. About
 * once a second DispatchOnce takes the queue whole, and Classify compares events with what is on
 * disk now to choose between a change and a rename. Code that needs both mutexes takes
 * state_mutex_ first and queue_mutex_ second; the opposite order could deadlock.
 */
#include "sync/fs/notifier/sync_folder_notify.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "sync/logging/pnlog.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/posix/thread_signal_stack.h"

namespace {

// IN_ONLYDIR and IN_DONT_FOLLOW make a watch on a file or a link fail with ENOTDIR, which
// WatchFolderLocked passes over quietly. IN_EXCL_UNLINK stops events for files that are already
// unlinked but still open.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
constexpr uint32_t kKindBits =
    SyncFolderNotify::kItemIsFile | SyncFolderNotify::kItemIsDir | SyncFolderNotify::kItemIsSymlink;
constexpr uint32_t kChangeBits = SyncFolderNotify::kItemCreated | SyncFolderNotify::kItemRemoved |
                                 SyncFolderNotify::kItemRenamed | SyncFolderNotify::kItemModified;
// How long the second half of a move may lag behind the first.
constexpr int kMovePairWaitMs = 20;
// The scanner counts its delays in whole seconds of the steady clock and
// looks at them as each second begins: a batch handed over just before that
// moment starts its wait there, one handed over just after it would wait a
// whole second more for nothing. So the batches, once a second, come this
// long before each second of the steady clock turns.
constexpr auto kDispatchLead = std::chrono::milliseconds(50);
// Never sooner than this after the last batch.
constexpr auto kDispatchGapMin = std::chrono::milliseconds(500);

// Rounds up to a second, less the lead, at least the minimum gap away. At 10.200 s the sum is
// 10.750, rounded up to 11, so the batch goes at 10.950; at 10.460 the sum is 11.010, so it goes
// at 11.950. The wait thus stays between 0.5 and 1.5 seconds.
std::chrono::steady_clock::time_point NextDispatchTime() {
    const auto earliest = std::chrono::steady_clock::now() + kDispatchGapMin;
    return std::chrono::ceil<std::chrono::seconds>(earliest + kDispatchLead) - kDispatchLead;
}

// The index is the bit number of the flag in the header's enum, so the order must follow it
// without gaps: entry 8 names 0x100, entry 18 names 0x40000.
const char* const kFlagNames[] = {
    "kFSEventStreamEventFlagMustScanSubDirs",
    "kFSEventStreamEventFlagUserDropped",
    "kFSEventStreamEventFlagKernelDropped",
    "kFSEventStreamEventFlagEventIdsWrapped",
    "kFSEventStreamEventFlagHistoryDone",
    "kFSEventStreamEventFlagRootChanged",
    "kFSEventStreamEventFlagMount",
    "kFSEventStreamEventFlagUnmount",
    "kFSEventStreamEventFlagItemCreated",
    "kFSEventStreamEventFlagItemRemoved",
    "kFSEventStreamEventFlagItemInodeMetaMod",
    "kFSEventStreamEventFlagItemRenamed",
    "kFSEventStreamEventFlagItemModified",
    "kFSEventStreamEventFlagItemFinderInfoMod",
    "kFSEventStreamEventFlagItemChangeOwner",
    "kFSEventStreamEventFlagItemXattrMod",
    "kFSEventStreamEventFlagItemIsFile",
    "kFSEventStreamEventFlagItemIsDir",
    "kFSEventStreamEventFlagItemIsSymlink",
};

// The character after the prefix must be a slash, so "/a/b" covers "/a/b/c" but not "/a/bc".
bool IsSameOrBelow(const std::string& path, const std::string& root) {
    return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/');
}

int KindBitCount(uint32_t flags) {
    return __builtin_popcount(flags & kKindBits);
}

}  // namespace

SyncFolderNotify::SyncFolderNotify(SyncFolderNotifyCallback* callback, bool run_threads)
    : callback_(callback) {
    // Non-blocking, so that a read with nothing queued returns at once. On failure the descriptor
    // stays negative, which WatchTreeLocked and the destructor check; the dispatcher still runs,
    // the reader does not.
    inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ < 0) {
        LogMessage(LOG_FS, "SyncFolderNotify: inotify unavailable: %s", strerror(errno));
    }
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (!run_threads) return;
    if (inotify_fd_ >= 0 && wake_fd_ >= 0)
        reader_ = StartThreadWithSignalStack([this] { ReaderThread(); });
    dispatcher_ = StartThreadWithSignalStack([this] { DispatchThread(); });
}

SyncFolderNotify::~SyncFolderNotify() {
    {
        // Set under the mutex, so that the dispatcher cannot test stop_, miss the notification and
        // then sleep until its next deadline.
        std::lock_guard<std::mutex> guard(queue_mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (wake_fd_ >= 0) {
        // The reader may be in a poll without a timeout, which the condition variable cannot end;
        // a readable eventfd does.
        uint64_t one = 1;
        ssize_t written = write(wake_fd_, &one, sizeof(one));
        (void)written;
    }
    // Both threads are joined before the descriptors are closed, since the reader polls and reads
    // them until it ends. Events still queued after the dispatcher's last pass are dropped.
    if (reader_.joinable()) reader_.join();
    if (dispatcher_.joinable()) dispatcher_.join();
    if (inotify_fd_ >= 0) close(inotify_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
}

void SyncFolderNotify::AddPath(const std::string& path) {
    std::vector<Event> unused;
    std::lock_guard<std::mutex> guard(state_mutex_);
    if (std::find(roots_.begin(), roots_.end(), path) != roots_.end()) return;
    // The root is listed before its tree is walked, because NoteLostLocked looks it up there when
    // a watch fails. The walk does not report, so the event vector stays empty.
    roots_.push_back(path);
    WatchTreeLocked(path, false, &unused);
}

void SyncFolderNotify::RemovePath(const std::string& path) {
    std::lock_guard<std::mutex> guard(state_mutex_);
    auto it = std::find(roots_.begin(), roots_.end(), path);
    if (it == roots_.end()) return;
    // Erased first, so that RootOfLocked no longer finds it and only folders under another root
    // are kept. With roots "/a" and "/a/b", removing "/a" leaves the watches of "/a/b" in place.
    roots_.erase(it);
    UnwatchTreeLocked(path, true);
}

std::vector<std::string> SyncFolderNotify::GetWatchedPaths() const {
    std::lock_guard<std::mutex> guard(state_mutex_);
    return roots_;
}

size_t SyncFolderNotify::GetWatchCount() const {
    std::lock_guard<std::mutex> guard(state_mutex_);
    return paths_by_watch_.size();
}

std::string SyncFolderNotify::DescribeFlags(uint32_t flags) {
    std::string text;
    for (size_t bit = 0; bit < sizeof(kFlagNames) / sizeof(kFlagNames[0]); ++bit) {
        if ((flags & (1u << bit)) == 0) continue;
        if (!text.empty()) text += " | ";
        text += kFlagNames[bit];
    }
    return text;
}

// ---- watch tables ----

int SyncFolderNotify::AddWatch(const std::string& path) {
    return inotify_add_watch(inotify_fd_, path.c_str(), kWatchMask);
}

bool SyncFolderNotify::IsRootLocked(const std::string& path) const {
    return std::find(roots_.begin(), roots_.end(), path) != roots_.end();
}

// Roots may be nested, so the longest match wins: with "/a" and "/a/b", the path "/a/b/c" belongs
// to "/a/b". The result is empty when no root covers the path.
std::string SyncFolderNotify::RootOfLocked(const std::string& path) const {
    std::string best;
    for (const std::string& root : roots_) {
        if (IsSameOrBelow(path, root) && root.size() > best.size()) best = root;
    }
    return best;
}

void SyncFolderNotify::NoteLostLocked(const std::string& path) {
    std::string root = RootOfLocked(path);
    if (root.empty()) return;
    // Taken while the caller holds state_mutex_. The set keeps one request per root, however many
    // of its folders fail before the next pass.
    std::lock_guard<std::mutex> guard(queue_mutex_);
    rescan_roots_.insert(root);
}

bool SyncFolderNotify::WatchFolderLocked(const std::string& folder) {
    int wd = AddWatch(folder);
    if (wd < 0) {
        // A folder that vanished meanwhile needs nothing; anything else (the
        // watch limit above all) means changes below it go unseen.
        if (errno != ENOENT && errno != ENOTDIR) {
            LogMessage(LOG_FS, "SyncFolderNotify: cannot watch \"%s\": %s", folder.c_str(),
                       strerror(errno));
            NoteLostLocked(folder);
        }
        return false;
    }
    // The kernel returns the existing number when the same folder is watched again under another
    // path. The old path's entry must then go, or two paths would claim one watch.
    auto known = paths_by_watch_.find(wd);
    if (known != paths_by_watch_.end() && known->second != folder) {
        watches_by_path_.erase(known->second);
    }
    paths_by_watch_[wd] = folder;
    watches_by_path_[folder] = wd;
    return true;
}

void SyncFolderNotify::WatchTreeLocked(const std::string& top, bool report,
                                       std::vector<Event>* out) {
    if (inotify_fd_ < 0 || !WatchFolderLocked(top)) return;
    // Folders are watched before they are listed, so that nothing made in
    // them meanwhile is missed.
    std::vector<std::string> folders{top};
    // An explicit stack instead of recursion, so the depth of the tree does not use up the
    // thread's stack.
    while (!folders.empty()) {
        std::string folder = std::move(folders.back());
        folders.pop_back();
        int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // On success the directory stream owns the descriptor and closedir closes it; only the
        // failure branch closes it by hand.
        DIR* dir = fdopendir(fd);
        if (dir == nullptr) {
            close(fd);
            continue;
        }
        while (struct dirent* entry = readdir(dir)) {
            const char* name = entry->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
            std::string child = folder + "/" + name;
            unsigned char type = entry->d_type;
            // Some file systems leave the type out of the listing, so the item itself is asked. A
            // link must not pass for a folder here, or the walk would try to descend into it.
            if (type == DT_UNKNOWN) {
                SyncFileInfo info = SyncFileInfo::Create(child);
                type = info.IsSymlink() ? DT_LNK : info.IsDirectory() ? DT_DIR : DT_REG;
            }
            if (report) {
                uint32_t kind = type == DT_DIR   ? kItemIsDir
                                : type == DT_LNK ? kItemIsSymlink
                                                 : kItemIsFile;
                out->push_back(Event{child, kItemCreated | kind});
            }
            // A folder that could not be watched is not listed either; WatchFolderLocked has
            // already noted the loss where it matters.
            if (type != DT_DIR || !WatchFolderLocked(child)) continue;
            // A link count of 2 (where the file system keeps one) says the
            // folder, now watched, has no subfolder: listing it can wait for
            // its own events.
            struct stat status;
            // The shortcut is barred when reporting, because a folder without subfolders may still
            // hold files that need their created events.
            bool leaf = !report && fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                        status.st_nlink == 2;
            if (!leaf) folders.push_back(child);
        }
        closedir(dir);
    }
}

void SyncFolderNotify::UnwatchTreeLocked(const std::string& path, bool keep_other_roots) {
    auto it = watches_by_path_.lower_bound(path);
    while (it != watches_by_path_.end() && IsSameOrBelow(it->first, path)) {
        // Asks whether a remaining root still covers this folder, which works because RemovePath
        // has already taken its own root off the list.
        if (keep_other_roots && !RootOfLocked(it->first).empty()) {
            ++it;
            continue;
        }
        // The kernel answers a removal with an IN_IGNORED record. By then the number is out of
        // paths_by_watch_, so the reader skips it.
        if (inotify_fd_ >= 0) inotify_rm_watch(inotify_fd_, it->second);
        paths_by_watch_.erase(it->second);
        it = watches_by_path_.erase(it);
    }
}

// A watch follows the folder itself, not its name, so a move inside the watched area needs new
// paths only, no new watches. From "/r/a" to "/r/b", the entry "/r/a/x" becomes "/r/b/x" with its
// number unchanged. Entries are put back after the loop, so that it cannot meet a path it has just
// written.
void SyncFolderNotify::RenameTreeLocked(const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, int>> moved;
    auto it = watches_by_path_.lower_bound(from);
    while (it != watches_by_path_.end() && IsSameOrBelow(it->first, from)) {
        moved.emplace_back(to + it->first.substr(from.size()), it->second);
        it = watches_by_path_.erase(it);
    }
    for (auto& [path, wd] : moved) {
        paths_by_watch_[wd] = path;
        watches_by_path_[path] = wd;
    }
}

// ---- records to events ----

void SyncFolderNotify::FlushMoveLocked(std::vector<Event>* out) {
    if (!pending_move_.set) return;
    // Moved out of every watched folder: a removal as far as we can see.
    out->push_back(Event{pending_move_.path, kItemRenamed | kItemRemoved | pending_move_.kind});
    // The folder lives on elsewhere with its watches active. Left in place, they would keep
    // reporting changes under the old path.
    if (pending_move_.kind == kItemIsDir) UnwatchTreeLocked(pending_move_.path, false);
    pending_move_ = PendingMove();
}

void SyncFolderNotify::TranslateLocked(const RawRecord& record, std::vector<Event>* out) {
    uint32_t mask = record.mask;
    if (mask & IN_Q_OVERFLOW) {
        // The partner of a held move may be among the lost records, so the half is reported now.
        FlushMoveLocked(out);
        LogMessage(LOG_FS, "SyncFolderNotify: event queue overflowed, rescanning every root");
        std::lock_guard<std::mutex> guard(queue_mutex_);
        rescan_roots_.insert(roots_.begin(), roots_.end());
        return;
    }
    if (mask & IN_IGNORED) return;  // the watch went with its folder
    uint32_t kind = (mask & IN_ISDIR) ? kItemIsDir : kItemIsFile;
    // The kernel tells folders only: an item that arrives (made or moved in)
    // is looked at, so that a link is reported as a link and its move pairs
    // into one rename instead of two unrelated changes.
    if (kind == kItemIsFile && (mask & (IN_MOVED_TO | IN_CREATE))) {
        // The look happens after the event, so an item already gone again keeps the kind file.
        struct stat status;
        if (lstat(record.path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            kind = kItemIsSymlink;
        }
    }
    // Only the very next record can complete a move. After a departure with cookie 7, any other
    // record flushes it as a removal, and an arrival with cookie 7 after that counts as an item
    // from outside.
    if (pending_move_.set && !((mask & IN_MOVED_TO) && record.cookie == pending_move_.cookie)) {
        FlushMoveLocked(out);
    }
    if (mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // Other folders are reported by their parent; only a root needs this.
        if (IsRootLocked(record.path))
            out->push_back(Event{record.path, kRootChanged | kItemIsDir});
        return;
    }
    if (mask & IN_MOVED_FROM) {
        // Held back, not reported, until the partner, another record or the end of the wait
        // decides what it was.
        pending_move_ = PendingMove{record.path, record.cookie, kind, true};
        return;
    }
    if (mask & IN_MOVED_TO) {
        // A move still pending here has the matching cookie, since any other was flushed above.
        // Both halves carry kItemRenamed as their only change bit, which is what Classify requires
        // of a true rename.
        if (pending_move_.set) {
            out->push_back(Event{pending_move_.path, kItemRenamed | pending_move_.kind});
            out->push_back(Event{record.path, kItemRenamed | kind});
            if (kind == kItemIsDir) RenameTreeLocked(pending_move_.path, record.path);
            pending_move_ = PendingMove();
        } else {
            // The added created bit keeps Classify from pairing this arrival with an unrelated
            // departure. A folder from outside brings contents that had no events, so the walk
            // reports them.
            out->push_back(Event{record.path, kItemRenamed | kItemCreated | kind});
            if (kind == kItemIsDir) WatchTreeLocked(record.path, true, out);
        }
        return;
    }
    if (mask & IN_CREATE) {
        out->push_back(Event{record.path, kItemCreated | kind});
        // Items may have been made inside before the watch existed. One seen by both the walk and
        // the new watch is reported twice, and QueueEvents merges the two unless a rename lies
        // between.
        if (kind == kItemIsDir) WatchTreeLocked(record.path, true, out);
        return;
    }
    if (mask & IN_DELETE) {
        out->push_back(Event{record.path, kItemRemoved | kind});
        return;
    }
    if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
        out->push_back(Event{record.path, kItemModified | kind});
        return;
    }
    if (mask & IN_ATTRIB) {
        // inotify does not tell an extended-attribute change from others.
        out->push_back(Event{record.path, kItemInodeMetaMod | kItemXattrMod | kind});
    }
}

void SyncFolderNotify::QueueEvents(std::vector<Event>* events) {
    if (events->empty()) return;
    std::lock_guard<std::mutex> guard(queue_mutex_);
    for (Event& event : *events) {
        // A file made and written reports a creation and every write; like
        // the stream this stands in for, a batch says it once, with every
        // kind of change it saw. Each extra report of one path would hold
        // its scan back another second. Renames keep their place and their
        // pairing: nothing is merged across one.
        if (event.flags & (kItemRenamed | kRootChanged)) {
            merged_.clear();
            queue_.push_back(std::move(event));
            continue;
        }
        // The stored index stays valid because queue_ only grows until DispatchOnce swaps it out
        // and clears merged_ with it. A file created and then written twice leaves one event with
        // 0x100, 0x1000 and 0x10000, that is 0x11100.
        auto [at, fresh] = merged_.try_emplace(event.path, queue_.size());
        if (!fresh) {
            queue_[at->second].flags |= event.flags;
            continue;
        }
        queue_.push_back(std::move(event));
    }
    events->clear();
}

void SyncFolderNotify::QueueRecords(const std::vector<RawRecord>& records) {
    std::vector<Event> events;
    {
        std::lock_guard<std::mutex> guard(state_mutex_);
        for (const RawRecord& record : records) TranslateLocked(record, &events);
        FlushMoveLocked(&events);
    }
    // Called after state_mutex_ is released, as in the reader, so the queue is filled without
    // holding up users of the watch tables.
    QueueEvents(&events);
}

void SyncFolderNotify::ReaderThread() {
    // Records are read in place through a cast, so the buffer needs their alignment.
    alignas(struct inotify_event) char buffer[64 * 1024];
    std::vector<Event> events;
    for (;;) {
        bool waiting_for_pair = false;
        {
            std::lock_guard<std::mutex> guard(state_mutex_);
            waiting_for_pair = pending_move_.set;
        }
        struct pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        // Without a pending move there is no timeout, so an idle reader does not wake. With one,
        // 20 ms of silence makes poll return 0 and the half is flushed below.
        int ready = poll(fds, 2, waiting_for_pair ? kMovePairWaitMs : -1);
        if (ready < 0 && errno != EINTR) break;
        if (fds[1].revents != 0) break;
        if (ready == 0) {
            std::lock_guard<std::mutex> guard(state_mutex_);
            FlushMoveLocked(&events);
        }
        if (fds[0].revents & POLLIN) {
            ssize_t length = read(inotify_fd_, buffer, sizeof(buffer));
            if (length > 0) {
                std::lock_guard<std::mutex> guard(state_mutex_);
                // Records are resolved and translated one by one, under one lock. A folder move
                // updates the tables before the next record is looked up, so later records of that
                // folder get its new path.
                for (char* at = buffer; at < buffer + length;) {
                    auto* raw = reinterpret_cast<struct inotify_event*>(at);
                    // The length covers the name with its padding, so this lands on the next
                    // record. It is advanced before the skips below, which would otherwise loop on
                    // the same record.
                    at += sizeof(struct inotify_event) + raw->len;
                    RawRecord record;
                    record.mask = raw->mask;
                    record.cookie = raw->cookie;
                    if (!(raw->mask & IN_Q_OVERFLOW)) {
                        auto folder = paths_by_watch_.find(raw->wd);
                        // Records of a watch removed meanwhile can still be waiting in the
                        // kernel's queue; they have no path any more.
                        if (folder == paths_by_watch_.end()) continue;
                        if (raw->mask & IN_IGNORED) {
                            // The folder went, and its watch with it.
                            auto by_path = watches_by_path_.find(folder->second);
                            // A folder deleted and made again may already have a new watch under
                            // the same path. Comparing the numbers keeps the late notice for the
                            // old watch from erasing the new entry.
                            if (by_path != watches_by_path_.end() && by_path->second == raw->wd) {
                                watches_by_path_.erase(by_path);
                            }
                            paths_by_watch_.erase(folder);
                            continue;
                        }
                        record.path = folder->second;
                        // No name means the record is about the watched folder itself, and the
                        // path stays that of the folder.
                        if (raw->len > 0 && raw->name[0] != '\0') {
                            record.path += "/";
                            record.path += raw->name;
                        }
                    }
                    TranslateLocked(record, &events);
                }
            }
        }
        QueueEvents(&events);
    }
}

// ---- dispatch ----

void SyncFolderNotify::DispatchThread() {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    while (!stop_) {
        // DispatchOnce locks the same mutex, which is not recursive, so it must be free here. The
        // predicate below ends the wait early only for a stop; new events wait for the deadline.
        lock.unlock();
        DispatchOnce();
        lock.lock();
        wake_.wait_until(lock, NextDispatchTime(), [this] { return stop_; });
    }
}

void SyncFolderNotify::DispatchOnce() {
    std::vector<Event> batch;
    std::set<std::string> rescans;
    {
        std::lock_guard<std::mutex> guard(queue_mutex_);
        // Swapping empties the queue in one short step, so the reader can go on queuing while the
        // callbacks run.
        batch.swap(queue_);
        merged_.clear();
        rescans.swap(rescan_roots_);
    }
    callback_->Lock();
    for (const Event& event : batch) Classify(event);
    // A candidate is given up only in a pass that brought no events. If its partner lands in the
    // next batch, the two can still become one rename.
    if (batch.empty() && !candidate_.path.empty()) {
        callback_->OnNotifyFileChange(candidate_.path);
        candidate_ = Event();
    }
    for (const std::string& root : rescans) {
        LogMessage(LOG_FS, "SyncFolderNotify: events lost below \"%s\", requesting a rescan",
                   root.c_str());
        callback_->OnNotifyRescan(root);
    }
    callback_->Unlock();
}

void SyncFolderNotify::ReportChange(const Event& event, bool present) {
    callback_->OnNotifyFileChange(event.path);
    if (present && (event.flags & kItemXattrMod)) callback_->OnNotifyAttrChange(event.path);
}

void SyncFolderNotify::Classify(const Event& event) {
    uint32_t flags = event.flags;
    DebugLog(LOG_EVENTS | LOG_DETAIL3, "SyncFolderNotify: got event for file %s %s",
             event.path.c_str(), DescribeFlags(flags).c_str());
    bool has_kind = (flags & (kKindBits | kRootChanged)) != 0;
    SOFT_ASSERT(has_kind);
    if (!has_kind) return;
    SyncFileInfo info = SyncFileInfo::Create(event.path, SyncFileInfo::kResolveFinalPath);
    bool exists = info.GetError() == 0 && info.Exists();
    bool present = false;
    // Present means that something exists at the path and is still of a kind the event names. A
    // file replaced by a folder since the event counts as absent.
    if (exists) {
        if ((flags & kItemIsFile) && info.IsFile()) {
            present = true;
        } else if ((flags & kItemIsDir) && info.IsDirectory()) {
            present = true;
        } else if (flags & kItemIsSymlink) {
            present = info.IsSymlink();
        }
    }
    // Anything but a rename is reported at once and leaves the candidate waiting.
    if ((flags & kItemRenamed) == 0) {
        if (flags & kRootChanged) {
            callback_->OnNotifyFileRename(event.path, std::string());
        } else {
            callback_->OnNotifyFileChange(event.path);
        }
        if (present && (flags & kItemXattrMod)) callback_->OnNotifyAttrChange(event.path);
        return;
    }
    if (candidate_.path.empty()) {
        if (present) {
            ReportChange(event, present);
        } else {
            // The item is gone from this path, so this may be the old side of a rename; it is held
            // until a later rename event or an empty pass.
            candidate_ = event;
        }
        return;
    }
    // Two absent paths in a row cannot be one rename, so the older is reported as a change and the
    // newer takes its place.
    if (!present) {
        callback_->OnNotifyFileChange(candidate_.path);
        candidate_ = event;
        return;
    }
    // Two halves with flags 0x10800 each, renamed and file, make a rename. An item moved out
    // carries 0x10a00, with the removed bit, so it and the next arrival are reported as two
    // changes.
    bool pure_pair = (candidate_.flags & kChangeBits) == kItemRenamed &&
                     (flags & kChangeBits) == kItemRenamed && KindBitCount(candidate_.flags) == 1 &&
                     KindBitCount(flags) == 1;
    if (pure_pair) {
        callback_->OnNotifyFileRename(candidate_.path, event.path);
    } else {
        callback_->OnNotifyFileChange(candidate_.path);
        callback_->OnNotifyFileChange(event.path);
    }
    if (flags & kItemXattrMod) callback_->OnNotifyAttrChange(event.path);
    candidate_ = Event();
}
