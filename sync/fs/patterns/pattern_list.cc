/*
 * Parses pattern texts and decides whether a path is matched, by the first pattern in list order
 * that accepts it. Rebuild gathers the texts of the feeds, parses and sorts them; a match then
 * splits the path, looks its components up in an index of fixed pieces, and runs the full test
 * only on candidates whose lookup does not settle it. The index stores positions in the pattern
 * sequence, so whatever adds, removes or reorders patterns must invalidate it; the next match
 * builds it again. The matching calls share scratch vectors and therefore need the list's lock,
 * which is recursive because they call one another and Rebuild.
 */
#include "sync/fs/patterns/pattern_list.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "sync/logging/pnlog.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/util_helpers.h"
#include "sync/util/wildcard_match.h"

namespace {

constexpr int64_t kRebuildInterval = 5;
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// The non-empty pieces of a text between '/' separators.
void SplitViews(std::string_view text, std::vector<std::string_view>* out) {
    out->clear();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        // Empty pieces are dropped, so "/a//b/" gives "a" and "b". The views point into the text,
        // which must outlive them.
        if (end > start) out->push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
    // The size test comes first because the subtraction below would wrap around for a text shorter
    // than the suffix.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// ---- Pattern ----

PatternList::Pattern::Pattern(const std::string& text) : text_(text) {
    // Trimming runs in a fixed order: outer blanks, one '!', then trailing slashes. " !build/ "
    // becomes a negated "build", while a blank after the '!' stays part of the name. text_ keeps
    // the untrimmed original.
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    if (begin < end && text[begin] == '!') {
        negated_ = true;
        ++begin;
    }
    while (end > begin && text[end - 1] == '/') --end;
    std::string body = text.substr(begin, end - begin);
    components_.Parse(body);
    // A leading '/' or a second component ties the pattern to the folder root, so it goes through
    // the positional walk of MatchComponents. "build/" has lost its slash by now and stays simple,
    // matching at any depth.
    if (body.empty() || body[0] == '/' || components_.size() != 1) {
        simple_ = false;
        return;
    }
    const std::string& c = components_[0];
    size_t n = c.size();
    size_t star = c.find('*');
    size_t mark = c.find('?');
    bool no_star = star == std::string::npos;
    bool no_mark = mark == std::string::npos;
    if (no_star && no_mark) {
        literal_shortcut_ = true;
    } else if (n >= 2 && ((star == n - 1 && no_mark) || (no_star && mark == n - 1))) {
        // The first '*' being the last character means there is no other, so "name*" and "name?"
        // both leave "name" as the literal. The length test keeps a lone wildcard from getting an
        // empty literal.
        prefix_shortcut_ = true;
        literal_ = c.substr(0, n - 1);
    } else if (n >= 2 && ((star == 0 && no_mark && c.find('*', 1) == std::string::npos) ||
                          (no_star && mark == 0 && c.find('?', 1) == std::string::npos))) {
        // "*.tmp" leaves ".tmp". A second wildcard, as in "*a*", rules the shortcut out, because
        // the rest would not be fixed text.
        suffix_shortcut_ = true;
        literal_ = c.substr(1);
    }
}

bool PatternList::Pattern::MatchSimpleComponent(const std::string& component) const {
    if (literal_shortcut_) return component == components_[0];
    return WildcardMatch(components_[0], component);
}

bool PatternList::Pattern::MatchComponents(const std::vector<std::string>& path) const {
    size_t n = components_.size();
    if (n == 0) return false;
    if (simple_) {
        // One matching component is enough, so "build" matches "src/build/x.o" and with it
        // everything below a matched folder.
        for (const std::string& component : path) {
            if (MatchSimpleComponent(component)) return true;
        }
        return false;
    }
    // Marks: 0 unmatched, 1 matched, 2 double-star. The walk is greedy and
    // never goes back, so '**/a/b' does not match 'a/a/b'.
    std::vector<uint8_t> marks(n, 0);
    size_t i = 0;
    bool used_up = false;
    for (size_t j = 0; j < path.size(); ++j) {
        if (components_[i] == "**") {
            marks[i] = 2;
            ++i;
            // A closing "**" takes whatever is left of the path.
            if (i == n) {
                used_up = true;
                break;
            }
        }
        if (WildcardMatch(components_[i], path[j])) {
            marks[i] = 1;
            ++i;
        } else if (i == 0 || marks[i - 1] != 2) {
            // Without a "**" just before it, a component has to match at this very place. Its mark
            // stays 0, which already settles the answer: "/build" fails on "src/build" here.
            ++i;
        }
        // Path components left over are ignored, so "/build" also matches "build/x".
        if (i == n) {
            used_up = true;
            break;
        }
    }
    if (!used_up) {
        for (size_t k = i; k < n; ++k) {
            if (components_[k] == "**") marks[k] = 2;
        }
    }
    return std::find(marks.begin(), marks.end(), 0) == marks.end();
}

bool PatternList::Pattern::MatchText(const std::string& path) const {
    if (components_.empty()) return false;
    PathVector split(path);
    return MatchComponents(split);
}

bool PatternList::Pattern::MayMatchText(std::string_view path) const {
    if (!simple_) return true;
    if (literal_shortcut_) {
        const std::string& name = components_[0];
        // An occurrence counts only as a whole component. For "log" in "catalog/log" the hit at 4
        // follows an 'a' and is passed over; the next one, at 8, follows a '/' and ends the path.
        for (size_t at = path.find(name); at != std::string_view::npos;
             at = path.find(name, at + 1)) {
            bool starts = at == 0 || path[at - 1] == '/';
            size_t after = at + name.size();
            if (starts && (after == path.size() || path[after] == '/')) return true;
        }
        return false;
    }
    if (prefix_shortcut_ || suffix_shortcut_) {
        // The literal is looked for anywhere in the path, which is looser than the full test:
        // "*.tmp" lets "a.tmpx" through.
        return path.size() >= literal_.size() && path.find(literal_) != std::string_view::npos;
    }
    // A simple pattern without a shortcut, such as "*a*", cannot be ruled out cheaply.
    return true;
}

bool PatternList::Pattern::MayMatchComponents(const std::vector<std::string>& path) const {
    if (!simple_) return true;
    for (const std::string& component : path) {
        if (literal_shortcut_ && component == components_[0]) return true;
        // The character a '?' requires is not checked, so "ab?" lets the component "ab" through;
        // the answer may be too generous but not too strict.
        if (prefix_shortcut_ && StartsWith(component, literal_)) return true;
        if (suffix_shortcut_ && EndsWith(component, literal_)) return true;
    }
    // With a shortcut, reaching this point means no component fitted. Without one nothing was
    // tested, so the answer has to be true.
    return !(literal_shortcut_ || prefix_shortcut_ || suffix_shortcut_);
}

// At equal priority "!keep.log" sorts before "*.log" and so decides for keep.log, whereas
// "logs/keep.log" has two components and sorts before both. Patterns equal in all three respects
// compare false both ways, as std::sort requires.
bool PatternList::Pattern::ComesBefore(const Pattern& a, const Pattern& b) {
    if (a.GetPriority() != b.GetPriority()) return a.GetPriority() > b.GetPriority();
    if (a.components_.size() != b.components_.size()) {
        return a.components_.size() > b.components_.size();
    }
    return a.negated_ && !b.negated_;
}

// ---- Feed ----

void PatternList::Feed::Load(const BencodedDict& data) {
    const BencodedList* list = data.GetList("patterns");
    if (list == nullptr) return;
    for (size_t i = 0; i < list->GetCount(); ++i) {
        size_t len = 0;
        const char* text = list->GetStringAt(i, &len);
        // The explicit length keeps texts that contain a NUL whole. Texts are added to those the
        // feed already has.
        if (text != nullptr) texts_.emplace_back(text, len);
    }
}

void PatternList::Feed::Save(BencodedDict* data) const {
    auto* list = static_cast<BencodedList*>(data->AddList("patterns"));
    for (const std::string& text : texts_) list->AppendString(text.data(), text.size());
}

void PatternList::Feed::GetPatterns(std::vector<std::string>* texts, bool* changed) {
    (void)changed;
    // The feed keeps its own copy, because a rebuild discards the parsed patterns and asks for the
    // full set again.
    texts->insert(texts->end(), texts_.begin(), texts_.end());
}

// ---- FileFeed ----

void PatternList::FileFeed::Load(const BencodedDict& data) {
    file_path_ = data.GetText("file_path");
    file_size_ = data.GetInt64("file_size", 0);
    file_time_ = data.GetInt64("file_time", 0);
}

void PatternList::FileFeed::Save(BencodedDict* data) const {
    data->SetText("file_path", file_path_);
    data->SetInt64("file_time", file_time_);
    data->SetInt64("file_size", file_size_);
}

void PatternList::FileFeed::GetPatterns(std::vector<std::string>* texts, bool* changed) {
    if (!file_path_.empty()) {
        // Creating the file before it is examined lets its template lines take effect in this same
        // rebuild.
        if (!FileExists(file_path_)) CreateDefaultFile();
        SyncFileInfo info = SyncFileInfo::Create(file_path_, SyncFileInfo::kResolveFinalPath);
        // If the file cannot be examined, the texts of the last read stay in use.
        if (info.GetError() == 0 && info.Exists()) {
            int64_t time = info.GetModificationTime();
            int64_t size = static_cast<int64_t>(info.GetSize());
            // Any difference counts, so a file replaced by an older one is read again too.
            if (time != file_time_ || size != file_size_) {
                *changed = true;
                file_time_ = time;
                file_size_ = size;
                texts_.clear();
                size_t length = 0;
                char* bytes = ReadWholeFile(file_path_.c_str(), &length);
                if (bytes != nullptr) {
                    // A mark left in front of the text would become part of the first line, and a
                    // '#' there would no longer be that line's first byte.
                    size_t skip =
                        length >= 4 && std::string_view(bytes, 3) == kByteOrderMark ? 3 : 0;
                    // The buffer is freed right after this virtual call, so an override must copy
                    // what it keeps, as ParseFile does.
                    ParseFile(bytes + skip, length - skip);
                    free(bytes);
                }
            }
        }
    }
    Feed::GetPatterns(texts, changed);
}

void PatternList::FileFeed::ParseFile(const char* bytes, size_t length) {
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i) {
        // The end of the buffer is treated as a NUL, so a last line without a line break is still
        // taken.
        char c = i < length ? bytes[i] : '\0';
        if (c != '\0' && c != '\n' && c != '\r') continue;
        // In "a\r\nb" the CR ends "a" and the LF closes an empty run, which is dropped, so CRLF
        // files need no special case. The '#' must be the very first byte: " #x" is kept as a
        // pattern.
        if (i > start && bytes[start] != '#') texts_.emplace_back(bytes + start, i - start);
        if (c == '\0') return;
        start = i + 1;
    }
}

void PatternList::FileFeed::WriteFile(const std::string& text) const {
    // GetPatterns steps over this mark when it reads the file back.
    std::string bytes = kByteOrderMark + text;
    WriteFileAll(file_path_.c_str(), bytes.data(), static_cast<int32_t>(bytes.size()));
}

// ---- FeedRegistry ----

void PatternList::FeedRegistry::Register(const Factory& factory) {
    // The sample is discarded on return; what stays is the factory under the type identifier and
    // the identifier under the name. Registering the same identifier again replaces its factory.
    std::unique_ptr<Feed> sample = factory();
    uint64_t type_id = sample->GetTypeId();
    HARD_ASSERT(type_id != 0);
    factories_[type_id] = factory;
    names_[sample->GetName()] = type_id;
}

std::unique_ptr<PatternList::Feed> PatternList::FeedRegistry::Create(uint64_t type_id) const {
    auto it = factories_.find(type_id);
    if (it == factories_.end()) return nullptr;
    std::unique_ptr<Feed> feed = it->second();
    // The feed gets the identifier it was registered under, so it can be found and removed by it
    // later.
    feed->SetTypeId(type_id);
    return feed;
}

std::unique_ptr<PatternList::Feed> PatternList::FeedRegistry::Create(
    const std::string& name) const {
    auto it = names_.find(name);
    if (it == names_.end()) return nullptr;
    // A name is only a way to the identifier, so both lookups end in the same factory.
    return Create(it->second);
}

// ---- PatternList ----

PatternList::~PatternList() {
    while (!feeds_.empty()) feeds_.pop_back();
}

void PatternList::AddFeed(std::unique_ptr<Feed> feed) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (feed == nullptr) return;
    SOFT_ASSERT(feed->GetTypeId() != 0);
    if (feed->GetTypeId() == 0) return;
    // The name is copied because the feed is moved into the list below.
    std::string name = feed->GetName();
    auto same = std::find_if(feeds_.begin(), feeds_.end(),
                             [&](const std::unique_ptr<Feed>& f) { return f->GetName() == name; });
    if (same != feeds_.end()) {
        *same = std::move(feed);
    } else {
        feeds_.push_back(std::move(feed));
    }
    // Forcing skips the interval, so the new feed's patterns count from the next match on.
    Rebuild(true);
}

