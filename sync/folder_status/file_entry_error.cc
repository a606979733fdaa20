/*
 * Holds failures of folder entries, joins failures of one kind into a single error, drops the
 * parts that no longer apply and words the rest for display. Merge takes in another error and
 * returns false when it refuses; Refresh tests the collected files against the live folder tree
 * and returns false once nothing is left to report. A collecting error's Refresh then uses SetFile
 * to name the first remaining file, and GetDescription builds its message from the path stored
 * there. So the order is Merge, Refresh, then GetDescription, or the text may name a file that has
 * already recovered.
 */
#include "sync/folder_status/file_entry_error.h"

#include <algorithm>
#include <iterator>

#include "sync/util/strfmt.h"

namespace {

// ", error: <text>" or ", errors: <text>\n<text>..." for a set of texts; empty
// for none.
std::string DescribeCodes(const std::set<std::string>& texts) {
    // The set has removed duplicates and sorts as text, not as numbers: {"5", "13"} gives ",
    // errors: 13\n5", and {"5"} alone gives ", error: 5".
    if (texts.empty()) return std::string();
    std::string joined;
    bool first = true;
    for (const std::string& text : texts) {
        if (!first) joined += '\n';
        joined += text;
        first = false;
    }
    return Strfmt_String(", error%s: %s", texts.size() > 1 ? "s" : "", joined.c_str());
}

// Counts the files beyond the one named by path: 2 gives " and 2 more", 0 adds nothing.
std::string MoreSuffix(size_t more) {
    if (more == 0) return std::string();
    return Strfmt_String(" and %d more", static_cast<int>(more));
}

}  // namespace

// ---- BaseFileEntryError ----------------------------------------------------

BaseFileEntryError::BaseFileEntryError(int32_t kind, int32_t code)
    : kind_(kind), code_text_(CodeText(code)), code_(code) {}

// Code 0 means no code and becomes an empty text; 5 becomes "5".
std::string BaseFileEntryError::CodeText(int32_t code) {
    return code != 0 ? Strfmt_String("%d", static_cast<int>(code)) : std::string();
}

// By default the kind alone decides; the collecting types override this to compare their contents
// too.
bool BaseFileEntryError::Equals(const std::shared_ptr<BaseFileEntryError>& other) const {
    return other && other->kind_ == kind_;
}

bool BaseFileEntryError::Refresh() {
    return IsIncomplete(file_);
}

// The base has no place to collect a second failure, so it refuses every merge.
bool BaseFileEntryError::Merge(const std::shared_ptr<BaseFileEntryError>& /*other*/) {
    return false;
}

// The path is copied when the file changes and is not looked up again, so a message can still name
// an entry that has since gone. Passing null settings keeps the current ones, which the Refresh
// methods rely on.
void BaseFileEntryError::SetFile(const FileEntryLink& file,
                                 std::shared_ptr<TransferSettings> settings) {
    if (file == file_) return;
    file_ = file;
    if (settings) settings_ = std::move(settings);
    const FolderEntry* entry = file_.Get();
    path_ = entry ? entry->GetFullPath() : std::string();
}

// 0x701 has bits 0, 8, 9 and 10 set, so those four kinds are quiet. The range test comes first
// because a shift by a negative amount, or by the full width or more, is undefined.
bool BaseFileEntryError::IsQuiet() const {
    return kind_ >= 0 && kind_ < 11 && ((0x701u >> kind_) & 1u) != 0;
}

