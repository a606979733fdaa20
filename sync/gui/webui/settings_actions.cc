// The preferences window's actions: the device's settings, the proxy, the
// newer version, the notifications and the advanced settings.
#include <cstdlib>
#include <string>

#include "sync/api/advanced_settings.h"
#include "sync/core/core_lock.h"
#include "sync/gui/auto_updater.h"
#include "sync/gui/ui_front_end.h"
#include "sync/gui/webui/sync_js_api.h"
#include "sync/gui/webui/ui_core.h"
#include "sync/http/webui_server_settings.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/secret_mask.h"
#include "sync/settings/setting_texts.h"
#include "sync/settings/setting_validators.h"
#include "sync/settings/settings_file.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

namespace {

using P = SyncApiActionSource;

// The per-folder setting ids the advanced page walks.
constexpr uint64_t kFolderSettingIds = 158;

// A setting of the global tables by its key, as its value's text; none
// for a key no table holds.
std::optional<std::string> SettingValueText(const char* key) {
    const uint32_t id = FindSettingId(key);
    // A key no table holds gives nullopt, while a known setting with an empty value gives an empty
    // string. ApiProxySettings treats the two alike, through value_or.
    if (id == kSettingIdNotFound) return std::nullopt;
    return GetSettingValueText(id, kSettingTextNormal, true);
}

// The result is false both for a key no table holds and for a text that SetSettingFromText
// refuses, so the caller cannot tell one from the other.
bool StoreSetting(const char* key, const std::string& text) {
    const uint32_t id = FindSettingId(key);
    return id != kSettingIdNotFound && SetSettingFromText(id, text);
}

// The flag is stored as a word because StoreSetting takes text. ApiProxySettings looks for the
// same "true" when it reads proxy.auth and proxy.resolve back.
void StoreBoolSetting(const char* key, bool on) {
    StoreSetting(key, on ? "true" : "false");
}

// The proxy's keys in the page and in the settings tables.
struct ProxyKey {
    const char* param;
    const char* setting;
};
// Only ApiProxySettings walks this table, and it picks the reply type by the param name, so a new
// row goes out as plain text unless a branch is added there. ApiSetProxySettings spells out its
// keys itself and needs its own line for a new one.
constexpr ProxyKey kProxyKeys[] = {
    {"type", "proxy.type"},
    {"addr", "proxy.proxy"},
    {"port", "proxy.port"},
    {"need_auth", "proxy.auth"},
    {"username", "proxy.username"},
    {"password", "proxy.password"},
    {"proxy_resolve_hostnames", "proxy.resolve"},
};

// Writes a per-folder value as typed reply data.
class PerTypeStore : public TransferSettings::IVisitor {
public:
    // The target and the key are kept by reference and pointer, so both must outlive the visitor.
    // ApiAdvancedSettings runs two of these on one dictionary, for the current and the default
    // value, and passes write_type only to the first, so "type" is written once.
    PerTypeStore(BencodedDict& target, const char* key, bool write_type)
        : target_(target), key_(key), write_type_(write_type) {}

    void Visit(const TransferSettings::TypedVal<std::string>& value) override {
        Type("string");
        target_.SetText(key_, value.Get());
    }
    void Visit(const TransferSettings::TypedVal<bool>& value) override {
        Type("boolean");
        target_.SetBool(key_, value.Get());
    }
    // The type says number, but the value goes out as decimal text: 30 becomes "30".
    // ApiAdvancedSettings sends the numbers of the global settings as text too.
    void Visit(const TransferSettings::TypedVal<int>& value) override {
        Type("number");
        target_.SetText(key_, Strfmt_String("%d", value.Get()));
    }
    // The negated string literal is false, so reaching this overload trips the assertion. Neither
    // a type nor a value is written for the entry.
    void Visit(const TransferSettings::TypedVal<double>&) override {
        // No advanced per-folder setting holds a fraction.
        SOFT_ASSERT(!"advanced per-folder setting of a floating type");
    }
    // The list is wrapped in a dictionary under the setting's own name. A setting named x that
    // holds a and b gives {x: [a, b]} under key_, not the bare list.
    void Visit(const TransferSettings::TypedVal<TransferSettings::StringList>& value) override {
        Type("stringList");
        BencodedDict holder;
        BencodedList list;
        for (const std::string& text : value.Get()) list.AppendText(text.c_str());
        holder.Insert(value.name().c_str(), list);
        target_.Insert(key_, holder);
    }
    // Unlike the plain int, this is written as an integer: the bare count of milliseconds, with
    // the unit told only by the type name.
    void Visit(const TransferSettings::TypedVal<TransferSettings::Milliseconds>& value) override {
        Type("milliseconds");
        target_.SetInt64(key_, value.Get().count());
    }

private:
    void Type(const char* name) {
        if (write_type_) target_.SetText("type", name);
    }

