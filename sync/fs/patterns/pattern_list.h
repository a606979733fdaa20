// Pattern lists: the ignore, stream and delay lists of a folder are ordered
// sets of glob-like patterns ("Thumbs.db", "*.tmp", "/build", "a/**/b",
// "!keep.log") that answer whether a path relative to the folder root is
// matched. A list gets its patterns from feeds (built-in texts, a file in the
// folder's preferences folder, text pushed by a management client) and
// rebuilds them at most every 5 seconds unless forced, so a file edited on
// disk takes effect without a restart.
//
// Paths and patterns are compared as bytes: no case folding, no Unicode
// normalisation, no escapes.
//
// Threads: any. Every list operation holds the list's recursive mutex for its
// whole duration, the file reading of a rebuild and the change callback
// included, so the callback may call back into the list but must only hand
// work on. A FeedRegistry is written once before use and read without a lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sync/core/base_error.h"
#include "sync/util/files/path_vector.h"

class BencodedDict;
class PatternList;

// Told when a rebuild found that a file feed's file changed (or was read for
// the first time). Called under the list's lock, on the rebuilding thread.
class PatternListCallback {
public:
    virtual ~PatternListCallback() = default;
    virtual void OnPatternListChanged(PatternList* list) = 0;
};

class PatternList {
public:
    class Pattern : public IPrioritized {
    public:
        // Never fails: a text that is empty once trimmed ("", "  ", "!", "/")
        // gives a pattern that matches nothing.
        explicit Pattern(const std::string& text);
        ~Pattern() override = default;
        Pattern(const Pattern&) = default;
        Pattern& operator=(const Pattern&) = default;

        bool MatchComponents(const std::vector<std::string>& components) const;
        bool MatchText(const std::string& path) const;
        // Necessary conditions of the full test, cheap enough to run on every
        // pattern of a list: false only when the full test must fail.
        bool MayMatchText(std::string_view path) const;
        bool MayMatchComponents(const std::vector<std::string>& components) const;

        const std::string& GetText() const { return text_; }
        const PathVector& GetComponents() const { return components_; }
        const std::string& GetLiteral() const { return literal_; }
        bool IsSimple() const { return simple_; }
        bool IsLiteral() const { return literal_shortcut_; }
        bool IsPrefix() const { return prefix_shortcut_; }
        bool IsSuffix() const { return suffix_shortcut_; }
        bool IsNegated() const { return negated_; }

        // The list order: priority, then component count, then negation.
        static bool ComesBefore(const Pattern& a, const Pattern& b);

    private:
        bool MatchSimpleComponent(const std::string& component) const;

        std::string text_;
        std::string literal_;
        PathVector components_;
        bool simple_ = true;
        bool literal_shortcut_ = false;
        bool prefix_shortcut_ = false;
        bool suffix_shortcut_ = false;
        bool negated_ = false;
    };

    // A named source of pattern texts with a priority. Every feed class has
    // its own non-zero type identifier (FeedTypeId), set by its constructor.
    class Feed : public IPrioritized {
    public:
        ~Feed() override = default;
        virtual void Reset() {}
        virtual void Load(const BencodedDict& data);
        virtual void Save(BencodedDict* data) const;
        // Appends the feed's texts; sets *changed when a file was re-read.
        virtual void GetPatterns(std::vector<std::string>* texts, bool* changed);
        virtual bool IsPersistent() const { return false; }
        virtual std::string GetName() const = 0;

        uint64_t GetTypeId() const { return type_id_; }
        void SetTypeId(uint64_t type_id) { type_id_ = type_id; }
        const std::vector<std::string>& GetTexts() const { return texts_; }
        void AddText(const std::string& text) { texts_.push_back(text); }

    protected:
        std::vector<std::string> texts_;
        uint64_t type_id_ = 0;
    };

    // A feed whose texts are the lines of a file, re-read when its size or
    // modification time changes; a missing file is first written from the
    // class's template.
    class FileFeed : public Feed {
    public:
        explicit FileFeed(const std::string& path = std::string()) : file_path_(path) {}
        void Load(const BencodedDict& data) override;
        void Save(BencodedDict* data) const override;
        void GetPatterns(std::vector<std::string>* texts, bool* changed) override;
        bool IsPersistent() const override { return true; }
        std::string GetName() const override { return "FileFeed"; }
        // Lines are runs of bytes other than NUL, LF and CR; empty lines and
        // lines beginning with '#' are skipped; a NUL ends the file.
        virtual void ParseFile(const char* bytes, size_t length);
        virtual void CreateDefaultFile() = 0;
        // The UTF-8 byte-order mark and the text, replacing the file. A failure
        // leaves no file, and the next rebuild tries again.
        void WriteFile(const std::string& text) const;

        const std::string& GetFilePath() const { return file_path_; }
        void SetFilePath(const std::string& path) { file_path_ = path; }
        int64_t GetFileTime() const { return file_time_; }
        int64_t GetFileSize() const { return file_size_; }

    protected:
        std::string file_path_;
        int64_t file_time_ = -1;
        int64_t file_size_ = 0;
    };

