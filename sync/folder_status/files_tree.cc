/*
 * Builds, edits, merges and pages through a tree of file names. Edits go to the ordered map and
 * set and mark the level they touch; Finalize then rebuilds the name vectors of marked levels and
 * recounts the whole tree. A mark is not passed up to the parent, which is why Finalize visits
 * every subfolder. Adding, removing and loading leave the tree unfinalized, while Merge and a
 * successful Extract finalize it themselves.
 */
#include "sync/folder_status/files_tree.h"

#include <limits>

#include "sync/logging/pnlog.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/path_vector.h"

FilesTree::FilesTree(const BencodedDict& dict) {
    Load(dict);
    Finalize();
}

std::shared_ptr<FilesTree> FilesTree::GetOrAddFolder(const std::string& name) {
    std::shared_ptr<FilesTree>& folder = folders_[name];
    if (!folder) {
        folder = std::make_shared<FilesTree>();
        folders_changed_ = true;
    }
    return folder;
}

void FilesTree::AddFile(const std::string& name) {
    if (files_.insert(name).second) files_changed_ = true;
}

std::shared_ptr<FilesTree> FilesTree::FindFolder(const std::string& name) const {
    auto found = folders_.find(name);
    return found != folders_.end() ? found->second : nullptr;
}

void FilesTree::AddEntry(const PathVector& path) {
    const std::vector<std::string>& names = path.GetComponents();
    SOFT_ASSERT(!names.empty());
    if (names.empty()) return;
    FilesTree* level = this;
    for (size_t i = 0; i + 1 < names.size(); ++i) level = level->GetOrAddFolder(names[i]).get();
    // The last name goes in as a file even when a folder of that name exists here, for the two are
    // kept in separate containers.
    level->AddFile(names.back());
}

bool FilesTree::RemoveEntry(const PathVector& path) {
    const std::vector<std::string>& names = path.GetComponents();
    SOFT_ASSERT(!names.empty());
    if (names.empty()) return false;
    if (names.size() == 1) {
        if (files_.erase(names[0]) == 0) return false;
        files_changed_ = true;
        return true;
    }
    if (folders_.empty()) return false;
    return RemovePath(names, 0);
}

// Walks down to the level that holds the file and tidies up on the way back, so a chain of folders
// that held only this file vanishes from the bottom up. The starting level survives because only a
// parent erases its child.
bool FilesTree::RemovePath(const std::vector<std::string>& path, size_t index) {
    if (index + 1 == path.size()) {
        if (files_.erase(path[index]) == 0) return false;
        files_changed_ = true;
        return true;
    }
    auto found = folders_.find(path[index]);
    if (found == folders_.end() || !found->second) return false;
    const bool removed = found->second->RemovePath(path, index + 1);
    // IsEmpty looks at the containers themselves; total_ would still be the count from before the
    // removal.
    if (found->second->IsEmpty()) {
        folders_.erase(found);
        folders_changed_ = true;
    }
    return removed;
}

bool FilesTree::ContainsEntry(const PathVector& path) const {
    const std::vector<std::string>& names = path.GetComponents();
    SOFT_ASSERT(!names.empty());
    if (names.empty()) return false;
    const FilesTree* level = this;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        auto found = level->folders_.find(names[i]);
        if (found == level->folders_.end() || !found->second) return false;
        level = found->second.get();
    }
    return level->files_.count(names.back()) != 0;
}

// Each level wraps what the level below returned in a folder of its own name, which rebuilds the
// path: extracting a, b, c gives a tree with folder a, in it b, and in it c.
std::shared_ptr<FilesTree> FilesTree::Extract(const std::vector<std::string>& components) {
    if (components.empty()) return nullptr;
    auto extracted = std::make_shared<FilesTree>();
    const std::string& first = components.front();
    if (components.size() == 1) {
        auto folder = folders_.find(first);
        // A file wins over a folder of the same name, which then stays in this tree.
        if (files_.erase(first) != 0) {
            files_changed_ = true;
            extracted->files_.insert(first);
        } else if (folder != folders_.end()) {
            extracted->folders_.emplace(first, std::move(folder->second));
            folders_.erase(folder);
            folders_changed_ = true;
        } else {
            // Nothing of that name at this level.
            SOFT_ASSERT(false);
            return nullptr;
        }
    } else {
        auto folder = folders_.find(first);
        if (folder == folders_.end() || !folder->second) return nullptr;
        std::shared_ptr<FilesTree> below = folder->second->Extract(
            std::vector<std::string>(components.begin() + 1, components.end()));
        if (!below || below->GetTotal() == 0) return nullptr;
        // The count is current here, because a successful inner call ends by finalizing the level
        // it ran on.
        if (folder->second->GetTotal() == 0) {
            folders_.erase(folder);
            folders_changed_ = true;
        }
        extracted->folders_.emplace(first, std::move(below));
    }
    Finalize();
    // The containers were filled directly, past the methods that set these flags. Without them
    // Finalize would leave the name vectors empty.
    extracted->folders_changed_ = true;
    extracted->files_changed_ = true;
    extracted->Finalize();
    return extracted;
}

