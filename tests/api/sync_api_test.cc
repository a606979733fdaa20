#include "sync/api/desktop/sync_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>

#include "sync/util/benc_json.h"

namespace {

// The parameters of a query: every value a text, a repeated name a list.
BencodedDict Params(const char* json) {
    BencJson parsed(json);
    BencodedDict params;
    if (parsed.GetResultDict() != nullptr) params.CopyFrom(*parsed.GetResultDict());
    return params;
}

class SyncApiTest : public ::testing::Test {
protected:
    // The code, and the reply on success.
    std::pair<int, std::string> Run(const std::string& name, const char* json) {
        BencodedDict params = Params(json);
        std::string reply;
        const int code = api_.Dispatch(name, params, &reply);
        return {code, reply};
    }

    SyncApi api_{std::make_shared<NullApiCore>()};
};

TEST_F(SyncApiTest, ParameterFormsReadAsTheConventionsSay) {
    const BencodedDict params =
        Params(R"({"hex":"0x1F","octal":"017","word":"abc","lead":"  -12abc","list":["1","2"],)"
               R"("big":"99999999999","neg":"-5","empty":""})");
    int64_t id = 0;
    EXPECT_TRUE(SyncApi::Id(params, "hex", &id));
    EXPECT_EQ(id, 31);
    EXPECT_TRUE(SyncApi::Id(params, "octal", &id));
    EXPECT_EQ(id, 15);
    EXPECT_FALSE(SyncApi::Id(params, "word", &id));
    EXPECT_FALSE(SyncApi::Id(params, "list", &id));
    EXPECT_FALSE(SyncApi::Id(params, "missing", &id));
    EXPECT_EQ(SyncApi::Integer(params, "lead", 7), -12);
    EXPECT_EQ(SyncApi::Integer(params, "word", 7), 0);
    EXPECT_EQ(SyncApi::Integer(params, "list", 7), 0);
    EXPECT_EQ(SyncApi::Integer(params, "missing", 7), 7);
    EXPECT_EQ(SyncApi::Text(params, "list"), "");
    EXPECT_TRUE(SyncApi::Has(params, "empty"));
    // The 32-bit forms take decimal digits only and clamp.
    uint32_t mask = 0;
    EXPECT_FALSE(SyncApi::UInt32(params, "hex", &mask));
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
    EXPECT_TRUE(SyncApi::Unsigned(params, "hex", &number));
    EXPECT_EQ(number, 31u);
}

TEST_F(SyncApiTest, TreePathsStayInsideTheFolder) {
    for (const char* path : {"", "/", "a", "a/b", "a/.b", "..a/b", "a/b.."})
        EXPECT_TRUE(SyncApi::IsTreePath(path)) << path;
    for (const char* path : {"..", "../x", "a/../b", "a/..", "a\\..\\b"})
        EXPECT_FALSE(SyncApi::IsTreePath(path)) << path;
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
    for (const auto& test : cases) {
        const auto [code, reply] = Run(test.name, test.params);
        EXPECT_EQ(code, test.code) << test.name << " " << test.params;
        EXPECT_TRUE(reply.empty()) << test.name;
    }
    EXPECT_EQ(api_.GetErrorMessage(2, "add_folder"),
              "Specify all the required parameters for add_folder.");
    EXPECT_EQ(api_.GetErrorMessage(2, ""), "Specify all the required parameters");
    EXPECT_EQ(api_.GetErrorMessage(1, "x"), "Invalid API method name or format.");
    EXPECT_EQ(api_.GetErrorMessage(3, "x"), "Invalid parameter");
    EXPECT_EQ(api_.GetErrorMessage(6, "x"), "Unknown error");
}

TEST_F(SyncApiTest, NamesAreExactAndTheProcessTokenIsChecked) {
    EXPECT_EQ(Run("GET_VERSION", "{}").first, 1);
    EXPECT_EQ(Run("get_version ", "{}").first, 1);
    EXPECT_EQ(Run("get_version", R"({"pid_as_token":"1"})").first, 6);
    const std::string own = "{\"pid_as_token\":\"" + std::to_string(getpid()) + "\"}";
    const auto [code, reply] = Run("get_version", own.c_str());
    EXPECT_EQ(code, 0);
    EXPECT_EQ(reply, R"({"branding":"sync","version":"3.1.2.1076"})");
    // A wrong token runs no command, not even one that changes something.
    EXPECT_EQ(Run("set_identity", R"({"username":"x","pid_as_token":"1"})").first, 6);
}

TEST_F(SyncApiTest, OnlyCommandsThatChangeSomethingNeedTheToken) {
    for (const char* name : {"get_folders", "get_prefs", "get_files", "get_version", "get_secrets",
                             "get_my_devices", "get_notifications", "nonsense"})
        EXPECT_FALSE(api_.ChangesState(name)) << name;
    for (const char* name : {"add_folder", "remove_folder", "set_prefs", "shutdown",
                             "set_folder_prefs", "generate_link", "set_identity",
                             "connect_my_devices", "approve_request", "set_debug_options"})
        EXPECT_TRUE(api_.ChangesState(name)) << name;
}

TEST_F(SyncApiTest, RepliesWithoutACore) {
    // A fresh read-write secret with its read-only form and share id.
    const auto [code, reply] = Run("get_secrets", "{}");
    ASSERT_EQ(code, 0);
    BencJson json(reply.c_str());
    ASSERT_NE(json.GetResultDict(), nullptr) << reply;
    EXPECT_EQ(json.GetResultDict()->GetText("read_write").size(), 33u);
    EXPECT_EQ(json.GetResultDict()->GetText("read_only").size(), 33u);
    EXPECT_FALSE(json.GetResultDict()->GetText("share_id").empty());
    EXPECT_EQ(Run("get_secrets", R"({"secret":"nonsense"})").second,
              R"({"error":3,"message":"Invalid secret."})");
    EXPECT_EQ(Run("get_folders", "{}").second, "[]");
    EXPECT_EQ(Run("get_my_devices", "{}").second, R"({"error":602})");
    EXPECT_EQ(Run("get_requests", "{}").second, R"({"error":0,"requests":[]})");
    EXPECT_EQ(Run("get_identity", "{}").second, R"({"id":"","username":""})");
    EXPECT_EQ(Run("set_my_devices", R"({"sync_level":"1"})").second, R"({"error":602})");
    EXPECT_EQ(Run("set_my_devices", R"({"sync_level":"3"})").first, 3);
    EXPECT_EQ(Run("debug_create_marketing_notifications", R"({"json":"[]"})").second,
              R"({"error":1})");
    EXPECT_EQ(Run("get_os", "{}").second, R"({"os":"mac"})");
    // A command this build does not offer yet says so, and runs nothing.
    EXPECT_EQ(Run("get_transfers", "{}").first, 5);
}

}  // namespace
