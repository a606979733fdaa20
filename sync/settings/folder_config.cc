/*
 * Hands out shared sets of trackers, relays and push proxies by host and keeps them current over
 * HTTPS. A lookup turns a folder key into a host, returns the default configuration when one is
 * installed, and otherwise finds or makes the host's entry in a registry of weak references, so
 * callers must hold the pointer they get. CheckUpdate starts a request when one is due; the reply
 * goes through OnReply to ParseText, which fills the lists. A failed fetch or parse leaves
 * existing lists in use. The valid flag and the last request's time then decide how long to wait.
 */
#include "sync/settings/folder_config.h"

#include <yajl/yajl_tree.h>

#include <map>
#include <utility>
#include <vector>

#include "sync/core/http/http_client.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/folder_config_cache.h"
#include "sync/settings/global_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"
#include "sync/util/url_util.h"
#include "sync/util/util_helpers.h"

namespace {

// The built-in server's configuration until its first reply: two trackers
// (port 4000) and two relays, each on ports 3000 and 3001. The addresses are
// documentation ones; a deployment names its own servers in the configuration
// file's folder_config section, which replaces this for every folder.
constexpr const char kBuiltInDefault[] =
    R"({"trackers": [)"
    R"({"addr": "192.0.2.10:4000", "addr6": "[2001:db8::10]:4000"},)"
    R"({"addr": "192.0.2.11:4000", "addr6": "[2001:db8::11]:4000"}],)"
    R"("relays": [)"
    R"({"addr": "192.0.2.20:3000", "addr6": "[2001:db8::20]:3000"},)"
    R"({"addr": "192.0.2.20:3001", "addr6": "[2001:db8::20]:3001"},)"
    R"({"addr": "192.0.2.21:3000", "addr6": "[2001:db8::21]:3000"},)"
    R"({"addr": "192.0.2.21:3001", "addr6": "[2001:db8::21]:3001"}]})";

// A reply nested deeper than this is no configuration (which is three levels
// deep); refusing it also keeps the tree's recursive release shallow.
constexpr int kMaxReplyDepth = 16;

// While defaultConfig is set, GetByHost returns it without looking at hosts. A weak reference lets
// a configuration die with its last holder; the expired entry remains in the map until something
// such as FindLiveHost or DropDeadHosts erases it.
struct Registry {
    std::shared_ptr<FolderConfig> defaultConfig;
    std::map<std::string, std::weak_ptr<FolderConfig>, FolderConfigHostLess> hosts;
    std::function<int64_t()> clock;
};

// Never destroyed: configurations must not close requests while the process
// tears its statics down.
Registry& GetRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

int64_t Now() {
    const Registry& registry = GetRegistry();
    return registry.clock ? registry.clock() : GetCachedSteadySeconds();
}

// The configurations are the process's, shared by the folders of every core,
// so their refresh follows the process's record.
int32_t RefreshSetting() {
    return ProcessGeneralSettings()->config_refresh_interval.load();
}

bool IsAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Decimal digits with a value from 1 to 65535; leading zeros pass. The limit of five characters
// keeps value at 99999 or less, so the sum cannot overflow: "65535" passes, "65536" fails the last
// test and "655360" fails the first.
bool IsPortText(const std::string& text) {
    if (text.empty() || text.size() > 5) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

// Labels of letters, digits and inner hyphens; dotted IPv4 addresses pass too.
bool IsHostName(const std::string& text) {
    if (text.empty() || text.size() > 253) return false;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        const size_t end = dot == std::string::npos ? text.size() : dot;
        // An empty label is refused, which covers a leading dot, two dots in a row and a trailing
        // one: in "a." the second label starts and ends at 2.
        if (end == start || end - start > 63) return false;
        if (text[start] == '-' || text[end - 1] == '-') return false;
        for (size_t i = start; i < end; ++i)
            if (!IsAsciiAlnum(text[i]) && text[i] != '-') return false;
        if (dot == std::string::npos) return true;
        start = dot + 1;
    }
}

bool IsIPv6Literal(const std::string& text) {
    if (text.empty() || text.size() > 45) return false;
    // A zone suffix such as "%eth0" fails here, whatever ParseIPv6 itself would accept.
    for (char c : text)
        if (!IsAsciiAlnum(c) && c != ':' && c != '.') return false;
    bool ok = false;
    ParseIPv6(text.c_str(), &ok);
    return ok;
}

// Deepest nesting of arrays and objects outside strings.
int NestingDepth(const std::string& text) {
    // Works on the raw text, so the depth is known before the parser builds a tree. Brackets
    // inside strings do not count, and a backslash makes the next character part of the string, so
    // an escaped quote does not end it. {"a": [{"b": "[["}]} gives 3. Surplus closing brackets
    // leave depth at 0; judging the syntax is left to the parser.
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// The parser's message on one line.
std::string OneLine(const char* text) {
    // A run of blanks becomes one space, and blanks at either end vanish: "a", a line break, three
    // spaces and "b" give "a b".
    std::string line;
    for (const char* p = text; *p; ++p) {
        const bool space = *p == '\n' || *p == '\r' || *p == '\t' || *p == ' ';
        if (space) {
            if (!line.empty() && line.back() != ' ') line.push_back(' ');
        } else {
            line.push_back(*p);
        }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

// Copies the text, because the pointer belongs to the tree that ParseText frees. A missing member
// and one that is not a string both give an empty string.
std::string StringMember(yajl_val object, const char* key) {
    const char* path[] = {key, nullptr};
    yajl_val value = yajl_tree_get(object, path, yajl_t_string);
    const char* text = value ? YAJL_GET_STRING(value) : nullptr;
    return text ? std::string(text) : std::string();
}

// The list under key when it is an array: one text pair per element.
bool ReadReplyList(yajl_val root, const char* key, ServerAddressList* list) {
    // A missing member, or one that is not an array, returns before list is touched, so the
    // entries of an earlier reply or of the built-in default stay in use.
    const char* path[] = {key, nullptr};
    yajl_val array = yajl_tree_get(root, path, yajl_t_array);
    if (array == nullptr) return false;
    std::vector<ServerAddressList::TextPair> texts;
    const size_t count = YAJL_GET_ARRAY(array)->len;
    texts.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        yajl_val item = YAJL_GET_ARRAY(array)->values[i];
        ServerAddressList::TextPair pair;
        if (YAJL_IS_OBJECT(item)) {
            pair.first = StringMember(item, "addr");
            pair.second = StringMember(item, "addr6");
        }
        texts.push_back(std::move(pair));
    }
    list->SetFromStrings(texts, FolderConfig::kDefaultPort);
    return true;
}

// One compact address of a cached entry; false when present but unreadable.
bool ReadCachedAddress(const BencodedDict& entry, const char* field, const char* key, int index,
                       SockAddr* address) {
    // An absent field counts as success and leaves address as the caller set it, so an entry may
    // carry just one of its two addresses.
    if (entry.Find(field) == nullptr) return true;
    uint64_t length = 0;
    const char* bytes = entry.GetString(field, &length);
    if (bytes == nullptr ||
        !address->FromCompact(reinterpret_cast<const uint8_t*>(bytes), length)) {
        if (strcmp(field, "addr") == 0)
            LogMessage(LOG_NET, "FolderConfig: Failed to read addr from %S:%d", key, index);
        else
            LogMessage(LOG_NET, "FolderConfig: Failed to read addr6 from %S:%d", key, index);
        return false;
    }
    if (strcmp(field, "addr") == 0)
        DebugLog(LOG_NET, "addr %d: %A", index, address);
    else
        DebugLog(LOG_NET, "addr6 %d: %A", index, address);
    return true;
}

// A cached list; any unreadable element empties the whole list.
std::vector<ServerAddressList::AddressPair> ReadCachedList(const BencodedDict& config,
                                                           const char* key) {
    std::vector<ServerAddressList::AddressPair> pairs;
    const BencodedList* list = config.GetList(key);
    if (list == nullptr) return pairs;
    for (size_t i = 0; i < list->GetCount(); ++i) {
        const int index = static_cast<int>(i);
        const BencodedDict* entry = list->GetDictAt(i);
        if (entry == nullptr) {
            LogMessage(LOG_NET, "FolderConfig: Failed to read dict from %S:%d", key, index);
            return {};
        }
        // These values remain for an address that the entry does not have.
        ServerAddressList::AddressPair pair{SockAddr::Any(false), SockAddr::Any(true)};
        if (!ReadCachedAddress(*entry, "addr", key, index, &pair.first) ||
            !ReadCachedAddress(*entry, "addr6", key, index, &pair.second))
            return {};
        pairs.push_back(pair);
    }
    return pairs;
}

// Trackers are chosen by the nearest digest unless the folder names its own
// configuration server.
bool ChoosesNearest(const FolderKey& key) {
    // For a key that exists, this is true exactly where GetHost falls back to the built-in server.
    // The two tests have to change together.
    if (key.GetKeyType() != 0) return true;
    std::shared_ptr<SyncSecret> secret = key.GetSecret();
    return secret == nullptr || secret->HasNoHostSuffix();
}

}  // namespace

// The setting is read once here. A later change of it reaches this object when a reply or a cached
// record without a usable refresh is taken in.
FolderConfig::FolderConfig(int32_t source) : source_(source), refresh_(RefreshSetting()) {}

FolderConfig::~FolderConfig() {
    if (request_) request_->Close();
}

// ---- process-wide ---------------------------------------------------------------------

std::string FolderConfig::GetHost(const std::shared_ptr<FolderKey>& key) {
    if (key == nullptr || key->GetKeyType() != 0) return kBuiltInHost;
    std::shared_ptr<SyncSecret> secret = key->GetSecret();
    // The host is returned as the secret gives it; CheckUpdate tests it with IsUsableHost before
    // it goes into a URL.
    if (secret && !secret->HasNoHostSuffix()) return secret->GetHost();
    return kBuiltInHost;
}

// The registry does not own the result: if the caller drops the pointer and nobody else holds it,
// the next call makes a new configuration and the fetched lists are lost. With a default
// installed, host is ignored and nothing is recorded.
std::shared_ptr<FolderConfig> FolderConfig::GetByHost(const std::string& host) {
    Registry& registry = GetRegistry();
    if (registry.defaultConfig) return registry.defaultConfig;
    if (std::shared_ptr<FolderConfig> live = FindLiveHost(host)) return live;
    auto config = std::make_shared<FolderConfig>(kSourceHost);
    // The built-in lists make the configuration valid and usable at once. Its last request time
    // stays 0, so the first CheckUpdate still asks the server, provided refresh is above 0.
    config->ApplyBuiltInIfDefaultHost(host);
    RecordHost(host, config);
    return config;
}

std::shared_ptr<FolderConfig> FolderConfig::GetForKey(const std::shared_ptr<FolderKey>& key) {
    return GetByHost(GetHost(key));
}

// The order matters: the cache may hold the last strong reference. Removing the entry first would
// destroy the configuration, and GetForKey would then make a new one without the cached lists.
std::shared_ptr<FolderConfig> FolderConfig::TakeForKey(const std::shared_ptr<FolderKey>& key) {
    std::shared_ptr<FolderConfig> config = GetForKey(key);
    FolderConfigCache::RemoveForKey(key);
    return config;
}

// Folders that hold the host's configuration keep using it. It is no longer found by host, so the
// next GetByHost makes a separate one unless a default is set.
void FolderConfig::ForgetHost(const std::string& host) {
    GetRegistry().hosts.erase(host);
    FolderConfigCache::Remove(host);
}

bool FolderConfig::SetDefaultConfig(std::shared_ptr<FolderConfig> config) {
    std::shared_ptr<FolderConfig>& current = GetRegistry().defaultConfig;
    // Also catches clearing when no default is set, since both pointers are then empty. The source
    // test for clearing below relies on this: with config empty, current cannot be.
    if (config == current) {
        LogMessage(LOG_NET, "FolderConfig: don't set the same config");
        return false;
    }
    // An equal source passes, so the management server can replace its own earlier configuration,
    // while one from it (1) cannot displace the configuration file's (2).
    if (config && current && config->source_ < current->source_) {
        LogMessage(LOG_NET, "FolderConfig: Skip setting new default folder config");
        return false;
    }
    if (!config && current->source_ == kSourceConfigFile) {
        DebugLog(LOG_NET,
                 "FolderConfig: don't allow to reset FolderConfig from the configuration file");
        return false;
    }
    DebugLog(LOG_NET, "FolderConfig: Setting new default folder config");
    current = std::move(config);
    return true;
}

std::shared_ptr<FolderConfig> FolderConfig::GetDefaultConfig() {
    return GetRegistry().defaultConfig;
}

// Expired entries are skipped, and with no live configuration the answer is true. A configuration
// without trackers counts as unresolved even before its first request.
bool FolderConfig::AllResolved() {
    if (GetRegistry().defaultConfig) return true;
    bool resolved = true;
    ForEachLiveHost([&](const std::string&, const std::shared_ptr<FolderConfig>& config) {
        if (config->HasFailed() || config->trackers_.Empty()) resolved = false;
    });
    return resolved;
}

bool FolderConfig::IsUsableHost(const std::string& host) {
    if (host.empty() || host == "default") return false;
    std::string name = host;
    std::string port;
    bool hasPort = false;
    if (host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos) return false;
        name = host.substr(1, close - 1);
        const std::string rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            // Kept apart from the port text so that a colon with nothing after it is refused:
            // "[2001:db8::1]:" has an empty port, which IsPortText turns down, while
            // "[2001:db8::1]" needs none.
            hasPort = true;
            port = rest.substr(1);
        }
        if (!IsIPv6Literal(name)) return false;
    } else {
        // Splitting at the first colon also refuses an IPv6 address without brackets:
        // "2001:db8::1" gives the name "2001" and the port "db8::1", which is not a number.
        const size_t colon = host.find(':');
        if (colon != std::string::npos) {
            name = host.substr(0, colon);
            hasPort = true;
            port = host.substr(colon + 1);
        }
        if (!IsHostName(name)) return false;
    }
    return !hasPort || IsPortText(port);
}

