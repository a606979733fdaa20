/*
 * Answers which paths and entries of a folder its two pattern lists leave out, and writes the
 * answers into the tree as ignored marks. The path questions first turn a path into its
 * root-relative form and then ask the ignore list. The entry questions combine both lists with
 * marks already set on a local entry or parent. Restoring or replacing patterns changes only the
 * lists; the tree follows when a list is applied or reloaded. A named stream copies its owning
 * file's mark, so the ignore list has to be applied before the streams list for streams to see
 * their files' new marks.
 */
#include "sync/fs/folder_pattern_lists.h"

#include <memory>
#include <utility>

#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/logging/pnlog.h"
#include "sync/util/benc_entity.h"
#include "sync/util/file_kinds.h"
#include "sync/util/string/text_replace.h"

namespace {

// The saved form of a list: the dictionary PatternList::Save wrote, or an
// older state that kept the feeds list alone.
void RestoreList(PatternList& list, const BencodedDict& state, const char* key) {
    const PatternList::FeedRegistry registry = MakeFeedRegistry();
    if (const BencodedDict* saved = state.GetDict(key)) {
        list.Load(*saved, registry);
        return;
    }
    // A bare list is wrapped in a dictionary under "feeds", so both saved forms go through the
    // same Load. With neither form under the key, the list is left as it was.
    if (const BencodedList* feeds = state.GetList(key)) {
        BencodedDict wrapped;
        static_cast<BencodedList*>(wrapped.AddList("feeds"))->CopyFrom(*feeds);
        list.Load(wrapped, registry);
    }
}

bool IsSizedKind(const SyncFileEntry& entry) {
    return (entry.GetType() == kEntryFile || entry.GetType() == kEntryStream) &&
           entry.GetSize() > 0;
}

// Marks or clears the entry's ignored flag; a newly ignored entry gives up
// its pieces.
void ApplyIgnoredMark(SyncFileEntry& entry, bool ignored,
                      const FolderPatternLists::PiecesDropped& dropped) {
    // Acting only on a change of the mark makes applying a list twice harmless: an entry already
    // ignored is not reported to `dropped` again.
    const bool was = entry.HasFlag(SyncFileEntry::kIgnored);
    if (ignored && !was) {
        entry.SetIgnored(true);
        // The count has to be read before SetHavePieces clears it. Directories and empty files
        // report 0.
        const uint32_t had = IsSizedKind(entry) ? entry.GetHaveCount() : 0;
        // An ignored file is no longer offered; its pieces are not brought
        // back when the pattern goes.
        if (entry.SetHavePieces(0, nullptr) && dropped) dropped(entry, had);
    } else if (!ignored && was) {
        entry.SetIgnored(false);
    }
}

void DumpPatternList(PatternList& list, const StringSerializable& log_key) {
    LogMessage(LOG_FS, "FC[%O]: ++++++++++++++++++++++++++++", &log_key);
    for (const std::string& text : list.GetPatternTexts())
        LogMessage(LOG_FS, "FC[%O]: \"%s\"", &log_key, text.c_str());
    LogMessage(LOG_FS, "FC[%O]: ++++++++++++++++++++++++++++", &log_key);
}

}  // namespace

void FolderPatternLists::SetRoot(const std::string& root) {
    std::lock_guard<std::mutex> hold(root_mutex_);
    root_ = root;
}

// A path that does not begin with '/' is taken as relative already and passed on unchanged,
// whatever the root is.
bool FolderPatternLists::ToListPath(const std::string& path, std::string* relative) const {
    if (path.empty() || path[0] != '/') {
        *relative = path;
        return !path.empty();
    }
    // The root is copied so the comparison below runs without the lock. With root "/data/f",
    // "/data/f/a/b.txt" gives "a/b.txt", while "/data/f2/x" shares the prefix but has '2' where
    // the separator must be and is refused.
    std::string root;
    {
        std::lock_guard<std::mutex> hold(root_mutex_);
        root = root_;
    }
    // The root itself, and anything outside it, is never ignored.
    if (root.empty() || path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 ||
        path[root.size()] != '/') {
        return false;
    }
    *relative = path.substr(root.size() + 1);
    return true;
}

bool FolderPatternLists::IsPathIgnored(const std::string& path) const {
    std::string relative;
    if (!ToListPath(path, &relative)) return false;
    // The list is locked by itself; asking it changes nothing kept here.
    return const_cast<SyncIgnoreList&>(ignore_).IsIgnored(relative);
}

void FolderPatternLists::MatchIgnoredPaths(const std::vector<std::string>& paths,
                                           std::vector<char>& ignored) const {
    // Refused paths keep their slot as an empty string, so the answers stay aligned with `paths`
    // by index. Whatever the list says of those slots is overwritten with 0 afterwards.
    std::vector<std::string> relative(paths.size());
    std::vector<char> asked(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) asked[i] = ToListPath(paths[i], &relative[i]);
    const_cast<SyncIgnoreList&>(ignore_).MatchEach(relative, ignored);
    for (size_t i = 0; i < paths.size(); ++i)
        if (!asked[i]) ignored[i] = 0;
}