    BencodedDict& target_;
    const char* key_;
    bool write_type_;
};

// The names match those PerTypeStore writes for strings, booleans and numbers, so the page can
// treat global and per-folder entries alike. A kind without a case is reported as "unknown".
const char* GlobalTypeName(SettingKind kind) {
    switch (kind) {
        case kSettingInt32:
        case kSettingInt8:
        case kSettingInt64:
            return "number";
        case kSettingText:
        case kSettingRawText:
            return "string";
        case kSettingBool:
            return "boolean";
        default:
            return "unknown";
    }
}

// The ids from 0 to kFolderSettingIds - 1 may have gaps. An id without a definition reports
// UnknownKeyType, and the loops over the ids skip it before they ask for its name or value.
bool IsTypeDefined(const TransferSettings& settings, uint64_t id) {
    return settings.GetType(id) != typeid(TransferSettings::UnknownKeyType);
}

}  // namespace

unsigned int SyncJSApi::ApiSetSettings(const BencodedDict& params, BencodedDict& reply, P) {
    // The lock is taken before the shutdown check and held to the end of the method, so the check
    // and all the changes that follow fall under one hold.
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    std::string text;
    if (JSApiParams::GetText(params, "devicename", &text)) core().SetDeviceName(text);
    int64_t number = 0;
    // The port is read twice, as text for ValidatePort and as a number to store. 0 is accepted
    // without ValidatePort, and a negative number matches neither case. A port that does not pass
    // is left out without an error, and the other settings are still handled.
    if (JSApiParams::GetText(params, "listeningport", &text) &&
        JSApiParams::GetInt64(params, "listeningport", &number) == 1 &&
        ((number > 0 && ValidatePort(text) == 0) || number == 0))
        core().GetGeneralSettings().bind_port.store(static_cast<int32_t>(number));
    for (const char* key : {"dlrate", "ulrate"}) {
        if (!JSApiParams::Has(params, key)) continue;
        // A limit must be -1 or at least 1. On a bad one, what was set before it is still saved:
        // with dlrate 500 and ulrate 0 the download limit stays at 500 and the reply names
        // 'ulrate'. ApplySettings is not reached then.
        if (JSApiParams::GetInt64(params, key, &number) != 1 || (number < 1 && number != -1)) {
            SaveSettings();
            reply.SetText("error", Strfmt_String("'%s' value is invalid", key));
            return kFailed;
        }
        if (key[0] == 'd')
            core().SetGlobalDownloadLimit(number);
        else
            core().SetGlobalUploadLimit(number);
    }
    bool on = false;
    // Returns whether the request holds the key, and leaves its value in the shared variable on.
    // An absent key leaves on as the previous flag set it, so on may be read only right after a
    // true result.
    auto flag = [&](const char* key) {
        if (!JSApiParams::Has(params, key)) return false;
        on = JSApiParams::GetBool(params, key, false);
        return true;
    };
    if (flag("portmapping")) core().GetGeneralSettings().upnp.store(on);
    if (flag("silent_update")) core().GetGeneralSettings().silent_auto_updates.store(on);
    if (flag("check_update")) front_end().SetCheckForUpdate(on);
    if (flag("autostart")) front_end().SetAutoStart(on);
    if (flag("display_new_version")) core().GetGeneralSettings().display_new_version.store(on);
    // This choice lives in two places, the notify_complete flag and the show_notifications entry
    // of the settings tables, and both are written together so that they agree.
    if (flag("show_notifications")) {
        core().GetGeneralSettings().notify_complete.store(on);
        StoreBoolSetting("show_notifications", on);
    }
    if (flag("show_copy_key")) core().GetGeneralSettings().show_copy_key.store(on);
    if (flag("debug_logging")) core().SetDebugLogging(on);
    if (JSApiParams::GetText(params, "defaultsynclevel", &text) &&
        !core().SetDefaultSyncLevel(atoi(text.c_str()))) {
        SaveSettings();
        return Fail(reply, "'defaultsynclevel' value is invalid");
    }
    std::pair<std::string, uint16_t> listen = SplitHostPort(core().GetWebuiSettings().GetListen());
    bool listen_changed = false;
    if (flag("webui_localhost")) {
        listen.first = on ? "127.0.0.1" : "0.0.0.0";
        listen_changed = true;
    }
    // The range check also keeps the cast to 16 bits from changing the number. A port outside it
    // leaves the old one in place without an error.
    if (JSApiParams::GetInt64(params, "webui_port", &number) == 1 && number >= 1 &&
        number <= 65534) {
        listen.second = static_cast<uint16_t>(number);
        listen_changed = true;
    }
    if (listen_changed)
        core().GetWebuiSettings().SetListen(listen.first + ":" + std::to_string(listen.second));
    SaveSettings();
    core().ApplySettings(true);
    return kOk;
}

