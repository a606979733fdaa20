// What a request tells of the page that made a browser send it, and the one
// rule for the name a "callback" parameter may give a wrapped answer. Every
// answer that wraps its text in a script call, and every command that reads
// or changes what a page of another site must not, asks these.
//
// Threads: any; pure functions of the request.
#pragma once

#include <string_view>

struct HttpServerRequest;

// Where a request comes from, as the browser's own headers say.
enum class RequestSite {
    // A page of this server: "Sec-Fetch-Site: same-origin", or an Origin or
    // Referer whose host and port are the Host the request names.
    kThisSite,
    // Anything else a browser says: "Sec-Fetch-Site" cross-site or
    // same-site, an Origin or a Referer of another host, an opaque "null"
    // Origin.
    kOtherSite,
    // Nothing said: no Origin, no Referer, no "Sec-Fetch-Site" but "none"
    // (the user's typed address or bookmark). A program, or a browser that
    // hides where it comes from.
    kUnknown,
};

RequestSite ClassifyRequestSite(const HttpServerRequest& request);
const char* RequestSiteName(RequestSite site);

// Whether a callback name may stand before an answer: a plain script
// identifier with dotted members ("cb", "app.on_reply", "$jsonp_1"), at
// most kMaxCallbackName characters. Nothing else of the name reaches a reply.
constexpr size_t kMaxCallbackName = 128;
bool IsScriptCallbackName(std::string_view name);

// The content type and the header of an answer wrapped in a callback: a
// script, never sniffed as a page.
constexpr char kCallbackContentType[] = "application/javascript";
constexpr char kNoSniffHeader[] = "X-Content-Type-Options: nosniff\r\n";
