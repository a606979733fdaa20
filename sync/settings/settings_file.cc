#include "sync/settings/settings_file.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sync/logging/pnlog.h"
#include "sync/settings/setting_access.h"
#include "sync/settings/settings_core_link.h"
#include "sync/settings/sync_error.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"
#include "sync/util/benc_parser.h"
#include "sync/util/files/damaged_copy.h"
#include "sync/util/files/file_guard.h"
#include "sync/util/files/storage_paths.h"
#include "sync/util/net/network_lock.h"
#include "sync/util/platform/user_dirs.h"
#include "sync/util/util_helpers.h"

using namespace setting_access;

namespace {

constexpr char kCidKey[] = "cid";
constexpr size_t kCidBytes = 24;
constexpr size_t kCidIdOffset = 4;
constexpr size_t kCidIdBytes = 12;
constexpr char kGuardKeys[][12] = {"file_guard", ".fileguard"};
constexpr char kAlwaysStoredKey[] = "check_update_beta";

std::atomic<int> g_load_state{kSettingsNeverLoaded};
// The code of the last LoadSettings; -1 before the first.
std::atomic<int> g_last_load_result{-1};
std::atomic<bool> g_settings_loaded{false};
std::atomic<bool> g_lost_to_damage{false};
// errno of the last SaveSettings that failed; 0 after one that succeeded.
std::atomic<int> g_last_save_error{0};
bool g_folder_created_by_save = false;  // under the network lock

// Tokenizer for the settings file: a key that repeats in the top-level
// dictionary is skipped with its value (the first copy counts) and counted,
// where the general parser would refuse the whole file. Older versions could
// write such files; refusing them would throw the user's settings away.
class SettingsFileParser : public IBencParser {
public:
    SettingsFileParser(const uint8_t* begin, const uint8_t* end) : inner_(begin, end) {}

    BencToken NextToken(const uint8_t** bytes, size_t* len) override {
        for (;;) {
            BencToken token = inner_.NextToken(bytes, len);
            if (AtTopLevelKey() && token == BENC_TOKEN_STRING) {
                std::string key(reinterpret_cast<const char*>(*bytes), *len);
                if (++copies_[key] > 1) {
                    if (!SkipValue()) return BENC_TOKEN_ERROR;
                    continue;
                }
                key_next_ = false;
                return token;
            }
            Track(token);
            return token;
        }
    }

    const uint8_t* Cursor() const { return inner_.Cursor(); }
    // Keys found more than once, and the copies beyond the first.
    int DuplicatedKeys() const {
        int count = 0;
        for (const auto& [key, copies] : copies_) count += copies > 1;
        return count;
    }
    int SurplusCopies() const {
        int count = 0;
        for (const auto& [key, copies] : copies_) count += copies - 1;
        return count;
    }

private:
    bool AtTopLevelKey() const { return depth_ == 1 && top_is_dict_ && key_next_; }

    void Track(BencToken token) {
        switch (token) {
            case BENC_TOKEN_LIST:
            case BENC_TOKEN_DICT:
                if (depth_ == 0) {
                    top_is_dict_ = token == BENC_TOKEN_DICT;
                    key_next_ = top_is_dict_;
                }
                ++depth_;
                break;
            case BENC_TOKEN_END:
                --depth_;
                if (depth_ == 1) key_next_ = true;
                break;
            case BENC_TOKEN_INT:
            case BENC_TOKEN_STRING:
                if (depth_ == 1) key_next_ = true;
                break;
            default:
                break;
        }
    }

    // Consumes one whole value; false at the end of the input or an error.
    bool SkipValue() {
        const uint8_t* bytes;
        size_t len;
        int open = 0;
        do {
            switch (inner_.NextToken(&bytes, &len)) {
                case BENC_TOKEN_LIST:
                case BENC_TOKEN_DICT:
                    ++open;
                    break;
                case BENC_TOKEN_END:
                    if (open == 0) return false;
                    --open;
                    break;
                case BENC_TOKEN_INT:
                case BENC_TOKEN_STRING:
                    break;
                default:
                    return false;
            }
        } while (open > 0);
        return true;
    }

