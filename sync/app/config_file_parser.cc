// The configuration file's grammar: a yajl callback parser driving a stack of
// contexts, one per open map, array or key.
#include "sync/app/config_file_parser.h"

#include <sys/socket.h>
#include <yajl/yajl_parse.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <typeinfo>

#include "sync/api/advanced_settings.h"
#include "sync/app/config_file.h"
#include "sync/app/wndmain.h"
#include "sync/gui/desktop_ui_flags.h"
#include "sync/http/webui_config_values.h"
#include "sync/http/webui_settings.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/net/sock_addr_parse.h"
#include "sync/util/strfmt.h"
#include "sync/util/string/utf8.h"
#include "sync/util/util_helpers.h"

namespace {

// Turns the text of a configuration file into fields of a SyncConfig and gives up at the first
// thing it does not accept. Parse feeds the bytes to yajl, whose callbacks push a Context for a
// key, give it a new code when its value opens a map or a list, and pop it when the value ends.
// OnMapKey checks a name and its section, OnValue checks the type, and the Store methods write the
// result. Fields are written as they are met, so a parse that fails can leave earlier ones set.
// Folder secrets are checked last, once the text has been read to its end.
enum JsonType : int {
    kJsonString = 0,
    kJsonInteger = 1,
    kJsonBoolean = 2,
    kJsonMap = 3,
    kJsonArray = 4
};

// Where in the file a key stands. The codes are tested as bits against KeyRow::mask, so the three
// address lists count as inside folder_config: 513, 514 and 515 each hold the bit 512, and "addr"
// with mask 512 passes under "trackers" because 512 & 513 is 512. A new section needs a bit of its
// own, or keys would pass in places where they do not belong.
enum Section : int32_t {
    kGlobal = 16,
    kWebui = 32,
    kFolderEntry = 64,
    kKnownHosts = 128,
    kDirWhitelist = 256,
    kFolderConfig = 512,
    kTrackers = 513,
    kRelays = 514,
    kPushProxies = 515,
    kManagement = 1024,
    kTags = 1025,
};

// The bit that kFolderConfig, kTrackers, kRelays and kPushProxies share. Testing it catches the
// map and its three lists at once, where comparing with kFolderConfig would catch the map alone.
constexpr int32_t kFolderConfigBit = 0x200;

// One key the file may hold: its exact name, the one JsonType its value must have, and the section
// it is allowed in.
struct KeyRow {
    const char* name;
    int type;
    int32_t mask;
};

// A row here only lets a key through the checks. Its value is stored by the branch for its name in
// the Store method of its section, or by a start-of-map or start-of-array branch, and a key with a
// row but no such branch is refused when its value comes.
constexpr KeyRow kKeys[] = {
    {"device_name", kJsonString, kGlobal},
    {"use_gui", kJsonBoolean, kGlobal},
    {"agree_to_EULA", kJsonString, kGlobal},
    {"check_for_updates", kJsonBoolean, kGlobal},
    {"display_new_version", kJsonBoolean, kGlobal},
    {"listening_port", kJsonInteger, kGlobal},
    {"storage_path", kJsonString, kGlobal},
    {"pid_file", kJsonString, kGlobal},
    {"upload_limit", kJsonInteger, kGlobal},
    {"download_limit", kJsonInteger, kGlobal},
    {"use_upnp", kJsonBoolean, kGlobal},
    {"autostart", kJsonBoolean, kWebui},
    {"listen", kJsonString, kWebui},
    {"login", kJsonString, kWebui},
    {"password", kJsonString, kWebui},
    {"allow_empty_password", kJsonBoolean, kWebui},
    {"ssl_certificate", kJsonString, kWebui},
    {"ssl_private_key", kJsonString, kWebui},
    {"force_https", kJsonBoolean, kWebui},
    {"password_hash", kJsonString, kWebui},
    {"password_hash_unified", kJsonString, kWebui},
    {"password_hash_salt_unified", kJsonString, kWebui},
    {"secret", kJsonString, kFolderEntry},
    {"dir", kJsonString, kFolderEntry},
    {"use_relay_server", kJsonBoolean, kFolderEntry},
    {"use_tracker", kJsonBoolean, kFolderEntry},
    {"overwrite_changes", kJsonBoolean, kFolderEntry},
    {"search_lan", kJsonBoolean, kFolderEntry},
    {"use_sync_trash", kJsonBoolean, kFolderEntry},
    {"selective_sync", kJsonBoolean, kFolderEntry},
    {"shared_folders", kJsonArray, kGlobal},
    {"dir_whitelist", kJsonArray, kWebui},
    {"known_hosts", kJsonArray, kFolderEntry},
    {"webui", kJsonMap, kGlobal},
    {"directory_root", kJsonString, kGlobal},
    {"directory_root_policy", kJsonString, kGlobal},
    {"context", kJsonString, kWebui},
    {"cmd_pipe_name", kJsonString, kGlobal},
    {"proxy_type", kJsonString, kGlobal},
    {"proxy_addr", kJsonString, kGlobal},
    {"proxy_port", kJsonInteger, kGlobal},
    {"proxy_auth", kJsonBoolean, kGlobal},
    {"proxy_resolve", kJsonBoolean, kGlobal},
    {"proxy_username", kJsonString, kGlobal},
    {"proxy_password", kJsonString, kGlobal},
    {"folder_config", kJsonMap, kGlobal},
    {"trackers", kJsonArray, kFolderConfig},
    {"relays", kJsonArray, kFolderConfig},
    {"mobile_push_proxies", kJsonArray, kFolderConfig},
    {"addr", kJsonString, kFolderConfig},
    {"addr6", kJsonString, kFolderConfig},
    {"management_server", kJsonMap, kGlobal},
    {"host", kJsonString, kManagement},
    {"cert_authority_fingerprint", kJsonString, kManagement},
    {"disable_cert_check", kJsonBoolean, kManagement},
    {"bootstrap_token", kJsonString, kManagement},
    {"tags", kJsonMap, kGlobal},
};

// Names still accepted so that a file using them loads: OnMapKey logs a warning and OnValue drops
// the value. This holds for a string, a whole number or a boolean; a map, a list, null or a
// fraction under such a name still stops the parse.
const char* const kDeprecatedKeys[] = {"lan_use_tcp", "use_dht", "folder_defaults.use_dht",
                                       "max_msg_size", "management_storage"};

// Indexed by JsonType, so the words must stay in the order of that enum.
const char* const kTypeWords[] = {"string", "integer", "boolean", "map", "array"};

// Compares whole names with case, and gives null for a name without a row. That is not yet an
// error, as the name may still be a per-folder or an advanced setting.
const KeyRow* FindKeyRow(const std::string& name) {
    for (const KeyRow& row : kKeys)
        if (name == row.name) return &row;
    return nullptr;
}

bool IsDeprecated(const std::string& name) {
    return std::any_of(std::begin(kDeprecatedKeys), std::end(kDeprecatedKeys),
                       [&](const char* key) { return name == key; });
}

// Matches a whole code and not its bits, so 513 gives the trackers label and not that of
// folder_config. The texts go into messages that tell the user where a misplaced key belongs.
const char* SectionLabel(int32_t mask) {
    switch (mask) {
        case kGlobal:
            return "global config section";
        case kWebui:
            return "webui config section";
        case kFolderEntry:
            return "folder config section";
        case kKnownHosts:
            return "hosts config section";
        case kFolderConfig:
            return "folder_config configuration section";
        case kTrackers:
            return "trackers configuration section";
        case kRelays:
            return "relays configuration section";
        case kPushProxies:
            return "mobile_proxies configuration section";
        case kManagement:
            return "management_server configuration section";
        default:
            return "";
    }
}

// Spelled out as ASCII ranges, so the process locale has no say in it. "OS_1" passes, while "os",
// "A-B" and the empty name do not.
bool IsTagName(const std::string& name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// The JSON type an advanced setting's kind asks for. Raw text holds a text,
// so it is written as a string like Text.
int JsonTypeOfKind(int kind) {
    if (kind == kSettingText || kind == kSettingRawText) return kJsonString;
    if (kind == kSettingBool) return kJsonBoolean;
    // Every other kind is written in the file as a whole number.
    return kJsonInteger;
}

// Where a line break counts, and which character of its line an offset is.
void LineAndColumn(const unsigned char* text, size_t offset, int* line, int* column) {
    *line = 1;
    *column = 1;
    for (size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++*line;
            *column = 1;
        } else {
            ++*column;
        }
    }
}

constexpr int64_t kMaxPort = 65535;

// SyncSecret::Create logs each refusal. Before the log file is open the log
// writes to the console, where the parse reports the refusal itself, in one
// clear line: meanwhile the log keeps its lines in memory only.
class QuietConsoleLog {
public:
    // Mutes only a log that is open and has no file name. One that writes to a file, or is not
    // open at all, is left as it is.
    QuietConsoleLog() : muted_(LogGetFileName().empty() && GetProcessLog().IsOpen()) {
        if (muted_) GetProcessLog().Open("", "");
    }
    // Undoes the constructor's change, and only if there was one, on every way out of the scope.
    ~QuietConsoleLog() {
        if (muted_) GetProcessLog().Open("", "_");
    }
    // A copy would reopen the log a second time, at the end of its own life.
    QuietConsoleLog(const QuietConsoleLog&) = delete;
    QuietConsoleLog& operator=(const QuietConsoleLog&) = delete;

private:
    // Decided once in the constructor and not asked again, because by the time of the destructor
    // the log has been reopened by this very object.
    bool muted_;
};

// A text for a message, its zero bytes written as JSON writes them.
std::string ShowZeroBytes(const std::string& text) {
    std::string shown;
    for (char c : text) {
        if (c == '\0')
            shown += "\\u0000";
        else
            shown += c;
    }
    return shown;
}

// Both ends belong to the range.
bool InRange(int64_t value, int64_t low, int64_t high) {
    return value >= low && value <= high;
}

}  // namespace

