// The files a folder warning concerns, as a tree of names: one object is one
// folder level with its subfolders and files, both in byte order. The sorted
// name vectors and the file count below each level are rebuilt by Finalize;
// everything that reads them (the dictionary form, the counts) runs on a
// finalized tree, and every change made from outside ends with Finalize
// (directly or through a merge, an extract or a collector's commit), so that
// a page of the user interface is a direct index into the vectors.
//
// The dictionary form of a level: "folders", a list of {"name", "tree"} in
// the full form or of names in the paged form, and "files", a list of names.
// The stored form is the full form of the whole tree.
//
// Subtrees may be shared between two trees after Merge.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class BencodedDict;
class PathVector;

class FilesTree {
public:
    FilesTree() = default;
    // Loads the dictionary form and finalizes.
    explicit FilesTree(const BencodedDict& dict);
    FilesTree(const FilesTree&) = delete;
    FilesTree& operator=(const FilesTree&) = delete;

    // The subfolder of that name, made empty when missing.
    std::shared_ptr<FilesTree> GetOrAddFolder(const std::string& name);
    void AddFile(const std::string& name);

    // The entry's path runs from the first level below the folder's root
    // down to the entry; an empty path (the root) adds and finds nothing.
    void AddEntry(const PathVector& path);
    // Erases every folder that the removal left empty, never this level.
    bool RemoveEntry(const PathVector& path);
    bool ContainsEntry(const PathVector& path) const;
    // Moves the file or folder at the path out of this tree into a new tree
    // that holds it under the same path; null when nothing was found.
    std::shared_ptr<FilesTree> Extract(const std::vector<std::string>& components);
    void Merge(const FilesTree& other);
    void Finalize();

    // The first file met depth-first (a level's files before its folders),
    // its name alone; empty without files.
    std::string GetFirstFileName() const;
    // One page over the level's items, folders first, then files: `first`
    // counts over that sequence and `count` is the largest number of items
    // (0: no limit). With `expand` every folder is written whole and does
    // not count; without it folders are written by name.
    void ToDict(BencodedDict& out, bool expand, uint64_t first, uint64_t count) const;
    // Reads the dictionary form into this (empty) level; call Finalize after.
    void Load(const BencodedDict& dict);

    // Files in this level and below, as of the last Finalize.
    int64_t GetTotal() const { return total_; }
    // This level changed since the last Finalize.
    bool HasChanges() const { return folders_changed_ || files_changed_; }
    // This level or one below changed since the last Finalize.
    bool HasChangesBelow() const;
    // The subfolder of that name, or null.
    std::shared_ptr<FilesTree> FindFolder(const std::string& name) const;
    const std::vector<std::string>& GetFolderNames() const { return folder_names_; }
    const std::vector<std::string>& GetFileNames() const { return file_names_; }
    bool IsEmpty() const { return folders_.empty() && files_.empty(); }

private:
    bool RemovePath(const std::vector<std::string>& path, size_t index);

    std::map<std::string, std::shared_ptr<FilesTree>> folders_;
    std::vector<std::string> folder_names_;
    std::set<std::string> files_;
    std::vector<std::string> file_names_;
    int64_t total_ = 0;
    bool folders_changed_ = false;
    bool files_changed_ = false;
};
