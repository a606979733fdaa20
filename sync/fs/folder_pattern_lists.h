// A folder's two pattern lists, the ignore list and the streams list, the
// questions they answer about paths and entries of the folder, and their
// marks on the folder's tree.
//
// Threads: the lists hold their own recursive locks, so the folder scanner
// asks IsPathIgnored from its own thread; the root it answers for is a copy
// under its own lock. Everything else runs on the core message thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sync/fs/patterns/stream_lists.h"
#include "sync/fs/patterns/sync_ignore_list.h"

class BencodedDict;
class StringSerializable;
class SyncFileEntry;
class SyncFileEntryTree;

class FolderPatternLists {
public:
    // An entry newly ignored gave up its pieces; it had `had` of them.
    using PiecesDropped = std::function<void(SyncFileEntry& entry, uint32_t had)>;

    SyncIgnoreList& Ignore() { return ignore_; }
    StreamWhiteList& Streams() { return streams_; }

    // The root the lists' questions are answered for.
    void SetRoot(const std::string& root);
    // The path as the lists know it (relative to the root); false when the
    // lists never ignore it (the root itself, outside the root, empty).
    bool ToListPath(const std::string& path, std::string* relative) const;
    bool IsPathIgnored(const std::string& path) const;
    // IsPathIgnored for many paths under one hold of the list's lock; each
    // answer is 0 or 1, in the paths' order.
    void MatchIgnoredPaths(const std::vector<std::string>& paths, std::vector<char>& ignored) const;
    // The local entry is ignored, or the lists leave the peer's path (a
    // stream: its name or its file) out.
    bool IsRemoteEntryIgnored(const SyncFileEntry* local, const SyncFileEntry& remote);
    // The parent's ignored mark and placeholder names; without a parent, the
    // lists (a named stream by its name and its owning file's path).
    bool ShouldIgnoreEntry(const SyncFileEntry* parent, const SyncFileEntry& entry);

    // The feeds saved under "file_ignore_list" (restoring twice does not
    // stack the management server's feeds).
    void RestoreIgnore(const BencodedDict& state);
    // The feeds saved under "stream_white_list".
    void RestoreStreams(const BencodedDict& state);
    // Patterns pushed by the management server; false when the same text
    // is in place already.
    bool SetManagementPatterns(const std::string& text);

    // Marks the tree's entries the ignore list matches ignored and clears
    // the mark of those it no longer matches (streams excepted).
    void ApplyIgnoreList(SyncFileEntryTree& tree, const PiecesDropped& dropped);
    // The same for the named streams, by the streams list and the owning
    // file's mark.
    void ApplyStreamsList(SyncFileEntryTree& tree, const PiecesDropped& dropped);

    // A list's new contents, logged with its patterns, applied to the tree
    // (when there is one).
    void ReloadIgnoreList(SyncFileEntryTree* tree, const StringSerializable& log_key,
                          const PiecesDropped& dropped);
    void ReloadStreamsList(SyncFileEntryTree* tree, const StringSerializable& log_key,
                           const PiecesDropped& dropped);

private:
    SyncIgnoreList ignore_;
    StreamWhiteList streams_;
    mutable std::mutex root_mutex_;
    std::string root_;
};