// Erases the entry when its configuration is gone, so a lookup can change the registry.
std::shared_ptr<FolderConfig> FolderConfig::FindLiveHost(const std::string& host) {
    auto& hosts = GetRegistry().hosts;
    auto found = hosts.find(host);
    if (found == hosts.end()) return nullptr;
    if (std::shared_ptr<FolderConfig> live = found->second.lock()) return live;
    hosts.erase(found);
    return nullptr;
}

void FolderConfig::RecordHost(const std::string& host,
                              const std::shared_ptr<FolderConfig>& config) {
    GetRegistry().hosts[host] = config;
}

void FolderConfig::ForEachLiveHost(
    const std::function<void(const std::string&, const std::shared_ptr<FolderConfig>&)>& visit) {
    // The loop walks the registry itself, so visit must not erase entries from it. The local
    // strong reference keeps the configuration alive during the call.
    for (const auto& [host, weak] : GetRegistry().hosts)
        if (std::shared_ptr<FolderConfig> live = weak.lock()) visit(host, live);
}

void FolderConfig::DropDeadHosts() {
    auto& hosts = GetRegistry().hosts;
    for (auto it = hosts.begin(); it != hosts.end();) {
        if (it->second.expired())
            it = hosts.erase(it);
        else
            ++it;
    }
}

