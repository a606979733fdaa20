#include "sync/notifications/email_collection.h"

#include <cstdlib>
#include <utility>

#include "sync/util/base64.h"
#include "sync/util/util_helpers.h"

std::string EmailCollection::BuildUrl(const std::string& address, const std::string& target) const {
    std::string url = sources_.server ? sources_.server() : std::string();
    while (!url.empty() && url.back() == '/') url.pop_back();
    char* encoded = Base64Encode(address.data(), address.size());
    // The server reads the address as standard Base64, "+", "/" and "=" as
    // they are; the target comes from the page and is encoded, so it cannot
    // add parameters of its own.
    url += "/subscribe.php?email=";
    if (encoded != nullptr) url += encoded;
    free(encoded);
    url += "&target=" + UrlEncodeUnreserved(target);
    if (sources_.send_statistics && sources_.send_statistics()) {
        const std::string id = sources_.client_id ? sources_.client_id() : std::string();
        url += "&id=" + UrlEncodeUnreserved(id);
    }
    return url;
}

void EmailCollection::SetEmail(const std::string& address, const std::string& target) {
    if (sources_.mark_email_set) sources_.mark_email_set();
    std::shared_ptr<PooledHttpConnection> connection =
        CreateHttpClientConnection(sources_.client ? sources_.client() : nullptr);
    std::shared_ptr<PooledHttpConnection> previous;
    std::lock_guard<std::mutex> hold(mutex_);
    previous = std::move(connection_);
    if (!connection) return;
    if (!connection->Send(HttpRequest(HTTP_GET, BuildUrl(address, target)),
                          [this](PooledHttpConnection* done) { Release(done); }))
        return;
    connection_ = std::move(connection);
}

void EmailCollection::Release(PooledHttpConnection* done) {
    std::shared_ptr<PooledHttpConnection> finished;
    std::lock_guard<std::mutex> hold(mutex_);
    // Whichever request ends first empties the field, as a second address
    // replaces the first one's connection.
    (void)done;
    finished = std::move(connection_);
}
