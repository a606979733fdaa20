/*
 * Drives the load and save of settings.dat in a temporary folder and checks the result from four
 * sides: the settings in memory, the bytes on disk, the log on stderr and the reports that reach
 * the core link. The settings are shared by the whole process, so the fixture resets them around
 * each test, and tests that load again often reset or change them first to prove that the values
 * came from the file. A load and MarkSettingsLoaded come before a normal save, since a save before
 * any load is refused. Stored files are read back through the guarded-file helpers, not through
 * the settings code under test.
 */
#include "sync/settings/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sync/http/webui_server_settings.h"
#include "sync/http/webui_settings.h"
#include "sync/net/proxy_settings.h"
#include "sync/settings/setting_texts.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/files/file_guard.h"
#include "tests/settings/settings_file_fixture.h"
#include "tests/support/soft_assert.h"

namespace {

using settings_test::SettingsFixture;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A file that can't be opened reads as an empty string, so a comparison with expected non-empty
// bytes fails instead of stopping the test.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Writes the bytes as they are, without the guard that WriteGuarded adds, and replaces the old
// content. This is how the tests plant damaged files.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// F_OK asks just whether the path exists, so a folder counts as well as a file.
bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Where a damaged file with these bytes is kept: named by its content.
std::string DamagedCopyPath(const std::string& path, const std::string& bytes) {
    // A SHA-1 digest has 20 bytes, or 40 hex digits, of which the name takes the first 16. Equal
    // bytes therefore share one copy, while different damage gets a file of its own.
    ByteVector digest = CreateSha1()->Update(bytes.data(), bytes.size()).Final();
    return path + "." + digest.to_hex_string<std::string>().substr(0, 16) + ".damaged";
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits and keeps the permissions, so a private regular file
    // compares equal to 0600. After a failed stat the zeroed struct gives 0.
    return st.st_mode & 07777;
}

// The dictionary a guarded file holds, read independently of the settings code.
BencEntity ReadStored(const std::string& path) {
    BencEntity stored;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns one.
    EXPECT_EQ(LoadBencodedFile(path.c_str(), &stored), GUARDED_LOAD_OK) << path;
    return stored;
}

// Builds a valid file without the settings code, so a test can choose exactly which keys a load
// will meet. A failed ASSERT leaves this helper but not the test that called it.
void WriteGuarded(const std::string& path, const BencodedDict& dict) {
    ByteVector bytes = BencEntity::SerializeToByteVector(dict);
    ASSERT_TRUE(WriteGuardedFile(path.c_str(), bytes.data(), bytes.size()));
}

class SettingsFile : public SettingsFixture {
protected:
    // Brings the settings to the state in which a save is allowed, as after a normal start.
    void LoadAndMark() {
        LoadSettings();
        MarkSettingsLoaded();
    }
};

TEST_F(SettingsFile, FirstStartLoadsDefaultsAndTheFirstSaveClearsTheError) {
    // The opposite of the default, so that the check after the load proves that defaults are
    // applied even when no file exists.
    ProcessGeneralSettings()->upnp = false;
    EXPECT_EQ(LoadSettings(), GUARDED_LOAD_MISSING);
    // Attempted is not the same as loaded: a missing file still permits a later save, but the
    // state doesn't claim that a file was read.
    EXPECT_EQ(GetSettingsLoadState(), kSettingsLoadAttempted);
    EXPECT_TRUE(ProcessGeneralSettings()->upnp.load());
    EXPECT_EQ(link_.loaded_notifications, 1);
    // No file yet is no failure.
    ASSERT_EQ(link_.reports.size(), 1u);
    EXPECT_EQ(link_.reports[0], std::make_pair(std::string("settings.dat"), true));

    link_.reports.clear();
    MarkSettingsLoaded();
    SaveSettings();
    ASSERT_TRUE(Exists(FilePath()));
    EXPECT_EQ(ModeOf(FilePath()), 0600u);
    ASSERT_FALSE(link_.reports.empty());
    EXPECT_TRUE(link_.reports.back().second);
    // rfind with position 0 tests for a prefix. In bencode this one opens a dictionary whose first
    // key is the 10 characters ".fileguard", with a 40-character string as its value.
    EXPECT_EQ(ReadFile(FilePath()).rfind("d10:.fileguard40:", 0), 0u);
    // The stored time is that of the save before, and a first save has none to store.
    EXPECT_EQ(ReadStored(FilePath()).AsDict()->Find("settings_saved_systime"), nullptr);

    EXPECT_EQ(LoadSettings(), GUARDED_LOAD_OK);
    EXPECT_EQ(GetSettingsLoadState(), kSettingsFileLoaded);
}

TEST_F(SettingsFile, BeforeTheCoreHasItsStateAFailureIsLoggedButAFirstStartIsNot) {
    // While the core has no state yet, errors can't be reported through the link and go to the log
    // instead. A missing file must stay silent there, or each new installation would log a
    // failure.
    link_.state_loaded = false;
    CaptureStderr();
    LoadSettings();
    MarkSettingsLoaded();
    SaveSettings();
    std::string log = GetCapturedStderr();
    EXPECT_EQ(log.find("Can't load/save the settings file"), std::string::npos) << log;

    // Bytes that are neither guarded nor bencode, so this load is a real failure, unlike the
    // missing file above.
    WriteFile(FilePath(), "damaged");
    CaptureStderr();
    LoadSettings();
    log = GetCapturedStderr();
    EXPECT_NE(log.find("Can't load/save the settings file settings.dat"), std::string::npos) << log;
    EXPECT_TRUE(link_.reports.empty());
}

TEST_F(SettingsFile, SaveBeforeLoadWritesNothing) {
    CaptureStderr();
    {
        // The block limits the expected soft assert to this one save.
        ExpectSoftAssert before_load("sync/settings/settings_file.cc");
        EXPECT_FALSE(SaveSettings());
    }
    GetCapturedStderr();
    EXPECT_FALSE(Exists(FilePath()));
    // The ".new" file is where a save puts its bytes before moving them into place, so its absence
    // shows that the save stopped before writing.
    EXPECT_FALSE(Exists(FilePath() + ".new"));
}

TEST_F(SettingsFile, EveryKindRoundTrips) {
    LoadAndMark();
    const uint8_t location[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Zero bytes and 0xFF inside the value show that it is stored by length and not as text that
    // ends at the first zero.
    const uint8_t peer_id[5] = {0, 0xFF, 7, 0, 9};
    ProcessGeneralSettings()->share_link_server.Set("https://example.test/");
    ProcessGeneralSettings()->upnp_external_ip.Set("203.0.113.9");
    ProcessGeneralSettings()->max_dl_rate = 12345;
    SettingsFileWebui()->enable = 1;
    ProcessGeneralSettings()->check_update = false;
    // 2 to the power of 40 doesn't fit in 32 bits, so a narrowing anywhere on the way to the file
    // and back would lose it.
    ProcessGeneralSettings()->history_log_size = int64_t{1} << 40;
    ProcessGeneralSettings()->mainWndLocation.Set(location, sizeof(location));
    ProcessGeneralSettings()->peer_id.Set(peer_id, sizeof(peer_id));
    g_proxy.port = 3128;
    g_proxy.username.Set("proxy-user");
    SaveSettings();

    // Without this reset the checks below would also pass if the load did nothing.
    settings_test::ResetAllSettings();
    ASSERT_EQ(LoadSettings(), GUARDED_LOAD_OK);
    EXPECT_EQ(ProcessGeneralSettings()->share_link_server.Copy(), "https://example.test/");
    EXPECT_EQ(ProcessGeneralSettings()->upnp_external_ip.Copy(), "203.0.113.9");
    EXPECT_EQ(ProcessGeneralSettings()->max_dl_rate.load(), 12345);
    EXPECT_EQ(SettingsFileWebui()->enable.load(), 1);
    EXPECT_FALSE(ProcessGeneralSettings()->check_update.load());
    EXPECT_EQ(ProcessGeneralSettings()->history_log_size.load(), int64_t{1} << 40);
    ASSERT_NE(ProcessGeneralSettings()->mainWndLocation.Get(), nullptr);
    EXPECT_EQ(*ProcessGeneralSettings()->mainWndLocation.Get(),
              std::vector<uint8_t>(location, location + 16));
    ASSERT_NE(ProcessGeneralSettings()->peer_id.Get(), nullptr);
    EXPECT_EQ(*ProcessGeneralSettings()->peer_id.Get(), std::vector<uint8_t>(peer_id, peer_id + 5));
    EXPECT_EQ(g_proxy.port.load(), 3128);
    EXPECT_EQ(g_proxy.username.Copy(), "proxy-user");
}

TEST_F(SettingsFile, StoredFormKeepsOnlyWhatDiffersButAlwaysTheFixedKeys) {
    LoadAndMark();
    // The first save stores a link that differs from the default. The second must then remove the
    // key again, not merely leave out keys that never changed. Two saves are also what it takes to
    // produce the ".old" file checked at the end.
    ProcessGeneralSettings()->share_link_server.Set("https://example.test/");
    SaveSettings();
    ProcessGeneralSettings()->share_link_server.Set(
        "https://link.vantrel.com/");  // back to its default
    SaveSettings();
    BencEntity stored = ReadStored(FilePath());
    const BencodedDict* dict = stored.AsDict();
    EXPECT_EQ(dict->Find("share_link_server"), nullptr);
    EXPECT_EQ(dict->Find("upnp"), nullptr);
    EXPECT_EQ(dict->Find("language"), nullptr);
    ASSERT_NE(dict->Find("check_update_beta"), nullptr);
    // The fallback of -1 tells a stored 0 from a key that is missing or of another type.
    EXPECT_EQ(dict->GetInt("check_update_beta", -1), 0);
    ASSERT_NE(dict->Find("install_time"), nullptr);
    ASSERT_NE(dict->Find("halvern_cpu_max_cache_size"), nullptr);
    EXPECT_EQ(dict->GetInt64("halvern_cpu_max_cache_size"), 52428800);
    uint64_t len = 0;
    // Nothing set this value, yet 16 bytes are stored for it, while the equally unset peer_id
    // below is left out: a byte value of fixed size is written even when empty.
    ASSERT_NE(dict->GetString("mainWndLocation", &len), nullptr);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(dict->Find("peer_id"), nullptr);
    EXPECT_NE(dict->Find("webui.listen"), nullptr);
    EXPECT_TRUE(Exists(FilePath() + ".old"));
    EXPECT_EQ(ModeOf(FilePath() + ".old"), 0600u);
}

TEST_F(SettingsFile, UnknownKeysAndCidSurviveASave) {
    BencodedDict dict;
    // A key this program doesn't know must be carried from the loaded file into the saved one, or
    // running an older program once would strip the settings of a newer one.
    dict.SetText("from_a_newer_version", "kept");
    std::string cid(24, 'c');
    dict.SetString("cid", cid.data(), cid.size());
    WriteGuarded(FilePath(), dict);
    LoadAndMark();
    SaveSettings();
    BencEntity stored = ReadStored(FilePath());
    EXPECT_EQ(stored.AsDict()->GetText("from_a_newer_version"), "kept");
    EXPECT_EQ(stored.AsDict()->GetText("cid"), cid);
}

TEST_F(SettingsFile, ALeftoverNewFileIsPreferred) {
    BencodedDict older;
    older.SetInt("max_ul_rate", 10);
    WriteGuarded(FilePath(), older);
    BencodedDict newer;
    newer.SetInt("max_ul_rate", 20);
    // A complete ".new" is what remains when a save is interrupted after writing but before the
    // move. It holds the later state, so 20 must win over 10 even though the main file is valid
    // too.
    WriteGuarded(FilePath() + ".new", newer);
    EXPECT_EQ(LoadSettings(), GUARDED_LOAD_OK);
    EXPECT_EQ(ProcessGeneralSettings()->max_ul_rate.load(), 20);
}

// One way to damage a file: the bytes to plant and the result that LoadSettings must return for
// them.
struct DamageCase {
    const char* name;
    std::string bytes;
    int result;
};

TEST_F(SettingsFile, ADamagedFileIsKeptRaisesTheErrorAndAGoodSaveClearsIt) {
    BencodedDict good;
    good.SetInt("max_ul_rate", 77);
    ByteVector content = BencEntity::SerializeToByteVector(good);
    ASSERT_TRUE(WriteGuardedFile(FilePath().c_str(), content.data(), content.size()));
    std::string guarded = ReadFile(FilePath());
    std::string flipped = guarded;
    // The file ends in "i77ee", so the third byte from the end is the second 7. Flipping its
    // lowest bit turns 0x37 into 0x36 and the number into 76, which is still valid bencode; just
    // the digest can tell.
    flipped[flipped.size() - 3] ^= 1;
    // A file that has a guard but doesn't match it is DAMAGED. Without a guard the parser decides,
    // and whatever isn't exactly one complete dictionary is REFUSED, including a well-formed list
    // or number.
    const DamageCase cases[] = {
        {"digest mismatch", flipped, GUARDED_LOAD_DAMAGED},
        {"truncated guarded file", guarded.substr(0, guarded.size() - 4), GUARDED_LOAD_DAMAGED},
        {"truncated plain file", "d11:max_ul_ratei77e", GUARDED_LOAD_REFUSED},
        {"trailing bytes", "d11:max_ul_ratei77eeXYZ", GUARDED_LOAD_REFUSED},
        {"not bencode", "hello", GUARDED_LOAD_REFUSED},
        {"a list, not a dictionary", "li77ee", GUARDED_LOAD_REFUSED},
        {"a number", "i77e", GUARDED_LOAD_REFUSED},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        settings_test::ResetAllSettings();
        ResetSettingsFileState();
        link_.reports.clear();
        // With no ".old" to fall back on, the load has to end at the defaults, which the check for
        // 0 relies on.
        remove((FilePath() + ".old").c_str());
        WriteFile(FilePath(), c.bytes);
        // Neither the default 0 nor the 77 in the file, so the check after the load can tell a
        // reset from a value left alone and from damaged content that was used.
        ProcessGeneralSettings()->max_ul_rate = 5;

        CaptureStderr();
        EXPECT_EQ(LoadSettings(), c.result);
        std::string log = GetCapturedStderr();
        EXPECT_EQ(GetSettingsLoadState(), kSettingsLoadAttempted);
        EXPECT_EQ(ProcessGeneralSettings()->max_ul_rate.load(), 0);
        ASSERT_EQ(link_.reports.size(), 1u);
        EXPECT_FALSE(link_.reports[0].second);
        // The name is worked out from the planted bytes, so finding the copy there proves both its
        // name and its content.
        const std::string kept = DamagedCopyPath(FilePath(), c.bytes);
        EXPECT_EQ(ReadFile(kept), c.bytes);
        EXPECT_EQ(ModeOf(kept), 0600u);
        EXPECT_NE(log.find(kept), std::string::npos) << log;

        MarkSettingsLoaded();
        CaptureStderr();
        // The damaged bytes already have a copy aside, so this save may replace the file. Its
        // success is what takes the error back at the core.
        EXPECT_TRUE(SaveSettings());
        GetCapturedStderr();
        EXPECT_TRUE(link_.reports.back().second);
        EXPECT_EQ(LoadSettings(), GUARDED_LOAD_OK);
        // The damaged bytes never become the ".old", and their copy stays.
        EXPECT_FALSE(Exists(FilePath() + ".old"));
        // The second save moves the first good file to ".old". If the damaged file had been moved
        // there earlier, a later fallback would load damage.
        SaveSettings();
        EXPECT_EQ(ReadFile(kept), c.bytes);
        EXPECT_NE(ReadFile(FilePath() + ".old"), c.bytes);
    }
}

TEST_F(SettingsFile, ADamagedFileLoadsItsOldCopyAndNeverPushesItOut) {
    LoadAndMark();
    ProcessGeneralSettings()->max_ul_rate = 33;
    ProcessGeneralSettings()->net_friendly_name.Set("laptop");
    ASSERT_TRUE(SaveSettings());
    // A save moves the former file to ".old", so after this one the main file holds 44 and the
    // ".old" holds 33.
    ProcessGeneralSettings()->max_ul_rate = 44;
    ASSERT_TRUE(SaveSettings());  // ".old" now holds 33
    const std::string good_old = ReadFile(FilePath() + ".old");
    WriteFile(FilePath(), "torn");

    settings_test::ResetAllSettings();
    ResetSettingsFileState();
    CaptureStderr();
    // The result describes the main file: it stays REFUSED, and the error stays raised, although
    // the values come from the ".old".
    EXPECT_EQ(LoadSettings(), GUARDED_LOAD_REFUSED);
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("Loading the previous settings"), std::string::npos) << log;
    // The device keeps its settings (and with them its identity).
    EXPECT_EQ(ProcessGeneralSettings()->max_ul_rate.load(), 33);
    EXPECT_EQ(ProcessGeneralSettings()->net_friendly_name.Copy(), "laptop");
    EXPECT_FALSE(link_.reports.back().second);

    MarkSettingsLoaded();
    ProcessGeneralSettings()->max_ul_rate = 55;
    CaptureStderr();
    ASSERT_TRUE(SaveSettings());
    GetCapturedStderr();
    // The torn file must not be moved over the ".old", which was the last good copy at that
    // moment. The new 55 goes straight into the main file instead.
    EXPECT_EQ(ReadFile(FilePath() + ".old"), good_old);
    EXPECT_EQ(ReadStored(FilePath()).AsDict()->GetInt("max_ul_rate"), 55);
    EXPECT_EQ(ReadFile(DamagedCopyPath(FilePath(), "torn")), "torn");
}

TEST_F(SettingsFile, LosingBothCopiesKeepsThemAsideAndSaysWhatWasReset) {
    struct Case {
        const char* name;
        const char* main;  // null: no such file
        const char* old;   // null: no such file; "good": a valid copy
        // True just when the main file is damaged and no valid ".old" can stand in for it. A first
        // start loses nothing, as there was nothing to lose.
        bool lost;
    };
    const Case cases[] = {
        {"both damaged", "0123456789", "abcdefghij", true},
        {"damaged, no old copy", "0123456789", nullptr, true},
        {"damaged, a good old copy", "0123456789", "good", false},
        {"a first start", nullptr, nullptr, false},
        {"a good file", "good", nullptr, false},
    };
    BencodedDict good;
    good.SetInt("max_ul_rate", 77);
    const ByteVector content = BencEntity::SerializeToByteVector(good);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings_test::ResetAllSettings();
        ResetSettingsFileState();
        // The empty suffix removes the main file itself. Without this, a case that plants no file
        // would read the one left by the case before.
        for (const char* name : {"", ".old"}) remove((FilePath() + name).c_str());
        // "good" is a marker and not content: it writes the guarded dictionary, while other texts
        // go to disk as they are. Null leaves the file missing.
        auto write = [&](const std::string& path, const char* bytes) {
            if (bytes == nullptr) return;
            if (strcmp(bytes, "good") == 0)
                ASSERT_TRUE(WriteGuardedFile(path.c_str(), content.data(), content.size()));
            else
                WriteFile(path, bytes);
        };
        write(FilePath(), c.main);
        write(FilePath() + ".old", c.old);

        CaptureStderr();
        LoadSettings();
        const std::string log = GetCapturedStderr();
        EXPECT_EQ(SettingsLostToDamage(), c.lost);
        // Comparing with c.lost checks both directions: the message must appear when settings were
        // lost and must be absent when they weren't.
        EXPECT_EQ(log.find("Settings reset:") != std::string::npos, c.lost) << log;
        EXPECT_EQ(log.find("new identity") != std::string::npos, c.lost) << log;
        // Every damaged copy stays readable aside, the ".old" as the file.
        if (c.main != nullptr && strcmp(c.main, "good") != 0) {
            EXPECT_EQ(ReadFile(DamagedCopyPath(FilePath(), c.main)), c.main);
        }
        if (c.old != nullptr && strcmp(c.old, "good") != 0) {
            const std::string kept = DamagedCopyPath(FilePath() + ".old", c.old);
            EXPECT_EQ(ReadFile(kept), c.old);
            // A save and the one after it rotate the ".old" away; its copy stays.
            MarkSettingsLoaded();
            CaptureStderr();
            // One save isn't enough. The damaged main file is not moved to ".old", so after the
            // first save the damaged ".old" is still in place; the second moves the first save's
            // file over it, and the copy aside is all that remains.
            EXPECT_TRUE(SaveSettings());
            EXPECT_TRUE(SaveSettings());
            GetCapturedStderr();
            EXPECT_NE(ReadFile(FilePath() + ".old"), c.old);
            EXPECT_EQ(ReadFile(kept), c.old);
        }
    }
}