const char* BaseFileEntryError::GetErrorName(int32_t kind) {
    switch (kind) {
        case ERROR_NO_ERROR:
            return "ERROR_NO_ERROR";
        case ERROR_PARENT_CHANGED:
            return "ERROR_PARENT_CHANGED";
        case ERROR_FILE_CHANGED:
            return "ERROR_FILE_CHANGED";
        case ERROR_PARENT_REMOVED:
            return "ERROR_PARENT_REMOVED";
        case ERROR_FILE_REMOVED:
            return "ERROR_FILE_REMOVED";
        case ERROR_BAD_FILE_HASH:
            return "ERROR_BAD_FILE_HASH";
        case ERROR_FILE_LOCKED:
            return "ERROR_FILE_LOCKED";
        case ERROR_FIX_SUFFIX_FILE:
            return "ERROR_FIX_SUFFIX_FILE";
        case ERROR_BAD_PIECE_HASH:
            return "ERROR_BAD_PIECE_HASH";
        case ERROR_INACTIVE_TIMEOUT:
            return "ERROR_INACTIVE_TIMEOUT";
        case ERROR_WRITE_TO_DISK:
            return "ERROR_WRITE_TO_DISK";
        case ERROR_RECHECK:
            return "ERROR_RECHECK";
        default:
            return "unknown";
    }
}

// An entry that is gone or not created counts as not incomplete, which lets Refresh drop it.
bool BaseFileEntryError::IsIncomplete(const FileEntryLink& file) {
    const FolderEntry* entry = file.Get();
    if (entry == nullptr || !entry->IsCreated(true)) return false;
    // A running download counts as incomplete even if its have count already equals the total.
    if (entry->IsDownloadRunning()) return true;
    const int32_t type = entry->GetType();
    const bool has_pieces =
        (type == FolderEntry::kFile || type == FolderEntry::kStream) && entry->GetSize() > 0;
    // Entries without content count as having 0 pieces. With a piece count of 0 they are therefore
    // complete, while a file holding 3 of 5 pieces is not.
    const uint32_t have = has_pieces ? entry->GetHaveCount() : 0;
    return have != entry->GetPieceCount();
}

bool BaseFileEntryError::StillNeedsDownload(const FileEntryLink& file,
                                            const TransferSettings* settings,
                                            bool created_with_ancestors) {
    const FolderEntry* entry = file.Get();
    if (entry == nullptr) return false;
    if (created_with_ancestors && !entry->IsCreated(true)) return false;
    return entry->NeedsDownload(settings);
}

// ---- FileEntryError --------------------------------------------------------

bool FileEntryError::Equals(const std::shared_ptr<BaseFileEntryError>& other) const {
    // The cast gives null for a null pointer as well as for another type, so this one test covers
    // both.
    auto* same = dynamic_cast<const FileEntryError*>(other.get());
    if (same == nullptr || same->kind_ != kind_ || !(same->file_ == file_)) return false;
    // Equal sizes are needed before the walk below, which advances both maps together but checks
    // only this map's end.
    if (same->files_.size() != files_.size()) return false;
    for (auto mine = files_.begin(), theirs = same->files_.begin(); mine != files_.end();
         ++mine, ++theirs) {
        if (!(mine->first == theirs->first) || mine->second != theirs->second) return false;
    }
    return true;
}

bool FileEntryError::Merge(const std::shared_ptr<BaseFileEntryError>& other) {
    if (!other || other->GetKind() != kind_) return false;
    // The other error's own file and code text are added first, as it may be a type without a file
    // map; a FileEntryError then adds its whole map.
    files_[other->GetFile()].insert(other->GetCodeText());
    if (auto* same = dynamic_cast<const FileEntryError*>(other.get())) {
        for (const auto& [file, texts] : same->files_)
            files_[file].insert(texts.begin(), texts.end());
    }
    return true;
}

// A file stays while it has at least one text and is still incomplete. With no collected files
// left, the error's own file decides the result.
bool FileEntryError::Refresh() {
    for (auto it = files_.begin(); it != files_.end();) {
        if (it->second.empty() || !IsIncomplete(it->first)) {
            it = files_.erase(it);
        } else {
            ++it;
        }
    }
    if (files_.empty()) return IsIncomplete(file_);
    const auto& [first, texts] = *files_.begin();
    SetFile(first, nullptr);
    // The code text must follow the file just chosen, since GetDescription uses it as that file's
    // text.
    code_text_ = *texts.begin();
    return true;
}

