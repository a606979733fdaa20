/*
 * Shows and changes the client's own state, its general settings and its proxy settings. The Write
 * helpers fill the "data" dictionary, and both settings updates call them again after applying, so
 * a client sees the values read back. An update reads its parameters into Optional values that
 * share one result code, stops on an error, gathers global settings in a SettingsChange and has
 * them checked before it applies anything. A PUT must carry every parameter; otherwise absent ones
 * are left alone.
 */
#include "sync/api/desktop/api_v2_client_routes.h"

#include <climits>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "sync/api/desktop/api_core.h"
#include "sync/api/desktop/api_device.h"
#include "sync/api/desktop/api_v2_frame.h"
#include "sync/api/desktop/sync_api_common.h"
#include "sync/core/folders_storage_path.h"
#include "sync/logging/log_file.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/secret_mask.h"
#include "sync/settings/setting_access.h"
#include "sync/settings/settings_transaction.h"
#include "sync/transfer/base_transfer.h"
#include "sync/util/text_helpers.h"
#include "sync/util/version.h"

namespace ApiV2Client {

namespace {

// An unknown key reads as 0, so to a caller that tests for nonzero it looks the same as a setting
// that is switched off.
int64_t SettingInteger(const char* key) {
    const SettingEntry* entry = GetSettingEntryByName(key);
    return entry != nullptr ? setting_access::IntegerValue(*entry) : 0;
}

// An unknown key and a setting without text both give an empty string, so callers cannot tell them
// apart.
std::string SettingText(const char* key) {
    const uint32_t id = FindSettingId(key);
    if (id == kSettingIdNotFound) return std::string();
    return GetSettingValueText(id, kSettingTextNormal, true).value_or(std::string());
}

const char* BoolText(bool value) {
    return value ? "true" : "false";
}

// A change of global settings, checked whole by the settings' own rules
// before any is stored: each change names the request parameter it came
// from, so that a refusal names what the client sent.
class SettingsChange {
public:
    // The text is copied, but key and param are kept as bare pointers and must outlive this
    // object. The callers here pass string literals.
    void Add(const char* key, const std::string& text, const char* param) {
        keys_.emplace_back(key, text, param);
    }
    // 0 when every value passes (nothing is stored yet); otherwise the
    // invalid-value error naming the first refused parameter.
    int Check(BencodedDict& reply) {
        // Built anew from the changes added so far, so the Add calls belong before Check; a change
        // added afterwards would not be part of the transaction that Apply stores.
        transaction_ = SettingsTransaction::Create(SettingsTransaction::kTransactional, 0);
        for (const auto& [key, text, param] : keys_) transaction_->AddSetting(key, text.c_str());
        if (keys_.empty() || transaction_->Finish(nullptr) == SettingsTransaction::kReady) return 0;
        const auto& records = transaction_->records();
        // Records are matched to changes by position, which relies on them keeping the order of
        // the AddSetting calls. If bind_port was added first and max_dl_rate second, a refused
        // second record is reported as "dlrate", the name the client used.
        for (size_t i = 0; i < records.size() && i < keys_.size(); ++i) {
            if (records[i]->state() != kRecordAcceptable)
                return SyncApiCommon::SetInvalidValueError(reply, std::get<2>(keys_[i]));
        }
        // The transaction was not ready, yet no record shows a refusal; the first parameter then
        // stands for the whole change.
        return SyncApiCommon::SetInvalidValueError(reply, std::get<2>(keys_.front()));
    }
    // Does nothing before Check has run or when no change was added, so callers need not test for
    // an empty change themselves.
    void Apply() {
        if (transaction_ && !keys_.empty()) transaction_->Apply();
    }

private:
    std::vector<std::tuple<const char*, std::string, const char*>> keys_;
    std::unique_ptr<SettingsTransaction> transaction_;
};

// Two languages are shown: "isolang" is the code for the language setting, while "language" is
// what the platform reports for the system. The version, url and versionmessage fields are present
// only while display_new_version is on.
void WriteClient(ApiCore& core, BencodedDict& out) {
    ApiDevice& device = core.device();
    out.SetText("peerid", device.GetPeerIdText());
    out.SetText("isolang",
                device.LanguageIdToCode(static_cast<int32_t>(SettingInteger("language"))));
    const std::shared_ptr<PlatformServices> platform = device.GetPlatform();
    out.SetText("os", platform->GetOSName());
    out.SetText("language", platform->GetSystemLanguage());
    out.SetText("username", device.GetFullUserName());
    out.SetText("hostname", platform->GetComputerName());
    out.SetInt64("upspeed", core.folders().GetUploadSpeed());
    out.SetInt64("downspeed", core.folders().GetDownloadSpeed());
    if (SettingInteger("display_new_version") != 0) {
        // No update answer has come in this build: nothing newer is known.
        out.SetInt("version", 0);
        out.SetText("url", "");
        out.SetText("versionmessage", "");
    }
    out.SetBool("paused", device.IsPaused());
    out.SetText("currentversion", Version::GetCurrentFull().ToString(4));
}

// The listening port is read from actual_bind_port, whereas UpdateClientSettings stores bind_port,
// so the port shown after an update need not be the number that was sent.
void WriteSettings(ApiCore& core, BencodedDict& out) {
    ApiDevice& device = core.device();
    out.SetText("devicename", device.GetDeviceName());
    out.SetInt("listeningport", static_cast<int32_t>(SettingInteger("actual_bind_port")));
    out.SetBool("portmapping", SettingInteger("upnp") != 0);
    out.SetInt("dlrate", static_cast<int32_t>(SettingInteger("max_dl_rate")));
    out.SetInt("ulrate", static_cast<int32_t>(SettingInteger("max_ul_rate")));
    out.SetBool("check_update", device.IsCheckForUpdateEnabled());
    out.SetBool("autostart", device.IsAutoStartEnabled());
    out.SetBool("show_notifications", SettingInteger("notify_complete") != 0);
    out.SetBool("display_new_version", SettingInteger("display_new_version") != 0);
    out.SetBool("show_copy_key", SettingInteger("show_copy_key") != 0);
    out.SetBool("debug_logging", device.IsDebugLoggingEnabled());
    out.SetBool("debugmode", DebugModeFlag.load());
    out.SetText("defaultfolderpath", device.GetDefaultFolderPath());
    out.SetText("foldersstoragepath", GetDefaultFoldersStoragePath(core.GetGeneralSettings()));
}

// The numbers 0 to 4 are the same range that UpdateClientSettingsProxy accepts. A new type needs a
// case here and a wider range there.
const char* ProxyTypeName(int64_t type) {
    switch (type) {
        case 0:
            return "none";
        case 1:
            return "socks4";
        case 2:
            return "socks5";
        case 3:
            return "https";
        case 4:
            return "http";
        default:
            return "unknown";
    }
}

// Also serves as the reply to an update, so a client that has just sent a new password gets the
// masked form back.
void WriteProxy(BencodedDict& out) {
    const int64_t type = SettingInteger("proxy.type");
    out.SetInt("type", static_cast<int32_t>(type));
    out.SetText("typename", ProxyTypeName(type));
    out.SetText("addr", SettingText("proxy.proxy"));
    out.SetInt("port", static_cast<int32_t>(SettingInteger("proxy.port")));
    out.SetBool("need_auth", SettingInteger("proxy.auth") != 0);
    out.SetText("username", SettingText("proxy.username"));
    // The stored password never leaves the program.
    out.SetText("password", MaskSecret(SettingText("proxy.password")));
    out.SetBool("proxy_resolve_hostnames", SettingInteger("proxy.resolve") != 0);
}

// A parameter that may be absent: `given` once read.
template <class T>
struct Optional {
    bool given = false;
    T value{};
};

// The reader writes straight into the returned value, and CheckV2Param turns its outcome into
// result and the reply. Only kParamRead sets given, so an absent or unreadable parameter must not
// be used through its value, which is then not something the client chose.
template <class T, class Reader>
Optional<T> ReadParam(const char* name, Reader reader, const BencodedDict& params, bool required,
                      int& result, BencodedDict& reply) {
    Optional<T> out;
    const int read = reader(name, params, &out.value);
    CheckV2Param(name, read, required, result, reply);
    out.given = read == kParamRead;
    return out;
}

Optional<bool> ReadBoolParam(const char* name, const BencodedDict& params, bool required,
                             int& result, BencodedDict& reply) {
    return ReadParam<bool>(name, SyncApiCommon::ReadBool, params, required, result, reply);
}

Optional<int64_t> ReadIntParam(const char* name, const BencodedDict& params, bool required,
                               int& result, BencodedDict& reply) {
    return ReadParam<int64_t>(name, SyncApiCommon::ReadInt64, params, required, result, reply);
}

Optional<std::string> ReadTextParam(const char* name, const BencodedDict& params, bool required,
                                    int& result, BencodedDict& reply) {
    return ReadParam<std::string>(name, SyncApiCommon::ReadString, params, required, result, reply);
}

// An integer outside [low, high] is the invalid-value error for its name.
void CheckRange(const char* name, const Optional<int64_t>& value, int64_t low, int64_t high,
                int& result, BencodedDict& reply) {
    // An earlier error is kept, and an absent parameter has nothing to test. Both bounds are
    // allowed values: with 0 to 4, a 4 passes and a 5 is refused.
    if (result != 0 || !value.given) return;
    if (value.value < low || value.value > high)
        result = SyncApiCommon::SetInvalidValueError(reply, name);
}

}  // namespace

int GetClient(uintptr_t, int, BencodedDict& params, std::string& content_type, std::string& body,
              ApiConnection* connection) {
    V2Request request("getClient", params, content_type, body, connection);
    if (const int status = request.Begin(nullptr, 0)) return status;
    WriteClient(*request.core(), *request.reply().AddDict("data")->AsDict());
    return request.Succeed(200);
}

// Changes the paused state, the language or both. A language may come as a number or as a code,
// and both forms end as the numeric id that is stored.
int UpdateClient(uintptr_t, int, BencodedDict& params, std::string& content_type, std::string& body,
                 ApiConnection* connection) {
    V2Request request("updateClient", params, content_type, body, connection);
    const char* const names[] = {"language", "paused"};
    if (const int status = request.Begin(names, 2)) return status;
    BencodedDict& reply = request.reply();
    const bool put = IsV2Put(params);
    int result = 0;
    const Optional<bool> paused = ReadBoolParam("paused", params, put, result, reply);
    const Optional<std::string> language = ReadTextParam("language", params, put, result, reply);
    if (result != 0) return request.Finish(result);

    ApiDevice& device = request.core()->device();
    int32_t language_id = 0;
    SettingsChange change;
    if (language.given) {
        const std::string& text = language.value;
        // Text that starts with a digit or a minus sign is read as a number, so "12" becomes 12
        // and "12x" is refused if the parser rejects it. Other text, the empty string included, is
        // looked up as a language code.
        if (!text.empty() && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) {
            bool ok = false;
            const uint32_t number = ParseUInt32(text.c_str(), &ok);
            if (!ok) return request.Finish(SyncApiCommon::SetInvalidValueError(reply, "language"));
            language_id = static_cast<int32_t>(number);
        } else {
            language_id = device.LanguageCodeToId(text);
        }
        change.Add("language", std::to_string(language_id), "language");
    }
    // Checked before the paused state is touched, so a refused language leaves the client running
    // or paused as it was.
    if (const int refused = change.Check(reply)) return request.Finish(refused);
    if (paused.given) device.SetUserPaused(paused.value);
    // The setting is stored first, then the same id is loaded for the running program.
    if (language.given) {
        change.Apply();
        device.LoadLanguage(language_id);
    }
    return request.Succeed(200);
}

int GetClientSettings(uintptr_t, int, BencodedDict& params, std::string& content_type,
                      std::string& body, ApiConnection* connection) {
    V2Request request("getClientSettings", params, content_type, body, connection);
    if (const int status = request.Begin(nullptr, 0)) return status;
    WriteSettings(*request.core(), *request.reply().AddDict("data")->AsDict());
    return request.Succeed(200);
}

// Works in stages: read and range-check the parameters, check the storage path, check the global
// settings as one change, then apply. Each early return comes before the first store, so a refused
// request changes nothing. Keep new checks above that point.
int UpdateClientSettings(uintptr_t, int, BencodedDict& params, std::string& content_type,
                         std::string& body, ApiConnection* connection) {
    V2Request request("updateClientSettings", params, content_type, body, connection);
    const char* const names[] = {"autostart",     "check_update",       "debugmode",
                                 "debug_logging", "devicename",         "display_new_version",
                                 "dlrate",        "foldersstoragepath", "listeningport",
                                 "portmapping",   "show_copy_key",      "show_notifications",
                                 "ulrate"};
    if (const int status = request.Begin(names, sizeof(names) / sizeof(names[0]))) return status;
    BencodedDict& reply = request.reply();
    const bool put = IsV2Put(params);
    int result = 0;
    const Optional<std::string> device_name =
        ReadTextParam("devicename", params, put, result, reply);
    const Optional<int64_t> port = ReadIntParam("listeningport", params, put, result, reply);
    // Zero is let through beside the range 1025 to 65535, so 0 and 1025 pass here while 1024 is
    // refused. The setting's own rules still have their say in the later check.
    if (result == 0 && port.given && port.value != 0 && (port.value < 1025 || port.value > 65535))
        result = SyncApiCommon::SetInvalidValueError(reply, "listeningport");
    const Optional<int64_t> dlrate = ReadIntParam("dlrate", params, put, result, reply);
    // The upper bound keeps an accepted rate within int32_t, the type in which it is later
    // reported and handed to the device.
    CheckRange("dlrate", dlrate, 0, INT32_MAX, result, reply);
    const Optional<int64_t> ulrate = ReadIntParam("ulrate", params, put, result, reply);
    CheckRange("ulrate", ulrate, 0, INT32_MAX, result, reply);
    const Optional<bool> portmapping = ReadBoolParam("portmapping", params, put, result, reply);
    const Optional<bool> check_update = ReadBoolParam("check_update", params, put, result, reply);
    const Optional<bool> display_new_version =
        ReadBoolParam("display_new_version", params, put, result, reply);
    const Optional<bool> show_notifications =
        ReadBoolParam("show_notifications", params, put, result, reply);
    const Optional<bool> show_copy_key = ReadBoolParam("show_copy_key", params, put, result, reply);
    const Optional<bool> debug_logging = ReadBoolParam("debug_logging", params, put, result, reply);
    const Optional<std::string> storage =
        ReadTextParam("foldersstoragepath", params, put, result, reply);
    const Optional<bool> debugmode = ReadBoolParam("debugmode", params, put, result, reply);
    // The parameters share this one test, so none of the values read above is used once any of
    // them has failed.
    if (result != 0) return request.Finish(result);

    ApiDevice& device = request.core()->device();
    std::string canonical;
    if (storage.given) {
        // A path with an embedded NUL is turned away before CheckStoragePath sees it, since code
        // that takes the path as a C string would stop at that byte and judge a shorter path.
        const SYNC_ERROR code = storage.value.find('\0') != std::string::npos
                                    ? SE_FS_NO_FOLDER
                                    : BaseTransfer::CheckStoragePath(storage.value, nullptr);
        if (code != SE_NO_ERROR) {
            SyncApiCommon::SetSyncError(reply, code);
            return request.Finish(400);
        }
        // New folders would be placed there: a place the directory root
        // refuses would only be refused again at each add.
        if (!device.IsPathAllowed(storage.value, 0, &canonical) || canonical.empty()) {
            SyncApiCommon::SetSyncError(reply, SE_FS_RESTRICTED_AREA);
            return request.Finish(400);
        }
    }
    // The global settings pass their own checks as one change, before
    // anything of the request is applied.
    SettingsChange change;
    // The setting keys differ from the parameter names: a client's "portmapping" is stored as
    // "upnp" and "show_notifications" as "notify_complete". The third argument keeps the client's
    // name for the error.
    if (port.given) change.Add("bind_port", std::to_string(port.value), "listeningport");
    if (dlrate.given) change.Add("max_dl_rate", std::to_string(dlrate.value), "dlrate");
    if (ulrate.given) change.Add("max_ul_rate", std::to_string(ulrate.value), "ulrate");
    if (portmapping.given) change.Add("upnp", BoolText(portmapping.value), "portmapping");
    if (display_new_version.given)
        change.Add("display_new_version", BoolText(display_new_version.value),
                   "display_new_version");
    if (show_notifications.given)
        change.Add("notify_complete", BoolText(show_notifications.value), "show_notifications");
    if (show_copy_key.given)
        change.Add("show_copy_key", BoolText(show_copy_key.value), "show_copy_key");
    // Stores the canonical form filled in by IsPathAllowed, not the text the client sent. It
    // cannot be empty here, because an empty one was refused above.
    if (storage.given) change.Add("folders_storage_path", canonical, "foldersstoragepath");
    if (const int refused = change.Check(reply)) return request.Finish(refused);

    // The first change of the request; the checks are behind it. The debug mode goes into a live
    // flag and is not part of the settings change, so Apply does not store it.
    if (debugmode.given) DebugModeFlag.store(debugmode.value);
    if (device_name.given) device.SetDeviceName(device_name.value);
    change.Apply();
    // Both limits are passed even if only one was sent, so they are read back from the settings
    // after Apply: the new value for the one given, the current one for the other.
    if (dlrate.given || ulrate.given) {
        // The setting uses 0 where the device call is given -1: a dlrate of 0 becomes -1, and 500
        // stays 500.
        const auto limit = [](int64_t rate) { return rate == 0 ? -1 : static_cast<int32_t>(rate); };
        device.SetGlobalRateLimits(limit(SettingInteger("max_dl_rate")),
                                   limit(SettingInteger("max_ul_rate")));
    }
    if (check_update.given) device.SetCheckForUpdate(check_update.value);
    if (debug_logging.given) device.SetDebugLogging(debug_logging.value);
    device.ApplySettings(false);
    // Written last, so the reply shows the settings as they stand after the device has applied
    // them.
    WriteSettings(*request.core(), *reply.AddDict("data")->AsDict());
    return request.Succeed(200);
}

int GetClientSettingsProxy(uintptr_t, int, BencodedDict& params, std::string& content_type,
                           std::string& body, ApiConnection* connection) {
    V2Request request("getClientSettingsProxy", params, content_type, body, connection);
    if (const int status = request.Begin(nullptr, 0)) return status;
    WriteProxy(*request.reply().AddDict("data")->AsDict());
    return request.Succeed(200);
}

// Reads and checks the whole proxy record before storing any of it. On a PUT the password is
// required, and the mask from an earlier reply satisfies that, so a client can send the record
// back without knowing the password.
int UpdateClientSettingsProxy(uintptr_t, int, BencodedDict& params, std::string& content_type,
                              std::string& body, ApiConnection* connection) {
    V2Request request("updateClientSettingsProxy", params, content_type, body, connection);
    const char* const names[] = {"addr", "need_auth", "password", "proxy_resolve_hostnames",
                                 "port", "type",      "username"};
    if (const int status = request.Begin(names, sizeof(names) / sizeof(names[0]))) return status;
    BencodedDict& reply = request.reply();
    const bool put = IsV2Put(params);
    int result = 0;
    const Optional<int64_t> type = ReadIntParam("type", params, put, result, reply);
    CheckRange("type", type, 0, 4, result, reply);
    const Optional<std::string> addr = ReadTextParam("addr", params, put, result, reply);
    const Optional<int64_t> port = ReadIntParam("port", params, put, result, reply);
    // Unlike the listening port, 0 is not allowed here: 1 and 65535 are the outermost values that
    // pass.
    CheckRange("port", port, 1, 65535, result, reply);
    const Optional<bool> need_auth = ReadBoolParam("need_auth", params, put, result, reply);
    const Optional<std::string> username = ReadTextParam("username", params, put, result, reply);
    const Optional<std::string> password = ReadTextParam("password", params, put, result, reply);
    const Optional<bool> resolve =
        ReadBoolParam("proxy_resolve_hostnames", params, put, result, reply);
    // Nothing has been collected or stored yet, so an error in any parameter leaves the proxy
    // settings untouched.
    if (result != 0) return request.Finish(result);

    SettingsChange change;
    if (type.given) change.Add("proxy.type", std::to_string(type.value), "type");
    if (addr.given) change.Add("proxy.proxy", addr.value, "addr");
    if (port.given) change.Add("proxy.port", std::to_string(port.value), "port");
    if (need_auth.given) change.Add("proxy.auth", BoolText(need_auth.value), "need_auth");
    if (username.given) change.Add("proxy.username", username.value, "username");
    // The mask the record shows, sent back, leaves the password as it is.
    if (password.given && !IsSecretMask(password.value))
        change.Add("proxy.password", password.value, "password");
    if (resolve.given)
        change.Add("proxy.resolve", BoolText(resolve.value), "proxy_resolve_hostnames");
    // If the mask was the only parameter sent, the change is empty: Check returns 0, Apply does
    // nothing, and the reply still shows the current record.
    if (const int refused = change.Check(reply)) return request.Finish(refused);
    change.Apply();
    // Comes after Apply so that the device works from the stored values; called earlier, it would
    // see the previous proxy.
    request.core()->device().ApplySettings(false);
    WriteProxy(*reply.AddDict("data")->AsDict());
    return request.Succeed(200);
}

}  // namespace ApiV2Client