SyncConfig::ConfigParser::ConfigParser(SyncConfig* config) : config_(config) {}

SyncConfig::ConfigParser::~ConfigParser() = default;

// Returns false so that a callback can end with "return Stop(...)". The false reaches yajl as 0,
// which makes it cancel the parse, and Parse then leaves the message set here as the result. A
// later call replaces an earlier message.
bool SyncConfig::ConfigParser::Stop(std::string message) {
    config_->error_text = std::move(message);
    return false;
}

bool SyncConfig::ConfigParser::StopInvalidNumber(const std::string& key, int64_t number) {
    return Stop(Strfmt_String("Invalid value '%lld' for key '%s'", static_cast<long long>(number),
                              key.c_str()));
}

// Needs an id that PerFolderId has found, not a negative one. Only the exact types string, int and
// bool have a form in the file; for the rest -1 tells CheckKeyType to refuse the key.
int SyncConfig::ConfigParser::PerFolderJsonType(int64_t id) const {
    const std::type_info& type = config_->root_settings->GetType(static_cast<uint64_t>(id));
    if (type == typeid(std::string)) return kJsonString;
    if (type == typeid(int)) return kJsonInteger;
    if (type == typeid(bool)) return kJsonBoolean;
    return -1;
}

// Names are looked up in root_settings, while StoreGlobal writes the values through
// config_->settings. A negative result means there is no such setting.
int64_t SyncConfig::ConfigParser::PerFolderId(const std::string& name) const {
    return config_->root_settings->FindId(name);
}

