/*
 * Builds a web server's settings record with a table of entries that point into its own fields,
 * and links one such record to the settings file. The file's code reaches the bound record through
 * the table's values pointer, which the listen callbacks, the password store and SettingsFileWebui
 * look up at each use. The validators at the end check user names and address lists and give 0 for
 * accepted, 1 for malformed and 2 for a bad value.
 */
#include "sync/http/webui_settings.h"

#include <arpa/inet.h>

#include <string_view>

#include "sync/http/webui_server_settings.h"
#include "sync/settings/setting_access.h"
#include "sync/settings/setting_validators.h"
#include "sync/settings/settings_file.h"
#include "sync/util/benc_entity.h"
#include "sync/util/net/address_list.h"
#include "sync/util/net/network_lock.h"

namespace {

// What the settings file's web UI table is while no record is bound.
constinit SettingEntry kUnboundWebuiEntries[] = {{nullptr, nullptr, 0, 0, 0, nullptr, nullptr}};
// The null values pointer is what makes BoundWebuiRecord report that nothing is bound; the entry
// list holds only its end marker.
SettingsTable kUnboundWebuiTable = {nullptr, true, kUnboundWebuiEntries};

// The record bound to the settings file: the owner of its table 1.
WebuiSettings* BoundWebuiRecord() {
    SettingsTable* table = GetSettingsTable(kWebuiSettingsTable);
    return table != nullptr ? static_cast<WebuiSettings*>(table->values) : nullptr;
}

// The settings file's store of a typed password: only its salt and digest.
bool StoreBoundWebuiPassword(const std::string& password) {
    WebuiSettings* record = BoundWebuiRecord();
    return record != nullptr && SetWebuiPassword(*record, password);
}

// Registered once, during static initialization. The callbacks look the record up when they run,
// so binding another record later needs no new registration.
const bool kWebuiListenKept = [] {
    // The listen address is kept in the settings file beside the table.
    RegisterSettingsFileExtra({[](const BencodedDict& stored) {
                                   if (WebuiSettings* record = BoundWebuiRecord())
                                       LoadWebuiListen(*record, stored);
                               },
                               [](BencodedDict& dict) {
                                   if (WebuiSettings* record = BoundWebuiRecord())
                                       SaveWebuiListen(*record, dict);
                               }});
    return true;
}();

}  // namespace