TEST_F(SettingsFile, EachDamageKeepsItsOwnCopy) {
    // There is no reset between the rounds, so the second load must keep its own copy without
    // replacing the first one.
    for (const std::string bytes : {"first damage", "second damage"}) {
        WriteFile(FilePath(), bytes);
        CaptureStderr();
        LoadSettings();
        GetCapturedStderr();
    }
    EXPECT_EQ(ReadFile(DamagedCopyPath(FilePath(), "first damage")), "first damage");
    EXPECT_EQ(ReadFile(DamagedCopyPath(FilePath(), "second damage")), "second damage");
}

TEST_F(SettingsFile, ADamagedFileWithoutACopyAsideIsNeverSavedOver) {
    LoadAndMark();
    ProcessGeneralSettings()->max_ul_rate = 33;
    ASSERT_TRUE(SaveSettings());
    // The second save creates the ".old" whose bytes must survive the refused save below.
    ASSERT_TRUE(SaveSettings());
    const std::string good_old = ReadFile(FilePath() + ".old");
    WriteFile(FilePath(), "torn");
    // Something in the way of the copy: a folder of the same name.
    ASSERT_EQ(mkdir(DamagedCopyPath(FilePath(), "torn").c_str(), 0700), 0);

    CaptureStderr();
    LoadSettings();
    // Drops the report of the load, so that the last report checked below must come from the save.
    link_.reports.clear();
    // The main file holds the sole copy of the damaged bytes, so saving over it would destroy
    // them. The save has to fail and leave both files as they are.
    EXPECT_FALSE(SaveSettings());
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("could not be kept aside"), std::string::npos) << log;
    EXPECT_EQ(ReadFile(FilePath()), "torn");
    EXPECT_EQ(ReadFile(FilePath() + ".old"), good_old);
    ASSERT_FALSE(link_.reports.empty());
    EXPECT_FALSE(link_.reports.back().second);
}