unsigned int SyncJSApi::ApiProxySettings(const BencodedDict&, BencodedDict& reply, P) {
    BencodedDict value;
    for (const ProxyKey& key : kProxyKeys) {
        const std::string text = SettingValueText(key.setting).value_or(std::string());
        const std::string name = key.param;
        // A setting without a value arrives here as empty text, which atoi turns into 0; the
        // boolean branch below turns it into false.
        if (name == "type" || name == "port") {
            value.SetInt(key.param, atoi(text.c_str()));
        } else if (name == "need_auth" || name == "proxy_resolve_hostnames") {
            value.SetBool(key.param, text == "true" || text == "1");
        } else if (name == "password") {
            // The page sees that a password is set, never the password.
            value.SetText(key.param, MaskSecret(text));
        } else {
            value.SetText(key.param, text);
        }
    }
    reply.Insert("value", value);
    return kOk;
}

unsigned int SyncJSApi::ApiSetProxySettings(const BencodedDict& params, BencodedDict&, P) {
    std::string text;
    int64_t number = 0;
    // Parameters are optional and handled one by one: a missing one leaves its setting alone, and
    // so does a type outside 0 to 4 or a port outside 1 to 65535.
    if (JSApiParams::GetInt64(params, "type", &number) == 1 && number >= 0 && number <= 4)
        StoreSetting("proxy.type", std::to_string(number));
    if (JSApiParams::GetText(params, "addr", &text)) StoreSetting("proxy.proxy", text);
    if (JSApiParams::GetText(params, "username", &text)) StoreSetting("proxy.username", text);
    // ApiProxySettings hands out a mask in place of the password. A page that sends its form back
    // unchanged returns that mask, and storing it would overwrite the real password.
    if (JSApiParams::GetText(params, "password", &text) && !IsSecretMask(text))
        StoreSetting("proxy.password", text);
    if (JSApiParams::GetInt64(params, "port", &number) == 1 && number >= 1 && number <= 65535)
        StoreSetting("proxy.port", std::to_string(number));
    if (JSApiParams::Has(params, "need_auth"))
        StoreBoolSetting("proxy.auth", JSApiParams::GetBool(params, "need_auth", false));
    if (JSApiParams::Has(params, "proxy_resolve_hostnames"))
        StoreBoolSetting("proxy.resolve",
                         JSApiParams::GetBool(params, "proxy_resolve_hostnames", false));
    SaveSettings();
    core().ApplySettings(true);
    return kOk;
}

unsigned int SyncJSApi::ApiCheckNewVersion(const BencodedDict&, BencodedDict& reply, P) {
    // With the display of new versions turned off, the action still succeeds, but the reply has no
    // "version" entry at all.
    if (!core().GetGeneralSettings().display_new_version.load()) return kOk;
    // The local shared_ptr keeps the updater alive across both reads below. Without an updater the
    // reply holds version 0 and an empty url.
    const std::shared_ptr<AutoUpdater> updater = core().GetAutoUpdater();
    BencodedDict version;
    version.SetInt("version", updater ? updater->GetVersion() : 0);
    version.SetText("url", updater ? updater->GetUrl() : std::string());
    reply.Insert("version", version);
    return kOk;
}

unsigned int SyncJSApi::ApiGetNotifications(const BencodedDict&, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    core().WriteNotifications(reply);
    return kOk;
}

unsigned int SyncJSApi::ApiDeleteNotification(const BencodedDict& params, BencodedDict& reply, P) {
    std::string id;
    if (!JSApiParams::GetText(params, "id", &id))
        return Fail(reply, "Missing required parameter \"id\".");
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    // A failed deletion is told by the error text in the reply; the action itself still returns
    // kOk.
    const int32_t code = core().DeleteNotification(id);
    if (code != 0) reply.SetText("error", SyncErrorToText(static_cast<SYNC_ERROR>(code)));
    return kOk;
}

