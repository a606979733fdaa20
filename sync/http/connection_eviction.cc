#include "sync/http/connection_eviction.h"

namespace {

// Whether `a` has sent less per microsecond waited than `b`: compared as
// a.waited / (a.bytes + 1) > b.waited / (b.bytes + 1), without division.
bool Slower(const ConnectionProgress& a, const ConnectionProgress& b) {
    using Wide = unsigned __int128;
    const Wide left = Wide{a.waited_us} * (Wide{b.request_bytes} + 1);
    const Wide right = Wide{b.waited_us} * (Wide{a.request_bytes} + 1);
    if (left != right) return left > right;
    if (a.waited_us != b.waited_us) return a.waited_us > b.waited_us;
    return a.request_bytes < b.request_bytes;
}

}  // namespace

size_t PickConnectionToEvict(const std::vector<ConnectionProgress>& connections) {
    size_t chosen = kNoConnectionToEvict;
    for (size_t i = 0; i < connections.size(); ++i) {
        if (connections[i].busy) continue;
        if (chosen == kNoConnectionToEvict || Slower(connections[i], connections[chosen]))
            chosen = i;
    }
    return chosen;
}
