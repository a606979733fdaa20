// The user's problem report and the mailing list address, as the pages
// send them.
#include <string>

#include "sync/core/core_lock.h"
#include "sync/core/desktop/stat.h"
#include "sync/gui/webui/sync_js_api.h"
#include "sync/gui/webui/ui_core.h"
#include "sync/util/benc_entity.h"
#include "sync/util/benc_json.h"
#include "sync/util/util_helpers.h"

using P = SyncApiActionSource;

namespace {

// A switch sent as a text ("true", "1") or, from the desktop bridge, as a
// number; `def` when the key is missing or neither.
bool ReadSwitch(const BencodedDict& params, const char* name, bool def, bool* present) {
    // Tells a missing key from a value of the wrong type: `present` is true only for a number or a
    // text. For a number, anything but 0 is on, so 2 counts as true. A text is left to GetBool,
    // which gets the same default.
    const BencEntity* value = params.Find(name);
    if (present != nullptr) *present = value != nullptr && (value->IsInt() || value->IsString());
    if (value == nullptr) return def;
    if (value->IsString()) return JSApiParams::GetBool(params, name, def);
    if (value->IsInt()) return value->GetInt64(0) != 0;
    if (present != nullptr) *present = false;
    return def;
}

}  // namespace

// Checks the two required texts, reads the switches and only then takes the lock to hand
// everything to the core. Only presence is tested, so an empty email or feedback text passes.
unsigned int SyncJSApi::ApiSendFeedback(const BencodedDict& params, BencodedDict& reply, P) {
    std::string email;
    std::string text;
    if (!JSApiParams::GetText(params, "email", &email))
        return Fail(reply, "'email' parameter is required");
    if (!JSApiParams::GetText(params, "feedback", &text))
        return Fail(reply, "'feedback' parameter is required");
    std::string issue;
    JSApiParams::GetText(params, "issue", &issue);
    // Logs go along only when asked for; a missing switch means no.
    const bool send_logs = ReadSwitch(params, "sendlogs", false, nullptr);
    std::string anonymous_text;
    // Two keys can carry this switch. A text under "anonymous" decides by itself, even when it
    // says false; "anonymousstr" is looked at only when no such text can be read.
    const bool anonymous = JSApiParams::GetText(params, "anonymous", &anonymous_text)
                               ? StrToBool(anonymous_text)
                               : ReadSwitch(params, "anonymousstr", false, nullptr);
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    // The core's false is reported to the page as a report already under way.
    if (!core().SendFeedback(email, issue, text, send_logs, anonymous))
        return Fail(reply, "A problem report is being sent already");
    return kOk;
}

// Neither parameter is required: a missing one is passed to the core as an empty text.
unsigned int SyncJSApi::ApiSetEmail(const BencodedDict& params, BencodedDict&, P) {
    std::string address;
    std::string target;
    JSApiParams::GetText(params, "email", &address);
    JSApiParams::GetText(params, "target", &target);
    core().SetEmail(address, target);
    return kOk;
}

// Sends one page event, with or without extra data. Name and action must be non-empty; without a
// Stat the event is dropped and the page still gets kOk.
unsigned int SyncJSApi::ApiSendStat(const BencodedDict& params, BencodedDict& reply, P) {
    std::string name;
    std::string action;
    std::string extra;
    JSApiParams::GetText(params, "eventname", &name);
    JSApiParams::GetText(params, "eventaction", &action);
    JSApiParams::GetText(params, "extra", &extra);
    if (name.empty()) return Fail(reply, "'eventname' parameter is required");
    if (action.empty()) return Fail(reply, "'eventaction' parameter is required");
    const bool link_event = ReadSwitch(params, "is_link_event", false, nullptr);
    const std::shared_ptr<Stat> stat = core().GetStat();
    if (extra.empty()) {
        if (stat) stat->SendPageEvent(name, action, nullptr, link_event);
        return kOk;
    }
    // Parsed whether or not there is a Stat, so a bad "extra" is refused either way.
    BencJson parsed(extra.c_str(), extra.size());
    if (!parsed.Succeeded() || parsed.GetResult().GetCount() == 0)
        return Fail(reply, "'extra' parameter is not a valid JSON dictionary.");
    // Only the first parsed element is sent; the count test above makes sure there is one.
    if (stat) stat->SendPageEvent(name, action, parsed.GetResult().GetAt(0), link_event);
    return kOk;
}

unsigned int SyncJSApi::ApiIsEmailSet(const BencodedDict&, BencodedDict& reply, P) {
    reply.SetBool("value", core().IsEmailSet());
    return kOk;
}
