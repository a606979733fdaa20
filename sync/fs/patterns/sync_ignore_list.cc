/*
 * Builds the pattern sets that decide which paths a folder ignores. Fixed names, placeholder
 * extensions and text pushed by a management client each fill the texts of their own feed, while
 * the file feed only provides the content for a new file. Constructing the list adds the internal
 * names at once; placeholders and defaults join through later calls. Each feed constructor records
 * a type id, and that id is how the placeholder feed is found again for removal.
 */
#include "sync/fs/patterns/sync_ignore_list.h"

#include <memory>

#include "sync/util/file_kinds.h"
#include "sync/util/string/text_replace.h"

namespace {

// Shared by the internal names and the placeholder patterns, so both rank alike; the other feeds
// here set no priority of their own.
constexpr int32_t kInternalPriority = 64;

}  // namespace

const std::vector<std::string>& GetInternalIgnorePatterns() {
    // Patterns with a star and plain names are mixed: ".sync" covers the folder itself, while
    // ".sync.*" needs a further dot and so covers only longer names. "Icon\r" really ends in a
    // carriage return, as the macOS Finder names its custom icon file; trimming it would stop the
    // match.
    static const std::vector<std::string> kPatterns = {
        ".sync",          ".SyncID", ".SyncIgnore", ".SyncArchive", "transfer_job_commit",
        "root_acl_entry", "*.!sync", "*.pns",       ".sync.*",      "*.pnsc",
        "*.pnsd",         "*.pnss",  "*.pnsp",      "*.pnsf",       "*.pnsg",
        "*.pnsi",         "*.pnsa",  "*.pnsv",      "*.pnsz",       "Icon\r",
        "*.download"};
    return kPatterns;
}

const std::vector<std::string>& GetDefaultIgnorePatterns() {
    // Feeds both the template and DefaultsFeed, so a name added here reaches new files and live
    // defaults, but not an IgnoreList file that was already written.
    static const std::vector<std::string> kPatterns = {"$RECYCLE.BIN",
                                                       "$Recycle.Bin",
                                                       "System Volume Information",
                                                       "ehthumbs.db",
                                                       "desktop.ini",
                                                       "Thumbs.db",
                                                       "lost+found",
                                                       ".DocumentRevisions-V100",
                                                       ".TemporaryItems",
                                                       ".fseventsd",
                                                       ".icloud",
                                                       ".iCloud",
                                                       ".DS_Store",
                                                       ".DS_Store?",
                                                       ".Spotlight-V100",
                                                       ".Trashes",
                                                       ".Trash-*",
                                                       ".trashed-*",
                                                       "~*",
                                                       "*~",
                                                       ".~lock.*",
                                                       "*.part",
                                                       "*.filepart",
                                                       ".csync_journal.db",
                                                       ".csync_journal.db.tmp",
                                                       "*.swn",
                                                       "*.swp",
                                                       "*.swo",
                                                       "*.crdownload",
                                                       ".@__thumb",
                                                       ".thumbnails",
                                                       "._*",
                                                       "*.tmp",
                                                       "*.tmp.chck",
                                                       ".dropbox",
                                                       ".dropbox.attr",
                                                       ".dropbox.cache",
                                                       ".streams",
                                                       ".caches",
                                                       ".Statuses",
                                                       ".teamdrive",
                                                       ".SynologyWorkingDirectory",
                                                       "@eaDir",
                                                       "@SynoResource",
                                                       "#SynoRecycle",
                                                       "#snapshot",
                                                       "#recycle",
                                                       ".!@#$recycle",
                                                       "DfsrPrivate"};
    return kPatterns;
}

