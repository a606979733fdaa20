/*
 * Turns a message from the page into a checked call, runs it on a native object and writes values
 * back as script text. ReadPageCall has to succeed first, since it fills the PageCall that
 * AnswerPageCall runs; the answer's value can then go out through PageResponseScript, while events
 * go through PageCallbackScript. Both scripts take their variable texts through JsonStringLiteral,
 * so a quote or line break in one cannot end its literal. No state is kept between calls.
 */
#include "sync/desktop/script_bridge.h"

#include <cmath>
#include <cstdio>

namespace {

constexpr char kCallbackFunction[] = "window.pnsync.onCallback";
constexpr char kResponseFunction[] = "window.pnsync.onResponse";

// Accepts 1 to kMaxMemberNameBytes bytes of ASCII letters, digits and underscores; the ranges are
// spelled out so that the locale has no say.
bool IsMemberName(const std::string& name) {
    if (name.empty() || name.size() > kMaxMemberNameBytes) return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_'))
            return false;
    return true;
}

// Appends to one shared string and calls itself for nested values, so stack use grows with the
// value's depth.
void AppendJson(const PageValue& value, std::string* out) {
    switch (value.kind) {
        case PageValue::Kind::Undefined:
        case PageValue::Kind::Null:
        case PageValue::Kind::Native:
            *out += "null";
            return;
        case PageValue::Kind::Bool:
            *out += value.boolean ? "true" : "false";
            return;
        case PageValue::Kind::Number: {
            // JSON has no spelling for NaN or infinity; printed as they are, they would be bare
            // names in the script.
            if (!std::isfinite(value.number)) {
                *out += "null";
                return;
            }
            char text[32];
            // Seventeen significant digits bring back the same double: 3 is written as 3, 0.1 as
            // 0.10000000000000001.
            snprintf(text, sizeof(text), "%.17g", value.number);
            *out += text;
            return;
        }
        case PageValue::Kind::Text:
            *out += JsonStringLiteral(value.text);
            return;
        case PageValue::Kind::Array:
            *out += '[';
            for (size_t i = 0; i < value.items.size(); ++i) {
                if (i != 0) *out += ',';
                AppendJson(value.items[i], out);
            }
            *out += ']';
            return;
        case PageValue::Kind::Object:
            *out += '{';
            for (size_t i = 0; i < value.fields.size(); ++i) {
                if (i != 0) *out += ',';
                *out += JsonStringLiteral(value.fields[i].first);
                *out += ':';
                AppendJson(value.fields[i].second, out);
            }
            *out += '}';
            return;
    }
}

}  // namespace

// Writes `*call` only after the last check has passed, so a refused message leaves it as it was;
// `*refusal` is written only on failure.
bool ReadPageCall(const PageValue& message, PageCall* call, std::string* refusal) {
    if (message.kind != PageValue::Kind::Object) {
        *refusal = "A page call is an object with \"i\", \"m\", \"args\" and \"t\"";
        return false;
    }
    const PageValue* id = message.Field("i");
    const PageValue* member = message.Field("m");
    const PageValue* args = message.Field("args");
    const PageValue* kind = message.Field("t");
    if (id == nullptr || member == nullptr || args == nullptr || kind == nullptr) {
        *refusal = "A page call needs \"i\", \"m\", \"args\" and \"t\"";
        return false;
    }
    if (member->kind != PageValue::Kind::Text || !IsMemberName(member->text)) {
        *refusal = "A page call's \"m\" names no member";
        return false;
    }
    // Compared as doubles before the cast: 1.5 and NaN are refused here, so the enum can only
    // become one of its three kinds.
    if (kind->kind != PageValue::Kind::Number ||
        (kind->number != 0 && kind->number != 1 && kind->number != 2)) {
        *refusal = "A page call's \"t\" is 0, 1 or 2";
        return false;
    }
    call->id = *id;
    call->member = member->text;
    call->args = *args;
    call->kind = static_cast<PageCallKind>(static_cast<int32_t>(kind->number));
    return true;
}

PageAnswer AnswerPageCall(NativeObjectForPage& object, const PageCall& call) {
    PageAnswer answer;
    // Starts as success, so a member that leaves the status alone counts as having worked.
    HRESULT status = S_OK;
    switch (call.kind) {
        case PageCallKind::Get:
            answer.value = object.GetValue(call.member, &status);
            break;
        case PageCallKind::Set:
            status = object.SetValue(call.member, call.args);
            answer.value = PageValue::Text("");
            break;
        case PageCallKind::Call: {
            // The page object of the call: its identifier and its argument
            // fields, read by name by the member called.
            PageValue fields = call.args;
            // Arguments that are no object, such as a list or null, are replaced by an object
            // without fields, so Invoke gets exactly one object either way.
            if (fields.kind != PageValue::Kind::Object) {
                fields = PageValue();
                fields.kind = PageValue::Kind::Object;
            }
            PageValue page;
            page.kind = PageValue::Kind::Object;
            page.fields = std::move(fields.fields);
            answer.value = object.Invoke(call.member, {page}, &status);
            break;
        }
    }
    // An HRESULT is a failure when negative; S_FALSE, which is 1, still counts as success.
    answer.ok = status >= 0;
    if (!answer.ok) {
        char code[16];
        snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(status));
        answer.refusal = status == DISP_E_UNKNOWNNAME
                             ? "The page bridge has no member \"" + call.member + "\""
                             : "The page bridge refused \"" + call.member + "\" (" + code + ")";
        // Drops whatever the object returned along with a failure, so a refused call carries only
        // its refusal text.
        answer.value = PageValue();
    }
    return answer;
}

std::string JsonStringLiteral(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because a signed char from a UTF-8 sequence would be negative and be taken for
        // a control character below.
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            // Inside this switch `continue` moves the loop to the next byte, while `break` only
            // leaves the switch for the checks below.
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7F) {
            char escape[8];
            snprintf(escape, sizeof(escape), "\\u%04x", c);
            out += escape;
            continue;
        }
        // U+2028 and U+2029 end a line of older script parsers; "</" would
        // end a script element the text is put in.
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            // U+2028 is the bytes E2 80 A8 in UTF-8. The two skipped here and the loop's own step
            // together pass all three.
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        // Looks back at the input, so "</b>" becomes "<\/b>", which a script reads as the same
        // text.
        if (c == '/' && i > 0 && text[i - 1] == '<') {
            out += "\\/";
            continue;
        }
        out += static_cast<char>(c);
    }
    out += '"';
    return out;
}

std::string PageValueToJson(const PageValue& value) {
    std::string out;
    AppendJson(value, &out);
    return out;
}

// The event stays a number and the value is always a string: name "a", event 3 and value "x" give
// window.pnsync.onCallback("a",[3,"x"]).
std::string PageCallbackScript(const std::string& name, int32_t event, const std::string& value) {
    return std::string(kCallbackFunction) + "(" + JsonStringLiteral(name) + ",[" +
           std::to_string(event) + "," + JsonStringLiteral(value) + "])";
}

// The identifier goes back with the kind the page gave it, so a text comes back quoted and a
// number bare.
std::string PageResponseScript(const PageValue& id, const PageValue& answer) {
    return std::string(kResponseFunction) + "(" + PageValueToJson(id) + "," +
           PageValueToJson(answer) + ")";
}
