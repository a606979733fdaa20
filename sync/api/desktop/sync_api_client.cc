// The command-style client commands: preferences, versions, speeds, the
// logger's masks, the end of the program.
#include <optional>
#include <vector>

#include "sync/api/advanced_settings.h"
#include "sync/api/desktop/sync_api.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/setting_texts.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/strfmt.h"
#include "sync/util/version.h"

namespace {

// Sets a global setting through its validator; false when refused.
bool StoreSetting(const char* key, int64_t value) {
    // An unknown key and a value the validator refuses both give false. The number is passed as
    // text because SetSettingFromText takes it in that form.
    const uint32_t id = FindSettingId(key);
    return id != kSettingIdNotFound && SetSettingFromText(id, std::to_string(value));
}

}  // namespace

// The platform comes from the core's device, so the reply follows whatever device the core
// supplies.
int SyncApi::GetOs(BencodedDict* params, std::string& out) {
    (void)params;
    // The same platform text the other API versions and the pages answer.
    BencodedDict reply;
    reply.SetText("os", core_->device().GetPlatform()->GetOSName());
    out = ToJson(reply);
    return kOk;
}

int SyncApi::GetVersion(BencodedDict* params, std::string& out) {
    (void)params;
    const Version version = Version::GetCurrentFull();
    BencodedDict reply;
    reply.SetText("version", Strfmt_String("%d.%d.%d.%d", version.major, version.minor,
                                           version.build, version.revision));
    reply.SetText("branding", "sync");
    out = ToJson(reply);
    return kOk;
}

int SyncApi::GetSpeed(BencodedDict* params, std::string& out) {
    (void)params;
    BencodedDict reply;
    reply.SetInt64("upload", core_->folders().GetUploadSpeed());
    reply.SetInt64("download", core_->folders().GetDownloadSpeed());
    out = ToJson(reply);
    return kOk;
}

int SyncApi::GetPeerId(BencodedDict* params, std::string& out) {
    (void)params;
    BencodedDict reply;
    // Success is written as an "error" of 0 next to the value, so a client can test the same key
    // that ErrorReply sets.
    reply.SetInt64("error", 0);
    reply.SetText("peerid", core_->GetPeerId().ToBase32());
    out = ToJson(reply);
    return kOk;
}

int SyncApi::GetNumActiveTorrents(BencodedDict* params, std::string& out) {
    (void)params;
    BencodedDict reply;
    reply.SetInt64("num", static_cast<int64_t>(core_->GetTorrentCount()));
    out = ToJson(reply);
    return kOk;
}

int SyncApi::Shutdown(BencodedDict* params, std::string& out) {
    (void)params;
    // The quit is posted: this answer goes out first.
    core_->Quit(std::string());
    out = ErrorReply(0);
    return kOk;
}

// Answers the general settings, then the named advanced ones, then the defaults for new folders,
// all in one flat dictionary. SetPrefs ends by calling this, so its reply shows what was really
// kept, not what was sent.
int SyncApi::GetPrefs(BencodedDict* params, std::string& out) {
    (void)params;
    BencodedDict reply;
    reply.SetText("device_name", core_->GetDeviceName());
    // This is actual_bind_port, while SetPrefs stores "bind_port". The two are separate values, so
    // the reply need not show the port that was just sent.
    reply.SetInt64("listening_port", core_->GetGeneralSettings().actual_bind_port.load());
    reply.SetInt64("use_upnp", core_->GetGeneralSettings().upnp.load() ? 1 : 0);
    reply.SetInt64("download_limit", core_->GetGeneralSettings().max_dl_rate.load());
    reply.SetInt64("upload_limit", core_->GetGeneralSettings().max_ul_rate.load());
    const int32_t language = core_->GetGeneralSettings().language.load();
    reply.SetInt64("lang", language);
    reply.SetText("lang_iso", core_->LanguageIdToCode(language));
    std::vector<uint32_t> ids;
    // SetPrefs also passes kSettingManaged here, so the names it accepts need not match the names
    // listed by this method.
    CollectSettingIds(ids, kSettingAdvanced);
    const AdvancedSettings advanced;
    for (uint32_t id : ids) {
        // Passwords and their digests are never shown.
        if (IsSecretSetting(id)) continue;
        const std::string name = advanced.GetKeyName(id);
        if (name.empty()) continue;
        // A negative result means the setting is not shown as a flag; it then goes out as text
        // below. Flags are written as numbers.
        const int flag = GetSettingBool(id);
        if (flag >= 0) {
            reply.SetInt64(name.c_str(), flag);
            continue;
        }
        const std::optional<std::string> text = GetSettingValueText(id, kSettingTextNormal, true);
        // A setting without a text is listed as "", so its name still appears in the reply.
        reply.SetText(name, text.value_or(std::string()));
    }
    if (const std::shared_ptr<TransferSettings> defaults = core_->GetDefaultFolderSettings()) {
        for (uint64_t id = 0; id < kTransferSettingCount; ++id) {
            // Ids run from 0 to kTransferSettingCount - 1. Those without a name or without a
            // stored value are left out; the rest write themselves into the reply.
            if (defaults->GetName(id).empty()) continue;
            if (const TransferSettings::BaseVal* value = defaults->FindValue(id))
                value->Store(reply);
        }
    }
    out = ToJson(reply);
    return kOk;
}