    BencParser inner_;
    int depth_ = 0;
    bool top_is_dict_ = false;
    bool key_next_ = false;
    std::map<std::string, int> copies_;
};

struct ParsedFile {
    BencEntity value;
    int duplicated_keys = 0;
    int surplus_copies = 0;
};

// Content check: exactly one bencoded value filling the whole content.
bool ParseSettingsContent(const uint8_t* data, size_t len, void* context) {
    ParsedFile* parsed = static_cast<ParsedFile*>(context);
    parsed->value.FreeMembers();
    SettingsFileParser parser(data, data + len);
    // Anything but one dictionary is as unusable as a file that does not parse.
    if (!BencEntity::ParseWith(&parsed->value, &parser) || parser.Cursor() != data + len ||
        !parsed->value.IsDict()) {
        parsed->value.FreeMembers();
        return false;
    }
    parsed->duplicated_keys = parser.DuplicatedKeys();
    parsed->surplus_copies = parser.SurplusCopies();
    return true;
}

bool IsDamaged(int result) {
    return result == GUARDED_LOAD_REFUSED || result == GUARDED_LOAD_DAMAGED;
}

// A damaged file would be replaced by the next save; a copy named by its
// content lets the user (or support) recover the settings, and a later damage
// gets a copy of its own.
bool KeepDamagedFile(const std::string& path) {
    std::string kept;
    if (KeepDamagedCopy(path, &kept)) {
        LogAlways("Settings file \"%s\" is damaged, kept as \"%s\"", path.c_str(), kept.c_str());
        return true;
    }
    int error = errno;
    LogAlways("Settings file \"%s\" is damaged and could not be kept aside: %s", path.c_str(),
              strerror(error));
    errno = error;
    return false;
}

// What is on disk: the file itself, or its ".old" when the file is damaged.
struct CurrentSettings {
    ParsedFile parsed;
    int result = GUARDED_LOAD_MISSING;  // of the file itself
    bool main_damaged = false;
    bool from_old = false;

