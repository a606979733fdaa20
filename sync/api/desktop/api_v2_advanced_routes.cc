/*
 * Reads and changes settings by name from two stores: the global settings flagged as advanced and
 * the folder settings held by the core. GetAdvanced walks both and sets each value beside its
 * default. UpdateAdvanced works in two passes: it first tries the named values, on a scratch root
 * for folder settings and in a transaction for global ones, and only if none is refused does it
 * store them, apply them to the device and reply with the new values.
 */
#include "sync/api/desktop/api_v2_advanced_routes.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sync/api/desktop/api_core.h"
#include "sync/api/desktop/api_device.h"
#include "sync/api/desktop/api_v2_frame.h"
#include "sync/api/desktop/sync_api_common.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/settings_file.h"
#include "sync/settings/settings_transaction.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_json.h"

namespace ApiV2Advanced {

namespace {

constexpr uint32_t kAdvancedFlag = TransferSettings::kFlagAdvanced;
constexpr uint32_t kNetworkFlag = TransferSettings::kFlagNetworkSetup;

// Writes a folder setting's value under `key`: bools as bools, integers as
// decimal text (`as_text`) or numbers, texts as they are.
class ValueWriter : public TransferSettings::IVisitor {
public:
    // The key is kept by reference, so the string must outlive the writer. WriteFolderValue meets
    // this by creating and using the writer within one call.
    ValueWriter(BencodedDict& out, const std::string& key, bool as_text)
        : out_(out), key_(key), as_text_(as_text) {}
    void Visit(const TransferSettings::TypedVal<std::string>& value) override {
        out_.SetText(key_, value.Get());
    }
    void Visit(const TransferSettings::TypedVal<bool>& value) override {
        out_.SetBool(key_.c_str(), value.Get());
    }
    void Visit(const TransferSettings::TypedVal<int>& value) override {
        if (as_text_)
            out_.SetText(key_, std::to_string(value.Get()));
        else
            out_.SetInt(key_.c_str(), value.Get());
    }
    // std::to_string prints six decimals, so 0.5 goes out as "0.500000". The as_text_ switch plays
    // no part here; it matters for integers alone.
    void Visit(const TransferSettings::TypedVal<double>& value) override {
        out_.SetText(key_, std::to_string(value.Get()));
    }
    // Items are joined by commas without spaces: "a" and "b" become "a,b". An empty list gives
    // empty text.
    void Visit(const TransferSettings::TypedVal<TransferSettings::StringList>& value) override {
        std::string text;
        for (const std::string& item : value.Get()) text += (text.empty() ? "" : ",") + item;
        out_.SetText(key_, text);
    }
    // Goes out as a bare count without a unit: one and a half seconds is the text "1500".
    void Visit(const TransferSettings::TypedVal<TransferSettings::Milliseconds>& value) override {
        out_.SetText(key_, std::to_string(value.Get().count()));
    }

private:
    BencodedDict& out_;
    const std::string& key_;
    bool as_text_;
};

// A null value writes nothing, so the key is then missing from the output. Accept leads to the
// Visit overload for the type the value holds.
void WriteFolderValue(const TransferSettings::BaseVal* value, BencodedDict& out,
                      const std::string& key, bool as_text) {
    if (value == nullptr) return;
    ValueWriter writer(out, key, as_text);
    value->Accept(writer);
}

std::vector<uint32_t> AdvancedGlobalIds() {
    std::vector<uint32_t> ids;
    CollectSettingIds(ids, kAdvancedFlag);
    return ids;
}

// An id without an entry, or an entry without a key, gives an empty name; a std::string must not
// be built from a null pointer.
std::string GlobalName(uint32_t id) {
    const SettingEntry* entry = GetSettingEntry(id);
    return entry != nullptr && entry->key != nullptr ? entry->key : "";
}

// A global setting as the GET routes show it: "value" and "default_value",
// bools as bools, the rest as text.
void WriteGlobalEntry(uint32_t id, BencodedDict& out) {
    BencodedDict* entry = out.AddDict(GlobalName(id).c_str())->AsDict();
    if (GetSettingKind(id) == kSettingBool) {
        // Compared with 1, so any other answer from GetSettingBool shows as false. A default
        // without text is taken as "0" and shows as false too.
        entry->SetBool("value", GetSettingBool(id) == 1);
        const std::string text = GetSettingDefaultText(id, kSettingTextNormal).value_or("0");
        entry->SetBool("default_value", text == "1" || text == "true");
        return;
    }
    entry->SetText("value", GetSettingValueText(id, kSettingTextNormal, true).value_or(""));
    entry->SetText("default_value", GetSettingDefaultText(id, kSettingTextNormal).value_or(""));
}

// A global setting's new value as the PATCH route shows it.
void WriteGlobalValue(uint32_t id, BencodedDict& out) {
    const std::string name = GlobalName(id);
    const std::string text = GetSettingValueText(id, kSettingTextNormal, true).value_or("");
    switch (GetSettingKind(id)) {
        case kSettingBool:
            out.SetBool(name.c_str(), GetSettingBool(id) == 1);
            return;
        // Integer kinds are turned back from text into numbers: "250" goes out as 250. A value
        // without text became empty above, which strtol reads as 0.
        case kSettingInt32:
        case kSettingInt8:
            out.SetInt(name.c_str(), static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)));
            return;
        case kSettingInt64:
            out.SetInt64(name.c_str(), std::strtoll(text.c_str(), nullptr, 10));
            return;
        default:
            out.SetText(name, text);
            return;
    }
}

