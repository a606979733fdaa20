// The ignore list of a folder: the system's own internal names (always, and
// ahead of everything else), placeholder files while the folder works with
// placeholders, the user's "IgnoreList" file, the patterns pushed by a
// management client and the built-in junk-file names. Everything below an
// ignored folder is ignored too.
//
// Threads: as PatternList.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sync/fs/patterns/pattern_list.h"

class SyncIgnoreList : public PatternList {
public:
    // The system's own files; priority 64, so no user negation brings them
    // back.
    class InternalsFeed : public Feed {
    public:
        InternalsFeed();
        std::string GetName() const override { return "InternalsFeed"; }
    };

    class PlaceholdersFeed : public Feed {
    public:
        PlaceholdersFeed();
        std::string GetName() const override { return "PlaceholdersFeed"; }
    };

    // The lines of the folder's "IgnoreList" file; a missing file is written
    // from the template of junk-file names.
    class IgnoreListFeed : public FileFeed {
    public:
        explicit IgnoreListFeed(const std::string& path = std::string());
        bool IsPersistent() const override { return false; }
        std::string GetName() const override { return "IgnoreListFileFeed"; }
        void CreateDefaultFile() override;
    };

    // The text a management client pushed, kept in the folder state.
    class ManagementClientFeed : public Feed {
    public:
        ManagementClientFeed();
        bool IsPersistent() const override { return true; }
        std::string GetName() const override { return "ManagementClientFeed"; }
        // Lines split at CR or LF, '\' turned into '/'; no comment syntax.
        void SetText(const std::string& text);
        uint32_t GetChecksum() const { return checksum_; }

    private:
        uint32_t checksum_ = 0;
    };

    // The junk-file names as a live feed, for folders without a file.
    class DefaultsFeed : public Feed {
    public:
        DefaultsFeed();
        std::string GetName() const override { return "DefaultsFeed"; }
    };

    SyncIgnoreList();

    bool IsIgnored(const std::string& path) { return Match(path); }
    bool IsEntryIgnored(const PathVector& path) { return MatchEntry(path); }
    void EnablePlaceholdersFeed(bool enable);
    void ResetDefaults();
};

// The names of the system's own files and folders.
const std::vector<std::string>& GetInternalIgnorePatterns();
// The usual junk files of operating systems and other tools.
const std::vector<std::string>& GetDefaultIgnorePatterns();
// The text the IgnoreList file is created with (without the byte-order mark).
std::string GetIgnoreListTemplate();
