/*
 * Keeps one process-wide table from store type to back end behind a mutex, and finds the entry for
 * a location by the type parsed from its path.
 */
#include "sync/util/files/cloud_back_end.h"

#include <map>
#include <mutex>

#include "sync/util/files/cloud_path.h"

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<CloudBackEnd>> back_ends;
};

Registry& GetRegistry() {
    static Registry* registry = new Registry();  // used until the process ends
    return *registry;
}

}  // namespace

bool IsKnownCloudStore(const std::string& type) {
    return type == "s3" || type == "azure" || type == "af" || type == "gs";
}

void RegisterCloudBackEnd(const std::string& type, std::shared_ptr<CloudBackEnd> back_end) {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (back_end) {
        registry.back_ends[type] = std::move(back_end);
    } else {
        // Only the table's reference goes; callers that already hold the back end keep it alive.
        registry.back_ends.erase(type);
    }
}

std::shared_ptr<CloudBackEnd> FindCloudBackEnd(const std::string& path) {
    // Parsed before locking to keep the locked part short. Text that is no cloud path brings no
    // type from its pieces.
    const std::string type = CloudPath(path).type;
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.back_ends.find(type);
    return it == registry.back_ends.end() ? nullptr : it->second;
}
