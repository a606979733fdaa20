/*
 * Keeps configurations alive by host while no folder holds them, and writes and reads them as
 * records of the state file. Loading turns a record into the default configuration or a host's; a
 * newly made host configuration goes both into this map and into the weak registry, where a
 * folder's lookup finds it. Saving writes the live hosts first, then this map, then a management
 * default. A host can thus be written twice, and loading keeps the first of its records.
 */
#include "sync/settings/folder_config_cache.h"

#include <map>

#include "sync/logging/pnlog.h"
#include "sync/settings/folder_config.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"

namespace {

constexpr const char kDefaultHost[] = "default";

using CacheMap = std::map<std::string, std::shared_ptr<FolderConfig>, FolderConfigHostLess>;

// Never destroyed, like the host registry it goes with.
CacheMap& Cache() {
    static CacheMap* cache = new CacheMap;
    return *cache;
}

void WriteRecord(SyncSerializer& out, const std::string& host, const FolderConfig& config) {
    out.AppendToken(SyncSerializer::DictBegin);
    out.AppendString("host").AppendText(host);
    out.AppendString("config");
    config.Serialize(out);
    out.AppendToken(SyncSerializer::DictEnd);
}

void LoadRecord(const BencodedDict& record) {
    const std::string host = record.GetText("host");
    if (FolderConfigCache::Contains(host)) {
        DebugLog(LOG_NET, "Skipping duplicate cache entry for \"%s\"", host.c_str());
        return;
    }
    const BencodedDict* stored = record.GetDict("config");
    if (stored == nullptr) return;
    if (host == kDefaultHost) {
        auto config = std::make_shared<FolderConfig>(FolderConfig::kSourceManagement);
        config->LoadFromCache(*stored);
        // Refused when the configuration file's default is already installed, so a saved
        // management record does not displace it.
        FolderConfig::SetDefaultConfig(config);
        return;
    }
    if (std::shared_ptr<FolderConfig> live = FolderConfig::FindLiveHost(host)) {
        // A live configuration that is valid wins over the stored one. It has a holder already, so
        // it is not entered in this map either way.
        if (live->IsValid()) {
            DebugLog(LOG_NET, "Already resolved %s. Skipping cached version.", host.c_str());
        } else {
            DebugLog(LOG_NET, "FolderConfigCache: Initializing domain %s:", host.c_str());
            live->LoadFromCache(*stored);
        }
        return;
    }
    auto config = std::make_shared<FolderConfig>(FolderConfig::kSourceHost);
    DebugLog(LOG_NET, "FolderConfigCache: Initializing domain %s:", host.c_str());
    config->LoadFromCache(*stored);
    FolderConfig::RecordHost(host, config);
    // The registry entry is weak, so this reference alone keeps the configuration alive after the
    // return. Both entries are needed: GetByHost searches the registry, not this map.
    FolderConfigCache::Set(host, config);
}

}  // namespace

void FolderConfigCache::Set(const std::string& host, const std::shared_ptr<FolderConfig>& config) {
    Cache()[host] = config;
}

void FolderConfigCache::SetForKey(const std::shared_ptr<FolderKey>& key,
                                  const std::shared_ptr<FolderConfig>& config) {
    Set(FolderConfig::GetHost(key), config);
}

// May release the last strong reference, which destroys the configuration and leaves an expired
// entry in the host registry.
void FolderConfigCache::Remove(const std::string& host) {
    Cache().erase(host);
}

void FolderConfigCache::RemoveForKey(const std::shared_ptr<FolderKey>& key) {
    Remove(FolderConfig::GetHost(key));
}

void FolderConfigCache::Clear() {
    // Released after the map is empty, in case a destructor looks at it.
    CacheMap old;
    old.swap(Cache());
}

size_t FolderConfigCache::Size() {
    return Cache().size();
}

bool FolderConfigCache::Contains(const std::string& host) {
    return Cache().find(host) != Cache().end();
}

std::shared_ptr<FolderConfig> FolderConfigCache::Get(const std::string& host) {
    auto found = Cache().find(host);
    return found == Cache().end() ? nullptr : found->second;
}

void FolderConfigCache::Serialize(SyncSerializer& out) {
    for (const auto& [host, config] : Cache())
        // "default" reads back as the management server's configuration: a
        // folder secret's "@default" must not become every folder's.
        if (config && host != kDefaultHost) WriteRecord(out, host, *config);
}

void FolderConfigCache::Save(SyncSerializer& out) {
    out.AppendString("folder_configs").AppendToken(SyncSerializer::ListBegin);
    FolderConfig::ForEachLiveHost(
        [&](const std::string& host, const std::shared_ptr<FolderConfig>& config) {
            if (host != kDefaultHost) WriteRecord(out, host, *config);
        });
    Serialize(out);
    std::shared_ptr<FolderConfig> defaultConfig = FolderConfig::GetDefaultConfig();
    // Only the management server's default is saved; one from the configuration file must not come
    // back as a management record.
    if (defaultConfig && defaultConfig->GetSource() == FolderConfig::kSourceManagement)
        WriteRecord(out, kDefaultHost, *defaultConfig);
    out.AppendToken(SyncSerializer::ListEnd);
    // Runs after the walk over the live hosts, since erasing entries during it could break the
    // iteration.
    FolderConfig::DropDeadHosts();
}

void FolderConfigCache::Load(const BencodedDict& state) {
    const BencodedList* records = state.GetList("folder_configs");
    if (records == nullptr) return;
    for (size_t i = 0; i < records->GetCount(); ++i)
        if (const BencodedDict* record = records->GetDictAt(i)) LoadRecord(*record);
}

// Turns the registry's weak references into strong ones, so the configurations outlive the folders
// that hold them now. An entry already kept for the same host is replaced by the live one.
void FolderConfigCache::KeepAll() {
    FolderConfig::ForEachLiveHost(
        [](const std::string& host, const std::shared_ptr<FolderConfig>& config) {
            Set(host, config);
        });
}