// Judges the name alone: 0 is refused with the message set, 1 is known, 2 is known but deprecated.
// Whether the key may stand in this section is left to CheckKeyContext.
int SyncConfig::ConfigParser::CheckKey(const std::string& name) {
    // Inside "tags" the user makes up the names, so the tables are not consulted. Ordinary keys
    // such as "host" fail there because of their small letters.
    if (!stack_.empty() && stack_.back().code == kTags) {
        if (IsTagName(name)) return 1;
        Stop(Strfmt_String("Invalid tag name '%s' (allowed charachters: A..Z,0..9,_)",
                           name.c_str()));
        return 0;
    }
    if (FindKeyRow(name) != nullptr) return 1;
    if (PerFolderId(name) >= 0 || config_->advanced.HasKey(name)) return 1;
    if (IsDeprecated(name)) return 2;
    Stop(Strfmt_String("Invalid key '%s'", name.c_str()));
    return 0;
}

// Called for a key when it is read, and again when its value opens a map or a list. By then the
// code of the context may have changed, so a list inside known_hosts is refused: the key's mask 64
// and the code 128 share no bit.
bool SyncConfig::ConfigParser::CheckKeyContext(const std::string& name, int32_t code) {
    if (code == kTags) return true;
    const KeyRow* row = FindKeyRow(name);
    if (row != nullptr && (row->mask & code) != 0) return true;
    // Per-folder and advanced settings have no row and belong at the top level only. The row is
    // tried first, so a name that has both can also stand in the section of its row.
    if (PerFolderId(name) >= 0 || config_->advanced.HasKey(name)) {
        if (code == kGlobal) return true;
        return Stop(Strfmt_String("Invalid key context: '%s' must be in %s", name.c_str(),
                                  SectionLabel(kGlobal)));
    }
    if (row == nullptr) return Stop(Strfmt_String("Invalid key '%s'", name.c_str()));
    return Stop(Strfmt_String("Invalid key context: '%s' must be in %s", name.c_str(),
                              SectionLabel(row->mask)));
}

// The type in the key's row is enough when it fits. Otherwise a setting of the same name can still
// accept the value by its own type, and it is then the setting's type that the message names.
bool SyncConfig::ConfigParser::CheckKeyType(const std::string& name, int type, int32_t code) {
    if (code == kTags) {
        if (type == kJsonString) return true;
        return Stop(
            Strfmt_String("Invalid type for tag '%s' (only string value allowed)", name.c_str()));
    }
    const KeyRow* row = FindKeyRow(name);
    if (row != nullptr && row->type == type) return true;
    int expected = -1;
    bool known = row != nullptr;
    int64_t id = PerFolderId(name);
    const AdvancedSettings& advanced = config_->advanced;
    if (id >= 0) {
        known = true;
        expected = PerFolderJsonType(id);
        if (expected == type) return true;
    } else if (advanced.HasKey(name)) {
        known = true;
        expected = JsonTypeOfKind(advanced.GetKeyType(name));
        if (expected == type) return true;
    } else if (row != nullptr) {
        expected = row->type;
    }
    // A per-folder setting of a type the file cannot hold (lists, numbers
    // with fractions, durations) is refused as an unknown key.
    if (!known || expected < 0) return Stop(Strfmt_String("Invalid key '%s'", name.c_str()));
    return Stop(
        Strfmt_String("Invalid key type: '%s' must be %s", name.c_str(), kTypeWords[expected]));
}