TEST_F(SettingsFile, EveryTruncationLoadsWithoutHarmAndKeepsTheFile) {
    LoadAndMark();
    ProcessGeneralSettings()->max_ul_rate = 42;
    ProcessGeneralSettings()->net_friendly_name.Set("laptop");
    SaveSettings();
    // The guard follows the opening "d": 13 bytes for "10:.fileguard", 3 for "40:" and 40 for the
    // digest, 56 in all. The first byte joined to everything from position 57 is therefore the
    // same dictionary without its guard.
    const std::string whole = ReadFile(FilePath());
    // Also the unguarded form, where only the parser stands between a torn
    // write and the settings.
    const std::string plain = whole.substr(0, 1) + whole.substr(57);
    for (const std::string* bytes : {&whole, &plain}) {
        // Runs from an empty file to one that lacks just its last byte. The whole file is left
        // out, because it would load.
        for (size_t cut = 0; cut < bytes->size(); ++cut) {
            SCOPED_TRACE(cut);
            std::string torn = bytes->substr(0, cut);
            WriteFile(FilePath(), torn);
            CaptureStderr();
            int result = LoadSettings();
            GetCapturedStderr();
            ASSERT_NE(result, GUARDED_LOAD_OK);
            // The default and not 42: a single save was made, so there is no ".old" to fall back
            // on, and nothing of the torn content may get through.
            EXPECT_EQ(ProcessGeneralSettings()->max_ul_rate.load(), 0);
            EXPECT_EQ(ReadFile(DamagedCopyPath(FilePath(), torn)), torn);
        }
    }
}

