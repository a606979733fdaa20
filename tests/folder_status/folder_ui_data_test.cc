/*
 * Exercises the flag in FolderUIData that records whether the notice about read-only changes was
 * shown. Stored text is parsed into a bencoded dictionary, a data object is built from it together
 * with a folder owner, and the flag is read back or serialized again through Saved(). A full round
 * trip feeds the output of Saved() into a second object. The owner's write permission is a plain
 * field, so a test can turn it on to reach the soft assertions.
 */
#include "sync/folder_status/folder_ui_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sync/folder_status/folder_state_owner.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"
#include "tests/support/soft_assert.h"

namespace {

class Folder : public NullFolderStateOwner {
public:
    bool CanWrite() const override { return can_write; }
    bool can_write = false;
};

std::string Saved(const FolderUIData& data) {
    SyncSerializer out;
    data.Serialize(out);
    std::string text;
    out.CopyTo(&text);
    return text;
}

}  // namespace

TEST(FolderUIDataTest, OnlyAStoredOneReadsAsShown) {
    Folder folder;
    // Integer 1 is the one stored value that reads as true. The number 2, the text "1" and a
    // missing key give false, and saving then writes a clean 0.
    const struct {
        const char* stored;
        bool shown;
    } cases[] = {
        {"d22:wasRoChangesNotifShowni1ee", true},
        {"d22:wasRoChangesNotifShowni0ee", false},
        {"d22:wasRoChangesNotifShowni2ee", false},
        {"d22:wasRoChangesNotifShown1:1e", false},
        {"de", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        BencodedDict stored(ByteVector(c.stored, strlen(c.stored)));
        ASSERT_TRUE(stored.IsDict());
        const FolderUIData data(stored, &folder);
        EXPECT_EQ(data.GetWasRoChangesNotifShown(), c.shown);
        EXPECT_EQ(Saved(data),
                  std::string("d22:wasRoChangesNotifShowni") + (c.shown ? "1" : "0") + "ee");
    }
    EXPECT_FALSE(FolderUIData(&folder).GetWasRoChangesNotifShown());
}

TEST(FolderUIDataTest, TheFlagIsSetAndSavedAndRoundTrips) {
    Folder folder;
    FolderUIData data(&folder);
    data.SetWasRoChangesNotifShown(true);
    const std::string saved = Saved(data);
    BencodedDict stored(ByteVector(saved.data(), saved.size()));
    EXPECT_TRUE(FolderUIData(stored, &folder).GetWasRoChangesNotifShown());
}

// The flag belongs to read-only folders: asking it of a folder that can write
// is a failed soft assertion, and it works all the same.
TEST(FolderUIDataTest, AFolderThatCanWriteIsAssertedAndStillServed) {
    Folder folder;
    folder.can_write = true;
    FolderUIData data(&folder);
    // The guard starts after the constructor, so the count of 2 comes from one set and one get.
    ExpectSoftAssert writable("folder_ui_data.cc");
    data.SetWasRoChangesNotifShown(true);
    EXPECT_TRUE(data.GetWasRoChangesNotifShown());
    EXPECT_EQ(writable.count(), 2);
}