bool SyncConfig::ConfigParser::Parse(const unsigned char* bytes, size_t length) {
    // Static because yajl keeps the pointer and does not copy the table. The order is that of the
    // yajl_callbacks fields. The null entry is the raw number callback: were it set, yajl would
    // send all numbers there and OnInteger and OnDouble would not be called.
    static const yajl_callbacks kCallbacks = {
        [](void* self) { return static_cast<ConfigParser*>(self)->OnNull() ? 1 : 0; },
        [](void* self, int value) {
            return static_cast<ConfigParser*>(self)->OnBoolean(value != 0) ? 1 : 0;
        },
        [](void* self, long long value) {
            return static_cast<ConfigParser*>(self)->OnInteger(value) ? 1 : 0;
        },
        [](void* self, double value) {
            return static_cast<ConfigParser*>(self)->OnDouble(value) ? 1 : 0;
        },
        nullptr,
        [](void* self, const unsigned char* text, size_t size) {
            return static_cast<ConfigParser*>(self)->OnString(reinterpret_cast<const char*>(text),
                                                              size)
                       ? 1
                       : 0;
        },
        [](void* self) { return static_cast<ConfigParser*>(self)->OnStartMap() ? 1 : 0; },
        [](void* self, const unsigned char* text, size_t size) {
            return static_cast<ConfigParser*>(self)->OnMapKey(reinterpret_cast<const char*>(text),
                                                              size)
                       ? 1
                       : 0;
        },
        [](void* self) { return static_cast<ConfigParser*>(self)->OnEndMap() ? 1 : 0; },
        [](void* self) { return static_cast<ConfigParser*>(self)->OnStartArray() ? 1 : 0; },
        [](void* self) { return static_cast<ConfigParser*>(self)->OnEndArray() ? 1 : 0; },
    };
    yajl_handle handle = yajl_alloc(&kCallbacks, nullptr, this);
    if (handle == nullptr) return Stop("Out of memory");
    // Has to come before yajl_parse. It lets the file hold comments, which plain JSON does not
    // allow.
    yajl_config(handle, yajl_allow_comments, 1);
    // Becomes true only when the outermost map closes, and so tells a whole file from one that was
    // cut off.
    done_ = false;
    bool result = true;
    // The list may hold folders from before this call. Remembering its length keeps
    // CheckFolderSecrets to the entries this text adds.
    const size_t firstFolder = config_->shared_folders.size();
    yajl_status status = yajl_parse(handle, bytes, length);
    // A callback returned 0, so Stop has already set the message and only the result is left to
    // record.
    if (status == yajl_status_client_canceled) {
        result = false;
    } else if (status == yajl_status_error) {
        // The short form: the verbose one quotes the input, which may hold a
        // password or a folder secret.
        unsigned char* error = yajl_get_error(handle, 0, bytes, length);
        std::string text = error ? reinterpret_cast<const char*>(error) : "parse error";
        // The text was copied just before. The buffer is yajl's and must be freed through the
        // handle, so before yajl_free below.
        if (error) yajl_free_error(handle, error);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        int line = 0;
        int column = 0;
        // The min keeps the count inside the buffer, which LineAndColumn reads without a check of
        // its own.
        LineAndColumn(bytes, std::min(yajl_get_bytes_consumed(handle), length), &line, &column);
        result = Stop(Strfmt_String("%s (line %d, column %d)", text.c_str(), line, column));
    } else if (!done_) {
        // yajl_parse reports success for text that just stops, since more could follow in another
        // call. An input like { "webui": { arrives here with done_ still false.
        if (config_->error_text.empty())
            config_->error_text = "Unexpected end of config file (are you missing '}') ?";
        result = false;
    } else {
        // Refused with the file rather than when the running core adds the
        // folder, where the start would have succeeded and only the log told.
        result = CheckFolderSecrets(firstFolder);
    }
    yajl_free(handle);
    return result;
}

void SyncConfig::ConfigParser::Push(int32_t code, std::string name) {
    Context context;
    context.code = code;
    context.name = std::move(name);
    stack_.push_back(std::move(context));
}

bool SyncConfig::ConfigParser::OnNull() {
    // Null is not a value for any key, deprecated ones included. An empty stack means it stands
    // outside the outermost map.
    if (stack_.empty()) return Stop("Invalid null value");
    return Stop(Strfmt_String("Invalid value for key '%s'", stack_.back().name.c_str()));
}

// A number with a fraction or an exponent comes here whatever its value, so 8888.0 is refused for
// listening_port although 8888 is fine.
bool SyncConfig::ConfigParser::OnDouble(double value) {
    if (stack_.empty()) return Stop(Strfmt_String("Invalid value %f", value));
    return Stop(Strfmt_String("Invalid value %f for key '%s'", value, stack_.back().name.c_str()));
}

bool SyncConfig::ConfigParser::OnBoolean(bool value) {
    if (stack_.empty()) return Stop(Strfmt_String("Invalid key '%s'", value ? "true" : "false"));
    return OnValue(kJsonBoolean, value, 0, std::string());
}

bool SyncConfig::ConfigParser::OnInteger(int64_t value) {
    if (stack_.empty())
        return Stop(Strfmt_String("Invalid key '%lld'", static_cast<long long>(value)));
    return OnValue(kJsonInteger, false, value, std::string());
}

bool SyncConfig::ConfigParser::OnString(const char* text, size_t length) {
    // yajl passes a pointer into its text with a length and no ending zero, so the length must be
    // used.
    std::string value(text, length);
    if (stack_.empty()) return Stop(Strfmt_String("Invalid key '%s'", value.c_str()));
    return OnValue(kJsonString, false, 0, value);
}

