/*
 * Keeps one process-wide record that is saved and loaded under a mutex.
 */
#include "sync/cloud/util/cloud_credentials.h"

#include <mutex>

namespace {

std::mutex g_mutex;
BencodedDict g_stored;

}  // namespace

void SaveCloudCredentials(BencodedDict& out) {
    std::lock_guard<std::mutex> hold(g_mutex);
    out.CopyFrom(g_stored);
}

void LoadCloudCredentials(const BencodedDict* in) {
    std::lock_guard<std::mutex> hold(g_mutex);
    // Emptied first, so null or a non-dictionary leaves no old credentials behind.
    g_stored = BencodedDict();
    if (in != nullptr && in->IsDict()) g_stored.CopyFrom(*in);
}