bool PatternList::RemoveFeed(uint64_t type_id) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    bool removed = false;
    for (auto it = feeds_.begin(); it != feeds_.end(); ++it) {
        HARD_ASSERT((*it)->GetTypeId() != 0);
        if ((*it)->GetTypeId() == type_id) {
            feeds_.erase(it);
            removed = true;
            // The erase has invalidated the iterator, so the loop must stop here.
            break;
        }
    }
    Rebuild(true);
    return removed;
}

PatternList::Feed* PatternList::FindFeed(uint64_t type_id) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (const std::unique_ptr<Feed>& feed : feeds_) {
        HARD_ASSERT(feed->GetTypeId() != 0);
        // The list keeps ownership. The lock ends with this call, so the pointer holds only until
        // the feed is replaced or removed.
        if (feed->GetTypeId() == type_id) return feed.get();
    }
    return nullptr;
}

void PatternList::Rebuild(bool force) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Patterns added directly have no feed to come back from; going on would clear them for good.
    if (!rebuild_from_feeds_) return;
    int64_t now = GetCachedSteadySeconds();
    // A rebuild at second 100 holds off unforced ones up to 104, and 105 lets the next one
    // through. Zero stands for no rebuild yet.
    if (!force && last_rebuild_ != 0 && now - last_rebuild_ < kRebuildInterval) return;
    // A clock reading of 0 is stored as 1 to keep it apart from "never rebuilt". Setting the time
    // this early also stops a match made from the callback from starting another rebuild within
    // the interval.
    last_rebuild_ = now != 0 ? now : 1;
    patterns_.clear();
    bool changed = false;
    std::vector<std::string> texts;
    for (const std::unique_ptr<Feed>& feed : feeds_) {
        // Feeds append to the vector, so without clearing it the earlier feeds' texts would be
        // added again under this feed's priority.
        texts.clear();
        feed->GetPatterns(&texts, &changed);
        for (const std::string& text : texts) {
            patterns_.emplace_back(text);
            patterns_.back().SetPriority(feed->GetPriority());
        }
    }
    Sort();
    // Sort is virtual, so the index is invalidated here too and does not depend on what an
    // override does.
    InvalidateIndex();
    // The call comes last so that the callback finds the new patterns sorted and in place.
    if (callback_ != nullptr && changed) callback_->OnPatternListChanged(this);
}

