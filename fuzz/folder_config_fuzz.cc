// Feeds arbitrary bytes, as a configuration server's reply, to the reader of
// folder configurations. A reply that is taken must survive its own round: its
// trackers, relays and push proxies written into the state file's form and
// read back are the same lists with the same refresh, they pick the same
// servers, and they write the very same bytes again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fuzz/support/reached.h"
#include "fuzz/support/serializer.h"
#include "sync/settings/folder_config.h"
#include "sync/util/benc_entity.h"

namespace {

fuzz_reach::Path g_reply_taken("reply with servers taken, written to the state form, read back");

std::string CachedForm(const FolderConfig& config) {
    const std::optional<std::string> bytes =
        fuzz_serializer::Written([&config](SyncSerializer& out) { config.Serialize(out); });
    if (!bytes) __builtin_trap();
    return *bytes;
}

// Entry by entry: both lists are in their own order. (Differs cannot tell:
// an IPv6 address that a reply gave as "addr" is looked for among the other
// list's IPv6 fields, so such a list differs even from itself.)
bool SameEntries(const ServerAddressList& a, const ServerAddressList& b) {
    if (a.Size() != b.Size()) return false;
    for (size_t i = 0; i < a.Size(); ++i) {
        if (a.Entries()[i].ipv4 != b.Entries()[i].ipv4 ||
            a.Entries()[i].ipv6 != b.Entries()[i].ipv6)
            return false;
    }
    return true;
}

bool SamePick(const ServerAddressList& a, const ServerAddressList& b) {
    static const uint8_t kKey[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (bool nearest : {false, true}) {
        const ServerAddressPair one = a.Select(kKey, sizeof kKey, nearest);
        const ServerAddressPair two = b.Select(kKey, sizeof kKey, nearest);
        if (one.ipv4 != two.ipv4 || one.ipv6 != two.ipv6) return false;
    }
    return true;
}

}  // namespace

int FolderConfigFuzzOne(const uint8_t* data, size_t size) {
    FolderConfig config(FolderConfig::kSourceHost);
    config.Parse(std::string(reinterpret_cast<const char*>(data), size));
    if (!config.IsValid()) return 0;
    const std::string written = CachedForm(config);
    BencodedDict cached(ByteVector(written.data(), written.size()));
    if (!cached.IsDict()) __builtin_trap();
    FolderConfig again(FolderConfig::kSourceHost);
    again.LoadFromCache(cached);
    if (!again.IsValid() || !SameEntries(again.GetTrackers(), config.GetTrackers()) ||
        !SameEntries(again.GetRelays(), config.GetRelays()) ||
        !SameEntries(again.GetPushProxies(), config.GetPushProxies()) ||
        again.GetRefresh() != config.GetRefresh())
        __builtin_trap();
    if (!SamePick(config.GetTrackers(), again.GetTrackers()) ||
        !SamePick(config.GetRelays(), again.GetRelays()))
        __builtin_trap();
    if (CachedForm(again) != written) __builtin_trap();
    if (!config.GetTrackers().Empty() || !config.GetRelays().Empty()) g_reply_taken.Hit();
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FolderConfigFuzzOne(data, size);
}
#endif