bool FolderPatternLists::IsRemoteEntryIgnored(const SyncFileEntry* local,
                                              const SyncFileEntry& remote) {
    // A mark on the local entry settles the question before either list is asked.
    if (local != nullptr && local->HasFlag(SyncFileEntry::kIgnored)) return true;
    const PathVector path = remote.GetPathVector();
    if (remote.GetType() == kEntryStream && !path.empty()) {
        // A stream's last path component is its own name, so dropping it leaves the file's path:
        // "a/b.txt/s" is asked of the ignore list as "a/b.txt", and "s" of the streams list.
        PathVector owner(path);
        owner.pop_back();
        return !streams_.IsStreamAllowed(remote.GetName()) || ignore_.IsEntryIgnored(owner);
    }
    return ignore_.IsEntryIgnored(path);
}

bool FolderPatternLists::ShouldIgnoreEntry(const SyncFileEntry* parent,
                                           const SyncFileEntry& entry) {
    // With a parent, neither list is consulted: the answer rests on the parent's mark, which must
    // be up to date, and on the entry's own name.
    if (parent != nullptr) {
        return parent->HasFlag(SyncFileEntry::kIgnored) || HasPlaceholderExtension(entry.GetName());
    }
    const PathVector path = entry.GetPathVector();
    if (entry.GetType() == kEntryStream && !path.empty()) {
        PathVector owner(path);
        owner.pop_back();
        // back() must not be called on an empty path, which is what remains when the stream's path
        // had a single component.
        const std::string owner_name = owner.empty() ? std::string() : owner.back();
        return !streams_.IsStreamAllowed(entry.GetName()) || ignore_.IsEntryIgnored(owner) ||
               HasPlaceholderExtension(owner_name);
    }
    return ignore_.IsEntryIgnored(path) || HasPlaceholderExtension(entry.GetName());
}

void FolderPatternLists::RestoreIgnore(const BencodedDict& state) {
    // Runs until RemoveFeed finds no more feeds of this type, and must come before the saved feeds
    // are loaded, or it would remove those as well.
    while (ignore_.RemoveFeed(FeedTypeId<SyncIgnoreList::ManagementClientFeed>())) {
    }
    RestoreList(ignore_, state, "file_ignore_list");
}

void FolderPatternLists::RestoreStreams(const BencodedDict& state) {
    RestoreList(streams_, state, "stream_white_list");
}

bool FolderPatternLists::SetManagementPatterns(const std::string& text) {
    using Feed = SyncIgnoreList::ManagementClientFeed;
    auto* current = static_cast<Feed*>(ignore_.FindFeed(FeedTypeId<Feed>()));
    // Texts are compared by their CRC-32. With no feed in place yet, even an empty text is added
    // and reported as a change.
    if (current != nullptr && current->GetChecksum() == Crc32(text)) return false;
    auto feed = std::make_unique<Feed>();
    feed->SetText(text);
    ignore_.AddFeed(std::move(feed));
    return true;
}

void FolderPatternLists::ApplyIgnoreList(SyncFileEntryTree& tree, const PiecesDropped& dropped) {
    for (SyncNode* node = tree.begin(); node != nullptr; node = node->GetNext()) {
        SyncFileEntry* entry = node->GetEntry();
        // Streams are skipped because their mark also depends on the streams list; clearing it
        // here could undo that list's decision.
        if (entry == nullptr || entry->GetType() == kEntryStream) continue;
        ApplyIgnoredMark(*entry, ignore_.IsEntryIgnored(entry->GetPathVector()), dropped);
    }
}

void FolderPatternLists::ApplyStreamsList(SyncFileEntryTree& tree, const PiecesDropped& dropped) {
    for (SyncNode* node = tree.begin(); node != nullptr; node = node->GetNext()) {
        SyncFileEntry* entry = node->GetEntry();
        if (entry == nullptr || entry->GetType() != kEntryStream) continue;
        const SyncFileEntry* owner = entry->GetParent();
        // A stream without a parent entry is judged by its name alone.
        const bool ignored = !streams_.IsStreamAllowed(entry->GetName()) ||
                             (owner != nullptr && owner->HasFlag(SyncFileEntry::kIgnored));
        ApplyIgnoredMark(*entry, ignored, dropped);
    }
}

void FolderPatternLists::ReloadIgnoreList(SyncFileEntryTree* tree,
                                          const StringSerializable& log_key,
                                          const PiecesDropped& dropped) {
    LogMessage(LOG_FS, "FC[%O]: ignore list contents changed", &log_key);
    DumpPatternList(ignore_, log_key);
    // Without a tree the new patterns are only logged; no entry is marked.
    if (tree) ApplyIgnoreList(*tree, dropped);
    LogMessage(LOG_FS, "FC[%O]: updated ignore list", &log_key);
}

void FolderPatternLists::ReloadStreamsList(SyncFileEntryTree* tree,
                                           const StringSerializable& log_key,
                                           const PiecesDropped& dropped) {
    LogMessage(LOG_FS, "FC[%O]: stream white list contents changed", &log_key);
    DumpPatternList(streams_, log_key);
    if (tree) ApplyStreamsList(*tree, dropped);
    LogMessage(LOG_FS, "FC[%O]: updated stream white list", &log_key);
}