    // Feed classes by name and by type identifier, so that a list can keep its
    // persistent feeds in the folder state and make them again.
    class FeedRegistry {
    public:
        using Factory = std::function<std::unique_ptr<Feed>()>;
        // Makes one feed to learn the class's name and type identifier.
        void Register(const Factory& factory);
        std::unique_ptr<Feed> Create(uint64_t type_id) const;
        std::unique_ptr<Feed> Create(const std::string& name) const;

    private:
        std::map<uint64_t, Factory> factories_;
        std::map<std::string, uint64_t> names_;
    };

    PatternList() = default;
    virtual ~PatternList();
    PatternList(const PatternList&) = delete;
    PatternList& operator=(const PatternList&) = delete;

    // Replaces a feed of the same name in its place, or appends; then a forced
    // rebuild. A feed without a type identifier is refused.
    void AddFeed(std::unique_ptr<Feed> feed);
    // Removes the first feed of the type; a forced rebuild follows either way.
    bool RemoveFeed(uint64_t type_id);
    Feed* FindFeed(uint64_t type_id);
    void Rebuild(bool force);

    // The first pattern in list order that accepts the path decides; a
    // negated one means "not matched". *position gets the number of patterns
    // before the deciding one.
    bool Match(const std::string& path, size_t* position);
    bool Match(const std::string& path);
    // Match for each path under one hold of the lock (threads asking many
    // paths at once would otherwise mostly hand the lock over); each answer
    // is 0 or 1, in the paths' order.
    void MatchEach(const std::vector<std::string>& paths, std::vector<char>& matched);
    bool MatchEntry(const PathVector& path);
    bool MayMatch(const std::string& path);
    bool MayMatch(const PathVector& path);

    // Direct patterns, for lists that are not rebuilt from feeds: a negation
    // goes to the front, anything else to the back.
    void AddPattern(const std::string& text);
    bool RemovePattern(const std::string& path);
    void SetRebuildFromFeeds(bool rebuild);
    std::vector<std::string> GetPatternTexts();
    size_t GetPatternCount();

    void SetCallback(PatternListCallback* callback);

    virtual void Sort();
    virtual void Reset() {}
    // Fills the owner's dictionary with "feeds": the persistent feeds.
    virtual void Save(BencodedDict* data);
    // Appends the feeds stored by Save; unknown names are skipped.
    virtual void Load(const BencodedDict& data, const FeedRegistry& registry);

protected:
    std::recursive_mutex& GetLock() { return lock_; }

private:
    // Candidate patterns of a path. Every component of a pattern other than
    // "**" must match some component of the path, so one fixed piece of one
    // of them (the whole component, or the text before its first or after
    // its last wildcard) must be a component, or begin or end one. Patterns
    // are filed under that piece; the decision then tests only the patterns
    // found, in list order, which gives the same answer as testing them all.
    // Rebuilt whenever the sequence changes.
    struct StringHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>()(text);
        }
    };
    // Pieces of one length, with the pairs of first bytes that occur among
    // them folded into a few bits, so that most lookups end at one bit. A
    // table holds a handful of pieces, and every list of every folder has
    // dozens of tables: one bit per possible pair took 8 KiB each.
    struct Table {
        static constexpr size_t kFirstBytesBits = 512;
        std::unordered_map<std::string, std::vector<uint32_t>, StringHash, std::equal_to<>> pieces;
        std::array<uint64_t, kFirstBytesBits / 64> first_bytes{};
        void Add(const std::string& piece, uint32_t position);
        void Find(std::string_view piece, std::vector<uint32_t>* out) const;
    };
    struct Index {
        bool valid = false;
        std::map<size_t, Table> literal;  // by length
        std::map<size_t, Table> prefix;
        std::map<size_t, Table> suffix;
        std::vector<uint32_t> other;  // patterns without a fixed piece
        // Per pattern: being found through its piece is a full match.
        std::vector<uint8_t> certain;
    };
    void InvalidateIndex() { index_.valid = false; }
    void BuildIndex();
    // The positions of the candidate patterns of the path, ascending.
    void CollectCandidates(const std::vector<std::string_view>& components,
                           std::vector<uint32_t>* out);
    // The decision over the candidates; the components are made from the
    // scratch views when none are given and a pattern needs them.
    bool Decide(const std::vector<uint32_t>& candidates, const std::vector<std::string>* components,
                size_t* position);

    std::deque<Pattern> patterns_;
    PatternListCallback* callback_ = nullptr;
    std::recursive_mutex lock_;
    std::vector<std::unique_ptr<Feed>> feeds_;
    int64_t last_rebuild_ = 0;
    bool rebuild_from_feeds_ = true;
    Index index_;
    // Scratch space of the matching calls (under the lock).
    std::vector<std::string_view> views_;
    std::vector<uint32_t> candidates_;
};

// A type identifier per feed class, unique within the process run.
template <typename T>
uint64_t FeedTypeId() {
    static const char tag = 0;
    return reinterpret_cast<uint64_t>(&tag);
}
