#include "sync/http/request_site.h"

#include <strings.h>

#include <string>

#include "sync/http/http_request_reader.h"

namespace {

// The host and port of an origin or a URL ("scheme://host:port/..."); empty
// when the text has no authority.
std::string_view AuthorityOf(std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string_view();
    url.remove_prefix(scheme + 3);
    const size_t end = url.find_first_of("/?#");
    if (end != std::string_view::npos) url = url.substr(0, end);
    // Credentials in a Referer name no host.
    if (url.find('@') != std::string_view::npos) return std::string_view();
    return url;
}

bool SameAuthority(std::string_view source, const std::string& host) {
    const std::string_view authority = AuthorityOf(source);
    return !authority.empty() && authority.size() == host.size() &&
           strncasecmp(authority.data(), host.data(), host.size()) == 0;
}

}  // namespace

RequestSite ClassifyRequestSite(const HttpServerRequest& request) {
    bool same_origin_said = false;
    // "none" is the user's own doing (a typed address, a bookmark): no page
    // asked for it, so it says nothing of a site either way.
    if (!request.sec_fetch_site.empty() &&
        strcasecmp(request.sec_fetch_site.c_str(), "none") != 0) {
        if (strcasecmp(request.sec_fetch_site.c_str(), "same-origin") != 0)
            return RequestSite::kOtherSite;
        same_origin_said = true;
    }
    // What the browser says must hold together: any header naming another
    // host wins over one naming this.
    bool named = false;
    for (const std::string* source : {&request.origin, &request.referer}) {
        if (source->empty()) continue;
        if (!SameAuthority(*source, request.host)) return RequestSite::kOtherSite;
        named = true;
    }
    if (named || same_origin_said) return RequestSite::kThisSite;
    return RequestSite::kUnknown;
}

const char* RequestSiteName(RequestSite site) {
    switch (site) {
        case RequestSite::kThisSite:
            return "this site";
        case RequestSite::kOtherSite:
            return "another site";
        case RequestSite::kUnknown:
            return "an unnamed site";
    }
    return "";
}

bool IsScriptCallbackName(std::string_view name) {
    if (name.empty() || name.size() > kMaxCallbackName) return false;
    bool member_start = true;
    for (const char c : name) {
        const bool letter =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
        const bool digit = c >= '0' && c <= '9';
        if (c == '.') {
            // No empty member: "a..b", ".a", "a." are no names.
            if (member_start) return false;
            member_start = true;
            continue;
        }
        if (!letter && !(digit && !member_start)) return false;
        member_start = false;
    }
    return !member_start;
}