    const BencodedDict* Stored() const {
        return result == GUARDED_LOAD_OK || from_old ? parsed.value.AsDict() : nullptr;
    }
};

void ReadCurrentSettings(const std::string& path, CurrentSettings* current) {
    current->result = LoadGuardedFile(path.c_str(), ParseSettingsContent, &current->parsed);
    if (current->result == GUARDED_LOAD_OK) return;
    current->parsed.value.FreeMembers();
    if (!IsDamaged(current->result)) return;
    current->main_damaged = true;
    KeepDamagedFile(path);
    std::string old_path = path + ".old";
    const int old_result =
        LoadGuardedFileDirect(old_path.c_str(), ParseSettingsContent, &current->parsed);
    if (old_result == GUARDED_LOAD_OK) {
        LogAlways("Loading the previous settings from \"%s\"", old_path.c_str());
        current->from_old = true;
        return;
    }
    current->parsed.value.FreeMembers();
    // The next saves rotate it away: what it held is kept as the file's is.
    if (IsDamaged(old_result)) KeepDamagedFile(old_path);
}

// Before a save may replace a damaged file, it is taken out of the way: a
// save moves the file it replaces to ".old", which would push the last good
// copy out. Refused (false) while the damaged file has no copy aside.
bool ClearDamagedFile(const std::string& path, Env& env) {
    if (!KeepDamagedFile(path)) return false;
    if (env.Unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    int error = errno;
    LogAlways("Settings file \"%s\" is damaged and could not be removed: %s", path.c_str(),
              strerror(error));
    errno = error;
    return false;
}

std::string DefaultText(const SettingEntry& e) {
    return e.defaultText != nullptr ? e.defaultText : "";
}

// RawText values end at their first zero byte.
std::string UpToZero(const char* bytes, size_t len) {
    const void* zero = memchr(bytes, 0, len);
    return std::string(bytes, zero ? static_cast<const char*>(zero) - bytes : len);
}

int64_t IntegerDefault32(const SettingEntry& e) {
    return static_cast<int32_t>(static_cast<uint32_t>(e.defaultValue));
}

// ---- load, per kind ----

const BencEntity* StoredValue(const BencodedDict* stored, const SettingEntry& e) {
    return stored != nullptr ? stored->Find(e.key) : nullptr;
}

void LoadText(const SettingEntry& e, const BencodedDict* stored) {
    const BencEntity* value = StoredValue(stored, e);
    std::string text;
    if (value != nullptr && value->IsString()) text = value->GetText();
    Text(e).Set(text.empty() ? DefaultText(e) : text);
}

void LoadRawText(const SettingEntry& e, const BencodedDict* stored) {
    const BencEntity* value = StoredValue(stored, e);
    if (value == nullptr || !value->IsString()) {
        Text(e).Set(DefaultText(e));
        return;
    }
    size_t len = 0;
    const char* bytes = value->GetStringBytes(&len);
    Text(e).Set(UpToZero(bytes, len));
}

void LoadInteger(const SettingEntry& e, const BencodedDict* stored) {
    const BencEntity* value = StoredValue(stored, e);
    int64_t number = value != nullptr && value->IsInt() ? value->GetInt64() : e.defaultValue;
    if ((e.aux & kSettingAuxZeroLoadsDefault) != 0 && number == 0) number = e.defaultValue;
    StoreInteger(e, number);
}

void LoadFixedBytes(const SettingEntry& e, const BencodedDict* stored) {
    const BencEntity* value = StoredValue(stored, e);
    size_t len = 0;
    const char* bytes =
        value != nullptr && value->IsString() ? value->GetStringBytes(&len) : nullptr;
    if (bytes != nullptr && len == e.aux)
        Bytes(e).Set(reinterpret_cast<const uint8_t*>(bytes), len);
}

void LoadBytes(const SettingEntry& e, const BencodedDict* stored) {
    if (stored == nullptr) return;
    const BencEntity* value = StoredValue(stored, e);
    size_t len = 0;
    const char* bytes =
        value != nullptr && value->IsString() ? value->GetStringBytes(&len) : nullptr;
    if (bytes != nullptr && len > 0) {
        Bytes(e).Set(reinterpret_cast<const uint8_t*>(bytes), len);
    } else {
        Bytes(e).Clear();
    }
}

void LoadEntry(const SettingEntry& e, const BencodedDict* stored) {
    switch (e.kind()) {
        case kSettingText:
            LoadText(e, stored);
            break;
        case kSettingRawText:
            LoadRawText(e, stored);
            break;
        case kSettingInt32:
        case kSettingInt8:
        case kSettingBool:
        case kSettingInt64:
            LoadInteger(e, stored);
            break;
        case kSettingFixedBytes:
            LoadFixedBytes(e, stored);
            break;
        case kSettingBytes:
            LoadBytes(e, stored);
            break;
    }
}

// An empty computer id is taken from bytes 4..15 of a 24-byte "cid".
void LoadComputerId(const BencodedDict* stored) {
    if (stored == nullptr || !ProcessGeneralSettings()->computer_id.Copy().empty()) return;
    const BencEntity* cid = stored->Find(kCidKey);
    size_t len = 0;
    const char* bytes = cid != nullptr && cid->IsString() ? cid->GetStringBytes(&len) : nullptr;
    if (bytes == nullptr || len != kCidBytes) return;
    char* id = Base64Encode(bytes + kCidIdOffset, kCidIdBytes, nullptr, false, true);
    if (id != nullptr) ProcessGeneralSettings()->computer_id.Set(id);
    free(id);
}

// ---- save ----

std::string CurrentText(const SettingEntry& e) {
    SettingText::Ptr text = Text(e).Get();
    if (text == nullptr) return std::string();
    return e.kind() == kSettingRawText ? UpToZero(text->data(), text->size()) : *text;
}

void SetStoredValue(BencodedDict& dict, const SettingEntry& e) {
    switch (e.kind()) {
        case kSettingText: {
            std::string text = CurrentText(e);
            if (text != DefaultText(e)) dict.SetText(e.key, text.c_str());
            break;
        }
        case kSettingRawText: {
            std::string text = CurrentText(e);
            if (text != DefaultText(e)) dict.SetString(e.key, text.data(), text.size());
            break;
        }
        case kSettingInt32:
        case kSettingInt8:
        case kSettingBool: {
            int64_t value = IntegerValue(e);
            if (value != IntegerDefault32(e) || strcmp(e.key, kAlwaysStoredKey) == 0)
                dict.SetInt(e.key, static_cast<int32_t>(value));
            break;
        }
        case kSettingInt64:
            dict.SetInt64(e.key, IntegerValue(e));
            break;
        case kSettingFixedBytes: {
            std::string bytes(e.aux, '\0');
            SettingBytes::Ptr value = Bytes(e).Get();
            if (value != nullptr)
                memcpy(bytes.data(), value->data(), std::min(value->size(), bytes.size()));
            dict.SetString(e.key, bytes.data(), bytes.size());
            break;
        }
        case kSettingBytes: {
            SettingBytes::Ptr value = Bytes(e).Get();
            if (value != nullptr && !value->empty())
                dict.SetString(e.key, value->data(), value->size());
            break;
        }
    }
}

// A text that was put straight into a setting with a text store (the web UI
// password, from the configuration file) passes through the store before a
// save: only what the store keeps is written.
void ApplyPendingTextStores() {
    ForEachSetting([](uint32_t, SettingEntry& e) {
        if (e.textStore == nullptr) return;
        std::string text = Text(e).Copy();
        if (!text.empty()) e.textStore(text);
    });
}

std::mutex g_extras_mutex;
std::vector<SettingsFileExtra> g_extras;

std::vector<SettingsFileExtra> Extras() {
    std::lock_guard<std::mutex> hold(g_extras_mutex);
    return g_extras;
}

void ReportAvailability(bool ok) {
    if (GetSettingsCoreLink().IsStateLoaded()) {
        GetSettingsCoreLink().UpdateSettingsFileError(kSettingsFileName, ok);
    } else if (!ok) {
        LogAlways("%s %s", SyncErrorToText(SE_SETTINGS_NO_ACCESS).c_str(), kSettingsFileName);
    }
}

// The peer id and the web UI's login live in the settings: the user must
// learn that they are gone, not only that a file was damaged.
void LogSettingsReset(const char* path) {
    LogAlways(
        "Settings reset: \"%s\" is damaged and no good \".old\" can replace it (the damaged "
        "files are kept aside): every setting is back to its default, this device takes a new "
        "identity (a new peer id), and the web UI takes no changes until its login is set again "
        "on 127.0.0.1",
        path);
}

}  // namespace

bool SettingsLostToDamage() {
    return g_lost_to_damage.load();
}

void RegisterSettingsFileExtra(SettingsFileExtra extra) {
    std::lock_guard<std::mutex> hold(g_extras_mutex);
    g_extras.push_back(std::move(extra));
}

void WriteSettingToDict(BencodedDict& dict, const SettingEntry& e) {
    dict.Erase(e.key);
    // A text with a store only passes through on its way to what the store keeps.
    if (e.textStore != nullptr) return;
    SetStoredValue(dict, e);
}

int LoadBencodedFile(const char* path, BencEntity* entity) {
    return BencEntity::ParseFile(entity, path);
}

int LoadSettings() {
    int result;
    {
        NetworkLockHolder lock;
        g_load_state = kSettingsLoadAttempted;
        std::unique_ptr<char, decltype(&free)> path(GetStorageFilePath(kSettingsFileName), free);
        CurrentSettings current;
        if (path) ReadCurrentSettings(path.get(), &current);
        result = current.result;
        if (result == GUARDED_LOAD_OK) g_load_state = kSettingsFileLoaded;
        g_lost_to_damage = current.main_damaged && !current.from_old;
        if (g_lost_to_damage) LogSettingsReset(path.get());
        const BencodedDict* stored = current.Stored();
        // A first start has no file yet: nothing is wrong with that.
        NotifyAboutSettingsFileAvailability(result == GUARDED_LOAD_OK ||
                                            result == GUARDED_LOAD_MISSING);
        if (stored != nullptr)
            for (const SettingsFileExtra& extra : Extras())
                if (extra.load) extra.load(*stored);
        ForEachSetting([&](uint32_t, SettingEntry& e) { LoadEntry(e, stored); });
        LoadComputerId(stored);
    }
    // Listeners may take the core lock, which is never taken inside the
    // network lock.
    GetSettingsCoreLink().NotifySettingsLoaded();
    g_last_load_result.store(result);
    return result;
}

int GetSettingsLoadResult() {
    return g_last_load_result.load();
}

int GetSettingsSaveError() {
    return g_last_save_error.load();
}

void MarkSettingsLoaded() {
    g_settings_loaded = true;
}

bool SaveSettings(Env& env) {
    NetworkLockHolder lock;
    if (!g_settings_loaded) {
        SOFT_ASSERT(!"settings saved before they were loaded");
        return false;
    }
    std::string path = MakeStoragePath(kSettingsFileName);
    if (path.empty()) {
        g_last_save_error.store(ENOENT);
        NotifyAboutSettingsFileAvailability(false);
        return false;
    }
    CurrentSettings current;
    ReadCurrentSettings(path, &current);
    if (current.main_damaged && !ClearDamagedFile(path, env)) {
        g_last_save_error.store(errno);
        LogAlways("Settings not saved: \"%s\" is damaged and is kept as it is", path.c_str());
        NotifyAboutSettingsFileAvailability(false);
        return false;
    }
    BencodedDict dict;
    if (current.Stored() != nullptr) dict.MoveFrom(current.parsed.value);
    for (const char* guard : kGuardKeys) dict.Erase(guard);

    ApplyPendingTextStores();
    ForEachSetting([&](uint32_t, SettingEntry& e) { WriteSettingToDict(dict, e); });
    for (const SettingsFileExtra& extra : Extras())
        if (extra.save) extra.save(dict);
    ByteVector bytes = BencEntity::SerializeToByteVector(dict);

    if (!g_folder_created_by_save) {
        g_folder_created_by_save = true;
        CreateStorageFolder();
    }
    ProcessGeneralSettings()->settings_saved_systime.store(static_cast<int32_t>(time(nullptr)));
    ParsedFile check;
    bool ok = SaveGuardedFile(path.c_str(), bytes, ParseSettingsContent, &check, env);
    g_last_save_error.store(ok ? 0 : errno);
    if (!ok)
        LogAlways("Can't save the settings file %s: %s", path.c_str(), strerror(g_last_save_error));
    NotifyAboutSettingsFileAvailability(ok);
    // Duplicates stay in the file until a save succeeds; only then are they repaired.
    if (ok && current.parsed.duplicated_keys != 0) {
        LogAlways("Settings integrity check failed (duplicate keys: %d count: %d), repaired: %s",
                  current.parsed.duplicated_keys, current.parsed.surplus_copies, path.c_str());
    }
    return ok;
}

void NotifyAboutSettingsFileAvailability(bool ok) {
    GetSettingsCoreLink().RunInMessageThread([ok] { ReportAvailability(ok); });
}

int GetSettingsLoadState() {
    return g_load_state;
}

int64_t GetInstallTime() {
    std::atomic<int64_t>& installed = ProcessGeneralSettings()->install_time;
    int64_t expected = 0;
    installed.compare_exchange_strong(expected, GetCachedWallSeconds());
    return installed.load();
}

std::string GetFilesDefaultPath() {
    std::string path = ProcessGeneralSettings()->files_default_path.Copy();
    return path.empty() ? GetUserDownloadsFolder() : path;
}

void StoreFilesDefaultPath(const std::string& path) {
    ProcessGeneralSettings()->files_default_path.Set(path);
    SaveSettings();
}

void StoreFoldersStoragePath(const std::string& path) {
    ProcessGeneralSettings()->folders_storage_path.Set(path);
    SaveSettings();
}

void ResetSettingsFileState() {
    NetworkLockHolder lock;
    g_load_state = kSettingsNeverLoaded;
    g_settings_loaded = false;
    g_folder_created_by_save = false;
    g_lost_to_damage = false;
}
