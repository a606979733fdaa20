/*
 * Runs the API's commands by name through SyncApi::Dispatch over cores that hold little or
 * nothing, and checks codes and replies. A refusal shows as a nonzero code with an empty reply,
 * while a command that ran can still report an "error" in its JSON. MachineApiCore adds platform
 * services and general settings to the null core, and CredentialsCore adds a credentials store
 * that the cases read back directly. Other cases check the static parameter readers, the path
 * check, the error messages and which commands change state.
 */
#include "sync/api/desktop/sync_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>

#include "sync/cloud/cloud_credentials.h"
#include "sync/desktop/linux_platform.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/util/benc_json.h"

namespace {

// The parameters of a query: every value a text, a repeated name a list.
BencodedDict SyncApiParams(const char* json) {
    // JSON types are kept as written, so the cases put numbers in quotes to look like a query.
    // Text that is no dictionary gives empty parameters.
    BencJson parsed(json);
    BencodedDict params;
    if (parsed.GetResultDict() != nullptr) params.CopyFrom(*parsed.GetResultDict());
    return params;
}

// A device of no core that answers the machine's facts through this
// system's platform services, as the program's core does.
class MachineApiDevice : public NullApiDevice {
public:
    std::shared_ptr<PlatformServices> GetPlatform() override { return machine_; }

private:
    std::shared_ptr<PlatformServices> machine_ =
        std::make_shared<LinuxPlatformServices>(LinuxPlatformServices::Options());
};

class MachineApiCore : public NullApiCore {
public:
    // Replaces the null device, which is why get_os answers "linux" through this core and an empty
    // name through a plain NullApiCore.
    ApiDevice& device() override { return machine_device_; }
    GeneralSettings& GetGeneralSettings() override { return *general_; }

private:
    MachineApiDevice machine_device_;
    // The core's general settings: a record of the test's own.
    std::shared_ptr<GeneralSettings> general_ = std::make_shared<GeneralSettings>();
};

class SyncApiTest : public ::testing::Test {
protected:
    // The code, and the reply on success.
    std::pair<int, std::string> Run(const std::string& name, const char* json) {
        BencodedDict params = SyncApiParams(json);
        std::string reply;
        const int code = api_.Dispatch(name, params, &reply);
        return {code, reply};
    }