TEST_F(SettingsFile, DuplicateKeysAreRepairedAndLogged) {
    // Hand-written: keys may repeat in files older versions wrote.
    WriteFile(FilePath(),
              "d7:unknowni1e4:upnpi0e4:upnpi1e11:max_ul_ratei9e4:upnpd1:xli1eee"
              "7:unknowni2ee");
    ASSERT_EQ(LoadSettings(), GUARDED_LOAD_OK);
    EXPECT_FALSE(ProcessGeneralSettings()->upnp.load());  // the first copy counts
    EXPECT_EQ(ProcessGeneralSettings()->max_ul_rate.load(), 9);
    MarkSettingsLoaded();
    // True is the default of upnp, so the next save must drop the key with all its copies. If one
    // copy stayed, the next load would bring the old value back.
    ProcessGeneralSettings()->upnp = true;
    CaptureStderr();
    SaveSettings();
    std::string log = GetCapturedStderr();
    // Two keys repeat: "unknown" has one extra copy and "upnp" two, which makes 2 keys and a count
    // of 3.
    EXPECT_NE(log.find("Settings integrity check failed (duplicate keys: 2 count: 3), repaired: " +
                       FilePath()),
              std::string::npos)
        << log;
    BencEntity stored = ReadStored(FilePath());
    EXPECT_EQ(stored.AsDict()->Find("upnp"), nullptr);
    EXPECT_EQ(stored.AsDict()->GetInt("unknown"), 1);
    // The first save wrote a file without duplicates, so the second has nothing left to repair or
    // log.
    CaptureStderr();
    SaveSettings();
    EXPECT_EQ(GetCapturedStderr().find("integrity"), std::string::npos);
}

