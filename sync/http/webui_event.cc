/*
 * Makes user-interface events, stamping each with the current time and refusing a value that does
 * not parse as JSON.
 */
#include "sync/http/webui_event.h"

#include <ctime>
#include <utility>

#include "sync/logging/pnlog.h"
#include "sync/util/benc_json.h"

WebUIEvent::WebUIEvent(int32_t id, std::string value, bool can_deferred)
    : id(id), value(std::move(value)), can_deferred(can_deferred), time(::time(nullptr)) {}

std::unique_ptr<WebUIEvent> WebUIEvent::Make(int32_t id, const std::string& value,
                                             bool can_deferred) {
    JsonParser parser;
    // The second call, with null, ends the input, so a text that was merely cut short is refused
    // too.
    if (parser.Parse(value.data(), value.size()) != 0 || parser.Parse(nullptr) != 0) {
        LogMessage(LOG_HTTP, "WebUISession: event %d refused - value is not JSON", id);
        return nullptr;
    }
    return std::make_unique<WebUIEvent>(id, value, can_deferred);
}
