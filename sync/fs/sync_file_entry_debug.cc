// The debug dump of an entry: every field as JSON, for log lines and the
// debug views. Building it costs an allocation per field, so nothing is built
// while logging is off.
#include "sync/fs/sync_file_entry.h"
#include "sync/logging/pnlog.h"

// With logging off the caller gets an empty string, not an empty JSON object, so the result must
// not be parsed without a check.
std::string SyncFileEntry::ToDebugDict() const {
    if (!IsLogEnabled()) return std::string();
    BencodedDict dict;
    dict.SetText("path", GetFullPath());
    dict.SetText("name_on_disk", GetNameOnDisk());
    dict.SetText("link_content", GetLinkContent());
    dict.SetText("info_hash", infoHash_.ToByteVector().ToTString());
    dict.SetText("file_hash", fileHash_.ToByteVector().ToTString());
    dict.SetText("ph_ext", GetPlaceholderExtension());
    dict.SetText("owner", owner_.ToByteVector().ToTString());
    dict.SetText("pvi", GetPVInfo().ToTString());
    dict.SetText("file_id", fileId_.ToTString());
    // The rmtime and rctime values differ from mtime and ctime where ApplyTimes found that the
    // disk kept times of its own. The flags number is the whole word, so it also shows
    // kChangedSinceSaved and kStreamAsFile, which the named bits below leave out.
    const struct {
        const char* key;
        int64_t value;
    } numbers[] = {
        {"size", size_},
        {"time", time_},
        {"mtime", mtime_},
        {"rmtime", GetRMTime()},
        {"ctime", ctime_},
        {"rctime", GetRCTime()},
        {"otime", otime_},
        {"owner_write_times", bits_.ownerWriteTimes},
        {"total_pieces", totalPieces_},
        {"have_pieces", havePieces_},
        {"perm", perm_},
        {"state", bits_.state},
        {"type", bits_.type},
        {"flags", flags_},
        {"fs_error_type", bits_.fsErrorType},
    };
    for (const auto& number : numbers) dict.SetInt64(number.key, number.value);
    // These are the entry's own bits, with nothing taken from parents: a stream can show
    // selected_for_dl false while IsSelectedForDownload, which asks its owning file, returns true.
    // For a file with content, SetExistsOnDisk updates the piece count and leaves exists_on_disk
    // alone, so compare have_pieces with total_pieces instead.
    const struct {
        const char* key;
        uint32_t flag;
    } bits[] = {
        {"dl_failed", kDlFailed},
        {"invalidated", kInvalidated},
        {"selected_for_dl", kSelectedForDl},
        {"select_children_for_dl", kSelectChildrenForDl},
        {"ignored", kIgnored},
        {"has_remote_copy", kHasRemoteCopy},
        {"ever_had_remote_copy", kEverHadRemoteCopy},
        {"pending_disk_operation", kPendingDiskOperation},
        {"placeholder", kPlaceholder},
        {"waiting_full_index_from_remote", kWaitingFullIndexFromRemote},
        {"exists_on_disk", kExistsOnDisk},
        {"force_update", kForceUpdate},
    };
    for (const auto& bit : bits) dict.SetBool(bit.key, HasFlag(bit.flag));
    // An entry without extra data or ACLs gets no acl key, rather than an empty list.
    if (extra_ && !extra_->acls.empty()) {
        BencodedList* list = dict.AddList("acl")->AsList();
        for (const auto& [kind, acl] : extra_->acls) acl->Serialize(*list->AppendDict());
    }
    if (!GetETag().empty()) dict.SetText("etag", GetETag());
    return BencEntity::ToJsonString(dict);
}
