/*
 * Checks what the state file sync.dat carries from one core to the next: what comes back, what is
 * dropped, and when the file must be left alone. Most tests build a bencoded state by hand, write
 * it with its guard, start a core on the fixture's storage folder, save, and destroy the manager.
 * They then examine the file or start a second core, which can know the earlier one only through
 * that folder. The core's stderr is captured meanwhile, partly to keep the output short and partly
 * to search the log for quit reasons or leaked keys.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "sync/app/core_state_file.h"
#include "sync/app/sync_manager.h"
#include "sync/cloud/cloud_credentials.h"
#include "sync/cloud/s3/requests/s3_object_requests.h"
#include "sync/core/core_lock.h"
#include "sync/core/core_state.h"
#include "sync/core/desktop/stat.h"
#include "sync/core/run_context.h"
#include "sync/keys/access_request.h"
#include "sync/keys/access_request_list.h"
#include "sync/keys/sync_secret.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"
#include "sync/util/files/file_guard.h"
#include "tests/core/core_storage_fixture.h"
#include "tests/keys/test_identities.h"

namespace {

// Encodes a bencoded string, the byte length, a colon and the bytes: "addr" becomes "4:addr" and
// an empty text "0:". The length comes from size(), so text with zero bytes inside is encoded
// whole.
std::string StateBenc(const std::string& text) {
    return std::to_string(text.size()) + ":" + text;
}

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty has to check for the file itself.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using SyncManagerStateTest = CoreStorageTest;

// The usage statistics count an installation once: from the core of the first
// run on a storage folder, not from a later run that finds no state either.
TEST_F(SyncManagerStateTest, OnlyTheFirstRunSendsTheInstallEvent) {
    // The true case has to come first only in name: each pass gets its own core, and the two
    // differ in the option alone because the state file is removed in between.
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "first run" : "a later run");
        SyncManager::CoreOptions options;
        options.first_run = first;
        testing::internal::CaptureStderr();
        SyncManager* manager = StartCore(std::move(options));
        ASSERT_NE(manager, nullptr);
        // Read while the manager is alive, since the run context is reached through it.
        EXPECT_EQ(manager->GetRunContext()->stat->GetInstallEventsSent(), first ? 1u : 0u);
        SyncManager::Destroy();
        testing::internal::GetCapturedStderr();
        // The stopped core has left a state behind. Without this removal the second pass would
        // load it and no longer show a later run that finds no state.
        std::remove((store_ + "/sync.dat").c_str());
    }
}

TEST_F(SyncManagerStateTest, DamagedStateRaisesTheFileErrorAndStaysOnDisk) {
    const std::string damaged = "d7:version5:3.1.2";  // cut short
    // The stream is a temporary, so it is closed and flushed at the end of this statement, before
    // the core looks for the file. The text is written without a guard as well as without its
    // closing "e".
    std::ofstream(store_ + "/sync.dat") << damaged;
    testing::internal::CaptureStderr();
    SyncManager* manager = StartCore();
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(manager->GetCoreState().HasError(SE_SETTINGS_NO_ACCESS, true));
    // Saving reports success here although the file must keep its damaged bytes. A true result
    // therefore does not prove that sync.dat was written; the comparison at the end does the real
    // check.
    EXPECT_TRUE(manager->SaveStateFile());
    SyncManager::Destroy();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadAll(store_ + "/sync.dat"), damaged);
}

TEST_F(SyncManagerStateTest, StateOfANewerVersionIsNeitherLoadedNorWrittenOver) {
    // Well-formed and guarded, so the version 3.2.0 is the one thing that makes this core refuse
    // it.
    const std::string state = "d6:device5:later7:version5:3.2.0e";
    ASSERT_TRUE(WriteGuardedFile((store_ + "/sync.dat").c_str(),
                                 reinterpret_cast<const uint8_t*>(state.data()), state.size()));
    // Keeps the raw bytes, guard included, so that the later comparison would notice even a
    // rewrite with the same content.
    const std::string stored = ReadAll(store_ + "/sync.dat");
    testing::internal::CaptureStderr();
    EXPECT_EQ(StartCore(), nullptr);
    // StartCore gives null for a refused start, but the fixture still holds the manager it made.
    // That pointer is needed to show that a save is refused too, unlike after a damaged file.
    SyncManager* manager = made_;
    ASSERT_NE(manager, nullptr);
    EXPECT_FALSE(manager->SaveStateFile());
    SyncManager::Destroy();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Quit reason: Can't start: " + store_ +
                       "/sync.dat was written by version 3.2.0, newer than this version 3.1.2"),
              std::string::npos)
        << log;
    EXPECT_EQ(ReadAll(store_ + "/sync.dat"), stored);
    // A refused state must not have been moved to a backup or half replaced, so neither neighbour
    // of the file may exist.
    for (const char* other : {"/sync.dat.old", "/sync.dat.new"})
        EXPECT_NE(access((store_ + other).c_str(), F_OK), 0) << other;
}

TEST_F(SyncManagerStateTest, GoodStateClearsTheErrorAndLoadsItsCounters) {
    // The counter is stored as 7 and the first id generated after loading is 8, so the stored
    // number is one already used and is not handed out again.
    const std::string state = "d6:device5:probe13:next_event_idi7e7:version5:3.1.2e";
    ASSERT_TRUE(WriteGuardedFile((store_ + "/sync.dat").c_str(),
                                 reinterpret_cast<const uint8_t*>(state.data()), state.size()));
    testing::internal::CaptureStderr();
    SyncManager* manager = StartCore();
    ASSERT_NE(manager, nullptr);
    EXPECT_FALSE(manager->GetCoreState().HasError(SE_SETTINGS_NO_ACCESS, true));
    EXPECT_EQ(manager->GetDeviceName(), "probe");
    EXPECT_EQ(manager->GenerateEventId(), 8);
    SyncManager::Destroy();
    testing::internal::GetCapturedStderr();
}

TEST_F(SyncManagerStateTest, SessionStatisticsStartWithTheLoadedOrEmptyState) {
    // The empty start comes first, while the folder has no state. The second pass writes its own
    // sync.dat over whatever the first core saved.
    for (bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "loaded state" : "empty start");
        if (stored) {
            const std::string state = "d6:device5:probe7:version5:3.1.2e";
            ASSERT_TRUE(WriteGuardedFile((store_ + "/sync.dat").c_str(),
                                         reinterpret_cast<const uint8_t*>(state.data()),
                                         state.size()));
        }
        testing::internal::CaptureStderr();
        SyncManager* manager = StartCore();
        ASSERT_NE(manager, nullptr);
        SessionStatController& stats = manager->GetSessionStats();
        EXPECT_TRUE(stats.IsStarted());
        EXPECT_TRUE(GetCoreListenerList().Contains(&stats));
        // The session begins with the totals as they stood.
        EXPECT_EQ(stats.GetSessionDownloaded(), 0u);
        // The amount is added to the core's overall statistics, not to the session object. The
        // session figure must follow from 0 to 20 on its own.
        manager->GetRunContext()->stat->AddDownloaded(20);
        EXPECT_EQ(stats.GetSessionDownloaded(), 20u);
        SyncManager::Destroy();
        testing::internal::GetCapturedStderr();
        // The manager is gone, so the reference serves for its address alone. A listener left in
        // the list would be called after its end.
        EXPECT_FALSE(GetCoreListenerList().Contains(&stats));
    }
}

// One "folder_configs" record: a host whose one tracker has the given 6-byte
// compact IPv4 address.
std::string ConfigRecord(const std::string& host, const std::string& tracker) {
    // The keys stand in the order in which the core writes them, because a test looks for this
    // exact text in the saved file. The IPv6 field is eighteen zero bytes, which needs a string
    // built with an explicit length.
    return std::string("d") + StateBenc("host") + StateBenc(host) + StateBenc("config") + "d" +
           StateBenc("trackers") + "l" + "d" + StateBenc("addr") + StateBenc(tracker) +
           StateBenc("addr6") + StateBenc(std::string(18, '\0')) + "e" + "e" + StateBenc("relays") +
           "le" + StateBenc("mobile_push_proxies") + "le" + StateBenc("refresh") + "i600e" + "e" +
           "e";
}

// A state written by a build that has every section: what this build holds
// only as stored records must come back unchanged at the next save.
std::string FullState(const std::string& identity) {
    // The identity is inserted as it is, already bencoded, while the other texts go through
    // StateBenc. Several entries are there to be changed on loading: the second record of
    // a.example, the access request with nothing but an id, the last event 6 and the marketing
    // list. The pause flag is set while the stored settings forbid pausing from the interface.
    return "d" + StateBenc("version") + StateBenc("3.1.2") + StateBenc("device") +
           StateBenc("probe") + StateBenc("paused") + "i1e" + StateBenc("folders") + "le" +
           StateBenc("transfer_jobs") + "le" + StateBenc("total_entries") + "i0e" +
           StateBenc("identity") + identity + StateBenc("cloud") + "d" + StateBenc("s3_creds") +
           "d" + StateBenc("bucket") + "d" + StateBenc("access_id") + StateBenc("id") + "e" + "e" +
           "e" + StateBenc("folder_configs") + "l" +
           ConfigRecord("a.example", "\x01\x02\x03\x04\x0b\xb8") +
           ConfigRecord("a.example", "\x05\x06\x07\x08\x0b\xb8") +
           ConfigRecord("b.example", "\x09\x09\x09\x09\x0b\xb8") + "e" +
           StateBenc("access_requests") + "l" + "d" + StateBenc("id") + "i5e" + "e" + "e" +
           StateBenc("notifications") + "d" + StateBenc("local") + "d" + StateBenc("events") + "l" +
           "d" + StateBenc("last_fired_time") + "i5e" + StateBenc("type") + "i2e" + "e" + "e" +
           StateBenc("last_event") + "i6e" + StateBenc("last_event_shown") + "i1e" +
           StateBenc("last_fired_time") + "i77e" + "e" + StateBenc("marketing") + "le" + "e" +
           StateBenc("speed_schedule") + "d" + StateBenc("enabled") + "i1e" +
           StateBenc("global_down") + "i7e" + StateBenc("global_up") + "i3e" + StateBenc("rules") +
           "l" + "d" + StateBenc("day") + "i0e" + StateBenc("down_limit") + "i100e" +
           StateBenc("end") + "i10e" + StateBenc("start") + "i9e" + StateBenc("up_limit") + "i50e" +
           "e" + "e" + "e" + StateBenc("sett") + "d" + StateBenc("allow_pause_from_ui") + "i0e" +
           StateBenc("tunnel_compress_delay_size") + "i5555e" + "e" + StateBenc("tags") + "le" +
           StateBenc("uploaded_total") + "i42e" + "e";
}

// The stored form of a whole identity named "ann", with private keys.
std::string WholeIdentity() {
    BencodedDict stored;
    // The test calls this once to build the state and again to check the saved file, so both calls
    // have to yield the same bytes.
    EXPECT_TRUE(RenamedTestIdentity(0, "ann")->Save(stored));
    return stored.SerializeToString();
}

TEST_F(SyncManagerStateTest, SectionsOfOtherLayersComeBackUnchanged) {
    const std::string state = FullState(WholeIdentity());
    ASSERT_TRUE(WriteGuardedFile((store_ + "/sync.dat").c_str(),
                                 reinterpret_cast<const uint8_t*>(state.data()), state.size()));
    testing::internal::CaptureStderr();
    SyncManager* manager = StartCore();
    ASSERT_NE(manager, nullptr);
    // The root layer's values are in place before the state loads: the pause
    // stored as the user's is not restored where the stored settings forbid it.
    EXPECT_EQ(manager->GetRunContext()->settings->Get<int>(TS_tunnel_compress_delay_size), 5555);
    EXPECT_FALSE(manager->IsUserPaused());
    ASSERT_NE(manager->GetIdentity(), nullptr);
    EXPECT_TRUE(manager->GetIdentity()->IsValid());
    EXPECT_EQ(manager->GetIdentity()->GetUserName(), "ann");

    // Saves explicitly so that the result can be checked; the file is read after the manager is
    // gone and can no longer write to it.
    ASSERT_TRUE(manager->SaveStateFile());
    SyncManager::Destroy();
    testing::internal::GetCapturedStderr();
    size_t length = 0;
    int error = 0;
    // The buffer is owned by the caller and released with free, so its content is copied into a
    // string first. The explicit length keeps zero bytes in binary values from ending the text.
    uint8_t* data = ReadGuardedFile((store_ + "/sync.dat").c_str(), &length, &error, 0);
    ASSERT_NE(data, nullptr);
    std::string saved(reinterpret_cast<char*>(data), length);
    free(data);

    // Each search starts where the previous key was found, so the loop proves the order of the
    // sections and not just their presence. A key that stands too early is reported as missing.
    size_t last = 0;
    // The statistics counters come last, at the top level.
    for (const char* key :
         {"total_entries", "identity", "cloud", "folder_configs", "access_requests",
          "notifications", "speed_schedule", "sett", "tags", "uploaded_total"}) {
        size_t at = saved.find(StateBenc(key), last);
        ASSERT_NE(at, std::string::npos) << key << " in " << saved;
        last = at;
    }
    // Each entry is a complete encoded fragment, so a changed value, an added member or another
    // key order makes the search fail. The speed schedule was stored with global_down before
    // global_up and must come back in the writer's order with the same numbers. In the final
    // fragment the first "e" of "i42ee" ends the number and the second ends the whole dictionary,
    // which fixes uploaded_total as the last entry.
    for (const std::string& kept :
         {StateBenc("identity") + WholeIdentity(),
          // The record, with the members its stored form left out empty.
          StateBenc("cloud") + "d" + StateBenc("af_creds") + "de" + StateBenc("az_creds") + "de" +
              StateBenc("gs_creds") + "de" + StateBenc("s3_creds") + "d" + StateBenc("bucket") +
              "d" + StateBenc("access_id") + StateBenc("id") + StateBenc("access_secret") +
              StateBenc("") + StateBenc("endpoint") + StateBenc("") + StateBenc("proto") +
              StateBenc("") + StateBenc("region") + StateBenc("") + "e" + "e" +
              StateBenc("uploads") + "de" + "e",
          // The first record of a host listed twice is the one kept.
          ConfigRecord("a.example", std::string("\x01\x02\x03\x04\x0b\xb8")),
          ConfigRecord("b.example", std::string("\x09\x09\x09\x09\x0b\xb8")),
          // A stored request without an identity is dropped.
          StateBenc("access_requests") + "le",
          // The local schedule as this build writes it (a promotion shown
          // before keeps no event type); the message server's state as its
          // controller keeps it (the stored list was no state of its).
          StateBenc("notifications") + "d" + StateBenc("local") + "d" + StateBenc("events") + "l" +
              "d" + StateBenc("last_fired_time") + "i5e" + StateBenc("type") + "i2e" + "e" + "e" +
              StateBenc("last_event") + "i-1e" + StateBenc("last_event_shown") + "i1e" +
              StateBenc("last_fired_time") + "i77e" + "e" + StateBenc("marketing") + "d" +
              StateBenc("_download_attempted") + "i0e" + StateBenc("_downloaded") + "i0e" +
              StateBenc("_last_message_id") + StateBenc("") + "e" + "e",
          StateBenc("speed_schedule") + "d" + StateBenc("enabled") + "i1e" +
              StateBenc("global_up") + "i3e" + StateBenc("global_down") + "i7e" +
              StateBenc("rules") + "l" + "d" + StateBenc("day") + "i0e" + StateBenc("start") +
              "i9e" + StateBenc("end") + "i10e" + StateBenc("down_limit") + "i100e" +
              StateBenc("up_limit") + "i50e" + "e" + "e" + "e",
          StateBenc("tunnel_compress_delay_size") + "i5555e",
          StateBenc("uploaded_total") + "i42ee"}) {
        EXPECT_NE(saved.find(kept), std::string::npos) << kept << " in " << saved;
    }
    // These bytes begin the tracker of the second a.example record, which must be gone, not merely
    // placed after the first.
    EXPECT_EQ(saved.find("\x05\x06\x07\x08"), std::string::npos) << saved;
}

TEST_F(SyncManagerStateTest, AccessRequestsComeBackWithTheState) {
    testing::internal::CaptureStderr();
    SyncManager* manager = StartCore();
    ASSERT_NE(manager, nullptr);
    {
        // The list is changed from the test's thread, so the core lock is held. The block ends
        // before the save, which therefore runs without the test holding the lock.
        CoreLock lock;
        AccessRequestList& requests = manager->GetAccessRequests();
        requests.Add(std::make_shared<AccessRequest>(requests.GetHost(), nullptr,
                                                     SharedTestIdentity(1), 3, 0,
                                                     SockAddr::FromIPv4(0x7F000001, 4000), "a"));
        requests.Add(std::make_shared<AccessRequest>(requests.GetHost(), nullptr,
                                                     SharedTestIdentity(2), 2, 2, SockAddr(), "b"));
    }
    EXPECT_TRUE(manager->SaveStateFile());
    SyncManager::Destroy();

    // Nothing of the first manager is left, so the requests found now can have come only from the
    // storage folder.
    manager = StartCore();
    ASSERT_NE(manager, nullptr);
    {
        CoreLock lock;
        const auto& loaded = manager->GetAccessRequests().GetRequests();
        // Both requests return in the order in which they were added, which the checks by index
        // depend on.
        ASSERT_EQ(loaded.size(), 2u);
        EXPECT_EQ(loaded[0]->GetIdentityId(), SharedTestIdentity(1)->GetId());
        EXPECT_EQ(loaded[0]->GetGrantedPermissions(), 3);
        EXPECT_EQ(loaded[0]->GetAddress(), SockAddr::FromIPv4(0x7F000001, 4000));
        EXPECT_EQ(loaded[1]->GetInvite(), "b");
        EXPECT_FALSE(loaded[1]->IsDecided());
        // One of the two is pending: the second is still undecided, and the first, which has
        // permission 3 granted, is not counted.
        EXPECT_EQ(manager->GetAccessRequests().CountPending(), 1u);
    }
    SyncManager::Destroy();
    testing::internal::GetCapturedStderr();
}

TEST_F(SyncManagerStateTest, StateOfAnotherVersionCountsAsAnUpgrade) {
    // The table covers the same version, an older one, and a state with no version at all. The
    // last counts as an upgrade from an unknown version, so its origin is empty. In its text
    // "5:three" takes five bytes, and the final "e" closes the dictionary.
    struct Case {
        const char* state;
        bool upgrade;
        const char* from;
    } cases[] = {
        {"d6:device3:one7:version5:3.1.2e", false, ""},
        {"d6:device3:two7:version5:3.0.7e", true, "3.0.7"},
        {"d6:device5:threee", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        const std::string state = c.state;
        // Each case on its own: no ".old" of an earlier case to fall back on.
        remove((store_ + "/sync.dat.old").c_str());
        ASSERT_TRUE(WriteGuardedFile((store_ + "/sync.dat").c_str(),
                                     reinterpret_cast<const uint8_t*>(state.data()), state.size()));
        // The upgrade time is held outside the manager and would survive from the previous case,
        // so it is cleared before each start.
        SetStateUpgradeTime(0);
        testing::internal::CaptureStderr();
        SyncManager* manager = StartCore();
        ASSERT_NE(manager, nullptr);
        // The core's statistics, held past the core.
        const std::shared_ptr<Stat> stat = manager->GetRunContext()->stat;
        SyncManager::Destroy();
        testing::internal::GetCapturedStderr();
        // Counted after the stop, so an event sent at any moment of the core's life is included,
        // and a second one would show as 2.
        EXPECT_EQ(stat->GetUpgradeEventsSent(), c.upgrade ? 1u : 0u);
        EXPECT_EQ(GetStateUpgradeTime() != 0, c.upgrade);
        if (c.upgrade) {
            EXPECT_EQ(stat->GetUpgradedFrom(), c.from);
        }
    }
}

TEST_F(SyncManagerStateTest, IdentityWithoutAllItsKeysIsDropped) {
    BencodedDict partial;
    ASSERT_TRUE(RenamedTestIdentity(0, "ann")->Save(partial));
    // A single public key is taken out and the rest of the identity stays whole, so the missing
    // key alone decides the outcome.
    partial.GetDict("public_keys")->Erase("file");
    const std::string state = FullState(partial.SerializeToString());
    ASSERT_TRUE(WriteGuardedFile((store_ + "/sync.dat").c_str(),
                                 reinterpret_cast<const uint8_t*>(state.data()), state.size()));
    testing::internal::CaptureStderr();
    SyncManager* manager = StartCore();
    ASSERT_NE(manager, nullptr);
    // The start succeeds without an identity. An incomplete one costs the user that section, not
    // the whole state.
    EXPECT_EQ(manager->GetIdentity(), nullptr);
    ASSERT_TRUE(manager->SaveStateFile());
    SyncManager::Destroy();
    testing::internal::GetCapturedStderr();
    // Searching for the encoded key, length included, shows that the next save does not carry the
    // incomplete identity along.
    EXPECT_EQ(ReadAll(store_ + "/sync.dat").find(StateBenc("identity")), std::string::npos);
}

// The parser reads containers only: a bare value is read from inside one.
BencEntity ParseValue(const std::string& text) {
    // The value "i-1e" becomes "d1:vi-1ee": a dictionary whose one-byte key v holds the integer
    // -1.
    const std::string wrapped = "d1:v" + text + "e";
    BencodedDict holder(ByteVector(wrapped.data(), wrapped.size()));
    // Text that does not parse leaves no dictionary to search, so it ends up as null here and is
    // reported with the text that caused it.
    const BencEntity* value = holder.IsDict() ? holder.Find("v") : nullptr;
    EXPECT_NE(value, nullptr) << text;
    // Returned by value because the pointer leads into holder, which ends with this function.
    return value ? *value : BencEntity();
}

// A guarded state whose values have the wrong kinds (as a damaged disk or a
// foreign writer could leave it) starts the core, saves, and loses none of its
// folder records. One test per key of the state, each starting a core per
// case, so that the cases spread over the test shards.
const char* const kStateKeys[] = {"version",        "volume_id",
                                  "device",         "next_event_id",
                                  "paused",         "folders",
                                  "transfer_jobs",  "total_entries",
                                  "identity",       "cloud",
                                  "folder_configs", "access_requests",
                                  "notifications",  "HVN",
                                  "speed_schedule", "sett",
                                  "tags",           "uploaded_total",
                                  "peer_id"};

// Joins the storage fixture with a parameter, the name of the state key under test.
class SyncManagerWrongKindTest : public CoreStorageTest,
                                 public testing::WithParamInterface<const char*> {};

TEST_P(SyncManagerWrongKindTest, ValuesOfTheWrongKindNeitherCrashNorLoseFolders) {
    const std::string key = GetParam();
    const std::string secret = SyncSecret::GenerateA();
    // A record with a type, a path and a newly generated secret, used as the one folder that is
    // able to load.
    const std::string good_folder = "d" + StateBenc("folder_type") + "i0e" + StateBenc("path") +
                                    StateBenc(dir_ + "/f") + StateBenc("secret") +
                                    StateBenc(secret) + "e";
    // A negative integer, a text, an empty list, an empty dictionary, and a list and a dictionary
    // that hold an integer. For some keys one of these is the right kind, such as the text for
    // "device"; that case must pass as well.
    const std::string wrong_kinds[] = {"i-1e", StateBenc("x"), "le", "de", "li1ee", "d1:ai1ee"};
    // Inner values: a section of the right kind holding values of the wrong one.
    const char* const nested[][2] = {{"identity", "public_keys"},
                                     {"identity", "private_keys"},
                                     {"identity", "name"},
                                     {"cloud", "s3"},
                                     {"notifications", "local"},
                                     {"speed_schedule", "rules"},
                                     {"speed_schedule", "enabled"},
                                     {"sett", "allow_pause_from_ui"},
                                     {"sett", "peer_id"}};
    // Folder records that cannot load, next to one that can.
    const std::string folder_records[] = {
        "i1e",
        StateBenc("x"),
        "le",
        "de",
        "d" + StateBenc("folder_type") + StateBenc("x") + StateBenc("path") +
            StateBenc(dir_ + "/g") + StateBenc("secret") + StateBenc(secret) + "e",
        "d" + StateBenc("folder_type") + "i99e" + StateBenc("path") + StateBenc(dir_ + "/h") + "e",
        "d" + StateBenc("path") + "i1e" + StateBenc("secret") + "le" + "e",
        "d" + StateBenc("path") + StateBenc(dir_ + "/k") + StateBenc("secret") + StateBenc(secret) +
            StateBenc("sett") + "i1e" + StateBenc("size") + "li1ee" + StateBenc("size_accum") +
            "d" + StateBenc("files") + StateBenc("x") + "e" + "e",
    };

    // The label names the key and the value put in, so that a failure inside the loop tells which
    // case it was.
    struct Case {
        std::string label;
        BencodedDict state;
    };
    std::vector<Case> cases;
    // Gives each case a fresh state of the current version. With a newer version the core would
    // refuse to start before it reached the value under test.
    auto base = [&] {
        BencodedDict state;
        state.SetText("version", "3.1.2");
        return state;
    };
    for (const std::string& value : wrong_kinds) {
        Case c{key + "=" + value, base()};
        c.state.Insert(key.c_str(), ParseValue(value));
        cases.push_back(std::move(c));
    }
    // Adds cases just for the sections that match this test's key; for other keys the loop adds
    // nothing. For "speed_schedule" with "rules" and the value "i-1e", the section becomes
    // "d5:rulesi-1ee".
    for (const auto& pair : nested) {
        if (key != pair[0]) continue;
        for (const std::string& value : wrong_kinds) {
            Case c{key + "." + pair[1] + "=" + value, base()};
            c.state.Insert(
                pair[0],
                ParseValue(std::string("d").append(StateBenc(pair[1])).append(value).append("e")));
            cases.push_back(std::move(c));
        }
    }
    // The unusable record stands before the good one, so a loader that gave up at the first
    // failure would lose the good folder too.
    if (key == "folders") {
        for (const std::string& record : folder_records) {
            Case c{"folders=" + record, base()};
            c.state.Insert("folders", ParseValue("l" + record + good_folder + "e"));
            cases.push_back(std::move(c));
        }
    }

    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Counts what has to be there after the save. A value that is no list counts as 0, "li1ee"
        // as 1, and a bad record beside the good folder as 2. Records that cannot load are
        // included, so the core has to keep them.
        const size_t folders_before =
            c.state.GetList("folders") ? c.state.GetList("folders")->GetCount() : 0;
        const std::string bytes = c.state.SerializeToString();
        ASSERT_TRUE(WriteGuardedFile((store_ + "/sync.dat").c_str(),
                                     reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        SyncManager* manager = StartCore();
        // This check does not end the test, so that Destroy and the release of both captured
        // streams below still happen when the start fails.
        EXPECT_NE(manager, nullptr);
        if (manager) {
            EXPECT_TRUE(manager->SaveStateFile());
        }
        SyncManager::Destroy();
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();

        size_t length = 0;
        int error = 0;
        uint8_t* data = ReadGuardedFile((store_ + "/sync.dat").c_str(), &length, &error, 0);
        ASSERT_NE(data, nullptr);
        BencodedDict saved(ByteVector(data, length));
        free(data);
        ASSERT_TRUE(saved.IsDict());
        const BencodedList* folders = saved.GetList("folders");
        // Compares the number of records, not their content; a list that is absent from the saved
        // state counts as 0.
        EXPECT_EQ(folders ? folders->GetCount() : 0, folders_before);
        // Clears the storage folder so that the next case cannot fall back on a backup this one
        // left behind.
        EXPECT_TRUE(EmptyFolder(store_));
    }
}

// The key becomes the last part of the test's name, which lets one key be run by itself.
// GoogleTest accepts just letters, digits and underscores there, so a new key has to keep to them.
INSTANTIATE_TEST_SUITE_P(EveryStateKey, SyncManagerWrongKindTest, testing::ValuesIn(kStateKeys),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

}  // namespace

namespace {

// An identity installed at run time is what the next start has, private keys
// included, and they are in no file but the owner-only state file.
TEST_F(SyncManagerStateTest, AnInstalledIdentityIsSavedWithItsKeysAndComesBack) {
    std::shared_ptr<UserIdentity> identity = SharedTestIdentity(2);
    BencodedDict expected;
    ASSERT_TRUE(identity->Save(expected));
    // The raw bytes of one private key, kept to search the log and the other files for them later.
    const ByteVector seed = expected.GetDict("private_keys")->GetByteVector("file");

    testing::internal::CaptureStderr();
    SyncManager* manager = StartCore();
    ASSERT_NE(manager, nullptr);
    // The identity is put into the running core, so what the file holds afterwards comes from this
    // call and not from an earlier state.
    ASSERT_EQ(manager->SetIdentity(identity), SE_NO_ERROR);
    ASSERT_TRUE(manager->SaveStateFile());
    SyncManager::Destroy();

    struct stat info;
    ASSERT_EQ(stat((store_ + "/sync.dat").c_str(), &info), 0);
    // The comparison is exact: the owner may read and write, and group and others have no rights
    // at all.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    size_t length = 0;
    int error = 0;
    uint8_t* data = ReadGuardedFile((store_ + "/sync.dat").c_str(), &length, &error, 0);
    ASSERT_NE(data, nullptr);
    BencodedDict state(ByteVector(data, length));
    free(data);
    ASSERT_TRUE(state.IsDict());
    const BencodedDict* stored = state.GetDict("identity");
    ASSERT_NE(stored, nullptr);
    // Comparing the encoded texts covers the names and all keys at once, including the private
    // ones.
    EXPECT_EQ(stored->SerializeToString(), expected.SerializeToString());

    manager = StartCore();
    ASSERT_NE(manager, nullptr);
    std::shared_ptr<UserIdentity> loaded = manager->GetIdentity();
    ASSERT_NE(loaded, nullptr);
    // Being the same identity is not enough, since that alone might hold with public keys only;
    // the private keys are asked for separately.
    EXPECT_TRUE(loaded->IsSameAs(*identity));
    EXPECT_TRUE(loaded->HasPrivateKeys());
    SyncManager::Destroy();
    const std::string log = testing::internal::GetCapturedStderr();
    // The capture spans both cores, so the save and the load are covered. Searching for the first
    // 16 hex digits, which are 8 bytes, also finds a key that was logged in shortened form.
    EXPECT_EQ(log.find(seed.to_hex_string<std::string>().substr(0, 16)), std::string::npos);

    // No other file of the storage folder holds the private key.
    const std::string needle(reinterpret_cast<const char*>(seed.data()), seed.size());
    // Here the raw bytes are searched for, because these files could hold the key in binary form.
    // A file that was never created reads as empty and passes.
    for (const char* name : {"settings.dat", "settings.dat.old", "sync.log"}) {
        EXPECT_EQ(ReadAll(store_ + "/" + name).find(needle), std::string::npos) << name;
    }
}

// Credentials of a bucket and an upload left pending are what the next start
// has, in the owner-only state file only; the secret reaches no log.
TEST_F(SyncManagerStateTest, CloudCredentialsAndPendingUploadsComeBackWithTheState) {
    // A distinctive text, so that finding it in a log can only mean that the secret itself was
    // written there.
    const std::string secret = "wJalrXUtnFEMI-cloud-secret-7a1f";
    testing::internal::CaptureStderr();
    SyncManager* manager = StartCore();
    ASSERT_NE(manager, nullptr);
    {
        // The block limits the test's shares of the store and of the version record, so that
        // neither is held when the manager is destroyed.
        std::shared_ptr<CloudCredentialsStore> store = manager->GetRunContext()->cloud_credentials;
        ASSERT_NE(store, nullptr);
        // The core's listings share one record of the endpoints that speak
        // only the second listing version, which starts with the service's.
        std::shared_ptr<S3ListVersions> versions = manager->GetRunContext()->s3_list_versions;
        ASSERT_NE(versions, nullptr);
        EXPECT_TRUE(versions->UsesV2(kDefaultS3Endpoint));
        EXPECT_FALSE(versions->UsesV2("127.0.0.1:9000"));
        S3Credentials s3;
        s3.access_id = "AKIDCLOUD";
        s3.access_secret = secret;
        s3.bucket = "photos";
        s3.region = "eu-west-1";
        s3.endpoint = "127.0.0.1:9000";
        s3.protocol = "http";
        store->SetS3Credentials(s3);
        AzCredentials az;
        az.account = "acct";
        az.container = "box";
        az.key = "a2V5";
        store->SetAzCredentials(az);
        // Files the upload id under the full cloud path; the same path must find it again after
        // the restart.
        store->SetPendingUpload("cloud:/s3/a/photos/big.bin", "upload-1");
    }
    ASSERT_TRUE(manager->SaveStateFile());
    SyncManager::Destroy();

    struct stat info;
    ASSERT_EQ(stat((store_ + "/sync.dat").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(store_.c_str(), &info), 0);
    // Looks at the rights of group and others alone, all of which must be absent. The owner's
    // rights on the folder are left open.
    EXPECT_EQ(info.st_mode & 0077, 0u);

    manager = StartCore();
    ASSERT_NE(manager, nullptr);
    {
        std::shared_ptr<CloudCredentialsStore> store = manager->GetRunContext()->cloud_credentials;
        // Looked up by bucket name, while the other service's record is found by account and
        // container together.
        const S3Credentials s3 = store->GetS3Credentials("photos");
        EXPECT_EQ(s3.access_id, "AKIDCLOUD");
        EXPECT_EQ(s3.access_secret, secret);
        EXPECT_EQ(s3.bucket, "photos");
        EXPECT_EQ(s3.region, "eu-west-1");
        EXPECT_EQ(s3.endpoint, "127.0.0.1:9000");
        EXPECT_EQ(s3.protocol, "http");
        EXPECT_EQ(store->GetAzCredentials("acct", "box").key, "a2V5");
        EXPECT_EQ(store->GetPendingUpload("cloud:/s3/a/photos/big.bin"), "upload-1");
    }
    SyncManager::Destroy();
    const std::string log = testing::internal::GetCapturedStderr();
    // The captured log covers both the core that stored the secret and the one that loaded it; the
    // log file in the storage folder is searched separately.
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(ReadAll(store_ + "/sync.log").find(secret), std::string::npos);
}

}  // namespace