void FolderConfig::SetClock(std::function<int64_t()> clock) {
    GetRegistry().clock = std::move(clock);
}

// Drops even the configuration file's default, which SetDefaultConfig refuses to clear. A clock
// set with SetClock stays in place.
void FolderConfig::ResetAll() {
    Registry& registry = GetRegistry();
    // Released after the registry is consistent again.
    std::shared_ptr<FolderConfig> oldDefault;
    oldDefault.swap(registry.defaultConfig);
    registry.hosts.clear();
    FolderConfigCache::Clear();
}

// ---- one configuration ------------------------------------------------------------------

void FolderConfig::CheckUpdate(const std::shared_ptr<FolderKey>& key,
                               const std::shared_ptr<HttpClient>& client) {
    // At most one request runs per configuration, however many folders share it and call this.
    if (!IsUpdateDue() || request_) return;
    const std::string host = GetHost(key);
    if (!IsUsableHost(host)) {
        // Formatted into the request's URL, such a text could send it elsewhere.
        if (!hostRefusalLogged_)
            LogMessage(LOG_NET,
                       "Folder config host \"%s\" refused: not a host name or an IP address with "
                       "an optional port",
                       host.c_str());
        // A refused host does not set the last request time, so the request stays due and each
        // later tick comes back here; the flag limits the log to one line per configuration.
        hostRefusalLogged_ = true;
        InvalidateIfEmpty();
        return;
    }
    const std::string url = std::string("https://").append(host).append("/sync.conf");
    DebugLog(LOG_NET, "Requesting folder config %S", url.c_str());
    HttpRequest request(HTTP_GET, url);
    request.serverCheck = TlsServerCheck::kChainAndHostName;
    request_.reset();
    if (client) {
        // A strong reference here would let a pending request keep its own configuration alive,
        // and the destructor that closes the request would not run. The lock in the callback holds
        // the object until OnReply returns.
        std::weak_ptr<FolderConfig> self = weak_from_this();
        request_ = client->StartRequest(std::move(request), [self](HttpClientConnection* reply) {
            if (std::shared_ptr<FolderConfig> config = self.lock()) config->OnReply(reply);
        });
    }
    if (request_)
        lastRequest_ = Now();
    else
        InvalidateIfEmpty();
}

