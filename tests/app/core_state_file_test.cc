/*
 * Exercises how a core's state is written to sync.dat, read back, rescued from its ".old" copy or
 * refused, and how the peer identifier that goes with that state is chosen. The state tests feed a
 * fake provider through a save, then open a new file object on the same path, which stands for the
 * next start of the program. The outcome is checked from outside, through the bytes on disk, the
 * copies ending in ".damaged", the captured log and the recorded callbacks. Order matters in them:
 * what a read found decides whether later saves write, rotate the old copy or report success. The
 * remaining tests cover the identifier keeper, the load counters and the volume id.
 */
#include "sync/app/core_state_file.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sync/keys/own_peer_id.h"
#include "sync/settings/global_settings.h"
#include "sync/util/files/file_guard.h"
#include "sync/util/platform/system_info.h"
#include "sync/util/sync_serializer.h"
#include "tests/settings/settings_file_fixture.h"
#include "tests/support/fault_injection_env.h"
#include "tests/support/save_fault_checks.h"

namespace {

// The state as the manager would hand it over.
class FakeState : public CoreStateProvider {
public:
    // The getters hand out the public fields below, so a test changes the state between two saves
    // by assigning a field.
    std::string GetDeviceName() override { return device; }
    int64_t GetNextEventId() override { return next_event_id; }
    bool IsUserPaused() override { return paused; }
    // A simulated failure comes after the records have been appended, so a save that gets false
    // here already holds a half-built state and has to drop it.
    bool SerializeFolders(SyncSerializer& out) override {
        for (const BencodedDict& folder : folders) out.AppendEntity(folder);
        return !folders_fail;
    }
    bool SerializeTransferJobs(SyncSerializer& out) override {
        for (const BencodedDict& job : jobs) out.AppendEntity(job);
        return true;
    }
    int64_t GetTotalEntries() override { return total_entries; }
    int32_t GetSaveInterval() override { return save_interval; }
    // Writes a complete "sett" dictionary before reporting the simulated failure. The output is
    // well-formed either way, so the return value is the one sign that the save must stop.
    bool SaveSections(SyncSerializer& out) override {
        out.AppendString("sett");
        out.AppendToken(SyncSerializer::DictBegin);
        out.AppendString("max_file_size").AppendInt(sett_value);
        out.AppendToken(SyncSerializer::DictEnd);
        return !sections_fail;
    }
    // Has no result to fail with. Its key shows up last in the write order that the first test
    // checks.
    void SaveStatistics(SyncSerializer& out) override {
        out.AppendString("zz_stat_runs").AppendInt64(statistics);
    }

    std::string device = "laptop";
    int64_t next_event_id = 41;
    bool paused = false;
    std::vector<BencodedDict> folders;
    std::vector<BencodedDict> jobs;
    bool folders_fail = false;
    bool sections_fail = false;
    int64_t total_entries = 0;
    int32_t save_interval = 0;
    int32_t sett_value = 7;
    int64_t statistics = 0;
};

// Builds the smallest folder record the tests need. The state file treats it as opaque data, so a
// type such as 7 can stand for a kind that did not load.
BencodedDict Folder(const char* name, int32_t type) {
    BencodedDict folder;
    folder.SetText("name", name);
    folder.SetInt("folder_type", type);
    return folder;
}

// Comparing whole encodings catches a lost or altered field that the test does not name, which
// comparing single keys would let through.
std::string Encoded(const BencEntity& value) {
    return value.SerializeToString();
}

// Each test gets its own folder with one sync.dat path in it. Tests that run several cases empty
// that folder themselves between cases.
class CoreStateFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        dir_ = folder_.path();
        path_ = dir_ + "/sync.dat";
    }

    // Each call acts as a new start: the object knows nothing of earlier ones except what is on
    // disk. The callback captures this fixture and appends to the shared reports_, so reports of
    // several objects end up in one list, and tests clear it before the part they check.
    CoreStateFile MakeFile() {
        return CoreStateFile(
            path_, [this](const char* name, bool ok) { reports_.emplace_back(name, ok); });
    }
    // A file that does not exist gives an empty string, the same as an empty file. Where the
    // difference matters, the tests ask std::filesystem::exists as well.
    static std::string Bytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // bytes can be read back as soon as this returns.
    static void Put(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    // The payload without its guard; empty when the guard does not verify.
    std::string Payload() const {
        size_t len = 0;
        // The returned buffer belongs to the caller and comes from malloc, so it is copied into
        // the string and then released with free. A null result means there is nothing to release.
        uint8_t* data = ReadGuardedFile(path_.c_str(), &len, nullptr, 0);
        if (!data) return std::string();
        std::string text(reinterpret_cast<char*>(data), len);
        free(data);
        return text;
    }
    // Parses the file anew on each call and returns the dictionary by value. A pointer got from
    // it, such as a list, lasts only as long as that dictionary, so tests that use one over
    // several statements keep the result in a variable first.
    BencodedDict Saved() const {
        std::string payload = Payload();
        return BencodedDict(ByteVector(payload.data(), payload.size()));
    }
    // Returns full paths in the order of the directory listing, which is unspecified. Tests
    // therefore read the content of an element only where they expect a single copy.
    std::vector<std::string> DamagedCopies() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            std::string name = entry.path().filename();
            // The suffix ".damaged" has 8 characters. The size check keeps the subtraction from
            // wrapping around on short names such as "a", and skips a file named just ".damaged".
            if (name.size() > 8 && name.compare(name.size() - 8, 8, ".damaged") == 0)
                names.push_back(entry.path());
        }
        return names;
    }
    // A guarded file whose digest no longer matches its payload.
    void DamageStateFile() {
        std::string bytes = Bytes(path_);
        // The guard's opening takes 17 bytes and the digest 40, so the payload starts at offset
        // 57. With at least 61 bytes, the byte changed below has offset 58 or more and lies in the
        // payload, never in the digest.
        ASSERT_GT(bytes.size(), 60u);
        // Flipping one bit keeps the length the same, so the damage can be noticed through the
        // digest but not through the file size.
        bytes[bytes.size() - 3] ^= 0x01;
        Put(path_, bytes);
    }

    TempFolder folder_;
    std::string dir_;
    std::string path_;
    // Name and result of each callback, in the order they came.
    std::vector<std::pair<std::string, bool>> reports_;
};