std::string GetIgnoreListTemplate() {
    std::string text =
        "# IgnoreList is a UTF-8 encoded .txt file that helps you specify single files, paths and "
        "rules \n"
        "# for ignoring during the synchronization job. It supports \"?\" and \"*\" wildcard "
        "symbols.\n"
        "#\n"
        "#\n"
        "# OS generated files #\n";
    // One pattern per line after the header, each closed by a line feed, so text appended later
    // starts on a line of its own.
    for (const std::string& pattern : GetDefaultIgnorePatterns()) text += pattern + "\n";
    return text;
}

SyncIgnoreList::InternalsFeed::InternalsFeed() {
    SetTypeId(FeedTypeId<InternalsFeed>());
    SetPriority(kInternalPriority);
    texts_ = GetInternalIgnorePatterns();
}

SyncIgnoreList::PlaceholdersFeed::PlaceholdersFeed() {
    SetTypeId(FeedTypeId<PlaceholdersFeed>());
    SetPriority(kInternalPriority);
    // The star goes straight before the extension and no dot is added, so each extension must
    // bring its own. The set is read once, at construction; a feed that already exists doesn't
    // follow later changes.
    for (const std::string& extension : GetPlaceholderExtensions()) {
        texts_.push_back("*" + extension);
    }
}

SyncIgnoreList::IgnoreListFeed::IgnoreListFeed(const std::string& path) : FileFeed(path) {
    SetTypeId(FeedTypeId<IgnoreListFeed>());
}

void SyncIgnoreList::IgnoreListFeed::CreateDefaultFile() {
    WriteFile(GetIgnoreListTemplate());
}

SyncIgnoreList::ManagementClientFeed::ManagementClientFeed() {
    // Starts with no patterns and checksum 0; SetText supplies both.
    SetTypeId(FeedTypeId<ManagementClientFeed>());
}

void SyncIgnoreList::ManagementClientFeed::SetText(const std::string& text) {
    // Taken over the text as received, before any replacement, so it identifies the pushed bytes
    // and not the resulting patterns: the same lines with CRLF and with LF give different
    // checksums.
    checksum_ = Crc32(text);
    // Turning CR into LF first leaves one separator to search for; a CRLF becomes two, and the
    // empty line between them is dropped below. As every backslash becomes a slash, it can't serve
    // as an escape in a pushed pattern.
    std::string lines = ReplaceAllCopy(ReplaceAllCopy(text, "\r", "\n"), "\\", "/");
    size_t start = 0;
    // For "a\r\nb", now "a", LF, LF, "b" with size 4: start 0 gives "a", start 2 finds an empty
    // line and skips it, start 3 finds no separator, so end becomes 4 and "b" is taken; start 5
    // then ends the loop. Empty text passes once and adds nothing. Spaces within or around a line
    // are kept as part of the pattern.
    while (start <= lines.size()) {
        size_t end = lines.find('\n', start);
        if (end == std::string::npos) end = lines.size();
        if (end > start) texts_.push_back(lines.substr(start, end - start));
        start = end + 1;
    }
}

SyncIgnoreList::DefaultsFeed::DefaultsFeed() {
    SetTypeId(FeedTypeId<DefaultsFeed>());
    texts_ = GetDefaultIgnorePatterns();
}

SyncIgnoreList::SyncIgnoreList() {
    // Added in the constructor so that no list exists without the internal names, whatever feeds
    // follow.
    AddFeed(std::make_unique<InternalsFeed>());
}

void SyncIgnoreList::EnablePlaceholdersFeed(bool enable) {
    if (enable) {
        AddFeed(std::make_unique<PlaceholdersFeed>());
    } else {
        // Removal goes by type, not by pointer, so no reference to the added feed has to be kept;
        // it relies on the id set in the PlaceholdersFeed constructor.
        RemoveFeed(FeedTypeId<PlaceholdersFeed>());
    }
}

void SyncIgnoreList::ResetDefaults() {
    // The feed goes in before the rebuild so that its patterns are there to be taken up. No file
    // is written, and the internal names stay as they are.
    AddFeed(std::make_unique<DefaultsFeed>());
    Rebuild(true);
}
