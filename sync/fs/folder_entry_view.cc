/*
 * Adapts index entries to the FolderEntry interface and makes links that can outlast them. The
 * view only borrows a plain pointer and forwards each question to the entry, so it must not be
 * kept beyond the entry's life. A link holds a checked reference instead: it resolves that
 * reference whenever it is asked and builds a new view over what it finds, or gives null.
 */
#include "sync/fs/folder_entry_view.h"

#include <limits>
#include <memory>
#include <optional>

#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_ref.h"

// Resolves the reference on each Get; the view it hands out is its own and
// stays valid until the next Get.
class SyncFileEntryLinkTarget final : public FileEntryLink::Target {
public:
    explicit SyncFileEntryLinkTarget(const SyncFileEntryRef& ref) : ref_(ref) {}

    const FolderEntry* Get() const override {
        const SyncFileEntry* entry = ref_.Get();
        if (entry == nullptr) return nullptr;
        // Rebuilt each time because the reference may resolve differently from one call to the
        // next; this ends the view handed out before.
        view_.emplace(*entry);
        return &*view_;
    }

private:
    SyncFileEntryRef ref_;
    // Mutable because Get is const yet has to store the view it returns a pointer to.
    mutable std::optional<SyncFileEntryView> view_;
};

int32_t SyncFileEntryView::GetSerial() const {
    return entry_->GetSerial();
}

int32_t SyncFileEntryView::GetType() const {
    return entry_->GetType();
}

int64_t SyncFileEntryView::GetSize() const {
    return entry_->GetSize();
}

uint32_t SyncFileEntryView::GetPieceCount() const {
    return entry_->GetTotalPieces();
}

uint32_t SyncFileEntryView::GetHaveCount() const {
    return entry_->GetHaveCount();
}

bool SyncFileEntryView::IsDownloadRunning() const {
    return entry_->HasFlag(SyncFileEntry::kDownloading);
}

bool SyncFileEntryView::IsInvalidated() const {
    return entry_->HasFlag(SyncFileEntry::kInvalidated);
}

int64_t SyncFileEntryView::GetLocalChangeTime() const {
    return entry_->GetHaveTime();
}

uint32_t SyncFileEntryView::GetState(bool recursive) const {
    return entry_->GetState(recursive);
}

bool SyncFileEntryView::IsCreated(bool ancestors) const {
    return entry_->IsCreated(ancestors);
}

bool SyncFileEntryView::HasFSError(uint32_t mask) const {
    return entry_->HasFSError(mask);
}

bool SyncFileEntryView::HasNameOnDisk() const {
    return entry_->HasNameOnDisk();
}

bool SyncFileEntryView::HasPiece(uint64_t piece) const {
    // The entry counts pieces in 32 bits. Without this test piece 4294967296 would be cut to 0 and
    // answered as if piece 0 had been asked for.
    if (piece > std::numeric_limits<uint32_t>::max()) return false;
    return entry_->HasPiece(static_cast<uint32_t>(piece));
}

bool SyncFileEntryView::NeedsDownload(const TransferSettings* settings) const {
    // Without settings there is nothing to decide by, and the answer is no.
    return settings != nullptr && entry_->NeedsDownload(*settings);
}

std::string SyncFileEntryView::GetPath() const {
    return entry_->GetPath();
}

std::string SyncFileEntryView::GetFullPath() const {
    return entry_->GetFullPath();
}

PathVector SyncFileEntryView::GetPathVector() const {
    return entry_->GetPathVector();
}

FileEntryLink SyncFileEntryView::MakeLink() const {
    return MakeFileEntryLink(entry_);
}

FileEntryLink MakeFileEntryLink(const SyncFileEntry* entry) {
    if (entry == nullptr) return FileEntryLink();
    // The reference is made from a non-const pointer, hence the cast; the link still hands out
    // only const views.
    return MakeFileEntryLink(SyncFileEntryRef(const_cast<SyncFileEntry*>(entry)));
}

FileEntryLink MakeFileEntryLink(const SyncFileEntryRef& ref) {
    if (ref.IsNull()) return FileEntryLink();
    return FileEntryLink(ref.GetSerial(), std::make_shared<SyncFileEntryLinkTarget>(ref));
}