TEST_F(CoreStateFileTest, SavedFileIsGuardedOwnerOnlyWithKeysInWriteOrder) {
    // With this mask a file created in the usual way would be readable by group and others, so
    // finding mode 0600 below shows that the save sets the mode itself.
    mode_t previous = umask(022);
    FakeState state;
    state.folders.push_back(Folder("docs", 0));
    state.total_entries = 12;
    CoreStateFile file = MakeFile();
    bool saved = file.SaveNow(state);
    // The mask belongs to the whole process. It is put back before the first assertion that can
    // leave the test, so a failure here does not change the files of later tests.
    umask(previous);
    ASSERT_TRUE(saved);

    struct stat info;
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(Bytes(path_).compare(0, 17, "d10:.fileguard40:"), 0);

    std::string payload = Payload();
    ASSERT_FALSE(payload.empty());
    EXPECT_EQ(payload.compare(0, 17, "d7:version5:3.1.2"), 0);
    // The length prefix is part of each search text, so "6:device" does not match the same word
    // inside a longer string. The order is that of writing, not the alphabetical one: "version"
    // comes before "device".
    const char* keys[] = {"7:version", "9:volume_id",    "6:device",         "13:next_event_id",
                          "6:paused",  "7:folders",      "13:transfer_jobs", "13:total_entries",
                          "4:sett",    "12:zz_stat_runs"};
    size_t last = 0;
    for (const char* key : keys) {
        // Finds the first occurrence in the whole payload. Each position must not lie before the
        // previous one, so two swapped keys fail at the later name.
        size_t at = payload.find(key);
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GE(at, last) << key;
        last = at;
    }
    EXPECT_EQ(reports_, (std::vector<std::pair<std::string, bool>>{{"sync.dat", true}}));
}

TEST_F(CoreStateFileTest, ReadBringsBackWhatWasSaved) {
    FakeState state;
    // The length is given because the literal would otherwise end at the zero byte: 3 + 1 + 3 = 7.
    // A name cut short there would come back as "dev".
    state.device = std::string("dev\0ice", 7);
    // Needs more than 32 bits, so a save or read that narrows the number would change it.
    state.next_event_id = 1LL << 40;
    state.paused = true;
    state.total_entries = 99;
    ASSERT_TRUE(MakeFile().SaveNow(state));

    CoreStateFile file = MakeFile();
    EXPECT_TRUE(file.Read());
    ASSERT_NE(file.GetPendingState(), nullptr);
    CoreStateHeader header = CoreStateFile::ReadHeader(*file.GetPendingState());
    EXPECT_TRUE(header.has_version);
    EXPECT_EQ(header.version, "3.1.2");
    EXPECT_EQ(header.volume_id, GetSystemVolumeUUID());
    EXPECT_EQ(header.device, state.device);
    EXPECT_EQ(header.next_event_id, 1LL << 40);
    EXPECT_TRUE(header.paused);
    EXPECT_EQ(header.total_entries, 99);
    EXPECT_FALSE(file.IsDamaged());
    EXPECT_TRUE(CoreStateFile::IsSupportedVersion(*file.GetPendingState()));
}

// Reading succeeds and reports the file as good, yet leaves no pending state. Callers have to
// check the pointer even when Read returns true.
TEST_F(CoreStateFileTest, MissingFileIsAFirstStartNotAnError) {
    CoreStateFile file = MakeFile();
    EXPECT_TRUE(file.Read());
    EXPECT_EQ(file.GetPendingState(), nullptr);
    EXPECT_FALSE(file.IsDamaged());
    EXPECT_EQ(reports_, (std::vector<std::pair<std::string, bool>>{{"sync.dat", true}}));
}

TEST_F(CoreStateFileTest, TicksWriteOnlyRealChanges) {
    FakeState state;
    CoreStateFile file = MakeFile();
    // The first tick takes the current state as the one already stored and writes nothing. Later
    // ticks are compared with it, so an unchanged state at 101 does not create a file either.
    EXPECT_TRUE(file.SaveIfDue(state, 100));
    EXPECT_TRUE(file.SaveIfDue(state, 101));
    EXPECT_FALSE(std::filesystem::exists(path_));

    state.statistics = 5;  // statistics alone never cause a write
    EXPECT_TRUE(file.SaveIfDue(state, 102));
    EXPECT_FALSE(std::filesystem::exists(path_));

    state.device = "renamed";
    EXPECT_TRUE(file.SaveIfDue(state, 103));
    ASSERT_TRUE(std::filesystem::exists(path_));
    EXPECT_EQ(Saved().GetText("device"), "renamed");
    // The changed statistics did not cause a write, but they travel along with the write that the
    // device name caused.
    EXPECT_EQ(Saved().GetInt64("zz_stat_runs"), 5);

    EXPECT_TRUE(file.SaveIfDue(state, 104));
    // A second write would have moved the first file to ".old", so the absence of that file shows
    // that the tick at 104 wrote nothing.
    EXPECT_FALSE(std::filesystem::exists(path_ + ".old"));  // not rewritten
}

TEST_F(CoreStateFileTest, SaveIntervalDelaysWritesUntilASaveIsRequested) {
    FakeState state;
    state.save_interval = 10;
    CoreStateFile file = MakeFile();
    EXPECT_TRUE(file.SaveIfDue(state, 1000));  // first attempt: digest only
    state.device = "one";
    // The interval is 10 and the last attempt was at 1000. At 1005 only 5 have passed and the
    // change waits; at 1010 the full 10 have passed and it is written.
    EXPECT_TRUE(file.SaveIfDue(state, 1005));
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_TRUE(file.SaveIfDue(state, 1010));
    EXPECT_EQ(Saved().GetText("device"), "one");

    state.device = "two";
    EXPECT_TRUE(file.SaveIfDue(state, 1011));
    EXPECT_EQ(Saved().GetText("device"), "one");
    // The last write was at 1010, so without this request the tick at 1012 would still wait. The
    // request lifts the interval for the next tick.
    file.RequestSave();
    EXPECT_TRUE(file.SaveIfDue(state, 1012));
    EXPECT_EQ(Saved().GetText("device"), "two");
}