// The common end of the string, integer and boolean callbacks. Only the argument that belongs to
// the type means something, and the others are fillers. The stack must not be empty, which the
// callers have checked.
bool SyncConfig::ConfigParser::OnValue(int type, bool flag, int64_t number,
                                       const std::string& text) {
    // The key's context goes first, so that the Store methods find the enclosing map on top of the
    // stack. StoreFolderEntry and StoreAddress rely on this.
    Context top = std::move(stack_.back());
    stack_.pop_back();
    // Comes before the type check, which would refuse these names as unknown.
    if (IsDeprecated(top.name)) return true;
    // Every text ends up as a C string (a path, a name, a secret), where a
    // zero byte would cut it short without a word.
    if (type == kJsonString && text.find('\0') != std::string::npos)
        return Stop(
            Strfmt_String("Invalid value for key '%s': it holds \\u0000", top.name.c_str()));
    // An item has no key of its own and arrives under the name of its list, whose row asks for an
    // array, so a string would fail the type check. An item that is not a string does go through
    // that check and is refused there.
    bool listItem = type == kJsonString && (top.code == kKnownHosts || top.code == kDirWhitelist);
    if (!listItem && !CheckKeyType(top.name, type, top.code)) return false;
    switch (top.code) {
        case kGlobal:
            return StoreGlobal(top.name, type, flag, number, text);
        case kWebui:
            return StoreWebui(top.name, type, flag, text);
        case kFolderEntry:
            return StoreFolderEntry(top.name, type, flag, text);
        case kKnownHosts:
            if (type != kJsonString) break;
            // Put back because the list is still open: the next item and OnEndArray both need its
            // context.
            stack_.push_back(std::move(top));
            // The list is on top again, so the one below it is the shared_folders context, which
            // gathers the folder entry being read.
            if (stack_.size() >= 2) stack_[stack_.size() - 2].folder.known_hosts.push_back(text);
            return true;
        case kDirWhitelist:
            if (type != kJsonString) break;
            // Put back for the next item, as with known_hosts. These texts go straight into the
            // config, because the list belongs to no entry.
            stack_.push_back(std::move(top));
            config_->dir_whitelist.push_back(text);
            return true;
        case kManagement:
            return StoreManagement(top.name, type, flag, text);
        case kTags:
            config_->management_server->tags.emplace(top.name, text);
            return true;
        default:
            // The bit sends strings from folder_config itself here as well as those from its
            // lists. StoreAddress tells them apart.
            if ((top.code & kFolderConfigBit) != 0 && type == kJsonString)
                return StoreAddress(top.name, top.code, text);
            break;
    }
    return Stop(Strfmt_String("Invalid key '%s'", top.name.c_str()));
}

// Tries the per-folder settings, then the advanced ones, then the config's own fields. The first
// place that knows the name takes the value, and the later ones do not see it.
bool SyncConfig::ConfigParser::StoreGlobal(const std::string& key, int type, bool flag,
                                           int64_t number, const std::string& text) {
    SyncConfig& c = *config_;
    int64_t id = PerFolderId(key);
    if (id >= 0) {
        // A value that is read-only already (an earlier file, or a definition
        // that may not change) is logged by the layer and kept.
        uint64_t uid = static_cast<uint64_t>(id);
        if (type == kJsonBoolean)
            c.settings->Set<bool>(uid, flag, true);
        else if (type == kJsonInteger && !InRange(number, INT32_MIN, INT32_MAX))
            return StopInvalidNumber(key, number);
        else if (type == kJsonInteger)
            c.settings->Set<int>(uid, static_cast<int32_t>(number), true);
        else
            c.settings->Set<std::string>(uid, text, true);
        return true;
    }
    AdvancedSettings& advanced = c.advanced;
    if (advanced.HasKey(key)) {
        // The middle condition does the storing for an integer, and fails only if SetInt refuses
        // the number. The last one then has to leave integers out, or a number just stored would
        // be overwritten with the empty text that comes along with it.
        if (type == kJsonBoolean)
            advanced.SetBool(key, flag);
        else if (type == kJsonInteger && !advanced.SetInt(key, number))
            return StopInvalidNumber(key, number);
        else if (type != kJsonInteger)
            advanced.SetValue(key, text);
        return true;
    }
    if (type == kJsonBoolean) {
        // The three fields below are given 1 or 0 in place of the flag.
        int32_t tri = flag ? 1 : 0;
        if (key == "check_for_updates")
            c.check_for_updates = tri;
        else if (key == "display_new_version")
            c.display_new_version = tri;
        else if (key == "use_upnp")
            c.use_upnp = tri;
        else if (key == "use_gui")
            c.use_gui = c.tray = flag;
        else if (key == "proxy_auth")
            c.proxy_auth = flag;
        else if (key == "proxy_resolve")
            c.proxy_resolve = flag;
        else
            return Stop(Strfmt_String("Invalid key '%s'", key.c_str()));
        return true;
    }
    if (type == kJsonInteger) {
        // The range is checked on the whole number: cut to 32 bits first,
        // 4294976184 would pass as port 8888.
        int32_t* field = nullptr;
        // The limit for the two port keys; the transfer limits raise it. So 65536 is refused as a
        // listening_port but accepted as an upload_limit. Zero is allowed for all four, and
        // negative numbers for none.
        int64_t high = kMaxPort;
        if (key == "listening_port") {
            field = &c.listening_port;
        } else if (key == "download_limit") {
            field = &c.download_limit;
            high = INT32_MAX;
        } else if (key == "upload_limit") {
            field = &c.upload_limit;
            high = INT32_MAX;
        } else if (key == "proxy_port") {
            field = &c.proxy_port;
        } else {
            return Stop(Strfmt_String("Invalid key '%s'", key.c_str()));
        }
        if (!InRange(number, 0, high)) return StopInvalidNumber(key, number);
        *field = static_cast<int32_t>(number);
        return true;
    }
    if (key == "device_name") {
        // Counts bytes, not letters, so a name outside ASCII reaches the limit sooner. A name of
        // exactly the limit is accepted.
        if (text.size() > kMaxDeviceNameBytes)
            return Stop(Strfmt_String("Invalid value for key '%s': longer than %d bytes",
                                      key.c_str(), static_cast<int>(kMaxDeviceNameBytes)));
        c.device_name = text;
    } else if (key == "storage_path")
        c.storage_path = text;
    else if (key == "agree_to_EULA")
        c.agree_to_EULA = text;
    else if (key == "proxy_type")
        c.proxy_type = text;
    else if (key == "proxy_addr")
        c.proxy_addr = text;
    else if (key == "proxy_username")
        c.proxy_username = text;
    else if (key == "proxy_password")
        c.proxy_password = text;
    else if (key == "directory_root")
        c.directory_root = text;
    else if (key == "cmd_pipe_name")
        c.cmd_pipe_name = text;
    else if (key == "pid_file")
        SetPidFilePath(text);
    else if (key == "directory_root_policy") {
        // The words are matched exactly. Anything else stops the parse, and policy_given stays as
        // it was.
        if (text == "all")
            c.directory_root_policy = 0;
        else if (text == "belowroot")
            c.directory_root_policy = 1;
        else
            return Stop(
                Strfmt_String("Invalid value '%s' for key '%s'", text.c_str(), key.c_str()));
        // Records that the file named a policy, which the number alone would not show.
        c.policy_given = true;
    } else {
        return Stop(Strfmt_String("Invalid key '%s'", key.c_str()));
    }
    return true;
}