void PatternList::Sort() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::sort(patterns_.begin(), patterns_.end(), &Pattern::ComesBefore);
    InvalidateIndex();
}

namespace {

// The kinds correspond to the three tables of the index and its list of patterns without a piece.
enum class PieceKind { kNone, kLiteral, kPrefix, kSuffix };

// The fixed piece of one pattern component that any component it matches
// must equal, begin with or end with.
PieceKind PieceOf(const std::string& component, std::string* piece) {
    // "**" may stand for no component at all, so it gives nothing that a path must contain.
    if (component == "**") return PieceKind::kNone;
    size_t first = component.find_first_of("*?");
    if (first == std::string::npos) {
        *piece = component;
        return PieceKind::kLiteral;
    }
    // The text before the first wildcard wins over the text after the last: "ab*.tmp" gives the
    // prefix "ab".
    if (first > 0) {
        *piece = component.substr(0, first);
        return PieceKind::kPrefix;
    }
    size_t last = component.find_last_of("*?");
    // "*.t?p" gives the suffix "p". A component that also ends in a wildcard, such as "*a*", gives
    // no piece.
    if (last + 1 < component.size()) {
        *piece = component.substr(last + 1);
        return PieceKind::kSuffix;
    }
    return PieceKind::kNone;
}

// The bit of a piece's first two bytes in its table's filter.
size_t FirstBytes(std::string_view piece) {
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the other
    // bits. The piece must have at least one byte.
    uint32_t high = static_cast<unsigned char>(piece[0]);
    uint32_t low = piece.size() > 1 ? static_cast<unsigned char>(piece[1]) : 0;
    // Multiplicative hashing: names that share a first byte spread apart.
    return (((high << 8) | low) * 0x9E3779B1u) >> (32 - 9);
}

}  // namespace

