// Feeds arbitrary bytes to the URL and share-link readers. A URL that reads
// must write back to a text that reads to the same address; a link that reads
// must propose its folder as one plain name directly inside a parent folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/reached.h"
#include "sync/keys/sync_link.h"
#include "sync/util/files/file_names.h"
#include "sync/util/net/parsed_url.h"

namespace {

fuzz_reach::Path g_link_read("share link read, its folder proposed as one plain name");

bool QueryWritesBack(const std::string& text, const ParsedUrl& url) {
    const std::string rest = UrlRegex(text).Group(9);
    const size_t mark = rest.find_first_of("#?");
    const std::string query = mark == std::string::npos ? std::string() : rest.substr(mark + 1);
    return query == url.GetQueryString();
}

}  // namespace

int SyncLinkFuzzOne(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    // Empty parameters do not survive the round (a trailing '&' adds
    // nothing), and a text whose parameters were tidied may split anew (a
    // host may hold '?', and the dropped '&' decided where it ended), so the
    // round is checked only where the parameters wrote back as they came.
    ParsedUrl url(text);
    if (url.valid && QueryWritesBack(text, url)) {
        ParsedUrl again(url.ToString());
        if (!again.valid || again.scheme != url.scheme || again.user_info != url.user_info ||
            again.host != url.host || again.port != url.port ||
            again.port_given != url.port_given || again.path != url.path) {
            __builtin_trap();
        }
    }

    SyncLink link(text);
    if (link.IsValid() && !link.path.empty()) {
        const size_t slash = link.path.rfind('/');
        if (slash == std::string::npos) __builtin_trap();
        const std::string last = link.path.substr(slash + 1);
        if (!IsValidFileName(last) || last.compare(0, link.name.size(), link.name) != 0)
            __builtin_trap();
        g_link_read.Hit();
    }
    (void)link.IsExpired();
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return SyncLinkFuzzOne(data, size);
}
#endif
