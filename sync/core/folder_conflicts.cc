/*
 * Decides whether a requested folder clashes with existing ones, first by key, then by comparing
 * paths for equality and nesting. CheckFolderConflict resolves links in both paths and leaves the
 * verdict to CheckResolvedFolderConflict. The index serves a caller with many folders: it turns
 * each path into a sortable place, and Candidates uses places and key ids to pick the few folders
 * worth checking. Its result is only a preselection, so each candidate still has to go through
 * CheckResolvedFolderConflict.
 */
#include "sync/core/folder_conflicts.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "sync/settings/directory_root.h"
#include "sync/util/canonical_path.h"
#include "sync/util/file_kinds.h"

namespace {

constexpr int32_t kKindNoPathRules = 2;
constexpr int32_t kKindNoPathCompare = 3;
constexpr int32_t kKindUnchecked = 4;

// Without the test for an empty key id, two folders that both lack a key would pass for the same
// share.
bool KeyDecides(const FolderConflictRequest& request) {
    return !request.has_source_folder && request.key_decides && !request.key_id.empty();
}

bool RequestSkipsPaths(const FolderConflictRequest& request) {
    return request.kind == kKindNoPathRules || request.kind == kKindUnchecked ||
           request.kind == kKindNoPathCompare;
}

// The components of an absolute path without "." or ".." read straight from
// its text, empty pieces dropped: what the canonical form would give, for
// the resolved paths that every check compares. False for any other text.
bool AppendPlainComponents(const std::string& path, std::string* place) {
    const char* begin = path.c_str();
    const char* end = begin + strlen(begin);
    if (begin == end || *begin != '/') return false;
    const char* piece = begin + 1;
    // The loop includes the end itself, so the last component is stored without needing a '/'
    // after it. "/a//b" gives "\0a\0b", and "/" gives an empty place.
    for (const char* p = piece; p <= end; ++p) {
        if (p != end && *p != '/') continue;
        const std::string_view component(piece, static_cast<size_t>(p - piece));
        if (component == "." || component == "..") return false;
        if (!component.empty()) place->append(1, '\0').append(component);
        piece = p + 1;
    }
    return true;
}

// The components the nesting rules compare, each after a zero byte (no
// component holds one): a place lies inside another exactly when the other
// is a prefix of it that ends before a zero byte, and sorting keeps every
// place next to the places inside it.
std::string PlaceOf(const std::string& resolved) {
    std::string place;
    if (AppendPlainComponents(resolved, &place)) return place;
    // A refused text may have left components behind: "/a/../b" stores "\0a" before the ".." is
    // met.
    place.clear();
    for (const std::string& component : CanonicalPathVector(resolved)) {
        place += '\0';
        place += component;
    }
    return place;
}

// The byte after the prefix must be a separator, so "\0a\0bc" is not inside "\0a\0b".
bool IsSameOrInside(const std::string& place, const std::string& outer) {
    return place.compare(0, outer.size(), outer) == 0 &&
           (place.size() == outer.size() || place[outer.size()] == '\0');
}

}  // namespace

std::string ResolveFolderPath(const std::string& path) {
    std::string resolved = ResolvePathThroughLinks(path);
    return resolved.empty() ? path : resolved;
}

SYNC_ERROR CheckResolvedFolderConflict(const FolderConflictTarget& folder,
                                       const FolderConflictRequest& request) {
    // This comes before the test for a files controller, so a folder without one can still be a
    // duplicate by key.
    if (KeyDecides(request) && request.key_id == folder.key_id) return SE_SM_DUPLICATE_FOLDER;
    if (!folder.has_files_controller || folder.controller_kind == kKindNoPathRules)
        return SE_NO_ERROR;
    // Kind 3 counts only on the request's side: an existing folder whose controller has kind 3
    // still goes through the path comparison.
    if (folder.controller_kind == kKindUnchecked || RequestSkipsPaths(request)) return SE_NO_ERROR;

    const std::string& existing = folder.path;
    const std::string& wanted = request.path;
    if (existing == wanted) return SE_SM_DUPLICATE_FOLDER;
    const bool nesting_allowed = folder.can_write && request.kind == 0;
    const bool selective = folder.selective_sync || request.selective_sync;
    if (IsAncestorPath(wanted.c_str(), existing.c_str())) {
        // Forbidden nesting is reported first, whatever the sync mode. The selective code appears
        // only where nesting itself would be allowed.
        if (!nesting_allowed || request.has_link) return SE_SM_SYNC_FOLDER_INSIDE_FOLDER;
        return selective ? SE_SM_CHILD_NESTED_FOLDER : SE_NO_ERROR;
    }
    if (IsAncestorPath(existing.c_str(), wanted.c_str())) {
        if (!nesting_allowed || request.has_link) return SE_SM_FOLDER_INSIDE_SYNC_FOLDER;
        return selective ? SE_SM_PARENT_NESTED_FOLDER : SE_NO_ERROR;
    }
    return SE_NO_ERROR;
}