TEST_F(SettingsFile, StoredValuesOfOtherTypesOrOutOfRangeLoadAsTheKindSays) {
    BencodedDict dict;
    dict.SetText("max_dl_rate", "12");  // not an integer: default
    dict.SetInt("pex", 5);              // Bool: non-zero is true
    dict.SetInt("upnp", 0);
    dict.SetInt("net.disable_ipv4", 0);                    // 0 loads the default here
    dict.SetInt64("webui.enable", 0x1FF);                  // Int8: the low byte
    dict.SetInt("share_link_server", 3);                   // Text of another type: default
    dict.SetInt64("max_ul_rate", (int64_t{1} << 32) + 7);  // Int32: low 32 bits
    dict.SetInt("webui.port", 80);                         // outside the check, kept as stored
    std::string short_location(15, 'x');
    dict.SetString("mainWndLocation", short_location.data(), short_location.size());
    WriteGuarded(FilePath(), dict);
    const uint8_t location[16] = {9};
    // Set before the load, because the stored value is one byte short of 16. A byte value of the
    // wrong size is skipped and leaves memory as it was, while a number or text of the wrong type
    // goes back to its default.
    ProcessGeneralSettings()->mainWndLocation.Set(location, 16);

    ASSERT_EQ(LoadSettings(), GUARDED_LOAD_OK);
    EXPECT_EQ(ProcessGeneralSettings()->max_dl_rate.load(), 0);
    EXPECT_TRUE(ProcessGeneralSettings()->pex.load());
    EXPECT_FALSE(ProcessGeneralSettings()->upnp.load());
    // 0x1FF keeps its low byte, 0xFF. In the same way 2 to the power of 32 plus 7 becomes 7 in the
    // 32-bit max_ul_rate below.
    EXPECT_EQ(SettingsFileWebui()->enable.load(), 0xFF);
    EXPECT_EQ(ProcessGeneralSettings()->share_link_server.Copy(), "https://link.vantrel.com/");
    EXPECT_EQ(ProcessGeneralSettings()->max_ul_rate.load(), 7);
    EXPECT_EQ(SettingsFileWebui()->port.load(), 80);
    ASSERT_NE(ProcessGeneralSettings()->mainWndLocation.Get(), nullptr);
    EXPECT_EQ((*ProcessGeneralSettings()->mainWndLocation.Get())[0], 9);  // wrong size: unchanged

    MarkSettingsLoaded();
    ProcessGeneralSettings()->pex = false;
    // The file held this key as text; the save must replace it with an integer, not keep the entry
    // it couldn't use.
    ProcessGeneralSettings()->max_dl_rate = 3;
    SaveSettings();
    BencEntity stored = ReadStored(FilePath());
    EXPECT_EQ(stored.AsDict()->GetInt("pex", -1), 0);
    EXPECT_EQ(stored.AsDict()->GetInt("max_dl_rate", -1), 3);
}

