/*
 * Divides files between a dismissed warning and a live one, then settles both at Commit. The
 * no-source pass counts from zero, so Commit overwrites the old tally with what Add gathered. The
 * invalidated-files pass instead edits the trees its warnings already hold, so its changes show
 * through them before Commit. Both return a new warning only when there was no active one and
 * something remains to report.
 */
#include "sync/folder_status/warning_collectors.h"

#include "sync/folder_status/files_tree.h"
#include "sync/folder_status/folder_entry.h"
#include "sync/folder_status/transfer_warning.h"

namespace {

// Bytes of the entry that are not here yet.
int64_t MissingBytes(const FolderEntry& entry) {
    const int64_t size = entry.GetSize();
    const int32_t type = entry.GetType();
    const uint64_t pieces = entry.GetPieceCount();
    if ((type != FolderEntry::kFile && type != FolderEntry::kStream) || size == 0 || pieces == 0) {
        return size;
    }
    // Held bytes round down, so missing bytes round up: with 10 bytes in 3 pieces and 1 piece
    // held, held is 3 and 7 are missing.
    const uint64_t held = static_cast<uint64_t>(size) * entry.GetHaveCount() / pieces;
    return static_cast<int64_t>(static_cast<uint64_t>(size) - held);
}

}  // namespace

// ---- NoSourceCollector -----------------------------------------------------

NoSourceCollector::NoSourceCollector(std::shared_ptr<TransferWarningNoSource> ignored,
                                     std::shared_ptr<TransferWarningNoSource> active) {
    ignored_.warning = std::move(ignored);
    active_.warning = std::move(active);
    // Trees are made only here, so one requested after construction stays pending until a later
    // recount.
    for (Side* side : {&ignored_, &active_}) {
        if (side->warning && side->warning->IsTreePending()) {
            side->tree = std::make_shared<FilesTree>();
        }
    }
}

void NoSourceCollector::Add(const FolderEntry& entry) {
    // The ignored record's stamp is the dividing line: stamped at 100, it keeps a file changed at
    // 100, while one changed at 101 counts as active.
    Side& side =
        ignored_.warning && entry.GetLocalChangeTime() <= ignored_.warning->GetLastUpdated()
            ? ignored_
            : active_;
    side.count += 1;
    side.size += MissingBytes(entry);
    if (!side.tree) return;
    const PathVector path = entry.GetPathVector();
    if (!path.IsEmpty()) side.tree->AddEntry(path);
}

void NoSourceCollector::Store(Side& side) {
    TransferWarningNoSource& warning = *side.warning;
    if (warning.GetCount() != side.count || warning.GetSize() != side.size) {
        warning.SetTally(side.count, side.size);
        // Restamping the ignored record would move that line and pull files changed since then
        // into it, so only the active one is stamped.
        if (!warning.IsIgnored()) warning.SetLastUpdated(ErrorClock::UnixNow());
    }
    if (side.tree) {
        side.tree->Finalize();
        warning.SetFilesTree(std::move(side.tree), ErrorClock::UnixNow());
        warning.SetTreePending(false);
    }
}

std::shared_ptr<TransferWarningNoSource> NoSourceCollector::Commit() {
    for (Side* side : {&ignored_, &active_}) {
        if (side->warning) Store(*side);
    }
    if (active_.warning || active_.count == 0 || active_.size == 0) return nullptr;
    return std::make_shared<TransferWarningNoSource>(active_.count, active_.size);
}

// ---- InvalidatedFilesCollector ---------------------------------------------

InvalidatedFilesCollector::InvalidatedFilesCollector(
    std::shared_ptr<TransferWarningInvalidatedFiles> ignored,
    std::shared_ptr<TransferWarningInvalidatedFiles> active)
    : ignored_(std::move(ignored)), active_(std::move(active)) {
    if (ignored_) ignored_tree_ = ignored_->GetFilesTree();
    active_tree_ = active_ ? active_->GetFilesTree() : std::make_shared<FilesTree>();
}

void InvalidatedFilesCollector::Update(const FolderEntry& entry) {
    const PathVector path = entry.GetPathVector();
    if (entry.IsInvalidated()) {
        // Membership in the ignored tree decides here, not time: a path found there stays out of
        // the active tree until its entry is no longer invalidated.
        if (!(ignored_tree_ && ignored_tree_->ContainsEntry(path))) active_tree_->AddEntry(path);
        return;
    }
    active_tree_->RemoveEntry(path);
    if (ignored_tree_) ignored_tree_->RemoveEntry(path);
}

std::shared_ptr<TransferWarningInvalidatedFiles> InvalidatedFilesCollector::Commit() {
    const std::pair<TransferWarningInvalidatedFiles*, FilesTree*> sides[] = {
        {ignored_.get(), ignored_tree_.get()}, {active_.get(), active_tree_.get()}};
    for (const auto& [warning, tree] : sides) {
        if (warning == nullptr || tree == nullptr) continue;
        if (tree->HasChangesBelow()) warning->SetLastUpdated(ErrorClock::UnixNow());
        tree->Finalize();
    }
    if (active_) return nullptr;
    // The loop skipped this tree because it has no warning yet, so it is finalized here before its
    // total is read.
    active_tree_->Finalize();
    if (active_tree_->GetTotal() == 0) return nullptr;
    return std::make_shared<TransferWarningInvalidatedFiles>(active_tree_);
}