    std::shared_ptr<MachineApiCore> core_ = std::make_shared<MachineApiCore>();
    SyncApi api_{core_};
};

TEST_F(SyncApiTest, ParameterFormsReadAsTheConventionsSay) {
    const BencodedDict params = SyncApiParams(
        R"({"hex":"0x1F","octal":"017","word":"abc","lead":"  -12abc","list":["1","2"],)"
        R"("big":"99999999999","neg":"-5","empty":""})");
    int64_t id = 0;
    // Id takes the base from the prefix: "0x1F" is 31 and "017" is octal, 1 * 8 + 7 = 15. A word,
    // a list or an absent name is refused.
    EXPECT_TRUE(SyncApi::Id(params, "hex", &id));
    EXPECT_EQ(id, 31);
    EXPECT_TRUE(SyncApi::Id(params, "octal", &id));
    EXPECT_EQ(id, 15);
    EXPECT_FALSE(SyncApi::Id(params, "word", &id));
    EXPECT_FALSE(SyncApi::Id(params, "list", &id));
    EXPECT_FALSE(SyncApi::Id(params, "missing", &id));
    // Integer is lenient: it skips leading blanks and stops at the first character that is no
    // digit, so "  -12abc" gives -12. The fallback 7 serves an absent name; a present value that
    // cannot be read gives 0.
    EXPECT_EQ(SyncApi::Integer(params, "lead", 7), -12);
    EXPECT_EQ(SyncApi::Integer(params, "word", 7), 0);
    EXPECT_EQ(SyncApi::Integer(params, "list", 7), 0);
    EXPECT_EQ(SyncApi::Integer(params, "missing", 7), 7);
    EXPECT_EQ(SyncApi::Text(params, "list"), "");
    EXPECT_TRUE(SyncApi::Has(params, "empty"));
    // The 32-bit forms take decimal digits only and clamp.
    uint32_t mask = 0;
    EXPECT_FALSE(SyncApi::UInt32(params, "hex", &mask));
    // 99999999999 is above 4294967295, so it is clamped and still accepted, whereas "-5" is
    // refused by the unsigned form instead of being clamped to 0.
    EXPECT_TRUE(SyncApi::UInt32(params, "big", &mask));
    EXPECT_EQ(mask, UINT32_MAX);
    EXPECT_FALSE(SyncApi::UInt32(params, "neg", &mask));
    int32_t value = 0;
    EXPECT_TRUE(SyncApi::Int32(params, "neg", &value));
    EXPECT_EQ(value, -5);
    EXPECT_TRUE(SyncApi::Int32(params, "big", &value));
    EXPECT_EQ(value, INT32_MAX);
    EXPECT_FALSE(SyncApi::Int32(params, "empty", &value));
    uint64_t number = 0;
    // The 64-bit form, unlike UInt32, takes the hex prefix.
    EXPECT_TRUE(SyncApi::Unsigned(params, "hex", &number));
    EXPECT_EQ(number, 31u);
}

TEST_F(SyncApiTest, TreePathsStayInsideTheFolder) {
    // A segment has to be exactly ".." to lead out of the folder; "..a" and "b.." are ordinary
    // names.
    for (const char* path : {"", "/", "a", "a/b", "a/.b", "..a/b", "a/b.."})
        EXPECT_TRUE(SyncApi::IsTreePath(path)) << path;
    // A backslash separates segments here as a slash does, so a ".." between backslashes is
    // refused too.
    for (const char* path : {"..", "../x", "a/../b", "a/..", "a\\..\\b"})
        EXPECT_FALSE(SyncApi::IsTreePath(path)) << path;
    // The length is passed because the literal alone would end at the zero byte and leave only
    // "a", which is an accepted path.
    EXPECT_FALSE(SyncApi::IsTreePath(std::string("a\0b", 3)));
}

TEST_F(SyncApiTest, MissingParametersNameTheCommand) {
    // Each command with its required parameters left out.
    const struct {
        const char* name;
        const char* params;
        int code;
    } cases[] = {
        {"add_folder", "{}", 2},
        {"add_folder_path", R"({"id":"1","path":"x"})", 2},
        {"remove_folder", "{}", 2},
        {"get_folder_hosts", "{}", 2},
        {"set_folder_hosts", R"({"id":"1"})", 2},
        {"get_folder_prefs", "{}", 2},
        {"set_folder_prefs", "{}", 2},
        {"set_folder_path", R"({"id":"1"})", 2},
        {"get_files", "{}", 2},
        {"set_file_prefs", R"({"id":"1"})", 2},
        {"generate_link", "{}", 2},
        {"get_folder_users", "{}", 2},
        {"set_user_prefs", R"({"id":"1"})", 2},
        {"clean_folder", "{}", 2},
        {"set_debug_options", "{}", 2},
        {"set_identity", "{}", 2},
        {"connect_my_devices", "{}", 2},
        {"set_my_devices", "{}", 2},
        {"add_to_device", R"({"peerid":"x","id":"1"})", 2},
        {"remove_from_device", R"({"peerid":"x"})", 2},
        {"approve_request", R"({"folder_id":"1","user_id":"u","invite":"i"})", 2},
        {"cancel_downloading", R"({"secret":"x","path":"a"})", 3},
        {"delete_notification", "{}", 2},
        {"debug_create_marketing_notifications", "{}", 2},
        {"set_remote_device_name", R"({"peerid":"x"})", 2},
        {"set_local_storage", "{}", 2},
        {"set_stub_ext_for_file", R"({"id":"1","path":"a"})", 2},
        {"set_md_commands", "{}", 2},
        {"set_speed_limits", R"({"up":"1","down":"1"})", 2},
        // Present but naming nothing.
        {"get_files", R"({"id":"5"})", 3},
        {"remove_folder", R"({"secret":"not a secret"})", 3},
        {"approve_request", R"({"folder_id":"1","user_id":"u","invite":"i","permissions":"2"})", 3},
        {"set_speed_limits", R"({"up":"1","down":"x","transport":"TCP"})", 3},
        {"set_speed_limits", R"({"up":"1","down":"1","transport":"tcp"})", 3},
        {"set_debug_options", R"({"log_mask":"0x10"})", 3},
        {"debug_create_marketing_notifications", R"({"json":"[{"})", 3},
        {"set_identity", R"({"username":" \t\r\n"})", 3},
    };
    // Code 2 means a required parameter is absent, and 3 that one is present but unusable. A row
    // that aims at 3 has to supply everything else the command needs, or the answer could be 2.
    // The "tcp" row of set_speed_limits has usable numbers, so its 3 is down to the transport.
    for (const auto& test : cases) {
        const auto [code, reply] = Run(test.name, test.params);
        EXPECT_EQ(code, test.code) << test.name << " " << test.params;
        EXPECT_TRUE(reply.empty()) << test.name;
    }
    // The text for code 2 names the command when there is a name to give. Code 6, which a wrong
    // process token gets, has no text of its own and reads as unknown.
    EXPECT_EQ(api_.GetErrorMessage(2, "add_folder"),
              "Specify all the required parameters for add_folder.");
    EXPECT_EQ(api_.GetErrorMessage(2, ""), "Specify all the required parameters");
    EXPECT_EQ(api_.GetErrorMessage(1, "x"), "Invalid API method name or format.");
    EXPECT_EQ(api_.GetErrorMessage(3, "x"), "Invalid parameter");
    EXPECT_EQ(api_.GetErrorMessage(6, "x"), "Unknown error");
}

TEST_F(SyncApiTest, NamesAreExactAndTheProcessTokenIsChecked) {
    // Names are compared exactly: other letter case or a trailing space makes an unknown command,
    // code 1.
    EXPECT_EQ(Run("GET_VERSION", "{}").first, 1);
    EXPECT_EQ(Run("get_version ", "{}").first, 1);
    // The parameter is optional, as the other tests leave it out, but when given it must be this
    // process's id or the answer is 6.
    EXPECT_EQ(Run("get_version", R"({"pid_as_token":"1"})").first, 6);
    const std::string own = "{\"pid_as_token\":\"" + std::to_string(getpid()) + "\"}";
    const auto [code, reply] = Run("get_version", own.c_str());
    EXPECT_EQ(code, 0);
    // Pins the version text, which has to be edited here when the program's version changes.
    EXPECT_EQ(reply, R"({"branding":"sync","version":"3.1.2.1076"})");
    // A wrong token runs no command, not even one that changes something.
    EXPECT_EQ(Run("set_identity", R"({"username":"x","pid_as_token":"1"})").first, 6);
}

TEST_F(SyncApiTest, OnlyCommandsThatChangeSomethingNeedTheToken) {
    // An unknown name counts as changing nothing; Dispatch turns it away with code 1.
    for (const char* name : {"get_folders", "get_prefs", "get_files", "get_version", "get_secrets",
                             "get_my_devices", "get_notifications", "nonsense"})
        EXPECT_FALSE(api_.ChangesState(name)) << name;
    for (const char* name : {"add_folder", "remove_folder", "set_prefs", "shutdown",
                             "set_folder_prefs", "generate_link", "set_identity",
                             "connect_my_devices", "approve_request", "set_debug_options"})
        EXPECT_TRUE(api_.ChangesState(name)) << name;
}

// The machine's facts come from the core's platform services alone: the
// null services name no system.
TEST(SyncApiPlatformTest, ADeviceOfTheNullPlatformNamesNoSystem) {
    SyncApi api(std::make_shared<NullApiCore>());
    BencodedDict params;
    std::string reply;
    ASSERT_EQ(api.Dispatch("get_os", params, &reply), 0);
    EXPECT_EQ(reply, R"({"os":""})");
}

TEST_F(SyncApiTest, RepliesWithoutACore) {
    // A fresh read-write secret with its read-only form and share id.
    const auto [code, reply] = Run("get_secrets", "{}");
    ASSERT_EQ(code, 0);
    BencJson json(reply.c_str());
    ASSERT_NE(json.GetResultDict(), nullptr) << reply;
    // The secrets are fresh on each call, so only their form can be checked: 33 characters for
    // either, and a share id that is not empty.
    EXPECT_EQ(json.GetResultDict()->GetText("read_write").size(), 33u);
    EXPECT_EQ(json.GetResultDict()->GetText("read_only").size(), 33u);
    EXPECT_FALSE(json.GetResultDict()->GetText("share_id").empty());
    // Unlike remove_folder, which answers code 3 to a bad secret, get_secrets reports it inside
    // the JSON.
    EXPECT_EQ(Run("get_secrets", R"({"secret":"nonsense"})").second,
              R"({"error":3,"message":"Invalid secret."})");
    EXPECT_EQ(Run("get_folders", "{}").second, "[]");
    EXPECT_EQ(Run("get_my_devices", "{}").second, R"({"error":602})");
    EXPECT_EQ(Run("get_requests", "{}").second, R"({"error":0,"requests":[]})");
    EXPECT_EQ(Run("get_identity", "{}").second, R"({"id":"","username":""})");
    EXPECT_EQ(Run("set_my_devices", R"({"sync_level":"1"})").second, R"({"error":602})");
    EXPECT_EQ(Run("set_my_devices", R"({"sync_level":"3"})").first, 3);
    // "[]" parses but holds nothing to create, which is error 1 in the reply; the broken "[{"
    // among the missing-parameter cases is code 3.
    EXPECT_EQ(Run("debug_create_marketing_notifications", R"({"json":"[]"})").second,
              R"({"error":1})");
    EXPECT_EQ(Run("get_os", "{}").second, R"({"os":"linux"})");
    // Without a core there is no job, and none can be made.
    EXPECT_EQ(Run("get_transfers", "{}").second, "[]");
    // The message is taken from SyncErrorToText, so the number 207 is pinned here and not the
    // wording.
    EXPECT_EQ(Run("add_transfer", "{}").second,
              R"({"error":207,"message":")" + SyncErrorToText(SE_SM_NOT_INITIALIZED) + "\"}");
    EXPECT_EQ(Run("set_transfer_ttl", R"({"id":"1","ttl":"5"})").first, 3);
    EXPECT_EQ(Run("is_syncing", R"({"extra":"1"})").second, R"({"error":0,"value":false})");
    EXPECT_EQ(Run("get_max_event_id", "{}").second, "0");
    // Both names are required: either one alone gives 2. With both, a folder 7 that this core does
    // not have is reported as error 8 in the reply.
    EXPECT_EQ(Run("remove_path", R"({"id":"1"})").first, 2);
    EXPECT_EQ(Run("remove_path", R"({"path":"a"})").first, 2);
    EXPECT_EQ(Run("remove_path", R"({"id":"7","path":"a"})").second, R"({"error":8})");
    // All the parameters are there, but this core, unlike CredentialsCore, brings no store of its
    // own, so the command ends with 5.
    EXPECT_EQ(Run("set_cloud_credentials", R"({"provider":"af","account":"a","key":"k",
                                               "container":"c"})")
                  .first,
              5);
}

// The crash on request is a developer's, never a page's.
TEST_F(SyncApiTest, TheSimulatedCrashWaitsForItsSetting) {
    // Checked first with ASSERT, so the command is not run if the flag is on and could bring the
    // whole test program down.
    ASSERT_FALSE(core_->GetGeneralSettings().debug_allow_simulated_crash.load());
    const auto [code, reply] = Run("simulate_unhandled_exception", "{}");
    EXPECT_EQ(code, 5);
    EXPECT_TRUE(reply.empty());
    EXPECT_TRUE(api_.ChangesState("simulate_unhandled_exception"));
    EXPECT_TRUE(api_.ChangesState("remove_path"));
    EXPECT_TRUE(api_.ChangesState("set_cloud_credentials"));
    EXPECT_FALSE(api_.ChangesState("is_syncing"));
}

// A core with nothing but a credentials store.
class CredentialsCore : public NullApiCore {
public:
    CloudCredentialsStore* GetCloudCredentials() override { return &store; }
    CloudCredentialsStore store;
};

class CloudCredentialsCommandTest : public ::testing::Test {
protected:
    int Run(const std::string& params) {
        BencodedDict dict = SyncApiParams(params.c_str());
        std::string reply;
        const int code = api_.Dispatch("set_cloud_credentials", dict, &reply);
        if (code == 0) {
            EXPECT_EQ(reply, R"({"error":0})");
        }
        return code;
    }
    // Nothing stored for the bucket: the store answers its empty record.
    bool NoS3(const std::string& bucket) {
        return core_->store.GetS3Credentials(bucket).access_id.empty();
    }