// What changed between the load and the first tick (a folder's root found
// replaced) and asked for a save is written then, not taken for the state the
// file was loaded into.
TEST_F(CoreStateFileTest, ASaveRequestedBeforeTheFirstTickIsWrittenAtIt) {
    FakeState state;
    CoreStateFile file = MakeFile();
    state.device = "changed at start";
    file.RequestSave();
    EXPECT_TRUE(file.SaveIfDue(state, 1000));
    ASSERT_TRUE(std::filesystem::exists(path_));
    EXPECT_EQ(Saved().GetText("device"), "changed at start");
}

// When the provider fails, both ways of saving return false before anything reaches the disk. The
// callback stays silent too, since it tells of the file and the file was never tried; a failing
// disk, in the next test, is reported as false.
TEST_F(CoreStateFileTest, FailingRecordWritesNothing) {
    FakeState state;
    state.folders_fail = true;
    CoreStateFile file = MakeFile();
    EXPECT_FALSE(file.SaveNow(state));
    EXPECT_FALSE(file.SaveIfDue(state, 5));
    state.folders_fail = false;
    state.sections_fail = true;
    EXPECT_FALSE(file.SaveNow(state));
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_TRUE(reports_.empty());
}

// A failing disk at each step of the save: the error is raised with its
// errno text in the log, the last good file stays whole, and the next save
// once the disk works writes the state.
TEST_F(CoreStateFileTest, EveryStepThatFailsKeepsTheLastGoodFileAndRaisesTheError) {
    for (int error : {ENOSPC, EIO, EACCES}) {
        SCOPED_TRACE(strerror(error));
        FaultInjectionEnv env(Env::Default());
        CoreStateFile file(
            path_, [this](const char* name, bool ok) { reports_.emplace_back(name, ok); }, env);
        FakeState state;
        env.Watch(FaultInjectionEnv::kChanges);
        ASSERT_TRUE(file.SaveNow(state));
        // The first save runs without faults and just counts the calls that change the disk. That
        // count sets the failure points to try: with 6 calls, the loop lets 0 to 5 of them through
        // before the error.
        const int64_t steps = env.GetCount();
        ASSERT_GE(steps, 6);

        for (int64_t passing = 0; passing < steps; ++passing) {
            SCOPED_TRACE("calls before the failure: " + std::to_string(passing));
            // Read again in each round, because the save after healing at the end of the previous
            // round has replaced the file.
            const std::string good = Bytes(path_);
            // A different number per round lets the last check tell this round's state from the
            // one before: the round with 2 passing calls must leave 1002 on disk.
            state.next_event_id = 1000 + passing;
            reports_.clear();
            env.FailAfter(passing, error, FaultInjectionEnv::kChanges);
            testing::internal::CaptureStderr();
            EXPECT_FALSE(file.SaveNow(state));
            const std::string log = testing::internal::GetCapturedStderr();
            EXPECT_EQ(file.GetLastWriteError(), error);
            EXPECT_NE(log.find(strerror(error)), std::string::npos) << log;
            EXPECT_EQ(reports_, (std::vector<std::pair<std::string, bool>>{{"sync.dat", false}}));
            EXPECT_TRUE(save_fault::KeepsLastGood(path_, good));

            env.Heal();
            EXPECT_TRUE(file.SaveNow(state));
            // The list still begins with the false of the failed save, so the last element is the
            // one to look at. Success after a write error is reported again, unlike after a
            // damaged load.
            EXPECT_EQ(reports_.back(), std::make_pair(std::string("sync.dat"), true));
            EXPECT_EQ(Saved().GetInt64("next_event_id"), 1000 + passing);
        }
    }
}

// A state file that cannot even be looked at is unreadable, not absent: the
// read says damaged (a first start would write a new state over it), and the
// file is where it was, whole, once the disk answers again.
TEST_F(CoreStateFileTest, AFileThatCannotBeLookedAtIsDamagedNotMissing) {
    FakeState state;
    state.next_event_id = 77;
    ASSERT_TRUE(MakeFile().SaveNow(state));
    const std::string good = Bytes(path_);
    for (int error : {EIO, EACCES}) {
        SCOPED_TRACE(strerror(error));
        FaultInjectionEnv env(Env::Default());
        // Zero passing calls means that the first look at the file already fails, before its
        // content could be read.
        env.FailAfter(0, error, FaultInjectionEnv::kLooks);
        CoreStateFile file(
            path_, [this](const char* name, bool ok) { reports_.emplace_back(name, ok); }, env);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(file.Read());
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(file.IsDamaged());
        EXPECT_EQ(file.GetPendingState(), nullptr);
        EXPECT_NE(log.find(strerror(error)), std::string::npos) << log;
        // Shows that the injected error was really met, so the result above does not come from
        // some other cause.
        EXPECT_GT(env.GetFailures(), 0);
        EXPECT_EQ(Bytes(path_), good);
    }
    // This object uses the normal environment on the same path, as a start after the disk has
    // recovered would.
    CoreStateFile healed = MakeFile();
    EXPECT_TRUE(healed.Read());
    ASSERT_NE(healed.GetPendingState(), nullptr);
    EXPECT_EQ(healed.GetPendingState()->GetInt64("next_event_id"), 77);
}

TEST_F(CoreStateFileTest, RecordsThatDidNotLoadAreWrittenBackVerbatim) {
    FakeState state;
    state.folders.push_back(Folder("loaded", 0));
    BencodedDict unknown_kind = Folder("from a newer version", 7);
    unknown_kind.SetText("future_field", "kept");
    BencodedDict broken_job;
    broken_job.SetInt("job_type", 42);

    CoreStateFile file = MakeFile();
    // The unloaded records are handed to the file object, not to the provider. The provider
    // therefore need not know them, and each save adds them behind the provider's own records:
    // "loaded" at index 0, the kept folder at index 1.
    file.KeepUnloadedFolder(unknown_kind);
    file.KeepUnloadedTransferJob(broken_job);
    ASSERT_TRUE(file.SaveNow(state));

    BencodedDict saved = Saved();
    const BencodedList* folders = saved.GetList("folders");
    ASSERT_NE(folders, nullptr);
    ASSERT_EQ(folders->GetCount(), 2u);
    EXPECT_EQ(folders->GetDictAt(0)->GetText("name"), "loaded");
    // Compares encodings, because the kept record has a field, "future_field", that must survive
    // although nothing here interprets it.
    EXPECT_EQ(Encoded(*folders->GetAt(1)), Encoded(unknown_kind));
    const BencodedList* jobs = saved.GetList("transfer_jobs");
    ASSERT_NE(jobs, nullptr);
    ASSERT_EQ(jobs->GetCount(), 1u);
    EXPECT_EQ(Encoded(*jobs->GetAt(0)), Encoded(broken_job));
}