bool SyncConfig::ConfigParser::StoreWebui(const std::string& key, int type, bool flag,
                                          const std::string& text) {
    SyncConfig& c = *config_;
    if (type == kJsonBoolean) {
        if (key == "force_https")
            c.force_https = flag;
        else if (key == "autostart")
            c.autostart = flag;
        else if (key == "allow_empty_password")
            c.SettingsFileWebuiRecord().SetAllowEmptyPassword(flag);
        else
            return Stop(Strfmt_String("Invalid key '%s'", key.c_str()));
        return true;
    }
    if (type != kJsonString) return Stop(Strfmt_String("Invalid key '%s'", key.c_str()));
    // Stays null for keys that are not credentials, which then go on to the branches further down.
    std::string* credential = nullptr;
    if (key == "login")
        credential = &c.login;
    else if (key == "password")
        credential = &c.password;
    else if (key == "password_hash")
        credential = &c.password_hash;
    else if (key == "password_hash_unified")
        credential = &c.password_hash_unified;
    else if (key == "password_hash_salt_unified")
        credential = &c.password_hash_salt_unified;
    if (credential != nullptr) {
        *credential = text;
        // One flag for the five keys, set even when the text is empty. It tells that the file
        // spoke about credentials, not that they are complete.
        c.credentials_given = true;
    } else if (key == "listen") {
        c.listen = text;
        // Kept apart from the text, so that an empty "listen" can be told from none.
        c.listen_given = true;
    } else if (key == "ssl_certificate") {
        c.ssl_certificate = text;
    } else if (key == "ssl_private_key") {
        c.ssl_private_key = text;
    } else if (key == "context") {
        c.SettingsFileWebuiRecord().SetContext(text);
    } else {
        return Stop(Strfmt_String("Invalid key '%s'", key.c_str()));
    }
    return true;
}

bool SyncConfig::ConfigParser::StoreFolderEntry(const std::string& key, int type, bool flag,
                                                const std::string& text) {
    // OnValue has taken the key's context off, so the top is the shared_folders context. Its
    // folder gathers the values until OnEndMap checks and stores the entry.
    if (stack_.empty()) return Stop(Strfmt_String("Invalid key '%s'", key.c_str()));
    SharedFolder& folder = stack_.back().folder;
    if (type == kJsonString) {
        if (key == "secret")
            folder.secret = text;
        else if (key == "dir")
            folder.dir = text;
        else
            return Stop(Strfmt_String("Invalid key '%s'", key.c_str()));
        return true;
    }
    if (type != kJsonBoolean) return Stop(Strfmt_String("Invalid key '%s'", key.c_str()));
    if (key == "use_relay_server")
        folder.use_relay_server = flag;
    else if (key == "use_tracker")
        folder.use_tracker = flag;
    else if (key == "overwrite_changes")
        folder.overwrite_changes = flag;
    else if (key == "search_lan")
        folder.search_lan = flag;
    else if (key == "use_sync_trash")
        folder.use_sync_trash = flag;
    else if (key == "selective_sync")
        folder.selective_sync = flag;
    else
        return Stop(Strfmt_String("Invalid key '%s'", key.c_str()));
    return true;
}

