/*
 * Writes small config texts to a temporary folder, has SyncConfig::ParseFile read them, and
 * compares the return value, the error text and the filled record with fixed expectations. Parsing
 * also reaches beyond the record: it can set the process-wide storage folder, the pid file path
 * and the web UI settings object, so the fixture resets the first around each test and the tests
 * that touch the others put them back themselves. Tables of refused inputs run through one loop
 * each, with a new record per entry. A last group feeds hostile bytes to the fuzz target's
 * function, which is compiled into this test.
 */
#include "sync/app/config_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "sync/api/advanced_settings.h"
#include "sync/gui/desktop_ui_flags.h"
#include "sync/http/webui_settings.h"
#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/files/storage_paths.h"

// The fuzz target's own checks, run here on chosen inputs (a failed check
// traps).
#define VUDI_FUZZ_REPLAY 1
#include "fuzz/config_fuzz.cc"
#include "tests/support/temp_folder.h"

namespace {

// Gives each test a folder of its own and an unset storage path. The storage path belongs to the
// process, not to a SyncConfig, and the first file that sets it wins, so without the reset one
// test's folder would decide the outcome of the next.
class ConfigFileTest : public TempFolderTest {
protected:
    // The old path is saved before it is cleared, otherwise TearDown would have only the empty one
    // to put back. The empty path is also what the refusal tests compare with, to show that a
    // refused file left the folder unset.
    void SetUp() override {
        TempFolderTest::SetUp();
        previousStorage_ = GetStoragePath();
        SetStoragePath("");
    }
    // Undoes SetUp in reverse order, so the process stops pointing at the test's folder before the
    // base class does its own clean-up.
    void TearDown() override {
        SetStoragePath(previousStorage_);
        TempFolderTest::TearDown();
    }