TEST_F(CoreStateFileTest, DamagedFileIsKeptAndTheLastGoodOneLoaded) {
    FakeState state;
    state.device = "good";
    ASSERT_TRUE(MakeFile().SaveNow(state));
    state.device = "newer";
    // The second save moves the first file to ".old", so "good" lies there while sync.dat holds
    // "newer". Damaging sync.dat then leaves "good" as the state to recover.
    ASSERT_TRUE(MakeFile().SaveNow(state));
    DamageStateFile();
    const std::string damaged = Bytes(path_);
    reports_.clear();

    CoreStateFile file = MakeFile();
    // False does not mean that nothing was loaded: here a pending state exists, recovered from
    // ".old". A caller needs both the result and GetPendingState to know where it stands.
    EXPECT_FALSE(file.Read());
    EXPECT_TRUE(file.IsDamaged());
    EXPECT_TRUE(file.IsRecoveredFromOld());
    ASSERT_NE(file.GetPendingState(), nullptr);
    EXPECT_EQ(CoreStateFile::ReadHeader(*file.GetPendingState()).device, "good");
    EXPECT_EQ(reports_, (std::vector<std::pair<std::string, bool>>{{"sync.dat", false}}));
    std::vector<std::string> copies = DamagedCopies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(Bytes(copies[0]), damaged);

    // The recovered state is written normally; the error stays raised.
    state.device = "good";
    ASSERT_TRUE(file.SaveNow(state));
    state.device = "later";
    ASSERT_TRUE(file.SaveNow(state));
    EXPECT_EQ(Saved().GetText("device"), "later");
    // Two saves have succeeded since the read, but neither reported success. A later true would
    // clear the error while the damaged copy still waits for the user.
    EXPECT_EQ(reports_.size(), 1u);
    EXPECT_EQ(Bytes(copies[0]), damaged);
}

TEST_F(CoreStateFileTest, EmptyStartNeverOverwritesADamagedFile) {
    const std::string damaged =
        "d10:.fileguard40:0000000000000000000000000000000000000000"
        "7:folders"
        "le"
        "e";
    Put(path_, damaged);
    CoreStateFile file = MakeFile();
    EXPECT_FALSE(file.Read());
    EXPECT_EQ(file.GetPendingState(), nullptr);
    EXPECT_FALSE(file.IsRecoveredFromOld());

    FakeState empty;
    // Returns true without writing: a state that is still the empty start has nothing worth
    // storing, and writing it would replace a file that might yet be repaired. This holds for
    // ticks as well as for direct saves.
    EXPECT_TRUE(file.SaveNow(empty));  // the empty start's first save
    EXPECT_TRUE(file.SaveIfDue(empty, 10));
    EXPECT_TRUE(file.SaveIfDue(empty, 11));
    EXPECT_TRUE(file.SaveNow(empty));  // the shutdown's last save
    EXPECT_EQ(Bytes(path_), damaged);
    EXPECT_FALSE(std::filesystem::exists(path_ + ".old"));

    // Once the user has changed something there is state worth keeping.
    empty.folders.push_back(Folder("added later", 0));
    // The added folder makes the state differ from the empty start, so this tick writes. The
    // damaged content stays available in the copy, which is why replacing the file is acceptable
    // now.
    EXPECT_TRUE(file.SaveIfDue(empty, 12));
    EXPECT_EQ(Saved().GetList("folders")->GetCount(), 1u);
    ASSERT_EQ(DamagedCopies().size(), 1u);
    EXPECT_EQ(Bytes(DamagedCopies()[0]), damaged);
}

// A guarded state of the given version text ("" for none) holding one folder.
std::string StateOfVersion(const std::string& version) {
    // The result is the bare payload. Callers add the guard with WriteGuardedFile or PutGuarded,
    // so the digest is valid and a refusal can come from the version alone.
    BencodedDict state;
    if (!version.empty()) state.SetText("version", version.c_str());
    state.SetText("device", "old-device");
    BencodedList folders;
    folders.Append(Folder("photos", 0));
    state.InsertCopy("folders", folders);
    return state.SerializeToString();
}