SYNC_ERROR CheckFolderConflict(const FolderConflictTarget& folder,
                               const FolderConflictRequest& request) {
    FolderConflictTarget resolved_folder = folder;
    FolderConflictRequest resolved_request = request;
    // Only the path rules need the disk.
    if (folder.has_files_controller && !RequestSkipsPaths(request)) {
        resolved_folder.path = ResolveFolderPath(folder.path);
        resolved_request.path = ResolveFolderPath(request.path);
    }
    return CheckResolvedFolderConflict(resolved_folder, resolved_request);
}

// The request's path is resolved anew for every folder that needs the path rules. The index avoids
// that cost by taking paths already resolved.
SYNC_ERROR CheckFolderConflicts(const std::vector<FolderConflictTarget>& folders,
                                const FolderConflictRequest& request) {
    for (const FolderConflictTarget& folder : folders) {
        SYNC_ERROR error = CheckFolderConflict(folder, request);
        if (error != SE_NO_ERROR) return error;
    }
    return SE_NO_ERROR;
}

void FolderConflictIndex::Add(Handle folder, const std::string& path, const std::string& key_id) {
    AddResolved(folder, ResolveFolderPath(path), key_id);
}

void FolderConflictIndex::AddResolved(Handle folder, const std::string& resolved_path,
                                      const std::string& key_id) {
    // emplace would keep an old entry of this handle while the other two containers gained a
    // second row, so the old rows have to go first.
    Remove(folder);
    Entry entry;
    entry.resolved_path = resolved_path;
    entry.place = PlaceOf(entry.resolved_path);
    entry.key_id = key_id;
    places_.emplace(entry.place, folder);
    // Folders without a key are left out here; Remove then finds no row for them, which is fine.
    if (!key_id.empty()) keys_.emplace(key_id, folder);
    // The entry is moved from last, because its place is still read above.
    entries_.emplace(folder, std::move(entry));
}

void FolderConflictIndex::Remove(Handle folder) {
    auto found = entries_.find(folder);
    if (found == entries_.end()) return;
    auto places = places_.equal_range(found->second.place);
    // Several folders may share one place, so the handle picks the row. The loop must stop after
    // erasing, as the iterator is no longer valid.
    for (auto it = places.first; it != places.second; ++it) {
        if (it->second != folder) continue;
        places_.erase(it);
        break;
    }
    auto keys = keys_.equal_range(found->second.key_id);
    for (auto it = keys.first; it != keys.second; ++it) {
        if (it->second != folder) continue;
        keys_.erase(it);
        break;
    }
    // This goes last, since the entry supplies the place and key id for both lookups above.
    entries_.erase(found);
}

void FolderConflictIndex::Clear() {
    entries_.clear();
    places_.clear();
    keys_.clear();
}

std::vector<FolderConflictIndex::Candidate> FolderConflictIndex::Candidates(
    const FolderConflictRequest& request) const {
    std::vector<Handle> found;
    if (KeyDecides(request)) {
        auto keys = keys_.equal_range(request.key_id);
        for (auto it = keys.first; it != keys.second; ++it) found.push_back(it->second);
    }
    if (!RequestSkipsPaths(request)) {
        // For /a/b the scan takes /a/b and /a/b/c and stops at /a/bc, because the zero byte sorts
        // before any other.
        const std::string place = PlaceOf(request.path);
        // The same place and every place inside it sit together from here.
        for (auto it = places_.lower_bound(place);
             it != places_.end() && IsSameOrInside(it->first, place); ++it)
            found.push_back(it->second);
        // The places around it: each of its prefixes that ends a component.
        const std::string_view text(place);
        // For "\0a\0b" the ends 0 and 2 look up the empty place, which is the root, and "\0a". The
        // full place is not repeated, as the scan above covered it.
        for (size_t end = 0; end < place.size(); ++end) {
            if (place[end] != '\0') continue;
            auto around = places_.equal_range(text.substr(0, end));
            for (auto it = around.first; it != around.second; ++it) found.push_back(it->second);
        }
    }
    // A folder can be found both by key and by place; unique drops only neighbours, hence the
    // sort.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::vector<Candidate> candidates;
    candidates.reserve(found.size());
    // The pointers lead into entries_, whose elements stay put when other folders are added.
    for (Handle folder : found) candidates.push_back({folder, &entries_.at(folder).resolved_path});
    return candidates;
}
