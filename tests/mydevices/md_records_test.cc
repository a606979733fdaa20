// The device folder's records: their dictionaries, the changed flags that
// tell the device folder what to save, and the files they are kept in, which
// are rewritten only when their content changes and keep what other versions
// wrote.
#include "sync/mydevices/md_records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sync/keys/folder_key.h"
#include "sync/keys/peer_id.h"
#include "sync/keys/sync_secret.h"
#include "sync/mydevices/md_files.h"
#include "sync/util/benc_entity.h"
#include "tests/support/temp_folder.h"

namespace {

// Gathers the kinds that records report. They go into a set, so a test can ask which kinds need
// saving but not how often that was said.
class KindSink : public MdDirtySink {
public:
    void OnRecordKindDirty(MdRecordKind kind) override { kinds.insert(kind); }
    std::set<MdRecordKind> kinds;
};

BencodedDict Dict(const std::string& bencoded) {
    BencodedDict dict;
    BencEntity::Parse(reinterpret_cast<const uint8_t*>(bencoded.data()), &dict,
                      reinterpret_cast<const uint8_t*>(bencoded.data()) + bencoded.size());
    return dict;
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

PeerID SomePeer(uint8_t seed) {
    PeerID id;
    for (size_t i = 0; i < PeerID::kSize; ++i) id.bytes[i] = static_cast<uint8_t>(seed + i);
    return id;
}

// Builds the device through its setters, which leaves it marked as changed, so tests of the flag
// clear it first. The free space is cut on the way in: 123456 is held as 123000.
MdDeviceInfo NamedDevice(const std::string& name) {
    MdDeviceInfo device;
    device.SetPeerId(SomePeer(1));
    device.SetName(name);
    device.SetCurVersion(0x02070100);
    device.SetFreeSpace(123456);
    return device;
}

using MdRecordsTest = TempFolderTest;

// While disconnected, a device writes two entries, its id and the flag. Loading such a dictionary
// must therefore treat an absent key as no news: the name and sizes already in the record stay,
// and the record remains valid.
TEST(MdRecordTest, ADisconnectedDeviceKeepsOnlyItsIdAndLeavesTheRestAsItWas) {
    MdDeviceInfo device = NamedDevice("laptop");
    device.SetDisconnected(true);
    BencodedDict saved;
    ASSERT_EQ(device.ToDict(saved), 0);
    EXPECT_EQ(saved.GetCount(), 2u);
    EXPECT_EQ(saved.GetText("peerid"), SomePeer(1).ToBase32());
    EXPECT_EQ(saved.GetInt("disconnected"), 1);

    MdDeviceInfo loaded = NamedDevice("kept");
    ASSERT_EQ(loaded.FromDict(saved), 0);
    EXPECT_TRUE(loaded.IsDisconnected());
    EXPECT_EQ(loaded.GetName(), "kept");
    EXPECT_EQ(loaded.GetFreeSpace(), 123000);
    EXPECT_TRUE(loaded.IsValid());
}

TEST(MdRecordTest, ADeviceRoundTripsAndReadsItsDefaultModeFromOlderForms) {
    MdDeviceInfo device = NamedDevice("desk");
    device.SetDefaultMode(2);
    device.SetIp("10.0.0.2");
    device.UpdateLastSeen(1700000000);
    BencodedDict saved;
    ASSERT_EQ(device.ToDict(saved), 0);
    // Mode 2 is also written in the older form, as an aod of 1, so a reader that knows no def_mode
    // still finds it.
    EXPECT_EQ(saved.GetInt("aod"), 1);
    MdDeviceInfo loaded(saved);
    EXPECT_FALSE(loaded.IsDirty());
    EXPECT_FALSE(loaded.DiffersFrom(device));
    EXPECT_EQ(loaded.GetName(), "desk");
    EXPECT_EQ(loaded.GetPeerId(), SomePeer(1));

    // With no def_mode, an aod of 1 reads as mode 2. A stored def_mode wins over aod, even when it
    // is 0. With neither key the mode is -1, and an aod stored as the text "1" counts as no aod.
    struct Case {
        const char* stored;
        int32_t mode;
    } cases[] = {
        {"d3:aodi1e4:name1:xe", 2},
        {"d3:aodi1e8:def_modei0e4:name1:xe", 0},
        {"d4:name1:xe", -1},
        {"d3:aod1:14:name1:xe", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(MdDeviceInfo(Dict(c.stored)).GetDefaultMode(), c.mode);
}

// ToDiffDict compares the record with the dictionary it was saved as and puts the differing entry
// into the diff. Loading takes both and lets the diff win, so "new" replaces "old" while info
// itself stays as it was written. A record equal to info yields an empty diff.
TEST(MdRecordTest, ARenameByAnotherDeviceTravelsAsADiffAndWinsOnLoad) {
    MdDeviceInfo device = NamedDevice("old");
    BencodedDict info;
    ASSERT_EQ(device.ToDict(info), 0);
    device.SetName("new");
    BencodedDict diff;
    ASSERT_EQ(device.ToDiffDict(info, diff), 0);
    EXPECT_EQ(diff.GetText("name"), "new");
    EXPECT_EQ(MdDeviceInfo(info, diff).GetName(), "new");

    BencodedDict untouched;
    ASSERT_EQ(MdDeviceInfo(info).ToDiffDict(info, untouched), 0);
    EXPECT_EQ(untouched.GetCount(), 0u);
}

TEST(MdRecordTest, PeerIdsOfTheWrongLengthReadAsUnsetAndTheDeviceIsInvalid) {
    const std::string good = SomePeer(7).ToBase32();
    // The base32 text and the hex form of one id are both read. Half the text is too short, and
    // eight more characters make five bytes too many; either must leave the id unset, not partly
    // filled.
    struct Case {
        std::string text;
        bool set;
    } cases[] = {
        {good, true},
        {SomePeer(7).ToHex(), true},
        {good.substr(0, 16), false},
        {good + "AAAAAAAA", false},
        {"", false},
        {"not base32 at all, not hex either", false},
    };
    for (const Case& c : cases) {
        BencodedDict stored;
        stored.SetText("peerid", c.text.c_str());
        stored.SetText("name", "phone");
        MdDeviceInfo device(stored);
        EXPECT_EQ(device.GetPeerId().IsSet(), c.set) << c.text;
        EXPECT_EQ(device.IsValid(), c.set) << c.text;
        if (c.set) {
            EXPECT_EQ(device.GetPeerId(), SomePeer(7));
        }
    }
}

// The figures are cut, not rounded: 5049 becomes 5040 and 99999 becomes 99900, not 100000. The
// total is kept exact, so 99999 stays 99999.
TEST(MdRecordTest, DiskFiguresAreCutToThreeLeadingDigitsExceptTheCapacity) {
    struct Case {
        int64_t in;
        int64_t out;
    } cases[] = {{1000, 1000},   {1001, 1000},   {5049, 5040},     {1234, 1230},
                 {10009, 10000}, {99999, 99900}, {123456, 123000}, {0, 0}};
    for (const Case& c : cases) {
        MdDeviceInfo device;
        device.SetFreeSpace(c.in);
        device.SetUsedBySync(c.in);
        device.SetTotalSpace(c.in);
        EXPECT_EQ(device.GetFreeSpace(), c.out) << c.in;
        EXPECT_EQ(device.GetUsedBySync(), c.out) << c.in;
        EXPECT_EQ(device.GetTotalSpace(), c.in);
    }
}

TEST(MdRecordTest, FolderModesReadAnyNonZeroAddedAsTrueAndRejectUnsetModes) {
    // The stored 5 is read as true and goes back out as 1. Reading leaves the record unmarked, or
    // each load would ask for a save.
    MdFolderMode mode(Dict("d5:addedi5e2:idi42e4:modei1ee"));
    EXPECT_TRUE(mode.IsAdded());
    EXPECT_TRUE(mode.IsValid());
    EXPECT_FALSE(mode.IsDirty());
    BencodedDict saved;
    ASSERT_EQ(mode.ToDict(saved), 0);
    EXPECT_EQ(saved.GetInt("added"), 1);

    // Mode -1, mode 3 and id 0 are out of range; the fourth record has no mode, and the fifth
    // holds its id as text, which is not converted.
    for (const char* stored : {"d2:idi42e4:modei-1ee", "d2:idi42e4:modei3ee", "d2:idi0e4:modei1ee",
                               "d2:idi42ee", "d2:id2:424:modei1ee"})
        EXPECT_FALSE(MdFolderMode(Dict(stored)).IsValid()) << stored;
}

TEST(MdRecordTest, SettersTellTheDeviceFolderWhichKindNeedsSaving) {
    KindSink sink;
    MdDeviceInfo device = NamedDevice("a");
    device.ClearDirty();
    device.AttachSink(&sink);
    device.SetName("a");
    EXPECT_FALSE(device.IsDirty());
    EXPECT_TRUE(sink.kinds.empty());

    MdFolderMode mode;
    mode.SetId(5);
    mode.ClearDirty();
    device.SetFolderMode(mode);
    EXPECT_TRUE(sink.kinds.empty());
    device.SetDefaultMode(1);
    EXPECT_TRUE(device.FindFolderMode(5)->IsDirty());
    EXPECT_EQ(sink.kinds, std::set<MdRecordKind>{MdRecordKind::Devices});

    MdFolderInfo folder;
    folder.AttachSink(&sink);
    folder.SetName("photos");
    EXPECT_EQ(sink.kinds, (std::set<MdRecordKind>{MdRecordKind::Devices, MdRecordKind::Folders}));
}

TEST(MdRecordTest, FillingDefaultModesSkipsRemovedFoldersAndThoseWithAMode) {
    MdDeviceInfo device = NamedDevice("a");
    device.SetDefaultMode(2);
    MdFolderMode own;
    own.SetId(1);
    own.SetMode(0);
    device.SetFolderMode(own);
    // Three cases in one call: folder 1 has a mode of its own, 0, and keeps it; folder 2 has none
    // and gets the default 2, as added; folder 3 has status 1, removed, and gets nothing. The
    // filled mode is unmarked, so filling it asks for no save.
    std::vector<MdFolderInfo> folders(3);
    folders[0].SetId(1);
    folders[1].SetId(2);
    folders[2].SetId(3);
    folders[2].SetStatus(1);
    device.FillDefaultModeForFolders(folders);
    ASSERT_EQ(device.GetFolderModes().size(), 2u);
    EXPECT_EQ(device.FindFolderMode(1)->GetMode(), 0);
    const MdFolderMode* filled = device.FindFolderMode(2);
    ASSERT_NE(filled, nullptr);
    EXPECT_EQ(filled->GetMode(), 2);
    EXPECT_TRUE(filled->IsAdded());
    EXPECT_FALSE(filled->IsDirty());
    EXPECT_EQ(device.FindFolderMode(3), nullptr);
}

TEST(MdRecordTest, AFolderRecordNeedsAKeyAndComparesByItsKeyObject) {
    EXPECT_EQ(MdFolderInfo().FromDict(Dict("d3:key5:plain4:name1:xe")), 1);

    const std::string secret = SyncSecret::GenerateA();
    MdFolderInfo folder;
    folder.SetKey(FolderKey::CreateFromSecret(secret));
    folder.SetId(77);
    folder.SetName("photos");
    folder.SetCreateTime(100);
    EXPECT_TRUE(folder.IsValid());
    BencodedDict saved;
    ASSERT_EQ(folder.ToDict(saved), 0);
    EXPECT_EQ(saved.Find("acl"), nullptr);
    const BencodedDict* key = saved.GetDict("key");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->Find("sign_time"), nullptr);
    EXPECT_EQ(key->Find("peerid"), nullptr);

    // Loading builds a new key object from the secret. It stands for the same folder, yet the
    // records differ, because == looks at the key object; a copied record shares that object and
    // is equal. IsSameFolder is the test for one folder.
    MdFolderInfo loaded(saved, nullptr);
    EXPECT_TRUE(loaded.IsValid());
    EXPECT_EQ(loaded.GetId(), 77u);
    EXPECT_TRUE(loaded.GetKey()->IsSameFolder(*folder.GetKey()));
    EXPECT_FALSE(loaded == folder);
    MdFolderInfo sharing = loaded;
    EXPECT_TRUE(sharing == loaded);

    for (int32_t status : {2, -1}) {
        MdFolderInfo bad = loaded;
        bad.SetStatus(status);
        EXPECT_FALSE(bad.IsValid()) << status;
    }
    MdFolderInfo unnamed = loaded;
    unnamed.SetName("");
    EXPECT_FALSE(unnamed.IsValid());
}

TEST(MdRecordTest, InvitationsAndRequestsAreTakenOnlyWhenValidAndNew) {
    MdFolderInfo folder;
    folder.ClearDirty();
    MdInviteInfo invite;
    BencodedDict body;
    body.SetInt("approve_count", -1);
    invite.Set("Akey", 200, body);
    // The invitation is valid till 200 and is refused at 200 but taken at 199, so the final second
    // counts as expired. The second try at 199 fails because the folder already has it.
    EXPECT_FALSE(folder.AddInvite(invite, 200));
    EXPECT_FALSE(folder.IsDirty());
    EXPECT_TRUE(folder.AddInvite(invite, 199));
    EXPECT_FALSE(folder.AddInvite(invite, 199));
    EXPECT_TRUE(folder.IsDirty());
    EXPECT_EQ(folder.GetInvites().size(), 1u);

    MdInviteInfo read(Dict("d6:invite5:plain3:key4:Akey9:validTilli300ee"));
    EXPECT_FALSE(read.IsValid(0));
    EXPECT_FALSE(read.IsDirty());

    // User and invitation together identify a request: a second one with other permissions is a
    // duplicate, not an update. Permissions of 0 make no valid request.
    EXPECT_TRUE(folder.AddRequest(MdRequestInfo("U1", "inv", 1)));
    EXPECT_FALSE(folder.AddRequest(MdRequestInfo("U1", "inv", 2)));
    EXPECT_FALSE(MdRequestInfo("U1", "inv", 0).IsValid());
    folder.RemoveRequest("U1", "inv");
    EXPECT_TRUE(folder.GetRequests().empty());
    folder.DropInvalidInvites(500);
    EXPECT_TRUE(folder.GetInvites().empty());
}

TEST_F(MdRecordsTest, AnUnchangedRecordLeavesItsFileUntouchedAndForeignKeysSurvive) {
    const std::string path = dir_ + "/info.dat";
    WriteFile(path, "d5:extra5:kept!4:name3:olde");
    MdDeviceInfo device = NamedDevice("laptop");
    ASSERT_EQ(MdUpdateBencodeFile(device, path, nullptr), 0);
    BencodedDict written;
    ASSERT_TRUE(MdLoadBencodeFile(path, &written));
    EXPECT_EQ(written.GetText("extra"), "kept!");
    EXPECT_EQ(written.GetText("name"), "laptop");

    // The inode tells whether the file was replaced. An update with equal content keeps it; a
    // changed name gives a new one, so a new file takes the old one's place instead of the old one
    // being written over.
    struct stat before = {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    EXPECT_EQ(before.st_mode & 0777, 0600u);
    ASSERT_EQ(MdUpdateBencodeFile(device, path, nullptr), 0);
    struct stat after = {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);

    device.SetName("renamed");
    ASSERT_EQ(MdUpdateBencodeFile(device, path, nullptr), 0);
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    ASSERT_TRUE(MdLoadBencodeFile(path, &written));
    EXPECT_EQ(written.GetText("name"), "renamed");
    EXPECT_EQ(written.GetText("extra"), "kept!");
}

TEST_F(MdRecordsTest, DamagedFilesAreRefusedAndTheirRecordIsWrittenFromScratch) {
    // In order: empty, no bencode, cut off inside the dictionary, one end mark too many, a list at
    // the top, text after the end, and a well-formed dictionary whose one text already has the
    // largest allowed size, so the bytes around it exceed the limit.
    const std::string cases[] = {
        "",
        "not bencoded",
        "d4:name3:abc",
        "d4:name3:abcee",
        "l4:namee",
        "d4:name3:abce trailing",
        std::string("d4:name") + std::to_string(kMdMaxRecordFileSize) + ":" +
            std::string(kMdMaxRecordFileSize, 'x') + "e",
    };
    for (const std::string& content : cases) {
        const std::string path = dir_ + "/record.dat";
        WriteFile(path, content);
        BencodedDict out;
        // A refused load must leave the caller's dictionary alone; this marker would be gone if it
        // were cleared first.
        out.SetText("untouched", "yes");
        EXPECT_FALSE(MdLoadBencodeFile(path, &out)) << content.substr(0, 40);
        EXPECT_EQ(out.GetText("untouched"), "yes");
        ASSERT_EQ(MdUpdateBencodeFile(NamedDevice("fresh"), path, nullptr), 0);
        ASSERT_TRUE(MdLoadBencodeFile(path, &out));
        EXPECT_EQ(out.GetText("name"), "fresh");
    }
    EXPECT_FALSE(MdLoadBencodeFile(dir_ + "/missing.dat", nullptr));
}

TEST_F(MdRecordsTest, AWriteThatFailsIsReportedAndLeavesNoHalfFile) {
    const std::string path = dir_ + "/no/such/dir/info.dat";
    EXPECT_EQ(MdUpdateBencodeFile(NamedDevice("x"), path, nullptr), kMdWriteFailed);
    EXPECT_FALSE(MdSaveBencodeFile(path, BencodedDict(), nullptr));
    MdFolderInfo keyless;
    EXPECT_EQ(MdUpdateBencodeFile(keyless, dir_ + "/f.dat", nullptr), 1);
    std::vector<std::string> names;
    ASSERT_EQ(ListDirectory(&names, dir_, true), 0);
    EXPECT_TRUE(names.empty());
}

TEST_F(MdRecordsTest, DirectoriesAreOwnerOnlyAndNamesFromOtherDevicesAreChecked) {
    const std::string path = dir_ + "/a/b/c";
    ASSERT_TRUE(MdEnsureDirectory(path));
    for (const std::string& made : {dir_ + "/a", dir_ + "/a/b", path}) {
        struct stat status = {};
        ASSERT_EQ(stat(made.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u) << made;
    }
    // The text with a NUL is built with its length, as a plain literal would stop at the "a" and
    // pass as a good name. 300 characters exceed the usual limit of 255 for one file name.
    struct Case {
        std::string name;
        bool safe;
    } cases[] = {{"Akey.dat", true},
                 {"", false},
                 {".", false},
                 {"..", false},
                 {"a/b", false},
                 {std::string("a\0b", 3), false},
                 {std::string(300, 'x'), false}};
    for (const Case& c : cases) EXPECT_EQ(MdIsSafeFileName(c.name), c.safe) << c.name;

    // Invitation and request files are named after the invitation's key, so the log gets a
    // placeholder for the name while the folder's id stays readable.
    EXPECT_EQ(MdLogPath("/md/folders/5/invites/ASECRET.dat"), "/md/folders/5/invites/[secret]");
    EXPECT_EQ(MdLogPath("/md/folders/5/requests/INVUSER.dat"), "/md/folders/5/requests/[secret]");
    EXPECT_EQ(MdLogPath("/md/folders/5/info.dat"), "/md/folders/5/info.dat");
}

}  // namespace
