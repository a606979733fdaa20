// Two more pattern lists of a folder. StreamWhiteList says which extended
// attributes (named streams) of a file are synchronised: a name is when the
// list matches it. CustomDelaysList gives a changed path a delay in seconds
// before the scanner hands it on; its patterns and delays come from a JSON
// object of pattern -> seconds in the storage folder's "FileDelayConfig".
//
// Threads: as PatternList.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "sync/fs/patterns/pattern_list.h"

class StreamWhiteList : public PatternList {
public:
    // The lines of the folder's "StreamsList" file, written from the template
    // when missing.
    class StreamWhiteListFeed : public FileFeed {
    public:
        explicit StreamWhiteListFeed(const std::string& path = std::string());
        bool IsPersistent() const override { return false; }
        std::string GetName() const override { return "StreamWhiteListFileFeed"; }
        void CreateDefaultFile() override;
    };

    // Every stream.
    class AllFeed : public Feed {
    public:
        AllFeed();
        std::string GetName() const override { return "AllStreamsFeed"; }
    };

    // The names the StreamsList template lists.
    class DefaultsFeed : public Feed {
    public:
        DefaultsFeed();
        std::string GetName() const override { return "StreamWhileListDefaultsFeed"; }
    };

    StreamWhiteList() = default;

    bool IsStreamAllowed(const std::string& name) { return Match(name); }
};

// The text the StreamsList file is created with (without the byte-order mark).
std::string GetStreamsListTemplate();

class CustomDelaysList : public PatternList {
public:
    using Delays = std::map<uint64_t, uint32_t>;

    class DelaysListFeed : public FileFeed {
    public:
        DelaysListFeed();
        DelaysListFeed(const std::string& path, std::shared_ptr<Delays> delays);
        bool IsPersistent() const override { return false; }
        std::string GetName() const override { return "DelaysListFileFeed"; }
        void CreateDefaultFile() override;
        // One JSON object; its members in key order become the texts, their
        // integer values the delays. Anything else gives neither.
        void ParseFile(const char* bytes, size_t length) override;

    private:
        std::shared_ptr<Delays> delays_;
    };

    CustomDelaysList();

    // The feed order is the decision order: a pattern's position is its
    // member's position in key order.
    void Sort() override {}
    void SetDelaysFile(const std::string& path);
    uint32_t GetDelay(const std::string& path);

private:
    std::shared_ptr<Delays> delays_;
};

// The nine feed classes of the system, for restoring saved feeds by name.
PatternList::FeedRegistry MakeFeedRegistry();