TEST_F(SettingsFile, CidFillsOnlyAnEmptyComputerId) {
    std::string cid;
    // The bytes run from 0xF0 to 0xFF and then start again at 0xF0. Such high bytes produce the
    // base64 digits 62 and 63, which are "+" and "/" in the standard alphabet, so the check for
    // these characters below has something to catch.
    for (int i = 0; i < 24; ++i) cid.push_back(static_cast<char>(0xF0 + i % 16));
    struct Case {
        const char* name;
        size_t cid_length;
        const char* computer_id;
        bool filled;
    };
    const Case cases[] = {
        {"24 bytes, empty id", 24, "", true},
        {"24 bytes, id set", 24, "mine", false},
        {"20 bytes", 20, "", false},
    };
    // The id comes from bytes 4 to 15 of the cid. 12 bytes make four groups of three and so 16
    // characters, with no padding needed.
    char* expected = Base64Encode(cid.data() + 4, 12, nullptr, false, true);
    ASSERT_NE(expected, nullptr);
    // The settings aren't reset between cases, so the load itself must clear the id of the case
    // before: the last case expects an empty id after "mine".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BencodedDict dict;
        dict.SetString("cid", cid.data(), c.cid_length);
        if (*c.computer_id) dict.SetString("computer_id", c.computer_id, strlen(c.computer_id));
        WriteGuarded(FilePath(), dict);
        ASSERT_EQ(LoadSettings(), GUARDED_LOAD_OK);
        std::string id = ProcessGeneralSettings()->computer_id.Copy();
        if (c.filled) {
            EXPECT_EQ(id, expected);
            EXPECT_EQ(id.size(), 16u);
            EXPECT_EQ(id.find_first_of("+/="), std::string::npos);
        } else {
            EXPECT_EQ(id, c.computer_id);
        }
    }
    // Base64Encode hands over a buffer that the caller releases with free.
    free(expected);
}

