/*
 * Turns texts into stored settings and brings the settings in line with a dictionary of received
 * values. A received value goes through ReceivedText and NormalizeSettingText, is compared with
 * the current one, and reaches SetSettingFromText only if it differs; there the entry's validator,
 * if it has one, and CheckKind must both accept it before anything is stored. ResetUnnamed needs
 * the full set of named ids, so it runs after the whole dictionary. Values meant for the log pass
 * through Shown.
 */
#include "sync/settings/setting_texts.h"

#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "sync/logging/pnlog.h"
#include "sync/settings/setting_access.h"
#include "sync/settings/settings_core_link.h"
#include "sync/settings/settings_file.h"
#include "sync/util/benc_entity.h"
#include "sync/util/net/network_lock.h"
#include "sync/util/string/string_parse.h"

using namespace setting_access;

namespace {

constexpr char kMaskedSecret[] = "********";

// 1 for true, 0 for false, -1 for any other text.
int BoolOfText(const std::string& text) {
    if (strcasecmp(text.c_str(), "true") == 0 || text == "1") return 1;
    if (strcasecmp(text.c_str(), "false") == 0 || text == "0") return 0;
    return -1;
}

// A SettingCheck for the rules of the entry's kind; the number on success.
int CheckKind(const SettingEntry& e, const std::string& text, int64_t* number) {
    switch (e.kind()) {
        case kSettingText:
        case kSettingRawText:
            return kSettingCheckOk;
        case kSettingFixedBytes:
        case kSettingBytes:
            return kSettingCheckNotAllowed;
        case kSettingBool: {
            // The comparison with "true" stops at the first zero byte, so "true" followed by a
            // zero byte and more text would pass; such a text counts as malformed instead.
            int value = text.find('\0') == std::string::npos ? BoolOfText(text) : -1;
            if (value < 0) return kSettingCheckMalformed;
            *number = value;
            return kSettingCheckOk;
        }
        case kSettingInt32:
        case kSettingInt8:
        case kSettingInt64:
            break;
    }
    if (text.find('\0') != std::string::npos || StrToInt64(text.c_str(), number) != kStrToIntOk)
        return kSettingCheckMalformed;
    // StoreInteger silently cuts a number to the width of its kind, so the range must be settled
    // here: 300 for an Int8 would be stored as 44.
    if (e.kind() == kSettingInt32 && (*number < INT32_MIN || *number > INT32_MAX))
        return kSettingCheckOutOfRange;
    if (e.kind() == kSettingInt8 && (*number < 0 || *number > 255)) return kSettingCheckOutOfRange;
    return kSettingCheckOk;
}

// A secret gives the same mask even when its text is empty, so the mask tells neither its length
// nor whether one is set.
std::string Shown(uint32_t id, const std::string& text) {
    return IsSecretSetting(id) ? kMaskedSecret : text;
}

// Asks for the plain form because the leading "*" of a changed number would spoil the comparison
// with received and default texts. Byte values and a null RawText read as empty.
std::string PlainValueText(uint32_t id) {
    return GetSettingValueText(id, kSettingTextNormal, true).value_or(std::string());
}

// The text of a received value: a string's bytes or an integer in decimal.
bool ReceivedText(const BencEntity& value, std::string* text) {
    if (value.IsString()) {
        size_t len = 0;
        const char* bytes = value.GetStringBytes(&len);
        text->assign(bytes, len);
        return true;
    }
    if (value.IsInt()) {
        *text = std::to_string(value.GetInt64());
        return true;
    }
    return false;
}

bool ApplyManagedValue(const char* key, const BencEntity& value, bool force, bool* changed,
                       std::set<uint32_t>& seen) {
    uint32_t id = FindSettingId(key);
    if (id == kSettingIdNotFound) {
        DebugLog(LOG_CORE, "Settings: invalid option key name: \"%S\"", key);
        return false;
    }
    std::string old_text = PlainValueText(id);
    std::string received;
    bool readable = ReceivedText(value, &received);
    std::string new_text = NormalizeSettingText(id, received);
    // Marked as named before the outcome is known, so a value refused below leaves the setting
    // alone instead of having ResetUnnamed put it back to its default.
    seen.insert(id);
    if (readable && new_text == old_text) return true;
    // SetSettingFromText does not look at the read-only mark, so it is honoured here. Keeping the
    // old value counts as success, not as a failed entry.
    if (readable && IsSettingReadOnly(id) && !force) {
        DebugLog(LOG_CORE, "Settings: \"%S\" is RO, has not been changed from \"%s\" to \"%s\"",
                 key, Shown(id, old_text).c_str(), Shown(id, new_text).c_str());
        return true;
    }
    if (!readable || !SetSettingFromText(id, new_text)) {
        DebugLog(LOG_CORE, "Settings: can't apply \"%S\"=\"%s\"", key, Shown(id, new_text).c_str());
        return false;
    }
    *changed = true;
    GetSettingsCoreLink().NotifySettingChanged(key);
    DebugLog(LOG_CORE, "Settings: changed \"%S\" from \"%s\" to \"%s\"", key,
             Shown(id, old_text).c_str(), Shown(id, new_text).c_str());
    return true;
}

// Resets the Advanced and Managed settings the dictionary did not name.
void ResetUnnamed(const std::set<uint32_t>& seen) {
    std::vector<uint32_t> ids;
    std::vector<uint32_t> managed;
    CollectSettingIds(ids, kSettingAdvanced);
    CollectSettingIds(managed, kSettingManaged);
    ids.insert(ids.end(), managed.begin(), managed.end());
    for (uint32_t id : ids) {
        if (IsSettingReadOnly(id) || seen.count(id) != 0) continue;
        std::string default_text = GetSettingDefaultText(id, kSettingTextNormal).value_or("");
        // Byte values have no default text, so both sides read as empty and they are passed over.
        // An entry with both flags is listed twice; this also skips it once it holds its default.
        if (PlainValueText(id) == default_text) continue;
        DebugLog(LOG_CORE, "Settings: resetting \"%S\" to default value \"%s\"",
                 GetSettingEntry(id)->key, Shown(id, default_text).c_str());
        // A default needs no check: stored directly, so no validator can refuse it.
        ApplySettingDefault(id);
    }
}

}  // namespace

