/*
 * Queues values for the advanced settings by name, as text, and later writes them to the global
 * settings in one pass. The id list is collected once at construction, and a name outside it is
 * refused before anything is queued. A setter's true means queued, not stored: the text itself is
 * judged only in Apply. Since Apply keeps the queue, calling it again without ClearPending stores
 * the old pairs again.
 */
#include "sync/api/advanced_settings.h"

#include <climits>
#include <optional>

#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/setting_texts.h"
#include "sync/util/strfmt.h"

AdvancedSettings::AdvancedSettings() {
    CollectSettingIds(ids_, kSettingManaged | kSettingAdvanced);
}

uint32_t AdvancedSettings::FindId(const std::string& name) const {
    for (uint32_t id : ids_) {
        const SettingEntry* entry = GetSettingEntry(id);
        if (entry != nullptr && name == entry->key) return id;
    }
    return kSettingIdNotFound;
}

bool AdvancedSettings::HasKey(const std::string& name) const {
    return FindId(name) != kSettingIdNotFound;
}

int AdvancedSettings::GetKeyType(const std::string& name) const {
    uint32_t id = FindId(name);
    if (id == kSettingIdNotFound) return -1;
    return static_cast<int>(GetSettingKind(id));
}

bool AdvancedSettings::SetBool(const std::string& name, bool value) {
    uint32_t id = FindId(name);
    // The kind is checked here because "1" and "0" could also pass as text for a setting of
    // another kind.
    if (id == kSettingIdNotFound || GetSettingKind(id) != kSettingBool) return false;
    pending_.emplace_back(id, value ? "1" : "0");
    return true;
}

bool AdvancedSettings::SetInt(const std::string& name, int64_t value) {
    uint32_t id = FindId(name);
    if (id == kSettingIdNotFound) return false;
    // The whole number or nothing: cut to 32 bits, 4294967297 would become 1.
    if (GetSettingKind(id) != kSettingInt64 && (value < INT32_MIN || value > INT32_MAX))
        return false;
    // Int64 settings skip the range check above, so 4294967297 is queued whole for them, while any
    // other kind refuses even 2147483648.
    pending_.emplace_back(id, Strfmt_String("%lld", static_cast<long long>(value)));
    return true;
}

bool AdvancedSettings::SetValue(const std::string& name, const std::string& text) {
    uint32_t id = FindId(name);
    if (id == kSettingIdNotFound) return false;
    pending_.emplace_back(id, text);
    return true;
}

std::string AdvancedSettings::GetKeyName(uint32_t id) const {
    for (uint32_t known : ids_) {
        // Only collected ids are answered, so the id of a setting that is not advanced gives an
        // empty name too.
        if (known != id) continue;
        const SettingEntry* entry = GetSettingEntry(id);
        return entry != nullptr ? entry->key : "";
    }
    return "";
}

void AdvancedSettings::Apply() {
    // Pairs run in queue order, so when one id was queued twice the last accepted text stays; a
    // refused one does not stop the rest.
    for (const auto& [id, text] : pending_) {
        SettingEntry* entry = GetSettingEntry(id);
        if (entry == nullptr) continue;
        if (SetSettingFromText(id, text)) {
            // Marked only after the store succeeded, so a refused value does not lock the setting.
            entry->readOnly.store(1);
            continue;
        }
        std::optional<std::string> current = GetSettingValueText(id, kSettingTextNormal, true);
        // Secret settings never show their values, not even refused ones.
        bool secret = IsSecretSetting(id);
        LogAlways(
            "AdvancedSettings: Ignored invalid value \"%s\" for \"%S\". Current value is \"%s\"",
            secret ? "" : text.c_str(), entry->key, secret || !current ? "" : current->c_str());
    }
}