    // Returns the full path of the file it wrote. Binary mode keeps bytes such as zero, \xff and
    // line ends as given. The stream is a temporary that closes at the end of its statement, so
    // the text is on disk before the path is handed out. A file of the same name is replaced.
    std::string Write(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Parses the text as a whole file into a fresh record.
    bool Parse(const std::string& text, SyncConfig& config) {
        // The name is the same on each call, so a second call replaces the first file's text. The
        // record is the caller's and is not cleared here: passing one that was used before layers
        // the new text over the old values.
        return config.ParseFile(Write("sync.conf", text));
    }

    // The process's storage path from before the test, held from SetUp until TearDown.
    std::string previousStorage_;
};

struct RefusalCase {
    const char* text;
    const char* message;  // the whole error text
};

// Stands before errors found while the text is parsed. A file that can't be opened and a storage
// path refused after the parse have messages without it, which is how a test tells the stages
// apart.
const char kPrefix[] = "Error while parsing config file: ";

// Covers unfinished input, keys in the wrong section, wrong types, values out of range and unknown
// keys. The message is compared whole, so a change of wording in the parser has to be made here
// too.
TEST_F(ConfigFileTest, RefusedFilesCarryTheirMessage) {
    // The large numbers are picked so that cutting them to 32 bits would give a valid value:
    // 4294976184 is 4294967296 + 8888 and would pass as port 8888, and 4294967297 would pass as 1.
    // Others sit one step outside a limit, such as 65536 for a port and 2147483648 or -2147483649
    // for a signed 32-bit number. The message must show the number as written, not what is left
    // after a cut.
    const RefusalCase cases[] = {
        {"{", "Unexpected end of config file (are you missing '}') ?"},
        {"  \n ", "Unexpected end of config file (are you missing '}') ?"},
        {"{\"device_name\": \"x\"", "Unexpected end of config file (are you missing '}') ?"},
        {"{\"listen\": \"127.0.0.1:1\"}",
         "Invalid key context: 'listen' must be in webui config section"},
        {"{\"webui\": {\"device_name\": \"x\"}}",
         "Invalid key context: 'device_name' must be in global config section"},
        {"{\"webui\": {\"folder_defaults.use_relay\": true}}",
         "Invalid key context: 'folder_defaults.use_relay' must be in global config section"},
        {"{\"listening_port\": 8888.5}", "Invalid value 8888.500000 for key 'listening_port'"},
        {"{\"listening_port\": \"8888\"}", "Invalid key type: 'listening_port' must be integer"},
        // Ranges hold for the whole number, not for what is left of it in 32 bits.
        {"{\"listening_port\": 4294976184}", "Invalid value '4294976184' for key 'listening_port'"},
        {"{\"listening_port\": 70000}", "Invalid value '70000' for key 'listening_port'"},
        {"{\"listening_port\": -1}", "Invalid value '-1' for key 'listening_port'"},
        {"{\"proxy_port\": 65536}", "Invalid value '65536' for key 'proxy_port'"},
        {"{\"download_limit\": -2147483649}",
         "Invalid value '-2147483649' for key 'download_limit'"},
        {"{\"upload_limit\": 2147483648}", "Invalid value '2147483648' for key 'upload_limit'"},
        {"{\"share_file_ttl\": 4294967297}", "Invalid value '4294967297' for key 'share_file_ttl'"},
        {"{\"torrent_max_piece_size\": 4294967297}",
         "Invalid value '4294967297' for key 'torrent_max_piece_size'"},
        {"{\"use_upnp\": 1}", "Invalid key type: 'use_upnp' must be boolean"},
        {"{\"webui\": \"on\"}", "Invalid key type: 'webui' must be map"},
        {"{\"webui\": {\"listen\": 8888}}", "Invalid key type: 'listen' must be string"},
        {"{\"folder_defaults.use_relay\": 1}",
         "Invalid key type: 'folder_defaults.use_relay' must be boolean"},
        {"{\"share_file_ttl\": \"3\"}", "Invalid key type: 'share_file_ttl' must be integer"},
        {"{\"device_name\": {}}", "Invalid type of 'device_name'. Must not be map"},
        {"{\"device_name\": []}", "Invalid type of 'device_name'. Must not be array"},
        {"{\"shared_folders\": {\"dir\": \"/x\", \"secret\": \"y\"}}", "Unexpected end of map"},
        {"[1]", "Unexpected begin of array. Must be inside { }"},
        {"\"abc\"", "Invalid key 'abc'"},
        {"12\n", "Invalid key '12'"},
        {"{\"no_such_key\": 1}", "Invalid key 'no_such_key'"},
        {"{\"device_name\": null}", "Invalid value for key 'device_name'"},
        {"{\"tags\": {\"lower\": \"x\"}}",
         "Invalid tag name 'lower' (allowed charachters: A..Z,0..9,_)"},
        {"{\"tags\": {\"A\": 1}}", "Invalid type for tag 'A' (only string value allowed)"},
        {"{\"directory_root_policy\": \"some\"}",
         "Invalid value 'some' for key 'directory_root_policy'"},
        {"{\"management_server\": {\"cert_authority_fingerprint\": \"abc\"}}",
         "Invalid value 'abc' for key 'cert_authority_fingerprint'"},
        {"{\"management_server\": {\"cert_authority_fingerprint\": \"zz\"}}",
         "Invalid value 'zz' for key 'cert_authority_fingerprint'"},
        {"{\"folder_config\": {\"relays\": [{\"addr\": \"relay.example\"}]}}",
         "Invalid value 'relay.example' for key 'addr'"},
        {"{\"folder_config\": {\"relays\": [\"1.2.3.4:5\"]}}",
         "Invalid key type: 'relays' must be array"},
        {"{\"folder_config\": {\"addr\": \"1.2.3.4:5\"}}", "Invalid key 'addr'"},
        {"{\"shared_folders\": [{\"dir\": 5}]}", "Invalid key type: 'dir' must be string"},
        {"{\"shared_folders\": [{\"known_hosts\": [true]}]}",
         "Invalid key type: 'known_hosts' must be array"},
    };
    for (const RefusalCase& c : cases) {
        // The checks below are shared by the whole table, so the trace is what tells which input
        // failed.
        SCOPED_TRACE(c.text);
        SyncConfig config;
        // EXPECT rather than ASSERT lets the remaining inputs run after one has failed.
        EXPECT_FALSE(Parse(c.text, config));
        EXPECT_EQ(config.error_text, std::string(kPrefix) + c.message);
    }
}

TEST_F(ConfigFileTest, ChecksAfterTheParseHaveTheirOwnMessages) {
    // A management server is taken: the agent connects to it.
    SyncConfig managed;
    EXPECT_TRUE(Parse("{\"management_server\": {\"host\": \"mgmt.example\"}}", managed));
    EXPECT_EQ(managed.management_server->host, "mgmt.example");

    SyncConfig missing;
    // The text is well-formed and the key is known, so the parse itself succeeds and the refusal
    // comes from looking for the folder on disk. The process's storage path must still be empty
    // afterwards.
    EXPECT_FALSE(Parse("{\"storage_path\": \"" + dir_ + "/absent\"}", missing));
    EXPECT_EQ(missing.error_text, "Storage path specified in config file does not exist.");
    EXPECT_STREQ(GetStoragePath(), "");

    SyncConfig unreadable;
    // Calls ParseFile directly, because the Parse helper would create the file.
    EXPECT_FALSE(unreadable.ParseFile(dir_ + "/no-such.conf"));
    EXPECT_EQ(unreadable.error_text, "Error while opening config file " + dir_ + "/no-such.conf");
}

// The folder named here was not created, yet the expected message is about length and not about a
// missing folder. The length check therefore has to come before the one for existence, and the
// path must not be shortened to fit.
TEST_F(ConfigFileTest, OverlongStoragePathIsRefusedNotCut) {
    std::string longPath = dir_ + "/" + std::string(1100, 'a');
    SyncConfig config;
    EXPECT_FALSE(Parse("{\"storage_path\": \"" + longPath + "\"}", config));
    EXPECT_EQ(config.error_text, "Storage path specified in config file is too long.");
    EXPECT_STREQ(GetStoragePath(), "");
}

TEST_F(ConfigFileTest, StoragePathFixesTheFolderOnce) {
    std::string other = dir_ + "/other";
    // The second folder has to exist, or the later file would be refused for a missing path and
    // would say nothing about which folder is kept.
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    SyncConfig config;
    ASSERT_TRUE(Parse("{\"storage_path\": \"" + dir_ + "/\"}", config)) << config.error_text;
    // The file gave the path with a slash at its end; both the record and the process hold it
    // without one.
    EXPECT_EQ(config.storage_path, dir_);
    EXPECT_EQ(std::string(GetStoragePath()), dir_);
    // A later file's path is kept in the record, the folder stays.
    ASSERT_TRUE(Parse("{\"storage_path\": \"" + other + "\"}", config));
    EXPECT_EQ(config.storage_path, other);
    EXPECT_EQ(std::string(GetStoragePath()), dir_);
}

// The password lacks its quotes, which makes the JSON invalid right at the secret. The error has
// to help find the place by line and column without quoting the text there, so that the password
// doesn't end up in a message. It stands on the second line because the opening brace is followed
// by a line break.
TEST_F(ConfigFileTest, MalformedJsonErrorNamesThePlaceButNotTheText) {
    SyncConfig config;
    EXPECT_FALSE(Parse("{\n  \"webui\": {\"password\": hunter2}\n}", config));
    EXPECT_EQ(config.error_text.find("hunter2"), std::string::npos) << config.error_text;
    EXPECT_NE(config.error_text.find("(line 2, column"), std::string::npos) << config.error_text;

    SyncConfig twoMaps;
    EXPECT_FALSE(Parse("{} {}", twoMaps));
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the prefix. A second top-level map is refused at its place in the text,
    // like other malformed input.
    EXPECT_EQ(twoMaps.error_text.rfind(kPrefix, 0), 0u) << twoMaps.error_text;
    EXPECT_NE(twoMaps.error_text.find("(line 1, column"), std::string::npos);
}

// A file of zero bytes is accepted, while one with just blanks and a line break is refused as an
// unexpected end in the table of refusals. Comments are accepted before, inside and after the
// values.
TEST_F(ConfigFileTest, EmptyFilesAndCommentsChangeNothing) {
    SyncConfig empty;
    EXPECT_TRUE(Parse("", empty));
    // -1 means that the file did not give the key, which keeps it apart from values a file can
    // give.
    EXPECT_EQ(empty.listening_port, -1);
    EXPECT_TRUE(empty.shared_folders.empty());

    SyncConfig commented;
    ASSERT_TRUE(
        Parse("/* head */ {\n // line\n \"listening_port\": 1234, /* after */\n"
              " \"use_upnp\": false // end\n}",
              commented))
        << commented.error_text;
    EXPECT_EQ(commented.listening_port, 1234);
    // The switches kept as numbers have three states: 0 for false, 1 for true and -1 for not
    // given. The file names use_upnp but not check_for_updates, hence 0 here and -1 below.
    EXPECT_EQ(commented.use_upnp, 0);
    EXPECT_EQ(commented.check_for_updates, -1);
}

// Follows one file with many keys to the different places where values land: plain fields of the
// record, the list of shared folders, the transfer settings, the pending advanced settings and the
// process-wide web UI object.
TEST_F(ConfigFileTest, FullFileFillsTheRecord) {
    SyncConfig config;
    const std::string text = R"({
        "device_name": "box",
        "listening_port": 4000,
        "use_gui": false,
        "use_dht": true,
        "check_for_updates": true,
        "directory_root_policy": "belowroot",
        "folder_defaults.use_relay": false,
        "share_file_ttl": 9,
        "send_statistics": false,
        "folders_storage_path": "/srv/folders",
        "webui": {"listen": "0.0.0.0:8888", "login": "admin", "password": "pw",
                  "dir_whitelist": ["/a", "/b"], "allow_empty_password": false,
                  "context": "ctx"},
        "shared_folders": [
            {"secret": "AA4EASCQLBQGQ4DYQCEJBGFAVCYLRQGI2", "dir": "/one",
             "known_hosts": ["10.0.0.1:4000", "h:5"]},
            {"secret": "ABYHRAEISCMKBKFQXDAMRUGY4DUPB6IBB", "dir": "/two",
             "use_relay_server": false, "use_tracker": false,
             "overwrite_changes": true, "search_lan": false, "use_sync_trash": false,
             "selective_sync": true}
        ],
        "folder_config": {
            "trackers": [{"addr": "1.2.3.4:3000"}],
            "relays": [{"addr": "5.6.7.8:3001", "addr6": "[::1]:3002"}, {"addr6": "[2001:db8::1]"}]
        },
        "tags": {"SITE": "north", "ZONE": "south"}
    })";
    ASSERT_TRUE(Parse(text, config)) << config.error_text;
    EXPECT_EQ(config.device_name, "box");
    EXPECT_EQ(config.listening_port, 4000);
    EXPECT_FALSE(config.use_gui);
    EXPECT_FALSE(config.tray);
    EXPECT_EQ(config.check_for_updates, 1);
    EXPECT_EQ(config.directory_root_policy, 1);
    EXPECT_TRUE(config.policy_given);
    EXPECT_TRUE(config.listen_given);
    EXPECT_TRUE(config.credentials_given);
    EXPECT_EQ(config.login, "admin");
    EXPECT_EQ(config.dir_whitelist, (std::vector<std::string>{"/a", "/b"}));
    // This value and the context below go to a shared object that outlives the record. Both are
    // put back right after the check, or later tests in the same process would run with them.
    EXPECT_FALSE(SettingsFileWebui()->GetAllowEmptyPassword());
    SettingsFileWebui()->SetAllowEmptyPassword(true);
    EXPECT_EQ(SettingsFileWebui()->GetContext(), "ctx");
    SettingsFileWebui()->SetContext("");