void PatternList::Table::Add(const std::string& piece, uint32_t position) {
    static_assert(kFirstBytesBits == size_t{1} << 9, "FirstBytes answers 9 bits");
    pieces[piece].push_back(position);
    // The nine bits split into a word and a bit within it: 130 sets bit 2 of word 2. Find has to
    // split them the same way.
    size_t bits = FirstBytes(piece);
    first_bytes[bits >> 6] |= uint64_t{1} << (bits & 63);
}

void PatternList::Table::Find(std::string_view piece, std::vector<uint32_t>* out) const {
    size_t bits = FirstBytes(piece);
    // A clear bit proves that the piece is absent. A set bit may come from another piece with the
    // same hash, so the map has the last word.
    if ((first_bytes[bits >> 6] & (uint64_t{1} << (bits & 63))) == 0) return;
    auto it = pieces.find(piece);
    if (it != pieces.end()) out->insert(out->end(), it->second.begin(), it->second.end());
}

void PatternList::BuildIndex() {
    index_ = Index();
    for (size_t i = 0; i < patterns_.size(); ++i) {
        const Pattern& pattern = patterns_[i];
        uint32_t position = static_cast<uint32_t>(i);
        if (pattern.GetComponents().empty()) continue;  // matches nothing
        // A whole component filters best, then the longest piece.
        PieceKind best = PieceKind::kNone;
        std::string best_piece;
        for (const std::string& component : pattern.GetComponents()) {
            std::string piece;
            PieceKind kind = PieceOf(component, &piece);
            if (kind == PieceKind::kNone) continue;
            bool better = best == PieceKind::kNone ||
                          (kind == PieceKind::kLiteral && best != PieceKind::kLiteral) ||
                          (best != PieceKind::kLiteral && piece.size() > best_piece.size());
            if (better) {
                best = kind;
                best_piece = piece;
            }
        }
        size_t length = best_piece.size();
        switch (best) {
            case PieceKind::kLiteral:
                // Tables are split by piece length so that a lookup knows how many bytes of a path
                // component to cut off.
                index_.literal[length].Add(best_piece, position);
                break;
            case PieceKind::kPrefix:
                index_.prefix[length].Add(best_piece, position);
                break;
            case PieceKind::kSuffix:
                index_.suffix[length].Add(best_piece, position);
                break;
            case PieceKind::kNone:
                // These patterns become candidates for every path.
                index_.other.push_back(position);
                break;
        }
    }
    // A name, "*name" or "name*" matches exactly when its piece is found.
    index_.certain.assign(patterns_.size(), 0);
    for (size_t i = 0; i < patterns_.size(); ++i) {
        const Pattern& pattern = patterns_[i];
        // A pattern that is not simple gets an empty text here. The flag tests below come first,
        // so back() and front() are not called on it.
        const std::string& text = pattern.IsSimple() ? pattern.GetComponents()[0] : std::string();
        // "ab?" is also filed under "ab" but accepts only one more character, so it still needs
        // the full test. "/build" does too, because the lookup says nothing about the depth.
        bool star_prefix = pattern.IsPrefix() && text.back() == '*';
        bool star_suffix = pattern.IsSuffix() && text.front() == '*';
        index_.certain[i] = pattern.IsLiteral() || star_prefix || star_suffix;
    }
    index_.valid = true;
}

