// What every store's reply readers do with a reply they cannot use: a body
// that should be XML and is not (not well formed, an element every such reply
// has is missing, too large or too deep) becomes a failed reply with the
// transport error of an unreadable reply, and the raw reply is marked failed
// so that the blocking connection tries again; a listing whose next-page
// marker would ask again for pages already read ends failed, not retried
// (the service would answer alike); so does a listing that names more
// entries than one folder may hold, since its pages are gathered in memory
// before the first entry is handed out.
//
// Threads: pure functions on the caller's objects.
#pragma once

#include <cstddef>
#include <utility>

#include "sync/cloud/cloud_handle.h"
#include "sync/cloud/util/cloud_xml.h"
#include "sync/core/http/http_client.h"

namespace cloud_reply {

// `store` names the service in the log line ("S3", "GS", "Azure", ...).
void FailUnreadable(HttpClientResponse& raw, CloudResponse& response, const char* store,
                    const char* why);
void EndLoopingListing(CloudResponse& response, const char* store, const char* why);
// A well-formed reply that does not prove what the request asked (an upload
// without its checksum, a copy not done): a failed response, not retried.
void RefuseReply(CloudResponse& response, const char* store, const char* why);

// The most entries one listing gathers. A store naming more (a folder of a
// million keys, a service paging for ever) would otherwise have them all held
// at once; such a folder fails with a line instead, and nothing of it is taken
// as gone.
inline constexpr size_t kMaxListingEntries = 100000;
void EndOverlongListing(CloudResponse& response, const char* store);

// How many entries the pages read so far gathered, whatever a listing calls
// them.
template <typename Response>
size_t ListedCount(const Response& response) {
    if constexpr (requires { response.entries.size(); }) {
        return response.entries.size();
    } else if constexpr (requires { response.uploads.size(); }) {
        return response.uploads.size();
    } else {
        return response.parts.size();
    }
}

// Reads one page of a listing with `read_page` (which returns whether the
// listing is finished): a failed reply replaces the response by a fresh one,
// so that what earlier pages gathered is dropped; so does a reply that
// cannot be read, which is also marked for a retry.
template <typename Response, typename ReadPage>
bool ParseListingPage(HttpClientResponse& raw, Response& response, const char* store,
                      const ReadPage& read_page) {
    Response fresh(raw);
    if (fresh.IsError()) {
        response = std::move(fresh);
        return true;
    }
    response.SetStatus(fresh.GetStatus());
    response.SetError(fresh.GetError());
    try {
        const bool finished = read_page();
        if (finished || ListedCount(response) < kMaxListingEntries) return finished;
    } catch (const CloudXmlError& error) {
        response = Response();
        FailUnreadable(raw, response, store, error.what());
        return true;
    }
    response = Response();
    EndOverlongListing(response, store);
    return true;
}

// Reads a whole reply's XML with `read` into a response made from the raw
// reply; an error reply is kept as it is, an unreadable one fails.
template <typename Response, typename Read>
void ParseXmlReply(HttpClientResponse& raw, Response& response, const char* store,
                   const Read& read) {
    response = Response(raw);
    if (response.IsError()) return;
    try {
        read();
    } catch (const CloudXmlError& error) {
        response = Response();
        FailUnreadable(raw, response, store, error.what());
    }
}

}  // namespace cloud_reply