TEST_F(CoreStateFileTest, StateOfAnUnloadableVersionIsKeptAsIfDamaged) {
    const struct {
        const char* name;
        std::string version;
    } cases[] = {{"too old", "1.0.89"}, {"no version", ""}, {"not a version", "abc"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes copies left by the previous case, which would otherwise spoil the count of one.
        // The directory itself goes too and has to be created again.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
        const std::string content = StateOfVersion(c.version);
        ASSERT_TRUE(WriteGuardedFile(
            path_.c_str(), reinterpret_cast<const uint8_t*>(content.data()), content.size()));
        const std::string stored = Bytes(path_);
        reports_.clear();

        CoreStateFile file = MakeFile();
        EXPECT_FALSE(file.Read());
        EXPECT_TRUE(file.IsDamaged());
        EXPECT_EQ(file.GetPendingState(), nullptr);
        EXPECT_EQ(reports_, (std::vector<std::pair<std::string, bool>>{{"sync.dat", false}}));
        ASSERT_EQ(DamagedCopies().size(), 1u);
        EXPECT_EQ(Bytes(DamagedCopies()[0]), stored);

        // The empty start and the shutdown write nothing over it.
        FakeState empty;
        EXPECT_TRUE(file.SaveNow(empty));
        EXPECT_TRUE(file.SaveNow(empty));
        EXPECT_EQ(Bytes(path_), stored);
        EXPECT_FALSE(std::filesystem::exists(path_ + ".old"));
    }
}

TEST_F(CoreStateFileTest, UnloadableVersionGivesWayToAGoodOldThatIsNeverPushedOut) {
    FakeState state;
    state.device = "good";
    ASSERT_TRUE(MakeFile().SaveNow(state));
    // One save leaves no ".old" behind, so the good state is copied there by hand before sync.dat
    // is replaced.
    ASSERT_TRUE(std::filesystem::copy_file(path_, path_ + ".old",
                                           std::filesystem::copy_options::overwrite_existing));
    const std::string good_old = Bytes(path_ + ".old");
    const std::string content = StateOfVersion("0.9");
    ASSERT_TRUE(WriteGuardedFile(path_.c_str(), reinterpret_cast<const uint8_t*>(content.data()),
                                 content.size()));

    CoreStateFile file = MakeFile();
    EXPECT_FALSE(file.Read());
    EXPECT_TRUE(file.IsRecoveredFromOld());
    ASSERT_NE(file.GetPendingState(), nullptr);
    EXPECT_EQ(CoreStateFile::ReadHeader(*file.GetPendingState()).device, "good");

    state.device = "changed";
    ASSERT_TRUE(file.SaveNow(state));
    // The usual rotation would move the 0.9 file to ".old" and so push out the one state that can
    // be loaded. After a recovery the save replaces sync.dat and leaves ".old" alone.
    EXPECT_EQ(Bytes(path_ + ".old"), good_old);
    EXPECT_EQ(Saved().GetText("device"), "changed");
    ASSERT_EQ(DamagedCopies().size(), 1u);
}

// A guarded file of the given state.
void PutGuarded(const std::string& path, const std::string& content) {
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(WriteGuardedFile(path.c_str(), reinterpret_cast<const uint8_t*>(content.data()),
                                 content.size()));
}

TEST_F(CoreStateFileTest, StateOfANewerVersionIsRefusedAndLeftAsItIs) {
    const std::string newer = StateOfVersion("3.2.0");
    const std::string current = StateOfVersion("3.1.2");
    // A newer state in either place stops everything. In the first case ".old" holds a loadable
    // 3.1.2, yet it is not used, because falling back to it would hide the newer state. In the
    // last three cases sync.dat offers nothing to load and the newer ".old" is the file refused.
    const struct {
        const char* name;
        std::string file;  // guarded unless damaged; empty: no file
        bool damaged;
        std::string old;      // empty: no ".old"
        const char* refused;  // the file named as newer
    } cases[] = {
        {"newer file", newer, false, current, "sync.dat"},
        {"newer file of one version part", StateOfVersion("4"), false, "", "sync.dat"},
        {"damaged file, newer old", "not bencode", true, newer, "sync.dat.old"},
        {"missing file, newer old", "", false, newer, "sync.dat.old"},
        {"empty file, newer old", "de", false, newer, "sync.dat.old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
        if (c.damaged) {
            Put(path_, c.file);
        } else if (!c.file.empty()) {
            PutGuarded(path_, c.file);
        }
        if (!c.old.empty()) PutGuarded(path_ + ".old", c.old);
        const std::string file = Bytes(path_);
        const std::string old = Bytes(path_ + ".old");
        reports_.clear();

        CoreStateFile state_file = MakeFile();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(state_file.Read());
        FakeState changed;
        changed.device = "changed";
        // Saving returns false here, whereas an empty start after damage returns true without
        // writing. The changed device name makes sure that it is the refusal, not an unchanged
        // state, that stops the write.
        EXPECT_FALSE(state_file.SaveNow(changed));
        EXPECT_FALSE(state_file.SaveIfDue(changed, 10));
        EXPECT_FALSE(state_file.SaveIfDue(changed, 11));
        testing::internal::GetCapturedStderr();

        EXPECT_TRUE(state_file.IsDowngrade());
        EXPECT_EQ(state_file.GetPendingState(), nullptr);
        const std::string message = state_file.GetDowngradeMessage();
        EXPECT_NE(message.find(dir_ + "/" + c.refused + " was written by version "),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find("newer than this version 3.1.2"), std::string::npos) << message;
        // The static check gives the same text from the path alone, so it can be asked before any
        // file object exists.
        EXPECT_EQ(CoreStateFile::FindDowngrade(path_), message);
        // Nothing was copied, moved, written or reported.
        EXPECT_EQ(Bytes(path_), file);
        EXPECT_EQ(Bytes(path_ + ".old"), old);
        EXPECT_FALSE(std::filesystem::exists(path_ + ".new"));
        EXPECT_TRUE(DamagedCopies().empty());
        // Not even false is reported: the file is in order, just not for this version.
        EXPECT_TRUE(reports_.empty());
    }
}

TEST_F(CoreStateFileTest, OnlyALaterVersionIsADowngrade) {
    const struct {
        const char* version;  // null: no "version" key
        bool newer;
    } cases[] = {
        {"3.1.2", false}, {"3.1.2.9", false}, {"3.1.1", false}, {"1.0.89", false}, {"abc", false},
        {nullptr, false}, {"3.1.3", true},    {"3.2", true},    {"10.0.0", true},
    };
    for (const auto& c : cases) {
        BencodedDict state;
        if (c.version) state.SetText("version", c.version);
        EXPECT_EQ(CoreStateFile::IsNewerVersion(state), c.newer)
            << (c.version ? c.version : "none");
        PutGuarded(path_, state.SerializeToString());
        EXPECT_EQ(CoreStateFile::FindDowngrade(path_).empty(), !c.newer)
            << (c.version ? c.version : "none");
    }
    std::filesystem::remove(path_);
    EXPECT_EQ(CoreStateFile::FindDowngrade(path_), "");
}

TEST_F(CoreStateFileTest, LostFileGivesWayToAGoodOldThatIsNeverRotatedAway) {
    for (const char* lost : {"deleted", "empty dictionary"}) {
        SCOPED_TRACE(lost);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
        FakeState state;
        state.device = "good";
        state.folders.push_back(Folder("photos", 0));
        ASSERT_TRUE(MakeFile().SaveNow(state));
        // A direct save by a new object writes even an unchanged state. This second one moves the
        // first file to ".old", so both places now hold the same content.
        ASSERT_TRUE(MakeFile().SaveNow(state));
        const std::string good_old = Bytes(path_ + ".old");
        if (std::string(lost) == "deleted") {
            std::filesystem::remove(path_);
        } else {
            PutGuarded(path_, "de");
        }
        reports_.clear();

        CoreStateFile file = MakeFile();
        testing::internal::CaptureStderr();
        // A lost file is not taken for a first start when a loadable ".old" lies beside it. The
        // result is false and the loss is reported, so the user learns that the state may be older
        // than the last one written.
        EXPECT_FALSE(file.Read());
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(file.IsRecoveredFromOld());
        ASSERT_NE(file.GetPendingState(), nullptr);
        EXPECT_EQ(CoreStateFile::ReadHeader(*file.GetPendingState()).device, "good");
        EXPECT_EQ(reports_, (std::vector<std::pair<std::string, bool>>{{"sync.dat", false}}));
        // Neither a lost nor an empty file holds anything to keep aside.
        EXPECT_TRUE(DamagedCopies().empty());

        state.device = "changed";
        ASSERT_TRUE(file.SaveNow(state));
        EXPECT_EQ(Saved().GetText("device"), "changed");
        // As after any recovery from ".old", the save must not rotate, or the good copy would give
        // way.
        EXPECT_EQ(Bytes(path_ + ".old"), good_old);
    }
}

TEST_F(CoreStateFileTest, LostFileBesideAnUnusableOldKeepsTheOldAside) {
    PutGuarded(path_ + ".old", StateOfVersion("1.0.2"));
    const std::string old = Bytes(path_ + ".old");
    CoreStateFile file = MakeFile();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(file.Read());
    testing::internal::GetCapturedStderr();
    // The file is absent, but the unusable ".old" proves that there was a state once, so this
    // counts as damage and not as a first start. The copy aside keeps that old state from being
    // lost to a later rotation.
    EXPECT_TRUE(file.IsDamaged());
    EXPECT_FALSE(file.IsRecoveredFromOld());
    ASSERT_EQ(DamagedCopies().size(), 1u);
    EXPECT_EQ(Bytes(DamagedCopies()[0]), old);
}

TEST_F(CoreStateFileTest, EveryStartNamesTheCopiesKeptAsideUntilTheyAreRemoved) {
    PutGuarded(path_, StateOfVersion("1.0.89"));
    // One call is one run of the program: read, save of the empty start, save of a change. The log
    // of the whole run is returned, so it does not matter which of the steps wrote the line.
    auto start = [this] {
        CoreStateFile file = MakeFile();
        testing::internal::CaptureStderr();
        file.Read();
        // The empty start's save, then a change (a device name).
        FakeState state;
        file.SaveNow(state);
        state.device = "renamed";
        file.SaveNow(state);
        return testing::internal::GetCapturedStderr();
    };
    // The version and the folder count are taken from the copy itself at each start.
    const std::string kept_line =
        ", a state of version \"1.0.89\", is kept aside: its 1 folders "
        "were not loaded; remove it once they are no longer needed";
    std::string log = start();
    ASSERT_EQ(DamagedCopies().size(), 1u);
    EXPECT_NE(log.find(DamagedCopies()[0] + kept_line), std::string::npos) << log;
    // The changed state replaced the file: the next start loads it, and still
    // says what was not loaded.
    EXPECT_EQ(Saved().GetText("device"), "renamed");
    log = start();
    EXPECT_NE(log.find(DamagedCopies()[0] + kept_line), std::string::npos) << log;

    // The copy can no longer be parsed, so its version and count are unknown and the message has
    // to do without them. It is still named, since it may hold folders.
    Put(DamagedCopies()[0], "not bencode");
    log = start();
    EXPECT_NE(log.find(DamagedCopies()[0] + ", a damaged state, is kept aside: the folders it "
                                            "holds were not loaded"),
              std::string::npos)
        << log;

    std::filesystem::remove(DamagedCopies()[0]);
    log = start();
    EXPECT_EQ(log.find("kept aside"), std::string::npos) << log;
}

TEST_F(CoreStateFileTest, FileThatStaysDamagedIsCopiedOnce) {
    Put(path_, "not bencode");
    EXPECT_FALSE(MakeFile().Read());
    EXPECT_FALSE(MakeFile().Read());
    // The second start finds the same bytes already kept and adds nothing, so a file that stays
    // damaged does not fill the folder with one copy per start. Different damage is different
    // content and gets a copy of its own.
    ASSERT_EQ(DamagedCopies().size(), 1u);
    EXPECT_EQ(Bytes(DamagedCopies()[0]), "not bencode");
    Put(path_, "damaged differently");
    EXPECT_FALSE(MakeFile().Read());
    EXPECT_EQ(DamagedCopies().size(), 2u);
}

TEST_F(CoreStateFileTest, DamagedOldCopyIsKeptToo) {
    // Valid bencode, a list with the integer 1, but a state has to be a dictionary. Since the
    // ".old" fails as well, both contents are kept aside.
    Put(path_, "li1ee");  // not a dictionary
    Put(path_ + ".old", "d10:.fileguard40:1111111111111111111111111111111111111111e");
    CoreStateFile file = MakeFile();
    EXPECT_FALSE(file.Read());
    EXPECT_FALSE(file.IsRecoveredFromOld());
    EXPECT_EQ(DamagedCopies().size(), 2u);
}

TEST(CoreStateVersionTest, OldestReadableIsOnePointZeroPointNinety) {
    struct Case {
        const char* version;  // null: no "version" key
        bool supported;
    };
    // The lower limit is inclusive: 1.0.89 fails and 1.0.90 passes. "2.0" shows that an absent
    // third part does no harm, and "a1.0" that the text must start with a number.
    const Case cases[] = {
        {"1.0.89", false}, {"1.0.90", true}, {"3.1.2", true},  {"2.0", true},
        {"a1.0", false},   {"", false},      {nullptr, false},
    };
    for (const Case& c : cases) {
        BencodedDict state;
        if (c.version) state.SetText("version", c.version);
        EXPECT_EQ(CoreStateFile::IsSupportedVersion(state), c.supported)
            << (c.version ? c.version : "(none)");
    }
    // A version stored as an integer is not read as text, so even 3, which would be late enough,
    // counts as no version.
    BencodedDict numeric;
    numeric.SetInt("version", 3);
    EXPECT_FALSE(CoreStateFile::IsSupportedVersion(numeric));
}

// The numbers and texts of an empty state look like real zeros and empty names, so has_version is
// the field that tells an absent version apart.
TEST(CoreStateHeaderTest, MissingKeysReadAsDefaults) {
    CoreStateHeader header = CoreStateFile::ReadHeader(BencodedDict());
    EXPECT_FALSE(header.has_version);
    EXPECT_EQ(header.device, "");
    EXPECT_EQ(header.next_event_id, 0);
    EXPECT_FALSE(header.paused);
    EXPECT_EQ(header.total_entries, 0);
}

// Each keeper works on a stored copy and a current identifier of its own, the
// way each core does.
class PeerIdTest : public ::testing::Test {
protected:
    // Reads the stored copy back instead of asking the keeper, so a test sees what the next run
    // would find. With nothing valid stored, the expectation fails and a default identifier is
    // returned.
    PeerID Stored() {
        PeerID id;
        auto bytes = stored_.Get();
        EXPECT_TRUE(bytes && PeerID::FromBytes(bytes->data(), bytes->size(), &id));
        return id;
    }
    // Fills the bytes with 0x40, 0x41 and so on. New identifiers start with 0x20, so a stored one
    // can never equal a generated one by chance. For a size other than 20 the returned identifier
    // is of no use, and the tests ignore it.
    PeerID Store(size_t size) {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(0x40 + i);
        stored_.Set(bytes.data(), bytes.size());
        PeerID id;
        PeerID::FromBytes(bytes.data(), bytes.size(), &id);
        return id;
    }
    SettingBytes stored_;
    OwnPeerId own_;
    // Declared last because it is built on the two members above, which have to exist before it
    // and outlive it.
    OwnPeerIdKeeper keeper_{stored_, own_};
};

TEST_F(PeerIdTest, StoredIdentifierIsKeptAcrossRuns) {
    PeerID stored = Store(20);
    EXPECT_EQ(keeper_.LoadOrGenerate(), stored);
    EXPECT_EQ(own_.Get(), stored);
}

TEST_F(PeerIdTest, WrongLengthCopyIsReplacedByANewOne) {
    // The lengths 19 and 21 are the neighbours of the valid 20. Size 0 skips Store, so that case
    // covers a copy that was never stored.
    for (size_t size : {0, 19, 21}) {
        if (size) Store(size);
        PeerID id = keeper_.LoadOrGenerate();
        EXPECT_EQ(id.bytes[0], 0x20) << size;
        EXPECT_EQ(Stored(), id) << size;
        EXPECT_EQ(own_.Get(), id) << size;
        // The keeper has just stored a valid identifier. It is cleared so that no case starts from
        // the result of the one before.
        stored_.Clear();
    }
}

TEST_F(PeerIdTest, NewIdentifiersDiffer) {
    // GenerateNew does not look at what is stored: the second call replaces the first identifier,
    // both in the stored copy and as the current one.
    PeerID first = keeper_.GenerateNew();
    PeerID second = keeper_.GenerateNew();
    EXPECT_NE(first, second);
    EXPECT_EQ(Stored(), second);
    EXPECT_EQ(own_.Get(), second);
}

// Two keepers side by side, as two cores of one process: neither takes the
// other's identifier or writes over the other's stored copy.
TEST_F(PeerIdTest, TwoKeepersKeepTwoIdentifiers) {
    const PeerID stored = Store(20);
    SettingBytes other_stored;
    OwnPeerId other_own;
    OwnPeerIdKeeper other(other_stored, other_own);
    // This keeper finds a stored copy and the other has none. If they shared either place, the
    // second call would pick up the first identifier or overwrite it.
    EXPECT_EQ(keeper_.LoadOrGenerate(), stored);
    const PeerID fresh = other.LoadOrGenerate();
    EXPECT_NE(fresh, stored);
    EXPECT_EQ(own_.Get(), stored);
    EXPECT_EQ(other_own.Get(), fresh);
    EXPECT_EQ(Stored(), stored);
}

std::string Hex(const PeerID& id) {
    return ByteVector(id.bytes, PeerID::kSize).to_hex_string<std::string>();
}

TEST_F(PeerIdTest, ChoiceIsLoggedWithTheFullIdentifier) {
    testing::internal::CaptureStderr();
    // The first call finds nothing stored and logs a new identifier; the second finds that one and
    // logs it as kept. "My PeerID: " does not occur inside "My new PeerID: ", so both lines must
    // be there.
    PeerID fresh = keeper_.LoadOrGenerate();
    PeerID kept = keeper_.LoadOrGenerate();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fresh, kept);
    EXPECT_NE(log.find("My new PeerID: " + Hex(fresh)), std::string::npos) << log;
    EXPECT_NE(log.find("My PeerID: " + Hex(kept)), std::string::npos) << log;
    EXPECT_EQ(Hex(fresh).size(), 40u);
}

TEST_F(PeerIdTest, StateFromAnotherVolumeGetsANewIdentifier) {
    PeerID stored = Store(20);
    BencodedDict moved;
    moved.SetText("volume_id", "00000000-0000-0000-0000-000000000000");
    // A differing volume id means that the state was copied from elsewhere. Keeping the identifier
    // would let two machines appear as the same peer.
    PeerID fresh = keeper_.ChooseForState(moved);
    EXPECT_NE(fresh, stored);
    EXPECT_EQ(Stored(), fresh);

    // The choice above has replaced the stored copy, so a known one is put back before the
    // matching volume is tried.
    stored = Store(20);
    BencodedDict same;
    same.SetText("volume_id", GetSystemVolumeUUID().c_str());
    EXPECT_EQ(keeper_.ChooseForState(same), stored);
    // A state without a volume id keeps the stored identifier as well.
    EXPECT_EQ(keeper_.ChooseForState(BencodedDict()), stored);
}

}  // namespace