void PatternList::CollectCandidates(const std::vector<std::string_view>& components,
                                    std::vector<uint32_t>* out) {
    // Building on demand lets a run of pattern changes cost one build, at the next match.
    if (!index_.valid) BuildIndex();
    out->clear();
    for (std::string_view component : components) {
        auto literal = index_.literal.find(component.size());
        if (literal != index_.literal.end()) literal->second.Find(component, out);
        for (const auto& [length, table] : index_.prefix) {
            // The map is ordered by length, so the remaining pieces are longer still and cannot
            // fit this component.
            if (length > component.size()) break;
            table.Find(component.substr(0, length), out);
        }
        for (const auto& [length, table] : index_.suffix) {
            if (length > component.size()) break;
            table.Find(component.substr(component.size() - length), out);
        }
    }
    out->insert(out->end(), index_.other.begin(), index_.other.end());
    if (out->size() > 1) {
        // Candidates arrive grouped by component and table, and "a" turns up twice for the path
        // "a/a". Sorting brings back the list order on which Decide relies and puts duplicates
        // side by side for unique.
        std::sort(out->begin(), out->end());
        out->erase(std::unique(out->begin(), out->end()), out->end());
    }
}

bool PatternList::Decide(const std::vector<uint32_t>& candidates,
                         const std::vector<std::string>* components, size_t* position) {
    std::vector<std::string> made;
    for (uint32_t candidate : candidates) {
        const Pattern& pattern = patterns_[candidate];
        bool matched = index_.certain[candidate] != 0;
        if (!matched) {
            if (components == nullptr) {
                // Strings are made only when a candidate first needs the full test, and then serve
                // the remaining ones. views_ must still hold the path being decided.
                made.assign(views_.begin(), views_.end());
                components = &made;
            }
            matched = pattern.MatchComponents(*components);
        }
        if (matched) {
            if (position != nullptr) *position = candidate;
            // With "!keep.log" before "*.log", "a/keep.log" stops at the negation and gives false,
            // while "a/x.log" goes on to the second pattern and gives true.
            return !pattern.IsNegated();
        }
    }
    if (position != nullptr) *position = patterns_.size();
    return false;
}