void FilesTree::Merge(const FilesTree& other) {
    for (const auto& [name, subtree] : other.folders_) {
        if (!subtree) continue;
        auto mine = folders_.find(name);
        if (mine != folders_.end() && mine->second) {
            // After an earlier merge both trees may hold the same object, and merging it with
            // itself would insert a set's own range into that set.
            if (mine->second != subtree) mine->second->Merge(*subtree);
        } else {
            // The pointer is shared, not copied. A later edit below this folder through either
            // tree shows in both, but each tree's total_ waits for its own Finalize.
            folders_[name] = subtree;
            folders_changed_ = true;
        }
    }
    files_.insert(other.files_.begin(), other.files_.end());
    files_changed_ = true;
    Finalize();
}

void FilesTree::Finalize() {
    // Recounted even when this level is unmarked: a shared subtree may have changed and had its
    // marks cleared already by the other tree's Finalize.
    total_ = 0;
    if (folders_changed_) {
        folder_names_.clear();
        folder_names_.reserve(folders_.size());
        for (const auto& [name, subtree] : folders_) folder_names_.push_back(name);
    }
    for (const auto& [name, subtree] : folders_) {
        if (!subtree) continue;
        subtree->Finalize();
        total_ += subtree->total_;
    }
    folders_changed_ = false;
    if (files_changed_) {
        file_names_.assign(files_.begin(), files_.end());
        files_changed_ = false;
    }
    total_ += static_cast<int64_t>(files_.size());
}

bool FilesTree::HasChangesBelow() const {
    if (HasChanges()) return true;
    for (const auto& [name, subtree] : folders_) {
        if (subtree && subtree->HasChangesBelow()) return true;
    }
    return false;
}

// Reads the set and the map, not the name vectors, so it gives the right answer before Finalize
// too.
std::string FilesTree::GetFirstFileName() const {
    if (!files_.empty()) return *files_.begin();
    for (const auto& [name, subtree] : folders_) {
        if (!subtree) continue;
        std::string found = subtree->GetFirstFileName();
        if (!found.empty()) return found;
    }
    return std::string();
}

void FilesTree::ToDict(BencodedDict& out, bool expand, uint64_t first, uint64_t count) const {
    // This checks one level only. In the full form the recursive calls check those below; the
    // paged form reads nothing from them.
    HARD_ASSERT(!HasChanges());
    out.AddList("folders");
    BencodedList* folders = out.GetList("folders");
    HARD_ASSERT(folders != nullptr);
    // Count 0 wraps around to the largest value, so the limit is never reached. A count of 3 gives
    // a limit of 2, and items go out while written is 0, 1 and 2.
    const uint64_t limit = count - 1;  // count 0: no limit
    uint64_t written = 0;
    const uint64_t folder_count = folder_names_.size();
    uint64_t file_index = 0;
    if (first < folder_count) {
        for (uint64_t i = first; i < folder_count && written <= limit; ++i) {
            const std::string& name = folder_names_[i];
            if (!expand) {
                folders->AppendText(name.c_str());
                ++written;
                continue;
            }
            const std::shared_ptr<FilesTree> subtree = folders_.at(name);
            HARD_ASSERT(subtree != nullptr);
            BencodedDict* item = folders->AppendDict();
            item->SetText("name", name);
            item->AddDict("tree");
            // The subtree is written from its start and without a limit, whatever page the caller
            // asked for.
            subtree->ToDict(*item->GetDict("tree"), true, 0, 0);
        }
        // A page filled up by folders gets no "files" list at all, rather than an empty one.
        if (written > limit) return;
    } else {
        // With 5 folders, a first of 7 starts at file 2. A first of 3 with a count of 4 takes the
        // other branch and, in the paged form, writes folders 3 and 4, then files 0 and 1.
        file_index = first - folder_count;
    }
    out.AddList("files");
    BencodedList* files = out.GetList("files");
    HARD_ASSERT(files != nullptr);
    for (uint64_t i = file_index; i < file_names_.size() && written <= limit; ++i) {
        files->AppendText(file_names_[i].c_str());
        ++written;
    }
}

void FilesTree::Load(const BencodedDict& dict) {
    SOFT_ASSERT(IsEmpty());
    if (const BencodedList* folders = dict.GetList("folders")) {
        for (size_t i = 0; i < folders->GetCount(); ++i) {
            const BencodedDict* item = folders->GetDictAt(i);
            if (item == nullptr) continue;
            const std::string name = item->GetText("name");
            const BencodedDict* tree = item->GetDict("tree");
            // A damaged item is skipped and the rest is still loaded.
            if (name.empty() || tree == nullptr) continue;
            // The child is not finalized here, since one Finalize on the top level covers the
            // whole tree.
            GetOrAddFolder(name)->Load(*tree);
        }
    }
    if (const BencodedList* files = dict.GetList("files")) {
        for (size_t i = 0; i < files->GetCount(); ++i) {
            const std::string name = files->GetTextAt(i);
            if (!name.empty()) AddFile(name);
        }
    }
}