// A status other than 200 leaves the lists alone. A configuration that was valid and has trackers
// or relays stays valid, so its next request waits the full refresh, not the short retry.
void FolderConfig::OnReply(HttpClientConnection* connection) {
    if (connection->response.status == 200)
        Parse(connection->response.GetBody());
    else
        InvalidateIfEmpty();
    connection->Close();
    // Comes last because it may release the last reference to connection. Once request_ is empty,
    // CheckUpdate can start the next request.
    if (request_.get() == connection) request_.reset();
}

void FolderConfig::ParseText(const std::string& text, bool from_server) {
    std::string error;
    yajl_val root = nullptr;
    if (text.size() > kMaxReplyBytes) {
        error = "reply too large";
    } else if (text.find('\0') != std::string::npos) {
        // The parser takes a zero-terminated string and would silently ignore whatever follows the
        // zero byte.
        error = "zero byte in reply";
    } else if (NestingDepth(text) > kMaxReplyDepth) {
        error = "reply nested too deeply";
    } else {
        char message[1024] = {};
        root = yajl_tree_parse(text.c_str(), message, sizeof(message));
        if (root == nullptr)
            error = message[0] ? OneLine(message) : std::string("unknown error");
        else if (!YAJL_IS_OBJECT(root))
            error = "reply is not a JSON object";
    }
    if (!error.empty()) {
        LogMessage(LOG_NET, "Failed to parse folder config. Error: %S", error.c_str());
        // A reply such as "[]" parses well but is not an object, so a tree can exist on this path
        // too.
        if (root) yajl_tree_free(root);
        InvalidateIfEmpty();
        return;
    }
    // The three lists are independent: one that is missing is logged and keeps its old content
    // while the others are replaced.
    if (!ReadReplyList(root, "trackers", &trackers_))
        LogMessage(LOG_NET, "Failed to get trackers from folder config");
    if (!ReadReplyList(root, "relays", &relays_))
        LogMessage(LOG_NET, "Configuration doesn't contain relays list");
    if (!ReadReplyList(root, "mobile_push_proxies", &pushProxies_) && from_server)
        LogMessage(LOG_NET, "Configuration doesn't contain push proxies list");
    const char* refreshPath[] = {"refresh", nullptr};
    yajl_val refresh = yajl_tree_get(root, refreshPath, yajl_t_number);
    // A fraction such as 90.5 is not an integer and falls back to the setting, as does a missing
    // member. The setting itself is not clamped.
    if (refresh != nullptr && YAJL_IS_INTEGER(refresh))
        refresh_ = ClampServerRefresh(YAJL_GET_INTEGER(refresh));
    else
        refresh_ = RefreshSetting();
    valid_ = true;
    yajl_tree_free(root);
}