namespace {

// The files made here get a callback that does nothing, as these tests look at the identifier and
// the log, not at the reports.
class PrepareLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        dir_ = folder_.path();
    }
    TempFolder folder_;
    std::string dir_;
    SettingBytes stored_;
    OwnPeerId own_;
    OwnPeerIdKeeper keeper_{stored_, own_};
};

TEST_F(PrepareLoadTest, OnlyLoadableStatesChooseAnIdentifier) {
    CoreStateFile file(dir_ + "/sync.dat", [](const char*, bool) {});
    BencodedDict too_old;
    too_old.SetText("version", "1.0.89");
    EXPECT_FALSE(file.PrepareLoad(too_old, keeper_));
    EXPECT_FALSE(file.PrepareLoad(BencodedDict(), keeper_));
    // A refused state leaves both the stored copy and the current identifier untouched. The caller
    // is then free to choose one for an empty start, where the answer depends on what was read.
    EXPECT_EQ(stored_.Get(), nullptr);
    EXPECT_FALSE(own_.Get().IsSet());

    BencodedDict current;
    current.SetText("version", "3.1.2");
    EXPECT_TRUE(file.PrepareLoad(current, keeper_));
    ASSERT_NE(stored_.Get(), nullptr);
    EXPECT_EQ(stored_.Get()->size(), 20u);
    EXPECT_TRUE(own_.Get().IsSet());
}

