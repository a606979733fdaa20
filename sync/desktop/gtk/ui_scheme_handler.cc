/*
 * Connects WebKit's custom scheme requests to the UI storage. RegisterUiScheme installs
 * ServeRequest on a context with the storage as its user data. ServeRequest asks ServeUiRequest
 * for an answer and finishes the request once, either with an error or with a response built from
 * the answer's bytes.
 */
#include "sync/desktop/gtk/ui_scheme_handler.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <string>

#include "sync/desktop/ui_scheme.h"
#include "sync/logging/pnlog.h"

namespace {

void ServeRequest(WebKitURISchemeRequest* request, gpointer data) {
    auto* storage = static_cast<HtmlUIStorage*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    UiSchemeAnswer answer = ServeUiRequest(*storage, uri != nullptr ? uri : "");
    if (answer.status != 200) {
        DebugLog(LOG_HTTP, "UI scheme: %d, %s", answer.status, answer.reason.c_str());
        // The answer's status doubles as the error code, so a status of 404 would reach WebKit as
        // a failed load with code 404, not as a page.
        GError* error = g_error_new(g_quark_from_static_string("pnsyncui"), answer.status, "%s",
                                    answer.reason.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const gsize size = answer.data.size();
    // The bytes are copied because the answer is a local, and WebKit may read the stream after
    // this function has returned.
    GBytes* bytes = g_bytes_new(answer.data.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
    soup_message_headers_append(headers, "Content-Length", std::to_string(size).c_str());
    soup_message_headers_append(headers, "Content-Encoding", "UTF-8");
    // The response takes the headers.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop only this function's own references; WebKit holds its own for as long as it still
    // reads the response.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

void RegisterUiScheme(WebKitWebContext* context, HtmlUIStorage* storage) {
    // The last argument is the destroy callback: with null, the context does not free the storage
    // when it goes away.
    webkit_web_context_register_uri_scheme(context, kUiScheme, ServeRequest, storage, nullptr);
    // The interface's pages may use the storage and scripts of a secure page.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kUiScheme);
}