// With refresh 0, IsUpdateDue and HasFailed both return false, so CheckUpdate starts no request
// for these lists.
void FolderConfig::SetLists(const ServerAddressList& trackers, const ServerAddressList& relays,
                            const ServerAddressList& push_proxies) {
    trackers_ = trackers;
    relays_ = relays;
    pushProxies_ = push_proxies;
    refresh_ = 0;
    valid_ = true;
}

void FolderConfig::ApplyBuiltInIfDefaultHost(const std::string& host) {
    if (host == kBuiltInHost) ParseText(kBuiltInDefault, false);
}

ServerAddressPair FolderConfig::MakeTrackerEntry(const std::shared_ptr<FolderKey>& key) const {
    if (key == nullptr) return {};
    const ByteVector& id = key->GetId();
    return trackers_.Select(id.data(), id.size(), ChoosesNearest(*key));
}

ServerAddressPair FolderConfig::MakeRelayEntry(const std::shared_ptr<FolderKey>& key,
                                               const PeerID& peer) const {
    if (key == nullptr) return {};
    // For a versioned or unset peer ID the nearest choice is off, whatever the key says.
    const bool nearest = peer.IsVersionedOrUnset() ? false : ChoosesNearest(*key);
    return relays_.SelectXor(key->GetPeerId().bytes, peer.bytes, PeerID::kSize, nearest);
}