std::string FileEntryError::GetDescription() const {
    std::set<std::string> texts;
    if (!code_text_.empty()) texts.insert(code_text_);
    size_t others = 0;
    for (const auto& [file, file_texts] : files_) {
        // The file named by path is not counted again, and its text comes from the stored code
        // text. With A named under "5" and B collected under "13", the message ends in " and 1
        // more, errors: 13\n5".
        if (file == file_) continue;
        ++others;
        texts.insert(file_texts.begin(), file_texts.end());
    }
    const std::string more = MoreSuffix(others);
    std::string message =
        kind_ == ERROR_FIX_SUFFIX_FILE
            ? Strfmt_String("Cannot finish %s download%s: problem moving it to its location",
                            path_.c_str(), more.c_str())
            : Strfmt_String("Can't download %s%s", path_.c_str(), more.c_str());
    return message + DescribeCodes(texts);
}

// ---- TimeoutTorrentError ---------------------------------------------------

TimeoutTorrentError::TimeoutTorrentError(const FileEntryLink& file,
                                         std::shared_ptr<const FileTransferActivity> transfers)
    : BaseFileEntryError(ERROR_INACTIVE_TIMEOUT, 0), transfers_(std::move(transfers)) {
    // Only the set is filled here; the path used in the message is set by SetFile, which Refresh
    // calls.
    files_.insert(file);
}

bool TimeoutTorrentError::Equals(const std::shared_ptr<BaseFileEntryError>& other) const {
    auto* same = dynamic_cast<const TimeoutTorrentError*>(other.get());
    if (same == nullptr || same->kind_ != kind_ || same->files_.size() != files_.size()) {
        return false;
    }
    // This form of std::equal takes no end for the second range, so the size test above must come
    // first.
    return std::equal(files_.begin(), files_.end(), same->files_.begin());
}

bool TimeoutTorrentError::Merge(const std::shared_ptr<BaseFileEntryError>& other) {
    if (!other || other->GetKind() != kind_) return false;
    if (auto* same = dynamic_cast<const TimeoutTorrentError*>(other.get())) {
        files_.insert(same->files_.begin(), same->files_.end());
    }
    return true;
}

// A known transfer is stalled in any state but active. With no transfer, or no activity source,
// the file stays listed only while it is created and still needs downloading.
bool TimeoutTorrentError::StillStalled(const FileEntryLink& file) const {
    const FolderEntry* entry = file.Get();
    if (entry == nullptr) return false;
    const FileTransferActivity::State state =
        transfers_ ? transfers_->GetTransferState(*entry) : FileTransferActivity::kNoTransfer;
    if (state != FileTransferActivity::kNoTransfer) return state != FileTransferActivity::kActive;
    return StillNeedsDownload(file, settings_.get(), true);
}

bool TimeoutTorrentError::Refresh() {
    for (auto it = files_.begin(); it != files_.end();) {
        // Erasing returns the next iterator, so the walk never steps from a removed element.
        it = StillStalled(*it) ? std::next(it) : files_.erase(it);
    }
    if (files_.empty()) return false;
    SetFile(*files_.begin(), nullptr);
    return true;
}

std::string TimeoutTorrentError::GetDescription() const {
    if (files_.empty()) return std::string();
    if (files_.size() == 1) {
        return Strfmt_String("Transfer for file %s is aborted by timeout", path_.c_str());
    }
    // One file is named by its path, hence the minus one: three files read as one path "and 2
    // more".
    return Strfmt_String("Transfers for file %s and %d more are aborted by timeout", path_.c_str(),
                         static_cast<int>(files_.size() - 1));
}

// ---- PieceFileEntryError ---------------------------------------------------

PieceFileEntryError::PieceFileEntryError(int32_t kind,
                                         std::shared_ptr<TransferSettings> folder_settings,
                                         const FileEntryLink& file, uint64_t piece, int32_t code)
    : BaseFileEntryError(kind, code), folder_settings_(std::move(folder_settings)) {
    AddPiece(file, piece, code);
}