    ASSERT_EQ(config.shared_folders.size(), 2u);
    const SyncConfig::SharedFolder& one = config.shared_folders[0];
    EXPECT_EQ(one.dir, "/one");
    EXPECT_EQ(one.secret, "AA4EASCQLBQGQ4DYQCEJBGFAVCYLRQGI2");
    // The first entry names none of these six switches and so shows their defaults: four on, two
    // off. The second entry gives the opposite of each default, so a switch that was ignored or
    // stored in the wrong field would show up.
    EXPECT_TRUE(one.use_relay_server && one.use_tracker && one.search_lan && one.use_sync_trash);
    EXPECT_FALSE(one.overwrite_changes || one.selective_sync);
    EXPECT_EQ(one.known_hosts, (std::vector<std::string>{"10.0.0.1:4000", "h:5"}));
    const SyncConfig::SharedFolder& two = config.shared_folders[1];
    EXPECT_FALSE(two.use_relay_server || two.use_tracker || two.search_lan || two.use_sync_trash);
    EXPECT_TRUE(two.overwrite_changes && two.selective_sync);
    EXPECT_TRUE(two.known_hosts.empty());

    ASSERT_EQ(config.trackers.size(), 1u);
    EXPECT_EQ(config.trackers[0].ipv4.GetIPv4(), 0x01020304u);
    EXPECT_EQ(config.trackers[0].ipv4.port, 3000);
    // Only an IPv4 address was given, yet the IPv6 half must already carry its family.
    EXPECT_EQ(config.trackers[0].ipv6.family, AF_INET6);
    ASSERT_EQ(config.relays.size(), 2u);
    EXPECT_EQ(config.relays[0].ipv4.port, 3001);
    EXPECT_EQ(config.relays[0].ipv6.port, 3002);
    // The address starts with 2001, so its first byte is 0x20. It has no port and is accepted all
    // the same.
    EXPECT_EQ(config.relays[1].ipv6.address[0], 0x20);
    // An entry with just addr6 leaves the IPv4 half at zero, which is the sign that it was not
    // given.
    EXPECT_EQ(config.relays[1].ipv4.GetIPv4(), 0u);

