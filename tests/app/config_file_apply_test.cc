/*
 * Checks how a parsed JSON config file is carried into the stored settings, the web UI settings,
 * the default folder config and a core's folder list. Each test fills a SyncConfig, mostly by
 * writing text to a temporary file and parsing it, then calls one of the apply passes and looks at
 * what changed. Apply works on settings shared by the whole process, so the fixture resets them
 * around each test. ApplyToManager and ApplyDeviceAndFolders work on a ConfigCoreTarget, played
 * here by a fake that records what it was asked. Log lines are read back from stderr.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sync/api/advanced_settings.h"
#include "sync/app/config_file.h"
#include "sync/discovery/known_hosts.h"
#include "sync/http/webui_config_values.h"
#include "sync/http/webui_server_settings.h"
#include "sync/http/webui_settings.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/config_file_core_target.h"
#include "sync/settings/folder_config.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/setting_access.h"
#include "sync/settings/settings_file.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/base64.h"
#include "sync/util/files/storage_paths.h"
#include "tests/settings/settings_file_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// An unknown key gives -999, which no test expects, so a misspelled name fails its check instead
// of passing for a stored 0.
int64_t Value(const char* key) {
    SettingEntry* entry = GetSettingEntryByName(key);
    return entry ? setting_access::IntegerValue(*entry) : -999;
}

// The fatal assertion leaves this helper, not the test that called it, so a test runs on with the
// value unset after an unknown key.
void Store(const char* key, int64_t value) {
    SettingEntry* entry = GetSettingEntryByName(key);
    ASSERT_NE(entry, nullptr) << key;
    setting_access::StoreInteger(*entry, value);
}

// An unknown key gives "?" rather than an empty string, since several tests expect empty text and
// would otherwise pass on a wrong name.
std::string Text(const char* key) {
    SettingEntry* entry = GetSettingEntryByName(key);
    return entry ? setting_access::Text(*entry).Copy() : "?";
}

// Read-only marks outlive a single test, so the fixture clears them for these keys before and
// after each one. A test that causes a mark on another key has to add that key here, or the mark
// leaks into later tests.
const char* const kMarkedKeys[] = {"bind_port",       "check_update", "share_file_ttl",
                                   "send_statistics", "max_ul_rate",  "upnp"};

// Points the storage path at the test's own temporary folder and puts the shared settings into a
// known state, so that applying a config neither touches real settings nor depends on test order.
class ConfigApplyTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        // Remembered before the path is replaced, because TearDown has to hand the old path back.
        previousStorage_ = GetStoragePath();
        SetStoragePath(dir_);
        MarkSettingsLoaded();
        for (const char* key : kMarkedKeys) SetSettingReadOnly(key, false);
        SettingsFileWebui()->SetAllowEmptyPassword(true);
        // The empty listen address lets the first-start test see the default one being filled in,
        // instead of finding a value left by an earlier test.
        SettingsFileWebui()->SetListen("");
    }
    // Undoes SetUp with the base class last: the settings are reset and the storage path leads
    // away from the temporary folder before the base does its own clean-up.
    void TearDown() override {
        for (const char* key : kMarkedKeys) SetSettingReadOnly(key, false);
        settings_test::ResetAllSettings();
        SetStoragePath(previousStorage_);
        TempFolderTest::TearDown();
    }

    // Writes the text over any earlier sync.conf and parses it into config. A failed parse reports
    // error_text but ends only this helper, so the calling test goes on with whatever config
    // holds.
    void Parse(const std::string& text, SyncConfig& config) {
        std::string path = dir_ + "/sync.conf";
        // The stream is a temporary that dies at the end of this statement, which flushes and
        // closes the file before ParseFile opens it.
        std::ofstream(path) << text;
        ASSERT_TRUE(config.ParseFile(path)) << config.error_text;
    }

    std::string previousStorage_;
};

TEST_F(ConfigApplyTest, FirstStartWithEmptyFileGivesDefaultsWithoutMarks) {
    // Each value stored here differs from the default expected below, for example 5 against 0 for
    // max_ul_rate, so an Apply that skipped a setting would be noticed.
    Store("max_ul_rate", 5);
    Store("max_dl_rate", 6);
    Store("bind_port", 7);
    Store("upnp", 0);
    Store("check_update", 0);
    Store("display_new_version", 0);
    Store("proxy.type", 2);
    Store("proxy.port", 99);
    Store("proxy.p2p", 0);
    SyncConfig config;
    // The argument is true for a first start. The config was never parsed, so it stands for a file
    // that gives nothing, and defaults overwrite what was stored.
    ASSERT_TRUE(config.Apply(true));
    EXPECT_EQ(Value("max_ul_rate"), 0);
    EXPECT_EQ(Value("max_dl_rate"), 0);
    EXPECT_EQ(Value("bind_port"), 0);
    EXPECT_EQ(Value("upnp"), 1);
    EXPECT_EQ(Value("check_update"), 1);
    EXPECT_EQ(Value("display_new_version"), 1);
    EXPECT_EQ(Value("proxy.type"), 0);
    EXPECT_EQ(Value("proxy.port"), 0);
    EXPECT_EQ(Value("proxy.p2p"), 1);
    EXPECT_EQ(Value("webui.enable"), 0);
    EXPECT_EQ(Value("is_webui_credentials_set"), 1);
    EXPECT_EQ(SettingsFileWebui()->GetListen(), "127.0.0.1:8888");
    // Defaults are written without locking the setting: a mark is for values that the file itself
    // gives.
    for (const char* key : kMarkedKeys) EXPECT_FALSE(IsSettingReadOnlyByName(key)) << key;
    // The settings file must exist in the temporary storage folder afterwards, so applying also
    // has to write the settings out and not just change them in memory.
    struct stat info;
    EXPECT_EQ(stat((dir_ + "/settings.dat").c_str(), &info), 0);
}

TEST_F(ConfigApplyTest, LaterStartKeepsWhatTheFileDoesNotGive) {
    Store("max_ul_rate", 5);
    Store("bind_port", 7);
    Store("upnp", 0);
    Store("proxy.type", 2);
    Store("proxy.port", 99);
    Store("proxy.auth", 0);
    Store("proxy.p2p", 0);
    SettingsFileWebui()->SetListen("127.0.0.1:7000");
    SyncConfig config;
    // With false, for a later start, a setting the file leaves out keeps its stored value instead
    // of falling back to the default.
    config.Apply(false);
    EXPECT_EQ(Value("max_ul_rate"), 5);
    EXPECT_EQ(Value("bind_port"), 7);
    EXPECT_EQ(Value("upnp"), 0);
    EXPECT_EQ(Value("proxy.type"), 2);
    EXPECT_EQ(Value("proxy.port"), 99);
    // The exception among the values checked here: it was stored as 0 and comes out as 1, although
    // the file says nothing about it.
    EXPECT_EQ(Value("proxy.p2p"), 1);
    EXPECT_EQ(SettingsFileWebui()->GetListen(), "127.0.0.1:7000");
}

TEST_F(ConfigApplyTest, GivenValuesReplaceStoredOnesAndPortIsMarked) {
    SyncConfig config;
    Parse(R"({"listening_port": 0, "upload_limit": 100, "agree_to_EULA": "yes",
              "proxy_type": "SOCKS5", "proxy_auth": false, "proxy_username": "u", "proxy_password": "p"})",
          config);
    // Stored after parsing and before applying, so the old values are in place when Apply runs and
    // the checks below show it replacing them.
    Store("bind_port", 7);
    Store("proxy.type", 1);
    config.Apply(false);
    // A port of 0 in the file counts as given: it replaces the stored 7 and is marked. What
    // matters is that the key is present, not that its value is nonzero.
    EXPECT_EQ(Value("bind_port"), 0);
    EXPECT_TRUE(IsSettingReadOnlyByName("bind_port"));
    EXPECT_EQ(Value("max_ul_rate"), 100);
    EXPECT_EQ(Value("is_firstrun_window_shown"), 1);
    EXPECT_EQ(Value("agreed_userterms_version"), 1);
    EXPECT_EQ(Value("proxy.type"), 0);  // names are compared exactly
    // The file does name a user and a password, but neither reaches the settings here, where
    // proxy_auth is false and the type name was not recognised.
    EXPECT_EQ(Text("proxy.username"), "");
    EXPECT_EQ(Text("proxy.password"), "");

    // A file without a port leaves the stored one alone and unmarked.
    SetSettingReadOnly("bind_port", false);
    SyncConfig without;
    Parse(R"({"upload_limit": 5})", without);
    // Stored again because the first half left 0 here, which could not be told from a port that
    // had been reset.
    Store("bind_port", 7);
    without.Apply(false);
    EXPECT_EQ(Value("bind_port"), 7);
    EXPECT_FALSE(IsSettingReadOnlyByName("bind_port"));
}

TEST_F(ConfigApplyTest, AdvancedSettingsAreMarkedOnlyWhenAccepted) {
    SyncConfig config;
    Parse(R"({"check_update": false, "share_file_ttl": 11, "send_statistics": false})", config);
    Store("send_statistics", 1);
    config.Apply(true);
    // The file's check_for_updates is absent, so the first start turns it on
    // after the advanced value; the mark stays.
    EXPECT_EQ(Value("check_update"), 1);
    EXPECT_TRUE(IsSettingReadOnlyByName("check_update"));
    EXPECT_EQ(Value("share_file_ttl"), 11);
    EXPECT_TRUE(IsSettingReadOnlyByName("share_file_ttl"));
    EXPECT_EQ(Value("send_statistics"), 0);

    // The marks and the pending values of the first half are dropped, so that a mark seen below
    // could come only from the value set next.
    for (const char* key : kMarkedKeys) SetSettingReadOnly(key, false);
    config.advanced.ClearPending();
    // SetValue takes the text without judging it. Whether "many" fits a numeric setting is decided
    // in Apply, which logs the refusal.
    ASSERT_TRUE(config.advanced.SetValue("share_file_ttl", "many"));
    CaptureStderr();
    config.advanced.Apply();
    std::string log = GetCapturedStderr();
    // A refused value changes neither side: the 11 from the first half stays and the setting
    // remains unmarked.
    EXPECT_EQ(Value("share_file_ttl"), 11);
    EXPECT_FALSE(IsSettingReadOnlyByName("share_file_ttl"));
    EXPECT_NE(log.find("AdvancedSettings: Ignored invalid value \"many\" for \"share_file_ttl\""),
              std::string::npos)
        << log;
}

// Pairs the JSON object for the file's webui key with the webui.enable value expected after
// applying it.
struct ListenCase {
    const char* webui;
    int64_t enabled;
};

TEST_F(ConfigApplyTest, AnAddressBeyondThisComputerNeedsAPassword) {
    const ListenCase cases[] = {
        {R"({"listen": "127.0.0.1:8888"})", 1},
        {R"({"listen": "0.0.0.0:8888"})", 0},
        {R"({"listen": "0.0.0.0:8888", "login": "admin"})", 0},
        {R"({"listen": "0.0.0.0:8888", "login": "admin", "password": "secret"})", 1},
        // Refusing empty passwords at login leaves no password at all.
        {R"({"listen": "0.0.0.0:8888", "allow_empty_password": false})", 0},
        {R"({"listen": "0.0.0.0:8888", "allow_empty_password": false, "login": "admin"})", 0},
        {R"({"listen": "[::]:8888", "allow_empty_password": false})", 0},
        {R"({"listen": "0.0.0.0:8888", "allow_empty_password": false, "password": "secret"})", 1},
        {R"({"listen": "127.0.0.1:8888", "allow_empty_password": false})", 1},
        {R"({"listen": "[::1]:8888"})", 1},
    };
    // The cases share one set of settings and run in order, each applied as a first start. The
    // password given in the fourth case must not let the fifth one listen.
    for (const ListenCase& c : cases) {
        SCOPED_TRACE(c.webui);
        // Put back for each case, because some of them set allow_empty_password to false and that
        // would otherwise carry over to the next.
        SettingsFileWebui()->SetAllowEmptyPassword(true);
        SyncConfig config;
        Parse(std::string("{\"webui\": ") + c.webui + "}", config);
        CaptureStderr();
        config.Apply(true);
        std::string log = GetCapturedStderr();
        EXPECT_EQ(Value("webui.enable"), c.enabled);
        // The log line and the switch must agree in both directions: the refusal is logged when
        // the web UI is turned off and is absent when it is on.
        EXPECT_EQ(log.find("WebUI: not listening") != std::string::npos, c.enabled == 0) << log;
        // The password in the cases is the word "secret", so finding that word would mean the
        // password had been written to the log.
        EXPECT_EQ(log.find("secret"), std::string::npos);
    }
    SettingsFileWebui()->SetAllowEmptyPassword(true);
}

TEST_F(ConfigApplyTest, TheStoredDigestOfAnEmptyPasswordIsNoPassword) {
    SettingsFileWebui()->SetAllowEmptyPassword(true);
    // A login without a password stores the digest of the empty password ...
    SyncConfig first;
    Parse(R"({"webui": {"listen": "127.0.0.1:8888", "login": "admin"}})", first);
    first.Apply(true);
    // A digest is present and yet no password counts as stored, so testing the digest pointer for
    // null would not be enough to decide whether a password exists.
    ASSERT_NE(SettingsFileWebui()->hashword.Get(), nullptr);
    EXPECT_FALSE(HasStoredWebuiPassword(*SettingsFileWebui()));

    // ... which must not count as a password on a later start without credentials.
    SyncConfig later;
    Parse(R"({"webui": {"listen": "0.0.0.0:8888"}})", later);
    CaptureStderr();
    // Applied as a later start, so the digest written by the first config is still stored when the
    // open address is judged.
    later.Apply(false);
    std::string log = GetCapturedStderr();
    EXPECT_EQ(Value("webui.enable"), 0);
    EXPECT_NE(log.find("WebUI: not listening on \"0.0.0.0:8888\""), std::string::npos) << log;

    // A real stored password still lets it listen.
    SyncConfig with_password;
    Parse(R"({"webui": {"listen": "127.0.0.1:8888", "login": "admin", "password": "pw"}})",
          with_password);
    with_password.Apply(false);
    EXPECT_TRUE(HasStoredWebuiPassword(*SettingsFileWebui()));
    SyncConfig open_again;
    Parse(R"({"webui": {"listen": "0.0.0.0:8888"}})", open_again);
    open_again.Apply(false);
    EXPECT_EQ(Value("webui.enable"), 1);
}

TEST_F(ConfigApplyTest, CredentialsBecomeASaltedDigest) {
    SyncConfig config;
    Parse(R"({"webui": {"listen": "127.0.0.1:1", "login": "me", "password": "pw",
              "ssl_certificate": "/c.pem", "force_https": true}})",
          config);
    config.Apply(false);
    EXPECT_EQ(Text("webui.username"), "me");
    // The plain password is not kept under its own key. The name stays readable, and a salt
    // appears for the digest.
    EXPECT_EQ(Text("webui.password"), "");
    EXPECT_FALSE(Text("webui.salt").empty());
    WebuiConfigValues web = SettingsFileWebui()->GetConfigValues();
    EXPECT_EQ(web.certificate_path, "/c.pem");
    EXPECT_TRUE(web.force_https);
    EXPECT_EQ(SettingsFileWebui()->GetListen(), "127.0.0.1:1");
}

TEST_F(ConfigApplyTest, TheFolderConfigSectionBecomesEveryFoldersDefault) {
    // The default folder config is static and shared by all tests, so it is cleared here and again
    // at the end.
    FolderConfig::ResetAll();
    SyncConfig none;
    none.Apply(false);
    // A config without the folder_config section installs nothing, rather than an empty default.
    EXPECT_EQ(FolderConfig::GetDefaultConfig(), nullptr);

    SyncConfig config;
    Parse(
        R"({"folder_config": {"relays": [{"addr": "5.6.7.8:3001"}, {"addr6": "[2001:db8::1]"}]}})",
        config);
    config.Apply(false);
    std::shared_ptr<FolderConfig> installed = FolderConfig::GetDefaultConfig();
    ASSERT_NE(installed, nullptr);
    EXPECT_EQ(installed->GetSource(), FolderConfig::kSourceConfigFile);
    EXPECT_TRUE(installed->IsValid());
    EXPECT_EQ(installed->GetRefresh(), 0);  // never requested
    EXPECT_TRUE(installed->GetTrackers().Empty());
    ASSERT_EQ(installed->GetRelays().Size(), 2u);
    ServerAddressList expected;
    expected.SetFromAddresses({{SockAddr::FromIPv4(0x05060708, 3001), SockAddr::Any(true)},
                               {SockAddr::Any(false), installed->GetRelays().Entries()[0].ipv6}});
    EXPECT_FALSE(installed->GetRelays().Differs(expected));
    // This host appears nowhere in the file, so the lookup falls back to the default and returns
    // the very same object.
    EXPECT_EQ(FolderConfig::GetByHost("conf.example.org"), installed);
    // A management server's lists do not replace the file's.
    EXPECT_FALSE(FolderConfig::SetDefaultConfig(
        std::make_shared<FolderConfig>(FolderConfig::kSourceManagement)));
    FolderConfig::ResetAll();
}

// ---- passes 2 and 3 over a fake core ----

class FakeConfigFolder : public ConfigFolder {
public:
    // The folder gets a settings layer of its own above parent. A value written to the folder
    // stays in that layer, and one it lacks is looked up through the parent.
    FakeConfigFolder(const std::string& secret, bool service,
                     std::shared_ptr<TransferSettings> parent, const std::string& path = "")
        : secret_(secret),
          service_(service),
          path_(path),
          settings_(std::make_shared<TransferSettings>(parent)) {}
    // The share id is worked out from the secret on each call, so a fake folder has to be built
    // with a secret that SyncSecret::Create accepts.
    ByteVector GetShareId() const override { return SyncSecret::Create(secret_)->GetShareId(); }
    std::string GetPath() const override { return path_; }
    bool IsServiceFolder() const override { return service_; }
    std::shared_ptr<TransferSettings> GetSettings() override { return settings_; }
    void SetDeleteToTrash(bool value) override { deleteToTrash = value; }
    void SetOverwriteChanges(bool value) override { overwrite = value; }
    KnownHosts& GetKnownHosts() override { return hosts; }

    std::string secret_;
    bool service_;
    std::string path_;
    std::shared_ptr<TransferSettings> settings_;
    // These two start as the opposite of what the file asks for in the folder tests, so a changed
    // value shows that the setter was called.
    bool deleteToTrash = true;
    bool overwrite = false;
    KnownHosts hosts;
};

// Stands in for the core: it keeps folders in memory, records each request and gives prepared
// answers, so the tests can check both the outcome and the calls that led to it.
class FakeCore : public ConfigCoreTarget {
public:
    FakeCore() : root(std::make_shared<TransferSettings>()) {
        TransferSettings::InitDefinitions(root);
    }

    void SetDeviceName(const std::string& name) override { deviceName = name; }
    // An empty path is accepted as no root. Any other path must already be a directory, or the
    // call returns false and the earlier root stays.
    bool SetDirectoryRoot(const std::string& path) override {
        struct stat info;
        if (!path.empty() && (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)))
            return false;
        directoryRoot = path;
        return true;
    }
    void SetDirectoryRootPolicy(int32_t value) override { policy = value; }
    void SetDirectoryWhitelist(const std::vector<std::string>& list) override { whitelist = list; }
    void SetCoreSettings(std::shared_ptr<TransferSettings> layer) override { coreLayer = layer; }
    // The pointers are borrowed from folders and stay good until RemoveFolder erases the folder
    // they point to.
    std::vector<ConfigFolder*> GetFolders() override {
        std::vector<ConfigFolder*> list;
        for (auto& folder : folders) list.push_back(folder.get());
        return list;
    }
    // The request is recorded before anything is checked, so calls also counts refused adds. Bad
    // secrets and duplicate shares are refused even with force set; prepared answers come after
    // those checks.
    SYNC_ERROR AddFolder(const AddFolderParams& params) override {
        calls.push_back(params);
        auto secret = SyncSecret::Create(params.secret);
        if (!secret) return SE_SM_INVALID_SECRET;
        for (auto& folder : folders)
            if (folder->GetShareId() == secret->GetShareId()) return SE_SM_DUPLICATE_FOLDER;
        // With SE_FS_FOLDER_NOT_EMPTY prepared for a path, a plain ask is refused and a forced one
        // goes on to add the folder. The read-only variant is refused both times.
        auto answer = answers.find(params.path);
        if (answer != answers.end() && !params.force) return answer->second;
        if (answer != answers.end() && answer->second == SE_FS_RO_FOLDER_NOT_EMPTY)
            return answer->second;
        folders.push_back(
            std::make_unique<FakeConfigFolder>(params.secret, false, root, params.path));
        return SE_NO_ERROR;
    }
    void RemoveFolder(ConfigFolder* folder) override {
        for (auto it = folders.begin(); it != folders.end(); ++it) {
            if (it->get() != folder) continue;
            // The secret has to be copied before the erase destroys the folder. The loop then
            // returns at once, because the erase invalidates the iterator.
            removed.push_back(static_cast<FakeConfigFolder*>(folder)->secret_);
            folders.erase(it);
            return;
        }
    }
    // With stopAfterAdds at 3 this is false after two asks and true from the third on. Refused
    // asks count too, and a negative value means the core never stops.
    bool IsStopping() override {
        return stopAfterAdds >= 0 && calls.size() >= static_cast<size_t>(stopAfterAdds);
    }
    FakeConfigFolder* Find(const std::string& secret) {
        for (auto& folder : folders)
            if (folder->secret_ == secret) return folder.get();
        return nullptr;
    }

    std::shared_ptr<TransferSettings> root;
    std::vector<std::unique_ptr<FakeConfigFolder>> folders;
    std::map<std::string, SYNC_ERROR> answers;  // first answer for a path
    std::vector<AddFolderParams> calls;
    std::vector<std::string> removed;
    int stopAfterAdds = -1;  // stopping once this many adds were asked for
    std::string deviceName;
    // "unset" here and -1 for the policy are values no config produces in these tests, so a setter
    // that was never called differs from one called with an empty path or 0.
    std::string directoryRoot = "unset";
    int32_t policy = -1;
    std::vector<std::string> whitelist;
    std::shared_ptr<TransferSettings> coreLayer;
};

// Builds a repeatable secret: the letter A, then the Base32 text of 20 bytes counting up from
// seed. For seed 1 the bytes are 1 to 20, which give 32 characters. Different seeds give different
// shares.
std::string SecretOf(uint8_t seed) {
    ByteVector bytes(20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i);
    return std::string("A").append(Base32Encode(bytes));
}

// Builds one shared_folders entry. The parts are pasted in without escaping, and extra must begin
// with a comma because it follows the secret directly.
std::string Entry(const std::string& dir, const std::string& secret,
                  const std::string& extra = "") {
    return "{\"dir\": \"" + dir + "\", \"secret\": \"" + secret + "\"" + extra + "}";
}

// Adds debug logging to the settings fixture, since the folder tests read back what was logged
// about each folder.
class ConfigFoldersTest : public ConfigApplyTest {
protected:
    void SetUp() override {
        ConfigApplyTest::SetUp();
        DebugOptions::Create();
        InitLogFile();
        DebugOptions::Get()->SetDebugLogging(true);
    }
    void TearDown() override {
        // Switched off before the base class cleans up, because the debug options are shared with
        // tests outside this fixture.
        DebugOptions::Get()->SetDebugLogging(false);
        ConfigApplyTest::TearDown();
    }
};

TEST_F(ConfigFoldersTest, FoldersFollowTheFileByShareId) {
    FakeCore core;
    // Four shares for four outcomes: x is held and listed and is kept, y is held but not listed
    // and is removed, s is a service folder and stays although unlisted, and z is listed but not
    // held and is added.
    std::string x = SecretOf(1), y = SecretOf(2), s = SecretOf(3), z = SecretOf(4);
    core.folders.push_back(std::make_unique<FakeConfigFolder>(x, false, core.root, "/x"));
    core.folders.push_back(std::make_unique<FakeConfigFolder>(y, false, core.root));
    core.folders.push_back(std::make_unique<FakeConfigFolder>(s, true, core.root));
    SyncConfig config;
    Parse("{\"device_name\": \"box\", \"shared_folders\": [" +
              Entry("/x", x,
                    R"(, "search_lan": false, "use_relay_server": false, "use_sync_trash": false,
                     "overwrite_changes": true, "known_hosts": ["192.168.1.2:44444", "nocolon", "h:", "h2: 12"])") +
              "," + Entry("/z", z) + "]}",
          config);
    CaptureStderr();
    config.ApplyDeviceAndFolders(true, core);
    std::string log = GetCapturedStderr();

    EXPECT_EQ(core.deviceName, "box");
    EXPECT_EQ(core.removed, std::vector<std::string>{y});
    ASSERT_NE(core.Find(s), nullptr);
    FakeConfigFolder* fx = core.Find(x);
    FakeConfigFolder* fz = core.Find(z);
    ASSERT_TRUE(fx && fz);
    // x is held where the file names it: the folder the file asks for, kept
    // without an add and without an error.
    ASSERT_EQ(core.calls.size(), 1u);
    EXPECT_EQ(core.calls[0].path, "/z");
    EXPECT_TRUE(core.calls[0].refuse_duplicates);
    EXPECT_NE(log.find("Config: known folder /x kept"), std::string::npos) << log;
    EXPECT_EQ(log.find("Error while adding folder"), std::string::npos) << log;

    // Turning search_lan off gives mode 0, while folder z, which leaves the key out, ends up with
    // mode 3 below. The tracker switch is also left out for x and stays on.
    EXPECT_EQ(fx->settings_->Get<int>(TS_folder_defaults_lan_discovery_mode), 0);
    EXPECT_FALSE(fx->settings_->Get<bool>(TS_folder_defaults_use_relay));
    EXPECT_TRUE(fx->settings_->Get<bool>(TS_folder_defaults_use_tracker));
    EXPECT_FALSE(fx->deleteToTrash);
    EXPECT_TRUE(fx->overwrite);
    EXPECT_TRUE(fx->hosts.IsEnabled());
    // "nocolon" is dropped for having no port separator, "h:" is kept with port 0, and the blank
    // in "h2: 12" is skipped so the port reads as 12.
    std::vector<KnownHosts::Host> hosts = {{"192.168.1.2", 44444}, {"h", 0}, {"h2", 12}};
    EXPECT_EQ(fx->hosts.GetHosts(), hosts);

    EXPECT_EQ(fz->settings_->Get<int>(TS_folder_defaults_lan_discovery_mode), 3);
    // Without a known_hosts key the list is both empty and disabled; giving the key is what
    // enabled it for x.
    EXPECT_FALSE(fz->hosts.IsEnabled());
    EXPECT_TRUE(fz->hosts.GetHosts().empty());
}

// A new folder is asked for with the entry's discovery switches: the core
// makes it with them, before its discovery first looks for peers.
TEST_F(ConfigFoldersTest, ANewFolderIsAskedForWithItsEntrysDiscoverySwitches) {
    FakeCore core;
    SyncConfig config;
    Parse("{\"shared_folders\": [" +
              Entry("/off", SecretOf(1),
                    R"(, "search_lan": false, "use_relay_server": false, "use_tracker": false)") +
              "," + Entry("/on", SecretOf(2)) + "," +
              Entry("/mixed", SecretOf(3), R"(, "search_lan": true, "use_tracker": false)") + "]}",
          config);
    config.ApplyDeviceAndFolders(true, core);
    // Fatal on purpose, since the loop below indexes three recorded calls.
    ASSERT_EQ(core.calls.size(), 3u);
    struct Expected {
        const char* path;
        bool lan, relay, tracker;
    };
    // A switch the entry leaves out is asked for as true: /on gives none of them, and /mixed does
    // not mention the relay.
    const Expected expected[] = {
        {"/off", false, false, false}, {"/on", true, true, true}, {"/mixed", true, true, false}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(core.calls[i].path, expected[i].path);
        EXPECT_EQ(core.calls[i].search_lan, expected[i].lan);
        EXPECT_EQ(core.calls[i].use_relay, expected[i].relay);
        EXPECT_EQ(core.calls[i].use_tracker, expected[i].tracker);
    }
}

// A restart finds the file's folders held; only a real clash is an error:
// the share held at another place, or listed twice in the file.
TEST_F(ConfigFoldersTest, AHeldShareIsAClashOnlyAtAnotherPlaceOrListedTwice) {
    FakeCore core;
    std::string moved = SecretOf(1), twice = SecretOf(2);
    const std::string place = dir_ + "/place";
    ASSERT_EQ(mkdir(place.c_str(), 0700), 0);
    core.folders.push_back(std::make_unique<FakeConfigFolder>(moved, false, core.root, "/old"));
    // Held under the name the folder resolves to; the file names it with a
    // trailing slash and a "." in it.
    core.folders.push_back(std::make_unique<FakeConfigFolder>(twice, false, core.root, place));
    SyncConfig config;
    Parse("{\"shared_folders\": [" + Entry("/new", moved) + "," + Entry(dir_ + "/./place/", twice) +
              "," + Entry("/second", twice) + "]}",
          config);
    CaptureStderr();
    config.ApplyDeviceAndFolders(true, core);
    std::string log = GetCapturedStderr();
    // Three entries lead to two asks. The middle entry names the place where its share is already
    // held and is kept without one, while /new and /second reach the core and are refused as
    // duplicates.
    ASSERT_EQ(core.calls.size(), 2u);
    EXPECT_EQ(core.calls[0].path, "/new");
    EXPECT_EQ(core.calls[1].path, "/second");
    const std::string duplicate = SyncErrorToText(SE_SM_DUPLICATE_FOLDER);
    EXPECT_NE(log.find("Error while adding folder /new: " + duplicate), std::string::npos) << log;
    EXPECT_NE(log.find("Error while adding folder /second: " + duplicate), std::string::npos)
        << log;
    EXPECT_NE(log.find("Config: known folder " + dir_ + "/./place/ kept"), std::string::npos)
        << log;
}

TEST_F(ConfigFoldersTest, OneInvalidSecretRemovesNothing) {
    FakeCore core;
    std::string x = SecretOf(1);
    core.folders.push_back(std::make_unique<FakeConfigFolder>(x, false, core.root));
    // The parser refuses such a file; a record filled otherwise still keeps
    // every folder.
    SyncConfig config;
    // Filled in by hand to get past the parser, so the apply step meets secret text that
    // SyncSecret::Create refuses.
    SyncConfig::SharedFolder typo;
    typo.dir = "/typo";
    typo.secret = "AXXXXtypo";
    config.shared_folders.push_back(typo);
    CaptureStderr();
    config.ApplyDeviceAndFolders(true, core);
    std::string log = GetCapturedStderr();
    // Folder x is not listed and would normally be removed. With one unreadable secret, the list
    // can no longer show which shares are really missing, so nothing is removed.
    EXPECT_TRUE(core.removed.empty());
    EXPECT_NE(core.Find(x), nullptr);
    // The reason's line break is escaped: the log line stays one line.
    std::string reason = SyncErrorToText(SE_SM_INVALID_SECRET);
    // This guards the replace below, which would throw if the text had no line break to find.
    ASSERT_NE(reason.find('\n'), std::string::npos);
    reason.replace(reason.find('\n'), 1, "\\x0A");
    EXPECT_NE(log.find("Error while adding folder /typo: " + reason + "\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("AXXXXtypo"), std::string::npos) << "the secret was logged";
}

TEST_F(ConfigFoldersTest, OnlyAFolderThatIsNotReadOnlyIsForced) {
    FakeCore core;
    std::string a = SecretOf(5), b = "B" + SecretOf(6).substr(1);
    core.answers["/full"] = SE_FS_FOLDER_NOT_EMPTY;
    core.answers["/ro-full"] = SE_FS_RO_FOLDER_NOT_EMPTY;
    SyncConfig config;
    Parse("{\"shared_folders\": [" + Entry("/full", a) + "," + Entry("/ro-full", b) + "]}", config);
    // A second reference taken before applying, because the record gives up its own pointer on the
    // way and the checks below need the object.
    const std::shared_ptr<SyncSecret> parsed = config.shared_folders[0].parsed_secret;
    CaptureStderr();
    config.ApplyDeviceAndFolders(true, core);
    std::string log = GetCapturedStderr();
    // The three asks are /full without force, /full again with force after the refusal, and
    // /ro-full once with no second try.
    ASSERT_EQ(core.calls.size(), 3u);
    EXPECT_EQ(core.calls[1].path, "/full");
    EXPECT_TRUE(core.calls[1].force);
    // The secret the parser made goes with both asks, and only the core
    // holds it afterwards.
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->GetSecretText(), a);
    EXPECT_EQ(core.calls[0].parsed_secret, parsed);
    EXPECT_EQ(core.calls[1].parsed_secret, parsed);
    EXPECT_EQ(config.shared_folders[0].parsed_secret, nullptr);
    EXPECT_EQ(core.calls[2].path, "/ro-full");
    EXPECT_FALSE(core.calls[2].force);
    EXPECT_NE(core.Find(a), nullptr);
    EXPECT_EQ(core.Find(b), nullptr);
    EXPECT_NE(log.find("Error while adding folder /ro-full"), std::string::npos) << log;
}

TEST_F(ConfigFoldersTest, AStopEndsTheFolderStepsAtTheNextFolder) {
    FakeCore core;
    std::string listed = SecretOf(1), unlisted = SecretOf(2);
    core.folders.push_back(std::make_unique<FakeConfigFolder>(listed, false, core.root));
    core.folders.push_back(std::make_unique<FakeConfigFolder>(unlisted, false, core.root));
    std::string entries = Entry("/listed", listed, R"(, "use_sync_trash": false)");
    // Ten new folders follow the listed one, far more than the three asks allowed, so a loop that
    // ignored the stop would show up in the call count.
    for (uint8_t seed = 10; seed < 20; ++seed)
        entries += "," + Entry("/new" + std::to_string(seed), SecretOf(seed));
    SyncConfig config;
    Parse("{\"shared_folders\": [" + entries + "]}", config);
    core.stopAfterAdds = 3;
    CaptureStderr();
    config.ApplyDeviceAndFolders(true, core);
    std::string log = GetCapturedStderr();
    // The removal had run before the stop; no add is asked for after it, and
    // no folder gets its options on the way out.
    EXPECT_EQ(core.removed, std::vector<std::string>{unlisted});
    EXPECT_EQ(core.calls.size(), 3u);
    // The file turns the trash off for this folder, so a value still at true shows that the
    // options step did not run.
    EXPECT_TRUE(core.Find(listed)->deleteToTrash);
    EXPECT_NE(log.find("Config: the stop came before every folder of the file was added"),
              std::string::npos)
        << log;
}

TEST_F(ConfigFoldersTest, FileWithoutFoldersLeavesThemAlone) {
    FakeCore core;
    core.folders.push_back(std::make_unique<FakeConfigFolder>(SecretOf(1), false, core.root));
    SyncConfig config;
    Parse(R"({"device_name": "d"})", config);
    // With false as the first argument, nothing of the config reaches the core: the device name it
    // holds is not set, and the folder it does not list is not removed.
    config.ApplyDeviceAndFolders(false, core);
    EXPECT_EQ(core.folders.size(), 1u);
    EXPECT_TRUE(core.calls.empty());
    EXPECT_EQ(core.deviceName, "");  // no file was read
}

TEST_F(ConfigFoldersTest, ReadOnlyRelayFlagOfTheFileWins) {
    FakeCore core;
    std::string x = SecretOf(1);
    SyncConfig config;
    // Parsed before the folder is created, because the folder's layer takes config.settings, which
    // the parse fills, as its parent.
    Parse("{\"folder_defaults.use_relay\": true, \"shared_folders\": [" +
              Entry("/x", x, R"(, "use_relay_server": false)") + "]}",
          config);
    // The folder's layer sits under the file's layer, as the core chains it.
    core.folders.push_back(std::make_unique<FakeConfigFolder>(x, false, config.settings));
    config.ApplyDeviceAndFolders(true, core);
    // The entry writes false and the file-wide key holds true. Reading through the folder's own
    // layer must still give true, so the value below it takes precedence.
    EXPECT_TRUE(core.folders[0]->settings_->Get<bool>(TS_folder_defaults_use_relay));
}

TEST_F(ConfigFoldersTest, ManagerPassSetsRootPolicyWhitelistAndLayer) {
    FakeCore core;
    SyncConfig config;
    // The test does not create this nested directory, and the fake accepts only an existing one,
    // so the manager pass has to make it before handing the path over.
    std::string root = dir_ + "/root/inner";
    Parse("{\"directory_root\": \"" + root +
              "\", \"directory_root_policy\": \"belowroot\", "
              "\"webui\": {\"dir_whitelist\": [\"/w\"]}}",
          config);
    config.ApplyToManager(false, core);
    EXPECT_EQ(core.directoryRoot, root);
    // The name "belowroot" arrives at the core as policy 1.
    EXPECT_EQ(core.policy, 1);
    EXPECT_EQ(core.whitelist, std::vector<std::string>{"/w"});
    ASSERT_NE(core.coreLayer, nullptr);
    // The core gets a layer of its own on top of the file's settings, not the file's layer itself.
    EXPECT_EQ(core.coreLayer->parent(), config.settings);

    FakeCore untouched;
    SyncConfig empty;
    // On a later start, a file that gives no root leaves the core's root and policy alone; the
    // first start below sets them to an empty path and 0.
    empty.ApplyToManager(false, untouched);
    EXPECT_EQ(untouched.directoryRoot, "unset");
    EXPECT_EQ(untouched.policy, -1);
    empty.ApplyToManager(true, untouched);
    EXPECT_EQ(untouched.directoryRoot, "");
    EXPECT_EQ(untouched.policy, 0);
}

}  // namespace
