// What the desktop interface has already shown the user about one folder and
// must not show again after a restart: today whether the notice about
// changes in a read-only folder was shown. The folder keeps it in its saved
// record under "folderExData":
//
//   "folderExData": { "wasRoChangesNotifShown": 0 or 1 }
//
// Only the integer 1 reads as shown; anything else reads as not shown.
//
// Threads: core message thread, like the folder that holds it.
#pragma once

class BencodedDict;
class FolderStateOwner;
class SyncSerializer;

class FolderUIData {
public:
    // The folder is not owned and may be null.
    explicit FolderUIData(const FolderStateOwner* folder);
    // From the stored dictionary (the value of "folderExData").
    FolderUIData(const BencodedDict& stored, const FolderStateOwner* folder);

    // Writes the dictionary after the caller has written the key.
    void Serialize(SyncSerializer& out) const;

    // The flag belongs to read-only folders: asking it of a folder whose key
    // can write is a soft assertion, and the flag still answers.
    bool GetWasRoChangesNotifShown() const;
    void SetWasRoChangesNotifShown(bool shown);

private:
    void CheckReadOnly() const;

    bool wasRoChangesNotifShown_ = false;
    const FolderStateOwner* folder_;
};