    // Tags are kept in the management server part of the record, although the file has no
    // management_server section.
    EXPECT_EQ(config.management_server->tags.at("SITE"), "north");
    EXPECT_EQ(config.management_server->tags.at("ZONE"), "south");

    EXPECT_FALSE(config.settings->Get<bool>(TS_folder_defaults_use_relay));
    // A setting taken from the file is marked read-only as well as given its value.
    EXPECT_TRUE(config.settings->FindValue(TS_folder_defaults_use_relay)->readOnly());

    // Advanced settings wait here as pairs of key and text, in the order of the file:
    // share_file_ttl, send_statistics, folders_storage_path. That order is what the indexes below
    // rely on. A boolean becomes a digit, so false is expected as "0".
    const AdvancedSettings::Pending& pending = config.advanced.GetPending();
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(config.advanced.GetKeyName(pending[0].first), "share_file_ttl");
    EXPECT_EQ(pending[0].second, "9");
    EXPECT_EQ(pending[1].second, "0");
    EXPECT_EQ(pending[2].second, "/srv/folders");

    // Shared folders in the file switch the web UI off.
    EXPECT_FALSE(config.IsWebUIEnabled());
}

// Loads two files into one record, under different names, to pin down what the later one may
// change. The plain name is replaced, the transfer setting and the tag keep the first file's
// value, the whitelist gets the new entry added at its end, and config_path names the last file
// read. A key repeated across files is no error, unlike one repeated within an object.
TEST_F(ConfigFileTest, SecondFileOverridesSimpleKeysButNotSettingsOrTags) {
    SyncConfig config;
    ASSERT_TRUE(config.ParseFile(
        Write("a.conf", R"({"device_name": "first", "folder_defaults.use_tracker": false,
        "tags": {"T": "a"}, "webui": {"dir_whitelist": ["/a"]}})")));
    ASSERT_TRUE(config.ParseFile(
        Write("b.conf", R"({"device_name": "second", "folder_defaults.use_tracker": true,
        "tags": {"T": "b"}, "webui": {"dir_whitelist": ["/b"]}})")));
    EXPECT_EQ(config.device_name, "second");
    EXPECT_FALSE(config.settings->Get<bool>(TS_folder_defaults_use_tracker));
    EXPECT_EQ(config.management_server->tags.at("T"), "a");
    EXPECT_EQ(config.dir_whitelist, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(config.config_path, dir_ + "/b.conf");
}

// With no shared folders in the record, a listen address is enough to enable the web UI; a login
// or password is not needed for that. A record that has read nothing has it off.
TEST_F(ConfigFileTest, WebUIWithoutSharedFoldersFollowsListen) {
    SyncConfig config;
    EXPECT_FALSE(config.IsWebUIEnabled());
    ASSERT_TRUE(Parse(R"({"webui": {"listen": "127.0.0.1:9000"}})", config));
    EXPECT_TRUE(config.IsWebUIEnabled());
    EXPECT_FALSE(config.credentials_given);
}

}  // namespace

namespace {

// This advanced setting holds text, so the address is kept as it stands. The bare number must be
// refused rather than turned into the text "5".
TEST_F(ConfigFileTest, RawTextAdvancedSettingTakesAString) {
    SyncConfig config;
    ASSERT_TRUE(Parse(R"({"upnp_cached_host": "http://192.168.1.1:5000/desc.xml"})", config))
        << config.error_text;
    const AdvancedSettings::Pending& pending = config.advanced.GetPending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].second, "http://192.168.1.1:5000/desc.xml");
    SyncConfig number;
    EXPECT_FALSE(Parse(R"({"upnp_cached_host": 5})", number));
    EXPECT_EQ(number.error_text,
              std::string(kPrefix) + "Invalid key type: 'upnp_cached_host' must be string");
}

TEST_F(ConfigFileTest, PidFileFallsBackToTheStorageFolder) {
    // The fallback path is built from the storage folder, so that has to be set before it is asked
    // for.
    ASSERT_TRUE(SetStoragePath(dir_));
    SetPidFilePath("");
    EXPECT_EQ(GetPidFilePath(), dir_ + "/sync.pid");
    SyncConfig config;
    // Parsing is enough to set the process-wide pid file path; nothing has to be applied from the
    // record afterwards.
    ASSERT_TRUE(Parse(R"({"pid_file": "/run/vudi.pid"})", config));
    EXPECT_EQ(GetPidFilePath(), "/run/vudi.pid");
    // Clears the path again, since the fixture restores just the storage path.
    SetPidFilePath("");
}

}  // namespace

namespace {

// The accepting side of the range checks: 65535 and 0 for ports and the two ends of the signed
// 32-bit range must pass. The log size may go beyond 32 bits: cut to that width, 5000000000 would
// become 705032704.
TEST_F(ConfigFileTest, LargeIntegersKeepTheirWholeValue) {
    SyncConfig config;
    ASSERT_TRUE(Parse(R"({"log_size": 5000000000, "share_file_ttl": -2147483648,
                         "listening_port": 65535, "proxy_port": 0, "upload_limit": 2147483647})",
                      config))
        << config.error_text;
    const AdvancedSettings::Pending& pending = config.advanced.GetPending();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].second, "5000000000");
    EXPECT_EQ(pending[1].second, "-2147483648");
    EXPECT_EQ(config.listening_port, 65535);
    EXPECT_EQ(config.proxy_port, 0);
    EXPECT_EQ(config.upload_limit, 2147483647);
}

}  // namespace

