// One user-interface event waiting in a browser session's queue until the
// browser's next long-poll request collects it. The session that makes it
// owns it while it is queued; the step that takes it out (sending, dropping
// the oldest at the queue's bound, clearing) destroys it.
//
// Threads: made on the thread that reports user-interface events; queued,
// taken and destroyed only under the session's mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct WebUIEvent {
    // `time` is now, in whole seconds since the Unix epoch.
    WebUIEvent(int32_t id, std::string value, bool can_deferred);

    // An event whose value is a complete JSON text; null (and a log line)
    // otherwise, since the browser parses the value it receives.
    static std::unique_ptr<WebUIEvent> Make(int32_t id, const std::string& value,
                                            bool can_deferred);

    int32_t id;
    // The event's value as JSON text.
    std::string value;
    // How the event source reported the event; kept, not sent.
    bool can_deferred;
    // When the record was made (a copy keeps it).
    int64_t time;
};