// The entries hold the addresses of this object's own fields, so a copied record would have a
// table that writes into the original; this is why copying is deleted.
WebuiSettings::WebuiSettings()
    : entries_{
          {"webui.enable", &enable, kSettingInt8 | kSettingExported | kSettingRestrictable, 0, 0,
           nullptr, ValidateFlag},
          {"webui.token_auth", &token_auth, kSettingBool | kSettingExported | kSettingRestrictable,
           0, 1, nullptr, nullptr},
          {"webui.username", &username, kSettingRawText | kSettingExported | kSettingRestrictable,
           0, 0, "admin", ValidateWebuiUsername},
          {"webui.password", &password, kSettingRawText | kSettingRestrictable, 0, 0, nullptr,
           nullptr, StoreBoundWebuiPassword},
          {"webui.hashword", &hashword, kSettingBytes, 0, 0, nullptr, nullptr},
          {"webui.salt", &salt, kSettingRawText, 0, 0, nullptr, nullptr},
          {"webui.restrict", &restrict, kSettingRawText | kSettingExported | kSettingRestrictable,
           0, 0, nullptr, ValidateAddressList},
          {"webui.port", &port, kSettingInt32 | kSettingExported | kSettingRestrictable, 0, 8888,
           nullptr, ValidatePort},
          {"webui.only_localhost", &only_localhost,
           kSettingInt8 | kSettingExported | kSettingRestrictable, 0, 1, nullptr, ValidateFlag},
          {"webui.update_message", &update_message, kSettingRawText | kSettingExported, 0, 0,
           nullptr, nullptr},
          {nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
      },
      table_{this, true, entries_} {
    (void)kWebuiListenKept;
    // Gives the values their defaults through the table, so each default is written in one place:
    // the user name becomes "admin" and the port 8888. The bound leaves out the end marker, whose
    // null pointers must not be used. The bytes entry, webui.hashword, is skipped and keeps its
    // own initial state.
    for (size_t i = 0; i < kEntryCount; ++i) {
        const SettingEntry& e = entries_[i];
        if (e.kind() == kSettingText || e.kind() == kSettingRawText)
            setting_access::Text(e).Set(e.defaultText != nullptr ? e.defaultText : "");
        else if (setting_access::IsIntegerKind(e.kind()))
            setting_access::StoreInteger(e, e.defaultValue);
    }
}

WebuiSettings::~WebuiSettings() {
    // The settings file's table holds a plain pointer to the record, so it must be replaced before
    // the fields go away. Destroying a record that is not bound leaves the binding alone.
    if (BoundWebuiRecord() == this) BindSettingsFileWebui(nullptr);
}

std::string WebuiSettings::GetListen() const {
    NetworkLockHolder lock;
    return listen_;
}

void WebuiSettings::SetListen(const std::string& listen) {
    NetworkLockHolder lock;
    listen_ = listen;
}

WebuiConfigValues WebuiSettings::GetConfigValues() const {
    std::lock_guard<std::mutex> hold(config_mutex_);
    return config_;
}

void WebuiSettings::SetConfigValues(const WebuiConfigValues& values) {
    std::lock_guard<std::mutex> hold(config_mutex_);
    config_ = values;
}

bool WebuiSettings::GetAllowEmptyPassword() const {
    std::lock_guard<std::mutex> hold(config_mutex_);
    return allow_empty_password_;
}

void WebuiSettings::SetAllowEmptyPassword(bool allow) {
    std::lock_guard<std::mutex> hold(config_mutex_);
    allow_empty_password_ = allow;
}

std::string WebuiSettings::GetContext() const {
    std::lock_guard<std::mutex> hold(config_mutex_);
    return context_;
}

void WebuiSettings::SetContext(const std::string& context) {
    std::lock_guard<std::mutex> hold(config_mutex_);
    context_ = context;
}

void BindSettingsFileWebui(WebuiSettings* settings) {
    RegisterSettingsTable(kWebuiSettingsTable,
                          settings != nullptr ? settings->table() : kUnboundWebuiTable);
}

std::shared_ptr<WebuiSettings> SettingsFileWebui() {
    WebuiSettings* bound = BoundWebuiRecord();
    // The caller gets a share in the ownership, which keeps the record alive while it is used even
    // if its server lets go of it.
    return bound != nullptr ? bound->weak_from_this().lock() : nullptr;
}

namespace {

constexpr int kAccepted = 0;
constexpr int kMalformed = 1;
constexpr int kBadValue = 2;

// A prefix length in decimal digits only, 1..31.
int CheckPrefixLength(std::string_view digits) {
    if (digits.empty() || digits.size() > 2) return kMalformed;
    int length = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return kMalformed;
        length = length * 10 + (c - '0');
    }
    return length >= 1 && length <= 31 ? kAccepted : kMalformed;
}

int CheckDottedMask(const std::string& text) {
    in_addr mask{};
    if (inet_pton(AF_INET, text.c_str(), &mask) != 1) return kMalformed;
    uint32_t bits = ntohl(mask.s_addr);
    // Only the masks the list matcher uses: a list accepted with a mask it
    // skips (a single leading one bit) would shut every address out. All
    // ones stays refused here, as a prefix length of 32 is.
    return IsValidNetmask(bits) && bits != ~uint32_t{0} ? kAccepted : kBadValue;
}

int CheckEntry(const std::string& entry) {
    // A colon cannot occur in an IPv4 entry, so it decides the family. The whole entry goes to
    // inet_pton, which takes no prefix length: "fe80::/10" is malformed.
    if (entry.find(':') != std::string::npos) {
        in6_addr address{};
        return inet_pton(AF_INET6, entry.c_str(), &address) == 1 ? kAccepted : kMalformed;
    }
    size_t slash = entry.find('/');
    std::string address_text = entry.substr(0, slash);
    in_addr address{};
    if (inet_pton(AF_INET, address_text.c_str(), &address) != 1) return kMalformed;
    if (address.s_addr == 0) return kBadValue;
    if (slash == std::string::npos) return kAccepted;
    std::string suffix = entry.substr(slash + 1);
    if (suffix.find('.') != std::string::npos) return CheckDottedMask(suffix);
    return CheckPrefixLength(suffix);
}

}  // namespace

int ValidateWebuiUsername(const std::string& text) {
    return text.empty() ? kBadValue : kAccepted;
}

int ValidateAddressList(const std::string& text) {
    if (text.empty()) return kAccepted;
    // inet_pton stops at a zero byte, so without this check text hidden behind one would be
    // accepted unread.
    if (text.find('\0') != std::string::npos) return kMalformed;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        int result = CheckEntry(text.substr(start, comma - start));
        if (result != kAccepted) return result;
        if (comma == std::string::npos) return kAccepted;
        // After a trailing comma, start equals the text's length, which substr allows; the empty
        // entry it gives is then malformed.
        start = comma + 1;
    }
}