// Copies by length, so bytes after an embedded NUL stay in the result. An entity that is not a
// string, or that has no bytes, gives empty text.
std::string ParamText(const BencEntity& value) {
    size_t length = 0;
    const char* bytes = value.IsString() ? value.GetStringBytes(&length) : nullptr;
    return bytes != nullptr ? std::string(bytes, length) : std::string();
}

// The built-in defaults: a fresh root with every folder setting defined.
std::shared_ptr<TransferSettings> FreshDefaults() {
    auto fresh = std::make_shared<TransferSettings>();
    TransferSettings::InitDefinitions(fresh);
    return fresh;
}

}  // namespace

// Without a property name both stores are listed; with one, only entries of that name, so a name
// that matches nothing leaves "data" empty with status 200. The name is read from "#pname", but an
// error calls it propertyName.
int GetAdvanced(uintptr_t, int, BencodedDict& params, std::string& content_type, std::string& body,
                ApiConnection* connection) {
    V2Request request("getClientSettingsAdvanced", params, content_type, body, connection);
    const int loading = BeginV2Reply(params, request.reply(), content_type, body, request.core());
    if (loading != 0) return loading;
    BencodedDict& reply = request.reply();
    int result = 0;
    std::string name;
    const int read = SyncApiCommon::ReadString("#pname", params, &name);
    CheckV2Param("propertyName", read, false, result, reply);
    if (result != 0) return request.Finish(result);
    const bool all = read != kParamRead;

    BencodedDict* data = reply.AddDict("data")->AsDict();
    for (uint32_t id : AdvancedGlobalIds())
        if (all || GlobalName(id) == name) WriteGlobalEntry(id, *data);

    const std::shared_ptr<TransferSettings> core = request.core()->device().GetCoreSettings();
    const std::shared_ptr<TransferSettings> defaults = FreshDefaults();
    // A null core skips the folder settings and leaves the global ones in the reply. The default
    // is looked up by name in the fresh root instead of reusing id, and a setting that has no
    // counterpart there is left out.
    for (uint64_t id = 0; core && id < kTransferSettingCount; ++id) {
        const TransferSettings::BaseVal* value = core->FindValue(id);
        if (value == nullptr || (value->flags() & kAdvancedFlag) == 0) continue;
        const std::string& key = core->GetName(id);
        if (!all && key != name) continue;
        const int64_t default_id = defaults->FindId(key);
        if (default_id < 0) continue;
        BencodedDict* entry = data->AddDict(key.c_str())->AsDict();
        WriteFolderValue(value, *entry, "value", true);
        WriteFolderValue(defaults->FindValue(static_cast<uint64_t>(default_id)), *entry,
                         "default_value", true);
    }
    return request.Succeed(200);
}