    std::shared_ptr<CredentialsCore> core_ = std::make_shared<CredentialsCore>();
    SyncApi api_{core_};
};

TEST_F(CloudCredentialsCommandTest, EachProviderStoresItsRecord) {
    EXPECT_EQ(Run(R"({"provider":"s3","key":"AK","secret":"SK","bucket":"b","region":"eu"})"), 0);
    S3Credentials s3 = core_->store.GetS3Credentials("b");
    EXPECT_EQ(s3.access_id, "AK");
    EXPECT_EQ(s3.access_secret, "SK");
    EXPECT_EQ(s3.region, "eu");
    // Neither endpoint nor protocol was sent, so the defaults were filled in.
    EXPECT_EQ(s3.endpoint, kDefaultS3Endpoint);
    EXPECT_EQ(s3.protocol, "https");
    // The same bucket again: only the second stays. The protocol is not
    // judged; a present but empty endpoint is stored empty.
    EXPECT_EQ(Run(R"({"provider":"s3","key":"AK2","secret":"SK2","bucket":"b","region":"us",
                      "proto":"http","endpoint":""})"),
              0);
    // s3 is a copy, so the store has to be asked again to see the second record.
    s3 = core_->store.GetS3Credentials("b");
    EXPECT_EQ(s3.access_id, "AK2");
    EXPECT_EQ(s3.region, "us");
    EXPECT_EQ(s3.protocol, "http");
    EXPECT_EQ(s3.endpoint, "");

