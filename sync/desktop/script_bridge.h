// What the page of a desktop window asks through its script message handler
// "jsToNativeHandler", and what goes back. A message is an object of four
// fields: "i" (the call's identifier, the page's own), "m" (the member of the
// page bridge), "args" (the arguments of a call, or a property's new value)
// and "t" (0 calls the method, 1 sets the property, 2 reads it). The answer
// resolves the page's promise; events reach the page through
// "window.pnsync.onCallback". Every text put into a script is a JSON literal,
// never script source of the page's or the core's making.
#pragma once

#include <cstdint>
#include <string>

#include "sync/desktop/dispatch_objects.h"

constexpr char kScriptHandlerName[] = "jsToNativeHandler";
// What a page message may hold once copied out of the page.
constexpr size_t kMaxPageMessageBytes = 1 << 20;
constexpr size_t kMaxPageMessageValues = 10000;
constexpr size_t kMaxPageMessageDepth = 32;
constexpr size_t kMaxMemberNameBytes = 64;

enum class PageCallKind : int32_t { Call = 0, Set = 1, Get = 2 };

struct PageCall {
    PageValue id;
    std::string member;
    PageValue args;
    PageCallKind kind = PageCallKind::Call;
};

// False with the refusal's text when the message is not a page call.
bool ReadPageCall(const PageValue& message, PageCall* call, std::string* refusal);

struct PageAnswer {
    bool ok = false;
    PageValue value;
    std::string refusal;
};

// Runs the call on the object; on the core's thread for the page bridge.
PageAnswer AnswerPageCall(NativeObjectForPage& object, const PageCall& call);

// JSON text of the value: texts escaped with U+2028 and U+2029 too, so the
// text is a script literal as well; undefined and native objects are null.
std::string PageValueToJson(const PageValue& value);
std::string JsonStringLiteral(const std::string& text);

// "window.pnsync.onCallback(<name>,[<event>,<value>])".
std::string PageCallbackScript(const std::string& name, int32_t event, const std::string& value);
// "window.pnsync.onResponse(<id>,<answer>)", for a page that asked no reply.
std::string PageResponseScript(const PageValue& id, const PageValue& answer);