int UpdateAdvanced(uintptr_t, int, BencodedDict& params, std::string& content_type,
                   std::string& body, ApiConnection* connection) {
    V2Request request("updateClientSettingsAdvanced", params, content_type, body, connection);
    const int loading = BeginV2Reply(params, request.reply(), content_type, body, request.core());
    if (loading != 0) return loading;
    BencodedDict& reply = request.reply();
    BencodedDict* data = reply.AddDict("data")->AsDict();
    ApiDevice& device = request.core()->device();
    const std::shared_ptr<TransferSettings> core = device.GetCoreSettings();

    // Every value is checked before any is stored, folder settings too: a
    // request with one refused value changes nothing.
    BencodedDict reasons;
    bool refused = false;
    std::vector<std::pair<uint64_t, std::string>> folder_changes;
    if (core) {
        const std::shared_ptr<TransferSettings> scratch = FreshDefaults();
        for (uint64_t id = 0; id < kTransferSettingCount; ++id) {
            const std::string& key = core->GetName(id);
            const BencEntity* value = key.empty() ? nullptr : params.Find(key.c_str());
            if (value == nullptr) continue;
            const std::string text = ParamText(*value);
            const int64_t scratch_id = scratch->FindId(key);
            // The text is tried on the scratch root, so one that does not parse never reaches the
            // core. Read-only wins over parsing: a read-only setting sent with a well-formed value
            // is still refused.
            const TransferSettings::BaseVal* current = core->FindValue(id);
            const bool read_only = current != nullptr && current->readOnly();
            const bool parses =
                scratch_id >= 0 && scratch->SetFromText(static_cast<uint64_t>(scratch_id), text);
            const int32_t state =
                read_only ? kRecordReadOnly : (parses ? kRecordAcceptable : kRecordDomainError);
            // Recorded for acceptable values too, so that a refusal shows the state of each folder
            // setting found in the request, not just the one at fault.
            reasons.SetText(key.c_str(), SettingRecordStateWord(state));
            if (state != kRecordAcceptable) {
                refused = true;
                continue;
            }
            folder_changes.emplace_back(id, text);
        }
    }
    std::unique_ptr<SettingsTransaction> transaction =
        SettingsTransaction::Create(SettingsTransaction::kTransactional, 0);
    std::vector<uint32_t> global_ids;
    for (uint32_t id : AdvancedGlobalIds()) {
        const std::string name = GlobalName(id);
        const BencEntity* value = params.Find(name.c_str());
        if (value == nullptr) continue;
        global_ids.push_back(id);
        transaction->AddSetting(name.c_str(), ParamText(*value).c_str());
    }
    // Finish judges the global values as a set. Storing them waits for Apply further down, because
    // a folder setting may already have caused a refusal.
    if (!global_ids.empty() && transaction->Finish(nullptr) != SettingsTransaction::kReady)
        refused = true;
    for (const auto& record : transaction->records())
        reasons.SetText(record->key().c_str(), SettingRecordStateWord(record->state()));

    if (refused) {
        SyncApiCommon::SetError(reply, 8, BencEntity::ToJsonString(reasons));
        return request.Finish(400);
    }
    // Reached when no parameter matched a setting. The error offers the advanced global names as
    // the choices.
    if (folder_changes.empty() && global_ids.empty()) {
        std::vector<std::string> names;
        for (uint32_t id : AdvancedGlobalIds()) names.push_back(GlobalName(id));
        return request.Finish(SyncApiCommon::SetMissingOneOfError(reply, names));
    }

    bool reopen = false;
    // The result of SetFromText is not tested, since the same text already parsed on the scratch
    // root. The reply reads the value back from the core and, unlike GetAdvanced, writes integers
    // as numbers.
    for (const auto& [id, text] : folder_changes) {
        core->SetFromText(id, text);
        const TransferSettings::BaseVal* value = core->FindValue(id);
        WriteFolderValue(value, *data, core->GetName(id), false);
        // A single changed setting with the network flag is enough to set reopen, and later
        // settings without it do not clear it.
        if (value != nullptr && (value->flags() & kNetworkFlag) != 0) reopen = true;
    }
    if (!global_ids.empty()) {
        transaction->Apply();
        for (uint32_t id : global_ids) WriteGlobalValue(id, *data);
    } else {
        // Folder settings alone: kept at once.
        SaveSettings();
    }
    device.ApplySettings(reopen);
    return request.Succeed(200);
}

}  // namespace ApiV2Advanced