// A refresh of 0 or less turns requests off, even for a configuration that is not valid. Otherwise
// the first request is due at once. After one started at second 1000 with refresh 600, the next is
// due at 1600 if the configuration is valid and at 1030 if not.
bool FolderConfig::IsUpdateDue() const {
    if (refresh_ <= 0) return false;
    if (lastRequest_ == 0) return true;
    const int64_t wait = valid_ ? refresh_ : kRetrySeconds;
    return Now() - lastRequest_ >= wait;
}

bool FolderConfig::HasFailed() const {
    return refresh_ > 0 && lastRequest_ != 0 && !valid_;
}

// Only ever clears the flag; ParseText, SetLists and LoadFromCache set it. Push proxies alone do
// not keep a configuration valid.
void FolderConfig::InvalidateIfEmpty() {
    if (trackers_.Empty() && relays_.Empty()) valid_ = false;
}

// Compares the lists alone; a different refresh, source or valid flag does not count.
bool FolderConfig::Differs(const FolderConfig& other) const {
    return trackers_.Differs(other.trackers_) || relays_.Differs(other.relays_) ||
           pushProxies_.Differs(other.pushProxies_);
}

void FolderConfig::LoadFromCache(const BencodedDict& config) {
    DebugLog(LOG_NET, "Cached trackers:");
    trackers_.SetFromAddresses(ReadCachedList(config, "trackers"));
    DebugLog(LOG_NET, "Cached relays:");
    relays_.SetFromAddresses(ReadCachedList(config, "relays"));
    DebugLog(LOG_NET, "Cached mobile proxies:");
    pushProxies_.SetFromAddresses(ReadCachedList(config, "mobile_push_proxies"));
    const int64_t stored = config.GetInt64("refresh", RefreshSetting());
    // The bounds apply to host configurations only. A management configuration made by SetLists is
    // stored with refresh 0, which has to survive the reload so that it still sends no requests of
    // its own.
    if (source_ == kSourceHost && (stored < kMinServerRefresh || stored > kMaxServerRefresh))
        // Came from a server before its refresh had bounds (or from a damaged
        // file): the setting decides, as if the server had named none.
        refresh_ = RefreshSetting();
    else
        refresh_ = static_cast<int32_t>(stored);
    DebugLog(LOG_NET, "Refresh interval from cache: %d", refresh_);
    valid_ = true;
}

// The keys must match those LoadFromCache reads. The valid flag and the last request time are not
// stored: a loaded configuration counts as valid, and a newly made one is due for a request at
// once if its refresh is above 0.
void FolderConfig::Serialize(SyncSerializer& out) const {
    out.AppendToken(SyncSerializer::DictBegin);
    out.AppendString("trackers");
    trackers_.Serialize(out);
    out.AppendString("relays");
    relays_.Serialize(out);
    out.AppendString("mobile_push_proxies");
    pushProxies_.Serialize(out);
    out.AppendString("refresh").AppendInt(refresh_);
    out.AppendToken(SyncSerializer::DictEnd);
}

// The bounds are tested on the 64-bit value before it is narrowed, so 5000000000 becomes 604800
// and does not wrap. A server's 0 becomes 60 and thus cannot switch requests off.
int32_t FolderConfig::ClampServerRefresh(int64_t seconds) {
    if (seconds < kMinServerRefresh) return kMinServerRefresh;
    if (seconds > kMaxServerRefresh) return kMaxServerRefresh;
    return static_cast<int32_t>(seconds);
}