std::string NormalizeSettingText(uint32_t id, const std::string& text) {
    if (GetSettingKind(id) != kSettingBool) return text;
    // Only the exact forms mean true; other spellings of the two words mean
    // false, and any other word is left for the store to refuse.
    if (text == "true" || text == "1") return "true";
    if (BoolOfText(text) >= 0) return "false";
    return text;
}

int ValidateSettingText(uint32_t id, const std::string& text, bool restricted) {
    if (id == kSettingIdNotFound) return kSettingCheckNotAllowed;
    const SettingEntry* e = GetSettingEntry(id);
    if (e == nullptr) return kSettingCheckNotAllowed;
    // Decided before the text is looked at, so a restricted change gets this answer even when its
    // text is malformed.
    if (restricted && (e->flags() & kSettingRestrictable) == 0) return kSettingCheckRestricted;
    if (e->validator != nullptr) return e->validator(text);
    int64_t number = 0;
    return CheckKind(*e, text, &number);
}

bool SetSettingFromText(uint32_t id, const std::string& text) {
    if (id == kSettingIdNotFound) return false;
    const SettingEntry* e = GetSettingEntry(id);
    if (e == nullptr) return false;
    if (e->validator != nullptr && e->validator(text) != kSettingCheckOk) return false;
    int64_t number = 0;
    // Needed even after a validator has accepted the text: a validator returns only a code, while
    // this call also yields the number that StoreInteger takes.
    if (CheckKind(*e, text, &number) != kSettingCheckOk) return false;
    SettingLock lock(id);
    if (e->kind() == kSettingText || e->kind() == kSettingRawText) {
        if (e->textStore != nullptr) return e->textStore(text);
        Text(*e).Set(text);
    } else {
        StoreInteger(*e, number);
    }
    return true;
}

bool ApplyManagedSettings(const BencodedDict& settings, bool* changed, bool force) {
    bool result = true;
    bool any_change = false;
    std::set<uint32_t> seen;
    if (settings.IsDict()) {
        for (const auto& [key, value] : settings) {
            if (!ApplyManagedValue(key.c_str(), value, force, &any_change, seen)) result = false;
        }
    }
    // Runs even if an entry failed. An empty dictionary leaves the set empty, so every Advanced or
    // Managed setting that is not read-only is then considered for reset.
    ResetUnnamed(seen);
    if (changed != nullptr) *changed = any_change;
    return result;
}

void WriteSettingsToDict(BencodedDict& dict, uint32_t mask) {
    ForEachSetting([&](uint32_t id, SettingEntry& e) {
        if (mask != 0 && (e.flags() & mask) == 0) return;
        if (IsSecretSetting(id)) {
            // Erased rather than skipped, because the caller's dictionary may already hold the
            // key.
            dict.Erase(e.key);
            return;
        }
        WriteSettingToDict(dict, e);
    });
}