    EXPECT_EQ(Run(R"({"provider":"gs","key":"GK","secret":"GS","bucket":"g","project":"p",
                      "endpoint":"127.0.0.1:9000"})"),
              0);
    const GSCredentials gs = core_->store.GetGSCredentials("g");
    EXPECT_EQ(gs.project, "p");
    EXPECT_EQ(gs.endpoint, "127.0.0.1:9000");
    EXPECT_EQ(gs.protocol, "https");

    EXPECT_EQ(Run(R"({"provider":"azure","account":"acc","key":"a2V5","container":"c"})"), 0);
    // Found by account and container together. The key is kept as the text that was sent.
    const AzCredentials azure = core_->store.GetAzCredentials("acc", "c");
    EXPECT_EQ(azure.key, "a2V5");
    EXPECT_EQ(azure.endpoint, kDefaultAzureBlobEndpointSuffix);
    EXPECT_EQ(azure.protocol, "https");
    EXPECT_EQ(Run(R"({"provider":"af","account":"acc","key":"ZmlsZQ==","container":"share"})"), 0);
    const AfCredentials files = core_->store.GetAfCredentials("acc", "share");
    EXPECT_EQ(files.key, "ZmlsZQ==");
    EXPECT_EQ(files.endpoint, kDefaultAzureFilesEndpointSuffix);
    // Each provider its own record.
    EXPECT_TRUE(core_->store.GetAfCredentials("acc", "c").key.empty());
}