// Each key is optional and handled by itself: one refused value does not stop the others. Direct
// settings are stored first, the queued advanced ones are applied next, and everything is saved
// before the reply is read back.
int SyncApi::SetPrefs(BencodedDict* params, std::string& out) {
    // True means the key was sent, not that its value was good. An unreadable number becomes 0, so
    // "use_upnp" with the text "yes" stores 0.
    const auto number = [params](const char* key, int32_t* value) {
        if (!Has(*params, key)) return false;
        if (!Int32(*params, key, value)) *value = 0;
        return true;
    };
    int32_t value = 0;
    if (Has(*params, "device_name")) core_->SetDeviceName(Text(*params, "device_name"));
    // The && keeps StoreSetting from running when no port was sent. A refused port is logged, and
    // the call still succeeds.
    if (number("listening_port", &value) && !StoreSetting("bind_port", value))
        LogMessage(LOG_API, "APIv1: port %d refused\n", value);
    if (number("use_upnp", &value)) StoreSetting("upnp", value != 0 ? 1 : 0);
    // 0 from the client is handed to the core as -1; other values pass unchanged. So "500" sets
    // 500 and "0" sets -1.
    if (number("download_limit", &value)) core_->SetGlobalDownloadLimit(value == 0 ? -1 : value);
    if (number("upload_limit", &value)) core_->SetGlobalUploadLimit(value == 0 ? -1 : value);
    if (Has(*params, "lang")) {
        const std::string text = Text(*params, "lang");
        int32_t language = 0;
        // Text that starts with neither a digit nor '-' is taken as a language code and cut at the
        // first dot: "en.txt" is looked up as "en". Without a dot, find returns npos and substr
        // keeps the whole text.
        if (!text.empty() && text[0] != '-' && (text[0] < '0' || text[0] > '9')) {
            language = core_->LanguageCodeToId(text.substr(0, text.find('.')));
        } else if (!Int32(*params, "lang", &language)) {
            // Reached for an empty or unreadable number, which selects language 0.
            language = 0;
        }
        // Loading happens only if the language differs from the current one and the setting was
        // accepted, so sending the same language again costs nothing.
        if (language != core_->GetGeneralSettings().language.load() &&
            StoreSetting("language", language))
            core_->LoadLanguage(language);
    }
    // The request's own queue: only what it names is stored.
    AdvancedSettings advanced;
    // The loop asks the request for each known name instead of walking the request, so unknown
    // keys are ignored.
    std::vector<uint32_t> ids;
    CollectSettingIds(ids, kSettingAdvanced | kSettingManaged);
    for (uint32_t id : ids) {
        const std::string name = advanced.GetKeyName(id);
        if (!name.empty() && Has(*params, name.c_str()))
            advanced.SetValue(name, Text(*params, name.c_str()));
    }
    if (const std::shared_ptr<TransferSettings> defaults = core_->GetDefaultFolderSettings()) {
        for (uint64_t id = 0; id < kTransferSettingCount; ++id) {
            const std::string& name = defaults->GetName(id);
            if (name.empty() || !Has(*params, name.c_str())) continue;
            // A value that does not fit is only logged; the remaining folder defaults are still
            // set.
            if (!defaults->SetFromText(id, Text(*params, name.c_str())))
                LogMessage(LOG_API, "APIv1: failed to apply %s - incompatible type\n",
                           name.c_str());
        }
    }
    // SetValue only filled the queue, which ends with this call, so Apply must run here and before
    // the save, or the new values would not be part of it.
    advanced.Apply();
    core_->SaveAndApplySettings();
    return GetPrefs(params, out);
}

int SyncApi::SetDebugOptions(BencodedDict* params, std::string& out) {
    const bool has_log = Has(*params, "log_mask");
    const bool has_features = Has(*params, "features_mask");
    const bool has_flags = Has(*params, "flags");
    // One of the three keys is enough; the call fails as incomplete only if none was sent.
    if (!has_log && !has_features && !has_flags) return kMissingParameter;
    // The options object may be null. The masks are still checked then, so a bad number is refused
    // either way, and good ones are answered with success.
    DebugOptions* options = DebugOptions::Get();
    uint32_t mask = 0;
    if (has_log) {
        // UInt32 takes decimal digits only: "255" works, "0xff" and "-1" are invalid, and a number
        // above 32 bits becomes 4294967295.
        if (!UInt32(*params, "log_mask", &mask)) return kInvalidParameter;
        if (options != nullptr) options->SetLogMask(mask);
    }
    if (has_features) {
        if (!UInt32(*params, "features_mask", &mask)) return kInvalidParameter;
        if (options != nullptr) options->SetFeaturesMask(mask);
    }
    // The text goes to Parse as it is; a value that is no text arrives as "".
    if (has_flags && options != nullptr) options->Parse(Text(*params, "flags"));
    out = ErrorReply(0);
    return kOk;
}

int SyncApi::SetSpeedLimits(BencodedDict* params, std::string& out) {
    // All three keys are required, so one missing key is reported before any value is looked at.
    if (!Has(*params, "up") || !Has(*params, "down") || !Has(*params, "transport"))
        return kMissingParameter;
    static const char* const kTransports[] = {"RELAY", "TCP", "uTP", "uTP2", "uTP3", "INPROC"};
    const std::string transport = Text(*params, "transport");
    bool known = false;
    // The match is exact, with upper and lower case: "uTP" is known, "UTP" is not. The loop keeps
    // an earlier match through the ||.
    for (const char* name : kTransports) known = known || transport == name;
    if (!known) return kInvalidParameter;
    uint64_t up = 0;
    uint64_t down = 0;
    // Zero is a valid rate here, but empty or negative-looking text depends on Unsigned, and a
    // false from either reading refuses the whole call.
    if (!Unsigned(*params, "up", &up) || !Unsigned(*params, "down", &down))
        return kInvalidParameter;
    // Rates per transport have no effect in this build.
    LogMessage(LOG_API, "APIv1: %s limits %llu/%llu KiB/s taken, not applied\n", transport.c_str(),
               static_cast<unsigned long long>(up), static_cast<unsigned long long>(down));
    out = ErrorReply(0);
    return kOk;
}