void PieceFileEntryError::AddPiece(const FileEntryLink& file, uint64_t piece, int32_t code) {
    // Records are pairs of piece and code text in a set: a repeat of the same pair is stored once,
    // while the same piece with another code gives a second record.
    pieces_[file].emplace(piece, CodeText(code));
}

bool PieceFileEntryError::Equals(const std::shared_ptr<BaseFileEntryError>& other) const {
    auto* same = dynamic_cast<const PieceFileEntryError*>(other.get());
    if (same == nullptr || same->kind_ != kind_ || same->pieces_.size() != pieces_.size()) {
        return false;
    }
    // Which files hold the pieces is not compared: the same pieces and codes
    // are the same failure.
    for (auto mine = pieces_.begin(), theirs = same->pieces_.begin(); mine != pieces_.end();
         ++mine, ++theirs) {
        if (mine->second != theirs->second) return false;
    }
    return true;
}

bool PieceFileEntryError::Merge(const std::shared_ptr<BaseFileEntryError>& other) {
    if (!other || other->GetKind() != kind_) return false;
    if (auto* same = dynamic_cast<const PieceFileEntryError*>(other.get())) {
        for (const auto& [file, records] : same->pieces_) {
            pieces_[file].insert(records.begin(), records.end());
        }
    }
    // The latest merged code replaces the number kept here; DescribePieces takes its texts from
    // the records instead.
    code_ = other->GetCode();
    return true;
}

bool PieceFileEntryError::Refresh() {
    for (auto it = pieces_.begin(); it != pieces_.end();) {
        // Unlike the timeout check, this one does not require the entry to be created. It uses the
        // folder settings given at construction.
        const bool stays =
            !it->second.empty() && StillNeedsDownload(it->first, folder_settings_.get(), false);
        it = stays ? std::next(it) : pieces_.erase(it);
    }
    if (pieces_.empty()) return false;
    SetFile(pieces_.begin()->first, nullptr);
    return true;
}

// Forgets the pieces the entry now has. The file itself goes when no record is left or it no
// longer needs downloading; an error emptied this way ends at the next Refresh.
void PieceFileEntryError::RemoveHavePieces(const FolderEntry& entry) {
    // The key is built from the serial with a null second argument, so the lookup depends on links
    // comparing by serial.
    auto found = pieces_.find(FileEntryLink(entry.GetSerial(), nullptr));
    if (found == pieces_.end()) return;
    std::set<PieceRecord>& records = found->second;
    for (auto it = records.begin(); it != records.end();) {
        it = entry.HasPiece(it->first) ? records.erase(it) : std::next(it);
    }
    if (records.empty() || !entry.NeedsDownload(folder_settings_.get())) pieces_.erase(found);
}

std::string PieceFileEntryError::DescribePieces(const char* prefix) const {
    std::string text = std::string(prefix) + " " + path_;
    size_t files = 0;
    std::set<std::string> texts;
    for (const auto& [file, records] : pieces_) {
        if (!records.empty()) ++files;
        for (const PieceRecord& record : records) texts.insert(record.second);
    }
    // The test also keeps files - 1 from wrapping around when no file has records.
    if (files > 1) text += MoreSuffix(files - 1);
    return text + DescribeCodes(texts);
}

// ---- RecheckFileEntryError -------------------------------------------------

std::string RecheckFileEntryError::GetDescription() const {
    // The text is empty when there is nothing to name: no stored path, or, without use_path_, an
    // entry that is gone.
    std::string name;
    if (use_path_) {
        name = path_;
    } else if (const FolderEntry* entry = file_.Get()) {
        name = entry->GetFullPath();
    }
    if (name.empty()) return std::string();
    if (code_ != 0) {
        return Strfmt_String("Can't check file blocks %s, error: %s", path_.c_str(),
                             code_text_.c_str());
    }
    return Strfmt_String("Can't check file blocks %s", path_.c_str());
}
