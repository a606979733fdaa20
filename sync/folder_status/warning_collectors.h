// The two passes through which the folder state recounts its tree warnings.
// A user who dismissed such a warning keeps an ignored record beside the
// active one: the ignored record keeps what was dismissed (the invalidated
// files its tree holds; the files without a source that have not changed
// since it was stamped) and everything else goes to the active record, which
// Commit makes when there is none.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <cstdint>
#include <memory>

class FilesTree;
class FolderEntry;
class TransferWarningInvalidatedFiles;
class TransferWarningNoSource;

// One recount of the files that no connected peer can supply. A tree of them
// is built only for a warning that asked for one.
class NoSourceCollector {
public:
    // Either warning may be null.
    NoSourceCollector(std::shared_ptr<TransferWarningNoSource> ignored,
                      std::shared_ptr<TransferWarningNoSource> active);
    NoSourceCollector(const NoSourceCollector&) = delete;
    NoSourceCollector& operator=(const NoSourceCollector&) = delete;

    void Add(const FolderEntry& entry);
    // Stores the counts into the warnings; a new active warning when there
    // was none and files lack a source, else null.
    std::shared_ptr<TransferWarningNoSource> Commit();

    const std::shared_ptr<TransferWarningNoSource>& GetIgnored() const { return ignored_.warning; }
    const std::shared_ptr<TransferWarningNoSource>& GetActive() const { return active_.warning; }

private:
    struct Side {
        std::shared_ptr<TransferWarningNoSource> warning;
        int64_t count = 0;
        int64_t size = 0;
        // Made only while the warning waits for its tree.
        std::shared_ptr<FilesTree> tree;
    };
    // Stores the tally into the side's warning.
    static void Store(Side& side);

    Side ignored_;
    Side active_;
};

// One change of an entry's invalidated flag.
class InvalidatedFilesCollector {
public:
    // Either warning may be null.
    InvalidatedFilesCollector(std::shared_ptr<TransferWarningInvalidatedFiles> ignored,
                              std::shared_ptr<TransferWarningInvalidatedFiles> active);
    InvalidatedFilesCollector(const InvalidatedFilesCollector&) = delete;
    InvalidatedFilesCollector& operator=(const InvalidatedFilesCollector&) = delete;

    void Update(const FolderEntry& entry);
    // Stamps and finalizes the warnings; a new active warning when there was
    // none and files are invalidated, else null.
    std::shared_ptr<TransferWarningInvalidatedFiles> Commit();

private:
    std::shared_ptr<TransferWarningInvalidatedFiles> ignored_;
    std::shared_ptr<TransferWarningInvalidatedFiles> active_;
    std::shared_ptr<FilesTree> ignored_tree_;
    std::shared_ptr<FilesTree> active_tree_;
};