TEST_F(PrepareLoadTest, AFirstStartIsNoUnsupportedOrEmptyFile) {
    const struct {
        const char* name;
        const char* content;  // null: no file
        bool complaint;
    } cases[] = {
        {"first start", nullptr, false},
        {"empty dictionary", "de", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_ + "/sync.dat";
        std::filesystem::remove(path);
        if (c.content) {
            ASSERT_TRUE(WriteGuardedFile(path.c_str(), reinterpret_cast<const uint8_t*>(c.content),
                                         strlen(c.content)));
        }
        CoreStateFile file(path, [](const char*, bool) {});
        // With no ".old" beside it, an empty dictionary reads without error, just as an absent
        // file does. With a loadable ".old" the same content makes Read return false.
        ASSERT_TRUE(file.Read());
        const BencodedDict* pending = file.GetPendingState();
        testing::internal::CaptureStderr();
        // Neither case offers a version, so both are refused. The log differs because the file
        // object remembers from Read whether there was a file at all.
        EXPECT_FALSE(file.PrepareLoad(pending ? *pending : BencodedDict(), keeper_));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("Unsupported or empty sync.dat file") != std::string::npos, c.complaint)
            << log;
    }
}

TEST_F(PrepareLoadTest, EmptyStartAfterDamageKeepsTheIdentifier) {
    const uint8_t kept[20] = {0x20, 1,  2,  3,  4,  5,  6,  7,  8,  9,
                              10,   11, 12, 13, 14, 15, 16, 17, 18, 19};
    stored_.Set(kept, sizeof kept);

    CoreStateFile first_start(dir_ + "/sync.dat", [](const char*, bool) {});
    ASSERT_TRUE(first_start.Read());
    // On a true first start a new identifier is made although one is stored: without a state,
    // nothing ties the stored one to this installation.
    PeerID fresh = first_start.ChoosePeerIdForEmptyStart(keeper_);
    EXPECT_NE(memcmp(fresh.bytes, kept, 20), 0);

    // The first start has overwritten the stored copy, so it is put back for the damaged case.
    // There the identifier is kept, and the device stays the same peer while its state may still
    // be recovered.
    stored_.Set(kept, sizeof kept);
    std::ofstream(dir_ + "/sync.dat") << "garbage";
    CoreStateFile damaged(dir_ + "/sync.dat", [](const char*, bool) {});
    ASSERT_FALSE(damaged.Read());
    EXPECT_EQ(memcmp(damaged.ChoosePeerIdForEmptyStart(keeper_).bytes, kept, 20), 0);
}

}  // namespace