TEST_F(SettingsFile, ThePasswordIsNeverWrittenOnlyItsSaltAndDigest) {
    LoadAndMark();
    SettingsFileWebui()->password.Set("pa55word-in-clear");
    SaveSettings();
    std::string bytes = ReadFile(FilePath());
    // Searches the raw file, so the password would be found under whatever key it was stored.
    EXPECT_EQ(bytes.find("pa55word-in-clear"), std::string::npos);
    BencEntity stored = ReadStored(FilePath());
    const BencodedDict* dict = stored.AsDict();
    EXPECT_EQ(dict->Find("webui.password"), nullptr);
    std::string salt = dict->GetText("webui.salt");
    EXPECT_EQ(salt.size(), 44u);
    ByteVector hashword = dict->GetByteVector("webui.hashword");
    ASSERT_EQ(hashword.size(), 20u);
    std::unique_ptr<BaseHash> sha1 = CreateSha1();
    // The digest covers the salt's text followed by the password, in this order. The stored text
    // is used as it is, without decoding.
    std::string salted = salt + "pa55word-in-clear";
    EXPECT_EQ(sha1->Update(salted.data(), salted.size()).Final(), hashword);
    // The save also clears the password in memory, so just the salt and the digest are left of it.
    EXPECT_EQ(SettingsFileWebui()->password.Copy(), "");

    // A second password draws a new salt.
    ASSERT_TRUE(SetSettingFromText(FindSettingId("webui.password"), "other"));
    EXPECT_NE(SettingsFileWebui()->salt.Copy(), salt);
    EXPECT_EQ(SettingsFileWebui()->password.Copy(), "");
}