bool SyncConfig::ConfigParser::StoreManagement(const std::string& key, int type, bool flag,
                                               const std::string& text) {
    // Follows the pointer without a test, as the tags case in OnValue does, so management_server
    // must exist before a file is parsed.
    HVN& server = *config_->management_server;
    if (type == kJsonBoolean && key == "disable_cert_check") {
        server.disable_cert_check = flag;
        return true;
    }
    if (type != kJsonString) return Stop(Strfmt_String("Invalid key '%s'", key.c_str()));
    if (key == "host") {
        server.host = text;
    } else if (key == "bootstrap_token") {
        server.bootstrap_token = text;
    } else if (key == "cert_authority_fingerprint") {
        ByteVector bytes;
        // The cast keeps bytes above 127 from reaching isxdigit as negative numbers, for which its
        // behaviour is undefined.
        bool hex = std::all_of(text.begin(), text.end(),
                               [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; });
        // The digits must come in pairs and all be used: "AB12" makes 2 bytes and 2 * 2 equals its
        // 4 characters. "ABC" fails on its odd length and "AB:123" on the colon, both before the
        // conversion is tried.
        if (text.size() % 2 != 0 || !hex || HexToByteVector(text, bytes) * 2 != text.size())
            return Stop(
                Strfmt_String("Invalid value '%s' for key '%s'", text.c_str(), key.c_str()));
        server.cert_authority_fingerprint = std::make_shared<ByteVector>(std::move(bytes));
    } else {
        return Stop(Strfmt_String("Invalid key '%s'", key.c_str()));
    }
    return true;
}

bool SyncConfig::ConfigParser::StoreAddress(const std::string& key, int32_t code,
                                            const std::string& text) {
    // Only addr and addr6 inside an entry of one of the three lists name an
    // address; the entry's context collects them until its map closes.
    if (code == kFolderConfig || stack_.empty() || !stack_.back().isAddressEntry)
        return Stop(Strfmt_String("Invalid key '%s'", key.c_str()));
    // The slot is chosen by the family of the parsed address and not by the key, so an IPv6 text
    // under "addr" fills the ipv6 slot.
    SockAddr address;
    if (!ParseSockAddr(Utf8CheckCopy(text), &address))
        return Stop(Strfmt_String("Invalid value '%s' for key '%s'", text.c_str(), key.c_str()));
    Context& entry = stack_.back();
    if (address.family == AF_INET)
        entry.address.ipv4 = address;
    else
        entry.address.ipv6 = address;
    // Lets OnEndMap skip an entry in which no address was given.
    entry.hasAddress = true;
    return true;
}

// True means stop, the opposite of what Stop returns, and the message is then already set. It is
// asked at each key and before each folder secret, so a long file can be abandoned midway.
bool SyncConfig::ConfigParser::StopWhenAskedTo() {
    if (!IsTerminationRequested()) return false;
    Stop("Stopped by a termination signal");
    return true;
}

bool SyncConfig::ConfigParser::OnMapKey(const char* text, size_t length) {
    if (StopWhenAskedTo()) return false;
    std::string key(text, length);
    if (key.find('\0') != std::string::npos)
        return Stop(Strfmt_String("Invalid key '%s'", ShowZeroBytes(key).c_str()));
    if (stack_.empty())
        return Stop(Strfmt_String("Unexpected key '%s'. Must be inside {  }", key.c_str()));
    // Otherwise the last value would win without a word, and the user would
    // not learn which of the two the program took.
    if (!stack_.back().keys.insert(key).second)
        return Stop(Strfmt_String("Duplicate key '%s'", key.c_str()));
    // The context is checked for known keys only. A deprecated key has no section to be held to
    // and passes with just the warning.
    switch (CheckKey(key)) {
        case 0:
            return false;
        case 1:
            if (!CheckKeyContext(key, stack_.back().code)) return false;
            break;
        default:
            DebugLog(LOG_CORE | LOG_DETAIL2, "Warning: config option '%s' is deprecated",
                     key.c_str());
            break;
    }
    // The key starts with the code of the map it stands in. If its value is a map or a list, the
    // start callback changes that code, and the keys inside then inherit the new one.
    Push(stack_.back().code, key);
    return true;
}

bool SyncConfig::ConfigParser::OnStartMap() {
    // The first map is the file itself and has no key, so it gets a made-up name by which OnEndMap
    // knows it again.
    if (stack_.empty()) {
        Push(kGlobal, "SYNC_CONFIG");
        return true;
    }
    // The top is the key whose value is this map or, in a list, the context of the list. Most
    // sections just change its code, and no further context is pushed.
    Context& top = stack_.back();
    if (!CheckKeyContext(top.name, top.code)) return false;
    if (top.name == "webui")
        top.code = kWebui;
    else if (top.name == "shared_folders") {
        top.code = kFolderEntry;
        // Counted when the entry opens, so the first one is number 1 in a message about it.
        ++top.entriesBegun;
    } else if (top.name == "management_server")
        top.code = kManagement;
    else if (top.name == "tags")
        top.code = kTags;
    else if (top.name == "folder_config")
        top.code = kFolderConfig;
    else if (top.code >= kTrackers && top.code <= kPushProxies && !top.isAddressEntry &&
             (top.name == "trackers" || top.name == "relays" ||
              top.name == "mobile_push_proxies")) {
        // One map per list entry, closed by its own map end.
        int32_t code = top.code;
        Push(code, top.name);
        // Marked through the stack again and not through top, since the push may have moved the
        // contexts that top refers to.
        stack_.back().isAddressEntry = true;
    } else {
        return Stop(Strfmt_String("Invalid type of '%s'. Must not be map", top.name.c_str()));
    }
    return true;
}