namespace {

TEST_F(ConfigFileTest, FuzzChecksHoldOnNastyInputs) {
    // The inputs are std::string and not C strings because some hold bytes that matter past a
    // zero. The one with a raw zero gives its length explicitly, since a string built from the
    // bare literal would stop there. Others try deep nesting, invalid UTF-8, numbers beyond the
    // range of their type, wrong types inside lists, and comments left open.
    const std::string inputs[] = {
        "",
        std::string(100000, '['),
        std::string(50000, '{') + "\"a\":",
        "{\"shared_folders\": " + std::string(1000, '[') + "}",
        R"({"listening_port": 1e999, "upload_limit": -9223372036854775809})",
        R"({"device_name": "a\u0000b", "storage_path": "\ud800"})",
        std::string("{\"device_name\": \"\xff\xfe\"}"),
        std::string("{\"device_name\"\0: 1}", 18),
        R"({"webui": {"listen": 5, "login": [], "password": {}}})",
        R"({"folder_config": [], "shared_folders": [{"secret": 1, "dir": null}]})",
        R"({"shared_folders": [{"known_hosts": [1, {}, "[::1"], "secret": "x", "dir": ""}]})",
        R"({"trackers": [{"addr": "[::1"}, {"addr": ":"}, 7]})",
        R"({"relays": [{}], "mobile_push_proxies": "x"})",
        R"({"directory_root_policy": [{"dir": {}, "access": 9}], "dir_whitelist": [[]]})",
        R"({"management_server": {"host": 1, "context": [], "tags": {"a": {}}}})",
        R"({"log_size": "9", "tags": [null, true]})",
        R"({"a": 1} {"b": 2})",
        "{\"device_name\": \"x\"} // after\n/* open",
    };
    for (const std::string& input : inputs) {
        // The longest input has 100000 bytes, so the trace shows no more than the first 60.
        SCOPED_TRACE(input.substr(0, 60));
        EXPECT_EQ(ConfigFuzzOne(reinterpret_cast<const uint8_t*>(input.data()), input.size()), 0);
    }
}

}  // namespace

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A folder secret that the parser accepts. The good entries below are built with it, so a refusal
// there comes from the part being tested.
const char kFolderSecret[] = "AA4EASCQLBQGQ4DYQCEJBGFAVCYLRQGI2";
// A user's device folder secret: it makes the device folder, never a folder
// of the file.
const char kDeviceFolderSecret[] = "MBEFAWDANBYHRAEISCMKBKFQXDAMRUGY4";

// Builds a whole file with one shared folder. Both values are inserted without JSON escaping, so
// they must hold no quotes or backslashes.
std::string ConfigFolderEntry(const std::string& dir, const std::string& secret) {
    return "{\"shared_folders\": [{\"dir\": \"" + dir + "\", \"secret\": \"" + secret + "\"}]}";
}

TEST_F(ConfigFileTest, TextsThatWouldBeCutShortOrAreTooLongAreRefused) {
    // Exactly as long as the limit allows; the last check of this test must accept it.
    const std::string name255(SyncConfig::kMaxDeviceNameBytes, 'n');
    const RefusalCase cases[] = {
        {"{\"shared_folders\": [{\"dir\": \"/srv/a\\u0000/etc\", \"secret\": "
         "\"AA4EASCQLBQGQ4DYQCEJBGFAVCYLRQGI2\"}]}",
         "Invalid value for key 'dir': it holds \\u0000"},
        {"{\"device_name\": \"a\\u0000b\"}",
         "Invalid value for key 'device_name': it holds \\u0000"},
        {"{\"shared_folders\": [{\"known_hosts\": [\"h\\u0000:1\"]}]}",
         "Invalid value for key 'known_hosts': it holds \\u0000"},
        {"{\"webui\": {\"dir_whitelist\": [\"/w\\u0000\"]}}",
         "Invalid value for key 'dir_whitelist': it holds \\u0000"},
        {"{\"storage_path\": \"\\u0000\"}",
         "Invalid value for key 'storage_path': it holds \\u0000"},
        {"{\"di\\u0000r\": 1}", "Invalid key 'di\\u0000r'"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.text);
        SyncConfig config;
        EXPECT_FALSE(Parse(c.text, config));
        EXPECT_EQ(config.error_text, std::string(kPrefix) + c.message);
        // A refusal must leave nothing behind to act on: no half-read folder in the record and no
        // storage path in the process.
        EXPECT_TRUE(config.shared_folders.empty());
        EXPECT_STREQ(GetStoragePath(), "");
    }

    const std::string tooLong = "Invalid value for key 'device_name': longer than 255 bytes";
    // One byte over the limit, then 10485760 bytes, to show that a slight and an extreme excess
    // get the same message.
    for (size_t size : {SyncConfig::kMaxDeviceNameBytes + 1, size_t{10} << 20}) {
        SCOPED_TRACE(size);
        SyncConfig config;
        EXPECT_FALSE(Parse("{\"device_name\": \"" + std::string(size, 'n') + "\"}", config));
        EXPECT_EQ(config.error_text, kPrefix + tooLong);
        EXPECT_TRUE(config.device_name.empty());
    }
    // Bytes are counted, not characters: 192 characters in 256 bytes.
    std::string accented;
    for (int i = 0; i < 64; ++i) accented += "\xc3\xa9";
    SyncConfig wide;
    EXPECT_FALSE(Parse("{\"device_name\": \"" + std::string(128, 'n') + accented + "\"}", wide));
    EXPECT_EQ(wide.error_text, kPrefix + tooLong);
    SyncConfig longest;
    ASSERT_TRUE(Parse("{\"device_name\": \"" + name255 + "\"}", longest)) << longest.error_text;
    EXPECT_EQ(longest.device_name, name255);
}

// An entry the start could not use, or a key given twice, stops the start
// with a message that names it, instead of being dropped or overwritten in
// silence; a secret is never shown in the message.
TEST_F(ConfigFileTest, IncompleteFolderEntriesAndDuplicateKeysAreRefusedByName) {
    const std::string secret = kFolderSecret;
    const std::string good = "{\"dir\": \"/srv/a\", \"secret\": \"" + secret + "\"}";
    // The first text of each pair follows "shared_folders": in the file. Some close the list
    // themselves and go on with further keys, which the loop then ends with the outer brace.
    // Entries are counted from 1, and a missing value is treated like an empty one. The dir is
    // checked before the secret, so an empty entry is reported for its dir, and an entry that
    // lacks just the secret can be named by its folder.
    const std::string cases[][2] = {
        {"[{\"secret\": \"" + secret + "\"}]",
         "Shared folder entry 1 must have a non-empty \"dir\""},
        {"[" + good + ", {\"dir\": \"\", \"secret\": \"" + secret + "\"}]",
         "Shared folder entry 2 must have a non-empty \"dir\""},
        {"[" + good + ", " + good + ", {\"dir\": \"/srv/c\", \"use_tracker\": false}]",
         "Shared folder entry 3 (\"/srv/c\") must have a non-empty \"secret\""},
        {"[{\"dir\": \"/srv/d\", \"secret\": \"\"}]",
         "Shared folder entry 1 (\"/srv/d\") must have a non-empty \"secret\""},
        {"[{}]", "Shared folder entry 1 must have a non-empty \"dir\""},
        {"[{\"dir\": \"/srv/a\", \"dir\": \"/srv/b\", \"secret\": \"" + secret + "\"}]",
         "Duplicate key 'dir'"},
        {"[" + good + "], \"storage_path\": \"/a\", \"storage_path\": \"/b\"",
         "Duplicate key 'storage_path'"},
        {"[" + good + "], \"webui\": {\"login\": \"a\", \"login\": \"b\"}",
         "Duplicate key 'login'"},
        {"[" + good + "], \"shared_folders\": []", "Duplicate key 'shared_folders'"},
        {"[], \"tags\": {\"SITE\": \"north\", \"SITE\": \"south\"}", "Duplicate key 'SITE'"},
        {"[], \"folder_config\": {\"relays\": [{\"addr\": \"1.2.3.4:5\", \"addr\": "
         "\"1.2.3.4:6\"}]}",
         "Duplicate key 'addr'"},
    };
    for (const auto& c : cases) {
        const std::string text = "{\"shared_folders\": " + c[0] + "}";
        SCOPED_TRACE(text);
        SyncConfig config;
        EXPECT_FALSE(Parse(text, config));
        EXPECT_EQ(config.error_text, kPrefix + c[1]);
        // Checked for each case, also where the faulty entry holds the secret itself.
        EXPECT_EQ(config.error_text.find(secret), std::string::npos);
    }

    // The same key in two objects, and each entry's own keys, are no
    // duplicates.
    SyncConfig config;
    ASSERT_TRUE(Parse("{\"shared_folders\": [" + good + ", {\"dir\": \"/srv/b\", \"secret\": \"" +
                          secret + "\"}], \"webui\": {\"listen\": \"127.0.0.1:1\"}, " +
                          "\"folder_config\": {\"relays\": [{\"addr\": \"1.2.3.4:5\"}, " +
                          "{\"addr\": \"1.2.3.4:6\"}]}}",
                      config))
        << config.error_text;
    ASSERT_EQ(config.shared_folders.size(), 2u);
    EXPECT_EQ(config.shared_folders[1].dir, "/srv/b");
}

TEST_F(ConfigFileTest, AFolderWhoseSecretMakesNoFolderIsRefusedWithoutShowingIt) {
    // Logging is set up before the parse, so the check for an empty console takes in what the log
    // might print there.
    DebugOptions::Create();
    InitLogFile();
    // The second text is the valid secret with one character put in front, and the third belongs
    // to another kind of folder. The reasons serve just as traces: the error is the same for each
    // and names the folder, not the secret.
    const struct {
        const char* secret;
        const char* why;
    } cases[] = {
        {"AXXXXtypo", "not a secret"},
        {"!AA4EASCQLBQGQ4DYQCEJBGFAVCYLRQGI2", "a character no secret holds"},
        {kDeviceFolderSecret, "a device folder's secret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        SyncConfig config;
        // Capturing has to start before the parse and end before the next turn, because only one
        // capture of stderr can be open at a time.
        CaptureStderr();
        EXPECT_FALSE(Parse(ConfigFolderEntry("/srv/photos", c.secret), config));
        // The console has the one line the start prints, and no other.
        std::string console = GetCapturedStderr();
        EXPECT_EQ(console, "");
        EXPECT_EQ(config.error_text,
                  std::string(kPrefix) + "Invalid secret for shared folder \"/srv/photos\"");
    }

    // The same folder with an accepted secret goes through, so the refusals above come from the
    // secret and not from the entry around it.
    SyncConfig valid;
    ASSERT_TRUE(Parse(ConfigFolderEntry("/srv/photos", kFolderSecret), valid)) << valid.error_text;
    ASSERT_EQ(valid.shared_folders.size(), 1u);
    EXPECT_EQ(valid.shared_folders[0].dir, "/srv/photos");
}

}  // namespace