TEST_F(SettingsFile, SavedTimeIsThatOfThePreviousSave) {
    LoadAndMark();
    SaveSettings();
    // Read between the two saves, because the second one moves the time in memory on. The file
    // then holds the time of the first save, one save behind.
    int32_t first = ProcessGeneralSettings()->settings_saved_systime.load();
    EXPECT_GT(first, 0);
    SaveSettings();
    EXPECT_EQ(ReadStored(FilePath()).AsDict()->GetInt("settings_saved_systime"), first);
}

TEST_F(SettingsFile, InstallTimeIsSetOnceAndKept) {
    LoadAndMark();
    int64_t first = GetInstallTime();
    EXPECT_GT(first, 0);
    EXPECT_EQ(GetInstallTime(), first);
    SaveSettings();
    // Clears the value in memory, so that the same time can come back just from the file and not
    // from what the first call left behind.
    ProcessGeneralSettings()->install_time = 0;
    LoadSettings();
    EXPECT_EQ(GetInstallTime(), first);
}

TEST_F(SettingsFile, StoredPathsAreSavedAndTheDownloadsFolderIsTheFallback) {
    LoadAndMark();
    const char* old_config = getenv("XDG_CONFIG_HOME");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    std::string saved_config = old_config ? old_config : "";
    std::string config = folder_.path() + "/config";
    ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
    WriteFile(config + "/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n");
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // No path is stored yet, so the downloads folder named in the user-dirs file is used.
    EXPECT_EQ(GetFilesDefaultPath(), "/srv/incoming");
    // An unset variable must be unset again. Restoring it as an empty string would leave it
    // defined for the tests that follow.
    if (old_config) {
        setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }

    StoreFilesDefaultPath("/data/files");
    StoreFoldersStoragePath("/data/folders");
    EXPECT_EQ(GetFilesDefaultPath(), "/data/files");
    // There is no SaveSettings call before this read: storing a path has to write the file by
    // itself.
    BencEntity stored = ReadStored(FilePath());
    EXPECT_EQ(stored.AsDict()->GetText("files_default_path"), "/data/files");
    EXPECT_EQ(stored.AsDict()->GetText("folders_storage_path"), "/data/folders");
}

TEST_F(SettingsFile, AFailedSaveRaisesTheErrorAndLeavesTheFileAlone) {
    LoadAndMark();
    ProcessGeneralSettings()->max_ul_rate = 1;
    SaveSettings();
    std::string before = ReadFile(FilePath());
    // A folder where the new file must go makes the write fail, also for root.
    ASSERT_EQ(mkdir((FilePath() + ".new").c_str(), 0700), 0);
    ProcessGeneralSettings()->max_ul_rate = 2;
    link_.reports.clear();
    SaveSettings();
    ASSERT_FALSE(link_.reports.empty());
    EXPECT_FALSE(link_.reports.back().second);
    // A failed save leaves the file byte for byte as it was, but keeps the new value in memory, so
    // the next save that succeeds can still store it.
    EXPECT_EQ(ReadFile(FilePath()), before);
    EXPECT_EQ(ProcessGeneralSettings()->max_ul_rate.load(), 2);

    ASSERT_EQ(rmdir((FilePath() + ".new").c_str()), 0);
    SaveSettings();
    EXPECT_TRUE(link_.reports.back().second);
    EXPECT_EQ(ReadStored(FilePath()).AsDict()->GetInt("max_ul_rate"), 2);
}

TEST_F(SettingsFile, TheFirstSaveCreatesAMissingStorageFolder) {
    std::string nested = folder_.path() + "/storage";
    // The path is accepted although the folder doesn't exist yet; the save has to create it, open
    // to the owner alone.
    ASSERT_TRUE(SetStoragePath(nested));
    LoadAndMark();
    SaveSettings();
    EXPECT_EQ(ModeOf(nested), 0700u);
    EXPECT_TRUE(Exists(nested + "/settings.dat"));
}

}  // namespace