// Builds one list from two sources, the global settings first and then the per-folder ones.
// Entries of both have name, type, value and default_value, which lets ApiSetAdvancedSettings take
// either kind back by name.
unsigned int SyncJSApi::ApiAdvancedSettings(const BencodedDict&, BencodedDict& reply, P) {
    BencodedList list;
    std::vector<uint32_t> ids;
    CollectSettingIds(ids, kSettingAdvanced);
    for (uint32_t id : ids) {
        const SettingEntry* entry = GetSettingEntry(id);
        if (entry == nullptr) continue;
        BencodedDict* item = list.AppendDict();
        item->SetText("name", entry->key);
        item->SetText("type", GlobalTypeName(GetSettingKind(id)));
        const std::string fallback;
        const std::string default_text =
            GetSettingDefaultText(id, kSettingTextNormal).value_or(fallback);
        // A negative result means the setting has no boolean reading, and it then goes out as
        // text. Otherwise both value and default are sent as booleans, the default being true only
        // for the exact text "true".
        const int truth = GetSettingBool(id);
        if (truth >= 0) {
            item->SetBool("value", truth != 0);
            item->SetBool("default_value", default_text == "true");
        } else {
            item->SetText("value",
                          GetSettingValueText(id, kSettingTextNormal, true).value_or(fallback));
            item->SetText("default_value", default_text);
        }
    }
    if (const std::shared_ptr<TransferSettings> defaults = core().GetDefaultFolderSettings()) {
        // A second settings object, filled only with the definitions, supplies the initial values
        // to show beside the current ones.
        auto fresh = std::make_shared<TransferSettings>();
        TransferSettings::InitDefinitions(fresh);
        for (uint64_t id = 0; id < kFolderSettingIds; ++id) {
            if (!IsTypeDefined(*defaults, id)) continue;
            const TransferSettings::BaseVal* current = defaults->FindValue(id);
            if (current == nullptr || (current->flags() & TransferSettings::kFlagAdvanced) == 0)
                continue;
            // The counterpart is looked up by name, so the two objects need not number their
            // settings alike. The entry is appended only after all these checks, which keeps
            // half-filled ones out of the list.
            const int64_t fresh_id = fresh->FindId(defaults->GetName(id));
            if (fresh_id < 0) continue;
            const TransferSettings::BaseVal* initial = fresh->FindValue(fresh_id);
            if (initial == nullptr) continue;
            BencodedDict* item = list.AppendDict();
            item->SetText("name", defaults->GetName(id));
            PerTypeStore value(*item, "value", true);
            current->Accept(value);
            PerTypeStore default_value(*item, "default_value", false);
            initial->Accept(default_value);
        }
    }
    reply.Insert("value", list);
    return kOk;
}

unsigned int SyncJSApi::ApiSetAdvancedSettings(const BencodedDict& params, BencodedDict& reply, P) {
    // Starts as false, so a request that names no known setting ends in the error below, before
    // anything is saved or applied.
    bool result = false;
    const AdvancedSettings advanced;
    // The first advanced global setting the request names. Its value is
    // stored as the settings file would store it, without the read-only
    // mark of a configured value, so that the page may change it again; a
    // value the setting refuses is only logged.
    for (uint32_t id : advanced.GetIds()) {
        const std::string name = advanced.GetKeyName(id);
        std::string text;
        if (name.empty() || !JSApiParams::GetText(params, name.c_str(), &text)) continue;
        // Only true, 1, false and 0 count as booleans, and they are stored as the words "true" or
        // "false". Another text, such as "yes", leaves result false and the setting untouched.
        if (advanced.GetKeyType(name) == kSettingBool) {
            const bool yes = text == "true" || text == "1";
            result = yes || text == "false" || text == "0";
            text = yes ? "true" : "false";
        } else {
            result = true;
        }
        if (result && !SetSettingFromText(id, text))
            LogMessage(LOG_JS, "Advanced setting '%s' refused its new value", name.c_str());
        break;
    }
    if (const std::shared_ptr<TransferSettings> defaults = core().GetDefaultFolderSettings()) {
        // Unlike the loop above, this one has no break, so a request may change several per-folder
        // settings at once.
        for (uint64_t id = 0; id < kFolderSettingIds; ++id) {
            if (!IsTypeDefined(*defaults, id)) continue;
            const std::string& name = defaults->GetName(id);
            std::string text;
            if (name.empty() || !JSApiParams::GetText(params, name.c_str(), &text)) continue;
            result = defaults->SetFromText(id, text);
        }
    }
    if (!result) return Fail(reply, "Failed to set property");
    SaveSettings();
    core().ApplySettings(true);
    return kOk;
}