bool SyncConfig::ConfigParser::OnEndMap() {
    if (stack_.empty()) return Stop("Unexpected end of map");
    Context& top = stack_.back();
    // The context outlives the entry, because the list may hold more. The code must go back to
    // kGlobal, or the context check would refuse the next entry's map (16 & 64 is 0). Folder and
    // keys are emptied so that no value carries over and "dir" is not taken for a duplicate.
    if (top.code == kFolderEntry) {
        if (!FinishFolderEntry(top.folder, top.entriesBegun)) return false;
        top.code = kGlobal;
        top.folder = SharedFolder();
        top.keys.clear();
        return true;
    }
    // Must come before the test of the folder_config bit below. An entry's code has that bit too,
    // and it would be popped there without its address being stored.
    if (top.isAddressEntry) {
        if (top.hasAddress) AppendAddress(top.code, top.address);
        stack_.pop_back();
        return true;
    }
    if (top.code == kWebui || top.code == kManagement || top.code == kTags ||
        (top.code & kFolderConfigBit) != 0) {
        stack_.pop_back();
        return true;
    }
    // A key's own context also has the code kGlobal, so the name is needed to be sure that this is
    // the end of the file's map.
    if (top.code == kGlobal && top.name == "SYNC_CONFIG") {
        stack_.pop_back();
        if (!stack_.empty()) return Stop("Unexpected end of config");
        done_ = true;
        return true;
    }
    return Stop("Unexpected end of map");
}

// Changes the code of the key's context so that the items are read as those of its list. The code
// of shared_folders stays kGlobal here and becomes kFolderEntry only while the map of an entry is
// open.
bool SyncConfig::ConfigParser::OnStartArray() {
    if (stack_.empty()) return Stop("Unexpected begin of array. Must be inside { }");
    Context& top = stack_.back();
    if (!CheckKeyContext(top.name, top.code)) return false;
    if (top.name == "known_hosts")
        top.code = kKnownHosts;
    else if (top.name == "shared_folders") {
    } else if (top.name == "dir_whitelist")
        top.code = kDirWhitelist;
    else if (top.name == "trackers")
        top.code = kTrackers;
    else if (top.name == "relays")
        top.code = kRelays;
    else if (top.name == "mobile_push_proxies")
        top.code = kPushProxies;
    else
        return Stop(Strfmt_String("Invalid type of '%s'. Must not be array", top.name.c_str()));
    return true;
}

bool SyncConfig::ConfigParser::OnEndArray() {
    if (stack_.empty()) return Stop("Unexpected end of array");
    // Nothing is lost with the context: items and entries were handed on as they were read.
    stack_.pop_back();
    return true;
}

// "dir" is looked at first, so an entry lacking both is told about "dir". A second entry with only
// the dir /a gives: Shared folder entry 2 ("/a") must have a non-empty "secret".
bool SyncConfig::ConfigParser::FinishFolderEntry(const SharedFolder& folder, size_t number) {
    // An entry left out without a word would look to the user like a folder
    // that is shared, and a start without it could remove its folder as
    // unlisted. The secret itself is never shown.
    const char* missing = nullptr;
    if (folder.dir.empty())
        missing = "\"dir\"";
    else if (folder.secret.empty())
        missing = "\"secret\"";
    if (missing != nullptr) {
        const std::string named =
            folder.dir.empty() ? std::string() : Strfmt_String(" (\"%s\")", folder.dir.c_str());
        return Stop(Strfmt_String("Shared folder entry %d%s must have a non-empty %s",
                                  static_cast<int>(number), named.c_str(), missing));
    }
    config_->shared_folders.push_back(folder);
    return true;
}

bool SyncConfig::ConfigParser::CheckFolderSecrets(size_t first) {
    std::vector<SharedFolder>& folders = config_->shared_folders;
    for (size_t i = first; i < folders.size(); ++i) {
        // A key pair each: a file of many folders takes a while.
        if (StopWhenAskedTo()) return false;
        std::shared_ptr<SyncSecret> secret;
        {
            // Lives only for the call to Create, so the log is as before when the result is
            // judged.
            QuietConsoleLog quiet;
            secret = SyncSecret::Create(folders[i].secret);
        }
        if (!secret || !secret->IsValid() || secret->IsMasterFolderSecret())
            return Stop(
                Strfmt_String("Invalid secret for shared folder \"%s\"", folders[i].dir.c_str()));
        // Kept: making a secret costs a key pair, and the folders of the
        // file are matched by it and added with it later.
        folders[i].share_id = secret->GetShareId();
        // Moved last, as the line above still reads the share id through this pointer and the move
        // leaves it empty.
        folders[i].parsed_secret = std::move(secret);
    }
    return true;
}

void SyncConfig::ConfigParser::AppendAddress(int32_t code, const ServerAddress& entry) {
    // Works on a copy, as the entry is const. After the two steps below both slots have a family,
    // so an entry with just an IPv4 address gets the IPv6 "any" address with port 0.
    ServerAddress address = entry;
    // The slot the file left empty holds the "any" address of its family.
    if (address.ipv4.family == 0) address.ipv4 = SockAddr::FromIPv4(0, 0);
    if (address.ipv6.family == 0) {
        static const uint8_t kAny[16] = {};
        address.ipv6 = SockAddr::FromIPv6(kAny, 0);
    }
    // Appends to what the config holds already, in the order of the file.
    if (code == kTrackers)
        config_->trackers.push_back(address);
    else if (code == kRelays)
        config_->relays.push_back(address);
    else if (code == kPushProxies)
        config_->mobile_push_proxies.push_back(address);
}