bool PatternList::Match(const std::string& path, size_t* position) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // This must precede the lookup, because it may replace the patterns and invalidate the index.
    Rebuild(false);
    SplitViews(path, &views_);
    CollectCandidates(views_, &candidates_);
    if (candidates_.empty()) {
        if (position != nullptr) *position = 0;
        return false;
    }
    return Decide(candidates_, nullptr, position);
}

bool PatternList::Match(const std::string& path) {
    return Match(path, nullptr);
}

void PatternList::MatchEach(const std::vector<std::string>& paths, std::vector<char>& matched) {
    matched.assign(paths.size(), 0);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Match takes the lock again, which the recursive mutex allows. It also checks the rebuild
    // interval for each path, so a long batch may change over to newer patterns midway.
    for (size_t i = 0; i < paths.size(); ++i) matched[i] = Match(paths[i], nullptr) ? 1 : 0;
}

bool PatternList::MatchEntry(const PathVector& path) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    Rebuild(false);
    views_.assign(path.begin(), path.end());
    CollectCandidates(views_, &candidates_);
    // The path already holds its components as strings, so Decide has no need to copy them.
    return Decide(candidates_, &path, nullptr);
}

bool PatternList::MayMatch(const std::string& path) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    Rebuild(false);
    // Negated patterns count here as well, so true means only that some pattern could apply; Match
    // may still say no.
    return std::any_of(patterns_.begin(), patterns_.end(),
                       [&](const Pattern& p) { return p.MayMatchText(path); });
}

