/*
 * Holds one flag that is read from a stored dictionary and written back under the same key, while
 * both accessors first check softly that the folder cannot write.
 */
#include "sync/folder_status/folder_ui_data.h"

#include "sync/folder_status/folder_state_owner.h"
#include "sync/logging/pnlog.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"

namespace {
constexpr char kShownKey[] = "wasRoChangesNotifShown";
}  // namespace

FolderUIData::FolderUIData(const FolderStateOwner* folder) : folder_(folder) {}

FolderUIData::FolderUIData(const BencodedDict& stored, const FolderStateOwner* folder)
    : wasRoChangesNotifShown_(stored.GetInt(kShownKey, 0) == 1), folder_(folder) {}

void FolderUIData::Serialize(SyncSerializer& out) const {
    out.AppendToken(SyncSerializer::DictBegin);
    // Written as exactly 1 or 0, because the constructor takes only 1 as shown and a missing key
    // as 0.
    out.AppendString(kShownKey).AppendInt(wasRoChangesNotifShown_ ? 1 : 0);
    out.AppendToken(SyncSerializer::DictEnd);
}

void FolderUIData::CheckReadOnly() const {
    // Without a folder there is nothing to check, so a null one passes.
    SOFT_ASSERT(!folder_ || !folder_->CanWrite());
}

bool FolderUIData::GetWasRoChangesNotifShown() const {
    CheckReadOnly();
    return wasRoChangesNotifShown_;
}

void FolderUIData::SetWasRoChangesNotifShown(bool shown) {
    CheckReadOnly();
    wasRoChangesNotifShown_ = shown;
}