namespace {

TEST(CoreStateLoadProgressTest, CountsLoadedAndSkippedRecordsAndTheRate) {
    CoreStateLoadProgress progress;
    // Takes the expected records, the total entries and the start time in microseconds.
    progress.Begin(4, 3000, 1000000);
    EXPECT_EQ(progress.GetExpected(), 4);
    EXPECT_EQ(progress.GetTotalEntries(), 3000);

    progress.RecordLoaded(1000, 1000000);  // same microsecond: no division by zero
    EXPECT_EQ(progress.GetRate(), 1000LL * 1000000);
    // A skipped record lowers the expected count from 4 to 3 instead of raising the loaded one, so
    // loaded can still reach expected at the end.
    progress.RecordSkipped();
    progress.RecordLoaded(2000, 3000000);
    EXPECT_EQ(progress.GetExpected(), 3);
    EXPECT_EQ(progress.GetLoaded(), 2);
    EXPECT_EQ(progress.GetLoadedEntries(), 3000);
    EXPECT_EQ(progress.GetRate(), 1500);  // 3000 files in two seconds

    // Starting again clears the counters of the previous load, and the rate is 0 until a record
    // has been loaded.
    progress.Begin(1, 0, 5);
    EXPECT_EQ(progress.GetLoaded(), 0);
    EXPECT_EQ(progress.GetLoadedEntries(), 0);
    EXPECT_EQ(progress.GetRate(), 0);
}

}  // namespace

namespace {

TEST(SystemVolumeTest, IdentifierIsAStableUuid) {
    // Without a machine id (minimal systems and containers) the id is made once
    // and kept in the storage folder.
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    const std::string previous = GetStoragePath();
    ASSERT_TRUE(SetStoragePath(folder.path()));
    std::string id = GetSystemVolumeUUID();
    // The storage path is shared by the whole process, so it is restored before the first
    // assertion on the id, which might leave the test.
    SetStoragePath(previous);
    // The groups are 8, 4, 4, 4 and 12 hexadecimal digits, 32 in all, and 4 dashes make 36. The
    // dashes therefore stand at 8, 13, 18 and 23, and letters have to be upper case.
    ASSERT_EQ(id.size(), 36u);
    for (size_t i = 0; i < id.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(id[i], '-') << i;
        else
            EXPECT_TRUE(isxdigit(static_cast<unsigned char>(id[i])) && !islower(id[i])) << i;
    }
    // Asked again after the storage path has changed back, so the id must not depend on which
    // folder is current once it has been determined.
    EXPECT_EQ(GetSystemVolumeUUID(), id);
    EXPECT_FALSE(GetComputerName().empty());
}

}  // namespace