bool PatternList::MayMatch(const PathVector& path) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    Rebuild(false);
    return std::any_of(patterns_.begin(), patterns_.end(),
                       [&](const Pattern& p) { return p.MayMatchComponents(path); });
}

void PatternList::AddPattern(const std::string& text) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    Pattern pattern(text);
    // No sort follows, so the front is what lets a negation decide before the patterns already
    // present. Of two negations, the one added later is tried first.
    if (pattern.IsNegated()) {
        patterns_.push_front(std::move(pattern));
    } else {
        patterns_.push_back(std::move(pattern));
    }
    InvalidateIndex();
}

bool PatternList::RemovePattern(const std::string& path) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (patterns_.empty()) return false;
    // The argument is split as a plain path, without the trimming and '!' handling of the Pattern
    // constructor. Since patterns are compared by components, "build" removes "build/" and
    // "!build" alike.
    PathVector split(path);
    size_t before = patterns_.size();
    patterns_.erase(
        std::remove_if(patterns_.begin(), patterns_.end(),
                       [&](const Pattern& p) { return p.GetComponents().Equals(split); }),
        patterns_.end());
    InvalidateIndex();
    return patterns_.size() != before;
}

void PatternList::SetRebuildFromFeeds(bool rebuild) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Switching this off leaves the present patterns in place; they then change only through
    // direct calls.
    rebuild_from_feeds_ = rebuild;
}

std::vector<std::string> PatternList::GetPatternTexts() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::vector<std::string> texts;
    // These are the texts as given, including blanks and '!', in list order. No rebuild is
    // triggered, so they show the state of the last one.
    for (const Pattern& pattern : patterns_) texts.push_back(pattern.GetText());
    return texts;
}

size_t PatternList::GetPatternCount() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return patterns_.size();
}

void PatternList::SetCallback(PatternListCallback* callback) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The list does not own the callback, so it must stay alive until it is replaced or set to
    // null.
    callback_ = callback;
}

void PatternList::Save(BencodedDict* data) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto* list = static_cast<BencodedList*>(data->AddList("feeds"));
    for (const std::unique_ptr<Feed>& feed : feeds_) {
        if (!feed->IsPersistent()) continue;
        BencodedDict* entry = list->AppendDict();
        feed->Save(static_cast<BencodedDict*>(entry->AddDict("data")));
        // The name is stored because a FeedTypeId value is an address and means nothing in another
        // run.
        entry->SetText("name", feed->GetName());
    }
}

void PatternList::Load(const BencodedDict& data, const FeedRegistry& registry) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const BencodedList* list = data.GetList("feeds");
    if (list == nullptr) return;
    for (size_t i = 0; i < list->GetCount(); ++i) {
        const BencodedDict* entry = list->GetDictAt(i);
        if (entry == nullptr) continue;
        std::unique_ptr<Feed> feed;
        if (entry->Find("name") != nullptr) {
            feed = registry.Create(entry->GetText("name"));
        } else {
            // An entry without a name falls back to its number. The default 0 finds no factory,
            // since Register does not accept that identifier, and the entry is skipped.
            feed = registry.Create(static_cast<uint64_t>(entry->GetInt64("type_index", 0)));
        }
        if (feed == nullptr) continue;
        if (const BencodedDict* feed_data = entry->GetDict("data")) feed->Load(*feed_data);
        // Unlike AddFeed, this neither looks for a feed of the same name nor forces a rebuild; the
        // patterns appear with the next rebuild that is due.
        feeds_.push_back(std::move(feed));
    }
}