TEST_F(CloudCredentialsCommandTest, RefusedRequestsStoreNothing) {
    // 1048576 characters, a length for which the secret and the protocol are both refused.
    const std::string huge(1 << 20, 'k');
    const struct {
        std::string params;
        int code;
    } cases[] = {
        {R"({})", 2},
        {R"({"provider":"S3","key":"AK","secret":"SK","bucket":"x","region":"eu"})", 3},
        {R"({"provider":"ftp","key":"AK","secret":"SK","bucket":"x","region":"eu"})", 3},
        {R"({"provider":["s3","s3"],"key":"AK","secret":"SK","bucket":"x","region":"eu"})", 3},
        {R"({"provider":"s3","key":"AK","secret":"SK","bucket":"x"})", 2},
        {R"({"provider":"s3","key":"AK","secret":"SK","bucket":"x","region":""})", 2},
        {R"({"provider":"s3","secret":"SK","bucket":"x","region":"eu"})", 2},
        {R"({"provider":"gs","key":"AK","secret":"SK","bucket":"x","region":"eu"})", 2},
        {R"({"provider":"azure","account":"a","key":"k"})", 2},
        {R"({"provider":"s3","key":"AK","secret":"S\u0001K","bucket":"x","region":"eu"})", 3},
        {R"({"provider":"s3","key":"AK","secret":"SK","bucket":"x","region":"eu",
             "endpoint":"host\r\nX-Injected: 1"})",
         3},
        {R"({"provider":"s3","key":"AK","secret":")" + huge + R"(","bucket":"x","region":"eu"})",
         3},
        {R"({"provider":"s3","key":"AK","secret":"SK","bucket":"x","region":"eu","proto":")" +
             huge + R"("})",
         3},
    };
    // An empty region counts as missing and gives 2, while a control character or an overlong
    // value gives 3. The provider's letter case counts, so "S3" is unknown, and a list is not
    // taken as a name.
    for (const auto& test : cases) {
        EXPECT_EQ(Run(test.params), test.code) << test.params.substr(0, 120);
        // The rows that name a bucket use "x", so an S3 record stored too early would be found
        // here.
        EXPECT_TRUE(NoS3("x")) << test.params.substr(0, 120);
    }
    EXPECT_TRUE(core_->store.GetAzCredentials("a", "").key.empty());
    // A value that refuses the request leaves an earlier record as it was.
    ASSERT_EQ(Run(R"({"provider":"s3","key":"AK","secret":"SK","bucket":"x","region":"eu"})"), 0);
    // The new key is good; what is refused is the tab in the secret, made by the JSON escape.
    // Reading "AK" back shows that the good values of a refused request are not stored either.
    EXPECT_EQ(Run(R"({"provider":"s3","key":"AK9","secret":"S\tK","bucket":"x","region":"eu"})"),
              3);
    EXPECT_EQ(core_->store.GetS3Credentials("x").access_id, "AK");
}

}  // namespace
